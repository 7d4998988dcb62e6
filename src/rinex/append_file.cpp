#include "rinex/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "foundation/files.h"
#include "foundation/output_guard.h"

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

int OpenToAppend(const std::string& name, int access) {
  // Never waits at the open: a FIFO placed at the name with no reader would hold the writer,
  // and its group, until one came; it is refused at once (ENXIO). The descriptor then blocks
  // as usual.
  const int fd = ::open(name.c_str(), access | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // A file this process reads as a source (a pattern that filled in to its name, or a link to
  // it) is never grown.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      foundation::IsHeldSource(static_cast<std::uint64_t>(st.st_dev),
                               static_cast<std::uint64_t>(st.st_ino))) {
    ::close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

bool AppendFile::Open(const std::string& name) {
  Close();
  fd_ = OpenToAppend(name, O_WRONLY);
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
