/*
 * Measures an RTCM stream that arrives in byte blocks and reports delays, epochs and station
 * coordinates as records on the output link. OnInputSubscribeCallback cuts the blocks into frames,
 * onFrame decodes them, and onEpoch and checkProcess1005 add records to a list that send delivers
 * once the block is done. A timer and the status pages also compare the station with the last
 * position sent by a client plug-in. in_mu_ guards the decoders and mu_ the results; in_mu_ is
 * taken first, and mu_ must be free when a method that locks it is called.
 */
#include "analysis/plg_vrs_analyzer.h"

#include <span>
#include <utility>

#include "foundation/gofmt.h"
#include "gnss/geodesy.h"
#include "gnss/gnss_time.h"
#include "gnss/nmea.h"
#include "net/http_rec.h"
#include "net/json_pages.h"
#include "plugin/object_notify.h"
#include "plugin/plug_loader.h"
#include "plugin/weak_input_callback.h"
#include "rtcm/bits.h"
#include "rtcm/msm_message.h"
#include "rtcm/station.h"

namespace analysis {
namespace {

// Takes ten values: the time, the old x, y, z, the new x, y, z, then longitude before latitude and
// the height.
constexpr std::string_view kCoordChanged =
    "[%s]坐标改变:xyz(%.4f, %.4f, %.3f) -> (%.4f, %.4f, %.3f, (lng, lat, h: %.9f, %.9f, %.3f))";
constexpr std::string_view kIndexLink = "<div><a href=\"%s\">%s</a></div>";

// Client get-value codes: last position text sent, time of the first one since the connect,
// the caster's first reply, connections made.
constexpr int kLastNmea = 0;
constexpr int kFirstNmeaT = 1;
constexpr int kShake = 2;
constexpr int kConnN = 3;

std::string Short(const foundation::Time& t) { return foundation::DateTimeStringForShortShow(t); }

// Epoch times are GPS times (TOW resolved in the GPS week); the clock gives UTC. The age of an
// epoch is taken on the GPS scale, so a fresh epoch reads a small positive delay, not -18 s.
foundation::Time GpsNow(const foundation::Time& utc_now) {
  // With an offset of 18 s, 12:00:00 UTC becomes 12:00:18, and an epoch stamped 12:00:17.5 is 0.5
  // s old. Without the shift it would seem to lie in the future.
  return utc_now.UTC().Add(std::chrono::seconds(static_cast<int>(gnss::kGpsUtcOffsetSecs)));
}
double AgeSecs(const foundation::Time& gps_t, const foundation::Time& utc_now) {
  return foundation::SecondSub(gps_t, GpsNow(utc_now));
}

}  // namespace

PlgGnssVrsDataAnalyzer::PlgGnssVrsDataAnalyzer() : clock_([] { return foundation::Now(); }) {
  warninglst.ConfigMaxSize(kMaxWarnings);
}

// For callers that do not hold mu_. Code under mu_ calls clock_ directly, since locking the mutex
// again would block for ever; for the same reason a clock must not call back into this object.
foundation::Time PlgGnssVrsDataAnalyzer::now() const {
  std::lock_guard lk(mu_);
  return clock_();
}

void PlgGnssVrsDataAnalyzer::ConfigClock(Clock now) {
  std::lock_guard lk(mu_);
  clock_ = std::move(now);
}

// Before the first ReloadConf there is no timer; the interval is then only kept and used when the
// timer starts.
void PlgGnssVrsDataAnalyzer::ConfigCheckInterval(foundation::Duration d) {
  std::shared_ptr<runtime::Timer> timer;
  {
    std::lock_guard lk(mu_);
    check_interval_ = d;
    timer = check_timer;
  }
  if (timer) (void)timer->ConfigInterval(d, 0);
}

foundation::Status PlgGnssVrsDataAnalyzer::ReloadConf(const foundation::SuperValue& conf) {
  std::shared_ptr<runtime::Timer> start;
  foundation::Duration interval{};
  {
    std::lock_guard lk(mu_);
    // The timer is made once, by the first configuration; later ones keep it running with its
    // interval.
    if (!check_timer) {
      check_timer = runtime::NewTimer();
      check_timer->Name = GetPlugID();
      // This object owns the timer, so a strong pointer in the callback would form a cycle and
      // neither would be freed.
      std::weak_ptr<PlgGnssVrsDataAnalyzer> weak = weak_from_this();
      check_timer->OnTimer = [weak](std::any&) {
        if (auto self = weak.lock()) self->OnCheckTimer();
      };
      start = check_timer;
      interval = check_interval_;
    }
    if (conf.Exists("connPlg")) {
      // A new id forgets the client found for the old one; the next use looks it up again.
      const std::string id = conf.StringByName("connPlg", "");
      if (id != connPlgId) {
        connPlgId = id;
        connPlg.reset();
      }
    }
  }
  // Started after mu_ is released, because OnCheckTimer takes that lock. The output is set up
  // before the input, so the first blocks to arrive already find a link to send on.
  if (start) (void)start->ConfigInterval(interval, 0);
  if (const foundation::SuperValue output = conf.ValueByName("output"); !output.IsNil()) {
    (void)ReloadOutputConf(output);
  }
  if (const foundation::SuperValue input = conf.ValueByName("input"); !input.IsNil()) {
    (void)ReloadInputConf(input, plugin::WeakInputCallback(weak_from_this()));
  }
  return {};
}

runtime::NotifyResult PlgGnssVrsDataAnalyzer::OnObjectNotify(const std::any& /*sender*/, int op,
                                                             const std::any& conf) {
  return plugin::NotifyConfigOrRelease(
      op, conf, [this](const foundation::SuperValue& sv) { return ReloadConf(sv); },
      [this] {
        Release();
        // The pointer is copied under mu_ and the timer closed outside it, so a check under way
        // can still get the lock.
        std::shared_ptr<runtime::Timer> timer;
        {
          std::lock_guard lk(mu_);
          timer = check_timer;
        }
        if (timer) timer->Close();
      });
}

// Feeds data in directly, along the same path as a subscription. After a release the data is
// dropped, and success is reported either way.
foundation::Status PlgGnssVrsDataAnalyzer::DispatchData(std::string_view topic,
                                                        const std::any& sender,
                                                        const std::any& data, const std::any& tag) {
  if (IsRelease()) return {};
  bool stop = false;
  (void)OnInputSubscribeCallback(sender, std::string(topic), {}, data, tag, stop);
  return {};
}

// --- The client plug-in -------------------------------------------------------------------------

std::shared_ptr<runtime::Object> PlgGnssVrsDataAnalyzer::connPlugin() {
  // Returns a strong pointer, or null without an id or a match. Callers must keep it while they
  // use an interface cast from it, because the cache holds the client only weakly.
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (auto p = connPlg.lock()) return p;
    id = connPlgId;
  }
  if (id.empty()) return nullptr;
  runtime::ObjectPtr p = plugin::FindPluginByID(id);
  if (!p) return nullptr;
  // The search ran without mu_, so the id may have changed meanwhile. The result is cached only if
  // the id is still the same; otherwise the old client would be used for the new id.
  std::lock_guard lk(mu_);
  if (connPlgId == id) connPlg = p;
  return p;
}

foundation::Time PlgGnssVrsDataAnalyzer::clientFirstNmeaT() {
  const auto plg = connPlugin();
  // The cast of a null pointer gives null, so a missing client and one without this interface take
  // the same way out: a zero time, meaning not known.
  auto* values = dynamic_cast<foundation::IGetValue*>(plg.get());
  if (values == nullptr) return {};
  const foundation::Var v = values->GetValue(kFirstNmeaT, {});
  const auto* t = v.If<foundation::Time>();
  return t != nullptr ? *t : foundation::Time();
}

// Refreshes the client's position and its distance to the station, and tells whether the position
// changed. It locks mu_ itself, so callers must not hold it; the client is asked before the lock
// is taken.
bool PlgGnssVrsDataAnalyzer::checkCalcuVrsSite() {
  const auto plg = connPlugin();
  auto* values = dynamic_cast<foundation::IGetValue*>(plg.get());
  std::string sentence;
  if (values != nullptr) sentence = foundation::GetStrValue(values->GetValue(kLastNmea, {}), "");
  std::lock_guard lk(mu_);
  // Without a sentence the last position stays and only the distance becomes -1, the mark for not
  // known.
  if (sentence.empty()) {
    vrsSiteDis = -1;
    return false;
  }
  gnss::NMEA nmea;
  (void)nmea.ParseText(sentence);
  const gnss::LngLatH p = nmea.GetPosi();
  // The exact comparison works because equal sentences give equal numbers.
  const bool changed = p.lat != b || p.lng != l || p.h != h;
  b = p.lat;
  l = p.lng;
  h = p.h;
  // Zero stands for a value not yet known, on either side. The distance call takes longitude
  // before latitude.
  if (b != 0 && l != 0 && vrsSitePosiB != 0 && vrsSitePosiL != 0) {
    vrsSiteDis = gnss::CalcuDis(l, b, vrsSitePosiL, vrsSitePosiB);
  } else {
    vrsSiteDis = -1;
  }
  return changed;
}

// --- Input
// ----------------------------------------------------------------------------------------

bool PlgGnssVrsDataAnalyzer::OnInputSubscribeCallback(const std::any& /*sender*/,
                                                      const std::string& /*topic*/,
                                                      const std::any& /*subscriber_id*/,
                                                      const std::any& data, const std::any& /*tag*/,
                                                      bool& /*stop*/) {
  // Data of another type and empty blocks are passed over without an error.
  const auto* block = std::any_cast<plugin::ByteBlock>(&data);
  if (block == nullptr || !*block) return true;
  Pending out;
  {
    std::lock_guard in(in_mu_);
    // The decoders are made with the first block and kept, so their state carries over from one
    // block to the next.
    if (!rtcmRaw) {
      rtcmRaw = rtcm::NewRtcm32RawBuf(GetPlugID());
      rtcmRaw->OutputWarning = true;
      rtcmRaw->NewBufOnReset = true;
      epochlst = std::make_unique<rtcm::RtcmMsmEpochInput>();
    }
    // The handlers write into this call's list only; they are unbound before the list goes.
    rtcmRaw->OnErr = [this, &out](int /*code*/, const foundation::Error& err) {
      out.push_back({{"rtcm-decode-err", foundation::Sprintf("[%s]%s", Short(now()), err.text)}});
      return true;
    };
    rtcmRaw->OnRtcmBuf = [this, &out](const rtcm::FrameBlock& frame) {
      // The client's first position time is read per frame: a reconnect between two frames
      // starts a new measurement.
      onFrame(frame, clientFirstNmeaT(), out);
    };
    rtcmRaw->InputBlockBuf(**block);
    rtcmRaw->OnErr = nullptr;
    rtcmRaw->OnRtcmBuf = nullptr;
  }
  // Sent after in_mu_ is released; a slow receiver would otherwise hold up the decoding of the
  // next block.
  send(out);
  return true;
}

void PlgGnssVrsDataAnalyzer::onFrame(const rtcm::FrameBlock& frame, const foundation::Time& nmea_t,
                                     Pending& out) {
  const std::span<const std::uint8_t> bytes = frame.Bytes();
  // An RTCM 3 frame has three bytes of header and three of checksum, so anything shorter is no
  // frame. Six bytes also cover the message number read further down, 12 bits from bit 24.
  if (bytes.size() < 6) return;
  rtcm::MsmDecodeResult decoded = rtcm::DecodeRtcmMsm(bytes, 24);
  if (decoded.msg) {
    std::shared_ptr<rtcm::RtcmMsm> msg = std::move(decoded.msg);
    msg->Proc4SNR([](std::string_view) {});
    msg->MsmTime = msg->Header.DecodeTime(GpsNow(now()));
    // The frame's bytes are only viewed here, while the message goes on to the epoch collector, so
    // it takes its own copy.
    msg->RawBuf.assign(bytes.begin(), bytes.end());
    // A decoding error adds a record, but the message still goes to the collector.
    if (msg->DecodeErr) {
      out.push_back(
          {{"msm-decode-err", foundation::Sprintf("[%s]%s", Short(now()), msg->DecodeErr->text)}});
    }
    // One message may end an epoch. Ended epochs are gathered first and handled once InputMsm has
    // returned and the handler, which refers to this local list, is unbound.
    std::vector<std::unique_ptr<rtcm::RtcmMsmEpoch>> ended;
    epochlst->OnRtcmMsmEpochEnd = [&ended](std::unique_ptr<rtcm::RtcmMsmEpoch> e) {
      ended.push_back(std::move(e));
    };
    epochlst->InputMsm(msg);
    epochlst->OnRtcmMsmEpochEnd = nullptr;
    for (auto& e : ended) onEpoch(std::move(e), nmea_t, out);
  } else if (rtcm::GetBitU(bytes, 24, 12) == 1005) {
    checkProcess1005(frame, out);
  }

  // Runs for each frame, whatever its type. With the client's first position at 10:00:00 and a
  // frame at 10:00:01.5 the delay is 1.50 s; later frames change nothing, as 10:00:00 is not after
  // 10:00:01.5. A reconnect with a first position at 10:05:00 starts a new measurement.
  std::lock_guard lk(mu_);
  const foundation::Time t = clock_();
  if (!nmea_t.IsZero()) {
    if (firstRtcmT.IsZero() || nmea_t.After(firstRtcmT)) {
      firstRtcmT = t;
      firstRtcmTDelaySecs = foundation::SecondSub(nmea_t, t);
      out.push_back({{"inital-rtcm-t",
                      foundation::Sprintf("[%s]%.2f s", Short(firstRtcmT), firstRtcmTDelaySecs)}});
    }
  } else if (firstRtcmT.IsZero()) {
    // No client time is known: the arrival is noted once, with -1 for the delay, and is replaced
    // when a later position time comes in.
    firstRtcmT = t;
    firstRtcmTDelaySecs = -1;
  }
}

// Keeps the newest epoch for the pages and adds one record for it. The first-epoch delay follows
// the rule of the first frame in onFrame, but counts to a completed epoch.
void PlgGnssVrsDataAnalyzer::onEpoch(std::unique_ptr<rtcm::RtcmMsmEpoch> epoch,
                                     const foundation::Time& nmea_t, Pending& out) {
  std::lock_guard lk(mu_);
  const foundation::Time t = clock_();
  lastEpochTime = epoch->EpochTime;
  const double delay = AgeSecs(lastEpochTime, t);
  lastEpochMsmN = epoch->SatNumString();
  lastEpochText = epoch->String();
  if (!nmea_t.IsZero()) {
    if (firstEpochTime.IsZero() || nmea_t.After(firstEpochTime)) {
      firstEpochTime = t;
      firstEpochDelaySecs = foundation::SecondSub(nmea_t, t);
    }
  } else if (firstEpochTime.IsZero()) {
    firstEpochTime = t;
    firstEpochDelaySecs = -1;
  }
  out.push_back({
      {"epoch-time", Short(lastEpochTime)},
      {"epoch", lastEpochMsmN},
      {"delaysec", foundation::Sprintf("%.2f s", delay)},
      {"inital-t", foundation::Sprintf("[%s]%.2f s", Short(firstEpochTime), firstEpochDelaySecs)},
  });
}

void PlgGnssVrsDataAnalyzer::checkProcess1005(const rtcm::FrameBlock& frame, Pending& out) {
  rtcm::GnssStation sta;
  // The fields start at bit 36, after 24 bits of header and the 12-bit message number. A result
  // not above 0 leaves the stored coordinates as they are.
  if (rtcm::DecodeRtcm1005(sta, frame.Bytes(), 36) <= 0) return;
  const double x = gnss::Round64(5, sta.Pos[0]);
  const double y = gnss::Round64(5, sta.Pos[1]);
  const double z = gnss::Round64(5, sta.Pos[2]);
  std::string warning;
  {
    std::lock_guard lk(mu_);
    // Stations repeat this message. Old and new values went through the same rounding, so a repeat
    // compares equal and ends here without warning or record.
    if (x == vrsSitePosiX && y == vrsSitePosiY && z == vrsSitePosiZ) return;
    const gnss::LatLngH blh = gnss::EcefXyz2PosiLatLngH(x, y, z);
    vrsSitePosiB = blh.lat;
    vrsSitePosiL = blh.lng;
    vrsSitePosiH = blh.h;
    // Built before the fields below are overwritten, because it shows the old coordinates beside
    // the new.
    warning = foundation::Sprintf(kCoordChanged, foundation::DateTimeString(clock_()), vrsSitePosiX,
                                  vrsSitePosiY, vrsSitePosiZ, x, y, z, blh.lng, blh.lat, blh.h);
    vrsSitePosiX = x;
    vrsSitePosiY = y;
    vrsSitePosiZ = z;
  }
  warninglst.Push(std::move(warning));
  // The warning is kept even without an output link; only the record needs one. The distance is
  // then worked out again for the new coordinates, between the two locked parts, since
  // checkCalcuVrsSite takes mu_ itself.
  const auto link = OutputEx();
  if (!link || link->IsReleased()) return;
  (void)checkCalcuVrsSite();
  std::lock_guard lk(mu_);
  Record rec;
  if (b != 0 && l != 0) rec.emplace_back("blh", foundation::Sprintf("%.6f %.6f %.2f", b, l, h));
  rec.emplace_back("site-xyz", foundation::Sprintf("%.4f, %.4f, %.3f", x, y, z));
  rec.emplace_back("site-blh", foundation::Sprintf("%.9f, %.9f, %.3f", vrsSitePosiB, vrsSitePosiL,
                                                   vrsSitePosiH));
  rec.emplace_back("site-dis", foundation::Sprintf("%.2f(M)", vrsSiteDis));
  out.push_back(std::move(rec));
}

// --- Records and pages
// ----------------------------------------------------------------------------

void PlgGnssVrsDataAnalyzer::send(const Pending& records) {
  if (records.empty()) return;
  const auto link = OutputEx();
  if (!link || link->IsReleased()) return;
  const std::string topic = link->TaskTopic();
  // Each record becomes a message of its own, in the order in which it was found. Both callers
  // have released their locks by now.
  for (const Record& rec : records) {
    link->SendTopic(topic, [&rec](foundation::SuperValue& r) {
      for (const auto& [key, value] : rec) r.SetKeyValue(key, value);
    });
  }
}

// Without a usable output link the check ends at once, before the client is asked. Otherwise one
// record goes out each time, with the position fields only when the client's position changed.
void PlgGnssVrsDataAnalyzer::OnCheckTimer() {
  const auto link = OutputEx();
  if (!link || link->IsReleased()) return;
  const bool changed = checkCalcuVrsSite();
  const auto plg = connPlugin();
  auto* values = dynamic_cast<foundation::IGetValue*>(plg.get());
  // Sent as -1 when a client is there but gives no count; without a client both fields are left
  // out.
  std::int64_t conn_n = -1;
  std::string shake;
  if (values != nullptr) {
    conn_n = foundation::GetInt64Value(values->GetValue(kConnN, {}), -1);
    shake = foundation::GetStrValue(values->GetValue(kShake, {}), "");
  }
  Record rec;
  {
    std::lock_guard lk(mu_);
    if (changed) {
      if (b != 0 && l != 0) rec.emplace_back("blh", foundation::Sprintf("%.6f %.6f %.2f", b, l, h));
      rec.emplace_back("site-xyz", foundation::Sprintf("%.4f, %.4f, %.4f", vrsSitePosiX,
                                                       vrsSitePosiY, vrsSitePosiZ));
      rec.emplace_back("site-blh", foundation::Sprintf("%.4f, %.4f, %.2f", vrsSitePosiB,
                                                       vrsSitePosiL, vrsSitePosiH));
      // Sent as a number and only when above 0, so the -1 for an unknown distance does not go out.
      if (vrsSiteDis > 0) rec.emplace_back("site-dis", vrsSiteDis);
    }
    rec.emplace_back("inital-epoch-t",
                     foundation::Sprintf("[%s]%.2f s", Short(firstEpochTime), firstEpochDelaySecs));
    if (plg) {
      rec.emplace_back("conn_n", conn_n);
      rec.emplace_back("shake", shake);
    }
    // Empty until a first epoch has arrived, as an age taken from a zero time would mean nothing.
    rec.emplace_back("delaysec",
                     lastEpochTime.IsZero()
                         ? std::string()
                         : foundation::Sprintf("%.2f s", AgeSecs(lastEpochTime, clock_())));
  }
  send({std::move(rec)});
}

std::vector<std::string> PlgGnssVrsDataAnalyzer::Warnings() const {
  std::vector<std::string> out;
  // Returning true keeps the walk going to the end of the list; an entry without text is passed
  // over.
  warninglst.RangeDesc([&out](std::span<const std::string> e) {
    if (!e.empty()) out.push_back(e.front());
    return true;
  });
  return out;
}

// Type 1 recomputes the shown distance from the client's last position; nothing else.
plugin::HttpStatusReads PlgGnssVrsDataAnalyzer::ReadOnlyStatus() const {
  // Static, so the values outlive the call even if the result only refers to them.
  static constexpr std::int64_t kReads[] = {1, 2, 3};
  return {kReads, {}};
}

plugin::HttpAnswer PlgGnssVrsDataAnalyzer::OnHttpStatus(plugin::PlgHttpRec& rec) {
  // A request without a type gets the index page; an unknown number gets no text from here.
  switch (rec.QryAsInt64("type", 0)) {
    case 0:
      net::ResponseBodyHtml(rec.RespW,
                            foundation::Sprintf(kIndexLink, "status?type=1", "status") +
                                foundation::Sprintf(kIndexLink, "status?type=2", "last recv") +
                                foundation::Sprintf(kIndexLink, "status?type=3", "warning"));
      return {};
    case 1: {
      (void)checkCalcuVrsSite();
      foundation::SuperValue page = foundation::NewSVObject();
      {
        std::lock_guard lk(mu_);
        page.SetKeyString("delaysecs",
                          lastEpochTime.IsZero()
                              ? std::string("0 s")
                              : foundation::Sprintf("%.2f s", AgeSecs(lastEpochTime, clock_())));
        page.SetKeyString("msm", lastEpochMsmN);
        page.SetKeyString("vrs-site", foundation::Sprintf("%.2f (M)", vrsSiteDis));
        page.SetKeyString("site-xyz", foundation::Sprintf("%.4f %.4f %.4f", vrsSitePosiX,
                                                          vrsSitePosiY, vrsSitePosiZ));
        page.SetKeyString("blh", foundation::Sprintf("%.6f %.6f %.2f", b, l, h));
      }
      net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
      return {};
    }
    case 2: {
      std::string text;
      {
        // Copied under mu_ and written after it, so a slow reader of the page does not hold up the
        // decoding.
        std::lock_guard lk(mu_);
        text = lastEpochText;
      }
      rec.ResponseText(text);
      return {};
    }
    case 3: {
      std::string text;
      for (const std::string& w : Warnings()) text += w + "\r\n";
      rec.ResponseText(text);
      return {};
    }
    default:
      return {};
  }
}

foundation::Result<runtime::ObjectOwner> CreatePlgGnssVrsDataAnalyzerFunc(runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<PlgGnssVrsDataAnalyzer>();
  // The first argument is the plug-in id if it is a string; otherwise the id is left unset.
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  // Must come before the move, which leaves p empty. The shared ownership from MakeOwner is what
  // gives the weak pointers in ReloadConf something to lock.
  p->SetRealPlg(p.get());
  return runtime::ObjectOwner(std::move(p));
}

}  // namespace analysis
