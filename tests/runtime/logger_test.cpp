/*
 * These tests pin down how a log record becomes text, how level names map to numbers, and how the
 * queued logger and the descriptor-based fallback logger treat messages. Most queue tests take one
 * path: attach a shared writer, log from the test thread, call Close so that the queue is handed
 * over, then compare what the writer kept. Delivery happens on another thread, so a check made
 * before Close needs a handshake with a writer. Expected log sources are built from __LINE__,
 * which ties some calls to the exact line they stand on.
 */
#include "runtime/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/secret_mask.h"
#include "runtime/log_writers.h"
#include "support/local_zone.h"
#include "support/log_folder.h"
#include "support/temp_dir.h"

namespace runtime {
namespace {

using ZoneGuard = test_support::ScopedLocalZone;

// Keeps every record it is handed; counts closes.
class CaptureWriter : public ILogWriter {
 public:
  // Runs off the test thread, so the lock is needed wherever a test looks at the writer while the
  // logger is still live. Tests that read records or closes directly do so after Close has
  // returned.
  void LogWrite(const LogRecordPtr& rec) override {
    std::lock_guard lk(mu);
    records.push_back(rec);
  }
  void Close() override {
    std::lock_guard lk(mu);
    ++closes;
  }
  // Copies the texts out under the lock, so a caller can poll or compare them while records are
  // still arriving.
  std::vector<std::string> Messages() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r->Msg);
    return out;
  }
  std::mutex mu;
  std::vector<LogRecordPtr> records;
  int closes = 0;
};

TEST(FormatLogRecordTest, GoldenLines) {
  // The guard has to come before Created is built, because Zone::Local() is read there. In POSIX
  // notation CST-8 means a zone named CST lying eight hours east of UTC, and that name shows up in
  // the expected %T output.
  ZoneGuard zone("CST-8");
  LogRecord rec;
  rec.Level = kLevelWarn;
  rec.Created = foundation::Time::FromCivil(2026, 1, 2, 9, 5, 3, 0, foundation::Zone::Local());
  rec.Source = "gnss/reader.Read:42";
  rec.Typestr = "STATE";
  rec.Msg = "disk low";
  struct Case {
    const char* name;
    const char* format;
    std::string want;
  };
  // Capital and small codes differ: %T gives seconds and the zone where %t stops at minutes, and
  // %s drops the path that %S keeps, so gnss/reader.Read:42 becomes reader.Read:42. A percent sign
  // takes the following character with it, known or not.
  const Case cases[] = {
      {"console line", "[%D %T] [%L] %M (%s)\r\n",
       "[2026-01-02 09:05:03 CST] [WARN] disk low (reader.Read:42)\r\n"},
      {"file line", "[%D %T] [%L] %M (%S)\r\n",
       "[2026-01-02 09:05:03 CST] [WARN] disk low (gnss/reader.Read:42)\r\n"},
      {"config default line", "[%d %t] [%L] %M (%s)\r\n",
       "[26-01-02 09:05] [WARN] disk low (reader.Read:42)\r\n"},
      {"long date without separators", "%E", "20260102"},
      {"full year without separators", "%e", "20260102"},
      {"log type", "app-%P", "app-STATE"},
      {"double percent swallows the next letter too", "a%%bc", "ac"},
      {"trailing percent", "a%", "a"},
      {"unknown code swallows its letter", "a%xb", "ab"},
      {"blank after double percent is a code", "100%% sure", "100sure"},
      {"no codes", "plain", "plain"},
      {"leading code", "%L", "WARN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLogRecord(c.format, &rec), c.want);
  }
  // An empty format and a null record both give an empty string, so a caller needs no check of its
  // own before formatting.
  EXPECT_EQ(FormatLogRecord("", &rec), "");
  EXPECT_EQ(FormatLogRecord("%M", nullptr), "");
}

TEST(FormatLogRecordTest, ShortSourceWithoutSlashIsWhole) {
  LogRecord rec;
  // Only a slash marks where the short form begins; the colons in a qualified function name are
  // not separators.
  rec.Source = "runtime::Run:7";
  EXPECT_EQ(FormatLogRecord("%s", &rec), "runtime::Run:7");
}

TEST(LogLevelTest, NamesAndWords) {
  // The position in the list is the level. Level 7 has no short name of its own and shows its
  // number instead.
  const std::vector<std::string> names = {"LV0",  "LV1",  "DEBG", "TRAC",
                                          "INFO", "WARN", "EROR", "LogLV7"};
  for (LogLevel l = 0; l < 8; ++l) EXPECT_EQ(LogLvlStr(l), names[static_cast<size_t>(l)]);
  struct Case {
    const char* word;
    LogLevel want;
  };
  // Words match exactly, by case and without trimming, and whatever does not match becomes 4, the
  // INFO level. The short name WARN is such a word, so feeding the output of LogLvlStr back in
  // does not restore the level: 5 gives WARN, which reads back as 4.
  const Case cases[] = {{"FINEST", 0},  {"FINE", 1},    {"DEBUG", 2}, {"TRACE", 3},
                        {"INFO", 4},    {"WARNING", 5}, {"ERROR", 6}, {"CRITICAL", 6},
                        {" DEBUG ", 4}, {"debug", 4},   {"", 4},      {"WARN", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(LogLvlStr2Lvl(c.word), c.want);
  }
}

TEST(SafeLoggerTest, MessagesLevelsAndTypes) {
  auto logger = SafeLogger::NewSafeLogger(1024);
  auto w = std::make_shared<CaptureWriter>();
  logger->AddWriter(w);
  // With no arguments the format is taken as plain text, so both percent signs survive in the
  // record.
  logger->Infof("a%%b");
  logger->Infof("x=%d", 5);
  logger->Info("a", "b");
  // A blank goes between two neighbouring operands only when neither is a string. So 1 and 2 give
  // "1 2", while "n=", 1, 2, "!" gives "n=1 2!" with its single blank between the numbers.
  logger->Info(1, 2);
  logger->Info("n=", 1, 2, "!");
  logger->Debugf("d");
  logger->Warn("w");
  logger->Errf("e%s", "!");
  logger->WarnTypef("STATE", "t%d", 1);
  logger->LogTypef("plug1", 7, "seven");
  logger->Logf(0, "zero");
  const std::uint8_t bytes[] = {1, 2, 3};
  logger->LogMsgRaw("raw", bytes, "r%d", 9);
  logger->Close();

  struct Want {
    std::string msg;
    LogLevel level;
    std::string type;
  };
  const std::vector<Want> want = {
      {"a%%b", 4, ""},    {"x=5", 4, ""},        {"ab", 4, ""},   {"1 2", 4, ""},
      {"n=1 2!", 4, ""},  {"d", 2, ""},          {"w", 5, ""},    {"e!", 6, ""},
      {"t1", 5, "STATE"}, {"seven", 7, "plug1"}, {"zero", 0, ""}, {"r9", 4, "raw"},
  };
  // The count is asserted first because the loop indexes both lists; a missing record would
  // otherwise be read past the end.
  ASSERT_EQ(w->records.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].msg);
    EXPECT_EQ(w->records[i]->Msg, want[i].msg);
    EXPECT_EQ(w->records[i]->Level, want[i].level);
    EXPECT_EQ(w->records[i]->Typestr, want[i].type);
  }
  EXPECT_EQ(w->records.back()->Buf, (std::vector<std::uint8_t>{1, 2, 3}));
  // The raw form records no calling place, unlike the other calls, and carries its bytes in Buf at
  // level 4.
  EXPECT_EQ(w->records.back()->Source, "");
}

TEST(SafeLoggerTest, SourceIsTheCallingFunctionAndLine) {
  auto logger = SafeLogger::NewSafeLogger(0);
  auto w = std::make_shared<CaptureWriter>();
  logger->AddWriter(w);
  // The logging call must stay on the very next line. Anything placed between the two, even a
  // comment, makes the expected number wrong.
  const int line = __LINE__ + 1;
  logger->InfoTypef("STATE", "here");
  logger->Close();
  ASSERT_EQ(w->records.size(), 1u);
  const std::string want_tail = ":" + std::to_string(line);
  const std::string& src = w->records[0]->Source;
  // The function is searched for rather than compared whole, since compilers spell a function's
  // full name differently. Only the line number at the end and the absence of blanks are fixed.
  EXPECT_NE(src.find("SourceIsTheCallingFunctionAndLine"), std::string::npos) << src;
  EXPECT_EQ(src.substr(src.size() - want_tail.size()), want_tail);
  EXPECT_EQ(src.find(' '), std::string::npos) << src;
}

// Close hands every queued record to every writer, in order, then closes each writer once;
// records logged afterwards reach nobody.
TEST(SafeLoggerTest, CloseFlushesEveryQueuedRecord) {
  // The capacity lies well above the 200 records sent, so none can be dropped however slowly the
  // queue is emptied, and the lists can be compared exactly.
  auto logger = SafeLogger::NewSafeLogger(1024);
  auto a = std::make_shared<CaptureWriter>();
  auto b = std::make_shared<CaptureWriter>();
  std::vector<std::string> sent;
  logger->AddWriter(a);
  logger->AddWriter(b);
  for (int i = 0; i < 200; ++i) {
    sent.push_back(std::to_string(i));
    logger->Infof("%d", i);
  }
  logger->Close();
  EXPECT_EQ(a->Messages(), sent);
  EXPECT_EQ(b->Messages(), sent);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  logger->Info("late");
  // A second Close must be harmless: the writers' close count stays at 1.
  logger->Close();
  EXPECT_EQ(a->Messages().size(), sent.size());
  EXPECT_EQ(a->closes, 1);
}

TEST(SafeLoggerTest, WithoutWritersRecordsAreDiscarded) {
  auto logger = SafeLogger::NewSafeLogger(4);
  for (int i = 0; i < 3; ++i) logger->Info("x");
  logger->Close();
  // Records without a writer are taken off the queue rather than kept for one that might be added
  // later.
  EXPECT_EQ(logger->Pending(), 0u);
}

TEST(SafeLoggerTest, RemovedWriterGetsNoFurtherRecords) {
  auto logger = SafeLogger::NewSafeLogger(0);
  auto a = std::make_shared<CaptureWriter>();
  auto b = std::make_shared<CaptureWriter>();
  logger->AddWriter(a);
  logger->AddWriter(b);
  logger->Info("both");
  // Wait until the first record has been handed over before removing.
  while (b->Messages().empty()) std::this_thread::yield();
  // The wait above watches b, which was added after a, so the test relies on writers being served
  // in the order they were added: once b holds the record, a has it too.
  logger->RemoveWriter(a);
  logger->Info("b only");
  logger->Close();
  EXPECT_EQ(a->Messages(), std::vector<std::string>{"both"});
  EXPECT_EQ(b->Messages(), (std::vector<std::string>{"both", "b only"}));
  // Removing a writer does not close it, and the logger's Close reaches only writers still
  // attached. Closing a removed writer is left to its owner.
  EXPECT_EQ(a->closes, 0);
}

// A writer that stops inside LogWrite until released, so records pile up in the queue.
class BlockingWriter : public ILogWriter {
 public:
  // Waiting on the condition variable gives up the mutex, which lets WaitEntered and Release in
  // while the logger is held here. As released stays true once set, later records pass straight
  // through.
  void LogWrite(const LogRecordPtr&) override {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [this] { return released; });
  }
  void Close() override {}
  void WaitEntered() {
    std::unique_lock lk(mu);
    // Testing the counter rather than waiting for a bare signal covers a record that arrived
    // before the test got here.
    cv.wait(lk, [this] { return entered > 0; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    // Both directions share one condition variable, so all waiters are woken and each checks its
    // own predicate.
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
};

TEST(SafeLoggerTest, FullQueueDropsWithOneNotice) {
  auto logger = SafeLogger::NewSafeLogger(2);
  auto block = std::make_shared<BlockingWriter>();
  auto w = std::make_shared<CaptureWriter>();
  logger->AddWriter(block);
  logger->AddWriter(w);
  logger->Info("0");
  // Record "0" must have left the queue and be held by the writer before the queue is filled.
  // Otherwise it could still take one of the two places, and "2" would be dropped instead of
  // waiting.
  block->WaitEntered();
  testing::internal::CaptureStderr();
  logger->Info("1");
  logger->Info("2");
  EXPECT_EQ(logger->Pending(), 2u);
  logger->Info("dropped 1");
  logger->Info("dropped 2");
  logger->Info("dropped 3");
  const std::string err = testing::internal::GetCapturedStderr();
  // Release has to come before Close, because Close waits for the queue to be delivered and the
  // blocked writer would hold it up for good.
  block->Release();
  logger->Close();
  EXPECT_EQ(w->Messages(), (std::vector<std::string>{"0", "1", "2"}));
  // Each lost record is counted, although only the first of the three causes a notice.
  EXPECT_EQ(logger->DroppedCount(), 3);
  const std::string notice =
      "]日志堆积[2]已经满了, 最大缓存数量[2], 压入日志将被忽略, 当前日志执行:";
  ASSERT_NE(err.find(notice), std::string::npos) << err;
  // The second search starts one character after the first hit, so it finds only a repeated
  // notice.
  EXPECT_EQ(err.find(notice, err.find(notice) + 1), std::string::npos)
      << "one notice only: " << err;
  EXPECT_EQ(err.substr(err.size() - 4), " ms\n");
}

TEST(SafeLoggerTest, QueueIsBoundedInBytes) {
  // Far more records may wait than fit in the byte bound: the bytes decide.
  constexpr std::size_t kBound = 1 << 20;
  auto logger = SafeLogger::NewSafeLogger(1024, kBound);
  auto block = std::make_shared<BlockingWriter>();
  auto w = std::make_shared<CaptureWriter>();
  logger->AddWriter(block);
  logger->AddWriter(w);
  logger->Info("first");
  block->WaitEntered();
  // Each message is about 60,002 bytes, below the length cap, so it is queued uncut. Counting
  // message bytes alone, 17 of them make about 1,020,034 and an eighteenth would pass the bound of
  // 1,048,576.
  const std::string big(60'000, 'x');
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) logger->Infof("%d %s", i, big);
  const std::size_t waiting = logger->Pending();
  const std::size_t waiting_bytes = logger->PendingBytes();
  const std::string err = testing::internal::GetCapturedStderr();
  block->Release();
  logger->Close();
  EXPECT_LE(waiting_bytes, kBound);
  // The margin is a little more than one message: a queue that stopped with room for another
  // message would fail here.
  EXPECT_GT(waiting_bytes, kBound - 70'000) << "the bound is used, not a smaller one";
  ASSERT_GT(waiting, 0u);
  ASSERT_LT(waiting, 100u);
  EXPECT_EQ(logger->DroppedCount(), static_cast<std::int64_t>(100 - waiting));
  // What waited is written, in order; the rest was dropped with one notice.
  const auto got = w->Messages();
  // The extra record is "first", which the blocked writer was already holding and which therefore
  // did not count as waiting.
  ASSERT_EQ(got.size(), waiting + 1);
  for (std::size_t i = 1; i < got.size(); ++i) {
    // Numbers without gaps from 0 show that the newest records are refused and the oldest kept.
    // The blank after the number keeps 1 from matching 10.
    EXPECT_TRUE(got[i].starts_with(std::to_string(i - 1) + " ")) << i;
  }
  const std::string notice = "字节已经满了, 最大缓存字节[1048576], 压入日志将被忽略, 当前日志执行:";
  ASSERT_NE(err.find(notice), std::string::npos) << err;
  EXPECT_EQ(err.find(notice, err.find(notice) + 1), std::string::npos) << err;
}

TEST(SafeLoggerTest, LongMessagesAreCutWithANote) {
  static_assert(kMaxLogMsgBytes == 64 << 10);
  const std::string note = "...(日志过长已截断, 原长%d字节)";
  // Builds the expected text: the kept letters followed by the note, which names the original
  // length.
  auto cut = [&](std::size_t kept, std::size_t whole) {
    return foundation::Sprintf(note, whole).insert(0, kept, 'a');
  };
  const std::string note_full = foundation::Sprintf(note, 65537);
  // A three-byte character that would straddle the cut is left out whole.
  const std::string han = "中";
  // The note counts towards the cap. With a five-digit length it takes 45 bytes, so 65536 - 45
  // leaves 65491 for the message itself.
  const std::size_t room = kMaxLogMsgBytes - note_full.size();
  // The character starts at byte 65490 and would end at 65493, past the 65491 available. Leaving
  // it out gives 65490 + 45 = 65535 bytes, one short of the cap.
  const std::string straddling = std::string(room - 1, 'a') + han + std::string(100, 't');
  auto escapes_of = [](std::string_view one, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += one;
    return out;
  };
  // With 65491 bytes of room, 65491 / 4 gives 16372 whole escapes, or 65488 bytes. The note still
  // names the length before escaping.
  auto escapes = [&](std::size_t n) { return escapes_of("\\x80", n); };
  ASSERT_GT(straddling.size(), kMaxLogMsgBytes);
  struct Case {
    const char* name;
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {"short", "abc", "abc"},
      {"exactly the cap", std::string(kMaxLogMsgBytes, 'a'), std::string(kMaxLogMsgBytes, 'a')},
      // The line end a caller puts at the end is the writer's: it makes no message too long.
      {"exactly the cap and a line end", std::string(kMaxLogMsgBytes, 'a') + "\r\n",
       std::string(kMaxLogMsgBytes, 'a')},
      {"one over", std::string(kMaxLogMsgBytes + 1, 'a'), cut(room, kMaxLogMsgBytes + 1)},
      {"16 MB", std::string(16 << 20, 'a'),
       cut(kMaxLogMsgBytes - foundation::Sprintf(note, 16 << 20).size(), 16 << 20)},
      {"character at the cut", straddling,
       std::string(room - 1, 'a') + foundation::Sprintf(note, straddling.size())},
      // Bytes that start no character are shown escaped, four bytes each: the cut never
      // halves an escape.
      {"no character start near the cut", std::string(kMaxLogMsgBytes + 1, '\x80'),
       escapes(room / 4) + note_full},
      {"escapes that grow the message past the cap", std::string(kMaxLogMsgBytes / 2, '\x1b'),
       escapes_of("\\x1b", room / 4) + foundation::Sprintf(note, kMaxLogMsgBytes / 2)},
  };
  auto logger = SafeLogger::NewSafeLogger(1024);
  auto w = std::make_shared<CaptureWriter>();
  logger->AddWriter(w);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // Each form: formatted, plain, raw.
    logger->Infof("%s", c.msg);
    logger->Info(c.msg);
    logger->LogMsgRaw("T", {}, c.msg);
    // Three expected texts per case, matching the three calls above; the check below finds the
    // case name again with i / 3.
    for (int i = 0; i < 3; ++i) want.push_back(c.want);
  }
  logger->Close();
  const auto got = w->Messages();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i / 3].name);
    EXPECT_LE(got[i].size(), kMaxLogMsgBytes);
    // Compared whole, shown by their ends: the texts run to 64 KiB.
    EXPECT_TRUE(got[i] == want[i])
        << got[i].size() << " bytes ending "
        << got[i].substr(got[i].size() - std::min<std::size_t>(got[i].size(), 60));
  }

  // The fallback logger writes no more of a message than a record would hold.
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  DefaultLogger fallback(::fileno(tmp));
  fallback.Info(std::string(1 << 20, 'a'));
  struct stat st {};
  ASSERT_EQ(::fstat(::fileno(tmp), &st), 0);
  std::fclose(tmp);
  // The line adds its time and source to the message.
  EXPECT_GT(st.st_size, static_cast<off_t>(kMaxLogMsgBytes));
  // The allowance of 200 bytes is for the time, source and level in front of the message.
  EXPECT_LE(st.st_size, static_cast<off_t>(kMaxLogMsgBytes) + 200);
}

// Whatever a caller logs, no secret of a configuration reaches a log file, its name or the
// standard error line: the logger masks every message and type on the way in.
TEST(SafeLoggerTest, SecretsNeverReachTheFiles) {
  struct Case {
    const char* name;
    std::string type;
    std::string msg;
    const char* secret;
  };
  // In the case across the cut, the password starts at byte 65456 + 12 = 65468 and is 24 bytes
  // long, so it ends at 65492, one byte beyond the 65491 that a 45-byte note leaves. Masking has
  // to happen before cutting, or the shortened password would no longer look like one.
  const Case cases[] = {
      {"connect string without its scheme in an error text", "", "dial usr:Sl1x@h:2101/MP refused",
       "Sl1x"},
      {"query value", "plug1", "GET http://h/x?access_token=Sl2x failed", "Sl2x"},
      {"JSON member", "STATE", R"(load {"id":"p","conf":{"password":"Sl3x"}})", "Sl3x"},
      // The password begins before the cut and ends after it: it is masked whole, not halved.
      {"secret across the cut", "",
       std::string(kMaxLogMsgBytes - 80, 'a') + " ntripsvr://Sl4xSl4xSl4xSl4xSl4xSl4x@h:1/MP" +
           std::string(100, 'b'),
       "Sl4x"},
      {"log type holding a command", "ntripsvr://Sl5x@h:1/MP", "up", "Sl5x"},
  };
  test_support::TempDir tmp("nru_logmask");
  const std::filesystem::path dir = tmp.path() / "logs";
  auto logger = SafeLogger::NewSafeLogger(1024);
  auto files = LoggerTypeFileWriter::NewLoggerTypeFileWriter((dir / "app.log").string());
  // The type is written into the line as well, so a secret held in the type is looked for there
  // too.
  files->SetMsgFormat("%P %M\n");
  logger->AddWriter(files);
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  DefaultLogger fallback(::fileno(err));
  for (const auto& c : cases) {
    logger->WarnTypef(c.type, "%s", c.msg);
    logger->LogTypef(c.type, kLevelInfo, c.msg);
    logger->LogMsgRaw(c.type, {}, c.msg);
    fallback.WarnTypef(c.type, "%s", c.msg);
    fallback.Info(c.msg);
  }
  // The files are read only after Close, when the queued records have been handed to the file
  // writer.
  logger->Close();
  std::string written;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // File names join the searched text because a type could carry a secret into the name of its
    // file.
    written += e.path().filename().string() + "\n" + text.str();
  }
  // The fallback logger wrote through the same descriptor and left the position at the end, so
  // reading has to start over from the front.
  std::rewind(err);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, err)) written += buf;
  std::fclose(err);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written.find(c.secret), std::string::npos);
  }
  // These two checks show that lines really were written; with empty output the search for secrets
  // would pass for nothing. They also show that the host or the scheme around a masked part stays
  // readable.
  EXPECT_NE(written.find("dial ***@h:2101/MP refused"), std::string::npos);
  EXPECT_NE(written.find(" ntripsvr://***"), std::string::npos);
}

// A line that holds no secret is written as it came: a word holding the value of a secret
// application variable is no secret, a failed fetch keeps its reason, and JSON members whose
// names only hold a secret word keep their values.
TEST(SafeLoggerTest, LinesWithoutSecretsAreWrittenAsTheyCame) {
  // The first line holds "fused" inside "refused", the second is already masked, and the third has
  // names that merely contain pass, key or token.
  const std::string lines[] = {
      "connection refused",
      R"(Get "http://h/x?access_token=***": Failed to connect to h port 80)",
      R"({"compass":12,"bypass_mode":"on","keyframe":3,"sort_key":"n","keymap":"us","token_ttl":60})",
  };
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  {
    DefaultLogger logger(::fileno(err));
    foundation::AddSecretText("fused");  // as a secret variable's value is registered
    for (const std::string& line : lines) {
      logger.Warnf("%s", line);
      logger.Info(line);
    }
    // The registration is made outside the logger object and would outlive it, so it is taken back
    // before other tests log the same word.
    foundation::RemoveSecretText("fused");
  }
  std::rewind(err);
  std::string written;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, err)) written += buf;
  std::fclose(err);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    std::size_t n = 0;
    for (std::size_t at = written.find(line); at != std::string::npos;
         at = written.find(line, at + 1)) {
      ++n;
    }
    // Twice, because the loop writes each line once through a format and once as a plain value.
    EXPECT_EQ(n, 2u) << written;
  }
}

// Whatever a message or a type holds, a record holds it as one line: a peer's text cannot end
// a log line early, forge the next one or drive the terminal that shows the log.
TEST(SafeLoggerTest, EveryFormWritesPeerTextAsOneLine) {
  // Limits of zero do not mean that nothing fits: all records logged below are expected to arrive.
  auto logger = SafeLogger::NewSafeLogger(0, 0);
  auto w = std::make_shared<CaptureWriter>();
  logger->AddWriter(w);
  struct Want {
    std::string msg;
    std::string type;
  };
  std::vector<Want> want;
  for (const auto& h : test_support::HostileTexts()) {
    logger->Infof("[%s]", h.raw);
    logger->Warn("[", h.raw, "]");
    logger->LogMsgRaw("raw", {}, "[%s]", h.raw);
    // Here the peer's text is itself the format. Without arguments its percent signs are not
    // interpreted, so it must come out like any other text.
    logger->Infof(h.raw);
    logger->InfoTypef(h.raw, "typed");
    // The expected entries are added in the order of the five calls above; only the third
    // bracketed one, from the raw form, has a type.
    for (int i = 0; i < 3; ++i) want.push_back({"[" + h.shown + "]", i == 2 ? "raw" : ""});
    want.push_back({h.shown, ""});
    want.push_back({"typed", h.shown});
  }
  // The line end a caller puts at the end is the writer's to write; inside, it is escaped.
  logger->Infof("read %s\r\n", "x");
  want.push_back({"read x", ""});
  logger->Infof("two\nlines\n");
  want.push_back({"two\\nlines", ""});
  logger->Close();
  ASSERT_EQ(w->records.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "record " << i << ": " << want[i].msg.substr(0, 40));
    // Compared whole, shown by their starts: the texts run to 15 KB.
    EXPECT_TRUE(w->records[i]->Msg == want[i].msg) << w->records[i]->Msg.substr(0, 80);
    EXPECT_TRUE(w->records[i]->Typestr == want[i].type) << w->records[i]->Typestr.substr(0, 80);
  }

  // The fallback logger's lines are one line each in the same way.
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  DefaultLogger fallback(::fileno(tmp));
  std::vector<std::string> shown;
  for (const auto& h : test_support::HostileTexts()) {
    fallback.Infof("[%s]", h.raw);
    shown.push_back(h.shown);
  }
  std::rewind(tmp);
  std::string all;
  char buf[4096];
  // Reading by length keeps zero bytes, at which a C string taken from fgets would end.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, tmp)) > 0;) all.append(buf, n);
  std::fclose(tmp);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(all.substr(at, nl - at));
  }
  // A line break let through from any text would split its line and raise this count.
  ASSERT_EQ(lines.size(), shown.size()) << all.substr(0, 200);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with("[info][" + shown[i] + "]")) << lines[i].substr(0, 200);
  }
}

class ThrowingWriter : public ILogWriter {
 public:
  void LogWrite(const LogRecordPtr& rec) override {
    if (rec->Msg == "boom") throw std::runtime_error("disk gone");
    // An int is not derived from std::exception, so this reaches a different handler than the
    // runtime_error above.
    if (rec->Msg == "odd") throw 7;
  }
  void Close() override {}
};

TEST(SafeLoggerTest, FaultInOneWriterDoesNotStopLogging) {
  auto logger = SafeLogger::NewSafeLogger(1024);
  auto before = std::make_shared<CaptureWriter>();
  auto after = std::make_shared<CaptureWriter>();
  logger->AddWriter(before);
  logger->AddWriter(std::make_shared<ThrowingWriter>());
  logger->AddWriter(after);
  // Faults are reported from the delivering thread, so capturing starts before the first record
  // and ends only after Close.
  testing::internal::CaptureStderr();
  logger->Info("a");
  logger->Info("boom");
  logger->Info("odd");
  logger->Info("b");
  logger->Close();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::vector<std::string> all = {"a", "boom", "odd", "b"};
  EXPECT_EQ(before->Messages(), all);
  // The writer behind the faulty one gets all four records, which shows that a throw ends only
  // that one writer's call, not the round or the delivery loop.
  EXPECT_EQ(after->Messages(), all);
  EXPECT_EQ(after->closes, 1);
  const auto first = err.find("disk gone");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("disk gone", first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("unknown exception"), std::string::npos) << err;
}

TEST(LogTest, SetLoggerSwapsTheProcessLogger) {
  const auto fallback = Log();
  ASSERT_NE(fallback, nullptr);
  auto logger = SafeLogger::NewSafeLogger(16);
  auto w = std::make_shared<CaptureWriter>();
  logger->AddWriter(w);
  SetLogger(logger);
  Log()->InfoTypef("STATE", "via %s", "Log");
  // The earlier logger goes back in before this one is closed, so nothing logged through Log()
  // afterwards lands in a closed logger.
  SetLogger(fallback);
  logger->Close();
  EXPECT_EQ(w->Messages(), std::vector<std::string>{"via Log"});
  EXPECT_EQ(Log(), fallback);
}

TEST(DefaultLoggerTest, LinesOnTheGivenDescriptor) {
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  DefaultLogger logger(::fileno(tmp));
  // The six calls below must stay on consecutive lines, directly under this one, as the expected
  // sources count from line to line + 5.
  const int line = __LINE__ + 1;
  logger.Warn("x");
  logger.Warnf("x");
  logger.Infof("100%%");
  logger.Infof("loaded %d", 3);
  logger.Debug("a", 1, 2);
  logger.ErrTypef("STATE", "e");
  std::rewind(tmp);
  std::vector<std::string> lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, tmp)) lines.emplace_back(buf);
  std::fclose(tmp);
  // Builds the bracketed source: the file name without its folder, and the line number padded to
  // four digits, so 97 would read 0097.
  auto src = [](int l) {
    char s[64];
    std::snprintf(s, sizeof s, "[logger_test.cpp:%04d]", l);
    return std::string(s);
  };
  // Unlike the queued logger, this one turns a doubled percent sign into one even without
  // arguments. The type given to ErrTypef does not appear in the line, and Warn differs from Warnf
  // in the case of its tag.
  const std::vector<std::string> want = {
      src(line) + "[Warn]x\n",         src(line + 1) + "[warn]x\n",
      src(line + 2) + "[info]100%\n",  src(line + 3) + "[info]loaded 3\n",
      src(line + 4) + "[debug]a1 2\n", src(line + 5) + "[err]e\n",
  };
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    // "2026/01/02 09:05:03 " comes first.
    ASSERT_GT(lines[i].size(), 20u);
    // The time itself changes from run to run, so only its separators are checked. Date and blank
    // take 11 characters, clock and blank 9, which puts the fixed part at 20.
    EXPECT_EQ(lines[i][4], '/');
    EXPECT_EQ(lines[i][19], ' ');
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
}

}  // namespace
}  // namespace runtime
