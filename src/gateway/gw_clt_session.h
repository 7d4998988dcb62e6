#pragma once
// NtripCltSession: one admitted rover of the caster gateway. It binds the rover's connection to
// the mount-point handler of its mount point: the handler hands data to OnRecvMpSrc, which
// writes it to the rover; the rover's positions reach the handler through OnNmea. Under its
// trace flag the session keeps the bytes sent in a trace file (lowest bit), and analyses them
// as RTCM 3 (flag above 0) to learn the first-data delay, the satellites carried and the
// reference station named, reported as trace records through its owner.
//
// Ownership: the gateway's session table holds the session from admission until the
// connection closes; the periodic trace writer holds it until its last write. The connection is
// held weakly. Threading: OnRecvMpSrc runs on the deliverer's task and never blocks it (the
// bytes go to the connection's bounded queue), OnNmea on the rover's receive task, the writer
// on the time wheel and the analysis in the session's own task group; each field group has its
// own lock.
#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "gateway/gw_mp_handler.h"
#include "gnss/nmea.h"
#include "ntrip/gnss_caster.h"
#include "ntrip/ntrip_request.h"
#include "runtime/monitor.h"

namespace rtcm {
class Rtcm3RawBufDecoder;
class RtcmMsmEpochInput;
}  // namespace rtcm

namespace gateway {

// What a session needs of its gateway.
class IGwSessionOwner {
 public:
  virtual ~IGwSessionOwner() = default;
  virtual CasterGwMpPtr GetMpPlugin(const std::string& mountpoint) = 0;
  // The trace-file pattern and the period of the trace writer.
  virtual std::string TraceFileFmt() const = 0;
  virtual foundation::Duration TraceWriteInterval() const = 0;
  // Sends one client trace record (completed by fill) on the trace link.
  virtual void SendCltTrace(const std::function<void(foundation::SuperValue&)>& fill) = 0;
  virtual std::string LogType() const = 0;
};

class NtripCltSession : public ICasterGwNtripCltSession,
                        public std::enable_shared_from_this<NtripCltSession> {
 public:
  // Bytes waiting for the trace file are bounded; what does not fit is counted and dropped.
  static constexpr std::size_t kTraceCacheMax = 16u << 20;
  static constexpr foundation::Duration kTraceWriteInterval = std::chrono::seconds(30);
  // Trace records follow epochs at most this often.
  static constexpr double kTraceRecordSecs = 20;
  // Records 1 to this number carry the first-delay keys.
  static constexpr std::int64_t kFirstDelayRecords = 4;

  struct Init {
    std::string id;
    std::string user;
    std::string reqservice;
    std::int64_t traceflag = 0;
    std::string loginData;
    foundation::Time loginTime;
  };
  NtripCltSession(std::weak_ptr<IGwSessionOwner> owner, std::weak_ptr<ntrip::GnssCasterConn> conn,
                  Init init);
  ~NtripCltSession() override;
  NtripCltSession(const NtripCltSession&) = delete;
  NtripCltSession& operator=(const NtripCltSession&) = delete;

  // ICasterGwNtripCltSession
  std::string GetNtripClt() const override { return user_; }
  std::string GetRequestService() const override { return reqservice_; }
  std::string GetSessionID() const override { return id_; }
  std::any GetTagPtr() const override;
  bool IsClosed() const override;
  void OnRecvMpSrc(const net::TcpBlock& bytes) override;
  void SetTagPtr(std::any value) override;
  foundation::Status OperaAction(int code, std::span<const foundation::Var> args) override;

  void OnNmea(const gnss::NMEA& nmea);
  CasterGwMpPtr CheckMpPlugin();
  void OnDisconnected();
  // Leaves the mount-point plug-in the session is registered at, if any; OnDisconnected does
  // this first. For a session whose disconnect will never be delivered.
  void LeaveMpPlugin();
  // First data minus first position in seconds (negative when data came first); -1 while
  // either is unset.
  double GetFirstVrsDelaySecs() const;
  bool MatchVal(std::string_view text) const;
  void OnJsonStatus(foundation::SuperValue& value) const;
  std::string String() const;

  std::int64_t TraceFlag() const { return traceflag_.load(); }
  void SetTraceFlag(std::int64_t f) { traceflag_.store(f); }
  std::string TraceFilename() const;
  std::string TraceFileWriteInfo() const;
  std::string LoginData() const { return loginData_; }
  foundation::Time LoginTime() const { return loginTime_; }
  std::string LastRecv() const;
  void SetLastRecv(std::string text);
  std::string LastWarning() const;
  void SetLastWarning(std::string text);
  std::string TraceRequestId() const;
  // The time of the last report to the report service; swapped for now when due.
  bool TakeReportDue(foundation::Duration min_interval);
  void MarkReported();
  std::int64_t TraceOutputN() const { return trace_output_n_.load(); }
  std::uint64_t TraceDroppedBytes() const { return traceDropped_.load(); }
  std::pair<double, double> LngLat() const;
  const std::shared_ptr<runtime::MonitorSpeedSizeRec>& SendMonitor() const { return sendMonitor_; }
  std::weak_ptr<ntrip::GnssCasterConn> Conn() const { return sender_; }
  // One run of the trace writer; false once the session has closed and its bytes were written.
  bool WriteTrace();

  // The framer of the rover's sentences, made on first use (receive task only).
  gnss::NmeaDecoder& NmeaFramer();

  // The file name for the pattern at time t, the inserted values made safe for one name part.
  static std::string TraceFileName(std::string_view pattern, const foundation::Time& t,
                                   std::string_view user, std::string_view sessionid,
                                   std::string_view mp);

 private:
  void Analyse(const net::TcpBlock& bytes);
  void OnFrame(std::span<const std::uint8_t> frame);
  void EmitTraceRecord();
  void StartWriter();

  const std::weak_ptr<IGwSessionOwner> owner_;
  const std::weak_ptr<ntrip::GnssCasterConn> sender_;
  const std::string id_, user_, reqservice_, loginData_;
  const foundation::Time loginTime_;
  std::atomic<std::uint8_t> closedflag_{0};
  std::atomic<std::int64_t> traceflag_{0};
  std::atomic<std::int64_t> trace_output_n_{0};
  std::atomic<std::uint64_t> traceDropped_{0};
  const std::shared_ptr<runtime::MonitorSpeedSizeRec> sendMonitor_;

  // Held over every call into the mount-point plug-in: a leave on another thread (a close, the
  // gateway's release) waits for a move under way, and nothing reaches the plug-in after it, so
  // no request or subscription is begun for a rover that has gone.
  std::mutex mp_mu_;
  CasterGwMpPtr JoinMpPluginLocked();

  mutable std::mutex mu_;  // the fields below
  CasterGwMpPtr mpPlugin_;
  std::any tag_;
  double lng_ = 0, lat_ = 0;
  foundation::Time last_report_t_, firstNmea_t_, firstRecvVrs_t_, lasttrace_t_;
  std::string traceRequestId_, last_recv_, last_warning_;
  std::string traceVrsNaviStr_;
  foundation::Time traceLastRtcmT_;
  std::uint16_t vrsSiteID_ = 0;
  double vrsSiteDis_ = 0, vrsSitePosiB_ = 0, vrsSitePosiL_ = 0, vrsSitePosiH_ = 0;

  mutable std::mutex traceCacheLk_;  // the trace cache and file fields
  std::vector<std::uint8_t> traceCache_;
  std::string traceFilename_, traceFileWriteInfo_;
  bool writerStarted_ = false;

  // The analyser group only.
  std::unique_ptr<rtcm::Rtcm3RawBufDecoder> rtcmDecoder_;
  std::unique_ptr<rtcm::RtcmMsmEpochInput> epochInput_;
  // The receive task only.
  std::unique_ptr<gnss::NmeaDecoder> nmeaDecoder_;
};
using NtripCltSessionPtr = std::shared_ptr<NtripCltSession>;

}  // namespace gateway
