#pragma once
// NtripCasterGWMpSrc ("ntrip.caster.gw.mp.src"): a mount-point handler that needs no position.
// Each rover session is subscribed to a topic of an exchange plug-in (any plug-in that takes
// subscriptions or owns a hub; the gateway itself is one, topic = an upload's mount point)
// chosen by the session's mount point, and everything published there is written to the rover.
//
// Threading: sessions register from the rovers' receive tasks and deliveries come from the
// exchange's delivery tasks; one lock guards the list and the found plug-ins and is never held
// while a hub runs. A session closed while data keeps coming is unsubscribed by a task of its
// own, never on the hub's delivery path.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/object_interfaces.h"
#include "foundation/super_value.h"
#include "gateway/gw_mp_handler.h"
#include "plugin/proj_base_plugin.h"
#include "runtime/registry.h"

namespace gateway {

class NtripCasterGWMpSrc : public plugin::ProjBasePlugin,
                           public foundation::IReloadConf,
                           public runtime::IObjectNotify,
                           public ICasterGwMp {
 public:
  static constexpr std::string_view kTypeKey = "ntrip.caster.gw.mp.src";
  using Finder = std::function<runtime::ObjectPtr(std::string_view id)>;

  NtripCasterGWMpSrc();

  foundation::Status ReloadConf(const foundation::SuperValue& conf) override;
  runtime::NotifyResult OnObjectNotify(const std::any& sender, int op,
                                       const std::any& conf) override;

  void OnNtripData(const CltSessionPtr&, const gnss::NMEA&) override {}
  void RegisterSession(const CltSessionPtr& session) override;
  void UnRegisterSession(const CltSessionPtr& session) override;

  // (exchange id, topic) of a listed mount point; empty id = the default exchange.
  std::optional<std::pair<std::string, std::string>> Entry(const std::string& mountpoint) const;
  // Test hook: how exchange plug-ins are found (the plug-in group otherwise).
  void ConfigFinder(Finder finder);

 private:
  struct Conf {
    std::weak_ptr<runtime::Object> ex;
    std::string ex_id;
    std::string topic;
  };
  // What a subscribed session carries as its handler value.
  struct Subscribed {
    std::weak_ptr<runtime::Object> ex;
    std::string topic;
  };
  runtime::ObjectPtr Lookup(std::weak_ptr<runtime::Object>& held, const std::string& id);

  mutable std::mutex mu_;
  Finder finder_;
  std::string default_ex_id_;
  std::weak_ptr<runtime::Object> default_ex_;
  std::map<std::string, Conf> lst_;
};

foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWMpSrcFunc(runtime::CreateArgs args);

}  // namespace gateway
