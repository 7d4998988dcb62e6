#pragma once
// ProjNotifyPlug ("core.notify"): announces the running program to a peer until the peer
// answers. Every 30 s it sends, through its link, a notification carrying its serial (DNA) on
// the notify topic; an answer on the reply topic with the same "dna", or a true answer of a
// watched plug-in to its query, silences it. A changed configuration, or the status page's
// "type" 1, starts the announcing again.
//
// Threading: ticks run on the shared worker pool under the timer's name (never overlapping),
// replies on the delivering hub's task, configuration on the loader's task, the status page on
// an HTTP task; the flag and the count are atomic, the texts sit under the plug-in's lock, which
// is never held while sending or querying. Made by MakeOwner (the timer and the
// subscription hold it weakly).
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "plugin/inner_ex.h"
#include "plugin/plg_base.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"
#include "runtime/timer_cron.h"

namespace plugin {

class ProjNotifyPlug : public PlgBase,
                       public foundation::IReloadConf,
                       public runtime::IObjectNotify,
                       public IHttpStatus,
                       public std::enable_shared_from_this<ProjNotifyPlug> {
 public:
  static constexpr std::string_view kTypeKey = "core.notify";
  static constexpr std::chrono::seconds kNotifyInterval{30};

  // Draws the serial at once, so that it is known before the first notification.
  ProjNotifyPlug();
  ~ProjNotifyPlug() override;

  // "input" (the link), "monitor-plg", "monitor-plg-qrytype", "reply" (subscribed with
  // "$appuuid$" filled), "topic" ("$appuuid$" filled at each send); any change restarts the
  // announcing. Makes the 30 s timer on the first call.
  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  // 2 with a SuperValue: ReloadConf; 2 with anything else: "非法的JSON配置"; 1: release (link
  // and timer stop).
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;
  // "type" 99: the record page; 1: announcing starts again, {"code":0,"replyflag":0}; other:
  // the index of links.
  HttpAnswer OnHttpStatus(PlgHttpRec& rec) override;
  HttpStatusReads ReadOnlyStatus() const override;
  // Only "type" 1 changes state.

  // One round of the timer: asks the watched plug-in, then sends a notification unless
  // silenced or without topic.
  void Tick();

  // Changes the period of the timer made by the first configuration (30 s). Tests shorten it.
  void ConfigNotifyInterval(std::chrono::milliseconds interval);

  bool ReplyOk() const { return replyOkFlag_.load() != 0; }
  std::int64_t NotifyCount() const { return notifycnt_.load(); }

 private:
  void AskMonitor();
  void OnReply(const std::any& data);

  std::atomic<std::int64_t> notifycnt_{0};
  std::atomic<int> replyOkFlag_{0};
  mutable std::mutex mu_;
  std::string replyTopic_;
  std::string notifyTopic_;
  std::string lastSend_;
  std::string lastReply_;
  std::string monitorPlgId_;
  std::int64_t monitorPlgQryType_ = 0;
  std::string monitorPlgLastQry_;
  std::shared_ptr<runtime::Timer> timer_;
  std::shared_ptr<InnerEx> ex_;
};

foundation::Result<runtime::ObjectOwner> CreateProjNotifyPlugFunc(runtime::CreateArgs args);

}  // namespace plugin
