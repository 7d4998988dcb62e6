#pragma once
// The creator most plug-in types share.
#include <any>
#include <memory>
#include <string>
#include <utility>

#include "foundation/error.h"
#include "runtime/registry.h"
#include "runtime/release_worker.h"

namespace plugin {

// A new plug-in of type T; the first creation argument, when it is a text, becomes its id.
// Such a creator never fails. Whichever thread drops its last reference, the plug-in is never
// destroyed on a thread that runs its own handlers (MakeOwner).
template <class T>
foundation::Result<runtime::ObjectOwner> NewPlugWithId(runtime::CreateArgs args) {
  auto plug = runtime::MakeOwner<T>();
  if (!args.empty()) {
    if (const auto* id = std::any_cast<std::string>(&args.front())) plug->SetPlugID(*id);
  }
  return runtime::ObjectOwner(std::move(plug));
}

}  // namespace plugin
