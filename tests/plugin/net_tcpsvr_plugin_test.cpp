/*
 * Tests the TCP server plug-in over real loopback connections, with a hub feeding it and a sink
 * taking what clients send. Data goes from a hub topic through the plug-in to every client, and
 * from a client through the plug-in's output to the sink. The server works on threads of its own,
 * so its effects are waited for with Eventually, while the clients here use blocking calls. Ports
 * are given as 0 and the real one is read back from ListenAddr.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "net/http_server.h"
#include "net/tcp_server.h"
#include "plugin/capabilities.h"
#include "plugin/net_tcpsvr_plugin.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plug_loader.h"
#include "runtime/hub.h"
#include "runtime/registry.h"
#include "support/eventually.h"
#include "support/loaded_plugs.h"
#include "test_plugins.h"

namespace plugin {
namespace {

using test_support::Eventually;

using boost::asio::ip::tcp;
using testing::Block;
using testing::DataText;
using testing::Sink;

class CasterHub : public runtime::SubscribeCenter {};
// Runs while globals are initialised, so the type name is known before a test loads a list that
// uses it.
const bool kHubRegistered = [] {
  (void)runtime::RegisterCreate("test.tcpsvr.hub", [] { return runtime::MakeOwner<CasterHub>(); });
  return true;
}();

// Splits at the last colon and turns the rest into the port. The address part must be plain text
// without brackets, since make_address takes none.
tcp::endpoint Endpoint(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return {boost::asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

// Blocks until n bytes have come and throws if the connection ends first. A test must therefore
// ask for no more than the server is sure to send.
std::string ReadExactly(tcp::socket& s, std::size_t n) {
  std::string got(n, '\0');
  boost::asio::read(s, boost::asio::buffer(got));
  return got;
}

// Calls the plug-in's status method directly, with a request holding only a method and a query,
// and gives the HTTP status left in the writer.
int StatusOf(PlgNetTCPSvr& plug, const std::string& query) {
  net::HttpResponseWriter w;
  net::HttpRequest r;
  r.method = "GET";
  r.raw_query = query;
  PlgHttpRec rec(&w, &r);
  (void)plug.OnHttpStatus(rec);
  return w.Status();
}

// Making an object by its key is enough to prove the registration. The key alone does it, so
// nothing is loaded or configured here.
TEST(NetTcpSvr, NetworkTypeKeysAreRegistered) {
  const char* keys[] = {"net.http.filesvr", "net.http.fileupload", "http.cmd.upload",
                        "net.http.plgctrl", "net.http.cmd.clt", "net.http.cache.clt",
                        "net.http.clt.notify",
                        "net.tcpsvr", "net.wsclt.ex", "net.wsclt.test"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    // The new plug-in's id is passed as the first argument.
    const std::any args[] = {std::string("probe-id")};
    auto made = runtime::CreateInstance(key, args);
    ASSERT_TRUE(made);
    ASSERT_NE(*made, nullptr);
  }
}

// A caster's topic feeds the server: two clients each get a block once, a client's block
// reaches the output once with its connection as sender, and a release silences it.
TEST(NetTcpSvr, BroadcastsTopicToClientsAndHandsClientBytesOn) {
  // Released at the end, so a run repeated in the process finds none of them as this one
  // left them (the server released by hand below, the sink holding this run's block).
  const test_support::LoadedPlugs plugs(R"([{"id":"tcpsvr-hub","type":"test.tcpsvr.hub"},
      {"id":"tcpsvr-sink","type":"test.sink"},
      {"id":"tcpsvr1","type":"net.tcpsvr","conf":{"addr":"127.0.0.1:0",
        "input":{"id":"tcpsvr-hub","topic":"caster"},"output":{"id":"tcpsvr-sink","topic":"up"}}}])");
  ASSERT_EQ(plugs.Count(), 3);
  auto hub = std::dynamic_pointer_cast<runtime::SubscribeCenter>(FindPluginByID("tcpsvr-hub"));
  auto sink = std::dynamic_pointer_cast<Sink>(FindPluginByID("tcpsvr-sink"));
  auto plug = std::dynamic_pointer_cast<PlgNetTCPSvr>(FindPluginByID("tcpsvr1"));
  ASSERT_TRUE(hub && sink && plug && plug->Server());
  auto svr = plug->Server();
  ASSERT_TRUE(svr->GetActive());
  // With "action=1" the page tells by its status whether clients are connected: 503 with none, 200
  // once the two below are in. Without it the answer is 200 either way.
  EXPECT_EQ(StatusOf(*plug, "action=1"), 503);
  EXPECT_EQ(StatusOf(*plug, ""), 200);

  // Never run, because the sockets use only blocking calls.
  boost::asio::io_context io;
  tcp::socket a(io), b(io);
  a.connect(Endpoint(svr->ListenAddr()));
  b.connect(Endpoint(svr->ListenAddr()));
  // connect returns when the system has taken the connection, which may be before the server
  // counts it. A block sent earlier than that could miss a client.
  ASSERT_TRUE(Eventually([&] { return svr->GetOnlineCnt() == 2; }));
  EXPECT_EQ(StatusOf(*plug, "action=1"), 200);

  // The result 1 is the number of subscribers reached, so the plug-in is subscribed exactly once.
  EXPECT_EQ(hub->DispatchData("caster", {}, std::any(Block("RTCM-1")), {}), 1);
  // Data that is not a block is accepted but neither sent nor counted. Only the two blocks of 6
  // bytes remain, which gives the 12 bytes read by each client and the 12 in RecvSize.
  ASSERT_TRUE(plug->DispatchData("any", {}, std::any(std::string("not a block")), {}));
  ASSERT_TRUE(plug->DispatchData("any", {}, std::any(Block("RTCM-2")), {}));
  EXPECT_EQ(ReadExactly(a, 12), "RTCM-1RTCM-2");
  EXPECT_EQ(ReadExactly(b, 12), "RTCM-1RTCM-2");
  EXPECT_EQ(plug->RecvSize(), 12);

  boost::asio::write(a, boost::asio::buffer(std::string("from-a")));
  ASSERT_TRUE(Eventually([&] { return sink->TakenList().size() == 1; }));
  const auto taken = sink->TakenList().front();
  EXPECT_EQ(taken.topic, "up");
  EXPECT_EQ(DataText(taken.data), "from-a");
  // The sender holds the connection itself. Its remote address must equal the local address of
  // socket a, which tells it from b.
  const auto* conn = std::any_cast<net::TcpConnPtr>(&taken.sender);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ((*conn)->GetRemoteAddr(), a.local_endpoint().address().to_string() + ":" +
                                          std::to_string(a.local_endpoint().port()));

  // After the release the server is gone. A dispatch still answers true, yet its block is neither
  // sent nor added to RecvSize.
  ASSERT_TRUE(plug->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_EQ(plug->Server(), nullptr);
  EXPECT_TRUE(plug->DispatchData("any", {}, std::any(Block("late")), {}));
  // With an error code passed in, the read reports the closed connection instead of throwing.
  boost::system::error_code ec;
  char c = 0;
  (void)boost::asio::read(a, boost::asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);  // closed by the release, no late bytes
  EXPECT_EQ(plug->RecvSize(), 12);
}

// Without "addr" the server is made but idle; a later "addr" starts it; a changed one moves it.
TEST(NetTcpSvr, AddressStartsAndMovesTheServer) {
  // Made by the factory without arguments and never put in the loader's table, so the test itself
  // has to close it.
  auto made = CreatePlgNetTCPSvrFunc({});
  ASSERT_TRUE(made);
  auto plug = std::dynamic_pointer_cast<PlgNetTCPSvr>(runtime::ObjectPtr(*made));
  ASSERT_TRUE(plug->ReloadConf(*foundation::NewSVFromBuf(R"({"maxonline":3})")));
  ASSERT_TRUE(plug->Server());
  EXPECT_FALSE(plug->Server()->GetActive());
  EXPECT_EQ(plug->Server()->GetMaxOnline(), 3u);

  // Only the address is given this time, and it is enough to start the server that was idle.
  ASSERT_TRUE(plug->ReloadConf(*foundation::NewSVFromBuf(R"({"addr":"127.0.0.1:0"})")));
  ASSERT_TRUE(plug->Server()->GetActive());
  const std::string first = plug->Server()->ListenAddr();
  boost::asio::io_context io;
  tcp::socket a(io);
  a.connect(Endpoint(first));
  // Waits until the server has counted the client. Only then does the end of its connection below
  // say something about the move.
  ASSERT_TRUE(Eventually([&] { return plug->Server()->GetOnlineCnt() == 1; }));

  // Another loopback address, so the new listener can be told from the old one by its address,
  // whichever port it gets.
  ASSERT_TRUE(plug->ReloadConf(*foundation::NewSVFromBuf(R"({"addr":"127.0.0.2:0"})")));
  ASSERT_TRUE(Eventually([&] { return plug->Server()->GetActive(); }));
  EXPECT_TRUE(plug->Server()->ListenAddr().starts_with("127.0.0.2:"));
  boost::system::error_code ec;
  char c = 0;
  (void)boost::asio::read(a, boost::asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);  // the old listener's client was closed

  // A configuration notice must carry a configuration; this one holds an int and is refused with
  // an error text.
  auto bad = plug->OnObjectNotify({}, runtime::kNotifyConfig, std::any(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "非法的JSON配置");
  ASSERT_TRUE(plug->Close());
}

}  // namespace
}  // namespace plugin
