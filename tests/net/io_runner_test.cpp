#include "net/io_runner.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace {

using net::IoRunner;

// The kernel's thread id of the thread that runs the context's handlers.
pid_t ThreadOf(boost::asio::io_context& io) {
  std::promise<pid_t> tid;
  boost::asio::post(io, [&] { tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
  return tid.get_future().get();
}

// How often the thread has gone to sleep and been woken again.
long Sleeps(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

// Events handled one after another on one context: a timer that fires and is set again.
void TimerTurns(boost::asio::io_context& io, int turns) {
  boost::asio::steady_timer timer(io);
  std::promise<void> done;
  int left = turns;
  std::function<void()> arm = [&] {
    timer.expires_after(std::chrono::milliseconds(1));
    timer.async_wait([&](const boost::system::error_code&) {
      if (--left == 0) {
        done.set_value();
      } else {
        arm();
      }
    });
  };
  boost::asio::post(io, arm);
  done.get_future().wait();
}

TEST(IoRunnerTest, OnePerThreadRunsEachContextOnItsOwnThreadAndNextGoesRoundThem) {
  IoRunner runner(3, IoRunner::OnePerThread{});
  ASSERT_EQ(runner.Contexts(), 3u);
  std::set<pid_t> threads;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const pid_t t = ThreadOf(runner.io(i));
    for (int k = 0; k < 20; ++k) ASSERT_EQ(ThreadOf(runner.io(i)), t);
    threads.insert(t);
  }
  EXPECT_EQ(threads.size(), 3u);
  std::set<boost::asio::io_context*> seen;
  for (int i = 0; i < 3; ++i) seen.insert(&runner.Next());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(&runner.io(4), &runner.io(1));
}

// The thread that waits for a context's events runs their handlers itself: a stream of events on
// one context wakes no other thread of the runner (two threads sharing one context hand nearly
// every event from one to the other).
TEST(IoRunnerTest, EventsOnOneContextWakeNoOtherThread) {
  constexpr int kTurns = 200;
  IoRunner runner(2, IoRunner::OnePerThread{});
  const pid_t other = ThreadOf(runner.io(1));
  const long before = Sleeps(other);
  ASSERT_GE(before, 0);
  TimerTurns(runner.io(0), kTurns);
  const long woken = Sleeps(other) - before;
  EXPECT_LE(woken, kTurns / 20) << "the other thread was woken " << woken << " times for "
                                << kTurns << " events";
}

}  // namespace
