#pragma once
// Small plug-in types and helpers shared by the plug-in host tests.
#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/gofmt.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/logger.h"
#include "runtime/registry.h"

namespace plugin::testing {

// "test.recorder": counts what the loader does to it. A configuration with a non-empty "fail"
// text fails with that text.
class Recorder : public PlgBase, public foundation::IReloadConf, public foundation::IOnCreate {
 public:
  static constexpr std::string_view kTypeKey = "test.recorder";

  void SetPlugID(std::string_view id) override {
    ++set_id_calls;
    PlgBase::SetPlugID(id);
  }
  void OnCreate() override { ++creates; }
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override {
    last_conf = conf;
    ++configs;  // after the copy: a test that sees the count sees the configuration
    const std::string fail = conf.AsString("fail", "");
    if (!fail.empty()) return foundation::Fail(fail);
    return {};
  }
  foundation::Status Close() override {
    ++closes;
    return PlgBase::Close();
  }

  std::atomic<int> set_id_calls{0};
  std::atomic<int> creates{0};
  std::atomic<int> configs{0};
  std::atomic<int> closes{0};
  foundation::SuperValue last_conf;
};

// "test.notify": configured and released only through OnObjectNotify.
class Notified : public runtime::Object, public runtime::IObjectNotify {
 public:
  static constexpr std::string_view kTypeKey = "test.notify";

  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                              const std::any& conf) override {
    std::lock_guard lk(mu);
    ops.push_back(op);
    from_holder.push_back(std::any_cast<runtime::ObjPojo*>(&sender) != nullptr);
    with_conf.push_back(conf.has_value());
    return runtime::NotifyValue{};
  }

  std::mutex mu;
  std::vector<int> ops;
  std::vector<bool> from_holder;
  std::vector<bool> with_conf;
};

// One item a Sink took through its data entry.
struct Taken {
  std::string topic;
  std::any sender;
  std::any data;
  std::any tag;
};

// "test.sink": takes everything through its data entry and keeps it.
class Sink : public PlgBase, public IDispatchData {
 public:
  static constexpr std::string_view kTypeKey = "test.sink";

  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override {
    std::lock_guard lk(mu_);
    taken_.push_back({std::string(topic), sender, data, tag});
    return {};
  }
  std::vector<Taken> TakenList() const {
    std::lock_guard lk(mu_);
    return taken_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Taken> taken_;
};

// The text of a block, a text or a report delivered to a test target.
inline std::string DataText(const std::any& data) {
  if (const auto* block = std::any_cast<ByteBlock>(&data)) {
    return *block ? std::string((*block)->begin(), (*block)->end()) : std::string();
  }
  if (const auto* text = std::any_cast<std::string>(&data)) return *text;
  if (const auto* report = std::any_cast<foundation::SuperValue>(&data)) {
    return report->AsJSONBytes(true);
  }
  return "?";
}

inline ByteBlock Block(std::string_view text) {
  return MakeByteBlock(std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace plugin::testing
