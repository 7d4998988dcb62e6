#include "foundation/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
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

// A forked copy of this process makes system calls only, by the system call itself, never
// through the C library's functions: a checking runtime wraps those with work of its own. That
// work takes the runtime's locks, which another thread may have held at the fork, so the copy
// would wait for ever; and it checks the copy's descriptors against the threads of this
// process, which the copy does not have: a descriptor another thread made, taken over as one of
// the keeper's own, reads as a race, and the runtime ends the keeper before it starts the run.
namespace sys {

long Call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  return ::syscall(number, a, b, c, d, e, f);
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
bool ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = Read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}
pid_t Fork() { return static_cast<pid_t>(Call(SYS_clone, SIGCHLD, 0, 0, 0)); }
int OpenNull() {
  return static_cast<int>(Call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"),
                               O_RDWR | O_CLOEXEC));
}
void* Map(std::size_t n) {
  const long at = Call(SYS_mmap, 0, static_cast<long>(n), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return at < 0 ? nullptr : reinterpret_cast<void*>(at);
}
void Unmap(void* at, std::size_t n) {
  Call(SYS_munmap, reinterpret_cast<long>(at), static_cast<long>(n));
}
// Reaps every ended child; false once none is left.
bool ReapAll(pid_t reported = -1, int report_fd = -1) {
  for (;;) {
    int status = 0;
    const pid_t ended =
        static_cast<pid_t>(Call(SYS_wait4, -1, reinterpret_cast<long>(&status), WNOHANG));
    if (ended > 0) {
      if (ended == reported) (void)Write(report_fd, &status, sizeof status);
      continue;
    }
    return !(ended < 0 && errno == ECHILD);
  }
}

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
int ChildEnds() {
  const std::uint64_t child_ended = Bit(SIGCHLD);
  return static_cast<int>(Call(SYS_signalfd4, -1, reinterpret_cast<long>(&child_ended),
                               sizeof child_ended, SFD_CLOEXEC));
}

// Ends the copy; nothing of this process's exit work may run in it.
[[noreturn]] void Exit(int code) {
  for (;;) Call(SYS_exit_group, code);
}

}  // namespace sys

constexpr int kSignals = 64;

// A start as the starter receives it: this head, with the descriptors below attached, then the
// body: the program's path, its arguments and its environment, each ending in a zero byte.
struct StartHead {
  std::uint64_t body_size;
  std::uint64_t ignored;  // signals this process ignores, which the command ignores too
  std::uint32_t argc;
  std::uint32_t envc;
};
// The report pipe's and the start error pipe's write ends, the command's three streams.
constexpr int kStartFds = 5;
// Beyond any program's arguments and environment (the kernel takes at most a quarter of the
// stack limit), so a head that claims more is not this process's.
constexpr std::uint64_t kMaxBody = std::uint64_t{1} << 30;

// What a keeper needs, all in its own memory: between fork and exec only system calls run.
struct KeeperPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int life;
  int report;      // write end
  int exec_error;  // write end, close-on-exec: an end of file says the program runs
  int stdio[3];
  std::uint64_t ignored;
  int fd_limit;
};

// Descriptors in the keeper: 0-2 the command's streams, then these.
constexpr int kLifeFd = 3;
constexpr int kReportFd = 4;
constexpr int kExecErrorFd = 5;
constexpr int kFirstFree = 6;
// Copies above every target while the targets are set up.
constexpr int kHighFd = 16;

[[noreturn]] void Quit(int fd, int err) {
  (void)sys::Write(fd, &err, sizeof err);
  sys::Exit(127);
}

// Nothing else of the starter: its channel, its other starts' descriptors.
void CloseFrom(int first, int fd_limit) {
  if (sys::Call(SYS_close_range, first, ~0U, 0) != 0) {
    for (int fd = first; fd < fd_limit; ++fd) sys::Close(fd);
  }
}

// Runs in the keeper, the starter's child, and never returns. It leads the run's group and
// adopts what the command leaves behind (child-subreaper), so it lives until the last of them
// has ended, and ends the whole group as soon as the life line reads as ended.
[[noreturn]] void RunKeeper(const KeeperPlan& plan) {
  const pid_t self = static_cast<pid_t>(sys::Call(SYS_getpid));
  if (sys::Call(SYS_setpgid, 0, 0) != 0 || sys::Call(SYS_getpgid, 0) != self) {
    Quit(plan.exec_error, errno);
  }
  int high[6];
  const int wanted[6] = {plan.life,     plan.report,   plan.exec_error,
                         plan.stdio[0], plan.stdio[1], plan.stdio[2]};
  for (int i = 0; i < 6; ++i) {
    high[i] = sys::DupAbove(wanted[i], kHighFd);
    if (high[i] < 0) Quit(plan.exec_error, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (sys::Dup2(high[3 + target], target) < 0) Quit(high[2], errno);
  }
  const int targets[3] = {kLifeFd, kReportFd, kExecErrorFd};
  for (int i = 0; i < 3; ++i) {
    if (sys::Dup2(high[i], targets[i], O_CLOEXEC) < 0) Quit(high[2], errno);
  }
  CloseFrom(kFirstFree, plan.fd_limit);
  // A report to a reader that is gone must not end the keeper before it ends its group (held
  // back, a broken pipe only fails the write); its children's ends are its to collect.
  sys::SetMask(SIG_SETMASK, sys::Bit(SIGCHLD) | sys::Bit(SIGPIPE));
  const int children = sys::ChildEnds();
  if (children < 0) Quit(kExecErrorFd, errno);
  sys::Call(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  (void)sys::Write(kReportFd, &self, sizeof self);

  const pid_t command = sys::Fork();
  if (command < 0) Quit(kExecErrorFd, errno);
  if (command == 0) {
    // Every signal is at its default here; of what this process ignores, the command ignores
    // all but what it ignores only for its own writes (a nohup'd host's hang-up stays ignored).
    sys::Action ignore;
    ignore.handler = reinterpret_cast<void*>(SIG_IGN);
    for (int signal = 1; signal <= kSignals; ++signal) {
      if ((plan.ignored & sys::Bit(signal)) != 0) sys::SetAction(signal, ignore);
    }
    sys::SetMask(SIG_SETMASK, 0);
    sys::Call(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv),
              reinterpret_cast<long>(plan.envp));
    Quit(kExecErrorFd, errno);
  }
  sys::Close(kExecErrorFd);
  // The command's streams are its own. Held here as well, a reader of its output would wait
  // for the keeper, which lives as long as anything the command left in the background (a
  // service a start script launched).
  const int null_fd = sys::OpenNull();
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
    if (!sys::ReapAll(command, kReportFd)) sys::Exit(0);
  }
}

// The starter's descriptors.
constexpr int kChannelFd = 3;
constexpr int kStarterLifeFd = 4;
constexpr int kStarterFirstFree = 5;

// Takes one start from the channel and forks its keeper; false when the channel has ended.
bool TakeStart(int fd_limit) {
  StartHead head{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kStartFds)];
  iovec iov{&head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got = -1;
  do {
    got = sys::Call(SYS_recvmsg, kChannelFd, reinterpret_cast<long>(&msg), MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int) * kStartFds)) {
    return false;
  }
  int fds[kStartFds];
  std::memcpy(fds, CMSG_DATA(c), sizeof fds);
  const int report = fds[0];
  const int exec_error = fds[1];
  auto done = [&](int err) {
    if (err != 0) (void)sys::Write(exec_error, &err, sizeof err);
    for (const int fd : fds) sys::Close(fd);
  };
  if (static_cast<std::size_t>(got) < sizeof head &&
      !sys::ReadFull(kChannelFd, reinterpret_cast<char*>(&head) + got, sizeof head - got)) {
    done(EPROTO);
    return false;
  }
  if (head.body_size == 0 || head.body_size > kMaxBody || head.argc == 0) {
    done(EPROTO);
    return false;
  }
  const std::size_t pointers = (std::size_t{head.argc} + head.envc + 2) * sizeof(char*);
  const std::size_t size = pointers + head.body_size + 1;
  void* const area = sys::Map(size);
  if (area == nullptr) {
    done(ENOMEM);
    return false;  // the rest of the start cannot be taken off the channel
  }
  auto** const argv = static_cast<char**>(area);
  char* const body = static_cast<char*>(area) + pointers;
  if (!sys::ReadFull(kChannelFd, body, head.body_size)) {
    sys::Unmap(area, size);
    done(EPROTO);
    return false;
  }
  body[head.body_size] = '\0';
  // The path, then the arguments, then the environment.
  char* at = body;
  char* const end = body + head.body_size;
  auto next = [&]() -> char* {
    char* word = at;
    while (at < end && *at != '\0') ++at;
    if (at < end) ++at;
    return word;
  };
  const char* path = next();
  for (std::uint32_t i = 0; i < head.argc; ++i) argv[i] = next();
  argv[head.argc] = nullptr;
  char** const envp = argv + head.argc + 1;
  for (std::uint32_t i = 0; i < head.envc; ++i) envp[i] = next();
  envp[head.envc] = nullptr;

  const KeeperPlan plan{path,       argv,  envp,
                        kStarterLifeFd, report, exec_error,
                        {fds[2], fds[3], fds[4]}, head.ignored, fd_limit};
  const pid_t keeper = sys::Fork();
  if (keeper == 0) RunKeeper(plan);
  sys::Unmap(area, size);
  done(keeper < 0 ? errno : 0);
  return true;
}

// Runs in the starter, a copy of this process that keeps none of its descriptors, and never
// returns. It starts each command this process asks for through the channel under a keeper of
// its own, collects its keepers' ends (nothing is left for this process to collect, which as
// the first process of its namespace would otherwise gather every orphaned keeper), and ends
// when this process does.
[[noreturn]] void RunStarter(int channel, int life) {
  // Its own group, so that a terminal's or a supervisor's signal to this process's group does
  // not end it.
  sys::Call(SYS_setpgid, 0, 0);
  const int high_channel = sys::DupAbove(channel, kHighFd);
  const int high_life = sys::DupAbove(life, kHighFd);
  if (high_channel < 0 || high_life < 0) sys::Exit(1);
  if (sys::Dup2(high_channel, kChannelFd, O_CLOEXEC) < 0 ||
      sys::Dup2(high_life, kStarterLifeFd, O_CLOEXEC) < 0) {
    sys::Exit(1);
  }
  const int null_fd = sys::OpenNull();
  if (null_fd < 0) sys::Exit(1);
  for (int target = 0; target < 3; ++target) sys::Dup2(null_fd, target);
  rlimit files{};
  sys::Call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&files));
  const int fd_limit = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
  CloseFrom(kStarterFirstFree, fd_limit);
  // Nothing of this process's handlers runs here; its children's ends come as a descriptor,
  // and a broken pipe only fails a write.
  for (int signal = 1; signal <= kSignals; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sys::SetAction(signal, sys::Action{});
  }
  sys::SetMask(SIG_SETMASK, sys::Bit(SIGCHLD) | sys::Bit(SIGPIPE));
  const int children = sys::ChildEnds();
  if (children < 0) sys::Exit(1);
  // A keeper that died before its command's descendants leaves them here, not to this process.
  sys::Call(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  for (;;) {
    pollfd fds[3] = {{kStarterLifeFd, POLLIN, 0}, {kChannelFd, POLLIN, 0}, {children, POLLIN, 0}};
    if (sys::Call(SYS_ppoll, reinterpret_cast<long>(fds), 3, 0, 0) < 0) continue;
    if (fds[0].revents != 0) sys::Exit(0);
    if (fds[2].revents != 0) {
      signalfd_siginfo info[8];
      (void)sys::Read(children, info, sizeof info);
      sys::ReapAll();
    }
    if (fds[1].revents != 0 && !TakeStart(fd_limit)) sys::Exit(0);
  }
}

// This process's starter: the channel to it and the life line's write end, which only this
// process holds (close-on-exec, and dropped by every forked copy), so that it reads as ended
// once this process is gone, however it went.
struct Starter {
  std::mutex mu;
  pid_t owner = -1;  // the process these are of; a forked copy makes its own
  pid_t pid = -1;
  int channel = -1;
  // The life line's ends, one line for the life of this process: a starter made again after
  // the last one was lost hands its keepers the same line, and the runs the lost one started go
  // on until this process ends, as any run does.
  int life = -1;
  int life_read = -1;

  // Under mu.
  bool Ensure() {
    if (owner != ::getpid()) {
      // Made in the process this one was forked from, whose copies were dropped at the fork.
      owner = ::getpid();
      pid = -1;
      channel = life = life_read = -1;
    }
    if (channel >= 0) return true;
    if (life < 0) {
      int line[2];
      if (::pipe2(line, O_CLOEXEC) != 0) return false;
      life_read = line[0];
      life = line[1];
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    // The only copy of this process with its descriptors, dropped before it takes a start.
    const pid_t made = sys::Fork();
    if (made == 0) RunStarter(pair[1], life_read);
    ::close(pair[1]);
    if (made < 0) {
      ::close(pair[0]);
      return false;
    }
    pid = made;
    channel = pair[0];
    return true;
  }
  // Under mu: a starter that went away (killed, say) is collected, to be made again.
  void Drop() {
    ::close(std::exchange(channel, -1));
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  // In a forked copy of this process: the parent's starter is not this copy's, and the parent's
  // life line must not be held past the parent's end.
  // Runs right after the fork, where another thread of the parent may have held mu: the copy
  // has no such thread, so its mu starts afresh.
  void Forget() {
    new (&mu) std::mutex;
    for (const int fd : {channel, life, life_read}) {
      if (fd >= 0) ::close(fd);
    }
    owner = pid = -1;
    channel = life = life_read = -1;
  }
};

Starter& TheStarter() {
  static Starter* const starter = [] {
    auto* s = new Starter;
    ::pthread_atfork(nullptr, nullptr, [] { TheStarter().Forget(); });
    return s;
  }();
  return *starter;
}

// Made as the program starts, before it holds anything another copy could keep: later starts
// only ask it. A program that starts no command makes none.
[[maybe_unused]] const bool kStarterEarly = [] {
  if (&kProgramStartsCommands != nullptr && !kProgramStartsCommands) return false;
  Starter& s = TheStarter();
  std::lock_guard lk(s.mu);
  return s.Ensure();
}();

bool SendAll(int fd, const void* buf, std::size_t n, const int* fds) {
  const auto* p = static_cast<const char*>(buf);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kStartFds)];
  while (n > 0) {
    iovec iov{const_cast<char*>(p), n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fds != nullptr) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * kStartFds);
      std::memcpy(CMSG_DATA(c), fds, sizeof(int) * kStartFds);
    }
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    fds = nullptr;
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Hands one start to the starter; the error number when it could not.
int AskStarter(const StartHead& head, const std::string& body, const int (&fds)[kStartFds]) {
  Starter& s = TheStarter();
  std::lock_guard lk(s.mu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!s.Ensure()) return errno;
    if (SendAll(s.channel, &head, sizeof head, fds) && SendAll(s.channel, body.data(), body.size(), nullptr)) {
      return 0;
    }
    const int err = errno;
    if (err != EPIPE && err != ECONNRESET) return err;
    s.Drop();
  }
  return EAGAIN;
}

// The signals this process ignores now, but for those it ignores only for its own writes.
std::uint64_t IgnoredSignals() {
  std::uint64_t ignored = 0;
  for (int signal = 1; signal <= kSignals; ++signal) {
    struct sigaction was {};
    if (::sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN &&
        (was.sa_flags & SA_SIGINFO) == 0) {
      ignored |= sys::Bit(signal);
    }
  }
  for (const int signal : kIgnoredByTheHostOnly) ignored &= ~sys::Bit(signal);
  return ignored;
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

Status Child::Wait(std::chrono::milliseconds time_limit, int stop) {
  // Past a century the deadline would overflow the clock; no run gets near it.
  time_limit = std::min<std::chrono::milliseconds>(time_limit, std::chrono::hours(24 * 36525));
  const auto deadline = requested_ + time_limit;
  ended_at_limit_ = stopped_ = false;
  for (;;) {
    int wait_ms = -1;
    if (time_limit.count() > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    }
    pollfd p[2] = {{group_->report, POLLIN, 0}, {stop, POLLIN, 0}};
    const int r = ::poll(p, stop >= 0 ? 2 : 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && p[0].revents == 0) {
      group_->End();
      stopped_ = true;
      return Fail("ended by its owner");
    }
    if (r == 0) {
      // The command, and everything it started, ends here: nothing of it is left running.
      group_->End();
      ended_at_limit_ = true;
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
  const auto requested = Child::Clock::now();
  if (argv.empty()) return Fail("fork/exec: no program");
  auto path = ProgramPath(argv[0]);
  if (!path) return Fail(path.error());
  StartHead head{};
  head.ignored = IgnoredSignals();
  head.argc = static_cast<std::uint32_t>(argv.size());
  std::string body = *path;
  body += '\0';
  for (const std::string& a : argv) {
    body += a;
    body += '\0';
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    body.append(*e);
    body += '\0';
    ++head.envc;
  }
  head.body_size = body.size();
  if (head.body_size > kMaxBody) {
    return Fail(Sprintf("fork/exec %s: %s", argv[0], ErrnoText(E2BIG)));
  }
  Pipe report;
  Pipe exec_error;
  if (!report.ok() || !exec_error.ok()) {
    return Fail(Sprintf("fork/exec %s: %s", argv[0], ErrnoText(errno)));
  }
  int streams[3] = {io.in, io.out, io.err};
  if (io.inherit) {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 3; ++i) streams[i] = ::fcntl(i, F_GETFD) >= 0 ? i : -1;
  }
  int null_fd = -1;
  if (std::find(std::begin(streams), std::end(streams), -1) != std::end(streams)) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return Fail(Sprintf("open /dev/null: %s", ErrnoText(errno)));
    for (int& fd : streams) fd = fd >= 0 ? fd : null_fd;
  }
  const int fds[kStartFds] = {report.write(), exec_error.write(), streams[0], streams[1],
                              streams[2]};
  const int asked = AskStarter(head, body, fds);
  if (null_fd >= 0) ::close(null_fd);
  report.CloseWrite();
  exec_error.CloseWrite();
  if (asked != 0) return Fail(Sprintf("fork/exec %s: %s", argv[0], ErrnoText(asked)));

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
  return Child(std::move(group), requested);
}

}  // namespace foundation
