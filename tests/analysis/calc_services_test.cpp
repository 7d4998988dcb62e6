// The sky-plot and positioning services against stand-in calculators (tests/data/analysis/
// standin_calc.sh under the name of each behaviour), the program runner, and one real position
// through Debian's rnx2rtkp behind the control service.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "analysis/calc_common.h"
#include "analysis/plg_skyplot.h"
#include "analysis/plg_spp.h"
#include "analysis/program_runner.h"
#include "analysis_test_util.h"
#include "foundation/gofmt.h"
#include "plugin/plg_ctrl_service.h"
#include "plugin/plug_loader.h"
#include "support/eventually.h"

namespace analysis {
namespace {

namespace fs = std::filesystem;
using test_support::Eventually;
using testing::ReadFile;
using testing::TempDir;

// Must come out as an absolute path: the tests put it into symbolic links, and a relative link
// target would be looked up from the temporary folder holding the link. The macro has to be a
// string literal, as it is joined to "/analysis" at compile time.
const std::string kData = NRU_TEST_DATA_DIR "/analysis";

// One answer in both forms. The body is the exact text; json stays an empty object when the body
// does not parse, so looking up "msg" or "code" in a plain-text answer yields the caller's default
// instead of failing.
struct Reply {
  std::string body;
  foundation::SuperValue json;
};

// Drives a plug-in's HTTP entry point in-process, without a socket. The method follows from the
// body, so a case with an empty body goes in as GET. The record holds pointers to the request and
// the writer, which therefore live here until the text is read, and a deferred reply must be
// awaited before that or the text would be incomplete.
template <class Plug>
Reply Do(Plug& p, const std::string& query, const std::string& body = {}) {
  net::HttpRequest req;
  req.method = body.empty() ? "GET" : "POST";
  req.path = "/plug/x/do";
  // The query is handed over still encoded, so a plus sign in it stands for a blank:
  // "time=2024-02-06+07:33:20" is a date and a time, and "mp=a+b" is a mount point with a blank in
  // it.
  req.raw_query = query;
  req.body = body;
  net::HttpResponseWriter w;
  plugin::PlgHttpRec rec(&w, &req);
  rec.PlugPath = "/do";
  (void)p.OnHttpDo(rec);
  // A reply the service deferred is awaited here, as the server would.
  if (const auto& late = w.Deferred()) late->Await();
  Reply r{w.BodyText(), foundation::NewSVObject()};
  if (auto v = foundation::NewSVFromBuf(r.body)) r.json = *v;
  return r;
}

// Counts files at any depth and ignores folders, so the empty folders a service leaves behind do
// not matter to the checks. A folder that was never created counts as 0; the iterator would throw
// on it.
std::size_t FilesUnder(const fs::path& dir) {
  std::size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// Splits at newlines without adding an empty item for a final one: "a\nb\n" gives a and b,
// "a\n\nb" keeps the empty middle line, and empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto e = text.find('\n', i);
    // Without a further newline e is npos, and the huge length that results is cut by substr to
    // the rest of the text; the next line then ends the loop.
    out.push_back(text.substr(i, e - i));
    if (e == std::string::npos) break;
    i = e + 1;
  }
  return out;
}

// A folder with the stand-in under every behaviour's name and the navigation file of the test
// stream, named for 05:00 (two hours before the 07:33 epochs, which have no file of their own).
class CalcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* mode : {"calc-ok", "calc-two", "calc-nan", "calc-none", "calc-fail",
                             "calc-failwrite", "calc-hang", "calc-wait"}) {
      // Links instead of copies: one script serves under many names, and the name it is started by
      // selects what it does. A mode used by a test has to be in this list or be linked by the
      // test itself.
      fs::create_symlink(kData + "/standin_calc.sh", dir.path() / mode);
    }
    fs::create_directories(dir.path() / "nav");
    fs::copy_file(kData + "/spp.nav", dir.path() / "nav" / "brdc0370.24n.05");
  }
  std::string Runner(const char* mode) const { return (dir.path() / mode).string(); }
  // For 2024-02-06 at hour 05 the marks become day of year 037 (31 + 6), year 24 and hour 05,
  // which gives brdc0370.24n.05, the one file SetUp places in the folder.
  std::string NavPattern() const { return (dir.path() / "nav" / "brdc#doy#0.#yy#n.#hh#").string(); }
  std::vector<std::string> Args() const { return Lines(ReadFile(dir.path() / "args.txt")); }
  fs::path Temp() const { return dir.path() / "tmp"; }

  TempDir dir;
};

TEST(ProgramRunner, ExitStatusesAndTimeLimit) {
  TempDir dir;
  const auto hang = dir.path() / "calc-hang";
  fs::create_symlink(kData + "/standin_calc.sh", hang);
  EXPECT_TRUE(RunProgram("/bin/true", {}, std::chrono::seconds(5)));
  auto st = RunProgram("/bin/sh", {"-c", "exit 7"}, std::chrono::seconds(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "exit status 7");
  // A program that cannot be started has to come back as an error too, just like one that ran and
  // failed.
  st = RunProgram((dir.path() / "missing").string(), {}, std::chrono::seconds(5));
  ASSERT_FALSE(st);
  const auto t0 = std::chrono::steady_clock::now();
  st = RunProgram(hang.string(), {"-out", "x"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  // The limit is shown in whole seconds, so 300 ms reads as 0. The generous bound on the elapsed
  // time below tells a killed program from one that was waited for, without depending on the speed
  // of the machine.
  EXPECT_EQ(st.error().text, "运行超时(0秒), 已终止");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The program gets none of the service's own descriptors (sockets and files it serves with),
  // even those not marked close-on-exec.
  const int mine = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which the shell may well have open for itself; the
  // check below means something just for a higher number.
  ASSERT_GE(mine, 3);
  EXPECT_TRUE(RunProgram("/bin/sh", {"-c", foundation::Sprintf("[ ! -e /proc/$$/fd/%d ]", mine)},
                         std::chrono::seconds(5)));
  ::close(mine);
}

// What the service ignores only for its own writes (a broken pipe, a file past its limit) ends
// a program it starts as it ends any.
TEST(ProgramRunner, AProgramGetsTheDefaultsOfWhatOnlyItsHostIgnores) {
  // The mask in the form /proc uses, where signal n is bit n - 1. With SIGPIPE as 13 and SIGXFSZ
  // as 25 this is 4096 + 16777216 = 16781312.
  unsigned long bits = 0;
  std::vector<std::pair<int, void (*)(int)>> was;
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    // Dispositions belong to the whole process, so the previous ones are kept and put back as soon
    // as the program has run, before the result is checked; otherwise later tests would run with
    // these signals ignored.
    was.emplace_back(signal, std::signal(signal, SIG_IGN));
    bits |= 1UL << (signal - 1);
  }
  // An ignored signal stays ignored across exec, so whatever the runner fails to reset shows up in
  // the SigIgn line of grep, a child of the shell. The script then exits with 3, and the run
  // counts as failed.
  const auto st = RunProgram(
      "/bin/sh",
      {"-c", foundation::Sprintf("ign=$(grep ^SigIgn: /proc/self/status | cut -f2); "
                                 "[ $(( 0x$ign & %d )) -eq 0 ] || { echo $ign >&2; exit 3; }",
                                 bits)},
      std::chrono::seconds(30));
  for (const auto& [signal, how] : was) std::signal(signal, how);
  EXPECT_TRUE(st) << st.error().text;
}

// A service's threads may block signals for their own reasons (one that waits for them, say);
// a program started from such a thread still starts with none blocked, as any program does.
TEST(ProgramRunner, AProgramStartsWithNoSignalBlockedWhateverItsStarterBlocked) {
  foundation::Status st;
  // A signal mask belongs to a thread, so blocking on a thread of its own leaves the test's main
  // thread as it was. The join comes before st is read, so the two threads do not touch it at
  // once.
  std::thread starter([&] {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGPIPE, SIGTERM}) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The mask survives both fork and exec unless the runner clears it. Here $$ names the shell
    // itself, so the mask read is the one the started program received.
    st = RunProgram("/bin/sh",
                    {"-c", "blk=$(grep ^SigBlk: /proc/$$/status | cut -f2); "
                           "[ $((0x$blk)) -eq 0 ] || { echo $blk >&2; exit 3; }"},
                    std::chrono::seconds(30));
  });
  starter.join();
  EXPECT_TRUE(st) << st.error().text;
}

TEST_F(CalcFixture, SkyPlotAnswers) {
  const std::string base = "x=1&y=2&z=3&time=2024-02-06+07:33:20";
  struct Case {
    const char* name;
    std::string query;
    const char* want;
  } const kCases[] = {
      {"whole text, blanks collapsed", base,
       "G05 45.0 120.5\nC01 30.0 40.0\r\nG1 10 20\nG10 11 21\nX\n"},
      {"filtered by whole names", base + "&satids=G1,C01",
       "C01 30.0 40.0\nG1 10 20\n"},
      {"marked", base + "&all=true&satids=G10", "G05 45.0 120.5 0\nC01 30.0 40.0 0\nG1 10 20 0\nG10 11 21 1\n"},
      {"json", base + "&resp=json&satids=G05", R"({"code":0,"data":"G05 45.0 120.5\n"})"},
      {"no position", "x=1&time=2024-02-06+07:33:20",
       R"({"code":-1,"errcode":20000,"msg":"未指定位置"})"},
      {"lng without lat", "lng=110&y=2&time=2024-02-06+07:33:20",
       R"({"code":-1,"errcode":20000,"msg":"未指定位置"})"},
  };
  auto p = std::make_shared<ProjGnssSkyPlotController>();
  // The %q verb quotes each path as a JSON string, so the configuration stays valid whatever
  // characters the temporary folder's name contains.
  ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(foundation::Sprintf(
      R"({"runner":%q,"ephfile-fmt":%q,"tempDir":%q,"warningFileDir":%q})", Runner("calc-ok"),
      NavPattern(), Temp().string(), (dir.path() / "warn").string()))));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply r = Do(*p, c.query);
    if (c.want[0] == '{') {  // JSON replies escape their Chinese texts: compare the values
      EXPECT_EQ(r.json.AsJSONBytes(true), foundation::NewSVFromBuf(c.want)->AsJSONBytes(true));
    } else {
      EXPECT_EQ(r.body, c.want);
    }
    EXPECT_EQ(FilesUnder(Temp()), 0u);  // the output file never stays
  }
  // One argument per word of the calculator's command line.
  const std::string nav = (dir.path() / "nav" / "brdc0370.24n.05").string();
  // These come from the "json" case, as the two cases after it are refused before a calculator
  // starts. The count is 2 for -eph, 4 for -xyz, 2 for -out and 7 for -time, together 15; it also
  // shows that a run replaces the list and does not add to it.
  const auto args = Args();
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 6),
            (std::vector<std::string>{"-eph", nav, "-xyz", "1.000000,", "2.000000,", "3.000000"}));
  // The word after -out is the path of the output file, which is chosen by the service, so the
  // comparison skips index 7 and goes on at index 8.
  EXPECT_EQ(args[6], "-out");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 8, args.end()),
            (std::vector<std::string>{"-time", "2024", "02", "06", "07", "33", "20"}));
  // The marked answer named no BeiDou satellite: one copy of the navigation file.
  EXPECT_EQ(p->WarningCount(), 1u);
  EXPECT_EQ(FilesUnder(dir.path() / "warn"), 1u);

  // A timestamp names the same calendar fields as the time text of the same instant.
  EXPECT_EQ(Do(*p, "x=1&y=2&z=3&timestamp=1707204800").body.substr(0, 3), "G05");
  // 1707204800 is 27200 seconds into 2024-02-06 UTC, which is 07:33:20. The last argument is
  // therefore the seconds, 20, and the one two places before it the hour, 07.
  EXPECT_EQ(Args().back(), "20");
  EXPECT_EQ(Args()[Args().size() - 3], "07");
}

TEST_F(CalcFixture, SkyPlotKeepsTheLastHundredCopies) {
  auto p = std::make_shared<ProjGnssSkyPlotController>();
  // No pattern for navigation files is configured, because the calls below bypass the request
  // handling and pass the file's path themselves.
  ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(foundation::Sprintf(
      R"({"runner":%q,"tempDir":%q,"warningFileDir":%q})", Runner("calc-ok"), Temp().string(),
      (dir.path() / "warn").string()))));
  const std::string nav = (dir.path() / "nav" / "brdc0370.24n.05").string();
  const foundation::Time t = foundation::Time::FromUnix(1707204800, 0, foundation::Zone::UTC());
  // One call more than the cap, all for the same instant. The copies must still get names of their
  // own, or the folder would hold fewer than 100 files in the end.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(p->calcuSkyPlot(nav, t, "G05", true, 1, 2, 3));
  EXPECT_EQ(p->WarningCount(), 100u);
  EXPECT_EQ(FilesUnder(dir.path() / "warn"), 100u);  // the first copy went with its record
}

TEST_F(CalcFixture, SkyPlotFailures) {
  struct Case {
    const char* name;
    std::string runner;
    // Placed into the configuration with %s, without quotes, so that it arrives as a JSON number.
    // The hanging case sets 1 to keep the test short.
    const char* limit;
    std::string fmt;
    const char* want_prefix;  // of "msg"
    int errcode;
  } const kCases[] = {
      {"no calculator", Runner("calc-nothere"), "0", NavPattern(), "计算星空图异常:SkyPlot程序[", 503},
      {"no output", Runner("calc-none"), "0", NavPattern(), "计算星空图异常:输出文件(", 503},
      {"error exit", Runner("calc-fail"), "0", NavPattern(), "计算星空图异常:运行命令[", 503},
      {"error exit after writing", Runner("calc-failwrite"), "0", NavPattern(),
       "计算星空图异常:运行命令[", 503},
      {"hang", Runner("calc-hang"), "1", NavPattern(), "计算星空图异常:运行命令[", 503},
      {"no navigation file", Runner("calc-ok"), "0", (dir.path() / "none#hh#").string(),
       "导航星历文件(", 20000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new controller for each case, so the last warning checked at the end cannot stem from the
    // case before.
    auto p = std::make_shared<ProjGnssSkyPlotController>();
    ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(foundation::Sprintf(
        R"({"runner":%q,"ephfile-fmt":%q,"tempDir":%q,"runner-timeout-sec":%s})", c.runner,
        c.fmt, Temp().string(), c.limit))));
    const Reply r = Do(*p, "x=1&y=2&z=3&time=2024-02-06+07:33:20");
    EXPECT_EQ(r.json.AsInt64("code", 0), -1) << r.body;
    EXPECT_EQ(r.json.AsInt64("errcode", 0), c.errcode);
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. The rest of the message holds paths and details that differ from run to run.
    EXPECT_EQ(r.json.AsString("msg", "").rfind(c.want_prefix, 0), 0u) << r.body;
    EXPECT_EQ(FilesUnder(Temp()), 0u);
    EXPECT_NE(p->LastWarning().find(r.json.AsString("msg", "")), std::string::npos);
  }
}

// Not-a-number and infinite coordinates are no position: they would reach the calculator.
TEST_F(CalcFixture, SkyPlotRefusesCoordinatesThatAreNoNumbers) {
  auto p = std::make_shared<ProjGnssSkyPlotController>();
  ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(foundation::Sprintf(
      R"({"runner":%q,"ephfile-fmt":%q,"tempDir":%q})", Runner("calc-ok"), NavPattern(),
      Temp().string()))));
  // Number parsers commonly accept "nan" and "inf", so a successful parse is not enough. The cases
  // put such a value in each of x, y and z and in the longitude form, and expect the same answer
  // as for a missing position.
  for (const char* q : {"x=nan&y=2&z=3", "x=1&y=inf&z=3", "x=1&y=2&z=-inf", "lng=nan&lat=30"}) {
    SCOPED_TRACE(q);
    const Reply r = Do(*p, std::string(q) + "&time=2024-02-06+07:33:20");
    EXPECT_EQ(r.json.AsString("msg", ""), "未指定位置") << r.body;
    EXPECT_EQ(r.json.AsInt64("errcode", 0), 20000);
  }
}

TEST_F(CalcFixture, LongWaitsBeyondTheBoundAreRefusedAtOnce) {
  auto sky = std::make_shared<ProjGnssSkyPlotController>();
  ASSERT_TRUE(sky->ReloadConf(*foundation::NewSVFromBuf(
      foundation::Sprintf(R"({"runner":%q,"ephfile-fmt":%q,"tempDir":%q})", Runner("calc-ok"),
                          NavPattern(), Temp().string()))));
  auto spp = std::make_shared<ProjGnssSPPController>();
  ASSERT_TRUE(spp->ReloadConf(*foundation::NewSVFromBuf(
      foundation::Sprintf(R"({"runner":%q,"ephfile-fmt":%q,"tempDir":%q})", Runner("calc-ok"),
                          NavPattern(), Temp().string()))));
  const std::string sky_q = "x=1&y=2&z=3&time=2024-02-06+07:33:20";
  // Held places stand for calculations under way elsewhere.
  std::vector<LongWaitSlot> held;
  // Places are shared by the whole process, not counted per plug-in, so taking them here affects
  // both controllers. They are given back when held is destroyed, also if an assertion ends the
  // test early.
  for (int i = 0; i < kMaxLongWaits; ++i) {
    held.push_back(LongWaitSlot::Take());
    ASSERT_TRUE(held.back());
  }
  EXPECT_FALSE(LongWaitSlot::Take());
  for (const Reply& r : {Do(*sky, sky_q), Do(*spp, "mp=MP1", "body")}) {
    EXPECT_EQ(r.json.AsInt64("errcode", 0), 503) << r.body;
    EXPECT_EQ(r.json.AsString("msg", ""), "too many calculations under way, try again") << r.body;
  }
  EXPECT_TRUE(Args().empty()) << "no calculator ran";
  // Destroying one slot frees one place, which is enough for the next request to go through.
  held.pop_back();
  const Reply r = Do(*sky, sky_q);
  EXPECT_NE(r.json.AsString("msg", ""), "too many calculations under way, try again") << r.body;
  EXPECT_FALSE(Args().empty()) << "the calculator ran once a place was free";
}

// A caller of the control service who leaves while the calculator runs ends the run: the
// program is gone and its place among the long waits is free at once, not at its time limit.
TEST_F(CalcFixture, ACallerWhoLeavesEndsItsCalculation) {
  const fs::path fifo = dir.path() / "release";
  // The fifo has to exist before the calculator starts and looks for it. Opening it for reading
  // and writing does not block on Linux, while opening for writing alone would wait for a reader.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so the calculator waits on the fifo until killed.
  const int release = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(release, 0);
  const auto loaded = plugin::ReloadPlugsJSONStr(foundation::Sprintf(
      R"([{"id":"leave-ctrl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0"}},)"
      R"({"id":"leave-sky","type":"gnss.skyplot.http.contrller","conf":{"runner":%q,"ephfile-fmt":%q,"tempDir":%q}}])",
      Runner("calc-wait"), NavPattern(), Temp().string()));
  ASSERT_EQ(loaded.count, 2);
  auto ctrl =
      std::dynamic_pointer_cast<plugin::NetHttpPlgCtrl>(plugin::FindPluginByID("leave-ctrl"));
  ASSERT_NE(ctrl, nullptr);
  // Port 0 in the configuration lets the system pick a free port, so the real number has to be
  // awaited before a caller can connect.
  ASSERT_TRUE(Eventually([&] { return ctrl->Port() != 0; }));
  pid_t calculator = 0;
  {
    boost::asio::io_context io;
    // The socket lives to the end of this block, and its destruction is the caller leaving. The
    // block must therefore not end before the calculator is known to run.
    boost::asio::ip::tcp::socket caller(io);
    caller.connect({boost::asio::ip::make_address("127.0.0.1"), ctrl->Port()});
    boost::asio::write(caller, boost::asio::buffer(std::string_view(
                                   "GET /plug/leave-sky/do?x=1&y=2&z=3&time=2024-02-06+07:33:20 "
                                   "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    // The final newline shows that the process number was written in full; without this wait a
    // read could catch the first digits and the test would watch some other process.
    ASSERT_TRUE(Eventually([&] { return ReadFile(dir.path() / "waiting").ends_with("\n"); }));
    calculator = std::stoi(ReadFile(dir.path() / "waiting"));
  }
  // Signal 0 sends nothing and just asks whether the process exists. An ended child that has not
  // been waited for still exists, so this also requires the service to have reaped it.
  EXPECT_TRUE(Eventually([&] { return ::kill(calculator, 0) != 0; }, std::chrono::seconds(10)))
      << "the calculator still runs";
  // The place is free when all of them can be taken at once. Each try gives back what it took when
  // the vector goes out of scope, so a failed try does not spoil the next.
  EXPECT_TRUE(Eventually([&] {
    std::vector<LongWaitSlot> places;
    for (int i = 0; i < kMaxLongWaits; ++i) places.push_back(LongWaitSlot::Take());
    return std::all_of(places.begin(), places.end(), [](const auto& p) { return bool(p); });
  }));
  ::close(release);
  (void)plugin::ReloadPlugsJSONStr(
      R"([{"id":"leave-sky","type":"NONE"},{"id":"leave-ctrl","type":"NONE"}])");
  EXPECT_EQ(FilesUnder(Temp()), 0u) << "no output file is left";
}

TEST_F(CalcFixture, PositioningWithStandIns) {
  const std::string stream = ReadFile(kData + "/spp.rtcm3");
  const std::string q = "mp=MP1&time=2024-02-06+07:33:00";
  struct Case {
    const char* name;
    const char* runner;
    std::string query, body;
    // For positioning the result file outweighs the exit status: "calc-failwrite" exits with an
    // error but leaves usable coordinates and is answered with them, whereas the sky plot treats
    // the same behaviour as a failure. Without a usable file the error of the run is reported.
    const char* want;  // whole reply, or the start of "msg"
  } const kCases[] = {
      {"answer", "calc-ok", q, stream,
       R"({"x":"-2470878.8775","y":"5098082.8590","z":"2920572.0661"})"},
      {"two fields", "calc-two", q, stream, "SPP异常:解析结果文件("},
      {"no finite numbers", "calc-nan", q, stream, "SPP异常:解析结果文件("},
      {"no file", "calc-none", q, stream, "SPP异常:运行命令["},
      {"error exit", "calc-fail", q, stream, "SPP异常:运行命令["},
      {"error exit with a usable file", "calc-failwrite", q, stream,
       R"({"x":"-2470878.8775","y":"5098082.8590","z":"2920572.0661"})"},
      {"hang", "calc-hang", q, stream, "SPP异常:运行命令["},
      {"mount point with a slash", "calc-ok", "mp=a/b&time=2024-02-06+07:33:00", stream, "挂载点["},
      {"mount point with a blank", "calc-ok", "mp=a+b", stream, "挂载点["},
      {"empty body", "calc-ok", q, "", "观测值数据为空"},
      {"no observations", "calc-ok", q, stream.substr(0, 25), "观测值数据文件存储失败("},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<ProjGnssSPPController>();
    ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(foundation::Sprintf(
        R"({"runner":%q,"ephfile-fmt":%q,"tempDir":%q,"runner-timeout-sec":1})", Runner(c.runner),
        NavPattern(), Temp().string()))));
    const Reply r = Do(*p, c.query, c.body);
    if (c.want[0] == '{') {
      EXPECT_EQ(r.body, c.want);
    } else {
      EXPECT_EQ(r.json.AsString("msg", "").rfind(c.want, 0), 0u) << r.body;
    }
    // Checked after each case, failed ones included: result files are gone and the busy count is
    // back to 0. Observation files lie under "gnss" and are kept longer, so they are not counted
    // here.
    EXPECT_EQ(FilesUnder(Temp() / "tempfiles"), 0u);
    EXPECT_EQ(p->BusyCnt(), 0);
  }
  // The argument list: files, then the first epoch's GPS calendar fields.
  const auto args = Args();
  ASSERT_EQ(args.size(), 18u);
  EXPECT_EQ(args[0], "-eph");
  EXPECT_EQ(args[2], "-rnx");
  // The folders and the file name come from the date: year 24, then day of year 037, then the day
  // again with the mount point.
  EXPECT_NE(args[3].find("/gnss/24/037/037.MP1."), std::string::npos) << args[3];
  // The query asks for 07:33:00, yet the seconds here are 20: the time handed to the calculator is
  // taken from the posted stream and not from the query.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
            (std::vector<std::string>{"-y", "2024", "-mo", "02", "-d", "06", "-h", "07", "-mi",
                                      "33", "-sec", "20"}));
  // Refused mount points wrote nothing: only the MP1 requests made observation files.
  for (const auto& e : fs::recursive_directory_iterator(Temp() / "gnss")) {
    if (e.is_regular_file()) {
      EXPECT_NE(e.path().filename().string().find(".MP1."), std::string::npos);
    }
  }
}

// Two callers post the streams of two stations 67 m apart for one mount point at once, so both
// observation files are made in the same second: each caller gets the position its own stream
// gives alone (Debian's rnx2rtkp behind the stand-in, which holds both runs until both files
// exist).
TEST_F(CalcFixture, TwoCallersOfOneMountPointEachGetTheirOwnPosition) {
  ASSERT_TRUE(fs::exists("/usr/bin/rnx2rtkp")) << "rnx2rtkp (Debian rtklib) is not installed";
  fs::create_symlink(kData + "/standin_calc.sh", dir.path() / "calc-waitpos");
  const fs::path fifo = dir.path() / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing is written to the fifo; closing this descriptor is what lets both waiting runs go on.
  // It is marked close-on-exec so that a started program does not keep the fifo open for writing.
  const int release = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(release, 0);
  const auto make = [&](const std::string& runner) {
    auto p = std::make_shared<ProjGnssSPPController>();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a lambda that returns the controller.
    EXPECT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(foundation::Sprintf(
        R"({"runner":%q,"ephfile-fmt":%q,"tempDir":%q})", runner, NavPattern(), Temp().string()))));
    return p;
  };
  const std::string q = "mp=MP1&time=2024-02-06+07:33:00";
  const std::string streams[2] = {ReadFile(kData + "/spp.rtcm3"), ReadFile(kData + "/spp_b.rtcm3")};
  // The reference answers come from single runs one after the other through the script that does
  // not wait, so nothing can mix the two streams there.
  auto alone = make(kData + "/rnx2rtkp_spp.sh");
  const std::string want[2] = {Do(*alone, q, streams[0]).body, Do(*alone, q, streams[1]).body};
  auto p = make(Runner("calc-waitpos"));
  const auto waiting = [&] { return Lines(ReadFile(dir.path() / "waiting")).size(); };
  auto first = std::async(std::launch::async, [&] { return Do(*p, q, streams[0]).body; });
  // Never blocks: an unfinished call is reported as such. Taking the value uses up the future,
  // which does no harm because a streamed message is evaluated just when its assertion fails;
  // otherwise the later get would throw.
  const auto answered = [](std::future<std::string>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? f.get()
                                                                            : "no answer yet";
  };
  ASSERT_TRUE(Eventually([&] { return waiting() >= 1; })) << answered(first);
  auto second = std::async(std::launch::async, [&] { return Do(*p, q, streams[1]).body; });
  ASSERT_TRUE(Eventually([&] { return waiting() >= 2; })) << answered(second);
  ::close(release);
  EXPECT_EQ(first.get(), want[0]);
  EXPECT_EQ(second.get(), want[1]);
  const auto pos = [](const std::string& body) {
    auto v = foundation::NewSVFromBuf(body);
    return std::array<double, 3>{std::stod(v->AsString("x", "0")), std::stod(v->AsString("y", "0")),
                                 std::stod(v->AsString("z", "0"))};
  };
  const auto a = pos(want[0]);
  const auto b = pos(want[1]);
  // The stations being 67 m apart, this makes sure that the two references really differ. If they
  // were alike, swapped answers would pass the comparisons above.
  EXPECT_GT(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 60.0) << want[0] << want[1];
}

TEST_F(CalcFixture, FailedCalculationsKeepOnlyTheNewestObservationFiles) {
  auto p = std::make_shared<ProjGnssSPPController>();
  ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(foundation::Sprintf(
      R"({"runner":%q,"ephfile-fmt":%q,"tempDir":%q})", Runner("calc-fail"), NavPattern(),
      Temp().string()))));
  const std::string stream = ReadFile(kData + "/spp.rtcm3");
  // The number of runs has to exceed kFailedObsKept, or nothing would need removing. They follow
  // each other quickly for one mount point, so the files also need distinct names to reach the
  // expected count.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(Do(*p, "mp=MP1&time=2024-02-06+07:33:00", stream).json.AsString("msg", "").rfind(
                  "SPP异常:", 0),
              0u);
  }
  EXPECT_EQ(FilesUnder(Temp() / "gnss"), ProjGnssSPPController::kFailedObsKept);
  // Argument 3 is the observation file of the latest run, so this shows that the older files were
  // the ones removed.
  const std::string newest = Args()[3];
  EXPECT_TRUE(fs::exists(newest)) << newest;
}

TEST_F(CalcFixture, PositioningStatusPageAndWarningCap) {
  auto p = std::make_shared<ProjGnssSPPController>();
  p->SetPlugID("spp-page");
  // An empty configuration is enough, as a request without a body is refused before any calculator
  // or navigation file is needed.
  ASSERT_TRUE(p->ReloadConf(foundation::NewSVObject()));
  const auto page = [&] {
    net::HttpRequest req;
    net::HttpResponseWriter w;
    plugin::PlgHttpRec rec(&w, &req);
    (void)p->OnHttpStatus(rec);
    return w.BodyText();
  };
  // Each line is 28 bytes: the 37th takes the buffer past 1024, so the 38th empties it first.
  for (int i = 0; i < 37; ++i) (void)Do(*p, "mp=MP1");
  // 36 lines are 1008 bytes and 37 are 1036. The buffer is emptied when a line arrives and finds
  // it past 1024, not when it grows past that, so all the lines are still there.
  EXPECT_NE(page().find("[MP1]观测值数据为空\r\n[MP1]"), std::string::npos);
  (void)Do(*p, "mp=LAST");
  // Refused requests count in req-n, 37 + 1 = 38, while the buffer holds the newest line alone. No
  // calculator ran, so the last command and its result are empty.
  EXPECT_EQ(page(),
            "plug:spp-page, req-n:38, online-n:0\r\nlast-exec:\r\nlast_result:\r\n"
            "[LAST]观测值数据为空\r\n");
}

TEST_F(CalcFixture, ObservationFileRemovedAfterItsTime) {
  auto p = std::make_shared<ProjGnssSPPController>();
  // Set before the configuration is loaded and before any file exists, so that the short time
  // applies to the file made below.
  p->ConfigObsKeep(std::chrono::milliseconds(200));
  ASSERT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(foundation::Sprintf(
      R"({"runner":%q,"ephfile-fmt":%q,"tempDir":%q})", Runner("calc-ok"), NavPattern(),
      Temp().string()))));
  EXPECT_EQ(Do(*p, "mp=MP1&time=2024-02-06+07:33:00", ReadFile(kData + "/spp.rtcm3")).json.AsString("x", ""),
            "-2470878.8775");
  // The path is taken from the recorded arguments, which stay readable after the service has
  // removed the file itself.
  const std::string obs = Args()[3];
  EXPECT_TRUE(Eventually([&] { return !fs::exists(obs); }));
}

// The positioning service on the control service, a stream posted by curl, and the position
// computed by Debian's rnx2rtkp through tests/data/analysis/rnx2rtkp_spp.sh.
TEST_F(CalcFixture, RealPositionThroughTheControlService) {
  ASSERT_TRUE(fs::exists("/usr/bin/rnx2rtkp")) << "rnx2rtkp (Debian rtklib) is not installed";
  ASSERT_TRUE(fs::exists("/usr/bin/curl")) << "curl is not installed";
  const auto loaded = plugin::ReloadPlugsJSONStr(foundation::Sprintf(
      R"([{"id":"an-ctrl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0"}},)"
      R"({"id":"an-spp","type":"gnss.spp.http.contrller","conf":{"runner":%q,"ephfile-fmt":%q,"tempDir":%q}}])",
      kData + "/rnx2rtkp_spp.sh", NavPattern(), Temp().string()));
  ASSERT_EQ(loaded.count, 2);
  auto ctrl = std::dynamic_pointer_cast<plugin::NetHttpPlgCtrl>(plugin::FindPluginByID("an-ctrl"));
  ASSERT_NE(ctrl, nullptr);
  ASSERT_TRUE(Eventually([&] { return ctrl->Port() != 0; }));
  // The doubled percent sign becomes a single one, so curl sends %20 for the blank. The quotes
  // around the address keep the shell from reading its & as the end of the command.
  const std::string cmd = foundation::Sprintf(
      "/usr/bin/curl -s --data-binary @%s 'http://127.0.0.1:%d/plug/an-spp/do?mp=MP1&time=2024-02-06%%2007:33:00'",
      kData + "/spp.rtcm3", ctrl->Port());
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  (void)plugin::ReloadPlugsJSONStr(
      R"([{"id":"an-spp","type":"NONE"},{"id":"an-ctrl","type":"NONE"}])");
  auto v = foundation::NewSVFromBuf(out);
  ASSERT_TRUE(v.has_value()) << out;
  // The stream's 1005 position.
  const double want[3] = {-2470878.8775, 5098082.859, 2920572.0661};
  const char* keys[3] = {"x", "y", "z"};
  double d2 = 0;
  for (int i = 0; i < 3; ++i) {
    // Coordinates are sent as strings, hence the conversion. A missing one counts as 0 and puts
    // the distance in the millions of metres, so it cannot pass unnoticed.
    const double got = std::stod(v->AsString(keys[i], "0"));
    d2 += (got - want[i]) * (got - want[i]);
  }
  EXPECT_LT(std::sqrt(d2), 20.0) << out;
}

}  // namespace
}  // namespace analysis
