#pragma once
// The append-only files of the RINEX writers, and the write that keeps what did not reach the
// file: after a write cut short (disk full, size limit) only the rest is written again, so a
// file never holds a byte twice.
//
// An AppendFile belongs to one writer and is used by one task at a time.
#include <cstddef>
#include <string>

#include "foundation/error.h"

namespace rinex {

// Writes the front of `pending` to fd and removes from it what reached the file, also when the
// write stops part way. `done` gets the number of bytes written and `last_written`, when given,
// the last of them (unchanged when none was).
[[nodiscard]] foundation::Status DrainTo(int fd, std::string& pending, std::size_t& done,
                                         char* last_written = nullptr);

// Opens name for appending (access: O_WRONLY or O_RDWR), created when missing (0666): the
// descriptor, or -1 with errno set. A file held as a source is refused (EBUSY) and left as it
// was; a FIFO is opened as one while it has a reader, never waited on (ENXIO without one).
int OpenToAppend(const std::string& name, int access);

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens the file for appending with OpenToAppend; false with errno set.
  bool Open(const std::string& name);
  // Takes over an open descriptor (closing the one held).
  void Adopt(int fd);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // DrainTo on this file.
  [[nodiscard]] foundation::Status Drain(std::string& pending, std::size_t& done,
                                         char* last_written = nullptr) {
    return DrainTo(fd_, pending, done, last_written);
  }

 private:
  int fd_ = -1;
};

}  // namespace rinex
