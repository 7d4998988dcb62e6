/*
 * Picks a navigation file for a request time, first by a name made from a pattern, then from a
 * plug-in. PickNavFile turns to the NavCache only when the pattern gives no existing file and a
 * plug-in id is set. The cache keeps one file name and the time it was learned, both under its
 * mutex.
 */
#include "analysis/nav_file_pick.h"

#include <chrono>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "plugin/plug_loader.h"
#include "rinex/plg_nav_file.h"

namespace analysis {

std::string NavFileFromPattern(const std::string& pattern, const foundation::Time& t) {
  if (pattern.empty()) return {};
  std::string file = foundation::ParseTimeFmt(pattern, t);
  if (!foundation::FileIsExists(file)) {
    // The whole time moves, not just the hour: 01:20 on 1 March looks for 23:20 on the last day of
    // February.
    file = foundation::ParseTimeFmt(pattern, t.Add(-std::chrono::hours(2)));
  }
  return file;
}

bool NavCache::Check(const std::string& plug_id, std::string& file, std::string* warning) {
  const foundation::Time now = foundation::Now();
  {
    // The lock ends with this block, so the plug-in is asked without it and readers of the cache
    // do not wait for that call.
    std::lock_guard lk(mu_);
    if (!lastWriteCacheT.IsZero() &&
        now.Sub(lastWriteCacheT) < std::chrono::seconds(kReuseSecs) &&
        foundation::FileIsExists(currentCacheFile)) {
      file = currentCacheFile;
      return true;
    }
  }
  if (plug_id.empty()) return false;
  const runtime::ObjectPtr plug = plugin::FindPluginByID(plug_id);
  if (!plug) {
    if (warning != nullptr) {
      *warning = foundation::Sprintf("[%s]找不到对应的星历存储插件[%s]",
                                     foundation::DateTimeString(now), plug_id);
    }
    return false;
  }
  auto* nav = dynamic_cast<rinex::ProjGNSSRTCMRinexV3EphFilePlug*>(plug.get());
  if (nav == nullptr) return false;
  const std::string latest = nav->CheckGetLatestFile();
  std::lock_guard lk(mu_);
  if (!latest.empty() && foundation::FileIsExists(latest)) {
    currentCacheFile = latest;
    lastWriteCacheT = now;
  }
  // Without an existing new file this is the name remembered earlier, or "" if there was none; the
  // result is true all the same.
  file = currentCacheFile;
  return true;
}

std::string NavCache::CurrentFile() const {
  std::lock_guard lk(mu_);
  return currentCacheFile;
}

foundation::Time NavCache::LastWriteT() const {
  std::lock_guard lk(mu_);
  return lastWriteCacheT;
}

std::string PickNavFile(const std::string& pattern, const std::string& plug_id, NavCache& cache,
                        const foundation::Time& t, std::string* warning) {
  std::string file = NavFileFromPattern(pattern, t);
  if ((file.empty() || !foundation::FileIsExists(file)) && !plug_id.empty()) {
    std::string cached;
    if (cache.Check(plug_id, cached, warning)) file = cached;
  }
  return file;
}

}  // namespace analysis
