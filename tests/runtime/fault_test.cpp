#include "runtime/fault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <string>

#include "runtime/workers.h"
#include "support/eventually.h"
#include "support/log_folder.h"
#include "support/temp_dir.h"

namespace runtime {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs each test in a fresh working folder, since dumps go to "log/" below it.
class FaultTest : public testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = tmp_.path();
    fs::current_path(dir_);
  }
  void TearDown() override { fs::current_path(old_); }
  // The dump file the next fault will get.
  static fs::path NextDump() { return DumpFileName(LogFolder(), DumpCount() + 1); }

  test_support::TempDir tmp_{"fault_test"};
  fs::path old_, dir_;
};

// Kept out of line so that the throw's stack names it in optimised builds too.
[[noreturn, gnu::noinline]] void ThrowDeep(const std::string& what) {
  throw foundation::Fault(what);
}

TEST_F(FaultTest, GuardedTaskFaultLeavesADumpAndTheProcessGoesOn) {
  const fs::path dump = NextDump();
  EXPECT_FALSE(fs::exists("log"));
  testing::internal::CaptureStdout();
  StartGuardedTask([] { ThrowDeep("bad frame list"); });
  // The guard runs on the task after its frames unwound: wait (bounded) for the stack,
  // which is written in one piece after the value. Naming the frames runs addr2line over the
  // test program's compressed debug sections, which takes seconds on a loaded machine.
  std::string text;
  (void)test_support::Eventually(
      [&] {
        text = ReadFile(dump);
        return text.find("ThrowDeep") != std::string::npos;
      },
      std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let stdout lines finish
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.rfind("bad frame list\r\n========\r\n", 0), 0u) << text;
  // The stack is the throw's, so it names the function that faulted.
  EXPECT_THAT(text, HasSubstr("ThrowDeep"));
  EXPECT_THAT(out, HasSubstr("存储异常到文件:  " + dump.string() + "\n"));
}

TEST_F(FaultTest, DumpNamesCarryProgramPidSequenceAndDate) {
  const std::string name = DumpFileName("log/", 7);
  const std::string prefix =
      "log/" + ProgramName() + "-" + std::to_string(::getpid()) + "-7-";
  ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
  const std::string rest = name.substr(prefix.size());
  ASSERT_EQ(rest.size(), 8 + std::string("-dump.log").size()) << name;
  EXPECT_EQ(rest.substr(8), "-dump.log");
  EXPECT_EQ(ProgramName(), "runtime_test");
  EXPECT_THAT(GetRecFatalFile("log/"), testing::EndsWith("-fatal-dump.log"));
}

TEST_F(FaultTest, SecondFaultGetsTheNextNumberAndNormalWorkLeavesNothing) {
  testing::internal::CaptureStdout();
  const std::uint32_t before = DumpCount();
  EXPECT_TRUE(GuardedCall([] {}));
  EXPECT_EQ(DumpCount(), before);
  EXPECT_FALSE(fs::exists("log"));
  EXPECT_FALSE(GuardedCall([] { throw std::runtime_error("one"); }));
  EXPECT_FALSE(GuardedCall([] { throw 42; }));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(DumpCount(), before + 2);
  const std::string first = DumpFileName(LogFolder(), before + 1);
  EXPECT_EQ(out.rfind("存储异常到文件:  " + first + "\nhas error\none\ndebug stack output:\n", 0),
            0u)
      << out;
  EXPECT_EQ(ReadFile(DumpFileName(LogFolder(), before + 1)).rfind("one\r\n========\r\n", 0), 0u);
  EXPECT_EQ(ReadFile(DumpFileName(LogFolder(), before + 2)).rfind("unknown fault\r\n", 0), 0u);
}

// A dump that cannot be kept, at its open (the log folder is a plain file) or at its writes (a
// full disk): the fault's value, stack and data, which only the file would have held, reach
// the variant's stream with the reason.
TEST_F(FaultTest, ADumpThatCannotBeKeptSendsTheFailureLinesToTheVariantsStream) {
  struct Place {
    const char* name;
    std::function<void()> make;
    std::string reason;
    bool only_failure_lines;  // nothing claimed a dump on the other stream
  };
  const Place kPlaces[] = {
      {"log folder is a plain file",
       [] { std::ofstream("log") << "a plain file where the folder should be"; }, "open log/",
       true},
      {"dump takes no bytes",
       [] {
         fs::create_directory("log");
         fs::create_symlink("/dev/full", NextDump());
       },
       "write log/", false},
  };
  struct Variant {
    const char* name;
    std::function<void(const std::exception_ptr&)> guard;
    bool to_stdout;
    std::vector<std::string> lines;  // line starts after the reason, in order
  };
  const Variant kVariants[] = {
      {"plain",
       [](const std::exception_ptr& e) { PanicHandler(e); },
       false,
       {"捕捉到的异常: oops", "异常堆栈信息: "}},
      {"with text",
       [](const std::exception_ptr& e) { PanicHandlerWithDebugString(e, "/route"); },
       true,
       {"捕捉到的异常: oops", "异常堆栈信息: ", "数据: /route"}},
      {"with bytes",
       [](const std::exception_ptr& e) {
         const std::uint8_t bytes[] = {0x0A, 0xFF};
         PanicHandlerWithDebugBuf(e, "frame", bytes);
       },
       true,
       {"捕捉到的异常: oops", "异常堆栈信息: ", "信息: frame", "数据: 0A FF "}},
  };
  int folder = 0;
  for (const Place& p : kPlaces) {
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(std::string(p.name) + ", " + v.name);
      const fs::path here = dir_ / std::to_string(++folder);
      fs::create_directory(here);
      fs::current_path(here);
      p.make();
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      GuardedCallWith([] { throw foundation::Fault("oops"); }, v.guard);
      const std::string out = testing::internal::GetCapturedStdout();
      const std::string err = testing::internal::GetCapturedStderr();
      const std::string& got = v.to_stdout ? out : err;
      if (p.only_failure_lines) {
        EXPECT_EQ((v.to_stdout ? err : out), "");
      }
      std::vector<std::string> lines{"存储异常文件失败: " + p.reason};
      lines.insert(lines.end(), v.lines.begin(), v.lines.end());
      std::size_t pos = 0;
      for (const std::string& line : lines) {
        const std::size_t at =
            got.compare(pos, line.size(), line) == 0 ? pos : got.find("\n" + line, pos);
        ASSERT_NE(at, std::string::npos) << line << "\n" << got;
        pos = at + 1;
      }
    }
  }
}

TEST_F(FaultTest, ModuleNamesWithQuotesAndShellTextAreNamedLikeAnyOther) {
  // The module is this program under a name of the table (a link to it); the offset is
  // ThrowDeep's, inside it.
  // ThrowDeep's address less the program's load bias, as addr2line reads it.
  Dl_info info{};
  link_map* map = nullptr;
  const auto fn = reinterpret_cast<std::uintptr_t>(&ThrowDeep);
  ASSERT_NE(::dladdr1(reinterpret_cast<void*>(fn), &info, reinterpret_cast<void**>(&map),
                      RTLD_DL_LINKMAP),
            0);
  ASSERT_NE(map, nullptr);
  const std::uintptr_t offset = fn - map->l_addr;
  const std::string names[] = {"it's", "a'; touch ran; '", "$(touch ran) \"`touch ran`\""};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path link = dir_ / name;
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), link);
    const std::vector<std::uintptr_t> offsets = {offset};
    const std::vector<std::string> got = NameOffsets(link.string(), offsets);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], HasSubstr("ThrowDeep"));
    EXPECT_FALSE(fs::exists(dir_ / "ran"));  // the name ran nothing
  }
}

// A position-independent program's frames are named as in this one, linked at a fixed address:
// the harness's own function, which only its debug information names.
TEST(FaultStack, FramesOfAPositionIndependentProgramAreNamed) {
  const std::string harness = std::string(NRU_BIN_DIR) + "/fault_stack_harness";
  std::ifstream elf(harness, std::ios::binary);
  Elf64_Ehdr header{};
  elf.read(reinterpret_cast<char*>(&header), sizeof header);
  ASSERT_TRUE(elf) << harness;
  ASSERT_EQ(header.e_type, ET_DYN) << "the harness is position independent";
  FILE* pipe = ::popen(harness.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << out;
  // Compilers differ in how they print its name (clang adds the ABI tag of its returned string).
  EXPECT_THAT(out, HasSubstr("StackOfAHarnessFrame"));
  EXPECT_THAT(out, HasSubstr("fault_stack_harness.cpp:"));
}

TEST_F(FaultTest, DebugBufDumpCarriesTimeTextAndHex) {
  const fs::path dump = NextDump();
  testing::internal::CaptureStdout();
  const std::uint8_t bytes[] = {0x0A, 0xFF};
  GuardedCallWith([] { throw foundation::Fault("crc"); },
                  [&](const std::exception_ptr& e) { PanicHandlerWithDebugBuf(e, "rtcm", bytes); });
  testing::internal::GetCapturedStdout();
  std::string text = ReadFile(dump);
  // "[yyyy-mm-dd hh:mm:ss]crc\r\n========\r\n" ... "\n信息:rtcm\n数据:0A FF "
  ASSERT_GE(text.size(), 21u);
  EXPECT_EQ(text[0], '[');
  EXPECT_EQ(text.substr(20, 6), "]crc\r\n");
  EXPECT_THAT(text, HasSubstr("\r\n========\r\n"));
  EXPECT_THAT(text, testing::EndsWith("\n信息:rtcm\n数据:0A FF "));
}

// A fault met while serving a peer carries the peer's text (a request path, decoded) and a
// fault text that may quote it: in the dump file in the log folder and on the terminal each
// stays one line that drives nothing, with its secrets masked.
TEST_F(FaultTest, PeerTextInADumpStaysOneMaskedLine) {
  for (const auto& h : test_support::HostileTexts()) {
    SCOPED_TRACE(h.name);
    const fs::path dump = NextDump();
    testing::internal::CaptureStdout();
    GuardedCallWith(
        [&] { throw foundation::Fault("bad " + h.raw); },
        [&](const std::exception_ptr& e) { PanicHandlerWithDebugString(e, "/mp/" + h.raw); });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string text = ReadFile(dump);
    EXPECT_TRUE(text.ends_with("\n数据:/mp/" + h.shown)) << text.substr(0, 80);
    // A fault's text is read through what(), which ends at a NUL.
    if (h.raw.find('\0') != std::string::npos) continue;
    EXPECT_TRUE(text.starts_with("bad " + h.shown + "\r\n========\r\n")) << text.substr(0, 80);
    EXPECT_NE(out.find("\nhas error\nbad " + h.shown + "\n"), std::string::npos)
        << out.substr(0, 200);
  }
  testing::internal::CaptureStdout();
  GuardedCallWith([] { throw foundation::Fault("dial ntrip://u:s3cr3t@h:2101/MP failed"); },
                  [](const std::exception_ptr& e) {
                    PanicHandlerWithDebugString(e, "/relay ntrip://u:s3cr3t@h:2101/MP");
                  });
  GuardedCallWith([] { throw foundation::Fault("ntrip://u:s3cr3t@h:2101/MP"); },
                  [](const std::exception_ptr& e) { PanicHandlerWithPrint(e); });
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out.substr(0, 300);
  EXPECT_EQ(ReadFile(DumpFileName(LogFolder(), DumpCount())).find("s3cr3t"), std::string::npos);
}

TEST_F(FaultTest, PrintAndCallbackVariantsWriteNoFile) {
  testing::internal::CaptureStdout();
  GuardedCallWith([] { throw foundation::Fault("p1"); },
                  [](const std::exception_ptr& e) { PanicHandlerWithPrint(e); });
  std::string seen;
  GuardedCallWith([] { throw foundation::Fault("cb1"); }, [&](const std::exception_ptr& e) {
    PanicHandlerCallBack(e, [&](const std::exception_ptr& f) { seen = FaultText(f); });
  });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("err:p1, stack:", 0), 0u) << out;
  EXPECT_EQ(seen, "cb1");
  EXPECT_FALSE(fs::exists("log"));
}

TEST_F(FaultTest, PoolWorkerSurvivesAFaultingTask) {
  MultiGroupTask pool;
  pool.ConfigMinWork(1).ConfigMaxWork(1).Start();
  const fs::path dump = NextDump();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(pool.PostTaskFunc("k", [] { ThrowDeep("task fault"); }));
  // Each fault's dump names its frames with addr2line: seconds on a loaded machine.
  EXPECT_TRUE(pool.WaitForFuncDone("k", std::chrono::seconds(60), [] {}));
  EXPECT_FALSE(pool.WaitForFuncDone("k", std::chrono::seconds(60), [] { ThrowDeep("again"); }));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(dump).rfind("task fault\r\n========\r\n", 0), 0u);
  EXPECT_EQ(pool.WorkerNum(), 1);
}

TEST_F(FaultTest, FatalRecCapturesStandardErrorUntilDeferred) {
  ASSERT_TRUE(SetFatalRec("fatal.log"));
  auto again = SetFatalRec("other.log");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "已经开启！");
  std::fputs("into the file\n", stderr);
  std::fflush(stderr);
  DeferFatalRec();
  testing::internal::CaptureStderr();
  std::fputs("back on stderr\n", stderr);
  std::fflush(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "back on stderr\n");
  EXPECT_EQ(ReadFile("fatal.log"), "into the file\n");
  EXPECT_FALSE(fs::exists("other.log"));
  // It may be opened again after being closed.
  ASSERT_TRUE(SetFatalRec(""));
  DeferFatalRec();
  EXPECT_TRUE(fs::exists(GetRecFatalFile(LogFolder())));
}

TEST(FatalSignalDeathTest, UncaughtFaultsWriteTheStackThenEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int signal;
    void (*crash)();
  };
  const Case kCases[] = {
      {"segv", SIGSEGV, [] { std::raise(SIGSEGV); }},
      {"abort", SIGABRT, [] { std::abort(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          InstallFatalSignalHandlers();
          c.crash();
        },
        testing::KilledBySignal(c.signal), "fatal error: unexpected signal\n\\[signal SIG");
  }
}

}  // namespace
}  // namespace runtime
