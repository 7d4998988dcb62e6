#include "channels/comm_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channels/comm_factory.h"
#include "comm_test_support.h"
#include "support/eventually.h"
#include "support/written_lines.h"

extern char** environ;

namespace channels {
namespace {

using testing::Bytes;
using test_support::WrittenLines;
using testing::Recorder;

constexpr const char* kSocat = "/usr/bin/socat";

// A linked pair of pseudo-terminals made by the outside relay; ends it on destruction.
class PtyPair {
 public:
  PtyPair() {
    if (::access(kSocat, X_OK) != 0) {
      error_ = std::string(kSocat) + " is missing: install the socat package";
      return;
    }
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<std::string> argv_s = {kSocat, "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, kSocat, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      error_ = "cannot start socat";
      return;
    }
    // "... N PTY is /dev/pts/7" once per side.
    const std::regex re("PTY is (/dev/pts/[0-9]+)");
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (names_.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{err_fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      names_.clear();
      for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) names_.push_back((*it)[1]);
    }
    if (names_.size() < 2) error_ = "socat gave no pty pair: " + text;
  }
  ~PtyPair() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& Error() const { return error_; }
  const std::string& Side(int i) const { return names_[static_cast<std::size_t>(i)]; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::vector<std::string> names_;
  std::string error_;
};

// One end of the pair as the test's own raw port.
class RawPort {
 public:
  explicit RawPort(const std::string& name) : fd_(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  ~RawPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;
  bool Ok() const { return fd_ >= 0; }
  void Write(std::string_view s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Reads until n bytes came or 5 s passed.
  std::string Read(std::size_t n) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_;
};

std::string Joined(Recorder& rec) {
  std::string all;
  for (const auto& b : rec.Blocks()) all += b;
  return all;
}

TEST(CommSerial, ReadsWritesAndReopensAfterSilence) {
  PtyPair pty;
  ASSERT_TRUE(pty.Error().empty()) << pty.Error();
  // The relay ends when every handle of a side is closed; holding one keeps it alive while
  // the channel closes and reopens its own.
  RawPort hold(pty.Side(0));
  RawPort peer(pty.Side(1));
  ASSERT_TRUE(hold.Ok() && peer.Ok());

  WrittenLines logs;
  auto r = CreateCommFromCmdLine("com://" + pty.Side(0) + ":9600/ignored");
  ASSERT_TRUE(r.has_value());
  auto com = std::dynamic_pointer_cast<CommSerial>(*r);
  ASSERT_NE(com, nullptr);
  EXPECT_EQ(com->BaudRate(), 9600);
  com->ConfigTiming({.read_timeout = std::chrono::milliseconds(200),
                     .retry = std::chrono::milliseconds(100),
                     .watchdog = std::chrono::milliseconds(300)});
  EXPECT_EQ(com->Send(Bytes("early"), 5), 0);  // not open yet
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  com->AddListener(rec_owner);
  com->Start();
  const std::string opened = "open com(" + pty.Side(0) + ") succ";
  ASSERT_TRUE(logs.WaitCount(opened, 1));

  peer.Write("hello");
  EXPECT_TRUE(rec.w.WaitUntil([&] {
    std::string all;
    for (const auto& b : rec.blocks) all += b;
    return all == "hello";
  }));
  EXPECT_EQ(com->RecvCount(), 5);
  EXPECT_EQ(com->Send(Bytes("world!"), 5), 5);
  EXPECT_EQ(peer.Read(5), "world");

  // Silent: empty reads are reported, then the watchdog closes the port and it opens again.
  const std::string empty_read = "#read com(" + pty.Side(0) + ":9600) fail n = 0\r\n";
  const std::string reconnect = "#read com:" + pty.Side(0) + "(9600) time out, will be reconnect\r\n";
  EXPECT_TRUE(logs.WaitCount(empty_read, 1));
  ASSERT_TRUE(logs.WaitCount(reconnect, 1));
  ASSERT_TRUE(logs.WaitCount(opened, 2));
  peer.Write("again");
  EXPECT_TRUE(rec.w.WaitUntil([&] {
    std::string all;
    for (const auto& b : rec.blocks) all += b;
    return all == "helloagain";
  }));
  // Every read block is a fresh 1024-byte block.
  EXPECT_EQ(Joined(rec), "helloagain");

  com->Stop();
  // Ended in a read or in a pause, the task says it left.
  EXPECT_TRUE(logs.WaitCount("CommSerial-ExitCycle-innerStartRecv-1", 1)) << logs.Dump();
  EXPECT_EQ(com->Send(Bytes("late"), 4), 0);
  com->RemoveListener(&rec);
}

// A listener that throws, once it was called.
class Thrower : public I_CommListener {
 public:
  void OnConnect(I_Comm&) override {}
  void OnDisconnect(I_Comm&) override {}
  void OnReceive(I_Comm&, std::span<const std::uint8_t>, int) override {
    {
      // Told under the lock: the test may end, and this listener go, right after.
      std::lock_guard lk(mu_);
      called_ = true;
      cv_.notify_all();
    }
    throw std::runtime_error("listener fault on a serial block");
  }
  bool WaitCalled() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return called_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool called_ = false;
};

TEST(CommSerial, ReleasedAfterAFaultGoesOnlyOnceTheFaultIsDumped) {
  PtyPair pty;
  ASSERT_TRUE(pty.Error().empty()) << pty.Error();
  RawPort hold(pty.Side(0));
  RawPort peer(pty.Side(1));
  ASSERT_TRUE(hold.Ok() && peer.Ok());
  WrittenLines logs;
  auto com = NewCommSerialFromCmd("com://" + pty.Side(0) + ":9600");
  ASSERT_NE(com, nullptr);
  const auto thrower_owner = runtime::MakeOwner<Thrower>();
  Thrower& thrower = *thrower_owner;
  com->AddListener(thrower_owner);
  com->Start();
  ASSERT_TRUE(logs.WaitCount("open com(" + pty.Side(0) + ") succ", 1));
  ::testing::internal::CaptureStdout();  // the guard announces the fault there
  peer.Write("x");
  ASSERT_TRUE(thrower.WaitCalled());
  // Gone only once its fault is dumped, whichever task lets it go last: a program that ends
  // right after must not cut the dump short.
  std::weak_ptr<CommSerial> weak = com.weak();
  com.reset();
  // The dump names its frames with addr2line, which reads the whole program's line tables:
  // seconds alone, tens of seconds for a sanitized build on a loaded machine.
  (void)test_support::Eventually([&] { return weak.expired(); }, std::chrono::seconds(120));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("listener fault on a serial block"), std::string::npos) << out;
}

// A pseudo-terminal of the test's own whose far side it holds and never reads, so a large
// write to the port side stops once the terminal's buffer is full.
class StalledPty {
 public:
  StalledPty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    if (const char* name = ::ptsname(master_)) port_ = name;
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
  }
  ~StalledPty() {
    if (master_ >= 0) ::close(master_);
  }
  StalledPty(const StalledPty&) = delete;
  StalledPty& operator=(const StalledPty&) = delete;
  const std::string& Port() const { return port_; }
  // Waits until bytes wait at the far side: a write has begun.
  bool WaitPending() {
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 30'000) == 1;
  }
  // Reads everything written so far and after, so a stalled writer can finish.
  void DrainUntilHangUp() {
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) != 1 || (p.revents & POLLHUP) != 0) return;
      char buf[4096];
      if (::read(master_, buf, sizeof buf) <= 0) return;
    }
  }

 private:
  int master_;
  std::string port_;
};

// The far side stops reading while a block is being written: Stop ends the write, which
// returns what got out, and the channel goes with the writer's own reference.
TEST(CommSerial, StopDuringAStalledWriteEndsIt) {
  StalledPty pty;
  ASSERT_FALSE(pty.Port().empty());
  WrittenLines logs;
  auto com = NewCommSerialFromCmd("com://" + pty.Port() + ":115200");
  ASSERT_NE(com, nullptr);
  com->Start();
  ASSERT_TRUE(logs.WaitCount("open com(" + pty.Port() + ") succ", 1));
  const std::vector<std::uint8_t> big(4 << 20, 'x');
  std::promise<int> sent;
  auto result = sent.get_future();
  std::thread writer([&sent, &big, own = com] {
    sent.set_value(own->Send(big, static_cast<int>(big.size())));
  });
  ASSERT_TRUE(pty.WaitPending());
  std::weak_ptr<CommSerial> weak = com.weak();
  com->Stop();
  com.reset();
  const bool in_time = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Unblocks a hung writer, so a failure reports instead of hanging the run.
  if (!in_time) pty.DrainUntilHangUp();
  EXPECT_TRUE(in_time);
  writer.join();
  const int n = result.get();
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(big.size()));
  EXPECT_TRUE(weak.expired());
}

// Holds the task that logs the given line until opened, and keeps every line for the checks.
class GateLog final : public runtime::ILogger {
 public:
  explicit GateLog(std::string line) : line_(std::move(line)) {}
  void Close() override {}
  void Emit(runtime::LogLevel, std::string_view, runtime::LogForm form, std::string_view format,
            std::span<const foundation::FmtArg> args, const std::source_location&) override {
    std::string line = form == runtime::LogForm::kFormat ? foundation::SprintfArgs(format, args)
                                                         : std::string(format);
    std::unique_lock lk(mu_);
    const bool gated = line == line_ && !reached_;
    lines_.push_back(std::move(line));
    cv_.notify_all();
    if (!gated) return;
    reached_ = true;
    cv_.wait(lk, [&] { return open_; });
  }
  bool WaitReached() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return reached_; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitCount(std::string_view line, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30),
                        [&] { return std::ranges::count(lines_, line) >= n; });
  }

 private:
  const std::string line_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool reached_ = false;
  bool open_ = false;
};

// Started again while its read task is on its way out after a Stop: the channel reads on,
// whether that task stays or a new one takes over.
TEST(CommSerial, StartedAgainWhileItsReadTaskLeavesReadsOn) {
  PtyPair pty;
  ASSERT_TRUE(pty.Error().empty()) << pty.Error();
  RawPort hold(pty.Side(0));
  RawPort peer(pty.Side(1));
  ASSERT_TRUE(hold.Ok() && peer.Ok());
  auto gate = std::make_shared<GateLog>("CommSerial-ExitCycle-innerStartRecv-1");
  const auto previous = runtime::Log();
  runtime::SetLogger(gate);
  auto com = NewCommSerialFromCmd("com://" + pty.Side(0) + ":9600");
  ASSERT_NE(com, nullptr);
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  com->AddListener(rec_owner);
  com->Start();
  const std::string opened = "open com(" + pty.Side(0) + ") succ";
  EXPECT_TRUE(gate->WaitCount(opened, 1));
  com->Stop();
  EXPECT_TRUE(gate->WaitReached());
  com->Start();
  gate->Open();
  EXPECT_TRUE(gate->WaitCount(opened, 2));
  peer.Write("again");
  EXPECT_TRUE(rec.w.WaitUntil([&] {
    std::string all;
    for (const auto& block : rec.blocks) all += block;
    return all == "again";
  }));
  com->RemoveListener(&rec);
  com.reset();
  runtime::SetLogger(previous);
}

TEST(CommSerial, CommandsAndAPortThatCannotBeOpened) {
  WrittenLines logs;
  struct Case {
    std::string command;
    bool made;
    std::string device;
    int baud;
  };
  const std::vector<Case> cases = {
      {"com:///dev/ttyUSB0:9600", true, "/dev/ttyUSB0", 9600},
      {"com://COM3:9600/x", true, "COM3", 9600},
      {"com://COM3:fast", true, "COM3", 115200},
      {"com://COM3", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = CreateCommFromCmdLine(c.command);
    ASSERT_EQ(r.has_value(), c.made) << c.command;
    if (!c.made) continue;
    auto com = std::dynamic_pointer_cast<CommSerial>(*r);
    ASSERT_NE(com, nullptr);
    EXPECT_EQ(com->Device(), c.device);
    EXPECT_EQ(com->BaudRate(), c.baud);
  }
  EXPECT_EQ(logs.Count("str to int erro:strconv.Atoi: parsing \"fast\": invalid syntax"), 1);

  auto com = NewCommSerialFromCmd("com:///dev/no-such-port:9600");
  ASSERT_NE(com, nullptr);
  com->ConfigTiming({.read_timeout = std::chrono::milliseconds(200),
                     .retry = std::chrono::milliseconds(50),
                     .watchdog = std::chrono::milliseconds(300)});
  com->Start();
  EXPECT_TRUE(logs.WaitCount(
      "open com(/dev/no-such-port) fault:No such file or directory", 2));
  EXPECT_EQ(com->Send(Bytes("x"), 1), 0);
  com->Stop();
  EXPECT_TRUE(logs.WaitCount("CommSerial-ExitCycle-innerStartRecv-2", 1));
  EXPECT_TRUE(logs.WaitCount("CommSerial-ExitCycle-innerStartRecv-1", 1));
}

}  // namespace
}  // namespace channels
