#pragma once
// Test helpers: Debian's str2str as an outside NTRIP peer, free loopback ports, a blocking
// loopback socket, and waiting on a condition with a deadline.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ntrip::testing {

inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A port free on 127.0.0.1 right now (for a peer that needs a fixed port).
inline std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A connected blocking socket to 127.0.0.1:port, retried until the deadline (peers start late).
class Sock {
 public:
  explicit Sock(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : s_(io_) {
    const auto ep =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    WaitFor(
        [&] {
          boost::system::error_code ec;
          s_.close(ec);
          s_.connect(ep, ec);
          return !ec;
        },
        limit);
  }
  bool Connected() const { return s_.is_open(); }
  void Write(std::string_view b) { boost::asio::write(s_, boost::asio::buffer(b)); }
  // Reads until n bytes arrived or the peer closed.
  std::string ReadN(std::size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    const std::size_t got = boost::asio::read(s_, boost::asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // Reads until the peer closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    while (true) {
      const std::size_t n = s_.read_some(boost::asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) return out;
    }
  }
  void Close() {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket s_;
};

// str2str run with the given arguments, ended (by its own pid) when the object goes.
class Str2Str {
 public:
  static constexpr const char* kPath = "/usr/bin/str2str";
  static bool Installed() { return std::filesystem::exists(kPath); }

  explicit Str2Str(std::vector<std::string> args) {
    std::vector<char*> argv;
    args.insert(args.begin(), kPath);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 0x0001 /*O_WRONLY*/, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 0x0001, 0);
    if (posix_spawn(&pid_, kPath, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // A peer that does not end within 5 s of SIGTERM (its stop may wait on a socket whose other
  // end is gone) is killed, so a test never hangs on it.
  ~Str2Str() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Str2Str(const Str2Str&) = delete;
  Str2Str& operator=(const Str2Str&) = delete;
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Bytes that look like a stream of binary frames and hold no CR or LF at their start.
inline std::string StreamBytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  s[0] = static_cast<char>(0xD3);
  return s;
}

inline std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace ntrip::testing
