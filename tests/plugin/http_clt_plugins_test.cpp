/*
 * Tests two plug-ins that poll an HTTP service: one loads a plug-in list from the reply, the other
 * repeats a notification until it is accepted. StubService plays the service on a loopback port,
 * with replies queued ahead of the requests. Make swaps the plug-in's scheduler for one that only
 * notes the interval, so a request goes out when a test calls Tick. Results are read from the
 * request and success counts, the written log and the plug-in registry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/super_value.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "plugin/http_clt_plugins.h"
#include "plugin/plug_loader.h"
#include "runtime/registry.h"
#include "test_plugins.h"
#include "support/written_lines.h"

namespace plugin {
namespace {

// A local stand-in for an outside service: answers each GET with the next queued reply and
// counts the requests.
class StubService {
 public:
  StubService() : runner_(1) {
    net::HttpServerOptions o;
    o.handler = [this](net::HttpResponseWriter& w, net::HttpRequest&) {
      std::string body;
      {
        // Held only while the queue and the counter are touched, as the test's thread uses both
        // through Queue and Requests. The reply is written after it is released.
        std::lock_guard lk(mu_);
        ++requests_;
        if (!replies_.empty()) {
          body = replies_.front();
          replies_.pop_front();
        }
      }
      w.Header().set("Content-Type", "application/json");
      // With nothing queued the service still answers, with an empty object, so an unexpected
      // request shows in the count and not as a hang.
      w.Write(body.empty() ? "{}" : body);
    };
    server_ = std::make_unique<net::HttpServer>(runner_.io(), o);
    // Port 0 lets the system choose a free port, so Url is right only after this start.
    EXPECT_TRUE(server_->Start("127.0.0.1:0"));
  }
  // Members are destroyed in reverse order, the queue and mutex before the server. Stopping here
  // keeps a late request from running the handler on members already gone.
  ~StubService() { server_->Stop(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/x"; }
  void Queue(std::string reply) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(reply));
  }
  int Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Declared before the server, which runs on its io, and so destroyed after it.
  net::IoRunner runner_;
  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mu_;
  std::deque<std::string> replies_;
  int requests_ = 0;
};

template <class T>
std::shared_ptr<T> Make(std::string_view key, std::chrono::nanoseconds* interval) {
  auto made = runtime::CreateInstance(key, {});
  auto p = std::dynamic_pointer_cast<T>(*made);
  // The task passed in is dropped, so nothing runs on a timer. The interval is written through the
  // caller's pointer, which must stay good for as long as the plug-in may schedule.
  p->ConfigScheduler([interval](const runtime::GroupKey&, foundation::Duration d,
                                runtime::TWTaskRec::BoolFunc) {
    *interval = d;
    return 1u;
  });
  return p;
}

foundation::SuperValue Conf(const std::string& json) { return *foundation::NewSVFromBuf(json); }

TEST(CmdHttpClt, LoadsTheListOnceAndAgainOnForceReload) {
  StubService stub;
  test_support::WrittenLines log;
  std::chrono::nanoseconds interval{};
  auto plug = Make<PlgCmdHttpClt>(PlgCmdHttpClt::kTypeKey, &interval);
  ASSERT_TRUE(plug->ReloadConf(Conf(R"({"url":")" + stub.Url() + R"("})")));
  // The configuration names no interval, so this is the default.
  EXPECT_EQ(interval, std::chrono::seconds(10));
  EXPECT_FALSE(log.Contains("未加密"));  // loopback

  // Three replies for three expected requests: an empty list, then a list under each of two keys,
  // "cmd-list" and "list".
  stub.Queue("[]");
  stub.Queue(R"({"cmd-list":[{"id":"cmd-loaded","type":"test.sink"}]})");
  stub.Queue(R"({"list":[{"id":"cmd-loaded2","type":"test.sink"}]})");
  ASSERT_TRUE(plug->Tick());
  // An empty list is no success, so the next Tick asks again.
  EXPECT_EQ(plug->SuccessCount(), 0);
  EXPECT_TRUE(log.Contains("缺少命令数据:[]"));
  ASSERT_TRUE(plug->Tick());
  EXPECT_EQ(plug->SuccessCount(), 1);
  EXPECT_TRUE(FindPluginByID("cmd-loaded"));
  EXPECT_TRUE(log.Contains("加载成功插件:1"));
  ASSERT_TRUE(plug->Tick());
  // The third Tick made no request, which leaves the third reply queued for the forced reload
  // below.
  EXPECT_EQ(stub.Requests(), 2);  // satisfied: no request

  // This configuration has no url; the request that follows shows that the earlier one is kept.
  ASSERT_TRUE(plug->OnObjectNotify({}, runtime::kNotifyConfig, std::any(Conf(R"({"force-reload":1})"))));
  ASSERT_TRUE(plug->Tick());
  EXPECT_EQ(stub.Requests(), 3);
  EXPECT_TRUE(FindPluginByID("cmd-loaded2"));

  ASSERT_TRUE(plug->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  // After the release Tick returns false, where it returned true before even when it had nothing
  // to do.
  EXPECT_FALSE(plug->Tick());
}

// Every URL a configuration sets is checked, not only the first one.
TEST(CmdHttpClt, WarnsAboutPlainHttpToAnotherHost) {
  struct Case {
    const char* url;
    bool warned;
  };
  const Case cases[] = {{"http://config.example.invalid/list", true},
                        {"HTTP://config.example.invalid/list", true},
                        {"Http://config.example.invalid/list", true},
                        {"HTTPS://config.example.invalid/list", false},
                        {"http://127.example.invalid/list", true},
                        {"http://[::2]:8/list", true},
                        {"https://config.example.invalid/list", false},
                        {"http://localhost:1/list", false},
                        {"http://LocalHost:1/list", false},
                        {"http://127.0.0.2:1/list", false},
                        {"http://[::1]:1/list", false},
                        {"http://[::ffff:127.0.0.1]:1/list", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    test_support::WrittenLines log;
    std::chrono::nanoseconds interval{};
    auto plug = Make<PlgCmdHttpClt>(PlgCmdHttpClt::kTypeKey, &interval);
    // A first URL with https gives no warning, so one found later must come from the second
    // configuration.
    ASSERT_TRUE(plug->ReloadConf(Conf(R"({"url":"https://first.example.invalid/list"})")));
    EXPECT_FALSE(log.Contains("未加密"));
    ASSERT_TRUE(plug->ReloadConf(Conf(std::string(R"({"url":")") + c.url + R"("})")));
    EXPECT_EQ(log.Contains("未加密"), c.warned);
  }
}

// A scheme in capitals names the same service: the list is fetched and loaded.
TEST(CmdHttpClt, UpperCaseSchemeIsFetched) {
  StubService stub;
  test_support::WrittenLines log;
  std::chrono::nanoseconds interval{};
  auto plug = Make<PlgCmdHttpClt>(PlgCmdHttpClt::kTypeKey, &interval);
  const std::string url = "HTTP" + stub.Url().substr(std::string_view("http").size());
  ASSERT_TRUE(plug->ReloadConf(Conf(R"({"url":")" + url + R"("})")));
  EXPECT_FALSE(log.Contains("未加密"));  // loopback
  // A bare array is taken as a list too, without a key around it.
  stub.Queue(R"([{"id":"cmd-upper","type":"test.sink"}])");
  ASSERT_TRUE(plug->Tick());
  EXPECT_EQ(stub.Requests(), 1);
  EXPECT_EQ(plug->SuccessCount(), 1);
  EXPECT_TRUE(FindPluginByID("cmd-upper"));
  ASSERT_TRUE(plug->OnObjectNotify({}, runtime::kNotifyRelease, {}));
}

TEST(HttpCltNotify, RetriesARefusalUntilAnAnswer) {
  StubService stub;
  test_support::WrittenLines log;
  std::chrono::nanoseconds interval{};
  auto plug = Make<PlgHttpCltNotify>(PlgHttpCltNotify::kTypeKey, &interval);
  ASSERT_TRUE(plug->ReloadConf(Conf(R"({"url":")" + stub.Url() + R"("})")));
  // A code other than 0 is a refusal: Tick still returns true, but no success is counted and the
  // next Tick sends again. Code 0 ends it, so the third Tick leaves the request count at 2.
  stub.Queue(R"({"code":-1,"msg":"busy"})");
  stub.Queue(R"({"code":0})");
  ASSERT_TRUE(plug->Tick());
  EXPECT_EQ(plug->SuccessCount(), 0);
  EXPECT_TRUE(plug->LastResp().starts_with("接口访问异常:busy, url:")) << plug->LastResp();
  EXPECT_TRUE(log.Contains("请求异常:busy"));
  ASSERT_TRUE(plug->Tick());
  EXPECT_EQ(plug->SuccessCount(), 1);
  ASSERT_TRUE(plug->Tick());
  EXPECT_EQ(stub.Requests(), 2);
}

}  // namespace
}  // namespace plugin
