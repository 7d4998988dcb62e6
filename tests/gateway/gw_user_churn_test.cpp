// A thousand rovers, each under a user name of its own, log in and leave: the gateway keeps
// nothing per name once they are gone (no descriptor, no log type, no log file, no session).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "gateway/plg_caster_gw.h"
#include "gw_test_peers.h"
#include "plugin/plug_loader.h"
#include "runtime/log_writers.h"
#include "runtime/logger.h"
#include "support/eventually.h"
#include "support/listen_port.h"
#include "support/open_descriptors.h"
#include "support/temp_dir.h"

namespace gateway {
namespace {

using test_support::Eventually;
using testing::HttpStandIn;
using testing::Sock;

constexpr int kRovers = 1000;
constexpr int kRoverThreads = 4;
constexpr std::string_view kMarker = "user-churn-marker";

// Keeps every log type it is handed, and says when a given line has come through.
class TypeCapture final : public runtime::ILogWriter {
 public:
  void LogWrite(const runtime::LogRecordPtr& rec) override {
    std::lock_guard lk(mu_);
    types_.insert(rec->Typestr);
    if (rec->Msg.find(kMarker) != std::string::npos) ++markers_;
  }
  void Close() override {}
  std::set<std::string> Types() {
    std::lock_guard lk(mu_);
    return types_;
  }
  int Markers() {
    std::lock_guard lk(mu_);
    return markers_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> types_;
  int markers_ = 0;
};

// The logger of the test's life: a file per log type in a folder of its own, and the capture.
class TestLog {
 public:
  explicit TestLog(std::filesystem::path dir)
      : dir_(std::move(dir)),
        logger_(runtime::SafeLogger::NewSafeLogger(0, 0)),
        capture_(std::make_shared<TypeCapture>()),
        before_(runtime::Log()) {
    logger_->AddWriter(
        runtime::LoggerTypeFileWriter::NewLoggerTypeFileWriter((dir_ / "gw.log").string()));
    logger_->AddWriter(capture_);
    runtime::SetLogger(logger_);
  }
  ~TestLog() { Close(); }
  // Every line logged so far has reached the capture, and every type seen has its file open
  // (a file is made by its open; the types are far fewer than the open files allowed).
  bool Settle() {
    const int want = capture_->Markers() + 1;
    runtime::Log()->InfoTypef("TEST", "%s", kMarker);
    return Eventually([&] { return capture_->Markers() >= want; }, std::chrono::seconds(30)) &&
           Eventually(
               [&] {
                 for (const auto& t : capture_->Types()) {
                   const std::string name =
                       t.empty() ? "gw.log" : "gw-" + runtime::LogTypeFileName(t) + ".log";
                   if (!std::filesystem::exists(dir_ / name)) return false;
                 }
                 return true;
               },
               std::chrono::seconds(30));
  }
  std::set<std::string> Types() { return capture_->Types(); }
  // Writes what is queued and closes every file.
  void Close() {
    runtime::SetLogger(before_);
    logger_->Close();
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<runtime::SafeLogger> logger_;
  std::shared_ptr<TypeCapture> capture_;
  std::shared_ptr<runtime::ILogger> before_;
};

// What each open descriptor names, to tell on a failure which ones stayed.
std::set<std::string> DescriptorTargets() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!target.starts_with("/proc/")) out.insert(e.path().filename().string() + " " + target);
  }
  return out;
}

std::string Login(const std::string& user) {
  const std::string b64 = foundation::BytesBuilder().AppendStr(user + ":pw").Base64String();
  return "GET /MP1 HTTP/1.0\r\nAuthorization: Basic " + b64 + "\r\n\r\n";
}

constexpr std::string_view kGga =
    "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*"
    "71\r\n";

// One rover's visit: logs in under its name, sends a position, leaves. True when admitted.
bool Visit(std::uint16_t port, const std::string& user) {
  Sock r(port);
  r.Write(Login(user));
  if (r.ReadN(ntrip::kIcyOk.size()) != ntrip::kIcyOk) return false;
  r.Write(kGga);
  r.Close();
  return true;
}

TEST(GatewayUserChurn, ThousandUserNamesLeaveNoDescriptorLogTypeOrFileBehind) {
  test_support::TempDir dir("gw-users");
  TestLog log(dir.path() / "log");
  HttpStandIn auth(R"({"code":0})");
  ASSERT_EQ(plugin::ReloadPlugsJSONStr(R"([
    {"id":"users-gw","type":"ntrip.caster.gw","conf":{"addr":"127.0.0.1:0","ntripclt-auth-url":")" +
                                       auth.Url() + R"(",
      "ntripclt-trace-filefmt":")" + (dir.path() / "trace/$ntripclt$.vrs").string() +
                                       R"(",
      "sourcetable":{"list":[{"id":"MP1","mp-plugin":"users-topic","nmea":1}]}}},
    {"id":"users-topic","type":"ntrip.caster.gw.mp.src","conf":{"default-ex":"users-gw","list":{"MP1":"MP1"}}}
  ])")
                .count,
            2);
  auto gw = std::dynamic_pointer_cast<NtripCasterGW>(plugin::FindPluginByID("users-gw"));
  ASSERT_TRUE(gw);
  ASSERT_TRUE(Eventually([&] { return !gw->ListenAddr().empty(); }));
  const std::string addr = gw->ListenAddr();
  const auto port = test_support::PortOf(addr);
  auto caster = gw->Caster();
  auto hub = gw->GetSubscriber();
  const auto gone = [&] {
    return gw->Sessions().empty() && caster->OnlineNum() == 0 &&
           hub->ChannelSubscribeCount("MP1") == 0;
  };

  // One visit first, so that what every visit opens once (its log files, the pools' threads)
  // is counted in the start.
  ASSERT_TRUE(Visit(port, "warm-up"));
  ASSERT_TRUE(Eventually(gone, std::chrono::seconds(30)));
  ASSERT_TRUE(log.Settle());
  const int start_fds = test_support::OpenDescriptors();
  const std::set<std::string> start_targets = DescriptorTargets();
  const std::set<std::string> start_types = log.Types();

  std::atomic<int> admitted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kRoverThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kRovers; i += kRoverThreads) {
          if (Visit(port, "rover-" + std::to_string(i))) ++admitted;
        }
      });
    }
  }
  EXPECT_EQ(admitted.load(), kRovers);
  EXPECT_EQ(auth.Bodies().size(), std::size_t{kRovers} + 1);  // every name went through the check
  ASSERT_TRUE(Eventually(gone, std::chrono::seconds(60)));
  ASSERT_TRUE(log.Settle());
  EXPECT_TRUE(Eventually([&] { return test_support::OpenDescriptors() == start_fds; },
                         std::chrono::seconds(30)))
      << test_support::OpenDescriptors() << " descriptors open, " << start_fds << " at the start; "
      << [&] {
           std::string extra;
           for (const auto& t : DescriptorTargets()) {
             if (!start_targets.contains(t)) extra += t + "; ";
           }
           return extra;
         }();
  EXPECT_EQ(log.Types(), start_types);

  EXPECT_EQ(plugin::ReloadPlugsJSONStr(
                R"([{"id":"users-topic","type":"NONE"},{"id":"users-gw","type":"NONE"}])")
                .count,
            2);
  log.Close();
  std::vector<std::string> named;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.find("rover-") != std::string::npos) named.push_back(name);
  }
  EXPECT_TRUE(named.empty()) << named.size() << " files named after a rover, e.g. " << named[0];
}

}  // namespace
}  // namespace gateway
