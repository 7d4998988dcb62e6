/*
 * Turns data found at run time into plug-in list entries. Both makers end on the same path:
 * FillPlugTemplate puts a record's values into the template, the text is parsed as JSON, and
 * PlgCheckReloadFromJSON gets the entry. PlgUtilMaker goes there from its timer through PostDo and
 * a worker task that downloads the records; ProjExTriggerPlugMaker runs Check from its timer and
 * makes a one-member record from each new id. Each run copies its settings under mu_ and lets the
 * lock go before it downloads or loads. A failed fill or load is logged with its values masked and
 * does not stop the other records.
 */
#include "plugin/plg_plug_makers.h"

#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace plugin {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kFetchFailed = "获取URL:%s异常, %s";
constexpr std::string_view kTemplBad = "模版解析异常:%s";
constexpr std::string_view kLoadFailed = "处理插件异常:%s\r\n%s";
constexpr std::string_view kLoadIdFailed = "处理插件[%s]异常:%s\r\n%s";
constexpr std::string_view kNoPlug = "[%s]插件[%s]找不到";
constexpr std::string_view kNoGetValue = "[%s]插件[%s]不支持GetValue";
constexpr std::string_view kNotText = "[%s]插件[%s]获取(%d,%s)数据不是文本";
constexpr std::string_view kGot = "[%s]插件[%s]获取(%d,%s)数据:%s";
constexpr std::string_view kLink = "<div><a href=\"%s\">%s</a></div>";
// The URL maker's shortest period; shorter ones are ignored.
constexpr std::int64_t kMinInterval = 5;
// ReadOnlyStatus lists the same number as a literal, so a change here needs one there.
constexpr int kDetail = 99;

// An empty text is not digits; IsJsonNumber relies on this to refuse "1e" and "1e+".
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  // A lone "-" leaves nothing behind, which the i == 0 test below refuses.
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // JSON allows no leading zeros: "007" gives i = 3 and is refused, while "0" and "0.5" stop at i
  // = 1 and pass. AppendValue then quotes "007", so an id keeps its zeros.
  if (i == 0 || (s[0] == '0' && i > 1)) return false;
  std::string_view rest = s.substr(i);
  if (!rest.empty() && rest.front() == '.') {
    std::size_t j = 1;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
    // A point needs a digit after it: "1." ends with j still at 1.
    if (j == 1) return false;
    rest.remove_prefix(j);
  }
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
    rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    return IsDigits(rest);
  }
  return rest.empty();
}

// Records come from a download: a value may only ever fill its own place. Objects and arrays
// are written as escaped JSON, so no text inside them can close the entry around them and add
// or replace its members ("type" among them).
void AppendValue(std::string& out, const foundation::SuperValue& v, bool in_string) {
  const bool text = v.Kind() == foundation::SVKind::kText;
  const std::string s = text ? v.String() : v.AsJSONBytesEx(true, false);
  // Inside a string every kind goes in as escaped text, so a"b becomes a\"b and the string stays
  // open. Outside, the text 12 goes in bare and turns into a number, while 12a gets quotes of its
  // own.
  if (in_string) {
    foundation::AppendJsonEscaped(out, s);
  } else if (!text || IsJsonNumber(s) || s == "true" || s == "false" || s == "null") {
    out += s;
  } else {
    out += '"';
    foundation::AppendJsonEscaped(out, s);
    out += '"';
  }
}

template <class Plug>
foundation::Result<runtime::ObjectOwner> MakeWithId(runtime::CreateArgs args) {
  return NewPlugWithId<Plug>(args);
}

// A filled template that is no JSON, as a log shows it: each string in it is a value of its
// own (a connect string whose password holds a blank among them), masked whole, and the rest
// as a text quoting configured values.
std::string ShownTemplate(std::string_view text) {
  // The text did not parse, so the strings are found by hand instead of through a parser.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    // A backslash takes the next character with it, so \" does not end the string. That step of
    // two can pass the end of the text, hence the >= below.
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) {
      out.append(text.substr(i));
      break;
    }
    out += '"';
    out += foundation::MaskSecretValue(text.substr(i + 1, end - i - 1));
    out += '"';
    i = end + 1;
  }
  return foundation::MaskConfiguredText(out);
}

}  // namespace

// Copies the template in one pass and keeps track of whether it stands inside a JSON string, which
// decides how AppendValue writes a value. With id = a"b and n = 7, {"id":"$$id$$","n":$$n$$}
// becomes {"id":"a\"b","n":7}. A record that is no object has no members, so the template comes
// out unchanged.
std::string FillPlugTemplate(std::string_view templ, const foundation::SuperValue& record) {
  std::vector<std::pair<std::string, foundation::SuperValue>> members;
  if (record.IsObject()) {
    record.Range([&](std::string_view name, const foundation::SuperValue& value) {
      members.emplace_back("$$" + std::string(name) + "$$", value);
      return true;
    });
  }
  std::string out;
  out.reserve(templ.size());
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < templ.size();) {
    // A "$$" that starts no known key is copied one character at a time and the next position is
    // tried: with id = 7, "$$$id$$" gives "$7".
    if (templ.compare(i, 2, "$$") == 0) {
      bool matched = false;
      for (const auto& [key, value] : members) {
        // The closing $$ is part of the key, so the member id does not match the place of id2.
        if (templ.compare(i, key.size(), key) == 0) {
          AppendValue(out, value, in_string);
          i += key.size();
          matched = true;
          break;
        }
      }
      // Inserted text skips the quote tracking below. It leaves the string state as it was,
      // because AppendValue escapes it or writes a complete JSON value.
      if (matched) continue;
    }
    const char c = templ[i++];
    out += c;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    }
  }
  return out;
}

// --- PlgUtilMaker ---------------------------------------------------------------------------

PlgUtilMaker::~PlgUtilMaker() {
  if (timer_) timer_->Close();
}

foundation::Result<runtime::ObjectOwner> CreatePlgUtilMakerFunc(runtime::CreateArgs args) {
  return MakeWithId<PlgUtilMaker>(args);
}

std::string PlgUtilMaker::String() const { return "PlgUtilMaker-" + GetPlugID(); }

// Counts from the next fetch on; a running one works with its own copy.
void PlgUtilMaker::ConfigHttpOptions(net::HttpCallOptions options) {
  std::lock_guard lk(mu_);
  http_options_ = std::move(options);
}

// 0 until the first configuration, which makes the timer.
std::int64_t PlgUtilMaker::IntervalSeconds() const {
  std::lock_guard lk(mu_);
  if (!timer_) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(timer_->GetInterval()).count();
}

// Does nothing when there are no workers. The queued task holds only a weak pointer, so it does
// not keep the maker alive, and it looks at the release flag when it runs, since a release may
// come while it waits.
void PlgUtilMaker::PostDo() {
  if (!runtime::checkDefaultWorkers()) return;
  std::weak_ptr<PlgUtilMaker> weak = weak_from_this();
  (void)runtime::DefaultWorkers().PostTaskFunc(runtime::GroupKey(CheckDNA()), [weak] {
    if (auto self = weak.lock(); self && !self->IsRelease()) self->innerDo();
  });
}

foundation::Status PlgUtilMaker::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  std::shared_ptr<runtime::Timer> made;
  {
    std::lock_guard lk(mu_);
    // The timer is made here and not in the constructor, because weak_from_this gives nothing
    // before a shared_ptr owns the object. The callback must not hold a strong pointer: the maker
    // owns the timer, and the two would keep each other alive.
    if (!timer_) {
      timer_ = runtime::NewTimer();
      std::weak_ptr<PlgUtilMaker> weak = weak_from_this();
      timer_->OnTimer = [weak](std::any&) {
        if (auto self = weak.lock()) self->PostDo();
      };
      made = timer_;
    }
  }
  // made is set only by the call that created the timer, so a later configuration without
  // "interval" keeps the running one.
  if (made) (void)made->ConfigInterval(std::chrono::seconds(kDefaultInterval), 0);
  conf.CheckExistsIntFunc("interval", [&](std::int64_t seconds) {
    // 5 itself is passed over too; 6 is the smallest value taken.
    if (seconds <= kMinInterval) return;
    std::shared_ptr<runtime::Timer> timer;
    {
      std::lock_guard lk(mu_);
      timer = timer_;
    }
    (void)timer->ConfigInterval(std::chrono::seconds(seconds), 0);
  });
  // Stored before the URL is looked at, so the fetch posted below already finds the new template.
  // A new template alone posts no fetch and waits for the next one.
  conf.CheckExistsStrFunc("conf_templ", [&](const std::string& templ) {
    std::lock_guard lk(mu_);
    conf_templ_ = templ;
  });
  bool fetch = false;
  conf.CheckStrFunc("url", [&](const std::string& url) {
    std::lock_guard lk(mu_);
    if (url == url_) return;
    url_ = url;
    fetch = true;
  });
  if (fetch) PostDo();
  return {};
}

runtime::NotifyResult PlgUtilMaker::OnObjectNotify(const std::any& /*sender*/, int op,
                                                   const std::any& conf) {
  // The flag is set before the timer is closed, so a task already queued by PostDo finds it and
  // does nothing.
  if (op == runtime::kNotifyRelease) {
    Release();
    std::lock_guard lk(mu_);
    if (timer_) timer_->Close();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  // The pointer form of any_cast gives null for another type instead of throwing.
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

void PlgUtilMaker::innerDo() {
  std::string url;
  {
    std::lock_guard lk(mu_);
    // Read when the task runs, not when it was posted: a task queued before a URL change fetches
    // the new URL.
    url = url_;
  }
  if (!url.empty()) innerDoFromUrl(url);
}

void PlgUtilMaker::innerDoFromUrl(const std::string& raw_url) {
  // Placeholders are replaced at each fetch. url_ keeps the raw text, which is also what
  // ReloadConf compares with.
  const std::string url = ReplacePlaceholderForFileName(raw_url);
  net::HttpCallOptions options;
  {
    std::lock_guard lk(mu_);
    options = http_options_;
  }
  // Set on the copy, so the stored options stay as ConfigHttpOptions gave them.
  options.stop = ReleaseToken();
  const net::JsonReply reply = net::GetUrlAsJSON(url, options);
  if (!reply.ok()) {
    runtime::Log()->WarnTypef(GetPlugID(), kFetchFailed, foundation::MaskSecretValue(url),
                              foundation::MaskConfiguredText(reply.error->text));
    return;
  }
  // Records may come as a bare array or under "list". A reply with neither, such as {"id":"a"}, is
  // taken as one record itself.
  const foundation::SuperValue records =
      reply.value.IsArray() ? reply.value : reply.value.ValueByName("list");
  if (!records.IsNil() && records.Count() > 0) {
    records.Range([&](std::string_view, const foundation::SuperValue& record) {
      checkTemplateFromJson(record);
      return true;
    });
    return;
  }
  checkTemplateFromJson(reply.value);
}

void PlgUtilMaker::checkTemplateFromJson(const foundation::SuperValue& record) {
  std::string templ;
  {
    std::lock_guard lk(mu_);
    // Read again for each record, so a template set during a run counts from the next record on.
    templ = conf_templ_;
  }
  const std::string text = FillPlugTemplate(templ, record);
  auto entry = foundation::NewSVFromBuf(text);
  if (!entry || entry->IsNil()) {
    runtime::Log()->WarnTypef(GetPlugID(), kTemplBad, ShownTemplate(text));
    return;
  }
  const EntryLoadResult r = PlgCheckReloadFromJSON(*entry);
  // err is a status despite its name: it tests false when the load failed.
  if (!r.err) {
    runtime::Log()->WarnTypef(GetPlugID(), kLoadFailed,
                              foundation::MaskConfiguredText(r.err.error().text),
                              MaskSecrets(*entry).AsJSONBytes(false));
  }
}

// --- ProjExTriggerPlugMaker -----------------------------------------------------------------

ProjExTriggerPlugMaker::~ProjExTriggerPlugMaker() {
  if (timer_) timer_->Close();
}

foundation::Result<runtime::ObjectOwner> CreateProjExTriggerPlugMakerFunc(runtime::CreateArgs args) {
  return MakeWithId<ProjExTriggerPlugMaker>(args);
}

std::string ProjExTriggerPlugMaker::String() const {
  return "ProjExTriggerPlugMaker-" + GetPlugID();
}

foundation::Status ProjExTriggerPlugMaker::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return {};
  std::shared_ptr<runtime::Timer> made;
  {
    std::lock_guard lk(mu_);
    if (!timer_) {
      timer_ = runtime::NewTimer();
      std::weak_ptr<ProjExTriggerPlugMaker> weak = weak_from_this();
      timer_->OnTimer = [weak](std::any&) {
        if (auto self = weak.lock(); self && !self->IsRelease()) self->Check();
      };
      made = timer_;
    }
  }
  if (made) (void)made->ConfigInterval(std::chrono::seconds(kDefaultInterval), 0);
  // One lock covers all the keys, so the id, type and arguments that Check copies together never
  // mix two configurations.
  std::lock_guard lk(mu_);
  conf.CheckExistsIntFunc("monitor_plug_getval_type", [&](std::int64_t v) { getval_type_ = v; });
  conf.CheckExistsStrFunc("monitor_plug_getval_args",
                          [&](const std::string& v) { getval_args_ = v; });
  conf.CheckExistsIntFunc("monitor-check-interval", [&](std::int64_t seconds) {
    (void)timer_->ConfigInterval(std::chrono::seconds(seconds), 0);
  });
  conf.CheckExistsStrFunc("monitor-plug-id", [&](const std::string& id) {
    // The same id keeps the plug-in already found. A new one must drop it, or checkGetPlug would
    // go on returning the old plug-in for as long as that lives.
    if (id == monitor_plug_id_) return;
    monitor_plug_id_ = id;
    monitor_plug_.reset();
  });
  conf.CheckExistsStrFunc("conf_templ", [&](const std::string& templ) {
    // Sending the same template again must not clear lst_, or every id would be loaded a second
    // time.
    if (templ == conf_templ_) return;
    conf_templ_ = templ;
    lst_.clear();
  });
  return {};
}

runtime::NotifyResult ProjExTriggerPlugMaker::OnObjectNotify(const std::any& /*sender*/, int op,
                                                             const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    Release();
    std::lock_guard lk(mu_);
    if (timer_) timer_->Close();
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

// Returns the watched plug-in, or null. It is kept weakly, so the maker does not hold it alive;
// once it is gone, the next call looks the id up again.
runtime::ObjectPtr ProjExTriggerPlugMaker::checkGetPlug() {
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (auto kept = monitor_plug_.lock()) return kept;
    id = monitor_plug_id_;
  }
  runtime::ObjectPtr found = FindPluginByID(id);
  if (found) {
    std::lock_guard lk(mu_);
    // The lookup ran without the lock, and the id may have changed meanwhile. Keeping the result
    // then would tie the new id to the old plug-in.
    if (id == monitor_plug_id_) monitor_plug_ = found;
  }
  return found;
}

// Each way out leaves one line in last_info_ for the status page. mu_ must not be held across the
// calls below, since checkGetPlug, checkTemplate and set_info each take it.
void ProjExTriggerPlugMaker::Check() {
  std::string id;
  std::int64_t code = 0;
  std::string args;
  {
    std::lock_guard lk(mu_);
    id = monitor_plug_id_;
    code = getval_type_;
    args = getval_args_;
  }
  // The text names the watched id and the ids it gave, each of which may be a command with its
  // password; the status page shows it as kept. Each id is masked as the whole value it is, so
  // a password holding a blank goes whole, and the rest of the text as free text.
  const std::string shown_id = foundation::MaskSecretValue(id);
  const auto set_info = [this](const std::string& text) {
    std::string shown = foundation::MaskConfiguredText(text);
    std::lock_guard lk(mu_);
    last_info_ = std::move(shown);
  };
  runtime::ObjectPtr plug = checkGetPlug();
  if (!plug) {
    set_info(foundation::Sprintf(kNoPlug, foundation::NowString(), shown_id));
    return;
  }
  auto [value, offered] = foundation::TryGetValue(plug.get(), static_cast<int>(code), args);
  if (!offered) {
    set_info(foundation::Sprintf(kNoGetValue, foundation::NowString(), shown_id));
    return;
  }
  const auto* text = value.If<std::string>();
  if (text == nullptr) {
    set_info(foundation::Sprintf(kNotText, foundation::NowString(), shown_id, code, args));
    return;
  }
  std::string given;
  // Without this test an empty answer would go through the loop once and hand on an empty id. For
  // "a,b" the first round cuts "a" and sets start to 2; the second finds no comma, takes "b" and
  // ends.
  if (!text->empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = text->find(',', start);
      const std::string one =
          text->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      checkTemplate(one);
      given += foundation::MaskSecretValue(one);
      if (comma == std::string::npos) break;
      given += ',';
      start = comma + 1;
    }
  }
  // The line lists all ids of this answer, including those handled by an earlier check.
  set_info(foundation::Sprintf(kGot, foundation::NowString(), shown_id, code, args, given));
}

void ProjExTriggerPlugMaker::checkTemplate(const std::string& id) {
  std::string templ;
  {
    std::lock_guard lk(mu_);
    // Test and mark are one step, and the mark comes before the load: an id whose entry fails is
    // not tried again until a changed template clears lst_. The template is copied under the same
    // lock, so the mark belongs to the template used.
    if (!lst_.emplace(id, foundation::Now()).second) return;
    templ = conf_templ_;
  }
  // The record has this one member, so only $$id$$ is filled: "job-$$id$$" with id 7 gives
  // "job-7", and other placeholders stay.
  foundation::SuperValue record = foundation::NewSVObject();
  record.SetKeyString("id", id);
  const std::string text = FillPlugTemplate(templ, record);
  auto entry = foundation::NewSVFromBuf(text);
  if (!entry || entry->IsNil()) {
    runtime::Log()->WarnTypef(GetPlugID(), kTemplBad, ShownTemplate(text));
    return;
  }
  const EntryLoadResult r = PlgCheckReloadFromJSON(*entry);
  if (!r.err) {
    runtime::Log()->WarnTypef(GetPlugID(), kLoadIdFailed, foundation::MaskSecretValue(id),
                              foundation::MaskConfiguredText(r.err.error().text),
                              MaskSecrets(*entry).AsJSONBytes(false));
  }
}

std::string ProjExTriggerPlugMaker::LastInfo() const {
  std::lock_guard lk(mu_);
  return last_info_;
}

std::string ProjExTriggerPlugMaker::DetailText() const {
  double seconds = 0;
  std::string info;
  {
    std::lock_guard lk(mu_);
    if (timer_) seconds = std::chrono::duration<double>(timer_->GetInterval()).count();
    info = last_info_;
  }
  return foundation::Sprintf("timer:%.2f s\n", seconds) +
         foundation::Sprintf("last-qryinfo:%s\n", info);
}

HttpStatusReads ProjExTriggerPlugMaker::ReadOnlyStatus() const {
  static constexpr std::int64_t kReads[] = {1, 99};
  return {kReads, {}};
}

HttpAnswer ProjExTriggerPlugMaker::OnHttpStatus(PlgHttpRec& rec) {
  // A request without "type" counts as 0 and gets the link.
  const int type = rec.QryAsInt("type", 0);
  if (type == 1) return {};
  rec.ResponseText(type == kDetail ? DetailText()
                                   : foundation::Sprintf(kLink, "status?type=99", "status"));
  return {};
}

}  // namespace plugin
