#include "plugin/program_entry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "entry_test_support.h"
#include "foundation/super_value.h"
#include "plugin/raw_file_reader.h"
#include "runtime/app_vars.h"
#include "runtime/workers.h"

namespace plugin {
namespace {

using testing::BlockSink;
using testing::TempDir;

int Occurrences(std::string_view text, std::string_view piece) {
  int n = 0;
  for (auto pos = text.find(piece); pos != std::string_view::npos;
       pos = text.find(piece, pos + 1)) {
    ++n;
  }
  return n;
}

// The built-in list with the converter's type key swapped for the stand-in receiver, so the
// tests do not depend on which converter the binary carries.
std::string ListWithSink() {
  std::string list(BuiltinPluginList());
  const std::string key = "\"gnss.utils.quorvane\"";
  list.replace(list.find(key), key.size(), "\"" + std::string(BlockSink::kTypeKey) + "\"");
  return list;
}

TEST(BuiltinPluginList, TextAndFilledEntries) {
  const std::string_view list = BuiltinPluginList();
  EXPECT_EQ(list.size(), 983u);
  EXPECT_EQ(Occurrences(list, "\"bds-sig-wlX\""), 3);
  EXPECT_EQ(Occurrences(list, "\"loglvlop\":\">=\""), 1);
  EXPECT_EQ(Occurrences(list, ":$$obs-interval$$,"), 1);

  // A path with a backslash, a double quote and a placeholder of its own goes in once, as it
  // stands, and nothing in it can change the list.
  const std::string src = R"(C:\data\a"b$$obs-file-fmt$$.bin)";
  runtime::AppVarMap().Store("srcfile", foundation::Var(src));
  runtime::AppVarMap().Store("obs-file-fmt", foundation::Var(std::string("out-#yyyy#.obs")));
  runtime::AppVarMap().Store("obs-interval", foundation::Var(std::string("0")));
  auto parsed = foundation::NewSVFromBuf(runtime::ReplacePlaceholderJSON(list, "$$", "$$"));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->IsArray());
  ASSERT_EQ(parsed->Count(), 4);
  const char* kIds[] = {"fatal-log", "applog", "UZRAWFile", "quorvane"};
  const char* kTypes[] = {"core.fatal.log", "core.sflogger.filelogger", "sys.raw.file.reader",
                          "gnss.utils.quorvane"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(parsed->ValueByIndex(i).AsString("id", ""), kIds[i]);
    EXPECT_EQ(parsed->ValueByIndex(i).AsString("type", ""), kTypes[i]);
  }
  EXPECT_EQ(parsed->ValueByIndex(1).ValueByPath("conf").AsString("format", ""),
            "[%D %T] [%L] %M (%S)\r\n");
  EXPECT_EQ(parsed->ValueByIndex(2).ValueByPath("conf").AsString("filename", ""), src);
  const auto conv = parsed->ValueByIndex(3).ValueByPath("conf");
  EXPECT_NE(conv.ValueByName("obs-interval").Kind(), foundation::SVKind::kText);
  EXPECT_EQ(conv.AsInt("obs-interval", -1), 0);
  EXPECT_EQ(conv.AsString("obs-file-fmt", ""), "out-#yyyy#.obs");
}

TEST(ProgramEntry, RunsTheSourceFileThroughTheList) {
  struct Case {
    const char* name;
    const char* file;  // below the test folder
    long size;         // -1: no file
    std::vector<std::size_t> want;
    int exit_code;
  };
  const Case kCases[] = {
      {"5000 bytes", "a5000.bin", 5000, {1024, 1024, 1024, 1024, 904, 0}, 0},
      {"empty file", "empty.bin", 0, {0}, 0},
      {"backslash and quote", R"(we\ird"name.bin)", 100, {100, 0}, 0},
      {"missing file", "missing.bin", -1, {0}, 1},
  };
  TempDir dir;
  const std::string list = ListWithSink();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir.path() / c.file).string();
    if (c.size >= 0) testing::WriteTestFile(file, static_cast<std::size_t>(c.size));
    if (auto sink = std::dynamic_pointer_cast<BlockSink>(FindPluginByID("quorvane"))) sink->Clear();

    const std::vector<std::string> args = {"hemi2rinex", "-srcfile", file, "-obsfile",
                                           (dir.path() / "out.obs").string()};
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunProgramEntry(args, list, {out, err}), c.exit_code);

    EXPECT_NE(out.str().find("加载插件 4\n"), std::string::npos) << out.str();
    auto sink = std::dynamic_pointer_cast<BlockSink>(FindPluginByID("quorvane"));
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->Sizes(), c.want);
    auto reader = std::dynamic_pointer_cast<PlgRawFileReader>(FindPluginByID("UZRAWFile"));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->FileName(), file);
    if (c.exit_code != 0) {
      EXPECT_EQ(err.str().rfind("[" + file + "]读取文件异常:", 0), 0u) << err.str();
    } else {
      EXPECT_EQ(err.str(), "");
    }
  }
}

// Every host starts here: a write past a file-size limit then fails with EFBIG, which the
// writers count and tell, instead of the signal ending the process with its work unsaid.
TEST(ProgramEntry, AFileSizeLimitFailsAWriteInsteadOfEndingTheProcess) {
  std::signal(SIGXFSZ, SIG_DFL);
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunProgramEntry(std::vector<std::string>{"hemi2rinex", "ver"}, ListWithSink(),
                            {out, err}),
            0);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(ProgramEntry, ListThatFailsToLoadEndsWithAnError) {
  TempDir dir;
  const std::string file = (dir.path() / "x.bin").string();
  testing::WriteTestFile(file, 10);
  std::string list = ListWithSink();
  const std::string key = "\"" + std::string(BlockSink::kTypeKey) + "\"";
  list.replace(list.find(key), key.size(), "\"test.entry.unknown\"");

  const std::vector<std::string> args = {"hemi2rinex", "-srcfile", file, "-obsfile",
                                         (dir.path() / "o.obs").string(), "-interval", "5"};
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunProgramEntry(args, list, {out, err}), 1);
  EXPECT_NE(out.str().find("加载插件异常: [test.entry.unknown] is not registed!\n"),
            std::string::npos)
      << out.str();

  // The reader of the list was configured and its read waits at the gate; let it end here so
  // that it is not taken for a later run's read.
  auto reader = std::dynamic_pointer_cast<PlgRawFileReader>(FindPluginByID("UZRAWFile"));
  ASSERT_NE(reader, nullptr);
  DefaultReadStartGate()->Open();
  ASSERT_TRUE(runtime::DefaultWorkers().WaitForFuncDone(runtime::GroupKey(reader->PlugDNA()),
                                                        std::chrono::seconds(30), [] {}));
}

}  // namespace
}  // namespace plugin
