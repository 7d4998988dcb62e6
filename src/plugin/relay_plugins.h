#pragma once
// Two small core plug-ins that wire other plug-ins together:
// - IOChanellPlugin ("core.iochannel") relays: whatever arrives on its input link's topic at
//   the input target goes on through its output link, with the sender and tag it came with.
// - PlgCoreSubscriber ("core.subscriber") is a named topic hub: an asynchronous hub that other
//   plug-ins reach by the plug-in's id; every subscriber gets its messages in order on a queue
//   of its own (8192 long unless "channel-queue-size" says otherwise), so a slow subscriber
//   never holds up a publisher.
//
// Threading: the relay runs on the task that delivers to the input link and keeps no state of
// its own; configuration comes from the loader's task. The hub delivers on its own pool. Both
// are made by MakeOwner.
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/inner_ex.h"
#include "plugin/inner_output.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace plugin {

class IOChanellPlugin : public PlgBase,
                        public foundation::IReloadConf,
                        public runtime::IObjectNotify,
                        public std::enable_shared_from_this<IOChanellPlugin> {
 public:
  static constexpr std::string_view kTypeKey = "core.iochannel";

  ~IOChanellPlugin() override;

  // "output" (the output link) and "input" (the input link, subscribed on "input"."topic"
  // when that is not empty). Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; 1: the input side
  // leaves its subscription and is released (the output link stays).
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;

 private:
  void Relay(const std::any& sender, const std::string& topic, const std::any& data,
             const std::any& tag);

  std::mutex mu_;
  std::shared_ptr<InnerEx> input_;
  std::shared_ptr<InnerOutput> output_;
};

class PlgCoreSubscriber : public PlgBase,
                          public foundation::IReloadConf,
                          public runtime::IObjectNotify,
                          public runtime::IGetSubscriber,
                          public IHttpStatus {
 public:
  static constexpr std::string_view kTypeKey = "core.subscriber";
  static constexpr int kDefaultQueueSize = 8192;

  // Makes the hub on the first call; "channel-queue-size" above 0 sets the per-subscriber
  // queue limit. Never fails.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; others nothing:
  // the hub keeps working for the plug-ins that hold it.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // The hub; none before the first configuration.
  std::shared_ptr<runtime::SubscribeCenter> GetSubscriber() override;
  // "type" 1: one channel's status ("id"); 3: the hub's status; 4: channel details; 99: the
  // record page; other: the index of links.
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  HttpStatusReads ReadOnlyStatus() const override;

 private:
  std::mutex mu_;
  std::shared_ptr<runtime::SubscribeCenter> ex_;
  foundation::SuperValue conf_;
};

foundation::Result<runtime::ObjectOwner> CreateCoreIOChanellPluginFunc(runtime::CreateArgs args);
foundation::Result<runtime::ObjectOwner> CreatePlgCoreSubscriberFunc(runtime::CreateArgs args);

}  // namespace plugin
