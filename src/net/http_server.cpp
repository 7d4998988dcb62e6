#include "net/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <unordered_map>

#include "foundation/text.h"
#include "net/content_type.h"
#include "runtime/fault.h"
#include "runtime/logger.h"

namespace net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string_view HttpRequest::Header(std::string_view name) const {
  auto it = headers.find(beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

std::uint64_t HttpRequest::BodySize() const {
  return body_file ? body_file->Size() : body.size();
}

foundation::Result<std::size_t> HttpRequest::ReadBody(std::uint64_t offset,
                                                      std::span<char> out) const {
  if (body_file) return body_file->ReadAt(offset, out);
  if (offset >= body.size()) return std::size_t{0};
  const std::size_t n = std::min<std::size_t>(out.size(), body.size() - offset);
  std::memcpy(out.data(), body.data() + offset, n);
  return n;
}

foundation::Result<std::shared_ptr<HttpBodyFile>> HttpBodyFile::Create(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path folder =
      dir.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(dir);
  if (ec) return foundation::Fail("spool folder: " + ec.message());
  // The file has no name from its making (or from just after it, where the file system cannot
  // make one without), so nothing of it is left however the process ends. 0600: other local
  // users cannot read an upload in flight.
  const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) {
    return std::shared_ptr<HttpBodyFile>(
        new HttpBodyFile(unnamed, (folder / "(unnamed)").string()));
  }
  std::string name = (folder / "http-body-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return foundation::Fail("spool file in " + folder.string() + ": " + std::strerror(errno));
  }
  ::unlink(name.c_str());
  return std::shared_ptr<HttpBodyFile>(new HttpBodyFile(fd, std::move(name)));
}

HttpBodyFile::~HttpBodyFile() { ::close(fd_); }

std::uint64_t HttpBodyFile::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

foundation::Result<std::size_t> HttpBodyFile::ReadAt(std::uint64_t offset,
                                                    std::span<char> out) const {
  while (true) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return foundation::Fail("read " + path_ + ": " + std::strerror(errno));
  }
}

HttpFile::~HttpFile() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void HttpResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (data.empty()) return;
  if (!pieces_.empty() && std::holds_alternative<std::string>(pieces_.back())) {
    std::get<std::string>(pieces_.back()).append(data);
  } else {
    pieces_.emplace_back(std::string(data));
  }
  body_size_ += data.size();
  filtered_ = false;
}

void HttpResponseWriter::FilterBody() {
  if (!filter_ || filtered_) return;
  filtered_ = true;
  std::string_view type;
  if (auto it = headers_.find(http::field::content_type); it != headers_.end()) {
    type = std::string_view(it->value().data(), it->value().size());
  }
  // Pieces between file ranges are rewritten each on its own, so no file byte moves.
  std::uint64_t size = 0;
  try {
    for (Piece& p : pieces_) {
      if (auto* s = std::get_if<std::string>(&p)) {
        *s = filter_(*s, type);
        size += s->size();
      } else {
        size += std::get<FileRange>(p).length;
      }
    }
  } catch (...) {
    // What the filter could not get through may hold what it is there to hide: none of the
    // body leaves, and the reply says it failed.
    pieces_.clear();
    body_size_ = 0;
    status_ = 500;
    headers_.erase(http::field::content_type);
    headers_.erase(http::field::content_length);
    return;
  }
  std::erase_if(pieces_, [](const Piece& p) {
    const auto* s = std::get_if<std::string>(&p);
    return s != nullptr && s->empty();
  });
  if (size != body_size_ && headers_.find(http::field::content_length) != headers_.end()) {
    headers_.set(http::field::content_length, std::to_string(size));
  }
  body_size_ = size;
}

void HttpResponseWriter::WriteFile(std::shared_ptr<HttpFile> file, std::uint64_t offset,
                                   std::uint64_t length) {
  if (status_ == 0) status_ = 200;
  if (length == 0) return;
  pieces_.emplace_back(FileRange{std::move(file), offset, length});
  body_size_ += length;
}

std::shared_ptr<HttpDeferredReply> HttpResponseWriter::Defer(std::chrono::milliseconds limit,
                                                             HttpReplyFill on_deadline,
                                                             std::function<void()> on_gone) {
  deferred_ =
      std::make_shared<HttpDeferredReply>(this, limit, std::move(on_deadline), std::move(on_gone));
  return deferred_;
}

HttpDeferredReply::HttpDeferredReply(HttpResponseWriter* writer, std::chrono::milliseconds limit,
                                     HttpReplyFill on_deadline, std::function<void()> on_gone)
    : writer_(writer),
      deadline_(Clock::now() + (on_deadline ? limit : limit.zero())),
      has_deadline_(static_cast<bool>(on_deadline)),
      on_deadline_(std::move(on_deadline)),
      on_gone_(std::move(on_gone)) {}

bool HttpDeferredReply::Complete(HttpReplyFill fill) {
  return Decide(Outcome::kCompleted, std::move(fill));
}
bool HttpDeferredReply::Expire() { return Decide(Outcome::kExpired, {}); }
bool HttpDeferredReply::Gone() { return Decide(Outcome::kGone, {}); }

bool HttpDeferredReply::Decide(Outcome outcome, HttpReplyFill fill) {
  // Whatever the losers hold (a caller's place among the long waits, say) goes with them now,
  // not when the last holder of this handle lets go.
  HttpReplyFill on_deadline;
  std::function<void()> on_gone;
  std::function<void(HttpReplyFill)> deliver;
  {
    std::lock_guard lk(mu_);
    if (decided_) return false;
    decided_ = true;
    on_deadline = std::move(on_deadline_);
    on_gone = std::move(on_gone_);
    deliver = std::move(deliver_);
    if (outcome == Outcome::kExpired) fill = std::move(on_deadline);
    if (outcome != Outcome::kGone && !deliver) {
      // Not attached yet: the handler has not returned. Attach delivers it.
      decided_fill_ = std::move(fill);
      return true;
    }
  }
  if (outcome == Outcome::kGone) {
    if (on_gone) on_gone();
    return true;
  }
  deliver(std::move(fill));
  return true;
}

void HttpDeferredReply::Attach(std::function<void(HttpReplyFill)> deliver) {
  HttpReplyFill ready;
  {
    std::lock_guard lk(mu_);
    if (!decided_fill_) {
      // Decided with nothing to deliver: the client left and nothing will call it. Kept, it
      // would hold the connection, which holds this reply, for ever.
      if (!decided_) deliver_ = std::move(deliver);
      return;
    }
    ready = std::move(*decided_fill_);
    decided_fill_.reset();
  }
  deliver(std::move(ready));
}

void HttpDeferredReply::Await() {
  Attach([this](HttpReplyFill fill) {
    if (fill && writer_ != nullptr) {
      fill(*writer_);
      writer_->FilterBody();
    }
    {
      std::lock_guard lk(mu_);
      written_ = true;
    }
    written_cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (has_deadline_ && !written_cv_.wait_until(lk, deadline_, [this] { return written_; })) {
    lk.unlock();
    (void)Expire();
    lk.lock();
  }
  written_cv_.wait(lk, [this] { return written_; });
}

std::string HttpResponseWriter::BodyText() const {
  std::string out;
  for (const auto& p : pieces_) {
    if (const auto* s = std::get_if<std::string>(&p)) out += *s;
  }
  return out;
}

std::string_view HttpStatusText(int status) {
  const auto text = http::obsolete_reason(static_cast<http::status>(status));
  return std::string_view(text.data(), text.size());
}

void HttpError(HttpResponseWriter& w, std::string_view text, int status) {
  w.Header().erase(http::field::content_length);
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void HttpNotFound(HttpResponseWriter& w) { HttpError(w, "404 page not found", 404); }

void HttpRedirect(HttpResponseWriter& w, const HttpRequest& r, std::string_view url, int code) {
  const bool had_type = w.Header().find(http::field::content_type) != w.Header().end();
  w.Header().set(http::field::location, std::string(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    std::string esc;
    for (char c : url) {
      switch (c) {
        case '&': esc += "&amp;"; break;
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += c;
      }
    }
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", esc, HttpStatusText(code)));
  }
}

std::string CleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string CleanUrlPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in(p);
  if (in[0] != '/') in.insert(0, "/");
  std::string np = CleanSlashPath(in);
  if (in.back() == '/' && np != "/") np += '/';
  return np;
}

std::string HttpDate(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

foundation::Result<std::int64_t> ParseHttpDate(std::string_view text) {
  // The preferred form, then RFC 850, then asctime; all in GMT.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT",
                                           "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  const std::string s(text);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return foundation::Fail("parsing time \"" + s + "\": bad HTTP date");
}

HttpHandler StripPrefix(std::string prefix, HttpHandler h) {
  return [prefix = std::move(prefix), h = std::move(h)](HttpResponseWriter& w, HttpRequest& r) {
    if (prefix.empty()) return h(w, r);
    if (r.path.compare(0, prefix.size(), prefix) != 0) return HttpNotFound(w);
    r.path.erase(0, prefix.size());
    h(w, r);
  };
}

bool HttpRouter::Handle(std::string pattern, HttpHandler handler) {
  if (pattern.empty() || !handler) return false;
  std::lock_guard lk(mu_);
  for (const auto& e : entries_) {
    if (e.pattern == pattern) return false;
  }
  auto pos = std::find_if(entries_.begin(), entries_.end(),
                          [&](const Entry& e) { return e.pattern.size() < pattern.size(); });
  entries_.insert(pos, Entry{std::move(pattern),
                             std::make_shared<const HttpHandler>(std::move(handler))});
  return true;
}

bool HttpRouter::Remove(const std::string& pattern) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.pattern == pattern; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::shared_ptr<const HttpHandler> HttpRouter::Match(const std::string& path,
                                                     bool& redirect_slash) const {
  redirect_slash = false;
  std::lock_guard lk(mu_);
  for (const auto& e : entries_) {
    if (e.pattern == path) return e.handler;
  }
  // "/tree" with only "/tree/" registered: send the client to the subtree.
  for (const auto& e : entries_) {
    if (e.pattern.size() == path.size() + 1 && e.pattern.back() == '/' &&
        e.pattern.compare(0, path.size(), path) == 0) {
      redirect_slash = true;
      return nullptr;
    }
  }
  for (const auto& e : entries_) {
    if (e.pattern.back() == '/' && path.compare(0, e.pattern.size(), e.pattern) == 0) {
      return e.handler;
    }
  }
  return nullptr;
}

namespace {

// A decoded path written back as a URL path: what a path may hold as it is stays, anything else
// (line ends, blanks, '%', '?', '#', bytes past ASCII) is escaped, so that it means the path
// the client asked for and cannot end a header line.
std::string EscapedPath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

void HttpRouter::ServeHTTP(HttpResponseWriter& w, HttpRequest& r) const {
  if (r.method != "CONNECT") {
    const std::string clean = CleanUrlPath(r.path);
    if (clean != r.path) {
      std::string url = EscapedPath(clean);
      if (!r.raw_query.empty()) url += "?" + r.raw_query;
      return HttpRedirect(w, r, url, 301);
    }
  }
  bool redirect_slash = false;
  auto handler = Match(r.path, redirect_slash);
  if (redirect_slash) {
    std::string url = EscapedPath(r.path) + "/";
    if (!r.raw_query.empty()) url += "?" + r.raw_query;
    return HttpRedirect(w, r, url, 301);
  }
  if (!handler) return HttpNotFound(w);
  (*handler)(w, r);
}

HttpRouter& DefaultRouter() {
  static HttpRouter router;
  return router;
}

namespace {

// An address as a peer counted under its first prefix_bits when it is IPv6 (not an IPv4 one
// written as IPv6), as itself otherwise.
std::string PeerUnder(std::string_view address, int prefix_bits) {
  beast::error_code ec;
  const auto addr = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (addr.is_v4()) return addr.to_v4().to_string();
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + prefix_bits / 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(prefix_bits);
}

}  // namespace

std::string HttpPeerKey(std::string_view address) { return PeerUnder(address, 64); }

std::string HttpPeerNetwork(std::string_view address) { return PeerUnder(address, 48); }

bool HttpGivesPlaceBefore(const HttpPlaceHolder& a, const HttpPlaceHolder& b) {
  if (a.network_places != b.network_places) return a.network_places > b.network_places;
  // Within one network the /64 that floods it gives first, not a neighbour's lone connection
  // that happens to be older.
  if (a.peer_places != b.peer_places) return a.peer_places > b.peer_places;
  return a.giving_since < b.giving_since;
}

namespace {

// Handlers may block (file system, plug-in work); they never run on I/O threads.
asio::thread_pool& HandlerPool() {
  static auto* pool = new asio::thread_pool(16);
  return *pool;
}

class Session;

// A peer on the loopback interface, IPv4 written as IPv6 included: the host's own.
bool IsLoopback(const asio::ip::address& addr) {
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  return v6.is_loopback() ||
         (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  // The acceptor lives on a strand: its accept completions and the stop's close run on any
  // I/O thread and must not meet.
  State(asio::io_context& i, HttpServerOptions o)
      : io(i), options(std::move(o)), acceptor(asio::make_strand(i)) {}

  asio::io_context& io;
  HttpServerOptions options;
  tcp::acceptor acceptor;
  std::atomic<bool> active{false};
  std::atomic<std::uint16_t> port{0};

  // Open sessions, for the stop to close. Not owned: a session is kept alive by its pending
  // operations alone, since a session owns the state and a set that owned the session would
  // keep both alive once an I/O context ended with an operation still queued.
  // Each is counted under its peer address as well, so that one peer cannot hold them all.
  // Who a session is, for the places it may take: its peer (HttpPeerKey), the network it counts
  // under as well (HttpPeerNetwork; empty when that is the peer itself), and whether it comes
  // from off the loopback interface.
  struct PeerOf {
    std::string peer;
    std::string network;
    bool stranger = true;
  };
  using Clock = std::chrono::steady_clock;
  struct Open {
    std::weak_ptr<Session> session;
    PeerOf who;
    // Since when its place may go to a newcomer: from its connect, or the end of its last
    // reply, until its head passes the guard or its request is served; none meanwhile.
    std::optional<Clock::time_point> giving_since;
  };
  std::mutex mu;
  std::unordered_map<const Session*, Open> sessions;
  std::unordered_map<std::string, std::size_t> sessions_by_peer;  // by peer and by network
  std::size_t stranger_sessions = 0;

  // The places of sessions coming from off the loopback.
  std::size_t StrangerPlaces() const {
    return options.max_connections -
           std::min(options.reserved_for_loopback, options.max_connections);
  }
  std::size_t Held(const std::string& key) const {
    const auto it = sessions_by_peer.find(key);
    return it == sessions_by_peer.end() ? 0 : it->second;
  }
  // A session that may give its place, as the choice of which gives first sees it.
  HttpPlaceHolder PlaceHolder(const Open& open) const {
    const std::size_t peer = Held(open.who.peer);
    return {std::max(peer, open.who.network.empty() ? 0 : Held(open.who.network)), peer,
            *open.giving_since};
  }
  // A cap a newcomer would pass, as the sessions that may give a place under it: those of one
  // peer or network (key; empty: any), and only strangers' when the cap is the strangers' own.
  struct Cap {
    std::string key;
    bool strangers = false;
    bool Holds(const PeerOf& who) const {
      return (key.empty() || who.peer == key || who.network == key) &&
             (!strangers || who.stranger);
    }
  };
  // Which cap a newcomer would pass: its peer's, its network's, that of strangers for a
  // stranger, or the total. Empty when it fits.
  std::optional<Cap> Passed(const PeerOf& who) const {
    if (Held(who.peer) >= options.max_connections_per_peer) return Cap{who.peer};
    if (!who.network.empty() && Held(who.network) >= options.max_connections_per_peer) {
      return Cap{who.network};
    }
    if (who.stranger && stranger_sessions >= StrangerPlaces()) return Cap{{}, true};
    if (sessions.size() >= options.max_connections) return Cap{};
    return std::nullopt;
  }

  // Takes a place for a new session; when a cap is reached, a session under that cap that may
  // give its place (see Open) gives it up, returned to be closed without mu. Whatever its
  // address: a connection holds a place no better idle, or sending a byte at a time, than any
  // other, and only a head that passes the guard (the token), or a request being served, keeps
  // one. The place is taken from the peer (or network) holding the most, the longest-giving of
  // its sessions first: a flood of newcomers takes places back from itself, and one who holds a
  // single place, a head coming in pieces, is reached last. False when no place could be
  // found. Called with mu held.
  bool TakeSessionPlace(const Session* session, const std::shared_ptr<Session>& owner,
                        const PeerOf& who, std::vector<std::weak_ptr<Session>>& evicted) {
    while (const auto passed = Passed(who)) {
      const Session* chosen = nullptr;
      HttpPlaceHolder first;
      for (const auto& [s, open] : sessions) {
        if (!open.giving_since || !passed->Holds(open.who)) continue;
        const HttpPlaceHolder holder = PlaceHolder(open);
        if (chosen == nullptr || HttpGivesPlaceBefore(holder, first)) {
          chosen = s;
          first = holder;
        }
      }
      if (chosen == nullptr) return false;
      evicted.push_back(sessions.at(chosen).session);
      LeaveSessionPlace(chosen);
    }
    ++sessions_by_peer[who.peer];
    if (!who.network.empty()) ++sessions_by_peer[who.network];
    if (who.stranger) ++stranger_sessions;
    sessions.emplace(session, Open{owner, who, Clock::now()});
    return true;
  }
  // Gives back the place of a session that ends; a second call changes nothing. With mu held.
  void LeaveSessionPlace(const Session* session) {
    const auto it = sessions.find(session);
    if (it == sessions.end()) return;
    for (const std::string* key : {&it->second.who.peer, &it->second.who.network}) {
      const auto held = sessions_by_peer.find(*key);
      if (held != sessions_by_peer.end() && --held->second == 0) sessions_by_peer.erase(held);
    }
    if (it->second.who.stranger) --stranger_sessions;
    sessions.erase(it);
  }
  // Whether a session keeps its place (its head passed the guard, or its request is being
  // served) or may give it to a newcomer.
  void MarkKept(const Session* session, bool kept) {
    std::lock_guard lk(mu);
    const auto it = sessions.find(session);
    if (it == sessions.end()) return;
    if (kept) {
      it->second.giving_since.reset();
    } else if (!it->second.giving_since) {
      it->second.giving_since = Clock::now();
    }
  }

  // Handlers still running on the handler pool. Kept apart from the state because a handler's
  // last step, after its reply is posted, must touch nothing that belongs to the I/O context:
  // once Stop has seen the count reach zero the owner may destroy the context.
  struct HandlerCount {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;

    void Enter() {
      std::lock_guard lk(mu);
      ++running;
    }
    void Leave() {
      {
        std::lock_guard lk(mu);
        --running;
      }
      idle.notify_all();
    }
  };
  std::shared_ptr<HandlerCount> handlers = std::make_shared<HandlerCount>();

  // In-memory request bodies, in total and by peer address. Apart from the state for the same
  // reason as the handler count: a request's share may be given back after a stop.
  struct BodyBudget {
    std::mutex mu;
    std::uint64_t total = 0;
    std::unordered_map<std::string, std::uint64_t> by_peer;
  };
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>();
  // Replies held for peers off the loopback, kept the same way.
  std::shared_ptr<BodyBudget> reply_budget = std::make_shared<BodyBudget>();

  // Takes bytes of the body budget for peer; null when either cap would be passed.
  std::shared_ptr<const void> TakeBodyShare(const std::string& peer, std::uint64_t bytes) {
    return TakeShare(budget, peer, bytes, options.max_body_in_flight,
                     options.max_body_in_flight_per_peer);
  }
  // Takes bytes of the reply budget for peer; null when either cap would be passed.
  std::shared_ptr<const void> TakeReplyShare(const std::string& peer, std::uint64_t bytes) {
    return TakeShare(reply_budget, peer, bytes, options.max_reply_in_flight,
                     options.max_reply_in_flight_per_peer);
  }
  static std::shared_ptr<const void> TakeShare(const std::shared_ptr<BodyBudget>& budget,
                                               const std::string& peer, std::uint64_t bytes,
                                               std::uint64_t total_cap, std::uint64_t peer_cap) {
    {
      std::lock_guard lk(budget->mu);
      std::uint64_t& mine = budget->by_peer[peer];
      if (budget->total + bytes > total_cap || mine + bytes > peer_cap) {
        if (mine == 0) budget->by_peer.erase(peer);
        return nullptr;
      }
      budget->total += bytes;
      mine += bytes;
    }
    struct Share {
      Share(std::shared_ptr<BodyBudget> b, std::string p, std::uint64_t n)
          : budget(std::move(b)), peer(std::move(p)), bytes(n) {}
      Share(const Share&) = delete;
      Share& operator=(const Share&) = delete;
      std::shared_ptr<BodyBudget> budget;
      std::string peer;
      std::uint64_t bytes;
      ~Share() {
        std::lock_guard lk(budget->mu);
        budget->total -= bytes;
        auto it = budget->by_peer.find(peer);
        if (it != budget->by_peer.end() && (it->second -= bytes) == 0) budget->by_peer.erase(it);
      }
    };
    return std::make_shared<const Share>(budget, peer, bytes);
  }

  void Accept();
  void Serve(HttpResponseWriter& w, HttpRequest& r) const {
    if (options.handler) {
      options.handler(w, r);
    } else {
      DefaultRouter().ServeHTTP(w, r);
    }
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {
    beast::error_code ec;
    const auto ep = stream_.socket().remote_endpoint(ec);
    // IPv6 in brackets, so that the port can be told from the address.
    if (!ec) {
      const std::string address = ep.address().to_string();
      who_.peer = HttpPeerKey(address);
      if (std::string network = HttpPeerNetwork(address); network != who_.peer) {
        who_.network = std::move(network);
      }
      who_.stranger = !IsLoopback(ep.address());
      remote_ = ep.address().is_v6() ? fmt::format("[{}]:{}", address, ep.port())
                                     : fmt::format("{}:{}", address, ep.port());
    }
  }
  ~Session() {
    std::lock_guard lk(state_->mu);
    state_->LeaveSessionPlace(this);
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  }

  // The peer's address alone, which its places are counted under.
  const std::string& Peer() const { return who_.peer; }
  const HttpServer::State::PeerOf& Who() const { return who_; }

  // Answers 503 without reading anything and closes: the server is full.
  void Reject() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->Refuse("503 Service Unavailable: too many connections", 503);
    });
  }

  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
      // A watched wait ends with its aborted watch; one left unwatched (an HTTP/1.0 client
      // that half-closed) has nothing else to end it.
      if (self->watch_ == Watch::kNone) self->LeaveLate();
    });
  }

 private:
  void DoRead() {
    string_parser_.reset();
    file_parser_.reset();
    spool_.reset();
    header_parser_.emplace();
    head_last_ = '\0';
    // Set before the header is read: a Content-Length over the limit fails right there, so a
    // client waiting for "100 Continue" gets its 413 without sending the body.
    header_parser_->body_limit(state_->options.max_body_bytes);
    header_parser_->header_limit(64 * 1024);
    // Between requests a connection may idle; from a request's first byte on it must keep up
    // the floor rate. The first request is under way from the connect itself: a peer that
    // connects and sends nothing holds a place as long as a slow one would, and is no better.
    const auto wait = first_ ? state_->options.read_timeout : state_->options.idle_timeout;
    phase_start_.reset();
    // The last reply ended and a new request has passed no guard yet: until its head shows a
    // token, the place may go to a newcomer that finds none.
    if (kept_) {
      kept_ = false;
      state_->MarkKept(this, false);
    }
    stream_.expires_after(wait);
    if (first_ || buffer_.size() > 0) StartPhase(state_->options.read_timeout);
    first_ = false;
    ReadHeadSome();
  }

  // A head or body phase begins: the floor rate is measured from here, and the whole phase
  // may not outlast limit.
  void StartPhase(std::chrono::milliseconds limit) {
    phase_start_ = Clock::now();
    phase_end_ = *phase_start_ + limit;
    phase_bytes_ = 0;
  }

  // The time by which the phase must have made its next progress: what it has received so far
  // at the floor rate, after the grace, and never past the phase's own end.
  void ExpireAtFloor() {
    const auto& o = state_->options;
    if (o.min_bytes_per_sec == 0) return stream_.expires_at(phase_end_);
    const auto earned = std::chrono::milliseconds(
        static_cast<std::int64_t>(phase_bytes_ * 1000 / o.min_bytes_per_sec));
    stream_.expires_at(std::min(phase_end_, *phase_start_ + o.slow_grace + earned));
  }

  // The head is read a piece at a time, so that the floor is judged on what has arrived: the
  // parser takes a head only once it is whole.
  void ReadHeadSome() {
    if (ParseHead()) return;
    // The end of input was taken by the watch of a deferred reply; a read would not be told it
    // again, and wait for bytes that cannot come.
    if (input_ended_) return Finish();
    if (phase_start_) ExpireAtFloor();
    stream_.async_read_some(buffer_.prepare(kHeadReadSize),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              self->OnHeadSome(ec, n);
                            });
  }

  // Feeds the buffered bytes to the head parser; true when that ended the head's reading (the
  // head is whole, or it is malformed).
  bool ParseHead() {
    if (buffer_.size() == 0) return false;
    beast::error_code ec;
    const std::size_t used = header_parser_->put(buffer_.data(), ec);
    const bool folded =
        Folds(std::string_view(static_cast<const char*>(buffer_.data().data()), used));
    buffer_.consume(used);
    if (folded) {
      Refuse("400 Bad Request", 400);
      return true;
    }
    if (ec == http::error::need_more) return false;
    if (!ec && !header_parser_->is_header_done()) return false;
    OnHeader(ec);
    return true;
  }

  // Whether head bytes continue a field on a line that begins with a blank. The parser joins
  // such a line to the field before it, where a proxy in front may take it for a field of its
  // own or drop it: the request would be read two ways. The byte before is carried over, since
  // the head may be taken in more than one piece.
  bool Folds(std::string_view head) {
    bool folded = false;
    for (const char c : head) {
      folded = folded || (head_last_ == '\n' && (c == ' ' || c == '\t'));
      head_last_ = c;
    }
    return folded;
  }

  void OnHeadSome(beast::error_code ec, std::size_t n) {
    if (!ec && !phase_start_) StartPhase(state_->options.read_timeout);
    phase_bytes_ += n;
    if (ec) return OnRead(ec);
    ReadHeadSome();
  }

  // Form uploads over the memory cap, or of unknown length, are read into a spool file.
  bool SpoolBody() const {
    const auto& h = header_parser_->get();
    const auto type = h[http::field::content_type];
    constexpr std::string_view kForm = "multipart/form-data";
    const beast::string_view form(kForm.data(), kForm.size());
    if (type.size() < form.size() || !beast::iequals(type.substr(0, form.size()), form)) {
      return false;
    }
    if (header_parser_->chunked()) return true;
    const auto length = header_parser_->content_length();
    return length && *length > state_->options.max_memory_body_bytes;
  }

  // The request line and headers of a request; false when its target is no URL.
  bool FillHead(HttpRequest& req, const http::request_header<>& head) const {
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = static_cast<int>(head.version());
    req.remote_addr = remote_;
    req.guard = state_->options.guard;
    auto parsed = boost::urls::parse_uri_reference(req.target);
    if (!parsed) return false;
    req.path = parsed->path();
    req.raw_query = std::string(parsed->encoded_query());
    req.host = std::string(head[http::field::host]);
    return true;
  }

  // Runs the server's judgement of the head; false when the request was answered without its
  // body being read.
  bool AdmitHead(std::uint64_t& limit) {
    const auto& h = header_parser_->get().base();
    HttpRequest head;
    if (!FillHead(head, h)) {
      Refuse("400 Bad Request", 400);
      return false;
    }
    head.headers = h;
    auto w = std::make_shared<HttpResponseWriter>();
    bool go = false;
    runtime::GuardedCallWith([&] { go = state_->options.admit_head(*w, head, limit); },
                             [&](const std::exception_ptr& e) {
                               runtime::PanicHandlerWithDebugString(e, head.path);
                             });
    if (go) return true;
    if (!w->HeaderWritten() && w->BodySize() == 0) HttpError(*w, "500 Internal Server Error", 500);
    // The unread body would be taken for the next request: the connection ends here.
    keep_alive_ = false;
    head_ = h.method() == http::verb::head;
    Send(w);
    return false;
  }

  // The only transfer coding read here is a lone "chunked" on HTTP/1.1. Any other (a misspelt
  // one, or one layered on chunked) would leave the body's end to guesswork, and a proxy in
  // front might guess otherwise: such a request is refused, never read with a body of the wrong
  // length. HTTP/1.0 has no transfer codings, so one there was passed on by a hop that did not
  // read it and the framing is in doubt, Content-Length or not.
  bool TransferCodingReadable() const {
    const auto& h = header_parser_->get().base();
    if (h.version() < 11) return h.count(http::field::transfer_encoding) == 0;
    int codings = 0;
    bool chunked = false;
    const auto [first, last] = h.equal_range(http::field::transfer_encoding);
    for (auto it = first; it != last; ++it) {
      std::string_view list(it->value().data(), it->value().size());
      while (true) {
        const auto comma = list.find(',');
        const std::string_view token = foundation::Trim(list.substr(0, comma));
        ++codings;
        chunked = chunked || beast::iequals(token, "chunked");
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    return codings == 0 || (codings == 1 && chunked);
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnRead(ec);
    if (!TransferCodingReadable()) return Refuse("400 Bad Request", 400);
    std::uint64_t limit = state_->options.max_body_bytes;
    if (state_->options.admit_head && !AdmitHead(limit)) return;
    KeepPlaceIfGuarded();
    // The parser checks a Content-Length against its limit only while reading the header.
    const auto length = header_parser_->content_length();
    if (length && *length > limit) return Refuse("413 Request Entity Too Large", 413);
    const bool to_disk = SpoolBody();
    // A body read into memory holds its share of the budget from now until its request goes;
    // a chunked one may grow to its cap.
    const std::uint64_t held =
        to_disk ? 0 : (length ? *length : (header_parser_->chunked() ? limit : 0));
    if (held > 0) {
      share_ = state_->TakeBodyShare(who_.peer, held);
      if (!share_) return Refuse("503 Service Unavailable: too many request bodies at once", 503);
    }
    StartPhase(state_->options.read_timeout);
    if (to_disk) {
      auto spool = HttpBodyFile::Create(state_->options.spool_dir);
      if (!spool) {
        runtime::Log()->Errf("http: %s", spool.error().text);
        return Refuse("500 Internal Server Error", 500);
      }
      spool_ = std::move(*spool);
      file_parser_.emplace(std::move(*header_parser_));
      header_parser_.reset();
      file_parser_->body_limit(limit);
      // The parser writes through its own descriptor; the request keeps the spool's.
      beast::file_posix f;
      f.native_handle(::fcntl(spool_->fd(), F_DUPFD_CLOEXEC, 0));
      file_parser_->get().body().reset(std::move(f), ec);
      if (ec || file_parser_->get().body().file().native_handle() < 0) {
        return Refuse("500 Internal Server Error", 500);
      }
    } else {
      string_parser_.emplace(std::move(*header_parser_));
      header_parser_.reset();
      string_parser_->body_limit(limit);
    }
    const auto& h = file_parser_ ? file_parser_->get().base() : string_parser_->get().base();
    const bool expects_continue =
        h.version() == 11 && beast::iequals(h[http::field::expect], "100-continue") &&
        !(file_parser_ ? file_parser_->is_done() : string_parser_->is_done());
    if (!expects_continue) return ReadBody();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code wec, std::size_t) {
                        if (wec) return self->Finish();
                        self->ReadBody();
                      });
  }

  void ReadBody() {
    const bool done = file_parser_ ? file_parser_->is_done() : string_parser_->is_done();
    if (done) return OnRead({});
    ExpireAtFloor();
    auto some = [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->phase_bytes_ += n;
      if (ec) return self->OnRead(ec);
      self->ReadBody();
    };
    if (file_parser_)
      return http::async_read_some(stream_, buffer_, *file_parser_, std::move(some));
    http::async_read_some(stream_, buffer_, *string_parser_, std::move(some));
  }

  // A malformed request gets an answer before the connection closes.
  void Refuse(std::string_view text, int status) {
    spool_.reset();
    share_.reset();
    auto w = std::make_shared<HttpResponseWriter>();
    HttpError(*w, text, status);
    keep_alive_ = false;
    head_ = false;
    Send(w);
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      // Whatever arrived of a spooled body goes with the request.
      spool_.reset();
      share_.reset();
      const bool protocol_error =
          ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (!protocol_error) return Finish();
      if (ec == http::error::body_limit) return Refuse("413 Request Entity Too Large", 413);
      return Refuse("400 Bad Request", 400);
    }
    auto req = std::make_shared<HttpRequest>();
    http::request_header<> head;
    if (file_parser_) {
      auto msg = file_parser_->release();
      keep_alive_ = msg.keep_alive();
      head = std::move(msg.base());
      // The parser's descriptor closes with msg; the request reads through the spool's own.
      req->body_file = std::move(spool_);
    } else {
      auto msg = string_parser_->release();
      keep_alive_ = msg.keep_alive();
      head = std::move(msg.base());
      req->body = std::move(msg.body());
    }
    file_parser_.reset();
    string_parser_.reset();
    head_ = head.method() == http::verb::head;
    http11_ = head.version() >= 11;
    if (!FillHead(*req, head)) return Refuse("400 Bad Request", 400);
    req->headers = std::move(head);
    req->body_share = std::move(share_);
    // A stranger's reply takes its place in the reply budget before it is made, so that
    // strangers who never read cannot have replies made and held without bound. The operator's
    // own request (passing the guard: its token) is not a stranger's, so that strangers filling
    // the budget never shut the operator out.
    if (who_.stranger && !PassesGuard(*req)) {
      reply_share_ = state_->TakeReplyShare(who_.peer, state_->options.reply_reservation);
      if (!reply_share_) return Refuse("503 Service Unavailable: too many replies at once", 503);
    }
    // A request being served keeps its place until its reply ends. Strangers' requests kept so
    // without the token are at most as many as the reply budget has reservations for.
    KeepPlace();

    const auto count = state_->handlers;
    count->Enter();
    asio::post(HandlerPool(), [self = shared_from_this(), req, count]() mutable {
      auto w = std::make_shared<HttpResponseWriter>();
      runtime::GuardedCallWith([&] { self->state_->Serve(*w, *req); },
                               [&](const std::exception_ptr& e) {
                                 runtime::PanicHandlerWithDebugString(e, req->path);
                               });
      // The reply goes out first and this thread lets go of the session with it, so nothing
      // here outlives the count reaching zero.
      if (auto late = w->Deferred()) {
        // A deferred reply counts as a running handler until it is decided, so that a stop
        // waits for it (closing the connection decides it).
        count->Enter();
        asio::post(self->stream_.get_executor(), [s = self, late] { s->AwaitLate(late); });
        late->Attach([s = std::move(self), w = std::move(w), count,
                      path = req->path](HttpReplyFill fill) mutable {
          {
            const auto ex = s->stream_.get_executor();
            asio::post(ex, [s = std::move(s), w = std::move(w), fill = std::move(fill),
                            path = std::move(path)] { s->SendLate(w, fill, path); });
          }
          count->Leave();
        });
      } else {
        // The strand executor holds the strand too: it must be gone before the count drops.
        const auto ex = self->stream_.get_executor();
        asio::post(ex, [s = std::move(self), w = std::move(w)] { s->Send(w); });
      }
      req.reset();
      count->Leave();
    });
  }

  // A request whose head passes the guard (the operator's token) keeps its place from here
  // on, however slowly its body comes; others filling every place, local processes included,
  // cannot shut the operator out.
  void KeepPlaceIfGuarded() {
    if (kept_) return;
    const auto& h = header_parser_->get().base();
    HttpRequest head;
    if (!FillHead(head, h)) return;
    head.headers = h;
    if (PassesGuard(head)) KeepPlace();
  }
  void KeepPlace() {
    if (kept_) return;
    kept_ = true;
    state_->MarkKept(this, true);
  }

  // Whether the server's guard passes the request as it stands (its refusal is not sent).
  bool PassesGuard(const HttpRequest& req) const {
    const auto& guard = state_->options.guard;
    if (!guard || !*guard) return false;
    HttpResponseWriter unsent;
    bool passed = false;
    runtime::GuardedCallWith([&] { passed = (*guard)(unsent, req); },
                             [&](const std::exception_ptr& e) {
                               runtime::PanicHandlerWithDebugString(e, req.path);
                             });
    return passed;
  }

  // A deferred reply is awaited: the connection is watched meanwhile, so that a client that
  // leaves ends the wait at once instead of at its deadline.
  void AwaitLate(std::shared_ptr<HttpDeferredReply> late) {
    late_ = std::move(late);
    stream_.expires_never();
    if (late_->HasDeadline()) {
      late_timer_.expires_at(late_->Deadline());
      late_timer_.async_wait([late = late_](beast::error_code ec) {
        if (!ec) (void)late->Expire();
      });
    }
    WatchClient();
  }

  // Bytes that come while the reply is awaited are the client's next request, kept for it; a
  // client that sends that much without reading its reply is no longer watched.
  void WatchClient() {
    constexpr std::size_t kWatchedBytes = 64 * 1024;
    if (buffer_.size() >= kWatchedBytes) return;
    watch_ = Watch::kRead;
    stream_.async_read_some(
        buffer_.prepare(4096),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->OnWatch(ec, n); });
  }

  void OnWatch(beast::error_code ec, std::size_t n) {
    watch_ = Watch::kNone;
    if (n > 0) buffer_.commit(n);
    // Stopped for the reply, which waited for the read to end.
    if (late_reply_) return Send(std::exchange(late_reply_, nullptr));
    if (!ec && late_) return WatchClient();
    if (!ec) return;
    // An orderly end of the client's sending side may be a half-close after its request, with
    // the client still reading: the reply becomes the connection's last, and whether the client
    // is still there is asked by an interim reply.
    if (ec == asio::error::eof && late_ && state_->active.load()) {
      // Requests it sent before its end are answered after this one, as they would be behind
      // a reply not deferred; with none, nothing more can come.
      input_ended_ = true;
      if (buffer_.size() == 0) keep_alive_ = false;
      if (http11_) return Probe();
      // An HTTP/1.0 client takes no interim reply: its wait goes on, unwatched, to its end.
      return;
    }
    LeaveLate();
    Finish();
  }

  // A client that closed wholly answers any bytes with a reset, which ends the wait; one that
  // only half-closed reads the interim reply (every HTTP/1.1 client takes 1xx replies) and waits
  // on for the final one.
  void Probe() {
    static constexpr std::string_view kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";
    watch_ = Watch::kProbeWrite;
    // A client that stopped reading, with its earlier replies filling the connection, would
    // hold this write, and its wait behind it, for ever.
    stream_.expires_after(state_->options.write_timeout);
    asio::async_write(stream_, asio::buffer(kProcessing),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->OnProbeWritten(ec);
                      });
  }

  void OnProbeWritten(beast::error_code ec) {
    watch_ = Watch::kNone;
    if (ec) late_reply_.reset();  // nobody to read it
    stream_.expires_never();
    if (late_reply_) return Send(std::exchange(late_reply_, nullptr));
    if (ec || !late_) {
      LeaveLate();
      return Finish();
    }
    // Only an error on the socket (the reset) or the wait's cancel ends this; a half-closed
    // client's end of input is no error.
    watch_ = Watch::kProbeWait;
    stream_.socket().async_wait(
        tcp::socket::wait_error,
        [self = shared_from_this()](beast::error_code wait_ec) { self->OnProbeWait(wait_ec); });
  }

  void OnProbeWait(beast::error_code) {
    watch_ = Watch::kNone;
    if (late_reply_) return Send(std::exchange(late_reply_, nullptr));
    // The client reset the connection, or the server stops.
    LeaveLate();
    Finish();
  }

  // The client is gone or the server stops: the wait ends here, unless its reply was decided
  // already and is on its way to a connection that is gone.
  void LeaveLate() {
    late_timer_.cancel();
    if (auto late = std::exchange(late_, nullptr); late && late->Gone()) state_->handlers->Leave();
  }

  void SendLate(std::shared_ptr<HttpResponseWriter> w, const HttpReplyFill& fill,
                const std::string& path) {
    late_timer_.cancel();
    late_.reset();
    if (fill) {
      runtime::GuardedCallWith(
          [&] { fill(*w); },
          [&](const std::exception_ptr& e) { runtime::PanicHandlerWithDebugString(e, path); });
    }
    if (watch_ == Watch::kNone) return Send(std::move(w));
    // One operation at a time: the watch ends first, then its handler sends. An interim reply
    // being written is let finish, so that no reply is cut into.
    late_reply_ = std::move(w);
    if (watch_ == Watch::kProbeWrite) return;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void Send(std::shared_ptr<HttpResponseWriter> w) {
    reply_ = std::move(w);
    reply_->FilterBody();
    if (reply_share_) {
      std::uint64_t held = 0;
      for (const auto& p : reply_->Pieces()) {
        if (const auto* s = std::get_if<std::string>(&p)) held += s->size();
      }
      const std::uint64_t reserved = state_->options.reply_reservation;
      if (held > reserved) {
        auto more = state_->TakeReplyShare(who_.peer, held - reserved);
        if (!more) {
          reply_share_.reset();
          return Refuse("503 Service Unavailable: too many replies at once", 503);
        }
        reply_more_ = std::move(more);
      }
    }
    const int status = reply_->Status();
    auto& h = reply_->Header();
    const bool body_allowed = status >= 200 && status != 204 && status != 304;
    if (h.find(http::field::date) == h.end()) {
      h.set(http::field::date, HttpDate(static_cast<std::int64_t>(std::time(nullptr))));
    }
    if (body_allowed) {
      // The length is that of the body sent, whatever the handler set: one that disagrees
      // would leave bytes to be read as the next reply, or hold the client for bytes that
      // never come. A reply to HEAD sends no body and keeps the length it was given.
      if (h.find(http::field::transfer_encoding) == h.end() &&
          (!head_ || h.find(http::field::content_length) == h.end())) {
        h.set(http::field::content_length, std::to_string(reply_->BodySize()));
      }
      if (h.find(http::field::content_type) == h.end() && reply_->BodySize() > 0) {
        std::string head;
        for (const auto& p : reply_->Pieces()) {
          if (const auto* s = std::get_if<std::string>(&p)) head += s->substr(0, 512);
          if (head.size() >= 512 || !std::holds_alternative<std::string>(p)) break;
        }
        if (!head.empty()) h.set(http::field::content_type, DetectContentType(head));
      }
    }
    if (!keep_alive_) h.set(http::field::connection, "close");
    header_text_ = fmt::format("HTTP/1.1 {} {}\r\n", status, HttpStatusText(status));
    for (const auto& f : h) {
      header_text_.append(f.name_string().data(), f.name_string().size());
      header_text_ += ": ";
      // A value made from what a peer sent may hold a line end, which would end the field and
      // let the peer write fields or a body of its own into the reply: such bytes go escaped.
      for (const char c : std::string_view(f.value().data(), f.value().size())) {
        if (c == '\r' || c == '\n' || c == '\0') {
          header_text_ += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        } else {
          header_text_ += c;
        }
      }
      header_text_ += "\r\n";
    }
    header_text_ += "\r\n";
    piece_ = 0;
    piece_offset_ = 0;
    send_body_ = body_allowed && !head_;
    stream_.expires_after(state_->options.write_timeout);
    // The header goes out with the first part of the body: two small writes would meet the
    // peer's delayed acknowledgement.
    chunk_ = std::move(header_text_);
    if (!FillChunk()) return Finish();
    WriteChunk();
  }

  // Appends body bytes to chunk_ until it holds 64 KiB or the body is exhausted; false when a
  // file piece cannot be read (the file shrank: the reply cannot be completed).
  bool FillChunk() {
    constexpr std::size_t kChunk = 64 * 1024;
    while (send_body_ && piece_ < reply_->Pieces().size() && chunk_.size() < kChunk) {
      const auto& p = reply_->Pieces()[piece_];
      if (const auto* s = std::get_if<std::string>(&p)) {
        const std::size_t n = std::min(s->size() - piece_offset_, kChunk - chunk_.size());
        chunk_.append(*s, piece_offset_, n);
        piece_offset_ += n;
        if (piece_offset_ >= s->size()) {
          ++piece_;
          piece_offset_ = 0;
        }
        continue;
      }
      const auto& fr = std::get<HttpResponseWriter::FileRange>(p);
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(fr.length - piece_offset_, kChunk - chunk_.size()));
      const std::size_t old = chunk_.size();
      chunk_.resize(old + want);
      const ssize_t n = ::pread(fr.file->fd(), chunk_.data() + old, want,
                                static_cast<off_t>(fr.offset + piece_offset_));
      if (n <= 0) return false;
      chunk_.resize(old + static_cast<std::size_t>(n));
      piece_offset_ += static_cast<std::uint64_t>(n);
      if (piece_offset_ >= fr.length) {
        ++piece_;
        piece_offset_ = 0;
      }
    }
    return true;
  }

  void WriteChunk() {
    asio::async_write(stream_, asio::buffer(chunk_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->OnWrite(ec);
                      });
  }

  void OnWrite(beast::error_code ec) {
    if (ec) return Finish();
    chunk_.clear();
    if (!FillChunk()) return Finish();
    if (chunk_.empty()) return EndReply();
    WriteChunk();
  }

  void EndReply() {
    reply_.reset();
    reply_share_.reset();
    reply_more_.reset();
    if (keep_alive_ && state_->active.load()) return DoRead();
    Finish();
  }

  void Finish() {
    spool_.reset();
    share_.reset();
    reply_.reset();
    reply_share_.reset();
    reply_more_.reset();
    file_parser_.reset();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    std::lock_guard lk(state_->mu);
    state_->LeaveSessionPlace(this);
  }

  beast::tcp_stream stream_;
  asio::steady_timer late_timer_{stream_.get_executor()};  // the deferred reply's deadline
  std::shared_ptr<HttpDeferredReply> late_;                // the deferred reply awaited
  std::shared_ptr<HttpResponseWriter> late_reply_;         // written, waiting for the watch to end
  // What watches the client while a deferred reply is awaited: a read, the interim reply that
  // asks whether a half-closed client is still there, or the wait for its reset.
  enum class Watch : std::uint8_t { kNone, kRead, kProbeWrite, kProbeWait };
  Watch watch_ = Watch::kNone;
  std::shared_ptr<HttpServer::State> state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::string_body>> string_parser_;
  std::optional<http::request_parser<http::file_body>> file_parser_;
  std::shared_ptr<HttpBodyFile> spool_;  // the body file while file_parser_ fills it
  std::string remote_;
  HttpServer::State::PeerOf who_;      // the peer its caps count under
  std::shared_ptr<const void> share_;  // the body budget taken for the body being read
  // The reply budget taken for a stranger's reply: its reservation, and what its reply made
  // beyond it.
  std::shared_ptr<const void> reply_share_;
  std::shared_ptr<const void> reply_more_;
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kHeadReadSize = 4096;
  std::optional<Clock::time_point> phase_start_;  // none: waiting for a request's first byte
  Clock::time_point phase_end_;
  std::uint64_t phase_bytes_ = 0;
  bool first_ = true;
  bool kept_ = false;  // as its place is marked: kept until the reply ends
  char head_last_ = '\0';  // the last head byte parsed, for a fold that straddles two pieces
  bool keep_alive_ = true;
  bool input_ended_ = false;  // the client ended its sending side
  bool head_ = false;
  bool http11_ = true;  // the request's version takes interim replies
  bool send_body_ = true;
  std::shared_ptr<HttpResponseWriter> reply_;
  std::string header_text_;
  std::size_t piece_ = 0;
  std::uint64_t piece_offset_ = 0;
  std::string chunk_;
};

}  // namespace

void HttpServer::State::Accept() {
  acceptor.async_accept(
      asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
        if (!self->active.load()) return;
        if (!ec) {
          beast::error_code ignore;
          s.set_option(tcp::no_delay(true), ignore);
          // A fixed send buffer: a peer that does not read holds no more kernel memory than this.
          if (self->options.send_buffer_bytes > 0) {
            s.set_option(asio::socket_base::send_buffer_size(self->options.send_buffer_bytes),
                         ignore);
          }
          auto session = std::make_shared<Session>(std::move(s), self);
          bool full = false;
          std::vector<std::weak_ptr<Session>> evicted;
          {
            // Checked again under the lock so that a stop that already emptied the set is
            // not followed by a session it would never close.
            std::lock_guard lk(self->mu);
            if (!self->active.load()) return;
            full = !self->TakeSessionPlace(session.get(), session, session->Who(), evicted);
          }
          for (const auto& gone : evicted) {
            if (auto old = gone.lock()) old->Close();
          }
          if (full) {
            session->Reject();
          } else {
            session->Start();
          }
        }
        self->Accept();
      });
}

HttpServer::HttpServer(asio::io_context& io, HttpServerOptions options)
    : state_(std::make_shared<State>(io, std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

foundation::Status HttpServer::Start(std::string_view addr) {
  if (state_->active.load()) return foundation::Fail("连接已经打开！请勿重复启动");
  std::string host(addr);
  std::string port = "0";
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) host = state_->options.address;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  tcp::resolver resolver(state_->io);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return foundation::Fail("listen tcp " + std::string(addr) + ": " + ec.message());
  const auto ep = results.begin()->endpoint();
  state_->acceptor.open(ep.protocol(), ec);
  if (!ec) state_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state_->acceptor.bind(ep, ec);
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignore;
    state_->acceptor.close(ignore);
    return foundation::Fail("listen tcp " + std::string(addr) + ": " + ec.message());
  }
  state_->port = state_->acceptor.local_endpoint().port();
  state_->active = true;
  asio::dispatch(state_->acceptor.get_executor(), [s = state_] { s->Accept(); });
  return {};
}

void HttpServer::Stop() {
  if (!state_->active.exchange(false)) return;
  // Shared with the posted close: after a wait that timed out, the close may still run later.
  auto closed = std::make_shared<std::promise<void>>();
  asio::post(state_->acceptor.get_executor(), [s = state_, closed] {
    beast::error_code ec;
    s->acceptor.close(ec);
    closed->set_value();
  });
  if (state_->io.stopped()) {
    beast::error_code ec;
    state_->acceptor.close(ec);
  } else {
    closed->get_future().wait_for(std::chrono::seconds(5));
  }
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::unique_lock lk(state_->mu);
    for (const auto& [key, open] : state_->sessions) {
      if (auto s = open.session.lock()) sessions.push_back(std::move(s));
    }
  }
  for (auto& s : sessions) s->Close();
  const auto count = state_->handlers;
  std::unique_lock lk(count->mu);
  count->idle.wait_for(lk, std::chrono::seconds(30), [&] { return count->running == 0; });
}

bool HttpServer::Active() const { return state_->active.load(); }
std::uint16_t HttpServer::Port() const { return state_->port.load(); }

}  // namespace net
