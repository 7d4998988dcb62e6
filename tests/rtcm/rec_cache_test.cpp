// The recorder with cache blocks: byte-exact recording across a failed append, frame mode read
// back by an outside decoder (Debian's rtklib convbin; the test fails when it is missing), the
// size settings, the queue limit, the checksum-failure record and the status values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "net/http_server.h"
#include "plugin/plg_http_rec.h"
#include "rec_test_util.h"
#include "rtcm/rtcm_raw_cache_file.h"
#include "rtcm/station.h"
#include "support/eventually.h"
#include "support/written_lines.h"

namespace rtcm {
namespace {

namespace fs = std::filesystem;
using testing::Append;
using testing::Bytes;
using testing::Conf;

// Tuesday 2024-02-06 10:00:30 UTC; streams below are timed from 10:00:00 GPS time that day.
foundation::Time TestNow() {
  // A fixed time keeps the results independent of the day the test runs. MSM epochs of GPS carry
  // only a time of week, and this date lies in the week the streams are meant for.
  return foundation::Time::FromCivil(2024, 2, 6, 10, 0, 30, 0, foundation::Zone::UTC());
}
// GPS weeks start on Sunday, so Tuesday 10:00:00 is 2 days and 10 hours in: 172800 + 36000 =
// 208800 s, or 208800000 in the milliseconds that MSM epochs use.
constexpr std::uint32_t kTow = (2 * 86400 + 10 * 3600) * 1000u;

// Builds a recorder on the fixed clock. The clock is set before the settings are loaded, so
// nothing done while loading sees real time. A refused configuration is reported as a test
// failure, but the recorder is still returned.
std::shared_ptr<ProjGNSSRTCMRawCacheFilePlug> MakeRecorder(const std::string& conf) {
  auto r = NewProjGNSSRTCMRawCacheFilePlug({});
  r->ConfigClock(TestNow);
  EXPECT_TRUE(r->ReloadConf(Conf(conf)).has_value());
  return r;
}

// Cuts the stream without regard to frame limits, so the recorder has to join frames across calls.
// The last piece may be shorter: 2500 bytes in chunks of 1000 arrive as 1000, 1000 and 500. The
// chunk must be above zero, or the loop would not advance.
void Feed(ProjGNSSRTCMRawCacheFilePlug& r, const Bytes& stream, std::size_t chunk) {
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    const std::size_t n = std::min(chunk, stream.size() - at);
    r.ProcessBuffer(std::span<const std::uint8_t>(stream).subspan(at, n));
  }
}

// Queues the open block and runs the writes; returns when the write group is idle.
void FlushAll(ProjGNSSRTCMRawCacheFilePlug& r) {
  // Closing comes first: a block that is still open is not in the queue, and draining alone would
  // leave its bytes unwritten. The ASSERT below ends only this helper on failure, not the test
  // that called it.
  r.notifyClose();
  ASSERT_TRUE(testing::DrainGroup(runtime::GroupKey(r.WriteGroup())));
}

// An epoch per second: MSM4 of GPS, a station frame every 10 s, filler frames and a few bytes
// of line noise, so that blocks end in the middle of frames.
Bytes Stream(int seconds) {
  Bytes s;
  for (int i = 0; i < seconds; ++i) {
    const auto tow = kTow + static_cast<std::uint32_t>(i) * 1000u;
    Append(s, testing::Msm4(1074, tow, false, {3, 7, 20}));
    if (i % 10 == 0) Append(s, testing::Other(1005, 19));
    Append(s, testing::Other(1230, 40));
    // The noise ends in 0xD3, the byte that starts a transport frame, so a reader meets a false
    // start directly before the next real frame.
    Append(s, Bytes{0x00, 0x11, 0xD3});
  }
  return s;
}

// Checks that a block cut short by an error continues at the first unwritten byte. Starting the
// block over would repeat its first half, and skipping it would lose the second. The queue limit
// of -1 keeps blocks from being dropped while the failure is pending.
TEST(RawCacheRecorder, FailedAppendIsResumedWithoutDuplicates) {
  const fs::path dir = testing::FreshDir("rec_cache_resume");
  auto r = MakeRecorder(R"({"filename":")" + (dir / "sub" / "x.rtcm3").string() +
                        R"(","write-cache-size":"4K","write-cache-n":-1})");
  // The third append reaches the disk only half way, as a filling disk would do.
  int calls = 0;
  r->ConfigWriter([&calls](const std::string& path, std::span<const std::uint8_t> bytes) {
    // Every call but the third is a plain append, so exactly one error can be counted.
    if (++calls != 3) return foundation::AppendFileEx(path, bytes, true);
    const auto half = bytes.first(bytes.size() / 2);
    foundation::IOResult res = foundation::AppendFileEx(path, half, true);
    // Only the status is replaced; the byte count of the half append stays in the result. For a
    // block of 4096 bytes the recorder is told that 2048 were written and that the write failed,
    // and the count is what lets it resume at the right place.
    res.status = foundation::Fail("no space left on device");
    return res;
  });
  const Bytes in = Stream(300);
  Feed(*r, in, 1000);
  FlushAll(*r);
  EXPECT_EQ(r->ErrCnt(), 1);
  EXPECT_NE(r->LastWriteHint().find("写入文件块时出现异常:no space left on device"),
            std::string::npos)
      << r->LastWriteHint();
  // A second run gives whatever the failed run left in the queue another chance to be written. The
  // file is compared only after it.
  FlushAll(*r);
  const Bytes got = testing::ReadFile((dir / "sub" / "x.rtcm3").string());
  // Sizes are compared before the hashes because a wrong size already tells repeated bytes from
  // lost ones, while a differing hash only says that something changed.
  EXPECT_EQ(got.size(), in.size());
  EXPECT_EQ(testing::Fnv(got), testing::Fnv(in));
  EXPECT_EQ(r->DropCnt(), 0);
}

// With a block size of one byte the first input already closes its block. FlushAll is left out on
// purpose, as it would hide a timer that does not run.
TEST(RawCacheRecorder, TimerWritesClosedBlocks) {
  const fs::path dir = testing::FreshDir("rec_cache_timer");
  const std::string file = (dir / "x.rtcm3").string();
  // A block closes on its first write; nobody asks for a write run, the timer does.
  auto r = MakeRecorder(R"({"filename":")" + file + R"(","write-cache-size":"1"})");
  const Bytes in = testing::Msm4(1074, kTow, false);
  r->ProcessBuffer(in);
  EXPECT_TRUE(test_support::Eventually([&] { return r->WriteCnt() != 0; }));
  EXPECT_EQ(r->WriteCnt(), 1);
  EXPECT_EQ(testing::ReadFile(file), in);
}

// No block size is given, so the default of 2 MiB applies and one frame cannot fill the block. The
// bytes can reach the file only through the work done when the recorder goes away.
TEST(RawCacheRecorder, DestroyedRecorderLeavesNothingInMemory) {
  const fs::path dir = testing::FreshDir("rec_cache_destroy");
  const std::string file = (dir / "x.rtcm3").string();
  auto r = MakeRecorder(R"({"filename":")" + file + R"("})");
  const Bytes in = testing::Msm4(1074, kTow, false);
  r->ProcessBuffer(in);  // stays in the open block: far below the block size
  r.reset();
  // A timer run that was starting may hold the last reference, and so run the end, a moment
  // longer.
  test_support::Eventually([&] { return testing::ReadFile(file) == in; });
  // The result of the wait is not used: if it runs out, this comparison fails and shows the
  // difference. The wait compares the whole content, so a file that is only partly written does
  // not end it early.
  EXPECT_EQ(testing::ReadFile(file), in);
}

// Frames that arrive before any MSM time are discarded, not held back for later. The second half
// shows this: the file then equals the later input alone, without the earlier 1005 and 1033
// frames.
TEST(RawCacheRecorder, NothingBeforeTheFirstMsmTime) {
  const fs::path dir = testing::FreshDir("rec_cache_first_time");
  const std::string file = (dir / "x.rtcm3").string();
  auto r = MakeRecorder(R"({"filename":")" + file + R"("})");
  Bytes before;
  Append(before, testing::Other(1005, 19));
  Append(before, testing::Other(1033, 30));
  Feed(*r, before, before.size());
  FlushAll(*r);
  // Not even an empty file may appear, although a flush was asked for.
  EXPECT_FALSE(fs::exists(file));

  Bytes after = testing::Msm4(1074, kTow, false);
  // The same message type that was refused above is kept here, since an MSM time now precedes it,
  // even within the same buffer.
  Append(after, testing::Other(1005, 19));
  Feed(*r, after, after.size());
  FlushAll(*r);
  EXPECT_EQ(testing::ReadFile(file), after);
}

TEST(RawCacheRecorder, FileNamesFollowTheStreamTime) {
  const fs::path dir = testing::FreshDir("rec_cache_names");
  auto r = MakeRecorder(R"({"filename":")" + (dir / "#hh##mi#.rtcm3").string() + R"("})");
  // 10:00:58 .. 10:01:02 of GPS time: the name rolls at 10:01 with the data, while the clock
  // stays at 10:00:30.
  Bytes first;
  Bytes second;
  for (int i = 58; i < 63; ++i) {
    const Bytes f = testing::Msm4(1074, kTow + static_cast<std::uint32_t>(i) * 1000u, false);
    r->ProcessBuffer(f);
    // Seconds 58 and 59 belong to the first file, 60 to 62 to the second. The roll follows GPS
    // time without leap seconds: taking off 18 s would turn 10:01:02 into 10:00:44, and all five
    // frames would share one name.
    Append(i < 60 ? first : second, f);
  }
  FlushAll(*r);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. Sorting puts minute 00 before minute 01, so the names
  // line up with the two expected contents.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(testing::ReadFile((dir / names[0]).string()), first);
  EXPECT_EQ(testing::ReadFile((dir / names[1]).string()), second);
}

// Frame mode is judged twice: by the message numbers found in the file, and by an outside decoder
// that has to get five epochs out of it.
TEST(RawCacheRecorder, FrameModeKeepsListedFramesReadableByConvbin) {
  ASSERT_EQ(std::system("command -v convbin >/dev/null 2>&1"), 0) << "convbin is not installed";
  const fs::path dir = testing::FreshDir("rec_cache_convbin");
  const std::string file = (dir / "wl.rtcm3").string();
  // The list mixes a single number with a range. Of the types sent below, 1084 and 1033 fall
  // outside it.
  auto r = MakeRecorder(R"({"filename":")" + file + R"(","wl":"1005,1074~1077"})");

  const GnssStation sta{.Id = 2003, .NaviIndicator = 0x0F,
                        .Pos = {-2148744.39654, 4426641.21345, 4044655.87456}};
  foundation::BytesBuilder station;
  EncodeRtcm1005_ALL(sta, station, 0);
  const Bytes st(station.Bytes().begin(), station.Bytes().end());

  Bytes in;
  std::vector<int> want;
  Append(in, st);  // before the first MSM time: not recorded
  for (int i = 0; i < 5; ++i) {
    const auto tow = kTow + static_cast<std::uint32_t>(i) * 1000u;
    Append(in, testing::Msm4(1074, tow, false, {3, 7, 20}));
    want.push_back(1074);
    Append(in, testing::Msm4(1084, tow, false, {1, 2}));
    Append(in, testing::Other(1033, 30));
    Append(in, st);
    want.push_back(1005);
    // 1077 is within the listed range, so only the checksum can keep this frame out of the file.
    Append(in, testing::BadCrc(testing::Msm4(1077, tow, false)));
  }
  Feed(*r, in, 333);
  FlushAll(*r);

  const Bytes got = testing::ReadFile(file);
  std::vector<int> ids;
  std::size_t whole = 0;
  for (const Bytes& f : testing::SplitFrames(got)) {
    ids.push_back(testing::MsgId(f));
    whole += f.size();
  }
  EXPECT_EQ(ids, want);
  // The lengths of the frames must add up to the file size. Comparing the numbers alone would not
  // notice stray bytes between frames.
  EXPECT_EQ(whole, got.size()) << "bytes outside whole frames";

  // The stream has no week number, so the converter is given the approximate start time. Changing
  // into the directory first lets the plain file names in the command resolve there.
  const std::string cmd = "cd " + dir.string() +
                          " && convbin -r rtcm3 -tr 2024/02/06 10:00:00 -v 3.04 -od -os -o x.obs"
                          " wl.rtcm3 > convbin.log 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream obs_in(dir / "x.obs");
  const std::string obs((std::istreambuf_iterator<char>(obs_in)), std::istreambuf_iterator<char>());
  EXPECT_NE(obs.find("APPROX POSITION XYZ"), std::string::npos);
  std::size_t epochs = 0;
  // Each epoch of a RINEX 3 body opens with a line starting with ">", so counting those lines
  // counts epochs: one for each of the five seconds sent.
  for (std::size_t at = obs.find("\n> "); at != std::string::npos; at = obs.find("\n> ", at + 1)) {
    ++epochs;
  }
  EXPECT_EQ(epochs, 5u) << obs;
  // Satellite lines of GLONASS start with R. The 1084 frames are the only GLONASS data in the
  // input, so such a line would mean that the list was not applied.
  EXPECT_EQ(obs.find("\nR"), std::string::npos) << "a GLONASS message got through";
}

// Without a list, or with an empty one, the bytes are recorded as they come, including the three
// that belong to no frame. With a list only matching whole frames remain, here the 1074 frame
// alone.
TEST(RawCacheRecorder, ListSettings) {
  struct Case {
    const char* name;
    const char* wl_member;  // the "wl" member, or "" for none
    bool whole_blocks;
  };
  const Case kCases[] = {
      {"no list", "", true},
      {"empty list text", R"(,"wl":"")", true},
      {"list", R"(,"wl":"1074")", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = testing::FreshDir("rec_cache_lists");
    const std::string file = (dir / "x.rtcm3").string();
    // The quote closes the file name and the member brings its own leading comma, so an empty
    // member still gives valid JSON.
    auto r = MakeRecorder(R"({"filename":")" + file + "\"" + c.wl_member + "}");
    Bytes in = testing::Msm4(1074, kTow, false);
    const Bytes msm = in;
    Append(in, testing::Other(1230, 10));
    Append(in, Bytes{1, 2, 3});
    r->ProcessBuffer(in);
    FlushAll(*r);
    EXPECT_EQ(testing::ReadFile(file), c.whole_blocks ? in : msm);
  }
}

TEST(RawCacheRecorder, SizeSettings) {
  struct Case {
    const char* name;
    const char* member;
    std::int64_t want_size;
    std::int64_t want_queue;
    bool warns;
  };
  constexpr std::int64_t k2M = 2 * 1024 * 1024;
  // Suffixes count in powers of 1024 in either case: 512K is 512 * 1024 = 524288. Zero is a real
  // setting, while negative or empty text leaves the default without a word. Only text that is not
  // a number gives a warning. The "\n" sits in a raw string, so it becomes a line break when the
  // JSON is parsed.
  const Case kCases[] = {
      {"kilo", R"("write-cache-size":"512K")", 524288, 5, false},
      {"mega lower case", R"("write-cache-size":"3m")", 3 * 1024 * 1024, 5, false},
      {"giga", R"("write-cache-size":"1G")", 1024LL * 1024 * 1024, 5, false},
      {"plain number text", R"("write-cache-size":"1000")", 1000, 5, false},
      {"stray line break", R"("write-cache-size":"\n512K")", 524288, 5, false},
      {"zero closes every block", R"("write-cache-size":"0")", 0, 5, false},
      {"negative ignored", R"("write-cache-size":"-5")", k2M, 5, false},
      {"not a number kept", R"("write-cache-size":"big")", k2M, 5, true},
      {"empty text ignored", R"("write-cache-size":"")", k2M, 5, false},
      {"queue maximum", R"("write-cache-n":7)", k2M, 7, false},
      {"queue without limit", R"("write-cache-n":-1)", k2M, -1, false},
      {"queue maximum not a number", R"("write-cache-n":"many")", k2M, 5, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The log capture must exist before the recorder is made, because the warnings are written
    // while the settings load.
    test_support::WrittenLines log;
    auto r = MakeRecorder(std::string("{") + c.member + "}");
    EXPECT_EQ(r->WCacheSize(), c.want_size);
    EXPECT_EQ(r->QueueMax(), c.want_queue);
    bool warned = false;
    for (const auto& l : log.Records()) warned |= l.level == runtime::kLevelWarn;
    EXPECT_EQ(warned, c.warns);
  }
}

// Five closed blocks meet a limit of two, and none can leave by being written: 5 - 2 = 3 are
// dropped, each with its own log line, and two stay queued.
TEST(RawCacheRecorder, FullQueueDropsOldestAndSaysSo) {
  const fs::path dir = testing::FreshDir("rec_cache_queue");
  test_support::WrittenLines log;
  auto r = MakeRecorder(R"({"filename":")" + (dir / "x.rtcm3").string() +
                        R"(","write-cache-size":"0","write-cache-n":2})");
  // Every append fails, so the queue only grows; each block closes on its first write.
  r->ConfigWriter([](const std::string&, std::span<const std::uint8_t>) {
    return foundation::IOResult{0, foundation::Fail("disk gone")};
  });
  for (int i = 0; i < 5; ++i) {
    r->ProcessBuffer(testing::Msm4(1074, kTow + static_cast<std::uint32_t>(i) * 1000u, false));
  }
  // No close is needed here, since a block size of 0 has already closed each block.
  ASSERT_TRUE(testing::DrainGroup(runtime::GroupKey(r->WriteGroup())));
  EXPECT_EQ(r->DropCnt(), 3);
  int drop_lines = 0;
  for (const auto& l : log.Records()) {
    drop_lines += l.text.find("写入队列已满") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(drop_lines, 3);
  // The default of -1 tells an absent value from a real count.
  EXPECT_EQ(r->StatusJSON().AsInt("block-num", -1), 2);
}

TEST(RawCacheRecorder, ChecksumFailureRecordKeepsRecentBytes) {
  const fs::path dir = testing::FreshDir("rec_cache_crc");
  test_support::WrittenLines log;
  auto r = MakeRecorder(R"({"filename":")" + (dir / "x.rtcm3").string() + R"("})");
  r->SetPlugID("rec1");
  r->ProcessBuffer(Bytes(5000, 0x00));  // noise: the error cache is above its limit now
  // The frame is 24 payload bytes plus 3 of header and 3 of CRC, 30 in all, so 70 filler bytes
  // bring this input to exactly 100.
  Bytes tail(100 - 30, 0x01);
  Bytes bad = testing::BadCrc(testing::Other(1230, 24));
  Append(tail, bad);
  ASSERT_EQ(tail.size(), 100u);
  r->ProcessBuffer(tail);
  std::string hex;
  for (auto b : tail) hex += foundation::Sprintf("%02X", b);
  const std::string rec = r->LastRtcmCRCFail();
  EXPECT_NE(rec.find("解码(-2)出现异常:"), std::string::npos) << rec;
  // The record must end with a line break, the 200 hex digits and "]". The line break directly
  // before the digits proves that none of the 5000 zero bytes were kept; the 2 in the offset
  // stands for the line break and the bracket.
  EXPECT_EQ(rec.substr(rec.size() - hex.size() - 2), "\n" + hex + "]");
  bool logged = false;
  for (const auto& l : log.Records()) {
    // The log line carries the plug-in ID as its type, which is why the ID is set before any
    // input. Unlike the stored record, it ends with the digits, without a bracket.
    logged |= l.type == "rec1" && l.level == runtime::kLevelWarn &&
              l.text.ends_with(", cache:\n" + hex);
  }
  EXPECT_TRUE(logged);
}

// Without a file name both the value and the status are -1; with one they start at 0. The casts
// demand a double exactly, as any_cast throws for any other held type.
TEST(RawCacheRecorder, PluginValuesAndStatus) {
  auto off = MakeRecorder("{}");
  EXPECT_EQ(std::any_cast<double>(off->GetPluginVal(0).second), -1.0);
  EXPECT_EQ(off->GetPluginStatus(0), -1);
  EXPECT_EQ(off->StatusJSON().AsString("GetPluginVal_0", ""), "ok:true, val(最后写入成功时间):-1");

  const fs::path dir = testing::FreshDir("rec_cache_vals");
  auto on = MakeRecorder(R"({"filename":")" + (dir / "x.rtcm3").string() + R"("})");
  EXPECT_EQ(std::any_cast<double>(on->GetPluginVal(0).second), 0.0);
  EXPECT_EQ(on->GetPluginStatus(0), 0);
  EXPECT_EQ(on->StatusJSON().AsString("GetPluginStatus_0", ""), "写入状态:0 (-2:写入异常)");

  // The writer reports the full size as written without touching the disk, which keeps the
  // measured time under a millisecond.
  on->ConfigWriter([](const std::string&, std::span<const std::uint8_t> b) {
    return foundation::IOResult{static_cast<std::int64_t>(b.size()), {}};
  });
  on->ProcessBuffer(testing::Msm4(1074, kTow, false));
  FlushAll(*on);
  EXPECT_EQ(on->WriteCnt(), 1);
  // A write under a millisecond leaves the millisecond field empty.
  EXPECT_NE(on->LastWriteHint().find("写入文件块耗时:(ms), 写入速度:"), std::string::npos)
      << on->LastWriteHint();
  const foundation::SuperValue page = on->StatusJSON();
  std::vector<std::string> keys;
  // Reading the keys by index checks their order as well as their names, so adding or moving a
  // status value means changing the list below.
  for (std::int64_t i = 0; i < page.Count(); ++i) keys.push_back(page.KeyNameByIndex(i));
  const std::vector<std::string> want = {
      "savefilefmt",  "block-num",        "last_rtcm_t",    "last_recvrtcm_t",
      "last_write_t", "writecnt",         "write-cache-size", "last_write_hint",
      "err_cnt",      "drop_cnt",         "last_warning",   "GetPluginVal_0",
      "GetPluginStatus_0"};
  EXPECT_EQ(keys, want);
}

TEST(RawCacheRecorder, StatusPagesByType) {
  const fs::path dir = testing::FreshDir("rec_cache_pages");
  auto r = MakeRecorder(R"({"filename":")" + (dir / "x.rtcm3").string() + R"(","wl":"1005"})");
  // The damaged frame goes in before the queries, since the type=2 page has a failure to show only
  // after one has happened.
  r->ProcessBuffer(testing::BadCrc(testing::Other(1230, 6)));
  struct Case {
    const char* query;
    std::vector<std::string> has;
  };
  const Case kCases[] = {
      {"type=1", {"savefilefmt", "1005-", "block-num", "GetPluginStatus_0"}},
      {"type=2", {"解码(-2)出现异常:", ", cache:\n"}},
      {"", {"<div><a href=\"status?type=1\">status</a></div>",
            "<div><a href=\"status?type=2\">rtcm-crcfail</a></div>"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    // A new response for each case keeps the text of one page from satisfying the checks of the
    // next.
    net::HttpResponseWriter w;
    net::HttpRequest req;
    req.raw_query = c.query;
    plugin::PlgHttpRec rec(&w, &req);
    const plugin::HttpAnswer answer = r->OnHttpStatus(rec);
    EXPECT_FALSE(answer.value.has_value());
    const std::string body = w.BodyText();
    for (const std::string& want : c.has) EXPECT_NE(body.find(want), std::string::npos) << body;
  }
}

TEST(RawCacheRecorder, ReleaseWritesTheOpenBlockAndIgnoresLaterInput) {
  const fs::path dir = testing::FreshDir("rec_cache_release");
  const std::string file = (dir / "x.rtcm3").string();
  auto r = MakeRecorder(R"({"filename":")" + file + R"("})");
  const Bytes first = testing::Msm4(1074, kTow, false);
  bool stop = false;
  r->OnInputSubscribeCallback({}, "t", {}, std::any(plugin::MakeByteBlock(first)), {}, stop);
  (void)r->OnObjectNotify({}, runtime::kNotifyRelease, {});
  // Drained without a close request, so it is the release itself that has to queue the open block.
  ASSERT_TRUE(testing::DrainGroup(runtime::GroupKey(r->WriteGroup())));
  // The same frame is sent again: if it were accepted after the release, the file would hold it
  // twice.
  r->OnInputSubscribeCallback({}, "t", {}, std::any(plugin::MakeByteBlock(first)), {}, stop);
  FlushAll(*r);
  EXPECT_EQ(testing::ReadFile(file), first);
  const auto bad = r->OnObjectNotify({}, runtime::kNotifyConfig, std::any(42));
  // An ASSERT, because reading the error of a successful result on the next line would be
  // undefined.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "非法的JSON配置");
}

}  // namespace
}  // namespace rtcm
