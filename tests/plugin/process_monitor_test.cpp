/*
 * Drives a SysLinuxMonitor from configuration to output: ReloadConf sets the process number, a
 * refresh reads that process's status text, and the memory figure, page and report come from it.
 * One test reads the live process and checks it against /proc; the refresh test puts in its own
 * clock and status reader, so its timing does not depend on real time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/sys_linux_monitor.h"

namespace plugin {
namespace {

foundation::SuperValue Conf(std::string_view json) { return *foundation::NewSVFromBuf(json); }

std::shared_ptr<SysLinuxMonitor> MakeMonitor() {
  return std::dynamic_pointer_cast<SysLinuxMonitor>(runtime::ObjectPtr(*CreateSysLinuxMonitorPlugFunc({})));
}

// This process's resident memory as the test reads it on its own.
std::int64_t OwnRssBytes() {
  // "VmRSS:" is 6 characters, so strtoll starts behind the colon and skips the blanks itself. The
  // figure is in kB, hence the 1024; -1 means no such line was found.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return -1;
}

TEST(ProcessMonitor, ReadsThisProcessResidentMemory) {
  auto m = MakeMonitor();
  ASSERT_TRUE(m->ReloadConf(Conf("{}")));
  m->reloadProcInfo();
  EXPECT_EQ(m->Pid(), std::to_string(::getpid()));
  const std::int64_t own = OwnRssBytes();
  ASSERT_GT(own, 0);
  EXPECT_EQ(m->PidMemInfo() % 1024, 0);
  // The two figures are read at different moments and the memory may change in between, so they
  // may differ by a fifth.
  EXPECT_NEAR(static_cast<double>(m->PidMemInfo()), static_cast<double>(own), own * 0.2);
  EXPECT_TRUE(m->PidStatus().starts_with("Name:"));

  foundation::SuperValue report = foundation::NewSVObject();
  m->FillReport(report);
  EXPECT_EQ(report.AsInt("mem", 0), m->PidMemInfo());
  EXPECT_EQ(report.AsString("pid-status", ""), m->PidStatus());
}

TEST(ProcessMonitor, VmRSSFigure) {
  struct Case {
    const char* text;
    std::int64_t bytes;
  };
  // The unit counts in either case: "2 mB" gives 2 * 1024 * 1024 = 2097152. A text without the
  // VmRSS line, or with no number on it, gives 0.
  const Case cases[] = {
      {"Name:\tx\nVmRSS:\t    1234 kB\nVmData:\t 9 kB\n", 1234 * 1024},
      {"VmRSS:   2 mB\r\n", 2 * 1024 * 1024},
      {"Name:\tx\nVmHWM:\t 5 kB\n", 0},
      {"VmRSS:\t\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VmRSSBytes(c.text), c.bytes);
  }
}

TEST(ProcessMonitor, OnlyAProcessNumberIsTakenAsPid) {
  struct Case {
    const char* pid;
    const char* kept;
  };
  const Case cases[] = {
      {"123", "123"}, {"", ""}, {"12 34", "7"}, {"1;reboot", "7"}, {"../self", "7"}, {"-1", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    auto m = MakeMonitor();
    // Starting from 7 makes a refusal visible: "12 34" leaves 7 in place, while "123" and the
    // empty text replace it.
    ASSERT_TRUE(m->ReloadConf(Conf(R"({"pid":"7"})")));
    ASSERT_TRUE(m->ReloadConf(Conf(foundation::Sprintf(R"({"pid":%q})", c.pid))));
    EXPECT_EQ(m->Pid(), c.kept);
  }
}

TEST(ProcessMonitor, PageRefreshesOnlyWhenOlderThanASecond) {
  auto m = MakeMonitor();
  std::mutex mu;
  foundation::Time now =
      foundation::Time::FromCivil(2026, 3, 4, 5, 6, 7, 0, foundation::Zone::Local());
  // The count is also the figure the reader returns, so the page text tells which read it came
  // from.
  int reads = 0;
  m->ConfigClock([&] {
    std::lock_guard lk(mu);
    return now;
  });
  m->ConfigStatusReader([&](const std::string& pid) -> foundation::Result<std::string> {
    ++reads;
    if (pid != "42") return foundation::Fail("no such process");
    return foundation::Sprintf("VmRSS: %d kB\n", reads);
  });
  ASSERT_TRUE(m->ReloadConf(Conf(R"({"pid":"42"})")));
  // Each step moves the clock on by advance_ms; a refresh happens once the last one is more
  // than a second old.
  struct Step {
    int advance_ms;
    int reads;
  };
  // The text's age at each step is 0, 500, 1000, 1001 and 0 ms. Exactly 1000 ms still shows the
  // first read; one more millisecond brings the second.
  const Step steps[] = {{0, 1}, {500, 1}, {500, 1}, {1, 2}, {0, 2}};
  for (const auto& s : steps) {
    {
      // The lock must be gone before PageTextFresh, since the clock callback takes the same
      // non-recursive mutex.
      std::lock_guard lk(mu);
      now = now.Add(std::chrono::milliseconds(s.advance_ms));
    }
    const std::string page = m->PageTextFresh();
    EXPECT_EQ(reads, s.reads);
    EXPECT_TRUE(page.ends_with(foundation::Sprintf("=============\nVmRSS: %d kB\n", s.reads)))
        << page;
  }
  EXPECT_EQ(m->PidMemInfo(), 2 * 1024);

  // A failed read shows its error and keeps the last figure.
  ASSERT_TRUE(m->ReloadConf(Conf(R"({"pid":"43"})")));
  m->reloadProcInfo();
  EXPECT_EQ(m->PidStatus(), "no such process");
  EXPECT_EQ(m->PidMemInfo(), 2 * 1024);
}

}  // namespace
}  // namespace plugin
