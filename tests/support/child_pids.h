#pragma once
// What a test needs to follow the processes a command starts: the command tells their ids
// through a FIFO ("echo $$ $! > <fifo>"), and the test waits for each to end on a pidfd, so
// nothing is judged on a sleep.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// A FIFO held open for reading and writing by the test itself, so that a writer never waits
// for a reader and the test's read never sees an end of file between two writers.
class PidFifo {
 public:
  explicit PidFifo(std::string path) : path_(std::move(path)) {
    ::mkfifo(path_.c_str(), 0600);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~PidFifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFifo(const PidFifo&) = delete;
  PidFifo& operator=(const PidFifo&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return fd_ >= 0; }

  // The process ids of the next line written, empty when none came within the limit.
  std::vector<pid_t> NextLine(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) line_.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t end = line_.find('\n');
    std::istringstream in(line_.substr(0, end));
    line_.erase(0, end + 1);
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string line_;
};

// Whether the process has ended (or is gone) within the limit. A zombie counts as ended.
inline bool ProcessEnds(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(limit.count() * 1000));
  ::close(fd);
  return r == 1;
}

// Whether the process still runs now.
inline bool ProcessRuns(pid_t pid) { return !ProcessEnds(pid, std::chrono::seconds(0)); }

}  // namespace test_support
