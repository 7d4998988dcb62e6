/*
 * Drives the raw-file channels through the command factory and checks what ends up on disk. The
 * fixture gives each test a temporary folder and a clock, now_, that channels made by Make read
 * through GetTimeCB, so a test changes the hour by adding to now_. Blocks go in through Send and
 * are read back as files. The appending writer holds bytes in a buffer, so the order of Send, Read
 * and Stop decides what a check may expect, while the rewriting channel replaces its file at each
 * block.
 */
#include "channels/comm_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "channels/comm_factory.h"
#include "comm_test_support.h"
#include "foundation/gofmt.h"
#include "foundation/url_escape.h"
#include "support/file_size_limit.h"
#include "support/full_disk_rows.h"
#include "support/temp_dir.h"
#include "support/written_lines.h"

namespace channels {
namespace {

namespace fs = std::filesystem;
using test_support::WrittenLines;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class CommFileTest : public ::testing::Test {
 protected:

  std::string Path(std::string_view rel) const { return (fs::path(dir_) / rel).string(); }
  // Gives "" for a missing file as well as for an empty one, so a test that needs the file to be
  // there also asks fs::exists or OthersMayWrite.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // channel looks at it.
  static void Write(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A failed stat counts as true, so EXPECT_FALSE on the result also demands that the file exists.
  static bool OthersMayWrite(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) != 0;
  }

  // Returns null when the command is refused or makes another type. The check inside does not end
  // the test, so callers need their own ASSERT_NE before using the pointer.
  template <class T>
  std::shared_ptr<T> Make(const std::string& command) {
    auto r = CreateCommFromCmdLine(command);
    EXPECT_TRUE(r.has_value()) << command;
    if (!r) return nullptr;
    auto c = std::dynamic_pointer_cast<T>(*r);
    // Captures the fixture, not a copy of the time: a later change to now_ is seen at the
    // channel's next question.
    if (c) c->GetTimeCB = [this] { return now_; };
    return c;
  }

  test_support::TempDir tmp_{"comm_file"};
  const std::string dir_ = tmp_.str();
  // One second before a full hour: adding 1 s moves #hh# from 10 to 11.
  foundation::Time now_ = foundation::Time::FromCivil(2026, 3, 4, 10, 59, 59, 0, foundation::Zone::UTC());
};

TEST_F(CommFileTest, WriterOpensTheNextFileAtTheFirstBlockOfANewHour) {
  auto w = Make<CommRawFileWriter>("filew://1/" + dir_ + "/#yyyy##mm##dd#/#hh#.log");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->IsUtcTime());
  w->Start();
  // The count, not the span, sets what is taken: three of the six bytes, "abc".
  EXPECT_EQ(w->Send(Bytes("abcdef"), 3), 3);
  EXPECT_EQ(w->Send(Bytes("xyz"), 0), 0);
  // Buffered: nothing reaches the file until the buffer fills or the file changes.
  EXPECT_EQ(Read(Path("20260304/10.log")), "");

  // 10:59:59 becomes 11:00:00. The next Send writes the buffered "abc" to 10.log before it turns
  // to 11.log.
  now_ = now_.Add(std::chrono::seconds(1));
  EXPECT_EQ(w->Send(Bytes("next"), 4), 4);
  EXPECT_EQ(Read(Path("20260304/10.log")), "abc");
  EXPECT_EQ(w->LastFile(), Path("20260304/11.log"));
  w->Stop();
  EXPECT_EQ(Read(Path("20260304/11.log")), "next");
  EXPECT_FALSE(OthersMayWrite(Path("20260304/11.log")));

  // Stopped within the same hour: the file is not opened again.
  EXPECT_EQ(w->Send(Bytes("late"), 4), -1);
  // Stop does not end the writer for good. At 12:00:00 the name changes to 12.log, and Send works
  // again without a Start.
  now_ = now_.Add(std::chrono::hours(1));
  EXPECT_EQ(w->Send(Bytes("later"), 5), 5);
  w->Stop();
  EXPECT_EQ(Read(Path("20260304/12.log")), "later");
}

TEST_F(CommFileTest, WriterMovesAnExistingFileAsideUpToSuffix100) {
  const std::string name = Path("cur.log");
  Write(name, "old");
  Write(name + ".1", "one");
  Write(name + ".99", "ninety-nine");
  auto w = Make<CommRawFileWriter>("filew://0/" + name);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->IsUtcTime());
  EXPECT_EQ(w->Send(Bytes("new"), 3), 3);
  w->Stop();
  EXPECT_EQ(Read(name), "new");
  EXPECT_EQ(Read(name + ".1"), "old");
  EXPECT_EQ(Read(name + ".2"), "one");
  EXPECT_EQ(Read(name + ".100"), "ninety-nine");
  EXPECT_FALSE(fs::exists(name + ".99"));
}

TEST_F(CommFileTest, WriterBufferFlushesWhenFullAndLargeBlocksGoStraightThrough) {
  const std::string settings = foundation::EscapeExUrl(R"({"isutc":1,"bufsize":4})", 3);
  auto w = Make<CommRawFileWriter>("filewEx://" + settings + "/" + dir_ + "/b.log");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->WBufSize(), 4);
  EXPECT_EQ(w->Send(Bytes("ab"), 2), 2);
  // Two and two fill the four-byte buffer exactly, and a buffer that is just full still waits.
  EXPECT_EQ(w->Send(Bytes("cd"), 2), 2);
  EXPECT_EQ(Read(Path("b.log")), "");
  EXPECT_EQ(w->Send(Bytes("e"), 1), 1);  // no room: the full buffer goes first
  EXPECT_EQ(Read(Path("b.log")), "abcd");
  // Five bytes exceed the buffer of four. The waiting "e" must go out first to keep the order,
  // then the block follows without a Stop.
  EXPECT_EQ(w->Send(Bytes("fghij"), 5), 5);
  EXPECT_EQ(Read(Path("b.log")), "abcdefghij");
}

TEST_F(CommFileTest, WriterFailsWhenTheFileCannotBeOpened) {
  Write(Path("plain"), "x");  // a file where the folder should be
  auto w = Make<CommRawFileWriter>("filew://1/" + dir_ + "/plain/a.log");
  ASSERT_NE(w, nullptr);
  // The factory made the channel without complaint; an unusable path shows only here, as -1 from
  // Send.
  EXPECT_EQ(w->Send(Bytes("data"), 4), -1);
}

// At a full disk the channel keeps the recorder's rule: whole blocks only, what it took and
// could not write counted and told, and the next block goes on after the last whole one.
TEST_F(CommFileTest, WriterAtAFullDiskKeepsWholeBlocksAndCountsTheRest) {
  for (const auto& c : test_support::FullDiskRows()) {
    SCOPED_TRACE(c.name);
    const std::string name = Path(std::string("full-") + std::to_string(c.limit) + ".raw");
    const std::string settings =
        foundation::EscapeExUrl(foundation::Sprintf(R"({"bufsize":%d})", c.cache), 3);
    auto w = Make<CommRawFileWriter>("filewEx://" + settings + "/" + name);
    ASSERT_NE(w, nullptr);
    {
      // Confined to this block so that the limit is gone before "next" is sent below.
      test_support::FileSizeLimit limit(c.limit);
      // Results are ignored because some blocks are meant to fail; the file and the counters are
      // judged instead.
      for (const auto& b : c.blocks) (void)w->Send(Bytes(b), static_cast<int>(b.size()));
    }
    EXPECT_EQ(Read(name), c.want);
    EXPECT_EQ(w->ErrCnt(), 1);
    EXPECT_EQ(w->NotWritten(), c.not_written);
    const std::string note = foundation::Sprintf("(%d bytes not written", c.not_written);
    EXPECT_NE(w->LastWarning().find(note), std::string::npos) << w->LastWarning();

    // With room again the bytes must follow the last whole block directly, with no torn piece
    // between.
    EXPECT_EQ(w->Send(Bytes("next"), 4), 4);
    w->Stop();
    EXPECT_EQ(Read(name), c.want + "next");
  }
}

// A run of failures at a full disk is told whole: the minute's limit holds back the lines after
// the first, blocks that were taken into the buffer are lost with the flush, so the run's end
// (room again, or Stop) writes one line with the total of every byte not written.
TEST_F(CommFileTest, TheEndOfAFailingRunTellsTheTotalNotWritten) {
  for (const bool room_again : {false, true}) {
    SCOPED_TRACE(room_again ? "room again" : "stopped");
    WrittenLines logs;
    const std::string name = Path(room_again ? "again.raw" : "stopped.raw");
    const std::string settings = foundation::EscapeExUrl(R"({"bufsize":8})", 3);
    auto w = Make<CommRawFileWriter>("filewEx://" + settings + "/" + name);
    ASSERT_NE(w, nullptr);
    {
      test_support::FileSizeLimit limit(4);
      // Ten blocks of 6 bytes make the 60 expected below; none of them fits under a limit of 4.
      for (int i = 0; i < 10; ++i) (void)w->Send(Bytes("abcdef"), 6);
      // Stopped while the limit still holds, so the flush that Stop makes cannot write either.
      if (!room_again) w->Stop();
    }
    if (room_again) {
      // Ten bytes are more than the buffer of 8, so this block goes to the file at once and ends
      // the failing run without a Stop.
      EXPECT_EQ(w->Send(Bytes("0123456789"), 10), 10);
    }
    EXPECT_EQ(w->NotWritten(), 60);
    EXPECT_TRUE(logs.Any([](const std::string& l) {
      return l.find("60 bytes not written in all") != std::string::npos;
    })) << logs.Dump();
  }
}

TEST_F(CommFileTest, ReWriterKeepsOnlyTheLastBlock) {
  auto w = Make<CommRawFileReWriter>("fileREW://1/" + dir_ + "/#hh#.txt");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Send(Bytes("first block"), 11), 11);
  EXPECT_EQ(w->Send(Bytes("second"), 6), 6);
  EXPECT_EQ(Read(Path("10.txt")), "second");
  EXPECT_FALSE(OthersMayWrite(Path("10.txt")));
  // An empty block is a block too: it replaces "second" and leaves an existing file of no bytes.
  EXPECT_EQ(w->Send(Bytes("zzz"), 0), 0);
  EXPECT_TRUE(fs::exists(Path("10.txt")));
  EXPECT_EQ(Read(Path("10.txt")), "");

  // A block that cannot be written whole (a file-size limit, as a full disk) leaves the last
  // good block in place, and no half-written file beside it.
  {
    test_support::FileSizeLimit limit(4);
    EXPECT_EQ(w->Send(Bytes("too long"), 8), -1);
  }
  EXPECT_EQ(Read(Path("10.txt")), "");
  EXPECT_EQ(w->Send(Bytes("kept"), 4), 4);
  {
    test_support::FileSizeLimit limit(4);
    EXPECT_EQ(w->Send(Bytes("too long"), 8), -1);
  }
  EXPECT_EQ(Read(Path("10.txt")), "kept");
  // A single entry in the folder shows that the failed writes left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // A folder that does not exist is not made: the write fails and says so.
  auto missing = Make<CommRawFileReWriter>("fileREW://1/" + dir_ + "/no/such/#hh#.txt");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Send(Bytes("x"), 1), -1);
}

TEST(CommFileCommands, FlagsSettingsAndRefusals) {
  struct Case {
    std::string command;
    bool made;
    bool utc;
    int buf;
  };
  // Flags "1" and "x" give UTC, "0" and "2" do not, and a command without a path is refused.
  // Unreadable or empty filewEx settings do not refuse the command: they give 4096 bytes and no
  // UTC.
  const std::vector<Case> cases = {
      {"filew://1/a#hh#.log", true, true, 4096},
      {"filew://x/a.log", true, true, 4096},
      {"filew://0/a.log", true, false, 4096},
      {"filew://2/dir/sub/a.log", true, false, 4096},
      {"filew://1", false, false, 0},
      {"filewEx://" + foundation::EscapeExUrl(R"({"isutc":1,"bufsize":65536})", 3) + "/a.log", true,
       true, 65536},
      {"filewEx://" + foundation::EscapeExUrl(R"({"isutc":2})", 3) + "/a.log", true, false, 4096},
      {"filewEx://not-json/a.log", true, false, 4096},
      {"filewEx://%zz/a.log", true, false, 4096},
      {"filewEx:///a.log", true, false, 4096},
  };
  for (const auto& c : cases) {
    auto r = CreateCommFromCmdLine(c.command);
    ASSERT_EQ(r.has_value(), c.made) << c.command;
    // A refused command holds no channel, so the dereference below must not be reached.
    if (!c.made) continue;
    auto w = std::dynamic_pointer_cast<CommRawFileWriter>(*r);
    ASSERT_NE(w, nullptr) << c.command;
    EXPECT_EQ(w->IsUtcTime(), c.utc) << c.command;
    EXPECT_EQ(w->WBufSize(), c.buf) << c.command;
  }
  struct ReCase {
    std::string command;
    bool made;
    bool utc;
  };
  for (const auto& c : std::vector<ReCase>{{"fileREW://x/a", true, true},
                                           {"fileREW://0/a", true, false},
                                           {"fileREW://1", false, false},
                                           {"fileREW://", false, false}}) {
    auto r = CreateCommFromCmdLine(c.command);
    ASSERT_EQ(r.has_value(), c.made) << c.command;
    if (!c.made) continue;
    auto w = std::dynamic_pointer_cast<CommRawFileReWriter>(*r);
    ASSERT_NE(w, nullptr) << c.command;
    EXPECT_EQ(w->IsUtcTime(), c.utc) << c.command;
  }
}

}  // namespace
}  // namespace channels
