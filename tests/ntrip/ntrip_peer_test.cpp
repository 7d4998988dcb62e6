#include "ntrip_peer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ntrip {
namespace {

using testing::Sock;

// A peer that connects and then neither sends nor closes: every read of the test's socket must
// give up at its limit and fail the test, since a read that waits on is a hung binary in CI.
TEST(PeerSocket, SilentPeerFailsTheReadInsteadOfHanging) {
  struct Case {
    const char* name;
    std::function<std::string(Sock&)> read;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"ReadN", [](Sock& s) { return s.ReadN(4); }, "no 4 bytes from the peer within 300 ms"},
      {"ReadAll", [](Sock& s) { return s.ReadAll(); }, "no close from the peer within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acc(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    Sock s(acc.local_endpoint().port(), std::chrono::seconds(10), std::chrono::milliseconds(300));
    ASSERT_TRUE(s.Connected());
    boost::asio::ip::tcp::socket peer(io);
    acc.accept(peer);
    // This test's own bound: should the read wait on, the peer closes after a while and ends
    // it, so a broken limit fails here rather than hangs.
    std::jthread guard([&peer](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      if (!cv.wait_for(lk, st, std::chrono::seconds(30), [] { return false; }) &&
          !st.stop_requested()) {
        boost::system::error_code ec;
        peer.shutdown(boost::asio::socket_base::shutdown_both, ec);
      }
    });
    ::testing::TestPartResultArray failures;
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    {
      ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      got = c.read(s);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    guard.request_stop();
    guard.join();
    EXPECT_EQ(got, "");
    EXPECT_LT(took, std::chrono::seconds(20)) << "the read waited past its limit";
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(c.message),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
  }
}

}  // namespace
}  // namespace ntrip
