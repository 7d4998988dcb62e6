#include "net/io_runner.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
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

// Marks, while one context's services exist, that they do.
struct Alive : boost::asio::execution_context::service {
  using key_type = Alive;
  static inline boost::asio::execution_context::id id;
  Alive(boost::asio::execution_context& ctx, std::shared_ptr<bool> flag)
      : service(ctx), alive(std::move(flag)) {
    *alive = true;
  }
  ~Alive() override { *alive = false; }
  void shutdown() override {}
  std::shared_ptr<bool> alive;
};

// Handlers left on one context when the runner goes may hold what lives on another (a
// connection's handler holds its caster, whose strand is the first context's): no context's
// services may be gone while another context still destroys what its handlers held.
TEST(IoRunnerTest, HandlersLeftOnOneContextNeverOutliveAnotherContextTheirObjectsUse) {
  for (std::size_t holder : {0u, 1u}) {
    SCOPED_TRACE(holder);
    const std::size_t other = 1 - holder;
    auto other_alive = std::make_shared<bool>(false);
    auto seen_alive = std::make_shared<std::optional<bool>>();
    {
      IoRunner runner(2, IoRunner::OnePerThread{});
      boost::asio::make_service<Alive>(runner.io(other), other_alive);
      // An object of the other context, and a note of whether its context was there when the
      // object went.
      struct Held {
        boost::asio::strand<boost::asio::io_context::executor_type> strand;
        std::shared_ptr<bool> alive;
        std::shared_ptr<std::optional<bool>> seen;
        ~Held() { *seen = *alive; }
      };
      auto held = std::make_shared<Held>(
          Held{boost::asio::make_strand(runner.io(other)), other_alive, seen_alive});
      // A wait on the holder's context that outlasts the runner, holding the object.
      auto timer = std::make_shared<boost::asio::steady_timer>(runner.io(holder),
                                                               std::chrono::hours(1));
      timer->async_wait([timer, held](const boost::system::error_code&) {});
      held.reset();
      timer.reset();
    }
    ASSERT_TRUE(seen_alive->has_value()) << "the held object was never let go";
    EXPECT_TRUE(**seen_alive) << "the object went after the context it belongs to";
  }
}

}  // namespace
