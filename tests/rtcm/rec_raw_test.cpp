// The older recorder: names from the clock or from the stream's own time ("reftime"), frame
// mode, failures counted and logged once a minute, the plug-in values and the registered keys
// of the recorders and the filter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/super_value.h"
#include "rec_test_util.h"
#include "rtcm/rtcm_filter.h"
#include "rtcm/rtcm_raw_cache_file.h"
#include "rtcm/rtcm_raw_file.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

namespace fs = std::filesystem;
using testing::Append;
using testing::Bytes;
using testing::Conf;

// The clock of these tests: 2026-03-10 08:00:00 UTC.
foundation::Time Clock() {
  // The hour differs from the stream's on purpose: 08 here against 10 there, so a file name shows
  // which time it was made from.
  return foundation::Time::FromCivil(2026, 3, 10, 8, 0, 0, 0, foundation::Zone::UTC());
}
// GPS Tuesday 2019-06-11 10:00:00 as a time of week.
constexpr std::uint32_t kTow2019 = (2 * 86400 + 10 * 3600) * 1000u;

// Goes through the type registry, so each test also depends on the key being registered. The cast
// gives null if the key creates another class. The clock is set before the settings are loaded.
std::shared_ptr<ProjGNSSRTCMRawFilePlug> Make(const std::string& conf) {
  auto created = runtime::CreateInstance(ProjGNSSRTCMRawFilePlug::kTypeKey, {});
  EXPECT_TRUE(created.has_value());
  auto r = std::dynamic_pointer_cast<ProjGNSSRTCMRawFilePlug>(*created);
  r->ConfigClock(Clock);
  EXPECT_TRUE(r->ReloadConf(Conf(conf)).has_value());
  return r;
}

// Lists files below the folder by relative path, so folders made from the name pattern are part of
// the result. Sorting is needed because directory iteration has no fixed order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The plain key creates the recorder with cache blocks; the older one is reached only with the
// ".v0" ending. The first creation argument becomes the plug-in ID.
TEST(RawRecorder, RegisteredTypeKeys) {
  struct Case {
    const char* key;
    bool (*is)(const runtime::ObjectPtr&);
  };
  const Case kCases[] = {
      {"gnss.rtcm.rawfile",
       [](const runtime::ObjectPtr& p) {
         return std::dynamic_pointer_cast<ProjGNSSRTCMRawCacheFilePlug>(p) != nullptr;
       }},
      {"gnss.rtcm.rawfile.v0",
       [](const runtime::ObjectPtr& p) {
         return std::dynamic_pointer_cast<ProjGNSSRTCMRawFilePlug>(p) != nullptr;
       }},
      {"gnss.rtcm.filter",
       [](const runtime::ObjectPtr& p) {
         return std::dynamic_pointer_cast<ProjGNSSRTCMFilterPlug>(p) != nullptr;
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const std::any args[] = {std::string("id-1")};
    auto made = runtime::CreateInstance(c.key, args);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(c.is(*made));
    EXPECT_EQ(std::dynamic_pointer_cast<plugin::ProjBasePlugin>(*made)->PlugId(), "id-1");
  }
}

TEST(RawRecorder, NamesFromClockOrFromStreamTime) {
  struct Case {
    const char* name;
    const char* reftime;  // "" for none
    const char* want;
  };
  // The reference time is a Monday and only has to fall in the right week. Tuesday 10:00 in that
  // week is 2019-06-11, giving 20190611/10. The hour stays 10 because no leap seconds are taken
  // off; 09:59:42 would give 09.
  const Case kCases[] = {
      {"clock in UTC", "", "20260310/08.rtcm3"},
      {"stream time", R"(,"reftime":"2019-06-10 12:00:00")", "20190611/10.rtcm3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = testing::FreshDir("rec_raw_names");
    auto r = Make(R"({"filename":")" + (dir / "#yyyy##mm##dd#" / "#hh#.rtcm3").string() + "\"" +
                  c.reftime + "}");
    Bytes in;
    for (int i = 0; i < 3; ++i) {
      Append(in, testing::Msm4(1074, kTow2019 + static_cast<std::uint32_t>(i) * 1000u, false));
    }
    r->ProcessBuffer(in);
    // Written bytes may still be buffered, so the file is closed before it is read.
    r->CloseCurrentFile();
    r->CloseCurrentFile();  // a second close does nothing
    EXPECT_EQ(Names(dir), std::vector<std::string>{c.want});
    EXPECT_EQ(testing::ReadFile(dir / c.want), in);
  }
}

// The expected bytes are built beside the input: each round keeps the 1074 and 1005 frames and
// leaves out 1230 and 1087. The leading 1005 is listed too, but comes before any MSM time.
TEST(RawRecorder, FrameModeAndNothingBeforeTheFirstMsmTime) {
  const fs::path dir = testing::FreshDir("rec_raw_wl");
  auto r = Make(R"({"filename":")" + (dir / "x.rtcm3").string() + R"(","wl":"1005,1074~1077"})");
  Bytes in;
  Bytes want;
  Append(in, testing::Other(1005, 19));  // before any MSM time
  for (int i = 0; i < 3; ++i) {
    const Bytes msm = testing::Msm4(1074, kTow2019 + static_cast<std::uint32_t>(i) * 1000u, false);
    Append(in, msm);
    Append(want, msm);
    Append(in, testing::Other(1230, 12));
    Append(in, testing::Other(1005, 19));
    Append(want, testing::Other(1005, 19));
    Append(in, testing::Msm4(1087, kTow2019, false));
  }
  // Seven bytes are less than any frame here, so each frame is put together over several calls;
  // the 25 bytes of a 1005 frame need at least four.
  for (std::size_t at = 0; at < in.size(); at += 7) {
    r->ProcessBuffer(std::span<const std::uint8_t>(in).subspan(at, std::min<std::size_t>(7, in.size() - at)));
  }
  r->CloseCurrentFile();
  EXPECT_EQ(testing::ReadFile(dir / "x.rtcm3"), want);
}

// Walks the status through its values: -1 without a file name, 0 before any input, -2 when MSM
// times arrive but nothing was written, and 1 after a write.
TEST(RawRecorder, PluginValuesBeforeAndAfterWrites) {
  auto off = Make("{}");
  EXPECT_TRUE(off->GetPluginVal(0).second.IsZero());
  EXPECT_EQ(off->GetPluginStatus(0), -1);

  const fs::path dir = testing::FreshDir("rec_raw_vals");
  // Only 1005 is listed: MSM times arrive but nothing is written.
  auto r = Make(R"({"filename":")" + (dir / "x.rtcm3").string() + R"(","wl":"1005"})");
  EXPECT_EQ(r->GetPluginStatus(0), 0);
  r->ProcessBuffer(testing::Msm4(1074, kTow2019, false));
  // With data arriving and no write yet, the value is placed 999 s before the clock instead of
  // staying zero. The fixed clock makes the exact comparison possible.
  EXPECT_EQ(r->GetPluginVal(0).second.Sub(Clock()), -std::chrono::seconds(999));
  EXPECT_EQ(r->GetPluginStatus(0), -2);
  r->ProcessBuffer(testing::Other(1005, 19));
  EXPECT_EQ(r->GetPluginVal(0).second.Sub(Clock()).count(), 0);
  EXPECT_EQ(r->GetPluginStatus(0), 1);
}

// A plain file stands where the path needs a folder, so each of the ten frames fails to open its
// file.
TEST(RawRecorder, FailuresAreCountedAndLoggedOncePerMinute) {
  const fs::path dir = testing::FreshDir("rec_raw_fail");
  { std::ofstream(dir / "blocker") << "a file where a folder should be"; }
  test_support::WrittenLines log;
  auto r = Make(R"({"filename":")" + (dir / "blocker" / "x.rtcm3").string() + R"("})");
  r->SetPlugID("raw1");
  for (int i = 0; i < 10; ++i) {
    r->ProcessBuffer(testing::Msm4(1074, kTow2019 + static_cast<std::uint32_t>(i) * 1000u, false));
  }
  EXPECT_EQ(r->ErrCnt(), 10);
  EXPECT_NE(r->LastWarning().find("]:创建文件异常open "), std::string::npos) << r->LastWarning();
  int lines = 0;
  for (const auto& l : log.Records()) {
    if (l.type == "raw1" && l.level == runtime::kLevelErr) {
      ++lines;
      EXPECT_TRUE(l.text.starts_with("总异常次数:1, 创建文件异常:")) << l.text;
    }
  }
  // The clock stands still, so the minute never passes and only the first failure is logged. That
  // is why its text gives a total of 1 although ten were counted.
  EXPECT_EQ(lines, 1);
}

// Bad size text is only warned about and the recorder still works. After a release, input is
// refused with an error rather than dropped silently.
TEST(RawRecorder, ReleaseAndSettings) {
  const fs::path dir = testing::FreshDir("rec_raw_release");
  test_support::WrittenLines log;
  auto r = Make(R"({"filename":")" + (dir / "x.rtcm3").string() +
                R"(","write-cache-size":"lots"})");
  bool warned = false;
  for (const auto& l : log.Records()) warned |= l.level == runtime::kLevelWarn;
  EXPECT_TRUE(warned);
  const Bytes msm = testing::Msm4(1074, kTow2019, false);
  ASSERT_TRUE(r->DispatchData("t", {}, std::any(plugin::MakeByteBlock(msm)), {}).has_value());
  EXPECT_TRUE(r->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  // The buffered bytes reached the file on release.
  EXPECT_EQ(testing::ReadFile(dir / "x.rtcm3"), msm);
  const auto refused = r->DispatchData("t", {}, std::any(plugin::MakeByteBlock(msm)), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "插件已经被释放!");
}

// Here the file name goes to the constructor and no settings are loaded.
TEST(RawRecorder, DirectlyMadeRecorderFedThroughItsGroup) {
  const fs::path dir = testing::FreshDir("rec_raw_direct");
  auto r = NewProjGNSSRTCMRawFilePlug((dir / "#doy#.rtcm3").string());
  r->ConfigClock(Clock);
  Bytes in;
  for (int i = 0; i < 50; ++i) {
    const Bytes msm = testing::Msm4(1074, kTow2019 + static_cast<std::uint32_t>(i) * 1000u, false);
    Append(in, msm);
    r->ASyncProcessBuffer(plugin::MakeByteBlock(msm));
  }
  // The queued blocks run in a group keyed by the recorder's own address. Closing has to wait for
  // them, or frames written after the close could still be in the buffer when the file is read.
  ASSERT_TRUE(testing::DrainGroup(runtime::GroupKey(static_cast<const void*>(r.get()))));
  r->CloseCurrentFile();
  // The name comes from the clock: 10 March 2026 is day 31 + 28 + 10 = 69, padded to three digits.
  EXPECT_EQ(Names(dir), std::vector<std::string>{"069.rtcm3"});
  EXPECT_EQ(testing::ReadFile(dir / "069.rtcm3"), in);
}

}  // namespace
}  // namespace rtcm
