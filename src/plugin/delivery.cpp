#include "plugin/delivery.h"

#include "runtime/delivery_trail.h"

namespace plugin {

std::optional<Way> ChooseWay(const Capabilities& caps, WayOrder order) {
  for (Way way : order) {
    switch (way) {
      case Way::kDataEntry:
        if (caps.dispatch != nullptr) return way;
        break;
      case Way::kItsHub:
        if (caps.get_subscriber != nullptr) return way;
        break;
      case Way::kSelfHub:
        if (caps.hub != nullptr) return way;
        break;
      case Way::kSendKVs:
        if (caps.send_kvs != nullptr) return way;
        break;
    }
  }
  return std::nullopt;
}

namespace {

// A plug-in entered again by what it delivered itself (a link onto its own plug-in, two links
// onto each other) is refused; the hub ways check their topics themselves.
template <class Entry>
foundation::Status Enter(Entry* entry, std::string_view topic, const auto& call) {
  const runtime::DeliveryTrail hop(entry, topic);
  if (hop.Loops()) {
    return foundation::Fail(runtime::DeliveryTrail::Refuse(
        ObjectText(dynamic_cast<const runtime::Object*>(entry)), topic));
  }
  return call();
}

}  // namespace

foundation::Status DeliverBy(Way way, const Capabilities& caps, std::string_view topic,
                             const std::any& sender, const std::any& data, const std::any& tag) {
  switch (way) {
    case Way::kDataEntry:
      return Enter(caps.dispatch, topic,
                   [&] { return caps.dispatch->DispatchData(topic, sender, data, tag); });
    case Way::kItsHub:
      if (auto hub = caps.get_subscriber->GetSubscriber()) {
        hub->DispatchData(std::string(topic), sender, data, tag);
      }
      return {};
    case Way::kSelfHub:
      caps.hub->DispatchData(std::string(topic), sender, data, tag);
      return {};
    case Way::kSendKVs:
      return Enter(caps.send_kvs, topic, [&] {
        const std::any values[] = {data};
        return caps.send_kvs->SendKVs(topic, values);
      });
  }
  return {};
}

bool SubscribeOn(const LinkTarget& target, const std::string& topic, const std::any& subscriber,
                 const runtime::SubscribeCbFunc& callback) {
  if (target.caps.subscribe != nullptr) {
    target.caps.subscribe->SubscribeChannel(topic, subscriber, callback);
    return true;
  }
  if (auto hub = HubOf(target)) {
    hub->SubscribeChannel(topic, subscriber, callback);
    return true;
  }
  return false;
}

bool UnsubscribeOn(const LinkTarget& target, const std::string& topic, const std::any& subscriber) {
  if (target.caps.unsubscribe != nullptr) {
    (void)target.caps.unsubscribe->UnsubscribeChannel(topic, subscriber);
    return true;
  }
  if (auto hub = HubOf(target)) {
    (void)hub->UnsubscribeChannel(topic, subscriber);
    return true;
  }
  return false;
}

}  // namespace plugin
