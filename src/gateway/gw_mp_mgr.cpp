/*
 * Keeps the mount-point records, finds the handler plug-in behind a mount point and builds the
 * source-table text. Configuration comes in through ReloadConf, which merges records under the
 * lock and clears the cached table. Lookups copy the ids and weak references under that lock,
 * resolve the plug-in with the lock released, then take it again to store what they found. Because
 * a reload can slip in between, the result is stored only if the configured id is still the one
 * that was looked up.
 */
#include "gateway/gw_mp_mgr.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "plugin/capabilities.h"
#include "plugin/plug_loader.h"

namespace gateway {
namespace {

// The %d is the twelfth field, the same one NmeaFieldOf reads, so generated and configured lines
// agree on where the nmea flag sits.
constexpr std::string_view kDefaultLine =
    "STR;%s;%s;UNKOWN;UNKOWN;0;UNKOWN;misc;CHN;0;0;%d;1;;none;%s;N;0;;;\r\n";
// The NMEA field of a source-table line (the twelfth, counted from 1).
constexpr std::size_t kNmeaField = 11;

// The twelfth ";" field of a line as a decimal integer: nothing for a shorter line, 0 when the
// field is not a number.
std::optional<std::int64_t> NmeaFieldOf(std::string_view line) {
  std::size_t field = 0, start = 0;
  while (field < kNmeaField) {
    const std::size_t semi = line.find(';', start);
    if (semi == std::string_view::npos) return std::nullopt;
    start = semi + 1;
    ++field;
  }
  // When no ";" follows, the subtraction gives a huge length and substr cuts it to the end of the
  // line, so a twelfth field that ends the line is read too.
  const std::string_view text = line.substr(start, line.find(';', start) - start);
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole field must be digits with an optional minus: "1" gives 1, while "1a", " 1", an empty
  // field and an overflowing number give 0.
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // Stepping past the inserted text keeps an id that itself contains the pattern from being
  // replaced again without end. The pattern must not be empty.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

NtripCasterMPMgr::NtripCasterMPMgr()
    : NtripCasterMPMgr([](std::string_view id) { return plugin::FindPluginByID(id); }) {}

NtripCasterMPMgr::NtripCasterMPMgr(Finder finder) : finder_(std::move(finder)) {}

void NtripCasterMPMgr::ReloadConf(const foundation::SuperValue& conf) {
  if (conf.IsNil()) return;
  if (conf.IsArray()) {
    LoadList(conf);
    return;
  }
  if (!conf.IsObject()) return;
  if (conf.Exists("default-mp-plugin")) {
    const std::string id = conf.StringByName("default-mp-plugin", "");
    bool changed = false;
    {
      std::lock_guard lk(mu_);
      if (id != defaultMpProcessorId_) {
        defaultMpProcessorId_ = id;
        defaultMpProcessor_.reset();
        changed = true;
      }
    }
    // Looks the new default up at once. The empty mount point skips the records, and the call must
    // come after the lock is released, since GetMpPlugin takes it again.
    if (changed) (void)GetMpPlugin(std::string());
  }
  LoadList(conf.ValueByName("list"));
}

void NtripCasterMPMgr::LoadList(const foundation::SuperValue& list) {
  // An absent or empty list changes nothing: the records stay and the cached table stays valid.
  if (list.IsNil() || list.Count() == 0) return;
  std::lock_guard lk(mu_);
  for (std::int64_t i = 0; i < list.Count(); ++i) {
    const foundation::SuperValue e = list.ValueByIndex(i);
    const std::string id = e.StringByName("id", "");
    auto [it, made] = mplst_.try_emplace(id);
    MpRecConf& rec = it->second;
    if (made) rec.id = id;
    if (e.Exists("show")) rec.showflag = e.AsInt64("show", 1);
    if (e.Exists("srcText")) {
      rec.srcText = e.StringByName("srcText", "");
      if (!rec.srcText.empty()) {
        if (auto f = NmeaFieldOf(rec.srcText)) rec.nmeaFlag = *f;
      }
    }
    // Read after srcText so that an explicit "nmea" wins: a line whose twelfth field is 0 together
    // with "nmea" 1 ends up as 1.
    if (e.Exists("nmea")) rec.nmeaFlag = e.AsInt64("nmea", 1);
    if (e.Exists("mp-plugin")) {
      const std::string pid = e.StringByName("mp-plugin", "");
      if (pid != rec.mpPluginID) {
        rec.mpPluginID = pid;
        // Without this the handler found under the old id would go on serving while it lives.
        rec.mpPlugin.reset();
      }
    }
    if (e.Exists("sn")) rec.sn = e.AsInt64("sn", 999);
  }
  srcTable_.clear();
}

CasterGwMpPtr NtripCasterMPMgr::Resolve(std::weak_ptr<runtime::Object>& held,
                                        const std::string& id) {
  runtime::ObjectPtr obj;
  {
    std::lock_guard lk(mu_);
    obj = held.lock();
  }
  if (obj) {
    const plugin::Capabilities caps = plugin::Discover(obj.get());
    // A released plug-in may still be kept alive by some holder, so a successful lock() is not
    // enough; dropping it here leads to a fresh lookup.
    if (caps.is_release != nullptr && caps.is_release->IsRelease()) obj.reset();
  }
  if (!obj) {
    if (id.empty()) return nullptr;
    obj = finder_(id);
    if (!obj) return nullptr;
    const plugin::Capabilities caps = plugin::Discover(obj.get());
    if (caps.is_release != nullptr && caps.is_release->IsRelease()) return nullptr;
  }
  auto* mp = dynamic_cast<ICasterGwMp*>(obj.get());
  if (mp == nullptr) return nullptr;
  {
    std::lock_guard lk(mu_);
    held = obj;
  }
  // Shares ownership of the whole plug-in object while pointing at its handler interface, so the
  // handler lives as long as the caller keeps the result.
  return CasterGwMpPtr(obj, mp);
}

CasterGwMpPtr NtripCasterMPMgr::GetMpPlugin(const std::string& mountpoint) {
  std::string pid, def_id;
  std::weak_ptr<runtime::Object> held, def_held;
  {
    std::lock_guard lk(mu_);
    if (auto it = mplst_.find(mountpoint); it != mplst_.end() && !mountpoint.empty()) {
      pid = it->second.mpPluginID;
      held = it->second.mpPlugin;
    }
    def_id = defaultMpProcessorId_;
    def_held = defaultMpProcessor_;
  }
  if (!pid.empty()) {
    // A handler id that cannot be resolved is not an error: the call falls through to the default
    // handler.
    if (auto mp = Resolve(held, pid)) {
      std::lock_guard lk(mu_);
      if (auto it = mplst_.find(mountpoint); it != mplst_.end() && it->second.mpPluginID == pid) {
        it->second.mpPlugin = held;
      }
      return mp;
    }
  }
  auto mp = Resolve(def_held, def_id);
  std::lock_guard lk(mu_);
  // A failed lookup stores an empty reference, so the next call searches by id again.
  if (defaultMpProcessorId_ == def_id) defaultMpProcessor_ = mp ? def_held : std::weak_ptr<runtime::Object>();
  return mp;
}

int NtripCasterMPMgr::IsNMEA(const std::string& mountpoint) const {
  std::lock_guard lk(mu_);
  auto it = mplst_.find(mountpoint);
  if (it == mplst_.end()) return -1;
  return it->second.nmeaFlag == 1 ? 1 : 0;
}

std::string NtripCasterMPMgr::GetSourceTableText() {
  std::lock_guard lk(mu_);
  // An empty text doubles as the "not built" mark, so a table without shown records is built again
  // at each call.
  if (!srcTable_.empty()) return srcTable_;
  std::vector<const MpRecConf*> recs;
  recs.reserve(mplst_.size());
  for (const auto& [id, rec] : mplst_) recs.push_back(&rec);
  std::sort(recs.begin(), recs.end(), [](const MpRecConf* a, const MpRecConf* b) {
    return a->sn != b->sn ? a->sn < b->sn : a->id < b->id;
  });
  std::string out;
  for (const MpRecConf* r : recs) {
    if (r->showflag != 1) continue;
    if (r->srcText.empty()) {
      out += foundation::Sprintf(kDefaultLine, r->id, r->id, r->nmeaFlag, "B");
    } else {
      out += ReplaceAll(r->srcText, "$id$", r->id);
      out += "\r\n";
    }
  }
  srcTable_ = out;
  return out;
}

std::string NtripCasterMPMgr::DefaultMpPluginId() const {
  std::lock_guard lk(mu_);
  return defaultMpProcessorId_;
}

}  // namespace gateway
