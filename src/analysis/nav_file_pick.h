#pragma once
// Finding the RINEX navigation file of a request: a time-named file first (the hour of the
// request, else two hours before it, as navigation files are written with a delay), else the
// newest file of a navigation-file plug-in, remembered for half an hour. Both computation
// services use it; each keeps its own NavCache under its own lock.
#include <mutex>
#include <string>

#include "foundation/time_text.h"

namespace analysis {

// The pattern filled from t; when that file is missing, the pattern filled from t - 2 h
// (whether it exists or not). "" for an empty pattern.
std::string NavFileFromPattern(const std::string& pattern, const foundation::Time& t);

// The newest file of a navigation-file plug-in, asked at most every 30 minutes while the file
// stays. Thread-safe.
class NavCache {
 public:
  static constexpr std::int64_t kReuseSecs = 1800;
  // The remembered file, else the plug-in's newest one (its write cache written out first).
  // false when there is no plug-in id, no such plug-in, or it is no navigation-file plug-in.
  // warning is set when the plug-in cannot be found.
  bool Check(const std::string& plug_id, std::string& file, std::string* warning);
  std::string CurrentFile() const;
  foundation::Time LastWriteT() const;

 private:
  mutable std::mutex mu_;
  std::string currentCacheFile;
  foundation::Time lastWriteCacheT;
};

// The navigation file of a request: NavFileFromPattern, else the plug-in's file through cache;
// the name tried is returned even when it does not exist.
std::string PickNavFile(const std::string& pattern, const std::string& plug_id, NavCache& cache,
                        const foundation::Time& t, std::string* warning);

}  // namespace analysis
