/*
 * Turns running operation and byte totals into per-second speeds and short status texts, and keeps
 * a registry of the records that hold them. Calcu compares the current totals with those saved by
 * the previous call, so it must run once per interval, with the elapsed seconds, for the texts to
 * show a fresh speed. GetInfo passes the texts to a callback. The registry guards its map with one
 * mutex and hands out shared pointers.
 */
#include "runtime/monitor.h"

#include "foundation/gofmt.h"

namespace runtime {

std::string MonitorSizeText(std::int64_t bytes) {
  const double n = static_cast<double>(static_cast<std::uint64_t>(bytes));
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  // The comparison is strict, so an exact unit stays in the smaller one: 1024 gives "1024 B",
  // while 1536 gives "1.50 KB " with a trailing blank that the byte form lacks.
  if (n / kTB > 1) return foundation::Sprintf("%.2f TB ", n / kTB);
  if (n / kGB > 1) return foundation::Sprintf("%.2f GB ", n / kGB);
  if (n / kMB > 1) return foundation::Sprintf("%.2f MB ", n / kMB);
  if (n / kKB > 1) return foundation::Sprintf("%.2f KB ", n / kKB);
  return foundation::Sprintf("%d B", static_cast<std::uint64_t>(bytes));
}

void MonitorSpeedNTimeRec::Calcu(double seconds) {
  // Read once, so an operation counted while this runs falls into the next interval instead of
  // being lost.
  const std::int64_t curr = CurrN.load();
  // No elapsed time means no division: the call only moves the baseline and leaves the last speed
  // as it was.
  if (seconds == 0) {
    LastN.store(curr);
    return;
  }
  const std::int64_t last = LastN.load();
  // The quotient is cut toward zero: from 100 to 250 in 2 seconds gives 75, and 1 operation in 2
  // seconds gives 0.
  LastSpeed.store(curr == last ? 0
                               : static_cast<std::int64_t>(static_cast<double>(curr - last) /
                                                           seconds));
  LastN.store(curr);
}

void MonitorSpeedNTimeRec::GetInfo(const GetInfoCbFunc& cb) {
  // The callback runs before this returns. The std::any holds a plain pointer of this concrete
  // class, so a cast to a base pointer type fails, and it does not keep the record alive.
  cb(std::any(this), Id, "io", std::any(SpeedIO()));
}

void MonitorSpeedNTimeRec::Reset() {
  CurrN.store(0);
  LastN.store(0);
  LastSpeed.store(0);
}

std::string MonitorSpeedNTimeRec::SpeedIO() const {
  return foundation::Sprintf("%d(s) %d", LastSpeed.load(), CurrN.load());
}

void MonitorSpeedSizeRec::Calcu(double seconds) {
  const std::int64_t size = CurrSize.load(), n = CurrN.load();
  if (seconds == 0) {
    LastSize.store(size);
    LastN.store(n);
    return;
  }
  const std::int64_t dn = n - LastN.load(), dsize = size - LastSize.load();
  // The baselines still advance below, so bytes that arrive without an operation never show up in
  // a later speed.
  if (dn == 0) {
    // A byte change without an operation change is not a speed.
    LastSpeedN.store(0);
    LastSpeedSize.store(0);
  } else {
    {
      // The text is not atomic like the counters, so LastSpeedCalcuInfo copies it under the same
      // lock. It keeps the last interval that had operations.
      std::lock_guard lock(info_mu_);
      calcu_info_ = foundation::Sprintf("n %d, size:%d sec: %.2f", dn, dsize, seconds);
    }
    LastSpeedN.store(static_cast<std::int64_t>(static_cast<double>(dn) / seconds));
    LastSpeedSize.store(static_cast<std::int64_t>(static_cast<double>(dsize) / seconds));
  }
  LastSize.store(size);
  LastN.store(n);
}

void MonitorSpeedSizeRec::GetInfo(const GetInfoCbFunc& cb) {
  cb(std::any(this), Id, "io", std::any(SpeedIO()));
  cb(std::any(this), Id, "size", std::any(SpeedSize()));
}

void MonitorSpeedSizeRec::Reset() {
  CurrSize.store(0);
  LastSize.store(0);
  LastSpeedSize.store(0);
  CurrN.store(0);
  LastN.store(0);
  LastSpeedN.store(0);
}

std::string MonitorSpeedSizeRec::LastSpeedCalcuInfo() const {
  std::lock_guard lock(info_mu_);
  return calcu_info_;
}

std::string MonitorSpeedSizeRec::SpeedIO() const {
  return foundation::Sprintf("%d(s) %d", LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::SpeedInfo() const {
  // With speeds of 1536 bytes and 2 operations and totals of 3072 and 4, this gives "size: 1.50 KB
  // /s 3.00 KB , io:2(s) 4".
  return foundation::Sprintf("size: %s /s %s, io:%d(s) %d", MonitorSizeText(LastSpeedSize.load()),
                             MonitorSizeText(CurrSize.load()), LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::Info() const {
  return foundation::Sprintf("size: %s(s) %s, io:%d(s) %d", MonitorSizeText(LastSpeedSize.load()),
                             MonitorSizeText(CurrSize.load()), LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::SizeInfo() const {
  return foundation::Sprintf("%d(n) %s", CurrN.load(), MonitorSizeText(CurrSize.load()));
}

std::string MonitorSpeedSizeRec::SpeedSize() const {
  return foundation::Sprintf("%s(s) %s", MonitorSizeText(LastSpeedSize.load()),
                             MonitorSizeText(CurrSize.load()));
}

std::shared_ptr<MonitorSpeedNTimeRec> NewMonitorSpeedNTimeRec() {
  return std::make_shared<MonitorSpeedNTimeRec>();
}
std::shared_ptr<MonitorSpeedSizeRec> NewMonitorSpeedSizeRec() {
  return std::make_shared<MonitorSpeedSizeRec>();
}

void MonitorCenter::AddMonitorRec(const GroupKey& id, std::shared_ptr<IMonitorRec> rec) {
  auto entry = std::make_shared<Entry>();
  entry->addsn = addsn_.fetch_add(1) + 1;
  entry->id = id;
  entry->rec = std::move(rec);
  std::lock_guard lock(mu_);
  // The entry is complete before it is published here. An existing id gets the new entry with a
  // new number, while holders of the old one keep it.
  entries_[id] = std::move(entry);
}

foundation::Status MonitorCenter::AddMonitor(const std::any& value) {
  std::shared_ptr<IMonitorRec> rec;
  // any_cast matches the exact stored type, so a pointer to another record class must be converted
  // to the interface pointer first. A null pointer fails like an unknown type.
  if (auto* p = std::any_cast<std::shared_ptr<IMonitorRec>>(&value)) {
    rec = *p;
  } else if (auto* n = std::any_cast<std::shared_ptr<MonitorSpeedNTimeRec>>(&value)) {
    rec = *n;
  } else if (auto* s = std::any_cast<std::shared_ptr<MonitorSpeedSizeRec>>(&value)) {
    rec = *s;
  }
  if (!rec) return foundation::Fail("not suport IMonitorRec");
  // The record's address is its key. The entry shares ownership, so that address cannot be reused
  // while the record is registered.
  AddMonitorRec(GroupKey(static_cast<const void*>(rec.get())), rec);
  return {};
}

void MonitorCenter::RemoveMonitorRec(const GroupKey& id) {
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

std::shared_ptr<const MonitorCenter::Entry> MonitorCenter::Find(const GroupKey& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // The shared pointer keeps the entry usable after the lock is released, even if it is removed
  // meanwhile.
  return it == entries_.end() ? nullptr : it->second;
}

std::size_t MonitorCenter::Count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

MonitorCenter& DefaultMonitorCenter() {
  // Never deleted, so code that runs during static destruction can still use it.
  static MonitorCenter* center = new MonitorCenter();  // lives as long as the process
  return *center;
}

}  // namespace runtime
