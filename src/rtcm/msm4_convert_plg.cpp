/*
 * Turns received blocks into MSM4 frames for the plugin's output. DispatchData hands a block to
 * Convert, either directly or through a worker group, and SendEpoch encodes an epoch system by
 * system, holding one frame back until it is known whether another follows. work_mu_ keeps
 * conversion, silence checks and release apart, while settings_mu covers the settings and the
 * output pointer. Where both are needed, work_mu_ is taken first.
 */
#include "rtcm/msm4_convert_plg.h"

#include <cmath>
#include <utility>

#include "foundation/gofmt.h"
#include "gnss/vocabulary.h"
#include "rtcm/msm_raw_epoch.h"
#include "rtcm/msm_signal.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace rtcm {
namespace {

constexpr std::string_view kReleasedText = "插件已经被释放!";
constexpr std::string_view kBadConfText = "非法的JSON配置";
constexpr std::string_view kNoWorkers = "DefaultWorkers创建失败!!!";
constexpr std::size_t kFlushSize = 2048;
// The reach of the fine phase-range field kept clear of its limit, m.
constexpr double kFinePhaseLimit = 1171;

// Indexed by system number 1 to 6; entry 0 only fills the place of a number no system has.
constexpr std::uint16_t kMsm4MsgId[] = {0, 1074, 1084, 1094, 1104, 1114, 1124};

}  // namespace

// Splits each phase m = PhRngV + Cp anew, keeping the offset Cp constant while lock holds. The sum
// is unchanged by the choice: with Cp 1000, PhRngV 5 and a kept offset of 900, the result is Cp
// 900 and PhRngV 105. The epoch must be the one the set was filled from, since lock times are read
// from it.
void PhaseOffsetKeeper::Apply(RtcmRawMsmObs& set, const gnss::GnssXqObsEpoch& epoch) {
  const std::uint8_t sys = set.Header.NaviSys;
  if (sys < 1 || sys > 6) return;
  for (int n = 1; n <= 64; ++n) {
    RtcmRawObsSat& rec = set.SatObs[n - 1];
    const gnss::GnssXqObs* xq =
        epoch.GetRawObs(sys, SatNoOfMsmPos(sys, static_cast<std::uint8_t>(n)));
    for (std::size_t i = 0; i < 32; ++i) {
      State& st = state_[sys][n - 1][i];
      if (rec.Satid == 0 || !rec.PhOk[i] || xq == nullptr) {
        // Forgetting the state makes the next phase of this signal start from its own Cp instead
        // of an offset from before the gap.
        st = {};
        continue;
      }
      const std::int64_t lock_ms = xq->LkT[i];
      const double m = rec.PhRngV[i] + rec.Cp[i];
      // Lock counts as held only if the source reports a positive lock time that has not gone down
      // since the last epoch.
      const bool held_lock = st.valid && lock_ms > 0 && lock_ms >= st.lock_ms;
      double cp = rec.Cp[i];
      if (held_lock) {
        if (std::fabs(m - st.cp) <= kFinePhaseLimit) {
          cp = st.cp;
        } else {
          const double w = SigWaveLen(sys, static_cast<std::uint8_t>(i + 1), rec.Satid);
          // The remainder has outgrown the field, so a new offset is taken at the whole number of
          // wavelengths nearest to m. With w = 0.19 and m = 2000 that is 10526 * 0.19 = 1999.94,
          // leaving 0.06. The lock time sent becomes 0 because the offset has moved.
          if (w > 0) cp = std::round(m / w) * w;
          rec.LkTV[i] = 0;
        }
      }
      rec.Cp[i] = cp;
      rec.PhRngV[i] = m - cp;
      // Keeps the source's lock time, not the 0 that may have been written to LkTV, so the next
      // epoch can hold the new offset.
      st = {true, cp, lock_ms};
    }
  }
}

// The copy lets a conversion run on one consistent set of settings without holding settings_mu; a
// reload during a block takes effect from the next call.
void Msm4Conversion::TakeSettings() {
  std::lock_guard sl(settings_mu);
  cur_ = settings;
}

void Msm4Conversion::Convert(std::span<const std::uint8_t> block) {
  std::lock_guard lk(work_mu_);
  TakeSettings();
  Input(block);
  // Refreshed before work_mu_ is released, as in the other entry points, so the stored value
  // follows the order in which they ran.
  holding_.store(Holds(), std::memory_order_relaxed);
}

void Msm4Conversion::Finish() {
  // The settings are not taken again here: cur_ remains as the last Convert or LookForSilence left
  // it.
  std::lock_guard lk(work_mu_);
  Settle();
  holding_.store(Holds(), std::memory_order_relaxed);
}

void Msm4Conversion::Drop() {
  std::lock_guard lk(work_mu_);
  Forget();
  holding_.store(Holds(), std::memory_order_relaxed);
}

void Msm4Conversion::LookForSilence() {
  std::lock_guard lk(work_mu_);
  TakeSettings();
  SettleIfSilent(Now());
  holding_.store(Holds(), std::memory_order_relaxed);
}

void Msm4Conversion::SendEpoch(const gnss::GnssXqObsEpoch& xq) {
  // Time of week 0 is Sunday 00:00:00 GPS time, an epoch like any other: "no epoch" is the
  // caller's absent epoch, never a time.
  RtcmRawObsEpoch& epoch = epoch_;
  epoch.Recycle();
  epoch.CopyFromXqObsEpoch(xq);
  epoch.TOW = xq.TOW;
  const std::optional<std::int32_t> leap = leap_secs_;
  for (std::uint8_t sys = 1; sys <= 6; ++sys) {
    RtcmRawMsmObs* set = epoch.GetObs(sys);
    if (set == nullptr) continue;
    set->Header.ClkSteering = 1;
    FixPhases(*set, sys);
    // With bd3_enable at 0 only BDS satellites 1 to 16 remain.
    if (sys == gnss::kSysBDS && cur_.bd3_enable == 0) set->DelSats(17, 64);
    offsets_.Apply(*set, xq);
    std::span<const std::uint8_t> keep;
    std::span<const std::uint8_t> add;
    switch (sys) {
      case gnss::kSysGPS: keep = cur_.sig.gps; break;
      case gnss::kSysGLO: keep = cur_.sig.glo; add = cur_.sig.glo_fixed; break;
      case gnss::kSysGAL: keep = cur_.sig.gal; break;
      case gnss::kSysQZS: keep = cur_.sig.qzs; break;
      case gnss::kSysBDS: keep = cur_.sig.bds; break;
      default: break;
    }
    const std::uint32_t tow = epoch.TOW;
    // The first callback prepares a message with its header filled in, the second receives it
    // encoded from the observations. The phases and offsets must be final by now, as the cells are
    // built from this set.
    EncodeMsm4FromObs(
        *set, keep, add,
        [set, tow, leap] {
          auto m = std::make_unique<RtcmRawMsm4>();
          set->Header.WriteInfo2MsmHeader(m->Header);
          m->Header.NaviSys = set->Header.NaviSys;
          m->Header.EpochEndFlag = false;  // the epoch's last frame is marked when known
          m->Header.MsgID = set->Header.NaviSys <= 6 ? kMsm4MsgId[set->Header.NaviSys] : 0;
          m->Header.SetTOW(tow, leap);
          m->MakeMsmHeaderStep0(*set);
          return m;
        },
        [this](RtcmRawMsm4& m) {
          // An empty frame is dropped before Emit, so the frame already held can still turn out to
          // be the epoch's last.
          if (m.Header.CellN == 0) return;
          // Sends the previous frame with its end flag still false. For frames A, B and C, B's
          // arrival sends A, C's sends B, and C goes out after the loop with the flag set.
          Emit();
          held_.emplace(m);
        });
    if (buf_.Len() > kFlushSize) Flush();
  }
  // The end flag goes on the last frame actually produced, whatever was filtered or empty.
  if (held_) {
    held_->Header.EpochEndFlag = true;
    Emit();
  }
  // The rest goes out now, so no frame waits in the buffer for the next epoch.
  if (buf_.Len() > 0) Flush();
}

std::unique_ptr<gnss::GnssXqObsEpoch> Msm4Conversion::NewEpoch() {
  // Moving out of the unique_ptr leaves it null, so the one spare epoch is handed out once until
  // Reuse brings an epoch back.
  if (spare_epoch_) return std::move(spare_epoch_);
  return std::make_unique<gnss::GnssXqObsEpoch>();
}

void Msm4Conversion::Reuse(std::unique_ptr<gnss::GnssXqObsEpoch> xq) {
  xq->Clear();
  spare_epoch_ = std::move(xq);
}

void Msm4Conversion::Emit() {
  if (!held_) return;
  // Encoding starts at the current length, which appends the frame behind those already waiting.
  held_->EncodeMsm(buf_, buf_.Len());
  held_.reset();
  // Checked between frames only: a block is never cut inside a frame and may exceed kFlushSize by
  // the last one.
  if (buf_.Len() > kFlushSize) Flush();
}

void Msm4Conversion::Flush() {
  // The bytes are copied into a block of their own because buf_ is emptied for reuse right after.
  auto bytes = plugin::MakeByteBlock(
      std::vector<std::uint8_t>(buf_.Bytes().begin(), buf_.Bytes().end()));
  buf_.Cleanup();
  std::shared_ptr<plugin::InnerEx> out;
  {
    std::lock_guard sl(settings_mu);
    // The pointer is copied so that the output is called without settings_mu held, and stays alive
    // if a reload replaces it meanwhile.
    out = output;
  }
  if (out && !out->IsReleased()) out->OutputBufferEx(bytes, {}, {});
}

Msm4ConvertPlg::Msm4ConvertPlg(std::shared_ptr<Msm4Conversion> conv) : conv_(std::move(conv)) {
  SetRealPlg(this);
}

Msm4ConvertPlg::~Msm4ConvertPlg() = default;

std::string Msm4ConvertPlg::taskkey_convert() const {
  std::lock_guard lk(mu_);
  return taskkey_convert_;
}

std::vector<std::uint8_t> Msm4ConvertPlg::SigWl(std::string_view key) const {
  std::lock_guard lk(conv_->settings_mu);
  return conv_->settings.sig.ByKey(key);
}

// May run again for each new configuration. The task group, silence look and monitor records are
// made the first time only, under configured_; settings, input and output are reloaded on each
// call.
foundation::Status Msm4ConvertPlg::ReloadConf(const foundation::SuperValue& conf) {
  const std::string id = GetPlugID();
  // Filled on the first configuration only, so the look is started once.
  std::shared_ptr<SilenceLook> look;
  {
    std::lock_guard lk(mu_);
    if (!configured_) {
      configured_ = true;
      taskkey_convert_ = id + "_convert";
      // The look goes to the conversion's group in either mode: the work lock keeps it apart
      // from a block converted on its delivering task. Closed at the release, after which
      // nothing is held.
      look = silence_look_ = std::make_shared<SilenceLook>(
          id, std::weak_ptr<Msm4Conversion>(conv_),
          [](const std::shared_ptr<Msm4Conversion>& conv) { return conv->Holding(); },
          [group = taskkey_convert_](const std::shared_ptr<Msm4Conversion>& conv) {
            (void)runtime::DefaultWorkers().PostTaskFunc(group,
                                                         [conv] { conv->LookForSilence(); });
          });
      monitor_recv_ = runtime::NewMonitorSpeedSizeRec();
      monitor_send_ = runtime::NewMonitorSpeedSizeRec();
      runtime::DefaultMonitorCenter().AddMonitorRec(
          foundation::Sprintf("plugin_%d_recv", PlugDNA()), monitor_recv_);
      runtime::DefaultMonitorCenter().AddMonitorRec(
          foundation::Sprintf("plugin_%d_send", PlugDNA()), monitor_send_);
    }
  }
  // Scheduled outside the locks: the wheel takes the schedule on its own loop.
  if (look) look->Start();
  conf.CheckExistsIntFunc("syncflag", [this](std::int64_t v) { syncflag_ = v != 0 ? 1 : 0; });
  // Held until the return, so TakeSettings cannot copy half-updated settings and Flush cannot read
  // the output pointer while it is being replaced.
  std::lock_guard sl(conv_->settings_mu);
  Msm4ConvertSettings& s = conv_->settings;
  s.id = id;
  conf.CheckExistsStrFunc("navisys-filter", [&](std::string_view v) { s.filter = std::string(v); });
  conf.CheckExistsIntFunc("bd3-enable",
                          [&](std::int64_t v) { s.bd3_enable = static_cast<std::uint8_t>(v); });
  s.sig.Reload(conf);
  (void)ReloadInputConf(
      conf.ValueByName("input"),
      [this](const std::any& sender, const std::string& topic, const std::any& subscriber_id,
             const std::any& data, const std::any& tag, bool& stop) {
        return OnInputSubscribeCallback(sender, topic, subscriber_id, data, tag, stop);
      });
  (void)ReloadOutputConf(conf.ValueByName("output"));
  conv_->output = OutputEx();
  return {};
}

void Msm4ConvertPlg::ConfigClock(std::function<foundation::Time()> clock) {
  std::lock_guard sl(conv_->settings_mu);
  conv_->settings.clock = std::move(clock);
}

bool Msm4ConvertPlg::OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                              const std::any& /*subscriber_id*/,
                                              const std::any& data, const std::any& tag,
                                              bool& /*stop*/) {
  (void)DispatchData(topic, sender, data, tag);
  return true;
}

foundation::Status Msm4ConvertPlg::DispatchData(std::string_view /*topic*/,
                                                const std::any& /*sender*/, const std::any& data,
                                                const std::any& /*tag*/) {
  if (IsRelease()) return foundation::Fail(std::string(kReleasedText));
  // The pointer form of any_cast gives null for another type instead of throwing; such data and
  // null blocks are ignored and reported as success.
  const plugin::ByteBlock* block = std::any_cast<plugin::ByteBlock>(&data);
  if (block == nullptr || !*block) return {};
  std::shared_ptr<runtime::MonitorSpeedSizeRec> recv;
  {
    // Copied under the lock because ReleasePlugin resets the record; the copy keeps it usable for
    // the count below.
    std::lock_guard lk(mu_);
    recv = monitor_recv_;
  }
  if (!recv) return {};  // not configured yet
  recv->Delta(static_cast<std::int64_t>((*block)->size()));
  if (syncflag_.load() != 0) {
    // Converts on the delivering thread, so the caller waits until the block is done, including
    // any wait for work_mu_.
    conv_->Convert(**block);
    return {};
  }
  if (!runtime::checkDefaultWorkers()) throw foundation::Fault(std::string(kNoWorkers));
  // The task captures the conversion and not this, so it can still run after the plugin object is
  // gone.
  std::shared_ptr<Msm4Conversion> conv = conv_;
  auto st = runtime::DefaultWorkers().PostTaskFunc(taskkey_convert(),
                                                   [conv, b = *block] { conv->Convert(*b); });
  if (!st) runtime::Log()->ErrTypef(GetPlugID(), "%s", st.error().text);
  return {};
}

foundation::Status Msm4ConvertPlg::Close() {
  ReleasePlugin();
  return {};
}

// The order matters: the look is closed first, Finish runs before the release so that its frames
// can still reach the output, and Drop then discards what a late task left behind. mu_ is not held
// across these calls.
void Msm4ConvertPlg::ReleasePlugin() {
  std::shared_ptr<SilenceLook> look;
  {
    std::lock_guard lk(mu_);
    look = silence_look_;
  }
  if (look) look->Close();
  if (!IsRelease()) conv_->Finish();
  PlgBase::Release();
  conv_->Drop();
  std::lock_guard lk(mu_);
  if (configured_) {
    runtime::DefaultMonitorCenter().RemoveMonitorRec(
        foundation::Sprintf("plugin_%d_recv", PlugDNA()));
    runtime::DefaultMonitorCenter().RemoveMonitorRec(
        foundation::Sprintf("plugin_%d_send", PlugDNA()));
    // From here on DispatchData finds no record and returns before converting.
    monitor_recv_.reset();
  }
}

runtime::NotifyResult Msm4ConvertPlg::OnObjectNotify(const std::any& /*sender*/, int op,
                                                     const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    ReleasePlugin();
    return runtime::NotifyValue{};
  }
  if (op == runtime::kNotifyConfig) {
    const auto* value = std::any_cast<foundation::SuperValue>(&conf);
    // A payload of another type is refused before any setting is touched.
    if (value == nullptr) return std::unexpected(foundation::Error{std::string(kBadConfText)});
    if (auto st = ReloadConf(*value); !st) return std::unexpected(st.error());
  }
  return runtime::NotifyValue{};
}

}  // namespace rtcm
