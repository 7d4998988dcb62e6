/*
 * Checks how an XML log configuration becomes writers on a logger, and what happens when the file
 * is partly or wholly unusable. The fixture puts the XML into a temporary folder, the loader reads
 * it into a logger, and the resulting writers are flattened to text so that a case can state its
 * result as a list of strings. Trouble with a single filter is looked for on captured standard
 * error, while a file that cannot be loaded at all must give an error value. One test replaces the
 * process-wide logger and has to put the earlier one back, and the last one follows real records
 * to standard output.
 */
#include "runtime/log_config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace runtime {
namespace {

namespace fs = std::filesystem;

// One line per writer: its kind, settings and filter.
std::string Describe(const std::shared_ptr<ILogWriter>& w) {
  if (auto c = std::dynamic_pointer_cast<LoggerConsoleWriter>(w)) {
    // %q quotes the format and escapes its control characters, so a line end shows in the expected
    // strings as a visible \r\n and a tab as \t.
    return foundation::Sprintf("console %q %d/%d", c->Format(), c->Level(), c->Op());
  }
  if (auto f = std::dynamic_pointer_cast<LoggerTypeFileWriter>(w)) {
    return foundation::Sprintf("file %s%s %q %d/%d max=%d cache=%d", f->FileNameFormat(),
                               f->FileExt(), f->Format(), f->Level(), f->Op(), f->MaxFileSize(),
                               f->CacheSize());
  }
  return "other";
}

// Keeps the order of Writers(), so comparing the result also checks that filters become writers in
// file order.
std::vector<std::string> DescribeAll(SafeLogger& logger) {
  std::vector<std::string> out;
  for (const auto& w : logger.Writers()) out.push_back(Describe(w));
  return out;
}

class LogConfigTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    // Binary mode keeps \r\n in the XML as written, and the temporary stream closes at the end of
    // the statement, so the file is complete before a test loads it.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  test_support::TempDir tmp_{"nru_logc"};
  fs::path dir_;
};

// The suffix, in either case, multiplies by powers of the base 1024: "3k" is 3 * 1024 = 3072 and
// "50M" is 50 * 1024 * 1024 = 52428800. A fraction, a two-letter suffix, or a suffix without
// digits before it gives no value.
TEST(StrToNumSuffixTest, SizeTexts) {
  struct Case {
    const char* text;
    std::int64_t want;
    bool ok;
  };
  const Case cases[] = {
      {"50M", 50LL << 20, true},
      {"50m", 50LL << 20, true},
      {"3k", 3072, true},
      {"2G", 2LL << 30, true},
      {"2g", 2LL << 30, true},
      {"50", 50, true},
      {"7", 7, true},
      {"1.5M", 0, false},
      {"10KB", 0, false},
      {"K", 0, false},
      {"", 0, false},
      {"M1", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = strToNumSuffix(c.text, 1024);
    EXPECT_EQ(got.has_value(), c.ok);
    // A refused text has 0 in the want column, which value_or matches; the check before it is what
    // tells a refusal from a real zero.
    EXPECT_EQ(got.value_or(0), c.want);
  }
}

TEST_F(LogConfigTest, FiltersBecomeWriters) {
  struct Case {
    const char* name;
    std::string xml;
    std::vector<std::string> writers;
    std::vector<std::string> errors;  // each must appear on standard error
  };
  // The format a filter gets when it sets none, already in the quoted form that Describe prints.
  const std::string d = "\"[%d %t] [%L] %M (%s)\\r\\n\"";
  // The pair at the end of each writer text is level/operation: WARNING without a levelmatch is
  // 5/2, EQ gives operation 1 and LT gives 3. A custom format is trimmed and then gets \r\n
  // appended, so " \r\n%L\t%M \n" ends as "%L\t%M\r\n". The malformed cachesize "1.5M" leaves the
  // cache at 0 without a message.
  const std::vector<Case> cases = {
      {"console at WARNING, no levelmatch",
       "<logging><filter enabled=\"true\"><tag>stdout</tag><type>console</type>"
       "<level>WARNING</level></filter></logging>",
       {"console " + d + " 5/2"},
       {}},
      {"levelmatch EQ and LT, format trimmed of blanks and line ends but not tabs",
       "<x><filter><type>console</type><level>ERROR</level><levelmatch>EQ</levelmatch>"
       "<property name=\"format\"> \r\n%L\t%M \n</property></filter>"
       "<filter><type>console</type><level>DEBUG</level><levelmatch>LT</levelmatch></filter></x>",
       {"console \"%L\\t%M\\r\\n\" 6/1", "console " + d + " 2/3"},
       {}},
      {"enabled false is off, FALSE is on",
       "<x><filter enabled=\"false\"><type>console</type><level>INFO</level></filter>"
       "<filter enabled=\"FALSE\"><type>console</type><level>CRITICAL</level></filter></x>",
       {"console " + d + " 6/2"},
       {}},
      {"file filter with sizes",
       "<x><filter><type>file</type><level>FINEST</level>"
       "<property name=\"filename\"> log/app.log </property>"
       "<property name=\"maxsize\">50M</property><property name=\"cachesize\">1.5M</property>"
       "</filter></x>",
       {"file log/app.log " + d + " 0/2 max=52428800 cache=0"},
       {}},
      {"level with blanks loads at INFO with a message",
       "<x><filter><type>console</type><level> DEBUG </level></filter></x>",
       {"console " + d + " 4/2"},
       {"LoadConfiguration: Error: Required child <level> for filter has unknown value in "
        "@:  DEBUG \n"}},
      {"file filter without file name is skipped",
       "<x><filter><type>file</type><level>INFO</level></filter>"
       "<filter><type>console</type><level>INFO</level></filter></x>",
       {"console " + d + " 4/2"},
       {"LoadConfiguration: Error: Required property \"filename\" for file filter missing in "
        "@\n"}},
      {"unknown type is skipped, unknown properties are ignored",
       "<x><filter><type>socket</type><level>INFO</level></filter>"
       "<filter><type>console</type><level>INFO</level><property name=\"color\">1</property>"
       "</filter><filter><type>file</type><level>INFO</level>"
       "<property name=\"filename\">a.log</property><property name=\"rotate\">1</property>"
       "</filter></x>",
       {"console " + d + " 4/2", "file a.log " + d + " 4/2 max=0 cache=0"},
       {"LoadConfiguration: Error: Could not load XML configuration in @: unknown filter type "
        "\"socket\"\n",
        "LoadConfiguration: Warning: Unknown property \"color\" for console filter in @\n",
        "LoadConfiguration: Warning: Unknown property \"rotate\" for file filter in @\n"}},
      {"two console filters",
       "<x><filter><type>console</type><level>INFO</level></filter>"
       "<filter><type>console</type><level>INFO</level></filter><other/></x>",
       {"console " + d + " 4/2", "console " + d + " 4/2"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("log.xml", c.xml);
    auto logger = SafeLogger::NewSafeLogger(16);
    testing::internal::CaptureStderr();
    const auto st = SafeLoggerLoadXmlConfiguration(*logger, path);
    const std::string err = testing::internal::GetCapturedStderr();
    // Loading succeeds in every case here, even where a filter is skipped or a level is unknown:
    // such trouble is only reported, and the remaining filters still load.
    EXPECT_TRUE(st.has_value());
    EXPECT_EQ(DescribeAll(*logger), c.writers);
    // Taken by value because the text is edited: its "@" stands for the path, known only at run
    // time. Every expected error needs an "@", since replace throws when find returns npos.
    for (std::string want : c.errors) {
      want.replace(want.find('@'), 1, path);
      EXPECT_NE(err.find(want), std::string::npos) << err;
    }
    if (c.errors.empty()) {
      // A case without expected errors demands complete silence, so an extra warning fails it too.
      EXPECT_EQ(err, "");
    }
    logger->Close();
  }
}

TEST_F(LogConfigTest, UnloadableFileGivesItsError) {
  const std::string bad = Write("bad.xml", "<x><filter>");
  const std::string missing = (dir_ / "none.xml").string();
  struct Case {
    const char* name;
    std::string path;
    std::string prefix;
  };
  const Case cases[] = {
      {"missing", missing,
       "LoadConfiguration: Error: Could not open \"" + missing + "\" for reading: "},
      {"not XML", bad,
       "LoadConfiguration: Error: Could not parse XML configuration in \"" + bad + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = SafeLogger::NewSafeLogger(16);
    const auto st = SafeLoggerLoadXmlConfiguration(*logger, c.path);
    // Stops the test here if loading succeeded, because the lines below read st.error().
    ASSERT_FALSE(st.has_value());
    // rfind with position 0 matches only at the start. The rest of the text, the reason for the
    // failure, is left open.
    EXPECT_EQ(st.error().text.rfind(c.prefix, 0), 0u) << st.error().text;
    EXPECT_EQ(st.error().text.back(), '\n');
    EXPECT_TRUE(logger->Writers().empty());
    logger->Close();
  }
}

TEST_F(LogConfigTest, AppLoggerLooksInTheProgramFolderFirst) {
  const std::string console_p =
      "<x><filter><type>console</type><level>INFO</level>"
      "<property name=\"format\">P %M</property></filter></x>";
  const std::string console_w =
      "<x><filter><type>console</type><level>INFO</level>"
      "<property name=\"format\">W %M</property></filter></x>";
  struct Case {
    const char* name;
    std::string program_xml;  // empty: no file
    std::string working_xml;
    std::vector<std::string> writers;
    std::string error;
  };
  // The fallback writer when no configuration loads: level 0 with operation 0, and a format that
  // differs from the default of an XML console filter, so the two cannot be confused.
  const std::string app = "console \"[%D %T] [%L] %M (%s)\\r\\n\" 0/0";
  const std::vector<Case> cases = {
      {"both", console_p, console_w, {"console \"P %M\\r\\n\" 4/2"}, ""},
      {"working folder only", "", console_w, {"console \"W %M\\r\\n\" 4/2"}, ""},
      {"none", "", "", {app}, ""},
      {"broken file falls back to the console",
       "<x",
       "",
       {app},
       "LoadConfiguration: Error: Could not parse XML configuration in"},
  };
  // Creating an app logger also installs it as the process logger, so the current one is kept to
  // be restored after each case.
  const auto before = Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from empty folders; otherwise a log.xml left by the case before would be
    // found again.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "prog");
    fs::create_directories(dir_ / "work");
    if (!c.program_xml.empty()) Write("prog/log.xml", c.program_xml);
    if (!c.working_xml.empty()) Write("work/log.xml", c.working_xml);
    testing::internal::CaptureStderr();
    auto logger = CreateAppLoggerAt((dir_ / "prog").string(), (dir_ / "work").string());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Log(), logger);
    EXPECT_EQ(DescribeAll(*logger), c.writers);
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    // Restored before Close, so that Log() does not go on returning a closed logger to later
    // tests.
    SetLogger(before);
    logger->Close();
  }
}

// A console filter at WARNING lets WARN, EROR and level 7 through, in the log.xml line format.
TEST_F(LogConfigTest, ConsoleFilterOutput) {
  const std::string path =
      Write("log.xml",
            "<x><filter><type>console</type><level>WARNING</level></filter>"
            "<filter><type>console</type><level>ERROR</level><levelmatch>EQ</levelmatch>"
            "<property name=\"format\">again %M</property></filter></x>");
  auto logger = SafeLogger::NewSafeLogger(16);
  ASSERT_TRUE(SafeLoggerLoadXmlConfiguration(*logger, path).has_value());
  testing::internal::CaptureStdout();
  logger->Info("info");
  logger->Warn("warn");
  logger->Errf("err");
  logger->Logf(7, "seven");
  // Closed while standard output is still captured, so anything written during Close is part of
  // the text examined below.
  logger->Close();
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  // Splits at \r\n and steps over both characters. Text left without a line end fails the test
  // instead of being dropped.
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t end = out.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << out;
    lines.push_back(out.substr(pos, end - pos));
    pos = end + 2;
  }
  // The info record passes neither filter, warn and level 7 pass only the first, and err passes
  // both: 1 + 2 + 1 = 4 lines.
  ASSERT_EQ(lines.size(), 4u) << out;
  // "[yy-mm-dd hh:mm] [WARN] warn (function:line)"
  EXPECT_EQ(lines[0][0], '[');
  // "[yy-mm-dd" fills positions 0 to 8, the blank is at 9 and "hh:mm" takes 10 to 14, so the fixed
  // text compared below starts with the "]" at 15.
  EXPECT_EQ(lines[0][9], ' ');
  EXPECT_EQ(lines[0].substr(15, 15), "] [WARN] warn (");
  EXPECT_EQ(lines[1].substr(15, 14), "] [EROR] err (");
  EXPECT_EQ(lines[2], "again err");
  EXPECT_EQ(lines[3].substr(15, 18), "] [LogLV7] seven (");
}

}  // namespace
}  // namespace runtime
