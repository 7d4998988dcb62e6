/*
 * Exercises the file and console writers together with the helpers that filter levels and build
 * file names. A record handed to the file writer goes to a queue for its type, and a task writes
 * it to that type's own file, so the tests call Close or wait for the tasks before they read a
 * file. Several tests hold up one type's queue with a blocked task to force drops, and must
 * release it before Close. The others cover rotation, limits on size, open files and queued bytes,
 * and types whose text would be harmful as a path.
 */
#include "runtime/log_writers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_folder.h"
#include "support/open_descriptors.h"
#include "support/temp_dir.h"

namespace runtime {
namespace {

namespace fs = std::filesystem;

// The default for created is evaluated at each call, so a record gets the current time unless a
// test passes its own.
LogRecordPtr Rec(std::string type, std::string msg, LogLevel level = kLevelInfo,
                 foundation::Time created = foundation::Now()) {
  auto r = std::make_shared<LogRecord>();
  r->Level = level;
  r->Created = created;
  r->Typestr = std::move(type);
  r->Msg = std::move(msg);
  return r;
}

// A file that cannot be opened reads as empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogFileTest : public testing::Test {
 protected:
  // The writers make the folder themselves.
  void SetUp() override { dir_ = tmp_.path() / "logs"; }
  std::string Tmpl(const std::string& t) const { return (dir_ / t).string(); }
  // Paths come back relative to dir_ with forward slashes. The iterator throws if dir_ does not
  // exist, so a writer or the test must have created it first.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_).string());
    }
    // Directory order is unspecified, so the names are sorted by byte: "app-STATE.log" comes
    // before "app-plug1.log", and both before "app.log", as "-" sorts below ".".
    std::sort(out.begin(), out.end());
    return out;
  }
  test_support::TempDir tmp_{"nru_logw"};
  fs::path dir_;
};

TEST(LogFilterTest, LevelAndOperation) {
  struct Case {
    const char* name;
    LogOp op;
    std::vector<LogLevel> pass;
  };
  // The filter level is 5 in each case, and pass lists the record levels from 0 to 7 that get
  // through. Both range operations include 5 itself, and an unknown operation lets everything
  // through, as none does.
  const Case cases[] = {
      {"none", kLogOpNone, {0, 1, 2, 3, 4, 5, 6, 7}}, {"equal", kLogOpEqual, {5}},
      {"at least", kLogOpAtLeast, {5, 6, 7}},         {"at most", kLogOpAtMost, {0, 1, 2, 3, 4, 5}},
      {"unknown op", 9, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogLevel> got;
    for (LogLevel l = 0; l < 8; ++l) {
      if (LogLevelPasses(5, c.op, l)) got.push_back(l);
    }
    EXPECT_EQ(got, c.pass);
  }
  EXPECT_EQ(LogOperaStr2LogOp("="), kLogOpEqual);
  // "<" is inclusive, the same as "<=".
  EXPECT_EQ(LogOperaStr2LogOp("<"), kLogOpAtMost);
  EXPECT_EQ(LogOperaStr2LogOp("<="), kLogOpAtMost);
  EXPECT_EQ(LogOperaStr2LogOp(">"), kLogOpAtLeast);
  EXPECT_EQ(LogOperaStr2LogOp(""), kLogOpAtLeast);
}

TEST(LogFileNameTest, TemplateSplitAndTypeReduction) {
  struct Case {
    const char* tmpl;
    const char* name;
    const char* ext;
  };
  // The extension starts at the last dot of the final path component: "log/app.x.log" gives
  // ".log", while the dot in the folder name "log.d" does not count.
  const Case cases[] = {
      {"log/app.log", "log/app", ".log"}, {"log/app", "log/app", ""},
      {"log.d/app", "log.d/app", ""},     {"log/app.x.log", "log/app.x", ".log"},
      {"app-%E.log", "app-%E", ".log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(c.tmpl);
    EXPECT_EQ(w->FileNameFormat(), c.name);
    EXPECT_EQ(w->FileExt(), c.ext);
    w->Close();
  }
  EXPECT_EQ(LogTypeFileName("plug1.A-b_c"), "plug1.A-b_c");
  EXPECT_EQ(LogTypeFileName("../etc/x y"), ".._etc_x_y");
  // Replacement works by byte, not by character: two characters of three UTF-8 bytes each become
  // six underscores. Dots, hyphens and underscores stay, as the first case shows.
  EXPECT_EQ(LogTypeFileName("状态"), "______");
}

TEST_F(LogFileTest, OneFilePerTypeInOrder) {
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("log/app.log"));
  w->SetMsgFormat("%M\n");
  std::map<std::string, std::string> want;
  const char* types[] = {"", "STATE", "plug1"};
  for (int i = 0; i < 300; ++i) {
    const std::string type = types[i % 3];
    const std::string msg = type + "#" + std::to_string(i);
    // Collects the expected text per type in sending order, 100 lines for each of the three, so a
    // lost, swapped or misplaced line changes the comparison.
    want[type] += msg + "\n";
    w->LogWrite(Rec(type, msg));
  }
  // Writing happens in the writer's tasks, so the files are read only after Close.
  w->Close();
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"log/app-STATE.log", "log/app-plug1.log", "log/app.log"}));
  EXPECT_EQ(ReadFile(dir_ / "log/app.log"), want[""]);
  EXPECT_EQ(ReadFile(dir_ / "log/app-STATE.log"), want["STATE"]);
  EXPECT_EQ(ReadFile(dir_ / "log/app-plug1.log"), want["plug1"]);
}

TEST_F(LogFileTest, TypeCannotLeaveTheLogFolder) {
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("log/app.log"));
  w->SetMsgFormat("%M\n");
  w->LogWrite(Rec("../../x", "evil"));
  w->Close();
  // The slashes in the type become underscores, which leaves a single odd file name inside the
  // folder. The dots are harmless there because they are no longer a path component of their own.
  EXPECT_EQ(Files(), std::vector<std::string>{"log/app-.._.._x.log"});
}

// Through the process logger into the files, as the application writes them: each record one
// line of its type's file, every file named inside the log folder whatever the type holds.
TEST(LogFilesTest, PeerTextAndTypesStayOneLineInTheLogFolder) {
  test_support::LogFolder logs;
  for (const auto& h : test_support::HostileTexts()) {
    Log()->InfoTypef("peer", "[%s]", h.raw);
    Log()->WarnTypef(h.raw, "typed %s", h.name);
  }
  // 10,240 characters, far longer than a file name may be, so the type has to be cut before it is
  // used as a name.
  const std::string long_type(10 << 10, 'T');
  const std::vector<std::string> types = {"a/b",         "..",          ".",      "../../x",
                                          "/etc/passwd", "\x1b[2J\r\n", long_type};
  for (const auto& t : types) Log()->InfoTypef(t, "type %d", t.size());
  const auto files = logs.Files();
  // Ends the test if the file is missing, since files.at below would throw.
  ASSERT_TRUE(files.contains("app-peer.log"));
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.find('/'), std::string::npos) << "a file outside the log folder";
    // 255 bytes is the usual limit for one name on Linux file systems.
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(test_support::LogFileFault(bytes), "");
  }
  const std::string& peer = files.at("app-peer.log");
  for (const auto& h : test_support::HostileTexts()) {
    EXPECT_NE(peer.find("[" + h.shown + "]"), std::string::npos) << h.name;
  }
  // The long type is cut to kMaxLogTypeFileName characters, and the prefix and extension are added
  // around that.
  EXPECT_TRUE(files.contains("app-" + std::string(kMaxLogTypeFileName, 'T') + ".log"));
  EXPECT_TRUE(files.contains("app-__.log")) << "the type \"..\" names no folder";

  // A template that makes the type a folder of its own keeps "." and ".." inside too.
  test_support::TempDir dir("nru-logtype");
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter((dir.path() / "log/%P/app.log").string());
  for (const auto& t : types) w->LogWrite(Rec(t, "m"));
  w->Close();
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    const std::string rel = fs::relative(e.path(), dir.path()).string();
    EXPECT_TRUE(rel.starts_with("log")) << rel;
  }
  // The prefix check above would also accept a sibling such as "log-x", so this makes sure the
  // root holds exactly one entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(LogFileTest, TemplateWithoutExtension) {
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("log/app"));
  w->SetMsgFormat("%M\n");
  w->LogWrite(Rec("STATE", "s"));
  w->Close();
  // With no extension to put it before, the type goes at the very end of the name.
  EXPECT_EQ(Files(), std::vector<std::string>{"log/app-STATE"});
}

TEST_F(LogFileTest, EveryOpenRotatesAnExistingFile) {
  fs::create_directories(dir_ / "log");
  std::ofstream(dir_ / "log/app.log") << "old\n";
  std::ofstream(dir_ / "log/app.log.1") << "older\n";
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("log/app.log"));
  w->SetMsgFormat("%M\n");
  w->LogWrite(Rec("", "new"));
  w->Close();
  // The first open moves each existing file up by one number: the old app.log becomes .1 and the
  // old .1 becomes .2, so nothing is overwritten.
  EXPECT_EQ(ReadFile(dir_ / "log/app.log"), "new\n");
  EXPECT_EQ(ReadFile(dir_ / "log/app.log.1"), "old\n");
  EXPECT_EQ(ReadFile(dir_ / "log/app.log.2"), "older\n");
}

TEST_F(LogFileTest, SizeLimitClosesThenRotates) {
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("log/app.log"));
  // Each line is 60 bytes with its newline. After two the file holds 120, which is over 100, so it
  // is closed and the third line opens a new one. The limit is checked after a write, so a file
  // can exceed it by part of a line.
  w->SetMsgFormat("%M\n").ConfigMaxFileSize(100);
  const std::string line1(59, 'a'), line2(59, 'b'), line3(59, 'c');
  for (const auto& l : {line1, line2, line3}) w->LogWrite(Rec("", l));
  w->Close();
  EXPECT_EQ(ReadFile(dir_ / "log/app.log.1"), line1 + "\n" + line2 + "\n");
  EXPECT_EQ(ReadFile(dir_ / "log/app.log"), line3 + "\n");
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(LogFileTest, DateInTemplateStartsANewFileWithTheOldOneFlushed) {
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("log/app-%E.log"));
  // The cache is far larger than the five bytes of "late\n", so the text can reach the disk before
  // Close only if the change of name flushes it.
  w->SetMsgFormat("%M\n").ConfigFileCacheSize(4096);
  const auto zone = foundation::Zone::Local();
  w->LogWrite(
      Rec("", "late", kLevelInfo, foundation::Time::FromCivil(2026, 1, 2, 23, 59, 59, 0, zone)));
  w->LogWrite(
      Rec("", "early", kLevelInfo, foundation::Time::FromCivil(2026, 1, 3, 0, 0, 1, 0, zone)));
  // The first file must be complete before Close, as soon as the name changed.
  std::promise<void> done;
  // Posted under the same empty type as the two records, so it runs after both have been handled;
  // waiting for it replaces a sleep.
  ASSERT_TRUE(w->TaskWorker().PostTaskFunc("", [&] { done.set_value(); }).has_value());
  done.get_future().wait();
  EXPECT_EQ(ReadFile(dir_ / "log/app-20260102.log"), "late\n");
  w->Close();
  EXPECT_EQ(ReadFile(dir_ / "log/app-20260103.log"), "early\n");
}

TEST_F(LogFileTest, LevelFilterAndFormat) {
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("app.log"));
  // Calls can be chained because each setter returns the writer. %P prints the record's type,
  // which is empty here, hence the "()" in the expected text.
  w->SetMsgFormat("[%L] %M (%P)\r\n").SetLvlFilter(kLevelWarn, kLogOpAtLeast);
  w->LogWrite(Rec("", "d", kLevelDebug));
  w->LogWrite(Rec("", "w", kLevelWarn));
  w->LogWrite(Rec("", "e", kLevelErr));
  w->LogWrite(Rec("", "i", kLevelInfo));
  w->Close();
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "[WARN] w ()\r\n[EROR] e ()\r\n");
}

// Many log types (a peer could choose them once): the writer holds a bounded number of files
// open, and a type whose file was closed to make room goes on in the same file.
TEST_F(LogFileTest, OpenFilesAreBoundedAndAClosedTypeGoesOnInItsFile) {
  // Taken before the writer exists, so that descriptors the test process already holds do not
  // count against the bound.
  const int before = test_support::OpenDescriptors();
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("app.log"));
  w->SetMsgFormat("%M\n");
  w->ConfigMaxOpenFiles(8);
  constexpr int kTypes = 300;
  // By the second round most files have been closed to make room, so their types must reopen them
  // and append.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kTypes; ++i) {
      w->LogWrite(Rec("t" + std::to_string(i), "line" + std::to_string(round)));
    }
  }
  // Closing the least recently used file is asked of its own task, so the bound holds once
  // the lines are written and those tasks have run.
  ASSERT_TRUE(w->WaitIdle(std::chrono::seconds(60)));
  EXPECT_EQ(Files().size(), static_cast<std::size_t>(kTypes));
  EXPECT_LE(test_support::OpenDescriptors() - before, 8);
  w->Close();
  EXPECT_EQ(test_support::OpenDescriptors(), before);
  // An ordinary first open would move an existing file to ".1"; a reopen that did so would raise
  // the count above 300.
  ASSERT_EQ(Files().size(), static_cast<std::size_t>(kTypes));  // nothing rotated away
  for (int i = 0; i < kTypes; i += 37) {
    EXPECT_EQ(ReadFile(dir_ / ("app-t" + std::to_string(i) + ".log")), "line0\nline1\n") << i;
  }
}

TEST_F(LogFileTest, FullTypeQueueCountsAndReportsDrops) {
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("app.log"));
  w->SetMsgFormat("%M\n");
  w->TaskWorker().ConfigChannelMaxQueueSize(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Occupies the STATE queue until the gate opens, so its records pile up against the limit of 2.
  // The lambda holds its own copy of the shared future.
  ASSERT_TRUE(w->TaskWorker().PostTaskFunc("STATE", [gate] { gate.wait(); }).has_value());
  testing::internal::CaptureStderr();
  const int sent = 8;
  for (int i = 0; i < sent; ++i) w->LogWrite(Rec("STATE", std::to_string(i)));
  const std::string err = testing::internal::GetCapturedStderr();
  // Must come before Close, because the blocked task cannot finish until the gate opens. Standard
  // error was taken earlier, so it covers only the time of the pile-up.
  release.set_value();
  w->Close();
  const std::string text = ReadFile(dir_ / "app-STATE.log");
  const auto written = std::count(text.begin(), text.end(), '\n');
  EXPECT_GT(w->DroppedCount(), 0);
  // Each record is either written or counted as dropped; none may vanish unnoticed.
  EXPECT_EQ(written + w->DroppedCount(), sent);
  const std::string notice = "日志堆积已经满了, 已忽略日志[1]条";
  ASSERT_NE(err.find(notice), std::string::npos) << err;
  // The search resumes one byte after the first notice: the first drop is reported at once, and
  // later drops in this burst add no second notice.
  EXPECT_EQ(err.find("日志堆积", err.find(notice) + 1), std::string::npos) << err;
}

TEST_F(LogFileTest, QueuedLinesAreBoundedInBytes) {
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("app.log"));
  w->SetMsgFormat("%M\n");
  // All fifty lines, about 800,000 bytes, would fit in the 4 MiB default, so the test sets a bound
  // of 262,144 bytes.
  static_assert(kDefaultLogTypeQueueBytes == 4 << 20);
  constexpr std::int64_t kBound = 256 << 10;
  w->ConfigMaxQueuedBytes(kBound);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(w->TaskWorker().PostTaskFunc("STATE", [gate] { gate.wait(); }).has_value());
  testing::internal::CaptureStderr();
  // Forty lines of the stalled type are more than its bound holds; the ten of the other type
  // fit in theirs even if none were written meanwhile.
  const int sent = 50;
  std::int64_t most_queued = 0;
  for (int i = 0; i < sent; ++i) {
    // Every fifth record goes to OTHER, giving 10 lines there and 40 for STATE. That is about
    // 640,000 bytes for STATE against its bound, and about 160,000 for OTHER.
    w->LogWrite(Rec(i % 5 ? "STATE" : "OTHER", std::to_string(i) + std::string(16'000, 'x')));
    most_queued = std::max(most_queued, w->QueuedBytes("STATE"));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  release.set_value();
  w->Close();
  EXPECT_LE(most_queued, kBound);
  // A line is refused only when the space left is smaller than the line, about 16,000 bytes, so
  // the peak must be above 262,144 - 20,000 = 242,144.
  EXPECT_GT(most_queued, kBound - 20'000) << "the bound is used, not a smaller one";
  // The bound is per type: a stalled type does not cost the others their lines.
  const auto lines = [&](const char* file) {
    const std::string text = ReadFile(dir_ / file);
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(lines("app-OTHER.log"), sent / 5);
  EXPECT_GT(w->DroppedCount(), 0);
  // OTHER lost nothing, as checked above, so all drops belong to STATE and must add up with its
  // written lines to 40.
  EXPECT_EQ(lines("app-STATE.log") + w->DroppedCount(), sent - sent / 5);
  EXPECT_NE(err.find("日志堆积已经满了"), std::string::npos) << err;
}

TEST_F(LogFileTest, UnopenableFileIsReportedAndTheNextRecordTriesAgain) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "x";  // a file where the folder should be
  auto w = LoggerTypeFileWriter::NewLoggerTypeFileWriter(Tmpl("blocker/app.log"));
  w->SetMsgFormat("%M\n");
  testing::internal::CaptureStderr();
  // Every line fails (as at a full disk): the errors are reported once, not once a line.
  for (int i = 0; i < 1000; ++i) w->LogWrite(Rec(i % 2 ? "A" : "", "lost"));
  // The failures happen in the writer's tasks, so Close has to finish before the captured text is
  // taken.
  w->Close();
  const std::string err = testing::internal::GetCapturedStderr();
  // The report names the template path without its extension, and nothing may be printed ahead of
  // it.
  EXPECT_EQ(err.rfind("FileLogWriter(\"" + Tmpl("blocker/app") + "\"): ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(ConsoleWriterTest, FilterAndFormat) {
  auto w = LoggerConsoleWriter::NewLoggerConsoleWriter();
  w->SetMsgFormat("[%L] %M\r\n").SetLvlFilter(kLevelWarn, kLogOpEqual);
  testing::internal::CaptureStdout();
  for (LogLevel l : {kLevelInfo, kLevelWarn, kLevelErr}) w->LogWrite(Rec("", "m", l));
  // Read without closing the writer, so the console writer must have put the line out by the time
  // LogWrite returns. Of the three levels only the equal one passes.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARN] m\r\n");
}

}  // namespace
}  // namespace runtime
