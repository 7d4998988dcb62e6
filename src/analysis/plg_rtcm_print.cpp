/*
 * Feeds byte blocks from another plug-in to an RTCM analyzer that is created when the first block
 * is processed. ReloadConf builds the input link and subscribes to it; each delivery then goes
 * through OnInputSubscribeCallback and DispatchData into a worker task that runs analyse. The link
 * and the analyzer share one mutex.
 */
#include "analysis/plg_rtcm_print.h"

#include <utility>

#include "plugin/object_notify.h"
#include "runtime/workers.h"

namespace analysis {
namespace {

constexpr std::string_view kReleased = "插件已经被释放!";

}  // namespace

foundation::Status PlgGnssRtcmAnalyzerPrint::ReloadConf(const foundation::SuperValue& conf) {
  std::shared_ptr<plugin::InnerEx> input;
  {
    std::lock_guard lk(mu_);
    if (!inputEx) {
      inputEx = std::make_shared<plugin::InnerEx>();
      inputEx->ConfigOwnerPlug(this);
    }
    // A local copy of the pointer lets the configuring and subscribing below run without mu_,
    // which analyse and InputLink also need.
    input = inputEx;
  }
  input->SetTypeStr(GetPlugID());
  const foundation::SuperValue in = conf.ValueByName("input");
  (void)input->ReloadConf(in);
  std::weak_ptr<PlgGnssRtcmAnalyzerPrint> weak = weak_from_this();
  (void)input->SubscribeFromConf(
      in, [weak](const std::any& sender, const std::string& topic, const std::any& subid,
                 const std::any& data, const std::any& tag, bool& stop) {
        auto self = weak.lock();
        // The subscription may outlive the plug-in; a late delivery is then ignored and still
        // answered with true.
        if (!self) return true;
        return self->OnInputSubscribeCallback(sender, topic, subid, data, tag, stop);
      });
  return {};
}

runtime::NotifyResult PlgGnssRtcmAnalyzerPrint::OnObjectNotify(const std::any& /*sender*/, int op,
                                                               const std::any& conf) {
  return plugin::NotifyConfigOrRelease(
      op, conf, [this](const foundation::SuperValue& sv) { return ReloadConf(sv); },
      [this] {
        // Released first, so that DispatchData already refuses new blocks while the link is being
        // taken down. The link object stays in inputEx, and InputLink still returns it afterwards.
        Release();
        std::shared_ptr<plugin::InnerEx> input;
        {
          std::lock_guard lk(mu_);
          input = inputEx;
        }
        if (input) {
          input->Release();
          input->SetPlug(nullptr);
        }
      });
}

bool PlgGnssRtcmAnalyzerPrint::OnInputSubscribeCallback(const std::any& sender,
                                                        const std::string& topic,
                                                        const std::any& /*subscriber_id*/,
                                                        const std::any& data, const std::any& tag,
                                                        bool& /*stop*/) {
  (void)DispatchData(topic, sender, data, tag);
  return true;
}

foundation::Status PlgGnssRtcmAnalyzerPrint::DispatchData(std::string_view /*topic*/,
                                                          const std::any& /*sender*/,
                                                          const std::any& data,
                                                          const std::any& /*tag*/) {
  if (IsRelease()) return foundation::Fail(std::string(kReleased));
  // The pointer form of any_cast gives null for a foreign type instead of throwing. Foreign data
  // and a null block both end as success without queuing a task.
  const auto* block = std::any_cast<plugin::ByteBlock>(&data);
  if (block == nullptr || !*block) return {};
  // One group per plug-in keeps the blocks in arrival order through the analyzer.
  std::weak_ptr<PlgGnssRtcmAnalyzerPrint> weak = weak_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(static_cast<const void*>(this)),
                                               [weak, b = *block] {
                                                 if (auto self = weak.lock()) self->analyse(b);
                                               });
  return {};
}

void PlgGnssRtcmAnalyzerPrint::analyse(const plugin::ByteBlock& block) {
  // Held through InputBuf as well, so a long block delays ReloadConf and InputLink until it is
  // done.
  std::lock_guard lk(mu_);
  if (!rtcm_Ana) rtcm_Ana = rtcm::NewGnssRtcmAnalyzer(GetPlugID());
  rtcm_Ana->InputBuf(*block);
}

std::shared_ptr<plugin::InnerEx> PlgGnssRtcmAnalyzerPrint::InputLink() const {
  std::lock_guard lk(mu_);
  return inputEx;
}

foundation::Result<runtime::ObjectOwner> CreatePlgGnssRtcmAnalyzerPrintFunc(
    runtime::CreateArgs args) {
  auto p = runtime::MakeOwner<PlgGnssRtcmAnalyzerPrint>();
  if (!args.empty()) {
    // Only a first argument that is exactly a std::string sets the id; any other type is ignored
    // without an error.
    if (const auto* id = std::any_cast<std::string>(&args.front())) p->SetPlugID(*id);
  }
  // Has to come before the move below, which leaves p empty.
  p->SetRealPlg(p.get());
  return runtime::ObjectOwner(std::move(p));
}

}  // namespace analysis
