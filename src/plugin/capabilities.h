#pragma once
// The only place that asks a plug-in what it can do. Every optional interface the host or a
// link may use is looked up here once, with dynamic_cast, when a link finds its target or the
// loader takes an object; the hot paths then use the kept pointers. A new optional interface
// adds one member here; a new plug-in type adds nothing.
//
// The pointers are views into the object they were discovered on and are valid only while
// that object lives; callers keep the object (a shared_ptr) beside them.
#include <memory>
#include <string>

#include "foundation/object_interfaces.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace plugin {

struct Capabilities {
  // The ways of delivery.
  IDispatchData* dispatch = nullptr;
  runtime::IGetSubscriber* get_subscriber = nullptr;
  runtime::SubscribeCenter* hub = nullptr;  // the object is itself a hub
  ISendKVs* send_kvs = nullptr;
  // Subscription.
  runtime::ISubscribe* subscribe = nullptr;
  runtime::IUnSubscribe* unsubscribe = nullptr;
  // Configuration, creation and release, in the loader's order of trying.
  foundation::IReloadConf* reload_conf = nullptr;
  runtime::IConfigSet* config_set = nullptr;
  runtime::IObjectNotify* notify = nullptr;
  IPlugin_SetID* set_id = nullptr;
  foundation::IOnCreate* on_create = nullptr;
  foundation::ICloser* closer = nullptr;
  // Identity and balancing.
  IPlugin_GetPlugID* get_plug_id = nullptr;
  IPlugin_IsRelease* is_release = nullptr;
  IPlugUtils* plug_utils = nullptr;
  IPickOne* pick_one = nullptr;
  foundation::IGetValue* get_value = nullptr;  // numbered queries
  // HTTP.
  IHttpIndex* http_index = nullptr;
  IHttpDo* http_do = nullptr;
  IHttpStatus* http_status = nullptr;
  IHttpReload* http_reload = nullptr;
};

// Every optional interface of the object; all null for a null object.
Capabilities Discover(runtime::Object* obj);

// A target as a link uses it for one operation: the object, kept alive for the call, and the
// interfaces it offers.
struct LinkTarget {
  runtime::ObjectPtr obj;
  Capabilities caps;
};

// The hub a target gives for subscription: the hub it owns (IGetSubscriber) first, else the
// object itself when it is a hub; null otherwise.
std::shared_ptr<runtime::SubscribeCenter> HubOf(const LinkTarget& target);

// The object's text as messages show it ("%v"): a plug-in base's String() (its id), else
// its address.
std::string ObjectText(const runtime::Object* obj);
// The object's dynamic type name, demangled ("plugin::PlgFileLoader").
std::string ObjectTypeName(const runtime::Object* obj);

}  // namespace plugin
