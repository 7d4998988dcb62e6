// Commands end with whoever started them: at their time limit, when their owner ends its runs,
// and when this process ends in any way, together with what they started in the foreground or
// the background.
#include "foundation/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files.h"
#include "support/child_pids.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace foundation {
namespace {

using namespace std::chrono_literals;
using test_support::ProcessEnds;
using test_support::ProcessRuns;

// The shell's own id and that of a child it left in the background; the shell then waits for
// that child, so the run never ends by itself.
std::string Hanging(const std::string& fifo) {
  return "sleep 1000 & echo $$ $! > " + fifo + "; wait";
}
// The same child left behind by a run that ends at once.
std::string LeavingOne(const std::string& fifo) { return "sleep 1000 & echo $$ $! > " + fifo; }

RunLimits TimeLimit(std::chrono::milliseconds limit) {
  RunLimits limits;
  limits.time_limit = limit;
  return limits;
}
// Ends the owners' runs as the test leaves, before a thread waiting on one of them is joined:
// a failed check then ends the test rather than hanging it and leaving the runs behind.
struct EndsRunsOnExit {
  std::vector<std::shared_ptr<ChildGroups>> owners;
  ~EndsRunsOnExit() {
    for (const auto& owner : owners) owner->EndAll();
  }
};

RunLimits OwnedBy(std::shared_ptr<ChildGroups> owner) {
  RunLimits limits;
  limits.owner = std::move(owner);
  return limits;
}

TEST(ChildProcessTest, RunPastItsTimeLimitIsEndedWithWhatItStarted) {
  const test_support::TempDir tmp("child-limit");
  test_support::PidFifo fifo((tmp.path() / "pids").string());
  ASSERT_TRUE(fifo.ok());
  Status st;
  std::jthread run([&] { st = ExecShell(Hanging(fifo.path()), TimeLimit(2s)); });
  const std::vector<pid_t> pids = fifo.NextLine();
  run.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "ran past its time limit of 2s and was ended");
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t pid : pids) EXPECT_TRUE(ProcessEnds(pid)) << pid;

  // Within its limit a run ends as it would without one.
  EXPECT_TRUE(ExecShell("true", TimeLimit(60s)));
  const Status failed = ExecShell("exit 4", TimeLimit(60s));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "exit status 4");
}

// Many runs asked for at once wait behind one another to start; that wait is part of each
// run's time, so none runs past its limit for having started late. The host holds memory as a
// service does, which makes any copy of it slow to make (under a sanitizer a copy is slow
// anyway, and each byte held costs several of the sanitizer's own).
TEST(ChildProcessTest, ATimeLimitCountsFromTheRequest) {
  constexpr int kRuns = 100;
  const std::vector<char> held(std::size_t{test_support::kUnderSlowingSanitizer ? 32 : 256} << 20,
                               1);
  std::vector<Status> got(kRuns);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&got, i] { got[i] = ExecShell("sleep 1", TimeLimit(300ms)); });
    }
  }
  int ran_to_the_end = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    if (got[i]) {
      ++ran_to_the_end;
      continue;
    }
    EXPECT_EQ(got[i].error().text, "ran past its time limit of 300ms and was ended");
  }
  EXPECT_EQ(ran_to_the_end, 0);
}

// The same rule without depending on how slow starting is: a run whose whole limit has gone by
// since it was asked for (here spent by its owner before the wait) is ended as soon as it is
// waited on, not a whole limit later.
TEST(ChildProcessTest, AWaitAfterTheLimitHasGoneByEndsTheRunAtOnce) {
  constexpr auto kLimit = 3s;
  const auto requested = std::chrono::steady_clock::now();
  auto child = StartChild({"sleep", "60"}, ChildIO{});
  ASSERT_TRUE(child) << child.error().text;
  // The passing of the run's time itself, not a wait for an event.
  std::this_thread::sleep_until(requested + kLimit);
  const auto waited = std::chrono::steady_clock::now();
  const Status st = child->Wait(kLimit);
  const auto took = std::chrono::steady_clock::now() - waited;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "ran past its time limit of 3s and was ended");
  EXPECT_LT(took, kLimit) << "the limit was counted again from the wait";
}

TEST(ChildProcessTest, OwnerEndsItsRunsAndWhatTheyLeftBehind) {
  const test_support::TempDir tmp("child-owner");
  test_support::PidFifo fifo((tmp.path() / "pids").string());
  ASSERT_TRUE(fifo.ok());
  auto owner = std::make_shared<ChildGroups>();
  auto other = std::make_shared<ChildGroups>();
  // A run that left a child in the background and ended well.
  ASSERT_TRUE(ExecShell(LeavingOne(fifo.path()), OwnedBy(owner)));
  const std::vector<pid_t> left = fifo.NextLine();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(ProcessRuns(left[1]));
  // A run still going.
  Status st;
  std::jthread run([&] { st = ExecShell(Hanging(fifo.path()), OwnedBy(owner)); });
  const EndsRunsOnExit ends{{owner, other}};
  const std::vector<pid_t> going = fifo.NextLine();
  ASSERT_EQ(going.size(), 2u);
  // Another owner's child is not touched.
  const Status other_st = ExecShell(LeavingOne(fifo.path()), OwnedBy(other));
  ASSERT_TRUE(other_st) << other_st.error().text;
  const std::vector<pid_t> others = fifo.NextLine();
  ASSERT_EQ(others.size(), 2u);

  owner->EndAll();
  run.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "ended by its owner");
  for (const pid_t pid : going) EXPECT_TRUE(ProcessEnds(pid)) << pid;
  EXPECT_TRUE(ProcessEnds(left[1]));
  EXPECT_TRUE(ProcessRuns(others[1]));
  // Once its owner has ended its runs, a run is ended as it starts.
  const Status late = ExecShell("echo $$ > " + fifo.path() + "; sleep 1000", OwnedBy(owner));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "ended by its owner");

  other->EndAll();
  EXPECT_TRUE(ProcessEnds(others[1]));
}

// A run's keeper takes the lowest descriptors for its own, which in this process another
// thread may hold, made where this thread saw nothing of it (the word came through the kernel;
// the thread checker orders threads only by what passes between them in this process). The
// keeper, a copy of this process, must make system calls only: through the checker's wrappers
// it was judged as one of this process's threads, a race was reported there, the keeper ended
// and the run failed to start. A forked copy of the test process stands for the host, so that
// its lowest descriptors are known.
TEST(ChildProcessTest, ARunStartsThoughAnotherThreadMadeTheDescriptorsItsKeeperTakes) {
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    // The copy's life line takes the lowest free descriptors, the words between the threads
    // are put out of the way, so the other thread's file lands on the keeper's own.
    ::close_range(3, 99, 0);
    if (!ExecShell("true")) ::_exit(2);
    int ready[2];
    int done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) ::_exit(2);
    for (int* end : {&ready[0], &ready[1], &done[0], &done[1]}) {
      const int high = ::fcntl(*end, F_DUPFD, 100);
      ::close(*end);
      *end = high;
    }
    std::thread other([&] {
      for (int fd = 0; fd >= 0 && fd < 6;) fd = ::open("/dev/null", O_RDONLY);
      char c = 1;
      (void)::syscall(SYS_write, ready[1], &c, 1);
      (void)::syscall(SYS_read, done[0], &c, 1);  // holds the thread until the run has ended
    });
    char c = 0;
    (void)::syscall(SYS_read, ready[0], &c, 1);
    const Status st = ExecShell("true");
    (void)::syscall(SYS_write, done[1], &c, 1);
    other.join();
    ::_exit(st ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// No copy of this process holds its descriptors while a command starts: a listener closed
// beside a start is gone at once, and its address can be listened on again (a reloaded server
// must listen again, whatever else starts meanwhile).
TEST(ChildProcessTest, AListenerClosedWhileCommandsStartIsFreeAtOnce) {
  std::atomic<int> begun{0};
  std::atomic<bool> done{false};
  std::vector<std::jthread> starters;
  for (int i = 0; i < 2; ++i) {
    starters.emplace_back([&] {
      while (!done.load()) {
        begun.fetch_add(1);
        (void)ExecShell("true");
      }
    });
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A listener as a server makes one: the address reusable, so only a live listener holds it.
  const auto listen_at = [&at]() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd, 16) != 0) {
      const int err = errno;
      ::close(fd);
      return -err;
    }
    return fd;
  };
  int fd = listen_at();
  ASSERT_GE(fd, 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  int refused = 0;
  for (int i = 0; i < 300 && fd >= 0; ++i) {
    // Each close follows a start just asked for.
    for (const int before = begun.load(); begun.load() == before;) std::this_thread::yield();
    ::close(fd);
    fd = listen_at();
    if (fd == -EADDRINUSE) {
      ++refused;
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (fd == -EADDRINUSE && std::chrono::steady_clock::now() < until) fd = listen_at();
    }
  }
  done.store(true);
  EXPECT_GE(fd, 0) << -fd;
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(refused, 0) << "of 300 listeners closed beside starts";
}

// A host that is the first process of its namespace (a container's main process without an
// init) is handed every orphan of the namespace; starting commands leaves it none to collect.
// The test binary runs itself so, through unshare, and that run does the starts.
TEST(ChildProcessTest, AHostThatIsTheFirstProcessOfItsNamespaceGetsNoZombie) {
  const char* const kInside = "NRU_CHILD_TEST_FIRST_PROCESS";
  if (std::getenv(kInside) != nullptr) {
    ASSERT_EQ(::getpid(), 1);
    for (int i = 0; i < 200; ++i) {
      const Status st = ExecShell("true");
      ASSERT_TRUE(st) << st.error().text;
    }
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(ended.si_pid, 0) << "a child of the host ended and was left to it";
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Its whole output, whatever its end, so that a failure inside is seen here.
  const Result<std::string> got = ExecShellOutput(
      std::string("unshare --pid --fork ") + (::geteuid() != 0 ? "--map-root-user " : "") +
      "env " + kInside + "=1 '" + self + "' --gtest_filter=ChildProcessTest." + name +
      " 2>&1; echo \"ended: $?\"");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_NE(got->find("[  PASSED  ] 1 test."), std::string::npos) << *got;
  EXPECT_NE(got->find("ended: 0"), std::string::npos) << *got;
}

// The process that starts commands for this one can be killed (an operator's mistake, the
// kernel short of memory). The next start makes another, and what the lost one started runs
// on to its own end: it still belongs to this process, which is alive.
TEST(ChildProcessTest, AStarterThatDiedIsMadeAgainAndItsRunsGoOn) {
  // A socket, not a pipe: a send to a command already gone fails rather than ending the test.
  int in[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
  ChildIO io;
  io.in = in[0];
  auto running = StartChild({"sh", "-c", "read line; exit 7"}, io);
  ::close(in[0]);
  ASSERT_TRUE(running) << running.error().text;
  // The command's parent is its keeper, whose parent is the starter.
  const Result<std::string> parent = ExecShellOutput("awk '{print $4}' /proc/$PPID/stat");
  ASSERT_TRUE(parent) << parent.error().text;
  const pid_t starter = std::stoi(*parent);
  ASSERT_EQ(::kill(starter, SIGKILL), 0);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, starter, &ended, WEXITED | WNOWAIT), 0);

  const Status again = ExecShell("true");
  EXPECT_TRUE(again) << again.error().text;
  EXPECT_EQ(::send(in[1], "\n", 1, MSG_NOSIGNAL), 1) << "the first command is gone";
  ::close(in[1]);
  const Status first = running->Wait(60s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "exit status 7");
}

// This test's process stands for the host: a forked copy starts the command, and ends in the
// row's way while the test watches the command's processes.
TEST(ChildProcessTest, ChildrenEndWithTheirHost) {
  struct Case {
    const char* name;
    bool hang;   // the host ends while its run still goes; else after the run ended
    int signal;  // how the host ends: 0 exits, else killed by it
  };
  const Case kCases[] = {
      {"killed while its run goes", true, SIGKILL},
      {"killed after its run left a child", false, SIGKILL},
      {"ended by a signal it does not handle", true, SIGTERM},
      {"exits after its run left a child", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const test_support::TempDir tmp("child-host");
    test_support::PidFifo fifo((tmp.path() / "pids").string());
    ASSERT_TRUE(fifo.ok());
    test_support::PidFifo done((tmp.path() / "done").string());
    ASSERT_TRUE(done.ok());
    // The host that exits waits for the test's word first: it takes its children with it, and
    // the test must have seen them run before that.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      ::close(go[1]);
      const std::string line = c.hang ? Hanging(fifo.path()) : LeavingOne(fifo.path());
      (void)ExecShell(line);
      // Tell the test the run has ended, then wait to be ended or end.
      (void)ExecShell("echo $$ > " + done.path());
      if (c.signal == 0) {
        char word = 0;
        (void)::read(go[0], &word, 1);
        ::_exit(0);
      }
      for (;;) ::pause();
    }
    ::close(go[0]);
    // A failed check still ends the host, which ends the run with it.
    struct Reaped {
      pid_t pid;
      bool done = false;
      ~Reaped() {
        if (done) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reaped{host};
    const std::vector<pid_t> pids = fifo.NextLine();
    ASSERT_EQ(pids.size(), 2u);
    if (!c.hang) {
      ASSERT_EQ(done.NextLine().size(), 1u);
    }
    EXPECT_TRUE(ProcessRuns(pids[1]));
    ::close(go[1]);
    if (c.signal != 0) ::kill(host, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    reaped.done = true;
    for (const pid_t pid : pids) EXPECT_TRUE(ProcessEnds(pid)) << pid;
  }
}

// A command that starts a service in the background and ends (a server's start script) gives
// its output as soon as it ends: the service outlives it with its own streams, and nothing but
// the command holds the output's pipe.
TEST(ChildProcessTest, OutputOfACommandThatLeavesAServiceBehindComesWhenItEnds) {
  const test_support::TempDir tmp("child-service");
  test_support::PidFifo fifo((tmp.path() / "pids").string());
  ASSERT_TRUE(fifo.ok());
  std::future<Result<std::string>> out = std::async(std::launch::async, [&] {
    return ExecShellOutput("sleep 1000 </dev/null >/dev/null 2>&1 & echo $$ $! > " + fifo.path() +
                           "; echo started");
  });
  const std::vector<pid_t> pids = fifo.NextLine();
  ASSERT_EQ(pids.size(), 2u);
  const bool in_time = out.wait_for(30s) == std::future_status::ready;
  const bool service_ran = ProcessRuns(pids[1]);
  ::kill(pids[1], SIGKILL);  // lets a waiting read end, so the test ends either way
  EXPECT_TRUE(in_time) << "the output waited for the service";
  EXPECT_TRUE(service_ran);
  const Result<std::string> got = out.get();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "started\n");
}

// A host ignores SIGPIPE so that its writes to a pipe whose reader went away fail and are told;
// a command it runs still ends on one as any program does ("yes | head").
TEST(ChildProcessTest, ACommandGetsTheDefaultBrokenPipeThoughItsHostIgnoresIt) {
  const auto was = std::signal(SIGPIPE, SIG_IGN);
  const auto got = ExecProgramOutput({"grep", "^SigIgn:", "/proc/self/status"});
  std::signal(SIGPIPE, was);
  ASSERT_TRUE(got) << got.error().text;
  const unsigned long ignored = std::stoul(got->substr(got->find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0UL) << *got;
}

// What a command inherits of its host's signals, whatever the starting thread had set: none
// blocked, none handled, and of what the host ignores, all but what it ignores only for its own
// writes (a nohup'd host's hang-up, its children's ends stay ignored). Each row is set up in the
// starting thread only.
TEST(ChildProcessTest, ACommandStartsWithTheSignalsAnyProgramStartsWith) {
  struct Case {
    const char* name;
    int signal;
    bool block;        // blocked in the starting thread
    void (*how)(int);  // the host's disposition
    bool ignored;      // what the command sees
  };
  const auto handler = +[](int) {};
  const Case kCases[] = {
      {"broken pipe ignored and blocked", SIGPIPE, true, SIG_IGN, false},
      {"file too large ignored", SIGXFSZ, false, SIG_IGN, false},
      {"interrupt handled and blocked", SIGINT, true, handler, false},
      {"termination handled and blocked", SIGTERM, true, handler, false},
      {"child ends ignored and blocked", SIGCHLD, true, SIG_IGN, true},
      {"child ends handled", SIGCHLD, false, handler, false},
      {"hang-up ignored", SIGHUP, false, SIG_IGN, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    struct sigaction to {};
    struct sigaction was {};
    to.sa_handler = c.how;
    ASSERT_EQ(::sigaction(c.signal, &to, &was), 0);
    sigset_t set;
    sigset_t mask_was;
    sigemptyset(&set);
    if (c.block) sigaddset(&set, c.signal);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &mask_was), 0);
    const auto got = ExecProgramOutput({"grep", "-E", "^Sig(Blk|Ign|Cgt):", "/proc/self/status"});
    ::pthread_sigmask(SIG_SETMASK, &mask_was, nullptr);
    ::sigaction(c.signal, &was, nullptr);
    ASSERT_TRUE(got) << got.error().text;
    const auto field = [&](const std::string& name) {
      const std::size_t at = got->find(name + ":");
      return at == std::string::npos ? ~0UL
                                     : std::stoul(got->substr(at + name.size() + 1), nullptr, 16);
    };
    const unsigned long bit = 1UL << (c.signal - 1);
    EXPECT_EQ(field("SigBlk"), 0UL) << *got;
    EXPECT_EQ(field("SigCgt") & bit, 0UL) << *got;
    EXPECT_EQ((field("SigIgn") & bit) != 0, c.ignored) << *got;
  }
}

// Nothing of the host's descriptors but the three streams reaches a command, not even one
// left open across a program's start.
TEST(ChildProcessTest, ACommandHoldsOnlyItsThreeStreams) {
  const int extra = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(extra, 0);
  const auto got = ExecShellOutput("ls /proc/$$/fd; true");
  ::close(extra);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "0\n1\n2\n");
}

// A program that starts no command as a rule makes its starter only when a start is asked for
// all the same, with its threads running and its files open: that starter lets go of them too.
// A forked copy of the test process, which has no starter of its own, stands for that program.
TEST(ChildProcessTest, AStarterMadeLateLetsGoOfTheHostsDescriptors) {
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    const int extra = ::open("/dev/null", O_RDONLY);
    std::atomic<bool> done{false};
    std::thread busy([&done] {
      while (!done.load()) {
        const int fd = ::open("/dev/null", O_RDONLY);
        if (fd >= 0) ::close(fd);
      }
    });
    const auto got = ExecShellOutput("ls /proc/$$/fd; true");
    done.store(true);
    busy.join();
    ::_exit(extra >= 0 && got && *got == "0\n1\n2\n" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ChildProcessTest, ProgramNotFoundFailsToStart) {
  const auto out = ExecProgramOutput({"no-such-program-here"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text,
            "异常:fork/exec no-such-program-here: No such file or directory, 错误输出:");
  // Found, but the system refuses to run it: the refusal comes back from the command's copy.
  const auto refused = ExecProgramOutput({"/dev/null"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "异常:fork/exec /dev/null: Permission denied, 错误输出:");
  EXPECT_EQ(ExecProgramOutput({"printf", "%s", "a b"}).value_or("?"), "a b");
}

}  // namespace
}  // namespace foundation
