#pragma once
// Sets the process's local zone (TZ) for one test and puts the earlier one back after it, so
// that a test about daylight-saving changes sees them whatever zone the run is in. A zone name
// needs the zone database; a POSIX rule text ("CET-1CEST,M3.5.0,M10.5.0/3") does not.
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace test_support {

class ScopedLocalZone {
 public:
  explicit ScopedLocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedLocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedLocalZone(const ScopedLocalZone&) = delete;
  ScopedLocalZone& operator=(const ScopedLocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Central Europe's rule, written out: clocks go from 02:00 to 03:00 on the last Sunday of March
// and from 03:00 back to 02:00 on the last Sunday of October.
inline constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace test_support
