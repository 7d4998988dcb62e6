#pragma once
// "ntripclt://" and "ntripcltex://" + "<user:password@host:port>/<mount>[/<position>[/<conf>]]":
// a rover pulling a correction stream from a caster. The caster's accept line reaches the
// listeners on "ntripclt://" and is cut off on "ntripcltex://"; any other reply is a refusal,
// never data, and the next dial waits twice as long per refusal in a row (up to kMaxBackOff).
// With a position (two numbers "lng,lat" or a GGA sentence) the channel reports it every tick
// once the caster answered, optionally jittered or moved along a path, and it may keep to
// working hours ("start"/"end", time sections) or an on/off cycle of minutes. Owned by
// shared_ptr; configure before Start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "channels/comm.h"
#include "foundation/error.h"
#include "foundation/ranges.h"
#include "foundation/time_text.h"
#include "gnss/geodesy.h"
#include "gnss/nmea.h"
#include "ntrip/ntrip_client.h"

namespace channels {

class CommNtripClient : public I_Comm, public std::enable_shared_from_this<CommNtripClient> {
 public:
  static constexpr std::chrono::seconds kMaxBackOff{60};
  // The position used when the command gives only longitude and latitude.
  static constexpr std::string_view kDefaultGGA =
      "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71";

  static runtime::Owner<CommNtripClient> NewCommNtripClient();
  ~CommNtripClient() override;

  void AddListener(const ListenerOwner& listener) override { listeners_.Add(listener); }
  void RemoveListener(I_CommListener* listener) override { listeners_.Remove(listener); }
  // Posts the first n bytes (n of 0 or less: nothing); returns n.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  void Start() override;
  // From a listener callback of this channel the stop runs on a worker instead of waiting
  // for the very task that delivers the event.
  void Stop() override;

  // Refused (false) once started.
  bool SetConnectString(std::string_view text);
  bool SetNMEA(std::string_view text);
  bool SetUserAgent(std::string text);
  // A configuration JSON object; see the keys in the .cpp. Texts shorter than 2 are ignored.
  void SetConfig(std::string_view text);
  bool SetHost(std::string text) { return client_->SetRemoteAddress(std::move(text)); }
  bool SetUser(std::string user, std::string pass) {
    return client_->SetNtripClientUser(std::move(user), std::move(pass));
  }
  bool SetMountPoint(std::string mp) { return client_->SetRequestMountPoint(std::move(mp)); }
  bool SetTrimNtripShake(bool on) { return client_->SetTrimNtripShake(on); }

  bool CheckCanConnect();
  bool CheckOnlineOfflineInterval();
  std::string GetFromAddr() const { return client_->GetRemoteAddress(); }
  std::string GetDisInfo() const { return client_->LastDisreason(); }
  std::int64_t GetSendBytes() const { return client_->TcpClient().SendBytes(); }
  // Blocks dropped unsent, and bytes waiting to be sent (see net::ReconnectBase).
  std::int64_t GetDropCount() const { return client_->TcpClient().DroppedBlocks(); }
  std::size_t QueuedBytes() const { return client_->TcpClient().QueuedBytes(); }
  bool Connected() const { return client_->TcpClient().Connected(); }
  // "[id]user:***@address/mount".
  std::string String() const { return client_->String(); }
  // The position record as it would be sent now (no time stamp change); nullopt without one.
  std::optional<gnss::NMEA> Position() const;
  bool HasPath() const;
  std::chrono::milliseconds CurrentBackOff() const {
    return std::chrono::milliseconds(backoff_ms_.load());
  }

  // Test knobs: the first check delay (5 s), the check period (10 s), the receive limit (30 s)
  // and the base reconnect interval (5 s, at least 1 s).
  void ConfigTicks(std::chrono::milliseconds first, std::chrono::milliseconds period);
  std::atomic<int> RecvTimeOutSec{30};
  void ConfigReconnectInterval(std::chrono::milliseconds d);
  // The clock of the working-time checks; local now when unset.
  std::function<foundation::Time()> NowFunc;

 private:
  template <class T, class... Args>
  friend runtime::Owner<T> runtime::MakeOwner(Args&&... args);
  CommNtripClient();
  void Bind();
  void StopNow();
  void Arm(std::chrono::milliseconds after);
  void OnCheck();
  void SendPosition();
  void ApplyJitter(gnss::NMEA& rec, double lng, double lat);
  void ShiftWorkTimes();
  void ReadPath(std::string_view spec, double speed);
  foundation::Time NowT() const;

  std::shared_ptr<ntrip::NtripClient> client_;
  CommListeners listeners_;
  std::atomic<int> flag_{0};
  std::atomic<bool> up_{false};  // a connect was told to the listeners and no disconnect yet
  std::atomic<std::int64_t> first_ms_{5000}, period_ms_{10000};
  std::atomic<std::int64_t> base_ms_{5000}, backoff_ms_{5000};

  mutable std::mutex mu_;  // the fields below
  std::optional<gnss::NMEA> nmea_;
  double rand_m_ = 0;
  double lng0_ = 0, lat0_ = 0, height0_ = 0;
  foundation::Time change_t_;
  foundation::Duration start_{0}, end_{0};
  int rand_sec_ = 0;
  std::int64_t online_m_ = 0, offline_m_ = 0;
  std::optional<foundation::MultiTimeSection> sections_;
  bool gate_ = false;
  std::optional<gnss::GenPoint> path_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

// The channel of an "ntripclt://" or "ntripcltex://" command; null when the command has
// fewer than two parts or another scheme.
runtime::Owner<CommNtripClient> NewCommNtripClientFromCmd(std::string_view command);
// As NewCommNtripClientFromCmd for "ntripcltex://", where too few parts are an error
// ("非法的命令行参数(<command with credentials masked>)").
foundation::Result<runtime::Owner<I_Comm>> NewCommNtripClientExFromCmd(std::string_view command);

}  // namespace channels
