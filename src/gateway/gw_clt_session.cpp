/*
 * Carries one rover's session between its caster connection and the mount point plugin chosen for
 * its requested service. Positions enter through OnNmea, which joins the plugin on first need and
 * passes the fix on; correction blocks come back through OnRecvMpSrc, are queued to the rover, and
 * with tracing on also go to a file cache and an RTCM analysis task. The analysis yields epoch and
 * base station facts that feed trace records and the JSON status. mp_mu_ orders join, data and
 * leave calls, mu_ guards session fields, and traceCacheLk_ guards the file cache. Where they
 * nest, the order is mp_mu_, mu_, traceCacheLk_.
 */
#include "gateway/gw_clt_session.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "gnss/geodesy.h"
#include "gnss/gnss_time.h"
#include "plugin/plug_loader.h"
#include "rtcm/msm_epoch.h"
#include "rtcm/msm_message.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "rtcm/station.h"
#include "runtime/logger.h"
#include "runtime/time_wheel.h"
#include "runtime/workers.h"

namespace gateway {
namespace {

constexpr std::string_view kNeedOneArg = "参数非法, 必须传递一个参数";
constexpr std::string_view kArgNotText = "参数非法, 参数必须是字符串";
constexpr std::string_view kNoSuchAction = "尚未实现的动作:%d";
constexpr std::string_view kWriteOk = "[%s]写入数据[%s]成功";
constexpr std::string_view kWriteFail = "[%s]写入文件失败:%s";
constexpr std::string_view kSnrFail = "[%s]处理SNR异常:%s";
// Log types name files: a rover's user name, chosen by the peer, is never one (each new name
// would hold a log file open); it goes into the line instead.
constexpr std::string_view kSessionLogType = "GW-CLT";
constexpr std::string_view kTraceInfo = "%d %s %s";
constexpr std::string_view kStatusTraceOff = "[%d]";
// Arguments in order: epoch age in seconds, satellite text, station id, latitude, longitude,
// height, distance to the rover, trace flag, file name and last write result. OnJsonStatus must
// pass them in this order and with matching types.
constexpr std::string_view kStatusTraceOn = "[%.2f][%s], site:%d %.4f, %.4f, %.2f(%.2fM), [%d]:%s %s";
constexpr std::string_view kBaseSite = "%.4f, %.4f, %.2f";
constexpr std::string_view kSessionText = "%p_NtripCltSession-%s-%s-%s";
constexpr int kStationMsg = 1005;

// A value inserted into a file name stays one part of it: no folder separators, no drive
// colon, no parent step.
std::string SafeNamePart(std::string_view v) {
  // Separators are replaced first, then double dots: "a/../b" becomes "a_.._b" and then "a____b".
  // A single dot stays, so "v1.2" is unchanged.
  std::string out(v);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '/' || c == '\\' || c == ':'; },
                  '_');
  for (std::size_t pos = 0; (pos = out.find("..", pos)) != std::string::npos;) {
    out.replace(pos, 2, "__");
  }
  return out;
}

// The scan resumes after the inserted text, so a replacement that contains the search text is not
// expanded again. The search text must not be empty, since an empty one matches at every position.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Seconds from a to b; -1 when a is unset.
double SecsSince(const foundation::Time& a, const foundation::Time& b) {
  if (a.IsZero()) return -1;
  // The subtraction is done on integer nanoseconds; present-day Unix nanosecond values are too
  // large for a double to hold exactly. The result is negative when b lies before a.
  return static_cast<double>((b.UnixNano() - a.UnixNano())) / 1e9;
}

// Epoch times are GPS times and the clock gives UTC: an epoch's age is taken on the GPS scale,
// so a fresh epoch reads a small positive age, not -18 s. -1 while there is no epoch.
double EpochAgeSecs(const foundation::Time& gps_t) {
  return gps_t.IsZero() ? -1 : gnss::GpsTimeDelaySecs(gps_t);
}

}  // namespace

NtripCltSession::NtripCltSession(std::weak_ptr<IGwSessionOwner> owner,
                                 std::weak_ptr<ntrip::GnssCasterConn> conn, Init init)
    : owner_(std::move(owner)),
      sender_(std::move(conn)),
      id_(std::move(init.id)),
      user_(std::move(init.user)),
      reqservice_(std::move(init.reqservice)),
      loginData_(std::move(init.loginData)),
      loginTime_(init.loginTime),
      traceflag_(init.traceflag),
      sendMonitor_(std::make_shared<runtime::MonitorSpeedSizeRec>()) {
  // The record is keyed by the monitor object's address, and OnDisconnected must use the same key
  // to remove it.
  runtime::DefaultMonitorCenter().AddMonitorRec(runtime::GroupKey(sendMonitor_.get()), sendMonitor_);
}

NtripCltSession::~NtripCltSession() = default;

std::any NtripCltSession::GetTagPtr() const {
  std::lock_guard lk(mu_);
  return tag_;
}

void NtripCltSession::SetTagPtr(std::any value) {
  std::lock_guard lk(mu_);
  tag_ = std::move(value);
}

bool NtripCltSession::IsClosed() const {
  // The flag is set by LeaveMpPlugin, but a connection that is gone or inactive also counts as
  // closed, so this can be true before OnDisconnected has run.
  if (closedflag_.load() == 1) return true;
  auto c = sender_.lock();
  return !c || !c->IsActive();
}

foundation::Status NtripCltSession::OperaAction(int code, std::span<const foundation::Var> args) {
  // Action 10 stores its first argument as the trace request id, which MatchVal and the status
  // then use. Further arguments are ignored, and a failed call leaves the old id in place.
  if (code != 10) return foundation::Fail(foundation::Sprintf(kNoSuchAction, code));
  if (args.empty()) return foundation::Fail(std::string(kNeedOneArg));
  const auto* text = args.front().If<std::string>();
  if (text == nullptr) return foundation::Fail(std::string(kArgNotText));
  std::lock_guard lk(mu_);
  traceRequestId_ = *text;
  return {};
}

// The decoder is made on first use without a lock, so calls for one session must not overlap.
gnss::NmeaDecoder& NtripCltSession::NmeaFramer() {
  if (!nmeaDecoder_) nmeaDecoder_ = std::make_unique<gnss::NmeaDecoder>();
  return *nmeaDecoder_;
}

CasterGwMpPtr NtripCltSession::CheckMpPlugin() {
  std::lock_guard calls(mp_mu_);
  return JoinMpPluginLocked();
}

// The caller must hold mp_mu_. Returns the joined plugin, or null when the session has closed, the
// owner is gone or the owner has no plugin for the service; a null before the close is not
// remembered, so the next NMEA tries again.
CasterGwMpPtr NtripCltSession::JoinMpPluginLocked() {
  {
    std::lock_guard lk(mu_);
    if (mpPlugin_ || closedflag_.load() == 1) return mpPlugin_;
  }
  auto owner = owner_.lock();
  if (!owner) return nullptr;
  CasterGwMpPtr mp = owner->GetMpPlugin(reqservice_);
  if (!mp) return nullptr;
  {
    std::lock_guard lk(mu_);
    if (mpPlugin_) return mpPlugin_;
    mpPlugin_ = mp;
  }
  // Registration runs after mu_ is released, so the plugin can call accessors such as LngLat that
  // take it. mp_mu_ is still held, so a leave on another thread waits until registration is
  // complete.
  mp->RegisterSession(shared_from_this());
  return mp;
}

void NtripCltSession::OnNmea(const gnss::NMEA& nmea) {
  const gnss::LngLatH p = nmea.GetPosi();
  {
    // The position is stored before the plugin is called, so a plugin that reads LngLat sees this
    // fix. OnFrame also uses it to measure the distance to the base station.
    std::lock_guard lk(mu_);
    lng_ = p.lng;
    lat_ = p.lat;
    if (firstNmea_t_.IsZero()) firstNmea_t_ = foundation::Now();
  }
  // Held through OnNtripData: LeaveMpPlugin on another thread cannot unregister the session in the
  // middle of a delivery, and a position arriving after the close finds no plugin and goes no
  // further.
  std::lock_guard calls(mp_mu_);
  if (auto mp = JoinMpPluginLocked()) mp->OnNtripData(shared_from_this(), nmea);
}

void NtripCltSession::OnRecvMpSrc(const net::TcpBlock& bytes) {
  if (!bytes || bytes->empty()) return;
  {
    std::lock_guard lk(mu_);
    if (firstRecvVrs_t_.IsZero()) firstRecvVrs_t_ = foundation::Now();
  }
  // Queued on the rover's own bounded writer: a rover that does not read holds up neither the
  // delivering thread nor any other rover, and a full queue drops for it alone.
  if (auto c = sender_.lock()) (void)c->PostShared(bytes);
  // Counts bytes offered to the rover; the result of the post is not looked at, so blocks its
  // queue dropped are included.
  sendMonitor_->Delta(static_cast<std::int64_t>(bytes->size()));
  const std::int64_t flag = traceflag_.load();
  // Bit 0 of the flag turns on the file cache, while any positive flag turns on analysis: 1 does
  // both, 2 only analyses.
  if ((flag & 1) != 0) {
    bool start = false;
    {
      std::lock_guard lk(traceCacheLk_);
      // A block that would pass the limit is left out whole and its size counted, so the cache
      // holds no partly copied block.
      if (traceCache_.size() + bytes->size() > kTraceCacheMax) {
        traceDropped_.fetch_add(bytes->size());
      } else {
        traceCache_.insert(traceCache_.end(), bytes->begin(), bytes->end());
      }
      // The first traced block fixes the file name, including its time parts, and starts the
      // single writer task. Later blocks go to the same file.
      if (!writerStarted_) {
        writerStarted_ = true;
        start = true;
        auto owner = owner_.lock();
        traceFilename_ = TraceFileName(owner ? owner->TraceFileFmt() : std::string(),
                                       foundation::Now(), user_, id_, reqservice_);
      }
    }
    if (start) StartWriter();
  }
  if (flag > 0) {
    // The group name holds the session id, so one session's blocks are analysed in order and the
    // decoders need no lock. The weak pointer keeps queued work from holding a session that has
    // ended.
    std::weak_ptr<NtripCltSession> weak = weak_from_this();
    (void)runtime::DefaultWorkers().PostTaskFunc(id_ + "-vrs-analyzer", [weak, bytes] {
      if (auto self = weak.lock()) self->Analyse(bytes);
    });
  }
}

std::string NtripCltSession::TraceFileName(std::string_view pattern, const foundation::Time& t,
                                           std::string_view user, std::string_view sessionid,
                                           std::string_view mp) {
  return plugin::FillMadeText(pattern, [&](std::string name) {
    // Time patterns are expanded before the names go in, so letters in a user, session or mount
    // point name are not read as time fields.
    name = foundation::ParseTimeFmt(name, t);
    name = ReplaceAll(std::move(name), "$ntripclt$", SafeNamePart(user));
    name = ReplaceAll(std::move(name), "$sessionid$", SafeNamePart(sessionid));
    return ReplaceAll(std::move(name), "$mp$", SafeNamePart(mp));
  });
}

void NtripCltSession::StartWriter() {
  // With the owner gone the default interval applies. The task key is this session's address,
  // which stays unique because the task itself keeps the session alive.
  auto owner = owner_.lock();
  const foundation::Duration every = owner ? owner->TraceWriteInterval() : kTraceWriteInterval;
  // The task holds the session until its run after the close has written the rest.
  auto self = shared_from_this();
  (void)runtime::AddTaskAfterInterval(runtime::GroupKey(static_cast<const void*>(this)), every,
                                      every, [self] { return self->WriteTrace(); });
}

bool NtripCltSession::WriteTrace() {
  // The flag is read before the cache is copied. Read afterwards, it could end the task while
  // bytes cached between the copy and the close were still unwritten.
  const bool closed = closedflag_.load() == 1;
  std::vector<std::uint8_t> pending;
  std::string file;
  {
    std::lock_guard lk(traceCacheLk_);
    // Copied so that the disk is written without the lock and OnRecvMpSrc is not held up. Others
    // only append, so the copied bytes stay at the front: with 1000 copied and 200 added
    // meanwhile, erasing the first 1000 leaves the 200.
    pending = traceCache_;
    file = traceFilename_;
  }
  if (!pending.empty()) {
    const std::string now = foundation::DateTimeString(foundation::Now());
    std::string info;
    auto st = foundation::ForceCreateFilePath(file);
    if (st) {
      auto r = foundation::AppendFile(file, std::span<const std::uint8_t>(pending));
      if (!r.ok()) st = r.status;
    }
    if (st) {
      info = foundation::Sprintf(kWriteOk, now, foundation::HumanFilesizeU(pending.size()));
    } else {
      info = foundation::Sprintf(kWriteFail, now, st.error().Text());
    }
    std::lock_guard lk(traceCacheLk_);
    // Only what reached the file leaves the cache; a failed write keeps it for the next run.
    if (st) traceCache_.erase(traceCache_.begin(), traceCache_.begin() + static_cast<std::ptrdiff_t>(pending.size()));
    traceFileWriteInfo_ = std::move(info);
  }
  // False ends the repeating task and releases its hold on the session.
  return !closed;
}

void NtripCltSession::Analyse(const net::TcpBlock& bytes) {
  // The decoders are built with the first analysed block. Their callbacks can capture this because
  // the session owns them, and the posted task holds the session while they run.
  if (!rtcmDecoder_) {
    epochInput_ = std::make_unique<rtcm::RtcmMsmEpochInput>();
    epochInput_->OnRtcmMsmEpochEnd = [this](std::unique_ptr<rtcm::RtcmMsmEpoch> e) {
      if (!e) return;
      {
        std::lock_guard lk(mu_);
        traceLastRtcmT_ = e->EpochTime;
        traceVrsNaviStr_ = e->SatNumString();
      }
      // Called after the block above has released mu_, because EmitTraceRecord takes it again.
      EmitTraceRecord();
    };
    rtcmDecoder_ = std::make_unique<rtcm::Rtcm3RawBufDecoder>(user_);
    rtcmDecoder_->OnRtcmBuf = [this](const rtcm::FrameBlock& f) { OnFrame(f.Bytes()); };
  }
  rtcmDecoder_->InputBuf(*bytes);
}

void NtripCltSession::OnFrame(std::span<const std::uint8_t> frame) {
  // Three header bytes and three checksum bytes are the least an RTCM 3 frame has; the check also
  // keeps the reads of bytes 3 and 4 in range.
  if (frame.size() < 6) return;
  auto r = rtcm::DecodeRtcmMsm(frame, 24);
  // Decoding starts at bit 24, just past the three-byte header. A result still equal to 24 is not
  // taken as an MSM, and the frame goes on to the station check.
  if (r.msg && r.result >= 0 && r.result != 24) {
    // The decoder's own reference, now on the GPS scale in UTC: a reference in the local zone
    // would place weekend epochs east of Greenwich in the week after.
    r.msg->MsmTime = r.msg->Header.DecodeTime({});
    r.msg->RawBuf.assign(frame.begin(), frame.end());
    r.msg->Proc4SNR([this](std::string_view err) {
      runtime::Log()->WarnTypef(kSessionLogType, kSnrFail, user_, std::string(err));
    });
    epochInput_->InputMsm(r.msg);
    return;
  }
  // The message number is the first 12 bits of the payload: bytes 0x3E and 0xD0 give 0x3E0 | 0xD =
  // 0x3ED = 1005.
  const int msg_id = (int{frame[3]} << 4) | (frame[4] >> 4);
  if (msg_id != kStationMsg) return;
  rtcm::GnssStation sta;
  if (rtcm::DecodeRtcm1005V1(sta, frame, 24) < 0) return;
  // Rounds to five decimals, so 1.2345678 becomes 1.23457.
  auto round5 = [](double v) { return std::round(v * 1e5) / 1e5; };
  const gnss::LatLngH p =
      gnss::EcefXyz2PosiLatLngH(round5(sta.Pos[0]), round5(sta.Pos[1]), round5(sta.Pos[2]));
  std::lock_guard lk(mu_);
  vrsSiteID_ = sta.Id;
  vrsSitePosiB_ = p.lat;
  vrsSitePosiL_ = p.lng;
  vrsSitePosiH_ = p.h;
  // Uses the rover position known when the station frame arrives; a later NMEA does not change the
  // distance until the next such frame. CalcuDis takes longitude before latitude.
  vrsSiteDis_ = gnss::CalcuDis(lng_, lat_, p.lng, p.lat);
}

void NtripCltSession::EmitTraceRecord() {
  const foundation::Time now = foundation::Now();
  {
    std::lock_guard lk(mu_);
    // Limits the records to one per kTraceRecordSecs; an epoch that ends at or before that age
    // sends nothing. The lock is dropped before SendCltTrace because the fill function takes mu_
    // itself.
    if (!lasttrace_t_.IsZero() && SecsSince(lasttrace_t_, now) <= kTraceRecordSecs) return;
  }
  const std::int64_t n = trace_output_n_.fetch_add(1) + 1;
  auto owner = owner_.lock();
  if (owner) {
    owner->SendCltTrace([&](foundation::SuperValue& rec) {
      std::lock_guard lk(mu_);
      rec.SetKeyInt("action", 3);
      rec.SetKeyInt("type", 0);
      rec.SetKeyString("sessionid", id_);
      rec.SetKeyInt("timeunix", now.Unix());
      rec.SetKeyInt("n", n);
      // The earliest records also carry the wait from first NMEA to first correction block: 2.0 s
      // and 3.5 s give 1.5. It is -1 while either time is unset.
      if (n <= kFirstDelayRecords) {
        rec.SetKeyInt("first-vrs-t", firstRecvVrs_t_.Unix());
        rec.SetKeyInt("first-nmea-t", firstNmea_t_.Unix());
        rec.SetKeyDouble("vrs-first-delay", (firstRecvVrs_t_.IsZero() || firstNmea_t_.IsZero())
                                                ? -1.0
                                                : SecsSince(firstNmea_t_, firstRecvVrs_t_));
      }
      if (traceflag_.load() > 0) {
        rec.SetKeyString("vrs-sat-info", traceVrsNaviStr_);
        rec.SetKeyDouble("vrs-delay", EpochAgeSecs(traceLastRtcmT_));
        rec.SetKeyString("base-site", foundation::Sprintf(kBaseSite, vrsSitePosiB_, vrsSitePosiL_, vrsSitePosiH_));
        rec.SetKeyDouble("base-sit-dis", vrsSiteDis_);
        std::lock_guard tk(traceCacheLk_);
        rec.SetKeyString("traceinfo", foundation::Sprintf(kTraceInfo, traceflag_.load(),
                                                          traceFilename_, traceFileWriteInfo_));
      }
    });
  }
  std::lock_guard lk(mu_);
  lasttrace_t_ = now;
}

void NtripCltSession::LeaveMpPlugin() {
  std::lock_guard calls(mp_mu_);
  // The plugin is moved out under mu_ but told after mu_ is released, so it can use the session's
  // accessors. The closed flag is set while mp_mu_ is held, so no join can slip in after the
  // leave. A second call finds no plugin and unregisters nothing. shared_from_this needs a live
  // shared owner, so this cannot run from the destructor.
  CasterGwMpPtr mp;
  {
    std::lock_guard lk(mu_);
    mp = std::move(mpPlugin_);
    mpPlugin_.reset();
  }
  closedflag_.store(1);
  if (mp) mp->UnRegisterSession(shared_from_this());
}

void NtripCltSession::OnDisconnected() {
  LeaveMpPlugin();
  runtime::DefaultMonitorCenter().RemoveMonitorRec(runtime::GroupKey(sendMonitor_.get()));
}

double NtripCltSession::GetFirstVrsDelaySecs() const {
  std::lock_guard lk(mu_);
  // Both times are checked here because SecsSince tests just its first argument; an unset second
  // one would give a meaningless difference.
  if (firstRecvVrs_t_.IsZero() || firstNmea_t_.IsZero()) return -1;
  return SecsSince(firstNmea_t_, firstRecvVrs_t_);
}

bool NtripCltSession::MatchVal(std::string_view text) const {
  // Empty text matches every session. Service, user and login text match on a part, but the
  // session id and trace request id must be equal. The login text is searched after
  // WithoutAuthorization, so what that takes out cannot be matched.
  if (text.empty()) return true;
  if (reqservice_.find(text) != std::string::npos || user_.find(text) != std::string::npos) return true;
  if (id_ == text || TraceRequestId() == text) return true;
  return foundation::WithoutAuthorization(loginData_).find(text) != std::string::npos;
}

void NtripCltSession::OnJsonStatus(foundation::SuperValue& value) const {
  std::lock_guard lk(mu_);
  value.SetKeyString("last-warning", last_warning_);
  value.SetKeyString("trace-request", traceRequestId_);
  const std::int64_t flag = traceflag_.load();
  if (flag <= 0) {
    value.SetKeyString("traceinfo", foundation::Sprintf(kStatusTraceOff, flag));
    return;
  }
  // Taken inside mu_, as in EmitTraceRecord; taking the two in the opposite order elsewhere could
  // deadlock. The fields are read directly because TraceFilename and TraceFileWriteInfo would lock
  // traceCacheLk_ again.
  std::lock_guard tk(traceCacheLk_);
  value.SetKeyString("traceinfo",
                     foundation::Sprintf(kStatusTraceOn, EpochAgeSecs(traceLastRtcmT_),
                                         traceVrsNaviStr_, int{vrsSiteID_}, vrsSitePosiB_, vrsSitePosiL_,
                                         vrsSitePosiH_, vrsSiteDis_, flag, traceFilename_,
                                         traceFileWriteInfo_));
}

std::string NtripCltSession::String() const {
  auto c = sender_.lock();
  return foundation::Sprintf(kSessionText, static_cast<const void*>(this), user_, id_,
                             c ? c->FromAddr() : std::string());
}

std::string NtripCltSession::TraceFilename() const {
  std::lock_guard lk(traceCacheLk_);
  return traceFilename_;
}

std::string NtripCltSession::TraceFileWriteInfo() const {
  std::lock_guard lk(traceCacheLk_);
  return traceFileWriteInfo_;
}

std::string NtripCltSession::LastRecv() const {
  std::lock_guard lk(mu_);
  return last_recv_;
}

void NtripCltSession::SetLastRecv(std::string text) {
  std::lock_guard lk(mu_);
  last_recv_ = std::move(text);
}

std::string NtripCltSession::LastWarning() const {
  std::lock_guard lk(mu_);
  return last_warning_;
}

void NtripCltSession::SetLastWarning(std::string text) {
  std::lock_guard lk(mu_);
  last_warning_ = std::move(text);
}

std::string NtripCltSession::TraceRequestId() const {
  std::lock_guard lk(mu_);
  return traceRequestId_;
}

bool NtripCltSession::TakeReportDue(foundation::Duration min_interval) {
  const foundation::Time now = foundation::Now();
  std::lock_guard lk(mu_);
  // A zero interval, active tracing or no earlier report makes it due at once; otherwise more than
  // the interval must have passed, so with 10 s a call at exactly 10 s is not due. Test and stamp
  // share one lock, so two callers cannot both claim the same interval. The interval's count is
  // compared with nanoseconds.
  const bool due = min_interval.count() == 0 || traceflag_.load() > 0 || last_report_t_.IsZero() ||
                   (now.UnixNano() - last_report_t_.UnixNano()) > min_interval.count();
  if (due) last_report_t_ = now;
  return due;
}

void NtripCltSession::MarkReported() {
  std::lock_guard lk(mu_);
  // Restarts the interval without asking whether a report was due, so the next TakeReportDue
  // counts from here.
  last_report_t_ = foundation::Now();
}

std::pair<double, double> NtripCltSession::LngLat() const {
  // Both values are read under one lock, so they belong to the same fix.
  std::lock_guard lk(mu_);
  return {lng_, lat_};
}

}  // namespace gateway
