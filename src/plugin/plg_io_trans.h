#pragma once
// PlgIOTrans ("utils.io.trans"): joins two plug-ins that do not know each other. Whatever
// arrives on its input subscription, or is delivered to it directly, goes unchanged to the
// target of its output link on the link's own topic (the incoming topic is not passed on).
// After release every delivery is refused with "插件已经被释放!".
//
// Threading: data passes on the delivering task; no state is kept between deliveries.
#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"

namespace plugin {

class PlgIOTrans : public PlgBase,
                   public foundation::IReloadConf,
                   public runtime::IObjectNotify,
                   public IDispatchData,
                   public IHttpStatus,
                   public IHttpDo,
                   public std::enable_shared_from_this<PlgIOTrans> {
 public:
  static constexpr std::string_view kTypeKey = "utils.io.trans";

  // "input" (subscribed with OnInputSubscribeCallback) and "output", each when present.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  foundation::Status DispatchData(std::string_view topic, const std::any& sender,
                                  const std::any& data, const std::any& tag) override;
  bool OnInputSubscribeCallback(const std::any& sender, const std::string& topic,
                                const std::any& subscriber_id, const std::any& data,
                                const std::any& tag, bool& stop);
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  HttpStatusReads ReadOnlyStatus() const override;
  HttpAnswer OnHttpDo(PlgHttpRec& rec) override;
  // "input:<link>\noutput:<link>\n" (an empty text for a link never configured).
  std::string StatusText() const;
};

foundation::Result<runtime::ObjectOwner> CreatePlgIOTransFunc(runtime::CreateArgs args);

}  // namespace plugin
