// The text encoder: epoch thinning with its 0.1 ms allowance, observation and navigation texts
// on their links, the site id prefix, CRC errors counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "../rtcm/rec_test_util.h"
#include "foundation/gofmt.h"
#include "msm_stream.h"
#include "nav_test_util.h"
#include "plugin/plug_loader.h"
#include "rinex/plg_text_encoder.h"

namespace {

using namespace navtest;
using rinex::PlgGnssRtcmBncEncoder;

// This type string ties the registration below to the JSON in NewSink; both must use the same one
// or the loader cannot create the sink.
constexpr std::string_view kSinkType = "test.rinex.encoder.sink";
// The lambda runs during static initialization, so the sink type is registered before a test asks
// the loader for it. The constant exists only to trigger that call.
const bool kSinkRegistered = [] {
  (void)runtime::RegisterCreate(kSinkType, [] { return runtime::MakeOwner<rtcm::testing::SinkPlug>(); });
  return true;
}();

// Creates one sink through the plug loader and hands back its id for use in an encoder's config.
// The counter gives every call its own id, so sinks of different tests never collect each other's
// blocks. The EXPECT does not stop the test and the cast can yield null, so callers check the
// pointer.
std::shared_ptr<rtcm::testing::SinkPlug> NewSink(std::string& id) {
  static std::atomic<int> serial{0};
  id = foundation::Sprintf("encoder_sink_%d", serial.fetch_add(1));
  EXPECT_EQ(plugin::ReloadPlugsJSONStr(R"([{"id":")" + id + R"(","type":")" +
                                       std::string(kSinkType) + R"("}])")
                .count,
            1);
  return std::dynamic_pointer_cast<rtcm::testing::SinkPlug>(plugin::FindPluginByID(id));
}

std::string Text(const rtcm::testing::Bytes& b) { return {b.begin(), b.end()}; }

TEST(TextEncoderTest, FixIntervalThinning) {
  const Time base = Time::FromCivil(2024, 2, 6, 12, 0, 0, 0, Zone::UTC());
  using std::chrono::microseconds;
  // Noon is a whole multiple of 30 s, so base is on the grid while +1 s and +29 s are off it. An
  // epoch 50 us early is within the 0.1 ms allowance and 200 us early is not. An interval of zero
  // or below turns thinning off, so every epoch is taken.
  const struct {
    std::int64_t interval;
    Time t;
    bool taken;
  } cases[] = {{30, base, true},
               {30, base.Add(std::chrono::seconds(30)), true},
               {30, base.Add(std::chrono::seconds(1)), false},
               {30, base.Add(std::chrono::seconds(29)), false},
               {30, base.Add(microseconds(-50)), true},
               {30, base.Add(microseconds(-200)), false},
               {0, base.Add(std::chrono::seconds(1)), true},
               {-5, base.Add(std::chrono::seconds(7)), true}};
  for (const auto& c : cases) {
    EXPECT_EQ(PlgGnssRtcmBncEncoder::OnFixInterval(c.t, c.interval), c.taken) << c.t.String();
  }
}

TEST(TextEncoderTest, ObservationAndNavigationTexts) {
  std::string obs_id, eph_id;
  auto obs = NewSink(obs_id);
  auto eph = NewSink(eph_id);
  ASSERT_TRUE(obs && eph);
  const std::any args[] = {std::string("encoder")};
  auto obj = runtime::CreateInstance(PlgGnssRtcmBncEncoder::kTypeKey, args);
  ASSERT_TRUE(obj.has_value());
  auto p = std::dynamic_pointer_cast<PlgGnssRtcmBncEncoder>(*obj);
  ASSERT_NE(p, nullptr);
  // The encoder finds its outputs by plug id, hence the ids NewSink filled in. No interval is
  // configured, which is why the status below shows fixInterval 0.
  auto conf = foundation::NewSVFromBuf(R"({"siteid":"ABCD","output-obs":{"id":")" + obs_id +
                                       R"("},"output-eph":{"id":")" + eph_id + R"("}})");
  ASSERT_TRUE(conf.has_value());
  ASSERT_TRUE(p->ReloadConf(*conf).has_value());
  // Tuesday 12:00 as milliseconds into the GPS week, which starts on Sunday: 216000000.
  const std::uint32_t tow = (2 * 86400 + 12 * 3600) * 1000;
  auto stream = msmstream::Stream(tow, 4);
  const auto gps = GpsFrame();
  stream.insert(stream.end(), gps.begin(), gps.end());
  auto bad = GpsFrame();
  // The last byte of an RTCM 3 frame belongs to its CRC, so flipping it spoils only the checksum.
  // This copy must raise crc-err-n to 1 and give no second navigation text.
  bad.back() ^= 0xFF;
  stream.insert(stream.end(), bad.begin(), bad.end());
  const std::size_t cut = stream.size() / 3;  // splits a frame
  ASSERT_TRUE(p->DispatchData("", {}, plugin::MakeByteBlock({stream.begin(), stream.begin() + cut}), {}).has_value());
  // The frame split by the cut comes out whole only if the encoder keeps the unfinished bytes from
  // the previous call.
  ASSERT_TRUE(p->DispatchData("", {}, plugin::MakeByteBlock({stream.begin() + cut, stream.end()}), {}).has_value());
  const auto epochs = obs->Blocks();
  ASSERT_EQ(epochs.size(), 4u);  // every epoch ends with the multiple-message bit cleared
  for (const auto& b : epochs) {
    const std::string text = Text(b);
    EXPECT_TRUE(text.starts_with("> ")) << text;
    // Drops the epoch line, which carries no site id, and keeps the satellite lines.
    const std::string lines = text.substr(text.find('\n') + 1);
    // The added newline lets the first line match too. Three lines then give three matches and
    // three newlines, so equal counts mean that each line starts with the site id.
    EXPECT_EQ(Count("\n" + lines, "\nABCD "), Count(lines, "\n")) << text;
  }
  const auto navs = eph->Blocks();
  ASSERT_EQ(navs.size(), 1u);
  EXPECT_TRUE(Text(navs[0]).starts_with("G05 ")) << Text(navs[0]);
  const std::string page = p->StatusJSON().AsJSONBytes(true);
  // Four epochs with 16 MSM messages make four per epoch. The intact ephemeris is counted once and
  // the spoiled one only as a CRC error.
  EXPECT_NE(page.find(R"("rtcm_msm_n":16,"eph-n":1,"crc-err-n":1,"fixInterval":0})"),
            std::string::npos)
      << page;
  // After the release notice, data is still accepted without an error but no longer reaches the
  // sink, so the navigation count stays at 1.
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  ASSERT_TRUE(p->DispatchData("", {}, plugin::MakeByteBlock(gps), {}).has_value());
  EXPECT_EQ(eph->Blocks().size(), 1u);
}

// A message whose cells are cut short is left out of its epoch's dump.
TEST(TextEncoderTest, MessageCutShortIsDropped) {
  std::string obs_id;
  auto obs = NewSink(obs_id);
  ASSERT_TRUE(obs);
  const std::any args[] = {std::string("encoder_cut")};
  auto obj = runtime::CreateInstance(PlgGnssRtcmBncEncoder::kTypeKey, args);
  ASSERT_TRUE(obj.has_value());
  auto p = std::dynamic_pointer_cast<PlgGnssRtcmBncEncoder>(*obj);
  ASSERT_NE(p, nullptr);
  // Neither a site id nor a navigation output is given; the config must load without them.
  auto conf = foundation::NewSVFromBuf(R"({"output-obs":{"id":")" + obs_id + R"("}})");
  ASSERT_TRUE(conf.has_value());
  ASSERT_TRUE(p->ReloadConf(*conf).has_value());
  const std::uint32_t tow = (2 * 86400 + 12 * 3600) * 1000;
  auto stream = msmstream::Stream(tow, 1);
  // The cut message has the same time as the first epoch of the stream appended after it. It
  // therefore belongs to that epoch, and the total is three epochs rather than four.
  const auto cut = msmstream::CutMsm7(tow + 1000, 31);
  stream.insert(stream.end(), cut.begin(), cut.end());
  const auto rest = msmstream::Stream(tow + 1000, 2);
  stream.insert(stream.end(), rest.begin(), rest.end());
  ASSERT_TRUE(p->DispatchData("", {}, plugin::MakeByteBlock(stream), {}).has_value());
  const auto epochs = obs->Blocks();
  ASSERT_EQ(epochs.size(), 3u);
  // Satellite 31 was put only into the cut message, so a G31 in any text would mean that its
  // partial cells were used.
  for (const auto& b : epochs) EXPECT_EQ(Text(b).find("G31"), std::string::npos) << Text(b);
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
}

}  // namespace
