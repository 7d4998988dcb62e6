/*
 * Two plug-ins that listen to a byte stream and keep what they last saw for a status page. One
 * feeds the bytes to an NMEA decoder and sends the position of each accepted GGA fix to its output
 * link; the other cuts RTCM frames, decodes ephemerides and keeps the latest per message type and
 * satellite. In both, a decoder calls back synchronously while mu_ is held, results gather in a
 * list local to the call, and sending or logging happens after the lock is released. Both share
 * the creation, notification and byte-block helpers.
 */
#include "analysis/stream_watchers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/gofmt.h"
#include "net/http_rec.h"
#include "net/json_pages.h"
#include "plugin/weak_input_callback.h"
#include "runtime/logger.h"

namespace analysis {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kReleased = "插件已经被释放!";

template <class Plug>
foundation::Result<runtime::ObjectOwner> MakePlug(const runtime::CreateArgs& args) {
  // The owner exists before the id is set, and the id is taken only when the first argument holds
  // a std::string; another type leaves the plug-in's id untouched.
  auto p = runtime::MakeOwner<Plug>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  return runtime::ObjectOwner(std::move(p));
}

// Operation 2 applies a configuration value, 1 releases; both plug-ins answer alike.
template <class Plug>
runtime::NotifyResult Notify(Plug& plug, int op, const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    plug.Release();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
  // configuration type becomes an error result.
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  (void)plug.ReloadConf(*sv);
  return runtime::NotifyValue{};
}

// Gives null both for data of another type and for a block that holds nothing, so callers need one
// test. The pointer refers into data and is valid only as long as data is.
const plugin::ByteBlock* BytesOf(const std::any& data) {
  const auto* block = std::any_cast<plugin::ByteBlock>(&data);
  return block != nullptr && *block ? block : nullptr;
}

}  // namespace

// --- NMEA analyzer ------------------------------------------------------------------------------

foundation::Status PlgNmeaAnalyzer::ReloadConf(const foundation::SuperValue& conf) {
  // A key that is absent leaves its link alone, so a configuration with only "output" does not
  // touch the input. The callback is built from a weak pointer, so the subscription does not by
  // itself keep the plug-in alive.
  if (const foundation::SuperValue input = conf.ValueByName("input"); !input.IsNil()) {
    (void)ReloadInputConf(input, plugin::WeakInputCallback(weak_from_this()));
  }
  if (const foundation::SuperValue output = conf.ValueByName("output"); !output.IsNil()) {
    (void)ReloadOutputConf(output);
  }
  return {};
}

runtime::NotifyResult PlgNmeaAnalyzer::OnObjectNotify(const std::any& /*sender*/, int op,
                                                      const std::any& conf) {
  return Notify(*this, op, conf);
}

bool PlgNmeaAnalyzer::OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                               const std::any& /*subscriber_id*/,
                                               const std::any& data, const std::any& tag,
                                               bool& /*stop*/) {
  (void)DispatchData(topic, sender, data, tag);
  // True is returned whatever DispatchData answers, so a released plug-in's error does not reach
  // the subscription.
  return true;
}

foundation::Status PlgNmeaAnalyzer::DispatchData(std::string_view /*topic*/,
                                                 const std::any& /*sender*/, const std::any& data,
                                                 const std::any& /*tag*/) {
  if (IsRelease()) return foundation::Fail(std::string(kReleased));
  const plugin::ByteBlock* block = BytesOf(data);
  if (block == nullptr) return {};
  std::vector<Posi> found;
  {
    // The decoder carries state from one block to the next, so blocks must go through it one at a
    // time. The same lock covers the last-sentence texts that the status page reads.
    std::lock_guard lk(mu_);
    if (!nmeaDe) nmeaDe = std::make_unique<gnss::NmeaDecoder>();
    // The handler writes into this call's list only; it is unbound before the list goes.
    nmeaDe->OnNmea = [this, &found](gnss::NmeaDecoder& de, std::string_view s) {
      onSentence(de, s, found);
    };
    nmeaDe->InputBuf(**block);
    nmeaDe->OnNmea = nullptr;
  }
  // The link is looked up only after decoding, so the status texts keep advancing even when there
  // is no output. Positions found in this call are then dropped, not queued.
  const auto link = OutputEx();
  if (!link || link->IsReleased()) return {};
  const std::string topic = link->TaskTopic();
  for (const Posi& p : found) {
    link->SendTopic(topic, [&p](foundation::SuperValue& rec) {
      rec.SetKeyDouble("x", p.xyz.x);
      rec.SetKeyDouble("y", p.xyz.y);
      rec.SetKeyDouble("z", p.xyz.z);
      rec.SetKeyDouble("lat", p.blh.lat);
      rec.SetKeyDouble("lng", p.blh.lng);
      rec.SetKeyDouble("h", p.blh.h);
    });
  }
  return {};
}

// Runs inside InputBuf with mu_ already held by DispatchData, so it must not take the lock itself.
// It works in two stages: a sentence that passes CheckValid becomes lastNmea, but only a parsed
// GGA with a fix adds a position and updates lastNmea_Output. The two texts on the status page can
// therefore differ.
void PlgNmeaAnalyzer::onSentence(gnss::NmeaDecoder& de, std::string_view sentence,
                                 std::vector<Posi>& out) {
  if (!de.CheckValid()) return;
  lastNmea = std::string(sentence);
  gnss::NMEA nmea;
  if (nmea.ParseText(sentence) != 0 || !nmea.IsOK || !nmea.IsGGAFix()) return;
  out.push_back(Posi{nmea.GetCECF(), nmea.GetPosi()});
  lastNmea_Output = foundation::Sprintf("[%s]nmea:%s\n", foundation::NowString(), sentence);
}

std::string PlgNmeaAnalyzer::LastNmea() const {
  std::lock_guard lk(mu_);
  return lastNmea;
}

plugin::HttpStatusReads PlgNmeaAnalyzer::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {1, 99};
  return {kReads, {}};
}

plugin::HttpAnswer PlgNmeaAnalyzer::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const std::int64_t type = rec.QryAsInt64("type", 0);
  if (type == 1) return {};
  if (type != 99) {
    net::ResponseBodyHtml(rec.RespW, foundation::Sprintf("<div><a href=\"%s\">%s</a></div>",
                                                         "status?type=99", "status"));
    return {};
  }
  std::string page;
  {
    // The lock covers just the two texts; the output link is asked for its status after it is
    // released.
    std::lock_guard lk(mu_);
    page += foundation::Sprintf("nmea:%s\n", lastNmea);
    page += foundation::Sprintf("last-nmea-output:%s\n", lastNmea_Output);
  }
  page += foundation::Sprintf("now:%s\n", foundation::NowString());
  const auto link = OutputEx();
  page += foundation::Sprintf("output:%s\n", link ? link->StatusString() : std::string());
  rec.ResponseText(page);
  return {};
}

foundation::Result<runtime::ObjectOwner> CreatePlgNmeaAnalyzerFunc(runtime::CreateArgs args) {
  return MakePlug<PlgNmeaAnalyzer>(args);
}

// --- Ephemeris collector ------------------------------------------------------------------------

PlgGnssRtcmEphCollector::PlgGnssRtcmEphCollector() : clock_([] { return foundation::Now(); }) {}

void PlgGnssRtcmEphCollector::ConfigClock(Clock now) {
  std::lock_guard lk(mu_);
  clock_ = std::move(now);
}

foundation::Status PlgGnssRtcmEphCollector::ReloadConf(const foundation::SuperValue& conf) {
  if (const foundation::SuperValue input = conf.ValueByName("input"); !input.IsNil()) {
    (void)ReloadInputConf(input, plugin::WeakInputCallback(weak_from_this()));
  }
  return {};
}

runtime::NotifyResult PlgGnssRtcmEphCollector::OnObjectNotify(const std::any& /*sender*/, int op,
                                                              const std::any& conf) {
  return Notify(*this, op, conf);
}

bool PlgGnssRtcmEphCollector::OnInputSubscribeCallback(const std::any& /*sender*/,
                                                       const std::string& /*topic*/,
                                                       const std::any& /*subscriber_id*/,
                                                       const std::any& data,
                                                       const std::any& /*tag*/, bool& /*stop*/) {
  const plugin::ByteBlock* block = BytesOf(data);
  if (block == nullptr) return true;
  std::vector<std::string> warnings;
  {
    std::lock_guard lk(mu_);
    // Made at the first block rather than in the constructor, because the plug-in id it is given
    // is set only after construction.
    if (!rtcmRaw) {
      rtcmRaw = rtcm::NewRtcm32RawBuf(GetPlugID());
      rtcmRaw->OutputWarning = true;
      rtcmRaw->NewBufOnReset = true;
    }
    // Bound anew for each call because it captures this call's warnings by reference, and cleared
    // below so that no handler is left pointing at a dead list.
    rtcmRaw->OnRtcmBuf = [this, &warnings](const rtcm::FrameBlock& frame) {
      onFrame(frame, warnings);
    };
    rtcmRaw->InputBlockBuf(**block);
    rtcmRaw->OnRtcmBuf = nullptr;
  }
  // Logged outside the lock, so a slow log does not hold up the status page or the next block.
  for (const std::string& w : warnings) runtime::Log()->Warnf("%s", w);
  return true;
}

// Called from InputBlockBuf with mu_ held, which is what protects ephlst, clock_ and rtcmRaw here.
// Frames that yield no ephemeris are passed over silently; one with a bad satellite id is reported
// and not stored.
void PlgGnssRtcmEphCollector::onFrame(const rtcm::FrameBlock& frame,
                                      std::vector<std::string>& warnings) {
  rtcm::RtcmEphResult res = rtcm::DecodeRtcmEph(frame.Bytes(), 24);
  if (!res.eph || res.pos < 0) return;
  rtcm::RtcmEph& eph = *res.eph;
  if (auto st = eph.CheckSatIdInvalid(); !st) {
    warnings.push_back(foundation::Sprintf("[RTCM数据异常][%s], msgid:%d, err:%s, Raw:%s",
                                           GetPlugID(), static_cast<int>(eph.MsgId),
                                           st.error().text, rtcmRaw->BufAsHexStr(" ")));
    return;
  }
  // Must come before eph.Time is used, since that time decides below whether this ephemeris
  // replaces the kept one.
  eph.DecodeEphTime();
  // The message number is part of the key, so one satellite sent in two message types keeps two
  // entries that do not overwrite each other.
  const std::string key =
      foundation::Sprintf("%d-%s", static_cast<int>(eph.MsgId), eph.GetPrnStrCode());
  const foundation::Time now = clock_();
  auto it = ephlst.find(key);
  if (it == ephlst.end()) {
    ephlst.emplace(key, PlgGnssRtcmEphCollector_EphInfo{eph.Time, eph, now});
    return;
  }
  // A later ephemeris replaces the kept one; a repeat or an older one only marks the key seen.
  if (eph.Time.After(it->second.rtcmTime)) {
    it->second.rtcmTime = eph.Time;
    it->second.eph = eph;
  }
  // Example: with 10:00 kept, an ephemeris for 12:00 replaces it; a later repeat of 10:00 leaves
  // 12:00 in place and only moves lastuptime.
  it->second.lastuptime = now;
}

// Collects pointers into ephlst, sorts those, and copies just the entries that will be shown. The
// pointers hold only while mu_ is held, so the copying is done before the lock goes.
std::vector<PlgGnssRtcmEphCollector_EphInfo> PlgGnssRtcmEphCollector::Select(int sys,
                                                                             double secs) const {
  using Entry = std::pair<const std::string*, const PlgGnssRtcmEphCollector_EphInfo*>;
  std::vector<PlgGnssRtcmEphCollector_EphInfo> out;
  std::lock_guard lk(mu_);
  const foundation::Time now = clock_();
  std::vector<Entry> picked;
  for (const auto& [key, info] : ephlst) {
    // 255 stands for every system. Likewise, a secs of 0 or less switches off the filter on the
    // last reception.
    if (sys != 255 && sys != info.eph.Sys) continue;
    if (secs > 0 && foundation::SecondSub(info.lastuptime, now) > secs) continue;
    picked.emplace_back(&key, &info);
  }
  // Entries of one satellite (Galileo F/NAV and I/NAV, the BeiDou layouts) follow key order.
  std::sort(picked.begin(), picked.end(), [](const Entry& a, const Entry& b) {
    if (a.second->eph.Sys != b.second->eph.Sys) return a.second->eph.Sys < b.second->eph.Sys;
    if (a.second->eph.Satid != b.second->eph.Satid) {
      return a.second->eph.Satid < b.second->eph.Satid;
    }
    return *a.first < *b.first;
  });
  // Cut after sorting, so what falls away is the end of the order, the highest system numbers
  // first, and not an arbitrary part of the map.
  if (picked.size() > kMaxShown) picked.resize(kMaxShown);
  out.reserve(picked.size());
  for (const Entry& e : picked) out.push_back(*e.second);
  return out;
}

plugin::HttpStatusReads PlgGnssRtcmEphCollector::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {1};
  return {kReads, {}};
}

plugin::HttpAnswer PlgGnssRtcmEphCollector::OnHttpStatus(plugin::PlgHttpRec& rec) {
  const int sys = static_cast<int>(rec.QryAsInt64("filter.sys", 255));
  const double secs = rec.QryAsFloat64("secs", 0);
  // Select returns copies, so the page is built without the lock while new frames keep arriving.
  const std::vector<PlgGnssRtcmEphCollector_EphInfo> shown = Select(sys, secs);
  if (rec.QryAsInt64("type", 0) == 1) {
    foundation::SuperValue rows = foundation::NewSVArray();
    std::int64_t sn = 0;
    for (const auto& info : shown) {
      foundation::SuperValue row = rows.AppendObject();
      row.SetKeyInt("sn", ++sn);
      row.SetKeyString("id", info.eph.GetPrnStrCode());
      row.SetKeyDouble("toe", info.eph.Toe);
      row.SetKeyInt("msgid", info.eph.MsgId);
      row.SetKeyString("time", foundation::DateTimeString(info.rtcmTime));
      row.SetKeyString("lastrecv", foundation::DateTimeString(info.lastuptime));
    }
    net::JSON2Table(rec.RespW, "", rows.AsJSONBytes(true));
    return {};
  }
  // Any type other than 1 gets the same filtered entries as RINEX text, joined in sorted order;
  // with no entries the body is empty.
  std::string text;
  for (const auto& info : shown) text += info.eph.GetRinexStr();
  rec.ResponseText(text);
  return {};
}

foundation::Result<runtime::ObjectOwner> CreatePlgGnssRtcmEphCollectorFunc(runtime::CreateArgs args) {
  return MakePlug<PlgGnssRtcmEphCollector>(args);
}

}  // namespace analysis
