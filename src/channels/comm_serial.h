#pragma once
// "com://<device>:<baud>[/ignored]": a serial port read and written raw, 8 data bits, no
// parity, one stop bit. The port keeps itself usable: a port that cannot be opened is tried
// again every 2 s, and one silent for more than 20 s is closed and opened again. Delivers only
// OnReceive, one freshly made 1024-byte block per read, on its own read task.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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
  // Stops, and waits for the read task to leave (its fault dumped, if it ended in one). Let go
  // last on the read task itself, when released during a delivery, it leaves the port to that
  // task, which closes it as soon as the delivery returns.
  ~CommSerial() override;
  CommSerial(const CommSerial&) = delete;
  CommSerial& operator=(const CommSerial&) = delete;

  void AddListener(const ListenerOwner& listener) override { listeners_.Add(listener); }
  void RemoveListener(I_CommListener* listener) override { listeners_.Remove(listener); }
  // The bytes written; 0 when the port is not open or n is 0.
  int Send(std::span<const std::uint8_t> bytes, int n) override;
  void Start() override;
  // Closes the port and cancels the watchdog; the read task leaves when its read or pause ends.
  void Stop() override;

  const std::string& Device() const;
  int BaudRate() const;
  std::int64_t RecvCount() const;
  bool IsOpen() const;
  void ConfigTiming(Timing t);

 private:
  // The port and its upkeep. The read task and the watchdog hold it, so neither ever runs on a
  // channel that is gone; they reach the channel only weakly, to deliver.
  class Port;

  CommListeners listeners_;
  const std::shared_ptr<Port> port_;
};

// The channel of a "com://" command, or null without ":" after the device.
runtime::Owner<CommSerial> NewCommSerialFromCmd(std::string_view command);

}  // namespace channels
