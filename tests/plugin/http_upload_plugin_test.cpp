#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/super_value.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "net/serve_mux.h"
#include "plugin/http_upload_plugin.h"
#include "runtime/registry.h"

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

fs::path FreshDir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("netplug-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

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

// Runs the curl program (the uploading peer) with the arguments; the test fails without it.
CurlResult RunCurl(const std::string& args) {
  const std::string cmd = "curl -sS -o - -w '\\n%{http_code}' " + args + " 2>&1";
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
  const std::string conf =
      R"({"pattern":")" + pattern + R"(","root":")" + root.string() + R"(/"})";
  EXPECT_TRUE(p->ReloadConf(*foundation::NewSVFromBuf(conf)));
  return p;
}

TEST(HttpUpload, NameRulesAndRefusals) {
  const fs::path root = FreshDir("up");
  const fs::path outside = FreshDir("outside");
  fs::create_directory_symlink(outside, root / "link");
  const fs::path src = root.parent_path() / ("a-" + std::to_string(::getpid()) + ".txt");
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
      {"new name on flag 0", file + " -F filename=c.txt '" + url + "?existsflag=0'", 200, "c.1.txt"},
      {"climbs out", file + " '" + url + "?filename=../x.txt'", 503, "存储文件异常:"},
      {"absolute", file + " '" + url + "?filename=/tmp/x.txt'", 503, "存储文件异常:"},
      {"through a link", file + " '" + url + "?filename=link/x.txt'", 503, "存储文件异常:"},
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
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(root / "c.2.txt"));

  // An empty form name gives 24 hexadecimal digits and ".tmp".
  const CurlResult r = RunCurl(file + " -F filename= '" + url + "'");
  ASSERT_EQ(r.status, 200);
  const std::string name = foundation::NewSVFromBuf(r.body)->StringByName("filename", "");
  EXPECT_EQ(name.size(), 28u);
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), 24u);
  EXPECT_TRUE(name.ends_with(".tmp"));

  ASSERT_TRUE(plug->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_EQ(RunCurl(file + " '" + url + "'").status, 404);
  fs::remove(src);
}

TEST(HttpFileSvr, ListsFoldersServesRangesAndReregistersOnlyOnChange) {
  const fs::path dir = FreshDir("files");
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
  ASSERT_TRUE(plug->ReloadConf(*foundation::NewSVFromBuf(R"({"listtype":"JSON","listfiles":"是"})")));
  const auto json = RunCurl("'" + BaseUrl() + "/files/'");
  EXPECT_EQ(json.status, 200);
  EXPECT_TRUE(foundation::NewSVFromBuf(json.body)) << json.body;

  ASSERT_TRUE(plug->OnObjectNotify({}, runtime::kNotifyRelease, {}));
  EXPECT_EQ(RunCurl("'" + BaseUrl() + "/files/a.txt'").status, 404);
}

}  // namespace
}  // namespace plugin
