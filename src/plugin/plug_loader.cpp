#include "plugin/plug_loader.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "plugin/capabilities.h"
#include "runtime/app_vars.h"
#include "runtime/fault.h"
#include "runtime/logger.h"
#include "runtime/release_worker.h"

namespace plugin {

namespace {

constexpr std::string_view kNoList = "无法找到列表";
constexpr std::string_view kNoConfigFile = "没有指定配置文件";
constexpr std::string_view kEntryFailedLog = "创建插件异常:%s, 配置:%s";
constexpr std::string_view kNoIdWarning = "配置[%s]忽略,没有指定id";
constexpr std::string_view kLoadErrorText = "[%s]加载插件出现异常:%s";
constexpr std::string_view kConfigFileWarning = "config file(%s) parse err:%s";
constexpr std::string_view kListInLoad = "插件列表文件[%s]正在加载中, 不能再次加载";
constexpr std::string_view kTopicChanged = "plug/changed";
constexpr std::string_view kTopicRelease = "/plug/release";
constexpr std::string_view kStartupConfigVar = "startup.config-file";
constexpr std::string_view kCmdAddrVar = "startup.cmd-addr";
constexpr std::string_view kHiddenConf = "****";
constexpr int kListMax = 1024;

// The list files whose load is under way; used under LoadMutex.
std::set<std::string>& FilesInLoad() {
  static auto* files = new std::set<std::string>();  // never destroyed: loads may outlive main
  return *files;
}

// Loads are serialised; a plug-in may load a list from its own configuration (same task).
// Never destroyed, like everything a load reaches: loads may outlive main.
std::recursive_mutex& LoadMutex() {
  static auto* const mu = new std::recursive_mutex();
  return *mu;
}

std::string& BuildTimeText() {
  static auto* const text = new std::string();
  return *text;
}
std::mutex& BuildTimeMutex() {
  static auto* const mu = new std::mutex();
  return *mu;
}

template <class T>
foundation::SyncCycleList<T>* NewKeptList() {
  auto* made = new foundation::SyncCycleList<T>();
  made->ConfigMaxSize(kListMax);
  return made;
}

// The application variable's text, or nullopt when it is not set.
std::optional<std::string> AppVarText(std::string_view name) {
  auto v = runtime::InvokeFactoryVarFunc(std::string(name));
  if (!v) return std::nullopt;
  return foundation::GetStrValue(*v, "");
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// A text holding a channel command or URL shows its host, not the user and password before
// it; nothing when the text carries none.
std::optional<std::string> MaskedCredentials(const foundation::SuperValue& value) {
  if (!value.IsString()) return std::nullopt;
  const std::string text = value.String();
  std::string masked = foundation::MaskSecretValue(text);
  if (masked == text) return std::nullopt;
  return masked;
}

// listed: names a "secret" list above marks as secret (the application variables'), whose
// values no name gives away. Each member or item is masked in its own node, so that a name given
// twice (a JSON reader keeps both) has each of its values masked.
void MaskInPlace(foundation::SuperValue node, std::vector<std::string> listed = {}) {
  if (!node.IsObject() && !node.IsArray()) return;
  const bool object = node.IsObject();
  if (object) {
    node.ValueByName("secret").Range([&](std::string_view, const foundation::SuperValue& name) {
      if (name.IsString()) listed.push_back(name.String());
      return true;
    });
  }
  struct Masked {
    std::int64_t index;
    std::string name;
    foundation::SuperValue child;
    std::string text;
  };
  std::vector<Masked> masked;
  std::int64_t index = 0;
  node.Range([&](std::string_view name, const foundation::SuperValue& child) {
    if (object && (foundation::IsSecretName(name) ||
                   std::find(listed.begin(), listed.end(), name) != listed.end())) {
      masked.push_back({index, std::string(name), child, std::string(kHiddenConf)});
    } else if (auto text = MaskedCredentials(child)) {
      masked.push_back({index, std::string(name), child, std::move(*text)});
    } else {
      MaskInPlace(child, listed);
    }
    ++index;
    return true;
  });
  for (Masked& m : masked) {
    m.child.From(foundation::Var(m.text));
    if (m.child.IsString() && m.child.String() == m.text) continue;
    // The shared null, true and false nodes are never changed: their place gets a new one.
    if (object) {
      node.SetKeyString(m.name, m.text);
    } else {
      node.SetIndexValue(m.index, foundation::Var(m.text));
    }
  }
}

std::string MaskedJSON(const foundation::SuperValue& v, bool compact) {
  return MaskSecrets(v).AsJSONBytes(compact);
}

void Publish(std::string_view topic, const runtime::ObjectPtr& sender, const std::string& id) {
  PlugEventCenter().DispatchData(std::string(topic), sender ? std::any(sender) : std::any(),
                                 std::any(id), std::any());
}

// The configuration interfaces in the loader's order; UnChangedErr and no interface at all
// count as success.
foundation::Status InnerReloadConf(runtime::Object* obj, const foundation::SuperValue& conf) {
  if (obj == nullptr) return {};
  const Capabilities caps = Discover(obj);
  const std::any conf_any = conf.IsNil() ? std::any() : std::any(conf);
  foundation::Status status;
  if (caps.reload_conf != nullptr) {
    status = caps.reload_conf->ReloadConf(conf);
  } else if (caps.config_set != nullptr) {
    status = caps.config_set->SetConfig(conf_any);
  } else if (caps.notify != nullptr) {
    auto r = caps.notify->OnObjectNotify(std::any(), runtime::kNotifyConfig, conf_any);
    if (!r) status = foundation::Fail(r.error());
  }
  if (!status && runtime::ErrIsUnChangedErr(status)) return {};
  return status;
}

// The key a change record is picked by: a digest of the id as written.
std::size_t PlugChangedKey(std::string_view id) { return std::hash<std::string_view>{}(id); }

EntryLoadResult InnerPlgCheckReloadConf(const std::string& id, const std::string& type,
                                        const foundation::SuperValue& conf) {
  // An id may be a channel command or connect string with its password. The holder keeps it
  // as written, for lookups; the plug-in is made and named with it masked, so that every page,
  // report, log type and task name it builds from its own id leaves the password out, whoever
  // wrote the type. Masked as it is kept, too: a secret application variable filled into it
  // may be gone when the change log is shown.
  const std::string shown = foundation::MaskSecretValue(id);
  // The type is entry text too, and a command written there is quoted by the error of an
  // unknown type.
  PlugChangedLogRec rec{foundation::Now(), shown,        foundation::MaskSecretValue(type),
                        MaskSecrets(conf), std::nullopt, PlugChangedKey(id)};
  auto holder = runtime::CheckGetObjPojoByGroup(PlugGroup(), id).first;
  runtime::ObjPojo* raw_holder = holder.get();

  auto release = [&id, raw_holder](const runtime::ObjectPtr& old) {
    const Capabilities caps = Discover(old.get());
    if (caps.notify != nullptr) {
      (void)caps.notify->OnObjectNotify(std::any(raw_holder), runtime::kNotifyRelease, std::any());
    } else if (caps.closer != nullptr) {
      (void)caps.closer->Close();
    }
    Publish(kTopicRelease, old, id);
  };
  auto created = [&shown](const runtime::ObjectPtr& obj) {
    const Capabilities caps = Discover(obj.get());
    if (caps.set_id != nullptr) caps.set_id->SetPlugID(shown);
    if (caps.on_create != nullptr) caps.on_create->OnCreate();
  };

  // A creator's or a plug-in's error may quote the entry; the text leaves the loader masked,
  // for the change log and for every caller that shows or sends it on.
  const auto masked = [](const foundation::Error& got) {
    foundation::Error err = got;
    err.text = foundation::MaskConfiguredText(err.text);
    return err;
  };
  if (auto st = holder->CheckInnerObject(type, release, created, shown); !st) {
    PlugChangeLog().Push(std::move(rec));
    return {nullptr, 0, foundation::Fail(masked(st.error()))};
  }
  runtime::ObjectPtr obj = holder->GetObject();
  auto st = InnerReloadConf(obj.get(), conf);
  if (!st) {
    foundation::Error err = masked(st.error());
    rec.err = err;
    PlugChangeLog().Push(std::move(rec));
    return {nullptr, kCodeLoadFailed, foundation::Fail(std::move(err))};
  }
  Publish(kTopicChanged, obj, id);
  PlugChangeLog().Push(std::move(rec));
  return {std::move(obj), 0, {}};
}

// Walks the items of a list (member values of an object) until one fails.
ListLoadResult WalkList(const foundation::SuperValue& list) {
  ListLoadResult result;
  list.Range([&](std::string_view, const foundation::SuperValue& item) {
    EntryLoadResult r = PlgCheckReloadFromJSON(item);
    result.code = r.code;
    if (!r.err) {
      runtime::Log()->DebugTypef("plugs", kEntryFailedLog,
                                 foundation::MaskConfiguredText(r.err.error().text),
                                 MaskedJSON(item, false));
      result.err = r.err;
      return false;
    }
    ++result.count;
    return true;
  });
  return result;
}

ListLoadResult NoList() {
  return {0, kCodeNoList, foundation::Fail(std::string(kNoList), kCodeNoList)};
}

}  // namespace

// --- Process-wide state ------------------------------------------------------------------------

// The group, the hub and the two lists are never destroyed: loads run on the process-wide
// workers, which go on while the process exits, and a load still running then finds and stores
// holders, announces and records itself. The plug-ins held are still released at exit, where
// the group's destruction was, one by one with the group whole: a plug-in's own stop may look it
// up, and a load after that keeps what it made until the process ends.
runtime::ObjPojoGroup& PlugGroup() {
  static auto* const group = [] {
    auto* made = new runtime::ObjPojoGroup();
    std::atexit(+[] {
      PlugGroup().Clear();
      // The plug-ins let go just now on threads they own are dropped on the release worker.
      runtime::DrainReleases(runtime::kExitDrainLimit);
    });
    return made;
  }();
  return *group;
}

runtime::SubscribeCenter& PlugEventCenter() {
  static const auto* const hub = new std::shared_ptr<runtime::SubscribeCenter>([] {
    auto h = runtime::NewSubscribeCenter();
    h->ConfigDispMode(1);
    return h;
  }());
  return **hub;
}

foundation::SyncCycleList<PlugChangedLogRec>& PlugChangeLog() {
  static auto* const list = NewKeptList<PlugChangedLogRec>();
  return *list;
}

foundation::SyncCycleList<std::string>& PlugLoadErrorList() {
  static auto* const list = NewKeptList<std::string>();
  return *list;
}

std::string AppName() {
  static const std::string name = [] {
    const auto args = ProcessArgs();
    return foundation::PathBase(args.empty() ? std::string() : args.front());
  }();
  return name;
}

std::string AppRoot() {
  static const std::string root = [] {
    auto dir = foundation::GetExecuteFileDirectory();
    return dir ? *dir : std::string();
  }();
  return root;
}

std::string AppUUID() { return {}; }

void SetBuildTime(std::string text) {
  std::lock_guard lk(BuildTimeMutex());
  BuildTimeText() = std::move(text);
}

std::string BuildTime() {
  std::lock_guard lk(BuildTimeMutex());
  return BuildTimeText();
}

// --- Loading ----------------------------------------------------------------------------------

ListLoadResult ReloadPlugsJSONStr(std::string_view text) {
  auto parsed = foundation::NewSVFromBuf(text);
  if (!parsed) return {0, kCodeLoadFailed, foundation::Fail(parsed.error())};
  return ReloadPlgFromJSONList(*parsed);
}

ListLoadResult ReloadPlgFromJSONList(const foundation::SuperValue& value) {
  const foundation::SuperValue list = value.IsArray() ? value : value.ValueByName("list");
  if (list.IsNil()) return NoList();
  std::lock_guard lk(LoadMutex());
  return WalkList(list);
}

EntryLoadResult ReloadPlgFromJSON(const foundation::SuperValue& value) {
  if (value.IsNil()) {
    ListLoadResult none = NoList();
    return {nullptr, none.code, none.err};
  }
  std::lock_guard lk(LoadMutex());
  if (!value.IsArray()) return PlgCheckReloadFromJSON(value);
  ListLoadResult walked = WalkList(value);
  return {nullptr, walked.code, walked.err};
}

EntryLoadResult PlgCheckReloadFromJSON(const foundation::SuperValue& entry) {
  const std::string id = entry.ValueByName("id").String();
  if (id.empty()) {
    runtime::Log()->WarnTypef("STATE", kNoIdWarning, MaskedJSON(entry, true));
    return {nullptr, 0, {}};
  }
  std::string type = entry.ValueByName("type").String();
  if (type.empty()) type = entry.StringByPath("conf.type", "");
  const foundation::SuperValue conf = entry.ValueByName("conf");

  std::lock_guard lk(LoadMutex());
  EntryLoadResult result = InnerPlgCheckReloadConf(id, type, conf);
  if (!result.err) {
    PlugLoadErrorList().Push(
        foundation::Sprintf(kLoadErrorText, foundation::NowString(), MaskedJSON(entry, true)));
  }
  return result;
}

foundation::Status CheckReloadPlgFormFile(const std::string& file_name) {
  if (file_name.empty()) return foundation::Fail(std::string(kNoConfigFile));
  std::lock_guard lk(LoadMutex());
  // Loads run one at a time, so a file met again here is being loaded by its own list.
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(file_name, ec).string();
  if (ec) key = file_name;
  if (FilesInLoad().contains(key)) {
    const std::string text = foundation::Sprintf(kListInLoad, file_name);
    runtime::Log()->WarnTypef("STATE", "%s", text);
    return foundation::Fail(text, kCodeListInLoad);
  }
  auto value = foundation::NewSVFromFile(file_name);
  if (!value) {
    runtime::Log()->WarnTypef("STATE", kConfigFileWarning, file_name, value.error().text);
    return foundation::Fail(value.error());
  }
  const foundation::SuperValue list = value->IsArray() ? *value : value->ValueByName("list");
  FilesInLoad().insert(key);
  struct Done {
    std::string key;
    ~Done() { FilesInLoad().erase(key); }
  } done{key};
  return ReloadPlgFromJSON(list).err;
}

foundation::Status CheckReloadPlugFromJSONFile() {
  std::string name = GetStartupConfigFile();
  if (name.empty()) {
    const auto args = ProcessArgs();
    if (args.size() == 2 && foundation::FileIsExists(args[1])) name = args[1];
  }
  if (name.empty()) return foundation::Fail(std::string(kNoConfigFile));
  return CheckReloadPlgFormFile(name);
}

foundation::SuperValue MaskSecrets(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return conf;
  foundation::SuperValue copy = conf.Clone();
  MaskInPlace(copy);
  return copy;
}

int GetPlgChangedData(foundation::SuperValue& array, std::string_view id) {
  int n = 0;
  const bool show_conf = runtime::DebugMode() == 1;
  const std::size_t wanted = PlugChangedKey(id);
  PlugChangeLog().Range([&](std::span<const PlugChangedLogRec> entry) {
    for (const auto& rec : entry) {
      if (!id.empty() && rec.written_key != wanted) continue;
      foundation::SuperValue item = array.AppendObject();
      // Ids are texts too: a channel command or URL used as an id carries its credentials.
      item.SetKeyString("id", foundation::MaskSecretValue(rec.id));
      item.SetKeyString("type", rec.plugtype);
      item.SetKeyString("t", foundation::DateTimeString(rec.t.Local()));
      if (!rec.conf.IsNil()) {
        item.SetKeyString("conf",
                          show_conf ? MaskedJSON(rec.conf, false) : std::string(kHiddenConf));
      }
      // Channel errors quote their commands.
      if (rec.err) item.SetKeyString("err", foundation::MaskConfiguredText(rec.err->text));
      ++n;
    }
    return true;
  });
  return n;
}

// --- Lookups ------------------------------------------------------------------------------------

runtime::ObjectPtr FindPluginByID(std::string_view id) {
  auto holder = runtime::FindObjPojoByGroup(PlugGroup(), std::string(id));
  return holder ? holder->GetObject() : nullptr;
}

std::shared_ptr<runtime::SubscribeCenter> GetSubscribeFromVal(const runtime::ObjectPtr& value) {
  return HubOf(LinkTarget{value, Discover(value.get())});
}

int PlugIsReleased(const runtime::Object* value) {
  if (value == nullptr) return 1;
  if (const auto* utils = dynamic_cast<const IPlugUtils*>(value)) return utils->GetReleaseFlag();
  return -1;
}

// --- Placeholders -------------------------------------------------------------------------------

namespace {

std::string FillForFileName(std::string s, foundation::Time now) {
  s = ReplaceAll(std::move(s), "$appuuid$", AppUUID());
  s = ReplaceAll(std::move(s), "$approot$", AppRoot());
  s = ReplaceAll(std::move(s), "$appname$", AppName());
  s = ReplaceAll(std::move(s), "$configfile$", GetStartupConfigFile());
  s = ReplaceAll(std::move(s), "$cmd-addr$", AppVarText(kCmdAddrVar).value_or(""));
  s = ReplaceAll(std::move(s), "$buildtime$", BuildTime());
  return foundation::ParseTimeFmt(s, now);
}

}  // namespace

std::string ReplacePlaceholderForFileName(std::string_view text) {
  const foundation::Time now = foundation::Now();
  return FillMadeText(text, [now](std::string s) { return FillForFileName(std::move(s), now); });
}

std::string FillMadeText(std::string_view text,
                         const std::function<std::string(std::string)>& fill) {
  std::string made = fill(std::string(text));
  // A text holding application variables filled in before keeps their secrets masked where
  // what is made of it is shown: its shown form is filled the same way.
  if (made != text) {
    if (auto shown = foundation::ShownFilledText(text)) {
      foundation::RecordMadeText(made, fill(std::move(*shown)));
    }
  }
  return made;
}

std::string FillMadeText(std::string_view text, std::initializer_list<MadeField> fields) {
  return FillMadeText(text, [fields](std::string s) {
    for (const MadeField& f : fields) {
      if (!f.from.empty()) s = ReplaceAll(std::move(s), f.from, f.to);
    }
    return s;
  });
}

std::string ReplacePlaceholder(std::string_view text) {
  return FillMadeText(text, {{"$appuuid$", AppUUID()}});
}

std::string GetStartupConfigFile() {
  // The default start-up configuration name is empty: nothing in the system sets one.
  return AppVarText(kStartupConfigVar).value_or("");
}

// --- Process arguments --------------------------------------------------------------------------

std::vector<std::string> ProcessArgs() {
  // The kernel keeps the arguments the process was started with, each ended by a NUL.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

foundation::Status TryFlagParse(const std::function<void(foundation::FlagSet&)>& define) {
  foundation::FlagSet set("flag-parse", foundation::ErrorHandling::kQuietOnError);
  if (define) define(set);
  auto args = ProcessArgs();
  if (!args.empty()) args.erase(args.begin());
  return set.Parse(std::move(args));
}

}  // namespace plugin
