// The whole program on generated raw files: command line in, RINEX file and closing line out,
// checked against the generator's truth by columns.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/time_text.h"
#include "gnss/gnss_time.h"
#include "rinex_test_util.h"
#include "support/temp_dir.h"

namespace gnss {
namespace {

namespace fs = std::filesystem;

struct RunOutcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program in dir with the arguments (no quoting needed for the paths used here).
RunOutcome RunConverter(const fs::path& dir, const std::string& args) {
  const std::string cmd =
      "cd " + dir.string() + " && " + NRU_BIN_DIR + "/hemi2rinex " + args + " > run.out 2> run.err";
  const int status = std::system(cmd.c_str());
  RunOutcome r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testing::ReadAll(dir / "run.out");
  r.err = testing::ReadAll(dir / "run.err");
  return r;
}

std::string LastLine(const std::string& text) {
  if (text.empty()) return "";
  const std::size_t end = text.back() == '\n' ? text.size() - 1 : text.size();
  const std::size_t start = text.rfind('\n', end - 1);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, end - from);
}

std::string GpsText(const testing::TruthEpoch& e) {
  const foundation::Time t = TOW2TimeEx(e.week, e.tow_ms);
  return foundation::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%07d", t.Year(), t.Month(), t.Day(),
                             t.Hour(), t.Minute(), t.Second(), t.Nanosecond() / 100);
}

TEST(Hemi2RinexTest, ConvertsGeneratedFiles) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* source;  // the shipped file, or empty for the generated one
    int interval;
  };
  const Case kCases[] = {
      {"120 epochs at -interval 30", "interval", "", 30},
      {"keyed epochs", "keys", "", 0},
      {"the shipped sample is the generator's", "sample", NRU_TEST_DATA_DIR "/sample/sample.bin",
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = test_support::FreshDir(std::string("prog_") + c.scenario);
    std::string src = testing::Generate(dir, c.scenario);
    if (*c.source != '\0') src = c.source;
    const fs::path out = dir / "out.obs";
    std::string args = "-srcfile " + src + " -obsfile " + out.string();
    if (c.interval > 0) args += " -interval " + std::to_string(c.interval);
    const RunOutcome r = RunConverter(dir, args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    testing::ExpectMatchesTruth(
        testing::ReadAll(out),
        testing::ReadTruth((dir / (std::string(c.scenario) + ".truth")).string()), c.interval);
  }
}

// A rerun, or a file that held something before, gives one header and one copy of the data.
TEST(Hemi2RinexTest, RerunReplacesTheOutput) {
  const fs::path dir = test_support::FreshDir("prog_rerun");
  const std::string src = testing::Generate(dir, "interval");
  const auto truth = testing::ReadTruth((dir / "interval.truth").string());
  const fs::path out = dir / "out.obs";
  std::ofstream(out) << "left over from before\n";
  for (const char* run : {"over an unrelated file", "rerun over its own output"}) {
    SCOPED_TRACE(run);
    const RunOutcome r = RunConverter(dir, "-srcfile " + src + " -obsfile " + out.string());
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string text = testing::ReadAll(out);
    EXPECT_EQ(text.rfind("     3.04", 0), 0u);
    testing::ExpectMatchesTruth(text, truth, 0);
  }
}

// Names are filled from each epoch's GPS time, so files split where the data does. The header
// gives the file's first epoch to the 100 ns and the wall-clock time it was made, in UTC.
TEST(Hemi2RinexTest, FileNamesFollowTheDataTime) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string (*name_of)(const foundation::Time& t);
  };
  const Case kCases[] = {
      {"site, day of year and year", "SITE#doy#0.#yy#o",
       [](const foundation::Time& t) {
         return foundation::Sprintf("SITE%03d0.%02do", t.YearDay(), t.Year() % 100);
       }},
      {"split by the minute", "m#yyyy##mm##dd#_#hh##mi#.obs",
       [](const foundation::Time& t) {
         return foundation::Sprintf("m%04d%02d%02d_%02d%02d.obs", t.Year(), t.Month(), t.Day(),
                                    t.Hour(), t.Minute());
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = test_support::FreshDir("prog_names");
    const std::string src = testing::Generate(dir, "interval");
    const auto truth = testing::ReadTruth((dir / "interval.truth").string());
    std::map<std::string, std::vector<testing::TruthEpoch>> want;
    for (const auto& e : truth) want[c.name_of(TOW2TimeEx(e.week, e.tow_ms))].push_back(e);

    const foundation::Time before = foundation::Now().UTC();
    const RunOutcome r = RunConverter(dir, "-srcfile " + src + " -obsfile " + c.pattern);
    const foundation::Time after = foundation::Now().UTC();
    EXPECT_EQ(r.code, 0) << r.err;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      files += entry.path().extension() != ".bin" && entry.path().extension() != ".truth" &&
               entry.path().filename().string().rfind("run.", 0) != 0;
    }
    EXPECT_EQ(files, want.size());
    for (const auto& [name, epochs] : want) {
      SCOPED_TRACE(name);
      const std::string text = testing::ReadAll(dir / name);
      testing::ExpectMatchesTruth(text, epochs, 0);
      const auto f = testing::ParseRinex(text);
      ASSERT_FALSE(f.epochs.empty());
      const auto& first = f.epochs.front();
      const std::string first_obs = foundation::Sprintf(
          "  %04d    %02d    %02d    %02d    %02d   %010.7f     GPS         TIME OF FIRST OBS",
          first.year, first.month, first.day, first.hour, first.minute, first.second);
      EXPECT_NE(std::find(f.header.begin(), f.header.end(), first_obs), f.header.end());
      ASSERT_GE(f.header.size(), 2u);
      const std::string& pgm = f.header[1];
      ASSERT_EQ(pgm.substr(55), " UTC PGM / RUN BY / DATE");
      const std::string date = pgm.substr(40, 15);
      EXPECT_GE(date, before.Format("20060102 150405"));
      EXPECT_LE(date, after.Format("20060102 150405"));
    }
  }
}

// The closing line on standard output tells scripts what was done.
TEST(Hemi2RinexTest, ResultLine) {
  const fs::path dir = test_support::FreshDir("prog_result");
  const std::string interval = testing::Generate(dir, "interval");
  // Two recordings joined end to end: the second starts back at the first one's start.
  {
    const std::string bytes = testing::ReadAll(interval);
    std::ofstream(dir / "joined.bin", std::ios::binary) << bytes << bytes;
  }
  const auto interval_truth = testing::ReadTruth((dir / "interval.truth").string());
  const auto multi_truth = testing::ReadTruth(NRU_TEST_DATA_DIR "/hemi_gen/multi.truth");
  struct Case {
    const char* name;
    std::string src;
    std::size_t epochs;
    std::string first, last;
    int bad_checksum, cut_short, backward_jumps;
  };
  const Case kCases[] = {
      {"clean series", interval, interval_truth.size(), GpsText(interval_truth.front()),
       GpsText(interval_truth.back()), 0, 0, 0},
      {"joined recordings jump back once", (dir / "joined.bin").string(), 2 * interval_truth.size(),
       GpsText(interval_truth.front()), GpsText(interval_truth.back()), 0, 0, 1},
      // multi.bin drops 19 frames ("frames" line of its truth): 18 damaged copies before good
      // frames (checksum or trailer wrong, or cut so that the next frame's bytes fail the
      // check) and one frame cut short by the end of the data.
      {"damaged frames", NRU_TEST_DATA_DIR "/hemi_gen/multi.bin", multi_truth.size(),
       GpsText(multi_truth.front()), GpsText(multi_truth.back()), 18, 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunOutcome r = RunConverter(dir, "-srcfile " + c.src + " -obsfile out.obs");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(LastLine(r.out),
              foundation::Sprintf("converted epochs=%d files=out.obs first=%s last=%s "
                                  "bad_checksum=%d cut_short=%d backward_jumps=%d",
                                  c.epochs, c.first, c.last, c.bad_checksum, c.cut_short,
                                  c.backward_jumps));
  }
}

// The output stays the same text, byte for byte, whatever is done to make it faster. The
// hashes were taken from the converter's output before its speed work; only the creation date
// of PGM / RUN BY / DATE, which is the wall clock, is blanked before hashing.
TEST(Hemi2RinexTest, OutputIsByteIdenticalToTheRecordedOne) {
  struct Case {
    const char* name;
    const char* scenario;  // generated with `extra`, or empty for `source`
    const char* extra;
    const char* source;
    std::uint64_t fnv1a;
  };
  const Case kCases[] = {
      {"shipped sample", "", "", NRU_TEST_DATA_DIR "/sample/sample.bin", 15867826184724990166ull},
      {"damaged multi-system stream", "", "", NRU_TEST_DATA_DIR "/hemi_gen/multi.bin",
       4982994222462814173ull},
      {"five systems, 2000 epochs past the header cache", "hour", "2000 full", "",
       13601903089870267008ull},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = test_support::FreshDir("prog_hash");
    std::string src = c.source;
    if (*c.scenario != '\0') src = testing::Generate(dir, c.scenario, c.extra);
    const RunOutcome r = RunConverter(dir, "-srcfile " + src + " -obsfile out.obs");
    EXPECT_EQ(r.code, 0) << r.err;
    std::string text = testing::ReadAll(dir / "out.obs");
    const std::size_t pgm = text.find("T42.RINEX.Ver 1.02  T42.RINEX           ");
    ASSERT_NE(pgm, std::string::npos);
    text.replace(pgm + 40, 15, "YYYYMMDD HHMMSS");
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : text) h = (h ^ ch) * 1099511628211ull;
    EXPECT_EQ(h, c.fnv1a) << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace gnss
