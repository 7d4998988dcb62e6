/*
 * Cuts the incoming bytes into RTCM frames and routes each one: MSM frames build epochs and may
 * feed remote positioning, while 1005/1006 frames supply the station position. A finished epoch
 * yields the signal-strength text on the spot and may queue a sky-plot request; positioning and
 * sky plots run later as worker tasks that hold only a weak pointer to the analyzer. Almost all
 * state sits under one non-recursive mutex, so the methods decide and copy under it, release it,
 * and then log, call or send. ReloadConf has to run first, since it attaches the data-centre
 * record that positions and texts are written to.
 */
#include "analysis/plg_rtcm_analyzer.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "gnss/geodesy.h"
#include "net/http_client.h"
#include "net/http_rec.h"
#include "ntrip/data_center.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "plugin/reload_notice.h"
#include "plugin/weak_input_callback.h"
#include "rtcm/bits.h"
#include "rtcm/msm_message.h"
#include "rtcm/station.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace analysis {
namespace {

// Both ends belong to the range that onFrame takes as observation messages.
constexpr int kMsmFirst = 1070;
constexpr int kMsmLast = 1229;
constexpr std::string_view kSppContentType = "applicaiton/binary";  // the services match it as sent

// Process-wide number of the BeiDou warning copies.
std::atomic<std::int64_t>& WarningCounter() {
  // Starts again at 1 in each process, as the counter lives only in memory.
  static std::atomic<std::int64_t> n{0};
  return n;
}

// Zero and negative values are raised too: 0 or 3 gives 10 s, 30 stays 30 s. An interval whose key
// was never configured does not pass through here and stays zero.
foundation::Duration IntervalFromSecs(std::int64_t secs) {
  const foundation::Duration d = std::chrono::seconds(secs);
  return d < ProjGNSSRTCMAnalyzerPlug::kMinInterval ? ProjGNSSRTCMAnalyzerPlug::kMinInterval : d;
}

std::string LocalNowText(const foundation::Time& t) { return foundation::DateTimeString(t.Local()); }

// Splits at single blanks into at most n parts, the last holding the rest.
std::vector<std::string> SplitN(std::string_view text, char sep, std::size_t n) {
  // The result has at least one part, an empty one for empty text. Two separators in a row give an
  // empty part: "1  2 3" with n = 3 becomes "1", "" and "2 3".
  std::vector<std::string> out;
  // Written as size + 1 < n so that std::string::npos can be passed to split without a limit, as
  // skyPlotTask does.
  while (out.size() + 1 < n) {
    const auto p = text.find(sep);
    if (p == std::string_view::npos) break;
    out.emplace_back(text.substr(0, p));
    text.remove_prefix(p + 1);
  }
  out.emplace_back(text);
  return out;
}

// A number from an answer member that may be a number or a numeric text.
double AnswerNumber(const foundation::SuperValue& v, std::string_view key) {
  // The text form is tried first and the plain numeric reading is its fallback. A member that is
  // absent ends up as 0, which sppCall rejects as a position.
  const std::string text = v.AsString(key, "");
  return foundation::StrToFloat64Def(foundation::Trim(text), v.AsFloat64(key, 0));
}

}  // namespace

foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMAnalyzerPlugFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjGNSSRTCMAnalyzerPlug>(args);
}

ProjGNSSRTCMAnalyzerPlug::ProjGNSSRTCMAnalyzerPlug() : clock_([] { return foundation::Now(); }) {}

void ProjGNSSRTCMAnalyzerPlug::ConfigClock(Clock now) {
  std::lock_guard lk(mu_);
  clock_ = std::move(now);
}

foundation::Time ProjGNSSRTCMAnalyzerPlug::Now() const { return clock_(); }

void ProjGNSSRTCMAnalyzerPlug::warn(const std::string& text) const {
  runtime::Log()->WarnTypef(PlugId(), "%s", text);
}

// Only keys present in conf change anything; the other settings keep their values, so a partial
// configuration is fine. Problems with the position text or the record lookup are reported as
// warnings, and the returned status is still success.
foundation::Status ProjGNSSRTCMAnalyzerPlug::ReloadConf(const foundation::SuperValue& conf) {
  bool marked = false;
  bool lookup_failed = false;
  std::string dc_text, pid_text;
  {
    std::lock_guard lk(mu_);
    if (conf.Exists("dc")) {
      const std::string v = conf.AsString("dc", "");
      // Only a real change of "dc" or "dc-pid" drops the current record. Resending the same ids
      // keeps it together with its cached texts.
      if (v != dc_id) marked = true;
      dc_id = v;
    }
    if (conf.Exists("warningFileDir")) warningFileDir = conf.AsString("warningFileDir", "");
    if (conf.Exists("dc-pid")) {
      const std::string v = conf.AsString("dc-pid", "");
      if (v != dc_pojo_id) marked = true;
      dc_pojo_id = v;
    }
    if (conf.Exists("dc-xyz")) {
      dc_xyz_raw = conf.AsString("dc-xyz", "");
      if (dc_xyz_raw.empty()) {
        dc_x = dc_y = dc_z = 0;
      } else {
        // With a limit of three, surplus text stays in the last part: "1 2" gives two parts and
        // zeroes the position, while "1 2 3 4" gives "1", "2" and "3 4".
        const std::vector<std::string> parts = SplitN(dc_xyz_raw, ' ', 3);
        double v[3] = {0, 0, 0};
        if (parts.size() == 3) {
          for (int i = 0; i < 3; ++i) v[i] = foundation::StrToFloat64Def(parts[i], 0);
        }
        if (parts.size() == 3) {
          dc_x = v[0];
          dc_y = v[1];
          dc_z = v[2];
        } else {
          dc_x = dc_y = dc_z = 0;
        }
        // x == 0 means "position unknown" throughout this class, so it is warned about even when
        // three parts were found. "0 5 6" is stored as given, yet getDCXyz callers will treat it
        // as unset.
        if (parts.size() < 3 || v[0] == 0) {
          std::string list = "[";
          for (std::size_t i = 0; i < parts.size(); ++i) list += (i ? " " : "") + parts[i];
          list += "]";
          confwarning = foundation::Sprintf("[%s]xyz数据(%s)解析异常%s, 用空格分割三个浮点数",
                                            LocalNowText(Now()), dc_xyz_raw, list);
        }
      }
    }
    if (conf.Exists("rtcm-posi")) rtcm_posi_flag = conf.AsInt64("rtcm-posi", 0);
    if (conf.Exists("rtcm-posi-min-interval-sec")) {
      rtcm_posi_interval = IntervalFromSecs(conf.AsInt64("rtcm-posi-min-interval-sec", 0));
    }
    if (conf.Exists("spp-url")) spp_url = conf.AsString("spp-url", "");
    if (conf.Exists("snr-type")) snrType = conf.AsInt64("snr-type", 0);
    if (conf.Exists("spp-min-interval-sec")) {
      spp_interval = IntervalFromSecs(conf.AsInt64("spp-min-interval-sec", 0));
    }
    if (conf.Exists("skyplot-url")) {
      skyplot_url = conf.AsString("skyplot-url", "");
      // The limit belongs to the process-wide sky-plot group, so analyzers share these slots.
      runtime::DefaultWorkers().ConfigChannelMaxWorkNum(runtime::GroupKey(kSkyPlotGroup),
                                                        kSkyPlotParallel);
    }
    if (conf.Exists("skyplot-min-interval-sec")) {
      skyplot_interval = IntervalFromSecs(conf.AsInt64("skyplot-min-interval-sec", 0));
    }
    if (conf.Exists("snr-interval-sec")) {
      snrInterval = IntervalFromSecs(conf.AsInt64("snr-interval-sec", 0));
    }
    if (marked) {
      // Dropped before the lookup, so a failed one leaves no record rather than the one of the
      // former ids.
      dcPojo.reset();
      if (!CheckFindNtripSvrPojo()) {
        lookup_failed = true;
        dc_text = dc_id;
        pid_text = dc_pojo_id;
      }
    } else if (!dcPojo) {
      // A private record: not held by any data centre, so positioning still has a place to go.
      ownDC_ = std::make_unique<ntrip::NtripSvrDC>();
      // Without a configured mount point the plug-in's own id names the private record.
      dcPojo = ownDC_->CheckGetPojo(dc_pojo_id.empty() ? PlugId() : dc_pojo_id);
      (void)dcPojo->ReloadConf(foundation::SuperValue());
      // These values describe the previous record. Left in place, they would be shown as belonging
      // to the new one.
      rec_written_ = {};
      rec_snr_.clear();
      rec_sky_.clear();
      rec_last_posi_1005_t_ = {};
    }
  }
  if (lookup_failed) {
    warn(foundation::Sprintf("[%s][%s]未能获取dcPojo对象", dc_text, pid_text));
  }
  // weak_from_this is empty unless a shared_ptr already owns the object. An analyzer made in
  // another way would never be reached by the tasks that lock such a pointer.
  std::weak_ptr<ProjGNSSRTCMAnalyzerPlug> weak = weak_from_this();
  // The periodic status function sends nothing: only the event records go out.
  (void)ReloadStatusOConf(conf, [] {}, {}, {});
  CheckMakeInputExSubId(this);
  const runtime::SubscribeCbFunc cb = plugin::WeakInputCallback(weak);
  (void)ReloadInputConf(conf, std::any(cb));
  return {};
}

// Returns false for an empty id, for an unknown plug-in and for one that is no data centre;
// dynamic_cast of a null pointer gives null, so one test covers the last two. dcPojo is left
// untouched in these cases.
bool ProjGNSSRTCMAnalyzerPlug::CheckFindNtripSvrPojo() {
  if (dc_id.empty()) return false;
  const runtime::ObjectPtr plug = plugin::FindPluginByID(dc_id);
  auto* holder = dynamic_cast<ntrip::IGetNtripDC*>(plug.get());
  if (holder == nullptr) return false;
  auto rec = holder->GetNtripDC().CheckGetPojo(dc_pojo_id);
  // A different record makes the cached texts and the last written position meaningless, so they
  // go before the new record is put in place.
  if (rec != dcPojo) {
    rec_written_ = {};
    rec_snr_.clear();
    rec_sky_.clear();
    rec_last_posi_1005_t_ = {};
  }
  dcPojo = std::move(rec);
  // The data centre outlives this lookup only through its plug-in, which the record's owner
  // reference points into; keep the plug-in's group entry the owner.
  return dcPojo != nullptr;
}

// Reads the position back from the record's status text "x y z (level)", so a change made to the
// record by someone else is noticed. Without a record, or when the text does not parse, the result
// is all zeros at level 0.
ProjGNSSRTCMAnalyzerPlug::Xyz ProjGNSSRTCMAnalyzerPlug::RecordXyz() const {
  if (!dcPojo) return {};
  foundation::SuperValue st = foundation::NewSVObject();
  dcPojo->OnHttpStatus(st);
  const std::string text = st.AsString("xyz", "");
  Xyz out;
  // All four conversions must succeed; otherwise a half-filled position could be returned.
  if (std::sscanf(text.c_str(), "%lf %lf %lf (%d)", &out.x, &out.y, &out.z, &out.lvl) != 4) {
    return {};
  }
  // The record shows 4 decimals; when it still holds what was stored here, use the exact values.
  const std::string mine = foundation::Sprintf("%.4f %.4f %.4f (%d)", rec_written_.x,
                                               rec_written_.y, rec_written_.z, rec_written_.lvl);
  // Example: 1234.56789 is stored and shown as 1234.5679. The texts match, so 1234.56789 is
  // returned, and onStation does not take a repeated station message for a move.
  if (mine == text) return rec_written_;
  return out;
}

// Position writes go through here, because RecordXyz can restore the exact digits only if
// rec_written_ follows each accepted update. A refused update leaves rec_written_ as it was.
bool ProjGNSSRTCMAnalyzerPlug::StoreRecordXyz(int level, double x, double y, double z) {
  if (!dcPojo || !dcPojo->UpdatePosiXyz(level, x, y, z)) return false;
  rec_written_ = {x, y, z, level};
  return true;
}

// The record's position wins, and the configured one stands in at level 0 while the record has
// none. Only x decides whether the record has a position.
ProjGNSSRTCMAnalyzerPlug::Xyz ProjGNSSRTCMAnalyzerPlug::getDCXyz() const {
  const Xyz rec = RecordXyz();
  if (dcPojo && rec.x != 0) return rec;
  return {dc_x, dc_y, dc_z, 0};
}

std::shared_ptr<ntrip::DCNtripSvrPojo> ProjGNSSRTCMAnalyzerPlug::Record() const {
  std::lock_guard lk(mu_);
  return dcPojo;
}

ProjGNSSRTCMAnalyzerPlug::View ProjGNSSRTCMAnalyzerPlug::Snapshot() const {
  // One lock spans the whole copy, so the values in a view belong to the same moment.
  std::lock_guard lk(mu_);
  View v;
  v.has_record = dcPojo != nullptr;
  if (dcPojo) v.record_id = dcPojo->Id();
  const Xyz r = RecordXyz();
  v.x = r.x;
  v.y = r.y;
  v.z = r.z;
  v.posi_lvl = r.lvl;
  v.snr = rec_snr_;
  v.sky = rec_sky_;
  v.last_posi_1005_t = rec_last_posi_1005_t_;
  v.dc_x = dc_x;
  v.dc_y = dc_y;
  v.dc_z = dc_z;
  v.spp_interval = spp_interval;
  v.skyplot_interval = skyplot_interval;
  v.rtcm_posi_interval = rtcm_posi_interval;
  v.snr_interval = snrInterval;
  v.last_spp_hint = lastSppHintInfo;
  v.last_skyplot_result = lastSkyPlotResult;
  v.last_skyplot_url = lastskyplot_url;
  v.last_skyplot_warning = last_skyplot_warning;
  v.confwarning = confwarning;
  return v;
}

runtime::NotifyResult ProjGNSSRTCMAnalyzerPlug::OnObjectNotify(const std::any& /*sender*/, int op,
                                                              const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    // The flag goes first: a call starting meanwhile then takes the source about to be stopped.
    SetReleaseFlag(1);
    std::lock_guard lk(mu_);
    // Taken under mu_ because callStop may replace the stop source at the same time.
    calls_stop_.request_stop();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

// A stopped source cannot be reset, so a new one is made once the release flag is off again.
// Tokens handed out earlier stay stopped. While the flag is set, new calls receive the stopped
// token and are told to end as well.
std::stop_token ProjGNSSRTCMAnalyzerPlug::callStop() {
  if (!IsRelease() && calls_stop_.stop_requested()) calls_stop_ = std::stop_source();
  return calls_stop_.get_token();
}

// Locks mu_ itself to read the record id, so callers must not hold it. The id is empty when there
// is no record. The fill function runs after the four common members are set.
void ProjGNSSRTCMAnalyzerPlug::sendRecord(std::string_view type, const plugin::ReportFill& more) {
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (dcPojo) id = dcPojo->Id();
  }
  const std::string plugid = PlugId();
  const std::string uuid = plugin::ReplacePlaceholder("$appuuid$");
  SendStatusFunc([&](foundation::SuperValue& r) {
    r.SetKeyString("plugid", plugid);
    r.SetKeyString("uuid", uuid);
    r.SetKeyString("type", std::string(type));
    r.SetKeyString("id", id);
    if (more) more(r);
  });
}

bool ProjGNSSRTCMAnalyzerPlug::OnInputSubscribeCallback(const std::any& /*sender*/,
                                                        const std::string& /*topic*/,
                                                        const std::any& /*subscriber_id*/,
                                                        const std::any& data,
                                                        const std::any& /*tag*/, bool& /*stop*/) {
  // The pointer form of any_cast gives null for another type instead of throwing, so foreign data
  // is skipped. A null block is skipped as well, and the subscription goes on.
  const auto* block = std::any_cast<plugin::ByteBlock>(&data);
  if (block == nullptr || !*block) return true;
  std::unique_lock lk(mu_);
  if (!rtcmRaw) {
    rtcmRaw = rtcm::NewRtcm32RawBuf(PlugId());
    rtcmRaw->NewBufOnReset = true;  // a frame handed to a task stays intact
    rtcmRaw->OutputWarning = true;
    epochlst = std::make_unique<rtcm::RtcmMsmEpochInput>();
    // Runs inside InputMsm while onFrame holds mu_. It may only queue the epoch: calling onEpoch
    // from here would lock mu_ a second time and deadlock. Capturing this is enough, as the
    // collector is a member and dies with the analyzer.
    epochlst->OnRtcmMsmEpochEnd = [this](std::unique_ptr<rtcm::RtcmMsmEpoch> e) {
      ended_.push_back(std::move(e));
    };
  }
  // The decoder keeps its state between calls, so a frame may be spread over several blocks and
  // one block may hold several frames.
  for (const std::uint8_t b : **block) {
    if (rtcmRaw->InputBuf(b) != rtcm::kRtcmFrameDone) continue;
    // The frame is taken before Reset prepares the decoder for the next one. The lock is then
    // dropped, because onFrame and the methods below it take it themselves.
    const rtcm::FrameBlock frame = rtcmRaw->GetRawBuf();
    rtcmRaw->Reset();
    lk.unlock();
    onFrame(frame.Bytes());
    lk.lock();
  }
  return true;
}

// Each frame is offered to the MSM decoder first, and finished epochs are handled before the frame
// itself is routed by its message number.
void ProjGNSSRTCMAnalyzerPlug::onFrame(std::span<const std::uint8_t> frame) {
  std::vector<std::unique_ptr<rtcm::RtcmMsmEpoch>> ended;
  {
    std::lock_guard lk(mu_);
    auto decoded = rtcm::DecodeRtcmMsm(frame, 24);
    if (decoded.msg) {
      std::shared_ptr<rtcm::RtcmMsm> msg = std::move(decoded.msg);
      msg->Proc4SNR([](std::string_view) {});
      // An MSM header carries only a time within the week, or within the day plus a day number for
      // GLONASS. The current UTC time supplies the missing date.
      msg->MsmTime = msg->Header.DecodeTime(Now().UTC());
      // The message may live on in an epoch after this call, while the span only views the
      // caller's buffer.
      msg->RawBuf.assign(frame.begin(), frame.end());
      epochlst->InputMsm(msg);
      ended.swap(ended_);
    }
  }
  for (auto& e : ended) onEpoch(std::move(e));
  if (frame.size() < 6) return;
  // The 12-bit message number follows the 3-byte frame header, hence bit 24. Bytes 3E D0 there
  // give 0x3ED, which is 1005.
  const int n = static_cast<int>(rtcm::GetBitU(frame, 24, 12));
  bool positioning = false, station = false;
  {
    std::lock_guard lk(mu_);
    // last_rtcm_posi_t is set once onStation has accepted a station message for a record, and
    // nothing clears it. From then on the stream has its own position and observation frames no
    // longer ask for remote positioning.
    if (n >= kMsmFirst && n <= kMsmLast && last_rtcm_posi_t.IsZero()) {
      positioning = true;
    } else if ((n == 1005 || n == 1006) && (rtcm_posi_flag == 1 || getDCXyz().x == 0)) {
      station = true;
    }
  }
  if (positioning) onPositioningCheck(frame);
  if (station) onStation(frame);
}

// All decisions are made under one lock and carried out after it is released. The signal-strength
// text is refreshed with each epoch; only its status record and the sky plot are limited by
// intervals.
void ProjGNSSRTCMAnalyzerPlug::onEpoch(std::unique_ptr<rtcm::RtcmMsmEpoch> epoch) {
  bool post_sky = false, send_snr = false;
  std::string snr;
  std::shared_ptr<ntrip::DCNtripSvrPojo> rec;
  {
    std::lock_guard lk(mu_);
    const foundation::Time now = Now();
    lastEpochRtcmT = epoch->EpochTime;
    if (!skyplot_url.empty() &&
        (last_skyplot_t.IsZero() || now.Sub(last_skyplot_t) >= skyplot_interval)) {
      // Counted from the moment of queuing, so a slow or failed request does not bring the next
      // one forward. With 10 s and an epoch each second, plots are queued at 0, 10 and 20 s.
      last_skyplot_t = now;
      post_sky = true;
    }
    if (dcPojo) {
      snr = snrType == 2 ? epoch->ToJSONSNRString() : epoch->ToSimpleSNRString();
      rec_snr_ = snr;
      rec = dcPojo;
      // A zero interval, the state before it is configured, turns these records off. The
      // comparison is strict: with 10 s and an epoch each second they go out at 0, 11 and 22 s.
      if (snrInterval.count() > 0 && (lastSnrT.IsZero() || now.Sub(lastSnrT) > snrInterval)) {
        lastSnrT = now;
        send_snr = true;
      }
    }
  }
  // The record's pages show the texts too.
  if (rec) rec->SetSnr(snr);
  if (post_sky) {
    // The epoch moves into the task here, so nothing below may use it; the signal-strength text
    // was made beforehand.
    std::shared_ptr<rtcm::RtcmMsmEpoch> shared(std::move(epoch));
    std::weak_ptr<ProjGNSSRTCMAnalyzerPlug> weak = weak_from_this();
    (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(kSkyPlotGroup), [weak, shared] {
      if (auto self = weak.lock()) self->skyPlotTask(shared);
    });
  }
  if (send_snr) {
    sendRecord("snr", [&](foundation::SuperValue& r) { r.SetKeyString("data", snr); });
  }
}

// Takes the station position from a 1005/1006 message at most once per interval. A first message
// passes at once, and one that does not decode changes nothing, so it does not use up the
// interval.
void ProjGNSSRTCMAnalyzerPlug::onStation(std::span<const std::uint8_t> frame) {
  std::string log_line;
  bool send = false;
  double x = 0, y = 0, z = 0;
  gnss::LatLngH blh;
  {
    std::lock_guard lk(mu_);
    const foundation::Time now = Now();
    if (!last_rtcm_posi_t.IsZero() && now.Sub(last_rtcm_posi_t) < rtcm_posi_interval) return;
    rtcm::GnssStation sta;
    // Bit 36 is the first after the header (24 bits) and the message number (12 bits).
    if (rtcm::DecodeRtcm1005(sta, frame, 36) <= 0) return;
    // Rounding to 5 decimals gives repeated messages identical values, which the exact comparison
    // below depends on.
    x = gnss::Round64(5, sta.Pos[0]);
    y = gnss::Round64(5, sta.Pos[1]);
    z = gnss::Round64(5, sta.Pos[2]);
    // With no record to write to, the position only fills in for a missing configured one. The
    // time stamps stay unset and no status record goes out.
    if (!dcPojo) {
      if (dc_x == 0) {
        dc_x = x;
        dc_y = y;
        dc_z = z;
      }
      return;
    }
    blh = gnss::EcefXyz2PosiLatLngH(x, y, z);
    const Xyz old = RecordXyz();
    if (old.x != x || old.y != y || old.z != z) {
      log_line = foundation::Sprintf(
          "[%s]坐标改变:xyz(%.6f, %.6f, %.6f) -> (%.6f, %.6f, %.6f, (lng, lat, h: %.5f, %.5f, %.5f))",
          dcPojo->Id(), old.x, old.y, old.z, x, y, z, blh.lng, blh.lat, blh.h);
      // Levels 0 and 1 are overwritten and the result is level 1; a level of 2 or more is kept,
      // although the difference is still logged. A zero coordinate is not stored.
      if (old.lvl <= 1 && x != 0 && y != 0 && z != 0) (void)StoreRecordXyz(1, x, y, z);
    }
    // Reached for an unchanged position too, so the status record goes out once per interval and
    // not just after a move.
    rec_last_posi_1005_t_ = now;
    last_rtcm_posi_t = now;
    send = true;
  }
  if (!log_line.empty()) warn(log_line);
  if (send) {
    sendRecord("posi-1005", [&](foundation::SuperValue& r) {
      r.SetKeyDouble("x", x);
      r.SetKeyDouble("y", y);
      r.SetKeyDouble("z", z);
      r.SetKeyDouble("lng", blh.lng);
      r.SetKeyDouble("lat", blh.lat);
      r.SetKeyDouble("h", blh.h);
    });
  }
}

// A cheap filter before queuing, so that frames nobody needs do not reach the workers. Any level
// above 0, such as one stored by onStation, ends positioning.
void ProjGNSSRTCMAnalyzerPlug::onPositioningCheck(std::span<const std::uint8_t> frame) {
  std::shared_ptr<ntrip::DCNtripSvrPojo> rec;
  {
    std::lock_guard lk(mu_);
    if (spp_url.empty() || !dcPojo) return;
    const Xyz r = RecordXyz();
    if (r.lvl > 0) return;
    // A record without a full position skips the interval test here. The calls are still limited,
    // since sppTask tests the interval again.
    const bool unknown = r.x == 0 || r.y == 0 || r.z == 0;
    if (!unknown && !last_spp_t.IsZero() && Now().Sub(last_spp_t) <= spp_interval) return;
    rec = dcPojo;
  }
  // The task runs after this call has returned, when the span may no longer be valid.
  std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
  std::weak_ptr<ProjGNSSRTCMAnalyzerPlug> weak = weak_from_this();
  // One group per record keeps its frames in order and its calls one at a time.
  (void)runtime::DefaultWorkers().PostTaskFunc(
      runtime::GroupKey(static_cast<const void*>(rec.get())),
      [weak, b = std::move(bytes)]() mutable {
        if (auto self = weak.lock()) self->sppTask(std::move(b));
      });
}

// Collects frames in pairs and starts a call with the second. Frames of 200 and 300 bytes make one
// call of 500 bytes. If the call is not due, both are dropped, so old observations never mix with
// later ones.
void ProjGNSSRTCMAnalyzerPlug::sppTask(std::vector<std::uint8_t> frame) {
  std::vector<std::uint8_t> call;
  {
    std::lock_guard lk(mu_);
    cache_rtcm.insert(cache_rtcm.end(), frame.begin(), frame.end());
    ++cache_rtcm_n;
    if (cache_rtcm_n < 2) return;
    const foundation::Time now = Now();
    const Xyz r = RecordXyz();
    // Tested again because the level or the last call time may have changed while the frame waited
    // in the queue.
    if (dcPojo && r.lvl <= 0 && (last_spp_t.IsZero() || now.Sub(last_spp_t) > spp_interval)) {
      // Set before the call, so a failing service is not asked again before the interval has
      // passed.
      last_spp_t = now;
      call = cache_rtcm;
    }
    cache_rtcm_n = 0;
    cache_rtcm.clear();
  }
  if (!call.empty()) sppCall(std::move(call));
}

// Sends the frames to the positioning service and stores the answer. Each failure ends in a
// warning and leaves the record unchanged; the interval in sppTask decides when the next attempt
// is made.
void ProjGNSSRTCMAnalyzerPlug::sppCall(std::vector<std::uint8_t> bytes) {
  std::string url, mp;
  std::stop_token stop;
  {
    std::lock_guard lk(mu_);
    stop = callStop();
    mp = dc_pojo_id;
    const foundation::Time now = Now();
    url =
        plugin::FillMadeText(spp_url, {{"$mp$", mp}, {"$timestamp$", std::to_string(now.Unix())}});
    lastSppHintInfo = foundation::Sprintf("[%s]开始进行SPP, RTCM数据量:%s", LocalNowText(now),
                                          foundation::HumanFilesizeU(bytes.size()));
  }
  // The steady clock measures the duration, so a change of the system time cannot distort it.
  const auto t0 = std::chrono::steady_clock::now();
  const auto reply = net::PostRawBuf(
      url, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      kSppContentType, net::StoppedBy(stop));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  // On a transport error its text takes the place of the answer, so the hint shows the outcome
  // either way.
  const std::string resp = reply ? *reply : reply.error().text;
  {
    std::lock_guard lk(mu_);
    lastSppHintInfo = foundation::Sprintf("[%s]SPP计算完成,耗时:%d(ms), 响应:%s",
                                          LocalNowText(Now()), ms, resp);
  }
  if (!reply) {
    warn(foundation::Sprintf("[%s][PostRawBuf]伪距单点定位失败:%s\n%s", mp, url, resp));
    return;
  }
  auto parsed = foundation::NewSVFromBuf(*reply);
  if (!parsed || !parsed->IsObject()) {
    warn(foundation::Sprintf("[%s]伪距单点定位失败:%s\n%s", mp, url, *reply));
    return;
  }
  const foundation::SuperValue& v = *parsed;
  // Only -1 reports a failure here. An answer without "code" reads as 0 and goes on to the
  // coordinate checks.
  if (v.AsInt64("code", 0) == -1) {
    warn(foundation::Sprintf("[%s]伪距单点定位失败,url:%s, bodyBuf:(%d), err (%d)\n%s", mp, url,
                             bytes.size(), v.AsInt64("errcode", 0), v.AsString("msg", "")));
    return;
  }
  const double x = AnswerNumber(v, "x"), y = AnswerNumber(v, "y"), z = AnswerNumber(v, "z");
  bool stored = false;
  // "nan" or "inf" multiply to no zero, yet they are no position.
  if (v.Exists("x") && std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && x * y * z != 0) {
    std::lock_guard lk(mu_);
    // The position replaces the record's at its current level: positioning never raises it.
    stored = StoreRecordXyz(RecordXyz().lvl, x, y, z);
  }
  if (!stored) {
    warn(foundation::Sprintf("[%s]伪距单点定位失败,url:%s, respBody:(%s)", mp, url, *reply));
    return;
  }
  // Reached only once the record has accepted the position.
  sendRecord("spp", [&](foundation::SuperValue& r) {
    r.SetKeyDouble("x", x);
    r.SetKeyDouble("y", y);
    r.SetKeyDouble("z", z);
  });
}

void ProjGNSSRTCMAnalyzerPlug::skyPlotTask(std::shared_ptr<rtcm::RtcmMsmEpoch> epoch) {
  std::string url, mp, dir, plugid = PlugId();
  std::stop_token stop;
  {
    std::lock_guard lk(mu_);
    const Xyz p = getDCXyz();
    // The service needs a full position, so nothing is requested without one. This return also
    // skips the warning copy below.
    if (skyplot_url.empty() || p.x == 0 || p.y == 0 || p.z == 0) return;
    stop = callStop();
    mp = dc_pojo_id;
    url = plugin::FillMadeText(skyplot_url, {{"$mp$", mp},
                                             {"$timestamp$", std::to_string(Now().Unix())},
                                             {"$x$", foundation::Sprintf("%.4f", p.x)},
                                             {"$y$", foundation::Sprintf("%.4f", p.y)},
                                             {"$z$", foundation::Sprintf("%.4f", p.z)},
                                             {"$satids$", epoch->SatIDList()}});
    lastskyplot_url = url;
    dir = warningFileDir;
  }
  // An empty directory setting turns the warning copies off.
  if (!dir.empty()) {
    const std::string sats = epoch->SatIDList();
    int bds = 0;
    // BeiDou ids begin with C: "C01,C05,G12" counts 2 and passes, "C01,G12" counts 1 and is kept
    // as a warning. The empty test protects s[0] when the list is empty.
    for (const auto& s : SplitN(sats, ',', std::string::npos)) bds += (!s.empty() && s[0] == 'C');
    if (bds < 2) {
      const foundation::Time now = Now();
      // fetch_add returns the old value, hence the + 1. Being atomic, it gives tasks running in
      // parallel different file numbers.
      const std::int64_t n = WarningCounter().fetch_add(1) + 1;
      const std::string file =
          dir + foundation::Sprintf("%s%s%s%s-%d.epoch", "/", foundation::DayOfYear(now.Local()),
                                    "/", plugid, n);
      const std::string hex = epoch->SaveToHexString();
      std::string text;
      auto made = foundation::ForceCreateFilePath(file);
      // If the directory could not be made, its error is carried on and no write is tried. The
      // epoch data also goes into the warning text as hex, so it stays readable on the status page
      // even when the file fails.
      auto st = made ? epoch->SaveToFile(file) : made;
      if (st) {
        text = foundation::Sprintf("[%s]观测值北斗卫星[%s]太少:%s", LocalNowText(now), sats, hex);
      } else {
        text = foundation::Sprintf("[%s]警告历元数据存储异常:%s, 观测值卫星:%s, 历元数据:%s",
                                   LocalNowText(now), st.error().text, sats, hex);
      }
      std::lock_guard lk(mu_);
      last_skyplot_warning = text;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  const net::JsonReply reply = net::GetUrlAsJSON(url, net::StoppedBy(stop));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!reply.ok()) {
    const std::string text = foundation::Sprintf("[%s][GetUrlAsJSON]星空图计算服务调用异常:%s\n%s",
                                                 mp, url, reply.error->text);
    {
      // The sky text from the last successful answer is kept; only the result message changes.
      std::lock_guard lk(mu_);
      lastSkyPlotResult = text;
    }
    warn(text);
    return;
  }
  const std::string data = reply.value.AsString("data", "");
  std::shared_ptr<ntrip::DCNtripSvrPojo> rec;
  {
    std::lock_guard lk(mu_);
    // A second chance for a data centre that was not there when the configuration was loaded. If
    // it is still missing, the status record goes out with an empty id.
    if (!dcPojo) (void)CheckFindNtripSvrPojo();
    if (dcPojo) rec_sky_ = data;
    rec = dcPojo;
    lastSkyPlotResult =
        foundation::Sprintf("[%s]耗时:%.2f(s), 数据:%s", LocalNowText(Now()), secs, data);
  }
  if (rec) rec->SetSky(data);
  sendRecord("skyplot", [&](foundation::SuperValue& r) { r.SetKeyString("data", data); });
}

plugin::HttpStatusReads ProjGNSSRTCMAnalyzerPlug::ReadOnlyStatus() const {
  // Static, so the array still exists after the function has returned.
  static constexpr std::int64_t kReads[] = {1, 99};
  return {kReads, {}};
}

plugin::HttpAnswer ProjGNSSRTCMAnalyzerPlug::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const std::int64_t type = rec.QryAsInt64("type", 0);
  if (type == 1) return {};
  // A request without a type reads as 0 and gets the page with the link, as does any unknown type.
  if (type != 99) {
    std::string html;
    html += foundation::Sprintf("<div><a href=\"%s\">%s</a></div>", "status?type=99", "status");
    net::ResponseBodyHtml(rec.RespW, html);
    return {};
  }
  std::string page;
  {
    std::lock_guard lk(mu_);
    // A zero time, meaning no epoch so far, is printed without conversion to local time.
    page += foundation::Sprintf("last-epoch-t:%s\n", foundation::DateTimeString2(lastEpochRtcmT.IsZero()
                                                                                ? lastEpochRtcmT
                                                                                : lastEpochRtcmT.Local()));
    page += foundation::Sprintf("spp-url:%s\n", foundation::MaskSecretValue(spp_url));
    page += foundation::Sprintf("skyplot-url:%s\n", foundation::MaskSecretValue(skyplot_url));
    page += foundation::Sprintf("last-skyplot-url:%s\n",
                                foundation::MaskSecretValue(lastskyplot_url));
    if (dcPojo) {
      const Xyz r = RecordXyz();
      page += foundation::Sprintf("pojo:%s\n", dcPojo->Id());
      page += foundation::Sprintf("pojo-xyz:%.4f %.4f %.4f\n", r.x, r.y, r.z);
    }
    // This is the position the analyzer works with, including the configured fallback, so it can
    // differ from the record's own line above.
    const Xyz p = getDCXyz();
    page += foundation::Sprintf("xyz:%.4f %.4f %.4f\n", p.x, p.y, p.z);
    page += foundation::Sprintf("dc-xyz-raw:%s(%.4f %.4f %.4f)\n", dc_xyz_raw, dc_x, dc_y, dc_z);
    page += foundation::Sprintf("lasy-skypolt-msg:%s\n", lastSkyPlotResult);
    page += foundation::Sprintf("last-skyplot-warning:%s\n", last_skyplot_warning);
    page += foundation::Sprintf("last-spp-info:%s\n", lastSppHintInfo);
    page += foundation::Sprintf("conf-warning:%s\n", confwarning);
  }
  // Sent after the lock is released, so a slow reader of the page does not hold up decoding.
  rec.ResponseText(page);
  return {};
}

}  // namespace analysis
