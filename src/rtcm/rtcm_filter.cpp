/*
 * Cuts incoming byte blocks into RTCM 3 frames, sorts the frames by message number into a delivery
 * cache or a dropped pile, and counts both for the reports. ReloadConf with a non-nil
 * configuration has to come first, since it makes the output link and the monitors; before that,
 * frames that come due are discarded for want of a link. The parser and the cache live across
 * blocks, so a frame may be split between two of them. The members are shared under mu_, and
 * methods copy the shared pointers they need and then work on them unlocked. Release closes the
 * output, then the input, then removes the monitor records.
 */
#include "rtcm/rtcm_filter.h"

#include <utility>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/time_text.h"
#include "net/json_pages.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "plugin/reload_notice.h"
#include "plugin/weak_input_callback.h"
#include "rtcm/rec_settings.h"
#include "runtime/workers.h"

namespace rtcm {
namespace {

constexpr std::string_view kNoWorkers = "DefaultWorkers创建失败!!!";
constexpr std::string_view kIoText = "%d(s) %d";
// Both ends are included; a frame numbered outside this range cannot end an epoch.
constexpr int kMsmFirst = 1070;
constexpr int kMsmLast = 1229;

// A last speed of 12 and a total of 340 give "12(s) 340". Without a monitor the text is "0(s) 0",
// so the reports keep their form before the first configuration.
std::string IoText(const runtime::MonitorSpeedSizeRec* m) {
  if (m == nullptr) return foundation::Sprintf(kIoText, 0, 0);
  return foundation::Sprintf(kIoText, m->LastSpeedN.load(), m->CurrN.load());
}

// A fresh record stands in for a missing one, so the zero text comes from the same formatter as
// real counts.
std::string SizeText(const runtime::MonitorSpeedSizeRec* m) {
  return m == nullptr ? runtime::MonitorSpeedSizeRec().SpeedSize() : m->SpeedSize();
}

}  // namespace

foundation::Result<runtime::ObjectOwner> CreateProjGNSSRTCMFilterPlugFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjGNSSRTCMFilterPlug>(args);
}

void ProjGNSSRTCMFilterPlug::onFirstRun() {
  const std::uint32_t dna = CheckDNA();
  monitor_recv_ = runtime::NewMonitorSpeedSizeRec();
  monitor_send_ = runtime::NewMonitorSpeedSizeRec();
  monitor_filter_size_ = runtime::NewMonitorSpeedSizeRec();
  monitor_rtcm_n_ = runtime::NewMonitorSpeedNTimeRec();
  monitor_recv_->Id = foundation::Sprintf("plugin_%d_recv", dna);
  monitor_send_->Id = foundation::Sprintf("plugin_%d_send", dna);
  monitor_filter_size_->Id = foundation::Sprintf("plugin_%d_filter", dna);
  // The frame counter monitor_rtcm_n_ gets no id and is not registered, so onRelease has just
  // these three records to remove.
  auto& center = runtime::DefaultMonitorCenter();
  center.AddMonitorRec(runtime::GroupKey(monitor_recv_->Id), monitor_recv_);
  center.AddMonitorRec(runtime::GroupKey(monitor_send_->Id), monitor_send_);
  center.AddMonitorRec(runtime::GroupKey(monitor_filter_size_->Id), monitor_filter_size_);
}

// The ids are copied under mu_ and the monitor center is called after it is released. The monitors
// stay in their members, so the counters can still be read after a release.
void ProjGNSSRTCMFilterPlug::onRelease() {
  std::string ids[3];
  {
    std::lock_guard lk(mu_);
    // onFirstRun sets the monitors together under the same lock, so testing one is enough; null
    // means the plug-in was not configured and nothing was registered.
    if (!monitor_recv_) return;
    ids[0] = monitor_recv_->Id;
    ids[1] = monitor_send_->Id;
    ids[2] = monitor_filter_size_->Id;
  }
  for (const std::string& id : ids) runtime::DefaultMonitorCenter().RemoveMonitorRec(id);
}

foundation::Status ProjGNSSRTCMFilterPlug::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  const std::string log_type = PlugId();
  std::shared_ptr<plugin::InnerEx> output;
  {
    std::lock_guard lk(mu_);
    // output_ex_ doubles as the mark of the first run. Link and monitors are made in one locked
    // section, so two concurrent calls cannot register the monitors twice.
    if (!output_ex_) {
      output_ex_ = std::make_shared<plugin::InnerEx>();
      output_ex_->ConfigOwnerPlug(this);
      output_ex_->SetTypeStr(log_type);
      onFirstRun();
    }
    output = output_ex_;
    // An absent key leaves the list as it was, and an empty text removes it. Otherwise a fresh
    // section replaces the old one whole, so numbers from an earlier configuration do not linger.
    const auto list_from = [&](std::string_view key, std::optional<foundation::MultiIntSection>& l) {
      conf.CheckExistsStrFunc(key, [&](const std::string& text) {
        if (text.empty()) {
          l.reset();
          return;
        }
        foundation::MultiIntSection parsed;
        parsed.Parse(text);
        l = std::move(parsed);
      });
    };
    list_from("wl", wl_);
    list_from("bl", bl_);
    conf.CheckExistsStrFunc("filter-rawfile", [&](const std::string& t) { filterrawfile_ = t; });
    // A setting that yields no number leaves the earlier value in force.
    if (auto n = ReadIntSetting(conf, "cache-rtcm-sync", log_type)) cache_rtcm_sync_ = *n;
    if (auto n = ReadIntSetting(conf, "cache-size", log_type)) cache_size_ = *n;
  }
  // The callbacks get a weak pointer, so holding them does not keep the plug-in alive. mu_ is free
  // from here on because SendReport and the input callback both lock it, and a std::mutex must not
  // be locked twice by the same thread. The lists are already stored, so blocks arriving through
  // the new input meet the new filter.
  std::weak_ptr<ProjGNSSRTCMFilterPlug> weak = weak_from_this();
  (void)ReloadStatusOConf(
      conf,
      [weak] {
        if (auto self = weak.lock()) self->SendReport();
      },
      {}, {});
  const runtime::SubscribeCbFunc cb = plugin::WeakInputCallback(weak);
  (void)ReloadInputConf(conf, std::any(cb));
  if (const foundation::SuperValue out = conf.ValueByName("output"); !out.IsNil()) {
    (void)output->ReloadConf(out);
  }
  return {};
}

runtime::NotifyResult ProjGNSSRTCMFilterPlug::OnObjectNotify(const std::any& /*sender*/, int op,
                                                             const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    // A repeated release ends here, so the links and records are not released again. The flag is
    // set before the links are closed, which makes DispatchData turn new data away in the
    // meantime.
    if (ReleaseFlag() == 1) return runtime::NotifyValue{};
    SetReleaseFlag(1);
    std::shared_ptr<plugin::InnerEx> output;
    {
      std::lock_guard lk(mu_);
      output = output_ex_;
    }
    if (output) output->Release();  // drops its subscription first, then forgets the target
    ReleaseInput();
    onRelease();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  return plugin::ReloadFromNotice(*this, conf);
}

foundation::Status ProjGNSSRTCMFilterPlug::DispatchData(std::string_view topic,
                                                        const std::any& sender,
                                                        const std::any& data,
                                                        const std::any& tag) {
  // The release check is made here because the callback itself has none.
  if (IsRelease()) return {};
  bool stop = false;
  (void)OnInputSubscribeCallback(sender, std::string(topic), std::any(), data, tag, stop);
  return {};
}

// Must run before the caller resets rtcm_raw_, since the bytes are taken from its buffer. They are
// copied, so the drop outlives the reset.
void ProjGNSSRTCMFilterPlug::DropHeld(std::vector<Drop>& drops) {
  const FrameBlock held = rtcm_raw_->GetRawBuf();
  // Counted even when no filter file is configured.
  if (monitor_filter_size_) monitor_filter_size_->Delta(static_cast<std::int64_t>(held.size()));
  if (filterrawfile_.empty() || held.empty()) return;
  // One name per input block: line noise drops byte by byte, and the block arrived at one time.
  // The drops of a block are appended in one task, in their order.
  if (drops.empty()) {
    drops.push_back({foundation::ParseTimeFmt(filterrawfile_, foundation::Now()), {}});
  }
  drops.back().bytes.insert(drops.back().bytes.end(), held.Bytes().begin(), held.Bytes().end());
}

// Works in three stages: under mu_ it frames the block, sorts the frames and decides on a
// delivery; then, unlocked, it hands the cache to the output link; last, it posts the dropped
// bytes to the worker pool.
bool ProjGNSSRTCMFilterPlug::OnInputSubscribeCallback(const std::any& /*sender*/,
                                                      const std::string& /*topic*/,
                                                      const std::any& /*subscriber_id*/,
                                                      const std::any& data,
                                                      const std::any& /*tag*/, bool& /*stop*/) {
  const auto* in = std::any_cast<plugin::ByteBlock>(&data);
  // The cast gives null for another data type, and the second test catches a block pointer that is
  // itself null.
  if (in == nullptr || !*in) return true;
  const std::vector<std::uint8_t>& block = **in;
  std::vector<Drop> drops;
  plugin::ByteBlock out;
  std::shared_ptr<plugin::InnerEx> output;
  {
    std::lock_guard lk(mu_);
    // Made at the first block and kept, so the next block continues a frame left unfinished by
    // this one.
    if (!rtcm_raw_) {
      rtcm_raw_ = NewRtcm32RawBuf(PlugId());
      rtcm_raw_->NewBufOnReset = true;
      rtcm_raw_->OutputWarning = false;
    }
    if (monitor_recv_) monitor_recv_->Delta(static_cast<std::int64_t>(block.size()));
    bool epoch_end = false;
    for (const std::uint8_t b : block) {
      const int r = rtcm_raw_->InputBuf(b);
      if (r == kRtcmNeedMore) continue;
      if (r == kRtcmFrameDone) {
        if (monitor_rtcm_n_) monitor_rtcm_n_->Delta(1);
        const int n = rtcm_raw_->GetMsgID();
        // Tested before the lists, so a dropped frame can still end the epoch. If 1127 closes the
        // epoch and is on the black list, the frames cached before it are delivered all the same.
        if (cache_rtcm_sync_ == 1 && n >= kMsmFirst && n <= kMsmLast &&
            rtcm_raw_->GetMsmSyncFlag() == 0) {
          epoch_end = true;
        }
        // Without lists every frame passes. With 1005 and 1077 on the white list, 1019 is dropped;
        // put 1005 on the black list too and it is dropped as well.
        const bool dropped = (bl_ && ListHolds(*bl_, n)) || (wl_ && !ListHolds(*wl_, n));
        if (dropped) {
          // Counts dropped frames only; bytes that formed no good frame reach the size counter
          // through DropHeld but not this one.
          ++monitor_filter_rtcm_n_;
          DropHeld(drops);
        } else {
          const FrameBlock frame = rtcm_raw_->GetRawBuf();
          cache_buf_.insert(cache_buf_.end(), frame.Bytes().begin(), frame.Bytes().end());
        }
      } else {
        DropHeld(drops);
      }
      // Starts the next frame after a good frame and after a failure alike. It has to follow the
      // copying above, which reads the same buffer.
      rtcm_raw_->Reset();
    }
    // Decided once per block, after its last byte, so a block causes at most one delivery. Frames
    // that follow an epoch end within the same block go out with it.
    if (!cache_buf_.empty()) {
      const auto held = static_cast<std::int64_t>(cache_buf_.size());
      bool deliver = false;
      // Without epoch delivery, a positive size is a threshold: at 500, a cache of 480 waits, and
      // a 60-byte frame then sends all 540. Zero or less delivers after each block. With epoch
      // delivery, an epoch end sends at once; otherwise size 0 waits for 1024 bytes, a negative
      // size does not wait, and a positive size is the threshold.
      if (cache_rtcm_sync_ != 1) {
        deliver = cache_size_ > 0 ? held >= cache_size_ : true;
      } else if (epoch_end) {
        deliver = true;
      } else if (cache_size_ == 0) {
        deliver = held >= static_cast<std::int64_t>(kSyncFallbackSize);
      } else {
        deliver = cache_size_ < 0 || held >= cache_size_;
      }
      if (deliver) {
        // Bytes count as sent when they leave the cache, before the link is asked.
        if (monitor_send_) monitor_send_->Delta(held);
        out = plugin::MakeByteBlock(std::move(cache_buf_));
        // A moved-from vector has no guaranteed content, so the cache is set to empty explicitly;
        // leftovers would be sent twice.
        cache_buf_ = {};
        output = output_ex_;
      }
    }
  }
  if (out && output && !output->IsReleased()) output->OutputBufferEx(out, {}, {});
  // The pool matters only when something was dropped, and the check comes after the delivery, so a
  // missing pool does not hold back good frames.
  if (!drops.empty() && !runtime::checkDefaultWorkers()) {
    throw foundation::Fault(std::string(kNoWorkers));
  }
  for (Drop& d : drops) {
    // The task may run after this call has returned, so it shares ownership of the bytes; copying
    // the task copies the pointer and not the data.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(d.bytes));
    // Failures are ignored on purpose: the filter file is a diagnostic side product.
    (void)runtime::DefaultWorkers().PostTaskFunc(
        runtime::GroupKey(d.file),
        [file = d.file, bytes] { (void)foundation::AppendFile(file, *bytes); });
  }
  return true;
}

void ProjGNSSRTCMFilterPlug::SendReport() {
  std::shared_ptr<runtime::MonitorSpeedSizeRec> recv, send, filter;
  std::int64_t rtcm_n = 0;
  std::int64_t filter_n = 0;
  std::string warning;
  {
    // Takes one consistent set of pointers and counts, then formats without the lock. The size and
    // speed texts read live counters later, so they may be slightly newer than the two frame
    // counts.
    std::lock_guard lk(mu_);
    recv = monitor_recv_;
    send = monitor_send_;
    filter = monitor_filter_size_;
    rtcm_n = monitor_rtcm_n_ ? monitor_rtcm_n_->CurrN.load() : 0;
    filter_n = monitor_filter_rtcm_n_;
    warning = lastwarning_;
  }
  const std::string id = PlugId();
  SendStatusFunc([&](foundation::SuperValue& r) {
    r.SetKeyString("plugid", id);
    r.SetKeyString("recv-size-info", SizeText(recv.get()));
    r.SetKeyString("recv-io", IoText(recv.get()));
    r.SetKeyInt("recv-rtcm", rtcm_n);
    r.SetKeyString("send-size-info", SizeText(send.get()));
    r.SetKeyString("send-io", IoText(send.get()));
    r.SetKeyString("filter-size-info", SizeText(filter.get()));
    r.SetKeyInt("filter-rtcm-n", filter_n);
    r.SetKeyString("lastwarning", warning);
  });
}

// Takes the same kind of snapshot as SendReport but under partly different keys, such as
// "input-size" for "recv-size-info", so a new counter has to be added in both places. The output
// link is asked for its status after mu_ is released.
foundation::SuperValue ProjGNSSRTCMFilterPlug::StatusJSON() const {
  std::shared_ptr<runtime::MonitorSpeedSizeRec> recv, send, filter;
  std::shared_ptr<plugin::InnerEx> output;
  std::int64_t rtcm_n = 0;
  std::int64_t filter_n = 0;
  std::string warning;
  {
    std::lock_guard lk(mu_);
    recv = monitor_recv_;
    send = monitor_send_;
    filter = monitor_filter_size_;
    output = output_ex_;
    rtcm_n = monitor_rtcm_n_ ? monitor_rtcm_n_->CurrN.load() : 0;
    filter_n = monitor_filter_rtcm_n_;
    warning = lastwarning_;
  }
  foundation::SuperValue page = foundation::NewSVObject();
  page.SetKeyString("plugid", PlugId());
  page.SetKeyString("uuid", plugin::AppUUID());
  page.SetKeyString("input-size", SizeText(recv.get()));
  page.SetKeyString("input-io", IoText(recv.get()));
  page.SetKeyInt("recv-rtcm", rtcm_n);
  page.SetKeyString("output-size-info", SizeText(send.get()));
  page.SetKeyString("output-io", IoText(send.get()));
  page.SetKeyString("output-status-string", output ? output->StatusString() : std::string());
  page.SetKeyString("filter-size-info", SizeText(filter.get()));
  page.SetKeyInt("filter-rtcm-n", filter_n);
  page.SetKeyString("lastwarning", warning);
  page.SetKeyString("statusO-string", StatusOStatusString());
  return page;
}

plugin::HttpAnswer ProjGNSSRTCMFilterPlug::OnHttpStatus(plugin::PlgHttpRec& rec) {
  // The page goes straight to the response writer, which is why the returned answer is empty.
  net::JSON2TableRec(rec.RespW, "", StatusJSON().AsJSONBytes(true));
  return {};
}

// The counters can be loaded without a lock, but the pointer is set by onFirstRun under mu_, so
// this and the getters below lock to read it.
std::int64_t ProjGNSSRTCMFilterPlug::RecvSize() const {
  std::lock_guard lk(mu_);
  return monitor_recv_ ? monitor_recv_->CurrSize.load() : 0;
}
std::int64_t ProjGNSSRTCMFilterPlug::SendSize() const {
  std::lock_guard lk(mu_);
  return monitor_send_ ? monitor_send_->CurrSize.load() : 0;
}
std::int64_t ProjGNSSRTCMFilterPlug::FilterSize() const {
  std::lock_guard lk(mu_);
  return monitor_filter_size_ ? monitor_filter_size_->CurrSize.load() : 0;
}
std::int64_t ProjGNSSRTCMFilterPlug::RtcmN() const {
  std::lock_guard lk(mu_);
  return monitor_rtcm_n_ ? monitor_rtcm_n_->CurrN.load() : 0;
}
std::int64_t ProjGNSSRTCMFilterPlug::FilterRtcmN() const {
  std::lock_guard lk(mu_);
  return monitor_filter_rtcm_n_;
}
std::size_t ProjGNSSRTCMFilterPlug::CachedSize() const {
  std::lock_guard lk(mu_);
  return cache_buf_.size();
}

}  // namespace rtcm
