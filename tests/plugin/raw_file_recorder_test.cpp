/*
 * Exercises the raw file recorder by feeding it byte blocks and comparing the files on disk, the
 * error counters, the log lines and the status page with what was sent. One test wires the
 * recorder to a hub through the plug-in loader; the other recorder tests build it directly and
 * call ProcessBuffer. Blocks collect in a write buffer, so a test has to roll, reconfigure, close,
 * release or destroy the recorder before it can expect short data in the file. Time comes from a
 * settable clock wherever file names, log spacing or the reported write time depend on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "entry_test_support.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "plugin/plg_raw_file.h"
#include "plugin/plug_loader.h"
#include "runtime/hub.h"
#include "support/file_size_limit.h"
#include "support/full_disk_rows.h"
#include "support/written_lines.h"
#include "test_plugins.h"

namespace plugin {
namespace {

using testing::Block;
using test_support::WrittenLines;
using testing::TempDir;

class RecorderHub : public runtime::SubscribeCenter {};
// Registration runs during static initialisation, so the type key is known before a test body
// hands the loader a list naming it.
const bool kHubRegistered = [] {
  (void)runtime::RegisterCreate("test.recorder.hub",
                                [] { return runtime::MakeOwner<RecorderHub>(); });
  return true;
}();

// The counter is shared by all bases, so ids never repeat within the process: "rec-hub-1" may be
// followed by "rec-2".
std::string Unique(std::string_view base) {
  static std::atomic<int> serial{0};
  return std::string(base) + "-" + std::to_string(++serial);
}

// Dereferences the parse result unchecked, so callers must pass valid JSON.
foundation::SuperValue Conf(std::string_view json) { return *foundation::NewSVFromBuf(json); }

// A file that can't be opened reads as "", so an empty result doesn't prove that the file exists.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A settable clock shared with the plug-in.
struct FakeClock {
  std::mutex mu;
  foundation::Time t;
  void Set(const foundation::Time& v) {
    std::lock_guard lk(mu);
    t = v;
  }
  // The returned function holds a pointer to this object, so the clock must outlive every call
  // made through it.
  PlgRawFile::Clock Fn() {
    return [this] {
      std::lock_guard lk(mu);
      return t;
    };
  }
};

// Uses EXPECT_TRUE because the ASSERT macros return without a value and can't be used in a
// function that returns one.
std::shared_ptr<PlgRawFile> MakeRecorder(const std::string& conf_json) {
  auto obj = CreatePlgRawFileFunc({});
  auto rec = std::dynamic_pointer_cast<PlgRawFile>(runtime::ObjectPtr(*obj));
  rec->SetPlugID(Unique("rec"));
  EXPECT_TRUE(rec->ReloadConf(Conf(conf_json)));
  return rec;
}

TEST(RawFileRecorder, HubBytesLandInTheHourFileAndTheNextHourOpensANewFile) {
  TempDir dir;
  const std::string hub_id = Unique("rec-hub");
  const std::string rec_id = Unique("rec");
  // At 05:59:58 on 4 March 2026 this pattern gives 20260304/05.raw, so a new hour changes the file
  // name and a new day the folder.
  const std::string pattern = (dir.path() / "#yyyy##mm##dd#/#hh#.raw").string();
  ASSERT_TRUE(ReloadPlugsJSONStr(foundation::Sprintf(
                                     R"([{"id":%q,"type":"test.recorder.hub"},
                                        {"id":%q,"type":"sys.raw.file",
                                         "conf":{"filename":%q,"input":{"id":%q,"topic":"raw"}}}])",
                                     hub_id, rec_id, pattern, hub_id))
                  .err);
  auto hub = std::dynamic_pointer_cast<runtime::SubscribeCenter>(FindPluginByID(hub_id));
  auto rec = std::dynamic_pointer_cast<PlgRawFile>(FindPluginByID(rec_id));
  ASSERT_TRUE(hub && rec);
  FakeClock clock;
  rec->ConfigClock(clock.Fn());

  // More than the write buffer, in blocks of uneven sizes, with every byte value.
  std::mt19937 gen(7);
  std::string first_hour;
  clock.Set(foundation::Time::FromCivil(2026, 3, 4, 5, 59, 58, 0, foundation::Zone::UTC()));
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 1 to 700, so no block is empty, and the fixed seed repeats the same sequence
    // on each run.
    std::string bytes(1 + gen() % 700, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    first_hour += bytes;
    // The result is the number of subscribers reached: 1 for the recorder's topic, 0 for "other"
    // below.
    EXPECT_EQ(hub->DispatchData("raw", {}, std::any(Block(bytes)), {}), 1);
  }
  EXPECT_EQ(hub->DispatchData("other", {}, std::any(Block("not mine")), {}), 0);
  clock.Set(foundation::Time::FromCivil(2026, 3, 4, 6, 0, 1, 0, foundation::Zone::UTC()));
  EXPECT_EQ(hub->DispatchData("raw", {}, std::any(Block("next hour")), {}), 1);

  // Complete without a release, because the 06:00:01 block made the recorder leave this file and
  // write out its buffer.
  EXPECT_EQ(ReadAll(dir.path() / "20260304/05.raw"), first_hour);
  EXPECT_EQ(rec->LastFile(), (dir.path() / "20260304/06.raw").string());
  // The nine bytes of "next hour" are far below the buffer size, so the release is what brings
  // them to disk.
  ASSERT_TRUE(rec->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_EQ(ReadAll(dir.path() / "20260304/06.raw"), "next hour");
  EXPECT_EQ(rec->ErrCnt(), 0);
}

// Buffered bytes reach the file however the file stops being the current one.
TEST(RawFileRecorder, BufferedBytesAreWrittenWhenTheFileIsLeft) {
  struct Case {
    const char* name;
    // An ASSERT failing inside one of these functions returns from that function only; the file
    // check after the call still runs.
    void (*leave)(PlgRawFile& rec, const std::string& other);
  };
  const Case cases[] = {
      {"pattern emptied",
       [](PlgRawFile& r, const std::string&) {
         ASSERT_TRUE(r.ReloadConf(Conf(R"({"filename":""})")));
       }},
      {"pattern changed",
       [](PlgRawFile& r, const std::string& other) {
         ASSERT_TRUE(r.ReloadConf(Conf(foundation::Sprintf(R"({"filename":%q})", other))));
       }},
      {"released",
       [](PlgRawFile& r, const std::string&) {
         ASSERT_TRUE(r.OnObjectNotify({}, runtime::kNotifyRelease, {}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string name = (dir.path() / "a.raw").string();
    auto rec = MakeRecorder(foundation::Sprintf(R"({"filename":%q})", name));
    rec->ProcessBuffer(Block("buffered "));
    rec->ProcessBuffer(Block("bytes"));
    EXPECT_EQ(ReadAll(name), "");  // still in the 4096-byte buffer
    c.leave(*rec, (dir.path() / "b.raw").string());
    EXPECT_EQ(ReadAll(name), "buffered bytes");
  }
  TempDir dir;
  const std::string name = (dir.path() / "end.raw").string();
  // The temporary pointer is the only reference and dies at the semicolon, so the destructor has
  // written the buffer before the next line reads the file.
  MakeRecorder(foundation::Sprintf(R"({"filename":%q})", name))->ProcessBuffer(Block("at the end"));
  EXPECT_EQ(ReadAll(name), "at the end");  // the plug-in went away
}

TEST(BufferedAppendFile, CacheSizesAndBlocksAcrossTheBuffer) {
  struct Case {
    std::int64_t cache;
    std::size_t want_cache;
  };
  // Zero and negative sizes fall back to 4096; positive ones are kept, down to a single byte.
  const Case cases[] = {{0, 4096}, {-5, 4096}, {16, 16}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache);
    TempDir dir;
    const std::string name = (dir.path() / "b.raw").string();
    // The temporary stream closes at the end of the statement, so "old|" is on disk before the
    // file is opened for appending.
    std::ofstream(name) << "old|";  // appended to, never truncated
    auto f = BufferedAppendFile::Open(name, c.cache);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->CacheSize(), c.want_cache);
    std::string all = "old|";
    // Against a 16-byte cache, 10 fits, 20 and 100 exceed the whole buffer, and 5 and 3 are small
    // again. Each size has its own letter, so lost or reordered blocks show in the comparison.
    for (std::size_t n : {10u, 20u, 5u, 100u, 3u}) {
      const std::string bytes(n, static_cast<char>('a' + n % 26));
      all += bytes;
      ASSERT_TRUE((*f)->Write(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
      EXPECT_LE((*f)->Buffered(), c.want_cache);
    }
    ASSERT_TRUE((*f)->Close());
    EXPECT_EQ(ReadAll(name), all);
  }
}

TEST(RawFileRecorder, UnmakableFolderCountsEveryBlockAndLogsOnceAMinute) {
  TempDir dir;
  // A regular file at this path makes creating "blocker/sub" fail, whatever the hour in the
  // pattern.
  std::ofstream(dir.path() / "blocker") << "a file where a folder should be";
  WrittenLines log;
  auto rec = MakeRecorder(
      foundation::Sprintf(R"({"filename":%q})", (dir.path() / "blocker/sub/#hh#.raw").string()));
  FakeClock clock;
  rec->ConfigClock(clock.Fn());
  const auto t0 = foundation::Time::FromCivil(2026, 3, 4, 5, 0, 0, 0, foundation::Zone::UTC());
  struct Step {
    int seconds;
    int errors;
    int lines;
  };
  // The line at 0 s silences those at 30 s and at exactly 60 s; 61 s logs again, and 100 s is only
  // 39 s after that. Errors rise on every step regardless.
  const Step steps[] = {{0, 1, 1}, {30, 2, 1}, {60, 3, 1}, {61, 4, 2}, {100, 5, 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.seconds);
    clock.Set(t0.Add(std::chrono::seconds(s.seconds)));
    rec->ProcessBuffer(Block("lost"));
    EXPECT_EQ(rec->ErrCnt(), s.errors);
    EXPECT_EQ(rec->NotWritten(), 4 * s.errors);  // a block with no file to go to is lost
    int lines = 0;
    for (const auto& l : log.Records()) {
      lines += l.text.starts_with("总异常次数:") &&
               l.text.find("创建文件目录异常:") != std::string::npos;
    }
    EXPECT_EQ(lines, s.lines);
  }
  EXPECT_TRUE(log.Contains("总异常次数:1, 创建文件目录异常:"));
  EXPECT_TRUE(log.Contains("总异常次数:4, 创建文件目录异常:"));
  // Logged at 61 s: 4 bytes for that block and 4 x 4 = 16 since the start, including the blocks
  // whose errors weren't logged.
  EXPECT_TRUE(log.Contains("(4 bytes not written, 16 in all)"));
  EXPECT_TRUE(rec->LastWarning().find("]:创建文件目录异常") != std::string::npos);
  EXPECT_EQ(rec->LastFile(), "");
}

// The file deleted and its name taken by a folder: the block that finds no file is counted as
// not written, and what the buffer held goes to the name once it is free.
TEST(RawFileRecorder, ABlockThatCannotReopenItsFileIsCountedNotWritten) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "rec.raw";
  WrittenLines log;
  auto rec = MakeRecorder(foundation::Sprintf(R"({"filename":%q})", file.string()));
  rec->ProcessBuffer(Block("first;"));
  ASSERT_TRUE(std::filesystem::remove(file));
  std::filesystem::create_directory(file);
  rec->ProcessBuffer(Block("lost;"));
  // Only "lost;" counts. The six bytes of "first;" are still held in the buffer and aren't lost.
  EXPECT_EQ(rec->NotWritten(), 5);
  EXPECT_TRUE(log.Contains("(5 bytes not written, 5 in all)"));
  std::filesystem::remove(file);
  // With the name free again, this block reopens the file, and the held "first;" goes in ahead of
  // it.
  rec->ProcessBuffer(Block("third;"));
  rec->CloseCurrentFile();
  EXPECT_EQ(ReadAll(file), "first;third;");
  EXPECT_EQ(rec->NotWritten(), 5);
}

TEST(RawFileRecorder, FailedFlushIsCountedNotDropped) {
  WrittenLines log;
  // Every write to this device fails with "no space left".
  auto rec = MakeRecorder(R"({"filename":"/dev/full"})");
  rec->ProcessBuffer(Block("0123456789"));
  // Ten bytes fit in the buffer, so the device isn't written to, and can't fail, until the close.
  EXPECT_EQ(rec->ErrCnt(), 0);
  rec->CloseCurrentFile();
  EXPECT_EQ(rec->ErrCnt(), 1);
  EXPECT_TRUE(rec->LastWarning().find("写入文件异常") != std::string::npos);
  EXPECT_TRUE(log.Contains("(10 bytes not written, 10 in all)"));

  // A block whose write fails on a full buffer is one error, not one more for the close.
  auto small = MakeRecorder(R"({"filename":"/dev/full","write-cache-size":8})");
  small->ProcessBuffer(Block("abc"));
  // 3 + 10 bytes exceed the cache of 8, which forces a write while the block is being processed.
  small->ProcessBuffer(Block("0123456789"));
  EXPECT_EQ(small->ErrCnt(), 1);
}

TEST(RawFileRecorder, FullDiskKeepsWholeBlocksAndCountsTheRest) {
  // A file-size limit stands in for a full disk: the write that crosses it stores a part.
  for (const auto& c : test_support::FullDiskRows()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string name = (dir.path() / "full.raw").string();
    WrittenLines log;
    auto rec = MakeRecorder(
        foundation::Sprintf(R"({"filename":%q,"write-cache-size":%d})", name, c.cache));
    {
      // The limit lasts only for this inner scope; it has to be gone before "next" is written
      // below.
      test_support::FileSizeLimit limit(c.limit);
      for (const auto& b : c.blocks) rec->ProcessBuffer(Block(b));
      rec->CloseCurrentFile();
    }
    EXPECT_EQ(ReadAll(name), c.want);
    EXPECT_EQ(rec->ErrCnt(), 1);
    const std::string note = foundation::Sprintf("(%d bytes not written", c.not_written);
    EXPECT_TRUE(rec->LastWarning().find(note) != std::string::npos) << rec->LastWarning();
    EXPECT_TRUE(log.Contains(note));

    // Room again: recording goes on after the last whole block.
    rec->ProcessBuffer(Block("next"));
    rec->CloseCurrentFile();
    EXPECT_EQ(ReadAll(name), c.want + "next");
  }
}

TEST(RawFileRecorder, StatusPageTexts) {
  TempDir dir;
  auto idle = MakeRecorder("{}");
  const std::string other = "a report";
  bool stop = false;
  // A payload that isn't a byte block is accepted without an error and leaves the status page at
  // its initial values.
  EXPECT_TRUE(idle->OnInputSubscribeCallback({}, "t", {}, std::any(other), {}, stop));
  // Without a file name pattern the block is dropped silently: err_cnt stays 0 and the write state
  // stays -1.
  idle->ProcessBuffer(Block("dropped: no pattern"));
  auto page = idle->StatusJSON();
  EXPECT_EQ(page.AsJSONBytesEx(false, false),
            R"({"filename":"","last_write_t":"","last_err_t":"","err_cnt":0,"last_warning":"",)"
            R"("GetPluginVal_0":"ok:true, val(最后写入成功时间):0001-01-01 00:00:00 +0000 UTC",)"
            R"x("GetPluginStatus_0":"写入状态:-1 (-2:写入异常)"})x");

  auto busy =
      MakeRecorder(foundation::Sprintf(R"({"filename":%q})", (dir.path() / "s.raw").string()));
  FakeClock clock;
  clock.Set(foundation::Time::FromCivil(2026, 3, 4, 5, 6, 7, 0, foundation::Zone::UTC()));
  busy->ConfigClock(clock.Fn());
  busy->ProcessBuffer(Block("x"));
  page = busy->StatusJSON();
  // The single byte is still buffered, yet the block already counts as a successful write, stamped
  // with the fake clock's time, and the state moves from -1 to 0.
  EXPECT_EQ(page.AsString("GetPluginVal_0", ""),
            "ok:true, val(最后写入成功时间):2026-03-04 05:06:07 +0000 UTC");
  EXPECT_EQ(page.AsString("GetPluginStatus_0", ""), "写入状态:0 (-2:写入异常)");
}

}  // namespace
}  // namespace plugin
