/*
 * Feeds rovers with the data of the configured station nearest to their request's position. The
 * first begin of a request posts a task that chooses its station; Subscribe and UnSubscribe merely
 * record what a subscriber wants and post Reconcile, which brings the real subscription at the
 * station's plug-in in line with that wish. Tasks are posted under the request id, so one
 * request's steps follow each other in order. Deliveries go through a wrapper that passes the data
 * on as it is or, with convert-vrs-flag 1, has NearestVrsRewriter turn it into MSM4 messages under
 * the configured station id. Stations and settings are replaced as whole objects on reload, so
 * running work keeps the ones it started with.
 */
#include "gateway/gw_nearest_src.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "gateway/gw_src_actions.h"
#include "gnss/geodesy.h"
#include "net/http_rec.h"
#include "net/json_pages.h"
#include "plugin/plug_loader.h"
#include "rtcm/station.h"
#include "runtime/fault.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace gateway {
namespace {

constexpr char kSysLetters[] = "_GRESJC";  // by system number 0..6
// Indexed like kSysLetters; the 0 at index 0 is a placeholder, as EncodeEpoch walks systems 1 to
// 6.
constexpr std::uint16_t kMsm4MsgId[] = {0, 1074, 1084, 1094, 1104, 1114, 1124};
constexpr auto kStationMsgPeriod = std::chrono::seconds(5);
constexpr std::uint16_t kLockValue = 15;  // the largest DF402 value: locked at least 524 s

// A part of an "xyz" text: a number, or 0.
double NumOr0(std::string_view s) { return foundation::StrToFloat64Def(foundation::Trim(s), 0); }

// Empty parts are kept, so "1  2" with two spaces gives three parts, and an empty text gives one
// empty part.
std::vector<std::string_view> SplitBy(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string_view::npos ? p : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return parts;
}

std::string SubscriberKey(const std::any& id) {
  const auto k = runtime::GroupKey::FromAny(id);
  if (!k) return {};
  // The type name in front keeps ids of different types apart when their text is equal. An empty
  // key marks an id type that cannot be used.
  return std::string(k->TypeName()) + ":" + k->String();
}

// The byte block of a delivery, when it is one.
const std::vector<std::uint8_t>* BytesOf(const std::any& data) {
  // The result points into the delivered value and must not be used after the delivery ends.
  if (const auto* b = std::any_cast<plugin::ByteBlock>(&data)) return b->get();
  if (const auto* v = std::any_cast<std::vector<std::uint8_t>>(&data)) return v;
  return nullptr;
}

}  // namespace

std::uint32_t NextRequestDNA() { return foundation::NewObjectDNA(); }

// --- Station ---------------------------------------------------------------------------------

void NearestStation::Apply(const foundation::SuperValue& entry) {
  // Keys that an entry leaves out keep the station's present value, which lets ReloadConf apply an
  // entry on top of an earlier copy.
  entry.CheckExistsIntFunc("satid", [&](std::int64_t v) { satid = static_cast<int>(v); });
  entry.CheckExistsStrFunc("plugid", [&](std::string_view v) {
    // With an unchanged id the cache stays shared with the older copies of this station. A changed
    // id needs a cache of its own, or requests still holding an older copy would pick up the new
    // plug-in.
    if (v == exid) return;
    exid = std::string(v);
    ex = std::make_shared<ExCache>();  // a new plug-in is looked up afresh
  });
  entry.CheckExistsStrFunc("topic", [&](std::string_view v) { topic = std::string(v); });
  auto set_xyz = [&](double nx, double ny, double nz) {
    x = nx;
    y = ny;
    z = nz;
    // Both forms of the position are kept in step: the distance search reads l and b, the 1005
    // message reads x, y and z.
    const gnss::LatLngH p = gnss::EcefXyz2PosiLatLngH(x, y, z);
    b = p.lat;
    l = p.lng;
    h = p.h;
  };
  // The presence of "x" alone decides; a missing "y" or "z" counts as 0. Of the three ways to give
  // a position the last one present wins: "x", then "xyz", then "lng".
  if (entry.Exists("x")) {
    set_xyz(entry.AsFloat64("x", 0), entry.AsFloat64("y", 0), entry.AsFloat64("z", 0));
  }
  entry.CheckExistsStrFunc("xyz", [&](std::string_view v) {
    auto parts = SplitBy(v, ' ');
    // The comma form is tried when blanks do not give exactly three parts; a text that fits
    // neither form leaves the position unchanged.
    if (parts.size() != 3) parts = SplitBy(v, ',');
    if (parts.size() != 3) return;
    set_xyz(NumOr0(parts[0]), NumOr0(parts[1]), NumOr0(parts[2]));
  });
  // "lng" decides for all three values, so an entry without "lat" or "height" sets them to 0.
  if (entry.Exists("lng")) {
    l = entry.AsFloat64("lng", 0);
    b = entry.AsFloat64("lat", 0);
    h = entry.AsFloat64("height", 0);
    const gnss::Xyz p = gnss::Pos2Ecef(b, l, h);
    x = p.x;
    y = p.y;
    z = p.z;
  }
}

// --- Rewriting -------------------------------------------------------------------------------

NearestVrsRewriter::NearestVrsRewriter(std::string id, std::string log_type)
    : log_type_(std::move(log_type)), buf_(std::move(id)) {
  buf_.OutputWarning = true;
  buf_.NewBufOnReset = true;
  buf_.LogTypeStr = log_type_;
  buf_.OnErr = [lt = log_type_](int, const foundation::Error& err) {
    runtime::Log()->WarnTypef(lt, "解码异常:%s", err.text);
    return true;
  };
  // The callback holds this object's address, so a rewriter must stay where it was built;
  // SessState keeps it behind a pointer.
  buf_.OnRtcmBuf = [this](const rtcm::FrameBlock& f) { OnFrame(f); };
}

std::vector<std::uint8_t> NearestVrsRewriter::Rewrite(std::span<const std::uint8_t> block,
                                                      const NearestRewriteSettings& s,
                                                      const NearestStation& st,
                                                      Clock::time_point now) {
  // Lent to the frame callbacks for the length of InputBlockBuf and cleared right after, so
  // neither pointer outlives the caller's objects.
  s_ = &s;
  st_ = &st;
  out_.Cleanup();
  buf_.InputBlockBuf(block);
  s_ = nullptr;
  st_ = nullptr;
  // A block that completes no epoch yields nothing, and the station messages wait too, as they go
  // out only behind observations.
  if (out_.Len() == 0) return {};
  // Due on the first output and then on the first one more than 5 s after the last: sent at 0 s,
  // not at 5.0 s, but at 5.2 s.
  if (!last_1005_1033_t_ || now - *last_1005_1033_t_ > kStationMsgPeriod) {
    rtcm::GnssStation sta;
    // The station id field has 12 bits, so a satid of 4097 goes out as 1. OnMsm masks the same
    // way, which keeps the observations and the station messages under one id.
    sta.Id = static_cast<std::uint16_t>(st.satid & 0xFFF);
    sta.Itrf = 0;
    for (int i = 0; i < 4; ++i) sta.SetNaviIndicator(i, 1);  // GPS, GLONASS, Galileo, computed
    sta.Pos = {st.x, st.y, st.z};
    // Written at the current end of the buffer, so 1005 and then 1033 follow the observation
    // messages already there.
    rtcm::EncodeRtcm1005_ALL(sta, out_, out_.Len());
    rtcm::Gnss1033Rec rec;
    rec.StaId = sta.Id;
    rec.AntennaDescriptor = s.msg1033_AntennaDescriptor;
    rec.SetupID = 0;
    rec.ReceiverTypeDescriptor = s.msg1033_ReceiverTypeDescriptor;
    rec.ReceiverFirmwareVersion = s.msg1033_ReceiverFirmwareVersion;
    rec.ReceiverSerialNumber = s.msg1033_ReceiverSerialNumber;
    rtcm::EncodeRtcm1033_ALL(rec, out_, out_.Len());
    last_1005_1033_t_ = now;
  }
  const auto bytes = out_.Bytes();
  // Copied before the cleanup below, because bytes only views the buffer.
  std::vector<std::uint8_t> result(bytes.begin(), bytes.end());
  out_.Cleanup();
  return result;
}

void NearestVrsRewriter::OnFrame(const rtcm::FrameBlock& frame) {
  // Three header bytes and three CRC bytes are the least an RTCM 3 frame has; the check also keeps
  // the reads of bytes 3 and 4 in range.
  if (frame.size() < 6) return;
  // The message number is the first 12 bits of the payload: bytes 0x43 0x2? give 0x432, which is
  // 1074.
  const int msg_id = (frame[3] << 4) | (frame[4] >> 4);
  switch (msg_id) {
    case 1074: case 1084: case 1094: case 1104: case 1114: case 1124: {
      rtcm::RtcmRawMsm4 m;
      if (auto st = m.DecodeMsm(frame.Bytes()); !st) {
        runtime::Log()->WarnTypef(log_type_, "解码出现异常:%s", st.error().text);
        // Only this frame is lost; later frames of the block are still read.
        return;
      }
      OnMsm(m);
      return;
    }
    case 1077: case 1087: case 1097: case 1107: case 1117: case 1127: {
      // MSM7 input takes the same way as MSM4 and also leaves as MSM4, since EncodeEpoch builds
      // nothing else.
      rtcm::RtcmRawMsm7 m;
      if (auto st = m.DecodeMsm(frame.Bytes()); !st) {
        runtime::Log()->WarnTypef(log_type_, "解码msm7出现异常:%s", st.error().text);
        return;
      }
      OnMsm(m);
      return;
    }
    default:
      return;  // the station's own 1005/1033, ephemerides... never reach the rover
  }
}

// Collects one message into the running epoch and encodes the epoch once it is complete.
// Exceptions end here, logged, so a bad message does not break the delivery that carried it.
void NearestVrsRewriter::OnMsm(rtcm::RtcmRawMsm& msg) {
  try {
    rtcm::RtcmRawMsmHeader& hdr = msg.GetHeader();
    hdr.SatID = static_cast<std::uint16_t>(st_->satid & 0xFFF);
    const std::uint8_t sys = hdr.NaviSys;
    bool ended = false;
    const char letter = sys <= 6 ? kSysLetters[sys] : '_';
    // An empty filter lets every system through. With "GC", a 1084 message has system number 2,
    // letter R, and is dropped; numbers above 6 count as "_".
    if (!s_->naviSysFilter.empty() && s_->naviSysFilter.find(letter) == std::string::npos) {
      // A filtered message still closes its epoch when it is the last one.
      if (hdr.EpochEndFlag) {
        epochInput_.ResetForNextInput();
        ended = true;
      }
    } else {
      // An accepted message opens the way for the next send; a filtered one leaves the mark as it
      // is.
      epoch_sent_ = false;
      ended = epochInput_.InputMsm(msg);
    }
    // epoch_sent_: a filtered end right after an epoch that ended already must not send it twice.
    if (!ended || epochInput_.CurrentEpoch() == nullptr || epoch_sent_) return;
    epoch_sent_ = true;
    EncodeEpoch(*epochInput_.CurrentEpoch());
  } catch (...) {
    runtime::PanicHandlerWithDebugString(std::current_exception(), log_type_);
  }
}

// Writes the epoch as MSM4 messages, system by system. The end flag belongs on the very last
// message, and which one that is shows only after the last system, so one message is held back.
// With two GPS messages and one BDS message, the first GPS one is written when the second arrives,
// the second when the BDS one arrives, and the BDS one after the loop with the flag set.
void NearestVrsRewriter::EncodeEpoch(rtcm::RtcmRawObsEpoch& epoch) {
  const NearestRewriteSettings& s = *s_;
  std::unique_ptr<rtcm::RtcmRawMsm4> held;  // the last message made, written once the next comes
  auto emit = [&] {
    if (!held) return;
    held->EncodeMsm(out_, out_.Len());
    held.reset();
  };
  const std::uint32_t tow = epoch.TOW;
  for (std::uint8_t sys = 1; sys <= 6; ++sys) {
    rtcm::RtcmRawMsmObs* set = epoch.GetObs(sys);
    if (set == nullptr) continue;
    // Replaces the station's own lock times in every set with one constant.
    set->SetLockTV(kLockValue);
    std::span<const std::uint8_t> keep;
    std::span<const std::uint8_t> add;
    switch (sys) {
      case gnss::kSysGPS: keep = s.sig.gps; break;
      case gnss::kSysGLO:
        set->MergeSig(2, 3, 0.25, true);  // 1P into 1C where 1C is missing
        keep = s.sig.glo;
        // Of the systems here only GLONASS passes a second signal list; for the others add stays
        // empty.
        add = s.sig.glo_fixed;
        break;
      case gnss::kSysGAL: keep = s.sig.gal; break;
      case gnss::kSysQZS: keep = s.sig.qzs; break;
      case gnss::kSysBDS:
        // Must come before the encoding below, which works on whatever satellites the set still
        // has.
        if (s.bd3_enable == 0) set->DelSats(17, 64);
        keep = s.sig.bds;
        break;
      // System 4 has no case of its own and goes on with both lists empty.
      default: break;
    }
    rtcm::EncodeMsm4FromObs(
        *set, keep, add,
        [set, tow, sys] {
          auto m = std::make_unique<rtcm::RtcmRawMsm4>();
          set->Header.WriteInfo2MsmHeader(m->Header);
          m->Header.NaviSys = sys;
          m->Header.EpochEndFlag = false;
          m->Header.MsgID = kMsm4MsgId[sys];
          // All messages of the epoch carry the same TOW, whatever system they belong to.
          m->Header.SetTOW(tow);
          m->MakeMsmHeaderStep0(*set);
          return m;
        },
        [&](rtcm::RtcmRawMsm4& m) {
          // A message without cells is skipped before it can be held; otherwise it could end up
          // last and carry the end flag in place of a real one.
          if (m.Header.CellN == 0) return;
          emit();
          held = std::make_unique<rtcm::RtcmRawMsm4>(m);
        });
  }
  // Nothing is held when no system gave a message with cells, and then nothing is written.
  if (held) {
    held->Header.EpochEndFlag = true;
    emit();
  }
}

// --- The source ------------------------------------------------------------------------------

struct NtripCasterGWNearestSrc::RequestRec {
  // Counts every begin and does not go down again; usecnt is the number of present users and
  // decides when the record goes.
  std::atomic<std::int32_t> refcnt{0};
  std::atomic<std::int32_t> usecnt{0};
  std::string id;
  std::uint32_t requestDNA = 0;
  std::shared_ptr<runtime::MonitorSpeedSizeRec> monitor_recv;
  mutable std::mutex mu;  // the members below, written by the request's tasks
  double lng = 0, lat = 0;
  foundation::Time start_t;
  foundation::Time last_recv_vrs;
  gnss::NMEA nmea;
  // Also null after the choice if no station is configured; chosen tells that case from a choice
  // still to come.
  NearestStationPtr configRec;
  bool chosen = false;  // configRec was set by the request's first task
  // Subscribers whose run came before the choice: the choice runs them once made.
  std::vector<std::shared_ptr<SubRec>> waiting;
};

struct NtripCasterGWNearestSrc::SessState {
  std::mutex mu;  // one delivery at a time, whatever the exchange hub does
  // Made by the first delivery that needs rewriting, and kept so that epochs and the 1005/1033
  // timing carry on from block to block.
  std::unique_ptr<NearestVrsRewriter> rw;
};

// One record per subscriber, whichever request it uses: the want_ members say what it asked for,
// the held_ members what is really subscribed. Lock order is this record's mu first, then the
// source's mu_; taking them the other way round can deadlock with Reconcile.
struct NtripCasterGWNearestSrc::SubRec {
  std::string key;
  std::any cltid;
  std::any hub_id;  // the subscriber's id at the stations' plug-ins: the key and the source
  // Under the source's mu_: the request the subscriber's latest call asked for ("" after its
  // UnSubscribe) and its callback.
  std::string want_id;
  runtime::SubscribeCbFunc want_cb;
  // One reconciliation at a time, held across its hub calls; deliveries never take it.
  std::mutex mu;
  // Weak, so a subscription does not keep a station's plug-in alive.
  std::weak_ptr<runtime::Object> held_ex;  // what the subscriber is subscribed to now
  std::string held_topic;
  std::shared_ptr<SessState> sess;
};

NtripCasterGWNearestSrc::NtripCasterGWNearestSrc()
    : ex_(runtime::NewSubscribeCenterASync()),
      settings_(std::make_shared<NearestRewriteSettings>()),
      now_([] { return NearestVrsRewriter::Clock::now(); }) {}

// The watch goes first, so that no new plug-in event starts work while the subscriptions are being
// dropped.
NtripCasterGWNearestSrc::~NtripCasterGWNearestSrc() {
  (void)plugin::PlugEventCenter().UnsubscribeChannel("plug/changed", watch_id_);
  DropSubscriptions();
}

// Takes down every subscription held at the station plug-ins. The records are copied out first,
// because each one's mu must be taken without holding mu_ and stays locked across the hub call.
// The wishes stay recorded.
void NtripCasterGWNearestSrc::DropSubscriptions() {
  std::vector<std::shared_ptr<SubRec>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, sub] : subs_) all.push_back(sub);
  }
  for (const auto& sub : all) {
    std::lock_guard run(sub->mu);
    if (const runtime::ObjectPtr held = sub->held_ex.lock()) {
      runtime::TryUnSubscribe(held.get(), sub->held_topic, sub->hub_id);
    }
    sub->held_ex.reset();
    sub->held_topic.clear();
    sub->sess.reset();
  }
}

void NtripCasterGWNearestSrc::WatchStationPlugins() {
  // Weak, so the event centre does not keep the source alive; an event that comes after its end
  // finds nothing to lock.
  std::weak_ptr<NtripCasterGWNearestSrc> self = weak_from_this();
  plugin::PlugEventCenter().SubscribeChannel(
      "plug/changed", watch_id_,
      [self](const std::any&, const std::string&, const std::any&, const std::any& data,
             const std::any&, bool&) {
        const auto* id = std::any_cast<std::string>(&data);
        if (auto src = self.lock(); src && id != nullptr) src->OnStationPlugin(*id);
        return true;
      });
}

// Runs the subscribers of a changed plug-in's stations through Reconcile again, so they move to
// the new plug-in object without asking. The wanted pairs are gathered under mu_ and the stations
// checked afterwards, which keeps mu_ and a request's mu from being held together.
void NtripCasterGWNearestSrc::OnStationPlugin(const std::string& plugid) {
  std::vector<std::pair<RequestPtr, std::shared_ptr<SubRec>>> wanted;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, sub] : subs_) {
      // Subscribers that want nothing, or whose request is no longer in the map, have nothing to
      // move.
      if (sub->want_id.empty()) continue;
      auto it = requestMap_.find(sub->want_id);
      if (it != requestMap_.end()) wanted.emplace_back(it->second, sub);
    }
  }
  std::weak_ptr<NtripCasterGWNearestSrc> self = weak_from_this();
  for (const auto& [rec, sub] : wanted) {
    {
      std::lock_guard lk(rec->mu);
      // The station is taken from the request, not from the current list, since a request keeps
      // its station across reloads.
      if (!rec->configRec || rec->configRec->exid != plugid) continue;
    }
    Post(rec->id, [self, sub] {
      if (auto src = self.lock()) src->Reconcile(sub);
    });
  }
}

std::string NtripCasterGWNearestSrc::LogType() const { return PlugId(); }

std::shared_ptr<const NearestRewriteSettings> NtripCasterGWNearestSrc::Settings() const {
  std::lock_guard lk(mu_);
  // Callers get a finished object that is not changed later: ReloadConf edits a copy and swaps the
  // pointer, so a delivery in progress keeps one consistent set.
  return settings_;
}

void NtripCasterGWNearestSrc::ConfigClock(
    std::function<NearestVrsRewriter::Clock::time_point()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

foundation::Status NtripCasterGWNearestSrc::ReloadConf(const foundation::SuperValue& conf) {
  // Done here and not in the constructor, where weak_from_this would still give an empty pointer.
  // The flag keeps later reloads from subscribing again.
  std::call_once(watch_once_, [this] { WatchStationPlugins(); });
  // Starts from the present settings, so keys the configuration leaves out keep their values,
  // apart from the two texts set just below.
  auto s = std::make_shared<NearestRewriteSettings>(*Settings());
  conf.CheckExistsIntFunc("convert-vrs-flag",
                          [&](std::int64_t v) { s->convert_vrs_flag = static_cast<int>(v); });
  // Applied at each reload while the flag is 1 and before the texts are read, so a text named in
  // the same configuration wins.
  if (s->convert_vrs_flag == 1) {
    // Rovers' firmware expects these two texts from a computed station unless told otherwise.
    s->msg1033_AntennaDescriptor = "ADVNULLANTENNA";
    s->msg1033_ReceiverFirmwareVersion = "Kelt";
  }
  const std::pair<std::string_view, std::string NearestRewriteSettings::*> texts[] = {
      {"msg1033-AntennaDescriptor", &NearestRewriteSettings::msg1033_AntennaDescriptor},
      {"msg1033-ReceiverTypeDescriptor", &NearestRewriteSettings::msg1033_ReceiverTypeDescriptor},
      {"msg1033-ReceiverFirmwareVersion",
       &NearestRewriteSettings::msg1033_ReceiverFirmwareVersion},
      {"msg1033-ReceiverSerialNumber", &NearestRewriteSettings::msg1033_ReceiverSerialNumber},
      {"navisys-filter", &NearestRewriteSettings::naviSysFilter},
  };
  for (const auto& [key, member] : texts) {
    conf.CheckExistsStrFunc(key, [&, m = member](std::string_view v) { (*s).*m = std::string(v); });
  }
  conf.CheckExistsIntFunc("bd3-enable",
                          [&](std::int64_t v) { s->bd3_enable = static_cast<std::uint8_t>(v); });
  s->sig.Reload(conf);

  const foundation::SuperValue src = conf.ValueByName("src");
  std::lock_guard lk(mu_);
  settings_ = std::move(s);
  // Without "src" the station list stays as it is, while the new settings already apply.
  if (src.IsNil()) return {};
  std::map<std::string, NearestStationPtr> next;
  for (std::int64_t i = 0; i < src.Count(); ++i) {
    const foundation::SuperValue entry = src.ValueByIndex(i);
    if (!entry.Exists("id")) continue;
    const std::string id = entry.AsString("id", "");
    NearestStation st;
    // An entry builds on an earlier entry of the same list, else on the station's state before the
    // reload, else on a blank one. Two entries with the same id, one giving "xyz" and one giving
    // "topic", thus make one station with both.
    if (auto it = next.find(id); it != next.end()) {
      st = *it->second;
    } else if (auto old = lstConf_.find(id); old != lstConf_.end()) {
      st = *old->second;
    } else {
      st.id = id;
    }
    st.loadflag = 1;
    st.Apply(entry);
    // A new object each time: requests holding the old one see no change in the middle of their
    // work.
    next[id] = std::make_shared<const NearestStation>(std::move(st));
  }
  lstConf_ = std::move(next);  // stations no longer named are gone; requests keep theirs
  return {};
}

runtime::NotifyResult NtripCasterGWNearestSrc::OnObjectNotify(const std::any&, int op,
                                                              const std::any& conf) {
  if (op == runtime::kNotifyConfig) {
    const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
    if (sv == nullptr) {
      return foundation::Fail("非法的JSON配置");
    }
    if (auto st = ReloadConf(*sv); !st) return std::unexpected(st.error());
  } else if (op == runtime::kNotifyRelease) {
    // The flag must be set before the subscriptions are dropped. A Reconcile that starts later
    // sees it and subscribes nobody, and one already under way holds its record's mu, so
    // DropSubscriptions waits for it and undoes its result.
    SetReleaseFlag(1);
    (void)plugin::PlugEventCenter().UnsubscribeChannel("plug/changed", watch_id_);
    DropSubscriptions();
  }
  return runtime::NotifyValue{};
}

// Compares every station with the position and returns the nearest, or null when none is
// configured.
NearestStationPtr NtripCasterGWNearestSrc::ChooseStation(double lng, double lat) const {
  std::lock_guard lk(mu_);
  NearestStationPtr best;
  double best_d = 0;
  for (const auto& [id, st] : lstConf_) {
    const double d = gnss::CalcuDis(st->l, st->b, lng, lat);
    // The strict comparison keeps the first of two equally distant stations, which is the one with
    // the smaller id in map order.
    if (!best || d < best_d) {
      best = st;
      best_d = d;
    }
  }
  return best;
}

NtripCasterGWNearestSrc::RequestPtr NtripCasterGWNearestSrc::FindRequest(
    const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = requestMap_.find(id);
  return it == requestMap_.end() ? nullptr : it->second;
}

// Queues work under a request id. A refused task is logged and not tried again, so its step does
// not happen.
void NtripCasterGWNearestSrc::Post(const std::string& id, std::function<void()> fn) {
  if (auto st = runtime::DefaultWorkers().PostTaskFunc(id, std::move(fn)); !st) {
    runtime::Log()->WarnTypef(LogType(), "[%s]投递任务失败:%s", id, st.error().text);
  }
}

// Registers a user of the request. Only the call that raises the count from 0 posts the station
// choice; later users share that station, whatever their own sentence says.
int NtripCasterGWNearestSrc::BeginRequestRef(const std::string& id, const gnss::NMEA& nmea,
                                             const std::string&) {
  RequestPtr rec;
  std::int32_t before = 0;
  {
    // Counted under the map's lock: the removal of a record whose count fell to zero judges
    // the count under it too, so it never takes a record a rover has just begun to use.
    std::lock_guard lk(mu_);
    auto& slot = requestMap_[id];
    if (!slot) {
      slot = std::make_shared<RequestRec>();
      slot->id = id;
      slot->requestDNA = NextRequestDNA();
    }
    rec = slot;
    before = rec->usecnt.fetch_add(1);
  }
  rec->refcnt.fetch_add(1);
  if (before != 0) return 0;
  std::weak_ptr<NtripCasterGWNearestSrc> self = weak_from_this();
  // The sentence is cloned because the task runs after this call has returned. The source is held
  // weakly, so queued work does not prolong its life.
  Post(id, [self, rec, copy = nmea.Clone()] {
    auto src = self.lock();
    if (!src) return;
    const gnss::LngLatH p = copy.GetPosi();
    // Chosen before the record is locked, as ChooseStation takes mu_.
    NearestStationPtr st = src->ChooseStation(p.lng, p.lat);
    {
      // The status page reads the counter under the record's lock.
      std::lock_guard lk(rec->mu);
      // A record that goes live again before it was removed still has its counter and reuses it.
      if (!rec->monitor_recv) {
        rec->monitor_recv = runtime::NewMonitorSpeedSizeRec();
        rec->monitor_recv->Id = rec->id;
      }
      runtime::DefaultMonitorCenter().AddMonitorRec(rec->monitor_recv.get(), rec->monitor_recv);
    }
    std::vector<std::shared_ptr<SubRec>> waiting;
    {
      std::lock_guard lk(rec->mu);
      rec->start_t = foundation::Now();
      rec->lng = p.lng;
      rec->lat = p.lat;
      rec->nmea = copy;
      rec->configRec = std::move(st);
      rec->chosen = true;
      // Emptied under the same lock that sets chosen. A Reconcile therefore either sees the choice
      // or is already in this list, and no subscriber is missed.
      waiting = std::exchange(rec->waiting, {});
    }
    // Must run outside the record's lock, which Reconcile takes itself.
    for (const auto& sub : waiting) src->Reconcile(sub);
  });
  return 1;
}

// Gives back one user. The last one posts the removal instead of erasing here, so it queues behind
// work already posted for the same request.
int NtripCasterGWNearestSrc::EndRequestRef(const std::string& id, const std::string&) {
  RequestPtr rec = FindRequest(id);
  if (!rec) {
    runtime::Log()->WarnTypef(LogType(), "[%s]对应的请求不存在!", id);
    return -1;
  }
  const std::int32_t before = rec->usecnt.fetch_sub(1);
  if (before == 1) {
    std::weak_ptr<NtripCasterGWNearestSrc> self = weak_from_this();
    Post(id, [self, rec] {
      {
        std::lock_guard lk(rec->mu);
        if (rec->monitor_recv) {
          runtime::DefaultMonitorCenter().RemoveMonitorRec(rec->monitor_recv.get());
        }
      }
      auto src = self.lock();
      if (!src) return;
      std::lock_guard lk(src->mu_);
      // A rover may have begun again since: counts of 1, 0 and 1 again mean the record is in use,
      // so it stays.
      if (rec->usecnt.load() > 0) return;
      auto it = src->requestMap_.find(rec->id);
      // The pointer is compared as well, since the id may by now belong to a newer record.
      if (it != src->requestMap_.end() && it->second == rec) src->requestMap_.erase(it);
    });
    return 1;
  }
  if (before > 1) return 0;
  runtime::Log()->WarnTypef(LogType(), "[%s]计数异常, 返回值:%d, 当前计数:%d", id, before - 1,
                            rec->usecnt.load());
  // An end without a matching begin is refused, so the count stays at zero and the
  // id can go live again.
  rec->usecnt.fetch_add(1);
  return -1;
}

// Records the subscriber's latest wish and leaves the hub work to Reconcile. An id type that
// cannot be a key is logged and still answered with success.
foundation::Status NtripCasterGWNearestSrc::Subscribe(const std::string& id,
                                                      const std::any& subscriber_id,
                                                      const runtime::SubscribeCbFunc& callback) {
  const std::string key = SubscriberKey(subscriber_id);
  if (key.empty()) {
    runtime::Log()->WarnTypef(LogType(), "[%s]订阅者标识的类型不被支持", id);
    return {};
  }
  std::shared_ptr<SubRec> sub;
  {
    std::lock_guard lk(mu_);
    auto& slot = subs_[key];
    if (!slot) {
      slot = std::make_shared<SubRec>();
      slot->key = key;
      slot->cltid = subscriber_id;
      // The source's own number is part of the id, so that two sources subscribing the same rover
      // at one plug-in do not replace each other: key K from source 7 becomes "K@7".
      slot->hub_id = std::any(foundation::Sprintf("%s@%d", key, dna_));
    }
    // Overwrites the wish for an earlier request. A rover moving from A to B needs no separate
    // step for A, because Reconcile replaces that subscription.
    slot->want_id = id;
    slot->want_cb = callback;
    sub = slot;
  }
  // In the request's own group, so the run comes after the request's station choice.
  std::weak_ptr<NtripCasterGWNearestSrc> self = weak_from_this();
  Post(id, [self, sub] {
    if (auto src = self.lock()) src->Reconcile(sub);
  });
  return {};
}

foundation::Status NtripCasterGWNearestSrc::UnSubscribe(const std::string& id,
                                                        const std::any& subscriber_id) {
  const std::string key = SubscriberKey(subscriber_id);
  std::shared_ptr<SubRec> sub;
  {
    std::lock_guard lk(mu_);
    auto it = subs_.find(key);
    // A subscriber that already wants another request keeps that one's subscription.
    if (it == subs_.end() || it->second->want_id != id) return {};
    sub = it->second;
    // The record itself stays until Reconcile has taken the real subscription down and erases it.
    sub->want_id.clear();
    sub->want_cb = nullptr;
  }
  std::weak_ptr<NtripCasterGWNearestSrc> self = weak_from_this();
  Post(id, [self, sub] {
    if (auto src = self.lock()) src->Reconcile(sub);
  });
  return {};
}

// Makes the subscriber's real subscription match its wish: find the request's station, find the
// living plug-in, subscribe there, then drop the old subscription if it was a different one. It
// reads the wish when it runs, not when it was posted, so repeated or late runs are harmless and
// the newest wish counts.
void NtripCasterGWNearestSrc::Reconcile(const std::shared_ptr<SubRec>& sub) {
  std::lock_guard run(sub->mu);
  std::string want;
  runtime::SubscribeCbFunc callback;
  {
    std::lock_guard lk(mu_);
    want = sub->want_id;
    callback = sub->want_cb;
  }
  if (IsRelease()) want.clear();  // a released source subscribes nobody again
  NearestStationPtr st;
  if (!want.empty()) {
    // A request that is no longer in the map leaves the station null, and the subscriber then
    // loses its subscription below.
    if (RequestPtr rec = FindRequest(want)) {
      std::lock_guard lk(rec->mu);
      if (!rec->chosen) {
        // The choice is on its way: another rover's begin counted the request first and may
        // not have posted it yet, so this run can come before it. The choice runs this
        // subscriber again once made.
        rec->waiting.push_back(sub);
        // Until the choice is made, a subscription the rover still holds from an earlier request
        // keeps delivering.
        return;
      }
      st = rec->configRec;
    }
  }
  runtime::ObjectPtr ex;
  if (st) {
    // The cache is shared by all copies of the station with this plug-in id, so one lookup serves
    // them all.
    std::lock_guard lk(st->ex->mu);
    ex = st->ex->obj.lock();
    if (ex && plugin::PlugIsReleased(ex.get()) == 1) ex.reset();  // kept alive by a holder
    if (!ex && !st->exid.empty()) {
      ex = plugin::FindPluginByID(st->exid);
      if (ex) st->ex->obj = ex;
    }
    if (!ex) runtime::Log()->WarnTypef(LogType(), "找不到对应的插件");
  }
  const runtime::ObjectPtr held = sub->held_ex.lock();
  // Both the plug-in object and the topic must match; a plug-in reloaded under the same id is a
  // new object and counts as a change.
  const bool same = ex && held == ex && sub->held_topic == st->topic;
  bool subscribed = false;
  if (ex) {
    // One station keeps the subscriber's rewriting state across requests; another starts anew.
    auto sess = same && sub->sess ? sub->sess : std::make_shared<SessState>();
    std::weak_ptr<NtripCasterGWNearestSrc> self = weak_from_this();
    // The subscriber sees its own id, whatever the source subscribed it under.
    runtime::SubscribeCbFunc wrap = [self, sess, st, callback, rid = want, sid = sub->cltid](
                                        const std::any& sender, const std::string& topic,
                                        const std::any&, const std::any& data, const std::any& tag,
                                        bool& stop) -> bool {
      auto src = self.lock();
      // A source gone or released delivers nothing: the rover is served by its successor.
      if (!src || src->IsRelease()) return true;
      const std::vector<std::uint8_t>* bytes = BytesOf(data);
      // Anything that is not a byte block goes through untouched, with only the subscriber id put
      // back.
      if (bytes == nullptr) return callback(sender, topic, sid, data, tag, stop);
      // Read at every delivery, so switching convert-vrs-flag takes effect without subscribing
      // again.
      auto s = src->Settings();
      if (s->convert_vrs_flag != 1) return callback(sender, topic, sid, data, tag, stop);
      std::vector<std::uint8_t> out;
      {
        // Covers the rewriting but not the callback, so a slow subscriber does not hold this lock.
        std::lock_guard lk(sess->mu);
        if (!sess->rw) sess->rw = std::make_unique<NearestVrsRewriter>(rid, src->LogType());
        std::function<NearestVrsRewriter::Clock::time_point()> now;
        {
          std::lock_guard lk2(src->mu_);
          // Copied out because ConfigClock may replace it at any time, and then called without
          // mu_.
          now = src->now_;
        }
        out = sess->rw->Rewrite(*bytes, *s, *st, now());
      }
      // Blocks that complete no epoch end here; the subscriber hears nothing until there is a
      // whole one.
      if (out.empty()) return true;
      return callback(sender, topic, sid, std::any(plugin::MakeByteBlock(std::move(out))), tag,
                      stop);
    };
    // Subscribing again under the same subscriber id replaces the callback in one step.
    subscribed = runtime::TrySubscribeChannel(ex.get(), st->topic, sub->hub_id, wrap);
    if (subscribed) {
      sub->sess = std::move(sess);
    } else {
      runtime::Log()->WarnTypef(LogType(), "对象不支持订阅!");
    }
  }
  // The old subscription goes only once the new one is in place, and never when they are one.
  if (held && !(same && subscribed)) {
    // Reached when the plug-in or topic changed, when nothing is wanted any more, or when renewing
    // the same subscription failed. The topic is the held one, which may differ from the
    // station's.
    runtime::TryUnSubscribe(held.get(), sub->held_topic, sub->hub_id);
  }
  if (subscribed) {
    sub->held_ex = ex;
    sub->held_topic = st->topic;
    return;
  }
  // From here on nothing is subscribed. Clearing the state makes a later subscription start with a
  // new rewriter.
  sub->held_ex.reset();
  sub->held_topic.clear();
  sub->sess.reset();
  std::lock_guard lk(mu_);
  auto it = subs_.find(sub->key);
  // Checked again under mu_, as Subscribe may have stored a new wish meanwhile. A wish that could
  // not be met also keeps its record, so OnStationPlugin can try again when the plug-in appears.
  if (it != subs_.end() && it->second == sub && sub->want_id.empty()) subs_.erase(it);
}

std::size_t NtripCasterGWNearestSrc::RequestCount() const {
  std::lock_guard lk(mu_);
  return requestMap_.size();
}

// An empty text stands for an unknown request as well as for one without a station.
std::string NtripCasterGWNearestSrc::RequestStationId(const std::string& id) const {
  RequestPtr rec = FindRequest(id);
  if (!rec) return {};
  std::lock_guard lk(rec->mu);
  return rec->configRec ? rec->configRec->id : std::string();
}

std::string NtripCasterGWNearestSrc::String() const {
  return foundation::Sprintf("request cnt:%d\r\n", static_cast<int>(RequestCount()));
}

plugin::HttpStatusReads NtripCasterGWNearestSrc::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {1, 2};
  return {kReads, {}};
}

// Answers by "type": 0 gives a summary, 1 the table of requests, 2 the state of the source's own
// exchange hub; other values write nothing.
plugin::HttpAnswer NtripCasterGWNearestSrc::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  if (type == 0) {
    foundation::SuperValue v = foundation::NewSVObject();
    v.SetKeyInt("request-n", static_cast<std::int64_t>(RequestCount()));
    v.SetKeyString("last-dis", "");
    v.SetKeyString("ex", ex_->StatusString());
    net::JSON2TableRec(rec.RespW, "", v.AsJSONBytes(true));
  } else if (type == 1) {
    const double delaysecs = rec.QryAsFloat64("delaysecs", 0);
    const int online = rec.QryAsInt("online", 0);
    std::vector<RequestPtr> list;
    {
      std::lock_guard lk(mu_);
      // The records are copied out so that mu_ is not held while each one is locked and formatted.
      for (const auto& [id, r] : requestMap_) list.push_back(r);
    }
    struct Row {
      foundation::Time start;
      std::string id;
      foundation::SuperValue v;
    };
    std::vector<Row> rows;
    const foundation::Time now = foundation::Now();
    for (const auto& r : list) {
      std::lock_guard lk(r->mu);
      // A request that has received nothing yet counts its delay from its start.
      const foundation::Time since = r->last_recv_vrs.IsZero() ? r->start_t : r->last_recv_vrs;
      const double delay = foundation::SecondSub(since, now);
      // Both filters are off at 0. "delaysecs" keeps rows at or above that delay, "online" those
      // with at least that many users.
      if (delaysecs > 0 && delay < delaysecs) continue;
      if (online > 0 && r->usecnt.load() < online) continue;
      foundation::SuperValue v = foundation::NewSVObject();
      v.SetKeyString("id", r->id);
      v.SetKeyString("start", foundation::DateTimeString2(r->start_t));
      v.SetKeyString("posi", foundation::Sprintf("%.4f %.4f", r->lng, r->lat));
      v.SetKeyInt("cnt", r->usecnt.load());
      v.SetKeyInt("refcnt", r->refcnt.load());
      v.SetKeyString("config-blh", r->configRec ? foundation::Sprintf("%.6f %.6f %.6f",
                                                                      r->configRec->b,
                                                                      r->configRec->l,
                                                                      r->configRec->h)
                                                : std::string());
      // Masked, because the status page must not show the topic in full.
      v.SetKeyString("config-topic", r->configRec
                                         ? foundation::MaskSecretValue(r->configRec->topic)
                                         : std::string());
      v.SetKeyString("recv", r->monitor_recv ? r->monitor_recv->SpeedSize() : std::string());
      v.SetKeyString("delay", foundation::Sprintf("%.2f (s)", delay));
      rows.push_back({r->start_t, r->id, v});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      // The id settles equal start times, so the order stays the same from one call to the next.
      if (!(a.start == b.start)) return a.start.Before(b.start);
      return a.id < b.id;
    });
    foundation::SuperValue arr = foundation::NewSVArray();
    int sn = 0;
    for (auto& r : rows) {
      // The cut comes after sorting, so the 300 rows shown are those that started earliest.
      if (sn >= 300) break;
      foundation::SuperValue row = arr.AppendObject();
      // Set before the other values are copied in, and counted from 1.
      row.SetKeyInt("sn", ++sn);
      r.v.Range([&](std::string_view name, const foundation::SuperValue& val) {
        row.SetKeyValue(name, val.Variant());
        return true;
      });
    }
    net::JSON2Table(rec.RespW, "", arr.AsJSONBytes(true));
  } else if (type == 2) {
    rec.ResponseText(ex_->StatusString());
  }
  return {};
}

plugin::HttpAnswer NtripCasterGWNearestSrc::OnHttpDo(plugin::PlgHttpRec& rec) {
  // Handed over weakly, so a test action does not keep the source alive.
  return GwSrcTestAction(rec, std::weak_ptr<ICasterGwMpSrc>(shared_from_this()));
}

foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWNearestSrcFunc(
    runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<NtripCasterGWNearestSrc>();
  if (!args.empty()) {
    // Only a string as the first argument is taken as the plug-in id; any other type is ignored
    // and the id stays unset.
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  return runtime::ObjectOwner(p);
}

}  // namespace gateway
