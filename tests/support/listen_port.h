#pragma once
// Ports for tests: the port of a listening address as the servers report it, and a free port
// for a listener that must be told its port before it binds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

inline std::uint16_t PortOf(std::string_view addr) {
  return static_cast<std::uint16_t>(std::stoi(std::string(addr.substr(addr.rfind(':') + 1))));
}

// A port free on 127.0.0.1 now, for a listener given its port before it binds. It is drawn below
// the kernel's ephemeral range: a port from that range can be taken in between by any test's
// outgoing connection or port-0 bind (hundreds a second under the load tests), one below it only
// by another test drawing the same port, one chance in tens of thousands.
inline std::uint16_t FreePort() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  constexpr int kLowest = 10000;
  const int highest = ephemeral_low > kLowest + 1000 ? ephemeral_low - 1 : 65535;
  const int lowest = ephemeral_low > kLowest + 1000 ? kLowest : ephemeral_low;
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> port_of(lowest, highest);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(port_of(pick));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port on 127.0.0.1");
}

}  // namespace test_support
