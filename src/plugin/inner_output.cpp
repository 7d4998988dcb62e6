/*
 * Sends data from one plug-in to a target plug-in, dropping a send silently when the link is
 * released, no target is found or the target offers no usable way. Block, data and status sends go
 * through Deliver; report sends follow the same steps in SendJsonFunc, so that a report is built
 * only once a way is known. mu_ guards the target, its capabilities, the id, the topic and the
 * tag, and callers take copies under it before they deliver.
 */
#include "plugin/inner_output.h"

#include "foundation/process_numbers.h"
#include "plugin/plug_loader.h"

namespace plugin {

foundation::Status InnerOutput::ReloadConf(const foundation::SuperValue& conf, const LinkFunc& tick,
                                           const LinkFunc& start, const LinkFunc& stop) {
  if (conf.IsNil()) return {};
  // Lookup and discovery run before the lock is taken. Target and capabilities are then replaced
  // together, so no reader pairs one plug-in with the capabilities of another.
  conf.CheckStrFunc("id", [this](const std::string& id) {
    runtime::ObjectPtr found = FindPluginByID(id);
    Capabilities caps = Discover(found.get());
    std::lock_guard lk(mu_);
    plug_id_ = id;
    plug_ = found;
    caps_ = caps;
  });
  conf.CheckStrFunc("topic", [this](const std::string& topic) {
    std::lock_guard lk(mu_);
    topic_ = topic;
  });
  conf.CheckStrFunc("tag", [this](const std::string& tag) {
    std::lock_guard lk(mu_);
    out_tag_ = tag;
  });
  conf.CheckExistsStrFunc("templ", [this](const std::string& templ) { report_.SetTempl(templ); });
  // Applied last because start may run inside Change: a start that sends already sees the new
  // target, topic, tag and template.
  conf.CheckExistsIntFunc("interval", [&](std::int64_t seconds) {
    period_.Change(
        seconds, [this] { return CheckDNA(); }, tick, start, stop);
  });
  return {};
}

void InnerOutput::Release() {
  // The flag goes up before the target is dropped. plug_id_ is kept, so without the flag a later
  // send could still go on to resolve a target by id.
  release_flag_.store(1);
  period_.Release();
  std::lock_guard lk(mu_);
  plug_.reset();
  caps_ = {};
}

void InnerOutput::SetPlug(const runtime::ObjectPtr& target) {
  // plug_id_ stays as configured, so PlugID() may name another plug-in than the one set here.
  Capabilities caps = Discover(target.get());
  std::lock_guard lk(mu_);
  plug_ = target;
  caps_ = caps;
}

void InnerOutput::ConfigOwnerPlug(runtime::Object* owner) { report_.SetOwner(owner); }

std::uint32_t InnerOutput::CheckDNA() { return report_.CheckDNA(); }

std::string InnerOutput::OutputTopic() const {
  std::lock_guard lk(mu_);
  return topic_;
}

std::string InnerOutput::PlugID() const {
  std::lock_guard lk(mu_);
  return plug_id_;
}

std::string InnerOutput::GetTempl() const { return report_.FilledTempl(); }

std::optional<LinkTarget> InnerOutput::CheckTarget() {
  // The mutex travels with the members it guards, so callers must come here without holding mu_.
  return ResolveLinkTarget(mu_, plug_, caps_, plug_id_);
}

void InnerOutput::Deliver(std::string_view topic, const std::any& sender, const std::any& data,
                          const std::any& tag, WayOrder order) {
  if (IsReleased()) return;
  auto target = CheckTarget();
  if (!target) return;
  if (const auto way = ChooseWay(target->caps, order)) {
    (void)DeliverBy(*way, target->caps, topic, sender, data, tag);
  }
}

void InnerOutput::OutputBuffer(const ByteBlock& block) {
  Deliver(OutputTopic(), std::any(this), std::any(block), std::any(), kBlockOrder);
}

void InnerOutput::OutputBufferTag(const ByteBlock& block, const std::any& tag) {
  Deliver(OutputTopic(), std::any(this), std::any(block), tag, kHubFirstOrder);
}

void InnerOutput::OutputBufferEx(const ByteBlock& block, const std::any& sender,
                                 const std::any& tag) {
  Deliver(OutputTopic(), sender, std::any(block), tag, kHubFirstOrder);
}

void InnerOutput::OutputData(std::string_view topic, const std::any& data, const std::any& sender,
                             const std::any& tag) {
  // Copies let the lock end before Deliver runs the target. A tag that holds any value wins, even
  // an empty string; otherwise the target gets a std::string, possibly empty.
  std::string use_topic;
  std::string out_tag;
  {
    std::lock_guard lk(mu_);
    use_topic = topic.empty() ? topic_ : std::string(topic);
    out_tag = out_tag_;
  }
  Deliver(use_topic, sender, data, tag.has_value() ? tag : std::any(out_tag), kBlockOrder);
}

void InnerOutput::SendStatus(std::string_view text) {
  // The std::any owns a copy of the text, as a string_view would only point into the caller's
  // buffer.
  Deliver(OutputTopic(), std::any(this), std::any(std::string(text)), std::any(), kBlockOrder);
}

void InnerOutput::SendJsonFunc(std::string_view topic, const ReportFillIf& fill) {
  if (IsReleased()) return;
  auto target = CheckTarget();
  if (!target) return;
  const auto way = ChooseWay(target->caps, kBlockOrder);
  if (!way) return;
  foundation::SuperValue report = report_.NewReport();
  // A fill that returns false cancels the send; with no fill the new report goes out as it is.
  if (fill && !fill(report)) return;
  (void)DeliverBy(*way, target->caps, topic, std::any(this), std::any(report), std::any());
}

void InnerOutput::SendStatusFuncEx(const ReportFillIf& fill) {
  if (IsReleased()) return;
  SendJsonFunc(OutputTopic(), fill);
}

void InnerOutput::SendStatusFunc(const ReportFill& fill) {
  if (IsReleased()) return;
  // Capturing fill by reference works because SendJsonFunc calls it before returning.
  SendJsonFunc(OutputTopic(), [&fill](foundation::SuperValue& report) {
    if (fill) fill(report);
    return true;
  });
}

}  // namespace plugin
