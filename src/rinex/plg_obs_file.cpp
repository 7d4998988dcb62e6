#include "rinex/plg_obs_file.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "net/json_pages.h"
#include "plugin/plug_creator.h"
#include "plugin/reload_notice.h"
#include "plugin/weak_input_callback.h"
#include "rtcm/msm_message.h"
#include "rtcm/rec_settings.h"
#include "rtcm/rtcm_pack.h"
#include "runtime/logger.h"
#include "runtime/running_group.h"
#include "runtime/workers.h"

namespace rinex {
namespace {

constexpr std::string_view kNoWorkers = "DefaultWorkers创建失败!!!";
constexpr std::string_view kWarnTime =
    "[RTCM数据异常][%s], 当前时间:%s, 解码时间:%s, msgid:%d, Raw:%s";
constexpr std::string_view kWarnSat = "[RTCM数据异常][%s], msgid:%d, err:%s, Raw:%s";
// The report calls the writer idle once no message was accepted for this long.
constexpr auto kIdleSpan = std::chrono::seconds(10);
constexpr std::string_view kRecordRefused = "记录未能交给写入任务(已丢弃%d条):%s";

}  // namespace

// The writer reads its settings on its group while it takes records, so they change only
// there: each change is numbered and waits here, and every task of the group applies the
// changes numbered up to the one current when it was posted. A change whose own post is
// refused (a full group) is thus applied by the next task, still before any later record,
// and never from the caller's thread.
struct ProjGNSSRTCMRinexV3ObsFilePlug::SettingsBox {
  struct Change {
    std::optional<std::int64_t> epochs;
    std::optional<std::string> filefmt;
    std::optional<std::int64_t> interval_secs;
    std::optional<std::int64_t> fix;
  };
  // The number of the newest change, to be captured by a task posted now.
  std::uint64_t Last() const { return last.load(std::memory_order_acquire); }
  std::uint64_t Add(Change c) {
    std::lock_guard lk(mu);
    waiting.emplace_back(last.load() + 1, std::move(c));
    last.store(waiting.back().first, std::memory_order_release);
    return waiting.back().first;
  }
  // On the writer's group only. Records far outnumber changes: one with nothing new to apply
  // takes no lock.
  void ApplyUpTo(std::uint64_t n, GnssRinexObs3xWriterRt& w) {
    if (applied.load(std::memory_order_acquire) >= n) return;
    std::lock_guard lk(mu);
    while (!waiting.empty() && waiting.front().first <= n) {
      const Change& c = waiting.front().second;
      if (c.epochs) w.ConfigCacheEpochNum(*c.epochs);
      if (c.filefmt) w.Filefmt = *c.filefmt;
      if (c.interval_secs) w.WriteInterval = std::chrono::seconds(*c.interval_secs);
      if (c.fix) w.FixInterval = *c.fix;
      applied.store(waiting.front().first, std::memory_order_release);
      waiting.pop_front();
    }
  }

  // Tasks of the group counted from before their post until they end. A close whose own post
  // was refused (a full queue) waits here and runs as the last of them ends, so it still comes
  // after every record posted before it, and never beside one of them.
  void In() {
    std::lock_guard lk(mu);
    ++tasks;
  }
  // A task has ended or its post was refused: the waiting close, when it was the last.
  std::function<void()> Out() {
    std::lock_guard lk(mu);
    if (--tasks > 0) return {};
    return std::exchange(close_after, {});
  }
  // The close back when no task is left to run it (the caller runs it), else null.
  std::function<void()> CloseAfterTasks(std::function<void()> close) {
    std::lock_guard lk(mu);
    if (tasks == 0) return close;
    if (close_after) {
      close = [first = std::move(close_after), then = std::move(close)] {
        // The second close runs however the first ends.
        std::exception_ptr fault;
        try {
          first();
        } catch (...) {
          fault = std::current_exception();
        }
        then();
        if (fault) std::rethrow_exception(fault);
      };
    }
    close_after = std::move(close);
    return {};
  }

  std::mutex mu;                          // guards waiting, tasks and close_after
  int tasks = 0;
  std::function<void()> close_after;
  std::atomic<std::uint64_t> last{0};     // the newest change's number
  std::atomic<std::uint64_t> applied{0};  // the newest change the writer has taken
  std::deque<std::pair<std::uint64_t, Change>> waiting;
};

ProjGNSSRTCMRinexV3ObsFilePlug::ProjGNSSRTCMRinexV3ObsFilePlug()
    : settings_(std::make_shared<SettingsBox>()) {}

ProjGNSSRTCMRinexV3ObsFilePlug::~ProjGNSSRTCMRinexV3ObsFilePlug() {
  if (silenceLook_) silenceLook_->Close();
  // Gone without a release (the plug-ins still held at exit are let go so): the epoch in
  // assembly and the open block would go with the writer, and the process may end right
  // after. A task of the writer's own group cannot wait, as the close runs behind it.
  if (IsRelease()) return;
  const std::shared_future<void> closed = CloseCurrentFile();
  if (!runtime::RunningTaskOf(runtime::GroupKey(static_cast<const void*>(this)))) closed.wait();
}

foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMRinexV3ObsFilePlugFunc(
    runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjGNSSRTCMRinexV3ObsFilePlug>(args);
}

foundation::Time ProjGNSSRTCMRinexV3ObsFilePlug::LastRtcmT() const {
  std::lock_guard lk(mu_);
  return lastRtcmT_;
}

void ProjGNSSRTCMRinexV3ObsFilePlug::ConfigClock(Clock clock) {
  std::lock_guard lk(mu_);
  clock_ = std::move(clock);
  if (writer_) writer_->Now = clock_;
}

std::shared_ptr<GnssRinexObs3xWriterRt> ProjGNSSRTCMRinexV3ObsFilePlug::Writer() const {
  std::lock_guard lk(mu_);
  return writer_;
}

std::string ProjGNSSRTCMRinexV3ObsFilePlug::LastWarning() const {
  std::lock_guard lk(mu_);
  return lastWarning_;
}

foundation::Status ProjGNSSRTCMRinexV3ObsFilePlug::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  std::weak_ptr<ProjGNSSRTCMRinexV3ObsFilePlug> weak = weak_from_this();
  std::shared_ptr<rtcm::SilenceLook> look;
  {
    std::lock_guard lk(mu_);
    // The writer's input task reads its settings while it takes records: a new writer takes
    // them at once, a working one on that task, after the records posted before this call.
    const bool fresh = !writer_;
    if (fresh) {
      writer_ = NewGnssRinexObs3xWriterRt();
      writer_->Id = PlugId();
      if (clock_) writer_->Now = clock_;
      look = silenceLook_ = std::make_shared<rtcm::SilenceLook>(
          PlugId(), weak,
          [](const std::shared_ptr<ProjGNSSRTCMRinexV3ObsFilePlug>& self) {
            const auto w = self->Writer();
            return !self->IsRelease() && w && w->HoldsFrames();
          },
          [](const std::shared_ptr<ProjGNSSRTCMRinexV3ObsFilePlug>& self) {
            std::lock_guard held(self->mu_);
            // After the records posted before it, as they came.
            if (self->writer_)
              (void)self->postToGroup([w = self->writer_] { w->JudgeHeldIfSilent(); });
          });
    }
    const auto epochs = rtcm::ReadIntSetting(conf, "write-epoch-num", PlugId());
    std::optional<std::string> filefmt;
    conf.CheckExistsStrFunc("filename", [&](const std::string& text) {
      if (text == filename_) return;
      filename_ = text;
      filefmt = text;
    });
    const auto interval = rtcm::ReadIntSetting(conf, "writeIntervalSecs", PlugId());
    if (interval) writeInterval_ = std::chrono::seconds(*interval);
    const auto fix = rtcm::ReadIntSetting(conf, "fixInterval", PlugId());
    if (fix) fixInterval_ = *fix;
    conf.CheckExistsStrFunc("start_utc_time", [&](const std::string& text) {
      if (text.empty()) return;
      startUtcTime_ = foundation::TryStrToTime(text, foundation::Zone::UTC(), foundation::Time());
    });
    const std::uint64_t n = settings_->Add(
        {.epochs = epochs, .filefmt = filefmt, .interval_secs = interval, .fix = fix});
    if (fresh) {
      // Nothing was posted to a writer made just now: it takes its settings at once.
      settings_->ApplyUpTo(n, *writer_);
    } else if (runtime::checkDefaultWorkers()) {
      // A refused post leaves the change waiting for the group's next task.
      (void)postToGroup([w = writer_, box = settings_, n] { box->ApplyUpTo(n, *w); });
    }
  }
  // Scheduled outside the lock: the wheel takes the schedule on its own loop.
  if (look) look->Start();
  (void)ReloadStatusOConf(
      conf,
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->SendStatusFunc([&self](foundation::SuperValue& report) { self->FillReport(report); });
      },
      {}, {});
  const runtime::SubscribeCbFunc cb = plugin::WeakInputCallback(weak);
  (void)ReloadInputConf(conf, std::any(cb));
  return {};
}

void ProjGNSSRTCMRinexV3ObsFilePlug::FillReport(foundation::SuperValue& report) const {
  foundation::Time last;
  std::shared_ptr<GnssRinexObs3xWriterRt> w;
  foundation::Time now;
  {
    std::lock_guard lk(mu_);
    last = lastDataT_;
    w = writer_;
    now = Now();
  }
  report.SetKeyString("plugid", PlugId());
  if (last.IsZero() || now.Sub(last) > kIdleSpan || !w) {
    report.SetKeyInt("write-delay-secs", -1);
  } else {
    report.SetKeyDouble("write-delay-secs", w->WriteDelaySecs());
  }
}

runtime::NotifyResult ProjGNSSRTCMRinexV3ObsFilePlug::OnObjectNotify(const std::any& /*sender*/,
                                                                     int op,
                                                                     const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    std::shared_ptr<rtcm::SilenceLook> look;
    {
      std::lock_guard lk(mu_);
      look = silenceLook_;
    }
    if (look) look->Close();
    const std::shared_future<void> closed = CloseCurrentFile();
    ReleaseInput();
    SetReleaseFlag(1);
    // A released plug-in's file is complete when the release returns: a replacement may start
    // writing the same name at once. Only a task of the writer's own group cannot wait, as the
    // close runs behind it.
    if (!runtime::RunningTaskOf(runtime::GroupKey(static_cast<const void*>(this)))) closed.wait();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

foundation::Status ProjGNSSRTCMRinexV3ObsFilePlug::postToGroup(std::function<void()> task) {
  settings_->In();
  auto st = runtime::DefaultWorkers().PostTaskFunc(
      runtime::GroupKey(static_cast<const void*>(this)), [box = settings_, task = std::move(task)] {
        // Counted out however the task ends: a close held back behind it runs all the same,
        // and the fault still reaches the group's guard.
        std::exception_ptr fault;
        try {
          task();
        } catch (...) {
          fault = std::current_exception();
        }
        if (auto close = box->Out()) close();
        if (fault) std::rethrow_exception(fault);
      });
  if (!st) {
    if (auto close = settings_->Out()) close();
  }
  return st;
}

std::shared_future<void> ProjGNSSRTCMRinexV3ObsFilePlug::CloseCurrentFile() {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> closed = done->get_future().share();
  auto w = Writer();
  if (!w) {
    done->set_value();
    return closed;
  }
  const std::uint64_t n = settings_->Last();
  // Never waited for here: the release may come from a task of the group itself, which runs
  // nothing else until that task returns.
  std::function<void()> close = [w, box = settings_, n, done] {
    // Done however the close ends: a release or an exit waits on it.
    struct Done {
      std::promise<void>& promise;
      ~Done() { promise.set_value(); }
    } end{*done};
    box->ApplyUpTo(n, *w);
    w->Stop();
  };
  if (!runtime::checkDefaultWorkers()) {
    close();
    return closed;
  }
  // Records already posted reach the writer first: the close runs after them in the group.
  std::lock_guard lk(mu_);
  if (!postToGroup(close)) {
    if (auto now = settings_->CloseAfterTasks(std::move(close))) now();
  }
  return closed;
}

foundation::Status ProjGNSSRTCMRinexV3ObsFilePlug::DispatchData(std::string_view topic,
                                                                const std::any& sender,
                                                                const std::any& data,
                                                                const std::any& tag) {
  if (IsRelease()) return {};
  bool stop = false;
  (void)OnInputSubscribeCallback(sender, std::string(topic), std::any(), data, tag, stop);
  return {};
}

bool ProjGNSSRTCMRinexV3ObsFilePlug::OnInputSubscribeCallback(
    const std::any& /*sender*/, const std::string& /*topic*/, const std::any& /*subscriber_id*/,
    const std::any& data, const std::any& /*tag*/, bool& /*stop*/) {
  std::lock_guard lk(mu_);
  if (!rtcmRaw_) {
    rtcmRaw_ = rtcm::NewRtcm32RawBuf(PlugId());
    rtcmRaw_->Reset();
  }
  const auto* block = std::any_cast<plugin::ByteBlock>(&data);
  if (block == nullptr || !*block) return true;
  for (const std::uint8_t b : **block) {
    if (rtcmRaw_->InputBuf(b) != 1) continue;
    const rtcm::FrameBlock frame = rtcmRaw_->GetRawBuf();
    onRtcmBuf(frame.Bytes());
    rtcmRaw_->Reset();
  }
  return true;
}

void ProjGNSSRTCMRinexV3ObsFilePlug::onRtcmBuf(std::span<const std::uint8_t> frame) {
  if (!writer_) return;
  auto decoded = rtcm::DecodeRtcmMsm(frame, 24);
  if (!decoded.msg) {
    // The station position (1005/1006) goes to the writer for its headers' APPROX POSITION,
    // by the same serial group as the MSM: only the writer's input side touches it.
    const rtcm::RtcmPackResult pack = rtcm::DecodeRtcmPack(frame, 24);
    if (pack.data && pack.pos > 0 && pack.data->TypeId == 5) post(*pack.data);
    return;
  }
  // A message whose body did not decode whole would write its satellites with missing or
  // half-read values: it is dropped, as the batch writer drops it.
  if (decoded.result < 0) return;
  std::shared_ptr<rtcm::RtcmMsm> msg = std::move(decoded.msg);
  const foundation::Time now = Now().UTC();
  const foundation::Time t = msg->Header.DecodeTime(now);
  lastRtcmT_ = t;
  if (std::llabs(foundation::SecondOf(now, t)) > kMaxTimeGapSecs) {
    lastWarning_ = foundation::Sprintf(kWarnTime, PlugId(), foundation::DateTimeString(now),
                                       foundation::DateTimeString(t), msg->Header.MsgId,
                                       foundation::BufToHexStr(frame, 0, " "));
    return;
  }
  if (auto st = msg->CheckSatIdsInvalid(); !st) {
    runtime::Log()->WarnTypef(PlugId(), kWarnSat, PlugId(), msg->Header.MsgId, st.error().text,
                              foundation::BufToHexStr(frame, 0, " "));
    return;
  }
  rtcm::GnssRtcmData rec = rtcm::NewGnssRtcmData(msg->Header.MsgId, 2);
  rec.RtcmTime = t;
  rec.Sys = msg->Sys;
  (void)msg->ProcObs();
  msg->MsmTime = t;
  rec.Data = msg;
  lastDataT_ = Now();
  post(std::move(rec));
}

void ProjGNSSRTCMRinexV3ObsFilePlug::post(rtcm::GnssRtcmData rec) {
  if (!runtime::checkDefaultWorkers()) throw foundation::Fault(std::string(kNoWorkers));
  std::shared_ptr<GnssRinexObs3xWriterRt> w = writer_;
  const std::uint64_t n = settings_->Last();
  auto st = postToGroup([w, box = settings_, n, rec = std::move(rec)] {
    box->ApplyUpTo(n, *w);
    w->OnRecvGnssDataRec(rec);
  });
  if (st) return;
  const std::int64_t refused = refusedRecords_.fetch_add(1) + 1;
  if (refusedLog_.Allow())
    runtime::Log()->WarnTypef(PlugId(), kRecordRefused, refused, st.error().Text());
}

foundation::SuperValue ProjGNSSRTCMRinexV3ObsFilePlug::StatusJSON() const {
  std::shared_ptr<GnssRinexObs3xWriterRt> w;
  foundation::SuperValue page = foundation::NewSVObject();
  std::lock_guard lk(mu_);
  w = writer_;
  page.SetKeyString("filename", filename_);
  if (w) {
    page.SetKeyInt("fixInterval", fixInterval_);
    page.SetKeyString(
        "writer_interval",
        foundation::Sprintf("%.2f (s)", std::chrono::duration<double>(writeInterval_).count()));
    page.SetKeyInt("writer_recv_epoch_n", w->GetRecvEpochNum());
    page.SetKeyString("writer_last_warning", w->GetLastWriteWarning());
    page.SetKeyString("writer_write_size", foundation::HumanFilesizeU(static_cast<std::uint64_t>(
                                               std::max<std::int64_t>(w->GetWriteFileSize(), 0))));
    page.SetKeyString("writer_last_write_t",
                      foundation::DateTimeString3(w->GetLastSuccWriteFileT()));
    page.SetKeyString("writer_last_write_stat", w->GetLastWriteInfo());
    page.SetKeyString("writer_last_write_step", w->GetLastWriteStep());
    page.SetKeyString("writer_status", w->GetStatusString());
    page.SetKeyString("writer_delay_secs",
                      foundation::Sprintf("%.2f (s) >-1(表示正在写入数据)", w->WriteDelaySecs()));
  }
  page.SetKeyString("last-rtcm-t", foundation::DateTimeString2(lastRtcmT_));
  page.SetKeyString("last-rtcm-data-t", foundation::DateTimeString2(lastDataT_));
  page.SetKeyString("last-warning", lastWarning_);
  return page;
}

plugin::HttpAnswer ProjGNSSRTCMRinexV3ObsFilePlug::OnHttpStatus(plugin::PlgHttpRec& rec) {
  net::JSON2TableRec(rec.RespW, "", StatusJSON().AsJSONBytes(true));
  return {};
}

}  // namespace rinex
