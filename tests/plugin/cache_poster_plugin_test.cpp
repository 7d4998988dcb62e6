#include "plugin/cache_poster_plugin.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net/tcp_test_support.h"
#include "foundation/super_value.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "plugin/plg_http_rec.h"
#include "plugin/plg_util_app_vars.h"
#include "runtime/registry.h"
#include "test_plugins.h"
#include "support/eventually.h"
#include "support/written_lines.h"

namespace plugin {
namespace {

using test_support::Eventually;

// A local post address: keeps the "n" values of every pack it accepts, or answers 503 while
// down; while refusing it answers {"code":-1}.
class PackStub {
 public:
  PackStub() : runner_(1) {
    net::HttpServerOptions o;
    o.handler = [this](net::HttpResponseWriter& w, net::HttpRequest& r) {
      std::lock_guard lk(mu_);
      if (down_) {
        net::HttpError(w, "503 down", 503);
        return;
      }
      std::vector<int> ns;
      auto pack = foundation::NewSVFromBuf(r.body);
      const auto list = pack->ValueByName("list");
      for (std::int64_t i = 0; i < list.Count(); ++i) {
        ns.push_back(static_cast<int>(list.ValueByIndex(static_cast<int>(i)).AsInt64("n", -1)));
      }
      packs_.push_back(ns);
      w.Write(refuse_ ? R"({"code":-1})" : R"({"code":0})");
    };
    server_ = std::make_unique<net::HttpServer>(runner_.io(), o);
    EXPECT_TRUE(server_->Start("127.0.0.1:0"));
  }
  ~PackStub() { server_->Stop(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/p"; }
  void SetDown(bool down) {
    std::lock_guard lk(mu_);
    down_ = down;
  }
  void SetRefuse(bool refuse) {
    std::lock_guard lk(mu_);
    refuse_ = refuse;
  }
  std::vector<std::vector<int>> Packs() const {
    std::lock_guard lk(mu_);
    return packs_;
  }

 private:
  net::IoRunner runner_;
  std::unique_ptr<net::HttpServer> server_;
  mutable std::mutex mu_;
  bool down_ = false;
  bool refuse_ = false;
  std::vector<std::vector<int>> packs_;
};

// The worker sleeps an hour between passes: records go in while it sleeps after its first pass,
// and Wake starts the next pass at once, so packs are cut by size alone.
std::shared_ptr<PlgCacheHttpClt> MakePoster(const std::string& id, const std::string& url,
                                            const std::string& more = "") {
  const std::any args[] = {id};
  auto p = std::dynamic_pointer_cast<PlgCacheHttpClt>(runtime::ObjectPtr(*runtime::CreateInstance(PlgCacheHttpClt::kTypeKey, args)));
  EXPECT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(
      R"({"url":")" + url + R"(","idle_sleep_interval_secs":3600)" + more + "}")));
  EXPECT_TRUE(Eventually([&] { return p->Naps() >= 1; }));
  return p;
}

// A reload of the sleep applies at once: the worker makes a pass now.
void Wake(PlgCacheHttpClt& p) {
  EXPECT_TRUE(p.ReloadConf(*foundation::NewSVFromBuf(R"({"idle_sleep_interval_secs":3600})")));
}

void SendRecords(PlgCacheHttpClt& p, int from, int to) {
  for (int i = from; i < to; ++i) {
    const std::any kv[] = {std::string("n"), i};
    ASSERT_TRUE(p.SendKVs("t", kv));
  }
}

std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(CachePoster, PostsPacksOfTenInOrder) {
  PackStub stub;
  auto p = MakePoster("cache-order", stub.Url());
  SendRecords(*p, 0, 25);
  Wake(*p);
  ASSERT_TRUE(Eventually([&] { return stub.Packs().size() == 3; }));
  const std::vector<std::vector<int>> want = {Range(0, 10), Range(10, 20), Range(20, 25)};
  EXPECT_EQ(stub.Packs(), want);
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));
}

TEST(CachePoster, KeepsFivePacksWhileDownCountingEachDrop) {
  PackStub stub;
  stub.SetDown(true);
  test_support::WrittenLines log;
  auto p = MakePoster("cache-down", stub.Url());
  SendRecords(*p, 0, 70);  // seven packs
  Wake(*p);
  ASSERT_TRUE(Eventually([&] { return p->DroppedPacks() == 2; }));
  EXPECT_EQ(p->KeptPacks(), 5u);
  // The count moves just before its line is logged; the second drop within the period is
  // counted without a line of its own.
  EXPECT_TRUE(Eventually([&] { return log.Contains("丢弃最早的数据包(累计丢弃:1)"); }));
  EXPECT_FALSE(log.Contains("丢弃最早的数据包(累计丢弃:2)"));
  stub.SetDown(false);
  Wake(*p);  // the kept packs go with the next pass
  ASSERT_TRUE(Eventually([&] { return stub.Packs().size() == 5; }));
  const std::vector<std::vector<int>> want = {Range(20, 30), Range(30, 40), Range(40, 50),
                                              Range(50, 60), Range(60, 70)};
  EXPECT_EQ(stub.Packs(), want);
  EXPECT_TRUE(Eventually([&] { return p->KeptPacks() == 0; }));
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));
}

// A pack the address refuses is removed all the same, and counted and logged as dropped.
TEST(CachePoster, RefusedPackIsCountedAndLogged) {
  PackStub stub;
  stub.SetRefuse(true);
  test_support::WrittenLines log;
  auto p = MakePoster("cache-refused", stub.Url());
  SendRecords(*p, 0, 3);
  Wake(*p);
  ASSERT_TRUE(Eventually([&] { return p->DroppedPacks() == 1; }));
  EXPECT_TRUE(Eventually([&] { return p->KeptPacks() == 0; }));
  EXPECT_EQ(stub.Packs(), std::vector<std::vector<int>>{Range(0, 3)});
  EXPECT_TRUE(Eventually([&] { return log.Contains("已丢弃(累计丢弃:1)"); }));  // logged after it
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));
}

// A record that finds the queue full is refused with the queue's error, counted and logged.
TEST(CachePoster, FullQueueRefusesCountsAndLogs) {
  test_support::WrittenLines log;
  // Nothing leaves the queue while the worker sleeps after its first pass.
  auto p = MakePoster("cache-full", "", R"(,"maxcache":2)");
  SendRecords(*p, 0, 2);
  const std::any kv[] = {std::string("n"), 2};
  auto st = p->SendKVs("t", kv);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "队列超过堆积数量[2]！");
  EXPECT_EQ(p->DroppedRecords(), 1);
  EXPECT_TRUE(log.Contains("数据未能进入缓存队列, 已丢弃(累计丢弃:1)"));
  // The status page: the waiting records, the kept packs, the last post's line, its time.
  net::HttpRequest req;
  req.method = "GET";
  net::HttpResponseWriter w;
  PlgHttpRec rec(&w, &req);
  (void)p->OnHttpStatus(rec);
  EXPECT_TRUE(w.BodyText().starts_with("cache(raw):2\r\ncache(pack):0\r\n\r\ntime:")) << w.BodyText();
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));
}

// The status page and the log lines of failed posts show the post address without its
// credentials, its secret query values or what a secret application variable filled into it.
TEST(CachePoster, PageAndLogShowTheAddressWithoutSecrets) {
  PackStub stub;
  stub.SetDown(true);
  const std::any var_args[] = {std::string("cache-secret-vars")};
  auto vars = std::dynamic_pointer_cast<PlgUtilAppVars>(
      runtime::ObjectPtr(*runtime::CreateInstance(PlgUtilAppVars::kTypeKey, var_args)));
  ASSERT_TRUE(vars->ReloadConf(
      *foundation::NewSVFromBuf(R"({"vars":{"cache_login":"cu:Sp1x"},"secret":["cache_login"]})")));
  const std::string url =
      "http://pu:Sp2x@" + stub.Url().substr(7) + "?token=Sp3x&u=$$cache_login$$";
  test_support::WrittenLines log;
  auto p = MakePoster("cache-secret", url);
  SendRecords(*p, 0, 3);
  // The page shows the last pack posted, and a record may carry a secret member.
  const std::any login[] = {std::string("password"), std::string("Sp4x")};
  ASSERT_TRUE(p->SendKVs("t", login));
  Wake(*p);
  ASSERT_TRUE(Eventually([&] { return log.Contains("提交数据出现了异常"); }));
  net::HttpRequest req;
  req.method = "GET";
  net::HttpResponseWriter w;
  PlgHttpRec rec(&w, &req);
  (void)p->OnHttpStatus(rec);
  const std::string page = w.BodyText();
  EXPECT_NE(page.find("127.0.0.1"), std::string::npos) << page;
  EXPECT_NE(page.find("password"), std::string::npos) << page;  // the pack is shown
  for (const char* secret : {"Sp1x", "Sp2x", "Sp3x", "Sp4x"}) {
    EXPECT_EQ(page.find(secret), std::string::npos) << page;
    for (const auto& line : log.Records()) EXPECT_EQ(line.text.find(secret), std::string::npos);
  }
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  ASSERT_TRUE(vars->OnObjectNotify({}, runtime::kNotifyRelease, {}));
}

// Behind a post the address never answers, records wait in the bounded record queue, where a
// full queue is counted; once the address goes away every pack made is sent, kept or dropped.
TEST(CachePoster, HangingPostHoldsRecordsInTheBoundedQueue) {
  test_support::WrittenLines log;
  auto listener = std::make_unique<net::testing::HandListener>();
  auto p = MakePoster("cache-hang", "http://" + listener->Addr() + "/p", R"(,"maxcache":20)");
  SendRecords(*p, 0, 20);
  Wake(*p);
  auto conn = listener->Accept();  // the first pack's post, never answered
  ASSERT_TRUE(conn);
  int refused = 0;
  for (int i = 20; i < 40; ++i) {
    const std::any kv[] = {std::string("n"), i};
    if (!p->SendKVs("t", kv)) ++refused;
  }
  EXPECT_EQ(refused, 10);  // the second pack's records still wait
  EXPECT_EQ(p->DroppedRecords(), 10);
  conn->close();
  listener.reset();  // the address goes away: the waiting records make two more packs
  ASSERT_TRUE(Eventually([&] { return p->KeptPacks() == 3; }));
  EXPECT_EQ(p->PacksMade(), 3);
  EXPECT_EQ(p->PacksMade(),
            p->PacksSent() + static_cast<std::int64_t>(p->KeptPacks()) + p->DroppedPacks());
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));
}

// 50,000 records for an address that is down: every record the full queue refuses and every
// pack it cannot keep is counted, and the log gets a few lines with the totals, not one per
// record with its whole text.
TEST(CachePoster, DownAddressCountsEveryDropInAFewLines) {
  std::string down;
  {
    net::testing::HandListener gone;
    down = "http://" + gone.Addr() + "/p";
  }  // nobody listens there any more
  test_support::WrittenLines log;
  const auto start = std::chrono::steady_clock::now();
  auto p = MakePoster("cache-flood", down);
  constexpr int kRecords = 50000;
  int refused = 0;
  for (int i = 0; i < kRecords; ++i) {
    const std::any kv[] = {std::string("n"), i, std::string("pad"), std::string(100, 'x')};
    if (!p->SendKVs("t", kv)) ++refused;
  }
  Wake(*p);
  const std::int64_t taken = kRecords - refused;
  // Every pack made is sent, kept or dropped; a pack is made before it is kept or dropped.
  ASSERT_TRUE(Eventually([&] {
    return p->PacksMade() == (taken + 9) / 10 &&
           p->PacksMade() ==
               p->PacksSent() + static_cast<std::int64_t>(p->KeptPacks()) + p->DroppedPacks();
  }));
  EXPECT_EQ(p->KeptPacks(), 5u);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(p->DroppedRecords(), refused);
  int drop_lines = 0;
  for (const auto& line : log.Records()) {
    if (line.text.find("丢弃") != std::string::npos ||
        line.text.find("提交数据出现了异常") != std::string::npos) {
      ++drop_lines;
    }
  }
  // Per started period of 10 s: at most a line for refused records, one for dropped packs and
  // one for failed posts.
  const auto periods = 1 + (std::chrono::steady_clock::now() - start) / std::chrono::seconds(10);
  EXPECT_LE(drop_lines, 3 * periods);
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));
}

TEST(CachePoster, SendKVsRefusals) {
  auto fresh = std::dynamic_pointer_cast<PlgCacheHttpClt>(runtime::ObjectPtr(*CreatePlgCacheHttpCltFunc({})));
  const std::any pair[] = {std::string("a"), 1};
  auto early = fresh->SendKVs("t", pair);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "插件尚未进行初始化");

  auto p = MakePoster("cache-kvs", "");
  const std::any odd[] = {std::string("a"), 1, std::string("b")};
  const std::any text[] = {std::string("not a record")};
  for (auto values : {std::span<const std::any>(odd), std::span<const std::any>(text)}) {
    auto st = p->SendKVs("t", values);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "kv Pairs 长度必须是双数");
  }
  const std::any record[] = {*foundation::NewSVFromBuf(R"({"n":1})")};
  EXPECT_TRUE(p->SendKVs("t", record));
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_TRUE(p->SendKVs("t", record));  // released: ignored
}

}  // namespace
}  // namespace plugin
