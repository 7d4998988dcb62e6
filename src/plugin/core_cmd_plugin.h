#pragma once
// CoreCmdCltPlug ("core.cmd"): remote configuration. It subscribes at a target plug-in (a hub,
// or a network client that receives from outside) to one topic and hands every entry of each
// message to the plug-in list loader, as if it came from a list file; entries that fail are
// answered on the message's "resp-topic" through the same link. It keeps the last 128 messages
// for its status page and answers query 1 with whether anything was applied yet.
//
// Threading: messages arrive on the delivering hub's task, configuration on the loader's task,
// the status page and queries on others; the history locks itself, the count is atomic, the
// topic is under the plug-in's lock. Made by MakeOwner (subscriptions hold it weakly).
#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/lists.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"

namespace plugin {

class CoreCmdCltPlug : public PlgBase,
                       public foundation::IReloadConf,
                       public runtime::IObjectNotify,
                       public foundation::IGetValue,
                       public IHttpStatus,
                       public std::enable_shared_from_this<CoreCmdCltPlug> {
 public:
  static constexpr std::string_view kTypeKey = "core.cmd";
  static constexpr int kHistoryMax = 128;

  CoreCmdCltPlug();
  ~CoreCmdCltPlug() override;

  // "input" (the link: target "id", "templ", "topic-prefix") and "topic" (present: the
  // receive topic, "$appuuid$" filled; subscribed when it differs from the one in use).
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; 1: leaves the
  // subscription and releases the link.
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // One received message: a SuperValue or a JSON text; anything else is refused with a warning.
  void OnRecv(std::string_view topic, const std::any& data);
  // 1: whether at least one entry was applied; other codes: nothing.
  foundation::Var GetValue(int code, std::span<const foundation::Var> args) override;
  // "type" 99: empty; 1: the history (newest first, filtered by "searchval"); other: index.
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  HttpStatusReads ReadOnlyStatus() const override;

  std::int64_t AppliedCount() const { return recvPlgN_.load(); }

 private:
  void Process(foundation::SuperValue message);

  mutable std::mutex mu_;
  std::string topic_;
  bool topic_taken_ = false;
  foundation::SyncCycleList<std::string> recvlst_;
  std::atomic<std::int64_t> recvPlgN_{0};
  std::shared_ptr<InnerEx> ex_;
};

foundation::Result<runtime::ObjectOwner> CreateCoreCmdCltPlugFunc(runtime::CreateArgs args);

}  // namespace plugin
