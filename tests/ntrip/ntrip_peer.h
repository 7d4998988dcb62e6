#pragma once
// Test helpers: Debian's str2str as an outside NTRIP peer, free loopback ports, a blocking
// loopback socket, a stand-in HTTP service, and waiting on a condition with a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/listen_port.h"
#include "../net/tcp_test_support.h"
#include "ntrip/gnss_caster.h"

extern char** environ;

namespace ntrip::testing {

// A port free on 127.0.0.1 now (for a peer that needs a fixed port).
inline std::uint16_t FreePort() { return test_support::FreePort(); }

// A connected blocking socket to 127.0.0.1:port, retried until the deadline (peers start late).
// Its reads give up after the read limit and fail the test that waits: a peer that never
// answers or never closes then names the test instead of hanging the whole binary. Asio's own
// blocking reads would wait on without end after the socket's time-out.
class Sock {
 public:
  static constexpr std::chrono::seconds kReadLimit{60};
  explicit Sock(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds read_limit = kReadLimit)
      : s_(io_), read_limit_(read_limit) {
    const auto ep =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    test_support::Eventually(
        [&] {
          boost::system::error_code ec;
          s_.close(ec);
          s_.connect(ep, ec);
          return !ec;
        },
        limit);
    if (!s_.is_open()) return;
    timeval tv{static_cast<time_t>(read_limit.count() / 1000),
               static_cast<suseconds_t>(read_limit.count() % 1000 * 1000)};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool Connected() const { return s_.is_open(); }
  std::uint16_t LocalPort() const {
    boost::system::error_code ec;
    return s_.local_endpoint(ec).port();
  }
  // Ends the sending side only: the far end reads the end of the stream, this end still reads.
  void ShutdownSend() {
    boost::system::error_code ec;
    s_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }
  // Caps what the kernel holds for this end unread (no growth as it reads).
  void CapReceiveBuffer(int bytes) {
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // Each write goes out at once, in its own segment, as from a source that asked so.
  void SendAtOnce() {
    const int on = 1;
    ::setsockopt(s_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  void Write(std::string_view b) { boost::asio::write(s_, boost::asio::buffer(b)); }
  // Reads until n bytes arrived or the peer closed.
  std::string ReadN(std::size_t n) {
    std::string out(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      const ssize_t got = Recv(out.data() + have, n - have, n);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    return out;
  }
  // Reads until the peer closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    while (true) {
      const ssize_t got = Recv(buf, sizeof buf, 0);
      if (got <= 0) return out;
      out.append(buf, static_cast<std::size_t>(got));
    }
  }
  void Close() {
    boost::system::error_code ec;
    s_.close(ec);
  }
  // Closes with a reset: the far end's next send fails at once.
  void Reset() {
    const linger l{1, 0};
    ::setsockopt(s_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

 private:
  // One read; a time-out fails the calling test (want: the count a ReadN asked for, 0 for the
  // peer's close).
  ssize_t Recv(char* p, std::size_t n, std::size_t want) {
    const ssize_t got = net::testing::RecvSome(s_, p, n);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ADD_FAILURE() << "no " << (want == 0 ? "close" : std::to_string(want) + " bytes")
                    << " from the peer within " << read_limit_.count() << " ms";
    }
    return got;
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket s_;
  std::chrono::milliseconds read_limit_;
};

// A local stand-in for an outside HTTP service (authentication, reports): every request gets the
// same reply and the bodies it was sent are kept. Held, it answers no request until Release, so
// a test can act while a check is pending; requests are taken one at a time.
class HttpStandIn {
 public:
  // reply: the whole HTTP reply (Json makes one).
  explicit HttpStandIn(std::string reply)
      : reply_(std::move(reply)),
        acc_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        port_(acc_.local_endpoint().port()) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        auto sp = std::make_shared<boost::asio::ip::tcp::socket>(io_);
        auto& s = *sp;
        boost::system::error_code ec;
        acc_.accept(s, ec);
        if (ec) return;
        {
          // Under the lock of the destructor's shut-down, so a request read here always ends.
          std::lock_guard lk(mu_);
          if (st.stop_requested()) return;
          current_ = sp;
        }
        std::string req;
        char buf[2048];
        std::size_t need = std::string::npos;
        while (!ec && (need == std::string::npos || req.size() < need)) {
          req.append(buf, s.read_some(boost::asio::buffer(buf), ec));
          const auto head = req.find("\r\n\r\n");
          if (head != std::string::npos && need == std::string::npos) {
            std::string lower = req.substr(0, head);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            const auto cl = lower.find("content-length:");
            need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15)));
          }
        }
        if (st.stop_requested()) return;
        {
          std::unique_lock lk(mu_);
          bodies_.push_back(need == std::string::npos ? ""
                                                      : req.substr(req.find("\r\n\r\n") + 4));
          cv_.notify_all();
          cv_.wait(lk, [&] { return !held_ || st.stop_requested(); });
        }
        if (st.stop_requested()) return;
        boost::asio::write(s, boost::asio::buffer(reply_), ec);
        std::lock_guard lk(mu_);
        current_.reset();  // the connection closes as this turn ends
      }
    });
  }
  ~HttpStandIn() {
    thread_.request_stop();
    Release();
    {
      std::lock_guard lk(mu_);
      boost::system::error_code ec;
      if (current_) current_->shutdown(boost::asio::socket_base::shutdown_both, ec);
    }
    { Sock wake(port_, std::chrono::milliseconds(200)); }  // wakes the accept, then closes
    thread_.join();
  }
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/svc"; }
  std::vector<std::string> Bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until n requests have arrived.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return bodies_.size() >= n; });
  }
  static std::string Json(std::string_view body, std::string_view status = "200 OK") {
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           std::string(body);
  }

 private:
  std::string reply_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_;
  std::uint16_t port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> bodies_;
  std::shared_ptr<boost::asio::ip::tcp::socket> current_;
  std::jthread thread_;
};

// A peer that sends its request and leaves while the service holds the check it caused; then
// the answer goes. True once the caster has counted the admission it did not make.
inline bool LeaveWhileChecked(HttpStandIn& service, GnssCaster& caster, std::uint16_t port,
                              const std::string& request) {
  const std::size_t asked = service.Bodies().size() + 1;
  const int online = caster.OnlineNum();
  const std::int64_t gone = caster.AdmissionGoneCnt.load();
  service.Hold();
  {
    Sock peer(port);
    peer.Write(request);
    if (!service.WaitRequests(asked)) return false;
  }  // closed
  if (!test_support::Eventually([&] { return caster.OnlineNum() == online; })) return false;
  service.Release();
  return test_support::Eventually([&] { return caster.AdmissionGoneCnt.load() == gone + 1; });
}

// str2str run with the given arguments, ended (by its own pid) when the object goes.
//
// A port str2str is to listen on is written "{L0}", "{L1}", ... in its arguments. A port picked
// free a moment before may be taken by the time str2str binds it (another test's connection or
// listener gets it first): str2str then ends at once, or a test dials a stranger. So the peer
// is started with fresh ports until it is seen listening on every one of them itself; `Port(i)`
// gives the port that took "{Li}".
class Str2Str {
 public:
  static constexpr const char* kPath = "/usr/bin/str2str";
  static bool Installed() { return std::filesystem::exists(kPath); }

  explicit Str2Str(std::vector<std::string> args,
                   const std::function<std::uint16_t()>& pick_port = FreePort) {
    std::size_t wanted = 0;
    while (Mentions(args, Placeholder(wanted))) ++wanted;
    for (int attempt = 0; attempt < 20; ++attempt) {
      ports_.clear();
      while (ports_.size() < wanted) {
        const std::uint16_t p = pick_port();
        if (std::find(ports_.begin(), ports_.end(), p) == ports_.end()) ports_.push_back(p);
      }
      Spawn(Substituted(args));
      if (pid_ <= 0 || wanted == 0) return;
      test_support::Eventually([&] { return Ended() || ListensOnAll(); });
      // Listening, or still running but not listening after the wait (the test's own waits
      // then say so); a peer that ended lost a port to someone else and starts again.
      if (pid_ > 0) return;
    }
  }
  // A peer that does not end within 5 s of SIGTERM (its stop may wait on a socket whose other
  // end is gone) is killed, so a test never hangs on it.
  ~Str2Str() {
    Stop();
    std::error_code ec;
    if (!log_.empty()) std::filesystem::remove(log_, ec);
  }
  Str2Str(const Str2Str&) = delete;
  Str2Str& operator=(const Str2Str&) = delete;
  bool Running() const { return pid_ > 0; }
  std::uint16_t Port(std::size_t i = 0) const { return i < ports_.size() ? ports_[i] : 0; }
  // What the peer wrote to its standard error: its own account of a failed start.
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::string Placeholder(std::size_t i) { return "{L" + std::to_string(i) + "}"; }
  static bool Mentions(const std::vector<std::string>& args, const std::string& what) {
    return std::any_of(args.begin(), args.end(),
                       [&](const std::string& a) { return a.find(what) != std::string::npos; });
  }
  std::vector<std::string> Substituted(std::vector<std::string> args) const {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const std::string ph = Placeholder(i), port = std::to_string(ports_[i]);
      for (auto& a : args) {
        for (auto at = a.find(ph); at != std::string::npos; at = a.find(ph, at + port.size())) {
          a.replace(at, ph.size(), port);
        }
      }
    }
    return args;
  }
  void Spawn(std::vector<std::string> args) {
    if (log_.empty()) {
      std::string tmpl =
          (std::filesystem::temp_directory_path() / "str2str-log-XXXXXX").string();
      const int fd = mkstemp(tmpl.data());
      if (fd >= 0) {
        close(fd);
        log_ = tmpl;
      }
    }
    std::vector<char*> argv;
    args.insert(args.begin(), kPath);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.empty() ? "/dev/null" : log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, kPath, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // True (and the pid forgotten) once the peer has ended by itself.
  bool Ended() {
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  // Whether every port in `ports_` is listened on by a socket this peer holds: its descriptors'
  // socket inodes against the kernel's tables of TCP sockets.
  bool ListensOnAll() const {
    std::vector<std::string> inodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid_) + "/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (!ec && target.starts_with("socket:[")) {
        inodes.push_back(target.substr(8, target.size() - 9));
      }
    }
    std::vector<std::uint16_t> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the column names
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
              inode)) {
          continue;
        }
        const auto colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
        listening.push_back(
            static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
      }
    }
    return std::all_of(ports_.begin(), ports_.end(), [&](std::uint16_t p) {
      return std::find(listening.begin(), listening.end(), p) != listening.end();
    });
  }

  pid_t pid_ = -1;
  std::vector<std::uint16_t> ports_;
  std::string log_;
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
