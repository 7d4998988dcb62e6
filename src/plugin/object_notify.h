#pragma once
// The notification rule the core plug-ins share: operation 2 with a SuperValue configures,
// operation 2 with any other value is refused with "非法的JSON配置", operation 1 releases (when
// the type releases at all), every other operation changes nothing.
#include <any>
#include <functional>
#include <string>

#include "foundation/error.h"
#include "foundation/super_value.h"
#include "runtime/registry.h"

namespace plugin {

inline constexpr std::string_view kBadJsonConf = "非法的JSON配置";

inline runtime::NotifyResult NotifyConfigOrRelease(
    int op, const std::any& conf,
    const std::function<foundation::Status(const foundation::SuperValue&)>& reload,
    const std::function<void()>& release) {
  if (op == runtime::kNotifyConfig) {
    const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
    if (sv == nullptr) return foundation::Fail(std::string(kBadJsonConf));
    if (auto st = reload(*sv); !st) return foundation::Fail(st.error());
  } else if (op == runtime::kNotifyRelease && release) {
    release();
  }
  return runtime::NotifyValue{};
}

}  // namespace plugin
