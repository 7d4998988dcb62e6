// The RINEX writers' output files: an output whose name is a source's (a pattern filled in to
// it) leaves the source as it was, whether the writer would append to an existing file or make
// the file with its header first; a FIFO at an output's name is never waited on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "../rtcm/msm_test_util.h"
#include "foundation/output_guard.h"
#include "msm_stream.h"
#include "obs_test_files.h"
#include "rinex/append_file.h"
#include "rinex/obs_batch_writer.h"
#include "rinex/obs_rt_writer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using foundation::Time;
using foundation::Zone;
using obstest::ReadText;

// GPS time of week of 2024-02-06 (a Tuesday) at the given clock time, in ms.
std::uint32_t TowOf(int h, int m, int s) {
  return static_cast<std::uint32_t>((2 * 86400 + h * 3600 + m * 60 + s) * 1000);
}

using obstest::Rec;

TEST(HeldSourceTest, RinexWritersLeaveAHeldSourceAsItWas) {
  const Time at = Time::FromCivil(2024, 2, 6, 8, 0, 0, 0, Zone::UTC());
  struct Case {
    const char* name;
    std::function<void(const std::string& out)> write;
  };
  const Case kCases[] = {
      {"real-time writer, appending to an existing file",
       [&](const std::string& out) {
         auto w = rinex::NewGnssRinexObs3xWriterRt();
         w->Filefmt = out;
         for (int i = 0; i < 5; ++i) w->OnRecvGnssDataRec(Rec(at.Add(std::chrono::seconds(i))));
         w->Stop();
       }},
      {"batch writer, header first",
       [&](const std::string& out) {
         rinex::RtcmBuf2ObsFile(msmstream::Stream(TowOf(8, 0, 0), 5), out, at);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = obstest::FreshDir("rinexheld_", "src");
    const fs::path src = dir / "2024-02-06.raw";
    const std::string original(4096, 'R');
    std::ofstream(src, std::ios::binary) << original;
    {
      const auto hold = foundation::SourceFileHold::Of(src.string());
      ASSERT_TRUE(hold.Holds());
      c.write((dir / "#yyyy#-#mm#-#dd#.raw").string());
    }
    EXPECT_TRUE(ReadText(src) == original) << "the source was written to";
  }
}

// A FIFO at a writer's output name is never waited on: without a reader the open is refused at
// once (ENXIO), where a blocking open held the writer, and the group it works in, until a reader
// came; with a reader it is opened and written, its descriptor blocking as usual.
TEST(RinexOutputOpen, AFIFOIsNotWaitedOn) {
  const fs::path dir = obstest::FreshDir("rinexfifo_", "out");
  const fs::path fifo = dir / "out.obs";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opened = std::async(std::launch::async, [&] {
    const int fd = rinex::OpenToAppend(fifo.string(), O_WRONLY);
    return std::pair<int, int>{fd, errno};
  });
  if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // A reader lets the waiting open go, so that the test ends.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const auto [fd, err] = opened.get();
    if (fd >= 0) ::close(fd);
    if (reader >= 0) ::close(reader);
    FAIL() << "the open waited for a reader";
  }
  const auto [fd, err] = opened.get();
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, ENXIO);

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int w = rinex::OpenToAppend(fifo.string(), O_WRONLY);
  ASSERT_GE(w, 0);
  EXPECT_EQ(::fcntl(w, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::write(w, "epoch", 5), 5);
  char buf[16] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "epoch");
  ::close(w);
  ::close(reader);
}

}  // namespace
