#pragma once
// Runs an outside calculator program straight from its path and an argument list, never through
// a command interpreter, so no argument is ever read as shell syntax. Its standard output is
// discarded, its standard error goes to ours; the caller waits for its end up to a time limit,
// after which the program and everything it started are killed.
//
// Thread-safe: each call owns its child process; the calling thread blocks until the end, the
// limit or a cancel.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace analysis {

// Calculators get this long unless their service is configured otherwise.
inline constexpr std::chrono::seconds kDefaultRunLimit{30};

// Ends a run early from another thread, when nobody waits for its result any more. Shared by
// the run and whoever cancels it; a cancel before the run starts ends it at once.
class RunCancel {
 public:
  RunCancel();
  ~RunCancel();
  RunCancel(const RunCancel&) = delete;
  RunCancel& operator=(const RunCancel&) = delete;
  void Cancel();
  bool Cancelled() const;
  int fd() const { return fd_; }  // readable once cancelled

 private:
  int fd_;
};

inline constexpr std::string_view kRunCancelled = "已取消, 已终止";

// Success when the program ran and exited with status 0. Errors: the start failure, "exit
// status N", "signal: NAME", past the limit "运行超时(N秒), 已终止" and, once cancel was
// cancelled, kRunCancelled.
[[nodiscard]] foundation::Status RunProgram(const std::string& path,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit,
                                            const RunCancel* cancel = nullptr);

// The program and its arguments joined by blanks, for logs and status pages.
std::string CommandText(const std::string& path, const std::vector<std::string>& args);

}  // namespace analysis
