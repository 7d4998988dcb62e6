// A gateway session's analysis of the bytes it sends: the trace record of an epoch.
#include "gateway/gw_clt_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "../analysis/vrs_test_stream.h"
#include "gw_test_peers.h"
#include "gw_test_util.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace gateway {
namespace {

using test_support::Eventually;

// The gateway as a session sees it: the trace records it is given are kept.
class Owner : public IGwSessionOwner {
 public:
  explicit Owner(std::string trace_fmt = "") : fmt_(std::move(trace_fmt)) {}
  CasterGwMpPtr GetMpPlugin(const std::string&) override { return nullptr; }
  std::string TraceFileFmt() const override { return fmt_; }
  // The tests run the trace writer themselves.
  foundation::Duration TraceWriteInterval() const override { return std::chrono::hours(1); }
  void SendCltTrace(const std::function<void(foundation::SuperValue&)>& fill) override {
    foundation::SuperValue r = foundation::NewSVObject();
    fill(r);
    std::lock_guard lk(mu_);
    records_.push_back(r);
  }
  std::string LogType() const override { return "session-test"; }
  std::vector<foundation::SuperValue> Records() {
    std::lock_guard lk(mu_);
    return records_;
  }

 private:
  const std::string fmt_;
  std::mutex mu_;
  std::vector<foundation::SuperValue> records_;
};

// Trace flag 2: the bytes are analysed, no trace file is written.
std::shared_ptr<NtripCltSession> AnalysingSession(const std::shared_ptr<Owner>& owner,
                                                  const std::string& id) {
  return std::make_shared<NtripCltSession>(
      owner, std::weak_ptr<ntrip::GnssCasterConn>(),
      NtripCltSession::Init{.id = id,
                            .user = "u",
                            .reqservice = "MP1",
                            .traceflag = 2,
                            .loginData = "",
                            .loginTime = foundation::Now()});
}

TEST(GwCltSession, EpochTraceRecordTakesTheEpochAgeOnTheGpsScale) {
  auto owner = std::make_shared<Owner>();
  auto s = AnalysingSession(owner, "s1");
  const foundation::Time now = foundation::Now();
  std::vector<std::uint8_t> bytes = analysis::testing::StationFrame();
  for (const auto& epoch : {analysis::testing::GpsEpoch(analysis::testing::GpsTowMs(now)),
                            analysis::testing::GpsEpoch(analysis::testing::GpsTowMs(now) + 1000)}) {
    bytes.insert(bytes.end(), epoch.begin(), epoch.end());
  }
  s->OnRecvMpSrc(net::MakeTcpBlock(std::move(bytes)));
  ASSERT_TRUE(Eventually([&] { return !owner->Records().empty(); }));
  const foundation::SuperValue r = owner->Records().front();
  EXPECT_EQ(r.AsInt64("action", -1), 3);
  EXPECT_EQ(r.AsInt64("n", 0), 1);
  EXPECT_EQ(r.StringByName("sessionid", ""), "s1");
  // The first records carry the first-delay keys; no position came, so no delay.
  EXPECT_TRUE(r.Exists("first-vrs-t"));
  EXPECT_EQ(r.AsFloat64("vrs-first-delay", 0), -1.0);
  // An epoch of this second is a second or so old, not 18 s in the future.
  const double age = r.AsFloat64("vrs-delay", -100);
  EXPECT_GT(age, -1.5) << age;
  EXPECT_LT(age, 10.0) << age;
  EXPECT_NE(r.StringByName("vrs-sat-info", ""), "");
  s->OnDisconnected();
}

// A traced session fed one frame that says more follow, 10,000 times: every repeat ends the
// epoch before it, so the session holds one message at a time and its trace shows such epochs.
TEST(GwCltSession, ARepeatedFrameThatNeverEndsItsEpochIsNotHeld) {
  auto owner = std::make_shared<Owner>();
  auto s = AnalysingSession(owner, "s2");
  const auto frame = analysis::testing::GpsEpoch(
      analysis::testing::GpsTowMs(foundation::Now()), 6, /*closes=*/false);
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < 100; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
  for (int i = 0; i < 100; ++i) s->OnRecvMpSrc(net::MakeTcpBlock(burst));
  ASSERT_TRUE(Eventually([&] { return !owner->Records().empty(); }));
  EXPECT_EQ(owner->Records().front().StringByName("vrs-sat-info", ""), "G:6 1; ");
  s->OnDisconnected();
}

TEST(GwCltSession, TraceBytesStayCachedUntilTheFileTakesThemAndTheCacheIsBounded) {
  const test_support::TempDir dir;
  // A file stands where the trace folder goes, so writes fail until it is taken away.
  const auto folder = dir.path() / "trace";
  std::ofstream(folder) << "x";
  auto owner = std::make_shared<Owner>((folder / "$sessionid$.vrs").string());
  auto s = std::make_shared<NtripCltSession>(
      owner, std::weak_ptr<ntrip::GnssCasterConn>(),
      NtripCltSession::Init{.id = "s1",
                            .user = "u",
                            .reqservice = "MP1",
                            .traceflag = -1,  // odd: a trace file, no analysis
                            .loginData = "",
                            .loginTime = foundation::Now()});
  s->OnRecvMpSrc(net::MakeTcpBlock("first "));
  EXPECT_TRUE(s->WriteTrace());
  EXPECT_NE(s->TraceFileWriteInfo().find("写入文件失败"), std::string::npos)
      << s->TraceFileWriteInfo();
  s->OnRecvMpSrc(net::MakeTcpBlock("second"));
  // The cache fills up to its bound; a block beyond it is counted and dropped.
  s->OnRecvMpSrc(net::MakeTcpBlock(std::string(NtripCltSession::kTraceCacheMax - 12, 'f')));
  s->OnRecvMpSrc(net::MakeTcpBlock("over"));
  EXPECT_EQ(s->TraceDroppedBytes(), 4u);

  std::filesystem::remove(folder);
  s->OnDisconnected();
  EXPECT_FALSE(s->WriteTrace()) << "the run after the close is the last";
  EXPECT_NE(s->TraceFileWriteInfo().find("成功"), std::string::npos) << s->TraceFileWriteInfo();
  const std::string written = gwtest::ReadText(folder / "s1.vrs");
  EXPECT_EQ(written.size(), NtripCltSession::kTraceCacheMax);
  EXPECT_TRUE(written.starts_with("first secondfff")) << written.substr(0, 20);
  EXPECT_TRUE(written.ends_with("f"));
}

}  // namespace
}  // namespace gateway
