/*
 * Relays whatever arrives on a configured input to a configured output, with payload and tag
 * unchanged. The input's subscription calls back into the plug-in, which hands the data to the
 * same dispatch method that other code can call directly, and that passes it to the output.
 * Configuration connects the two ends; until an output exists, data is dropped without an error.
 */
#include "plugin/plg_io_trans.h"

#include <memory>
#include <utility>

#include "foundation/gofmt.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_creator.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kReleased = "插件已经被释放!";
constexpr std::string_view kLink = "<div><a href=\"%s\">%s</a></div>";
constexpr int kDetail = 99;

}  // namespace

foundation::Result<runtime::ObjectOwner> CreatePlgIOTransFunc(runtime::CreateArgs args) {
  return NewPlugWithId<PlgIOTrans>(args);
}

foundation::Status PlgIOTrans::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  SetRealPlg(this);
  if (const foundation::SuperValue input = conf.ValueByName("input"); !input.IsNil()) {
    // A weak pointer keeps the subscription from owning the plug-in, which could otherwise hold
    // itself alive through its own input. Data that arrives after the plug-in is gone is ignored,
    // and true is returned as for delivered data.
    std::weak_ptr<PlgIOTrans> weak = weak_from_this();
    (void)ReloadInputConf(input, [weak](const std::any& sender, const std::string& topic,
                                        const std::any& subid, const std::any& data,
                                        const std::any& tag, bool& stop) {
      auto self = weak.lock();
      return self ? self->OnInputSubscribeCallback(sender, topic, subid, data, tag, stop) : true;
    });
  }
  (void)ReloadOutputConf(conf.ValueByName("output"));
  // Both results are discarded above, so the caller sees success whatever the input and output
  // reported.
  return {};
}

runtime::NotifyResult PlgIOTrans::OnObjectNotify(const std::any& /*sender*/, int op,
                                                 const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    Release();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

bool PlgIOTrans::OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                          const std::any& /*subscriber_id*/, const std::any& data,
                                          const std::any& tag, bool& /*stop*/) {
  (void)DispatchData(topic, sender, data, tag);
  return true;
}

foundation::Status PlgIOTrans::DispatchData(std::string_view /*topic*/, const std::any& sender,
                                            const std::any& data, const std::any& tag) {
  if (IsRelease()) return foundation::Fail(std::string(kReleased));
  // The incoming topic is dropped and an empty one sent, so data received on "a/b" reaches the
  // output without that name.
  if (auto out = OutputEx()) out->DispatchData("", sender, data, tag);
  return {};
}

std::string PlgIOTrans::StatusText() const {
  const auto in = InputEx();
  const auto out = OutputEx();
  return foundation::Sprintf("input:%s\n", in ? in->StatusString() : std::string()) +
         foundation::Sprintf("output:%s\n", out ? out->StatusString() : std::string());
}

HttpStatusReads PlgIOTrans::ReadOnlyStatus() const {
  // Both types only build an answer: type 1 gives an empty one and 99 the text of the two ends.
  static constexpr std::int64_t kReads[] = {1, 99};
  return {kReads, {}};
}

HttpAnswer PlgIOTrans::OnHttpStatus(PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  if (type == 1) return {};
  rec.ResponseText(type == kDetail ? StatusText()
                                   : foundation::Sprintf(kLink, "status?type=99", "status"));
  return {};
}

HttpAnswer PlgIOTrans::OnHttpDo(PlgHttpRec& rec) {
  if (rec.QryAsInt("type", 0) == 1) return {};
  rec.ResponseText(foundation::Sprintf(kLink, "do?type=1&send=xxxxx", "test"));
  return {};
}

}  // namespace plugin
