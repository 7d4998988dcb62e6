/*
 * Finds out at run time what an object offers and how to name it. Discover fills a table of
 * interface pointers, and HubOf picks the subscription hub from that table. ObjectText and
 * ObjectTypeName give texts for messages and work without the table.
 */
#include "plugin/capabilities.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "foundation/gofmt.h"
#include "plugin/plg_base.h"

namespace plugin {

// Each cast looks across the object's whole dynamic type, so interfaces unrelated to
// runtime::Object are found too; one the object lacks stays null.
Capabilities Discover(runtime::Object* obj) {
  if (obj == nullptr) return {};
  return {
      .dispatch = dynamic_cast<IDispatchData*>(obj),
      .get_subscriber = dynamic_cast<runtime::IGetSubscriber*>(obj),
      .hub = dynamic_cast<runtime::SubscribeCenter*>(obj),
      .send_kvs = dynamic_cast<ISendKVs*>(obj),
      .subscribe = dynamic_cast<runtime::ISubscribe*>(obj),
      .unsubscribe = dynamic_cast<runtime::IUnSubscribe*>(obj),
      .reload_conf = dynamic_cast<foundation::IReloadConf*>(obj),
      .config_set = dynamic_cast<runtime::IConfigSet*>(obj),
      .notify = dynamic_cast<runtime::IObjectNotify*>(obj),
      .set_id = dynamic_cast<IPlugin_SetID*>(obj),
      .on_create = dynamic_cast<foundation::IOnCreate*>(obj),
      .closer = dynamic_cast<foundation::ICloser*>(obj),
      .get_plug_id = dynamic_cast<IPlugin_GetPlugID*>(obj),
      .is_release = dynamic_cast<IPlugin_IsRelease*>(obj),
      .plug_utils = dynamic_cast<IPlugUtils*>(obj),
      .pick_one = dynamic_cast<IPickOne*>(obj),
      .get_value = dynamic_cast<foundation::IGetValue*>(obj),
      .http_index = dynamic_cast<IHttpIndex*>(obj),
      .http_do = dynamic_cast<IHttpDo*>(obj),
      .http_status = dynamic_cast<IHttpStatus*>(obj),
      .http_reload = dynamic_cast<IHttpReload*>(obj),
  };
}

std::shared_ptr<runtime::SubscribeCenter> HubOf(const LinkTarget& target) {
  // An object with IGetSubscriber gets no second try: whatever it returns is the answer, even if
  // the object is also a hub.
  if (target.caps.get_subscriber != nullptr) return target.caps.get_subscriber->GetSubscriber();
  if (target.caps.hub != nullptr) {
    // The aliasing constructor points at the hub but shares ownership of the whole object, so the
    // object lives as long as the returned pointer.
    return std::shared_ptr<runtime::SubscribeCenter>(target.obj, target.caps.hub);
  }
  return nullptr;
}

std::string ObjectText(const runtime::Object* obj) {
  if (const auto* base = dynamic_cast<const PlgBase*>(obj)) return base->String();
  return foundation::Sprintf("%p", static_cast<const void*>(obj));
}

std::string ObjectTypeName(const runtime::Object* obj) {
  // typeid on a dereferenced null pointer would throw, so null is answered first.
  if (obj == nullptr) return "nil";
  const char* mangled = typeid(*obj).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If demangling
  // fails, the raw name is returned.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace plugin
