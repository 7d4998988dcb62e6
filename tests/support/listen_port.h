#pragma once
// The port of a listening address as the servers report it ("127.0.0.1:40123", "[::1]:40123").
#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

inline std::uint16_t PortOf(std::string_view addr) {
  return static_cast<std::uint16_t>(std::stoi(std::string(addr.substr(addr.rfind(':') + 1))));
}

}  // namespace test_support
