#include "foundation/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/super_value.h"
#include "support/temp_dir.h"

namespace foundation {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    ASSERT_TRUE(NewFileData(Path(name), content).ok());
  }
  std::string Read(const std::string& name) const {
    return ReadFile(Path(name)).value_or("<missing>");
  }

  test_support::TempDir tmp_{"files_test"};
  const std::string dir_ = tmp_.str();
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(PathsTest, Names) {
  struct Case {
    const char* fn;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"PathBase", "C:\\x\\y\\", "y"},
      {"PathBase", "", "."},
      {"PathBase", "\\\\", "/"},
      {"PathBase", "/a/b.txt", "b.txt"},
      {"DeleteFileNameExt", "C:\\a.b\\file", "C:\\a"},
      {"DeleteFileNameExt", "dir.x/file", "dir.x/file"},
      {"DeleteFileNameExt", "out/a.obs", "out/a"},
      {"ExtractFileNameWithOutPathAndExt", "/data/out.2021.obs", "out.2021"},
      {"ExtractFileNameWithOutPathAndExt", "noext", "noext"},
      {"ExtractFilePath", "C:\\a\\b\\f.txt", "C:/a/b"},
      {"ExtractFilePath", "f.txt", "."},
      {"ExtractFilePath", "/x", "/"},
      {"ExtractFilePath", "a//b/./c/../f", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + "(" + c.in + ")");
    const std::string fn = c.fn;
    std::string got;
    if (fn == "PathBase") got = PathBase(c.in);
    if (fn == "DeleteFileNameExt") got = DeleteFileNameExt(c.in);
    if (fn == "ExtractFileNameWithOutPathAndExt") got = ExtractFileNameWithOutPathAndExt(c.in);
    if (fn == "ExtractFilePath") got = ExtractFilePath(c.in);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(CombineFilePath({"C:", "", "x"}), "C:/x");
  EXPECT_TRUE(GetExecuteFileDirectory().has_value());
  EXPECT_EQ(GetCurrentDirectory(), *GetExecuteFileDirectory());
  EXPECT_TRUE(FileIsExists(GetCurrentDirectory()));
}

TEST(SizeTextTest, HumanFilesizeU) {
  struct Case {
    std::uint64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1024, "1024 B"},
      {1025, "1.00 KB "},
      {1536 * 1024, "1.50 MB "},
      {3ULL << 30, "3.00 GB "},
      {(1ULL << 40) + (1ULL << 39), "1.50 TB "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(HumanFilesizeU(c.n), c.want);
  }
}

TEST(SizeTextTest, SizeStrToSize) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"7", 7},
      {"x", 0},
      {"10M", 10 * 1048576},
      {"1.5G", 1610612736},
      {"2KB", 2048},
      {"100", 100},
      {"100b", 100},
      {"0x10", 16},
      {"1.5", 0},
      {"KB", 0},
      {"50M", 50 * 1048576},
      {"1.5k", 1536},
      {"abc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SizeStrToSize(c.text), c.want);
  }
}

TEST_F(FilesTest, ReadFileBlockBufOffset) {
  struct Case {
    const char* name;
    std::size_t file_size;
    std::int64_t offset;
    std::size_t block;
    int refuse_block;  // 1-based block whose handler answers false, 0 for none
    std::vector<std::size_t> want_blocks;
    std::int64_t want_n;
  };
  const Case cases[] = {
      {"empty file", 0, 0, 1024, 0, {}, 0},
      {"full blocks then the rest", 2500, 0, 1024, 0, {1024, 1024, 452}, 2500},
      {"refused second block", 2500, 0, 1024, 2, {1024, 1024}, 1024},
      {"from an offset", 2500, 10, 1024, 0, {1024, 1024, 442}, 2490},
      {"offset past the end", 100, 500, 1024, 0, {}, 0},
      {"blocks larger than the buffer", 9000, 0, 5000, 0, {5000, 4000}, 9000},
      {"odd block size", 5000, 0, 3000, 0, {3000, 1096, 904}, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Pattern(c.file_size);
    Write("in.bin", content);
    std::vector<std::size_t> sizes;
    std::string joined;
    auto res = ReadFileBlockBufOffset(
        Path("in.bin"), c.offset,
        [&](std::vector<std::uint8_t>&& b) {
          sizes.push_back(b.size());
          joined.append(b.begin(), b.end());
          return static_cast<int>(sizes.size()) != c.refuse_block;
        },
        [&] { return std::vector<std::uint8_t>(c.block); });
    ASSERT_TRUE(res.ok()) << res.status.error().text;
    EXPECT_EQ(res.n, c.want_n);
    EXPECT_EQ(sizes, c.want_blocks);
    const std::size_t from = std::min<std::size_t>(c.offset, content.size());
    EXPECT_EQ(joined, content.substr(from, joined.size()));
  }
}

TEST_F(FilesTest, ReadFileBlockBufOffsetErrors) {
  auto none = [](std::vector<std::uint8_t>&&) { return true; };
  auto block = [] { return std::vector<std::uint8_t>(1024); };
  auto missing = ReadFileBlockBufOffset(Path("missing"), 0, none, block);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status.error().text, "open " + Path("missing") + ": No such file or directory");

  // A descriptor that can't seek: the read must fail, not start again from byte 0.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // Held at both ends here, so the FIFO has bytes and a writer while it is read.
  const int held = ::open(Path("fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::write(held, "abc", 3), 3);
  int blocks = 0;
  auto res = ReadFileBlockBufOffset(
      Path("fifo"), 10,
      [&](std::vector<std::uint8_t>&&) {
        ++blocks;
        return true;
      },
      block);
  ::close(held);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status.error().text, "seek " + Path("fifo") + ": Illegal seek");
  EXPECT_EQ(blocks, 0);
}

// A FIFO named where a file is read, with no writer: every reader ends at once with nothing
// read, where an open would wait for a writer without a word.
TEST_F(FilesTest, AFifoWithoutWriterReadsAsEmptyAtOnce) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  Write("src.txt", "abc");
  struct Case {
    const char* name;
    std::function<bool()> read;  // true when it read nothing and failed in nothing
  };
  const Case kCases[] = {
      {"ReadFile", [&] { return ReadFile(Path("fifo")).value_or("<failed>").empty(); }},
      {"ReadFileBlockBufOffset",
       [&] {
         const IOResult r = ReadFileBlockBufOffset(
             Path("fifo"), 0, [](std::vector<std::uint8_t>&&) { return true; },
             [] { return std::vector<std::uint8_t>(1024); });
         return r.ok() && r.n == 0;
       }},
      {"CopyFile",
       [&] { return CopyFile(Path("fifo"), Path("copy")).ok() && Read("copy").empty(); }},
      {"AppendAllFile",
       [&] { return AppendAllFile(Path("src.txt"), Path("fifo")) && Read("src.txt") == "abc"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::future<bool> done = std::async(std::launch::async, c.read);
    const bool in_time = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "still waiting in the open";
    if (!in_time) {
      // A writer that comes and goes lets a waiting open go on, so the test ends.
      const int w = ::open(Path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    EXPECT_TRUE(done.get());
  }
}

// A writer opening a FIFO would wait for a reader (for ever, silently) and then hand its bytes
// to whoever reads: every file writer refuses one at once.
TEST_F(FilesTest, EveryFileWriterRefusesAFifoAtOnce) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  Write("src.txt", "abc");
  struct Case {
    const char* name;
    std::function<bool()> write;  // true when the write failed
  };
  const Case kCases[] = {
      {"AppendFile", [&] { return !AppendFile(Path("fifo"), std::string_view("x")).ok(); }},
      {"AppendAllFile", [&] { return !AppendAllFile(Path("fifo"), Path("src.txt")); }},
      {"NewFileData", [&] { return !NewFileData(Path("fifo"), std::string_view("x")).ok(); }},
      {"NewFileFromReader",
       [&] {
         std::istringstream in("x");
         return !NewFileFromReader(Path("fifo"), in).ok();
       }},
      {"CopyFile", [&] { return !CopyFile(Path("src.txt"), Path("fifo")).ok(); }},
      {"SuperValue::SaveFile",
       [&] { return !NewSVFromBuf("{}").value_or(SuperValue()).SaveFile(Path("fifo"), false); }},
      {"SaveToFile",
       [&] {
         BytesBuilder b;
         b.AppendStr("x");
         return !b.SaveToFile(Path("fifo"));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::future<bool> done = std::async(std::launch::async, c.write);
    const bool in_time = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "still waiting in the open";
    if (!in_time) {
      // A reader that comes and goes lets a waiting open go on, so the test ends.
      const int r = ::open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_TRUE(done.get());
      if (r >= 0) ::close(r);
      continue;
    }
    EXPECT_TRUE(done.get());
  }
}

// A character device is left to the operator who named it (a serial port, /dev/null): every
// file writer writes to one, none tries to empty or refuse it as if it were a file.
TEST_F(FilesTest, EveryFileWriterWritesToACharacterDevice) {
  Write("src.txt", "abc");
  const std::string dev = "/dev/null";
  struct Case {
    const char* name;
    std::function<bool()> write;  // true when the write reported success
  };
  const Case kCases[] = {
      {"AppendFile", [&] { return AppendFile(dev, std::string_view("x")).ok(); }},
      {"AppendAllFile", [&] { return AppendAllFile(dev, Path("src.txt")).has_value(); }},
      {"NewFileData", [&] { return NewFileData(dev, std::string_view("x")).ok(); }},
      {"NewFileFromReader",
       [&] {
         std::istringstream in("x");
         return NewFileFromReader(dev, in).ok();
       }},
      {"CopyFile",
       [&] {
         const IOResult r = CopyFile(Path("src.txt"), dev);
         return r.ok() && r.n == 3;
       }},
      {"SuperValue::SaveFile",
       [&] { return NewSVFromBuf("{}").value_or(SuperValue()).SaveFile(dev, false).has_value(); }},
      {"SaveToFile",
       [&] {
         BytesBuilder b;
         b.AppendStr("x");
         return b.SaveToFile(dev).has_value();
       }},
  };
  for (const auto& c : kCases) EXPECT_TRUE(c.write()) << c.name;
}

TEST(ReadPerLineTest, Lines) {
  struct Case {
    const char* name;
    std::string text;
    int stop_after;  // handler answers false for this line number, -1 never
    std::vector<std::string> want_lines;
    std::int64_t want_n;
  };
  const std::string long_line(5000, 'a');
  const std::string cr_at_cut = std::string(4095, 'c') + "\r\nb";
  const Case cases[] = {
      {"CR LF and LF", "p\r\nq\nr", -1, {"p", "q", "r"}, 3},
      {"trailing line end", "p\nq\n", -1, {"p", "q"}, 2},
      {"empty input", "", -1, {}, 0},
      {"empty lines", "\n\r\n", -1, {"", ""}, 2},
      {"lone CR kept", "a\rb", -1, {"a\rb"}, 1},
      {"stopped", "p\nq\nr", 1, {"p", "q"}, 1},
      {"long line in pieces",
       long_line + "\nz",
       -1,
       {std::string(4096, 'a'), std::string(904, 'a'), "z"},
       3},
      {"CR at the cut waits for its LF", cr_at_cut, -1, {std::string(4095, 'c'), "", "b"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    std::vector<std::string> lines;
    auto res = ReadPerLine(in, [&](int no, std::string_view line) {
      EXPECT_EQ(no, static_cast<int>(lines.size()));
      lines.emplace_back(line);
      return no != c.stop_after;
    });
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.n, c.want_n);
    EXPECT_EQ(lines, c.want_lines);
  }
}

TEST_F(FilesTest, WritingHelpers) {
  EXPECT_EQ(AppendFile(Path("a.txt"), "one").n, 3);
  EXPECT_EQ(AppendFile(Path("a.txt"), "two").n, 3);
  EXPECT_EQ(Read("a.txt"), "onetwo");

  auto missing_folder = AppendFile(Path("no/such/b.txt"), "x");
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_EQ(missing_folder.status.error().text,
            "open " + Path("no/such/b.txt") + ": No such file or directory");
  const std::string bytes = "xy";
  auto made = AppendFileEx(Path("no/such/b.txt"),
                           std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 2), true);
  EXPECT_TRUE(made.ok());
  EXPECT_EQ(Read("no/such/b.txt"), "xy");

  EXPECT_EQ(NewFileData(Path("a.txt"), "new").n, 3);
  EXPECT_EQ(Read("a.txt"), "new");
  ASSERT_TRUE(AppendAllFile(Path("a.txt"), Path("no/such/b.txt")));
  EXPECT_EQ(Read("a.txt"), "newxy");
  EXPECT_EQ(CopyFile(Path("a.txt"), Path("c.txt")).n, 5);
  EXPECT_EQ(Read("c.txt"), "newxy");
  const std::string big = Pattern(3000);
  std::istringstream src(big);
  EXPECT_EQ(NewFileFromReader(Path("d.bin"), src).n, 3000);
  EXPECT_EQ(Read("d.bin"), big);
  EXPECT_EQ(FileSize(Path("d.bin")).value_or(-1), 3000);
  EXPECT_FALSE(FileSize(Path("zzz")).has_value());

  EXPECT_EQ(PathExists(Path("d.bin")).value_or(false), true);
  EXPECT_EQ(PathExists(Path("zzz")).value_or(true), false);
  EXPECT_TRUE(ForceCreatePath(Path("p/q/r")));
  EXPECT_TRUE(ForceCreatePath(Path("p/q/r")));
  EXPECT_FALSE(ForceCreatePath(Path("d.bin/sub")));

  std::vector<std::string> lines;
  auto read = ReadFileLine(Path("a.txt"), [&](int, std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  EXPECT_EQ(read.n, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"newxy"});
  EXPECT_FALSE(ReadFileLine(Path("zzz"), [](int, std::string_view) { return true; }).ok());

  auto entries = ReadDir(dir_);
  ASSERT_TRUE(entries);
  std::set<std::string> names;
  for (const auto& e : *entries) names.insert(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "c.txt", "d.bin", "no/", "p/"}));
}

// A copy or an append onto the very file it reads, under its own name or another link to it:
// the copy emptied the file before reading it, and the append read its own growth for ever.
TEST_F(FilesTest, CopyAndAppendOntoTheirSourceLeaveItWhole) {
  Write("src.txt", "keep");
  ASSERT_EQ(::link(Path("src.txt").c_str(), Path("hard.txt").c_str()), 0);
  ASSERT_EQ(::symlink(Path("src.txt").c_str(), Path("soft.txt").c_str()), 0);
  struct Writer {
    std::string name;
    std::function<bool(const std::string&)> write;
  };
  const std::vector<Writer> writers = {
      {"CopyFile", [&](const std::string& d) { return CopyFile(Path("src.txt"), d).ok(); }},
      {"AppendAllFile",
       [&](const std::string& d) { return AppendAllFile(d, Path("src.txt")).has_value(); }},
  };
  for (const auto& [name, write] : writers) {
    for (const std::string dest : {"src.txt", "hard.txt", "soft.txt"}) {
      Write("src.txt", "keep");
      EXPECT_FALSE(write(Path(dest))) << name << " onto " << dest;
      EXPECT_EQ(Read("src.txt"), "keep") << name << " onto " << dest;
    }
  }
  // Another file is still written, and an append goes after what it held.
  EXPECT_EQ(CopyFile(Path("src.txt"), Path("other.txt")).n, 4);
  ASSERT_TRUE(AppendAllFile(Path("other.txt"), Path("src.txt")));
  EXPECT_EQ(Read("other.txt"), "keepkeep");
}

// A copy whose source opens but cannot be read (a folder) fails without emptying what its
// destination held.
TEST_F(FilesTest, ACopyFromAFolderLeavesTheDestinationWhole) {
  ASSERT_TRUE(std::filesystem::create_directory(Path("folder")));
  Write("dest.txt", "kept");
  const IOResult r = CopyFile(Path("folder"), Path("dest.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status.error().text, "read " + Path("folder") + ": Is a directory");
  EXPECT_EQ(Read("dest.txt"), "kept");
}

// What an opened name reads as: its bytes, "<folder>", or "errno N".
std::string Opened(FdOpen o) {
  if (o.fd < 0) return "errno " + std::to_string(o.err);
  struct stat st {};
  std::string out = ::fstat(o.fd, &st) == 0 && S_ISDIR(st.st_mode) ? "<folder>" : "";
  char buf[64];
  const ssize_t n = out.empty() ? ::read(o.fd, buf, sizeof buf) : 0;
  if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
  ::close(o.fd);
  return out;
}

// A name checked inside the folder and then opened is opened inside it: a folder on the way
// swapped for a link to elsewhere after the check is not followed out, whichever way the
// system opens it. Links that stay inside are followed, written relative or absolute.
TEST_F(FilesTest, OpenBeneathNeverLeavesTheFolder) {
  const std::string root = Path("root");
  for (const char* d : {"root/d", "root/sub", "out"}) ASSERT_TRUE(ForceCreatePath(Path(d)));
  Write("root/d/f", "in");
  Write("out/f", "out");
  fs::create_directory_symlink("d", root + "/rel");
  fs::create_symlink("../d/f", root + "/sub/back");
  fs::create_directory_symlink(root + "/d", root + "/abs");
  fs::create_directory_symlink("../out", root + "/up");
  fs::create_symlink(Path("out/f"), root + "/leak");
  fs::create_symlink("loop", root + "/loop");
  const std::string in_folder = "errno " + std::to_string(EXDEV);
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"d/f", "in"},
      {"/d/f", "in"},
      {"rel/f", "in"},
      {"sub/back", "in"},
      {"", "<folder>"},
      {"/", "<folder>"},
      {"abs/f", "in"},
      {"abs/../up/f", in_folder},
      {"up/f", in_folder},
      {"leak", in_folder},
      {"loop", "errno " + std::to_string(ELOOP)},
      {"nope", "errno " + std::to_string(ENOENT)},
      {"d/f/x", "errno " + std::to_string(ENOTDIR)},
  };
  for (const auto& open : {OpenBeneath, OpenBeneathByWalk}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Opened(open(root, c.name, O_RDONLY | O_NONBLOCK)), c.want);
    }
  }
  // A link opened as a path only is still followed to what it names, inside or not at all.
  for (const auto& open : {OpenBeneath, OpenBeneathByWalk}) {
    const FdOpen in = open(root, "sub/back", O_PATH);
    struct stat st {};
    ASSERT_GE(in.fd, 0);
    EXPECT_EQ(::fstat(in.fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 2);
    ::close(in.fd);
    EXPECT_EQ(open(root, "leak", O_PATH).err, EXDEV);
  }
  // The check a server makes first: the name resolves inside the folder.
  char real[PATH_MAX];
  ASSERT_NE(::realpath((root + "/d/f").c_str(), real), nullptr);
  ASSERT_EQ(std::string(real).rfind(fs::canonical(root).string() + "/", 0), 0u);
  // Then the folder on the way is swapped for a link out, absolute or relative.
  ASSERT_EQ(::rename((root + "/d").c_str(), (root + "/d.held").c_str()), 0);
  for (const std::string& target : {Path("out"), std::string("../out")}) {
    SCOPED_TRACE(target);
    fs::remove(root + "/d");
    fs::create_directory_symlink(target, root + "/d");
    EXPECT_EQ(Opened(OpenBeneath(root, "d/f", O_RDONLY)), in_folder);
    EXPECT_EQ(Opened(OpenBeneathByWalk(root, "d/f", O_RDONLY)), in_folder);
  }
}

// Where the object an open reaches is told by its identity, or "errno N".
std::string Reached(FdOpen o) {
  if (o.fd < 0) return "errno " + std::to_string(o.err);
  struct stat st {};
  const bool ok = ::fstat(o.fd, &st) == 0;
  ::close(o.fd);
  return ok ? fmt::format("{}:{}", st.st_ino, S_ISDIR(st.st_mode) ? "dir" : "file") : "fstat";
}

// The walk stands in for the kernel where it cannot open beneath a folder: over a table of
// names, links and flags it answers as the kernel does, name for name.
TEST_F(FilesTest, OpenBeneathByWalkAnswersAsTheKernelDoes) {
  const std::string root = Path("root");
  for (const char* d : {"root/d/e", "out"}) ASSERT_TRUE(ForceCreatePath(Path(d)));
  Write("root/f", "f");
  Write("root/d/g", "g");
  Write("out/x", "x");
  const std::pair<const char*, const char*> links[] = {
      {"lf", "f"},         {"ld", "d"},          {"ldslash", "d/"},   {"lfslash", "f/"},
      {"lfdot", "f/."},    {"ldot", "."},        {"ldotdot", "d/.."}, {"lup", ".."},
      {"lchain", "lf"},    {"lloop1", "lloop2"}, {"lloop2", "lloop1"}, {"ldangle", "nope"},
      {"d/lback", "../f"}, {"d/lin", "../ld/g"}, {"d/e/lupup", "../../f"}, {"lout", "../out/x"},
      {"lempty_dir", "d/e/../.."},
  };
  for (const auto& [at, to] : links) ASSERT_EQ(::symlink(to, (root + "/" + at).c_str()), 0);
  // A chain of exactly as many links as the kernel follows, and one more.
  ASSERT_EQ(::symlink("f", (root + "/c0").c_str()), 0);
  for (int i = 1; i <= 41; ++i) {
    const std::string from = "c" + std::to_string(i), to = "c" + std::to_string(i - 1);
    ASSERT_EQ(::symlink(to.c_str(), (root + "/" + from).c_str()), 0);
  }
  std::vector<std::string> names = {
      "", "/", "//", ".", "./", "f", "/f", "//f", "f/", "f/.", "f/..", "./f", "d", "d/", "d/.",
      "d/..", "d/../f", "d/../..", "..", "../root/f", "d/e/../../f", "d//g", "d/g/", "nope",
      "nope/..", "nope/", "f/x", "d/nope/../g", "lf", "lf/", "lf/.", "ld", "ld/", "ld/g",
      "ld/..", "ld/../f", "ldslash", "ldslash/g", "lfslash", "lfdot", "ldot", "ldot/f",
      "ldotdot", "ldotdot/f", "lup", "lup/x", "lchain", "lloop1", "ldangle", "ldangle/",
      "d/lback", "d/lin", "d/e/lupup", "lout", "lempty_dir", "lempty_dir/f", "c39", "c40",
      "c41", "d/e/../lback", "ld/e/../../f",
      // A name past the system's path length, made of short components.
      [] {
        std::string s;
        while (s.size() < 5000) s += "./";
        return s + "f";
      }(),
      std::string("f\0/../d/g", 9), std::string("d/g\0", 4),
  };
  for (const int flags : {O_RDONLY | O_NONBLOCK, O_PATH, O_RDONLY | O_DIRECTORY}) {
    for (const auto& name : names) {
      SCOPED_TRACE(fmt::format("{:?} flags {:#x}", name.substr(0, 40), flags));
      EXPECT_EQ(Reached(OpenBeneathByWalk(root, name, flags)),
                Reached(OpenBeneath(root, name, flags)));
    }
  }
  // A name holding a NUL names nothing: neither opens what comes before it.
  for (const auto& open : {OpenBeneath, OpenBeneathByWalk}) {
    EXPECT_EQ(Reached(open(root, std::string("d/g\0", 4), O_RDONLY)),
              "errno " + std::to_string(EINVAL));
  }
}

TEST_F(FilesTest, CheckRotateFile) {
  EXPECT_TRUE(CheckRotateFile(Path("absent.log")));
  EXPECT_FALSE(FileIsExists(Path("absent.log.1")));

  Write("a.log", "current");
  Write("a.log.1", "older");
  Write("a.log.99", "oldest kept");
  Write("a.log.100", "dropped");
  ASSERT_TRUE(CheckRotateFile(Path("a.log")));
  EXPECT_FALSE(FileIsExists(Path("a.log")));
  EXPECT_EQ(Read("a.log.1"), "current");
  EXPECT_EQ(Read("a.log.2"), "older");
  EXPECT_EQ(Read("a.log.100"), "oldest kept");
  EXPECT_FALSE(FileIsExists(Path("a.log.101")));
}

// Programs started side by side share one log folder: a copy another process has already moved
// on is no failure of this rotation.
TEST_F(FilesTest, ConcurrentRotationsOfOneLogAllSucceed) {
  for (int round = 0; round < 20; ++round) {
    Write("s.log", "current");
    for (int n = 1; n <= 30; ++n) Write("s.log." + std::to_string(n), "older");
    std::vector<std::thread> rotators;
    std::vector<int> failed(6, 0);
    for (std::size_t i = 0; i < failed.size(); ++i) {
      rotators.emplace_back([&, i] { failed[i] = CheckRotateFile(Path("s.log")) ? 0 : 1; });
    }
    for (auto& t : rotators) t.join();
    EXPECT_EQ(std::count(failed.begin(), failed.end(), 1), 0) << "round " << round;
    EXPECT_FALSE(FileIsExists(Path("s.log")));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
}

TEST_F(FilesTest, FreeNamesNeverTruncate) {
  Write("out.obs", "keep me");
  EXPECT_EQ(NewFileNameIfExistsThenIncSN(Path("fresh.obs")), Path("fresh.obs"));
  EXPECT_TRUE(FileIsExists(Path("fresh.obs")));  // reserved
  EXPECT_EQ(NewFileNameIfExistsThenIncSN(Path("out.obs")), Path("out.1.obs"));
  auto created = CreateIfExistsThenRename(Path("out.obs"));
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(created->name, Path("out.2.obs"));
  ::close(created->fd);
  EXPECT_EQ(Read("out.obs"), "keep me");

  auto fails = CreateIfExistsThenRename(Path("no/such/x.obs"));
  ASSERT_FALSE(fails);
  EXPECT_EQ(fails.error().text, "open " + Path("no/such/x.obs") + ": No such file or directory");
}

TEST_F(FilesTest, ConcurrentCreateGivesDistinctFiles) {
  constexpr int kThreads = 8;
  std::vector<std::string> names(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto f = CreateIfExistsThenRename(Path("race.obs"));
        ASSERT_TRUE(f);
        const std::string mark = std::to_string(t);
        EXPECT_EQ(::write(f->fd, mark.data(), mark.size()), static_cast<ssize_t>(mark.size()));
        ::close(f->fd);
        names[t] = f->name;
      });
    }
  }
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ReadFile(names[t]).value_or(""), std::to_string(t)) << names[t];
  }
}

TEST_F(FilesTest, SearchAFile) {
  ASSERT_TRUE(ForceCreatePath(Path("s/d1/d2/d3")));
  Write("s/b.txt", "");
  Write("s/d1/zz.txt", "");
  Write("s/d1/d2/zzz.txt", "");
  Write("s/d1/d2/d3/zzzz.txt", "");
  // Chooses the longest name.
  auto longest = [](const FileEntry* best, const FileEntry& cand, const std::string&,
                    const std::string&) { return !best || cand.name.size() > best->name.size(); };
  struct Case {
    int max_depth;
    std::string want;
  };
  const Case cases[] = {
      {0, ""},
      {1, Path("s/b.txt")},
      {2, Path("s/d1/zz.txt")},
      {3, Path("s/d1/d2/zzz.txt")},
      {6, Path("s/d1/d2/d3/zzzz.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_depth);
    auto res = SearchAFile(Path("s"), 0, c.max_depth, longest);
    EXPECT_TRUE(res.status);
    EXPECT_EQ(res.path, c.want);
  }
  auto missing = SearchAFile(Path("none"), 0, 6, longest);
  EXPECT_FALSE(missing.status);
  EXPECT_EQ(missing.path, "");
}

TEST(ShellTest, ChildrenHoldOnlyTheStandardStreams) {
  // A listening socket opened without close-on-exec, as a library might leave one: a child
  // that kept it would hold the port after this process ended.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 3);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  // "test" is the shell's own: /proc/self is the child itself.
  const std::string held = "test -e /proc/self/fd/" + std::to_string(sock) + " && exit 7; exit 0";
  struct Case {
    const char* name;
    std::function<Status()> run;
  };
  const Case cases[] = {
      {"plain", [&] { return ExecShell(held); }},
      {"with the program's streams", [&] { return ExecShellWithStdIO(held); }},
      {"with its output read",
       [&]() -> Status {
         auto out = ExecShellOutput(held);
         if (!out) return Fail(out.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = c.run();
    EXPECT_TRUE(st) << st.error().text;
  }
  ::close(sock);
}

TEST(ShellTest, Commands) {
  struct Case {
    const char* name;
    std::string command;
    std::string want_err;  // "" for success
  };
  const Case cases[] = {
      {"success", "true", ""},
      {"exit code", "exit 3", "exit status 3"},
      {"killed", "kill -9 $$", "signal: Killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ExecShell(c.command);
    EXPECT_EQ(st ? "" : st.error().text, c.want_err);
  }
  EXPECT_EQ(ExecShellOutput("echo hi; echo warn >&2").value_or("?"), "hi\n");
  auto failed = ExecShellOutput("echo partial; echo oops >&2; exit 1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "异常:exit status 1, 错误输出:oops\n");

  const std::string input = Pattern(20000);
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_TRUE(ExecShellWithIO("cat; echo done >&2", &in, out, err));
  EXPECT_EQ(out.str(), input);
  EXPECT_EQ(err.str(), "done\n");
  // A command that never reads its input must not hang or kill the caller.
  std::istringstream unread(std::string(1 << 20, 'x'));
  std::ostringstream out2;
  EXPECT_TRUE(ExecShellWithIO("true", &unread, out2, err));
}

TEST(DiskTest, Usage) {
  auto d = DiskUsage("/tmp");
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_GT(d->All, 0u);
  EXPECT_EQ(d->Used + d->Free, d->All);
  EXPECT_LE(d->FreePercent(), 1.0);
  EXPECT_FALSE(DiskUsage(std::string("a\0b", 3)));
  EXPECT_FALSE(DiskUsage("/no/such/folder"));
  const DiskStatus quarter{400, 300, 100};
  EXPECT_EQ(quarter.FreePercentStr(2), "25.00 %");
  EXPECT_EQ(quarter.FreePercentStr(0), "25 %");
  EXPECT_EQ(DiskStatus{}.FreePercent(), 0.0);
}

TEST_F(FilesTest, RedirectStderrAndBack) {
  const int fd = ::open(Path("err.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  RedirectStderr(fd);
  std::fputs("to the file\n", stderr);
  std::fflush(stderr);
  RestoreStderr();
  ::close(fd);
  std::fputs("", stderr);
  EXPECT_EQ(Read("err.log"), "to the file\n");
}

}  // namespace
}  // namespace foundation
