#pragma once
// "com://<device>:<baud>[/ignored]": a serial port read and written raw, 8 data bits, no
// parity, one stop bit. The port keeps itself usable: a port that cannot be opened is tried
// again every 2 s, and one silent for more than 20 s is closed and opened again. Delivers only
// OnReceive, one freshly made 1024-byte block per read, on its own read task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>

#include "channels/comm.h"

namespace channels {

class CommSerial : public I_Comm, public std::enable_shared_from_this<CommSerial> {
 public:
  static constexpr std::size_t kReadBlock = 1024;
  static constexpr int kDefaultBaud = 115200;

  // The periods of the port's own upkeep; tests shorten them.
  struct Timing {
    std::chrono::milliseconds read_timeout{3000};
    std::chrono::milliseconds retry{2000};
    std::chrono::milliseconds watchdog{20000};
  };

  CommSerial(std::string device, int baud);
  // Stops, and waits for the read task to leave.
  ~CommSerial() override;
  CommSerial(const CommSerial&) = delete;
  CommSerial& operator=(const CommSerial&) = delete;

  void AddListener(I_CommListener* listener) override { listeners_.Add(listener); }
  void RemoveListener(I_CommListener* listener) override { listeners_.Remove(listener); }
  // The bytes written; 0 when the port is not open or n is 0.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  void Start() override;
  // Closes the port and cancels the watchdog; the read task leaves when its read or pause ends.
  void Stop() override;

  const std::string& Device() const { return device_; }
  int BaudRate() const { return baud_; }
  std::int64_t RecvCount() const { return rcvcnt_.load(); }
  bool IsOpen() const;
  void ConfigTiming(Timing t);

 private:
  void ReadLoop();
  bool EnsureOpen();
  // Reads one block: bytes read, 0 on the time-out, -1 on an error (ec set).
  int ReadOnce(std::span<std::uint8_t> block, boost::system::error_code& ec);
  void ClosePort(boost::system::error_code& ec);
  void Arm();
  void OnWatchdog();
  bool Terminated() const { return terminated_.load(); }
  void PauseRetry();

  const std::string device_;
  const int baud_;
  CommListeners listeners_;
  std::atomic<bool> terminated_{true};
  std::atomic<std::int64_t> lastrecv_ns_{0};
  std::atomic<std::int64_t> rcvcnt_{0};
  Timing timing_;

  // The port lives on the read task's own I/O context; other tasks close it through a post.
  boost::asio::io_context io_;
  boost::asio::serial_port port_{io_};
  std::atomic<bool> open_{false};
  std::mutex write_mu_;

  std::mutex task_mu_;
  std::condition_variable task_cv_;
  bool task_running_ = false;

  std::mutex timer_mu_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

// The channel of a "com://" command, or null without ":" after the device.
std::shared_ptr<CommSerial> NewCommSerialFromCmd(std::string_view command);

}  // namespace channels
