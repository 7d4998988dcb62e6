#pragma once
// Shared by the gateway source tests: a subscriber that gathers what it is given, a GGA at a
// position, the wait for a request's queued work, the recorded MSM streams, and Debian's
// convbin as the outside decoder of what a rover received.
#include <unistd.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "../rtcm/msm_test_util.h"
#include "gnss/nmea.h"
#include "plugin/plugin_interfaces.h"
#include "runtime/hub.h"
#include "runtime/workers.h"
#include "support/temp_dir.h"

namespace gwtest {

// Collects every byte block delivered to its callback.
class Sink {
 public:
  runtime::SubscribeCbFunc Callback() {
    return [this](const std::any&, const std::string&, const std::any&, const std::any& data,
                  const std::any&, bool&) {
      if (const auto* b = std::any_cast<plugin::ByteBlock>(&data); b && *b) {
        std::lock_guard lk(mu_);
        blocks_.push_back(**b);
        bytes_.insert(bytes_.end(), (*b)->begin(), (*b)->end());
        cv_.notify_all();
      }
      return true;
    };
  }
  std::vector<std::uint8_t> Bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  std::vector<std::vector<std::uint8_t>> Blocks() const {
    std::lock_guard lk(mu_);
    return blocks_;
  }
  // Waits until at least n bytes arrived.
  bool WaitBytes(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return bytes_.size() >= n; });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    bytes_.clear();
    blocks_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::vector<std::uint8_t>> blocks_;
};

inline gnss::NMEA GGAAt(double lng, double lat, double height = 30) {
  gnss::NMEA n;
  n.ParseText(
      "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71");
  n.SetLat(lat);
  n.SetLng(lng);
  n.SetHeight(height);
  return n;
}

// Returns once everything queued so far in the request's task group has run.
inline bool Drain(const std::string& request_id) {
  return runtime::DefaultWorkers().WaitForFuncDone(request_id, std::chrono::seconds(20), [] {});
}

// A point d metres north of (lng, lat).
inline double NorthLat(double lat, double d_m) { return lat + d_m / 111195.0; }

// A recorded stream of tests/data/rtcm/msm (msm4.rtcm3, msm7.rtcm3: the same three epochs,
// station id 7).
inline std::vector<std::uint8_t> Fixture(const std::string& name) {
  return msmtest::ReadFile(std::string(NRU_TEST_DATA_DIR) + "/rtcm/msm/" + name);
}

// Message number and reference station id of a whole frame.
inline int MsgId(const std::vector<std::uint8_t>& f) { return (f[3] << 4) | (f[4] >> 4); }
inline int StationId(const std::vector<std::uint8_t>& f) { return ((f[4] & 0x0F) << 8) | f[5]; }

using TempDir = test_support::TempDir;

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Debian's convbin decoding an RTCM 3 file into a RINEX 3.04 observation file (the fixtures'
// week given by -tr, Doppler and SNR asked for); extra options go before the files. True when
// it exited 0.
inline constexpr const char* kConvbin = "/usr/bin/convbin";
inline bool Convbin(const std::filesystem::path& in, const std::filesystem::path& obs,
                    const std::string& extra = "") {
  return msmtest::Run(std::string(kConvbin) + " -r rtcm3 -tr 2024/02/06 07:33:20 -v 3.04 -od -os " +
                      extra + " -o " + obs.string() + " " + in.string() + " >/dev/null 2>&1");
}

}  // namespace gwtest
