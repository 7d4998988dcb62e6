#include "analysis/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/child_process.h"
#include "foundation/gofmt.h"

extern char** environ;

namespace analysis {
namespace {

// A pid file descriptor lets the wait sleep in poll with a deadline instead of spinning.
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

foundation::Status ExitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return foundation::Fail(foundation::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return foundation::Fail(foundation::Sprintf("signal: %s", ::strsignal(WTERMSIG(status))));
  }
  return foundation::Fail(std::string("unknown exit"));
}

}  // namespace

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
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of the service beyond the standard streams: an inherited socket would outlive its
  // connection's close for as long as the program runs, a listening one its server's stop.
  ::posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  ::posix_spawnattr_init(&attr);
  // Its own process group, so a time-out also ends whatever the program started.
  // A broken pipe or a file past its limit ends it as it ends any program, though the host
  // ignores the signal.
  sigset_t by_default;
  sigemptyset(&by_default);
  for (const int signal : foundation::kIgnoredByTheHostOnly) sigaddset(&by_default, signal);
  ::posix_spawnattr_setsigdefault(&attr, &by_default);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return foundation::Fail(foundation::Sprintf("fork/exec %s: %s", path, std::strerror(rc)));
  }

  const int fd = PidFd(pid);
  bool timed_out = false;
  bool cancelled = false;
  if (fd >= 0) {
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      const int n = ::poll(p, 2, static_cast<int>(left.count()));
      if (n > 0 && p[0].revents != 0) break;
      if (n > 0) {
        cancelled = true;
        break;
      }
      if (n < 0 && errno != EINTR) break;
    }
    ::close(fd);
  } else {
    // No pid descriptors on this kernel: poll the child's state with a short nap.
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        timed_out = true;
        break;
      }
      if (cancel != nullptr && cancel->Cancelled()) {
        cancelled = true;
        break;
      }
      ::usleep(10000);
    }
    if (!timed_out && !cancelled) return ExitStatus(status);
  }
  if (timed_out || cancelled) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (cancelled) return foundation::Fail(std::string(kRunCancelled));
  if (timed_out) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return foundation::Fail(foundation::Sprintf("运行超时(%d秒), 已终止", secs));
  }
  return ExitStatus(status);
}

}  // namespace analysis
