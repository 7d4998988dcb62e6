/*
 * Feeds temporary files through a PlgRawFileReader into a BlockSink and checks block sizes, bytes,
 * end calls and failure reports. ReloadConf with a new file name starts a read on a worker task,
 * which waits at the ReadStartGate, sends blocks over the output link and finishes with an empty
 * block and the end callback. Since the read runs on its own, tests wait on EndCounter before
 * looking at the sink. The gate and callbacks have to be set before ReloadConf.
 */
#include "plugin/raw_file_reader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "entry_test_support.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "plugin/plug_loader.h"
#include "runtime/workers.h"
#include "test_plugins.h"
#include "support/written_lines.h"

namespace plugin {
namespace {

using testing::BlockSink;
using testing::TempDir;

// Counts end calls and failure reports of one reader.
struct EndCounter {
  // Guards both fields below, which the reader's callbacks change while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  int eofs = 0;
  std::vector<std::string> failures;

  void WaitFor(int n) {
    // n is the total since the counter was made, not a number of further ends: WaitFor(3) after
    // two ends waits for one more. An end that came before the call is not missed, because the
    // predicate is checked first. There is no time limit.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return eofs >= n; });
  }
};

struct Rig {
  std::shared_ptr<BlockSink> sink;
  std::shared_ptr<PlgRawFileReader> reader;
  // Shared, because the reader's callbacks hold their own copy; the counter stays valid when the
  // rig is returned by value or goes away before the reader does.
  std::shared_ptr<EndCounter> ends = std::make_shared<EndCounter>();
  std::string sink_id;
};

// A sink living in the plug-in group under a fresh id, and a reader whose output link names it.
Rig MakeRig(std::shared_ptr<ReadStartGate> gate, bool with_eof = true) {
  static int serial = 0;
  Rig rig;
  rig.sink_id = "reader-sink-" + std::to_string(++serial);
  const auto loaded = ReloadPlugsJSONStr(
      foundation::Sprintf(R"([{"id":%q,"type":%q}])", rig.sink_id, BlockSink::kTypeKey));
  EXPECT_TRUE(loaded.err);
  rig.sink = std::dynamic_pointer_cast<BlockSink>(FindPluginByID(rig.sink_id));
  auto made = CreatePlgRawFileReaderFunc({});
  rig.reader = std::dynamic_pointer_cast<PlgRawFileReader>(runtime::ObjectPtr(*made));
  rig.reader->SetPlugID("reader-" + std::to_string(serial));
  rig.reader->ConfigStartGate(std::move(gate));
  auto ends = rig.ends;
  if (with_eof) {
    rig.reader->SetOnFileEof([ends] {
      {
        // The count changes under the lock so that a waiter cannot miss it between its check and
        // its sleep. The lock is dropped before notifying, so the woken thread can take it at
        // once.
        std::lock_guard lk(ends->mu);
        ++ends->eofs;
      }
      ends->cv.notify_all();
    });
  }
  // This does not wake the waiter. Tests wait for the end call and then read the failures, so a
  // failure must be reported before the end.
  rig.reader->SetOnReadFailed([ends](const std::string& text) {
    std::lock_guard lk(ends->mu);
    ends->failures.push_back(text);
  });
  return rig;
}

// %q quotes and escapes the path, so a backslash or quote in it does not break the JSON.
foundation::SuperValue ReaderConf(const std::string& file, const std::string& sink_id) {
  auto conf = foundation::NewSVFromBuf(
      foundation::Sprintf(R"({"filename":%q,"output":{"id":%q,"topic":"UZ-RAW"}})", file, sink_id));
  return *conf;
}

std::vector<std::uint8_t> Joined(const std::vector<BlockSink::Seen>& seen) {
  std::vector<std::uint8_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.block->begin(), s.block->end());
  return all;
}

TEST(RawFileReader, BlockSequences) {
  struct Case {
    const char* name;
    long size;  // -1: no file
    std::vector<std::size_t> want;
  };
  // 5000 bytes are four blocks of 1024 (4096) and a rest of 904, then the empty end block. A file
  // of exactly 1024 has no rest block. An empty and a missing file both give just {0}; only the
  // failure report tells them apart.
  const Case kCases[] = {
      {"empty file", 0, {0}},
      {"one block", 1024, {1024, 0}},
      {"5000 bytes", 5000, {1024, 1024, 1024, 1024, 904, 0}},
      {"missing file", -1, {0}},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // This gate is made open, so the read goes ahead without a call to Open().
    Rig rig = MakeRig(std::make_shared<ReadStartGate>(true));
    const std::string file = (dir.path() / (std::string(c.name) + ".bin")).string();
    std::vector<std::uint8_t> bytes;
    if (c.size >= 0) bytes = testing::WriteTestFile(file, static_cast<std::size_t>(c.size));

    ASSERT_TRUE(rig.reader->ReloadConf(ReaderConf(file, rig.sink_id)));
    rig.ends->WaitFor(1);

    EXPECT_EQ(rig.sink->Sizes(), c.want);
    const auto seen = rig.sink->Blocks();
    EXPECT_EQ(Joined(seen), bytes);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].topic, "UZ-RAW");
      // The sink keeps the blocks, so each needs a buffer of its own; a reused one would overwrite
      // data already handed on.
      for (std::size_t j = 0; j < i; ++j) EXPECT_NE(seen[i].block.get(), seen[j].block.get());
    }
    const bool missing = c.size < 0;
    EXPECT_EQ(rig.reader->ErrCnt(), missing ? 1 : 0);
    EXPECT_EQ(rig.ends->failures.size(), missing ? 1u : 0u);
    if (missing) {
      // rfind with position 0 tests for a prefix. The words after the colon are left out of the
      // comparison.
      EXPECT_EQ(rig.reader->LastWarning().rfind("[" + file + "]读取文件异常:", 0), 0u);
      EXPECT_EQ(rig.reader->LastWarning(), rig.ends->failures.front());
      const auto page = rig.reader->StatusJSON();
      EXPECT_EQ(page.AsInt("err_cnt", 0), 1);
      EXPECT_EQ(page.AsString("last_warning", ""), rig.reader->LastWarning());
      EXPECT_NE(page.AsString("last_err_t", ""), "");
    }
  }
}

TEST(RawFileReader, NothingLeavesBeforeTheGateOpens) {
  TempDir dir;
  const std::string file = (dir.path() / "gated.bin").string();
  const auto bytes = testing::WriteTestFile(file, 3000);
  auto gate = std::make_shared<ReadStartGate>(false);
  Rig rig = MakeRig(gate);

  ASSERT_TRUE(rig.reader->ReloadConf(ReaderConf(file, rig.sink_id)));
  while (gate->Waiting() == 0) std::this_thread::yield();
  // The read task is known to be waiting at the gate by now, so an empty sink means that nothing
  // was let out, not that the task had yet to start.
  EXPECT_TRUE(rig.sink->Blocks().empty());

  gate->Open();
  rig.ends->WaitFor(1);
  // 3000 bytes are 2 * 1024 and a rest of 952.
  EXPECT_EQ(rig.sink->Sizes(), (std::vector<std::size_t>{1024, 1024, 952, 0}));
  EXPECT_EQ(Joined(rig.sink->Blocks()), bytes);
}

TEST(RawFileReader, NewNameCutsTheReadAfterItsBlockAndSameNameReadsNothing) {
  TempDir dir;
  const std::string first = (dir.path() / "first.bin").string();
  const std::string second = (dir.path() / "second.bin").string();
  const std::string third = (dir.path() / "third.bin").string();
  testing::WriteTestFile(first, 4096);
  const auto second_bytes = testing::WriteTestFile(second, 1500);
  testing::WriteTestFile(third, 10);
  Rig rig = MakeRig(std::make_shared<ReadStartGate>(true));

  // Set before the read starts, or the first block could slip past. WaitHeld then makes sure the
  // second name arrives while the first read is in the middle of handing on a block.
  rig.sink->HoldNext();
  ASSERT_TRUE(rig.reader->ReloadConf(ReaderConf(first, rig.sink_id)));
  rig.sink->WaitHeld();
  ASSERT_TRUE(rig.reader->ReloadConf(ReaderConf(second, rig.sink_id)));
  rig.sink->Release();
  rig.ends->WaitFor(2);
  // The first file has 4096 bytes, but only the block under way goes out before its end block. The
  // second follows whole: 1500 = 1024 + 476.
  EXPECT_EQ(rig.sink->Sizes(), (std::vector<std::size_t>{1024, 0, 1024, 476, 0}));

  // Had the unchanged name been read again, another 1024, 476, 0 would stand before the third
  // file's 10, 0, and there would be a fourth end call.
  ASSERT_TRUE(rig.reader->ReloadConf(ReaderConf(second, rig.sink_id)));
  ASSERT_TRUE(rig.reader->ReloadConf(ReaderConf(third, rig.sink_id)));
  rig.ends->WaitFor(3);
  EXPECT_EQ(rig.sink->Sizes(), (std::vector<std::size_t>{1024, 0, 1024, 476, 0, 10, 0}));
  EXPECT_EQ(rig.ends->eofs, 3);
}

TEST(RawFileReader, FaultInTheReceiverEndsTheReadWithAFailure) {
  TempDir dir;
  const std::string file = (dir.path() / "fault.bin").string();
  testing::WriteTestFile(file, 3000);
  Rig rig = MakeRig(std::make_shared<ReadStartGate>(true));
  // The sink takes one block and then faults on the next. The rest of the 3000 bytes is not
  // delivered, yet the empty end block and the end call still come, so a receiver is not left
  // waiting.
  rig.sink->FaultAfter(1);

  ASSERT_TRUE(rig.reader->ReloadConf(ReaderConf(file, rig.sink_id)));
  rig.ends->WaitFor(1);

  EXPECT_EQ(rig.sink->Sizes(), (std::vector<std::size_t>{1024, 0}));
  ASSERT_EQ(rig.ends->failures.size(), 1u);
  EXPECT_NE(rig.ends->failures.front().find("sink fault"), std::string::npos);
  EXPECT_EQ(rig.reader->ErrCnt(), 1);
}

TEST(RawFileReader, WithoutEndCallbackTheEndIsLogged) {
  TempDir dir;
  const std::string file = (dir.path() / "quiet.bin").string();
  testing::WriteTestFile(file, 10);
  // Capturing starts before the read, so that the end line written by the worker is caught.
  test_support::WrittenLines capture;
  Rig rig = MakeRig(std::make_shared<ReadStartGate>(true), /*with_eof=*/false);

  ASSERT_TRUE(rig.reader->ReloadConf(ReaderConf(file, rig.sink_id)));
  // Runs after the read task, which holds the reader's group until it ends.
  ASSERT_TRUE(runtime::DefaultWorkers().WaitForFuncDone(runtime::GroupKey(rig.reader->PlugDNA()),
                                                        std::chrono::seconds(30), [] {}));
  EXPECT_EQ(capture.Count("[" + file + "]文件读取完成"), 1);
  EXPECT_EQ(rig.sink->Sizes(), (std::vector<std::size_t>{10, 0}));
}

// The file held as the source is the file read: another file renamed onto the name once the
// read has begun is neither read nor mixed in, and the blocks handed on keep the read one held.
TEST(RawFileReader, ReadsTheFileItHoldsWhenTheNameIsSwapped) {
  TempDir dir;
  const std::string file = (dir.path() / "held.bin").string();
  const std::string other = (dir.path() / "other.bin").string();
  const auto bytes = testing::WriteTestFile(file, 3000);
  {
    // Its 2000 bytes would come out as 1024 and 976, so reading this file by mistake shows in the
    // sizes as well as in the bytes.
    std::ofstream(other, std::ios::binary) << std::string(2000, 'B');
  }
  // Device and inode are taken now because after the rename the name leads to the other file.
  struct stat held {};
  ASSERT_EQ(::stat(file.c_str(), &held), 0);
  Rig rig = MakeRig(std::make_shared<ReadStartGate>(true));
  // rename() changes only what the name points to; a descriptor already open goes on reading the
  // old inode.
  rig.reader->ConfigOnOpened([&](const std::string& name) {
    EXPECT_EQ(::rename(other.c_str(), name.c_str()), 0);
  });

  ASSERT_TRUE(rig.reader->ReloadConf(ReaderConf(file, rig.sink_id)));
  rig.ends->WaitFor(1);

  EXPECT_EQ(rig.sink->Sizes(), (std::vector<std::size_t>{1024, 1024, 952, 0}));
  EXPECT_EQ(Joined(rig.sink->Blocks()), bytes);
  EXPECT_TRUE(foundation::IsHeldSource(held.st_dev, held.st_ino));
  EXPECT_TRUE(rig.ends->failures.empty());
}

TEST(RawFileReader, Notifications) {
  auto reader = std::dynamic_pointer_cast<PlgRawFileReader>(runtime::ObjectPtr(*CreatePlgRawFileReaderFunc({})));
  // The text is valid JSON but comes as a std::string; the configuration notice wants a parsed
  // SuperValue and refuses it.
  auto bad = reader->OnObjectNotify({}, runtime::kNotifyConfig, std::any(std::string("{}")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "非法的JSON配置");
  EXPECT_TRUE(reader->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  // A configuration without a file name is accepted and leaves the name empty.
  EXPECT_TRUE(reader->OnObjectNotify({}, runtime::kNotifyConfig,
                                     std::any(*foundation::NewSVFromBuf(R"({"x":1})"))));
  EXPECT_EQ(reader->FileName(), "");
}

TEST(RawFileReader, CreatorTakesTheIdFromItsFirstArgument) {
  const std::any args[] = {std::string("UZ1")};
  auto made = runtime::CreateInstance(PlgRawFileReader::kTypeKey, args);
  ASSERT_TRUE(made);
  auto reader = std::dynamic_pointer_cast<PlgRawFileReader>(runtime::ObjectPtr(*made));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->GetPluginID(), "UZ1");
  // The tests above use this number as the key of the worker group that the read runs in, so a
  // created reader needs one that is set.
  EXPECT_NE(reader->PlugDNA(), 0u);
}

}  // namespace
}  // namespace plugin
