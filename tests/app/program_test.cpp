// The program as a user runs it: command lines against the built executable, with standard
// output, standard error and the exit code of each.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/time_text.h"
#include "runtime/registry.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = NRU_BIN_DIR "/hemi2rinex";

using test_support::TempDir;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Outcome {
  std::string out;
  std::string err;
  int code = -1;
};

// Runs the program in the folder with the arguments; standard input is empty. The shell runs
// `before` first (a limit to set, say). A run that hangs is ended after two minutes (exit 124).
Outcome RunProgram(const std::string& program, const fs::path& dir,
                   const std::vector<std::string>& args, const std::string& before = "") {
  std::string cmd =
      before + "cd " + ShellQuote(dir.string()) + " && timeout -k 10 120 " + ShellQuote(program);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " </dev/null >" + ShellQuote((dir / "stdout.txt").string()) + " 2>" +
         ShellQuote((dir / "stderr.txt").string());
  const int status = std::system(cmd.c_str());
  Outcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = ReadAll(dir / "stdout.txt");
  o.err = ReadAll(dir / "stderr.txt");
  return o;
}

// The program linked (or copied) into the folder, which is made: its logs go to a log folder
// beside it.
fs::path ProgramIn(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path program = folder / "hemi2rinex";
  std::error_code ec;
  fs::create_hard_link(kProgram, program, ec);
  if (ec) fs::copy_file(kProgram, program);
  return program;
}

std::string ArgLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = "[" + program;
  for (const auto& a : args) line += " " + a;
  return line + "]\n";
}

// The types of the built-in list that the plug-in folder brings are registered in the program's
// link (the converter's own registration is its folder's).
TEST(Program, BuiltinTypesAreRegistered) {
  const char* kKeys[] = {"core.fatal.log", "core.sflogger.filelogger", "sys.raw.file.reader"};
  for (const char* key : kKeys) {
    SCOPED_TRACE(key);
    const std::any args[] = {std::string("probe")};
    auto made = runtime::CreateInstance(key, args);
    ASSERT_TRUE(made);
    EXPECT_NE(*made, nullptr);
  }
}

TEST(Program, CommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out_after_args;        // exact standard output after the argument line; "*": any
    std::vector<std::string> err_has;  // pieces standard error must hold; none: empty
    int code;
  };
  const std::string kOptionList =
      "  -interval int\n    \tunit(sec)\n  -obsfile string\n    \t\n  -srcfile string\n    \t\n";
  const std::string kNoSrc = "missing option: -srcfile (the receiver's raw file)\n";
  const std::string kNoObs = "missing option: -obsfile (the RINEX file name)\n";
  const Case kCases[] = {
      {"no arguments", {}, "", {kNoSrc, kNoObs, kOptionList}, 2},
      {"ver", {"ver"}, "version: 1.0\nbuild time: 20211126180730\n", {}, 0},
      {"-h alone", {"-h"}, "", {"Usage of", kOptionList}, 0},
      {"-help alone", {"-help"}, "", {"Usage of", kOptionList}, 0},
      {"--help alone", {"--help"}, "", {"Usage of", kOptionList}, 0},
      {"lone source option", {"-srcfile=a.bin"}, "", {kNoObs, kOptionList}, 2},
      {"lone other argument", {"what"}, "", {kNoSrc, kOptionList}, 2},
      {"no source file", {"-obsfile", "o.obs", "-interval", "5"}, "", {kNoSrc, kOptionList}, 2},
      {"no output file", {"-srcfile", "a.bin"}, "", {kNoObs, kOptionList}, 2},
      {"output is the source",
       {"-srcfile", "a.bin", "-obsfile", "./a.bin"},
       "",
       {"-obsfile ./a.bin is the source file; nothing was written\n"},
       2},
      {"help", {"-h", "x"}, "", {"Usage of", kOptionList}, 0},
      {"unknown option",
       {"-bogus", "1"},
       "",
       {"flag provided but not defined: -bogus", kOptionList},
       2},
      {"interval not a number",
       {"-interval", "abc", "-srcfile", "a.bin"},
       "",
       {"invalid value \"abc\" for flag -interval", kOptionList},
       2},
  };
  TempDir dir;
  const std::string kSource = "not to be touched";
  std::ofstream(dir.path() / "a.bin") << kSource;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunProgram(kProgram, dir.path(), c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, ArgLine(kProgram, c.args) + c.out_after_args);
    if (c.err_has.empty()) {
      EXPECT_EQ(o.err, "");
    }
    for (const auto& piece : c.err_has) EXPECT_NE(o.err.find(piece), std::string::npos) << o.err;
    EXPECT_EQ(ReadAll(dir.path() / "a.bin"), kSource);
  }
}

TEST(Program, ConversionRunsEndAndReportTheirFailures) {
  TempDir dir;
  std::ofstream(dir.path() / "empty.bin").close();
  // The program's link always carries the converter, so all four plug-ins load.
  const std::string loaded = "加载插件 4\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err_starts;
    int code;
    std::string before = "";
  };
  const std::string missing = (dir.path() / "missing.bin").string();
  const std::string sample = NRU_TEST_DATA_DIR "/sample/sample.bin";
  const Case kCases[] = {
      {"RINEX folder missing",
       {"-srcfile", sample, "-obsfile", (dir.path() / "no-such-folder" / "o.obs").string()},
       "RINEX output failed for 1 file(s), see the log",
       1},
      {"missing source file",
       {"-srcfile", missing, "-obsfile", "o.obs"},
       "[" + missing + "]读取文件异常:open " + missing,
       1},
      // A write past the limit fails and is counted; the signal it raises does not end the run.
      {"file-size limit",
       {"-srcfile", sample, "-obsfile", (dir.path() / "limited.obs").string()},
       "RINEX output failed for 1 file(s), see the log",
       1,
       "ulimit -f 8 && "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunProgram(kProgram, dir.path(), c.args, c.before);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out.rfind(ArgLine(kProgram, c.args), 0), 0u) << o.out;
    EXPECT_NE(o.out.find(loaded), std::string::npos) << o.out;
    EXPECT_EQ(o.err.rfind(c.err_starts, 0), 0u) << o.err;
  }
}

// A pattern whose time fields fill in to the source's name is the output being the source:
// exit 2 and the receiver's file as it was, however the name leads to it. The sample's epochs
// are of 2024-12-18, 12:00:00 to 12:00:09.
TEST(Program, AnOutputThatFillsInToTheSourceLeavesItAsItWas) {
  const std::string sample = NRU_TEST_DATA_DIR "/sample/sample.bin";
  struct Case {
    const char* name;
    std::string file;     // the sample's copy
    std::string link;     // a link to it under this name, when not empty
    std::string read_as;  // the name given as the source
    std::string pattern;
  };
  const std::string day = "#yyyy#-#mm#-#dd#.bin";
  const Case kCases[] = {
      {"the source's own name", "2024-12-18.bin", "", "2024-12-18.bin", day},
      {"a link to the source", "raw.bin", "2024-12-18.bin", "raw.bin", day},
      {"the source read through a link", "2024-12-18.bin", "in.bin", "in.bin", day},
      {"only a later split", "t05.bin", "", "t05.bin", "t#ss#.bin"},
  };
  const std::string original = ReadAll(sample);
  ASSERT_FALSE(original.empty());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::copy_file(sample, dir.path() / c.file);
    if (!c.link.empty()) fs::create_symlink(c.file, dir.path() / c.link);
    const Outcome o = RunProgram(kProgram, dir.path(), {"-srcfile", c.read_as, "-obsfile", c.pattern});
    EXPECT_EQ(o.code, 2) << o.out;
    EXPECT_NE(o.err.find("the source file"), std::string::npos) << o.err;
    EXPECT_TRUE(ReadAll(dir.path() / c.file) == original) << "the source was written over";
  }
}

// A RINEX text without its header's "PGM / RUN BY / DATE" line, which says when it was written.
std::string WithoutRunDate(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("PGM / RUN BY / DATE") == std::string::npos) out += line + "\n";
  }
  return out;
}

// Epoch times as the result line and the failure report write them: "> 2024 12 18 12 00  3.0000000"
// becomes "2024-12-18T12:00:03.0000000".
std::string EpochLineTime(std::string_view line) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  double s = 0;
  const std::string text(line);
  if (std::sscanf(text.c_str(), "> %d %d %d %d %d %lf", &y, &mo, &d, &h, &mi, &s) != 6) return "?";
  const long long hundred_ns = std::llround(s * 1e7);
  return foundation::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%07d", y, mo, d, h, mi,
                             static_cast<int>(hundred_ns / 10000000),
                             static_cast<int>(hundred_ns % 10000000));
}

// A write that the file-size limit cuts off inside the output (after some epochs reached the
// file, in the middle of another) fails the run, leaves the epochs before the cut in the file,
// and the report names the epochs that were lost: how many, the first and the last, and that no
// later epoch goes to the file (an output of many blocks has more after the failed one).
TEST(Program, AWriteCutOffByTheFileSizeLimitNamesTheEpochsItLost) {
  TempDir dir;
  // Two generated minutes of a full sky: their text is several blocks long.
  ASSERT_EQ(std::system(("python3 " NRU_TEST_DATA_DIR "/hemi_gen/hemi_gen.py " +
                         ShellQuote(dir.path().string()) + " hour 120 >/dev/null")
                            .c_str()),
            0);
  struct Case {
    const char* name;
    std::string source;
    bool whole_rest_in_the_write;  // the failed write held every epoch after the cut
  };
  const Case kCases[] = {
      {"the output in one write", NRU_TEST_DATA_DIR "/sample/sample.bin", true},
      {"later blocks after the failed write", (dir.path() / "hour.bin").string(), false},
  };
  int row = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path work = dir.path() / std::to_string(row++);
    // The program in a folder of its own, so that its log folder is this row's.
    const fs::path bin = work / "bin";
    const fs::path program = ProgramIn(bin);

    ASSERT_EQ(RunProgram(program, work, {"-srcfile", c.source, "-obsfile", "full.obs"}).code, 0);
    const std::string full = ReadAll(work / "full.obs");
    // Where each epoch's text ends in the file, and its time.
    std::vector<std::size_t> ends;
    std::vector<std::string> times;
    for (std::size_t at = full.find("\n>"); at != std::string::npos;
         at = full.find("\n>", at + 1)) {
      if (!times.empty()) ends.push_back(at + 1);
      times.push_back(EpochLineTime(std::string_view(full).substr(at + 1, 40)));
    }
    ends.push_back(full.size());
    ASSERT_GE(times.size(), 6u);
    // The limit (the shell's 512-byte blocks) falls inside the fourth epoch.
    const std::size_t limit = (ends[2] / 512 + 1) * 512;
    ASSERT_LT(limit, ends[3]);
    const std::size_t kept = 3;

    const Outcome o =
        RunProgram(program, work, {"-srcfile", c.source, "-obsfile", "cut.obs"},
                   foundation::Sprintf("ulimit -f %d && ", static_cast<int>(limit / 512)));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err.rfind("RINEX output failed for 1 file(s), see the log", 0), 0u) << o.err;
    const std::string cut = ReadAll(work / "cut.obs");
    ASSERT_EQ(cut.size(), limit);
    EXPECT_EQ(WithoutRunDate(cut), WithoutRunDate(full.substr(0, limit)));
    const std::string logged = ReadAll(bin / "log" / "app-quorvane.log");
    const std::string head = foundation::Sprintf(
        "RINEX output [cut.obs] cannot be written: write cut.obs: %s; ", std::strerror(EFBIG));
    const std::string tail = "; no later epoch is written to it";
    if (c.whole_rest_in_the_write) {
      const std::string report =
          head + foundation::Sprintf("%d epoch(s) lost, %s to %s", static_cast<int>(times.size() - kept),
                                     times[kept], times.back()) +
          tail;
      EXPECT_NE(logged.find(report), std::string::npos) << report << "\nnot in\n" << logged;
      continue;
    }
    // The failed write's epochs start at the cut and end before the data does; the report
    // says that the rest is lost too.
    const std::size_t at = logged.find(head);
    ASSERT_NE(at, std::string::npos) << logged;
    const std::string report = logged.substr(at, logged.find('\n', at) - at);
    EXPECT_NE(report.find(" epoch(s) lost, " + times[kept] + " to "), std::string::npos) << report;
    EXPECT_EQ(report.find(times.back()), std::string::npos) << report;
    EXPECT_NE(report.find(tail + " ("), std::string::npos) << report;
  }
}

// An -obsfile that names a pipe or a FIFO other than the source is written as a file would be:
// "-obsfile >(gzip > o.gz)" streams the RINEX text to the command, a FIFO with a reader to the
// reader. One without a reader is refused at once, never waited on.
TEST(Program, AnOutputThatIsAPipeOrAFIFOIsWritten) {
  TempDir dir;
  const std::string sample = NRU_TEST_DATA_DIR "/sample/sample.bin";
  ASSERT_EQ(RunProgram(kProgram, dir.path(), {"-srcfile", sample, "-obsfile", "plain.obs"}).code,
            0);
  const std::string want = ReadAll(dir.path() / "plain.obs");
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(::mkfifo((dir.path() / "read.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path() / "unread.fifo").c_str(), 0600), 0);
  const std::string run = "timeout -k 10 120 " + ShellQuote(kProgram) + " -srcfile " +
                          ShellQuote(sample) + " -obsfile ";
  struct Case {
    const char* name;
    std::string script;  // run by bash in the folder
    int code;
    const char* got;  // where the reader put what it read; none when refused
  };
  const Case kCases[] = {
      {"process substitution", run + ">(cat > piped.obs) >/dev/null; s=$?; wait $!; exit $s", 0,
       "piped.obs"},
      // The shell's own open for writing returns once the reader is there.
      {"FIFO with a reader",
       "cat read.fifo > fifo.obs & exec 4>read.fifo; " + run +
           "read.fifo >/dev/null; s=$?; exec 4>&-; wait; exit $s",
       0, "fifo.obs"},
      {"FIFO without a reader", run + "unread.fifo >/dev/null", 1, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string cmd = "cd " + ShellQuote(dir.str()) + " && bash -c " + ShellQuote(c.script) +
                            " </dev/null 2>" + ShellQuote((dir.path() / "err.txt").string());
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code) << ReadAll(dir.path() / "err.txt");
    if (c.got != nullptr) {
      EXPECT_TRUE(WithoutRunDate(ReadAll(dir.path() / c.got)) == WithoutRunDate(want)) << c.got;
    }
  }
}

// Starts the program with the arguments under the file actions, which it destroys; the
// child's id, or -1 when it could not be started.
pid_t SpawnProgram(std::vector<std::string> args, posix_spawn_file_actions_t& actions) {
  args.insert(args.begin(), kProgram);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// A pipe whose reader goes away mid-run is a write that fails, told and ending the run with a
// failing exit, never a signal that ends the program without a word. The pipe holds one page,
// so the run's text (tens of kB) meets the closed pipe whatever the timing.
TEST(Program, AnOutputPipeWhoseReaderGoesAwayFailsWithAWord) {
  TempDir dir;
  const std::string sample = NRU_TEST_DATA_DIR "/sample/sample.bin";
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  const std::string err = (dir.path() / "err.txt").string();
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const pid_t pid = SpawnProgram({"-srcfile", sample, "-obsfile", "/dev/fd/3"}, actions);
  ::close(ends[1]);
  ASSERT_GT(pid, 0);
  // The first byte read: the program has opened the pipe; then the reader goes.
  char first = 0;
  EXPECT_EQ(::read(ends[0], &first, 1), 1);
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadAll(err).find("RINEX output failed"), std::string::npos) << ReadAll(err);
}

// Inputs that give no epoch end with a word on standard error and a failing exit, and no file.
TEST(Program, InputsWithoutEpochsFail) {
  TempDir dir;
  std::ofstream(dir.path() / "empty.bin").close();
  std::string noise(64 * 1024, '\0');
  std::mt19937 gen(7);
  for (char& ch : noise) ch = static_cast<char>(gen());
  std::ofstream(dir.path() / "random.bin", std::ios::binary) << noise;
  std::ofstream(dir.path() / "zeros.bin", std::ios::binary) << std::string(64 * 1024, '\0');
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  const std::string sample = NRU_TEST_DATA_DIR "/sample/sample.bin";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string none = "no observation epochs found in ";
  const Case kCases[] = {
      {"empty file", {"-srcfile", "empty.bin", "-obsfile", "out-#yyyy#.obs"}, none + "empty.bin"},
      {"random bytes",
       {"-srcfile", "random.bin", "-obsfile", "out-#yyyy#.obs"},
       none + "random.bin"},
      {"zeros", {"-srcfile", "zeros.bin", "-obsfile", "out-#yyyy#.obs"}, none + "zeros.bin"},
      // Nobody writes to it: read as empty at once, not waited on in silence.
      {"FIFO without writer", {"-srcfile", "pipe", "-obsfile", "out-#yyyy#.obs"}, none + "pipe"},
      // The sample's ten epochs lie within 302400..302409 s of the week, off any 1000 s: the
      // source is not to blame.
      {"interval keeping none",
       {"-srcfile", sample, "-obsfile", "out-#yyyy#.obs", "-interval", "1000"},
       "-interval 1000 left none of the 10 observation epochs in " + sample},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunProgram(kProgram, dir.path(), c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err + "\n");
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().extension() == ".obs", false) << entry.path();
    }
  }
}

// The result line is what scripts read: a run that cannot write it has failed.
TEST(Program, AResultLineThatCannotBeWrittenFailsTheRun) {
  TempDir dir;
  const std::string sample = NRU_TEST_DATA_DIR "/sample/sample.bin";
  const std::string cmd = "cd " + ShellQuote(dir.str()) + " && timeout -k 10 120 " +
                          ShellQuote(kProgram) + " -srcfile " + ShellQuote(sample) +
                          " -obsfile o.obs </dev/null >/dev/full 2>err.txt";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadAll(dir.path() / "err.txt").find("the result line could not be written"),
            std::string::npos);
}

// Each console line is written whole, whatever the logger writes to the same output meanwhile:
// 200 runs through a pipe, in parallel batches.
TEST(Program, ConsoleLinesStayWholeThroughAPipe) {
  TempDir dir;
  const std::string sample = NRU_TEST_DATA_DIR "/sample/sample.bin";
  constexpr int kRuns = 200;
  constexpr int kBatch = 20;
  std::string script = "cd " + ShellQuote(dir.path().string()) + " || exit 1\n";
  script += foundation::Sprintf(
      "for b in $(seq 0 %d); do\n"
      "  for i in $(seq 1 %d); do\n"
      "    n=$((b * %d + i))\n"
      "    (%s -srcfile %s -obsfile o$n.obs </dev/null 2>e$n.txt | cat > r$n.txt) &\n"
      "  done\n"
      "  wait\n"
      "done\n",
      kRuns / kBatch - 1, kBatch, kBatch, ShellQuote(kProgram), ShellQuote(sample));
  std::ofstream(dir.path() / "runs.sh") << script;
  ASSERT_EQ(std::system(("bash " + ShellQuote((dir.path() / "runs.sh").string())).c_str()), 0);
  for (int n = 1; n <= kRuns; ++n) {
    SCOPED_TRACE(n);
    const std::string out = ReadAll(dir.path() / foundation::Sprintf("r%d.txt", n));
    std::istringstream lines(out);
    std::string line;
    int loaded = 0;
    int results = 0;
    int args_lines = 0;
    while (std::getline(lines, line)) {
      if (line == "加载插件 4") {
        ++loaded;
      } else if (line.rfind("converted epochs=10 files=o", 0) == 0) {
        ++results;
      } else if (line.rfind("[" + kProgram + " -srcfile ", 0) == 0 && line.back() == ']') {
        ++args_lines;
      } else {
        // A log line: "[date time] [LEVEL] text (source)" ending in CR.
        EXPECT_TRUE(line.size() > 2 && line[0] == '[' && line.back() == '\r' &&
                    line.find("] [") != std::string::npos)
            << "broken line: " << line;
      }
    }
    EXPECT_EQ(loaded, 1) << out;
    EXPECT_EQ(results, 1) << out;
    EXPECT_EQ(args_lines, 1) << out;
  }
}

TEST(Program, LogFilesInTheProgramsFolder) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path program = ProgramIn(bin);
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  std::ofstream(work / "empty.bin").close();

  const Outcome o =
      RunProgram(program.string(), work, {"-srcfile", "empty.bin", "-obsfile", "o.obs"});
  ASSERT_NE(o.code, -1);

  const foundation::Time now = foundation::Now();
  const fs::path fatal =
      bin / "log" /
      foundation::Sprintf("fatal-%04d%02d%02d.log", now.Year(), now.Month(), now.Day());
  EXPECT_TRUE(fs::exists(fatal)) << fatal;
  // The start-up lines may pass before the file writer exists; its own line never does.
  const std::string state = ReadAll(bin / "log" / "app-STATE.log");
  const std::string changed =
      "[INFO] 修改日志配置(>= DEBG) file:" + (bin / "log" / "app.log").string() + " (";
  EXPECT_NE(state.find(changed), std::string::npos) << state;
  EXPECT_NE(state.find("\r\n"), std::string::npos);
}

// The processes whose parent is `pid`, from the kernel's table.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses, so read on
    // from the last ")".
    const std::string stat = ReadAll(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// Whether the process holds the file open: polled until it does, for a minute at most, or until
// the process has ended.
bool ComesToHold(pid_t pid, const fs::path& file) {
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  const fs::path target = fs::canonical(file);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      if (fs::read_symlink(entry.path(), ec) == target) return true;
    }
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        ended.si_pid != 0 || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    ::poll(nullptr, 0, 5);
  }
}

// A conversion starts no command, so it makes no process of its own: the copy of the whole
// program that a command starter is costs a fork and the copy-on-write faults after it at every
// start. Seen while the program waits for its source, a FIFO not yet written.
TEST(Program, AConversionMakesNoProcessOfItsOwn) {
  TempDir dir;
  const fs::path fifo = dir.path() / "source.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const fs::path err = dir.path() / "err.txt";
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The writer's end is opened before the program starts, a reader held for the moment, so
  // that the program reads it as a FIFO still being written and waits for the data.
  const int held_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held_reader, 0) << std::strerror(errno);
  const int source = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ::close(held_reader);
  ASSERT_GE(source, 0) << std::strerror(errno);
  const std::string out = (dir.path() / "o.obs").string();
  const pid_t pid = SpawnProgram({"-srcfile", fifo.string(), "-obsfile", out}, actions);
  ASSERT_GT(pid, 0);
  // The program holding its source is running; one that ended first fails here, not waited on.
  if (!ComesToHold(pid, fifo)) {
    ::close(source);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "the program never opened its source; " << ReadAll(err);
  }
  EXPECT_EQ(ChildrenOf(pid), std::vector<pid_t>{});
  const std::string sample = ReadAll(NRU_TEST_DATA_DIR "/sample/sample.bin");
  EXPECT_EQ(::write(source, sample.data(), sample.size()), static_cast<ssize_t>(sample.size()));
  ::close(source);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Start-up cost: the libraries the program takes as archives are not loaded by the dynamic
// loader at start (binding their symbols was most of a short run's time).
TEST(Program, LoadsNoLibraryItLinksStatically) {
  TempDir dir;
  // What ldd does: the loader lists the objects it would load and the program never runs.
  const std::string cmd = "LD_TRACE_LOADED_OBJECTS=1 " + ShellQuote(kProgram) + " >" +
                          ShellQuote((dir.path() / "loaded.txt").string()) + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string loaded = ReadAll(dir.path() / "loaded.txt");
  ASSERT_NE(loaded.find("libc.so"), std::string::npos) << loaded;
  for (const char* lib : {"libssl", "libcrypto", "libre2", "libpugixml", "libboost_url"}) {
    EXPECT_EQ(loaded.find(lib), std::string::npos) << lib << " in\n" << loaded;
  }
}

}  // namespace
