#pragma once
// Caps the size of the files this process writes, for tests of writes cut short: a write that
// crosses the cap stores the bytes up to it and returns their count, the next one fails with
// EFBIG (SIGXFSZ is ignored meanwhile). Restores the limit and the signal on destruction.
// Process-wide: use it only while no other thread of the test writes files.
#include <sys/resource.h>

#include <csignal>

namespace test_support {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    Set(bytes);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Moves the cap; at most the limit in force before.
  void Set(rlim_t bytes) {
    const rlimit lim{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace test_support
