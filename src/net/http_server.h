#pragma once
// The HTTP server and the process-wide default router.
//
// A handler sees one request and writes its reply through an HttpResponseWriter, the way a
// synchronous handler would; the server buffers the reply (file contents are streamed from
// the file, not copied) and sends it with an exact Content-Length. Handlers run on the
// server's handler threads, never on the I/O threads, one request of a connection at a time.
// A handler that would wait long defers its reply instead (HttpResponseWriter::Defer) and
// returns, so the wait holds none of the shared handler threads.
// A server without a handler of its own serves through DefaultRouter().
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/error.h"

namespace net {

using HttpHeaders = boost::beast::http::fields;

// A request body kept in a temporary file instead of memory: made 0600 in the spool folder with
// no name (or its name removed at once), so that it goes when the last holder lets go (the
// request is done, or the client went away mid-body) and with the process however it ends.
// Written by the server's I/O thread while the body arrives, read only by the handler after.
class HttpBodyFile {
 public:
  // An empty spool file in dir (empty: the system's temporary folder).
  [[nodiscard]] static foundation::Result<std::shared_ptr<HttpBodyFile>> Create(
      const std::string& dir);
  ~HttpBodyFile();
  HttpBodyFile(const HttpBodyFile&) = delete;
  HttpBodyFile& operator=(const HttpBodyFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  std::uint64_t Size() const;
  // Up to out.size() bytes from offset; 0 at the end.
  [[nodiscard]] foundation::Result<std::size_t> ReadAt(std::uint64_t offset,
                                                       std::span<char> out) const;

 private:
  HttpBodyFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

struct HttpRequest;
class HttpResponseWriter;

// Passes (true) or refuses a request that changes files, plug-ins or running state; a refusal
// is written to the writer. Called on I/O threads as well as handler threads: it must not block.
using HttpGuard = std::function<bool(HttpResponseWriter& w, const HttpRequest& r)>;

// One received request. Handlers may rewrite `path` (prefix stripping does).
struct HttpRequest {
  std::string method;       // "GET", "POST"...
  std::string target;       // the request-target as received
  std::string path;         // percent-decoded URL path
  std::string raw_query;    // the part after "?", still escaped
  int version = 11;         // 10 or 11
  HttpHeaders headers;
  std::string body;                             // the body when held in memory
  std::shared_ptr<const HttpBodyFile> body_file;  // instead of `body` when spooled to disk
  std::string remote_addr;  // the peer: "ip:port", "[v6]:port" for IPv6
  std::string host;         // the Host header
  // The body's share of the server's in-memory body budget, given back when the request goes.
  std::shared_ptr<const void> body_share;
  // The serving server's guard of state-changing requests (HttpServerOptions::guard); none:
  // such requests are accepted from loopback peers only.
  std::shared_ptr<const HttpGuard> guard;

  std::string_view Header(std::string_view name) const;
  // The body wherever it is kept: its size, and up to out.size() bytes from offset (0 at the
  // end).
  std::uint64_t BodySize() const;
  [[nodiscard]] foundation::Result<std::size_t> ReadBody(std::uint64_t offset,
                                                         std::span<char> out) const;
};

// An open file whose bytes a reply streams; shared so that a range list can point at it.
class HttpFile {
 public:
  explicit HttpFile(int fd) : fd_(fd) {}
  ~HttpFile();
  HttpFile(const HttpFile&) = delete;
  HttpFile& operator=(const HttpFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class HttpResponseWriter;
class HttpDeferredReply;

// Writes a deferred reply into the request's writer.
using HttpReplyFill = std::function<void(HttpResponseWriter&)>;

// The reply under construction. Headers may change until the status is written; the first
// WriteHeader wins and Write without one writes 200.
class HttpResponseWriter {
 public:
  struct FileRange {
    std::shared_ptr<HttpFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  using Piece = std::variant<std::string, FileRange>;

  HttpHeaders& Header() { return headers_; }
  void WriteHeader(int status);
  void Write(std::string_view data);
  // Appends length bytes of file from offset to the body without reading them now.
  void WriteFile(std::shared_ptr<HttpFile> file, std::uint64_t offset, std::uint64_t length);

  bool HeaderWritten() const { return status_ != 0; }
  int Status() const { return status_ == 0 ? 200 : status_; }
  std::uint64_t BodySize() const { return body_size_; }
  const std::vector<Piece>& Pieces() const { return pieces_; }
  // The body's in-memory text (file pieces left out); for tests and small replies.
  std::string BodyText() const;

  // A rewrite of the in-memory body (given with the reply's Content-Type) made before the
  // reply leaves, however the handler ended: returned, faulted or deferred. A file's bytes
  // stay as they are; a length the handler set follows the rewrite.
  using BodyFilter = std::function<std::string(std::string_view body, std::string_view type)>;
  void SetBodyFilter(BodyFilter filter) { filter_ = std::move(filter); }
  // Runs the filter over what was written since it last ran; the server does this before it
  // sends, and so does a caller that runs a handler outside a server before it reads the body.
  void FilterBody();

  // Lets the handler return before its reply exists, so that a long wait holds no handler
  // thread: the reply is written later by the returned handle's Complete, or by on_deadline
  // once limit has passed (no on_deadline: no deadline). on_gone runs instead when the client
  // leaves first. on_deadline and on_gone are let go as soon as one of the three has come.
  // Called at most once per request, before anything is written.
  std::shared_ptr<HttpDeferredReply> Defer(std::chrono::milliseconds limit,
                                           HttpReplyFill on_deadline,
                                           std::function<void()> on_gone = {});
  // The deferral the handler made; none when it wrote its reply before returning.
  const std::shared_ptr<HttpDeferredReply>& Deferred() const { return deferred_; }

 private:
  std::shared_ptr<HttpDeferredReply> deferred_;
  HttpHeaders headers_;
  int status_ = 0;
  std::vector<Piece> pieces_;
  std::uint64_t body_size_ = 0;
  BodyFilter filter_;
  bool filtered_ = false;  // nothing written since the filter last ran
};

// A reply deferred by its handler (HttpResponseWriter::Defer). Of Complete, the deadline and the
// client's leaving, the first decides what happens and the others change nothing. The writer
// it was made from must outlive it until then; a server keeps its writer alive for it.
class HttpDeferredReply {
 public:
  using Clock = std::chrono::steady_clock;
  // The deadline is limit from now, and only when there is an on_deadline. A null writer (a
  // handler run outside a server without one) never runs the fills.
  HttpDeferredReply(HttpResponseWriter* writer, std::chrono::milliseconds limit,
                    HttpReplyFill on_deadline, std::function<void()> on_gone);
  HttpDeferredReply(const HttpDeferredReply&) = delete;
  HttpDeferredReply& operator=(const HttpDeferredReply&) = delete;

  // Writes the reply through fill and sends it; false (and fill is dropped) when the deadline
  // or the client's leaving came first. Any thread; fill runs on the connection's own
  // executor, so it must be quick.
  bool Complete(HttpReplyFill fill);

  // For a caller that ran the handler itself, outside a server: waits until the reply is in
  // the writer (written on the completing thread, or here at the deadline).
  void Await();

  // The serving side. Attach gives the way a decided reply's fill reaches the connection
  // (called once, on any thread); Expire and Gone report the deadline and the client's leaving,
  // false when the reply had been decided already.
  bool HasDeadline() const { return has_deadline_; }
  Clock::time_point Deadline() const { return deadline_; }
  void Attach(std::function<void(HttpReplyFill)> deliver);
  bool Expire();
  bool Gone();

 private:
  enum class Outcome { kCompleted, kExpired, kGone };
  bool Decide(Outcome outcome, HttpReplyFill fill);

  HttpResponseWriter* const writer_;
  const Clock::time_point deadline_;
  const bool has_deadline_;
  std::mutex mu_;
  std::condition_variable written_cv_;
  bool decided_ = false;
  bool written_ = false;  // Await's reply is in the writer
  HttpReplyFill on_deadline_;
  std::function<void()> on_gone_;
  std::function<void(HttpReplyFill)> deliver_;
  std::optional<HttpReplyFill> decided_fill_;  // decided before Attach
};

using HttpHandler = std::function<void(HttpResponseWriter&, HttpRequest&)>;

// The standard plain-text error reply: text and a line feed, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", no Content-Length of the handler's.
void HttpError(HttpResponseWriter& w, std::string_view text, int status);
// "404 page not found".
void HttpNotFound(HttpResponseWriter& w);
// A redirect reply to url with status code (a small HTML body for GET and HEAD).
void HttpRedirect(HttpResponseWriter& w, const HttpRequest& r, std::string_view url, int code);
// The reason phrase of a status code ("Not Found").
std::string_view HttpStatusText(int status);

// Slash-path cleaning: repeated slashes, "." and ".." resolved, never above "/", a leading
// "/" added; a trailing "/" is kept when the input had one.
std::string CleanUrlPath(std::string_view p);
// Pure slash-path cleaning without the trailing-slash rule ("/a/b/" -> "/a/b").
std::string CleanSlashPath(std::string_view p);

// HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT"; parsing also takes the RFC 850 and asctime
// forms. Times are Unix seconds.
std::string HttpDate(std::int64_t unix_seconds);
[[nodiscard]] foundation::Result<std::int64_t> ParseHttpDate(std::string_view text);

// A handler that serves requests whose path begins with prefix through h with the prefix
// cut off, and answers others 404.
HttpHandler StripPrefix(std::string prefix, HttpHandler h);

// Routes by pattern: an exact path, or a subtree pattern ending in "/" (longest wins).
// Requests with unclean paths are redirected (301) to the clean path, the query kept; a
// path whose subtree pattern exists only with a trailing "/" is redirected to it.
// Safe for concurrent Handle/Remove while serving.
class HttpRouter {
 public:
  // False (and nothing changes) when the pattern is taken.
  bool Handle(std::string pattern, HttpHandler handler);
  bool Remove(const std::string& pattern);
  void ServeHTTP(HttpResponseWriter& w, HttpRequest& r) const;

 private:
  struct Entry {
    std::string pattern;
    std::shared_ptr<const HttpHandler> handler;
  };
  std::shared_ptr<const HttpHandler> Match(const std::string& path, bool& redirect_slash) const;

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // kept longest pattern first
};

// The process-wide router every server without a handler of its own serves through.
HttpRouter& DefaultRouter();

struct HttpServerOptions {
  std::string address = "0.0.0.0";  // host to bind; port given to Start
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};   // a whole request
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};  // a whole reply
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};  // between requests
  std::uint64_t max_body_bytes = 256ull << 20;  // longer bodies are answered 413
  // Form uploads (multipart/form-data) longer than this, or of unknown length, are read into a
  // spool file (HttpRequest::body_file) rather than memory. Other bodies stay in `body` up to
  // max_body_bytes, because their handlers read them whole anyway.
  std::uint64_t max_memory_body_bytes = 1ull << 20;
  std::string spool_dir;  // where spool files are made; empty: the system's temporary folder
  // Open connections at most, of all peers and of one peer (HttpPeerKey, and an IPv6 peer's
  // network too, HttpPeerNetwork). The last reserved_for_loopback places are never given to a
  // peer off the loopback interface. When a new connection finds no place, a connection that
  // may give its place is closed for it, whatever its address: one idle between requests, or
  // one whose request's head has not passed the guard and is not being served. It is taken
  // from the peer (or IPv6 network) holding the most places (HttpGivesPlaceBefore). A
  // connection whose head passed the guard, or whose request is being served, keeps its place
  // until its reply ends. With none to give, the new one is answered 503 and closed before
  // anything is read.
  std::size_t max_connections = 256;
  std::size_t max_connections_per_peer = 64;
  std::size_t reserved_for_loopback = 16;
  // Request bodies held in memory at once, by all peers and by one peer (HttpPeerKey);
  // a request whose body would pass either is answered 503 from its head. A body counts from
  // its head (its Content-Length, or its route's cap when chunked) until its request is done.
  std::uint64_t max_body_in_flight = 64ull << 20;
  std::uint64_t max_body_in_flight_per_peer = 16ull << 20;
  // Replies held for peers off the loopback at once, in memory, by all of them and by one peer
  // (HttpPeerKey). A request takes reply_reservation of it before its handler runs, and the
  // rest of its reply's in-memory bytes once the reply is made; a request finding no room is
  // answered 503 and closed (its handler never runs), a reply passing it is dropped the same
  // way. The share is given back once the reply is written or its connection closes. Every
  // connection's kernel send buffer is fixed at send_buffer_bytes besides, so replies a peer
  // does not read hold no more of the kernel's memory than that.
  std::uint64_t max_reply_in_flight = 64ull << 20;
  std::uint64_t max_reply_in_flight_per_peer = 16ull << 20;
  std::uint64_t reply_reservation = 1ull << 20;
  int send_buffer_bytes = 64 * 1024;
  // A head or body must arrive at min_bytes_per_sec at least, after a grace of slow_grace from
  // its start: a slower one is closed, whatever read_timeout allows.
  std::uint64_t min_bytes_per_sec = 4096;
  std::chrono::milliseconds slow_grace{std::chrono::seconds(10)};
  HttpHandler handler;  // empty: DefaultRouter()
  // Handed to every request as HttpRequest::guard.
  std::shared_ptr<const HttpGuard> guard;
  // Judges a request from its line and headers before any of its body is read: false answers
  // it with what was written to the writer, its body unread; true goes on with at most
  // body_limit bytes of body (max_body_bytes on entry; 0: none), a longer one answered 413.
  // Runs on an I/O thread: it must not block. Empty: every request may bring max_body_bytes.
  std::function<bool(HttpResponseWriter& w, const HttpRequest& head, std::uint64_t& body_limit)>
      admit_head;
};

// The peer a remote address counts as for the caps of one peer: an IPv4 address (also one
// written as IPv6, "::ffff:a.b.c.d"), or an IPv6 address's /64, which one host may fill with
// addresses at will. A text that is no address is its own peer.
std::string HttpPeerKey(std::string_view address);
// The wider network an IPv6 peer counts under as well, its /48 (a site or a home line holds
// many /64s); an IPv4 peer's is its HttpPeerKey.
std::string HttpPeerNetwork(std::string_view address);

// A connection that may give its place to a newcomer who finds none, as the choice of which
// gives first sees it: the places held under its network (an IPv6 peer's /48, or its peer),
// under its peer (HttpPeerKey), and since when it may give its place.
struct HttpPlaceHolder {
  std::size_t network_places = 0;
  std::size_t peer_places = 0;
  std::chrono::steady_clock::time_point giving_since;
};
// Whether a gives its place before b: the one from the network holding more places, then from
// the peer holding more, then the one longest giving.
bool HttpGivesPlaceBefore(const HttpPlaceHolder& a, const HttpPlaceHolder& b);

// One listening HTTP/1.1 server. Start binds and listens; Stop closes the listener and
// every connection and waits for running handlers. Thread-safe.
class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port ("127.0.0.1:0" takes a free port). A bind or listen failure is returned
  // and the server stays stopped.
  [[nodiscard]] foundation::Status Start(std::string_view addr);
  void Stop();
  bool Active() const;
  std::uint16_t Port() const;

  struct State;  // shared with the connections, which may outlive a Stop in flight

 private:
  std::shared_ptr<State> state_;
};

}  // namespace net
