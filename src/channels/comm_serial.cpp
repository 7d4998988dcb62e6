#include "channels/comm_serial.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>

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

// The port whose read task runs on this thread: a channel dropped there must not wait for the
// very task that drops it.
thread_local const void* tls_reading = nullptr;

}  // namespace

class CommSerial::Port : public std::enable_shared_from_this<Port> {
 public:
  using Deliver = std::function<void(std::span<const std::uint8_t> block, int n)>;

  Port(std::string dev, int rate)
      : device(std::move(dev)), baud(rate), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Port() {
    if (wake_ >= 0) ::close(wake_);
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Ends the cycle: the watchdog is cancelled and the read task closes the port and leaves.
  void Terminate();
  // Returns once no read task runs.
  void WaitLeft();
  // A read task's end, told only once its fault (if any) is dumped.
  void Left();
  // A read task that ended in a fault: a Start from now on needs a new one.
  void Leaving();
  // Returns only when terminated and not started again meanwhile.
  void ReadLoop(const Deliver& deliver);
  // Reads until terminated, then closes the port.
  void ReadCycle(const Deliver& deliver);
  int Send(std::span<const std::uint8_t> bytes, int n);
  void Arm();

  const std::string device;
  const int baud;
  std::atomic<bool> terminated{true};
  std::atomic<std::int64_t> lastrecv_ns{0};
  std::atomic<std::int64_t> rcvcnt{0};
  std::atomic<bool> open{false};

  std::mutex task_mu;
  std::condition_variable task_cv;
  // Read tasks not yet left, under task_mu. Two only while the one before, past its last use
  // of the port, has yet to tell it left.
  int tasks = 0;
  // The newest read task has done with the port, under task_mu.
  bool leaving = false;
  Timing timing;              // under task_mu

 private:
  bool EnsureOpen();
  // Reads one block: bytes read, 0 on the time-out, -1 on an error (ec set).
  int ReadOnce(std::span<std::uint8_t> block, boost::system::error_code& ec);
  void ClosePort(boost::system::error_code& ec);
  // Wakes a write waiting for the far side, then closes the port on the read task.
  void PostClose();
  void OnWatchdog();
  void PauseRetry();

  // The port lives on the read task's own I/O context; other tasks close it through a post.
  boost::asio::io_context io_;
  boost::asio::serial_port port_{io_};
  std::mutex write_mu_;
  // Readable from a close request until the close ran: a write stalled by a far side that
  // stopped reading gives way to it instead of holding the port for good.
  const int wake_;

  std::mutex timer_mu_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

void CommSerial::Port::Terminate() {
  terminated.store(true);
  {
    std::lock_guard lk(timer_mu_);
    if (timer_) timer_->cancel();
  }
  PostClose();
  std::lock_guard lk(task_mu);
  task_cv.notify_all();
}

void CommSerial::Port::WaitLeft() {
  std::unique_lock lk(task_mu);
  task_cv.wait(lk, [&] { return tasks == 0; });
}

void CommSerial::Port::Left() {
  std::lock_guard lk(task_mu);
  --tasks;
  task_cv.notify_all();
}

void CommSerial::Port::Leaving() {
  std::lock_guard lk(task_mu);
  leaving = true;
}

// The close runs on the read task, the port's only user, which holds the port meanwhile.
void CommSerial::Port::PostClose() {
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)::write(wake_, &one, sizeof one);
  boost::asio::post(io_, [this] {
    boost::system::error_code ec;
    ClosePort(ec);
    if (ec) runtime::Log()->Warnf("close com:%s err:%v", device, ec.message());
  });
}

int CommSerial::Port::Send(std::span<const std::uint8_t> bytes, int n) {
  std::lock_guard lk(write_mu_);
  if (!open.load() || n <= 0) return 0;
  const std::size_t len = std::min(bytes.size(), static_cast<std::size_t>(n));
  // A failed or cut write is not reported; the count says what got out.
  // The port's descriptor never blocks, so the wait for room is here, where a close request
  // can end it.
  const int fd = port_.native_handle();
  std::size_t done = 0;
  while (done < len) {
    const ssize_t w = ::write(fd, bytes.data() + done, len - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if ((p[1].revents & POLLIN) != 0) break;
  }
  return static_cast<int>(done);
}

void CommSerial::Port::ClosePort(boost::system::error_code& ec) {
  std::lock_guard lk(write_mu_);
  if (port_.is_open()) port_.close(ec);
  open.store(false);
  std::uint64_t pending = 0;
  if (wake_ >= 0) (void)::read(wake_, &pending, sizeof pending);
}

bool CommSerial::Port::EnsureOpen() {
  if (terminated.load()) return false;
  if (open.load()) return true;
  std::lock_guard lk(write_mu_);
  using boost::asio::serial_port_base;
  boost::system::error_code ec;
  port_.open(device, ec);
  if (!ec) port_.set_option(serial_port_base::baud_rate(static_cast<unsigned>(baud)), ec);
  if (!ec) port_.set_option(serial_port_base::character_size(8), ec);
  if (!ec) port_.set_option(serial_port_base::parity(serial_port_base::parity::none), ec);
  if (!ec) port_.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one), ec);
  if (!ec) port_.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none), ec);
  if (ec) {
    boost::system::error_code ignored;
    if (port_.is_open()) port_.close(ignored);
    runtime::Log()->Warnf("open com(%s) fault:%v", device, ec.message());
    return false;
  }
  open.store(true);
  runtime::Log()->Debugf("open com(%s) succ", device);
  return true;
}

int CommSerial::Port::ReadOnce(std::span<std::uint8_t> block, boost::system::error_code& ec) {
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
    std::lock_guard lk(task_mu);
    limit = timing.read_timeout;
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
  if (ec == boost::asio::error::operation_aborted && timed_out && open.load()) {
    ec.clear();
    return 0;
  }
  if (ec) return -1;
  return static_cast<int>(got);
}

void CommSerial::Port::PauseRetry() {
  std::unique_lock lk(task_mu);
  task_cv.wait_for(lk, timing.retry, [&] { return terminated.load(); });
}

void CommSerial::Port::ReadLoop(const Deliver& deliver) {
  for (;;) {
    ReadCycle(deliver);
    // Decided under the lock Start takes: a Start before this keeps the task reading, one
    // after it starts another.
    std::lock_guard lk(task_mu);
    if (terminated.load()) {
      leaving = true;
      return;
    }
  }
}

void CommSerial::Port::ReadCycle(const Deliver& deliver) {
  for (;;) {
    // Closes posted by the watchdog or Stop run here, on the port's own task.
    io_.restart();
    io_.poll();
    if (EnsureOpen()) {
      auto block = std::make_shared<std::vector<std::uint8_t>>(kReadBlock);
      boost::system::error_code ec;
      const int n = ReadOnce(*block, ec);
      if (terminated.load()) {
        runtime::Log()->Infof("CommSerial-ExitCycle-innerStartRecv-1");
        break;
      }
      if (n == 0) {
        runtime::Log()->Warnf("#read com(%s:%d) fail n = 0\r\n", device, baud);
      } else if (n > 0) {
        rcvcnt.fetch_add(n);
        lastrecv_ns.store(NowNs());
        deliver(*block, n);
      } else {
        runtime::Log()->Warnf("#read com(%s:%d) has err:%v\r\n", device, baud, ec.message());
        PauseRetry();
      }
      continue;
    }
    if (terminated.load()) {
      runtime::Log()->Infof("CommSerial-ExitCycle-innerStartRecv-2");
      break;
    }
    PauseRetry();
  }
  runtime::Log()->Infof("CommSerial-ExitCycle-innerStartRecv-1");
  boost::system::error_code ec;
  ClosePort(ec);
}

void CommSerial::Port::Arm() {
  std::chrono::milliseconds period;
  {
    std::lock_guard lk(task_mu);
    period = timing.watchdog;
  }
  std::lock_guard lk(timer_mu_);
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(net::SharedIo());
  timer_->expires_after(period);
  std::weak_ptr<Port> weak = weak_from_this();
  timer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->OnWatchdog();
  });
}

void CommSerial::Port::OnWatchdog() {
  std::chrono::milliseconds period;
  {
    std::lock_guard lk(task_mu);
    period = timing.watchdog;
  }
  // Whole seconds of silence, as the limit has always been counted.
  const auto silent = std::chrono::floor<std::chrono::seconds>(
      std::chrono::nanoseconds(NowNs() - lastrecv_ns.load()));
  if (silent > period) {
    lastrecv_ns.store(NowNs());
    if (open.load()) {
      PostClose();
      runtime::Log()->Warnf("#read com:%s(%d) time out, will be reconnect\r\n", device, baud);
    } else {
      runtime::Log()->Warnf("#read com:%s(%d) time out, com is nil\r\n", device, baud);
    }
  }
  if (!terminated.load()) Arm();
}

// --- Channel ---------------------------------------------------------------------------------

CommSerial::CommSerial(std::string device, int baud)
    : port_(std::make_shared<Port>(std::move(device), baud)) {}

CommSerial::~CommSerial() {
  port_->Terminate();
  if (tls_reading == port_.get()) return;
  port_->WaitLeft();
}

const std::string& CommSerial::Device() const { return port_->device; }

int CommSerial::BaudRate() const { return port_->baud; }

std::int64_t CommSerial::RecvCount() const { return port_->rcvcnt.load(); }

bool CommSerial::IsOpen() const { return port_->open.load(); }

void CommSerial::ConfigTiming(Timing t) {
  std::lock_guard lk(port_->task_mu);
  port_->timing = t;
}

int CommSerial::Send(std::span<const std::uint8_t> bytes, int n) { return port_->Send(bytes, n); }

void CommSerial::Start() {
  port_->lastrecv_ns.store(NowNs());
  port_->rcvcnt.store(0);
  {
    std::lock_guard lk(port_->task_mu);
    port_->terminated.store(false);
    if (port_->tasks == 0 || port_->leaving) {
      ++port_->tasks;
      port_->leaving = false;
      std::weak_ptr<CommSerial> weak = weak_from_this();
      runtime::StartGuardedTask([port = port_, weak] {
        tls_reading = port.get();
        // Held for a delivery, and past its fault until the fault is dumped: a program that
        // ends once the channel is gone must not cut the dump short.
        std::shared_ptr<CommSerial> delivering;
        (void)runtime::GuardedCall([&] {
          try {
            port->ReadLoop([&](std::span<const std::uint8_t> block, int n) {
              delivering = weak.lock();
              if (delivering) delivering->listeners_.Receive(*delivering, block, n);
              // Dropped last by a listener, the channel goes here, on its read task, which
              // then finds its port terminated.
              delivering.reset();
            });
          } catch (...) {
            port->Leaving();
            runtime::Log()->Errf("com %s", port->device);
            throw;
          }
        });
        delivering.reset();
        // Told only now, so a destructor waiting for the task returns after the dump too.
        port->Left();
      });
    }
  }
  port_->Arm();
}

void CommSerial::Stop() {
  runtime::Log()->Infof("CommSerialStop");
  port_->Terminate();
}

runtime::Owner<CommSerial> NewCommSerialFromCmd(std::string_view command) {
  constexpr std::string_view kKey = "com://";
  if (!command.starts_with(kKey)) return {};
  auto rest = command.substr(kKey.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return {};
  auto baud_text = rest.substr(colon + 1);
  baud_text = baud_text.substr(0, baud_text.find('/'));
  int baud = CommSerial::kDefaultBaud;
  if (auto v = ParseCommInt32(baud_text)) {
    baud = *v;
  } else {
    runtime::Log()->Errf("str to int erro:%v", v.error().text);
  }
  return runtime::MakeOwner<CommSerial>(std::string(rest.substr(0, colon)), baud);
}

}  // namespace channels
