// The floor under any converter of a log into a RINEX file: a program that starts, writes as
// many bytes as the converter's output holds from memory in 256 KiB writes (the converter's own
// block) and ends. It calls nothing but the C library, so the C++ runtime is not even loaded:
// its start is the least any program pays here.
//
//   output_floor PATH BYTES
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PATH BYTES\n", argv[0]);
    return 2;
  }
  long long left = std::atoll(argv[2]);
  if (left < 0) return 2;
  // Lines of the length of an observation file's, so the bytes are like the output's.
  static char block[256 << 10];
  for (std::size_t i = 0; i < sizeof(block); ++i) block[i] = i % 81 == 80 ? '\n' : '1';
  const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<long long>(left, sizeof(block)));
    const ssize_t put = ::write(fd, block, n);
    if (put <= 0) return 1;
    left -= put;
  }
  return ::close(fd) == 0 ? 0 : 1;
}
