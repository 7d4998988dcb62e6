#include "analysis/program_runner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "foundation/child_process.h"
#include "foundation/gofmt.h"

namespace analysis {

RunCancel::RunCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunCancel::~RunCancel() {
  if (fd_ >= 0) ::close(fd_);
}

void RunCancel::Cancel() {
  const std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

bool RunCancel::Cancelled() const {
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && ::poll(&p, 1, 0) > 0;
}

std::string CommandText(const std::string& path, const std::vector<std::string>& args) {
  std::string out = path;
  for (const auto& a : args) out += " " + a;
  return out;
}

foundation::Status RunProgram(const std::string& path, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit, const RunCancel* cancel) {
  // Started as every command is: nothing of the service but its error stream reaches the
  // program, which starts with a program's own signals, in a group of its own that a time-out
  // or a cancel ends with whatever it started, and that ends with the service. A bare name is
  // the file in the working folder, as it always was, not one found on PATH.
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path.find('/') == std::string::npos ? "./" + path : path);
  argv.insert(argv.end(), args.begin(), args.end());
  foundation::ChildIO io;
  io.err = STDERR_FILENO;
  auto child = foundation::StartChild(argv, io);
  if (!child) return foundation::Fail(child.error());
  const foundation::Status st = child->Wait(limit, cancel != nullptr ? cancel->fd() : -1);
  if (child->stopped()) return foundation::Fail(std::string(kRunCancelled));
  if (child->ended_at_limit()) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return foundation::Fail(foundation::Sprintf("运行超时(%d秒), 已终止", secs));
  }
  return st;
}

}  // namespace analysis
