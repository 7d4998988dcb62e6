#pragma once
// The number of descriptors this process holds open, from /proc/self/fd (the directory
// stream's own descriptor is not counted).
#include <filesystem>

namespace test_support {

inline int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;
}

}  // namespace test_support
