/*
 * Checks the counters, speeds and texts of the monitor records, and the center that keeps records
 * by key. Delta adds to a record's running totals, and Calcu turns the growth since the last
 * baseline into a speed and moves the baseline. Calls to Calcu therefore build on one another, and
 * their order in a test matters. The seconds are passed in, so no test has to sleep.
 */
#include "runtime/monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runtime {
namespace {

TEST(MonitorTest, SizeRecordTexts) {
  MonitorSpeedSizeRec rec;
  for (int n : {100, 200, 300}) rec.Delta(n);
  EXPECT_EQ(rec.SizeInfo(), "3(n) 600 B");
  EXPECT_EQ(rec.SpeedSize(), "0 B(s) 600 B");
  EXPECT_EQ(rec.SpeedIO(), "0(s) 3");
  EXPECT_EQ(rec.Info(), "size: 0 B(s) 600 B, io:0(s) 3");
  EXPECT_EQ(rec.SpeedInfo(), "size: 0 B /s 600 B, io:0(s) 3");
  const std::uint8_t block[1025] = {};
  // Adds one operation of 1025 bytes: 1625 / 1024 gives 1.59.
  rec.DeltaBuf(block);
  EXPECT_EQ(rec.SizeInfo(), "4(n) 1.59 KB ");
}

// A unit starts just above its size: 1024 is still shown in bytes, 1025 as 1.00 KB. The scaled
// texts end in a space.
TEST(MonitorTest, SizeTexts) {
  struct Case {
    std::int64_t n;
    const char* want;
  };
  const Case kCases[] = {{0, "0 B"},
                         {1024, "1024 B"},
                         {1025, "1.00 KB "},
                         {1536 * 1024, "1.50 MB "},
                         {3LL << 30, "3.00 GB "},
                         {5LL << 40, "5.00 TB "}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(MonitorSizeText(c.n), c.want);
  }
}

TEST(MonitorTest, SpeedCalculation) {
  MonitorSpeedSizeRec size;
  MonitorSpeedNTimeRec ops;
  for (int i = 0; i < 10; ++i) {
    size.Delta(i == 0 ? 4096 : 0);
    ops.Delta(1);
  }
  // Ten operations and 4096 bytes in 2 seconds give 5 and 2048 per second.
  size.Calcu(2.0);
  ops.Calcu(2.0);
  EXPECT_EQ(size.LastSpeedN.load(), 5);
  EXPECT_EQ(size.LastSpeedSize.load(), 2048);
  EXPECT_EQ(size.LastSpeedCalcuInfo(), "n 10, size:4096 sec: 2.00");
  EXPECT_EQ(ops.LastSpeed.load(), 5);
  // No new operations: speeds fall to 0, even with new bytes counted in place.
  size.CurrSize.fetch_add(100);
  size.Calcu(2.0);
  ops.Calcu(2.0);
  EXPECT_EQ(size.LastSpeedN.load(), 0);
  EXPECT_EQ(size.LastSpeedSize.load(), 0);
  // The text still describes the last calculation that found new operations.
  EXPECT_EQ(size.LastSpeedCalcuInfo(), "n 10, size:4096 sec: 2.00");
  EXPECT_EQ(ops.LastSpeed.load(), 0);
  // Zero seconds only moves the baselines.
  size.Delta(10);
  ops.Delta(3);
  // One operation in 2 seconds is cut to 0, while 10 bytes give 5 per second. The 100 bytes added
  // in place are already in the baseline.
  size.Calcu(2.0);
  ops.Calcu(0.5);
  EXPECT_EQ(ops.LastSpeed.load(), 6);
  size.Delta(10);
  ops.Delta(3);
  size.Calcu(0);
  ops.Calcu(0);
  EXPECT_EQ(size.LastSpeedN.load(), 0);
  EXPECT_EQ(ops.LastSpeed.load(), 6);
  EXPECT_EQ(size.LastN.load(), size.CurrN.load());
  EXPECT_EQ(ops.LastN.load(), ops.CurrN.load());
  std::vector<std::string> info;
  size.GetInfo([&](const std::any&, const std::string&, const std::string& kind,
                   const std::any& value) {
    info.push_back(kind + "=" + std::any_cast<std::string>(value));
  });
  // The size is 4096 + 100 + 10 + 10 = 4216 bytes, and the speed of 5 has outlived the call with
  // zero seconds.
  EXPECT_EQ(info, (std::vector<std::string>{"io=0(s) 12", "size=5 B(s) 4.12 KB "}));
  size.Reset();
  EXPECT_EQ(size.SizeInfo(), "0(n) 0 B");
}

TEST(MonitorTest, CenterRegistersRecords) {
  MonitorCenter center;
  auto first = NewMonitorSpeedNTimeRec();
  auto second = NewMonitorSpeedSizeRec();
  center.AddMonitorRec("plugin_1_recv", first);
  center.AddMonitorRec("plugin_1_recv", second);
  auto entry = center.Find("plugin_1_recv");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->rec.get(), second.get());
  // The second record replaced the first under the same key, and the running number still went up.
  EXPECT_EQ(entry->addsn, 2u);
  auto refused = center.AddMonitor(std::any(42));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "not suport IMonitorRec");
  EXPECT_EQ(center.Count(), 1u);
  ASSERT_TRUE(center.AddMonitor(std::any(first)));
  // Added without a key, the record is filed under the one GroupKey makes from it.
  EXPECT_NE(center.Find(GroupKey(first)), nullptr);
  center.RemoveMonitorRec("plugin_1_recv");
  EXPECT_EQ(center.Find("plugin_1_recv"), nullptr);
  EXPECT_EQ(&DefaultMonitorCenter(), &DefaultMonitorCenter());
}

}  // namespace
}  // namespace runtime
