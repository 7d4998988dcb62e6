/*
 * Runs plugin_list_harness with different command lines and compares all it prints with the
 * expected text. It needs a process per case because the file loader takes its option from the
 * arguments of the process it runs in.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace {

// The shell splits args at spaces, so one string can carry several options. Only standard output
// is collected, and an exit status other than 0 fails the test.
std::string RunHarness(const std::string& args) {
  const std::string cmd = std::string(NRU_BIN_DIR) + "/plugin_list_harness " + args;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(::pclose(p), 0);
  }
  return out;
}

TEST(PlgFileLoader, LoadsTheListNamedOnTheCommandLine) {
  const test_support::TempDir tmp("plg-file-loader");
  const std::string dir = tmp.str();
  const std::string list = dir + "/list.json";
  std::ofstream(list) << R"({"list":[{"id":"h1","type":"harness.echo"}]})";
  // A list naming the file loader, given its own file: it would load itself without end.
  const std::string self = dir + "/self.json";
  std::ofstream(self) << R"({"list":[{"id":"h1","type":"harness.echo"},)"
                         R"({"id":"fl2","type":"plg.fileloader"}]})";

  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  // The first number is the count loaded, the second the error code. A missing list file still
  // gives 1 and 0, as the loader itself was created. In the last case h1 lives despite the 503,
  // because it stands before the entry that is refused.
  const Case kCases[] = {
      {"no option", "", "loaded 1 0 []\nh1 absent\nconfigfile []\n"},
      {"option with equals sign", "-config-file=" + list,
       "loaded 1 0 []\nh1 living\nconfigfile [" + list + "]\n"},
      {"other options first, value as next argument", "-srcfile=raw.bin -config-file " + list,
       "loaded 1 0 []\nh1 living\nconfigfile [" + list + "]\n"},
      {"missing file", "-config-file=" + dir + "/none.json",
       "loaded 1 0 []\nh1 absent\nconfigfile [" + dir + "/none.json]\n"},
      {"list that loads itself", "-config-file=" + self,
       "loaded 0 503 [插件列表文件[" + self +
           "]正在加载中, 不能再次加载]\nh1 living\nconfigfile [" + self + "]\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunHarness(c.args), c.want);
  }
  // The files go first, since rmdir removes only an empty folder.
  std::remove(list.c_str());
  std::remove(self.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
