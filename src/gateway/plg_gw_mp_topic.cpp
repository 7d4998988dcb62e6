/*
 * Feeds rovers from topics that other plug-ins publish. Configuration fills a map from mount point
 * to exchange id and topic, plus a default exchange. When a session registers, its mount point
 * picks the topic, Lookup turns the id into a live plug-in, and a callback subscribed under the
 * session id passes each data block on to the session. The exchange and topic used are left in the
 * session's tag, and unregistering reads them back from there, so a reload in between cannot send
 * it to the wrong place.
 */
#include "gateway/plg_gw_mp_topic.h"

#include <utility>

#include "plugin/capabilities.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "runtime/hub.h"
#include "runtime/workers.h"

namespace gateway {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";

}  // namespace

NtripCasterGWMpSrc::NtripCasterGWMpSrc()
    : finder_([](std::string_view id) { return plugin::FindPluginByID(id); }) {}

void NtripCasterGWMpSrc::ConfigFinder(Finder finder) {
  std::lock_guard lk(mu_);
  finder_ = std::move(finder);
}

foundation::Status NtripCasterGWMpSrc::ReloadConf(const foundation::SuperValue& conf) {
  std::lock_guard lk(mu_);
  // A missing "list" leaves the present entries alone, while an empty one removes them all. The
  // new map is built aside and replaces the old one in a single move.
  if (conf.Exists("list")) {
    const foundation::SuperValue list = conf.ValueByName("list");
    std::map<std::string, Conf> next;
    for (std::int64_t i = 0; i < list.Count(); ++i) {
      const std::string mp = list.KeyNameByIndex(i);
      const foundation::SuperValue v = list.ValueByIndex(i);
      Conf c;
      // Starting from the present entry keeps the plug-in already found. It also keeps the
      // exchange id when the new value is a plain topic string or an object without "ex".
      if (auto it = lst_.find(mp); it != lst_.end()) c = it->second;
      if (!v.IsObject()) {
        c.topic = v.String();
      } else {
        c.topic = v.StringByName("topic", "");
        if (v.Exists("ex")) {
          const std::string ex = v.StringByName("ex", "");
          if (ex != c.ex_id) {
            c.ex_id = ex;
            // The held plug-in belongs to the old id; without the reset Lookup would go on
            // returning it while it lives.
            c.ex.reset();
          }
        }
      }
      next[mp] = std::move(c);
    }
    // Entries the new list leaves out go; sessions subscribed through them keep their
    // subscription until they close.
    lst_ = std::move(next);
  }
  if (conf.Exists("default-ex")) {
    const std::string id = conf.StringByName("default-ex", "");
    if (id != default_ex_id_) {
      default_ex_id_ = id;
      default_ex_.reset();
    }
  }
  return {};
}

runtime::NotifyResult NtripCasterGWMpSrc::OnObjectNotify(const std::any&, int op, const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    SetReleaseFlag(1);
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  // The payload must hold a SuperValue itself; any other type gives a null pointer here and the
  // notification fails.
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  (void)ReloadConf(*sv);
  return runtime::NotifyValue{};
}

std::optional<std::pair<std::string, std::string>> NtripCasterGWMpSrc::Entry(const std::string& mountpoint) const {
  std::lock_guard lk(mu_);
  auto it = lst_.find(mountpoint);
  if (it == lst_.end()) return std::nullopt;
  return std::make_pair(it->second.ex_id, it->second.topic);
}

// Called with mu_ held; the finder does not call back into the handler.
runtime::ObjectPtr NtripCasterGWMpSrc::Lookup(std::weak_ptr<runtime::Object>& held, const std::string& id) {
  if (id.empty()) return nullptr;
  // The held pointer is only a shortcut. A plug-in may be marked released while others still keep
  // it alive, so a live pointer alone is not enough and the flag is asked too; in either case the
  // finder is tried again, which picks up a replacement made under the same id.
  runtime::ObjectPtr obj = held.lock();
  if (obj) {
    const plugin::Capabilities caps = plugin::Discover(obj.get());
    if (caps.is_release != nullptr && caps.is_release->IsRelease()) obj.reset();
  }
  if (!obj) {
    obj = finder_(id);
    held = obj;
  }
  return obj;
}

void NtripCasterGWMpSrc::RegisterSession(const CltSessionPtr& session) {
  const std::string mp = session->GetRequestService();
  runtime::ObjectPtr ex;
  std::string topic = mp;
  {
    std::lock_guard lk(mu_);
    if (auto it = lst_.find(mp); it != lst_.end()) {
      ex = Lookup(it->second.ex, it->second.ex_id);
      if (!it->second.topic.empty()) topic = it->second.topic;
    }
    // Reached for an unlisted mount point, an entry without an exchange id, or an exchange that
    // cannot be found. The entry's topic still holds: with "M1" listed as topic "T1" and no
    // exchange, the rover gets "T1" of the default exchange.
    if (!ex) ex = Lookup(default_ex_, default_ex_id_);
  }
  // Without an exchange the rover stays admitted and gets nothing.
  if (!ex) return;
  // The exchange stores the callback, so strong pointers in it would keep a closed session, and
  // the exchange itself, alive.
  std::weak_ptr<ICasterGwNtripCltSession> weak = session;
  std::weak_ptr<runtime::Object> weak_ex = ex;
  const std::any subscriber(session->GetSessionID());
  const runtime::SubscribeCbFunc cb = [weak, weak_ex, topic, subscriber](
                                          const std::any&, const std::string&, const std::any&,
                                          const std::any& data, const std::any&, bool&) {
    auto s = weak.lock();
    if (s && !s->IsClosed()) {
      if (const auto* block = std::any_cast<net::TcpBlock>(&data)) s->OnRecvMpSrc(*block);
      return true;
    }
    // Never unsubscribe on the hub's own delivery path.
    (void)runtime::DefaultWorkers().PostTaskFunc(std::any_cast<std::string>(subscriber),
                                                 [weak_ex, topic, subscriber] {
                                                   if (auto e = weak_ex.lock()) {
                                                     (void)runtime::TryUnSubscribe(e.get(), topic, subscriber);
                                                   }
                                                 });
    return true;
  };
  // A refused subscription leaves no tag, so UnRegisterSession has nothing to undo.
  if (!runtime::TrySubscribeChannel(ex.get(), topic, subscriber, cb)) return;
  session->SetTagPtr(std::any(Subscribed{.ex = ex, .topic = topic}));
}

void NtripCasterGWMpSrc::UnRegisterSession(const CltSessionPtr& session) {
  const std::any tag = session->GetTagPtr();
  const auto* sub = std::any_cast<Subscribed>(&tag);
  if (sub == nullptr) return;
  // The tag was copied above, so sub stays valid after this. Clearing it first makes a second call
  // return early.
  session->SetTagPtr(std::any());
  if (auto e = sub->ex.lock()) (void)runtime::TryUnSubscribe(e.get(), sub->topic, std::any(session->GetSessionID()));
}

foundation::Result<runtime::ObjectOwner> CreateNtripCasterGWMpSrcFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<NtripCasterGWMpSrc>(args);
}

}  // namespace gateway
