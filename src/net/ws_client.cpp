/*
 * Keeps a WebSocket client connected: a loop on the caller's thread dials, receives messages,
 * reports a lost link and dials again until it is stopped. NewWsConnEx makes a connection, plain
 * or TLS, whose stream work runs on a strand of the shared I/O context while the calling thread
 * waits for the result. Start drives EnsureConn, ReceiveMessage and EndConn; sends and pings go
 * through the worker pool. Other threads do not end a link by touching the loop: they close the
 * connection, which fails the pending read, and the loop then cleans up. WsClient's mu_ guards the
 * current connection, the dial parameters and the dial under way, while atomics carry the state
 * flags.
 */
#include "net/ws_client.h"

#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <future>
#include <thread>
#include <variant>

#include "foundation/gofmt.h"
#include "foundation/process_numbers.h"
#include "foundation/secret_mask.h"
#include "foundation/time_text.h"
#include "net/io_runner.h"
#include "runtime/logger.h"
#include "runtime/workers.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using foundation::Fail;
using foundation::Result;
using foundation::Sprintf;
using foundation::Status;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ErrText(const beast::error_code& ec) { return ec.message(); }

}  // namespace

// The stream lives on one strand of SharedIo(); every touch of it is dispatched there, and the
// blocking calls wait on a promise from a non-I/O thread.
struct WsConnEx::Impl : std::enable_shared_from_this<WsConnEx::Impl> {
  Impl(asio::strand<asio::io_context::executor_type> strand, std::shared_ptr<ssl::context> tls_ctx)
      : ex(strand), ctx(std::move(tls_ctx)) {
    // The context alone decides the stream type, once. NewWsConnEx relies on it when it takes
    // TlsWs out of the variant for a "wss" address.
    if (ctx) {
      ws.emplace<TlsWs>(ex, *ctx);
    } else {
      ws.emplace<PlainWs>(ex);
    }
  }

  asio::strand<asio::io_context::executor_type> ex;
  std::shared_ptr<ssl::context> ctx;
  // monostate is there only until the constructor body has put a stream in; Visit aborts the
  // process if it ever finds it.
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  beast::flat_buffer rbuf;
  // Written by the strand and read by CheckTimeOut on other threads, hence atomic. Steady time, so
  // a change of the wall clock cannot cause or hide a time-out.
  std::atomic<std::int64_t> last_recv_ns{SteadyNowNs()};
  // Set in the connect handler before the promise is fulfilled, so the thread that waited for the
  // dial sees it complete.
  std::string remote;

  template <class F>
  decltype(auto) Visit(F&& f) {
    return std::visit(
        [&](auto& s) -> decltype(auto) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            std::abort();
          } else {
            return f(s);
          }
        },
        ws);
  }

  // Pings, pongs and close frames count as signs of life too, so a peer that merely answers pings
  // is not taken for silent. Beast calls this from within a read, so the time moves on only while
  // ReceiveMessage is being called.
  void InstallControlCallback() {
    Visit([this](auto& s) {
      s.control_callback(
          [this](websocket::frame_type, beast::string_view) { last_recv_ns.store(SteadyNowNs()); });
    });
  }

  // Runs op(stream, done) on the strand and waits for done(ec).
  template <class Op>
  beast::error_code RunBlocking(Op op) {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    asio::dispatch(ex, [self = shared_from_this(), op = std::move(op), done]() mutable {
      self->Visit([&](auto& s) {
        // The defaulted size lets the same done serve handshakes, which report just an error, and
        // reads and writes, which also report a count.
        op(s, [done, self](beast::error_code ec, std::size_t = 0) { done->set_value(ec); });
      });
    });
    return fut.get();
  }
};

WsConnEx::WsConnEx(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnEx::~WsConnEx() { Close(); }

// Waits for one whole message, however many frames it came in. The buffer belongs to the
// connection and is cleared first, so two receives must not overlap.
Result<std::pair<int, std::string>> WsConnEx::ReceiveMessage() {
  int type = 0;
  std::string bytes;
  auto impl = impl_;
  const beast::error_code ec = impl->RunBlocking([&type, &bytes, impl](auto& s, auto done) {
    impl->rbuf.clear();
    s.async_read(impl->rbuf, [&type, &bytes, impl, &s, done](beast::error_code e, std::size_t n) {
      if (!e) {
        // type and bytes are filled in before done is called; the promise then makes them visible
        // to the waiting thread.
        impl->last_recv_ns.store(SteadyNowNs());
        type = s.got_text() ? kWsTextMessage : kWsBinaryMessage;
        bytes = beast::buffers_to_string(impl->rbuf.data());
      }
      done(e, n);
    });
  });
  if (ec) return Fail(ErrText(ec));
  return std::pair<int, std::string>(type, std::move(bytes));
}

Status WsConnEx::SendWsMessage(int type, std::string_view bytes) {
  std::uint32_t expected = 0;
  // A stream takes one outstanding write at a time. A second sender arriving meanwhile is refused
  // with an error and does not wait.
  if (!sendingflag_.compare_exchange_strong(expected, 1)) return Fail("发送失败,多线程重入!");
  beast::error_code ec;
  if (type == kWsPingMessage) {
    // A ping carries no payload: bytes is ignored for this type.
    ec = impl_->RunBlocking([](auto& s, auto done) { s.async_ping({}, done); });
  } else {
    ec = impl_->RunBlocking([type, bytes](auto& s, auto done) {
      // Any type other than text is sent as a binary message.
      s.text(type == kWsTextMessage);
      s.async_write(asio::buffer(bytes.data(), bytes.size()), done);
    });
  }
  sendingflag_.store(0);
  if (ec) return Fail(ErrText(ec));
  return {};
}

Status WsConnEx::SendPingMessage() { return SendWsMessage(kWsPingMessage, {}); }

bool WsConnEx::CheckTimeOut(std::chrono::nanoseconds d) const {
  // Strictly longer than d: with a limit of 30 s, a silence of exactly 30 s still passes.
  return SteadyNowNs() - impl_->last_recv_ns.load() > d.count();
}

// Queues the close and returns without waiting for it. The socket is cut without a WebSocket
// closing handshake, which fails a pending read or write and so wakes the thread blocked in it.
// The task holds the Impl, so the destructor can call this as well.
void WsConnEx::Close() {
  asio::dispatch(impl_->ex, [impl = impl_] {
    impl->Visit([](auto& s) {
      beast::error_code ignored;
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(s).close();
    });
  });
}

std::string WsConnEx::RemoteAddr() const { return impl_->remote; }

namespace {

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // with the query
};

Result<Target> ParseWsUrl(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(Sprintf("无效的地址%s:%s", url, u.error().message()));
  Target t;
  const std::string scheme(u->scheme());
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Fail(Sprintf("不支持的协议:%s", scheme));
  }
  t.host = std::string(u->encoded_host());
  // The encoded host of an IPv6 URL carries brackets, which the resolver does not take, so the
  // bare address replaces it.
  if (u->host_type() == boost::urls::host_type::ipv6) t.host = u->host_ipv6_address().to_string();
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

}  // namespace

// Blocks the calling thread through look-up, connect, TLS and WebSocket handshake, and gives out a
// connection only when all of them succeeded. The TLS settings are made before the connect because
// the handshake uses them.
Result<std::shared_ptr<WsConnEx>> NewWsConnEx(const std::string& url, const std::string& origin,
                                              const WsDialOptions& options) {
  auto target = ParseWsUrl(url);
  if (!target) return Fail(target.error());
  std::shared_ptr<ssl::context> ctx;
  if (target->tls) {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    // A given CA file takes the place of the system's default certificates; it does not add to
    // them.
    if (options.ca_file.empty()) {
      ctx->set_default_verify_paths(ec);
    } else {
      ctx->load_verify_file(options.ca_file, ec);
    }
    if (ec) return Fail(ErrText(ec));
    ctx->set_verify_mode(ssl::verify_peer);
  }
  auto impl = std::make_shared<WsConnEx::Impl>(asio::make_strand(SharedIo()), ctx);
  if (target->tls) {
    auto& s = std::get<TlsWs>(impl->ws);
    // A valid chain is not enough: the certificate must also be issued for the host that was
    // dialled, or the handshake fails.
    s.next_layer().set_verify_callback(ssl::host_name_verification(target->host));
    beast::error_code ec;
    (void)asio::ip::make_address(target->host, ec);  // SNI only for names, not addresses
    if (ec && !SSL_set_tlsext_host_name(s.next_layer().native_handle(), target->host.c_str())) {
      return Fail("SNI设置失败");
    }
  }
  // Resolve on the caller's thread: a blocking look-up never stalls the shared I/O threads.
  tcp::resolver resolver(SharedIo());
  beast::error_code ec;
  const auto endpoints = resolver.resolve(target->host, target->port, ec);
  if (ec) return Fail(Sprintf("dial %s: %s", url, ErrText(ec)));
  const std::string host_header = target->host + ":" + target->port;
  // Arm refuses if Cancel came earlier, for instance during the look-up, which itself cannot be
  // interrupted; then no connect is started. A Cancel that comes while a step is pending closes
  // the socket on the strand and fails that step.
  if (options.cancel && !options.cancel->Arm([impl] {
        asio::dispatch(
            impl->ex, [impl] { impl->Visit([](auto& s) { beast::get_lowest_layer(s).close(); }); });
      })) {
    return Fail(Sprintf("dial %s: %s", url, ErrText(asio::error::operation_aborted)));
  }
  ec = impl->RunBlocking([&](auto& s, auto done) {
    auto& tcp_layer = beast::get_lowest_layer(s);
    // One deadline for connect and both handshakes, as it is not renewed between them: with 5 s, a
    // connect that takes 2 s leaves 3 s for the rest.
    tcp_layer.expires_after(options.handshake_timeout);
    tcp_layer.async_connect(
        endpoints, [&s, &tcp_layer, done, target = *target, host_header, origin, impl](
                       beast::error_code e, const tcp::endpoint& ep) mutable {
          if (e) return done(e);
          impl->remote = ep.address().to_string() + ":" + std::to_string(ep.port());
          // Kept as a step of its own because over TLS the upgrade request may be sent only once
          // the TLS handshake is done, while a plain stream goes straight to it.
          auto ws_handshake = [&s, &tcp_layer, done, target, host_header, origin]() {
            s.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
              req.set(beast::http::field::origin, origin);
            }));
            s.async_handshake(host_header, target.path, [&tcp_layer, done](beast::error_code e2) {
              // The deadline would otherwise stay in force and cut the established connection
              // during a later read.
              tcp_layer.expires_never();
              done(e2);
            });
          };
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, TlsWs>) {
            s.next_layer().async_handshake(ssl::stream_base::client,
                                           [ws_handshake, done](beast::error_code e2) {
                                             if (e2) return done(e2);
                                             ws_handshake();
                                           });
          } else {
            ws_handshake();
          }
        });
  });
  // Drops the callback, and with it the hold on impl, so a later Cancel does not close a
  // connection that has been handed out.
  if (options.cancel) options.cancel->Disarm();
  if (ec) return Fail(Sprintf("dial %s: %s", url, ErrText(ec)));
  // Silence is counted from the end of the handshake, not from before the look-up, when the Impl
  // was made.
  impl->last_recv_ns.store(SteadyNowNs());
  impl->InstallControlCallback();
  return std::make_shared<WsConnEx>(impl);
}

void WsDialCancel::Cancel() {
  std::function<void()> abort;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // Taken out under the lock but called after it, so the callback never runs with mu_ held.
    // cancelled_ stays set, so an Arm that comes later is refused.
    abort = std::move(abort_);
  }
  if (abort) abort();
}

bool WsDialCancel::Arm(std::function<void()> abort) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  abort_ = std::move(abort);
  return true;
}

void WsDialCancel::Disarm() {
  std::lock_guard lock(mu_);
  abort_ = nullptr;
}

std::string WsOriginFromUrl(std::string_view url) {
  std::string_view scheme = "http://";
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    scheme = "https://";
  }
  return std::string(scheme) + std::string(url.substr(0, url.find('/')));
}

// --- WsClient ------------------------------------------------------------------------------

WsClient::WsClient(WsClientOptions options)
    : options_(std::move(options)), objDNA_(foundation::NewObjectDNA64()) {}

WsClient::~WsClient() = default;

std::shared_ptr<WsClient> NewWsClient(WsClientOptions options) {
  return std::make_shared<WsClient>(std::move(options));
}

// Hands out a shared copy, so the connection stays valid for the caller even if the loop lets go
// of it meanwhile.
std::shared_ptr<WsConnEx> WsClient::CurrentConn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::string WsClient::GetWsReqUrl() const {
  std::lock_guard lock(mu_);
  return ws_req_url_;
}

std::string WsClient::origin_url() const {
  std::lock_guard lock(mu_);
  return origin_url_;
}

std::string WsClient::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return connected_remote_addr_;
}

std::string WsClient::DisMsg() const {
  std::lock_guard lock(mu_);
  return dismsg_;
}

// Runs the receive loop on the calling thread and returns when the loop has ended; OnRecv,
// OnConnect, OnDis and OnConnectErr are called on this thread, so a slow callback delays the next
// receive.
void WsClient::Start() {
  bool running = false;
  {
    // The owner starts the loop on a thread of its own and may stop the client before that
    // thread got here: that Stop holds for this loop, which then does not run.
    std::lock_guard lock(mu_);
    running = startflag_.load() != 0;
    if (!running) {
      if (stop_before_start_) {
        // One early Stop is used up by one Start; the next Start runs normally.
        stop_before_start_ = false;
        return;
      }
      startflag_.store(1);
      terminated_.store(0);
    }
  }
  if (running) {
    runtime::Log()->WarnTypef(LogType, "%s已经启动,不要重复开启", GetWsReqUrl());
    return;
  }
  // The current connection, when it was made and whether a message came on it.
  std::shared_ptr<WsConnEx> current;
  auto made = std::chrono::steady_clock::now();
  bool heard = false;
  while (terminated_.load() != 1) {
    auto conn = EnsureConn();
    if (!conn) {
      WaitToRedial();
      continue;
    }
    // A different connection means EnsureConn has dialled, so its age and the record of received
    // data start afresh.
    if (conn != current) {
      current = conn;
      made = std::chrono::steady_clock::now();
      heard = false;
    }
    auto msg = conn->ReceiveMessage();
    if (!msg) {
      // Comes before EndConn so that DisMsg already has a text when OnDis runs. If the link was
      // ended on purpose, the reason noted then stays and this one is dropped.
      RequestDisconnect(Sprintf("接收出现异常:%s", msg.error().text));
      EndConn();
      // With a short_link of 5 s, a link that gave messages for 60 s is redialled at once; one
      // that gave messages but ended after 2 s, or lasted 60 s without any, is reported and waited
      // on. This keeps a peer that accepts and drops from being dialled in a tight loop.
      const bool brief = std::chrono::steady_clock::now() - made < options_.short_link;
      // New parameters ask for the new peer at once; so does the end of a connection that
      // lived. One that ended at once, or gave nothing, is told and waited on as a refusal.
      if (redial_at_once_.exchange(false) || terminated_.load() == 1 || (heard && !brief)) {
        continue;
      }
      ReportConnectErr(GetWsReqUrl(),
                       foundation::Error{Sprintf(heard ? "连接建立后随即断开:%s"
                                                       : "连接未收到数据即断开:%s",
                                                 msg.error().text)});
      WaitToRedial();
      continue;
    }
    heard = true;
    if (Monitor_RecvSize) Monitor_RecvSize->Delta(static_cast<std::int64_t>(msg->second.size()));
    if (OnRecv) OnRecv(*this, msg->first, msg->second);
  }
  // The loop may end with a connection still held, as when a Stop arrives while OnRecv runs. OnDis
  // is thus called before startflag_ falls, which is what WaitFor watches.
  EndConn();
  std::lock_guard lock(mu_);
  startflag_.store(0);
}

// Returns the current connection or dials a new one on the loop's thread. Null means the failure
// has been reported and the caller should wait before the next try.
std::shared_ptr<WsConnEx> WsClient::EnsureConn() {
  if (auto c = CurrentConn()) return c;
  std::string url;
  std::string origin;
  {
    std::lock_guard lock(mu_);
    url = ws_req_url_;
    origin = origin_url_;
    redial_at_once_.store(false);  // a change from here on is one this dial has not seen
  }
  // Missing parameters are treated like a failed dial: the loop waits, and ConfigWsReqUrl wakes it
  // as soon as an address is set.
  if (url.empty()) {
    {
      std::lock_guard lock(mu_);
      connected_remote_addr_.clear();
    }
    if (OnConnectErr) {
      OnConnectErr(*this, foundation::Error{"缺少连接参数requrl"});
    } else {
      runtime::Log()->DebugTypef(LogType, "缺少连接参数requrl");
    }
    return nullptr;
  }
  // A Stop ends the dial at once rather than after its time-out; one that came before the
  // dial is armed (terminated_ is set before Stop takes the lock) cancels it beforehand.
  WsDialOptions dial = options_.dial;
  dial.cancel = std::make_shared<WsDialCancel>();
  {
    std::lock_guard lock(mu_);
    if (terminated_.load() == 1) dial.cancel->Cancel();
    dialing_ = dial.cancel;
  }
  // Runs without mu_ held, since Stop needs that lock to reach the dial and cancel it.
  auto dialed = NewWsConnEx(url, origin, dial);
  {
    std::lock_guard lock(mu_);
    dialing_.reset();
  }
  if (!dialed) {
    {
      std::lock_guard lock(mu_);
      connected_remote_addr_.clear();
    }
    ReportConnectErr(url, dialed.error());
    return nullptr;
  }
  {
    std::lock_guard lock(mu_);
    // Stored before OnConnect is called, so the callback can already send through SendMsg.
    conn_ = *dialed;
    connected_remote_addr_ = url;  // a dialled connection reports the dialled URL
  }
  if (OnConnect) OnConnect(*this);
  conn_n_.fetch_add(1);
  // Lowered for the new connection so that DisconnectConn can note a reason again. Until
  // connected_ is set, the ping and silence timers leave the connection alone.
  closeflag_.store(0);
  connected_.store(1);
  // A Stop that came while dialling saw no connection to close; end this one here.
  if (terminated_.load() == 1) RequestDisconnect("停止服务");
  return *dialed;
}

// The callback gets the error unchanged; the log line used in its absence shows the URL and the
// text masked.
void WsClient::ReportConnectErr(const std::string& url, const foundation::Error& err) {
  if (OnConnectErr) {
    OnConnectErr(*this, err);
  } else {
    runtime::Log()->DebugTypef(LogType, "连接服务器(%s)异常:%s", foundation::MaskSecretValue(url),
                               foundation::MaskConfiguredText(err.text));
  }
}

void WsClient::WaitToRedial() {
  std::unique_lock lock(mu_);
  // Ends early on a Stop or on new parameters. Both notify under mu_ after setting their flag, so
  // the wake cannot slip in between the test and the wait. redial_at_once_ is left set here;
  // EnsureConn clears it when it reads the new URL.
  wake_.wait_for(lock, options_.redial_wait,
                 [this] { return terminated_.load() == 1 || redial_at_once_.load(); });
}

void WsClient::EndConn() {
  // connected_ makes OnDis run once for a connection. conn_ is still set during that callback;
  // clearing it afterwards is what makes EnsureConn dial again.
  if (!CurrentConn() || connected_.load() == 0) return;
  if (OnDis) OnDis(*this);
  connected_.store(0);
  std::lock_guard lock(mu_);
  conn_.reset();
}

// Signals and returns without waiting for the loop; WaitFor does that. terminated_ is raised
// first, so whichever wait the later steps interrupt, the loop finds it set when it looks.
void WsClient::Stop() {
  terminated_.store(1);
  pingktaskflag_.store(0);
  std::shared_ptr<WsDialCancel> dialing;
  {
    std::lock_guard lock(mu_);
    if (startflag_.load() == 0) stop_before_start_ = true;
    dialing = dialing_;
    wake_.notify_all();
  }
  if (dialing) dialing->Cancel();
  RequestDisconnect("停止服务");
}

// Polls every millisecond until the loop has ended and returns false if d runs out first. With no
// loop running, it returns true at once.
bool WsClient::WaitFor(std::chrono::milliseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  while (startflag_.load() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void WsClient::RequestDisconnect(std::string_view reason) {
  if (auto conn = CurrentConn()) DisconnectConn(conn, reason);
}

// Work queued for one connection (a send, a silence check) may end only that connection: by
// the time it fails the loop may have dialled the next one, which it must leave alone.
void WsClient::DisconnectConn(const std::shared_ptr<WsConnEx>& conn, std::string_view reason) {
  std::string text = Sprintf("[%s]%s", foundation::DateTimeString(foundation::Now()), reason);
  {
    std::lock_guard lock(mu_);
    int expected = 0;
    // The first reason for the current connection wins. After a Stop, the failing read brings a
    // second text, which finds closeflag_ already 1 and is dropped. The connection passed in is
    // closed in either case.
    if (conn_ == conn && closeflag_.compare_exchange_strong(expected, 1)) {
      dismsg_ = std::move(text);
    }
  }
  conn->Close();
}

// Success means the send was queued, not that it was written; the outcome arrives through OnSent
// or OnSendErr on a pool thread. The task holds the client and the connection current at this
// call, so a message is not carried over to a later connection.
Status WsClient::SendMsg(int type, std::string bytes) {
  auto conn = CurrentConn();
  if (!conn) return Fail("尚未建立连接...");
  auto self = shared_from_this();
  // A send the pool refuses is lost: the caller hears of it rather than of a success.
  return runtime::DefaultWorkers().PostTaskFunc(
      objDNA_, [self, conn, type, bytes = std::move(bytes)] {
        auto st = conn->SendWsMessage(type, bytes);
        if (!st) {
          if (self->OnSendErr) self->OnSendErr(*self, type, bytes, st.error());
          self->DisconnectConn(conn, Sprintf("发送数据出现异常:%s", st.error().text));
          return;
        }
        if (self->Monitor_SendSize) {
          self->Monitor_SendSize->Delta(static_cast<std::int64_t>(bytes.size()));
        }
        if (self->OnSent) self->OnSent(*self, type, bytes);
      });
}

void WsClient::CheckStartPingTask() {
  int expected = 0;
  // Repeated calls while the timers run add no further ones; Stop lowers the flag so that they can
  // be started again.
  if (!pingktaskflag_.compare_exchange_strong(expected, 1)) return;
  // A new generation retires timers of an earlier start that have not yet seen the stop.
  const std::uint64_t gen = ping_generation_.fetch_add(1) + 1;
  // If a Stop and a new start fall within one period, an old timer finds the flag at 1 again, but
  // its generation, say 1, no longer matches 2, and it ends.
  RunTimer(true, gen);
  RunTimer(false, gen);
}

// One periodic timer on the shared I/O context: the ping timer posts a ping to the client's
// send group, the silence timer drops a link quiet for longer than the limit. Each holds only
// a weak reference, so a dropped client ends its timers.
void WsClient::RunTimer(bool ping, std::uint64_t generation) {
  auto timer = std::make_shared<asio::steady_timer>(SharedIo());
  // The silence check runs once per limit, so a dead link is dropped after between one and about
  // two limits. With 30 s and a last message at second 1, the check at 30 sees 29 s and passes;
  // the one at 60 sees 59 s and drops the link.
  auto period = ping ? options_.ping_period : options_.silence_limit;
  // The function refers to itself weakly and the pending wait holds it strongly. A tick that does
  // not re-arm therefore frees function and timer; a strong self-reference would keep both for
  // good.
  auto tick = std::make_shared<std::function<void(beast::error_code)>>();
  std::weak_ptr<WsClient> weak = weak_from_this();
  *tick = [timer, period, ping, generation, weak,
           tick_weak = std::weak_ptr(tick)](beast::error_code ec) {
    auto self = weak.lock();
    auto again = tick_weak.lock();
    if (ec || !self || !again) return;
    // A stop is noticed at the next tick, so a timer may linger for up to one period without doing
    // anything.
    if (self->pingktaskflag_.load() != 1 || self->ping_generation_.load() != generation) return;
    auto conn = self->CurrentConn();
    // Between connections the tick does no work but still re-arms, so the timers carry over to the
    // next connection.
    if (conn && self->connected_.load() == 1) {
      if (ping) {
        (void)runtime::DefaultWorkers().PostTaskFunc(self->objDNA_,
                                                     [conn] { (void)conn->SendPingMessage(); });
      } else if (conn->CheckTimeOut(self->options_.silence_limit)) {
        self->DisconnectConn(conn, "PONG超时断线");
      }
    }
    timer->expires_after(period);
    timer->async_wait([again](beast::error_code e) { (*again)(e); });
  };
  timer->expires_after(period);
  timer->async_wait([tick](beast::error_code e) { (*tick)(e); });
}

bool WsClient::ConfigWsReqUrl(const std::string& url, const std::string& origin) {
  bool changed = false;
  // The derived origin is compared like a given one, so passing the same URL with an empty origin
  // again counts as no change and leaves the link up.
  const std::string want_origin = origin.empty() ? WsOriginFromUrl(url) : origin;
  {
    std::lock_guard lock(mu_);
    if (url != ws_req_url_) {
      ws_req_url_ = url;
      changed = true;
    }
    if (want_origin != origin_url_) {
      origin_url_ = want_origin;
      changed = true;
    }
    if (changed) {
      // Set under the same lock as the URL, so EnsureConn cannot read the new address and miss or
      // wrongly keep the flag.
      redial_at_once_.store(true);
      wake_.notify_all();  // a redial wait was for the old parameters
    }
  }
  // Called after the lock is released because RequestDisconnect takes mu_ itself. The loop's read
  // then fails, and redial_at_once_ sends it to the new address without a wait.
  if (changed) RequestDisconnect("连接参数改变");
  return changed;
}

}  // namespace net
