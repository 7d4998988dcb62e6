#include "rinex/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rinex {

foundation::Status DrainTo(int fd, std::string& pending, std::size_t& done, char* last_written) {
  done = 0;
  foundation::Status st;
  while (done < pending.size()) {
    const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = foundation::Fail(n < 0 ? std::string(std::strerror(errno)) : std::string("short write"));
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (last_written != nullptr && done > 0) *last_written = pending[done - 1];
  pending.erase(0, done);
  return st;
}

bool AppendFile::Open(const std::string& name) {
  Close();
  fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

void AppendFile::Adopt(int fd) {
  Close();
  fd_ = fd;
}

void AppendFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace rinex
