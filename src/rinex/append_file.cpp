#include "rinex/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <span>

#include "foundation/files.h"

namespace rinex {

foundation::Status DrainTo(int fd, std::string& pending, std::size_t& done, char* last_written) {
  const foundation::FdWrite w = foundation::WriteFd(
      fd, std::span(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()));
  done = w.n;
  if (last_written != nullptr && done > 0) *last_written = pending[done - 1];
  pending.erase(0, done);
  if (!w.stopped) return {};
  return foundation::Fail(w.err != 0 ? std::string(std::strerror(w.err))
                                     : std::string("short write"));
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
