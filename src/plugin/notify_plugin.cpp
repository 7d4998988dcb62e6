/*
 * Sends numbered notifications on a timer until something sets the reply flag. Each Tick first
 * asks the watched plug-in and then, if the flag is still 0 and a topic is set, sends a report
 * through the link. OnReply sets the flag from the other side when an answer carries this
 * plug-in's serial. ReloadConf and the status page put it back to 0, which lets the next round
 * send again. The flag and count are atomic, while mu_ guards the texts and the timer pointer; the
 * link pointer is set in the constructor and never replaced, so it is read without the lock.
 */
#include "plugin/notify_plugin.h"

#include <utility>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/time_text.h"
#include "net/http_rec.h"
#include "net/json_pages.h"
#include "plugin/capabilities.h"
#include "plugin/object_notify.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"

namespace plugin {

namespace {

constexpr std::string_view kChanged = "changed";
constexpr std::string_view kReplyOk = "响应OK:%s";
constexpr std::string_view kStamped = "[%s]%s";
constexpr std::string_view kMonitorText = "id:%s, type:%d, last:%s";
constexpr std::string_view kIndexLink = "<div><a href=\"%s\">%s</a></div>";

}  // namespace

// The timer cannot be made here: weak_from_this() is empty until a shared pointer owns the object,
// so its callback would never reach the plug-in. The first ReloadConf makes it instead.
ProjNotifyPlug::ProjNotifyPlug() : ex_(std::make_shared<InnerEx>()) {
  (void)CheckDNA();
  ex_->ConfigOwnerPlug(this);
}

// The timer's callback and the reply subscription hold the plug-in weakly, so they end with it;
// nothing process-wide is touched here (a plug-in living at process exit goes with the static
// plug-in group). Release is what leaves the subscription.
ProjNotifyPlug::~ProjNotifyPlug() {
  if (timer_) timer_->Close();
}

// Each handler compares the new value with the stored one, so sending the same settings again does
// not restart the announcing, provided the link reports no change either.
foundation::Status ProjNotifyPlug::ReloadConf(const foundation::SuperValue& conf) {
  bool changed = false;
  ex_->SetTypeStr(GetPlugID());
  (void)ex_->ReloadConf(conf.ValueByName("input"));
  changed = ex_->ConfIsChanged();

  // Stays null unless this call makes the timer, so later configurations do not undo a period set
  // through ConfigNotifyInterval.
  std::shared_ptr<runtime::Timer> timer;
  {
    std::lock_guard lk(mu_);
    if (!timer_) {
      timer_ = runtime::NewTimer();
      std::weak_ptr<ProjNotifyPlug> weak = weak_from_this();
      timer_->OnTimer = [weak](std::any&) {
        if (auto self = weak.lock()) self->Tick();
      };
      timer = timer_;
    }
  }
  if (timer) (void)timer->ConfigInterval(kNotifyInterval, 0);

  conf.CheckExistsStrFunc("monitor-plg", [&](const std::string& id) {
    std::lock_guard lk(mu_);
    if (id == monitorPlgId_) return;
    monitorPlgId_ = id;
    changed = true;
  });
  conf.CheckExistsIntFunc("monitor-plg-qrytype", [&](std::int64_t type) {
    std::lock_guard lk(mu_);
    if (type == monitorPlgQryType_) return;
    monitorPlgQryType_ = type;
    changed = true;
  });
  conf.CheckExistsStrFunc("reply", [&](const std::string& topic) {
    {
      // The lock ends before the subscription is changed, because OnReply takes mu_ and a reply
      // may be delivered meanwhile. The comparison uses the topic as configured, before its
      // placeholders are filled.
      std::lock_guard lk(mu_);
      if (topic == replyTopic_) return;
      replyTopic_ = topic;
    }
    changed = true;
    // Leaves the old topic before joining the new one, so that answers on the old topic no longer
    // count. An empty topic stops here and leaves the plug-in without a reply subscription.
    ex_->UnSubscribePre();
    if (topic.empty()) return;
    std::weak_ptr<ProjNotifyPlug> weak = weak_from_this();
    (void)ex_->Subscribe(ReplacePlaceholder(topic),
                         [weak](const std::any&, const std::string&, const std::any&,
                                const std::any& data, const std::any&, bool&) {
                           if (auto self = weak.lock()) self->OnReply(data);
                           return true;
                         });
  });
  conf.CheckExistsStrFunc("topic", [&](const std::string& topic) {
    std::lock_guard lk(mu_);
    if (topic == notifyTopic_) return;
    notifyTopic_ = topic;
    changed = true;
  });
  // Cleared after the new values are stored, so the round that starts announcing again already
  // works with them.
  if (changed) {
    runtime::Log()->DebugTypef(GetPlugID(), kChanged);
    replyOkFlag_.store(0);
  }
  return {};
}

runtime::NotifyResult ProjNotifyPlug::OnObjectNotify(const std::any&, int op,
                                                     const std::any& conf) {
  // On release the base's links go first, then this class's own link, then the timer, which is
  // closed outside mu_ because a running Tick needs that lock. timer_ stays set, so a later
  // ReloadConf makes no new timer.
  return NotifyConfigOrRelease(
      op, conf, [this](const foundation::SuperValue& c) { return ReloadConf(c); },
      [this] {
        Release();
        ex_->Release();
        std::shared_ptr<runtime::Timer> timer;
        {
          std::lock_guard lk(mu_);
          timer = timer_;
        }
        if (timer) timer->Close();
      });
}

void ProjNotifyPlug::Tick() {
  // Asked before the flag is tested, so a true answer already silences this round. The question is
  // put even when no topic is set or the flag is already 1.
  AskMonitor();
  std::string topic;
  {
    std::lock_guard lk(mu_);
    // Filled from the stored text on each round and copied out, so that sending happens without
    // the lock.
    topic = ReplacePlaceholder(notifyTopic_);
  }
  if (topic.empty() || replyOkFlag_.load() != 0) return;
  const std::string plug_id = GetPlugID();
  const std::uint32_t dna = PlugDNA();
  // The callback refers to the local plug_id and the raw this, so it has to run before SendTopic
  // returns.
  ex_->SendTopic(topic, [this, &plug_id, dna](foundation::SuperValue& report) {
    // fetch_add returns the value before the addition, so the first report carries 1. The count
    // moves only when a report is built, not on silenced rounds.
    const std::int64_t cnt = notifycnt_.fetch_add(1) + 1;
    report.SetKeyString("plugid", plug_id);
    report.SetKeyInt("dna", dna);
    report.SetKeyInt("cnt", cnt);
    report.SetKeyString("uuid", AppUUID());
    std::string text = foundation::Sprintf(kStamped, foundation::NowString(),
                                           report.AsJSONBytes(true));
    // Taken only for the move; the JSON text is built beforehand to keep the lock short.
    std::lock_guard lk(mu_);
    lastSend_ = std::move(text);
  });
}

// Has no effect before the first ReloadConf, since there is no timer yet.
void ProjNotifyPlug::ConfigNotifyInterval(std::chrono::milliseconds interval) {
  std::shared_ptr<runtime::Timer> timer;
  {
    std::lock_guard lk(mu_);
    timer = timer_;
  }
  if (timer) (void)timer->ConfigInterval(interval, 0);
}

void ProjNotifyPlug::AskMonitor() {
  std::string id;
  int type = 0;
  {
    std::lock_guard lk(mu_);
    id = monitorPlgId_;
    type = static_cast<int>(monitorPlgQryType_);
  }
  // An empty id means that no plug-in is watched; only a reply can then silence the notifications.
  if (id.empty()) return;
  runtime::ObjectPtr watched = FindPluginByID(id);
  foundation::IGetValue* query = Discover(watched.get()).get_value;
  // A plug-in that offers no value query is passed over, and the text of the last answer stays as
  // it was.
  if (query == nullptr) return;
  const foundation::Var answer = query->GetValue(type, {});
  // An answer that does not read as a boolean counts as false. A false answer never clears the
  // flag, so it cannot undo an accepted reply.
  if (foundation::GetBoolValue(answer, false)) replyOkFlag_.store(1);
  std::string text =
      foundation::Sprintf(kStamped, foundation::NowString(), foundation::VarText(answer));
  std::lock_guard lk(mu_);
  monitorPlgLastQry_ = std::move(text);
}

// Records every SuperValue reply for the status page, even one meant for another serial; only a
// matching one goes on to set the flag.
void ProjNotifyPlug::OnReply(const std::any& data) {
  const auto* reply = std::any_cast<foundation::SuperValue>(&data);
  if (reply == nullptr) return;
  const std::string json = reply->AsJSONBytes(true);
  {
    std::lock_guard lk(mu_);
    lastReply_ = foundation::Sprintf(kStamped, foundation::NowString(), json);
  }
  // The serial is widened to 64 bits, so it lies between 0 and 4294967295 and the default -1 for a
  // missing "dna" can never match. In 32 signed bits, serial 4294967295 would equal -1.
  if (reply->AsInt64("dna", -1) != static_cast<std::int64_t>(PlugDNA())) return;
  replyOkFlag_.store(1);
  runtime::Log()->InfoTypef(GetPlugID(), kReplyOk, json);
}

// Type 1 clears the reply flag, which restarts notifying: an action.
HttpStatusReads ProjNotifyPlug::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {99};
  return {kReads, {}};
}

HttpAnswer ProjNotifyPlug::OnHttpStatus(PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  if (type == 1) {
    replyOkFlag_.store(0);
    rec.ResponseJSONValues("code", 0, "replyflag", 0);
    return {};
  }
  if (type == 99) {
    foundation::SuperValue page = foundation::NewSVObject();
    page.SetKeyString("ex", ex_->StatusString());
    page.SetKeyInt("plugDNA", PlugDNA());
    page.SetKeyInt("replyOkFlag", replyOkFlag_.load());
    // Taken after the link's StatusString call, so that call runs without the lock. From here on
    // the texts belong to one moment, while the flag read above may be slightly older.
    std::lock_guard lk(mu_);
    // The topic and the watched id come from the configuration and may contain secrets, so they
    // are masked before they reach the page.
    page.SetKeyString("notifyTopic", foundation::MaskSecretValue(notifyTopic_));
    page.SetKeyInt("notify-n", notifycnt_.load());
    page.SetKeyString("lastSend", lastSend_);
    page.SetKeyString("lastReply", lastReply_);
    page.SetKeyString("monitor-plg",
                      foundation::Sprintf(kMonitorText, foundation::MaskSecretValue(monitorPlgId_),
                                          monitorPlgQryType_, monitorPlgLastQry_));
    page.SetKeyString("now", foundation::NowString());
    net::JSON2TableRec(rec.RespW, "", page.AsJSONBytes(true));
    return {};
  }
  std::string body = foundation::Sprintf(kIndexLink, "status?type=99", "status");
  body += foundation::Sprintf(kIndexLink, "status?type=1", "reset2notify");
  net::ResponseBodyHtml(rec.RespW, body);
  return {};
}

foundation::Result<runtime::ObjectOwner> CreateProjNotifyPlugFunc(runtime::CreateArgs args) {
  auto plug = runtime::MakeOwner<ProjNotifyPlug>();
  if (!args.empty()) {
    // any_cast needs the exact type: an id passed as std::string is taken, while one passed as a
    // string literal, a const char*, is ignored.
    if (const auto* id = std::any_cast<std::string>(&args.front())) plug->SetPlugID(*id);
  }
  return runtime::ObjectOwner(plug);
}

}  // namespace plugin
