// The real-time observation writer: blocks by count and file name, the write interval over a
// fake clock, the waiting-list limit, the interval filter, re-entry refusal, appending to an
// existing file, one record per satellite for MSM4 beside MSM7, files closed as names move
// on, writes cut short and names that come back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "../rtcm/msm_test_util.h"
#include "obs_test_files.h"
#include "rinex/obs_rt_writer.h"
#include "support/eventually.h"
#include "support/file_size_limit.h"
#include "support/log_folder.h"
#include "support/open_descriptors.h"
#include "support/temp_dir.h"
#include "support/written_lines.h"

namespace {

using test_support::Eventually;

namespace fs = std::filesystem;
using foundation::Time;
using foundation::Zone;
using obstest::CountLines;
using obstest::ReadText;

Time At(int h, int m, int s) { return Time::FromCivil(2024, 2, 6, h, m, s, 0, Zone::UTC()); }

fs::path Dir(const std::string& name) { return obstest::FreshDir("rinexrt_", name); }

using obstest::Rec;

TEST(ObsRtWriterTest, FullBlockIsWrittenAndTheNextOpens) {
  const fs::path f = Dir("block") / "a.obs";
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = f.string();
  for (int i = 0; i < 301; ++i) w->OnRecvGnssDataRec(Rec(At(8, 0, 0).Add(std::chrono::seconds(i))));
  ASSERT_TRUE(Eventually([&] { return w->GetWriteFileSize() > 0 && w->WriteDelaySecs() < 0; }));
  EXPECT_EQ(CountLines(ReadText(f), "> "), 300);
  EXPECT_EQ(w->GetStatusString(), "epoch-cache-block-num:0, recv-epoch-n:301 ");
  EXPECT_NE(w->GetLastWriteStep().find("993, flag:[0]"), std::string::npos);
  w->Stop();
  const std::string text = ReadText(f);
  EXPECT_EQ(CountLines(text, "> "), 301);
  EXPECT_EQ(CountLines(text, "                                                            END OF HEADER"), 1);
  EXPECT_NE(text.find("> 2024 02 06 08 05 00.0000000  0  2\n"), std::string::npos);
}

// The file deleted from under the writer (a disk clean-up): what follows goes to the name
// again, starting with its header, not into a file nobody can reach.
TEST(ObsRtWriterTest, AFileDeletedFromUnderTheWriterIsMadeAgainWithItsHeader) {
  const fs::path f = Dir("deleted") / "a.obs";
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = f.string();
  for (int i = 0; i < 302; ++i) w->OnRecvGnssDataRec(Rec(At(8, 0, 0).Add(std::chrono::seconds(i))));
  ASSERT_TRUE(Eventually([&] { return w->GetWriteFileSize() > 0 && w->WriteDelaySecs() < 0; }));
  ASSERT_TRUE(fs::remove(f));
  w->Stop();
  const std::string text = ReadText(f);
  EXPECT_TRUE(text.starts_with("     3.04")) << text.substr(0, 200);
  EXPECT_NE(text.substr(0, text.find('\n')).find("RINEX VERSION / TYPE"), std::string::npos);
  EXPECT_EQ(CountLines(text, "                                                            END OF HEADER"), 1);
  EXPECT_EQ(CountLines(text, "> "), 2);
}

// An epoch sent again as it was is dropped and one at the same time with other values written;
// an earlier one is not written again, and a late one never written is dropped. Each is
// counted and told in the log.
TEST(ObsRtWriterTest, RepeatedAndBackwardEpochsAreCountedAndNoneWrittenTwiceOrOutOfOrder) {
  const fs::path f = Dir("order") / "a.obs";
  test_support::LogFolder logs;
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = f.string();
  w->MountPoint = "M1";
  for (int s : {0, 1, 2, 4}) w->OnRecvGnssDataRec(Rec(At(8, 0, s)));
  w->OnRecvGnssDataRec(Rec(At(8, 0, 4)));
  w->OnRecvGnssDataRec(Rec(At(8, 0, 4), {3, 7}, {2}, 7, false, 3e7));
  w->OnRecvGnssDataRec(Rec(At(8, 0, 2)));
  w->OnRecvGnssDataRec(Rec(At(8, 0, 3)));
  w->OnRecvGnssDataRec(Rec(At(8, 0, 5)));
  w->Stop();
  const std::string text = ReadText(f);
  EXPECT_EQ(CountLines(text, "> "), 6);
  EXPECT_EQ(CountLines(text, "> 2024 02 06 08 00 04"), 2);
  EXPECT_EQ(CountLines(text, "> 2024 02 06 08 00 02"), 1);
  EXPECT_EQ(CountLines(text, "> 2024 02 06 08 00 03"), 0);
  EXPECT_EQ(w->ResentEpochs(), 1);
  EXPECT_EQ(w->LateEpochs(), 1);
  EXPECT_EQ(w->RepeatedEpochs(), 2);
  EXPECT_EQ(w->DroppedRepeats(), 1);
  const std::string log = logs.All();
  EXPECT_NE(log.find("[M1]:历元时间倒退"), std::string::npos) << log;
  EXPECT_NE(log.find("已写过,不再写"), std::string::npos) << log;
  EXPECT_NE(log.find("迟到,已丢弃"), std::string::npos) << log;
  EXPECT_NE(log.find("[M1]:历元时间重复"), std::string::npos) << log;
}

// Frames held to be judged go on once nothing of the stream came for the stream clock's wait on
// the writer's clock, with no stop, judged as the end of input judges them: the epochs after a
// gap (which only a third epoch there tells from strays) are written, a stray is dropped. The
// wait is ten seconds, three of the stream's steps where longer, a minute while its cadence is
// unknown; a moment before it nothing moves.
TEST(ObsRtWriterTest, FramesHeldOverASilenceGoOnAfterTheWait) {
  struct Row {
    const char* name;
    std::vector<int> secs;  // the epochs' seconds after 08:00:00
    std::chrono::seconds wait;
    std::int64_t before, after;  // epochs taken before the wait is over, and after
    std::int64_t strays;
  };
  const auto every = [](int from, int n, int step) {
    std::vector<int> out;
    for (int k = 0; k < n; ++k) out.push_back(from + k * step);
    return out;
  };
  const auto cat = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Row rows[] = {
      {"two epochs past a gap of 30 s", cat(every(0, 10, 1), {40, 41}), std::chrono::seconds(10),
       10, 12, 0},
      {"two epochs past a gap, at a 30 s cadence", cat(every(0, 10, 30), {450, 480}),
       std::chrono::seconds(90), 10, 12, 0},
      {"a stray 300 s ahead", cat(every(0, 10, 1), {309}), std::chrono::seconds(10), 10, 10, 1},
      {"the stream's first epoch alone", {0}, std::chrono::seconds(60), 0, 1, 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto now = std::make_shared<std::atomic<std::int64_t>>(At(9, 0, 0).UnixNano());
    auto w = rinex::NewGnssRinexObs3xWriterRt();
    w->Filefmt = (Dir("silence" + std::to_string(n++)) / "a.obs").string();
    w->Now = [now] { return Time::FromUnix(0, now->load(), Zone::UTC()); };
    for (const int s : row.secs) w->OnRecvGnssDataRec(Rec(At(8, 0, 0).Add(std::chrono::seconds(s))));
    EXPECT_TRUE(w->HoldsFrames());
    now->fetch_add(std::chrono::nanoseconds(row.wait - std::chrono::milliseconds(1)).count());
    w->JudgeHeldIfSilent();
    EXPECT_EQ(w->GetRecvEpochNum(), row.before);
    now->fetch_add(std::chrono::nanoseconds(std::chrono::milliseconds(1)).count());
    w->JudgeHeldIfSilent();
    EXPECT_EQ(w->GetRecvEpochNum(), row.after);
    EXPECT_EQ(w->StrayFrames(), row.strays);
    EXPECT_FALSE(w->HoldsFrames());
    w->Stop();
  }
}

TEST(ObsRtWriterTest, NameChangeStartsANewFileAndExistingFileIsAppended) {
  const fs::path d = Dir("names");
  std::ofstream(d / "h_11.obs") << "kept\n";
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = (d / "h_$hh$.obs").string();
  for (int s : {57, 58, 59}) w->OnRecvGnssDataRec(Rec(At(10, 59, s)));
  for (int s : {0, 1}) w->OnRecvGnssDataRec(Rec(At(11, 0, s)));
  w->Stop();
  EXPECT_EQ(CountLines(ReadText(d / "h_10.obs"), "> "), 3);
  const std::string b = ReadText(d / "h_11.obs");
  EXPECT_TRUE(b.starts_with("kept\n> 2024 02 06 11 00 00.0000000  0  2\n")) << b;
  EXPECT_EQ(b.find("END OF HEADER"), std::string::npos);
}

TEST(ObsRtWriterTest, WriteIntervalPostsOnTheFakeClockAndListsComeFromWholeBlocks) {
  const fs::path f = Dir("interval") / "a.obs";
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = f.string();
  w->WriteInterval = std::chrono::seconds(60);
  Time now = At(12, 0, 0);
  std::mutex mu;
  w->Now = [&] {
    std::lock_guard lk(mu);
    return now;
  };
  for (int i = 0; i < 20; ++i) w->OnRecvGnssDataRec(Rec(At(8, 0, i)));
  EXPECT_EQ(w->GetWriteFileSize(), 0);
  {
    std::lock_guard lk(mu);
    now = now.Add(std::chrono::seconds(60));
  }
  // The next epoch carries a second signal; it closes the 21-epoch block, whose lists hold both.
  w->OnRecvGnssDataRec(Rec(At(8, 0, 20), {3, 7}, {2, 15}));
  ASSERT_TRUE(Eventually([&] { return w->GetWriteFileSize() > 0 && w->WriteDelaySecs() < 0; }));
  // A third signal after the lists were chosen is not written into this file.
  w->OnRecvGnssDataRec(Rec(At(8, 0, 21), {3, 7}, {2, 15, 22}));
  w->Stop();
  const std::string text = ReadText(f);
  EXPECT_EQ(CountLines(text, "> "), 22);
  EXPECT_NE(text.find("G    8 C1C L1C D1C S1C C2S L2S D2S S2S"), std::string::npos) << text;
}

TEST(ObsRtWriterTest, SixthWaitingBlockIsDroppedAndCounted) {
  const fs::path d = Dir("full");
  std::ofstream(d / "file") << "x";  // a regular file where a folder is needed
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = (d / "file" / "a.obs").string();
  w->ConfigCacheEpochNum(1);
  test_support::WrittenLines log;
  for (int i = 0; i < 6; ++i) w->OnRecvGnssDataRec(Rec(At(8, 0, i)));
  w->Stop();
  EXPECT_EQ(w->DroppedBlocks(), 1);  // every epoch is a block; the file never opens
  EXPECT_EQ(w->WaitingBlocks(), 5u);
  int warned = 0;
  for (const auto& l : log.Lines()) warned += l.find("丢弃最早的数据块") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

// The list overflows while the writer is inside a write: the block being written still reaches
// the file, so the block dropped and counted is the oldest of the others. The file is a pipe
// filled beforehand, which holds the writer inside its first write until the test reads.
TEST(ObsRtWriterTest, BlockBeingWrittenIsNotTheOneDroppedFromAFullList) {
  const fs::path f = Dir("inwrite") / "a.obs";
  ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  const int rd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  {
    const int fill = ::open(f.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fill, 0);
    const std::string chunk(4096, '#');
    while (::write(fill, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fill);
  }
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = f.string();
  w->ConfigCacheEpochNum(1);
  // The stream's first epochs go on once its third shows their time.
  constexpr int kStart = 3;
  for (int i = 0; i < kStart; ++i) w->OnRecvGnssDataRec(Rec(At(8, 0, i)));
  ASSERT_TRUE(Eventually([&] { return w->GetLastWriteStep().ends_with("]4"); }));
  constexpr int kEpochs = 6;  // the one in the write waits too: five more put the list one over
  for (int i = kStart; i < kEpochs; ++i) w->OnRecvGnssDataRec(Rec(At(8, 0, i)));
  EXPECT_EQ(w->DroppedBlocks(), 1);
  std::string got;
  std::jthread reader([&] {
    ::fcntl(rd, F_SETFL, 0);
    char buf[4096];
    for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  });
  w->Stop();
  const std::int64_t dropped = w->DroppedBlocks();
  w.reset();  // closes the pipe's only writer: the reader sees its end
  reader.join();
  ::close(rd);
  EXPECT_NE(got.find("> 2024 02 06 08 00 00.0000000"), std::string::npos);
  EXPECT_EQ(got.find("> 2024 02 06 08 00 01.0000000"), std::string::npos);
  EXPECT_EQ(CountLines(got, "> ") + dropped, kEpochs);
}

TEST(ObsRtWriterTest, IntervalFilterKeepsMultiplesOnly) {
  const fs::path f = Dir("fix") / "a.obs";
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = f.string();
  w->FixInterval = 30;
  for (int s : {0, 15, 30, 45}) w->OnRecvGnssDataRec(Rec(At(12, 0, s)));
  w->Stop();
  const std::string text = ReadText(f);
  EXPECT_EQ(CountLines(text, "> "), 2);
  EXPECT_NE(text.find("> 2024 02 06 12 00 30.0000000"), std::string::npos);
  EXPECT_EQ(text.find("> 2024 02 06 12 00 15"), std::string::npos);
}

TEST(ObsRtWriterTest, Msm4BesideMsm7GivesOneRecordWithMsm7Values) {
  const fs::path f = Dir("merge") / "a.obs";
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = f.string();
  w->OnRecvGnssDataRec(Rec(At(9, 0, 0), {3, 7}, {2}, 4, true, 1e7));
  w->OnRecvGnssDataRec(Rec(At(9, 0, 0), {3}, {2}, 7, false, 2e7));
  w->Stop();
  const std::string text = ReadText(f);
  EXPECT_NE(text.find("> 2024 02 06 09 00 00.0000000  0  2\n"), std::string::npos);
  EXPECT_EQ(CountLines(text, "G03"), 1);
  EXPECT_NE(text.find("G03  20000000.000"), std::string::npos);
  EXPECT_NE(text.find("G07  10000000.000"), std::string::npos);
}

TEST(ObsRtWriterTest, ConcurrentSubscriberCallIsRefusedAndLogged) {
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = (Dir("reentry") / "a.obs").string();
  w->MountPoint = "MP1";
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  bool first_call = true;
  w->DebuginfoFunc = [&] {
    if (std::exchange(first_call, false)) {
      inside.set_value();
      released.wait();
    }
    return std::string("dbg");
  };
  test_support::WrittenLines log;
  auto first = std::async(std::launch::async, [&] { return w->OnRecvGnssRecCallBack(std::any(Rec(At(9, 0, 0)))); });
  inside.get_future().wait();
  EXPECT_FALSE(w->OnRecvGnssRecCallBack(std::any(Rec(At(9, 0, 1)))));
  release.set_value();
  EXPECT_TRUE(first.get());
  bool warned = false;
  for (const auto& l : msmtest::TaggedLines(log)) {
    warned |= l.find("|GNSS-BUG|[并发重入]") != std::string::npos && l.find("(MP1)") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  w->Stop();
  EXPECT_EQ(w->GetRecvEpochNum(), 1);
}

// Callers meeting at random: each call is let in or refused, and every refusal is logged with
// the debug text of the caller last let in, whole (none before the first has set it).
TEST(ObsRtWriterTest, CallersMeetingAtRandomAreLetInOrRefusedWhole) {
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->MountPoint = "MP1";
  const std::string dbg(64, 'd');
  w->DebuginfoFunc = [&] { return dbg; };
  test_support::WrittenLines log;
  std::atomic<int> refused{0};
  const auto caller = [&] {
    for (int i = 0; i < 400; ++i) refused += w->OnRecvGnssRecCallBack(std::any(i)) ? 0 : 1;
  };
  {
    std::jthread a(caller);
    std::jthread b(caller);
  }
  int warned = 0;
  for (const auto& l : msmtest::TaggedLines(log)) {
    if (l.find("|GNSS-BUG|[并发重入]") == std::string::npos) continue;
    ++warned;
    EXPECT_TRUE(l.find("lastdebuginfo:" + dbg + "\r\n") != std::string::npos ||
                l.find("lastdebuginfo:\r\n") != std::string::npos)
        << l;
  }
  EXPECT_EQ(warned, refused.load());
}

// 120 hourly files: descriptors stay flat and every file holds one header and its epochs.
TEST(ObsRtWriterTest, DayAndHourNamesOver120HoursKeepDescriptorsFlat) {
  test_support::TempDir dir("obs_rt_fds");
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = (dir.path() / "$yyyy$$mm$$dd$" / "o_$hh$.obs").string();
  const int before = test_support::OpenDescriptors();
  int most = 0;
  for (int m = 0; m < 120 * 60; m += 5) {
    w->OnRecvGnssDataRec(Rec(At(0, 0, 0).Add(std::chrono::minutes(m))));
    if (m % 60 == 55) {
      ASSERT_TRUE(Eventually([&] { return w->WaitingBlocks() == 0 && w->WriteDelaySecs() < 0; }));
      most = std::max(most, test_support::OpenDescriptors());
    }
  }
  w->Stop();
  EXPECT_LE(most, before + 1);
  EXPECT_LE(w->OpenFiles(), 1u);
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string text = ReadText(e.path());
    EXPECT_EQ(CountLines(text, "                                                            END OF HEADER"), 1) << e.path();
    EXPECT_EQ(CountLines(text, "> "), 12) << e.path();
  }
  EXPECT_EQ(files, 120);
}

// The same epochs written once without a cap and once under a file-size cap that stops writes
// inside the header and then inside a block: retried, the file is byte for byte the first.
TEST(ObsRtWriterTest, WritesCutShortResumeWithoutRepeatingEpochs) {
  test_support::TempDir dir("obs_rt_cut");
  const Time clock = At(12, 0, 0);
  const auto make = [&](const fs::path& f) {
    auto w = rinex::NewGnssRinexObs3xWriterRt();
    w->Filefmt = f.string();
    w->Now = [clock] { return clock; };
    w->writeCacheBlockSize = 300;  // several writes per block
    return w;
  };
  const auto feed = [](rinex::GnssRinexObs3xWriterRt& w, int from, int to) {
    for (int i = from; i < to; ++i) w.OnRecvGnssDataRec(Rec(At(8, 0, 0).Add(std::chrono::seconds(i))));
  };
  auto plain = make(dir.path() / "plain.obs");
  feed(*plain, 0, 40);
  plain->Stop();
  const std::string want = ReadText(dir.path() / "plain.obs");
  ASSERT_GT(want.size(), 3000u);

  const fs::path cut = dir.path() / "cut.obs";
  auto w = make(cut);
  {
    test_support::FileSizeLimit cap(200);  // inside the header
    feed(*w, 0, 20);
    w->Stop();
    EXPECT_EQ(fs::file_size(cut), 200u);
    EXPECT_GE(w->FailedHeaders(), 1);
    cap.Set(want.size() - 700);  // inside the second block
    feed(*w, 20, 40);
    w->Stop();
    EXPECT_EQ(fs::file_size(cut), want.size() - 700);
  }
  w->Stop();  // the waiting blocks are written out from where they stopped
  EXPECT_EQ(ReadText(cut), want);
}

// A name that comes back after its record was let go appends with the lists of the header in
// the file, even when the returning epochs would choose other lists.
TEST(ObsRtWriterTest, NameThatComesBackKeepsTheListsOfItsHeader) {
  test_support::TempDir dir("obs_rt_back");
  auto w = rinex::NewGnssRinexObs3xWriterRt();
  w->Filefmt = (dir.path() / "s_$ss$.obs").string();
  const auto written = [&] { return w->WaitingBlocks() == 0 && w->WriteDelaySecs() < 0; };
  // The stream's time shows from its first three epochs a second apart.
  for (int s : {57, 58, 59}) w->OnRecvGnssDataRec(Rec(At(10, 58, s)));
  w->OnRecvGnssDataRec(Rec(At(10, 59, 0)));  // s_58 is written and let go
  ASSERT_TRUE(Eventually(written));
  w->OnRecvGnssDataRec(Rec(At(10, 59, 58), {3, 7}, {2, 15}));  // a minute on, a second signal
  ASSERT_TRUE(Eventually(written));  // s_00 is written, s_58 taken up again
  w->Stop();
  const std::string text = ReadText(dir.path() / "s_58.obs");
  EXPECT_EQ(CountLines(text, "G    4 C1C L1C D1C S1C"), 1) << text;
  EXPECT_EQ(CountLines(text, "> 2024 02 06 10 59 58.0000000  0  2"), 1) << text;
  std::istringstream in(text);
  std::vector<std::string> g03;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("G03")) g03.push_back(line);
  }
  ASSERT_EQ(g03.size(), 2u) << text;
  EXPECT_EQ(g03[1], g03[0]);  // the same four columns
}

}  // namespace
