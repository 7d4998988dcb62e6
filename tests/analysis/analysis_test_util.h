#pragma once
// Test helpers of the analysis services: a local HTTP stand-in whose replies a test chooses and
// which keeps every request, a status sink plug-in, a temporary folder, file reading and waiting
// on a condition with a deadline.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/super_value.h"
#include "net/http_server.h"
#include "net/io_runner.h"
#include "plugin/plg_base.h"
#include "plugin/plugin_interfaces.h"
#include "support/temp_dir.h"

namespace analysis::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using TempDir = test_support::TempDir;

struct SeenRequest {
  std::string method, target, body, content_type;
};

// A local HTTP service: reply(request) gives the body (sent as JSON); every request is kept.
class StandInService {
 public:
  using Reply = std::function<std::string(const SeenRequest&)>;
  explicit StandInService(Reply reply) : io_(2), reply_(std::move(reply)) {
    net::HttpServerOptions opts;
    opts.handler = [this](net::HttpResponseWriter& w, net::HttpRequest& r) {
      SeenRequest seen{r.method, r.target, r.body, std::string(r.Header("Content-Type"))};
      std::string body;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(seen);
        body = reply_(seen);
      }
      w.Header().set("Content-Type", "application/json");
      w.Write(body);
    };
    server_ = std::make_unique<net::HttpServer>(io_.io(), opts);
    EXPECT_TRUE(server_->Start("127.0.0.1:0").has_value());
  }
  ~StandInService() {
    server_->Stop();
    io_.Stop();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  net::IoRunner io_;
  mutable std::mutex mu_;
  Reply reply_;
  std::vector<SeenRequest> seen_;
  std::unique_ptr<net::HttpServer> server_;
};

// A status target: keeps every report delivered to it (type key "analysis.test.sink").
class StatusSink : public plugin::PlgBase, public plugin::IDispatchData {
 public:
  static constexpr std::string_view kTypeKey = "analysis.test.sink";
  foundation::Status DispatchData(std::string_view, const std::any&, const std::any& data,
                                  const std::any&) override {
    std::lock_guard lk(mu_);
    if (const auto* v = std::any_cast<foundation::SuperValue>(&data)) {
      taken_.push_back(v->AsJSONBytes(true));
    }
    return {};
  }
  std::vector<std::string> Taken() const {
    std::lock_guard lk(mu_);
    return taken_;
  }
  // The reports whose "type" is type.
  std::vector<foundation::SuperValue> OfType(std::string_view type) const {
    std::vector<foundation::SuperValue> out;
    for (const auto& t : Taken()) {
      auto v = foundation::NewSVFromBuf(t);
      if (v && v->AsString("type", "") == type) out.push_back(*v);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> taken_;
};

}  // namespace analysis::testing
