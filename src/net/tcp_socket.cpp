/*
 * Shares one connected TCP socket between a strand that reads it and threads that write to it
 * synchronously, and parses addresses, listens and dials. AsyncDial starts a DialOpImpl whose
 * look-up, connect and timer run on the strand; whichever settles the dial first reports through
 * Finish, which moves the socket into a new TcpStream. Inside a stream, closed_ is raised before
 * the shutdown, and write_mu_ keeps the descriptor open until a running writer has returned.
 * Listening and dialing both parse with SplitHostPort, whose errors show the address through
 * ShownDialAddress.
 */
#include "net/tcp_socket.h"

#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <optional>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

TcpBlock MakeTcpBlock(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

TcpBlock MakeTcpBlock(std::string_view bytes) {
  return MakeTcpBlock(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  // Brackets keep the colons of an IPv6 address apart from the one before the port, so
  // SplitHostPort can read the text back: "[::1]:80".
  if (a.is_v6()) return foundation::Sprintf("[%s]:%d", a.to_string(), ep.port());
  return foundation::Sprintf("%s:%d", a.to_string(), ep.port());
}

TcpStream::TcpStream(TcpStrand strand, tcp::socket socket)
    : strand_(std::move(strand)), socket_(std::move(socket)) {
  error_code ec;
  // The texts are taken now because a closed socket can no longer tell its endpoints; if the query
  // fails the text stays empty.
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = EndpointText(ep);
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = EndpointText(ep);
  // Set once here: later asynchronous reads then leave the socket's mode alone while other
  // threads write synchronously (a blocking write polls for room).
  socket_.native_non_blocking(true, ec);
  socket_.set_option(tcp::no_delay(true), ec);
}

TcpStream::~TcpStream() {
  error_code ec;
  socket_.close(ec);
}

void TcpStream::AsyncRead(std::size_t size,
                          std::function<void(const error_code&, TcpBlock)> handler) {
  auto buf = std::make_shared<std::vector<std::uint8_t>>(size);
  // The completion handler holds both the stream and the buffer, so neither can go away while the
  // read is pending, even if the caller drops the stream.
  socket_.async_read_some(
      asio::buffer(*buf),
      asio::bind_executor(strand_, [self = shared_from_this(), buf, h = std::move(handler)](
                                       const error_code& ec, std::size_t n) {
        if (ec) {
          h(ec, nullptr);
          return;
        }
        buf->resize(n);
        h(ec, std::move(buf));
      }));
}

std::pair<std::size_t, error_code> TcpStream::WriteSync(std::span<const std::uint8_t> b) {
  std::lock_guard lock(write_mu_);
  // Checked under the lock: a writer that waited here while Close ran gets not_connected with 0
  // bytes. One already past this check is ended by the shutdown and may return a count smaller
  // than the block together with the error.
  if (closed_.load(std::memory_order_acquire)) {
    return {0, asio::error::make_error_code(asio::error::not_connected)};
  }
  error_code ec;
  const std::size_t n = asio::write(socket_, asio::buffer(b.data(), b.size()), ec);
  return {n, ec};
}

void TcpStream::Close() {
  // The exchange lets the first call alone go on, so shutdown cannot run on a descriptor that an
  // earlier Close has already released.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // shutdown wakes a writer blocked in WriteSync (which holds write_mu_) and fails the
  // pending read; the descriptor itself is closed on the strand, after the writer has let go.
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  asio::dispatch(strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
}

void TcpStream::CloseOnStrand() {
  std::lock_guard lock(write_mu_);
  error_code ec;
  socket_.close(ec);
}

namespace {

// Takes decimal digits only and the whole text: "80a" stops at "a" and is refused, as are "", "-1"
// and "65536", while "0" and "0080" (80) pass.
std::optional<std::uint16_t> PortNumber(std::string_view port) {
  unsigned p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(p);
}

}  // namespace

std::string ShownDialAddress(std::string_view addr) {
  // An address never holds "@": all before its last one is what a credential left there.
  if (const std::size_t at = addr.rfind('@'); at != std::string_view::npos) {
    // The cut is at the last "@", so the recursive call finds none and goes no deeper: "pa@host:1"
    // becomes "***@" and the shown form of "host:1".
    return "***@" + ShownDialAddress(addr.substr(at + 1));
  }
  if (const std::size_t colon = addr.rfind(':');
      colon != std::string_view::npos && PortNumber(addr.substr(colon + 1))) {
    return foundation::MaskSecretValue(addr);
  }
  // For a bracketed host the search for the colon starts at "]", so "[::1]:pa" is cut to
  // "[::1]:***" and not at a colon inside the address. Without brackets the first colon counts:
  // "u1:pa" gives "u1:***".
  const std::size_t close = addr.starts_with('[') ? addr.find(']') : std::string_view::npos;
  const std::size_t colon = addr.find(':', close == std::string_view::npos ? 0 : close);
  if (colon == std::string_view::npos) return foundation::MaskSecretValue(addr);
  return foundation::MaskSecretValue(std::string(addr.substr(0, colon + 1)) + "***");
}

foundation::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view addr) {
  // The last colon separates the port, so "[::1]:80" gives host "::1" and port 80, and ":80" gives
  // an empty host, which ListenTcp and DialOpImpl each read in their own way.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return foundation::Fail(
        foundation::Sprintf("address %s: missing port in address", ShownDialAddress(addr)));
  }
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::optional<std::uint16_t> p = PortNumber(port);
  if (!p) {
    return foundation::Fail(
        foundation::Sprintf("address %s: invalid port", ShownDialAddress(addr)));
  }
  return std::pair<std::string, std::uint16_t>{std::string(host), *p};
}

foundation::Result<tcp::acceptor> ListenTcp(asio::io_context& io, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return foundation::Fail(foundation::Sprintf("listen tcp %s", hp.error().text));
  // Used as it is when the host is empty: the IPv6 wildcard address. A given host is looked up on
  // the calling thread, and its first result replaces this endpoint.
  tcp::endpoint ep(tcp::v6(), hp->second);
  error_code ec;
  if (!hp->first.empty()) {
    tcp::resolver r(io);
    auto res = r.resolve(hp->first, std::to_string(hp->second), tcp::resolver::passive, ec);
    if (ec || res.empty()) {
      return foundation::Fail(
          foundation::Sprintf("listen tcp %s: %s", addr, ec ? ec.message() : "no address"));
    }
    ep = res.begin()->endpoint();
  }
  tcp::acceptor acc(io);
  // Reads ec by reference, so the message is that of the step which has just failed.
  auto fail = [&](const char* op) {
    return foundation::Fail(foundation::Sprintf("listen tcp %s: %s: %s", addr, op, ec.message()));
  };
  if (acc.open(ep.protocol(), ec)) return fail("socket");
  // Lets the one wildcard socket take IPv4 peers as well; it has to be set before bind. An IPv6
  // host given by the caller keeps the system's setting.
  if (ep.address().is_v6() && hp->first.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acc.bind(ep, ec)) return fail("bind");
  if (acc.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen");
  return acc;
}

namespace {

// One dial attempt. Its resolver, socket and timer are built on the strand, so their handlers
// never overlap and done_ needs no lock. The pending handlers hold the object, so the dial goes on
// even if the caller drops its DialOp.
class DialOpImpl : public DialOp, public std::enable_shared_from_this<DialOpImpl> {
 public:
  DialOpImpl(TcpStrand strand, std::string addr, DialHandler h)
      : strand_(strand), addr_(std::move(addr)), resolver_(strand), socket_(strand),
        timer_(strand), h_(std::move(h)) {}

  void Begin(std::chrono::steady_clock::duration timeout) {
    auto hp = SplitHostPort(addr_);
    if (!hp) {
      Finish(hp.error().text);
      return;
    }
    // One timer covers look-up and connect together: with 10 s, a look-up of 4 s leaves 6 s for
    // the connect.
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->Abort("i/o timeout");
    });
    resolver_.async_resolve(
        hp->first.empty() ? std::string("localhost") : hp->first, std::to_string(hp->second),
        [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type res) {
          // A completion may already be queued when the timer or Cancel ends the dial; without
          // this check it would start a connect on a socket that was just closed.
          if (self->done_) return;
          if (ec) {
            self->Finish(ec.message());
            return;
          }
          asio::async_connect(self->socket_, res,
                              [self](const error_code& cec, const tcp::endpoint&) {
                                if (self->done_) return;
                                if (cec) {
                                  self->Finish(cec.message());
                                  return;
                                }
                                self->Finish({});
                              });
        });
  }

  void Cancel() override { Abort(asio::error::make_error_code(asio::error::operation_aborted).message()); }

 private:
  // The handlers cancelled here are queued, not run in place, so by the time they run Finish has
  // set done_ and they return without reporting.
  void Abort(const std::string& why) {
    if (done_) return;
    error_code ec;
    resolver_.cancel();
    socket_.close(ec);
    Finish(why);
  }

  // An empty why means success. The handler is moved out before it is called, so a DialOp the
  // caller still holds does not keep alive what the handler captured.
  void Finish(const std::string& why) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    auto h = std::move(h_);
    if (!why.empty()) {
      // Lives on this stack frame: the pointer given to the handler is valid during the call only.
      const foundation::Error err{
          foundation::Sprintf("dial tcp %s: %s", ShownDialAddress(addr_), why), 0};
      h(&err, nullptr);
      return;
    }
    h(nullptr, std::make_shared<TcpStream>(strand_, std::move(socket_)));
  }

  TcpStrand strand_;
  std::string addr_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  DialHandler h_;
  bool done_ = false;
};

}  // namespace

std::shared_ptr<DialOp> AsyncDial(TcpStrand strand, std::string addr,
                                  std::chrono::steady_clock::duration timeout, DialHandler h) {
  auto op = std::make_shared<DialOpImpl>(strand, std::move(addr), std::move(h));
  // Run from the strand itself, dispatch calls Begin in place, so for an address that does not
  // parse the handler runs before AsyncDial returns.
  asio::dispatch(strand, [op, timeout] { op->Begin(timeout); });
  return op;
}

}  // namespace net
