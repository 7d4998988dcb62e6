/*
 * Receives plug-in configurations as messages and loads them. ReloadConf subscribes ex_ to a
 * topic, each delivery reaches OnRecv, which records it in the history, and Process then loads the
 * entries one by one. Failures go to the message's reply topic if it names one, otherwise to the
 * log. The status page and GetValue read the history and the count of applied entries that this
 * path leaves behind.
 */
#include "plugin/core_cmd_plugin.h"

#include <utility>

#include "foundation/gofmt.h"
#include "foundation/time_text.h"
#include "net/http_rec.h"
#include "plugin/object_notify.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"

namespace plugin {

namespace {

constexpr std::string_view kRecvRecord = "[%s]收到配置\n%s";
constexpr std::string_view kBadData = "收到非法的命令数据";
constexpr std::string_view kBadJson = "收到非法的命令数据, 非法的JSON格式";
constexpr std::string_view kEntryFailed = "处理命令异常:%s";
constexpr std::string_view kEntryApplied = "插件[%s], 数据:%s";
constexpr std::string_view kIndexLink = "<div><a href=\"%s\">%s</a></div>";
constexpr std::string_view kIndexNow = "<div>now:%s<div>";

}  // namespace

CoreCmdCltPlug::CoreCmdCltPlug() : ex_(std::make_shared<InnerEx>()) {
  recvlst_.ConfigMaxSize(kHistoryMax);
  ex_->ConfigOwnerPlug(this);
}

// The subscription holds the plug-in weakly and ends with it; nothing process-wide is touched
// here (a plug-in living at process exit goes with the static plug-in group).
CoreCmdCltPlug::~CoreCmdCltPlug() = default;

foundation::Status CoreCmdCltPlug::ReloadConf(const foundation::SuperValue& conf) {
  // The id is set after construction, so it is passed on here, before ex_ is configured and
  // subscribed.
  ex_->SetTypeStr(GetPlugID());
  (void)ex_->ReloadConf(conf.ValueByName("input"));
  conf.CheckExistsStrFunc("topic", [this](const std::string& topic) {
    {
      std::lock_guard lk(mu_);
      // Compares the topic as configured, before placeholders are replaced, so repeating the same
      // configuration keeps the existing subscription. topic_taken_ tells a topic that was never
      // taken from an empty one that was.
      if (topic_taken_ && topic == topic_) return;
    }
    std::weak_ptr<CoreCmdCltPlug> weak = weak_from_this();
    // mu_ is not held while subscribing; it covers only the comparison before and the update
    // after. The callback holds the plug-in weakly, so a delivery after its end does nothing.
    auto st = ex_->Subscribe(ReplacePlaceholder(topic),
                             [weak](const std::any&, const std::string& got, const std::any&,
                                    const std::any& data, const std::any&, bool&) {
                               if (auto self = weak.lock()) self->OnRecv(got, data);
                               return true;
                             });
    // A target that is not there yet leaves the topic untaken, so the next configuration
    // tries again; an empty topic is taken and leaves the plug-in without subscription.
    if (st || topic.empty()) {
      std::lock_guard lk(mu_);
      topic_ = topic;
      topic_taken_ = true;
    }
  });
  return {};
}

runtime::NotifyResult CoreCmdCltPlug::OnObjectNotify(const std::any&, int op,
                                                     const std::any& conf) {
  return NotifyConfigOrRelease(
      op, conf, [this](const foundation::SuperValue& c) { return ReloadConf(c); },
      [this] {
        // The subscription side is released before the plug-in itself.
        ex_->Release();
        Release();
      });
}

// Accepts a configuration value or JSON text; other types are logged and leave no trace in the
// history.
void CoreCmdCltPlug::OnRecv(std::string_view, const std::any& data) {
  foundation::SuperValue message;
  std::string shown;
  bool json = true;
  if (const auto* sv = std::any_cast<foundation::SuperValue>(&data)) {
    message = *sv;
    shown = MaskSecrets(message).AsJSONBytes(false);
  } else if (const auto* text = std::any_cast<std::string>(&data)) {
    auto parsed = foundation::NewSVFromBuf(*text);
    // Text that parses to nil counts as bad JSON, just like text that does not parse.
    json = parsed.has_value() && !parsed->IsNil();
    if (json) message = *parsed;
    // The history shows configurations, so their secret members are masked as in the logs.
    shown = json ? MaskSecrets(message).AsJSONBytes(false) : *text;
  } else {
    runtime::Log()->WarnTypef(GetPlugID(), kBadData);
    return;
  }
  // Recorded before the JSON check takes effect, so a malformed message can still be found in the
  // history.
  recvlst_.Push(foundation::Sprintf(kRecvRecord, foundation::NowString(), shown));
  if (!json) {
    runtime::Log()->WarnTypef(GetPlugID(), kBadJson);
    return;
  }
  Process(std::move(message));
}

// Entries come from "list" if the message has one; otherwise the message itself is walked.
// {"resp-topic":"r","a":{...}} therefore yields the single entry "a", with failures reported to
// "r".
void CoreCmdCltPlug::Process(foundation::SuperValue message) {
  const std::string resp_topic = message.IsObject() ? message.AsString("resp-topic", "") : "";
  foundation::SuperValue entries =
      message.IsObject() ? message.ValueByName("list") : foundation::SuperValue();
  if (entries.IsNil()) {
    // The message itself is the list; its reply topic is no entry.
    entries = message.Clone();
    // The key is removed from a clone, because the message may be a value the sender still uses.
    if (entries.IsObject()) entries.RemoveKey("resp-topic");
  }
  const std::string plug_id = GetPlugID();
  entries.Range([&](std::string_view, const foundation::SuperValue& entry) {
    EntryLoadResult r = PlgCheckReloadFromJSON(entry);
    // Despite its name, err tests true on success, so this branch is the failure. It returns true
    // as well, so one bad entry does not keep the rest from loading.
    if (!r.err) {
      const std::string text = r.err.error().text;
      if (resp_topic.empty()) {
        runtime::Log()->WarnTypef(plug_id, kEntryFailed, text);
      } else {
        const int code = r.code;
        ex_->SendTopic(resp_topic, [code, &text](foundation::SuperValue& report) {
          report.SetKeyInt("errcode", code);
          report.SetKeyString("msg", text);
        });
      }
      return true;
    }
    // Counts only entries that loaded, and this is what GetValue(1) tests.
    recvPlgN_.fetch_add(1);
    runtime::Log()->DebugTypef(plug_id, kEntryApplied, entry.AsString("id", ""),
                               MaskSecrets(entry).AsJSONBytes(true));
    return true;
  });
}

foundation::Var CoreCmdCltPlug::GetValue(int code, std::span<const foundation::Var>) {
  // Code 1 asks whether at least one entry has been applied since the plug-in was created; other
  // codes give nil.
  if (code == 1) return foundation::Var(recvPlgN_.load() > 0);
  return {};
}

HttpStatusReads CoreCmdCltPlug::ReadOnlyStatus() const {
  // The numbers are values of the "type" query that OnHttpStatus handles. The array is static, so
  // a view of it stays valid after the return.
  static constexpr std::int64_t kReads[] = {1, 99};
  return {kReads, {}};
}

HttpAnswer CoreCmdCltPlug::OnHttpStatus(PlgHttpRec& rec) {
  const int type = rec.QryAsInt("type", 0);
  // Type 99 writes nothing here, and without a response writer there is nowhere to write.
  if (type == 99 || rec.RespW == nullptr) return {};
  if (type == 1) {
    // Received messages come from outside: shown as plain text, so nothing in them is markup.
    const std::string search = rec.QryAsString("searchval", "");
    std::string body = foundation::NowString() + "\n";
    recvlst_.RangeDesc([&](std::span<const std::string> entry) {
      for (const auto& text : entry) {
        // An empty search matches every record; otherwise the match is a case-sensitive substring
        // of the recorded, already masked text.
        if (search.empty() || text.find(search) != std::string::npos) body += text + "\n";
      }
      return true;
    });
    rec.RespW->Header().set("Content-Type", "text/plain; charset=utf-8");
    rec.RespW->Write(body);
    return {};
  }
  std::string body = foundation::Sprintf(kIndexNow, foundation::NowString());
  body += foundation::Sprintf(kIndexLink, "status?type=99", "status");
  body += foundation::Sprintf(kIndexLink, "status?type=1&searchval=", "history");
  net::ResponseBodyHtml(rec.RespW, body);
  return {};
}

foundation::Result<runtime::ObjectOwner> CreateCoreCmdCltPlugFunc(runtime::CreateArgs args) {
  auto plug = runtime::MakeOwner<CoreCmdCltPlug>();
  if (!args.empty()) {
    // The id is optional: without arguments, or with a first one that is not a std::string, the
    // plug-in is created without setting it.
    if (const auto* id = std::any_cast<std::string>(&args.front())) plug->SetPlugID(*id);
  }
  return runtime::ObjectOwner(plug);
}

}  // namespace plugin
