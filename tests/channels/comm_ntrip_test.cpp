/*
 * Checks the Ntrip rover and upload channels, first as their commands describe them, then on live
 * loopback connections. The loopback tests share one path: make the channel, shorten its intervals
 * where needed, Start it, accept its dial, read its request up to the blank line, answer as a
 * caster would, and check what listeners and socket receive. The last groups use the project's own
 * caster, rtklib's str2str and travel paths from several sources. Callbacks run beside the test
 * thread, so results are awaited through Waiter or Eventually and not read straight after an
 * action.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <any>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../net/tcp_test_support.h"
#include "../ntrip/ntrip_peer.h"
#include "channels/comm_factory.h"
#include "channels/comm_ntrip_clt.h"
#include "channels/comm_ntrip_svr.h"
#include "foundation/files.h"
#include "foundation/secret_mask.h"
#include "foundation/url_escape.h"
#include "ntrip/ntrip_request.h"
#include "ntrip/plg_ntrip_caster.h"
#include "support/collector.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/log_folder.h"
#include "support/temp_dir.h"

namespace channels {
namespace {

using net::testing::ReadN;
using net::testing::ReadUntil;
using net::testing::SeesClose;
using net::testing::Waiter;
using test_support::Eventually;
using tcp = boost::asio::ip::tcp;

// Only a view: the text must outlive the call that receives it.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Listener that keeps what it is told. Each callback changes the fields inside w.Change, so a test
// waiting in w.WaitUntil sees connects, disconnects and data consistently.
class Recorder : public I_CommListener {
 public:
  void OnConnect(I_Comm&) override { w.Change([&] { ++connects; }); }
  void OnDisconnect(I_Comm&) override { w.Change([&] { ++disconnects; }); }
  void OnReceive(I_Comm&, std::span<const std::uint8_t> b, int n) override {
    // Takes the first n bytes, not the whole span, and joins the blocks, so checks on data do not
    // depend on how TCP cut the stream.
    w.Change([&] { data.append(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(n)); });
  }
  // Takes the lock itself and returns a copy. It is for use outside WaitUntil predicates, which
  // read data directly.
  std::string Data() {
    std::lock_guard lk(w.mu());
    return data;
  }
  Waiter w;
  int connects = 0;
  int disconnects = 0;
  std::string data;
};

// A caster stand-in on loopback.
using Stub = net::testing::HandListener;

// Returns when the whole text has been handed to the socket, and throws if that fails.
void Write(tcp::socket& s, std::string_view text) { boost::asio::write(s, boost::asio::buffer(text)); }

// Null when the command is refused or the channel is of another type; the check inside does not
// end the test, so callers assert on the pointer.
template <class T>
std::shared_ptr<T> Make(const std::string& command) {
  auto r = CreateCommFromCmdLine(command);
  EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error().text);
  return r ? std::dynamic_pointer_cast<T>(*r) : nullptr;
}

// --- Commands -----------------------------------------------------------------------------------

TEST(CommNtripFactory, CommandsGiveChannelsOrErrors) {
  struct Case {
    std::string command;
    std::string error;  // empty: a channel is made
  };
  // What each scheme cannot do without: all four need a mount point, ntripsvr also a password,
  // while ntripclt and ntrip2svr work without credentials. Error texts repeat the command with
  // everything before the address shown as ***.
  const std::vector<Case> cases = {
      {"ntripcltex://u:p@127.0.0.1:2101/MP/114.5,30.5", ""},
      {"ntripcltex://u:p@127.0.0.1:2101", "非法的命令行参数(ntripcltex://***@127.0.0.1:2101)"},
      {"ntripclt://127.0.0.1:2101/MP", ""},
      {"ntripclt://u:p@127.0.0.1:2101", "创建(ntripclt://***@127.0.0.1:2101)I_COMM失败"},
      {"ntripsvr://pw@127.0.0.1:2101/MP", ""},
      {"ntripsvr://pw@127.0.0.1:2101/MP/30", ""},
      {"ntripsvr://127.0.0.1:2101/MP", "创建(ntripsvr://127.0.0.1:2101/MP)I_COMM失败"},
      {"ntripsvr://pw@127.0.0.1:2101", "创建(ntripsvr://***@127.0.0.1:2101)I_COMM失败"},
      {"ntripsvr://pw@127.0.0.1:2101/", "创建(ntripsvr://***@127.0.0.1:2101/)I_COMM失败"},
      // A password holding "@" would leave its rest as the address to dial: refused, as the
      // upload plug-in refuses it.
      {"ntripsvr://p@Sc9a@127.0.0.1:2101/MP", "创建(ntripsvr://***@127.0.0.1:2101/MP)I_COMM失败"},
      {"ntrip2svr://u:p@127.0.0.1:2101/MP", ""},
      {"ntrip2svr://127.0.0.1:2101/MP", ""},
      {"ntrip2svr://u:p@127.0.0.1:2101", "创建(ntrip2svr://***@127.0.0.1:2101)I_COMM失败"},
  };
  for (const auto& c : cases) {
    auto r = CreateCommFromCmdLine(c.command);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.command << ": " << r.error().text;
      EXPECT_NE(*r, nullptr) << c.command;
    } else {
      ASSERT_FALSE(r.has_value()) << c.command;
      EXPECT_EQ(r.error().text, c.error) << c.command;
    }
  }
  // Calls the registry directly, past the command parser, to reach the argument checks: no
  // argument and an empty command have different messages.
  for (std::string key : {"ntripclt://", "ntripcltex://", "ntripsvr://", "ntrip2svr://"}) {
    std::vector<std::any> none;
    auto r = runtime::CreateInstance(key, none);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().text, "至少要传入一个参数") << key;
    std::vector<std::any> empty{std::string()};
    r = runtime::CreateInstance(key, empty);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().text, "命令参数非法") << key;
  }
}

TEST(CommNtripFactory, UploadCommandsSplitAsTheirVersionsSay) {
  struct Case {
    std::string command;
    std::string text;  // String() without the leading "[id]"
    int timeout;
  };
  // An optional last part sets the receive time-out in seconds. Text such as "abc", or
  // 99999999999, which is beyond a 32-bit int, gives 0 like a missing part and does not refuse the
  // command.
  const std::vector<Case> v1 = {
      {"ntripsvr://pw@127.0.0.1:2101/MP", "***:127.0.0.1:2101/MP", 0},
      // The password ends at the first "@": what it holds before is its own.
      {"ntripsvr://p/x:y z@127.0.0.1:2101/MP", "***:127.0.0.1:2101/MP", 0},
      {"ntripsvr://pw@127.0.0.1:2101/MP/30", "***:127.0.0.1:2101/MP", 30},
      {"ntripsvr://pw@127.0.0.1:2101/MP/0", "***:127.0.0.1:2101/MP", 0},
      {"ntripsvr://pw@127.0.0.1:2101/MP/abc", "***:127.0.0.1:2101/MP", 0},
      {"ntripsvr://pw@127.0.0.1:2101/MP/99999999999", "***:127.0.0.1:2101/MP", 0},
  };
  for (const auto& c : v1) {
    auto svr = NewCommNtripSvrFromCmd(c.command);
    ASSERT_NE(svr, nullptr) << c.command;
    const std::string text = svr->String();
    // Cuts the changing "[id]" prefix. Without a "]" find returns npos, npos + 1 wraps to 0, and
    // the whole text is compared.
    EXPECT_EQ(text.substr(text.find(']') + 1), c.text) << c.command;
    EXPECT_EQ(svr->RecvTimeOut(), c.timeout) << c.command;
  }
  struct V2Case {
    std::string command;
    std::string auth;
  };
  // The expected values are Base64 of "user:password": "u:p" gives dTpw. A user without a password
  // still gets the colon, so "u" is encoded as "u:" and gives dTo=.
  const std::vector<V2Case> v2 = {
      {"ntrip2svr://u:p@127.0.0.1:2101/MP", "dTpw"},
      {"ntrip2svr://u:p:q@127.0.0.1:2101/MP", "dTpwOnE="},  // the password keeps its ":"
      {"ntrip2svr://u@127.0.0.1:2101/MP", "dTo="},
      {"ntrip2svr://127.0.0.1:2101/MP", "Og=="},  // a lone ":" still authorises
  };
  for (const auto& c : v2) {
    auto svr = NewCommNtripSvrV2FromCmd(c.command);
    ASSERT_NE(svr, nullptr) << c.command;
    EXPECT_EQ(svr->AuthStr(), c.auth) << c.command;
  }
}

TEST(CommNtripFactory, CredentialsAreMaskedPerScheme) {
  // A password may hold "/" or "@", so the mask runs up to the "@" just before the host:
  // "u:p/q@x@host" keeps only "host". A command without credentials comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ntripsvr://pa/ss@host:2101/MP", "ntripsvr://***@host:2101/MP"},
      {"ntrip2svr://u:p/q@x@host:2101/MP", "ntrip2svr://***@host:2101/MP"},
      {"ntripclt://u:p@q@host:2101/MP/1,2", "ntripclt://***@host:2101/MP/1,2"},
      {"ntripcltex://host:2101/MP", "ntripcltex://host:2101/MP"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(foundation::MaskCommandCredentials(in), out) << in;
}

TEST(CommNtripFactory, RoverPositionAndConfigurationFromTheCommand) {
  auto two = NewCommNtripClientFromCmd("ntripclt://h:1/MP/114.5,30.5");
  ASSERT_NE(two, nullptr);
  auto pos = two->Position();
  ASSERT_TRUE(pos.has_value());
  // The first number is the longitude and the second the latitude.
  EXPECT_DOUBLE_EQ(pos->GetLng(), 114.5);
  EXPECT_DOUBLE_EQ(pos->GetLat(), 30.5);
  EXPECT_EQ(pos->Type, "GNGGA");

  // Neither two numbers nor a sentence: a record of empty fields, sent as it is.
  auto odd = NewCommNtripClientFromCmd("ntripclt://h:1/MP/abc");
  ASSERT_NE(odd, nullptr);
  ASSERT_TRUE(odd->Position().has_value());
  EXPECT_EQ(odd->Position()->GetLng(), 0);
  EXPECT_TRUE(odd->Position()->Encode().starts_with("$,,,")) << odd->Position()->Encode();

  // With no third part there is no position at all, unlike "abc" above, which gives an empty
  // record.
  auto none = NewCommNtripClientFromCmd("ntripclt://h:1/MP");
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->Position().has_value());

  // The configuration travels escaped as a fourth part, after an empty position.
  auto r = CreateCommFromCmdLineAndConf("ntripclt://h:1/MP/",
                                        R"({"gen-path":"114.5 30.5;114.51 30.5"})");
  ASSERT_TRUE(r.has_value());
  auto with_path = std::dynamic_pointer_cast<CommNtripClient>(*r);
  ASSERT_NE(with_path, nullptr);
  // The fourth part was read as configuration and the empty third part did not become a position.
  EXPECT_TRUE(with_path->HasPath());
  EXPECT_FALSE(with_path->Position().has_value());
}

// --- Rover channel on loopback --------------------------------------------------------------------

TEST(CommNtripClient, AcceptLinePassedOrStrippedAndBuiltInSentenceSent) {
  struct Case {
    std::string scheme;
    std::string accept_seen;  // what of the accept line reaches the listeners
  };
  // The one difference between the schemes here: ntripcltex removes the caster's accept line,
  // ntripclt hands it on as data.
  const std::vector<Case> cases = {{"ntripcltex://", ""}, {"ntripclt://", "ICY 200 OK\r\n"}};
  for (const auto& c : cases) {
    Stub stub;
    auto ch = Make<CommNtripClient>(c.scheme + "u:p@" + stub.Addr() + "/MP/114.5,30.5");
    ASSERT_NE(ch, nullptr);
    // Short ticks, so that the position sentence comes within the test's patience.
    ch->ConfigTicks(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
    const auto rec_owner = runtime::MakeOwner<Recorder>();
    Recorder& rec = *rec_owner;
    ch->AddListener(rec_owner);
    ch->Start();
    auto s = stub.Accept();
    ASSERT_TRUE(s) << c.scheme;
    const std::string req = ReadUntil(*s, "\r\n\r\n");
    EXPECT_TRUE(req.starts_with("GET /MP HTTP/1.0\r\n")) << req;
    EXPECT_NE(req.find("Authorization: Basic dTpw\r\n"), std::string::npos) << req;

    Write(*s, "ICY 200 OK\r\n");
    Write(*s, "\xD3stream");
    // Compared for equality, so a lost, repeated or half-stripped accept line fails as surely as
    // wrong data.
    const std::string want = c.accept_seen + "\xD3stream";
    ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.data == want; })) << c.scheme << rec.Data();

    // Once the caster answered, the built-in sentence goes out at the given position.
    const std::string line = ReadUntil(*s, "\r\n");
    ASSERT_TRUE(line.starts_with("$GNGGA,")) << line;
    gnss::NMEA gga;
    // ParseText gets the line without its CR LF, hence size() - 2, and answers 0 on success.
    ASSERT_EQ(gga.ParseText(line.substr(0, line.size() - 2)), 0) << line;
    EXPECT_TRUE(gga.IsOK);
    EXPECT_DOUBLE_EQ(gga.GetLng(), 114.5);
    EXPECT_DOUBLE_EQ(gga.GetLat(), 30.5);
    EXPECT_NE(gga.UTCStr, "010918.00");

    // The count rules over the span: only "ab" of "abc" goes out.
    EXPECT_EQ(ch->Send(Bytes("abc"), 2), 2);
    // Further position sentences may stand before these bytes, as the ticks go on, so the text is
    // searched for and not compared.
    EXPECT_NE(ReadUntil(*s, "ab").find("ab"), std::string::npos);
    ch->Stop();
    EXPECT_TRUE(SeesClose(*s));
    EXPECT_TRUE(rec.w.WaitUntil([&] { return rec.disconnects == 1; }));
  }
}

TEST(CommNtripClient, RefusalIsNoDataAndBacksOff) {
  for (std::string scheme : {"ntripcltex://", "ntripclt://"}) {
    Stub stub;
    auto ch = Make<CommNtripClient>(scheme + "u:bad@" + stub.Addr() + "/MP");
    ASSERT_NE(ch, nullptr);
    // Base of the waits checked below: 1 s, then 2 s after a refusal, and 1 s again once a caster
    // accepts.
    ch->ConfigReconnectInterval(std::chrono::seconds(1));
    const auto rec_owner = runtime::MakeOwner<Recorder>();
    Recorder& rec = *rec_owner;
    ch->AddListener(rec_owner);
    ch->Start();
    auto s = stub.Accept();
    ASSERT_TRUE(s);
    ReadUntil(*s, "\r\n\r\n");
    // The body follows the refusal in the same write, to show that bytes behind the refused header
    // do not reach the listeners either.
    Write(*s, "HTTP/1.1 401 Unauthorized\r\n\r\nsecret body");
    EXPECT_TRUE(SeesClose(*s)) << scheme;
    // Waiting for the disconnect first makes sure the refusal has been handled before the back-off
    // is read.
    ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.disconnects == 1; }));
    EXPECT_EQ(ch->CurrentBackOff(), std::chrono::seconds(2)) << scheme;

    // The next dial, after the longer wait, is accepted: data flows and the wait is reset.
    auto again = stub.Accept();
    ASSERT_TRUE(again);
    ReadUntil(*again, "\r\n\r\n");
    // Accept line and data arrive together; the bytes behind the header must still be delivered.
    Write(*again, "ICY 200 OK\r\n\r\nDATA");
    ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.data.ends_with("DATA"); }));
    EXPECT_EQ(rec.Data().find("401"), std::string::npos) << scheme;
    EXPECT_EQ(ch->CurrentBackOff(), std::chrono::seconds(1));
    ch->Stop();
  }
}

// The caster's refusal is its own text: the channel's log lines show it escaped, one line each.
TEST(CommNtripClient, RefusalTextIsLoggedAsOneLine) {
  test_support::LogFolder logs;
  Stub stub;
  auto ch = Make<CommNtripClient>("ntripclt://u:bad@" + stub.Addr() + "/MP");
  ASSERT_NE(ch, nullptr);
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  ch->AddListener(rec_owner);
  ch->Start();
  auto s = stub.Accept();
  ASSERT_TRUE(s);
  ReadUntil(*s, "\r\n\r\n");
  // Mixes an escape character, a byte that is not valid UTF-8, a DEL and proper Chinese text. The
  // first three must appear in the log as \x sequences and the Chinese must stay readable.
  Write(*s, "HTTP/1.1 401 \x1b[2J\xff\x7f北京\r\n\r\n");
  ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.disconnects == 1; }));
  ch->Stop();
  // Read after Stop, so that the lines of the whole connection are there to be judged.
  const std::string all = logs.All();
  EXPECT_EQ(test_support::LogFileFault(all), "");
  EXPECT_NE(all.find("401 \\x1b[2J\\xff\\x7f北京, "), std::string::npos) << all;
}

// Stops its channel from inside a delivery.
class StopOnReceive : public I_CommListener {
 public:
  void OnConnect(I_Comm&) override {}
  void OnDisconnect(I_Comm&) override { w.Change([&] { disconnected = true; }); }
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t>, int) override {
    // Runs on the thread that delivers the block. If Stop waited for this delivery to finish,
    // neither would ever end.
    sender.Stop();
    // Set only after Stop has returned, so the flag proves that the call came back.
    w.Change([&] { stopped_inside = true; });
  }
  Waiter w;
  bool stopped_inside = false;
  bool disconnected = false;
};

TEST(CommNtripClient, StopFromListenerCallbackDoesNotWaitForItself) {
  // One rover and one upload scheme, as both must bear a Stop from inside a delivery; the second
  // ends in "@" so that the address can follow directly.
  for (std::string scheme : {"ntripclt://", "ntripsvr://pw@"}) {
    Stub stub;
    auto r = CreateCommFromCmdLine(scheme + stub.Addr() + "/MP");
    ASSERT_TRUE(r.has_value()) << scheme;
    CommPtr ch = *r;
    const auto l_owner = runtime::MakeOwner<StopOnReceive>();
    StopOnReceive& l = *l_owner;
    ch->AddListener(l_owner);
    ch->Start();
    auto s = stub.Accept();
    ASSERT_TRUE(s) << scheme;
    ReadUntil(*s, "\r\n\r\n");
    Write(*s, "ICY 200 OK\r\n\r\n");
    // Both flags are needed: Stop returned inside the callback, and the listener was still told of
    // the disconnect.
    ASSERT_TRUE(l.w.WaitUntil([&] { return l.stopped_inside && l.disconnected; })) << scheme;
    EXPECT_TRUE(SeesClose(*s)) << scheme;
  }
}

// --- Working hours and cycles -------------------------------------------------------------------

foundation::Time TodayAt(int h, int m) {
  // Counted from local midnight, because the windows under test are compared with local hours.
  return foundation::StartOfADay(foundation::Now().Local())
      .Add(std::chrono::hours(h) + std::chrono::minutes(m));
}

foundation::Time UnixMinute(std::int64_t minute) {
  // The extra 30 s put the time in the middle of the minute, away from either edge.
  return foundation::Time::FromUnix(minute * 60 + 30, 0, foundation::Zone::Local());
}

TEST(CommNtripClient, WorkingWindowsAndCycles) {
  struct Case {
    std::string conf;
    foundation::Time now;
    bool allowed;
  };
  // The value 28,999,980 divides by 60 and by 15, so both an hour and a 10 + 5 minute cycle begin
  // at base. Minute base + 16 is then minute 1 of the next cycle, online, and base + 12 falls in
  // the offline part.
  const std::int64_t base = 483'333LL * 60;  // whole hours of minutes since 1970
  // The end of a window is outside it: 18:00 is refused for 8h to 18h. A start later than the end
  // does not wrap over midnight, so 18h to 8h refuses 20:00 as well as 7:00. An online-m of 0 sets
  // no cycle.
  const std::vector<Case> cases = {
      {R"({"start":"8h","end":"18h"})", TodayAt(12, 0), true},
      {R"({"start":"8h","end":"18h"})", TodayAt(7, 59), false},
      {R"({"start":"8h","end":"18h"})", TodayAt(18, 0), false},
      {R"({"start":"18h","end":"8h"})", TodayAt(20, 0), false},
      {R"({"start":"18h","end":"8h"})", TodayAt(7, 0), false},
      // Clock-time texts are no durations: no window.
      {R"({"start":"08:00","end":"09:00"})", TodayAt(12, 0), true},
      {R"({"timesection":"08:00-09:00"})", TodayAt(8, 30), true},
      {R"({"timesection":"08:00-09:00"})", TodayAt(10, 0), false},
      {R"({"timesections":"08:00-09:00,13:00-14:00"})", TodayAt(13, 30), true},
      {R"({"online-m":10})", UnixMinute(base + 9), true},
      {R"({"online-m":10})", UnixMinute(base + 10), false},
      {R"({"online-m":10,"offline-m":5})", UnixMinute(base + 16), true},
      {R"({"online-m":10,"offline-m":5})", UnixMinute(base + 12), false},
      {R"({"online-m":0})", UnixMinute(base + 30), true},
  };
  for (const auto& c : cases) {
    auto ch = NewCommNtripClientFromCmd("ntripclt://h:1/MP");
    ASSERT_NE(ch, nullptr);
    // Holds its own copy of the row's time, so the answer does not depend on when the test runs.
    ch->NowFunc = [t = c.now] { return t; };
    ch->SetConfig(c.conf);
    EXPECT_EQ(ch->CheckCanConnect(), c.allowed) << c.conf << " at " << c.now.String();
  }
}

TEST(CommNtripClient, OutOfHoursConnectionIsClosed) {
  Stub stub;
  auto ch = Make<CommNtripClient>("ntripcltex://" + stub.Addr() + "/MP");
  ASSERT_NE(ch, nullptr);
  // Atomic because the channel asks for the time from its own thread while the test changes the
  // flag.
  std::atomic<bool> late{false};
  ch->NowFunc = [&late] { return late.load() ? TodayAt(19, 0) : TodayAt(12, 0); };
  ch->SetConfig(R"({"start":"8h","end":"18h"})");
  ch->ConfigTicks(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
  // Keeps the redial gap below the Accept(2500) wait at the end; otherwise a missing dial would
  // prove nothing about the gate.
  ch->ConfigReconnectInterval(std::chrono::seconds(1));
  ch->Start();
  auto s = stub.Accept();
  ASSERT_TRUE(s);
  ReadUntil(*s, "\r\n\r\n");
  Write(*s, "ICY 200 OK\r\n\r\n");
  // The connection must be up while the clock still says 12:00, so that the close seen next comes
  // from the change to 19:00.
  ASSERT_TRUE(Eventually([&] { return ch->Connected(); }));
  late = true;
  EXPECT_TRUE(SeesClose(*s));
  EXPECT_NE(ch->GetDisInfo().find("断开连接, 超出工作时段!"), std::string::npos) << ch->GetDisInfo();
  // Outside the window the gate dials no more.
  EXPECT_FALSE(stub.Accept(2500));
  ch->Stop();
}

TEST(CommNtripClient, JitteredPositionStaysWithinItsAmplitude) {
  Stub stub;
  // Every tick asks for the time: the ticks are counted here.
  Waiter tick_w;
  int ticks = 0;
  // The settings follow the position as an escaped fourth part; "rand" 100 is the amplitude in
  // metres that the bounds below check.
  auto ch = Make<CommNtripClient>("ntripcltex://" + stub.Addr() + "/MP/114.5,30.5/" +
                                  foundation::EscapeExUrl(R"({"rand":100})", 3));
  ASSERT_NE(ch, nullptr);
  // Must be set before Start so that no tick escapes the count.
  ch->NowFunc = [&] {
    tick_w.Change([&] { ++ticks; });
    return foundation::Now();
  };
  ch->ConfigTicks(std::chrono::milliseconds(50), std::chrono::milliseconds(50));
  ch->Start();
  auto s = stub.Accept();
  ASSERT_TRUE(s);
  ReadUntil(*s, "\r\n\r\n");
  // No position goes out before the caster has answered, however many ticks pass.
  int at_request = 0;
  {
    // The lock is held for this short scope only, as WaitUntil below works with the same mutex.
    std::lock_guard lk(tick_w.mu());
    at_request = ticks;
  }
  ASSERT_TRUE(tick_w.WaitUntil([&] { return ticks >= at_request + 5; }));
  // Five more ticks have passed and nothing waits in the socket, so the silence does not come from
  // a tick that had yet to run.
  EXPECT_EQ(s->available(), 0u);
  Write(*s, "ICY 200 OK\r\n\r\n");
  const std::string line = ReadUntil(*s, "\r\n");
  gnss::NMEA gga;
  ASSERT_EQ(gga.ParseText(line.substr(0, line.size() - 2)), 0) << line;
  EXPECT_TRUE(gga.IsOK);
  // North by less than 100 m, east by less than 2 m.
  EXPECT_GE(gga.GetLat(), 30.5);
  // 100 m is 0.1 km; at 0.009009 degrees per km (1/111) that is at most 0.0009009 degrees.
  EXPECT_LT(gga.GetLat(), 30.5 + 0.1 * 0.009009009009009);
  EXPECT_GE(gga.GetLng(), 114.5);
  // 2 m is 0.002 km; at about 0.01037 degrees per km, the eastward scale near this latitude, that
  // is some 0.0000207 degrees.
  EXPECT_LT(gga.GetLng(), 114.5 + 0.002 * 0.0103728517984788);
  EXPECT_TRUE(gga.DGPSAge == "1" || gga.DGPSAge == "2") << line;
  const double hdop = std::stod(gga.HDOP);
  EXPECT_GE(hdop, 0.9);
  EXPECT_LE(hdop, 1.4);
  // The sentence's own height moves by less than 5 cm; the geoid separation is cleared.
  const double h = std::stod(gga.Height);
  EXPECT_GE(h, 28.743);
  EXPECT_LT(h, 28.793);
  EXPECT_EQ(gga.HeightGeoid, "0.00");
  ch->Stop();
}

// --- Upload channels on loopback ------------------------------------------------------------------

TEST(CommNtripSvr, SourceRequestReplyCheckPingAndCounters) {
  Stub stub;
  auto ch = Make<CommNtripSvr>("ntripsvr://pw@" + stub.Addr() + "/MP");
  ASSERT_NE(ch, nullptr);
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  ch->AddListener(rec_owner);
  Waiter seen_w;
  std::vector<std::string> seen;  // every block, before the listeners
  // The hook sees blocks that the listeners do not get, such as a lone PING, which makes it the
  // way to tell that one has arrived.
  ch->SetOnRecv([&](net::ASyncTcpClient&, const net::TcpBlock& b) {
    seen_w.Change([&] { seen.emplace_back(b->begin(), b->end()); });
  });
  ch->Start();
  auto s = stub.Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadUntil(*s, "\r\n\r\n"), "SOURCE pw /MP\r\nUser-Agent:NTRIP Quellorbinax/1.0.1\r\n\r\n");
  // Listeners hear of the connection before the caster has answered, so OnConnect does not mean
  // that data may be sent.
  ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.connects == 1; }));
  // Nothing goes out before the caster accepted.
  EXPECT_EQ(ch->Send(Bytes("early"), 5), 0);

  Write(*s, "ICY 200 OK\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return ch->Accepted(); }));
  Write(*s, "PING");
  // Waits until "PING" has come in as a block of its own. Sent straight after it, "PINGxx" could
  // be joined to it by TCP, and the check would no longer see a lone ping.
  ASSERT_TRUE(seen_w.WaitUntil([&] { return seen.size() == 2; }));
  Write(*s, "PINGxx");
  // A block that is exactly "PING" is kept from the listeners; one that only begins with it is
  // data and passes whole.
  ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.data == "ICY 200 OK\r\n\r\nPINGxx"; })) << rec.Data();

  const std::string data = ::ntrip::testing::StreamBytes(2048);
  EXPECT_EQ(ch->Send(Bytes(data), 2048), 2048);
  // The first bytes after the request are these, so "early" was dropped and not kept for later.
  EXPECT_EQ(ReadN(*s, 2048), data);
  // The size includes the 5 bytes of "early" although they never reached the wire: 2048 + 5.
  EXPECT_EQ(ch->QryStatus(0), "conn num:1, send size:" + foundation::HumanFilesizeU(2048 + 5) +
                                  ", first:ICY 200 OK\r\n\r\n");
  EXPECT_EQ(ch->QryStatus(10), "ICY 200 OK\r\n\r\n");
  EXPECT_EQ(ch->QryStatus(-1), "");
  // The counters are back at zero since the first query although the connection is still up, so
  // this text cannot be read twice.
  EXPECT_TRUE(ch->QryStatus(0).starts_with("conn num:0, send size:" + foundation::HumanFilesizeU(0)));
  // An unknown number gives an empty text and no error.
  EXPECT_EQ(ch->QryStatus(7), "");
  ch->Stop();
  EXPECT_TRUE(SeesClose(*s));
  EXPECT_TRUE(rec.w.WaitUntil([&] { return rec.disconnects == 1; }));
}

TEST(CommNtripSvr, RefusedSourceBacksOffAndSendsNothing) {
  Stub stub;
  auto ch = Make<CommNtripSvr>("ntripsvr://bad@" + stub.Addr() + "/MP");
  ASSERT_NE(ch, nullptr);
  ch->ConfigReconnectInterval(std::chrono::seconds(1));
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  ch->AddListener(rec_owner);
  ch->Start();
  auto s = stub.Accept();
  ASSERT_TRUE(s);
  ReadUntil(*s, "\r\n\r\n");
  Write(*s, "ERROR - Bad Password\r\n");
  EXPECT_TRUE(SeesClose(*s));
  // The caster's text still reaches the listeners, as what it said back.
  ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.disconnects == 1; }));
  EXPECT_EQ(rec.Data(), "ERROR - Bad Password\r\n");
  // The wait doubles with each refusal: 1 s as configured, 2 s here, and 4 s after the second
  // refusal below.
  EXPECT_EQ(ch->CurrentBackOff(), std::chrono::seconds(2));
  EXPECT_FALSE(ch->Accepted());
  EXPECT_EQ(ch->Send(Bytes("data"), 4), 0);

  auto again = stub.Accept();
  ASSERT_TRUE(again);
  ReadUntil(*again, "\r\n\r\n");
  Write(*again, "ERROR - Bad Password\r\n");
  EXPECT_TRUE(SeesClose(*again));
  ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.disconnects == 2; }));
  EXPECT_EQ(ch->CurrentBackOff(), std::chrono::seconds(4));
  ch->Stop();
}

// The caster's first line decides, by the rule the upload plug-in uses too, for both upload
// schemes: a line without its end is judged after the short wait, and an admitted upload
// sends at once.
TEST(CommNtripSvr, ReplyLinesThatAdmitTheSource) {
  struct Case {
    const char* reply;
    bool admitted;
  };
  // The status must match as whole words: "OKAY" and "2000" begin like good answers but are
  // refused. The second row has no line end, so it is accepted only after the wait for the rest of
  // the line.
  const Case cases[] = {{"ICY 200 OK\r\n\r\n", true},
                        {"ICY 200 OK", true},
                        {"OK\r\n", true},
                        {"HTTP/1.0 200 OK\r\n\r\n", true},
                        {"HTTP/1.1 200 OK\r\n\r\n", true},
                        {"OKAY\r\n", false},
                        {"ICY 200 OKAY\r\n", false},
                        {"HTTP/1.1 2000 OK\r\n\r\n", false},
                        {"HTTP/1.1 401 Unauthorized\r\n\r\n", false},
                        {"ERROR - Bad Password\r\n", false}};
  struct Scheme {
    std::string command;  // the address follows
    std::string framed;   // "data" as it goes on the wire
  };
  // Version 1 sends the bytes as they are; version 2 puts each block in an HTTP chunk with its
  // length in hexadecimal, here 4.
  const Scheme schemes[] = {{"ntripsvr://pw@", "data"}, {"ntrip2svr://u:p@", "4\r\ndata\r\n"}};
  for (const auto& sc : schemes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(sc.command + c.reply);
      Stub stub;
      auto r = CreateCommFromCmdLine(sc.command + stub.Addr() + "/MP");
      ASSERT_TRUE(r.has_value());
      // The base type that both upload channels share, so one loop serves both schemes.
      auto ch = std::dynamic_pointer_cast<CommNtripUpload>(*r);
      ASSERT_NE(ch, nullptr);
      ch->Start();
      auto s = stub.Accept();
      ASSERT_TRUE(s);
      ReadUntil(*s, "\r\n\r\n");
      // Taken before the reply is written, so the time measured covers the channel's whole wait.
      const auto replied = std::chrono::steady_clock::now();
      Write(*s, c.reply);
      if (c.admitted) {
        ASSERT_TRUE(Eventually([&] { return ch->Accepted(); }));
        // The 3 s on top are slack for a busy machine; the bound is there to catch an accept that
        // hangs on an unfinished line.
        EXPECT_LT(std::chrono::steady_clock::now() - replied,
                  ::ntrip::kSourceReplyWait + std::chrono::seconds(3));
        EXPECT_EQ(ch->Send(Bytes("data"), 4), 4);
        EXPECT_EQ(ReadN(*s, sc.framed.size()), sc.framed);
      } else {
        // A refusal must close the connection from the channel's side, as the stub keeps its end
        // open.
        EXPECT_TRUE(SeesClose(*s));
        EXPECT_FALSE(ch->Accepted());
      }
      ch->Stop();
    }
  }
}

TEST(CommNtripSvr, SilentCasterIsLeftAfterTheTimeOut) {
  Stub stub;
  // The last part, 1, is the receive time-out in seconds.
  auto ch = Make<CommNtripSvr>("ntripsvr://pw@" + stub.Addr() + "/MP/1");
  ASSERT_NE(ch, nullptr);
  // Checks every 100 ms, so the close follows soon after the time-out has passed.
  ch->ConfigCheckInterval(std::chrono::milliseconds(100));
  ch->Start();
  auto s = stub.Accept();
  ASSERT_TRUE(s);
  ReadUntil(*s, "\r\n\r\n");
  Write(*s, "ICY 200 OK\r\n\r\n");
  // The accept reply is the last thing the caster sends, so the silence is measured from about
  // here.
  const auto from = std::chrono::steady_clock::now();
  EXPECT_TRUE(SeesClose(*s));
  // More than one whole second without a block.
  EXPECT_GE(std::chrono::steady_clock::now() - from, std::chrono::seconds(1));
  ch->Stop();
}

// Blocks still queued when the connection is lost are dropped and counted: the next
// connection begins with the upload request, and only data handed over after it follows.
TEST(CommNtripSvr, BlocksQueuedForALostConnectionNeverPrecedeTheNextRequest) {
  Stub stub;
  // Set before the channel dials, so that the connection has little room and the sender is held up
  // sooner.
  stub.SmallReceiveBuffer();
  auto ch = Make<CommNtripSvr>("ntripsvr://pw@" + stub.Addr() + "/MP");
  ASSERT_NE(ch, nullptr);
  ch->ConfigReconnectInterval(std::chrono::seconds(1));
  ch->Start();
  auto first = stub.Accept();
  ASSERT_TRUE(first);
  // Kept to compare with the second connection's first bytes.
  const std::string request = ReadUntil(*first, "\r\n\r\n");
  Write(*first, "ICY 200 OK\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return ch->Accepted(); }));
  // The caster reads no more: the socket buffers fill, then the queue.
  const std::string old(4096, 'o');
  // Ends at the first dropped block. The upper bound, about 410 MB in all, keeps the loop finite
  // should nothing ever be dropped.
  for (int i = 0; i < 100'000 && ch->GetDropCount() == 0; ++i) ch->Send(Bytes(old), 4096);
  ASSERT_GT(ch->GetDropCount(), 0);
  // These drops come from the full queue. The count must grow once more after the close, which
  // shows that the blocks still queued were thrown away and counted.
  const std::int64_t full_drops = ch->GetDropCount();
  first->close();  // unread data: the channel sees a reset

  auto second = stub.Accept();
  ASSERT_TRUE(second);
  const std::string head = ReadUntil(*second, "\r\n\r\n");
  // Compared inside EXPECT_TRUE so that a failure prints 80 characters and not kilobytes of
  // filler.
  EXPECT_TRUE(head == request) << head.substr(0, 80);
  EXPECT_GT(ch->GetDropCount(), full_drops);
  Write(*second, "ICY 200 OK\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return ch->Accepted(); }));
  // Sent only after the second accept, and it must be the very next thing on the wire, with none
  // of the old blocks before it.
  EXPECT_EQ(ch->Send(Bytes("fresh"), 5), 5);
  EXPECT_EQ(ReadN(*second, 5), "fresh");
  ch->Stop();
}

TEST(CommNtripSvrV2, PostRequestAndChunks) {
  Stub stub;
  auto ch = Make<CommNtripSvrV2>("ntrip2svr://u:p@" + stub.Addr() + "/MP");
  ASSERT_NE(ch, nullptr);
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  ch->AddListener(rec_owner);
  ch->Start();
  auto s = stub.Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadUntil(*s, "\r\n\r\n"),
            "POST /MP HTTP/1.1\r\n"
            "Ntrip-Version: Ntrip/2.0\r\n"
            "Authorization: Basic dTpw\r\n"
            "User-Agent: NTRIP Quellorbinax/2.0\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(ch->Send(Bytes("early"), 5), 0);  // not accepted yet: dropped
  Write(*s, "HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return ch->Accepted(); }));
  EXPECT_TRUE(rec.w.WaitUntil([&] { return rec.data == "HTTP/1.1 200 OK\r\n\r\n"; }));

  // Five of the eight bytes are taken, and the chunk's length line gives that count.
  EXPECT_EQ(ch->Send(Bytes("abcdefgh"), 5), 5);
  EXPECT_EQ(ReadN(*s, 10), "5\r\nabcde\r\n");
  EXPECT_EQ(ch->Send(Bytes("x"), 0), 0);  // a zero-size chunk would end the body
  const std::string big(300, 'q');
  EXPECT_EQ(ch->Send(Bytes(big), 300), 300);
  // 300 is 12c in hexadecimal. The length line "12c" with CR LF is 5 bytes, then come 300 of data
  // and 2 for the closing CR LF.
  EXPECT_EQ(ReadN(*s, 5 + 300 + 2), "12c\r\n" + big + "\r\n");
  ch->Stop();
  EXPECT_TRUE(SeesClose(*s));
}

// --- Against our plain caster and outside peers ------------------------------------------------

class CasterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    plug = std::make_shared<ntrip::PlgNtripCaster>();
    plug->SetPlugID("chan-caster");
    // Port 0 lets the system choose a free port, so the real address is known only after
    // ReloadConf and is read from ListenAddr.
    auto conf = foundation::NewSVObjectFromBufIfErrThenNew(R"({"addr":"127.0.0.1:0"})");
    ASSERT_TRUE(plug->ReloadConf(conf));
    caster = plug->ListenAddr();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, hence the check for null.
    if (plug) (void)plug->Close();
  }
  std::uint16_t Port() const { return test_support::PortOf(caster); }

  std::shared_ptr<ntrip::PlgNtripCaster> plug;
  std::string caster;
};

TEST_F(CasterFixture, UploadReachesRoverChannelAndStr2StrRover) {
  ASSERT_TRUE(::ntrip::testing::Str2Str::Installed())
      << ::ntrip::testing::Str2Str::kPath << " is missing (Debian package rtklib)";
  auto rover = Make<CommNtripClient>("ntripcltex://u:p@" + caster + "/MP");
  ASSERT_NE(rover, nullptr);
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  rover->AddListener(rec_owner);
  rover->Start();
  ::ntrip::testing::Str2Str peer({"-in", "ntrip://u:p@" + caster + "/MP", "-out", "tcpsvr://:{L0}"});
  // The port that stands in the peer's arguments as {L0}; the collector connects there to read
  // what str2str passes on.
  const std::uint16_t out = peer.Port();
  ASSERT_TRUE(peer.Running());
  // Both rovers, the channel and str2str, must be online before the upload starts, or one could
  // miss part of the stream.
  ASSERT_TRUE(Eventually([&] { return plug->Caster()->NtripCltOnlineCnt.load() == 2; }));
  test_support::Collector seen(out);

  auto up = Make<CommNtripSvr>("ntripsvr://pw@" + caster + "/MP");
  ASSERT_NE(up, nullptr);
  up->Start();
  ASSERT_TRUE(Eventually([&] { return up->Accepted(); }));
  // Filler until both rovers pass bytes on, then the stream itself.
  ASSERT_TRUE(Eventually([&] {
    // Bytes may be lost until the whole chain is up, so single "x" bytes are repeated until both
    // ends have shown one.
    up->Send(Bytes("x"), 1);
    return !rec.Data().empty() && !seen.Got().empty();
  }));
  const std::string stream = ::ntrip::testing::StreamBytes(3000);
  EXPECT_EQ(up->Send(Bytes(stream), 3000), 3000);
  ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.data.ends_with(stream); }));
  ASSERT_TRUE(Eventually([&] { return seen.Got().ends_with(stream); }));
  const std::string got = rec.Data();
  EXPECT_EQ(got.find("ICY"), std::string::npos);
  // The first byte that is not "x" must be the start of the stream, so nothing lies between filler
  // and stream. The check relies on the stream not beginning with "x" itself.
  EXPECT_EQ(got.find_first_not_of('x'), got.size() - stream.size());
  up->Stop();
  rover->Stop();
}

TEST(CommNtripClient, Str2StrCasterFeedsTheRoverChannel) {
  ASSERT_TRUE(::ntrip::testing::Str2Str::Installed())
      << ::ntrip::testing::Str2Str::kPath << " is missing (Debian package rtklib)";
  ::ntrip::testing::Str2Str peer({"-in", "tcpsvr://:{L0}", "-out", "ntripc://u:p@:{L1}/MP"});
  // Two ports: the first takes the data to be fed in, the second is the caster the rover dials.
  const std::uint16_t in = peer.Port(0), cport = peer.Port(1);
  ASSERT_TRUE(peer.Running());
  ::ntrip::testing::Sock feed(in);
  ASSERT_TRUE(feed.Connected());
  auto rover = Make<CommNtripClient>("ntripcltex://u:p@127.0.0.1:" + std::to_string(cport) +
                                     "/MP/114.5,30.5");
  ASSERT_NE(rover, nullptr);
  // A first dial may come before str2str is ready, so the next one should follow soon.
  rover->ConfigReconnectInterval(std::chrono::seconds(1));
  const auto rec_owner = runtime::MakeOwner<Recorder>();
  Recorder& rec = *rec_owner;
  rover->AddListener(rec_owner);
  rover->Start();
  ASSERT_TRUE(Eventually(
      [&] {
        // Keeps feeding for up to 20 s, which leaves time for a few redials before the first byte
        // comes through.
        feed.Write("x");
        return !rec.Data().empty();
      },
      std::chrono::seconds(20)));
  const std::string stream = ::ntrip::testing::StreamBytes(2000);
  feed.Write(stream);
  ASSERT_TRUE(rec.w.WaitUntil([&] { return rec.data.ends_with(stream); }));
  const std::string got = rec.Data();
  EXPECT_EQ(got.find("ICY"), std::string::npos);
  EXPECT_EQ(got.find_first_not_of('x'), got.size() - stream.size());
  rover->Stop();
}

// --- Travel paths -----------------------------------------------------------------------------

class PathDir : public ::testing::Test {
 protected:
  // Declared before dir, which is made from it.
  test_support::TempDir tmp{"chan-path"};
  const std::filesystem::path dir = tmp.path();
};

// Serves one HTTP reply to the first request.
class OneReply {
 public:
  // The reply is built first and copied into the thread, so body need not outlive the constructor.
  // Port 0 gives a free port, and Url reads the real one.
  explicit OneReply(std::string body) : acc_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    thread_ = std::jthread([this, reply] {
      // Waits at most 10 s for a client. Without a limit the destructor, which joins the thread,
      // would hang when nobody connects.
      pollfd p{acc_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) return;
      tcp::socket s(io_);
      acc_.accept(s);
      // A client that connects but sends nothing must not hold the thread either: reads give up
      // after 5 s.
      timeval tv{5, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ReadUntil(s, "\r\n\r\n");
      boost::system::error_code ec;
      // The error goes into ec, since an exception leaving the thread would end the whole test
      // program.
      boost::asio::write(s, boost::asio::buffer(reply), ec);
    });
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(acc_.local_endpoint().port()) + "/path.txt"; }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acc_;
  // Declared last and so destroyed first: the join happens while the acceptor and io_ that the
  // thread uses still exist.
  std::jthread thread_;
};

TEST_F(PathDir, PathFromFileHttpOrTextAndNoneFromJunk) {
  // Mixes the accepted separators: a blank, a comma or a tab inside a point, a line break or ";"
  // between points. The junk line at the end must not spoil the good ones.
  const std::string points = "114.50 30.50\n114.51,30.50;114.52\t30.51\nnot a point\n";
  const auto file = dir / "path.txt";
  std::ofstream(file) << points;
  // Answers a single request, so only one row below may use its address.
  OneReply http(points);
  struct Case {
    std::string path;
    bool stored;
  };
  const std::vector<Case> cases = {
      {file.string(), true},
      {http.Url(), true},
      {points, true},
      {"114.5 30.5", true},  // one point: stored, though it gives no position
      {"nothing here", false},
      {"", false},
      {"http://127.0.0.1:1/none", false},
  };
  for (const auto& c : cases) {
    auto ch = NewCommNtripClientFromCmd("ntripclt://h:1/MP");
    ASSERT_NE(ch, nullptr);
    foundation::SuperValue conf = foundation::NewSVObject();
    // Set through the object and not pasted into JSON text, so the tabs and line breaks in the
    // points are escaped properly.
    conf.SetKeyValue("gen-path", c.path);
    ch->SetConfig(conf.AsJSONString(true));
    EXPECT_EQ(ch->HasPath(), c.stored) << c.path;
  }
}

}  // namespace
}  // namespace channels
