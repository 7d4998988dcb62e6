#include "channels/comm_multi.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "channels/comm_factory.h"
#include "comm_test_support.h"
#include "support/eventually.h"
#include "support/written_lines.h"

namespace channels {
namespace {

using testing::Bytes;
using test_support::WrittenLines;
using testing::Recorder;

// A loopback data source for one member: accepts its connection and writes to it.
class Source {
 public:
  Source() : acc_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}), sock_(io_) {}
  std::string Addr() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }
  void Accept() { acc_.accept(sock_); }
  void Write(std::string_view s) { boost::asio::write(sock_, boost::asio::buffer(s)); }
  void Close() {
    boost::system::error_code ec;
    sock_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_;
  boost::asio::ip::tcp::socket sock_;
};

// Every delivered block is from one source only; the letter of the last one.
char LastSource(Recorder& rec) {
  auto blocks = rec.Blocks();
  return blocks.empty() ? '\0' : blocks.back().front();
}

// Writes a block from each feeding source until the predicate over the recorder holds.
template <class Pred>
bool FeedUntil(Recorder& rec, std::vector<std::pair<Source*, char>> feeds, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto [src, letter] : feeds) src->Write(std::string(4, letter));
    if (rec.w.WaitUntil([&] { return pred(); }, std::chrono::milliseconds(20))) return true;
  }
  return false;
}

TEST(CommMultiChannel, FailsOverToTheNextSourceAndReturns) {
  WrittenLines logs;
  Source a, b;
  auto r = CreateCommFromCmdLine(R"(multichannel://{"caption":"m","list":[{"cmdline":"tcp://)" + a.Addr() +
                                 R"("},{"cmdline":"tcp://)" + b.Addr() + R"(","caption":"second"}]})");
  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto multi = std::dynamic_pointer_cast<CommMultiChannel>(*r);
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->Members().size(), 2u);
  EXPECT_EQ(logs.Count("添加Channel[0][00]"), 1);
  EXPECT_EQ(logs.Count("添加Channel[1][second]"), 1);
  multi->ConfigUsableLimit(std::chrono::milliseconds(1000));
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  multi->AddListener(rec_owner);
  multi->Start();
  // A switch is logged just after it is made, so a passed block may come before its line.
  a.Accept();
  b.Accept();

  // Each member's very first block is dropped, whatever follows.
  a.Write("a-first");
  b.Write("b-first");
  ASSERT_TRUE(test_support::Eventually([&] {
    auto m = multi->Members();
    return m[0]->FirstBlockDropped() && m[1]->FirstBlockDropped();
  }));

  // The first source alone becomes the current one.
  ASSERT_TRUE(FeedUntil(rec, {{&a, 'A'}}, [&] { return !rec.blocks.empty(); }));
  EXPECT_TRUE(logs.WaitCount("[m]使用通道[00]数据", 1));
  // Both feed: only the lower number is passed on.
  const std::size_t before = rec.Blocks().size();
  ASSERT_TRUE(FeedUntil(rec, {{&a, 'A'}, {&b, 'B'}}, [&] { return rec.blocks.size() >= before + 3; }));
  for (const auto& blk : rec.Blocks()) EXPECT_EQ(blk.find_first_not_of('A'), std::string::npos) << blk;
  EXPECT_EQ(logs.Count("[m]使用通道[00]数据"), 1);
  EXPECT_EQ(logs.Count("[m]使用通道[second]数据"), 0);

  // The first source goes quiet: the second takes over at its next blocks.
  ASSERT_TRUE(FeedUntil(rec, {{&b, 'B'}}, [&] { return !rec.blocks.empty() && rec.blocks.back().front() == 'B'; }));
  EXPECT_TRUE(logs.WaitCount("[m]使用通道[second]数据", 1));
  EXPECT_EQ(logs.Count("[m]使用通道[second]数据"), 1);

  // It speaks again: it is preferred again from its next block on.
  ASSERT_TRUE(FeedUntil(rec, {{&a, 'A'}, {&b, 'B'}}, [&] { return !rec.blocks.empty() && rec.blocks.back().front() == 'A'; }));
  EXPECT_TRUE(logs.WaitCount("[m]使用通道[00]数据", 2));
  EXPECT_EQ(logs.Count("[m]使用通道[00]数据"), 2);

  // Its connection drops: the choice is made again at once.
  a.Close();
  ASSERT_TRUE(FeedUntil(rec, {{&b, 'B'}}, [&] { return rec.blocks.back().front() == 'B'; }));
  EXPECT_EQ(LastSource(rec), 'B');
  EXPECT_TRUE(logs.WaitCount("[m]使用通道[second]数据", 2));
  EXPECT_EQ(logs.Count("[m]使用通道[second]数据"), 2);

  EXPECT_EQ(multi->Send(Bytes("x"), 1), 0);
  EXPECT_EQ(logs.Count("[m]不能进行数据发送"), 1);
  // Receive-only and without a connection of its own: the upload hooks keep nothing.
  int hooked = 0;
  multi->SetOnRecv([&](auto&&...) { ++hooked; });
  multi->SetOnConnectedEvent([&](auto&&...) { ++hooked; });
  multi->SetOnDisEvent([&](auto&&...) { ++hooked; });
  EXPECT_EQ(multi->QryStatus(0), "");
  EXPECT_EQ(multi->String(), "");
  multi->Stop();
  ASSERT_TRUE(test_support::Eventually([&] {
    for (const auto& m : multi->Members()) {
      if (!m->Stopped()) return false;
    }
    return true;
  }));
  EXPECT_EQ(hooked, 0);
  multi->RemoveListener(&rec);
}

TEST(CommMultiChannel, MembersThatNeverConnectAreNeverUsed) {
  WrittenLines logs;
  auto r = NewCommMultiChannelFromCmdLine(
      R"(multichannel://{"caption":"c","list":[{"cmdline":"tcpsvr://127.0.0.1:0","filterfirstrecv":0}]})");
  ASSERT_TRUE(r.has_value());
  auto member = (*r)->Members().at(0);
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  (*r)->AddListener(rec_owner);
  // A server channel reports no connect, so its data has no way through.
  testing::FakeComm fake;
  member->OnReceive(fake, Bytes("data"), 4);
  EXPECT_TRUE(logs.WaitCount("[c]没有任何通道连接", 1));
  EXPECT_TRUE(rec.Blocks().empty());
  // A member that never connected stops at once.
  member->Start();
  member->Stop();
  EXPECT_TRUE(member->Stopped());
}

TEST(CommMultiChannel, CommandErrorsAndBadEntries) {
  WrittenLines logs;
  struct Case {
    std::string command;
    std::string error;
    std::size_t members;
  };
  const std::vector<Case> cases = {
      {"multichannel://", "非法的[multichannel]配置:multichannel://", 0},
      {"multichannel://{x", "非法的[multichannel]配置:multichannel://{x", 0},
      {"multichannel://{}", "multichannel:配置非法, 缺少channel(list):multichannel://{}", 0},
      {R"(multichannel://{"list":[]})", "", 0},
      {R"(multichannel://{"list":[{"cmdline":"tcp:/x"},{"cmdline":"tcp://127.0.0.1:1","sn":7}]})", "", 1},
      {R"(multichannel://{"list":{"one":{"cmdline":"tcp://127.0.0.1:1"}}})", "", 1},
  };
  for (const auto& c : cases) {
    auto r = NewCommMultiChannelFromCmdLine(c.command);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.command;
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.command << ": " << r.error().text;
    EXPECT_EQ((*r)->Members().size(), c.members) << c.command;
  }
  EXPECT_EQ(logs.Count(R"(channel配置[{"cmdline":"tcp:/x"}]非法:非法的命令符)"), 1);
  EXPECT_EQ(logs.Count("添加Channel[7][01]"), 1);
  // Credentials of a refused member's command stay out of the log.
  auto masked = NewCommMultiChannelFromCmdLine(R"(multichannel://{"list":[{"cmdline":"nosuch://user:secret@h:1"}]})");
  ASSERT_TRUE(masked.has_value());
  EXPECT_FALSE(logs.Any([](const std::string& l) { return l.find("secret") != std::string::npos; }));
  // Through the registry the same texts come back.
  auto via = CreateCommFromCmdLine("multichannel://{}");
  ASSERT_FALSE(via.has_value());
  EXPECT_EQ(via.error().text, "multichannel:配置非法, 缺少channel(list):multichannel://{}");
}

}  // namespace
}  // namespace channels
