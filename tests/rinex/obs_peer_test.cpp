// Loss-of-lock flags and values of both observation writers (the batch writer and the real-time
// writer behind the observation file plug-in) and of the MSM4 re-encoder, against Debian's
// rtklib convbin reading the same generated MSM7 streams. The tests fail when convbin is missing.
//
// The streams carry no half-cycle flags: convbin writes 3 for a half-cycle flag alone and 4 with
// a slip, where RINEX has bit 1 for the flag, so only streams without it can be compared whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "../rtcm/rec_test_util.h"
#include "msm_stream.h"
#include "plugin/plug_loader.h"
#include "rinex/obs_batch_writer.h"
#include "rinex/plg_obs_file.h"
#include "rtcm/plg_rtcm_msm4.h"
#include "runtime/registry.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using foundation::Time;
using foundation::Zone;
using Key = std::tuple<std::int64_t, std::string, std::string>;

constexpr std::string_view kSinkType = "test.rinex.obs_peer.sink";
const bool kSinkRegistered = [] {
  (void)runtime::RegisterCreate(kSinkType,
                                [] { return runtime::MakeOwner<rtcm::testing::SinkPlug>(); });
  return true;
}();

// Streams start on Tuesday 2024-02-06 07:33:20 GPS time.
const Time kRef = Time::FromCivil(2024, 2, 6, 7, 33, 0, 0, Zone::UTC());
constexpr std::uint32_t kStart = (2 * 86400 + 7 * 3600 + 33 * 60 + 20) * 1000;

void Save(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

msmtest::RinexObs Convbin(const fs::path& dir, const std::string& name, const Bytes& in) {
  EXPECT_EQ(std::system("command -v convbin >/dev/null 2>&1"), 0) << "convbin is not installed";
  Save(dir / (name + ".rtcm3"), in);
  EXPECT_TRUE(msmtest::Run("cd " + dir.string() + " && convbin -r rtcm3 -tr 2024/02/06 07:33:00 -v 3.04 -od -os -o " +
                           name + ".obs " + name + ".rtcm3 > " + name + ".log 2>&1"));
  return msmtest::ReadRinexObs((dir / (name + ".obs")).string());
}

msmtest::RinexObs Batch(const fs::path& dir, const std::string& name, const Bytes& in) {
  const fs::path out = dir / (name + ".obs");
  EXPECT_FALSE(rinex::RtcmBuf2ObsFile(in, out.string(), kRef).IsZero());
  return msmtest::ReadRinexObs(out.string());
}

// Through the observation file plug-in, whose clock is set inside the stream's hour.
msmtest::RinexObs RealTime(const fs::path& dir, const std::string& name, const Bytes& in) {
  const fs::path out = dir / (name + ".obs");
  const std::any args[] = {std::string("obs_peer_") + name};
  auto obj = runtime::CreateInstance(rinex::ProjGNSSRTCMRinexV3ObsFilePlug::kTypeKey, args);
  EXPECT_TRUE(obj.has_value());
  auto p = std::dynamic_pointer_cast<rinex::ProjGNSSRTCMRinexV3ObsFilePlug>(*obj);
  if (p == nullptr) return {};
  p->ConfigClock([] { return kRef.Add(std::chrono::minutes(15)); });
  auto conf = foundation::NewSVFromBuf(R"({"filename":")" + out.string() + R"("})");
  EXPECT_TRUE(conf && p->ReloadConf(*conf).has_value());
  EXPECT_TRUE(p->DispatchData("", {}, plugin::MakeByteBlock(in), {}).has_value());
  p->CloseCurrentFile().wait();
  EXPECT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  return msmtest::ReadRinexObs(out.string());
}

// The MSM4 stream of the re-encoding plug-in, after the input's station and GLONASS ephemeris
// frames (MSM4 carries no GLONASS channel; a reader takes it from the 1020 messages).
Bytes Reencode(const std::string& id, const Bytes& in) {
  const std::string list = R"([{"id":")" + id + R"(_sink","type":")" + std::string(kSinkType) +
                           R"("},{"id":")" + id + R"(","type":"gnss.utils.rtcm.2msm4","conf":{)" +
                           R"("syncflag":1,"output":")" + id + R"(_sink"}}])";
  EXPECT_EQ(plugin::ReloadPlugsJSONStr(list).count, 2);
  auto plg = std::dynamic_pointer_cast<rtcm::PlgGnssRTCM2Msm4>(plugin::FindPluginByID(id));
  auto sink = std::dynamic_pointer_cast<rtcm::testing::SinkPlug>(plugin::FindPluginByID(id + "_sink"));
  if (!plg || !sink) return {};
  for (std::size_t at = 0; at < in.size(); at += 4096) {
    const Bytes part(in.begin() + static_cast<std::ptrdiff_t>(at),
                     in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), at + 4096)));
    EXPECT_TRUE(plg->DispatchData("", {}, std::any(plugin::MakeByteBlock(part)), {}));
  }
  Bytes out;
  for (const auto& f : msmtest::SplitFrames(in)) {
    const int id_of = (f[3] << 4) | (f[4] >> 4);
    if (id_of == 1005 || id_of == 1020) out.insert(out.end(), f.begin(), f.end());
  }
  for (const Bytes& b : sink->Blocks()) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Every observation of `want` and of `got` is on both sides with the same value (to the
// resolution of the coarser message) and, for phases, the same loss-of-lock indicator.
void ExpectSameAs(const msmtest::RinexObs& want, const msmtest::RinexObs& got, bool values) {
  ASSERT_FALSE(want.empty());
  std::set<Key> keys;
  for (const auto& [k, v] : want) keys.insert(k);
  for (const auto& [k, v] : got) {
    if (values || std::get<2>(k)[0] == 'L') keys.insert(k);
  }
  int missing = 0;
  for (const Key& k : keys) {
    const std::string& type = std::get<2>(k);
    if (!values && type[0] != 'L') continue;
    const auto w = want.find(k);
    const auto g = got.find(k);
    if (w == want.end() || g == got.end()) {
      if (++missing <= 5) {
        ADD_FAILURE() << std::get<1>(k) << " " << type << " @" << std::get<0>(k)
                      << (w == want.end() ? " only ours" : " missing in ours");
      }
      continue;
    }
    if (type[0] == 'L') {
      EXPECT_EQ(g->second.lli, w->second.lli) << std::get<1>(k) << " " << type << " @" << std::get<0>(k);
    }
    if (!values) continue;
    const double tol = type[0] == 'S' ? 0.0625 : type[0] == 'D' ? 0.002 : 0.001;
    EXPECT_NEAR(g->second.v, w->second.v, tol) << std::get<1>(k) << " " << type << " @" << std::get<0>(k);
  }
  EXPECT_EQ(missing, 0);
}

// Phases flagged with a loss of lock after the first epoch: (epoch, satellite, type). In the
// first epoch every phase is flagged, nothing proving lock before it (ExpectSameAs checks that
// epoch with the others).
std::set<Key> Flagged(const msmtest::RinexObs& obs) {
  std::set<Key> out;
  if (obs.empty()) return out;
  const std::int64_t first = std::get<0>(obs.begin()->first);
  for (const auto& [k, v] : obs) {
    if (std::get<0>(k) != first && std::get<2>(k)[0] == 'L' && (v.lli & 1) != 0) out.insert(k);
  }
  return out;
}

std::int64_t EpochOf(int k) {
  return kRef.Add(std::chrono::seconds(20 + k)).Unix();
}

// GPS and GLONASS streams with one event each, written by both writers, against convbin value
// by value with the loss-of-lock columns.
TEST(ObsPeerTest, GpsGlonassAgainstConvbin) {
  using msmstream::Events;
  struct Case {
    const char* name;
    Events ev;
    std::set<Key> flagged;  // the phases both must flag
  };
  const std::vector<Case> cases = {
      {"steady", {}, {}},
      // The epoch's last message, and with it the only GLONASS header, is lost.
      {"GLONASS message missing", Events().Missing({{20, 1087}}), {}},
      // G05 leaves for five epochs; its lock time on return covers the gap.
      {"gap and return, lock held", Events().Gaps({{1077, 5, 10, 15}}), {}},
      // R09 comes back after five epochs with a new lock.
      {"gap and return, lock restarted",
       Events().Resets({{15, 1087, 9}}).Gaps({{1087, 9, 10, 15}}),
       {{EpochOf(15), "R09", "L1C"}, {EpochOf(15), "R09", "L2C"}}},
      // GPS and then GLONASS sent as two messages each, one per half of their signals.
      {"split by signal", Events().Split({{12, 1077}, {13, 1087}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("obs_peer");
    const Bytes in = msmstream::Stream(kStart, 40, msmstream::GpsGlonass(), c.ev);
    const auto want = Convbin(dir.path(), "in", in);
    EXPECT_EQ(Flagged(want), c.flagged);
    {
      SCOPED_TRACE("batch");
      ExpectSameAs(want, Batch(dir.path(), "batch", in), true);
    }
    {
      SCOPED_TRACE("real-time");
      ExpectSameAs(want, RealTime(dir.path(), "rt", in), true);
    }
  }
}

// Twenty-one minutes of GPS, Galileo and GLONASS with one lock restart in the middle: the
// re-encoded MSM4 and both writers' files of the MSM7 and of the MSM4 show the loss of lock
// exactly where convbin shows it for the MSM7 (once per phase of the restarted satellite) and
// nowhere during the continuous lock.
TEST(ObsPeerTest, LongStreamWithOneSlip) {
  test_support::TempDir dir("obs_peer_long");
  constexpr int kEpochs = 1260;
  const Bytes in = msmstream::Stream(kStart, kEpochs, msmstream::GpsGalGlo(),
                                     msmstream::Events().Resets({{kEpochs / 2, 1087, 9}}));
  const auto want = Convbin(dir.path(), "in", in);
  const std::set<Key> slip = {{EpochOf(kEpochs / 2), "R09", "L1C"},
                              {EpochOf(kEpochs / 2), "R09", "L2C"}};
  ASSERT_EQ(Flagged(want), slip);
  const Bytes msm4 = Reencode("obs_peer_reencode", in);
  ASSERT_FALSE(msm4.empty());
  {
    SCOPED_TRACE("convbin reading the MSM4");
    ExpectSameAs(want, Convbin(dir.path(), "msm4", msm4), false);
  }
  const struct {
    const char* name;
    msmtest::RinexObs obs;
  } ours[] = {{"batch, MSM7", Batch(dir.path(), "batch7", in)},
              {"real-time, MSM7", RealTime(dir.path(), "rt7", in)},
              {"batch, MSM4", Batch(dir.path(), "batch4", msm4)},
              {"real-time, MSM4", RealTime(dir.path(), "rt4", msm4)}};
  for (const auto& o : ours) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(Flagged(o.obs), slip);
    ExpectSameAs(want, o.obs, false);
  }
}

}  // namespace
