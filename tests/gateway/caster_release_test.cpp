// Releasing a caster plug-in while one of its connections is being admitted, for every caster
// type, with and without an outside authentication service: the release must finish and the
// process run on, whichever thread ends up letting the plug-in go.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/gofmt.h"
#include "gateway/plg_caster_gw.h"
#include "gw_test_peers.h"
#include "ntrip/caster_proxy.h"
#include "ntrip/plg_ntrip_caster.h"
#include "plugin/plug_loader.h"
#include "support/listen_port.h"

namespace gateway {
namespace {

using testing::HttpStandIn;
using testing::Sock;
using testing::WaitFor;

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
  ASSERT_TRUE(WaitFor([&] { return !caster->ListenAddr().empty(); }));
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
  EXPECT_TRUE(WaitFor([&] {
    return plug.expired() ||
           released.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  go.set_value();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(WaitFor([&] { return weak_caster.expired(); }, std::chrono::seconds(10)))
      << "the plug-in never finished going";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(plug.expired());
}

constexpr std::string_view kRover = "GET /MP1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n";
constexpr std::string_view kUpload = "SOURCE pw /MP1\r\n\r\n";
constexpr std::string_view kCltAuth = "ntripclt-auth-url";
constexpr std::string_view kSvrAuth = "ntripsvr-auth-url";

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

}  // namespace
}  // namespace gateway
