/*
 * Relays TCP connections between a front-end listener and a back-end address. Start puts Loop on
 * the proxy's strand; Loop listens when there is no listener and arms one accept, whose handler
 * starts a session and calls Loop again. A session lives on its own strand: it dials the back end,
 * enters the table and runs two copies, the last of which to end takes it out. mu_ guards the
 * addresses, the table and the ending state, listenMu_ the acceptor, and the two are not held
 * together. Close sets terminated_ and shuts the listener, which brings Loop round to its end.
 */
#include "net/tcp_proxy.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include <optional>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "net/io_runner.h"
#include "net/tcp_client.h"
#include "runtime/fault.h"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {
// Applies to a failed listen only; after a failed accept Loop listens again at once.
constexpr std::chrono::seconds kRelistenPause{10};
}  // namespace

std::string ProxyTcpRec::DisReason() const {
  std::lock_guard lock(mu_);
  return DisReason_;
}

// The exchange succeeds for the first caller alone, so when closing one side makes the other copy
// fail too, that later error does not replace the reason. The connections are closed on every
// call.
void ProxyTcpRec::RequestDisconnect(std::string_view reason) {
  int expect = 0;
  if (disFlag_.compare_exchange_strong(expect, 1)) {
    std::lock_guard lock(mu_);
    DisReason_ = std::string(reason);
  }
  if (Frontend_conn) Frontend_conn->Close();
  if (Backend_conn) Backend_conn->Close();
}

std::shared_ptr<ProxyTcp> ProxyTcp::NewProxyTcp() { return NewProxyTcp(SharedIo()); }

// The constructor is private, which rules out make_shared; shared ownership is needed because
// Start calls shared_from_this.
std::shared_ptr<ProxyTcp> ProxyTcp::NewProxyTcp(asio::io_context& io) {
  return std::shared_ptr<ProxyTcp>(new ProxyTcp(io));
}

ProxyTcp::ProxyTcp(asio::io_context& io) : io_(io), strand_(asio::make_strand(io)) {}

// False means unchanged. A new address is read at the next listen, so a listener already open
// keeps the old one until BreakConnect.
bool ProxyTcp::SetFrontendAddr(std::string addr) {
  std::lock_guard lock(mu_);
  if (addr == frontend_addr_) return false;
  frontend_addr_ = std::move(addr);
  return true;
}

// Read at each session's dial: sessions already dialled stay on the old address.
bool ProxyTcp::SetBackendAddr(std::string addr) {
  std::lock_guard lock(mu_);
  if (addr == backend_addr_) return false;
  backend_addr_ = std::move(addr);
  return true;
}

std::string ProxyTcp::GetFrontendAddr() const {
  std::lock_guard lock(mu_);
  return frontend_addr_;
}

std::string ProxyTcp::GetBackendAddr() const {
  std::lock_guard lock(mu_);
  return backend_addr_;
}

std::string ProxyTcp::ListenAddr() const {
  std::lock_guard lock(mu_);
  return listen_addr_;
}

std::size_t ProxyTcp::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Must not be called on the proxy's strand: the wait would hold up the very handlers that end the
// loop.
void ProxyTcp::Open() {
  Start();
  closeW_.Wait();
}

void ProxyTcp::Start() {
  {
    std::lock_guard lock(mu_);
    ending_ = false;
  }
  terminated_.store(false);
  // Counted before the dispatch, so that the Wait in Open cannot pass before the loop has begun.
  closeW_.Add(1);
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->running_ = true;
    self->Loop();
  });
}

// The listener is shut here and now, on the caller's thread: an owner released and made again
// on the same address (a reload) binds it as soon as Close returns, however long the strand
// takes to come round. The pending accept then fails there and the loop sees the flag.
void ProxyTcp::Close() {
  // Set before the listener is shut, so that the Loop run by the failing accept already sees it
  // and does not listen again.
  terminated_.store(true);
  {
    std::lock_guard lock(listenMu_);
    if (frontend_) {
      error_code ec;
      frontend_->close(ec);
    }
  }
  asio::dispatch(strand_, [self = shared_from_this()] {
    // Ends a relisten pause early: the wait's handler runs Loop whatever its error code, so Open
    // need not sit out the rest of the 10 s.
    if (self->timer_) self->timer_->cancel();
  });
}

void ProxyTcp::EndSessions(std::string_view reason) {
  std::vector<std::shared_ptr<ProxyTcpRec>> recs;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    endReason_ = std::string(reason);
    // Copied so that mu_ is free while the connections close, as a session's end takes it to leave
    // the table.
    for (const auto& [id, rec] : sessions_) recs.push_back(rec);
  }
  for (const auto& rec : recs) rec->RequestDisconnect(reason);
}

// The acceptor is closed but kept, so the pending accept fails, is reported to OnErrFunc, and its
// handler drops the listener and runs Loop. During a relisten pause there is nothing to close and
// the pause runs on.
void ProxyTcp::BreakConnect() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    std::lock_guard lock(self->listenMu_);
    if (self->frontend_) {
      error_code ec;
      self->frontend_->close(ec);
    }
  });
}

// Strand only. The reset is what makes Loop listen again, since it tests the pointer and not
// whether the acceptor is open.
void ProxyTcp::DropListener() {
  {
    std::lock_guard lock(listenMu_);
    if (frontend_) {
      error_code ec;
      frontend_->close(ec);
      frontend_.reset();
    }
  }
  std::lock_guard lock(mu_);
  listen_addr_.clear();
}

void ProxyTcp::Loop() {
  if (terminated_.load()) {
    DropListener();
    // Lets closeW_ be released once per run, however many handlers still reach this point.
    if (running_) {
      running_ = false;
      closeW_.Done();
    }
    return;
  }
  if (!frontend_) {
    auto acc = ListenTcp(io_, GetFrontendAddr());
    if (!acc) {
      if (OnErrFunc) runtime::GuardedCall([&] { OnErrFunc(acc.error()); });
      timer_ = std::make_unique<asio::steady_timer>(strand_, kRelistenPause);
      timer_->async_wait([self = shared_from_this()](const error_code&) { self->Loop(); });
      return;
    }
    error_code ec;
    // Taken from the socket and not from the configured text, so a port of 0 shows as the port
    // really given.
    const std::string bound = EndpointText(acc->local_endpoint(ec));
    {
      // A Close that came before this is seen here; one that comes after finds the listener.
      std::lock_guard lock(listenMu_);
      if (!terminated_.load()) frontend_ = std::make_unique<tcp::acceptor>(std::move(*acc));
    }
    // Still null only when Close came during the listen. The acceptor was not moved, so it is shut
    // here and Loop reads the flag again.
    if (!frontend_) {
      acc->close(ec);
      Loop();
      return;
    }
    {
      std::lock_guard lock(mu_);
      listen_addr_ = bound;
    }
    if (OnListenSucc) runtime::GuardedCall([&] { OnListenSucc(); });
  }
  AcceptNext();
}

void ProxyTcp::AcceptNext() {
  // A fresh strand for each connection, shared later with its back-end stream, while the accept
  // handler itself is bound to the proxy's strand. Sessions thus do not hold up one another or the
  // accept loop.
  auto strand = asio::make_strand(io_);
  // Under the lock Close shuts the listener with, from any thread; the handler never runs
  // inside async_accept, so the lock is not held into it.
  std::lock_guard lock(listenMu_);
  frontend_->async_accept(
      strand, asio::bind_executor(strand_, [self = shared_from_this(), strand](
                                               const error_code& ec, tcp::socket s) {
        // Covers a listener shut by Close or BreakConnect as well as a real failure; OnErrFunc
        // hears of each.
        if (ec) {
          if (self->OnErrFunc) {
            const foundation::Error err{ec.message(), 0};
            runtime::GuardedCall([&] { self->OnErrFunc(err); });
          }
          self->DropListener();
          self->Loop();
          return;
        }
        if (self->OnHandleFrontendConnFunc && self->OnHandleFrontendConnFunc(s) != 0) {
          self->Loop();
          return;
        }
        self->StartSession(std::move(s), strand);
        self->Loop();
      }));
}

void ProxyTcp::StartSession(tcp::socket sock, TcpStrand strand) {
  auto front = std::make_shared<TcpStream>(strand, std::move(sock));
  // The dial runs on the front end's strand because both copies need their two streams on one
  // strand.
  AsyncDial(strand, GetBackendAddr(), kDefaultDialTimeout,
            [self = shared_from_this(), front](const foundation::Error* err,
                                               std::shared_ptr<TcpStream> back) {
              if (err) {
                front->Close();
                if (self->OnErrFunc) runtime::GuardedCall([&] { self->OnErrFunc(*err); });
                return;
              }
              auto rec = std::make_shared<ProxyTcpRec>();
              rec->Frontend_conn = front;
              rec->Backend_conn = back;
              rec->sessionid_ = foundation::Sprintf("%s_%d", foundation::RandKeyString(12),
                                                    foundation::NewObjectDNA());
              std::optional<std::string> end;
              {
                // Entry and check share one lock: EndSessions either finds this session in the
                // table or has set ending_ before it, so none slips between.
                std::lock_guard lock(self->mu_);
                self->sessions_[rec->sessionid_] = rec;
                if (self->ending_) end = self->endReason_;
              }
              // Its copies still run, end at once and so leave the table as every session does.
              if (end) rec->RequestDisconnect(*end);
              self->OnlineCnt.fetch_add(1);
              auto remaining = std::make_shared<int>(2);  // copies still running (strand)
              // Runs as each copy ends: the first takes the count from 2 to 1 and returns, the
              // second reaches 0 and removes the session. A plain int will do, as both run on the
              // session's strand. OnDisconnected is called after mu_ is released, so it may call
              // SessionCount.
              auto done = [self, rec, remaining] {
                if (--*remaining > 0) return;
                self->OnlineCnt.fetch_sub(1);
                {
                  std::lock_guard lock(self->mu_);
                  self->sessions_.erase(rec->sessionid_);
                }
                if (self->OnDisconnected) runtime::GuardedCall([&] { self->OnDisconnected(*rec); });
              };
              // A failure on either side closes both connections, which makes the other copy fail
              // and end too; without this the session would stay half open.
              auto on_err = [rec](const foundation::Error& e, int) {
                rec->RequestDisconnect(e.text);
              };
              // At most 1024 bytes a read, so 3000 bytes take at least three blocks, and hooks
              // cannot count on whole messages.
              auto make_buf = [] { return std::vector<std::uint8_t>(1024); };
              IoCopyHooks up{.counter = &rec->backend_recvsize,
                             .on_err = on_err,
                             .on_done = done,
                             .make_buf = make_buf,
                             .on_data = nullptr,
                             .convert = nullptr};
              if (self->OnFrontendRecv) {
                up.on_data = [self, rec](const TcpBlock& b) { self->OnFrontendRecv(*rec, b); };
              }
              IoCopyHooks down{.counter = &rec->frontend_recvsize,
                               .on_err = on_err,
                               .on_done = done,
                               .make_buf = make_buf,
                               .on_data = nullptr,
                               .convert = nullptr};
              if (self->OnBackendRecv) {
                down.on_data = [self, rec](const TcpBlock& b) { self->OnBackendRecv(*rec, b); };
              }
              if (self->OnBackendRecvBufConvert) {
                down.convert = [self, rec](const TcpBlock& b) {
                  return self->OnBackendRecvBufConvert(*rec, b);
                };
              }
              // The destination comes first: this copy carries front end to back end, the next one
              // the reverse with the convert hook.
              DoIoCopy(back, front, std::move(up));
              DoIoCopyEx(front, back, std::move(down));
            });
}

}  // namespace net
