/*
 * Builds plug-in entries from a text file of mount points and hands them to the plug-in loader. A
 * configuration notice reaches ReloadConf, which has BuildList read the file and call AddLine for
 * each line that is not blank; the finished array is then loaded in one call. A line gives a
 * source entry made from the configured template, then a raw and an observation file entry where a
 * file-name pattern is set and usable. The settings are gathered once per configuration into a
 * Settings record that AddLine only reads, so nothing is kept from one configuration to the next.
 */
#include "ntrip/plg_caster_copy.h"

#include <array>
#include <utility>
#include <vector>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "plugin/plug_creator.h"
#include "plugin/plug_loader.h"
#include "runtime/logger.h"

namespace ntrip {
namespace {

constexpr std::string_view kBadConf = "非法的JSON配置";
constexpr std::string_view kNoTempl = "未指定src-templ参数";
constexpr std::string_view kUnsafeMp = "挂载点[%s]含有路径字符, 不写入文件[%s]";
constexpr std::string_view kRawTempl =
    R"({"id":"$id$","type":"gnss.rtcm.rawfile","conf":{"input":{"id":"$local$","topic":"$mp$"},)"
    R"("filename":"$filename$","write-cache-size":"$write-cache-size$"}})";
// The two numbers stand unquoted here, so what fills them must be the text of a number; both come
// from std::to_string. The raw template quotes its cache size because that is free text such as
// "512K".
constexpr std::string_view kObsTempl =
    R"({"id":"$id$","type":"gnss.rtcm.rinex.v3.obs.file","conf":{"input":{"id":"$local$",)"
    R"("topic":"$mp$"},"filename":"$filename$","write-epoch-num":$write-epoch-num$,)"
    R"("fixInterval":$fixInterval$}})";
// Compared with the whole second field, case included and without trimming: "yes" switches a mount
// point on, "Yes" leaves it off.
constexpr std::array<std::string_view, 6> kEnabledWords = {"true", "TRUE", "1", "YES", "yes", "是"};

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps over the inserted text, so a value that holds its own placeholder is not filled again
    // and the loop ends.
    pos += to.size();
  }
  return s;
}

// The text as the inside of a JSON string.
std::string Esc(std::string_view text) {
  std::string out;
  foundation::AppendJsonEscaped(out, text);
  return out;
}

// A template's compact JSON text with every "$mp$" in its strings (member names too, the only
// places it can stand) filled with the mount point, each string through the one filler: a
// string that holds a filled secret keeps it masked wherever what is made of it is shown.
std::string FillTemplateStrings(std::string_view json, std::string_view mp) {
  std::string out;
  std::size_t copied = 0;
  foundation::ForEachJsonString(json, [&](std::size_t open, std::size_t close) {
    const std::string_view literal = json.substr(open, close + 1 - open);
    // A string without the placeholder is not touched: `copied` stays behind, and the next append
    // takes it over byte for byte.
    if (literal.find("$mp$") == std::string_view::npos) return;
    if (auto text = foundation::NewSVFromBuf(literal); text && text->IsString()) {
      out.append(json.substr(copied, open - copied)).append(1, '"');
      foundation::AppendJsonEscaped(out, plugin::FillMadeText(text->String(), {{"$mp$", mp}}));
      out += '"';
      // Everything before this index is already in `out`; the closing quote was written anew
      // above, so copying resumes after the old one.
      copied = close + 1;
    }
  });
  out.append(json.substr(copied));
  return out;
}

std::string_view Trim(std::string_view s, std::string_view set) {
  const std::size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(set);
  // Both ends are inclusive, hence the 1: for "  MP1 " b is 2 and e is 4, giving 3 characters.
  return s.substr(b, e - b + 1);
}

// A mount point that would lead a file name out of its folder.
bool UnsafeForFileName(std::string_view mp) {
  return mp.find('/') != std::string_view::npos || mp.find('\\') != std::string_view::npos ||
         mp.find("..") != std::string_view::npos;
}

foundation::SuperValue ParseEntry(const std::string& text) {
  foundation::SuperValue v = foundation::NewSVObject();
  // A text that is not JSON stays an empty entry, which the loader refuses on its own.
  (void)v.JsonParserFromByte(text);
  return v;
}

struct Settings {
  std::string id, src_templ, rawfile, obsfile, obsinterval, local, raw_cache;
  std::int64_t obs_epochs = 5;
};

// Appends the entries of one line, "mountpoint[,enabled[,nmea]]", to the list. Duplicates are not
// looked for: a mount point listed twice gives file entries with the same ids twice.
void AddLine(const Settings& s, std::string_view line, foundation::SuperValue& list) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = line.find(',', pos);
    fields.push_back(
        line.substr(pos, comma == std::string_view::npos ? line.size() - pos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  const std::string mp(Trim(fields[0], " \t\r\n"));
  if (mp.empty()) return;
  bool enabled = true;
  // A line with the mount point alone is enabled. Once there is a comma the second field decides,
  // so "MP1," is switched off.
  if (fields.size() >= 2) {
    enabled = false;
    for (auto w : kEnabledWords) enabled |= fields[1] == w;
  }

  // Parsed afresh for each line, so the changes below stay in this line's entry and do not reach
  // the template.
  foundation::SuperValue src = ParseEntry(FillTemplateStrings(s.src_templ, mp));
  if (const std::string id = src.StringByName("id", ""); !id.empty()) {
    src.SetKeyString("id", plugin::FillMadeText(plugin::ReplacePlaceholderForFileName(id),
                                                {{"$plugid$", s.id}}));
  } else {
    // For plug-in "c1" and mount point "MP1" this gives "c1_src_MP1".
    src.SetKeyString("id", foundation::Sprintf("%s_src_%s", s.id, mp));
  }
  if (!enabled) {
    src.SetKeyString("type", "NONE");
  } else {
    // The settings below need an object to go into, so a missing conf, or one of another kind, is
    // replaced first.
    if (!src.ValueByName("conf").IsObject()) src.SetKeyValue("conf", foundation::NewSVObject());
    foundation::SuperValue conf = src.ValueByName("conf");
    conf.SetKeyString("mountpoint", mp);
    if (fields.size() >= 3) conf.SetKeyString("nmea", fields[2]);
    // An output written in the template wins; only without one is the source sent to the local
    // plug-in.
    if (!conf.Exists("output")) {
      foundation::SuperValue out = foundation::NewSVObject();
      out.SetKeyString("id", s.local);
      out.SetKeyString("topic", mp);
      conf.SetKeyValue("output", out);
    }
  }
  list.ArrayAppendValue(foundation::Var(src));

  // The fields of an entry's template, filled in this order over its whole text; the file-name
  // pattern is filled by the same fields through the one filler, so that a name holding a
  // filled secret keeps it masked where it is shown.
  const auto file_entry = [&](const std::string& pattern, std::string_view templ,
                              std::string_view kind) -> bool {
    if (pattern.empty()) return false;
    // Only a pattern that uses the mount point is refused. The source entry is already in the list
    // by now and stays there.
    if (pattern.find("$mp$") != std::string::npos && UnsafeForFileName(mp)) {
      runtime::Log()->WarnTypef(s.id, kUnsafeMp, mp, pattern);
      return false;
    }
    // The kind keeps the two file entries of a mount point apart: "c1_raw_MP1" and "c1_obs_MP1".
    const std::string id = foundation::Sprintf("%s_%s_%s", s.id, kind, mp);
    const std::string epochs = std::to_string(s.obs_epochs);
    // The order matters: a value put in early is searched again for the fields after it. "$id$"
    // comes last, so the id's own text is not searched again.
    const std::vector<plugin::MadeField> made_fields =
        kind == "raw" ? std::vector<plugin::MadeField>{{"$mp$", mp},
                                                       {"$local$", s.local},
                                                       {"$write-cache-size$", s.raw_cache},
                                                       {"$id$", id}}
                      : std::vector<plugin::MadeField>{{"$mp$", mp},
                                                       {"$fixInterval$", s.obsinterval},
                                                       {"$write-epoch-num$", epochs},
                                                       {"$local$", s.local},
                                                       {"$id$", id}};
    // `escaped` is for template text, which is JSON already. The file-name pattern is filled plain
    // and escaped once as a whole; escaping its fields too would double each backslash.
    const auto fill = [&](std::string text, bool escaped) {
      for (const plugin::MadeField& f : made_fields) {
        text = ReplaceAll(std::move(text), f.from, escaped ? Esc(f.to) : std::string(f.to));
      }
      return text;
    };
    // "$filename$" stands once in the template, between quotes, so no field spans its ends.
    const std::size_t at = templ.find("$filename$");
    const std::string name =
        plugin::FillMadeText(pattern, [&](std::string text) { return fill(std::move(text), false); });
    // The template is filled in two parts around the name, so the finished name is not searched
    // for placeholders a second time.
    foundation::SuperValue e =
        ParseEntry(fill(std::string(templ.substr(0, at)), true) + Esc(name) +
                   fill(std::string(templ.substr(at + std::string_view("$filename$").size())), true));
    // The id stays the one the enabled entry has, so that "NONE" applies to the same plug-in.
    if (!enabled) e.SetKeyString("type", "NONE");
    list.ArrayAppendValue(foundation::Var(e));
    return true;
  };
  (void)file_entry(s.rawfile, kRawTempl, "raw");
  (void)file_entry(s.obsfile, kObsTempl, "obs");
}

}  // namespace

// Three outcomes: a nil value when no list file is configured, an error when the template is
// missing or the file cannot be read, otherwise an array, which is empty if no line names a mount
// point.
foundation::Result<foundation::SuperValue> ProjGnssCasterCopy::BuildList(
    const foundation::SuperValue& conf) {
  const std::string mpfile = conf.StringByName("mpfile", "");
  if (mpfile.empty()) return foundation::SuperValue();
  const std::string path = plugin::ReplacePlaceholderForFileName(mpfile);
  const foundation::SuperValue templ = conf.ValueByName("src-templ");
  if (templ.IsNil()) return foundation::Fail(std::string(kNoTempl));
  Settings s;
  s.id = PlugId();
  // Kept as text because the placeholders are filled in the text before it is parsed.
  s.src_templ = templ.AsJSONBytes(true);
  s.rawfile = conf.StringByName("rawfile", "");
  s.obsfile = conf.StringByName("obsfile", "");
  // A number only: it goes into the entry unquoted.
  s.obsinterval = std::to_string(conf.AsInt64("obsinterval", 0));
  s.local = conf.StringByName("local", "");
  s.raw_cache = conf.StringByName("raw-write-cache-size", "512K");
  s.obs_epochs = conf.AsInt64("obs-write-epoch-num", 5);
  foundation::SuperValue list = foundation::NewSVArray();
  const foundation::IOResult r = foundation::ReadFileLine(path, [&](int, std::string_view line) {
    const std::string_view t = Trim(line, " \t\r\n");
    if (!t.empty()) AddLine(s, t, list);
    return true;
  });
  // A failed read discards the entries gathered so far, so a partly read file is not loaded.
  if (!r.ok()) return foundation::Fail(r.status.error());
  return list;
}

foundation::Status ProjGnssCasterCopy::ReloadConf(const foundation::SuperValue& conf) {
  auto list = BuildList(conf);
  if (!list) return foundation::Fail(list.error());
  // No list file is configured: this counts as success, and the loader is not called.
  if (list->IsNil()) return {};
  // The entries carry the mirrored casters' passwords.
  runtime::Log()->DebugTypef(PlugId(), "%s", plugin::MaskSecrets(*list).AsJSONBytes(true));
  const plugin::ListLoadResult loaded = plugin::ReloadPlgFromJSONList(*list);
  return loaded.err;
}

runtime::NotifyResult ProjGnssCasterCopy::OnObjectNotify(const std::any&, int op,
                                                         const std::any& conf) {
  if (op == runtime::kNotifyRelease) {
    // The plug-ins it loaded stay.
    SetReleaseFlag(1);
    return runtime::NotifyValue{};
  }
  if (op != runtime::kNotifyConfig) return runtime::NotifyValue{};
  // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
  // payload becomes an error result.
  const auto* sv = std::any_cast<foundation::SuperValue>(&conf);
  if (sv == nullptr) return foundation::Fail(std::string(kBadConf));
  if (auto st = ReloadConf(*sv); !st) return foundation::Fail(st.error());
  return runtime::NotifyValue{};
}

foundation::Result<runtime::ObjectOwner> CreateProjGnssCasterCopyFunc(runtime::CreateArgs args) {
  return plugin::NewPlugWithId<ProjGnssCasterCopy>(args);
}

}  // namespace ntrip
