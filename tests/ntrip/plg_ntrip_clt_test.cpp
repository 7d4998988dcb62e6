#include "ntrip/plg_ntrip_clt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../net/tcp_test_support.h"
#include "foundation/secret_mask.h"
#include "gnss/nmea.h"
#include "ntrip/data_center.h"
#include "ntrip/plg_ntrip_dc.h"
#include "ntrip/plg_ntrip_svr.h"
#include "ntrip_peer.h"
#include "ntrip_plug_test_util.h"
#include "runtime/app_vars.h"
#include "runtime/registry.h"
#include "support/eventually.h"

namespace ntrip {
namespace {

using test_support::Eventually;
using testing::Conf;

template <class T>
T Get(const foundation::Var& v) {
  const T* p = v.If<T>();
  return p ? *p : T{};
}

std::string ValidGga() {
  gnss::NMEA n;
  n.InitNMEA0183();
  return n.Encode();
}

std::shared_ptr<ProjNtripClient> NewClient(const std::string& id) {
  auto p = std::make_shared<ProjNtripClient>();
  p->SetPlugID(id);
  return p;
}

TEST(NtripCltPlug, Str2StrCasterReplyFirstThenStreamUnchanged) {
  ASSERT_TRUE(testing::Str2Str::Installed()) << "str2str is not installed at /usr/bin/str2str";
  testing::Str2Str caster({"-in", "tcpsvr://:{L0}", "-out", "ntripc://u:p@:{L1}/MP"});
  const std::uint16_t in_port = caster.Port(0), caster_port = caster.Port(1);
  const std::string sink_id = testing::FreshId("clt_sink");
  auto sink = testing::LoadPlug<testing::SinkPlug>(sink_id, testing::kSinkType);
  ASSERT_TRUE(sink);
  testing::Sock feed(in_port);
  ASSERT_TRUE(feed.Connected());

  auto plug = NewClient(testing::FreshId("clt"));
  ASSERT_TRUE(
      plug->ReloadConf(Conf(R"({"connstring":"ntripclt://u:p@127.0.0.1:)" +
                            std::to_string(caster_port) + R"(/MP","output":")" + sink_id + "\"}")));
  ASSERT_TRUE(Eventually([&] { return !sink->Blocks().empty(); }));
  EXPECT_TRUE(sink->Blocks().front().starts_with("ICY 200 OK")) << sink->Blocks().front();
  const std::string reply = sink->Joined();

  const std::string stream = testing::StreamBytes(20000);
  feed.Write(stream);
  ASSERT_TRUE(Eventually([&] { return sink->Joined().size() >= reply.size() + stream.size(); }));
  EXPECT_EQ(sink->Joined(), reply + stream);
  EXPECT_TRUE(Get<std::string>(plug->GetValue(2, {})).starts_with("ICY 200 OK"));
  EXPECT_EQ(plug->ConnN(), 1);
  (void)plug->Close();
  testing::ReleasePlug(sink_id);
}

// The caster's reply is the first block of the output, whatever the load: the output is in
// place before the connection opens (the output's template names an application value whose
// lookup tells whether the connection was open then), so a reply that comes in while the
// plug-in is still being configured is not lost.
TEST(NtripCltPlug, OutputIsInPlaceBeforeTheConnectionOpens) {
  testing::LocalCaster caster;
  ASSERT_TRUE(caster.plug);
  auto svr = std::make_shared<ProjNtripSvrPlug>();
  svr->SetPlugID(testing::FreshId("clt_up"));
  ASSERT_TRUE(svr->ReloadConf(Conf(R"({"connstring":"pw@)" + caster.Addr() + R"(/MPR"})")));
  ASSERT_TRUE(Eventually([&] { return svr->Admitted(); }));
  const std::string sink_id = testing::FreshId("clt_sink");
  auto sink = testing::LoadPlug<testing::SinkPlug>(sink_id, testing::kSinkType);
  ASSERT_TRUE(sink);

  auto plug = NewClient(testing::FreshId("clt"));
  const std::string probe = testing::FreshId("clt_probe");
  auto open_then = std::make_shared<std::atomic<int>>(-1);
  const std::weak_ptr<ProjNtripClient> weak = plug;
  runtime::RegisterFactoryVarFunc(
      probe, [weak, open_then](const foundation::Var&, std::span<const foundation::Var>) {
        const auto p = weak.lock();
        const auto c = p ? p->Client() : nullptr;
        open_then->store(c && c->IsActive() ? 1 : 0);
        return foundation::Var(std::string());
      });
  ASSERT_TRUE(plug->ReloadConf(Conf(R"({"remoteaddr":")" + caster.Addr() +
                                    R"(","mountpoint":"MPR","output":{"id":")" + sink_id +
                                    R"(","templ":"$$)" + probe + R"($$"}})")));
  EXPECT_EQ(open_then->load(), 0);
  ASSERT_TRUE(Eventually([&] { return !sink->Blocks().empty(); }));
  EXPECT_TRUE(sink->Blocks().front().starts_with("ICY 200 OK")) << sink->Blocks().front();
  (void)plug->Close();
  (void)svr->OnObjectNotify({}, runtime::kNotifyRelease, {});
  runtime::UnRegisterFactoryVar(probe);
  testing::ReleasePlug(sink_id);
}

// Positions reach the caster right after its reply and then once per (shortened) period.
TEST(NtripCltPlug, PositionTimingAgainstPlainCaster) {
  struct Case {
    std::string name, nmea;
    bool parsed;
  };
  const std::vector<Case> cases = {
      {"gga-gets-utc-time", ValidGga(), true},
      {"malformed-sent-raw", "not a sentence", false},
  };
  constexpr auto kPeriod = std::chrono::milliseconds(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LocalCaster caster;
    ASSERT_TRUE(caster.plug);
    auto plug = NewClient(testing::FreshId("clt_gga"));
    plug->ConfigNmeaInterval(kPeriod);
    auto conf = Conf(R"({"remoteaddr":")" + caster.Addr() + R"(","mountpoint":"MP"})");
    conf.SetKeyString("nmea", c.nmea);
    ASSERT_TRUE(plug->ReloadConf(conf));
    ASSERT_TRUE(
        Eventually([&] { return caster.plug->Got().size() >= 4; }, std::chrono::seconds(20)));
    const auto got = caster.plug->Got();
    ASSERT_EQ(caster.plug->Shakes().size(), 1u);
    // The first goes out on the caster's reply, well before one period.
    EXPECT_LT(got[0].at - caster.plug->Shakes()[0], kPeriod / 2);
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      if (!c.parsed) {
        EXPECT_EQ(got[i].bytes, c.nmea);
        continue;
      }
      ASSERT_TRUE(got[i].bytes.ends_with("\r\n\r\n")) << got[i].bytes;
      gnss::NMEA n;
      ASSERT_EQ(n.ParseText(got[i].bytes.substr(0, got[i].bytes.size() - 4)), 0);
      EXPECT_TRUE(n.IsOK);
      const foundation::Time now = foundation::Now().UTC();
      const int secs = now.Hour() * 3600 + now.Minute() * 60 + now.Second();
      const int sent = std::stoi(n.UTCStr.substr(0, 2)) * 3600 +
                       std::stoi(n.UTCStr.substr(2, 2)) * 60 + std::stoi(n.UTCStr.substr(4, 2));
      const int diff = std::abs(secs - sent);
      EXPECT_LE(std::min(diff, 24 * 3600 - diff), 10) << n.UTCStr;
    }
    // Later ones follow the period: never two within half a period (the wheel ticks at 100 ms).
    for (std::size_t i = 2; i < got.size(); ++i) {
      EXPECT_GT(got[i].at - got[i - 1].at, kPeriod / 2);
    }
    // The last one sent is the caster's last, or one still on its way there.
    const auto last = Get<std::string>(plug->GetValue(0, {}));
    EXPECT_TRUE(Eventually([&] { return caster.plug->Got().back().bytes == last; })) << last;
    EXPECT_FALSE(Get<foundation::Time>(plug->GetValue(1, {})).IsZero());
    (void)plug->Close();
  }
}

TEST(NtripCltPlug, ConfigurationChanges) {
  struct Case {
    std::string name, first, second;
    bool second_changes;
    std::string request_line;  // after the second configuration
  };
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  const std::vector<Case> cases = {
      {"equal-is-unchanged", R"({"connstring":"u:p@)" + addr + R"(/MP"})",
       R"({"connstring":"u:p@)" + addr + R"(/MP"})", false, "GET /MP HTTP/1.0"},
      {"mountpoint-key-overrides-connstring", R"({"connstring":"u:p@)" + addr + R"(/MP"})",
       R"({"connstring":"u:p@)" + addr + R"(/MP","mountpoint":"MP2"})", true, "GET /MP2 HTTP/1.0"},
      {"user-agent-alone-is-unchanged", R"({"connstring":"u:p@)" + addr + R"(/MP"})",
       R"({"user-agent":"Other/1"})", false, "GET /MP HTTP/1.0"},
      {"connstring-without-mountpoint-ignored", R"({"connstring":"u:p@)" + addr + R"(/MP"})",
       R"({"connstring":"x:y@127.0.0.1:1"})", false, "GET /MP HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plug = NewClient(testing::FreshId("clt_conf"));
    ASSERT_TRUE(plug->ReloadConf(Conf(c.first)));
    const auto st = plug->ReloadConf(Conf(c.second));
    EXPECT_EQ(st.has_value(), c.second_changes);
    if (!st) {
      EXPECT_TRUE(runtime::ErrIsUnChangedErr(st));
    }
    EXPECT_TRUE(plug->Client()->GetPostHeader().starts_with(c.request_line))
        << plug->Client()->GetPostHeader();
    EXPECT_TRUE(plug->Client()->IsActive());
    (void)plug->Close();
  }
}

TEST(NtripCltPlug, InputSentencesGoToCasterAndSaveFile) {
  testing::LocalCaster caster;
  ASSERT_TRUE(caster.plug);
  testing::TempDir dir("clt_nmea");
  auto plug = NewClient(testing::FreshId("clt_in"));
  const std::string pattern = (dir.path() / "#cors_mp#_#cors_port#_#cors_user#.txt").string();
  ASSERT_TRUE(plug->ReloadConf(Conf(R"({"nmea-input":{"id":")" + caster.id +
                                    R"(","topic":"NMEA","savefile":")" + pattern +
                                    R"("},"connstring":"bob:pw@)" + caster.Addr() + R"(/MPX"})")));
  // Admitted: the caster's reply came back.
  ASSERT_TRUE(Eventually([&] { return !Get<std::string>(plug->GetValue(2, {})).empty(); }));
  const std::string good = ValidGga();
  std::string bad = good;
  bad[bad.size() - 1] = bad.back() == '0' ? '1' : '0';
  const std::string input = "junk" + bad + "\r\n" + good + "\r\n";
  caster.plug->GetSubscriber()->DispatchData(
      "NMEA", std::any(), std::any(plugin::MakeByteBlock({input.begin(), input.end()})),
      std::any());
  const auto file = dir.path() / ("MPX_" + std::to_string(caster.port) + "_bob.txt");
  ASSERT_TRUE(Eventually([&] { return testing::ReadText(file) == good + "\r\n"; }))
      << testing::ReadText(file);
  ASSERT_TRUE(Eventually([&] { return caster.plug->Joined() == good + "\r\n"; }))
      << caster.plug->Joined();
  EXPECT_EQ(Get<std::string>(plug->GetValue(0, {})), good + "\r\n");
  (void)plug->Close();
}

// A save-file name holding a secret too short to search for, filled at the load, and the
// client's own fields filled in when the first sentence comes: the name made shows the secret
// masked wherever it is shown, as the name filled at the load does.
TEST(NtripCltPlug, AShortSecretInTheSaveFileNameStaysMaskedAfterTheClientFillsItsFields) {
  testing::LocalCaster caster;
  ASSERT_TRUE(caster.plug);
  testing::TempDir dir("clt_nmea_pin");
  runtime::RegisterFactoryVar("clt.pin", foundation::Var(std::string("Qz3")));
  foundation::AddFilledOnlySecret("Qz3");
  // A directory where the file would be, so that the write fails and its warning names it.
  std::filesystem::create_directories(dir.path() / "Qz3-bob.txt");
  const std::string conf = runtime::ReplacePlaceholderJSON(
      R"({"nmea-input":{"id":")" + caster.id + R"(","topic":"NMEA","savefile":")" +
          (dir.path() / "$$clt.pin$$-#cors_user#.txt").string() + R"("},"connstring":"bob:pw@)" +
          caster.Addr() + R"(/MPX"})",
      "$$", "$$");
  runtime::UnRegisterFactoryVar("clt.pin");
  foundation::RemoveFilledOnlySecret("Qz3");
  auto plug = NewClient(testing::FreshId("clt_pin"));
  ASSERT_TRUE(plug->ReloadConf(Conf(conf)));
  ASSERT_TRUE(Eventually([&] { return !Get<std::string>(plug->GetValue(2, {})).empty(); }));
  const std::string input = ValidGga() + "\r\n";
  caster.plug->GetSubscriber()->DispatchData(
      "NMEA", std::any(), std::any(plugin::MakeByteBlock({input.begin(), input.end()})),
      std::any());
  ASSERT_TRUE(Eventually([&] { return !plug->LastWarning().empty(); }));
  const std::string warning = plug->LastWarning();
  EXPECT_NE(warning.find("***-bob.txt"), std::string::npos) << warning;
  EXPECT_EQ(warning.find("Qz3"), std::string::npos) << warning;
  (void)plug->Close();
}

// A caster that stops sending is left after the silence limit, counted from its last block;
// the reason names the silence. One that keeps sending is kept.
TEST(NtripCltPlug, SilentCasterIsLeftAndTalkingOneKept) {
  testing::HandCaster caster;
  auto plug = NewClient(testing::FreshId("clt_quiet"));
  plug->ConfigSilenceCheck(std::chrono::milliseconds(100), 1);
  ASSERT_TRUE(plug->ReloadConf(Conf(R"({"connstring":"u:p@)" + caster.Addr() + R"(/MP"})")));
  auto s = caster.Accept();
  ASSERT_TRUE(s);
  net::testing::ReadUntil(*s, "\r\n\r\n");
  testing::Write(*s, "ICY 200 OK\r\n\r\n");
  const auto last_block = testing::BeatForThreeSeconds(*s, "beat");
  ASSERT_TRUE(last_block) << "left while the caster was sending";
  EXPECT_EQ(plug->ConnN(), 1);
  EXPECT_TRUE(net::testing::SeesClose(*s));
  // More than one whole second after the last block.
  EXPECT_GE(std::chrono::steady_clock::now() - *last_block, std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] {
    return plug->Client()->LastDisreason().find("超时[") != std::string::npos;
  })) << plug->Client()->LastDisreason();
  EXPECT_NE(plug->Client()->LastDisreason().find("未收到数据"), std::string::npos);
  (void)plug->Close();
}

// The stream is accounted in the data-centre record named by the link: connect, bytes and
// disconnect. A data centre that is missing at first is found at the next connect, and one
// loaded anew under the same id gets the stream from then on; the output gets every block
// unchanged throughout.
TEST(NtripCltPlug, DataCentreLinkAccountsTheStream) {
  const std::string sink_id = testing::FreshId("clt_dc_sink"), dc_id = testing::FreshId("clt_dc");
  auto sink = testing::LoadPlug<testing::SinkPlug>(sink_id, testing::kSinkType);
  ASSERT_TRUE(sink);
  testing::HandCaster caster;
  auto plug = NewClient(testing::FreshId("clt_dc_link"));
  ASSERT_TRUE(plug->ReloadConf(Conf(R"({"connstring":"u:p@)" + caster.Addr() +
                                    R"(/MP","output":")" + sink_id + R"(","ntripsvrPojo":{"dc":")" +
                                    dc_id + R"(","pid":"SRC1"}})")));
  plug->Client()->TcpClient().ConfigReconnectInterval(std::chrono::seconds(1));
  const std::string icy = "ICY 200 OK\r\n\r\n";
  // One connection: the caster answers and sends data, then leaves.
  auto serve = [&](const std::string& data) {
    auto s = caster.Accept();
    if (!s) return s;
    net::testing::ReadUntil(*s, "\r\n\r\n");
    const std::size_t before = sink->Joined().size();
    testing::Write(*s, icy + data);
    EXPECT_TRUE(
        Eventually([&] { return sink->Joined().size() == before + icy.size() + data.size(); }));
    EXPECT_TRUE(sink->Joined().ends_with(icy + data));
    return s;
  };
  auto record = [&]() -> std::shared_ptr<DCNtripSvrPojo> {
    auto dc = FindNtripDCByPlugID(dc_id);
    return dc ? dc->FindPojo("SRC1") : nullptr;
  };

  auto s1 = serve("no-centre");  // nothing to account in: delivered all the same
  ASSERT_TRUE(s1);
  ASSERT_TRUE(testing::LoadPlug<NtripSvrDCPlugin>(dc_id, "gnss.dc.ntripsvr"));
  s1->close();

  for (const std::string data : {"first-centre", "second-centre"}) {
    SCOPED_TRACE(data);
    auto s = serve(data);
    ASSERT_TRUE(s);
    ASSERT_TRUE(Eventually([&] {
      auto r = record();
      return r && r->Connected() &&
             r->RecvBytes() == static_cast<std::int64_t>(icy.size() + data.size());
    })) << (record() ? std::to_string(record()->Connected()) + " " +
                           std::to_string(record()->RecvBytes())
                     : "no record");
    auto rec = record();
    EXPECT_EQ(rec->ConnN(), 1);
    s->close();
    ASSERT_TRUE(Eventually([&] { return !rec->Connected(); }));
    EXPECT_FALSE(rec->DisInfo().empty());
    // The data centre is loaded anew under the same id: a fresh record.
    testing::ReleasePlug(dc_id);
    ASSERT_EQ(FindNtripDCByPlugID(dc_id), nullptr);
    ASSERT_TRUE(testing::LoadPlug<NtripSvrDCPlugin>(dc_id, "gnss.dc.ntripsvr"));
  }
  (void)plug->Close();
  testing::ReleasePlug(dc_id);
  testing::ReleasePlug(sink_id);
}

}  // namespace
}  // namespace ntrip
