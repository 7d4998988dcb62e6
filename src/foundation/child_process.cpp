#include "foundation/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/time_text.h"

extern char** environ;

namespace foundation {

// One run's process group, led by its keeper. The keeper writes its own id, then the command's
// wait status, into the report pipe and holds that pipe's write end until it ends: an end of
// file says the keeper, and so the group id, is gone.
struct ChildGroup {
  pid_t pgid = -1;
  int report = -1;  // read end of the report pipe
  std::atomic<bool> ended_by_owner{false};

  ChildGroup() = default;
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  ~ChildGroup() {
    if (report >= 0) ::close(report);
  }

  // While the keeper lives the group id cannot name another process's group.
  bool KeeperLives() const {
    pollfd p{report, 0, 0};
    return ::poll(&p, 1, 0) == 0 || (p.revents & (POLLHUP | POLLERR)) == 0;
  }
  void End() {
    if (KeeperLives()) ::kill(-pgid, SIGKILL);
  }
};

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

Error WaitError(int status) {
  if (WIFEXITED(status)) return Error{Sprintf("exit status %d", WEXITSTATUS(status)), 0};
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return Error{Sprintf("signal: %s", name ? name : "unknown"), 0};
  }
  return Error{"exit status unknown", 0};
}

// The read end of a pipe whose write end only this process holds (close-on-exec, and closed by
// every keeper): it reads as ended once this process is gone, however it went. Made again in a
// forked copy of this process, which must not keep its parent's keepers alive.
int LifeLine() {
  static std::mutex mu;
  static pid_t owner = -1;
  static int ends[2] = {-1, -1};
  std::lock_guard lk(mu);
  if (owner != ::getpid()) {
    if (ends[0] >= 0) ::close(ends[0]);
    if (ends[1] >= 0) ::close(ends[1]);
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ends[0] = ends[1] = -1;
      return -1;
    }
    owner = ::getpid();
  }
  return ends[0];
}

bool ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// What a keeper needs, all made before the fork: between fork and exec only system calls run,
// as another thread may have held any lock at the fork.
struct KeeperPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int life;
  int report;      // write end
  int exec_error;  // write end, close-on-exec: an end of file says the program runs
  int stdio[3];    // -1: keep this process's own
  int fd_limit;
};

// Descriptors in the keeper: 0-2 the command's streams, then these.
constexpr int kLifeFd = 3;
constexpr int kReportFd = 4;
constexpr int kExecErrorFd = 5;
constexpr int kFirstFree = 6;
// Copies above every target while the targets are set up.
constexpr int kHighFd = 16;

// A forked copy of this process makes system calls only, by the system call itself, never
// through the C library's functions: a checking runtime wraps those with work of its own. That
// work takes the runtime's locks, which another thread may have held at the fork, so the copy
// would wait for ever; and it checks the copy's descriptors against the threads of this
// process, which the copy does not have: a descriptor another thread made, taken over as one of
// the keeper's own, reads as a race, and the runtime ends the keeper before it starts the run.
namespace sys {

long Call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}
int Dup2(int from, int to, int flags = 0) {
  return static_cast<int>(Call(SYS_dup3, from, to, flags));
}
int DupAbove(int fd, int lowest) {
  return static_cast<int>(Call(SYS_fcntl, fd, F_DUPFD_CLOEXEC, lowest));
}
void Close(int fd) { Call(SYS_close, fd); }
ssize_t Write(int fd, const void* buf, std::size_t n) {
  return Call(SYS_write, fd, reinterpret_cast<long>(buf), static_cast<long>(n));
}
ssize_t Read(int fd, void* buf, std::size_t n) {
  return Call(SYS_read, fd, reinterpret_cast<long>(buf), static_cast<long>(n));
}
pid_t Fork() { return static_cast<pid_t>(Call(SYS_clone, SIGCHLD, 0, 0, 0)); }

// The kernel's own form of a signal's disposition and of a signal set.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the kernel's form of a signal's disposition is known here for x86-64 and arm64 only"
#endif
struct Action {
  void* handler = nullptr;
  unsigned long flags = 0;
  void* restorer = nullptr;
  std::uint64_t mask = 0;
};
constexpr std::uint64_t Bit(int signal) { return std::uint64_t{1} << (signal - 1); }
void SetAction(int signal, const Action& to, Action* was = nullptr) {
  Call(SYS_rt_sigaction, signal, reinterpret_cast<long>(&to), reinterpret_cast<long>(was),
       sizeof(std::uint64_t));
}
void SetMask(int how, std::uint64_t mask) {
  Call(SYS_rt_sigprocmask, how, reinterpret_cast<long>(&mask), 0, sizeof mask);
}

// Ends the copy; nothing of this process's exit work may run in it.
[[noreturn]] void Exit(int code) {
  for (;;) Call(SYS_exit_group, code);
}

}  // namespace sys

[[noreturn]] void Quit(int fd, int err) {
  (void)sys::Write(fd, &err, sizeof err);
  sys::Exit(127);
}

// Runs in the keeper, a forked copy of this process, and never returns. It leaves this
// process's children (it is its own first fork, which ends at once) so that nobody here has to
// wait for it; it leads the run's group and adopts what the command leaves behind
// (child-subreaper), so it lives until the last of them has ended, and ends the whole group as
// soon as the life line reads as ended.
[[noreturn]] void RunKeeper(const KeeperPlan& plan) {
  const pid_t keeper = sys::Fork();
  if (keeper != 0) sys::Exit(keeper < 0 ? 1 : 0);
  const pid_t self = static_cast<pid_t>(sys::Call(SYS_getpid));
  if (sys::Call(SYS_setpgid, 0, 0) != 0 || sys::Call(SYS_getpgid, 0) != self) {
    Quit(plan.exec_error, errno);
  }
  int high[6];
  const int wanted[6] = {plan.life,     plan.report,   plan.exec_error,
                         plan.stdio[0], plan.stdio[1], plan.stdio[2]};
  for (int i = 0; i < 6; ++i) {
    high[i] = wanted[i] < 0 ? -1 : sys::DupAbove(wanted[i], kHighFd);
    if (wanted[i] >= 0 && high[i] < 0) Quit(plan.exec_error, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (high[3 + target] >= 0 && sys::Dup2(high[3 + target], target) < 0) Quit(high[2], errno);
  }
  const int targets[3] = {kLifeFd, kReportFd, kExecErrorFd};
  for (int i = 0; i < 3; ++i) {
    if (sys::Dup2(high[i], targets[i], O_CLOEXEC) < 0) Quit(high[2], errno);
  }
  // Nothing else of this process: its listening sockets, the life line's write end.
  if (sys::Call(SYS_close_range, kFirstFree, ~0U, 0) != 0) {
    for (int fd = kFirstFree; fd < plan.fd_limit; ++fd) sys::Close(fd);
  }
  // A report to a reader that is gone must not end the keeper before it ends its group (held
  // back, a broken pipe only fails the write), and its children's ends must be its to collect
  // (this process may ignore them, which would leave nothing to collect); the command gets this
  // process's own ways back, except the defaults of what only the host ignores.
  sys::Action child_was;
  sys::SetAction(SIGCHLD, sys::Action{}, &child_was);
  sys::SetMask(SIG_BLOCK, sys::Bit(SIGCHLD) | sys::Bit(SIGPIPE));
  const std::uint64_t child_ended = sys::Bit(SIGCHLD);
  const int children = static_cast<int>(sys::Call(
      SYS_signalfd4, -1, reinterpret_cast<long>(&child_ended), sizeof child_ended, SFD_CLOEXEC));
  if (children < 0) Quit(kExecErrorFd, errno);
  sys::Call(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  (void)sys::Write(kReportFd, &self, sizeof self);

  const pid_t command = sys::Fork();
  if (command < 0) Quit(kExecErrorFd, errno);
  if (command == 0) {
    // A handler does not outlive the program's start; only "ignore" does.
    if (child_was.handler == reinterpret_cast<void*>(SIG_IGN)) {
      sys::SetAction(SIGCHLD, child_was);
    }
    for (const int signal : kIgnoredByTheHostOnly) sys::SetAction(signal, sys::Action{});
    sys::SetMask(SIG_SETMASK, 0);
    sys::Call(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv),
              reinterpret_cast<long>(plan.envp));
    Quit(kExecErrorFd, errno);
  }
  sys::Close(kExecErrorFd);
  // The command's streams are its own. Held here as well, a reader of its output would wait
  // for the keeper, which lives as long as anything the command left in the background (a
  // service a start script launched).
  const int null_fd = static_cast<int>(sys::Call(SYS_openat, AT_FDCWD,
                                                 reinterpret_cast<long>("/dev/null"),
                                                 O_RDWR | O_CLOEXEC));
  if (null_fd >= 0) {
    for (int target = 0; target < 3; ++target) sys::Dup2(null_fd, target);
    if (null_fd > 2) sys::Close(null_fd);
  }
  for (;;) {
    pollfd fds[2] = {{kLifeFd, POLLIN, 0}, {children, POLLIN, 0}};
    if (sys::Call(SYS_ppoll, reinterpret_cast<long>(fds), 2, 0, 0) < 0) continue;
    if (fds[0].revents != 0) {
      sys::Call(SYS_kill, 0, SIGKILL);
      sys::Exit(1);
    }
    signalfd_siginfo info[8];
    (void)sys::Read(children, info, sizeof info);
    for (;;) {
      int status = 0;
      const pid_t ended =
          static_cast<pid_t>(sys::Call(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG));
      if (ended == command) (void)sys::Write(kReportFd, &status, sizeof status);
      if (ended > 0) continue;
      if (ended < 0 && errno == ECHILD) sys::Exit(0);
      break;
    }
  }
}

// The program's file as execve needs it: argv[0] itself when it names a path, else the first
// executable of that name on PATH.
Result<std::string> ProgramPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t pos = 0;;) {
    const std::size_t end = std::min(dirs.find(':', pos), dirs.size());
    const std::string_view dir = dirs.substr(pos, end - pos);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == dirs.size()) break;
    pos = end + 1;
  }
  return Fail(Sprintf("fork/exec %s: %s", name, ErrnoText(ENOENT)));
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) ends_[0] = ends_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return ends_[0] >= 0; }
  int read() const { return ends_[0]; }
  int write() const { return ends_[1]; }
  int TakeRead() { return std::exchange(ends_[0], -1); }
  void CloseRead() {
    if (ends_[0] >= 0) ::close(std::exchange(ends_[0], -1));
  }
  void CloseWrite() {
    if (ends_[1] >= 0) ::close(std::exchange(ends_[1], -1));
  }

 private:
  int ends_[2];
};

}  // namespace

void ChildGroups::EndAll() {
  std::vector<std::shared_ptr<ChildGroup>> groups;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    groups.swap(groups_);
  }
  for (const auto& g : groups) {
    g->ended_by_owner = true;
    g->End();
  }
}

bool ChildGroups::Keep(std::shared_ptr<ChildGroup> group) {
  std::lock_guard lk(mu_);
  if (ended_) return false;
  // Groups whose keeper has gone need no ending any more, and their ids may be reused.
  std::erase_if(groups_, [](const auto& g) { return !g->KeeperLives(); });
  groups_.push_back(std::move(group));
  return true;
}

Status Child::Wait(std::chrono::milliseconds time_limit) {
  // Past a century the deadline would overflow the clock; no run gets near it.
  time_limit = std::min<std::chrono::milliseconds>(time_limit, std::chrono::hours(24 * 36525));
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  for (;;) {
    int wait_ms = -1;
    if (time_limit.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    }
    pollfd p{group_->report, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // The command, and everything it started, ends here: nothing of it is left running.
      group_->End();
      return Fail(Sprintf("ran past its time limit of %s and was ended",
                          DurationStr(std::chrono::duration_cast<Duration>(time_limit))));
    }
    int status = 0;
    if (!ReadFull(group_->report, &status, sizeof status)) {
      if (group_->ended_by_owner) return Fail("ended by its owner");
      return Fail("signal: Killed");
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return Fail(WaitError(status));
  }
}

Result<Child> StartChild(const std::vector<std::string>& argv, const ChildIO& io,
                         const std::shared_ptr<ChildGroups>& owner) {
  if (argv.empty()) return Fail("fork/exec: no program");
  auto path = ProgramPath(argv[0]);
  if (!path) return Fail(path.error());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int life = LifeLine();
  Pipe report;
  Pipe exec_error;
  if (life < 0 || !report.ok() || !exec_error.ok()) {
    return Fail(Sprintf("fork/exec %s: %s", argv[0], ErrnoText(errno)));
  }
  int null_fd = -1;
  if (!io.inherit) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return Fail(Sprintf("open /dev/null: %s", ErrnoText(errno)));
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  KeeperPlan plan{path->c_str(),  args.data(),
                  environ,        life,
                  report.write(), exec_error.write(),
                  {-1, -1, -1},   static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))};
  if (!io.inherit) {
    const int given[3] = {io.in, io.out, io.err};
    for (int i = 0; i < 3; ++i) plan.stdio[i] = given[i] >= 0 ? given[i] : null_fd;
  } else {
    std::fflush(stdout);
    std::fflush(stderr);
  }
  const pid_t first = ::_Fork();
  if (first == 0) RunKeeper(plan);
  const int fork_errno = errno;
  if (null_fd >= 0) ::close(null_fd);
  report.CloseWrite();
  exec_error.CloseWrite();
  if (first < 0) return Fail(Sprintf("fork/exec %s: %s", argv[0], ErrnoText(fork_errno)));
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }

  auto group = std::make_shared<ChildGroup>();
  int exec_errno = 0;
  const bool keeper_up = ReadFull(report.read(), &group->pgid, sizeof group->pgid);
  group->report = report.TakeRead();
  if (ReadFull(exec_error.read(), &exec_errno, sizeof exec_errno) || !keeper_up) {
    if (keeper_up) group->End();
    return Fail(
        Sprintf("fork/exec %s: %s", argv[0], ErrnoText(exec_errno != 0 ? exec_errno : EAGAIN)));
  }
  if (owner && !owner->Keep(group)) {
    group->ended_by_owner = true;
    group->End();
  }
  return Child(std::move(group));
}

}  // namespace foundation
