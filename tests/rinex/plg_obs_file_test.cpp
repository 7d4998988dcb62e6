// The observation file plug-in fed with a generated MSM7 stream: the one-hour gate against the
// clock, files written through the real-time writer, status members and the periodic report.
#include "rinex/plg_obs_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "msm_stream.h"
#include "stray_rows.h"
#include "nav_test_util.h"
#include "plugin/plug_loader.h"
#include "plugin/plugin_interfaces.h"
#include "rinex/plg_nav_file.h"
#include "runtime/registry.h"
#include "runtime/running_group.h"
#include "runtime/workers.h"
#include "support/eventually.h"
#include "support/loaded_plugs.h"

namespace {

using namespace navtest;
using rinex::ProjGNSSRTCMRinexV3ObsFilePlug;

const Time kClock = Time::FromCivil(2024, 2, 6, 7, 33, 0, 0, Zone::UTC());
std::uint32_t TowOfClock() { return static_cast<std::uint32_t>((2 * 86400 + 7 * 3600 + 33 * 60 + 18) * 1000); }

// Holds a writer group on a task of its own until the promise returned is set; `then` runs on
// that task once it is let go.
std::promise<void> HoldGroup(const runtime::GroupKey& group, std::function<void()> then = {}) {
  std::promise<void> held;
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  if (!runtime::DefaultWorkers().PostTaskFunc(group, [&held, go_f, then = std::move(then)] {
        held.set_value();
        go_f.wait();
        if (then) then();
      })) {
    ADD_FAILURE() << "the group refused the holding task";
    return go;
  }
  held.get_future().wait();
  return go;
}

// Posts empty tasks to a held group until its queue refuses one; false if it never did.
bool FillGroup(const runtime::GroupKey& group) {
  const int limit = runtime::DefaultWorkers().GetChannelMaxQueueSize();
  int filled = 0;
  while (filled <= limit && runtime::DefaultWorkers().PostTaskFunc(group, [] {})) ++filled;
  return filled <= limit;
}

std::shared_ptr<ProjGNSSRTCMRinexV3ObsFilePlug> Make(const std::string& conf_json, Time clock) {
  const std::any args[] = {std::string("obsplug")};
  auto obj = runtime::CreateInstance(ProjGNSSRTCMRinexV3ObsFilePlug::kTypeKey, args);
  EXPECT_TRUE(obj.has_value());
  auto p = std::dynamic_pointer_cast<ProjGNSSRTCMRinexV3ObsFilePlug>(*obj);
  EXPECT_NE(p, nullptr);
  p->ConfigClock([clock] { return clock; });
  auto conf = foundation::NewSVFromBuf(conf_json);
  EXPECT_TRUE(conf.has_value()) << conf_json;
  if (conf) {
    EXPECT_TRUE(p->ReloadConf(*conf).has_value());
  }
  return p;
}

void Feed(ProjGNSSRTCMRinexV3ObsFilePlug& p, std::vector<std::uint8_t> bytes) {
  ASSERT_TRUE(p.DispatchData("", {}, plugin::MakeByteBlock(std::move(bytes)), {}).has_value());
}

TEST(ObsPlugTest, MessagesMoreThanAnHourFromTheClockAreRefused) {
  const auto stream = msmstream::Stream(TowOfClock(), 1);
  auto probe = Make(R"({"filename":""})", kClock);
  Feed(*probe, stream);
  const Time t = probe->LastRtcmT();
  ASSERT_FALSE(t.IsZero());
  const struct {
    int secs;
    bool refused;
  } cases[] = {{3600, false}, {3601, true}, {-3600, false}, {-3601, true}};
  for (const auto& c : cases) {
    auto p = Make(R"({"filename":""})", t.Add(std::chrono::seconds(c.secs)));
    Feed(*p, stream);
    EXPECT_EQ(p->LastWarning().starts_with("[RTCM数据异常][obsplug], 当前时间:"), c.refused)
        << c.secs << " " << p->LastWarning();
    const std::string page = p->StatusJSON().AsJSONBytes(true);
    EXPECT_EQ(page.find("\"last-rtcm-data-t\":\"\"") != std::string::npos, c.refused) << c.secs;
    p->CloseCurrentFile().wait();
  }
}

// The real-time writer's stream starting with one stray frame, or two a second apart, two days
// ahead, before GPS and GLONASS without its day: the strays lie far from the clock and are
// refused, GLONASS is placed by the clock, and every epoch is written once, whole.
TEST(ObsPlugTest, StraysAtTheStartBeforeGlonassWithoutItsDay) {
  const auto plan = msmstream::GpsGlonass();
  for (const int strays : {1, 2}) {
    SCOPED_TRACE(std::to_string(strays) + " strays");
    const fs::path d = Dir("obs_start_strays" + std::to_string(strays));
    auto p = Make(R"({"filename":")" + (d / "o_$dd$.rnx").string() + R"("})", kClock);
    std::vector<std::uint8_t> data;
    for (int k = 0; k < strays; ++k) {
      msmstream::AppendMsm7(data, plan[0], TowOfClock() + 2 * 86400000u + k * 1000u, k, false,
                            {});
    }
    const auto stream = msmstream::Stream(TowOfClock(), 20, plan);
    data.insert(data.end(), stream.begin(), stream.end());
    Feed(*p, msmstream::WithoutGloDay(data));
    p->CloseCurrentFile().wait();
    EXPECT_FALSE(fs::exists(d / "o_08.rnx"));
    const std::string text = ReadText(d / "o_06.rnx");
    EXPECT_EQ(Count(text, "\n> "), 20) << text.substr(0, 3000);
    EXPECT_EQ(Count(text, "\n> 2024 02 06 07 33 "), 20);
    EXPECT_EQ(Count(text, "  0  9\n"), 20);  // 4 GPS and 5 GLONASS satellites
    ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  }
}

// Feeds a row's pieces cut into blocks of `cut` bytes (0: whole), the plug-in's clock at each
// piece's time as it is live.
void FeedRow(ProjGNSSRTCMRinexV3ObsFilePlug& p, const strayrows::Row& row, std::size_t cut,
             std::atomic<std::int64_t>& clock_ns) {
  const Time week = Time::FromCivil(2024, 2, 4, 0, 0, 0, 0, Zone::UTC());
  for (const strayrows::Piece& piece : row.pieces) {
    // GPS time runs 18 s ahead of the clock's UTC.
    clock_ns.store(week.Add(std::chrono::milliseconds(piece.clock_tow))
                       .Add(std::chrono::seconds(-18))
                       .UnixNano());
    const std::size_t step = cut == 0 ? piece.bytes.size() : cut;
    for (std::size_t at = 0; at < piece.bytes.size(); at += step) {
      const auto from = piece.bytes.begin() + static_cast<std::ptrdiff_t>(at);
      Feed(p, std::vector<std::uint8_t>(
                  from, from + static_cast<std::ptrdiff_t>(std::min(step, piece.bytes.size() - at))));
    }
  }
}

// A plug-in writing into `d`, its clock read from `clock_ns`.
// A write interval longer than any row: a silence writes the open block where one is set, and
// the rows' clock, moved with the data as fast as it is fed, never has it write a block per epoch
// faster than the file takes them (the writer then drops the oldest waiting block).
constexpr const char* kWriteInterval = R"(,"writeIntervalSecs":604800)";

std::shared_ptr<ProjGNSSRTCMRinexV3ObsFilePlug> MakeOnClock(
    const fs::path& d, const std::shared_ptr<std::atomic<std::int64_t>>& clock_ns,
    const std::string& more = "") {
  auto p = Make(R"({"filename":")" + (d / "o_$dd$.rnx").string() + R"(")" + more + "}", kClock);
  p->ConfigClock([clock_ns] { return Time::FromUnix(0, clock_ns->load(), Zone::UTC()); });
  return p;
}

// Stray frames anywhere in a live stream cost only themselves, however the bytes are cut: every
// real epoch is written once, in order, none at a stray's time; strays an hour or more from the
// clock are refused by it, the others are counted by the writer. A real gap and a jump the stream
// goes on from are written whole. The clock follows the stream, as it does live.
TEST(ObsPlugTest, StraysAnywhereCostOnlyThemselves) {
  const std::uint32_t t0 = static_cast<std::uint32_t>((2 * 86400 + 8 * 3600) * 1000);
  auto clock_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  int n = 0;
  for (const strayrows::Row& row : strayrows::Rows(t0)) {
    std::string first_body;
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1024}, std::size_t{1}}) {
      SCOPED_TRACE(row.name + ", cut " + std::to_string(cut));
      const fs::path d = Dir("obs_strays" + std::to_string(n++));
      auto p = MakeOnClock(d, clock_ns);
      FeedRow(*p, row, cut, *clock_ns);
      p->CloseCurrentFile().wait();
      const std::string text = ReadText(d / "o_06.rnx");
      EXPECT_EQ(strayrows::EpochsOf(text), strayrows::EpochTexts(row.real));
      EXPECT_EQ(p->Writer()->StrayFrames(),
                static_cast<std::int64_t>(row.strays.size()) - row.refused_by_clock);
      EXPECT_EQ(p->Writer()->BackwardEpochs(), 0);
      const std::string body = text.substr(text.find("END OF HEADER"));
      if (first_body.empty()) first_body = body;
      EXPECT_EQ(body, first_body);
      ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
    }
  }
}

// A live source that stays connected and falls silent where frames are held to be judged: once
// the silence has lasted the stream clock's wait on the plug-in's clock, its timer has the writer
// judge them as the end of input would, with no stop and no more data: the real epochs are
// taken, the strays counted, and a writer told to write every so often has the file hold the
// real epochs in order at once, before any close (a kill then loses nothing held).
TEST(ObsPlugTest, FramesHeldWhenTheStreamFallsSilentGoOnAfterTheWait) {
  const std::uint32_t t0 = static_cast<std::uint32_t>((2 * 86400 + 8 * 3600) * 1000);
  auto clock_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  int n = 0;
  for (const strayrows::Row& row : strayrows::SilenceRows(t0)) {
    SCOPED_TRACE(row.name);
    const fs::path d = Dir("obs_silence" + std::to_string(n++));
    auto p = MakeOnClock(d, clock_ns, kWriteInterval);
    FeedRow(*p, row, 0, *clock_ns);
    // The writer has heard the last record on the clock as it stood: the silence starts there.
    ASSERT_TRUE(runtime::DefaultWorkers().WaitForFuncDone(
        runtime::GroupKey(static_cast<const void*>(p.get())), std::chrono::seconds(30), [] {}));
    // Past any wait the clock's rule gives these streams.
    clock_ns->fetch_add(std::chrono::nanoseconds(std::chrono::minutes(2)).count());
    const auto w = p->Writer();
    EXPECT_TRUE(test_support::Eventually([&] {
      return !w->HoldsFrames() &&
             w->GetRecvEpochNum() == static_cast<std::int64_t>(row.real.size());
    })) << w->GetRecvEpochNum() << " epochs taken of " << row.real.size();
    EXPECT_EQ(w->StrayFrames(), static_cast<std::int64_t>(row.strays.size()));
    const auto real = strayrows::EpochTexts(row.real);
    EXPECT_TRUE(test_support::Eventually(
        [&] { return strayrows::EpochsOf(ReadText(d / "o_06.rnx")) == real; },
        std::chrono::seconds(10)))
        << strayrows::EpochsOf(ReadText(d / "o_06.rnx")).size() << " epochs in the file of "
        << real.size();
    p->CloseCurrentFile().wait();
    EXPECT_EQ(strayrows::EpochsOf(ReadText(d / "o_06.rnx")), real);
    ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  }
}

// A stream that sends again after a silence goes on in the same file: every epoch once, in
// order. Where the silence wrote the first epochs (a write interval is set), a system they
// lacked has no observation types in the header made with them, so its satellites are left out
// of the records rather than listed without a value (a record of a system the header does not
// declare), and each epoch line counts the records that follow it. A writer of whole blocks
// only keeps its block over the silence, so its header lists every system of the block.
TEST(ObsPlugTest, StreamGoesOnAfterASilenceHasWrittenItsStart) {
  const std::uint32_t t0 = static_cast<std::uint32_t>((2 * 86400 + 8 * 3600) * 1000);
  const auto at = [t0](int k) { return t0 + static_cast<std::uint32_t>(k) * 1000u; };
  const auto both = msmstream::GpsGlonass();
  struct Case {
    const char* name;
    std::vector<msmstream::SysPlan> start;  // the systems of the two epochs before the silence
    bool interval;                          // a write interval is set
  };
  const std::vector<Case> cases = {{"the same systems throughout", both, true},
                                   {"GLONASS only after the silence", {both[0]}, true},
                                   {"whole blocks only, GLONASS after the silence", {both[0]}, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock_ns = std::make_shared<std::atomic<std::int64_t>>(0);
    const fs::path d = Dir("obs_resume" + std::to_string(n++));
    auto p = MakeOnClock(d, clock_ns, c.interval ? kWriteInterval : "");
    FeedRow(*p, {"start", {{msmstream::Stream(at(0), 2, c.start), at(0)}}, {}, {}}, 0, *clock_ns);
    ASSERT_TRUE(runtime::DefaultWorkers().WaitForFuncDone(
        runtime::GroupKey(static_cast<const void*>(p.get())), std::chrono::seconds(30), [] {}));
    clock_ns->fetch_add(std::chrono::nanoseconds(std::chrono::minutes(2)).count());
    const auto w = p->Writer();
    ASSERT_TRUE(test_support::Eventually(
        [&] { return !w->HoldsFrames() && w->GetRecvEpochNum() == 2; }));
    if (c.interval) {
      ASSERT_TRUE(test_support::Eventually(
          [&] { return strayrows::EpochsOf(ReadText(d / "o_06.rnx")).size() == 2; }));
    }
    FeedRow(*p, {"rest", {{msmstream::Stream(at(2), 5, both), at(2) + 120000}}, {}, {}}, 0,
            *clock_ns);
    p->CloseCurrentFile().wait();
    const std::string text = ReadText(d / "o_06.rnx");
    EXPECT_EQ(strayrows::EpochsOf(text), strayrows::EpochTexts(strayrows::Times(at(0), 7)));
    const std::size_t end = text.find("END OF HEADER");
    ASSERT_NE(end, std::string::npos);
    std::set<char> declared;
    std::istringstream lines(text);
    int expected = -1;  // the records the current epoch line announced, not yet met
    for (std::string line; std::getline(lines, line);) {
      if (line.find("SYS / # / OBS TYPES") != std::string::npos) declared.insert(line[0]);
      if (line.starts_with("> ")) {
        if (expected >= 0) {
          EXPECT_EQ(expected, 0) << line;
        }
        expected = std::stoi(line.substr(32, 3));
      } else if (expected >= 0) {
        EXPECT_TRUE(declared.contains(line[0])) << line;
        --expected;
      }
    }
    EXPECT_EQ(expected, 0);
    if (!c.interval) {
      EXPECT_TRUE(declared.contains('R'));
      EXPECT_NE(text.find("\nR"), std::string::npos);
    }
    ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
  }
}

// A message whose cells are cut short never reaches the file.
TEST(ObsPlugTest, MessageCutShortIsDropped) {
  const fs::path d = Dir("obs_cut");
  auto p = Make(R"({"filename":")" + (d / "cut.rnx").string() + R"("})", kClock);
  auto stream = msmstream::Stream(TowOfClock(), 1);
  const auto cut = msmstream::CutMsm7(TowOfClock() + 1000, 31);
  stream.insert(stream.end(), cut.begin(), cut.end());
  const auto rest = msmstream::Stream(TowOfClock() + 1000, 2);
  stream.insert(stream.end(), rest.begin(), rest.end());
  Feed(*p, stream);
  p->CloseCurrentFile().wait();
  const std::string text = ReadText(d / "cut.rnx");
  EXPECT_EQ(Count(text, "\n> 2024 02 06 07 33"), 3) << text;
  EXPECT_EQ(text.find("G31"), std::string::npos) << text;
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
}

TEST(ObsPlugTest, StreamBecomesAnObservationFile) {
  const fs::path d = Dir("obs");
  auto p = Make(R"({"filename":")" + (d / "obs_$hh$.rnx").string() + R"(","status_o":{}})", kClock);
  foundation::SuperValue report = foundation::NewSVObject();
  p->FillReport(report);
  EXPECT_EQ(report.AsJSONBytes(true), R"({"plugid":"obsplug","write-delay-secs":-1})");
  const std::string fresh = p->StatusJSON().AsJSONBytes(true);
  EXPECT_NE(fresh.find(R"("last-rtcm-t":"","last-rtcm-data-t":"","last-warning":""})"),
            std::string::npos)
      << fresh;
  EXPECT_NE(fresh.find(R"("writer_last_write_t":"")"), std::string::npos) << fresh;
  Feed(*p, msmstream::Stream(TowOfClock(), 5));
  p->CloseCurrentFile().wait();
  const std::string text = ReadText(d / "obs_07.rnx");
  EXPECT_EQ(Count(text, "END OF HEADER"), 1) << text;
  EXPECT_EQ(Count(text, "\n> 2024 02 06 07 33"), 5) << text;
  // The stream's 1005 gives the header's position, as the batch writer's header has it.
  EXPECT_EQ(Count(text, "\n -2148744.3969  4426641.2099  4044655.8564                  APPROX POSITION XYZ\n"), 1)
      << text;
  std::size_t at = 0;
  const std::string page = p->StatusJSON().AsJSONBytes(true);
  // The write time comes from the plug-in's clock, so the fake clock shows through.
  EXPECT_NE(page.find(R"("writer_last_write_t":")" + foundation::DateTimeString3(kClock) + "\""),
            std::string::npos)
      << page;
  for (const char* key : {"filename", "fixInterval", "writer_interval", "writer_recv_epoch_n",
                          "writer_last_warning", "writer_write_size", "writer_last_write_t",
                          "writer_last_write_stat", "writer_last_write_step", "writer_status",
                          "writer_delay_secs", "last-rtcm-t", "last-rtcm-data-t",
                          "last-warning"}) {
    const auto pos = page.find(std::string("\"") + key + "\"", at);
    ASSERT_NE(pos, std::string::npos) << key << " in " << page;
    at = pos;
  }
  ASSERT_TRUE(p->OnObjectNotify({}, runtime::kNotifyRelease, {}).has_value());
}

// The file name changed between records while the writer takes them: every file made is named
// by one of the patterns given, and each epoch (a block of its own) is written to one of them
// or dropped whole from a full waiting list.
TEST(ObsPlugTest, FileNameChangedWhileStreamingNamesEveryFileByAPatternGiven) {
  const fs::path d = Dir("obsreload");
  const std::string names[] = {std::string(40, 'a') + ".rnx", std::string(10, 'b') + ".rnx"};
  const auto conf = [&](int k) {
    return R"({"write-epoch-num":1,"filename":")" + (d / names[k % 2]).string() + R"("})";
  };
  auto p = Make(conf(0), kClock);
  constexpr int kEpochs = 60;
  for (int k = 0; k < kEpochs; ++k) {
    Feed(*p, msmstream::Stream(TowOfClock() + static_cast<std::uint32_t>(k) * 1000u, 1));
    auto next = foundation::NewSVFromBuf(conf(k + 1));
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(p->ReloadConf(*next).has_value());
  }
  p->CloseCurrentFile().wait();
  std::set<std::string> made;
  int epochs = 0;
  for (const auto& e : fs::directory_iterator(d)) {
    made.insert(e.path().filename().string());
    epochs += Count(ReadText(e.path()), "\n> 2024 02 06 07 3");
  }
  EXPECT_EQ(made, std::set<std::string>(std::begin(names), std::end(names)));
  EXPECT_EQ(epochs + p->Writer()->DroppedBlocks(), kEpochs);
}

// A new file name given while the writer's group is full: the writer keeps the name it works
// with until its own group takes the change, the records refused meanwhile are counted, and
// every file made is named by a pattern given.
TEST(ObsPlugTest, FileNameGivenWhileTheWritersGroupIsFullWaitsForTheGroup) {
  const fs::path d = Dir("obsfull");
  const std::string names[] = {"first.rnx", "second.rnx"};
  const auto conf = [&](int k) {
    return R"({"write-epoch-num":1,"filename":")" + (d / names[k]).string() + R"("})";
  };
  auto p = Make(conf(0), kClock);
  const runtime::GroupKey group(static_cast<const void*>(p.get()));
  std::promise<void> go = HoldGroup(group);
  Feed(*p, msmstream::Stream(TowOfClock(), 1));
  const int limit = runtime::DefaultWorkers().GetChannelMaxQueueSize();
  // The fillers say when the last of them ran, so the test goes on once the group is free.
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto target = std::make_shared<std::atomic<int>>(-1);
  auto drained = std::make_shared<std::promise<void>>();
  const auto filler = [ran, target, drained] {
    if (ran->fetch_add(1) + 1 == target->load()) drained->set_value();
  };
  int filled = 0;
  while (filled <= limit && runtime::DefaultWorkers().PostTaskFunc(group, filler)) ++filled;
  ASSERT_LE(filled, limit) << "the group never refused a post";
  target->store(filled);
  Feed(*p, msmstream::Stream(TowOfClock() + 1000u, 1));
  const std::int64_t refused = p->RefusedRecords();
  EXPECT_GT(refused, 0) << "records refused by the full group were not counted";
  auto next = foundation::NewSVFromBuf(conf(1));
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(p->ReloadConf(*next).has_value());
  // The group is held: nothing may have touched the writer's settings.
  EXPECT_EQ(p->Writer()->Filefmt, (d / names[0]).string());
  go.set_value();
  ASSERT_EQ(drained->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Feed(*p, msmstream::Stream(TowOfClock() + 2000u, 1));
  p->CloseCurrentFile().wait();
  EXPECT_EQ(p->RefusedRecords(), refused);
  EXPECT_EQ(p->Writer()->Filefmt, (d / names[1]).string());
  std::set<std::string> made;
  for (const auto& e : fs::directory_iterator(d)) made.insert(e.path().filename().string());
  EXPECT_FALSE(made.empty());
  for (const auto& m : made) EXPECT_TRUE(m == names[0] || m == names[1]) << m;
}

// Released from a task of its own group while records wait behind that task: the release
// cannot wait for the group, which runs nothing else until the task returns, and the file is
// still closed after every record queued before the release.
TEST(ObsPlugTest, ReleasedFromInsideItsGroupKeepsEveryRecordQueuedBeforeIt) {
  const fs::path d = Dir("obsinside");
  auto p = Make(R"({"filename":")" + (d / "inside.rnx").string() + R"("})", kClock);
  const runtime::GroupKey group(static_cast<const void*>(p.get()));
  auto released = std::make_shared<std::promise<void>>();
  std::future<void> released_f = released->get_future();
  std::promise<void> go = HoldGroup(group, [p, released] {
    (void)p->OnObjectNotify({}, runtime::kNotifyRelease, {});
    released->set_value();
  });
  Feed(*p, msmstream::Stream(TowOfClock(), 5));
  go.set_value();
  ASSERT_EQ(released_f.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the release waits for its own group";
  // A task of the group posted now runs once the release's close has.
  ASSERT_TRUE(runtime::DefaultWorkers().WaitForFuncDone(group, std::chrono::seconds(30), [] {}));
  EXPECT_EQ(Count(ReadText(d / "inside.rnx"), "\n> 2024 02 06 07 33"), 5);
}

// A close asked while the group's queue is full cannot be posted behind the records: it waits
// for them, and the file still holds every record taken before it.
TEST(ObsPlugTest, CloseRefusedByAFullGroupStillComesAfterEveryRecord) {
  const fs::path d = Dir("obsclosefull");
  auto p = Make(R"({"filename":")" + (d / "full.rnx").string() + R"("})", kClock);
  const runtime::GroupKey group(static_cast<const void*>(p.get()));
  std::promise<void> go = HoldGroup(group);
  Feed(*p, msmstream::Stream(TowOfClock(), 5));
  ASSERT_TRUE(FillGroup(group)) << "the group never refused a post";
  std::shared_future<void> closed = p->CloseCurrentFile();
  EXPECT_NE(closed.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  go.set_value();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(p->RefusedRecords(), 0);
  EXPECT_EQ(Count(ReadText(d / "full.rnx"), "\n> 2024 02 06 07 33"), 5);
}

// A record whose task throws (the writer's clock fails once on the group) while a close waits
// behind it for a full queue: the task still ends its count, so the close runs, and a release
// or an exit waiting for it goes on.
TEST(ObsPlugTest, CloseHeldBackBehindATaskThatThrowsStillRuns) {
  const fs::path d = Dir("obsthrow");
  auto p = Make(R"({"filename":")" + (d / "throw.rnx").string() + R"("})", kClock);
  const runtime::GroupKey group(static_cast<const void*>(p.get()));
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  p->ConfigClock([group, thrown] {
    if (runtime::RunningTaskOf(group) && !thrown->exchange(true)) {
      throw foundation::Fault("the clock failed");
    }
    return kClock;
  });
  std::promise<void> go = HoldGroup(group);
  Feed(*p, msmstream::Stream(TowOfClock(), 2));
  ASSERT_TRUE(FillGroup(group)) << "the group never refused a post";
  std::shared_future<void> closed = p->CloseCurrentFile();
  EXPECT_NE(closed.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  go.set_value();
  // The throw writes a dump whose stack is named by addr2line over this large program: some
  // seconds on an idle host, tens on a loaded one.
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(120)), std::future_status::ready)
      << "the close held back behind a task that threw never ran";
}

// A plug-in released while its group is still busy with its records, and a new one writing
// the same file name loaded straight after, as a reload that moves the file to another id
// does: the file holds the records of the first, then those of the second, under one header.
TEST(ObsPlugTest, ReleaseEndsTheFileBeforeAReplacementWritesTheSameName) {
  const fs::path d = Dir("obsreplace");
  const std::string conf = R"({"filename":")" + (d / "same.rnx").string() + R"("})";
  auto first = Make(conf, kClock);
  const runtime::GroupKey group(static_cast<const void*>(first.get()));
  std::promise<void> go = HoldGroup(group);
  Feed(*first, msmstream::Stream(TowOfClock(), 5));
  std::promise<void> second_done;
  std::future<void> second_done_f = second_done.get_future();
  std::thread reload([&] {
    (void)first->OnObjectNotify({}, runtime::kNotifyRelease, {});
    auto second = Make(conf, kClock);
    Feed(*second, msmstream::Stream(TowOfClock() + 5000u, 5));
    second->CloseCurrentFile().wait();
    (void)second->OnObjectNotify({}, runtime::kNotifyRelease, {});
    second_done.set_value();
  });
  // The group stays busy until the replacement has written its file, or for a while when the
  // release waits for the group (it then never writes before).
  (void)second_done_f.wait_for(std::chrono::seconds(2));
  go.set_value();
  reload.join();
  // Whatever the first still had queued has run once a task posted now has.
  ASSERT_TRUE(runtime::DefaultWorkers().WaitForFuncDone(group, std::chrono::seconds(30), [] {}));
  const std::string text = ReadText(d / "same.rnx");
  EXPECT_EQ(Count(text, "END OF HEADER"), 1) << text;
  EXPECT_EQ(Count(text, "\n> 2024 02 06 07 33"), 10) << text;
  EXPECT_LT(text.find("\n> 2024 02 06 07 33 22"), text.find("\n> 2024 02 06 07 33 23")) << text;
}

}  // namespace

namespace {

// Both file plug-ins loaded from a plug-in list and fed the same recorded stream: hourly
// observation files and a navigation file.
TEST(RinexPlugListTest, StreamBecomesHourlyObservationAndNavigationFiles) {
  const fs::path d = Dir("list");
  const std::string list = R"([{"id":"list_obs","type":"gnss.rtcm.rinex.v3.obs.file","conf":{"filename":")" +
                           (d / "obs_$hh$.rnx").string() +
                           R"("}},{"id":"list_nav","type":"gnss.rtcm.rinex.v3.eph.file","conf":{"filename":")" +
                           (d / "nav.rnx").string() + R"(","start_utc_time":"2024-02-06 07:33:00"}}])";
  const test_support::LoadedPlugs plugs(list);
  EXPECT_EQ(plugs.Count(), 2);
  auto obs = std::dynamic_pointer_cast<ProjGNSSRTCMRinexV3ObsFilePlug>(plugin::FindPluginByID("list_obs"));
  auto nav = std::dynamic_pointer_cast<rinex::ProjGNSSRTCMRinexV3EphFilePlug>(plugin::FindPluginByID("list_nav"));
  ASSERT_TRUE(obs && nav);
  obs->ConfigClock([] { return kClock; });
  // Epochs 07:59:50 to 08:00:09 GPS time: two hours of observations.
  auto stream = msmstream::Stream(static_cast<std::uint32_t>((2 * 86400 + 7 * 3600 + 59 * 60 + 50) * 1000), 20);
  for (const auto& f : {GpsFrame(), GalFrame()}) stream.insert(stream.end(), f.begin(), f.end());
  const auto block = plugin::MakeByteBlock(stream);
  ASSERT_TRUE(obs->DispatchData("", {}, block, {}).has_value());
  ASSERT_TRUE(nav->DispatchData("", {}, block, {}).has_value());
  obs->CloseCurrentFile().wait();
  EXPECT_EQ(nav->CheckGetLatestFile(), (d / "nav.rnx").string());
  EXPECT_EQ(Count(ReadText(d / "obs_07.rnx"), "\n> 2024 02 06 07 59"), 10);
  EXPECT_EQ(Count(ReadText(d / "obs_08.rnx"), "\n> 2024 02 06 08 00"), 10);
  const std::string navtext = ReadText(d / "nav.rnx");
  EXPECT_EQ(Count(navtext, "\nG05 "), 1);
  EXPECT_EQ(Count(navtext, "\nE11 "), 1);
}

}  // namespace

namespace {

// The plug-ins still loaded when the process exits go there, and the process ends right after:
// every record taken before must be in the file by then (run in a fresh process).
TEST(ObsPlugTest, PlugInGoneAtExitLeavesEveryRecordInTheFile) {
  // The fresh process runs this test from its start: it takes the folder of the process that
  // checks the file from the environment.
  constexpr const char* kDirVar = "NRU_OBS_EXIT_DIR";
  if (std::getenv(kDirVar) == nullptr) ::setenv(kDirVar, Dir("obsexit").c_str(), 1);
  const fs::path d = std::getenv(kDirVar);
  const std::string file = (d / "exit.rnx").string();
  fs::remove(file);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string list =
            R"([{"id":"exit_obs","type":"gnss.rtcm.rinex.v3.obs.file","conf":{"filename":")" +
            file + R"("}}])";
        if (plugin::ReloadPlugsJSONStr(list).count != 1) std::_Exit(4);
        auto p = std::dynamic_pointer_cast<ProjGNSSRTCMRinexV3ObsFilePlug>(
            plugin::FindPluginByID("exit_obs"));
        if (!p) std::_Exit(5);
        p->ConfigClock([] { return kClock; });
        if (!p->DispatchData("", {}, plugin::MakeByteBlock(msmstream::Stream(TowOfClock(), 5)),
                             {})) {
          std::_Exit(6);
        }
        p.reset();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Count(ReadText(d / "exit.rnx"), "\n> 2024 02 06 07 33"), 5);
}

}  // namespace
