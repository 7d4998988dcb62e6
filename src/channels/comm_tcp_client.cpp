#include "channels/comm_tcp_client.h"

#include "foundation/process_numbers.h"
#include "net/io_runner.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace channels {
namespace {
// The task delivering this thread's current channel event, so that Stop from inside a
// listener callback does not wait for itself.
thread_local const CommTcpClient* tls_delivering = nullptr;

struct DeliveryMark {
  explicit DeliveryMark(const CommTcpClient* c) : prev(std::exchange(tls_delivering, c)) {}
  ~DeliveryMark() { tls_delivering = prev; }
  DeliveryMark(const DeliveryMark&) = delete;
  DeliveryMark& operator=(const DeliveryMark&) = delete;
  const CommTcpClient* prev;
};
}  // namespace

CommTcpClient::CommTcpClient(std::string address)
    : address_(std::move(address)), client_(net::ASyncTcpClient::NewASyncTcpClient()) {}

CommTcpClient::~CommTcpClient() {
  flag_.store(0);
  {
    std::lock_guard lk(timer_mu_);
    if (timer_) timer_->cancel();
  }
  // A channel dropped while running must not keep dialling: the client's handlers hold the
  // client alive on their own.
  if (client_->IsActive()) client_->Stop();
}

runtime::Owner<CommTcpClient> CommTcpClient::NewCommTcpClient(std::string address,
                                                               std::string_view nmea_text) {
  auto c = runtime::MakeOwner<CommTcpClient>(std::move(address));
  c->client_->SetAddress(c->address_);
  c->client_->ConfigReconnectInterval(std::chrono::seconds(5));
  // Writes go through the client's bounded queue: the interval action runs on the shared
  // network threads, and a peer that stops reading must not hold them up. A full queue drops
  // the block for this channel only (GetDropCount).
  c->client_->UseQueueSend = true;
  std::weak_ptr<CommTcpClient> weak = c.weak();
  c->client_->OnRecvBuffer = [weak](net::ASyncTcpClient&, const net::TcpBlock& block) {
    if (auto self = weak.lock()) {
      DeliveryMark mark(self.get());
      self->listeners_.Receive(*self, *block, static_cast<int>(block->size()));
    }
  };
  c->client_->OnConnected = [weak](net::ASyncTcpClient&) {
    if (auto self = weak.lock()) {
      DeliveryMark mark(self.get());
      self->listeners_.Connect(*self);
    }
  };
  c->client_->OnDisconnected = [weak](net::ASyncTcpClient&) {
    if (auto self = weak.lock()) {
      DeliveryMark mark(self.get());
      self->listeners_.Disconnect(*self);
    }
  };
  if (!nmea_text.empty()) {
    gnss::NMEA rec;
    rec.ParseText(nmea_text);  // an unreadable sentence still leaves a record that is sent
    c->nmea_ = std::move(rec);
  }
  return c;
}

int CommTcpClient::Send(std::span<const std::uint8_t> bytes, int n) {
  if (n > 0 && static_cast<std::size_t>(n) < bytes.size()) bytes = bytes.first(n);
  return client_->PostSendBuffer(net::MakeTcpBlock(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

void CommTcpClient::Start() {
  client_->Start();
  flag_.store(1);
  Arm();
}

void CommTcpClient::Stop() {
  if (tls_delivering == this) {
    auto self = shared_from_this();
    auto posted = runtime::DefaultWorkers().PostTaskFunc(
        std::string("comm.tcp.stop"), [self] { self->StopNow(); });
    if (posted) return;
    runtime::Log()->Warnf("[%s]异步关闭失败: %s", address_, posted.error().text);
    return;
  }
  StopNow();
}

void CommTcpClient::StopNow() {
  if (!client_->IsActive()) {
    runtime::Log()->Debugf("[%d]连接尚未开启", client_->GetObjectID());
  }
  client_->Stop();
  flag_.store(0);
  std::lock_guard lk(timer_mu_);
  if (timer_) timer_->cancel();
}

void CommTcpClient::Arm() {
  std::lock_guard lk(timer_mu_);
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(net::SharedIo());
  timer_->expires_after(std::chrono::milliseconds(tick_ms_.load()));
  std::weak_ptr<CommTcpClient> weak = weak_from_this();
  timer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnTick();
  });
}

void CommTcpClient::OnTick() {
  if (flag_.load() == 0) return;
  const int limit = TimeOutSec.load();
  if (limit > 0 && client_->CheckBreakConnectIfTimeOut(limit)) {
    runtime::Log()->Infof("[%s]超时无数据交互断开连接", address_);
  }
  if (flag_.load() == 1 && client_->Connected() && nmea_) {
    nmea_->UpdateUTCTime();
    auto buf = nmea_->EncodeBuf();
    client_->PostSendBuffer(net::MakeTcpBlock(std::move(buf)));
  }
  Arm();
}

runtime::Owner<CommTcpClient> NewCommTcpClientFromCmd(std::string_view command) {
  constexpr std::string_view kKey = "tcp://";
  if (command.size() < kKey.size() + 3 || !command.starts_with(kKey)) return {};
  auto rest = command.substr(kKey.size());
  auto slash = rest.find('/');
  std::string_view addr = rest.substr(0, slash);
  std::string_view nmea = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  return CommTcpClient::NewCommTcpClient(std::string(addr), nmea);
}

}  // namespace channels
