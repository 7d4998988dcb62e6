// The message filter: black and white lists, the delivery rules of epoch and size bundling,
// the dropped bytes in the filter file, monitor records and release.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "plugin/plug_loader.h"
#include "rec_test_util.h"
#include "rtcm/rtcm_filter.h"
#include "runtime/monitor.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

namespace fs = std::filesystem;
using testing::Append;
using testing::Bytes;

// Runs the message filter under different JSON settings and checks what reaches a sink plug-in,
// what stays cached and what is counted. A test builds a rig, feeds it byte blocks, then reads the
// blocks the sink collected; each collected block is one delivery. Size limits are in bytes, so
// the delivery tests use station frames of a known 25 bytes.
constexpr std::string_view kSinkType = "test.rtcm.filter.sink";
// The initializer runs before main starts the tests, so the type is registered by the time MakeRig
// names it in a plug-in list.
const bool kSinkRegistered = [] {
  (void)runtime::RegisterCreate(kSinkType, [] { return runtime::MakeOwner<testing::SinkPlug>(); });
  return true;
}();

using testing::Conf;

// A filter whose output goes to a fresh sink plug-in named sink_id.
struct Rig {
  std::shared_ptr<ProjGNSSRTCMFilterPlug> filter;
  std::shared_ptr<testing::SinkPlug> sink;
};

// `members` is raw JSON text placed after the output member: "bl":"1004" gives {"output":"<sink
// id>","bl":"1004"}. The sink is loaded first so that the id exists when the filter is configured
// with it.
Rig MakeRig(const std::string& name, const std::string& members) {
  // A sink of its own each time, also when a test runs again in the same process.
  static std::atomic<int> serial{0};
  const std::string sink_id = foundation::Sprintf("%s_%d", name, serial.fetch_add(1));
  const std::string list = R"([{"id":")" + sink_id + R"(","type":")" + std::string(kSinkType) +
                           R"("}])";
  EXPECT_EQ(plugin::ReloadPlugsJSONStr(list).count, 1);
  Rig rig;
  rig.sink = std::dynamic_pointer_cast<testing::SinkPlug>(plugin::FindPluginByID(sink_id));
  rig.filter = std::make_shared<ProjGNSSRTCMFilterPlug>();
  const std::string sep = members.empty() ? "" : ",";
  EXPECT_TRUE(
      rig.filter->ReloadConf(Conf(R"({"output":")" + sink_id + "\"" + sep + members + "}")));
  return rig;
}

// ASSERT_TRUE leaves only this helper when it fails; the calling test goes on.
void Feed(ProjGNSSRTCMFilterPlug& f, const Bytes& block) {
  ASSERT_TRUE(f.DispatchData("t", {}, std::any(plugin::MakeByteBlock(block)), {}).has_value());
}

// Flattens the deliveries into message ids in arrival order, so block borders don't matter to the
// caller.
std::vector<int> Ids(const std::vector<Bytes>& blocks) {
  std::vector<int> ids;
  for (const Bytes& b : blocks) {
    for (const Bytes& f : testing::SplitFrames(b)) ids.push_back(testing::MsgId(f));
  }
  return ids;
}

// Both lists may cover an id, and then the black list wins: 1004 is on both in the second case and
// is dropped. In the last case the white range lets 1004, 1005, 1074 and 1033 through, and the
// black range 1030~1080 then takes out 1074 and 1033.
TEST(RtcmFilter, ListTable) {
  struct Case {
    const char* name;
    const char* members;
    std::vector<int> pass;
  };
  // The order matters: the frames are fed in this order and the passed ids are compared as a
  // sequence.
  const std::vector<int> all = {1004, 1005, 1074, 1033, 1230};
  const Case kCases[] = {
      {"no list", "", all},
      {"black list asked first", R"("bl":"1004","wl":"1004,1005")", {1005}},
      {"empty white list removes it", R"("wl":"")", all},
      {"white range", R"("wl":"1070~1229")", {1074}},
      {"black range", R"("bl":"1000~1100")", {1230}},
      {"both ranges", R"("wl":"1000~1100","bl":"1030~1080")", {1004, 1005}},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig = MakeRig(foundation::Sprintf("list_sink_%d", n++), c.members);
    Bytes in;
    for (int id : all) {
      Append(in, id == 1074 ? testing::Msm4(1074, 1000, true) : testing::Other(id, 15));
    }
    Feed(*rig.filter, in);
    const auto got = rig.sink->Blocks();
    EXPECT_EQ(Ids(got), c.pass);
    // Counts the frames the lists dropped, while RtcmN below counts passed and dropped frames
    // alike.
    EXPECT_EQ(rig.filter->FilterRtcmN(), static_cast<std::int64_t>(all.size() - c.pass.size()));
    EXPECT_EQ(rig.filter->RtcmN(), static_cast<std::int64_t>(all.size()));
  }
}

TEST(RtcmFilter, ListReplacedByLaterConfiguration) {
  Rig rig = MakeRig("relist_sink", R"("wl":"1005")");
  Feed(*rig.filter, testing::Other(1230, 10));
  // The new configuration names no output, yet the last frame must still reach the sink: a member
  // left out keeps its earlier setting. The new white list replaces the old one instead of adding
  // to it, so 1005 no longer passes.
  ASSERT_TRUE(rig.filter->ReloadConf(Conf(R"({"wl":"1230"})")));
  Feed(*rig.filter, testing::Other(1005, 10));
  Feed(*rig.filter, testing::Other(1230, 10));
  EXPECT_EQ(Ids(rig.sink->Blocks()), std::vector<int>{1230});
}

// Frame codes of the delivery cases: 'm' an MSM of an epoch that goes on, 'e' the MSM that ends
// its epoch, 'o' a station frame of 25 bytes, 'x' three bytes of noise.
Bytes Block(std::string_view codes) {
  Bytes b;
  for (char c : codes) {
    switch (c) {
      case 'm': Append(b, testing::Msm4(1074, 5000, true)); break;
      case 'e': Append(b, testing::Msm4(1074, 5000, false)); break;
      // 19 bytes of message plus a 3-byte header and a 3-byte CRC make 25.
      case 'o': Append(b, testing::Other(1005, 19)); break;
      // None of these bytes is the 0xD3 that starts an RTCM 3 frame.
      default: Append(b, Bytes{0x01, 0x02, 0x03}); break;
    }
  }
  return b;
}

// Each string in `blocks` is one input block, and each entry in `frames_per_delivery` is one block
// at the sink. Limits are met by reaching them: with size 100 the fourth frame makes 4 * 25 = 100
// and sends four, leaving the fifth cached. With size 60 two frames are only 50 bytes, so the
// third sends all at 75.
TEST(RtcmFilter, DeliveryTable) {
  struct Case {
    const char* name;
    const char* members;
    std::vector<std::string> blocks;
    std::vector<std::size_t> frames_per_delivery;
    std::size_t frames_left;  // station frames still waiting in the cache
  };
  // 41 frames are 1025 bytes, the first total to reach 1024, so 41 go out and 9 stay cached.
  const std::vector<std::string> fifty(50, "o");
  const Case kCases[] = {
      {"epoch end: one delivery with what follows in the block", R"("cache-rtcm-sync":1)",
       {"m", "m", "eo"}, {4}, 0},
      {"epoch sync without MSM: 1024 bytes or more", R"("cache-rtcm-sync":1,"cache-size":0)",
       fifty, {41}, 9},
      {"no sync, no size: every block that kept a frame", R"("cache-rtcm-sync":0,"cache-size":0)",
       {"o", "x", "oo"}, {1, 2}, 0},
      {"no sync, size 100", R"("cache-size":100)", {"o", "o", "o", "o", "o"}, {4}, 1},
      {"sync, size 60 without epoch end", R"("cache-rtcm-sync":1,"cache-size":60)",
       {"o", "o", "o"}, {3}, 0},
      {"sync, negative size", R"("cache-rtcm-sync":1,"cache-size":-1)", {"o", "o"}, {1, 1}, 0},
      {"a dropped epoch end still ends the epoch", R"("cache-rtcm-sync":1,"bl":"1074")",
       {"o", "e"}, {1}, 0},
      {"size as text", R"("cache-size":"50")", {"o", "o", "o"}, {2}, 1},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig = MakeRig(foundation::Sprintf("delivery_sink_%d", n++), c.members);
    for (const std::string& b : c.blocks) Feed(*rig.filter, Block(b));
    std::vector<std::size_t> got;
    for (const Bytes& b : rig.sink->Blocks()) {
      const auto frames = testing::SplitFrames(b);
      got.push_back(frames.size());
    }
    EXPECT_EQ(got, c.frames_per_delivery);
    // CachedSize is in bytes, so the frames left are turned into bytes: 9 frames are 225.
    EXPECT_EQ(rig.filter->CachedSize(), Block(std::string(c.frames_left, 'o')).size());
  }
}

TEST(RtcmFilter, NonNumericSizeIsRefusedAndKept) {
  test_support::WrittenLines log;
  Rig rig = MakeRig("size_sink", R"("cache-size":100)");
  // The reload itself succeeds; the bad value only brings a warning, and the size of 100 stays in
  // force.
  ASSERT_TRUE(rig.filter->ReloadConf(Conf(R"({"cache-size":"abc"})")));
  bool warned = false;
  for (const auto& l : log.Records()) warned |= l.level == runtime::kLevelWarn;
  EXPECT_TRUE(warned);
  for (int i = 0; i < 3; ++i) Feed(*rig.filter, Block("o"));
  EXPECT_TRUE(rig.sink->Blocks().empty()) << "75 bytes stay below the kept 100";
  // The fourth frame reaches 4 * 25 = 100 bytes, which shows that the old limit still works and
  // was not just switched off.
  Feed(*rig.filter, Block("o"));
  EXPECT_EQ(rig.sink->Blocks().size(), 1u);
}

TEST(RtcmFilter, DroppedBytesGoToTheFilterFile) {
  const fs::path dir = testing::FreshDir("rtcm_filter_file");
  const std::string file = (dir / "dropped.rtcm3").string();
  // The path goes into the JSON text unescaped, so it must hold no quotes or backslashes.
  Rig rig = MakeRig("file_sink", R"("bl":"1230","filter-rawfile":")" + file + "\"");
  const Bytes good1 = testing::Other(1005, 19);
  const Bytes noise = {0x01, 0x02};
  const Bytes bad = testing::BadCrc(testing::Other(1033, 30));
  const Bytes black = testing::Other(1230, 12);
  const Bytes good2 = testing::Msm4(1074, 1000, false);
  Bytes in;
  for (const Bytes* b : {&good1, &noise, &bad, &black, &good2}) Append(in, *b);
  // Split so that the bad frame spans two input blocks.
  const std::size_t cut = good1.size() + noise.size() + 10;
  Feed(*rig.filter, Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(cut)));
  Feed(*rig.filter, Bytes(in.begin() + static_cast<std::ptrdiff_t>(cut), in.end()));

  Bytes passed;
  // Joined before comparing, because the two input blocks may reach the sink as separate
  // deliveries.
  for (const Bytes& b : rig.sink->Blocks()) Append(passed, b);
  Bytes want_passed = good1;
  Append(want_passed, good2);
  EXPECT_EQ(passed, want_passed);

  // The file's queued writes must finish before it is read back below.
  ASSERT_TRUE(testing::DrainGroup(runtime::GroupKey(file)));
  // Dropped bytes keep their input order, whatever the reason for dropping them.
  Bytes want_dropped = noise;
  Append(want_dropped, bad);
  Append(want_dropped, black);
  EXPECT_EQ(testing::ReadFile(file), want_dropped);
  EXPECT_EQ(rig.filter->FilterSize(), static_cast<std::int64_t>(want_dropped.size()));
  // Only the blacklisted frame counts as a filtered message; the noise and the frame with the bad
  // CRC add to FilterSize alone.
  EXPECT_EQ(rig.filter->FilterRtcmN(), 1);
  EXPECT_EQ(rig.filter->RecvSize(), static_cast<std::int64_t>(in.size()));
  EXPECT_EQ(rig.filter->SendSize(), static_cast<std::int64_t>(want_passed.size()));
}

TEST(RtcmFilter, ReleaseDropsCacheAndMonitors) {
  Rig rig = MakeRig("release_sink", R"("cache-size":1000)");
  // Taken before the release, since the monitor names looked up before and after it are built from
  // this number.
  const std::uint32_t dna = rig.filter->PlugDNA();
  for (const char* kind : {"recv", "send", "filter"}) {
    EXPECT_NE(runtime::DefaultMonitorCenter().Find(foundation::Sprintf("plugin_%d_%s", dna, kind)),
              nullptr)
        << kind;
  }
  Feed(*rig.filter, Block("oo"));
  EXPECT_TRUE(rig.filter->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  // 60 * 25 = 1500 bytes would pass the limit of 1000 if the filter still cached. After the
  // release DispatchData still reports success, but the input is neither sent nor counted, so
  // RecvSize stays at the first 50 bytes.
  Feed(*rig.filter, Block(std::string(60, 'o')));
  EXPECT_TRUE(rig.sink->Blocks().empty());
  EXPECT_EQ(rig.filter->RecvSize(), 50);
  for (const char* kind : {"recv", "send", "filter"}) {
    EXPECT_EQ(runtime::DefaultMonitorCenter().Find(foundation::Sprintf("plugin_%d_%s", dna, kind)),
              nullptr)
        << kind;
  }
  // An int is not a JSON configuration. The call returns an error with this exact text, even on a
  // released filter.
  const auto bad = rig.filter->OnObjectNotify({}, runtime::kNotifyConfig, std::any(1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "非法的JSON配置");
}

TEST(RtcmFilter, StatusPageMembers) {
  Rig rig = MakeRig("status_sink", "");
  const foundation::SuperValue page = rig.filter->StatusJSON();
  std::vector<std::string> keys;
  // Names are read by index, so the comparison fixes the order of the members as well as their
  // names.
  for (std::int64_t i = 0; i < page.Count(); ++i) keys.push_back(page.KeyNameByIndex(i));
  const std::vector<std::string> want = {
      "plugid",          "uuid",          "input-size",          "input-io",
      "recv-rtcm",       "output-size-info", "output-io",        "output-status-string",
      "filter-size-info", "filter-rtcm-n", "lastwarning",        "statusO-string"};
  EXPECT_EQ(keys, want);
}

}  // namespace
}  // namespace rtcm
