/*
 * Routes requests to handlers that can be added and removed while serving, and decides which
 * requests may change state. A server may first pass the head to AdmitHead, which finds the route,
 * sets the body limit and applies the guard; ServeHTTP later cuts the prefix, finds the route
 * again and repeats the guard before calling the handler. Without a guard of the request's own,
 * the peer address and the Host, Origin and Sec-Fetch-Site headers decide. Exact patterns sit in a
 * concurrent map, and those ending in a slash also in a sorted list under a shared mutex.
 */
#include "net/serve_mux.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>

#include "foundation/text.h"
#include "runtime/fault.h"

namespace net {

namespace {

constexpr std::string_view kLoopbackOnly =
    "forbidden: this request changes the running system and is accepted only from the "
    "loopback interface, naming a loopback host, and from no other site's page";

constexpr std::string_view kFormOnly =
    "unsupported media type: this route takes files as multipart/form-data only";

bool HasBody(const HttpRequest& head) {
  const std::string_view length = head.Header("Content-Length");
  // Any Transfer-Encoding counts as a body, since the length is then not known from the head.
  return !head.Header("Transfer-Encoding").empty() || (!length.empty() && length != "0");
}

bool IsFormUpload(const HttpRequest& head) {
  constexpr std::string_view kForm = "multipart/form-data";
  const std::string_view type = head.Header("Content-Type");
  if (type.size() < kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    // Only the leading media type is compared, without regard to case, so "Multipart/Form-Data;
    // boundary=x" passes. The cast is needed because tolower is undefined for negative char
    // values.
    if (std::tolower(static_cast<unsigned char>(type[i])) != kForm[i]) return false;
  }
  return true;
}

}  // namespace

bool EveryRequestChangesState(HttpRequest&) { return true; }

HttpRouteRules AlwaysChangesState(HttpBodySize body) { return {EveryRequestChangesState, body}; }

// The null function leaves changes_state empty, which both judging places test before calling it;
// such a route never reaches the guard.
HttpRouteRules ReadsOnly(HttpBodySize body) { return {nullptr, body}; }

namespace {

// A loopback address, IPv4 written as IPv6 ("::ffff:127.0.0.1") included.
bool IsLoopbackAddress(const boost::asio::ip::address& addr) {
  namespace ip = boost::asio::ip;
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  const auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  // For IPv6, is_loopback accepts ::1 alone, so a mapped address has to be unpacked and judged as
  // IPv4.
  return v6.is_v4_mapped() && ip::make_address_v4(ip::v4_mapped, v6).is_loopback();
}

}  // namespace

bool IsLoopbackPeer(std::string_view remote_addr) {
  namespace ip = boost::asio::ip;
  std::string host(remote_addr);
  boost::system::error_code ec;
  ip::address addr;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return false;
    const std::string_view after = std::string_view(host).substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    addr = ip::make_address(host.substr(1, close - 1), ec);
  } else {
    // A bare address first: an IPv6 text has several colons and no port.
    addr = ip::make_address(host, ec);
    if (ec) {
      const auto colon = host.rfind(':');
      if (colon == std::string::npos) return false;
      addr = ip::make_address_v4(host.substr(0, colon), ec);
    }
  }
  // Here ec belongs to whichever parse ran last, so a failed one never lets the
  // default-constructed address be judged.
  return !ec && IsLoopbackAddress(addr);
}

namespace {

std::optional<std::string_view> PortOf(std::string_view host);

// A Host value (host, optional port; IPv6 in brackets) that names this machine's loopback, and
// nothing after it but its port ("localhost:80@evil.example" names another host to a browser).
bool IsLoopbackHostName(std::string_view host) {
  // Must come first: the steps below cut the host off at the colon and would not notice a bad
  // remainder.
  if (!PortOf(host)) return false;
  std::string name;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    name = std::string(host.substr(1, close - 1));
  } else {
    const auto colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) {
      return false;  // an IPv6 address must be bracketed
    }
    name = std::string(host.substr(0, colon));
  }
  // A single trailing dot marks a fully qualified name, so "localhost." is the same host as
  // "localhost".
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (foundation::CompareIgnoreCase(name, "localhost") == 0) return true;
  boost::system::error_code ec;
  // Names are not resolved: anything but "localhost" must itself be an address literal, so an
  // empty Host or a foreign name fails here even if DNS would point it at 127.0.0.1.
  const auto addr = boost::asio::ip::make_address(name, ec);
  return !ec && IsLoopbackAddress(addr);
}

// The port a Host value or an origin's host part names ("" when it names none); nullopt when
// what follows the host is not a port.
std::optional<std::string_view> PortOf(std::string_view host) {
  std::size_t colon = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 == host.size()) return std::string_view{};
    if (host[close + 1] != ':') return std::nullopt;
    colon = close + 1;
  } else {
    colon = host.find(':');
    if (colon == std::string_view::npos) return std::string_view{};
  }
  const std::string_view port = host.substr(colon + 1);
  // A colon with nothing after it is an error, unlike a missing colon, which gives "". Only the
  // form is checked, up to five digits and not the numeric range.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return port;
}

// An Origin of a page served by this service itself: "http://" or "https://", a loopback host
// and the port the request's Host names (the scheme's own when either names none), and nothing
// else, no user part, path or blank; "null" is none.
bool IsOwnLoopbackOrigin(std::string_view origin, std::string_view host_header) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  const bool http = foundation::CompareIgnoreCase(scheme, "http") == 0;
  if (!http && foundation::CompareIgnoreCase(scheme, "https") != 0) return false;
  const std::string_view host = origin.substr(sep + 3);
  if (host.empty() || host.find_first_of("/?#@\\ \t") != std::string_view::npos) return false;
  if (!IsLoopbackHostName(host)) return false;
  const auto port = PortOf(host);
  const auto own = PortOf(host_header);
  // Tested before the comparison below, which dereferences both.
  if (!port || !own) return false;
  const std::string_view kDefault = http ? "80" : "443";
  return (port->empty() ? kDefault : *port) == (own->empty() ? std::string_view("80") : *own);
}

}  // namespace

bool IsOwnLoopbackRequest(const HttpRequest& r) {
  if (!IsLoopbackPeer(r.remote_addr)) return false;
  // Only one of each is judged below: a repeated one might be read otherwise by whoever reads
  // the other.
  for (const std::string_view name : {"Host", "Origin", "Sec-Fetch-Site"}) {
    if (r.headers.count(name) > 1) return false;
  }
  if (!IsLoopbackHostName(r.Header("Host"))) return false;
  // Presence is tested by count, so a request without an Origin passes this step, but one that
  // sends an empty Origin is refused.
  if (r.headers.count("Origin") > 0 && !IsOwnLoopbackOrigin(r.Header("Origin"), r.Header("Host"))) {
    return false;
  }
  if (r.headers.count("Sec-Fetch-Site") > 0) {
    const std::string_view site = r.Header("Sec-Fetch-Site");
    // The other values browsers send, "same-site" and "cross-site", are refused; "none" stands for
    // a navigation the user started, such as a typed address.
    if (foundation::CompareIgnoreCase(site, "same-origin") != 0 &&
        foundation::CompareIgnoreCase(site, "none") != 0) {
      return false;
    }
  }
  return true;
}

bool PassGuard(HttpResponseWriter& w, const HttpRequest& r) {
  // The request's own guard replaces the loopback test entirely, and its answer is final.
  if (r.guard) return (*r.guard)(w, r);
  if (IsOwnLoopbackRequest(r)) return true;
  HttpError(w, kLoopbackOnly, 403);
  return false;
}

ProjHttpServeMux::ProjHttpServeMux(std::string_view prefix) {
  // "/api/" and "/api" both become "/api", and "/" becomes the empty root prefix.
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  prefixPattern_ = std::string(prefix);
  isRootPattern_ = prefixPattern_.empty();
}

bool ProjHttpServeMux::RegisterHandler(const std::string& pattern, HttpHandler handler,
                                       HttpRouteRules rules) {
  // The route is immutable and shared, so a request that has already found it can finish after the
  // pattern is unregistered.
  auto h = std::make_shared<const Route>(Route{std::move(handler), std::move(rules)});
  // One atomic step decides between concurrent registrations of the same pattern; the loser
  // returns without touching the list.
  auto [existing, loaded] = handleMap_.LoadOrStore(pattern, h);
  if (loaded) return false;
  if (!pattern.empty() && pattern.back() == '/') {
    std::unique_lock lk(mu_);
    auto pos = es_.begin();
    while (pos != es_.end() && pos->pattern.size() >= pattern.size()) ++pos;
    // Inserted after every entry of equal or greater length, which keeps the list longest first
    // and equal lengths in registration order. MatchRoute relies on this to stop at its first hit.
    es_.insert(pos, muxEntry{h, pattern});
  }
  return true;
}

void ProjHttpServeMux::UnRegisterHandleFunc(const std::string& pattern) {
  if (!handleMap_.LoadAndDelete(pattern)) return;
  // Patterns without a final slash were never put into the list.
  if (pattern.empty() || pattern.back() != '/') return;
  std::unique_lock lk(mu_);
  for (auto it = es_.begin(); it != es_.end(); ++it) {
    if (it->pattern == pattern) {
      es_.erase(it);
      break;
    }
  }
}

std::shared_ptr<const ProjHttpServeMux::Route> ProjHttpServeMux::MatchRoute(
    const std::string& path, std::string* pattern) const {
  if (auto h = handleMap_.Load(path)) {
    if (pattern) *pattern = path;
    return *h;
  }
  std::shared_lock lk(mu_);
  for (const auto& e : es_) {
    // With "/api/v1/" and "/api/" registered, "/api/v1/x" meets the longer one first. "/api"
    // matches neither, being shorter than both. When nothing matches, *pattern is left as it was.
    if (path.compare(0, e.pattern.size(), e.pattern) == 0) {
      if (pattern) *pattern = e.pattern;
      return e.h;
    }
  }
  return nullptr;
}

std::shared_ptr<const HttpHandler> ProjHttpServeMux::Match(const std::string& path,
                                                           std::string* pattern) const {
  auto route = MatchRoute(path, pattern);
  if (!route) return nullptr;
  // The aliasing constructor points at the handler but shares ownership of the whole Route, so the
  // result stays valid after unregistration.
  return std::shared_ptr<const HttpHandler>(route, &route->handler);
}

std::string ProjHttpServeMux::Routed(std::string_view path) const {
  // Under the prefix "/api", "/api/x" becomes "/x", so patterns are registered without the prefix.
  // A path that does not start with it is passed on unchanged.
  if (!isRootPattern_ && path.compare(0, prefixPattern_.size(), prefixPattern_) == 0) {
    path.remove_prefix(prefixPattern_.size());
  }
  return std::string(path);
}

bool ProjHttpServeMux::AdmitHead(HttpResponseWriter& w, const HttpRequest& head,
                                 std::uint64_t small_limit, std::uint64_t& body_limit) const {
  // The router sends an unclean path elsewhere; the clean one is the route it may reach.
  HttpRequest routed = head;
  // The path is cleaned before the prefix is cut, and changes_state then sees it in the form that
  // ServeHTTP gives the handler.
  routed.path = Routed(CleanUrlPath(head.path));
  const auto route = MatchRoute(routed.path, nullptr);
  // A path no route takes is answered 404 whatever it brings: its body is never read.
  const HttpRouteRules rules = route ? route->rules : HttpRouteRules{nullptr, HttpBodySize::kNone};
  switch (rules.body) {
    // Taking the minimum means that a small route can lower the server's limit but never raise it.
    case HttpBodySize::kSmall: body_limit = std::min(body_limit, small_limit); break;
    case HttpBodySize::kNone: body_limit = 0; break;
    case HttpBodySize::kLarge: break;
    case HttpBodySize::kForm:
      break;
  }
  if (rules.changes_state && rules.changes_state(routed) && !PassGuard(w, routed)) return false;
  // Judged after the guard, so that a stranger learns nothing of what a route takes.
  if (rules.body == HttpBodySize::kForm && HasBody(head) && !IsFormUpload(head)) {
    // Reached only by requests that bring a body, so a plain GET on a form route is still
    // admitted.
    HttpError(w, kFormOnly, 415);
    return false;
  }
  return true;
}

void ProjHttpServeMux::innerHttpHandleMap(HttpResponseWriter& w, HttpRequest& r) const {
  // This local pointer keeps the handler alive for the whole call, even if it unregisters its own
  // pattern.
  auto route = MatchRoute(r.path, nullptr);
  if (!route) return HttpNotFound(w);
  // Copied because the handler receives a mutable request, and the fault report must name the path
  // that was routed.
  const std::string routed = r.path;
  runtime::GuardedCallWith(
      [&] {
        const auto& changes = route->rules.changes_state;
        // Runs inside the guarded call, so a fault in the rule or the guard is caught as well, and
        // the handler is then not reached. For servers that do not judge heads this is the only
        // check.
        if (changes && changes(r) && !PassGuard(w, r)) return;
        route->handler(w, r);
      },
      [&](const std::exception_ptr& e) { runtime::PanicHandlerWithDebugString(e, routed); });
}

void ProjHttpServeMux::ServeHTTP(HttpResponseWriter& w, HttpRequest& r) const {
  r.path = Routed(r.path);
  innerHttpHandleMap(w, r);
}

std::shared_ptr<ProjHttpServeMux> NewProjHttpServeMux(std::string_view prefix) {
  auto mux = std::make_shared<ProjHttpServeMux>(prefix);
  // The prefix "/api" is mounted at "/api/", the root at "/".
  const std::string mount = mux->isRootPattern() ? "/" : mux->prefixPattern() + "/";
  // The closure owns a share of the mux, so it outlives the caller's pointer for as long as the
  // router keeps the handler.
  DefaultRouter().Handle(mount, [mux](HttpResponseWriter& w, HttpRequest& r) {
    mux->ServeHTTP(w, r);
  });
  return mux;
}

ProjHttpServeMux& DefaultProjHttpServeMux() {
  // The static is initialized once even under concurrent first calls, so the root is mounted a
  // single time; until that first call this mux is not on the default router.
  static const std::shared_ptr<ProjHttpServeMux> mux = NewProjHttpServeMux("/");
  return *mux;
}

}  // namespace net
