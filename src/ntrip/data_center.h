#pragma once
// NtripSvrDC: one DCNtripSvrPojo per mount point of the streams coming into a caster. A record
// knows its current sender, counts bytes and connects, watches the gap between blocks, can
// decrypt RSA-encrypted uploads, sends the "PING" heartbeat to a caster sender and hands trace
// records to the owner's trace output. The data centre keeps the latest incidents as a list.
// Records are made once per mount point and live as long as the data centre; every record
// member is guarded by the record's own lock, so senders, timers and pages may call from any
// task.
#include <chrono>
#include <cstdint>
#include <span>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/rsa_keys.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "ntrip/gnss_caster.h"
#include "runtime/monitor.h"
#include "runtime/timer_cron.h"

namespace ntrip {

class NtripSvrDC;

// Who sends to a mount point: any object (identity only), or a caster connection that also
// takes the heartbeat and a disconnect request.
struct DCSender {
  std::shared_ptr<const void> id;
  std::weak_ptr<GnssCasterConn> conn;
  std::string text;
  static DCSender FromConn(const GnssCasterConnPtr& c);
};

class DCNtripSvrPojo {
 public:
  // Gaps of this many seconds or more between blocks are incidents.
  static constexpr double kGapWarnSecs = 3.0;
  static constexpr std::string_view kPing = "PING";

  DCNtripSvrPojo(NtripSvrDC& owner, std::string id);
  DCNtripSvrPojo(const DCNtripSvrPojo&) = delete;
  DCNtripSvrPojo& operator=(const DCNtripSvrPojo&) = delete;

  // Heartbeat ("heartInterval" present: "heartIntervalSec" seconds) and the key
  // ("RSA_PrivateKey", else the PEM file "RSA_PrivateKeyFile"). A bad key is returned and the
  // previous key stays.
  foundation::Status ReloadConf(const foundation::SuperValue& conf);
  void NotifyConnect(const DCSender& sender);
  void NotifyDisonnect(const DCSender& sender, const std::string& reason);
  // Accounts the block; the bytes to pass on (the plaintext with a key, possibly empty).
  std::vector<std::uint8_t> OnRecvBuf(const DCSender& sender, std::span<const std::uint8_t> bytes);
  // Counts bytes written to the sender outside the heartbeat (one operation).
  void OnSendBuf(std::size_t n);
  // Heartbeat, then the status record; the owner calls it every 10 s.
  void OnTimer();
  void OnHttpStatus(foundation::SuperValue& out) const;
  std::string InfoStatus() const;
  std::string BuildSourceTableText() const;
  double GetDelaySecs() const;
  // A position of a lower level never replaces one of a higher level; zero coordinates are
  // refused. True when stored.
  bool UpdatePosi(int level, double lng_deg, double lat_deg, double h);
  bool UpdatePosiXyz(int level, double x, double y, double z);
  int PosiLvl() const;

  const std::string& Id() const { return id_; }
  std::string MP() const;
  void SetMP(std::string mp);
  void SetSrcText(std::string text);
  // Written by the gateway (sender's address and session) and the stream analyzer (texts).
  void SetFromAddr(std::string addr);
  void SetSessionID(std::string id);
  void SetSky(std::string sky);
  void SetSnr(std::string snr);
  // Byte and operation counters of the current session, registered process-wide; reset on
  // every connect.
  const std::shared_ptr<runtime::MonitorSpeedSizeRec>& RecvMonitor() const { return recvMonitor_; }
  const std::shared_ptr<runtime::MonitorSpeedSizeRec>& SendMonitor() const { return sendMonitor_; }
  int Flag() const;
  void SetFlag(int f);
  std::optional<DCSender> Sender() const;
  bool Connected() const;
  foundation::Time LoginT() const;
  foundation::Time LastDataT() const;
  foundation::Time LastOfflineT() const;
  void SetLastOfflineT(foundation::Time t);
  void SetLastStatus(foundation::Time t, std::string msg);
  std::string DisInfo() const;
  int ConnN() const;
  std::int64_t TotalSize() const;
  std::int64_t RecvBytes() const;
  int SendHeartCnt() const;
  foundation::Duration SendHeartInterval() const;
  void SetSendHeartInterval(foundation::Duration d);
  void ConfigStatusInterval(foundation::Duration d);

 private:
  using Fill = std::function<void(foundation::SuperValue&)>;
  void Trace(const Fill& fill) const;
  std::string MPLocked() const;
  std::string FromLocked() const;

  NtripSvrDC& owner_;
  const std::string id_;
  mutable std::mutex mu_;  // every member below
  std::string mp_, srcText_, disInfo_, lastStatusMsg_, fromAddr_, sessionID_, sky_, snr_;
  std::optional<DCSender> sender_;
  foundation::Time login_t_{}, dis_t_{}, last_data_t_{}, lastStatusT_{}, last_offline_t_{};
  foundation::Time sendHeartT_{}, lastStatusT0_{};
  double lastDelaySecs_ = 0;
  int conn_n_ = 0;
  std::uint8_t connected_flag_ = 0;
  double x_ = 0, y_ = 0, z_ = 0;
  int posi_lvl_ = 0;
  std::int64_t totalsize_ = 0, session_recv_size_ = 0;
  foundation::Duration sendHeartInterval_{}, statusInterval_{};
  int sendHeartCnt_ = 0;
  std::string rsaprivkeystr_;
  foundation::RsaKey RSAPrivKey_;
  std::size_t blocksize_ = 0;
  std::int64_t totalrsasize_ = 0;
  std::vector<std::uint8_t> cacheBB_;
  int flag_ = 0;
  // Made with the record; the counters are atomic and need no lock.
  const std::shared_ptr<runtime::MonitorSpeedSizeRec> recvMonitor_, sendMonitor_;
};

class NtripSvrDC {
 public:
  static constexpr std::int32_t kWarningMax = 8192;
  static constexpr std::size_t kWarningMaxBytes = std::size_t{4} << 20;
  using TraceFill = std::function<void(foundation::SuperValue&)>;
  using TraceOut = std::function<void(const TraceFill&)>;

  // Every record's heartbeat and status run this often on the data centre's own timer.
  static constexpr std::chrono::seconds kRecordTick{10};

  NtripSvrDC();
  // Stops the timer; a run under way is waited for.
  ~NtripSvrDC();
  NtripSvrDC(const NtripSvrDC&) = delete;
  NtripSvrDC& operator=(const NtripSvrDC&) = delete;

  // Starts the timer (every kRecordTick) the first time, or sets its period; the owner calls
  // it once it is configured. Any thread.
  void StartTick(foundation::Duration every = kRecordTick);
  // Ends the timer's schedule (a released owner); StartTick starts it again.
  void StopTick();
  bool TickStarted() const;
  // One run of every record's heartbeat and status (what the timer does).
  void Tick();

  std::string LogTypeStr;

  std::shared_ptr<DCNtripSvrPojo> CheckGetPojo(const std::string& mp);
  std::shared_ptr<DCNtripSvrPojo> FindPojo(const std::string& mp) const;
  // Stops when fn returns false.
  void Range(const std::function<bool(const std::string&, DCNtripSvrPojo&)>& fn) const;
  // Newest first, "%d %s\r\n" numbered from 1.
  std::string WarningList() const;
  // Kept as a log line keeps it (runtime::SealLogMessage): a warning quotes mount points and
  // senders a peer chose, and the list is shown as plain text, one warning a line. The newest
  // are kept, at most kWarningMax of them within kWarningMaxBytes.
  void PushWarning(std::string text);
  // Nothing restores the discarding output.
  void SetTraceOutFunc(TraceOut fn);
  void EmitTrace(const TraceFill& fill) const;
  // The clock of every record (tests move it).
  void ConfigClock(std::function<foundation::Time()> now);
  foundation::Time Now() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<DCNtripSvrPojo>> lst_;
  std::vector<std::string> warnings_;  // oldest first
  std::size_t warnings_bytes_ = 0;     // of the texts in warnings_
  TraceOut trace_;
  std::function<foundation::Time()> clock_;
  // The timer's way back to this data centre; cleared (under its lock, which a run holds) when
  // the data centre goes.
  struct TickHold {
    std::mutex mu;
    NtripSvrDC* dc = nullptr;
  };
  const std::shared_ptr<TickHold> tickHold_;
  mutable std::mutex tick_mu_;
  std::shared_ptr<runtime::Timer> tick_;
};

// Implemented by plug-ins that own a data centre.
class IGetNtripDC {
 public:
  virtual ~IGetNtripDC() = default;
  virtual NtripSvrDC& GetNtripDC() = 0;
};

}  // namespace ntrip
