#include "plugin/http_upload_plugin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/super_value.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "net/serve_mux.h"
#include "runtime/registry.h"
#include "support/eventually.h"
#include "support/file_size_limit.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"
#include "support/written_lines.h"
#include "test_plugins.h"

// A folder on a file system without hard links (vfat, exFAT, many SMB mounts) refuses link(2)
// and linkat(2) with EPERM, and some of them refuse a rename that must not replace with EINVAL.
// While a LinklessFileSystem lives, this process's calls answer as such a folder would.
namespace {
std::atomic<int> g_linkless{0};  // 0 off, 1 no hard links, 2 nor a rename refusing to replace
}  // namespace

extern "C" int link(const char* from, const char* to) noexcept {
  if (g_linkless.load() != 0) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to,
                      int flags) noexcept {
  if (g_linkless.load() != 0) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) noexcept {
  if (g_linkless.load() == 2 && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace plugin {
namespace {

namespace fs = std::filesystem;

// One HTTP server on loopback serving the default router, for the whole binary.
const std::string& BaseUrl() {
  static net::IoRunner runner(2);
  static net::HttpServer server(runner.io(), {});
  static const std::string url = [] {
    (void)net::DefaultProjHttpServeMux();
    if (!server.Start("127.0.0.1:0")) throw std::runtime_error("no loopback server");
    return "http://127.0.0.1:" + std::to_string(server.Port());
  }();
  return url;
}

using TempDir = test_support::TempDir;

class LinklessFileSystem {
 public:
  // noreplace: whether a rename that refuses to replace is still there.
  explicit LinklessFileSystem(bool noreplace) { g_linkless = noreplace ? 1 : 2; }
  ~LinklessFileSystem() { g_linkless = 0; }
  LinklessFileSystem(const LinklessFileSystem&) = delete;
  LinklessFileSystem& operator=(const LinklessFileSystem&) = delete;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct CurlResult {
  int status = 0;
  std::string body;
};

constexpr const char* kCurl = "/usr/bin/curl";

// Runs the curl program (the uploading peer) with the arguments; the test fails without it.
CurlResult RunCurl(const std::string& args) {
  if (!fs::exists(kCurl)) {
    ADD_FAILURE() << kCurl << " is missing: the upload tests need curl (Debian package curl)";
    return {};
  }
  const std::string cmd = std::string(kCurl) + " -sS -o - -w '\\n%{http_code}' " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return {};
  std::string out;
  std::array<char, 4096> buf{};
  while (const std::size_t n = fread(buf.data(), 1, buf.size(), p.get())) out.append(buf.data(), n);
  const auto nl = out.rfind('\n');
  CurlResult r;
  if (nl == std::string::npos) return r;
  try {
    r.status = std::stoi(out.substr(nl + 1));
  } catch (const std::exception&) {
    r.status = -1;
  }
  r.body = out.substr(0, nl);
  return r;
}

std::shared_ptr<NetHttpUploadPlg> MakeUpload(const std::string& pattern, const fs::path& root) {
  auto made = runtime::CreateInstance(NetHttpUploadPlg::kTypeKey, {});
  auto p = std::dynamic_pointer_cast<NetHttpUploadPlg>(*made);
  const std::string conf = R"({"pattern":")" + pattern + R"(","root":")" + root.string() + R"(/"})";
  EXPECT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(conf)));
  return p;
}

TEST(HttpUpload, NameRulesAndRefusals) {
  const TempDir root_dir("up"), outside_dir("outside"), src_dir("src");
  const fs::path& root = root_dir.path();
  const fs::path& outside = outside_dir.path();
  fs::create_directory_symlink(outside, root / "link");
  std::ofstream(outside / "kept.txt") << "kept";
  fs::create_symlink(outside / "kept.txt", root / "to-file");
  fs::create_symlink(outside / "new.txt", root / "dangling");
  const fs::path src = src_dir.path() / "a.txt";
  std::ofstream(src) << "hello";
  auto plug = MakeUpload("/up/names", root);
  const std::string url = BaseUrl() + "/up/names";
  const std::string file = " -F 'file=@" + src.string() + "'";

  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string want;  // stored name, or the start of the refusal text
  };
  const std::string own = src.filename().string();
  const Case cases[] = {
      {"client's name", file + " '" + url + "'", 200, own},
      {"query name", file + " '" + url + "?filename=sub/b.txt'", 200, "sub/b.txt"},
      {"form name", file + " -F filename=c.txt '" + url + "'", 200, "c.txt"},
      {"replace by default", file + " -F filename=c.txt '" + url + "'", 200, "c.txt"},
      {"new name on flag 0", file + " -F filename=c.txt '" + url + "?existsflag=0'", 200,
       "c.1.txt"},
      {"climbs out", file + " '" + url + "?filename=../x.txt'", 503, "存储文件异常:"},
      {"absolute", file + " '" + url + "?filename=/tmp/x.txt'", 503, "存储文件异常:"},
      {"through a link", file + " '" + url + "?filename=link/x.txt'", 503, "存储文件异常:"},
      {"climbs out in a folder", file + " '" + url + "?filename=a/../../x.txt'", 503,
       "存储文件异常:"},
      {"climbs out with backslashes", file + " -F 'filename=..\\x.txt' '" + url + "'", 503,
       "存储文件异常:"},
      {"link to a file outside", file + " '" + url + "?filename=to-file'", 503, "存储文件异常:"},
      {"link to a missing file outside", file + " '" + url + "?filename=dangling'", 503,
       "存储文件异常:"},
      // On a name already taken: a NUL once sent the free-name search round for ever.
      {"nul in a taken name, new name asked",
       file + " -m 60 '" + url + "?filename=c.txt%00.x&existsflag=0'", 503,
       "存储文件异常:文件名含有非法字符"},
      {"nul in the name", file + " -m 60 '" + url + "?filename=c.txt%00.html'", 503,
       "存储文件异常:文件名含有非法字符"},
      {"line feed in the name", file + " -m 60 '" + url + "?filename=c%0A.txt'", 503,
       "存储文件异常:文件名含有非法字符"},
      // Stored as its bytes, it would be replied as another text.
      {"name that is no UTF-8", file + " -m 60 '" + url + "?filename=c%FF.txt'", 503,
       "存储文件异常:文件名含有非法字符"},
      // Uploads being written go by such names, and listings leave them out: a client's file
      // so named would be hidden, and could take the name of an upload not yet whole.
      {"name of an upload being written",
       file + " '" + url + "?filename=.part-0123456789ABCDEF-c.txt'", 503,
       "存储文件异常:文件名含有非法字符"},
      {"in a folder of such a name",
       file + " -F 'filename=sub/.part-0123456789ABCDEF-x/c.txt' '" + url + "'", 503,
       "存储文件异常:文件名含有非法字符"},
      {"copy made", file + " -F filename=d.txt -F copyfile=cp/d.txt '" + url + "'", 200, "d.txt"},
      {"copy through a link not made",
       file + " -F filename=e.txt -F copyfile=link/e.txt '" + url + "'", 200, "e.txt"},
      {"no file part", " -F 'other=@" + src.string() + "' '" + url + "'", 503,
       "没有指定上传文件(upfile)参数"},
      {"not multipart", " -d x=1 '" + url + "'", 503, "解析MultiPartForm出现异常:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlResult r = RunCurl(c.args);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_TRUE(r.body.starts_with(c.want)) << r.body;
      continue;
    }
    auto reply = foundation::NewSVFromBuf(r.body);
    ASSERT_TRUE(reply) << r.body;
    EXPECT_EQ(reply->StringByName("filename", ""), c.want);
    EXPECT_EQ(reply->AsInt64("filesize", 0), 5);
    EXPECT_EQ(reply->StringByName("fullname", ""), root.string() + "/" + c.want);
    EXPECT_EQ(ReadAll(root / c.want), "hello");
  }
  EXPECT_FALSE(fs::exists(root.parent_path() / "x.txt"));
  EXPECT_EQ(ReadAll(root / "cp" / "d.txt"), "hello");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(ReadAll(outside / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(root / "c.2.txt"));

  // A FIFO at the name (someone's, in a folder also served) is refused, not waited on: the
  // open for writing held a server thread until a reader came.
  const fs::path pipe = root / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const CurlResult piped = RunCurl(file + " -m 30 '" + url + "?filename=pipe'");
  // Both ends in one: lets an open held on the FIFO go, and takes what it writes.
  const int held = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
  EXPECT_EQ(piped.status, 503) << piped.body;
  EXPECT_TRUE(piped.body.starts_with("存储文件异常:")) << piped.body;

  // An empty form name gives 24 hexadecimal digits and ".tmp".
  const CurlResult r = RunCurl(file + " -F filename= '" + url + "'");
  ASSERT_EQ(r.status, 200);
  const std::string name = foundation::NewSVFromBuf(r.body)->StringByName("filename", "");
  EXPECT_EQ(name.size(), 28u);
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), 24u);
  EXPECT_TRUE(name.ends_with(".tmp"));

  ASSERT_TRUE(plug->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_EQ(RunCurl(file + " '" + url + "'").status, 404);
  if (held >= 0) ::close(held);
}

// The body scanner reads 64 KiB windows; parts whose closing delimiter straddles a window's
// end, and data full of near-delimiters, must come out whole, from memory or from a spool file.
TEST(HttpUpload, PartsEndingAcrossTheScanWindowAreStoredWhole) {
  const TempDir root("window");
  const UploadSettings settings{.home = root.path().string() + "/"};
  constexpr std::size_t kWindow = 64 * 1024;
  const std::string head =
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"w.bin\"\r\n\r\n";
  for (const std::size_t size : {kWindow - 9, kWindow - 5, kWindow - 4, kWindow - 3, kWindow - 1,
                                 kWindow, kWindow + 1, 2 * kWindow - 2}) {
    for (const bool spooled : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (spooled ? " spooled" : " in memory"));
      std::string data;
      while (data.size() < size) data += "\r\n--C";
      data.resize(size);
      const std::string body = head + data + "\r\n--B--\r\n";
      net::HttpRequest r;
      r.headers.set("Content-Type", "multipart/form-data; boundary=B");
      if (spooled) {
        auto file = net::HttpBodyFile::Create(root.path().string());
        ASSERT_TRUE(file);
        ASSERT_EQ(::write((*file)->fd(), body.data(), body.size()),
                  static_cast<ssize_t>(body.size()));
        r.body_file = *file;
      } else {
        r.body = body;
      }
      net::HttpResponseWriter w;
      ServeUpload(settings, w, r);
      ASSERT_EQ(w.Status(), 200) << w.BodyText();
      EXPECT_EQ(foundation::NewSVFromBuf(w.BodyText())->AsInt64("filesize", 0),
                static_cast<std::int64_t>(size));
      EXPECT_TRUE(ReadAll(root.path() / "w.bin") == data);
    }
  }
}

// One upload of `data` as file part "file" with form "filename" `name` (and "copyfile" when
// given), handled as the route would: the reply's status and body.
CurlResult Upload(const UploadSettings& s, const std::string& name, const std::string& data,
                  const std::string& query = "", const std::string& copy = "") {
  std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n" + name + "\r\n";
  if (!copy.empty()) {
    body += "--B\r\nContent-Disposition: form-data; name=\"copyfile\"\r\n\r\n" + copy + "\r\n";
  }
  body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n" +
          data + "\r\n--B--\r\n";
  net::HttpRequest r;
  r.headers.set("Content-Type", "multipart/form-data; boundary=B");
  r.raw_query = query;
  r.body = std::move(body);
  net::HttpResponseWriter w;
  ServeUpload(s, w, r);
  return {w.Status(), w.BodyText()};
}

std::vector<std::string> FolderNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Moves the working folder for a scope: roots spelled relative to it land in a folder of the
// test's own.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& to) : was_(fs::current_path()) { fs::current_path(to); }
  ~WorkingFolder() { fs::current_path(was_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  fs::path was_;
};

// However the root is spelled, the reply names the file stored: "filename" is its name in the
// root and "fullname" the root as configured followed by that name, for a free name and for a
// taken one (stored under a new name). An empty root is the working folder.
TEST(HttpUpload, TheReplyNamesTheStoredFileForEveryRootSpelling) {
  const TempDir work("spelling");
  const WorkingFolder in(work.path());
  for (const std::string root : {"up/", "./up/", "up/./", "a/../up/", "up//", ""}) {
    SCOPED_TRACE("root \"" + root + "\"");
    const fs::path folder = root.empty() ? work.path() : work.path() / "up";
    fs::remove_all(work.path() / "up");
    for (const char* left : {"a.txt", "a.1.txt"}) fs::remove(work.path() / left);
    const UploadSettings s{.home = root};
    struct Step {
      const char* name;
      std::string body;
      const char* stored;
    };
    const Step steps[] = {{"free name", "first", "a.txt"}, {"taken name", "second", "a.1.txt"}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      const CurlResult r = Upload(s, "a.txt", step.body, "existsflag=0");
      ASSERT_EQ(r.status, 200) << r.body;
      auto reply = foundation::NewSVFromBuf(r.body);
      ASSERT_TRUE(reply) << r.body;
      EXPECT_EQ(reply->StringByName("filename", ""), step.stored);
      const std::string full = reply->StringByName("fullname", "");
      EXPECT_EQ(full, root + step.stored);
      EXPECT_EQ(ReadAll(full), step.body);
      EXPECT_EQ(ReadAll(folder / step.stored), step.body);
    }
    EXPECT_EQ(ReadAll(folder / "a.txt"), "first");
  }
}

// A folder whose file system has no hard links (vfat, exFAT, many SMB mounts) still takes
// uploads under a free name, with or without a rename that refuses to replace, and concurrent
// ones still get names of their own.
TEST(HttpUpload, AFreeNameIsTakenWhereTheFileSystemHasNoHardLinks) {
  for (const bool noreplace : {true, false}) {
    SCOPED_TRACE(noreplace ? "rename refusing to replace" : "no such rename either");
    const TempDir root("nolinks");
    const UploadSettings s{.home = root.str() + "/"};
    std::ofstream(root.path() / "a.txt") << "old";
    const LinklessFileSystem fat(noreplace);
    constexpr int kUploads = 8;
    std::vector<CurlResult> replies(kUploads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
      threads.emplace_back([&, i] {
        replies[i] = Upload(s, "a.txt", std::string(1000, char('A' + i)), "existsflag=0");
      });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (int i = 0; i < kUploads; ++i) {
      ASSERT_EQ(replies[i].status, 200) << replies[i].body;
      const std::string name =
          foundation::NewSVFromBuf(replies[i].body)->StringByName("filename", "");
      names.insert(name);
      EXPECT_EQ(ReadAll(root.path() / name), std::string(1000, char('A' + i))) << name;
    }
    EXPECT_EQ(names.size(), std::size_t{kUploads});
    EXPECT_EQ(ReadAll(root.path() / "a.txt"), "old");
    EXPECT_EQ(FolderNames(root.path()).size(), std::size_t{kUploads + 1});
  }
}

// A file stored under a free name is a new file: it has the folder's default mode, not that of
// the file whose name it avoided (a set-user id among it).
TEST(HttpUpload, AFreeNameHasTheDefaultModeNotTheAvoidedFilesOne) {
  const TempDir root("freemode");
  const UploadSettings s{.home = root.str() + "/"};
  std::ofstream(root.path() / "suid.bin") << "old";
  ASSERT_EQ(::chmod((root.path() / "suid.bin").c_str(), 04755), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(Upload(s, "suid.bin", "new", "existsflag=0").status, 200);
  struct stat st {};
  ASSERT_EQ(::stat((root.path() / "suid.1.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

// A folder on an upload's way swapped for a link out of the root, and back, while uploads go
// into it: each is stored inside the root or refused, and nothing is ever written outside.
TEST(HttpUpload, AFolderSwappedForALinkOutLeadsNoUploadOut) {
  const TempDir root("swap"), outside("swapout");
  const UploadSettings s{.home = root.str() + "/"};
  const fs::path sub = root.path() / "sub", other = root.path() / "other";
  fs::create_directory(sub);
  fs::create_directory_symlink(outside.path(), other);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      (void)::syscall(SYS_renameat2, AT_FDCWD, sub.c_str(), AT_FDCWD, other.c_str(),
                      RENAME_EXCHANGE);
    }
  });
  for (int i = 0; i < 300; ++i) {
    const CurlResult r = Upload(s, "sub/x.txt", "swapped", i % 2 == 0 ? "existsflag=0" : "");
    EXPECT_TRUE(r.status == 200 || r.status == 503) << r.status;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(FolderNames(outside.path()), std::vector<std::string>{});
}

// A host of the upload plug-in in a process of its own (tests/plugin/harness), ended as a host
// ends: killed.
class UploadHost {
 public:
  explicit UploadHost(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    out_ = out[0];
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> all{std::string(NRU_BIN_DIR) + "/upload_host_harness"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
  }
  ~UploadHost() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }
  UploadHost(const UploadHost&) = delete;
  UploadHost& operator=(const UploadHost&) = delete;

  pid_t pid() const { return pid_; }
  // The first line it prints ("" when none came within a minute).
  std::string FirstLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Whether the process has a file open whose name lies in the folder (a name gone with it too).
bool HasFileOpenIn(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(folder.string() + "/")) return true;
  }
  return false;
}

// An upload in flight when its host is killed leaves nothing once a host starts on the folder
// again: the body being received has no name in the spool folder, and the temporary file of an
// upload being stored, which no living process holds any more, is removed; the one a living
// writer holds is left to it.
TEST(HttpUpload, AHostKilledMidUploadAndStartedAgainLeavesNothing) {
  const TempDir root("killed"), spool("killedspool");
  UploadHost dead({"hold", root.str(), "dead.bin"});
  ASSERT_EQ(dead.FirstLine(), "holding");
  dead.Kill();
  UploadHost living({"hold", root.str(), "living.bin"});
  ASSERT_EQ(living.FirstLine(), "holding");
  ASSERT_EQ(FolderNames(root.path()).size(), 2u);
  {
    UploadHost host({"serve", root.str(), spool.str()});
    const std::string line = host.FirstLine();
    ASSERT_TRUE(line.starts_with("port ")) << line;
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(line.substr(5))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // A form of 10 MB begun and never finished: the host spools it as it comes.
    const std::string head =
        "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
        "Content-Length: 10000000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"big.bin\"\r\n\r\n" + std::string(1 << 20, 'b');
    ASSERT_EQ(::send(sock, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    ASSERT_TRUE(test_support::Eventually([&] { return HasFileOpenIn(host.pid(), spool.path()); },
                                         std::chrono::seconds(60)));
    host.Kill();
    ::close(sock);
  }
  EXPECT_EQ(FolderNames(spool.path()), std::vector<std::string>{});
  // A user's files whose names only begin like ours are theirs, not left uploads.
  const std::vector<std::string> users = {".part-notes.txt", ".part-0123456789ABCDEF",
                                          ".part-0123456789abcdef-x"};
  for (const auto& name : users) std::ofstream(root.path() / name) << "own";
  UploadHost again({"serve", root.str(), spool.str()});
  ASSERT_TRUE(again.FirstLine().starts_with("port "));
  std::vector<std::string> left = FolderNames(root.path());
  std::erase_if(left, [&](const std::string& n) { return std::ranges::count(users, n) == 1; });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with("-living.bin")) << left[0];
  for (const auto& name : users) EXPECT_TRUE(fs::exists(root.path() / name)) << name;
}

// Uploads of one name at once: with "store under a new name" each gets a name of its own and
// keeps its own body; replacing, the file ends as one whole upload, never a mix of two.
TEST(HttpUpload, ConcurrentUploadsOfOneNameNeitherLoseNorMix) {
  constexpr int kUploads = 24;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const TempDir root("same");
    const UploadSettings s{.home = root.str() + "/"};
    std::ofstream(root.path() / "same.bin") << "first";
    std::vector<std::string> bodies, names(kUploads);
    for (int i = 0; i < kUploads; ++i) bodies.push_back(std::string(256 * 1024, char('A' + i)));
    std::vector<int> statuses(kUploads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i) {
      threads.emplace_back([&, i] {
        const CurlResult r = Upload(s, "same.bin", bodies[i], "existsflag=0");
        statuses[i] = r.status;
        if (auto reply = foundation::NewSVFromBuf(r.body)) {
          names[i] = reply->StringByName("filename", "");
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kUploads; ++i) {
      ASSERT_EQ(statuses[i], 200) << i;
      EXPECT_EQ(ReadAll(root.path() / names[i]), bodies[i]) << names[i];
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), std::size_t{kUploads});
    EXPECT_EQ(ReadAll(root.path() / "same.bin"), "first");
    EXPECT_EQ(FolderNames(root.path()).size(), std::size_t{kUploads + 1});

    threads.clear();
    for (int i = 0; i < kUploads; ++i) {
      threads.emplace_back([&, i] { statuses[i] = Upload(s, "one.bin", bodies[i]).status; });
    }
    for (auto& t : threads) t.join();
    for (const int st : statuses) EXPECT_EQ(st, 200);
    const std::string stored = ReadAll(root.path() / "one.bin");
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), stored), bodies.end())
        << "a mix of " << stored.size() << " bytes";
    EXPECT_EQ(FolderNames(root.path()).size(), std::size_t{kUploads + 2});
  }
}

// The form's names are the client's bytes: logged, they stay on their line.
TEST(HttpUpload, FormNamesCannotForgeALogLine) {
  const TempDir root("log");
  const UploadSettings s{.home = root.str() + "/"};
  test_support::WrittenLines log;
  ASSERT_EQ(Upload(s, "a\r\n[forged] line", "x", "filename=ok.txt").status, 200);
  EXPECT_TRUE(log.Contains("filenames:[a\\r\\n[forged] line]"));
  for (const auto& l : log.Records()) EXPECT_EQ(l.text.find_first_of("\r\n"), std::string::npos);
}

// A copy onto the stored file itself (by any spelling) leaves it as stored; a copy elsewhere
// replaces what was there, keeping its permission.
TEST(HttpUpload, ACopyOntoTheStoredFileKeepsIt) {
  const TempDir root("copy");
  const UploadSettings s{.home = root.str() + "/"};
  std::ofstream(root.path() / "other.txt") << "old";
  fs::permissions(root.path() / "other.txt", fs::perms(0640));
  struct Case {
    const char* name;
    std::string stored, copy, copied;
  };
  const Case kCases[] = {
      {"same name", "k.txt", "k.txt", "k.txt"},
      {"same file by another spelling", "k2.txt", "sub/../k2.txt", "k2.txt"},
      {"another file", "k3.txt", "other.txt", "other.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root.path() / "sub");
    const CurlResult r = Upload(s, c.stored, "hello", "", c.copy);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("filesize":5)"), std::string::npos) << r.body;
    EXPECT_EQ(ReadAll(root.path() / c.stored), "hello");
    EXPECT_EQ(ReadAll(root.path() / c.copied), "hello");
  }
  EXPECT_EQ(fs::status(root.path() / "other.txt").permissions() & fs::perms::all, fs::perms(0640));
}

// A replaced file keeps who may read, write and run it, never a set-user or set-group id: the
// client's bytes would run with the rights of the file's owner.
TEST(HttpUpload, AReplacedFileKeepsItsPermissionButNoSetId) {
  const TempDir root("setid");
  const UploadSettings s{.home = root.str() + "/"};
  struct Case {
    const char* name;
    unsigned before;
    unsigned after;
  };
  const Case kCases[] = {
      {"plain", 0640, 0640}, {"set-user id", 04755, 0755}, {"set-group id", 02750, 0750}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path f = root.path() / "tool";
    std::ofstream(f) << "old";
    ASSERT_EQ(::chmod(f.c_str(), c.before), 0);
    ASSERT_EQ(Upload(s, "tool", "#!/bin/sh\n").status, 200);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(ReadAll(f), "#!/bin/sh\n");
  }
}

// An upload the disk cannot take answers 503 and leaves the folder as it was: the file it was
// to replace byte for byte, no name of its own, nothing half-written.
TEST(HttpUpload, AFailedUploadLeavesTheFolderAsItWas) {
  const TempDir root("full");
  const UploadSettings s{.home = root.str() + "/"};
  const std::string good(100000, 'g');
  std::ofstream(root.path() / "good.bin") << good;
  fs::permissions(root.path() / "good.bin", fs::perms(0604));
  const std::string big(400000, 'n');
  {
    test_support::FileSizeLimit limit(262144);
    for (const char* query : {"", "existsflag=0"}) {
      SCOPED_TRACE(query);
      const CurlResult r = Upload(s, "good.bin", big, query);
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_TRUE(r.body.starts_with("存储文件异常:")) << r.body;
      EXPECT_EQ(FolderNames(root.path()), std::vector<std::string>{"good.bin"});
      EXPECT_EQ(ReadAll(root.path() / "good.bin"), good);
    }
  }
  // Replaced whole, the file keeps its permission.
  ASSERT_EQ(Upload(s, "good.bin", big).status, 200);
  EXPECT_EQ(ReadAll(root.path() / "good.bin"), big);
  EXPECT_EQ(fs::status(root.path() / "good.bin").permissions() & fs::perms::all, fs::perms(0604));
}

// Bytes this process has read through read-like calls so far (the spool's preads among them).
std::int64_t BytesRead() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// A form of many tiny parts costs work in proportion to its size, and its parts count against
// the memory cap even when they hold (almost) nothing.
TEST(HttpUpload, ManyTinyPartsAreReadOnceAndCountAgainstTheCap) {
  const TempDir root("tiny");
  struct Case {
    const char* name;
    int parts;
    std::int64_t cap;
    int status;
    const char* says;
  };
  const Case kCases[] = {
      {"read once", 20000, 1ll << 30, 200, R"("filesize":4)"},
      {"each part costs", 20000, 1 << 20, 503, "multipart: message too large"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (int i = 0; i < c.parts; ++i) body += "--B\r\nX: y\r\n\r\n\r\n";
    body +=
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.bin\"\r\n\r\n"
        "data\r\n--B--\r\n";
    auto file = net::HttpBodyFile::Create(root.str());
    ASSERT_TRUE(file);
    ASSERT_EQ(::write((*file)->fd(), body.data(), body.size()), static_cast<ssize_t>(body.size()));
    net::HttpRequest r;
    r.headers.set("Content-Type", "multipart/form-data; boundary=B");
    r.body_file = *file;
    const UploadSettings settings{.home = root.str() + "/", .max_size = c.cap};
    net::HttpResponseWriter w;
    const std::int64_t before = BytesRead();
    ServeUpload(settings, w, r);
    const std::int64_t read = BytesRead() - before;
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_NE(w.BodyText().find(c.says), std::string::npos) << w.BodyText();
    EXPECT_LE(read, 3 * static_cast<std::int64_t>(body.size()));
  }
}

std::int64_t StatusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) {
      return false;
    }
  }
  return !x && !y;
}

// A server of its own, with a spool folder to watch and a 60 MiB body cap, serving the
// default router where the upload plug-in hangs its route.
class UploadStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::HttpServerOptions o;
    o.spool_dir = spool_.path().string();
    o.max_body_bytes = 60ull << 20;
    (void)net::DefaultProjHttpServeMux();
    server_ = std::make_unique<net::HttpServer>(io_.io(), o);
    ASSERT_TRUE(server_->Start("127.0.0.1:0").has_value());
    url_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/up/stream";
    plug_ = MakeUpload("/up/stream", root_.path());
  }
  void TearDown() override {
    (void)plug_->OnObjectNotify({}, runtime::kNotifyRelease, {});
    server_->Stop();
  }
  bool SpoolEmptySoon() const {
    return test_support::Eventually([&] {
      std::error_code ec;
      return fs::is_empty(spool_.path(), ec) && !ec;
    });
  }

  TempDir spool_{"spool"}, root_{"root"}, src_{"src"};
  net::IoRunner io_{2};
  std::unique_ptr<net::HttpServer> server_;
  std::string url_;
  std::shared_ptr<NetHttpUploadPlg> plug_;
};

// AddressSanitizer keeps freed blocks resident for a while (its quarantine) and the thread
// checker keeps shadow memory for every byte touched, so there the resident size says more
// about the sanitizer than about the upload; the bound is checked in the other builds, the
// stored bytes and the spool clean-up in all of them.
using test_support::kUnderAddressSanitizer;
using test_support::kUnderThreadSanitizer;

TEST_F(UploadStreamTest, A50MBFileIsStoredByteForByteWithFlatMemory) {
  const fs::path big = src_.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::mt19937 rng(45);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 50; ++i) {
      for (auto& c : block) c = static_cast<char>(rng());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The peak resident size is reset, so the peak after the upload is the upload's own.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::int64_t before = StatusKiB("VmRSS:");
  ASSERT_LT(StatusKiB("VmHWM:") - before, 1024) << "the peak resident size was not reset";
  const CurlResult r = RunCurl("-F 'upfile=@" + big.string() + "' '" + url_ + "?filename=big.bin'");
  const std::int64_t growth_kib = StatusKiB("VmHWM:") - before;
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(foundation::NewSVFromBuf(r.body)->AsInt64("filesize", 0), 50 << 20);
  if (!kUnderAddressSanitizer && !kUnderThreadSanitizer) {
    EXPECT_LT(growth_kib, 16 * 1024) << "peak resident growth in KiB";
  }
  EXPECT_TRUE(SameBytes(big, root_.path() / "big.bin"));
  EXPECT_TRUE(SpoolEmptySoon());
}

TEST_F(UploadStreamTest, AnUploadOverTheServerCapIs413AndStoresNothing) {
  const fs::path big = src_.path() / "sparse.bin";
  std::ofstream(big).close();
  fs::resize_file(big, 61ull << 20);
  const CurlResult r = RunCurl("-F 'upfile=@" + big.string() + "' '" + url_ + "'");
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_TRUE(fs::is_empty(root_.path()));
  EXPECT_TRUE(SpoolEmptySoon());
}

TEST_F(UploadStreamTest, TheMemoryCapBoundsFormValuesNotFileParts) {
  ASSERT_TRUE(plug_->ReloadConf(*foundation::NewSVFromBuf(R"({"max-memory":512})")));
  const fs::path two = src_.path() / "two.bin";
  std::ofstream(two) << std::string(2 << 20, 'f');
  const std::string file = "-F 'file=@" + two.string() + "' ";
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"file part over the cap", file + "'" + url_ + "'", 200, R"("filesize":2097152)"},
      {"form value over the cap", file + "-F note=" + std::string(600, 'n') + " '" + url_ + "'",
       503, "解析MultiPartForm出现异常:multipart: message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlResult r = RunCurl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
  }
  EXPECT_TRUE(SpoolEmptySoon());
}

TEST(HttpFileSvr, ListsFoldersServesRangesAndReregistersOnlyOnChange) {
  const TempDir files("files");
  const fs::path& dir = files.path();
  std::ofstream(dir / "a.txt") << "0123456789";
  auto made = runtime::CreateInstance(NetHttpFileSvrPlugin::kTypeKey, {});
  auto plug = std::dynamic_pointer_cast<NetHttpFileSvrPlugin>(*made);
  const std::string conf = R"({"pattern":"/files/","path":")" + dir.string() + R"("})";
  ASSERT_TRUE(plug->ReloadConf(*foundation::NewSVFromBuf(conf)));
  ASSERT_TRUE(plug->ReloadConf(*foundation::NewSVFromBuf(conf)));
  EXPECT_EQ(plug->Registrations(), 1);

  const auto listing = RunCurl("'" + BaseUrl() + "/files/'");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("a.txt"), std::string::npos);
  const auto head = RunCurl("-D - -o /dev/null '" + BaseUrl() + "/files/'");
  EXPECT_NE(head.body.find("Access-Control-Allow-Origin: *"), std::string::npos) << head.body;
  const auto range = RunCurl("-H 'Range: bytes=2-4' '" + BaseUrl() + "/files/a.txt'");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "234");

  ASSERT_TRUE(plug->ReloadConf(*foundation::NewSVFromBuf(R"({"listfiles":"no"})")));
  EXPECT_EQ(plug->Registrations(), 2);
  EXPECT_NE(RunCurl("'" + BaseUrl() + "/files/'").status, 200);
  ASSERT_TRUE(
      plug->ReloadConf(*foundation::NewSVFromBuf(R"({"listtype":"JSON","listfiles":"是"})")));
  const auto json = RunCurl("'" + BaseUrl() + "/files/'");
  EXPECT_EQ(json.status, 200);
  EXPECT_TRUE(foundation::NewSVFromBuf(json.body)) << json.body;

  ASSERT_TRUE(plug->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_EQ(RunCurl("'" + BaseUrl() + "/files/a.txt'").status, 404);
}

}  // namespace
}  // namespace plugin
