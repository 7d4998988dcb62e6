/*
 * Tests the plug-ins that send log lines to files: one adds a writer to the application's queued
 * logger, the other redirects the process's standard error to a fatal file. The logger and the
 * fatal file belong to the whole process, so a test installs its own logger for a limited scope or
 * closes the fatal file before it ends. Files are written below a temporary directory and read
 * back once their lines are sure to be on disk.
 */
#include "plugin/log_file_plugins.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "entry_test_support.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/plug_loader.h"
#include "runtime/log_writers.h"
#include "runtime/logger.h"
#include "test_plugins.h"
#include "support/written_lines.h"

namespace plugin {
namespace {

using testing::TempDir;

// Dereferences the parse result unchecked, so the text must be valid JSON.
foundation::SuperValue Conf(std::string_view json) { return *foundation::NewSVFromBuf(json); }

// A file that is missing or empty gives an empty string, so a caller's comparison fails with the
// expected text shown. Binary mode keeps line ends as they were written.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Installs a queued logger as the application logger while it lives.
class ScopedSafeLogger {
 public:
  // The logger in force is remembered before the body installs the new one.
  ScopedSafeLogger() : logger_(runtime::SafeLogger::NewSafeLogger(0)), previous_(runtime::Log()) {
    runtime::SetLogger(logger_);
  }
  // The earlier logger goes back first, so that nothing logs through this one once it is closed.
  ~ScopedSafeLogger() {
    runtime::SetLogger(previous_);
    logger_->Close();
  }
  runtime::SafeLogger& operator*() const { return *logger_; }

 private:
  std::shared_ptr<runtime::SafeLogger> logger_;
  std::shared_ptr<runtime::ILogger> previous_;
};

// Units count in steps of 1024: "50M" is 50 * 1024 * 1024 = 52428800. Either letter case may be
// used, and a plain number may be hexadecimal. A text without a number gives 0, even when it
// begins with a unit letter as "many" does.
TEST(LogFilePlugins, MaxFileSizeTexts) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case kCases[] = {{"50M", 52428800}, {"2k", 2048}, {"1048576", 1048576},
                         {"0x100", 256},    {"M", 0},     {"1G", 1073741824},
                         {"many", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LogMaxFileSizeFromText(c.text), c.want);
  }
}

// Each row adds members to a configuration and reads the result off the writer. Without a level
// there is no filter; with a level and no operator the filter is "at least". "<" includes the
// level itself, and the operator's key must be spelled "loglvlOp" exactly.
TEST(LogFilePlugins, LevelFilterAndSizeFromConfiguration) {
  struct Case {
    const char* name;
    const char* extra;  // members beside "filename"
    runtime::LogLevel level;
    runtime::LogOp op;
    std::int64_t max_size;
  };
  const Case kCases[] = {
      {"no level: everything", R"("format":"%M\n")", 0, runtime::kLogOpNone, 0},
      {"CRITICAL is error and above", R"("loglvl":"CRITICAL")", 6, runtime::kLogOpAtLeast, 0},
      {"INFO and below", R"("loglvl":"INFO","loglvlOp":"<")", 4, runtime::kLogOpAtMost, 0},
      {"DEBUG exactly", R"("loglvl":"DEBUG","loglvlOp":"=")", 2, runtime::kLogOpEqual, 0},
      {"lower-case key is not read", R"("loglvl":"WARNING","loglvlop":"=")", 5,
       runtime::kLogOpAtLeast, 0},
      {"unknown level is INFO", R"("loglvl":"LOUD","maxfilesize":"50M")", 4, runtime::kLogOpAtLeast,
       52428800},
  };
  TempDir dir;
  // Declared after the directory and so destroyed before it: the logger is closed while its files'
  // folder still exists.
  ScopedSafeLogger logger;
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PlugLocalFileLogger plug;
    const std::string name = (dir.path() / ("l" + std::to_string(++n) + ".log")).string();
    // The row's members are spliced in as raw JSON after the file name, which %q puts in quotes.
    ASSERT_TRUE(plug.ReloadConf(Conf(foundation::Sprintf(R"({"filename":%q,%s})", name, c.extra))));
    const auto w = plug.Writer();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Level(), c.level);
    EXPECT_EQ(w->Op(), c.op);
    EXPECT_EQ(w->MaxFileSize(), c.max_size);
    // Release must drop the writer in both places: the plug-in forgets it, and the loop below
    // checks that the logger no longer lists it.
    EXPECT_TRUE(plug.OnObjectNotify({}, runtime::kNotifyRelease, {}));
    EXPECT_EQ(plug.Writer(), nullptr);
    for (const auto& kept : (*logger).Writers()) EXPECT_NE(kept, w);
  }
}

TEST(LogFilePlugins, WriterFilesPerTypeWithTimeFieldsFilled) {
  TempDir dir;
  // Lives outside the inner scope, because its file name is asked for after the logger has gone.
  PlugLocalFileLogger plug;
  {
    ScopedSafeLogger logger;
    // Sprintf turns "%%M" into "%M", the form the writer is to receive.
    ASSERT_TRUE(plug.ReloadConf(
        Conf(foundation::Sprintf(R"({"filename":%q,"format":"%%M\n","loglvl":"INFO"})",
                                 (dir.path() / "sub" / "app-#yyyy#.log").string()))));
    // DEBUG lies below the configured INFO, so this line must be missing from the file.
    runtime::Log()->DebugTypef("STATE", "hidden");
    runtime::Log()->InfoTypef("STATE", "shown %d", 1);
  }
  const std::string year = foundation::Sprintf("%d", foundation::Now().Year());
  EXPECT_EQ(plug.FileName(), (dir.path() / "sub" / ("app-" + year + ".log")).string());
  // The log type goes in front of the extension: in the year 2031, "app-2031.log" becomes
  // "app-2031-STATE.log". The inner scope has closed the logger by now, so its queued lines are on
  // disk.
  const std::string state = ReadAll(dir.path() / "sub" / ("app-" + year + "-STATE.log"));
  // The plug-in reports its own new configuration under the same type, so that line stands before
  // the test's.
  EXPECT_EQ(state, "修改日志配置(>= INFO) file:" + plug.FileName() + "\nshown 1\n");
}

// No queued logger is installed here, so the configuration is refused and leaves no writer behind.
TEST(LogFilePlugins, NeedsTheQueuedLogger) {
  test_support::WrittenLines capture;
  PlugLocalFileLogger plug;
  auto st = plug.ReloadConf(Conf(R"({"filename":"/tmp/never.log"})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "utils.Log对象非SafeLogger不能进行该日志的创建");
  EXPECT_EQ(plug.Writer(), nullptr);
}

TEST(LogFilePlugins, OneFatalFileForTheProcess) {
  TempDir dir;
  test_support::WrittenLines capture;
  // The process's fatal-file plug-in is the one the program's list names.
  const std::string pattern = (dir.path() / "log" / "fatal-#yyyy##mm##dd#.log").string();
  const std::string entry = foundation::Sprintf(
      R"([{"id":"fatal-log","type":"core.fatal.log","conf":{"filename":%q}}])", pattern);
  ASSERT_TRUE(ReloadPlugsJSONStr(entry).err);
  const std::string name = ReplacePlaceholderForFileName(pattern);
  EXPECT_EQ(PlugFatalFile::CurrentFileName(), name);
  // Written straight to stderr, past the logger, to show that the stream itself now ends in the
  // file. The flush makes sure that the text has left the C library before the file is read.
  std::fputs("to the fatal file\n", stderr);
  std::fflush(stderr);
  EXPECT_EQ(capture.Count("开启FatalLog:" + name), 1);

  ASSERT_TRUE(ReloadPlugsJSONStr(entry).err);  // the same name again changes nothing
  EXPECT_EQ(capture.Count("开启FatalLog:" + name), 1);

  // A second object is refused while the first one holds the process's file.
  PlugFatalFile second("other");
  auto refused = second.ReloadConf(Conf(R"({"filename":"/tmp/x.log"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "PlugFatalFile插件只能创建一个");

  // An empty file name closes the fatal file, which also ends the redirection for the tests that
  // follow.
  ASSERT_TRUE(
      ReloadPlugsJSONStr(R"([{"id":"fatal-log","type":"core.fatal.log","conf":{"filename":""}}])")
          .err);
  EXPECT_EQ(capture.Count("关闭FatalLog"), 1);
  EXPECT_EQ(PlugFatalFile::CurrentFileName(), "");
  EXPECT_EQ(ReadAll(name), "to the fatal file\n");
}

}  // namespace
}  // namespace plugin
