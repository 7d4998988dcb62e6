#pragma once
// The plug-in list loader: turns JSON plug-in lists (entries of "id", "type" and "conf") into
// living, configured plug-ins kept by id in the plug-in group, and keeps the change log and the
// load-error list that the control service shows. Also the lookups by which plug-ins find each
// other, the file-name placeholders, and the private option parse over the process arguments.
//
// Threading: loads may come from any task (start-up, HTTP requests, plug-ins fetching lists);
// they are serialised process-wide so that each id's change of type and object stays whole, and
// a plug-in may load a list from inside its own configuration (the file loader does). Lookups,
// lists and placeholders are safe from any task.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "foundation/lists.h"
#include "foundation/options.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "runtime/hub.h"
#include "runtime/registry.h"

namespace plugin {

// Loader result codes beside 0.
inline constexpr int kCodeLoadFailed = 503;  // configuration failed, or the text is not JSON
inline constexpr int kCodeNoList = 20000;    // no list found
// A list file asked for again while its own load is under way (a list that names the file
// loader with its own file would load itself until the stack ran out).
inline constexpr int kCodeListInLoad = 508;

// Name of the group of the process-wide group map that keeps the plug-in holders.
inline constexpr std::string_view kPlugGroupName = "plugs";

// One create-or-configure attempt. The configuration is shared with the plug-in (never changed
// by the log); a record is made once and only read afterwards.
struct PlugChangedLogRec {
  foundation::Time t;  // local time the attempt began
  std::string id;      // as the plug-in is named: its password masked
  std::string plugtype;
  foundation::SuperValue conf;           // none when the entry had no "conf"
  std::optional<foundation::Error> err;  // the configuration error
  // Picks the record by the id as written: ids that differ only in their passwords are named
  // alike, and one may be written as another is named. A digest, so the record keeps no secret.
  std::size_t written_key = 0;
};

// --- Process-wide state, made on first use ---------------------------------------------------
runtime::ObjPojoGroup& PlugGroup();
// Publishes "plug/changed" and "/plug/release" (dispatch mode 1) on the loader's task: the
// sender is the plug-in as a runtime::ObjectPtr (empty after a release by "NONE"), the data
// the plug-in id as a std::string, no tag.
runtime::SubscribeCenter& PlugEventCenter();
// The newest 1024 change records and load-error texts.
foundation::SyncCycleList<PlugChangedLogRec>& PlugChangeLog();
foundation::SyncCycleList<std::string>& PlugLoadErrorList();

// The program file's name and absolute folder; the application id (empty: nothing sets it).
std::string AppName();
std::string AppRoot();
std::string AppUUID();
// The build-time text, set once by the program entry; "$buildtime$".
void SetBuildTime(std::string text);
std::string BuildTime();

// --- Loading ---------------------------------------------------------------------------------
struct ListLoadResult {
  int count = 0;           // entries handled without error
  int code = 0;            // of the last entry handled
  foundation::Status err;  // of the entry that stopped the walk
};
struct EntryLoadResult {
  runtime::ObjectPtr obj;  // the configured plug-in, none on failure or for a skipped entry
  int code = 0;
  foundation::Status err;
};

// Parses the text as JSON (not JSON: 0, 503 and the parse error) and loads the list.
ListLoadResult ReloadPlugsJSONStr(std::string_view text);
// The value itself when it is an array, else its member "list" (an array, or an object whose
// member values are the entries). No list: 0, 20000, "无法找到列表". The walk stops at the first
// entry that fails; the entries before it stay loaded.
ListLoadResult ReloadPlgFromJSONList(const foundation::SuperValue& value);
// An array: the same walk, giving no object; anything else: one entry.
EntryLoadResult ReloadPlgFromJSON(const foundation::SuperValue& value);
// Creates, reconfigures, replaces or releases the plug-in of one entry.
EntryLoadResult PlgCheckReloadFromJSON(const foundation::SuperValue& entry);
// Loads a plug-in list file ("没有指定配置文件" for an empty name). A file whose load is already
// under way is refused with kCodeListInLoad.
foundation::Status CheckReloadPlgFormFile(const std::string& file_name);
// Loads the start-up configuration file (GetStartupConfigFile, else a lone argument naming an
// existing file).
foundation::Status CheckReloadPlugFromJSONFile();

// Appends the change records of one plug-in (all for an empty id), oldest first, to a JSON
// array and gives how many. Configurations show in full only with the debug switch at 1, and
// never with the values of secret members.
int GetPlgChangedData(foundation::SuperValue& array, std::string_view id);
// A copy of a configuration fit for logs and pages: the values of members whose names say they
// are secret ("pass", "token", "key"... as parts of a name, any case) become "****", and the
// credentials of channel commands and URLs in texts "***", at any depth. The value itself is
// untouched.
foundation::SuperValue MaskSecrets(const foundation::SuperValue& conf);

// --- Lookups ---------------------------------------------------------------------------------
// The object the holder of the id keeps; none without holder or object.
runtime::ObjectPtr FindPluginByID(std::string_view id);
// The hub an object gives (IGetSubscriber), else the object itself when it is a hub.
std::shared_ptr<runtime::SubscribeCenter> GetSubscribeFromVal(const runtime::ObjectPtr& value);
// 1 for no object; GetReleaseFlag() when offered (IPlugUtils); else -1.
int PlugIsReleased(const runtime::Object* value);

// --- Placeholders ----------------------------------------------------------------------------
// "$appuuid$", "$approot$", "$appname$", "$configfile$", "$cmd-addr$", "$buildtime$", then the
// time fields ("#yyyy#"...) of the current local time. Variables are read at each call.
std::string ReplacePlaceholderForFileName(std::string_view text);
// A text made of a configured one after the load, by a fill of its maker's own (the fields of a
// client's file name, a URL's "$mp$", the time): fill(text). A text holding secrets a filler put
// in (recorded, as filled or as made) has the text made recorded too, its shown form filled the
// same way, so that it shows them masked as the text did. Every fill after the load goes through
// here.
std::string FillMadeText(std::string_view text,
                         const std::function<std::string(std::string)>& fill);
// A field such a fill puts in: every `from` becomes `to`.
struct MadeField {
  std::string_view from, to;
};
// FillMadeText filling the fields in turn.
std::string FillMadeText(std::string_view text, std::initializer_list<MadeField> fields);
// Every "$appuuid$" by the application id; nothing else.
std::string ReplacePlaceholder(std::string_view text);
// The application variable "startup.config-file" as text when set, else the default name.
std::string GetStartupConfigFile();

// --- Process arguments -----------------------------------------------------------------------
// The process arguments, program path first, as the system started the process.
std::vector<std::string> ProcessArgs();
// Parses the process arguments after the program path with a private quiet option set named
// "flag-parse", on which define puts the options it wants: unknown or faulty options are
// passed over, so the program entry's own options never disturb it.
foundation::Status TryFlagParse(const std::function<void(foundation::FlagSet&)>& define);

}  // namespace plugin
