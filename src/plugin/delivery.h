#pragma once
// The ways one plug-in delivers to another, and the order in which each kind of delivery tries
// them. The orders differ on purpose: byte blocks of a link reach a hub before a key-value
// sender, values and reports reach a key-value sender right after the data entry, the status
// link's tagged blocks skip the data entry, and the bare reference knows no hubs.
#include <any>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "plugin/capabilities.h"
#include "runtime/hub.h"

namespace plugin {

enum class Way : std::uint8_t {
  kDataEntry,  // IDispatchData::DispatchData(topic, sender, data, tag)
  kItsHub,     // DispatchData on the hub that IGetSubscriber gives
  kSelfHub,    // DispatchData on the target, which is itself a hub
  kSendKVs,    // ISendKVs::SendKVs(topic, {data})
};

using WayOrder = std::span<const Way>;

// Byte blocks of a link (InnerEx::OutputBufferEx and its kin) and the status link's blocks,
// values, status texts and reports.
inline constexpr std::array<Way, 4> kBlockOrder = {Way::kDataEntry, Way::kItsHub, Way::kSelfHub,
                                                   Way::kSendKVs};
// Values and reports of a link (InnerEx::DispatchData, SendTopic, SendTopicBuffer).
inline constexpr std::array<Way, 4> kValueOrder = {Way::kDataEntry, Way::kSendKVs, Way::kItsHub,
                                                   Way::kSelfHub};
// The status link's tagged blocks (InnerOutput::OutputBufferTag, OutputBufferEx).
inline constexpr std::array<Way, 3> kHubFirstOrder = {Way::kItsHub, Way::kSelfHub, Way::kSendKVs};
// The bare reference (InnerPlug::DispatchData).
inline constexpr std::array<Way, 2> kEntryOrder = {Way::kDataEntry, Way::kSendKVs};

// The first way of the order that the target offers.
std::optional<Way> ChooseWay(const Capabilities& caps, WayOrder order);

// Delivers through one way that ChooseWay gave for these capabilities. The hub ways report
// no error; the others report the target's.
foundation::Status DeliverBy(Way way, const Capabilities& caps, std::string_view topic,
                             const std::any& sender, const std::any& data, const std::any& tag);

// Subscribes (removes) a subscriber id on a topic at a target: through its own
// SubscribeChannel (UnsubscribeChannel) when offered, else on the hub it gives, else on the
// target when it is itself a hub. false when none applies.
bool SubscribeOn(const LinkTarget& target, const std::string& topic, const std::any& subscriber,
                 const runtime::SubscribeCbFunc& callback);
bool UnsubscribeOn(const LinkTarget& target, const std::string& topic, const std::any& subscriber);

}  // namespace plugin
