#pragma once
// QebNetInfo: the traffic record of one network service (online and maximum counts, bytes
// and operations each way, connects and disconnects) with per-second speeds computed by a
// 2 s task on the default time wheel. Counting is lock-free and safe from any thread; the
// speeds are written by the speed task only and read approximately by status pages.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace net {

class QebNetInfo {
 public:
  // (key, value); values are std::int32_t, std::uint64_t or std::string (see GetInfoCb).
  using InfoCb = std::function<void(const std::string& key, const std::any& value)>;

  QebNetInfo() = default;
  ~QebNetInfo();  // ends its speed task
  QebNetInfo(const QebNetInfo&) = delete;
  QebNetInfo& operator=(const QebNetInfo&) = delete;

  void DoConnect();
  void DoDisconnect();
  void DoRecvBytes(std::uint64_t n);
  void DoSendBytes(std::uint64_t n);
  // true: counting on (the default); false: the Do* calls change nothing.
  void SetEnable(bool on);
  // Counts and snapshots to 0 and the speed base unset; speeds, generation and id stay.
  void ResetInfo();

  // Registers the 2 s speed task unless one has run and not been stopped.
  void CheckStartSpeedTask();
  // Ends the speed task after its next computation.
  void StopSpeedTask();
  // One speed computation, as the task makes it every 2 s.
  void CalcSpeed();

  // Display values: "online", "max_online_cnt" (int32), "dis_cnt", "con_cnt" (uint64),
  // "recvinfo", "sendinfo", "recvio", "sendio" (texts).
  void GetInfoCb(const InfoCb& cb) const;
  // Raw numbers: "online", "max_online_cnt" (int32), then uint64 "dis_cnt", "con_cnt",
  // "recv_bytes", "send_bytes", "speed_recvbytes", "speed_sendbytes", "recv_io", "send_io",
  // "speed_recvio", "speed_sendio".
  void GetInfoCbDetail(const InfoCb& cb) const;

  std::int32_t OnlineCnt() const { return s_->online_cnt.load(); }
  std::int32_t MaxOnlineCnt() const { return s_->max_online_cnt.load(); }
  std::uint64_t RecvBytes() const { return s_->recvbytes.load(); }
  std::uint64_t SendBytes() const { return s_->sendbytes.load(); }
  std::uint64_t RecvIOCnt() const { return s_->recvIO_cnt.load(); }
  std::uint64_t SendIOCnt() const { return s_->sendIO_cnt.load(); }
  std::uint64_t DisCnt() const { return s_->dis_cnt.load(); }
  std::uint64_t ConCnt() const { return s_->con_cnt.load(); }
  std::uint64_t SpeedRecvBytes() const { return s_->last_speed_recvbytes.load(); }
  std::uint64_t SpeedSendBytes() const { return s_->last_speed_sendbytes.load(); }
  std::uint64_t SpeedRecvIO() const { return s_->last_speed_recvio.load(); }
  std::uint64_t SpeedSendIO() const { return s_->last_speed_sendio.load(); }
  // True from the speed task's first run until StopSpeedTask.
  bool SpeedTaskRunning() const { return s_->last_calc_ns.load() != 0; }
  std::string ID() const;
  void SetID(std::string id);

  // The counters; shared with the speed task so that a record may go while a run is due.
  struct State {
    std::atomic<std::int32_t> online_cnt{0};
    std::atomic<std::int32_t> max_online_cnt{0};
    std::atomic<std::uint64_t> recvbytes{0};
    std::atomic<std::uint64_t> sendbytes{0};
    std::atomic<std::uint64_t> sendIO_cnt{0};
    std::atomic<std::uint64_t> recvIO_cnt{0};
    std::atomic<std::uint64_t> dis_cnt{0};
    std::atomic<std::uint64_t> con_cnt{0};
    std::atomic<std::uint64_t> last_sendio_cnt{0};
    std::atomic<std::uint64_t> last_send_bytes{0};
    std::atomic<std::uint64_t> last_recvio_cnt{0};
    std::atomic<std::uint64_t> last_recv_bytes{0};
    std::atomic<std::uint64_t> last_speed_recvbytes{0};
    std::atomic<std::uint64_t> last_speed_sendbytes{0};
    std::atomic<std::uint64_t> last_speed_sendio{0};
    std::atomic<std::uint64_t> last_speed_recvio{0};
    std::atomic<std::int64_t> last_calc_ns{0};  // unix ns of the last computation; 0 unset
    std::atomic<int> calc_task_dna{0};
    std::atomic<int> statusflag{0};
    void CalcSpeed();
  };

 private:
  bool Counting() const { return s_->statusflag.load(std::memory_order_relaxed) == 0; }

  std::shared_ptr<State> s_ = std::make_shared<State>();
  mutable std::mutex id_mu_;
  std::string ID_;
};

}  // namespace net
