#pragma once
// Runs an outside calculator program straight from its path and an argument list, never through
// a command interpreter, so no argument is ever read as shell syntax. Its standard output is
// discarded, its standard error goes to ours; the caller waits for its end up to a time limit,
// after which the program and everything it started are killed.
//
// Thread-safe: each call owns its child process; the calling thread blocks until the end.
#include <chrono>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace analysis {

// Calculators get this long unless their service is configured otherwise.
inline constexpr std::chrono::seconds kDefaultRunLimit{30};

// Success when the program ran and exited with status 0. Errors: the start failure, "exit
// status N", "signal: NAME" and, past the limit, "运行超时(N秒), 已终止".
[[nodiscard]] foundation::Status RunProgram(const std::string& path,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit);

// The program and its arguments joined by blanks, for logs and status pages.
std::string CommandText(const std::string& path, const std::vector<std::string>& args);

}  // namespace analysis
