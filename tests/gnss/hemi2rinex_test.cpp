// The whole program on generated raw files: command line in, RINEX file out, checked against
// the generator's truth by columns.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "rinex_test_util.h"

namespace gnss {
namespace {

namespace fs = std::filesystem;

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
    const fs::path dir = testing::ScratchDir(std::string("prog_") + c.scenario);
    std::string src = testing::Generate(dir, c.scenario);
    if (*c.source != '\0') src = c.source;
    const fs::path out = dir / "out.obs";
    std::string cmd = std::string(NRU_BIN_DIR) + "/hemi2rinex -srcfile " + src + " -obsfile " +
                      out.string();
    if (c.interval > 0) cmd += " -interval " + std::to_string(c.interval);
    cmd += " > " + (dir / "run.log").string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << testing::ReadAll(dir / "run.log");
    testing::ExpectMatchesTruth(
        testing::ReadAll(out),
        testing::ReadTruth((dir / (std::string(c.scenario) + ".truth")).string()), c.interval);
  }
}

}  // namespace
}  // namespace gnss
