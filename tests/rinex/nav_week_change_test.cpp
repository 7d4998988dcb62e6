// Ephemerides sent on both sides of a GPS week change, written by the navigation file plug-in
// and by Debian's convbin -n from the same generated stream: each ephemeris is one record,
// dated as the peer dates it, with equal fields. Fails when convbin is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../rtcm/eph_frames.h"
#include "../rtcm/nav_records.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "gnss/gnss_time.h"
#include "msm_stream.h"
#include "plugin/plugin_interfaces.h"
#include "rinex/plg_nav_file.h"
#include "runtime/registry.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using rtcm::testing::EphField;
using rtcm::testing::NavRecord;

// Sets the broadcast integer of the field that starts at `pos`.
std::vector<EphField> With(std::vector<EphField> f,
                           std::initializer_list<std::pair<int, std::int64_t>> set) {
  for (const auto& [pos, v] : set) {
    for (auto& x : f) {
      if (x.pos == pos) x.v = v;
    }
  }
  return f;
}

// QZSS: satellite at 12 (4 bits), toc at 16 and toe at 246 (16 s units), week at 446 (10 bits).
Bytes Qzs(int sat, int week10, int toe_s) {
  return rtcm::testing::EphFrame(
      485, With(rtcm::testing::Qzs1044(),
                {{12, sat}, {446, week10}, {16, toe_s / 16}, {246, toe_s / 16}}));
}
// BeiDou 1042: satellite at 12, week at 18 (13 bits), toc at 54 and toe at 299 (8 s units), in
// BeiDou time.
Bytes Bds(int sat, int week, int toe_s) {
  return rtcm::testing::EphFrame(
      511,
      With(rtcm::testing::Bds1042(), {{12, sat}, {18, week}, {54, toe_s / 8}, {299, toe_s / 8}}));
}
// GPS: satellite at 12, week at 18 (10 bits), toc at 56 and toe at 288 (16 s units).
Bytes Gps(int sat, int week10, int toe_s) {
  return rtcm::testing::EphFrame(
      488, With(rtcm::testing::Gps1019(),
                {{12, sat}, {18, week10}, {56, toe_s / 16}, {288, toe_s / 16}}));
}
// Galileo F/NAV: satellite at 12, week at 18 (12 bits), toc at 62 and toe at 294 (60 s units).
Bytes Gal(int sat, int week, int toe_s) {
  return rtcm::testing::EphFrame(
      496,
      With(rtcm::testing::Gal1045(), {{12, sat}, {18, week}, {62, toe_s / 60}, {294, toe_s / 60}}));
}

void Append(Bytes& out, const Bytes& frame) { out.insert(out.end(), frame.begin(), frame.end()); }

// GPS week 2194 ends on 2022-01-29 at 24:00. Each ephemeris is sent at 23:50 with broadcast
// week 2194 and again at 00:10 with week 2195; an MSM frame before each batch gives the
// stream's time. G05 and E11 are for 00:00 of the new week, G09 and E24 for 22:00 of the old.
Bytes WeekChangeStream() {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  Bytes out;
  const struct {
    std::uint32_t tow_ms;
    int gps_week10, gal_week;
  } batches[] = {{604200000u, 2194 - 2048, 2194 - 1024}, {600000u, 2195 - 2048, 2195 - 1024}};
  for (const auto& b : batches) {
    msmstream::AppendMsm7(out, gps, b.tow_ms, 0, true, {});
    Append(out, Gps(5, b.gps_week10, 0));
    Append(out, Gps(9, b.gps_week10, 597600));
    Append(out, Gal(11, b.gal_week, 0));
    Append(out, Gal(24, b.gal_week, 597600));
  }
  return out;
}

// Writes the stream with convbin -n (its time given by `tr`) and with the plug-in, with the start
// time and without one (a replay: the stream's times land in the clock's week and only their
// time of week is the stream's). Each of ours is one record per ephemeris with the date and toe
// week `want` gives its satellite, and the peer's records are ours, field by field.
// With `ask_at`, the newest file is asked for after that many bytes of the stream, as a reader
// of the navigation files does while the stream runs.
void ExpectDatedAsThePeer(const std::string& name, const Bytes& stream, const std::string& tr,
                          const std::map<std::string, std::pair<std::string, double>>& want,
                          std::size_t ask_at = 0) {
  ASSERT_EQ(std::system("command -v convbin >/dev/null 2>&1"), 0) << "convbin is not installed";
  test_support::TempDir dir(name);
  {
    std::ofstream out(dir.path() / "week.rtcm3", std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()),
              static_cast<std::streamsize>(stream.size()));
  }
  const std::string cmd = "cd " + dir.str() + " && convbin -r rtcm3 -tr " + tr +
                          " -v 3.04 -n peer.nav week.rtcm3 > convbin.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << rtcm::testing::ReadAll(dir.path() / "convbin.log");
  const auto peer = rtcm::testing::ParseNavList(rtcm::testing::ReadAll(dir.path() / "peer.nav"));

  std::string tr_dashed = tr;
  for (std::size_t i = 0; i < 10; ++i) {
    if (tr_dashed[i] == '/') tr_dashed[i] = '-';
  }
  for (const std::string& start : {R"(,"start_utc_time":")" + tr_dashed + "\"", std::string()}) {
    SCOPED_TRACE(!start.empty() ? "with a start time" : "without a start time");
    const std::any args[] = {std::string("navweek")};
    auto obj = runtime::CreateInstance(rinex::ProjGNSSRTCMRinexV3EphFilePlug::kTypeKey, args);
    ASSERT_TRUE(obj.has_value());
    auto plug = std::dynamic_pointer_cast<rinex::ProjGNSSRTCMRinexV3EphFilePlug>(*obj);
    ASSERT_NE(plug, nullptr);
    const std::string ours_name =
        (dir.path() / (!start.empty() ? "ours.rnx" : "ours_nostart.rnx")).string();
    auto conf = foundation::NewSVFromBuf(R"({"filename":")" + ours_name + "\"" + start + "}");
    ASSERT_TRUE(conf.has_value());
    ASSERT_TRUE(plug->ReloadConf(*conf).has_value());
    const auto split = stream.begin() + static_cast<std::ptrdiff_t>(ask_at);
    ASSERT_TRUE(plug->DispatchData("", {}, plugin::MakeByteBlock(Bytes(stream.begin(), split)), {})
                    .has_value());
    if (ask_at != 0) (void)plug->CheckGetLatestFile();
    ASSERT_TRUE(plug->DispatchData("", {}, plugin::MakeByteBlock(Bytes(split, stream.end())), {})
                    .has_value());
    // The stream ends: what still waits for the stream's week is written as well as it can be.
    plug->CloseCurrentFile();
    ASSERT_EQ(plug->CheckGetLatestFile(), ours_name);
    const auto ours = rtcm::testing::ParseNavList(rtcm::testing::ReadAll(ours_name));

    std::map<std::string, const NavRecord*> by_key;
    for (const auto& r : ours) {
      EXPECT_TRUE(by_key.emplace(r.sat + " " + r.epoch, &r).second)
          << "twice: " << r.sat << " " << r.epoch;
      ASSERT_TRUE(want.contains(r.sat)) << r.sat;
      EXPECT_EQ(r.epoch, want.at(r.sat).first) << r.sat;
      // A GLONASS record carries no week.
      if (r.sat[0] != 'R') {
        EXPECT_EQ(r.lines.at(5).at(2), want.at(r.sat).second) << r.sat;
      }
    }
    EXPECT_EQ(ours.size(), want.size());
    std::set<std::string> peer_keys;
    for (const auto& p : peer) {
      const std::string key = p.sat + " " + p.epoch;
      SCOPED_TRACE(key);
      EXPECT_TRUE(peer_keys.insert(key).second) << "the peer wrote it twice";
      const auto it = by_key.find(key);
      ASSERT_NE(it, by_key.end()) << "dated otherwise by us:\n"
                                  << rtcm::testing::ReadAll(ours_name);
      const NavRecord& o = *it->second;
      ASSERT_EQ(o.lines.size(), p.lines.size());
      for (std::size_t l = 0; l < p.lines.size(); ++l) {
        for (std::size_t c = 0; c < p.lines[l].size() && c < o.lines[l].size(); ++c) {
          if (rtcm::testing::NavFieldSkipped(p.sat[0], static_cast<int>(l), static_cast<int>(c)))
            continue;
          EXPECT_TRUE(rtcm::testing::NavClose(o.lines[l][c], p.lines[l][c]))
              << "line " << l << " col " << c << ": ours " << o.lines[l][c] << " peer "
              << p.lines[l][c];
        }
      }
    }
    EXPECT_EQ(peer.size(), ours.size()) << rtcm::testing::ReadAll(dir.path() / "peer.nav");
  }
}

TEST(NavWeekChange, OneRecordPerEphemerisDatedAsThePeerDatesIt) {
  // The dates and weeks from the broadcast values, whatever the peer writes.
  ExpectDatedAsThePeer("nav_week_change", WeekChangeStream(), "2022/01/29 23:00:00",
                       {{"G05", {"2022 01 30 00 00 00", 2195}},
                        {"G09", {"2022 01 29 22 00 00", 2194}},
                        {"E11", {"2022 01 30 00 00 00", 2195}},
                        {"E24", {"2022 01 29 22 00 00", 2194}}});
}

// A sender that keeps repeating the ephemeris of Sunday 00:00 after midnight with the week it
// was first sent in: an MSM frame each second from 23:59:30 to 00:00:20, and G05 of broadcast
// week 2194 with toc 0 sent at 23:59:40 and again at 00:00:10, or only at 00:00:10. Either way
// it is one record of 2022-01-30 00:00.
TEST(NavWeekChange, OldWeekCopyAfterTheChangeIsTheSameRecord) {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "sent before and after the change" : "sent only after the change");
    Bytes out;
    for (std::uint32_t s = 604770; s != 21; s = (s + 1) % 604800) {
      msmstream::AppendMsm7(out, gps, s * 1000, 0, true, {});
      if ((before && s == 604780) || s == 10) Append(out, Gps(5, 2194 - 2048, 0));
    }
    ExpectDatedAsThePeer(before ? "nav_old_week_both" : "nav_old_week_after", out,
                         "2022/01/29 23:59:30", {{"G05", {"2022 01 30 00 00 00", 2195}}});
  }
}

// A replay that starts just after a week change: one copy of the ephemeris of Sunday 00:00 says
// nothing of the week it is sent in, for one sender writes the week it was first sent in (2194)
// and another the week it is sent in (2195). An ephemeris first sent after midnight (G09 for
// 02:00) is written with the new week by both, so it dates the other, whether it comes before
// or after it.
TEST(NavWeekChange, CopyOfSundayMidnightJustAfterTheChangeIsDatedByTheStreamsWeek) {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  const struct {
    const char* name;
    int g05_week;
    std::uint32_t g05_at, g09_at;
  } kCases[] = {
      {"nav_new_week_g09_after", 2195, 0, 15},
      {"nav_new_week_g09_before", 2195, 10, 5},
      {"nav_new_week_at_midnight", 2195, 0, 3},
      {"nav_old_week_g09_after", 2194, 10, 15},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    for (std::uint32_t s = 0; s != 21; ++s) {
      msmstream::AppendMsm7(out, gps, s * 1000, 0, true, {});
      if (s == c.g05_at) Append(out, Gps(5, c.g05_week - 2048, 0));
      if (s == c.g09_at) Append(out, Gps(9, 2195 - 2048, 7200));
    }
    ExpectDatedAsThePeer(c.name, out, "2022/01/30 00:00:00",
                         {{"G05", {"2022 01 30 00 00 00", 2195}},
                          {"G09", {"2022 01 30 02 00 00", 2195}}});
  }
}

// Not only the ephemeris of 00:00: any whose toe is less than 2 h into the week may have been
// first sent before midnight, and a sender that keeps the week it was first sent in repeats it
// after midnight with the old week. Sent at 00:05 of a replay, QZSS for 00:16, Galileo for 00:10,
// GPS for 00:59:44 and BeiDou for 00:10 of its own time (its week 838 ending 14 s after GPS's)
// are dated by the week G09, first sent at 00:05:10 for 02:00, shows.
TEST(NavWeekChange, EphemerisForJustAfterMidnightFirstSentBeforeItIsDatedByTheStreamsWeek) {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  Bytes out;
  for (const std::uint32_t s : {0u, 300u, 310u}) {
    msmstream::AppendMsm7(out, gps, s * 1000, 0, true, {});
    if (s == 300) {
      Append(out, Qzs(2, 2194 - 2048, 960));
      Append(out, Gal(11, 2194 - 1024, 600));
      Append(out, Gps(5, 2194 - 2048, 3584));
      Append(out, Bds(14, 838, 600));
    }
    if (s == 310) Append(out, Gps(9, 2195 - 2048, 7200));
  }
  ExpectDatedAsThePeer("nav_after_midnight_old_week", out, "2022/01/30 00:00:00",
                       {{"J02", {"2022 01 30 00 16 00", 2195}},
                        {"E11", {"2022 01 30 00 10 00", 2195}},
                        {"G05", {"2022 01 30 00 59 44", 2195}},
                        {"C14", {"2022 01 30 00 10 00", 839}},
                        {"G09", {"2022 01 30 02 00 00", 2195}}});
}

// Records whose date the clock alone would give in a replay: before the stream's first epoch (a
// recording cut just after midnight starting with ephemerides), the copy of Sunday 00:00 with
// the old week and GLONASS (no date of its own); after it, GLONASS until a dated ephemeris (G09,
// sent later) shows the stream's week. Each is dated by the stream, not by its broadcast week
// or the clock's day or week.
TEST(NavWeekChange, RecordsBeforeTheWeekIsKnownAreDatedByTheStream) {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  Bytes out;
  Append(out, Gps(5, 2194 - 2048, 0));
  msmstream::Append1020(out, 7);
  for (std::uint32_t s = 2; s != 21; ++s) {
    msmstream::AppendMsm7(out, gps, s * 1000, 0, true, {});
    if (s == 3) msmstream::Append1020(out, 8);
    if (s == 15) Append(out, Gps(9, 2195 - 2048, 7200));
  }
  ExpectDatedAsThePeer("nav_before_week_known", out, "2022/01/30 00:00:00",
                       {{"G05", {"2022 01 30 00 00 00", 2195}},
                        {"G09", {"2022 01 30 02 00 00", 2195}},
                        {"R07", {"2022 01 30 09 00 00", 0}},
                        {"R08", {"2022 01 30 09 00 00", 0}}});
}

// A reader asking for the newest file while a copy of Sunday 00:00 waits for the stream's week
// (the sender writing the week it sends in) must not have it written dated by its broadcast
// week: the copies after are then a second record a week away.
TEST(NavWeekChange, AskingForTheNewestFileLeavesWaitingCopiesWaiting) {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  Bytes out;
  std::size_t asked = 0;
  for (std::uint32_t s = 0; s != 21; ++s) {
    msmstream::AppendMsm7(out, gps, s * 1000, 0, true, {});
    if (s == 0 || s == 10) Append(out, Gps(5, 2195 - 2048, 0));
    if (s == 5) asked = out.size();
    if (s == 15) Append(out, Gps(9, 2195 - 2048, 7200));
  }
  ExpectDatedAsThePeer(
      "nav_asked_while_waiting", out, "2022/01/30 00:00:00",
      {{"G05", {"2022 01 30 00 00 00", 2195}}, {"G09", {"2022 01 30 02 00 00", 2195}}}, asked);
}

// How a plug-in's stream ends for a test: a reader asks for the newest file, the files are
// closed, or the plug-in goes without a release (at exit).
enum class Ending { kNewestAsked, kClosed, kGone };

// The records a plug-in without a start time wrote of `stream`, fed in one delivery (or in
// deliveries of `delivery` bytes) and ended as `ending` says.
std::vector<NavRecord> WrittenWithoutStartTime(const std::string& dir_name, Bytes stream,
                                               Ending ending, std::size_t delivery = 0) {
  test_support::TempDir dir(dir_name);
  const std::string name = (dir.path() / "ours.rnx").string();
  // Only `plug` holds it, so that it can go.
  auto plug = [] {
    const std::any args[] = {std::string("navfed")};
    auto obj = runtime::CreateInstance(rinex::ProjGNSSRTCMRinexV3EphFilePlug::kTypeKey, args);
    return obj.has_value() ? std::dynamic_pointer_cast<rinex::ProjGNSSRTCMRinexV3EphFilePlug>(*obj)
                           : nullptr;
  }();
  auto conf = foundation::NewSVFromBuf(R"({"filename":")" + name + "\"}");
  if (!plug || !conf.has_value() || !plug->ReloadConf(*conf).has_value()) {
    ADD_FAILURE() << "the plug-in was not made or refused its configuration";
    return {};
  }
  const std::size_t step = delivery == 0 ? stream.size() : delivery;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const auto from = stream.begin() + static_cast<std::ptrdiff_t>(at);
    const auto to =
        stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + step, stream.size()));
    if (!plug->DispatchData("", {}, plugin::MakeByteBlock(Bytes(from, to)), {}).has_value()) {
      ADD_FAILURE() << "the plug-in refused the stream";
      return {};
    }
  }
  switch (ending) {
    case Ending::kNewestAsked: EXPECT_EQ(plug->CheckGetLatestFile(), name); break;
    case Ending::kClosed: plug->CloseCurrentFile(); break;
    case Ending::kGone: plug.reset(); break;
  }
  return rtcm::testing::ParseNavList(rtcm::testing::ReadAll(name));
}

// A recording that starts with the ephemerides of many satellites before its first epoch (more
// than one 1 KiB block of the file reader), read whole, in 1 KiB blocks and a byte at a time:
// the same records, each dated by the stream, none by the clock. The first epoch comes long
// before the wait for it ends.
TEST(NavWeekChange, RecordsBeforeTheFirstEpochAreTheSameHoweverTheBytesAreCut) {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  Bytes out;
  for (int sat = 1; sat <= 12; ++sat) Append(out, Gps(sat, 2195 - 2048, 7200));
  for (int slot = 1; slot <= 24; ++slot) msmstream::Append1020(out, slot);
  ASSERT_GT(out.size(), 1024u) << "the first block must hold no epoch";
  for (std::uint32_t s = 2; s != 21; ++s) msmstream::AppendMsm7(out, gps, s * 1000, 0, true, {});
  const auto whole = WrittenWithoutStartTime("nav_first_epoch_whole", out, Ending::kClosed);
  ASSERT_EQ(whole.size(), 36u);
  for (const auto& r : whole) {
    EXPECT_EQ(r.epoch, r.sat[0] == 'R' ? "2022 01 30 09 00 00" : "2022 01 30 02 00 00") << r.sat;
  }
  for (const std::size_t delivery : {1024u, 1u}) {
    SCOPED_TRACE(delivery);
    const auto cut = WrittenWithoutStartTime("nav_first_epoch_cut", out, Ending::kClosed, delivery);
    EXPECT_EQ(cut.size(), whole.size());
    for (const auto& r : cut) {
      EXPECT_NE(std::find(whole.begin(), whole.end(), r), whole.end())
          << "not so when fed whole: " << r.sat << " " << r.epoch;
    }
  }
}

// A copy of Sunday 00:00 that no later ephemeris dates (the stream sends none after it) is
// written once the stream is hours on, without waiting for the stream to end.
TEST(NavWeekChange, CopyNothingDatesIsWrittenHoursLater) {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  Bytes out;
  msmstream::AppendMsm7(out, gps, 10000, 0, true, {});
  Append(out, Gps(5, 2194 - 2048, 0));
  msmstream::AppendMsm7(out, gps, (6 * 3600 + 60) * 1000, 0, true, {});
  const auto ours =
      WrittenWithoutStartTime("nav_copy_hours_later", std::move(out), Ending::kNewestAsked);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].sat + " " + ours[0].epoch, "G05 2022 01 30 00 00 00");
}

// A plug-in gone without a release (at exit) while a copy waits for the stream's week: the copy
// reaches the file with the writer's cache.
TEST(NavWeekChange, WaitingCopyIsWrittenWhenThePlugInGoesWithoutARelease) {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  Bytes out;
  msmstream::AppendMsm7(out, gps, 10000, 0, true, {});
  Append(out, Gps(5, 2194 - 2048, 0));
  const auto ours =
      WrittenWithoutStartTime("nav_gone_without_release", std::move(out), Ending::kGone);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].sat + " " + ours[0].epoch, "G05 2022 01 30 00 00 00");
}

// A replay (no start time) whose first ephemeris is a stale one kept from the week before (G05:
// broadcast week 2193, toe Saturday 14:20, sent on Wednesday 10:00 of week 2194): which week it
// was sent in is no nearer its toe than the other, so it must not teach the stream's week. G09,
// sent then for Wednesday 12:00 with week 2194, is dated 2022-01-26, and so is the next one.
TEST(NavWeekChange, StaleEphemerisFirstDoesNotTeachTheWeek) {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  constexpr int kWed10 = 3 * 86400 + 10 * 3600;
  Bytes out;
  msmstream::AppendMsm7(out, gps, kWed10 * 1000u, 0, true, {});
  Append(out, Gps(5, 2193 - 2048, 570000));
  Append(out, Gps(9, 2194 - 2048, kWed10 + 7200));
  msmstream::AppendMsm7(out, gps, (kWed10 + 3600) * 1000u, 0, true, {});
  Append(out, Gps(2, 2194 - 2048, kWed10 + 3 * 7200));
  std::map<std::string, std::string> dated;
  for (const auto& r : WrittenWithoutStartTime("nav_stale_first", std::move(out), Ending::kClosed)) {
    dated[r.sat] = r.epoch;
  }
  EXPECT_EQ(dated.size(), 3u);
  EXPECT_EQ(dated["G09"], "2022 01 26 12 00 00");
  EXPECT_EQ(dated["G02"], "2022 01 26 16 00 00");
}

// A live stream without a start time: its epochs are the clock's, so its week is the clock's and
// a GLONASS ephemeris (no week of its own) is written at once, though no dated one ever comes.
TEST(NavWeekChange, GlonassOfALiveStreamDoesNotWaitForADatedEphemeris) {
  const msmstream::SysPlan gps{1077, 0, {5, 9}, {2}};
  const foundation::Time now_gps = foundation::Now().Add(std::chrono::seconds(18));
  const auto tow_ms = static_cast<std::uint32_t>(gnss::Time2GpsT(now_gps).sow * 1000);
  Bytes out;
  msmstream::AppendMsm7(out, gps, tow_ms, 0, true, {});
  msmstream::Append1020(out, 7);
  const auto ours =
      WrittenWithoutStartTime("nav_live_glonass", std::move(out), Ending::kNewestAsked);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].sat, "R07");
}

}  // namespace
