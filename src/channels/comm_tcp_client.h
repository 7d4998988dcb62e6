#pragma once
// "tcp://<host:port>[/<NMEA sentence>]": one reconnecting TCP connection. With a sentence it
// plays a rover and sends the sentence, stamped with the current UTC time, at every tick
// (10 s); after something was sent, a connection silent both ways for more than TimeOutSec
// is broken and made again.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "channels/comm.h"
#include "gnss/nmea.h"
#include "net/tcp_client.h"

namespace channels {

class CommTcpClient : public I_Comm, public std::enable_shared_from_this<CommTcpClient> {
 public:
  static runtime::Owner<CommTcpClient> NewCommTcpClient(std::string address,
                                                         std::string_view nmea_text);
  ~CommTcpClient() override;

  void AddListener(const ListenerOwner& listener) override { listeners_.Add(listener); }
  void RemoveListener(I_CommListener* listener) override { listeners_.Remove(listener); }
  // n of 0 or less: the whole block, queued for writing without waiting for the peer. The
  // bytes queued; 0 when not connected or when the send queue is full (the block is dropped).
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  void Start() override;
  // Called from a listener callback of this channel, the stop runs on a worker instead of
  // waiting for the very task that delivers the event.
  void Stop() override;

  std::string GetFromAddr() const { return address_; }
  std::string GetDisInfo() const { return client_->LastDisMsg(); }
  std::int64_t GetSendBytes() const { return client_->SendBytes(); }
  // Blocks dropped because the send queue was full.
  std::int64_t GetDropCount() const { return client_->DroppedBlocks(); }
  std::size_t QueuedBytes() const { return client_->QueuedBytes(); }
  bool Connected() const { return client_->Connected(); }

  // Idle limit in seconds (30); 0 or less: no idle break.
  std::atomic<int> TimeOutSec{30};
  // The period of the interval action; shortened by tests.
  void ConfigTick(std::chrono::milliseconds tick) { tick_ms_.store(tick.count()); }

 private:
  template <class T, class... Args>
  friend runtime::Owner<T> runtime::MakeOwner(Args&&... args);
  explicit CommTcpClient(std::string address);
  void Arm();
  void OnTick();
  void StopNow();

  const std::string address_;
  std::shared_ptr<net::ASyncTcpClient> client_;
  CommListeners listeners_;
  std::optional<gnss::NMEA> nmea_;
  std::atomic<int> flag_{0};
  std::atomic<std::int64_t> tick_ms_{10'000};
  std::mutex timer_mu_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

// The channel of a "tcp://" command, or null when the command is refused (shorter than nine
// characters or another scheme).
runtime::Owner<CommTcpClient> NewCommTcpClientFromCmd(std::string_view command);

}  // namespace channels
