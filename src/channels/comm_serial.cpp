#include "channels/comm_serial.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "channels/comm_parse.h"
#include "net/io_runner.h"
#include "runtime/fault.h"
#include "runtime/logger.h"

namespace channels {
namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CommSerial::CommSerial(std::string device, int baud) : device_(std::move(device)), baud_(baud) {}

CommSerial::~CommSerial() {
  terminated_.store(true);
  {
    std::lock_guard lk(timer_mu_);
    if (timer_) timer_->cancel();
  }
  // The read task uses this object until it leaves; the posted close ends its read.
  boost::asio::post(io_, [this] {
    boost::system::error_code ec;
    ClosePort(ec);
  });
  std::unique_lock lk(task_mu_);
  task_cv_.notify_all();
  task_cv_.wait(lk, [&] { return !task_running_; });
}

void CommSerial::ConfigTiming(Timing t) {
  std::lock_guard lk(task_mu_);
  timing_ = t;
}

bool CommSerial::IsOpen() const { return open_.load(); }

int CommSerial::Send(std::span<const std::uint8_t> bytes, int n) {
  std::lock_guard lk(write_mu_);
  if (!open_.load() || n <= 0) return 0;
  boost::system::error_code ec;
  const std::size_t len = std::min(bytes.size(), static_cast<std::size_t>(n));
  // A failed write is not reported; the count says what got out.
  return static_cast<int>(boost::asio::write(port_, boost::asio::buffer(bytes.data(), len), ec));
}

void CommSerial::Start() {
  terminated_.store(false);
  lastrecv_ns_.store(NowNs());
  rcvcnt_.store(0);
  {
    std::lock_guard lk(task_mu_);
    if (!task_running_) {
      task_running_ = true;
      const std::string device = device_;
      runtime::StartGuardedTask([this, device] {
        // Whatever way the task leaves, a destructor waiting for it is told.
        struct Done {
          CommSerial* self;
          ~Done() {
            // Notified under the lock: the waiting destructor may free the object right after.
            std::lock_guard done_lk(self->task_mu_);
            self->task_running_ = false;
            self->task_cv_.notify_all();
          }
        } done{this};
        try {
          ReadLoop();
        } catch (...) {
          runtime::Log()->Errf("com %s", device);
          throw;
        }
      });
    }
  }
  Arm();
}

void CommSerial::Stop() {
  terminated_.store(true);
  runtime::Log()->Infof("CommSerialStop");
  {
    std::lock_guard lk(timer_mu_);
    if (timer_) timer_->cancel();
  }
  boost::asio::post(io_, [this] {
    boost::system::error_code ec;
    ClosePort(ec);
  });
  std::lock_guard lk(task_mu_);
  task_cv_.notify_all();
}

void CommSerial::ClosePort(boost::system::error_code& ec) {
  std::lock_guard lk(write_mu_);
  if (port_.is_open()) port_.close(ec);
  open_.store(false);
}

bool CommSerial::EnsureOpen() {
  if (Terminated()) return false;
  if (open_.load()) return true;
  std::lock_guard lk(write_mu_);
  using boost::asio::serial_port_base;
  boost::system::error_code ec;
  port_.open(device_, ec);
  if (!ec) port_.set_option(serial_port_base::baud_rate(static_cast<unsigned>(baud_)), ec);
  if (!ec) port_.set_option(serial_port_base::character_size(8), ec);
  if (!ec) port_.set_option(serial_port_base::parity(serial_port_base::parity::none), ec);
  if (!ec) port_.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one), ec);
  if (!ec) port_.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none), ec);
  if (ec) {
    boost::system::error_code ignored;
    if (port_.is_open()) port_.close(ignored);
    runtime::Log()->Warnf("open com(%s) fault:%v", device_, ec.message());
    return false;
  }
  open_.store(true);
  runtime::Log()->Debugf("open com(%s) succ", device_);
  return true;
}

int CommSerial::ReadOnce(std::span<std::uint8_t> block, boost::system::error_code& ec) {
  bool done = false;
  std::size_t got = 0;
  port_.async_read_some(boost::asio::buffer(block.data(), block.size()),
                        [&](const boost::system::error_code& e, std::size_t n) {
                          done = true;
                          ec = e;
                          got = n;
                        });
  std::chrono::milliseconds limit;
  {
    std::lock_guard lk(task_mu_);
    limit = timing_.read_timeout;
  }
  io_.restart();
  io_.run_for(limit);
  bool timed_out = false;
  if (!done) {
    timed_out = true;
    boost::system::error_code ignored;
    port_.cancel(ignored);
    io_.restart();
    io_.run();
  }
  if (ec == boost::asio::error::operation_aborted && timed_out && open_.load()) {
    ec.clear();
    return 0;
  }
  if (ec) return -1;
  return static_cast<int>(got);
}

void CommSerial::PauseRetry() {
  std::unique_lock lk(task_mu_);
  task_cv_.wait_for(lk, timing_.retry, [&] { return Terminated(); });
}

void CommSerial::ReadLoop() {
  for (;;) {
    // Closes posted by the watchdog or Stop run here, on the port's own task.
    io_.restart();
    io_.poll();
    if (EnsureOpen()) {
      auto block = std::make_shared<std::vector<std::uint8_t>>(kReadBlock);
      boost::system::error_code ec;
      const int n = ReadOnce(*block, ec);
      if (Terminated()) {
        runtime::Log()->Infof("CommSerial-ExitCycle-innerStartRecv-1");
        break;
      }
      if (n == 0) {
        runtime::Log()->Warnf("#read com(%s:%d) fail n = 0\r\n", device_, baud_);
      } else if (n > 0) {
        rcvcnt_.fetch_add(n);
        lastrecv_ns_.store(NowNs());
        listeners_.Receive(*this, *block, n);
      } else {
        runtime::Log()->Warnf("#read com(%s:%d) has err:%v\r\n", device_, baud_, ec.message());
        PauseRetry();
      }
      continue;
    }
    if (Terminated()) {
      runtime::Log()->Infof("CommSerial-ExitCycle-innerStartRecv-2");
      break;
    }
    PauseRetry();
  }
  runtime::Log()->Infof("CommSerial-ExitCycle-innerStartRecv-1");
  boost::system::error_code ec;
  ClosePort(ec);
}

void CommSerial::Arm() {
  std::chrono::milliseconds period;
  {
    std::lock_guard lk(task_mu_);
    period = timing_.watchdog;
  }
  std::lock_guard lk(timer_mu_);
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(net::SharedIo());
  timer_->expires_after(period);
  std::weak_ptr<CommSerial> weak = weak_from_this();
  timer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnWatchdog();
  });
}

void CommSerial::OnWatchdog() {
  std::chrono::milliseconds period;
  {
    std::lock_guard lk(task_mu_);
    period = timing_.watchdog;
  }
  // Whole seconds of silence, as the limit has always been counted.
  const auto silent = std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds(NowNs() - lastrecv_ns_.load()));
  if (silent > period) {
    lastrecv_ns_.store(NowNs());
    if (open_.load()) {
      boost::asio::post(io_, [this] {
        boost::system::error_code ec;
        ClosePort(ec);
        if (ec) runtime::Log()->Warnf("close com:%s err:%v", device_, ec.message());
      });
      runtime::Log()->Warnf("#read com:%s(%d) time out, will be reconnect\r\n", device_, baud_);
    } else {
      runtime::Log()->Warnf("#read com:%s(%d) time out, com is nil\r\n", device_, baud_);
    }
  }
  if (!Terminated()) Arm();
}

std::shared_ptr<CommSerial> NewCommSerialFromCmd(std::string_view command) {
  constexpr std::string_view kKey = "com://";
  if (!command.starts_with(kKey)) return nullptr;
  auto rest = command.substr(kKey.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return nullptr;
  auto baud_text = rest.substr(colon + 1);
  baud_text = baud_text.substr(0, baud_text.find('/'));
  int baud = CommSerial::kDefaultBaud;
  if (auto v = ParseCommInt32(baud_text)) {
    baud = *v;
  } else {
    runtime::Log()->Errf("str to int erro:%v", v.error().text);
  }
  return std::make_shared<CommSerial>(std::string(rest.substr(0, colon)), baud);
}

}  // namespace channels
