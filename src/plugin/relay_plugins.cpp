/*
 * Joins plug-ins through topics in two ways. The relay subscribes its input link to a topic in
 * ReloadConf, and each delivery then runs through Relay to the output link. The hub plug-in
 * creates a subscribe center on its first ReloadConf, hands it out through GetSubscriber and shows
 * its state over HTTP. The creators only build the object and set its id; links and hub appear
 * with the first configuration. In both classes mu_ guards the shared pointers, and the delivery
 * and status paths work on copies taken under it.
 */
#include "plugin/relay_plugins.h"

#include <boost/beast/http/field.hpp>

#include <utility>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "net/http_rec.h"
#include "net/json_pages.h"
#include "plugin/object_notify.h"
#include "plugin/plug_loader.h"
#include "runtime/monitor.h"

namespace plugin {

namespace {

constexpr std::string_view kChannelStatus = "%s status\r\n%s";
constexpr std::string_view kIndexLink = "<div><a href=\"%s\">%s</a></div>";
constexpr int kDetailCount = 20;

template <class T>
void TakeIdArg(T& plug, runtime::CreateArgs args) {
  if (args.empty()) return;
  // The cast matches std::string exactly. An argument of another type, such as a string literal,
  // is ignored and the id stays as it was.
  if (const auto* id = std::any_cast<std::string>(&args.front())) plug.SetPlugID(*id);
}

void WritePlain(PlgHttpRec& rec, const std::string& text) {
  if (rec.RespW == nullptr) return;
  // The content type has to be set before the text is written, as headers precede the body in the
  // response.
  rec.RespW->Header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  rec.ResponseText(text);
}

}  // namespace

// --- Relay ----------------------------------------------------------------------------------------

// The subscription holds the plug-in weakly and ends with it; nothing process-wide is touched
// here (a plug-in living at process exit goes with the static plug-in group).
IOChanellPlugin::~IOChanellPlugin() = default;

foundation::Status IOChanellPlugin::ReloadConf(const foundation::SuperValue& conf) {
  std::shared_ptr<InnerEx> input;
  std::shared_ptr<InnerOutput> output;
  {
    std::lock_guard lk(mu_);
    // Both links are created once and reused, so a reload reconfigures the same objects.
    if (!output_) {
      output_ = std::make_shared<InnerOutput>();
      output_->ConfigOwnerPlug(this);
    }
    if (!input_) {
      input_ = std::make_shared<InnerEx>();
      input_->ConfigOwnerPlug(this);
    }
    input = input_;
    // The links are configured through these copies after the lock is released, because Relay
    // takes the same mutex when a message arrives. The output is configured before the input is
    // subscribed, so the first message finds its way out ready.
    output = output_;
  }
  input->SetTypeStr(GetPlugID());
  (void)output->ReloadConf(conf.ValueByName("output"), {}, {}, {});
  (void)input->ReloadConf(conf.ValueByName("input"));
  const std::string topic = conf.StringByPath("input.topic", "");
  if (!topic.empty()) {
    // Needs a shared owner: without one the weak pointer is empty and each message would be
    // dropped silently.
    std::weak_ptr<IOChanellPlugin> weak = weak_from_this();
    (void)input->Subscribe(topic, [weak](const std::any& sender, const std::string& got,
                                         const std::any&, const std::any& data,
                                         const std::any& tag, bool&) {
      // The locked pointer keeps the plug-in alive for the length of this one relay.
      if (auto self = weak.lock()) self->Relay(sender, got, data, tag);
      return true;
    });
  }
  return {};
}

void IOChanellPlugin::Relay(const std::any& sender, const std::string& topic, const std::any& data,
                            const std::any& tag) {
  std::shared_ptr<InnerOutput> output;
  {
    std::lock_guard lk(mu_);
    output = output_;
  }
  if (!output) return;
  const std::string out_topic = output->OutputTopic();
  // An output link without a topic of its own passes the incoming one on: a message on "a" leaves
  // as "b" when the output topic is "b", and as "a" when it is empty.
  output->OutputData(out_topic.empty() ? topic : out_topic, data, sender, tag);
}

runtime::NotifyResult IOChanellPlugin::OnObjectNotify(const std::any&, int op,
                                                      const std::any& conf) {
  return NotifyConfigOrRelease(
      op, conf, [this](const foundation::SuperValue& c) { return ReloadConf(c); },
      [this] {
        std::shared_ptr<InnerEx> input;
        {
          std::lock_guard lk(mu_);
          input = input_;
        }
        // The input is null if the notice comes before the first configuration. It is released
        // outside the lock and before the plug-in itself, so the source of messages goes first.
        if (input) input->Release();
        Release();
      });
}

// --- Hub ------------------------------------------------------------------------------------------

foundation::Status PlgCoreSubscriber::ReloadConf(const foundation::SuperValue& conf) {
  // Held for the whole setup, so GetSubscriber returns either nothing or a hub that already has
  // its id and queue limit.
  std::lock_guard lk(mu_);
  if (!ex_) {
    ex_ = runtime::NewSubscribeCenterASync();
    ex_->ConfigASyncTaskDefaultMaxQueue(kDefaultQueueSize);
    ex_->Id = GetPlugID();  // how its refusals name it
  }
  if (conf.IsNil()) return {};
  // conf_ serves as a first-time mark: the monitors are registered with the first non-nil
  // configuration and not again on reloads. An earlier nil configuration has created the hub but
  // leaves this step open.
  if (conf_.IsNil()) {
    conf_ = conf;
    (void)runtime::DefaultMonitorCenter().AddMonitor(
        std::any(std::shared_ptr<runtime::MonitorSpeedNTimeRec>(ex_, &ex_->Monitor_Push)));
    (void)runtime::DefaultMonitorCenter().AddMonitor(
        std::any(std::shared_ptr<runtime::MonitorSpeedNTimeRec>(ex_, &ex_->Monitor_Exec)));
  }
  const std::int64_t size = conf.AsInt64("channel-queue-size", 0);
  // Zero, a negative number or a missing member keeps the current limit: after 500, a reload with
  // 0 still leaves 500.
  if (size > 0) ex_->ConfigASyncTaskDefaultMaxQueue(static_cast<int>(size));
  return {};
}

runtime::NotifyResult PlgCoreSubscriber::OnObjectNotify(const std::any&, int op,
                                                        const std::any& conf) {
  return NotifyConfigOrRelease(
      op, conf, [this](const foundation::SuperValue& c) { return ReloadConf(c); }, nullptr);
}

std::shared_ptr<runtime::SubscribeCenter> PlgCoreSubscriber::GetSubscriber() {
  std::lock_guard lk(mu_);
  return ex_;
}

HttpStatusReads PlgCoreSubscriber::ReadOnlyStatus() const {
  // These are the case labels of OnHttpStatus. A new case there that only reads needs its number
  // here as well.
  static constexpr std::int64_t kReads[] = {1, 3, 4, 99};
  return {kReads, {}};
}

HttpAnswer PlgCoreSubscriber::OnHttpStatus(PlgHttpRec& rec) {
  const std::shared_ptr<runtime::SubscribeCenter> hub = GetSubscriber();
  const int type = rec.QryAsInt("type", 0);
  // The cases below use the hub unchecked, so without one each non-zero type gets an empty text.
  // Type 0 needs no hub and still shows the index.
  if (!hub && type != 0) {
    WritePlain(rec, "");
    return {};
  }
  switch (type) {
    case 1: {
      const std::string id = rec.QryAsString("id", "");
      const std::string text = hub->ChannelStatusString(id);
      // Asked through the service's status route the channel is the plug-in's id as written,
      // which may be a command with its password.
      WritePlain(rec,
                 text + foundation::Sprintf(kChannelStatus, foundation::MaskSecretValue(id), text));
      return {};
    }
    case 3:
      WritePlain(rec, hub->StatusString());
      return {};
    case 4:
      WritePlain(rec, hub->ChannelDetails(kDetailCount));
      return {};
    case 99: {
      foundation::SuperValue page = foundation::NewSVObject();
      page.SetKeyString("plugid", GetPlugID());
      page.SetKeyString("uuid", AppUUID());
      // Each figure comes from a call of its own, so on a busy hub the values may belong to
      // slightly different moments.
      page.SetKeyInt("channel", hub->ChannelCount());
      page.SetKeyInt("maxqueue-size", hub->GetASyncTaskDefaultMaxQueue());
      page.SetKeyString("push", hub->Monitor_Push.SpeedIO());
      page.SetKeyString("pop", hub->Monitor_Exec.SpeedIO());
      net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
      return {};
    }
    default:
      break;
  }
  // The links are relative: they replace the last segment of the current path, so the index works
  // under whatever prefix the plug-in is served.
  std::string body = foundation::Sprintf(kIndexLink, "status?type=99", "status");
  body += foundation::Sprintf(kIndexLink, "status?type=3", "ex-task-status");
  body += foundation::Sprintf(kIndexLink, "status?type=4", "ex-channel-details");
  body += foundation::Sprintf(kIndexLink, "status?type=1&id=xxx", "ex-channel-status");
  net::ResponseBodyHtml(rec.RespW, body);
  return {};
}

foundation::Result<runtime::ObjectOwner> CreateCoreIOChanellPluginFunc(runtime::CreateArgs args) {
  // The shared owner is what makes weak_from_this() in ReloadConf usable.
  auto plug = runtime::MakeOwner<IOChanellPlugin>();
  TakeIdArg(*plug, args);
  return runtime::ObjectOwner(plug);
}

foundation::Result<runtime::ObjectOwner> CreatePlgCoreSubscriberFunc(runtime::CreateArgs args) {
  auto plug = runtime::MakeOwner<PlgCoreSubscriber>();
  // The id must be set before the first ReloadConf, because the hub copies it only when it is
  // created.
  TakeIdArg(*plug, args);
  return runtime::ObjectOwner(plug);
}

}  // namespace plugin
