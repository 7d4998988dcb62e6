#pragma once
// The configuration notice of a plug-in: its argument must be a SuperValue ("非法的JSON配置"
// otherwise), which the plug-in reloads; a reload failure is the notice's failure.
#include <any>
#include <string>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "runtime/registry.h"

namespace plugin {

inline runtime::NotifyResult ReloadFromNotice(foundation::IReloadConf& plug, const std::any& conf) {
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string("非法的JSON配置"));
  if (auto st = plug.ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

}  // namespace plugin
