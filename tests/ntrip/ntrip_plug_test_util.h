#pragma once
// Helpers of the client-side plug-in tests: a sink plug-in that keeps delivered blocks, a plain
// caster that also records what its rovers send (with arrival times), a caster driven by hand
// from the test, plug-ins loaded by id into the plug-in group, and a temporary folder removed
// with its owner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../net/tcp_test_support.h"
#include "foundation/gofmt.h"
#include "foundation/super_value.h"
#include "ntrip/plg_ntrip_caster.h"
#include "plugin/plug_loader.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/registry.h"
#include "support/listen_port.h"
#include "support/temp_dir.h"

namespace ntrip::testing {

inline foundation::SuperValue Conf(const std::string& json) {
  foundation::SuperValue v = foundation::NewSVObject();
  EXPECT_TRUE(v.JsonParserFromByte(json).has_value()) << json;
  return v;
}

// Output target: keeps each delivered block.
class SinkPlug : public runtime::Object, public plugin::IDispatchData {
 public:
  foundation::Status DispatchData(std::string_view, const std::any&, const std::any& data,
                                  const std::any&) override {
    if (const auto* b = std::any_cast<plugin::ByteBlock>(&data); b != nullptr && *b) {
      std::lock_guard lk(mu_);
      blocks_.emplace_back((*b)->begin(), (*b)->end());
    }
    return {};
  }
  std::vector<std::string> Blocks() const {
    std::lock_guard lk(mu_);
    return blocks_;
  }
  std::string Joined() const {
    std::string out;
    for (const auto& b : Blocks()) out += b;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> blocks_;
};

// The plain caster, also keeping what every rover sends to it.
class CapturingCaster : public PlgNtripCaster {
 public:
  // The connections stop before this part goes, or a rover leaving at that moment would call
  // into it half destroyed.
  ~CapturingCaster() override { StopServing(); }
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    std::string bytes;
  };
  int OnNtripCltData(GnssCasterConn&, const net::TcpBlock& block, std::int64_t,
                     std::int64_t) override {
    if (block) {
      std::lock_guard lk(mu_);
      got_.push_back({std::chrono::steady_clock::now(), std::string(block->begin(), block->end())});
    }
    return 1;
  }
  int OnNtripCltShake(GnssCasterConn& conn, NtripRequest& req) override {
    {
      std::lock_guard lk(mu_);
      shakes_.push_back(std::chrono::steady_clock::now());
    }
    // Outside the object: a test may hold a request here while the caster is destroyed.
    if (shake_gate) shake_gate();
    return PlgNtripCaster::OnNtripCltShake(conn, req);
  }
  // Run as each rover's request is taken, before the caster judges it.
  static inline std::function<void()> shake_gate;
  // When each rover's request was taken.
  std::vector<std::chrono::steady_clock::time_point> Shakes() const {
    std::lock_guard lk(mu_);
    return shakes_;
  }
  std::vector<Arrival> Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::string Joined() const {
    std::string out;
    for (const auto& a : Got()) out += a.bytes;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Arrival> got_;
  std::vector<std::chrono::steady_clock::time_point> shakes_;
};

inline constexpr std::string_view kSinkType = "test.ntrip.plug.sink";
inline constexpr std::string_view kCasterType = "test.ntrip.plug.caster";

inline void RegisterTestTypes() {
  static const bool once = [] {
    (void)runtime::RegisterCreate(kSinkType, [] { return runtime::MakeOwner<SinkPlug>(); });
    (void)runtime::RegisterCreate(kCasterType, [] { return runtime::MakeOwner<CapturingCaster>(); });
    return true;
  }();
  (void)once;
}

// A fresh id with the prefix (tests may run again in one process).
inline std::string FreshId(const std::string& prefix) {
  static std::atomic<int> serial{0};
  return foundation::Sprintf("%s_%d", prefix, static_cast<std::int64_t>(serial.fetch_add(1)));
}

// Loads one entry into the plug-in group and gives the living plug-in.
template <class T>
std::shared_ptr<T> LoadPlug(const std::string& id, std::string_view type,
                            const std::string& conf = "{}") {
  RegisterTestTypes();
  const std::string list =
      R"([{"id":")" + id + R"(","type":")" + std::string(type) + R"(","conf":)" + conf + "}]";
  EXPECT_EQ(plugin::ReloadPlugsJSONStr(list).count, 1) << list;
  return std::dynamic_pointer_cast<T>(plugin::FindPluginByID(id));
}

inline void ReleasePlug(const std::string& id) {
  (void)plugin::ReloadPlugsJSONStr(R"([{"id":")" + id + R"(","type":"NONE"}])");
}

// A loaded capturing caster on 127.0.0.1 and its port.
struct LocalCaster {
  std::string id;
  std::shared_ptr<CapturingCaster> plug;
  std::uint16_t port = 0;
  explicit LocalCaster(const std::string& extra = "") : id(FreshId("caster")) {
    plug = LoadPlug<CapturingCaster>(id, kCasterType, R"({"addr":"127.0.0.1:0")" + extra + "}");
    if (!plug) return;
    const std::string addr = plug->ListenAddr();
    port = test_support::PortOf(addr);
  }
  ~LocalCaster() { ReleasePlug(id); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

using TempDir = test_support::TempDir;

// A caster stand-in on 127.0.0.1 that the test drives by hand.
using HandCaster = net::testing::HandListener;

inline void Write(boost::asio::ip::tcp::socket& s, std::string_view text) {
  boost::asio::write(s, boost::asio::buffer(text));
}

// Writes beat every half second for three seconds, never leaving a second of silence. When the
// last beat went out; none when the other side closed (or sent) meanwhile.
inline std::optional<std::chrono::steady_clock::time_point> BeatForThreeSeconds(
    boost::asio::ip::tcp::socket& s, std::string_view beat) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto last = std::chrono::steady_clock::now();
  while (last < until) {
    Write(s, beat);
    last = std::chrono::steady_clock::now();
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 500) != 0) return std::nullopt;
  }
  return last;
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ntrip::testing
