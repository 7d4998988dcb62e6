#include "net/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "net/http_server.h"
#include "net/io_runner.h"
#include "support/sanitizer.h"
#include "tcp_test_support.h"
#include "tls_fixture.h"

namespace net {
namespace {

using namespace std::chrono_literals;

// A local JSON service: the path picks the status and body; "/hang" holds its reply until the
// test releases it.
class JsonService : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpServerOptions opts;
    opts.handler = [this](HttpResponseWriter& w, HttpRequest& r) { Serve(w, r); };
    server_ = std::make_unique<HttpServer>(io_.io(), opts);
    ASSERT_TRUE(server_->Start("127.0.0.1:0").has_value());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    Release();
    server_->Stop();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  void Serve(HttpResponseWriter& w, HttpRequest& r) {
    struct Route {
      const char* path;
      int status;
      const char* body;
    };
    static constexpr Route kRoutes[] = {
        {"/ok", 200, R"({"code":0,"a":1})"},
        {"/e500", 500, R"({"code":0,"a":1})"},
        {"/e503", 503, R"({"code":0,"a":1})"},
        {"/missing", 404, R"({"code":0})"},
        {"/refused", 200, R"({"code":-1})"},
        {"/refusedmsg", 200, R"({"code":-1,"msg":"拒绝访问","a":2})"},
        {"/textcode", 200, R"({"code":"-1","msg":"x"})"},
        {"/othercode", 200, R"({"code":7,"msg":"x"})"},
        {"/empty", 200, ""},
        {"/notjson", 200, "hello"},
        {"/created", 201, "made"},
    };
    if (r.path == "/hang") {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return released_; });
      w.Write(R"({"code":0})");
      return;
    }
    if (r.path == "/echo") {
      w.Header().set("X-Got-Type", std::string(r.Header("Content-Type")));
      w.Write(std::string(r.Header("Content-Type")) + "|" + r.body);
      return;
    }
    for (const auto& route : kRoutes) {
      if (r.path == route.path) {
        w.WriteHeader(route.status);
        w.Write(route.body);
        return;
      }
    }
    w.WriteHeader(404);
  }

  IoRunner io_{2};
  std::unique_ptr<HttpServer> server_;
  std::string base_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(JsonService, JsonCallsFollowTheCodeAndStatusRules) {
  enum Call { kGet, kPost, kPost2 };
  struct Case {
    const char* name;
    Call call;
    const char* path;
    bool want_value;
    std::optional<std::string> want_err;
    std::int64_t want_a = 0;
  };
  const Case cases[] = {
      {"get 200", kGet, "/ok", true, std::nullopt, 1},
      {"get 500 body parsed", kGet, "/e500", true, std::nullopt, 1},
      {"get 503 status error", kGet, "/e503", false, "503 Service Unavailable"},
      {"get 404 status error", kGet, "/missing", false, "404 Not Found"},
      {"get code -1 no msg", kGet, "/refused", true, ""},
      {"post code -1 no msg", kPost, "/refused", true, "提取不到错误信息:{\r\n  \"code\":-1\r\n}"},
      {"get code -1 msg", kGet, "/refusedmsg", true, "拒绝访问", 2},
      {"post code -1 msg", kPost, "/refusedmsg", true, "拒绝访问", 2},
      {"post2 ignores code", kPost2, "/refusedmsg", true, std::nullopt, 2},
      {"text -1 counts", kGet, "/textcode", true, "x"},
      {"text -1 counts post", kPost, "/textcode", true, "x"},
      {"other code no error", kPost, "/othercode", true, std::nullopt},
      {"post 503", kPost, "/e503", false, "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = base_ + c.path;
    JsonReply got = c.call == kGet    ? GetUrlAsJSON(url)
                    : c.call == kPost ? PostJsonEx(url, R"({"q":1})")
                                      : PostJsonEx2(url, R"({"q":1})");
    EXPECT_EQ(!got.value.IsNil(), c.want_value);
    ASSERT_EQ(got.error.has_value(), c.want_err.has_value());
    if (c.want_err) {
      EXPECT_EQ(got.error->text, *c.want_err);
    }
    if (c.want_value) {
      EXPECT_EQ(got.value.AsInt64("a", 0), c.want_a);
    }
  }
}

TEST_F(JsonService, UnreadableBodiesGiveTheParserError) {
  for (const char* path : {"/empty", "/notjson"}) {
    SCOPED_TRACE(path);
    JsonReply got = GetUrlAsJSON(base_ + path);
    EXPECT_TRUE(got.value.IsNil());
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->text,
              foundation::NewSVFromBuf(path == std::string("/empty") ? "" : "hello").error().text);
  }
}

TEST_F(JsonService, PostRawBufStatusRules) {
  auto echo = PostRawBuf(base_ + "/echo", "raw\x01bytes", "application/octet-stream");
  ASSERT_TRUE(echo.has_value()) << echo.error().text;
  EXPECT_EQ(*echo, "application/octet-stream|raw\x01bytes");
  auto created = PostRawBuf(base_ + "/created", "x", "text/plain");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text, "201 Created");
  auto refused = PostRawBuf("http://127.0.0.1:1/none", "x", "text/plain");
  EXPECT_FALSE(refused.has_value());
}

TEST_F(JsonService, HungServiceTimesOut) {
  HttpCallOptions opts;
  opts.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  JsonReply got = GetUrlAsJSON(base_ + "/hang", opts);
  const auto took = std::chrono::steady_clock::now() - start;
  Release();
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(got.value.IsNil());
  // The transfer library checks its deadline on a millisecond clock of its own and may end a
  // fraction of a millisecond early; what matters is that it waited for the time-out.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 10s);
}

TEST(HttpClient, ConnectTimeOutEndsADialNeverAnswered) {
  testing::FullBacklogListener l;
  ASSERT_TRUE(l.Full());
  HttpCallOptions opts;
  opts.connect_timeout = 300ms;
  opts.timeout = 20s;
  const std::string url = "http://" + l.Addr() + "/x";
  const auto start = std::chrono::steady_clock::now();
  JsonReply got = GetUrlAsJSON(url, opts);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(got.error->text.starts_with("Get \"" + url + "\": ")) << got.error->text;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);  // well before the call's own time-out
}

// A stand-in service that answers one request on one connection with a reply the test lays
// out: `head` (status line and headers), then `body`, repeated `repeats` times; a write the
// client refused ends it early. It counts the bytes it got out.
class RawResponder {
 public:
  RawResponder(std::string head, std::string body, std::int64_t repeats)
      : thread_([this, head = std::move(head), body = std::move(body), repeats] {
          auto s = listener_.Accept();
          if (!s) return;
          testing::ReadUntil(*s, "\r\n\r\n");
          boost::system::error_code ec;
          boost::asio::write(*s, boost::asio::buffer(head), ec);
          for (std::int64_t i = 0; i < repeats && !ec; ++i) {
            sent_ +=
                static_cast<std::int64_t>(boost::asio::write(*s, boost::asio::buffer(body), ec));
          }
          // Closed with a request body still unread, the socket would be reset, and the client
          // could lose the reply before reading it: end the reply with a half-close and read
          // what the client still sends, for a bounded time.
          s->shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
          const timeval limit{5, 0};
          ::setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          char drain[4096];
          while (::recv(s->native_handle(), drain, sizeof drain, 0) > 0) {
          }
        }) {}
  std::string Url() const { return "http://" + listener_.Addr() + "/x"; }
  // The bytes of body written; read after the responder ended.
  std::int64_t Sent() {
    thread_.join();
    return sent_;
  }

 private:
  testing::HandListener listener_;
  std::int64_t sent_ = 0;
  std::jthread thread_;
};

std::string Chunk(const std::string& data) {
  return foundation::Sprintf("%x\r\n", data.size()) + data + "\r\n";
}

std::int64_t StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtoll(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

TEST(HttpClientBodyCap, AnEndlessReplyFailsAtTheDefaultCapWithFlatMemory) {
  EXPECT_EQ(HttpCallOptions{}.max_body_bytes, std::size_t{4} << 20);
  // 64 KiB chunks up to 1 GiB: without a cap the call would hold all of it.
  const std::string piece(64 << 10, ' ');
  RawResponder service("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Chunk(piece),
                       16384);
  // The peak resident size is reset, so the peak after the call is the call's own.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::int64_t before = StatusKiB("VmRSS:");
  JsonReply got = GetUrlAsJSON(service.Url());
  const std::int64_t growth_kib = StatusKiB("VmHWM:") - before;
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(got.value.IsNil());
  EXPECT_EQ(got.error->text, "Get \"" + service.Url() + "\": reply body larger than 4194304 bytes");
  // The call stopped reading at the cap: what went out beyond it is what the two sockets'
  // buffers hold.
  const std::int64_t sent = service.Sent();
  RecordProperty("sent_bytes", std::to_string(sent));
  RecordProperty("peak_growth_kib", std::to_string(growth_kib));
  EXPECT_LT(sent, std::int64_t{4 << 20} + (32 << 20));
  if (!test_support::kUnderSlowingSanitizer) {
    EXPECT_LT(growth_kib, 24 * 1024) << "peak resident growth in KiB";
  }
}

TEST(HttpClientBodyCap, EveryCallHoldsTheCapExactly) {
  const std::string at_cap = R"({"code":0,"pad":")" + std::string(1000 - 19, 'x') + R"("})";
  ASSERT_EQ(at_cap.size(), 1000u);
  const std::string over_cap = at_cap + " ";
  struct Case {
    const char* name;
    bool chunked;
    bool post_raw;
    const std::string* body;
    bool want_ok;
  };
  const Case cases[] = {
      {"length at cap", false, false, &at_cap, true},
      {"length over cap", false, false, &over_cap, false},
      {"chunked at cap", true, false, &at_cap, true},
      {"chunked over cap", true, false, &over_cap, false},
      {"raw post at cap", false, true, &at_cap, true},
      {"raw post over cap", true, true, &over_cap, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head =
        c.chunked
            ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            : foundation::Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", c.body->size());
    RawResponder service(head, c.chunked ? Chunk(*c.body) + Chunk("") : *c.body, 1);
    HttpCallOptions opts;
    opts.max_body_bytes = 1000;
    opts.timeout = 10s;
    std::optional<foundation::Error> err;
    if (c.post_raw) {
      auto got = PostRawBuf(service.Url(), "q", "text/plain", opts);
      if (got) {
        EXPECT_EQ(*got, *c.body);
      } else {
        err = got.error();
      }
    } else {
      JsonReply got = GetUrlAsJSON(service.Url(), opts);
      err = got.error;
      EXPECT_EQ(got.value.IsNil(), !c.want_ok);
    }
    ASSERT_EQ(!err.has_value(), c.want_ok) << (err ? err->text : "");
    if (err) {
      EXPECT_EQ(err->text, std::string(c.post_raw ? "Post" : "Get") + " \"" + service.Url() +
                               "\": reply body larger than 1000 bytes");
    }
  }
}

// A TLS responder that answers a fixed JSON reply to `connections` connections, then ends.
class TlsResponder {
 public:
  TlsResponder(const testing::TlsFixture& tls, int connections)
      : ctx_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(tls.cert_file());
    ctx_.use_private_key_file(tls.key_file(), boost::asio::ssl::context::pem);
    thread_ = std::jthread([this, connections] {
      for (int i = 0; i < connections; ++i) ServeOne();
    });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void ServeOne() {
    boost::system::error_code ec;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(io_, ctx_);
    acceptor_.accept(s.lowest_layer(), ec);
    if (ec) return;
    s.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::asio::streambuf buf;
    boost::asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n{\"code\":0}";
    boost::asio::write(s, boost::asio::buffer(reply), ec);
    s.shutdown(ec);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::jthread thread_;
};

TEST(HttpClientTls, CertificateAndHostNameAreVerified) {
  testing::TlsFixture tls("DNS:localhost,IP:127.0.0.1");
  testing::TlsFixture other_host("DNS:elsewhere.invalid");
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE(other_host.ok());
  struct Case {
    const char* name;
    const testing::TlsFixture* server;
    std::string ca_file;
    bool want_ok;
  };
  const Case cases[] = {
      {"trusted CA, matching name", &tls, tls.ca_file(), true},
      {"unknown CA", &tls, "", false},
      {"trusted CA, other host name", &other_host, other_host.ca_file(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsResponder server(*c.server, 1);
    HttpCallOptions opts;
    opts.ca_file = c.ca_file;
    opts.timeout = 5s;
    JsonReply got = GetUrlAsJSON("https://127.0.0.1:" + std::to_string(server.port()) + "/", opts);
    EXPECT_EQ(got.ok(), c.want_ok) << (got.error ? got.error->text : "");
    EXPECT_EQ(!got.value.IsNil(), c.want_ok);
  }
}

// A configured URL is shown with its password and secret query values masked, however the
// password is written: "@" and blanks in it leave none of it shown, and what names no secret
// comes out whole.
TEST(ShownUrl, NoPartOfAPasswordOrTokenIsShown) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case kCases[] = {
      {"http://au:Su1a@127.0.0.1:9/auth?token=Su1b&n=1", "http://au:***@127.0.0.1:9/auth?token=***&n=1"},
      {"http://au:P@Su2a@127.0.0.1:9/auth", "http://au:***@127.0.0.1:9/auth"},
      {"http://au:Su3a Su3b@127.0.0.1:9/auth", "http://au:***@127.0.0.1:9/auth"},
      {"https://au:Su4a@Su4b@[::1]:9/a?access_token=Su4c", "https://au:***@[::1]:9/a?access_token=***"},
      {"au:Su5a@Su5b@127.0.0.1:9/auth", "au:***@127.0.0.1:9/auth"},
      // A user part alone is a token as often as a name: masked as the general masker does.
      {"https://Su6a@127.0.0.1:9/svr", "https://***@127.0.0.1:9/svr"},
      {"http://ops7@example.com/path/x?keymap=us", "http://***@example.com/path/x?keymap=us"},
      {"http://127.0.0.1:9/x?mail=ops@example.com", "http://127.0.0.1:9/x?mail=ops@example.com"},
      // The names services give a credential in a URL, and members split by ";".
      {"https://127.0.0.1:9/b?sv=1&sig=Su7a&X-Amz-Signature=Su7b&code=Su7c&signed=Su7d&n=1",
       "https://127.0.0.1:9/b?sv=1&sig=***&X-Amz-Signature=***&code=***&signed=***&n=1"},
      {"https://127.0.0.1:9/x?a=1;token=Su8a", "https://127.0.0.1:9/x?a=1;token=***"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ShownUrl(c.url), c.shown) << c.url;
  }
}

}  // namespace
}  // namespace net
