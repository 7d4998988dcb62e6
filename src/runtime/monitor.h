#pragma once
// Traffic counters: MonitorSpeedNTimeRec counts operations, MonitorSpeedSizeRec bytes and
// operations; each also keeps a per-second speed from the change between two Calcu calls.
// Additions are atomic and may come from any thread (owners often add to the public
// atomics in place). DefaultMonitorCenter() registers records by id for status tools.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "foundation/error.h"
#include "runtime/workers.h"

namespace runtime {

// (record, record id, kind text, value) for GetInfo.
using GetInfoCbFunc =
    std::function<void(const std::any& rec, const std::string& id, const std::string& kind,
                       const std::any& value)>;

class IMonitorRec {
 public:
  virtual ~IMonitorRec() = default;
  // Speeds from the change since the last call over the given seconds; 0 s only moves the
  // baselines.
  virtual void Calcu(double seconds) = 0;
  virtual void GetInfo(const GetInfoCbFunc& cb) = 0;
  // Every count and speed to 0; Id stays.
  virtual void Reset() = 0;
};

class MonitorSpeedNTimeRec : public IMonitorRec {
 public:
  std::atomic<std::int64_t> CurrN{0};
  std::atomic<std::int64_t> LastN{0};
  std::atomic<std::int64_t> LastSpeed{0};
  std::string Id;  // set by the owner before sharing

  void Delta(std::int64_t n) { CurrN.fetch_add(n, std::memory_order_relaxed); }
  void Calcu(double seconds) override;
  void GetInfo(const GetInfoCbFunc& cb) override;
  void Reset() override;
  // "<speed>(s) <count>"
  std::string SpeedIO() const;
  std::string Info() const { return SpeedIO(); }
};

class MonitorSpeedSizeRec : public IMonitorRec {
 public:
  std::atomic<std::int64_t> CurrSize{0};
  std::atomic<std::int64_t> LastSize{0};
  std::atomic<std::int64_t> LastSpeedSize{0};
  std::atomic<std::int64_t> CurrN{0};
  std::atomic<std::int64_t> LastN{0};
  std::atomic<std::int64_t> LastSpeedN{0};
  std::string Id;  // set by the owner before sharing

  // Adds n bytes and one operation.
  void Delta(std::int64_t n) {
    CurrSize.fetch_add(n, std::memory_order_relaxed);
    CurrN.fetch_add(1, std::memory_order_relaxed);
  }
  void DeltaBuf(std::span<const std::uint8_t> bytes) {
    Delta(static_cast<std::int64_t>(bytes.size()));
  }
  void Calcu(double seconds) override;
  void GetInfo(const GetInfoCbFunc& cb) override;
  void Reset() override;
  // "n <ops>, size:<bytes> sec: <seconds>" of the last calculation that saw operations.
  std::string LastSpeedCalcuInfo() const;

  std::string SpeedIO() const;    // "<ops speed>(s) <ops>"
  std::string SpeedInfo() const;  // "size: <speed> /s <size>, io:<ops speed>(s) <ops>"
  std::string Info() const;       // "size: <speed>(s) <size>, io:<ops speed>(s) <ops>"
  std::string SizeInfo() const;   // "<ops>(n) <size>"
  std::string SpeedSize() const;  // "<speed>(s) <size>"

 private:
  mutable std::mutex info_mu_;
  std::string calcu_info_;
};

std::shared_ptr<MonitorSpeedNTimeRec> NewMonitorSpeedNTimeRec();
std::shared_ptr<MonitorSpeedSizeRec> NewMonitorSpeedSizeRec();

// The register: id -> record, each entry numbered by the order of additions (first 1).
class MonitorCenter {
 public:
  struct Entry {
    std::uint32_t addsn = 0;
    GroupKey id;
    int sn = 0;
    std::shared_ptr<IMonitorRec> rec;
  };

  // Stores (replaces) the id's entry.
  void AddMonitorRec(const GroupKey& id, std::shared_ptr<IMonitorRec> rec);
  // Registers a record under its own address; a value that is not a monitor record
  // (shared_ptr to IMonitorRec or one of the two kinds) gives "not suport IMonitorRec".
  [[nodiscard]] foundation::Status AddMonitor(const std::any& value);
  void RemoveMonitorRec(const GroupKey& id);
  std::shared_ptr<const Entry> Find(const GroupKey& id) const;
  std::size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<GroupKey, std::shared_ptr<const Entry>, GroupKeyHash> entries_;
  std::atomic<std::uint32_t> addsn_{0};
};

MonitorCenter& DefaultMonitorCenter();

// Size text: the largest unit the count exceeds ("%.2f KB " ... "%.2f TB ", trailing
// blank), else "<n> B".
std::string MonitorSizeText(std::int64_t bytes);

}  // namespace runtime
