// Releasing a caster plug-in while one of its connections is being admitted or checked, for
// every caster type, with and without an outside authentication service: the release must finish
// soon and the process run on, whichever thread ends up letting the plug-in go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "foundation/gofmt.h"
#include "gateway/plg_caster_gw.h"
#include "gw_test_peers.h"
#include "ntrip/caster_proxy.h"
#include "ntrip/plg_ntrip_caster.h"
#include "plugin/plug_loader.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/fault.h"
#include "runtime/registry.h"
#include "runtime/workers.h"
#include "support/eventually.h"
#include "support/listen_port.h"

namespace gateway {
namespace {

using test_support::Eventually;
using testing::HttpStandIn;
using testing::Sock;

using CasterOf = std::shared_ptr<ntrip::GnssCaster> (*)(const runtime::ObjectPtr&);

template <class T>
std::shared_ptr<ntrip::GnssCaster> CasterOfPlug(const runtime::ObjectPtr& o) {
  auto p = std::dynamic_pointer_cast<T>(o);
  return p ? p->Caster() : nullptr;
}

struct ReleaseCase {
  std::string_view name;
  std::string_view type;
  CasterOf caster;
  std::string_view request;   // written by the peer; its admission is held
  std::string_view auth_key;  // the configuration member of its authentication service
  bool with_auth;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class CasterReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(CasterReleaseTest, ReleasedWhileAnAdmissionIsHeldGoesAndTheProcessRunsOn) {
  const ReleaseCase& c = GetParam();
  HttpStandIn auth(R"({"code":0})");
  static int serial = 0;
  const std::string id = foundation::Sprintf("release-%s-%d", std::string(c.name), ++serial);
  std::string conf = R"({"addr":"127.0.0.1:0")";
  if (c.with_auth) {
    conf += foundation::Sprintf(R"(,%q:%q)", std::string(c.auth_key), auth.Url());
  }
  conf += "}";
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":%q,"conf":%s}])", id,
                                                           std::string(c.type), conf))
                .count,
            1);
  std::weak_ptr<runtime::Object> plug = plugin::FindPluginByID(id);
  std::shared_ptr<ntrip::GnssCaster> caster = c.caster(plug.lock());
  ASSERT_TRUE(caster);
  ASSERT_TRUE(Eventually([&] { return !caster->ListenAddr().empty(); }));
  const std::string addr = caster->ListenAddr();

  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  caster->SetAdmissionProbe([&entered, go_f](ntrip::GnssCasterConn&) {
    entered.set_value();
    go_f.wait();
  });
  Sock peer(test_support::PortOf(addr));
  peer.Write(c.request);
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  const std::weak_ptr<ntrip::GnssCaster> weak_caster = caster;
  caster.reset();
  auto released = std::async(std::launch::async, [id] {
    (void)plugin::ReloadPlugsJSONStr(foundation::Sprintf(R"([{"id":%q,"type":"NONE"}])", id));
  });
  // The holder has let go: either its release returned (something else still owns the plug-in)
  // or the plug-in's count reached zero and its destructor runs.
  EXPECT_TRUE(Eventually([&] {
    return plug.expired() ||
           released.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  go.set_value();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(Eventually([&] { return weak_caster.expired(); }, std::chrono::seconds(10)))
      << "the plug-in never finished going";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(plug.expired());
}

constexpr std::string_view kRover = "GET /MP1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n";
constexpr std::string_view kUpload = "SOURCE pw /MP1\r\n\r\n";
constexpr std::string_view kCltAuth = "ntripclt-auth-url";
constexpr std::string_view kSvrAuth = "ntripsvr-auth-url";
constexpr std::string_view kCltGroup = "_ntripclt_auth";
constexpr std::string_view kSvrGroup = "_ntripsvr_auth";

INSTANTIATE_TEST_SUITE_P(
    EveryCaster, CasterReleaseTest,
    ::testing::Values(ReleaseCase{"caster_rover", ntrip::PlgNtripCaster::kTypeKey,
                                  &CasterOfPlug<ntrip::PlgNtripCaster>, kRover, kCltAuth, false},
                      ReleaseCase{"caster_rover_auth", ntrip::PlgNtripCaster::kTypeKey,
                                  &CasterOfPlug<ntrip::PlgNtripCaster>, kRover, kCltAuth, true},
                      ReleaseCase{"caster_upload", ntrip::PlgNtripCaster::kTypeKey,
                                  &CasterOfPlug<ntrip::PlgNtripCaster>, kUpload, kSvrAuth, false},
                      ReleaseCase{"caster_upload_auth", ntrip::PlgNtripCaster::kTypeKey,
                                  &CasterOfPlug<ntrip::PlgNtripCaster>, kUpload, kSvrAuth, true},
                      ReleaseCase{"gateway_upload", NtripCasterGW::kTypeKey,
                                  &CasterOfPlug<NtripCasterGW>, kUpload, kSvrAuth, false},
                      ReleaseCase{"gateway_upload_auth", NtripCasterGW::kTypeKey,
                                  &CasterOfPlug<NtripCasterGW>, kUpload, kSvrAuth, true},
                      ReleaseCase{"proxy_rover", ntrip::ProjNtripCasterProxy::kTypeKey,
                                  &CasterOfPlug<ntrip::ProjNtripCasterProxy>, kRover, kCltAuth,
                                  false},
                      ReleaseCase{"proxy_rover_auth", ntrip::ProjNtripCasterProxy::kTypeKey,
                                  &CasterOfPlug<ntrip::ProjNtripCasterProxy>, kRover, kCltAuth,
                                  true}),
    [](const ::testing::TestParamInfo<ReleaseCase>& p) { return std::string(p.param.name); });

// A mount-point handler that takes every rover and does nothing with it.
class AnyMp : public plugin::PlgBase, public ICasterGwMp {
 public:
  void OnNtripData(const CltSessionPtr&, const gnss::NMEA&) override {}
  void RegisterSession(const CltSessionPtr&) override {}
  void UnRegisterSession(const CltSessionPtr&) override {}
};

template <class T>
runtime::ObjectPtr MakePlug() {
  return std::make_shared<T>();
}

runtime::ObjectPtr MakeGatewayWithMountPoints() {
  auto gw = std::make_shared<NtripCasterGW>();
  gw->ConfigMpFinder([mp = std::make_shared<AnyMp>()](std::string_view) { return mp; });
  return gw;
}

struct CheckCase {
  std::string_view name;
  runtime::ObjectPtr (*make)();
  CasterOf caster;
  std::string_view request;  // written by the peer; its check goes to the service
  std::string_view auth_key;
  std::string_view group;  // the worker group of its checks, behind the plug-in's id
  std::string_view extra_conf;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// When the plug-in goes: its service still holds the check; the check waits in its worker
// queue, every worker its group may use being busy; the service has answered it (the peer is
// admitted and the check's task has ended on its worker).
enum class Moment { kHeld, kQueued, kAnswered };

std::string_view MomentName(Moment m) {
  return m == Moment::kHeld ? "held" : m == Moment::kQueued ? "queued" : "answered";
}

void PrintTo(Moment m, std::ostream* os) { *os << MomentName(m); }

// Takes every worker a group may use at once until it goes (as many tasks that wait), so a
// task posted to the group after it waits in the group's queue whether or not the pool has a
// worker free for those tasks yet.
class BusyGroup {
 public:
  explicit BusyGroup(std::string group) : group_(std::move(group)) {
    EXPECT_TRUE(Post());
    const std::int64_t allowed =
        foundation::NewSVObjectFromBufIfErrThenNew(runtime::DefaultWorkers().GroupJSON(group_))
            .AsInt64("max-allow-work-n", 0);
    EXPECT_GT(allowed, 0);
    while (posted_ < allowed) EXPECT_TRUE(Post());
  }
  ~BusyGroup() {
    st_->go.set_value();
    EXPECT_TRUE(Eventually([&] { return st_->ended.load() == posted_; }));
  }

 private:
  struct State {
    std::promise<void> go;
    std::shared_future<void> go_f = go.get_future().share();
    std::atomic<std::int64_t> ended{0};
  };
  bool Post() {
    ++posted_;
    return static_cast<bool>(runtime::DefaultWorkers().PostTaskFunc(group_, [st = st_] {
      st->go_f.wait();
      st->ended.fetch_add(1);
    }));
  }
  const std::string group_;
  const std::shared_ptr<State> st_ = std::make_shared<State>();
  std::int64_t posted_ = 0;
};

class CasterCheckReleaseTest : public ::testing::TestWithParam<std::tuple<CheckCase, Moment>> {};

// A check holds its connection, whose socket and timers belong to the plug-in's network
// threads, so the plug-in's stop waits until no check holds one. That wait has to end at once:
// a check the service still holds is stopped, and one that has ended holds nothing, even in the
// program's default debug mode, where the worker pool keeps the posting stack of each group's
// last task for its status pages.
TEST_P(CasterCheckReleaseTest, ReleasedDuringOrAfterACheckGoesAtOnceAndHoldsNoConnection) {
  const auto& [c, moment] = GetParam();
  struct DebugOn {
    int saved = runtime::DebugMode();
    DebugOn() { runtime::SetDebugMode(1); }
    ~DebugOn() { runtime::SetDebugMode(saved); }
  } debug_on;
  HttpStandIn auth(R"({"code":0})");
  if (moment == Moment::kHeld) auth.Hold();
  static int serial = 0;
  runtime::ObjectPtr plug = c.make();
  auto* named = dynamic_cast<plugin::IPlugin_SetID*>(plug.get());
  ASSERT_NE(named, nullptr);
  const std::string id = foundation::Sprintf("check-release-%s-%d", std::string(c.name), ++serial);
  named->SetPlugID(id);
  const foundation::SuperValue conf = foundation::NewSVObjectFromBufIfErrThenNew(
      foundation::Sprintf(R"({"addr":"127.0.0.1:0",%q:%q%s})", std::string(c.auth_key), auth.Url(),
                          std::string(c.extra_conf)));
  const runtime::TryNotifyResult configured =
      runtime::TryObjectNotify(plug.get(), {}, runtime::kNotifyConfig, std::any(conf));
  ASSERT_TRUE(configured.implemented && configured.result);
  std::shared_ptr<ntrip::GnssCaster> caster = c.caster(plug);
  ASSERT_TRUE(caster);
  ASSERT_TRUE(Eventually([&] { return !caster->ListenAddr().empty(); }));
  std::optional<BusyGroup> busy;
  if (moment == Moment::kQueued) busy.emplace(id + std::string(c.group));
  Sock peer(test_support::PortOf(caster->ListenAddr()));
  peer.Write(c.request);
  if (busy) {
    // Counted once its handshake, which posts the check, has returned.
    ASSERT_TRUE(Eventually(
        [&] { return caster->NtripCltOnlineCnt.load() + caster->NtripSvrOnlineCnt.load() == 1; }));
  } else {
    ASSERT_TRUE(auth.WaitRequests(1));
  }
  std::weak_ptr<ntrip::GnssCasterConn> conn;
  caster->RangeOnlineList([&](ntrip::GnssCasterConn& cc) {
    conn = cc.shared_from_this();
    return false;
  });
  ASSERT_FALSE(conn.expired());
  if (moment == Moment::kAnswered) {
    ASSERT_TRUE(Eventually([&] {
      auto held = conn.lock();
      return held && held->IsAdmitted();
    }));
  }

  const std::weak_ptr<ntrip::GnssCaster> weak_caster = caster;
  caster.reset();
  // Released on a thread of its own: a release that waits for the busy workers would otherwise
  // hold up the test for good.
  auto released = std::async(std::launch::async, [&plug] {
    (void)runtime::TryObjectNotify(plug.get(), {}, runtime::kNotifyRelease, {});
    plug.reset();
  });
  EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  busy.reset();
  released.get();
  EXPECT_TRUE(weak_caster.expired());
  EXPECT_TRUE(conn.expired()) << "the connection outlived the plug-in's network threads";
}

constexpr CheckCase kCheckCases[] = {
    {"caster_rover", &MakePlug<ntrip::PlgNtripCaster>, &CasterOfPlug<ntrip::PlgNtripCaster>, kRover,
     kCltAuth, kCltGroup, ""},
    {"caster_upload", &MakePlug<ntrip::PlgNtripCaster>, &CasterOfPlug<ntrip::PlgNtripCaster>,
     kUpload, kSvrAuth, kSvrGroup, ""},
    {"gateway_rover", &MakeGatewayWithMountPoints, &CasterOfPlug<NtripCasterGW>, kRover, kCltAuth,
     kCltGroup, R"(,"sourcetable":{"default-mp-plugin":"any"})"},
    {"gateway_upload", &MakePlug<NtripCasterGW>, &CasterOfPlug<NtripCasterGW>, kUpload, kSvrAuth,
     kSvrGroup, ""},
    {"proxy_rover", &MakePlug<ntrip::ProjNtripCasterProxy>,
     &CasterOfPlug<ntrip::ProjNtripCasterProxy>, kRover, kCltAuth, kCltGroup, ""},
};

INSTANTIATE_TEST_SUITE_P(EveryCaster, CasterCheckReleaseTest,
                         ::testing::Combine(::testing::ValuesIn(kCheckCases),
                                            ::testing::Values(Moment::kHeld, Moment::kQueued,
                                                              Moment::kAnswered)),
                         [](const ::testing::TestParamInfo<std::tuple<CheckCase, Moment>>& p) {
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::string(MomentName(std::get<1>(p.param)));
                         });

}  // namespace
}  // namespace gateway
