// The HTTP server, the default router, the prefix mux and the file server, driven by a real
// HTTP client over loopback.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/super_value.h"
#include "net/content_type.h"
#include "net/file_server.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "net/serve_mux.h"
#include "runtime/fault.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/temp_dir.h"
#include "tcp_test_support.h"

namespace net {
namespace {

namespace fs = std::filesystem;

struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* user) {
  static_cast<Reply*>(user)->body.append(p, size * n);
  return size * n;
}

std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* user) {
  std::string line(p, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Reply*>(user)->headers[name] = value;
  }
  return size * n;
}

Reply Fetch(const std::string& url, const std::vector<std::string>& headers = {},
            const std::string& method = "GET") {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // Only a guard against a hung server: a reply after a handler's fault waits for its dump,
  // whose stack is symbolised first, seconds on a loaded machine or under the sanitizers.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

void SetMtime(const fs::path& p, std::time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "pub" / "b");
    fs::create_directories(root_ / "site");
    WriteFile(root_ / "pub" / "ten.txt", "0123456789");
    WriteFile(root_ / "pub" / "x", "x");
    WriteFile(root_ / "pub" / "Y", "YY");
    WriteFile(root_ / "pub" / "b" / "a&b.txt", "amp");
    WriteFile(root_ / "site" / "index.html", "<p>home</p>");
    WriteFile(root_ / "secret.txt", "outside");
    fs::create_symlink(root_ / "secret.txt", root_ / "pub" / "leak.txt");
    ASSERT_EQ(::mkfifo((root_ / "pub" / "pipe").c_str(), 0600), 0);
    SetMtime(root_ / "pub" / "ten.txt", kMtime);
    SetMtime(root_ / "pub" / "b" / "a&b.txt", kMtime);

    FileHandler h;
    h.Root = (root_ / "pub").string();
    h.ListFiles = true;
    FileHandler json = h;
    json.listtype = 1;
    FileHandler closed;
    closed.Root = (root_ / "pub").string();
    FileHandler site;
    site.Root = (root_ / "site").string();
    HttpServerOptions opts;
    opts.handler = [h, json, closed, site](HttpResponseWriter& w, HttpRequest& r) {
      // One server, four handlers, chosen by the first path segment.
      for (const auto& [prefix, handler] :
           {std::pair{std::string("/json"), &json}, std::pair{std::string("/closed"), &closed},
            std::pair{std::string("/site"), &site}}) {
        if (r.path.rfind(prefix, 0) == 0) return StripPrefix(prefix, handler->AsHandler())(w, r);
      }
      h.ServeHTTP(w, r);
    };
    server_ = std::make_unique<HttpServer>(io_.io(), opts);
    ASSERT_TRUE(server_->Start("127.0.0.1:0").has_value());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override { server_->Stop(); }

  static constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  IoRunner io_{2};
  test_support::TempDir tmp_{"fileserver"};
  const fs::path root_ = tmp_.path();
  std::unique_ptr<HttpServer> server_;
  std::string base_;
};

TEST_F(FileServerTest, RangesAndConditionals) {
  struct Case {
    const char* name;
    const char* path;
    std::vector<std::string> headers;
    const char* method;
    long status;
    const char* body;  // nullptr: not checked
    std::map<std::string, std::string> want_headers;
  };
  // Links inside the served folder are followed; one on the way out is not.
  fs::create_directory_symlink("b", root_ / "pub" / "lb");
  fs::create_directory_symlink(root_, root_ / "pub" / "outdir");
  fs::create_directory_symlink("..", root_ / "pub" / "up");
  const Case cases[] = {
      {"whole file", "/ten.txt", {}, "GET", 200, "0123456789",
       {{"content-length", "10"}, {"accept-ranges", "bytes"},
        {"last-modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
        {"content-type", "text/plain; charset=utf-8"}}},
      {"first byte", "/ten.txt", {"Range: bytes=0-0"}, "GET", 206, "0",
       {{"content-range", "bytes 0-0/10"}, {"content-length", "1"}}},
      {"end cut to size", "/ten.txt", {"Range: bytes=7-99"}, "GET", 206, "789",
       {{"content-range", "bytes 7-9/10"}}},
      {"suffix longer than file", "/ten.txt", {"Range: bytes=-50"}, "GET", 206, "0123456789",
       {{"content-range", "bytes 0-9/10"}}},
      {"no overlap", "/ten.txt", {"Range: bytes=20-"}, "GET", 416,
       "invalid range: failed to overlap\n", {{"content-range", "bytes */10"}}},
      {"malformed", "/ten.txt", {"Range: bytes=5-2"}, "GET", 416, "invalid range\n", {}},
      {"two whole-file ranges", "/ten.txt", {"Range: bytes=0-9,0-9"}, "GET", 200, "0123456789",
       {}},
      {"if-none-match star get", "/ten.txt", {"If-None-Match: *"}, "GET", 304, "", {}},
      {"if-none-match star put", "/ten.txt", {"If-None-Match: *"}, "PUT", 412, "", {}},
      {"if-match mismatch", "/ten.txt", {"If-Match: \"abc\""}, "GET", 412, "", {}},
      {"if-modified-since equal", "/ten.txt",
       {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"}, "GET", 304, "", {}},
      {"if-modified-since earlier", "/ten.txt",
       {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT"}, "GET", 200, "0123456789", {}},
      {"if-unmodified-since earlier", "/ten.txt",
       {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT"}, "GET", 412, "", {}},
      {"if-range date matches", "/ten.txt",
       {"Range: bytes=2-3", "If-Range: Tue, 14 Nov 2023 22:13:20 GMT"}, "GET", 206, "23", {}},
      {"if-range date differs", "/ten.txt",
       {"Range: bytes=2-3", "If-Range: Tue, 14 Nov 2023 22:13:21 GMT"}, "GET", 200,
       "0123456789", {}},
      {"head", "/ten.txt", {}, "HEAD", 200, "", {{"content-length", "10"}}},
      {"missing", "/nope", {}, "GET", 404, "404 page not found\n", {}},
      {"link out of the folder", "/leak.txt", {}, "GET", 403, "403 Forbidden\n", {}},
      {"folder linked inside", "/lb/a&b.txt", {}, "GET", 200, "amp", {}},
      {"folder linked out", "/outdir/secret.txt", {}, "GET", 403, "403 Forbidden\n", {}},
      {"folder linked above", "/up/secret.txt", {}, "GET", 403, "403 Forbidden\n", {}},
      {"index redirect", "/site/index.html?q=1", {}, "GET", 301, "", {{"location", "./?q=1"}}},
      {"folder without slash", "/b?x=1", {}, "GET", 301, "", {{"location", "b/?x=1"}}},
      {"file with slash", "/ten.txt/", {}, "GET", 301, "", {{"location", "../ten.txt"}}},
      {"folder index served", "/site/", {}, "GET", 200, "<p>home</p>", {}},
      {"listing refused", "/closed/", {}, "GET", 404, "404 not found\n", {}},
      {"suffix of no bytes", "/ten.txt", {"Range: bytes=-0"}, "GET", 416,
       "invalid range: failed to overlap\n", {{"content-range", "bytes */10"}}},
      {"fifo", "/pipe", {}, "GET", 403, "403 Forbidden\n", {}},
      {"nul cuts no name short", "/ten.txt%00.html", {}, "GET", 400, "400 Bad Request\n", {}},
      {"control byte in the name", "/ten%0A.txt", {}, "GET", 400, "400 Bad Request\n", {}},
      {"still answering", "/ten.txt", {}, "GET", 200, "0123456789", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Fetch(base_ + c.path, c.headers, c.method);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    for (const auto& [k, v] : c.want_headers) {
      EXPECT_EQ(r.headers.count(k) ? r.headers.at(k) : "<absent>", v) << k;
    }
  }
}

// More requests for a FIFO than the server has threads: each is refused at once, and the
// server goes on answering (an open that waited for a writer held a thread per request).
TEST_F(FileServerTest, PipesHoldNoThread) {
  std::vector<std::future<Reply>> pipes;
  for (int i = 0; i < 17; ++i) {
    pipes.push_back(std::async(std::launch::async, [this] { return Fetch(base_ + "/pipe"); }));
  }
  for (auto& p : pipes) EXPECT_EQ(p.get().status, 403);
  EXPECT_EQ(Fetch(base_ + "/ten.txt").body, "0123456789");
  EXPECT_NE(Fetch(base_ + "/").body.find("href=\"pipe\""), std::string::npos);
}

TEST_F(FileServerTest, MultiRangeBodyHasExactLength) {
  const Reply r = Fetch(base_ + "/ten.txt", {"Range: bytes=0-1,5-6"});
  ASSERT_EQ(r.status, 206);
  const std::string type = r.headers.at("content-type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u);
  const std::string b = type.substr(prefix.size());
  const std::string want = "--" + b +
                           "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\n01\r\n--" +
                           b +
                           "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\n56\r\n--" +
                           b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.headers.at("content-length"), std::to_string(want.size()));
}

TEST_F(FileServerTest, Listings) {
  const Reply html = Fetch(base_ + "/");
  ASSERT_EQ(html.status, 200);
  EXPECT_EQ(html.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(html.headers.at("cache-control"), "no-cache;no-store");
  EXPECT_EQ(html.headers.count("last-modified"), 0u);
  // Folders first, then files byte-wise: b, Y, leak.txt, ten.txt, x.
  const auto pos = [&](const std::string& s) { return html.body.find(s); };
  EXPECT_LT(pos("href=\"b/\""), pos("href=\"Y\""));
  EXPECT_LT(pos("href=\"Y\""), pos("href=\"leak.txt\""));
  EXPECT_LT(pos("href=\"ten.txt\""), pos("href=\"x\""));
  EXPECT_EQ(pos("href=\"../\""), std::string::npos);  // no parent entry at the root
  EXPECT_NE(pos("<div class=\"fs-row fs-dirrow\"><div class=\"fs-col-xs50 fs-lable-file\">"
                "<a href=\"b/\">b</a></div>  </div>"),
            std::string::npos);
  EXPECT_NE(pos("<div class=\"fs-col-xs20 fs-lable-size\">10 B</div>"), std::string::npos);

  const Reply json = Fetch(base_ + "/json/b/");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.headers.at("content-type"), "application/json; charset=utf-8");
  char when[32];
  const std::time_t t = kMtime;
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(json.body, std::string("[{\"url\":\"../\", \"type\":0, \"name\":\"..\"},"
                                   "{\"url\":\"a&b.txt\",\"type\":1, \"name\":\"a&amp;b.txt\","
                                   "\"szie\":3, \"modtime\":\"") +
                           when + "\"}]");
}

// An upload still being written under its temporary name (or left so by a writer that died)
// is no file of the folder: neither listed nor served; a path longer than the system takes is
// one that is not there, not a server fault.
TEST_F(FileServerTest, PartialUploadsAreNotListedAndOverlongPathsAreNotFound) {
  WriteFile(root_ / "pub" / ".part-0123456789ABCDEF-up.bin", "half");
  fs::create_directories(root_ / "pub" / ".part-0123456789ABCDEF-d");
  WriteFile(root_ / "pub" / ".part-0123456789ABCDEF-d" / "in.bin", "half");
  for (const char* name : {".part-0123456789ABCDEF-up.bin", ".part-0123456789ABCDEF-d/in.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Fetch(base_ + "/" + name).status, 404);
  }
  const Reply html = Fetch(base_ + "/");
  ASSERT_EQ(html.status, 200);
  EXPECT_EQ(html.body.find(".part-"), std::string::npos);
  const Reply json = Fetch(base_ + "/json/");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.body.find(".part-"), std::string::npos);
  // A file whose name only begins like theirs is the folder's own.
  WriteFile(root_ / "pub" / ".part-notes.txt", "mine");
  const Reply own = Fetch(base_ + "/.part-notes.txt");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "mine");
  for (const std::size_t n : {300, 5000}) {
    SCOPED_TRACE(n);
    const Reply r = Fetch(base_ + "/" + std::string(n, 'a'));
    EXPECT_TRUE(r.status == 404 || r.status == 414) << r.status;
  }
}

// A link's size and time are listed only when it leads inside the root.
TEST_F(FileServerTest, ListingsTellNothingOfWhatALinkReachesOutside) {
  fs::create_directories(root_ / "pub" / "links");
  WriteFile(root_ / "big-secret", std::string(5000, 's'));
  fs::create_symlink(root_ / "big-secret", root_ / "pub" / "links" / "out");
  fs::create_symlink("../ten.txt", root_ / "pub" / "links" / "in");
  // Written as an absolute path, a link into the folder is as much inside as a relative one.
  fs::create_symlink(root_ / "pub" / "ten.txt", root_ / "pub" / "links" / "absin");
  EXPECT_EQ(Fetch(base_ + "/links/absin").body, "0123456789");
  const Reply r = Fetch(base_ + "/json/links/");
  ASSERT_EQ(r.status, 200);
  auto v = foundation::NewSVFromBuf(r.body);
  ASSERT_TRUE(v.has_value()) << r.body;
  std::map<std::string, std::int64_t> sizes;
  for (std::int64_t i = 1; i < v->Length(); ++i) {
    const foundation::SuperValue e = v->ValueByIndex(i);
    sizes[e.Find("name").String()] = e.AsInt64("szie", -1);
  }
  EXPECT_EQ(sizes.at("in"), 10);
  EXPECT_EQ(sizes.at("absin"), 10);
  EXPECT_NE(sizes.at("out"), 5000);
}

TEST_F(FileServerTest, JsonListingEscapesNamesThatNeedIt) {
  // Any byte but "/" and NUL may stand in a name.
  const std::vector<std::string> names = {"back\\slash", "tab\tname", std::string("ctl\x01x"),
                                          "new\nline", "q\"uote"};
  fs::create_directories(root_ / "pub" / "odd");
  for (const auto& n : names) WriteFile(root_ / "pub" / "odd" / n, "z");
  const Reply r = Fetch(base_ + "/json/odd/");
  ASSERT_EQ(r.status, 200);
  auto parsed = foundation::NewSVFromBuf(r.body);
  ASSERT_TRUE(parsed.has_value()) << r.body;
  const foundation::SuperValue& v = *parsed;
  ASSERT_TRUE(v.IsArray()) << r.body;
  std::set<std::string> shown;
  for (std::int64_t i = 1; i < v.Length(); ++i) shown.insert(v.ValueByIndex(i).Find("name").String());
  // The names come back as written, only HTML-escaped.
  EXPECT_EQ(shown, (std::set<std::string>{"back\\slash", "tab\tname", std::string("ctl\x01x"),
                                          "new\nline", "q&#34;uote"}));
}

TEST(ContentType, SniffsOnlyTheFirst512Bytes) {
  const std::string text511(511, 'a');
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  const Case kCases[] = {
      {"text", "plain words\n", "text/plain; charset=utf-8"},
      {"html tag after blanks", " \t<html><body>", "text/html; charset=utf-8"},
      {"binary byte at 511", text511 + '\x01', "application/octet-stream"},
      {"binary byte at 512 not looked at", text511 + "a\x01", "text/plain; charset=utf-8"},
      {"png signature", "\x89PNG\r\n\x1a\n" + std::string(600, '\0'), "image/png"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectContentType(c.body), c.want);
  }
}

TEST(HttpServer, RepliesWithoutATypeGetOneSniffedFromTheirFirst512Bytes) {
  IoRunner io(2);
  HttpServerOptions opts;
  opts.handler = [](HttpResponseWriter& w, HttpRequest& r) {
    // Written in pieces, so the sniffed head spans more than one.
    w.Write(std::string(300, 'a'));
    if (r.path == "/late") w.Write(std::string(300, 'a') + '\x01');   // binary at 600
    if (r.path == "/early") w.Write(std::string(100, 'a') + '\x01');  // binary at 400
  };
  HttpServer server(io.io(), opts);
  ASSERT_TRUE(server.Start("127.0.0.1:0").has_value());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  EXPECT_EQ(Fetch(base + "/late").headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Fetch(base + "/early").headers.at("content-type"), "application/octet-stream");
  server.Stop();
}

TEST(HttpServer, AReplyQueuedWhenTheIoContextEndsLeavesNothingAlive) {
  // The handler holds a token: once the server and its I/O context are gone, nothing may still
  // hold the server's state, and the handler with it.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = token;
  std::promise<void> entered;
  std::promise<void> release;
  {
    auto io = std::make_unique<IoRunner>(2);
    HttpServerOptions opts;
    opts.handler = [token, &entered, released = release.get_future().share()](
                       HttpResponseWriter& w, HttpRequest&) {
      entered.set_value();
      released.wait();
      w.Write("late");
    };
    token.reset();
    HttpServer server(io->io(), std::move(opts));
    ASSERT_TRUE(server.Start("127.0.0.1:0").has_value());
    boost::asio::io_context client_io;
    boost::asio::ip::tcp::socket client(client_io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), server.Port()});
    boost::asio::write(client, boost::asio::buffer(std::string_view("GET /x HTTP/1.1\r\nHost: a\r\n\r\n")));
    entered.get_future().wait();
    io->Stop();  // the reply the handler queues next never runs
    release.set_value();
    server.Stop();  // returns once the handler has queued it
  }
  EXPECT_TRUE(watch.expired());
}

// One reply read off a raw connection: the status line and headers, then a body of exactly
// Content-Length bytes; empty when the connection ended first.
std::string ReadReply(testing::Peer& peer) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    const std::string c = peer.Read(1);
    if (c.empty()) return {};
    head += c;
  }
  const auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return head;
  return head + peer.Read(std::stoul(head.substr(at + 16)));
}

// Deferred replies: callers far beyond the handler threads wait at once while a plain page still
// answers; each waiting caller then gets the reply it was completed with, its deadline's reply,
// or, gone, leaves nothing held; a request sent behind a waiting one is answered after it.
TEST(HttpServer, DeferredRepliesHoldNoHandlerThread) {
  IoRunner io(2);
  struct Waits {
    testing::Waiter waiter;
    // Guarded by waiter.mu(): the waits by path, and how many ended with their caller gone.
    std::map<std::string, std::shared_ptr<HttpDeferredReply>> pending;
    int gone = 0;
    // Held by every wait's deadline and leaving hooks: expired once all were let go.
    std::shared_ptr<int> token = std::make_shared<int>(0);
  } waits;
  const std::weak_ptr<int> held = waits.token;
  HttpServerOptions opts;
  opts.handler = [&waits](HttpResponseWriter& w, HttpRequest& r) {
    if (r.path == "/page") return w.Write("page");
    const auto limit = r.path == "/short" ? std::chrono::milliseconds(200) : std::chrono::hours(1);
    std::shared_ptr<int> token;
    waits.waiter.Change([&] { token = waits.token; });
    auto late = w.Defer(
        limit, [token](HttpResponseWriter& lw) { HttpError(lw, "gave up", 504); },
        [&waits, token] { waits.waiter.Change([&] { ++waits.gone; }); });
    waits.waiter.Change([&] { waits.pending[r.path] = late; });
  };
  HttpServer server(io.io(), std::move(opts));
  ASSERT_TRUE(server.Start("127.0.0.1:0").has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  const auto pending = [&waits](std::size_t n) {
    return waits.waiter.WaitUntil([&] { return waits.pending.size() == n; });
  };

  constexpr int kWaiting = 40;  // well beyond the shared handler threads
  std::vector<std::unique_ptr<testing::Peer>> peers;
  for (int i = 0; i < kWaiting; ++i) {
    peers.push_back(std::make_unique<testing::Peer>(addr));
    peers.back()->Write(fmt::format("GET /wait/{} HTTP/1.1\r\nHost: a\r\n\r\n", i));
  }
  // The first caller also sends its next request at once, behind the waiting one.
  peers[0]->Write("GET /page HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(pending(kWaiting));
  const auto t0 = std::chrono::steady_clock::now();
  const Reply page = Fetch("http://" + addr + "/page");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(page.body, "page");

  for (const auto& [path, late] : waits.pending) {
    EXPECT_TRUE(late->Complete([path](HttpResponseWriter& w) { w.Write("done " + path); }));
  }
  for (int i = 0; i < kWaiting; ++i) {
    const std::string reply = ReadReply(*peers[i]);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with(fmt::format("\r\n\r\ndone /wait/{}", i))) << reply;
  }
  EXPECT_TRUE(ReadReply(*peers[0]).ends_with("\r\n\r\npage"));

  // The deadline answers, and a completion after it changes nothing.
  testing::Peer timed(addr);
  timed.Write("GET /short HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::string gave_up = ReadReply(timed);
  EXPECT_TRUE(gave_up.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << gave_up;
  EXPECT_TRUE(gave_up.ends_with("\r\n\r\ngave up\n")) << gave_up;
  ASSERT_TRUE(pending(kWaiting + 1));
  EXPECT_FALSE(waits.pending["/short"]->Complete([](HttpResponseWriter& w) { w.Write("late"); }));

  // Callers that leave end their waits at once; one still waiting when the server stops ends
  // with the stop, which does not wait for its hour.
  for (int i = 0; i < 3; ++i) {
    testing::Peer leaving(addr);
    leaving.Write(fmt::format("GET /leaving/{} HTTP/1.1\r\nHost: a\r\n\r\n", i));
    ASSERT_TRUE(pending(kWaiting + 2 + i));
    leaving.Close();
  }
  EXPECT_TRUE(waits.waiter.WaitUntil([&] { return waits.gone == 3; }));
  testing::Peer stays(addr);
  stays.Write("GET /stays HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(pending(kWaiting + 5));
  const auto t1 = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(5));
  EXPECT_TRUE(stays.SeesClose());
  EXPECT_TRUE(waits.waiter.WaitUntil([&] { return waits.gone == 4; }));
  for (const auto& [path, late] : waits.pending) {
    EXPECT_FALSE(late->Complete([](HttpResponseWriter& w) { w.Write("late"); })) << path;
  }
  waits.waiter.Change([&] { waits.token.reset(); });
  EXPECT_TRUE(held.expired());
}

// A client that half-closes after its request still reads the reply: an HTTP/1.1 client gets
// an interim "102 Processing" that asks whether it is still there, then its reply; an HTTP/1.0
// client, which takes no interim reply, gets its reply when the route's deadline gives it. A
// client that closed wholly answers the interim reply with a reset and its wait ends at once,
// and a stop ends a half-closed wait too.
TEST(HttpServer, DeferredRepliesReachHalfClosedClients) {
  IoRunner io(2);
  testing::Waiter waiter;
  // Guarded by waiter.mu(): the waits by path, and how many ended with their caller gone.
  std::map<std::string, std::shared_ptr<HttpDeferredReply>> pending;
  int gone = 0;
  HttpServerOptions opts;
  opts.handler = [&](HttpResponseWriter& w, HttpRequest& r) {
    const auto limit = r.path == "/short" ? std::chrono::milliseconds(300) : std::chrono::hours(1);
    auto late = w.Defer(
        limit, [](HttpResponseWriter& lw) { HttpError(lw, "gave up", 504); },
        [&] { waiter.Change([&] { ++gone; }); });
    waiter.Change([&] { pending[r.path] = late; });
  };
  HttpServer server(io.io(), std::move(opts));
  ASSERT_TRUE(server.Start("127.0.0.1:0").has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  const auto waiting = [&](const std::string& path) {
    return waiter.WaitUntil([&] { return pending.contains(path); });
  };
  constexpr std::string_view kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";

  testing::Peer half(addr);
  half.Write("GET /half HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(waiting("/half"));
  half.ShutdownSend();
  EXPECT_EQ(half.ReadUntil("\r\n\r\n"), kProcessing);
  EXPECT_TRUE(pending["/half"]->Complete([](HttpResponseWriter& w) { w.Write("done"); }));
  const std::string reply = ReadReply(half);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\ndone")) << reply;
  EXPECT_TRUE(half.SeesClose());

  testing::Peer old(addr);
  old.Write("GET /short HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(waiting("/short"));
  old.ShutdownSend();
  const std::string gave_up = ReadReply(old);
  EXPECT_TRUE(gave_up.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << gave_up;
  EXPECT_TRUE(gave_up.ends_with("\r\n\r\ngave up\n")) << gave_up;

  {
    testing::Peer left(addr);
    left.Write("GET /left HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(waiting("/left"));
  }
  EXPECT_TRUE(waiter.WaitUntil([&] { return gone == 1; }));
  EXPECT_FALSE(pending["/left"]->Complete([](HttpResponseWriter& w) { w.Write("late"); }));

  testing::Peer stays(addr);
  stays.Write("GET /stays HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(waiting("/stays"));
  stays.ShutdownSend();
  testing::Peer stays11(addr);
  stays11.Write("GET /stays11 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(waiting("/stays11"));
  stays11.ShutdownSend();
  EXPECT_EQ(stays11.ReadUntil("\r\n\r\n"), kProcessing);
  const auto t0 = std::chrono::steady_clock::now();
  server.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(stays.SeesClose());
  EXPECT_TRUE(stays11.SeesClose());
  EXPECT_TRUE(waiter.WaitUntil([&] { return gone == 3; }));
}

// Requests pipelined behind a deferred one before the client ends its sending side are each
// answered, in order, as they are behind a page answered at once; the connection closes after
// the last of them.
TEST(HttpServer, AHalfCloseAnswersEveryRequestSentBeforeIt) {
  IoRunner io(2);
  testing::Waiter waiter;
  std::shared_ptr<HttpDeferredReply> pending;  // guarded by waiter.mu()
  HttpServerOptions opts;
  opts.handler = [&](HttpResponseWriter& w, HttpRequest& r) {
    if (r.path == "/now") return w.Write("now");
    auto late = w.Defer(std::chrono::hours(1),
                        [](HttpResponseWriter& lw) { HttpError(lw, "gave up", 504); });
    waiter.Change([&] { pending = late; });
  };
  HttpServer server(io.io(), std::move(opts));
  ASSERT_TRUE(server.Start("127.0.0.1:0").has_value());
  testing::Peer peer("127.0.0.1:" + std::to_string(server.Port()));
  peer.Write("GET /late HTTP/1.1\r\nHost: a\r\n\r\nGET /now HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(waiter.WaitUntil([&] { return pending != nullptr; }));
  peer.ShutdownSend();
  EXPECT_EQ(peer.ReadUntil("\r\n\r\n"), "HTTP/1.1 102 Processing\r\n\r\n");
  EXPECT_TRUE(pending->Complete([](HttpResponseWriter& w) { w.Write("late"); }));
  const std::string first = ReadReply(peer);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n") && first.ends_with("\r\n\r\nlate"))
      << first;
  const std::string second = ReadReply(peer);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n") && second.ends_with("\r\n\r\nnow"))
      << second;
  EXPECT_TRUE(peer.SeesClose());
}

// This process's end of a loopback connection to port whose other end is at peer_port.
int LocalEndOf(std::uint16_t port, std::uint16_t peer_port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in self{};
    sockaddr_in other{};
    socklen_t n = sizeof self;
    socklen_t m = sizeof other;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) == 0 &&
        self.sin_family == AF_INET && ntohs(self.sin_port) == port &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &m) == 0 &&
        ntohs(other.sin_port) == peer_port) {
      return fd;
    }
  }
  return -1;
}

// Fills the sending side of a connection whose reader reads nothing, until it takes no byte
// more: its unread bytes stop being acknowledged once the reader's window is shut.
void FillUntilFull(int fd) {
  const std::string junk(64 * 1024, 'j');
  for (;;) {
    std::size_t took = 0;
    while (::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) ++took;
    ASSERT_TRUE(test_support::Eventually([&] {
      tcp_info info{};
      socklen_t n = sizeof info;
      return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) == 0 && info.tcpi_unacked == 0;
    }));
    if (took == 0) return;
  }
}

// A half-closed client that reads nothing more, behind replies it left unread: the interim reply
// that asks whether it is there cannot be written, and is given up at the write time-out like any
// reply, so that the client does not hold its wait and its connection for ever.
TEST(HttpServer, AnInterimReplyNobodyReadsEndsAtTheWriteTimeout) {
  IoRunner io(2);
  testing::Waiter waiter;
  std::shared_ptr<HttpDeferredReply> pending;  // guarded by waiter.mu(), as is gone
  bool gone = false;
  HttpServerOptions opts;
  opts.write_timeout = std::chrono::milliseconds(300);
  opts.max_connections = 1;
  opts.handler = [&](HttpResponseWriter& w, HttpRequest& r) {
    if (r.path == "/now") return w.Write("now");
    auto late = w.Defer(
        std::chrono::hours(1), [](HttpResponseWriter& lw) { HttpError(lw, "gave up", 504); },
        [&] { waiter.Change([&] { gone = true; }); });
    waiter.Change([&] { pending = late; });
  };
  HttpServer server(io.io(), std::move(opts));
  ASSERT_TRUE(server.Start("127.0.0.1:0").has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  testing::Peer stuck(addr);
  stuck.Write("GET /late HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(waiter.WaitUntil([&] { return pending != nullptr; }));
  const int end = LocalEndOf(server.Port(), test_support::PortOf(stuck.LocalAddr()));
  ASSERT_GE(end, 0);
  // Both buffers at a size of their own: left to the kernel, either may grow after the fill
  // (the sender's as acknowledgements come, the reader's with memory to spare), and the interim
  // reply then fits.
  const int kBuf = 64 * 1024;
  ASSERT_EQ(::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kBuf, sizeof kBuf), 0);
  ASSERT_EQ(::setsockopt(stuck.NativeHandle(), SOL_SOCKET, SO_RCVBUF, &kBuf, sizeof kBuf), 0);
  FillUntilFull(end);
  stuck.ShutdownSend();
  EXPECT_TRUE(waiter.WaitUntil([&] { return gone; }));
  // Its slot is free again, as soon as its connection is closed behind the wait.
  std::string reply;
  EXPECT_TRUE(test_support::Eventually([&] {
    testing::Peer next(addr);
    next.Write("GET /now HTTP/1.1\r\nHost: a\r\n\r\n");
    reply = ReadReply(next);
    return reply.ends_with("\r\n\r\nnow");
  })) << reply;
}

// The client may leave before the handler has returned its deferral to the server: the server's
// delivery, attached after that, is never called and must not be kept, or the connection it
// holds and the reply holding it keep each other forever.
TEST(HttpDeferredReply, DeliveryAttachedAfterTheClientLeftIsLetGo) {
  HttpResponseWriter w;
  auto late = w.Defer(std::chrono::hours(1), [](HttpResponseWriter&) {});
  ASSERT_TRUE(late->Gone());
  auto connection = std::make_shared<int>(0);
  const std::weak_ptr<int> held = connection;
  bool delivered = false;
  late->Attach([connection = std::move(connection), &delivered](HttpReplyFill) {
    delivered = true;
  });
  EXPECT_TRUE(held.expired());
  EXPECT_FALSE(late->Complete([](HttpResponseWriter& lw) { lw.Write("late"); }));
  EXPECT_FALSE(delivered);
}

TEST(HttpServer, AFaultInAHandlerLeavesADumpWithThePath) {
  // Dumps go to "log/" below the working folder: a fresh one for this test, left on any exit.
  struct WorkIn {
    fs::path old = fs::current_path();
    test_support::TempDir dir{"http_dump"};
    WorkIn() { fs::current_path(dir.path()); }
    ~WorkIn() { fs::current_path(old); }
  } work_in;
  const fs::path dump = runtime::DumpFileName(runtime::LogFolder(), runtime::DumpCount() + 1);
  IoRunner io(2);
  HttpServerOptions opts;
  opts.handler = [](HttpResponseWriter& w, HttpRequest&) {
    w.Write("partial");
    throw foundation::Fault("handler broke");
  };
  HttpServer server(io.io(), opts);
  ASSERT_TRUE(server.Start("127.0.0.1:0").has_value());
  ::testing::internal::CaptureStdout();  // the guard announces the dump there
  const Reply r = Fetch("http://127.0.0.1:" + std::to_string(server.Port()) + "/boom?x=1");
  ::testing::internal::GetCapturedStdout();
  server.Stop();
  // The dump is complete before the reply leaves.
  std::stringstream text;
  text << std::ifstream(dump, std::ios::binary).rdbuf();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "partial");
  EXPECT_EQ(text.str().rfind("handler broke\r\n========\r\n", 0), 0u) << text.str();
  EXPECT_TRUE(text.str().ends_with("\n数据:/boom")) << text.str();
}

TEST(HumanFilesize, Thresholds) {
  struct Case {
    std::int64_t size;
    const char* want;
  } const cases[] = {{0, "0 B"}, {1024, "1024 B"}, {1536, "1.50 KB "},
                     {3 * 1024 * 1024, "3.00 MB "}, {1099511627777LL, "1.00 TB "}};
  for (const auto& c : cases) EXPECT_EQ(HumanFilesize(c.size), c.want) << c.size;
}

TEST(ServeMux, MatchesExactThenLongestPrefix) {
  ProjHttpServeMux mux("/");
  auto named = [](std::string name) {
    return [name](HttpResponseWriter& w, HttpRequest&) { w.Write(name); };
  };
  for (const char* p : {"/plug/", "/sys/cmd", "/sys/reload", "/plug/warning", "/plug/status",
                        "/plug/status/workers", "/plug/status/cron", "/plug/do", "/plug/changed"}) {
    ASSERT_TRUE(mux.RegisterHandler(p, named(p)));
  }
  ASSERT_TRUE(mux.RegisterHandler("/a/", named("/a/")));
  ASSERT_TRUE(mux.RegisterHandler("/a/bc/", named("/a/bc/")));
  struct Case {
    const char* path;
    const char* want;  // matched pattern, "" for none
  } const cases[] = {
      {"/plug/status", "/plug/status"},   {"/plug/status/x", "/plug/"},
      {"/plug/status/cron", "/plug/status/cron"}, {"/plug", ""},
      {"/plug/", "/plug/"},               {"/a/bc/d", "/a/bc/"},
      {"/a/b", "/a/"},                    {"/sys/cmd/x", ""},
  };
  for (const auto& c : cases) {
    std::string pattern;
    auto h = mux.Match(c.path, &pattern);
    EXPECT_EQ(h ? pattern : std::string(), c.want) << c.path;
  }
  EXPECT_FALSE(mux.RegisterHandler("/plug/", named("second")));
  mux.UnRegisterHandleFunc("/plug/");
  EXPECT_EQ(mux.Match("/plug/status/x", nullptr), nullptr);
  EXPECT_NE(mux.Match("/plug/status", nullptr), nullptr);
  EXPECT_TRUE(mux.RegisterHandler("/plug/", named("again")));
}

TEST(ServeMux, ServedThroughTheDefaultRouter) {
  IoRunner io(2);
  HttpServer server(io.io(), HttpServerOptions{});
  ASSERT_TRUE(server.Start("127.0.0.1:0").has_value());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  auto& root = DefaultProjHttpServeMux();
  auto prefixed = NewProjHttpServeMux("/api/");
  ASSERT_TRUE(root.RegisterHandler("/rt/", [](HttpResponseWriter& w, HttpRequest& r) {
    w.Header().set("X-Saw", r.path);
    w.Write("root saw " + r.path + "?" + r.raw_query);
  }));
  ASSERT_TRUE(root.RegisterHandler("/rt/boom", [](HttpResponseWriter& w, HttpRequest&) {
    w.Write("partial");
    throw std::runtime_error("handler fault");
  }));
  ASSERT_TRUE(prefixed->RegisterHandler("/sys/cmd", [](HttpResponseWriter& w, HttpRequest& r) {
    w.Write("prefixed saw " + r.path);
  }));

  struct Case {
    const char* name;
    const char* path;
    long status;
    const char* body;
    const char* location;
  } const cases[] = {
      {"prefix route", "/rt/x?a=1", 200, "root saw /rt/x?a=1", nullptr},
      {"unclean path redirected, query kept", "/rt//x/../y?a=1", 301, nullptr, "/rt/y?a=1"},
      {"unclean path with a line end in it", "/rt/%0D%0AX-Injected:%20yes//a", 301, nullptr,
       "/rt/%0D%0AX-Injected:%20yes/a"},
      {"a line end a handler puts into a field", "/rt/%0D%0AX-Injected:%20yes", 200,
       "root saw /rt/\r\nX-Injected: yes?", nullptr},
      {"non-root mux sees stripped path", "/api/sys/cmd", 200, "prefixed saw /sys/cmd", nullptr},
      {"mount without slash redirected", "/api", 301, nullptr, "/api/"},
      {"nothing registered", "/zzz", 404, "404 page not found\n", nullptr},
      {"fault caught, partial reply kept", "/rt/boom", 200, "partial", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Fetch(base + c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.location) {
      EXPECT_EQ(r.headers.count("location") ? r.headers.at("location") : "", c.location);
    }
    EXPECT_EQ(r.headers.count("x-injected"), 0u);
  }
  root.UnRegisterHandleFunc("/rt/");
  root.UnRegisterHandleFunc("/rt/boom");
  server.Stop();
}

// A reply leaves as the page wrote it (secrets are masked where pages write configured values,
// not on the way out), and the length sent is the length of what is sent.
TEST(ServeMux, RepliesLeaveAsWrittenWithTheirLength) {
  IoRunner io(2);
  HttpServer server(io.io(), HttpServerOptions{});
  ASSERT_TRUE(server.Start("127.0.0.1:0").has_value());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  const std::string secret = "ntripclt://u:Sq1x@h:1/MP";
  test_support::TempDir dir("mux_mask");
  WriteFile(dir.path() / "data", secret);

  using Write = std::function<void(HttpResponseWriter&)>;
  struct Case {
    const char* name;
    Write write;
    std::string want;
  };
  const auto typed = [](std::string type, std::string body) {
    return [type, body](HttpResponseWriter& w) {
      w.Header().set("Content-Type", type);
      w.Write(body);
    };
  };
  const std::vector<Case> cases = {
      {"text", typed("text/plain", "dial " + secret), "dial " + secret},
      // The length sent is that of the body sent, whatever the page claimed: a short one would
      // leave the rest to be read as the next reply, a long one would hold the client.
      {"length set by the page short of its body",
       [&](HttpResponseWriter& w) {
         w.Header().set("Content-Length", "3");
         w.Write("plain text");
       },
       "plain text"},
      {"length set by the page past its body",
       [&](HttpResponseWriter& w) {
         w.Header().set("Content-Length", "100");
         w.Write("plain text");
       },
       "plain text"},
      {"file", [&](HttpResponseWriter& w) {
         const int fd = ::open((dir.path() / "data").c_str(), O_RDONLY);
         w.Header().set("Content-Type", "text/plain");
         w.Write("file: ");
         w.WriteFile(std::make_shared<HttpFile>(fd), 0, secret.size());
       },
       "file: " + secret},
  };
  auto& mux = DefaultProjHttpServeMux();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = "/mask/" + std::to_string(i);
    ASSERT_TRUE(mux.RegisterHandler(path, [write = c.write](HttpResponseWriter& w,
                                                            HttpRequest&) { write(w); }));
    ::testing::internal::CaptureStdout();  // a fault's dump is announced there
    const Reply r = Fetch(base + path);
    ::testing::internal::GetCapturedStdout();
    mux.UnRegisterHandleFunc(path);
    EXPECT_EQ(r.body, c.want);
    EXPECT_EQ(r.headers.count("content-length") ? r.headers.at("content-length") : "",
              std::to_string(c.want.size()));
  }
  server.Stop();
}

// A filter that fails part way through a body may have left a secret unmasked: none of the
// body leaves, and the reply says it failed instead of passing for a whole page.
TEST(HttpResponseWriter, AFilterThatFailsLetsNoneOfTheBodyGo) {
  HttpResponseWriter w;
  w.Header().set("Content-Type", "text/plain");
  w.Write("at ntripclt://u:Sq9x@h:1/MP");
  w.SetBodyFilter([](std::string_view, std::string_view) -> std::string {
    throw std::bad_alloc();
  });
  w.FilterBody();
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.BodySize(), 0u);
  EXPECT_EQ(w.BodyText(), "");
}

TEST(HttpServer, ListenFailureIsReported) {
  IoRunner io(1);
  HttpServer a(io.io(), HttpServerOptions{});
  ASSERT_TRUE(a.Start("127.0.0.1:0").has_value());
  HttpServer b(io.io(), HttpServerOptions{});
  const auto st = b.Start("127.0.0.1:" + std::to_string(a.Port()));
  EXPECT_FALSE(st.has_value());
  EXPECT_FALSE(b.Active());
}

// A server whose handler records how each body reached it, with its own spool folder.
class SpoolTest : public ::testing::Test {
 protected:
  struct Seen {
    bool spooled = false;
    std::string body;          // read back through ReadBody, whichever way it was kept
    unsigned spool_mode = 0;   // permission bits of the spool file while the handler ran
    std::string spool_path;
    // Names in the spool folder while the handler ran: a spool file has none, so that nothing
    // of it outlives a process killed mid-upload.
    std::ptrdiff_t spool_names = -1;
  };

  void SetUp() override {
    HttpServerOptions opts;
    opts.max_memory_body_bytes = 1024;
    opts.max_body_bytes = 64 * 1024;
    opts.spool_dir = spool_.string();
    opts.handler = [this](HttpResponseWriter& w, HttpRequest& r) {
      Seen seen;
      seen.spooled = r.body_file != nullptr;
      if (r.body_file) {
        seen.spool_path = r.body_file->path();
        struct stat st {};
        if (::fstat(r.body_file->fd(), &st) == 0) seen.spool_mode = st.st_mode & 0777;
        seen.spool_names = std::distance(fs::directory_iterator(spool_), fs::directory_iterator());
      }
      std::string chunk(1000, '\0');  // not a divisor of the sizes below: reads straddle
      for (std::uint64_t off = 0;;) {
        auto n = r.ReadBody(off, chunk);
        if (!n || *n == 0) break;
        seen.body.append(chunk.data(), *n);
        off += *n;
      }
      EXPECT_EQ(seen.body.size(), r.BodySize());
      waiter_.Change([&] { seen_.push_back(seen); });
      w.Write("ok");
    };
    server_ = std::make_unique<HttpServer>(io_.io(), opts);
    ASSERT_TRUE(server_->Start("127.0.0.1:0").has_value());
    addr_ = "127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override { server_->Stop(); }

  bool SpoolEmpty() const {
    std::error_code ec;
    return fs::is_empty(spool_, ec) && !ec;
  }
  bool NothingSeen() {
    std::lock_guard lk(waiter_.mu());
    return seen_.empty();
  }

  // Sends raw request bytes on a fresh connection and returns the status line.
  std::string Exchange(const std::string& request) {
    testing::Peer peer(addr_);
    peer.Write(request);
    return peer.ReadUntil("\r\n");
  }

  static std::string Form(std::size_t file_bytes) {
    std::string file(file_bytes, '\0');
    for (std::size_t i = 0; i < file_bytes; ++i) file[i] = static_cast<char>('a' + i % 23);
    return "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
           file + "\r\n--XyZ--\r\n";
  }

  IoRunner io_{2};
  test_support::TempDir tmp_{"http-spool"};
  const fs::path spool_ = tmp_.path();
  std::unique_ptr<HttpServer> server_;
  std::string addr_;
  testing::Waiter waiter_;
  std::vector<Seen> seen_;
};

TEST_F(SpoolTest, LargeOrUnsizedFormsGoToASpoolFileRemovedAfterTheRequest) {
  auto chunked = [](const std::string& body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += 700) {
      const std::string piece = body.substr(i, 700);
      out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    bool chunk;
    bool spooled;
  };
  const Case cases[] = {
      {"small form stays in memory", "multipart/form-data; boundary=XyZ", Form(100), false, false},
      {"form over the cap", "multipart/form-data; boundary=XyZ", Form(20000), false, true},
      {"form type in capitals", "Multipart/Form-Data; boundary=XyZ", Form(20000), false, true},
      {"chunked form", "multipart/form-data; boundary=XyZ", Form(100), true, true},
      {"other large body stays in memory", "application/json", std::string(20000, '1'), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waiter_.Change([&] { seen_.clear(); });
    std::string req = "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " +
                      c.type + "\r\n";
    req += c.chunk ? "Transfer-Encoding: chunked\r\n\r\n" + chunked(c.body)
                   : fmt::format("Content-Length: {}\r\n\r\n", c.body.size()) + c.body;
    EXPECT_EQ(Exchange(req), "HTTP/1.1 200 OK\r\n");
    Seen seen;
    ASSERT_TRUE(waiter_.WaitUntil([&] {
      if (seen_.empty()) return false;
      seen = seen_.front();
      return true;
    }));
    EXPECT_EQ(seen.spooled, c.spooled);
    EXPECT_TRUE(seen.body == c.body) << seen.body.size() << " bytes read back";
    if (c.spooled) {
      EXPECT_EQ(fs::path(seen.spool_path).parent_path(), spool_);
      EXPECT_EQ(seen.spool_mode, 0600u);
      EXPECT_EQ(seen.spool_names, 0);
    }
    EXPECT_TRUE(test_support::Eventually([&] { return SpoolEmpty(); }));
  }
}

TEST_F(SpoolTest, BodiesOverTheTotalCapAre413WithoutBeingRead) {
  // The client waits for "100 Continue" and gets the refusal instead, so it never sends.
  const std::string req =
      "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: "
      "multipart/form-data; boundary=XyZ\r\nContent-Length: 70000\r\n\r\n";
  EXPECT_EQ(Exchange(req), "HTTP/1.1 413 Payload Too Large\r\n");
  // Within the cap the client is invited to send.
  const std::string ok =
      "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: "
      "multipart/form-data; boundary=XyZ\r\nContent-Length: 60000\r\n\r\n";
  EXPECT_EQ(Exchange(ok), "HTTP/1.1 100 Continue\r\n");
  // A chunked body that grows past the cap is cut off the same way.
  std::string chunked =
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 65; ++i) chunked += fmt::format("400\r\n{}\r\n", std::string(1024, 'z'));
  EXPECT_EQ(Exchange(chunked), "HTTP/1.1 413 Payload Too Large\r\n");
  EXPECT_TRUE(NothingSeen());
  EXPECT_TRUE(test_support::Eventually([&] { return SpoolEmpty(); }));
}

// Only a lone "chunked" on HTTP/1.1 is read as a transfer coding, and a field only as one line:
// anything else leaves the body's end or a field to guesswork and is refused before a handler
// sees the request.
TEST_F(SpoolTest, HeadsThatLeaveTheBodyOrAFieldInDoubtAre400) {
  struct Case {
    const char* name;
    const char* fields;  // header lines
    const char* status;
    const char* version = "HTTP/1.1";
  };
  constexpr const char* k400 = "HTTP/1.1 400 Bad Request\r\n";
  const Case kCases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 200 OK\r\n"},
      {"any case and blanks", "Transfer-Encoding:  Chunked \r\n", "HTTP/1.1 200 OK\r\n"},
      {"misspelt", "Transfer-Encoding: xchunked\r\n", k400},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", k400},
      {"gzip under chunked", "Transfer-Encoding: gzip, chunked\r\n", k400},
      {"identity", "Transfer-Encoding: identity\r\n", k400},
      {"two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", k400},
      {"chunked on HTTP/1.0", "Transfer-Encoding: chunked\r\n", k400, "HTTP/1.0"},
      {"length on HTTP/1.0", "Content-Length: 15\r\n", "HTTP/1.1 200 OK\r\n", "HTTP/1.0"},
      {"a folded field", "Transfer-Encoding: chunked\r\nX-Note: one\r\n two\r\n", k400},
      {"folded by a tab", "Transfer-Encoding: chunked\r\nX-Note: one\r\n\ttwo\r\n", k400},
      {"a folded coding", "Transfer-Encoding:\r\n chunked\r\n", k400},
  };
  std::size_t served = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string req =
        fmt::format("POST /x {}\r\nHost: x\r\n{}\r\n5\r\nhello\r\n0\r\n\r\n", c.version, c.fields);
    EXPECT_EQ(Exchange(req), c.status);
    if (std::string_view(c.status).find("200") != std::string_view::npos) ++served;
    std::lock_guard lk(waiter_.mu());
    EXPECT_EQ(seen_.size(), served);
  }
}

TEST_F(SpoolTest, AClientGoneMidBodyLeavesNoSpoolFile) {
  testing::Peer peer(addr_);
  peer.Write(
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
      "Content-Length: 50000\r\n\r\n" +
      std::string(20000, 'p'));
  // The spool file (open, with no name in the folder) holds the body while it arrives...
  const auto spooling = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      const fs::path target = fs::read_symlink(e.path(), ec);
      if (!ec && target.string().starts_with(spool_.string() + "/") &&
          fs::file_size(e.path(), ec) > 0 && !ec) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(test_support::Eventually(spooling));
  EXPECT_TRUE(SpoolEmpty());
  peer.Close();
  // ...and goes with the connection.
  EXPECT_TRUE(test_support::Eventually([&] { return !spooling(); }));
  EXPECT_TRUE(SpoolEmpty());
  EXPECT_TRUE(NothingSeen());
}

}  // namespace
}  // namespace net
