/*
 * Runs one io_context thread that accepts connections and takes each through an optional TLS
 * handshake, the HTTP upgrade and then a read loop. SendText, DropAll and the destructor post
 * their work to that thread, so sessions are touched nowhere else. The queries read results
 * recorded in State under its mutex, and the Wait calls sleep on its condition variable. Pending
 * handlers keep their session alive, so teardown closes the sockets and lets the handlers run out
 * before it joins the thread.
 */
#include "ws_test_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <thread>

namespace net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void Send(std::shared_ptr<const std::string> text) = 0;
  virtual void Close() = 0;
};

struct WsTestServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> ctx;
  std::vector<std::weak_ptr<SessionBase>> sessions;  // io thread only
  // A silent session starts no read, so after its handshake no handler may refer to it; without
  // this reference it would be destroyed and its connection would end.
  std::vector<std::shared_ptr<SessionBase>> held;    // silent sessions, io thread only
  // Both flags live in the WsTestServer, whose destructor joins the thread before they go away.
  std::atomic<bool>* silent = nullptr;
  std::atomic<bool>* closing = nullptr;

  // Guards frames, handshakes and last_origin, which the io thread writes and test threads read.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> frames;
  int handshakes = 0;
  std::string last_origin;
  std::jthread thread;
};

namespace {

// Runs entirely on the io thread, so the queue and flags need no lock of their own.
template <class Ws>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Ws>> {
 public:
  template <class... A>
  Session(WsTestServer::State& st, A&&... a) : st_(st), ws_(std::forward<A>(a)...) {}

  void Run(bool silent) {
    silent_ = silent;
    // Has to be a compile-time choice: the plain stream's next layer has no async_handshake to
    // call.
    if constexpr (std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      DoAccept();
    } else {
      ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (!ec) self->DoAccept();
                                       });
    }
  }
  // Frames wait for the end of the handshake: the accept is still writing its reply on the
  // same stream until then.
  void Send(std::shared_ptr<const std::string> text) override {
    out_.push_back(std::move(text));
    // A size of 1 means no write is under way. Of three quick sends, the first starts writing and
    // the others (sizes 2 and 3) wait for DoWrite's handler to reach them.
    if (open_ && out_.size() == 1) DoWrite();
  }
  // Ends the TCP connection without a WebSocket close frame; pending operations then finish with
  // an error, which releases the session.
  void Close() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void DoAccept() {
    auto self = this->shared_from_this();
    // The request is read separately from the WebSocket accept and kept as a member, because the
    // accept handler still takes the Origin header from it.
    http_req_ = std::make_shared<beast::http::request<beast::http::string_body>>();
    beast::http::async_read(
        ws_.next_layer(), buf_, *http_req_, [self](beast::error_code ec, std::size_t) {
          if (ec) return;
          self->ws_.async_accept(*self->http_req_, [self](beast::error_code e) {
            if (e) return;
            {
              std::lock_guard lock(self->st_.mu);
              self->st_.last_origin = std::string((*self->http_req_)[beast::http::field::origin]);
              ++self->st_.handshakes;
            }
            self->st_.cv.notify_all();
            // The handshake is already counted here, so WaitSessions also sees sessions that
            // closing mode ends.
            if (self->st_.closing->load()) return self->Close();
            self->open_ = true;
            if (!self->out_.empty()) self->DoWrite();
            if (!self->silent_) self->DoRead();
          });
        });
  }
  void DoRead() {
    ws_.async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      {
        std::lock_guard lock(self->st_.mu);
        // Binary messages are consumed but not recorded.
        if (self->ws_.got_text()) {
          self->st_.frames.push_back(beast::buffers_to_string(self->rbuf_.data()));
        }
      }
      self->st_.cv.notify_all();
      // async_read appends to the buffer; without the clear, "a" followed by "b" would be recorded
      // as "a" and "ab".
      self->rbuf_.clear();
      self->DoRead();
    });
  }
  void DoWrite() {
    ws_.text(true);
    // The buffer only refers to the string, so the entry stays at the front until the write
    // completes. After an error it stays there for good, and later sends start no write.
    ws_.async_write(asio::buffer(*out_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return;
                      self->out_.pop_front();
                      if (!self->out_.empty()) self->DoWrite();
                    });
  }

  WsTestServer::State& st_;
  Ws ws_;
  bool silent_ = false;
  bool open_ = false;
  beast::flat_buffer buf_;
  beast::flat_buffer rbuf_;
  std::shared_ptr<beast::http::request<beast::http::string_body>> http_req_;
  std::deque<std::shared_ptr<const std::string>> out_;
};

// Each handler starts the next accept; an error, such as the acceptor being closed, ends the loop.
void DoAcceptLoop(const std::shared_ptr<WsTestServer::State>& st) {
  st->acceptor.async_accept([st](beast::error_code ec, tcp::socket sock) {
    if (ec) return;
    std::shared_ptr<SessionBase> s;
    // Sampled once per connection: a later SetSilent affects new sessions only.
    const bool silent = st->silent->load();
    if (st->ctx) {
      auto sess =
          std::make_shared<Session<websocket::stream<asio::ssl::stream<beast::tcp_stream>>>>(
              *st, std::move(sock), *st->ctx);
      sess->Run(silent);
      s = sess;
    } else {
      auto sess =
          std::make_shared<Session<websocket::stream<beast::tcp_stream>>>(*st, std::move(sock));
      sess->Run(silent);
      s = sess;
    }
    st->sessions.push_back(s);
    // Sessions stay alive through their pending operations; silent ones are held here.
    if (silent) st->held.push_back(s);
    DoAcceptLoop(st);
  });
}

}  // namespace

WsTestServer::WsTestServer(const TlsFixture* tls) : state_(std::make_shared<State>()) {
  state_->silent = &silent_;
  state_->closing = &closing_;
  if (tls != nullptr) {
    state_->ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->ctx->use_certificate_chain_file(tls->cert_file());
    state_->ctx->use_private_key_file(tls->key_file(), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back below for Url.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() would return at once with no work.
  DoAcceptLoop(state_);
  state_->thread = std::jthread([st = state_] { st->io.run(); });
}

WsTestServer::~WsTestServer() {
  std::promise<void> closed;
  // Posted because the acceptor and session lists belong to the io thread. The promise outlives
  // the handler, as this function waits for it.
  asio::post(state_->io, [st = state_, &closed] {
    beast::error_code ignored;
    st->acceptor.close(ignored);
    for (auto& w : st->sessions) {
      if (auto s = w.lock()) s->Close();
    }
    st->held.clear();
    closed.set_value();
  });
  closed.get_future().wait();
  // No stop(): with the acceptor and every socket closed, each pending operation ends with an
  // error and its handler lets go of its session and of the state; run() then returns on its
  // own. A stopped context would keep those handlers, and with them the sessions, forever.
  state_->thread.join();
}

std::string WsTestServer::Url(const std::string& host) const {
  return std::string(state_->ctx ? "wss://" : "ws://") + host + ":" + std::to_string(port_) +
         "/topics";
}

std::vector<std::string> WsTestServer::Frames() const {
  std::lock_guard lock(state_->mu);
  return state_->frames;
}

// Counts all text frames since construction: after two have arrived, waiting for one more takes n
// = 3.
bool WsTestServer::WaitFrames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->frames.size() >= n; });
}

bool WsTestServer::WaitSessions(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->handshakes >= n; });
}

// Total of completed handshakes; closed sessions are not subtracted.
int WsTestServer::Sessions() const {
  std::lock_guard lock(state_->mu);
  return state_->handshakes;
}

// From the latest handshake; empty if there was none or it sent no Origin.
std::string WsTestServer::LastOrigin() const {
  std::lock_guard lock(state_->mu);
  return state_->last_origin;
}

// Returns before anything is sent. Sessions still in their handshake queue the text; all queues
// share one copy.
void WsTestServer::SendText(const std::string& text) {
  auto shared = std::make_shared<const std::string>(text);
  asio::post(state_->io, [st = state_, shared] {
    for (auto& w : st->sessions) {
      if (auto s = w.lock()) s->Send(shared);
    }
  });
}

// Does not wait for queued frames to go out. The acceptor stays open, so clients can reconnect.
void WsTestServer::DropAll() {
  asio::post(state_->io, [st = state_] {
    for (auto& w : st->sessions) {
      if (auto s = w.lock()) s->Close();
    }
    st->sessions.clear();
    st->held.clear();
  });
}

}  // namespace net::testing
