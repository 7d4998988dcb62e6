// The RINEX writers and a file this process reads as a source: an output whose name is the
// source's (a pattern filled in to it) leaves the source as it was, whether the writer would
// append to an existing file or make the file with its header first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "../rtcm/msm_test_util.h"
#include "foundation/output_guard.h"
#include "msm_stream.h"
#include "obs_test_files.h"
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

}  // namespace
