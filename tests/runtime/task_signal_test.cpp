/*
 * Checks named signals kept in groups: registering them, triggering a group through a worker pool,
 * and what becomes of a group that loses its last signal. The test thread calls Trigger, the pool
 * runs the group's callbacks and the completion, and cv_ wakes the test thread with the count.
 * calls_ and the count are written on pool threads, so both are guarded by mu_. A kept group
 * without signals still answers with 0, while an unknown group posts nothing, which Trigger gives
 * as nullopt.
 */
#include "runtime/task_signal.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace runtime {
namespace {

// Signals on a pool of their own; Trigger waits for the completion and gives the count.
class TaskSignalTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.ConfigMinWork(1).Start(); }
  // Stops the pool while mu_, cv_ and calls_ still exist; they are declared after pool_ and so are
  // destroyed before it.
  void TearDown() override { pool_.Stop(); }

  std::optional<int> Trigger(const GroupKey& group, std::vector<std::any> args) {
    std::optional<int> count;
    const bool posted = signals_.SignTrigger(
        group,
        [&](const GroupKey& g, int n) {
          EXPECT_EQ(g, group);
          std::lock_guard lock(mu_);
          count = n;
          cv_.notify_all();
        },
        std::move(args));
    if (!posted) return std::nullopt;
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so a completion that ran before this lock was taken
    // is not missed.
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(5), [&] { return count.has_value(); }));
    return count;
  }

  // any_cast needs the exact stored type, so the tests pass std::string("go") and not a literal,
  // which would be held as const char* and throw. With "go" and 7 the recorder named a adds
  // "a:go,7".
  SignalCallBack Recorder(std::string name) {
    return [this, name](std::vector<std::any>& args) {
      std::lock_guard lock(mu_);
      calls_.push_back(name + ":" + std::any_cast<std::string>(args.at(0)) + "," +
                       std::to_string(std::any_cast<int>(args.at(1))));
    };
  }

  MultiGroupTask pool_;
  TaskSignals signals_{pool_};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

TEST_F(TaskSignalTest, TriggerCallsEverySignalOfTheGroupWithItsArguments) {
  ASSERT_TRUE(signals_.SignRegister("a", "g", Recorder("a")));
  ASSERT_TRUE(signals_.SignRegister("b", "g", Recorder("b")));
  ASSERT_TRUE(signals_.SignRegister("c", "g", Recorder("c")));
  ASSERT_TRUE(signals_.SignRegister("x", "other", Recorder("x")));
  EXPECT_EQ(signals_.SignCount(), 4);
  EXPECT_EQ(signals_.SignGroupCount(), 2);
  EXPECT_NE(pool_.StatusString().find("信号组数量:2, 信号数量:4\r\n"), std::string::npos);

  EXPECT_EQ(Trigger("g", {std::string("go"), 7}), 3);
  std::lock_guard lock(mu_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"a:go,7", "b:go,7", "c:go,7"}));
}

TEST_F(TaskSignalTest, SecondRegistrationOfAnIdIsRefused) {
  ASSERT_TRUE(signals_.SignRegister("a", "g", Recorder("first")));
  // Ids are unique across groups: the id is refused for g2 as well, and the refusal creates no
  // group.
  EXPECT_FALSE(signals_.SignRegister("a", "g2", Recorder("second")));
  EXPECT_EQ(signals_.SignGroupCount(), 1);
  EXPECT_EQ(Trigger("g", {std::string("x"), 1}), 1);
  std::lock_guard lock(mu_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"first:x,1"}));
}

TEST_F(TaskSignalTest, UnknownGroupPostsNothing) {
  const int pushed = pool_.PushCnt();
  EXPECT_EQ(Trigger("none", {}), std::nullopt);
  EXPECT_EQ(pool_.PushCnt(), pushed);
  EXPECT_FALSE(signals_.SignUnRegister("none"));
}

TEST_F(TaskSignalTest, EmptiedGroupStaysUntilCleanedUnlessRemovalIsImmediate) {
  struct Case {
    const char* name;
    int remove_flag;
    int groups_after_unregister;
  };
  // Flag 1 keeps the emptied group, so a trigger still completes with 0; flag 0 drops it with its
  // last signal.
  const Case kCases[] = {{"kept until CleanUseless", 1, 1}, {"removed at once", 0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    signals_.config_remove_flag = c.remove_flag;
    ASSERT_TRUE(signals_.SignRegister("only", "g", Recorder("only")));
    ASSERT_TRUE(signals_.SignUnRegister("only"));
    EXPECT_EQ(signals_.SignCount(), 0);
    EXPECT_EQ(signals_.SignGroupCount(), c.groups_after_unregister);
    if (c.groups_after_unregister == 1) {
      EXPECT_EQ(Trigger("g", {}), 0);
    }
    signals_.CleanUseless();
    EXPECT_EQ(signals_.SignGroupCount(), 0);
    EXPECT_EQ(Trigger("g", {}), std::nullopt);
  }
}

TEST(MultiGroupTaskSignRecTest, SecondReleaseFaults) {
  MultiGroupTaskSignRec rec;
  rec.Release();
  try {
    rec.Release();
    ADD_FAILURE() << "no fault";
  } catch (const foundation::Fault& f) {
    EXPECT_STREQ(f.what(), "[BUG]多次归还");
  }
}

}  // namespace
}  // namespace runtime
