#pragma once
// The socket layer under the TCP server, clients and proxy: blocks, one socket shared between
// its strand and synchronous writers, address parsing, listening and dialing with a time-out.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace net {

// An immutable block of bytes; copying the handle shares the bytes. Received blocks are handed
// to callbacks this way (the callback may keep them); sent blocks are shared between queues.
using TcpBlock = std::shared_ptr<const std::vector<std::uint8_t>>;
TcpBlock MakeTcpBlock(std::vector<std::uint8_t> bytes);
TcpBlock MakeTcpBlock(std::string_view bytes);

using TcpStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// Dials without a configured time-out give up after this long.
inline constexpr std::chrono::seconds kDefaultDialTimeout{10};
// Receive buffers are this big unless configured.
inline constexpr std::uint16_t kDefaultRecvBlockSize = 1024;

// One connected socket. Reads, asynchronous writes and Close run on its strand; WriteSync may
// run on any thread (one at a time, so blocks never interleave) and is woken by a Close.
// Owned by shared_ptr; lives as long as any handler or holder keeps it.
class TcpStream : public std::enable_shared_from_this<TcpStream> {
 public:
  TcpStream(TcpStrand strand, boost::asio::ip::tcp::socket socket);
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  const TcpStrand& strand() const { return strand_; }
  // Strand only.
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // "ip:port" of the peer, taken when the stream was made.
  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }
  bool IsOpen() const { return !closed_.load(std::memory_order_acquire); }

  // Reads at most size bytes into a fresh buffer; strand only. The handler runs on the strand
  // with the buffer cut to the bytes read.
  void AsyncRead(std::size_t size,
                 std::function<void(const boost::system::error_code&, TcpBlock)> handler);
  // Writes the whole block on the calling thread; returns the count written and the error.
  std::pair<std::size_t, boost::system::error_code> WriteSync(std::span<const std::uint8_t> b);
  // Shuts the socket down at once (waking blocked writers) and closes it on the strand.
  void Close();

 private:
  void CloseOnStrand();

  TcpStrand strand_;
  boost::asio::ip::tcp::socket socket_;
  std::string remote_;
  std::string local_;
  std::mutex write_mu_;  // WriteSync and the close
  std::atomic<bool> closed_{false};
};

// "host:port" (host may be empty, a name, an IPv4 or a bracketed IPv6 address) split in two;
// the error text shows the address as ShownDialAddress does.
foundation::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view addr);
// An address to dial as logs, pages and error texts show it. A connect string split inside its
// password, as the NTRIP parsers split at the first "/" ("u1:pa/ss@host:1/MP"), leaves "u1:pa" to
// dial: all after the host of an address whose port is no number is shown as "***"; one split
// before an "@" inside a password leaves "pa@host:1": all before its last "@" is shown as "***".
// The rest is shown as foundation::MaskSecretValue shows a configured value.
std::string ShownDialAddress(std::string_view addr);

// A listening acceptor on addr ("host:port"; an empty host listens on all interfaces).
foundation::Result<boost::asio::ip::tcp::acceptor> ListenTcp(boost::asio::io_context& io,
                                                             std::string_view addr);
// "ip:port" of an endpoint.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// A dial under way; Cancel (on the strand) ends it with operation_aborted.
class DialOp {
 public:
  virtual ~DialOp() = default;
  virtual void Cancel() = 0;
};

using DialHandler =
    std::function<void(const foundation::Error* err, std::shared_ptr<TcpStream> stream)>;

// Resolves and connects to addr on the strand's context within timeout; the handler runs once
// on the strand with either an error ("dial tcp <addr>: ...") or the stream (on that strand).
std::shared_ptr<DialOp> AsyncDial(TcpStrand strand, std::string addr,
                                  std::chrono::steady_clock::duration timeout, DialHandler h);

}  // namespace net
