#pragma once
// The input subscription callback of a plug-in owned by a shared_ptr: it holds the plug-in
// weakly, so a subscription outliving the plug-in keeps nothing alive, and hands each delivery
// to the plug-in's OnInputSubscribeCallback while it exists (true, keep delivering, once gone).
#include <any>
#include <memory>
#include <string>

#include "runtime/hub.h"

namespace plugin {

template <class Plug>
runtime::SubscribeCbFunc WeakInputCallback(std::weak_ptr<Plug> weak) {
  return [weak = std::move(weak)](const std::any& sender, const std::string& topic,
                                  const std::any& subid, const std::any& data, const std::any& tag,
                                  bool& stop) {
    auto self = weak.lock();
    if (!self) return true;
    return self->OnInputSubscribeCallback(sender, topic, subid, data, tag, stop);
  };
}

}  // namespace plugin
