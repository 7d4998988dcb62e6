#pragma once
// ProjHttpServeMux: a router that handlers join and leave while servers run. It mounts
// itself once on the default router under its prefix and matches exact patterns first, then
// the longest registered prefix pattern (a pattern ending in "/"), equal lengths in
// registration order. A fault raised by a handler is caught and dumped; the request ends
// with what the handler had written. Safe for concurrent registration and serving.
//
// Each route says which of its requests change files, plug-ins or running state and how much
// body it reads. A state-changing request passes the serving server's guard (the request's
// `guard`; without one only loopback peers pass), once from its line and headers before any
// body is read (AdmitHead, for servers that judge heads) and again, body in hand, before the
// handler runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sync_map.h"
#include "net/http_server.h"

namespace net {

// How much request body a route reads.
enum class HttpBodySize : std::uint8_t {
  kSmall,  // up to the serving server's small cap (commands, queries)
  kNone,   // none: a request that brings a body is answered 413
  kLarge,  // up to the server's own cap
  kForm,   // as kLarge, and only as multipart/form-data (file uploads): others get 415
};

// Whether a request changes state, for a route that has not said: every request does.
bool EveryRequestChangesState(HttpRequest&);

struct HttpRouteRules {
  // Whether a request changes files, plug-ins or running state. Called with the head alone
  // (empty body, on an I/O thread: it must not block) and again with the whole request; it
  // reads the request, never changes it. Empty: no request does. Rules left as made guard
  // every request, so a route whose rules nobody wrote is refused to strangers, not open.
  std::function<bool(HttpRequest&)> changes_state = EveryRequestChangesState;
  HttpBodySize body = HttpBodySize::kSmall;
};

// Rules for a route every request of which changes state.
HttpRouteRules AlwaysChangesState(HttpBodySize body = HttpBodySize::kSmall);
// Rules for a route none of whose requests changes anything (pages, files).
HttpRouteRules ReadsOnly(HttpBodySize body = HttpBodySize::kSmall);

// Whether a peer address ("ip:port", "[v6]:port" or a bare address) is on the loopback
// interface (127.0.0.0/8, ::1, and 127.x mapped into IPv6). The address is parsed, never
// matched as text.
bool IsLoopbackPeer(std::string_view remote_addr);

// Whether a request from a loopback peer is the host's own and not a web page's that borrows
// the host's browser: its Host header names a loopback address or "localhost" (a page on a
// rebound name sends that name), any Origin is such a host, and a browser's Sec-Fetch-Site,
// when sent, says "same-origin" or "none" (a page's plain cross-site GET sends no Origin).
bool IsOwnLoopbackRequest(const HttpRequest& r);

// The guard's verdict on a state-changing request: the request's own guard when the server
// gave it one, else loopback peers making their own requests only (IsOwnLoopbackRequest). A
// refusal is written to w.
bool PassGuard(HttpResponseWriter& w, const HttpRequest& r);

class ProjHttpServeMux {
 public:
  // Use NewProjHttpServeMux: a mux must be shared to be mounted.
  explicit ProjHttpServeMux(std::string_view prefix);

  // True when the pattern was added; an existing pattern keeps its handler and rules. Without
  // rules every request of the route passes the guard.
  bool RegisterHandler(const std::string& pattern, HttpHandler handler, HttpRouteRules rules = {});
  void UnRegisterHandleFunc(const std::string& pattern);

  // The handler for path and the pattern that matched; a null handler when none does.
  std::shared_ptr<const HttpHandler> Match(const std::string& path, std::string* pattern) const;

  // Judges a request from its line and headers before its body is read: false when it is
  // refused (written to w); else body_limit becomes what its route reads (small_limit for
  // kSmall, 0 for kNone and for a path no route takes, unchanged for kLarge and kForm). Fit
  // for HttpServerOptions::admit_head.
  bool AdmitHead(HttpResponseWriter& w, const HttpRequest& head, std::uint64_t small_limit,
                 std::uint64_t& body_limit) const;

  // Serves a request as the mounted entry points do (prefix cut under a non-root prefix).
  void ServeHTTP(HttpResponseWriter& w, HttpRequest& r) const;

  const std::string& prefixPattern() const { return prefixPattern_; }
  bool isRootPattern() const { return isRootPattern_; }

 private:
  struct Route {
    HttpHandler handler;
    HttpRouteRules rules;
  };
  struct muxEntry {
    std::shared_ptr<const Route> h;
    std::string pattern;
  };
  std::shared_ptr<const Route> MatchRoute(const std::string& path, std::string* pattern) const;
  std::string Routed(std::string_view path) const;
  void innerHttpHandleMap(HttpResponseWriter& w, HttpRequest& r) const;

  foundation::SyncMap<std::string, std::shared_ptr<const Route>> handleMap_;
  std::string prefixPattern_;
  bool isRootPattern_ = false;
  mutable std::shared_mutex mu_;
  std::vector<muxEntry> es_;  // prefix patterns, longest first
};

// Makes a mux and mounts it on DefaultRouter() at "/" (root) or at prefix + "/".
std::shared_ptr<ProjHttpServeMux> NewProjHttpServeMux(std::string_view prefix);

// The process-wide root mux, made on first use by whichever user comes first.
ProjHttpServeMux& DefaultProjHttpServeMux();

}  // namespace net
