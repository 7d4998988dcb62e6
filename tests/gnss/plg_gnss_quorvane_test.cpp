/*
 * Drives the converter that turns raw receiver bytes into RINEX observation files, mostly from its
 * byte input to the text it leaves on disk. MakeConverter builds one by its registered type key
 * and configures it with JSON; Feed then hands it a file block by block, and an empty block marks
 * the end of the data. With syncflag 1 the output can be read as soon as Feed returns, while with
 * 0 the work sits on the worker group named by taskkey_convert and has to be waited for. Results
 * are set against truth files, log records and the converter's own summary.
 */
#include "gnss/plg_gnss_quorvane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "gnss/gnss_time.h"
#include "gnss/obs_epoch.h"
#include "gnss/vocabulary.h"
#include "plugin/plug_loader.h"
#include "plugin/raw_file_reader.h"
#include "rinex_test_util.h"
#include "runtime/app_vars.h"
#include "runtime/registry.h"
#include "runtime/workers.h"
#include "support/temp_dir.h"
#include "support/written_lines.h"
#include "../plugin/test_plugins.h"

namespace gnss {
namespace {

namespace fs = std::filesystem;
using test_support::FreshDir;
using testing::ExpectMatchesTruth;
using testing::ParseRinex;
using testing::ReadAll;
using testing::TruthEpoch;

std::shared_ptr<PlgGnssQuorvane> MakeConverter(const std::string& id, const std::string& json) {
  const std::string args_id = id;
  // std::any gives its content back only as the exact type put in, so the id goes in as a
  // std::string.
  const std::any args[] = {args_id};
  auto obj = runtime::CreateInstance(PlgGnssQuorvane::kTypeKey, args);
  EXPECT_TRUE(obj.has_value());
  auto plg = std::dynamic_pointer_cast<PlgGnssQuorvane>(runtime::ObjectPtr(*obj));
  EXPECT_NE(plg, nullptr);
  foundation::SuperValue conf = foundation::NewSVObject();
  EXPECT_TRUE(conf.JsonParserFromByte(json).has_value()) << json;
  EXPECT_TRUE(plg->ReloadConf(conf).has_value());
  return plg;
}

// Feeds a file in blocks of 1024 bytes, then the empty end-of-data block.
void Feed(PlgGnssQuorvane& plg, const std::string& path) {
  const std::string bytes = ReadAll(path);
  ASSERT_FALSE(bytes.empty()) << path;
  // Blocks are cut without regard to frames, so the converter has to join frames that span two
  // calls. A file of 2500 bytes goes in as 1024, 1024 and 452.
  for (std::size_t pos = 0; pos < bytes.size(); pos += 1024) {
    const std::string piece = bytes.substr(pos, 1024);
    ASSERT_TRUE(plg.DispatchData("UZ-RAW", {}, plugin::testing::Block(piece), {}).has_value());
  }
  ASSERT_TRUE(plg.DispatchData("UZ-RAW", {}, plugin::MakeByteBlock({}), {}).has_value());
}

std::string Conf(const fs::path& out, int syncflag, const std::string& filter, int interval) {
  return foundation::Sprintf(
      R"({"syncflag": %d, "navisys-filter": %q, "obs-file-fmt": %q, "obs-interval": %d})",
      syncflag, filter, out.string(), interval);
}

struct E2ECase {
  const char* name;
  const char* scenario;  // generated; "multi" is the checked-in file
  int syncflag;
  const char* filter;
  int interval;
};

TEST(PlgGnssQuorvaneTest, GeneratedFilesAgainstTheirTruth) {
  // The multi file runs three times: the two filters show what is dropped and kept, and syncflag 0
  // must give the same result through the pool as 1 gives directly.
  const E2ECase kCases[] = {
      {"damaged multi-system stream, pages joined, sbas filtered", "multi", 1, "GRCEJ", 0},
      {"the same without a filter", "multi", 1, "", 0},
      {"the same queued on the worker pool", "multi", 0, "GRCEJ", 0},
      {"keys: week start, 100.04 s with 100.0 s, 100.06 s, last page missing", "keys", 1,
       "GRCEJ", 0},
      {"120 epochs at a 30 s interval", "interval", 1, "GRCEJ", 30},
      {"600 epochs at 10 Hz on whole tenths", "tenth", 1, "GRCEJ", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = FreshDir(std::string("e2e_") + c.scenario);
    std::string bin = std::string(NRU_TEST_DATA_DIR) + "/hemi_gen/multi.bin";
    std::string truth_path = std::string(NRU_TEST_DATA_DIR) + "/hemi_gen/multi.truth";
    if (std::string(c.scenario) != "multi") {
      bin = testing::Generate(dir, c.scenario);
      truth_path = (dir / (std::string(c.scenario) + ".truth")).string();
    }
    const fs::path out = dir / "out.obs";
    auto plg = MakeConverter(std::string("e2e_") + c.scenario,
                             Conf(out, c.syncflag, c.filter, c.interval));
    Feed(*plg, bin);
    if (c.syncflag == 0) {
      // Runs after every task queued on the converter's group.
      ASSERT_TRUE(runtime::DefaultWorkers().WaitForFuncDone(plg->taskkey_convert(),
                                                            std::chrono::seconds(30), [] {}));
    }
    ExpectMatchesTruth(ReadAll(out), testing::ReadTruth(truth_path), c.interval);
    EXPECT_FALSE(plg->OutputFailed());
  }
}

TEST(PlgGnssQuorvaneTest, SecondEmptyBlockWritesNothingMore) {
  const fs::path dir = FreshDir("second_empty");
  const fs::path out = dir / "out.obs";
  auto plg = MakeConverter("second_empty", Conf(out, 1, "GRCEJ", 0));
  Feed(*plg, std::string(NRU_TEST_DATA_DIR) + "/hemi_gen/multi.bin");
  const std::string once = ReadAll(out);
  ASSERT_FALSE(once.empty());
  // Feed has already sent one end block. A std::any without a value and one more empty block must
  // both be accepted and leave the file byte for byte as it was.
  ASSERT_TRUE(plg->DispatchData("UZ-RAW", {}, std::any(), {}).has_value());
  ASSERT_TRUE(plg->DispatchData("UZ-RAW", {}, plugin::MakeByteBlock({}), {}).has_value());
  EXPECT_EQ(ReadAll(out), once);
}

TEST(PlgGnssQuorvaneTest, NewFileNameStartsAFileWithItsHeader) {
  struct Case {
    const char* name;
    const char* pattern;
    int start_second;  // of the clock's hour 10, for the first epoch
    std::vector<std::pair<std::string, std::size_t>> files;  // name and epochs
  };
  // The epochs are one second apart. Starting 30 s before the hour, 30 of the 120 fall into hour
  // 10 and the other 90 into hour 11.
  const Case kCases[] = {
      {"no placeholder: one file, one header", "out.obs", 0, {{"out.obs", 120}}},
      {"hour placeholder across an hour boundary", "out_#hh#.obs", 3600 - 30,
       {{"out_10.obs", 30}, {"out_11.obs", 90}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = FreshDir("names");
    const std::string bin = testing::Generate(dir, "interval");
    auto plg = MakeConverter("names", Conf(dir / c.pattern, 1, "GRCEJ", 0));
    // Start second 3570 carries over into minutes: counted from 10:00:00 it makes the first epoch
    // 10:59:30.
    const std::uint32_t first_tow = testing::ReadTruth((dir / "interval.truth").string())[0].tow_ms;
    const foundation::Time base =
        foundation::Time::FromCivil(2024, 5, 6, 10, 0, c.start_second, 0, foundation::Zone::Local());
    // The converter reads the clock twice by the time an epoch line is out (for its text and
    // for its file name); from the next reading on, while the epoch's records are written, this
    // clock stands an hour later. A name worked out per write would send the records, and the
    // epoch with them, to the next hour's file.
    struct Readings {
      std::mutex mu;
      std::map<std::uint32_t, int> per_epoch;
    };
    // The callback is stored in the converter and holds its own share of the counters, so they
    // live as long as it may be called.
    auto readings = std::make_shared<Readings>();
    plg->SetOnGetTimeFunc([base, first_tow, readings](const GnssXqObsEpoch& e) {
      std::lock_guard lock(readings->mu);
      // The count is kept per time of week, and k is its value before this reading: 0 and 1 get
      // the true time, 2 and later the shifted one.
      const int k = readings->per_epoch[e.TOW]++;
      // In the second case an epoch 45 s after the first reads 11:00:15, and 12:00:15 from the
      // third reading on, which would open out_12.obs and break the file count below. The
      // difference is unsigned, so first_tow must be the smallest time fed.
      return base.Add(std::chrono::milliseconds(e.TOW - first_tow) +
                      (k >= 2 ? std::chrono::hours(1) : std::chrono::hours(0)));
    });
    Feed(*plg, bin);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) files += entry.path().extension() == ".obs";
    EXPECT_EQ(files, c.files.size());
    for (const auto& [name, epochs] : c.files) {
      SCOPED_TRACE(name);
      const auto f = ParseRinex(ReadAll(dir / name));
      EXPECT_EQ(f.headers_seen, 1);
      EXPECT_EQ(f.epochs.size(), epochs);
      ASSERT_FALSE(f.epochs.empty());
      for (const auto& e : f.epochs) {
        // The count is the number the epoch line announces and the records are those found under
        // it, so a record that went to another file makes them differ.
        EXPECT_EQ(e.records.size(), static_cast<std::size_t>(e.count)) << "an epoch split";
      }
      // The header's first observation is the file's own first epoch.
      const auto& e = f.epochs.front();
      const std::string first_obs = foundation::Sprintf(
          "  %04d    %02d    %02d    %02d    %02d   %02d.0000000     GPS         TIME OF FIRST OBS",
          e.year, e.month, e.day, e.hour, e.minute, static_cast<int>(e.second));
      EXPECT_NE(std::find(f.header.begin(), f.header.end(), first_obs), f.header.end());
    }
  }
}

// Logs joined end to end: the epochs are written as they come, each jump back told once.
TEST(PlgGnssQuorvaneTest, BackwardJumpsAreCountedAndLoggedOnce) {
  test_support::WrittenLines log;
  const fs::path dir = FreshDir("backward");
  const std::string bin = testing::Generate(dir, "interval");
  const std::size_t epochs = testing::ReadTruth((dir / "interval.truth").string()).size();
  const std::string bytes = ReadAll(bin);
  auto plg = MakeConverter("backward", Conf(dir / "out.obs", 1, "GRCEJ", 0));
  // The same bytes twice give one seam, from the last epoch of the first copy to the first of the
  // second, hence one jump and 2 * epochs written.
  for (int copy = 0; copy < 2; ++copy) {
    ASSERT_TRUE(plg->DispatchData("UZ-RAW", {}, plugin::testing::Block(bytes), {}).has_value());
  }
  ASSERT_TRUE(plg->DispatchData("UZ-RAW", {}, plugin::MakeByteBlock({}), {}).has_value());
  const ConversionSummary s = plg->Summary();
  EXPECT_EQ(s.backward_jumps, 1u);
  EXPECT_EQ(s.epochs_written, 2 * epochs);
  EXPECT_EQ(ParseRinex(ReadAll(dir / "out.obs")).epochs.size(), 2 * epochs);
  int told = 0;
  for (const auto& l : log.Records()) {
    told += l.type == "backward" && l.text.find("epoch time goes back") != std::string::npos;
  }
  EXPECT_EQ(told, 1);
}

TEST(PlgGnssQuorvaneTest, OtherFramesAreLoggedAsHex) {
  test_support::WrittenLines log;
  const fs::path dir = FreshDir("other_frames");
  auto plg = MakeConverter("hexlog", Conf(dir / "out.obs", 1, "GRCEJ", 0));
  Feed(*plg, std::string(NRU_TEST_DATA_DIR) + "/hemi_gen/multi.bin");
  int ones = 0;
  int empties = 0;
  for (const auto& l : log.Records()) {
    if (l.type != "hexlog") continue;
    // Calling rfind with position 0 tests for a prefix. The full text is "[1]" and two hex digits
    // for each of 12 + 52 bytes, 3 + 128 = 131 characters, so a shortened dump does not match.
    if (l.text.rfind("[1]2442494E01003400", 0) == 0 && l.text.size() == 3 + 2 * (12 + 52)) ++ones;
    if (l.text == "[99]2442494E6300000000000D0A") ++empties;
  }
  // Without this check two zero counts would pass as equal.
  EXPECT_GT(ones, 0);
  EXPECT_EQ(ones, empties);  // the generator writes them in pairs
}

TEST(PlgGnssQuorvaneTest, UnwritableOutputIsReportedOncePerName) {
  struct Case {
    const char* name;
    std::string fmt;
  };
  const fs::path dir = FreshDir("unwritable");
  const Case kCases[] = {{"missing folder", (dir / "no" / "such" / "out.obs").string()},
                         {"empty name", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test_support::WrittenLines log;
    // The failure counter outlives a single converter, so what this case adds is measured as the
    // difference from its value before.
    const std::int64_t before = RinexOutputFailures();
    auto plg = MakeConverter("unwritable", Conf(c.fmt, 1, "GRCEJ", 0));
    ::testing::internal::CaptureStderr();
    // Feed asserts that each DispatchData succeeds: an output that cannot be opened is reported by
    // other means and does not refuse the data.
    Feed(*plg, std::string(NRU_TEST_DATA_DIR) + "/hemi_gen/multi.bin");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(plg->OutputFailed());
    EXPECT_EQ(RinexOutputFailures(), before + 1);
    // The brackets make even the empty name findable, as "[]"; a search for bare empty text would
    // match at each position.
    const std::string quoted = "[" + c.fmt + "]";
    std::size_t n = 0;
    for (std::size_t p = err.find(quoted); p != std::string::npos; p = err.find(quoted, p + 1)) ++n;
    EXPECT_EQ(n, 1u) << err;
    int logged = 0;
    for (const auto& l : log.Records()) logged += l.text.find(quoted) != std::string::npos;
    EXPECT_EQ(logged, 1);
  }
}

// Queued on the worker pool, the converter may write after the reader has ended: an output
// whose name fills in to the source must still find the source held and leave it whole. The
// conversion is held back until the read is over, as a busy pool would.
TEST(PlgGnssQuorvaneTest, QueuedConversionNeverWritesOverItsSource) {
  const fs::path dir = FreshDir("queued_onto_source");
  const fs::path src = dir / "2024-12-18.bin";  // the day of the sample's epochs
  fs::copy_file(std::string(NRU_TEST_DATA_DIR) + "/sample/sample.bin", src);
  const std::string original = ReadAll(src);
  ASSERT_FALSE(original.empty());
  const std::string conv_id = "queued_onto_source";
  // Loaded through the plugin list, not MakeConverter, so that the reader can reach it by the id
  // in its output setting. For the sample's day the file pattern fills in to the source's own
  // name.
  const auto loaded = plugin::ReloadPlugsJSONStr(foundation::Sprintf(
      R"([{"id":%q,"type":%q,"conf":%s}])", conv_id, PlgGnssQuorvane::kTypeKey,
      Conf(dir / "#yyyy#-#mm#-#dd#.bin", 0, "GRCEJ", 0)));
  ASSERT_TRUE(loaded.err);
  auto plg = std::dynamic_pointer_cast<PlgGnssQuorvane>(plugin::FindPluginByID(conv_id));
  ASSERT_NE(plg, nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This task occupies the converter's group, so conversions queued behind it wait. It holds its
  // own copy of the future; if an ASSERT leaves the test early, the promise is destroyed, which
  // also makes the future ready and frees the group.
  ASSERT_TRUE(runtime::DefaultWorkers().PostTaskFunc(plg->taskkey_convert(), [released] {
    (void)released.wait_for(std::chrono::seconds(60));
  }));

  auto reader = std::dynamic_pointer_cast<plugin::PlgRawFileReader>(
      runtime::ObjectPtr(*plugin::CreatePlgRawFileReaderFunc({})));
  ASSERT_NE(reader, nullptr);
  reader->SetPlugID("queued_onto_source_reader");
  reader->ConfigStartGate(std::make_shared<plugin::ReadStartGate>(true));
  std::promise<void> eof;
  // Set before ReloadConf, since reading goes on from that call without a further start. A promise
  // takes one value, so the end of file may be told only once.
  reader->SetOnFileEof([&eof] { eof.set_value(); });
  ASSERT_TRUE(reader->ReloadConf(*foundation::NewSVFromBuf(foundation::Sprintf(
      R"({"filename":%q,"output":{"id":%q,"topic":"UZ-RAW"}})", src.string(), conv_id))));
  ASSERT_EQ(eof.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The reading task has returned once a task behind it on its group has run.
  ASSERT_TRUE(runtime::DefaultWorkers().WaitForFuncDone(runtime::GroupKey(reader->PlugDNA()),
                                                        std::chrono::seconds(60), [] {}));
  // The read is over and its task has returned; the queued conversion meets its source only now.
  release.set_value();
  ASSERT_TRUE(runtime::DefaultWorkers().WaitForFuncDone(plg->taskkey_convert(),
                                                        std::chrono::seconds(60), [] {}));
  // Compared inside EXPECT_TRUE, a mismatch prints the message and not the bytes of both files.
  EXPECT_TRUE(ReadAll(src) == original) << "the source was written over";
  EXPECT_EQ(plg->Summary().onto_source, std::vector<std::string>{src.string()});
  (void)plg->Close();
  (void)reader->OnObjectNotify({}, runtime::kNotifyRelease, {});
}

TEST(PlgGnssQuorvaneTest, SystemFilter) {
  struct Case {
    const char* filter;
    std::uint8_t sys;
    bool keep;
  };
  // A system is kept if its letter is in the filter, and an empty filter keeps SBAS too. GRCEJ has
  // no S, so there SBAS goes.
  const Case kCases[] = {
      {"GRCEJ", kSysSBAS, false}, {"GRCEJ", kSysGPS, true}, {"GRCEJ", kSysBDS, true},
      {"", kSysSBAS, true},       {"G", kSysGLO, false},    {"S", kSysSBAS, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.filter) + " " + std::to_string(c.sys));
    EXPECT_EQ(NaviSysKept(c.filter, c.sys), c.keep);
  }
}

TEST(PlgGnssQuorvaneTest, ConfigurationAndRelease) {
  const fs::path dir = FreshDir("conf");
  // Registered before the configuration is read, since $$quorvane_test_dir$$ in the file name is
  // replaced from this variable.
  runtime::RegisterFactoryVar("quorvane_test_dir", dir.string());
  auto plg = MakeConverter("confplg", R"({"syncflag": 1, "navisys-filter": "GC",
      "obs-file-fmt": "$$quorvane_test_dir$$/x.obs", "obs-interval": 15, "bd3-enable": 1,
      "bds-sig-wl": " 2I,7I,zz \r\n", "gps-sig-wl": "", "bds-sig-wlX": "1P"})");
  EXPECT_EQ(plg->GetPlugID(), "confplg");
  EXPECT_EQ(plg->taskkey_convert(), "confplg_convert");
  EXPECT_EQ(plg->syncflag(), 1);
  EXPECT_EQ(plg->naviSysFilter(), "GC");
  EXPECT_EQ(plg->obsfilenamefmt(), dir.string() + "/x.obs");
  EXPECT_EQ(plg->obsInterval(), 15);
  EXPECT_EQ(plg->bd3_enable(), 1);
  // From " 2I,7I,zz \r\n" the blanks and the line end are dropped and the unknown zz is left out,
  // while the similar key bds-sig-wlX adds no 1P.
  EXPECT_EQ(plg->SigWl("bds-sig-wl"),
            (std::vector<std::uint8_t>{SigRinexID2SigV(kSysBDS, "2I"),
                                       SigRinexID2SigV(kSysBDS, "7I")}));
  auto bad = plg->OnObjectNotify({}, runtime::kNotifyConfig, std::string("{}"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "非法的JSON配置");
  ASSERT_TRUE(plg->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  auto after = plg->DispatchData("UZ-RAW", {}, plugin::testing::Block("$BIN"), {});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text, "插件已经被释放!");
}

TEST(PlgGnssQuorvaneTest, OutputReadByConvbin) {
  const fs::path dir = FreshDir("convbin");
  const fs::path out = dir / "out.obs";
  auto plg = MakeConverter("convbin", Conf(out, 1, "GRCEJ", 0));
  Feed(*plg, std::string(NRU_TEST_DATA_DIR) + "/hemi_gen/multi.bin");
  const auto truth = testing::ReadTruth(std::string(NRU_TEST_DATA_DIR) + "/hemi_gen/multi.truth");
  const fs::path again = dir / "again.obs";
  // An outside RINEX reader, convbin has to be on the PATH; both of its streams go to a log that
  // is shown if it fails.
  const std::string cmd = "convbin -r rinex -v 3.04 -o " + again.string() + " " + out.string() +
                          " > " + (dir / "convbin.log").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadAll(dir / "convbin.log");
  const auto f = ParseRinex(ReadAll(again));
  // An epoch that convbin could not read would be missing from its copy and lower this count.
  EXPECT_EQ(f.epochs.size(), truth.size()) << ReadAll(dir / "convbin.log");
}

}  // namespace
}  // namespace gnss
