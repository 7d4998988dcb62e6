#pragma once
// ProjHttpServeMux: a router that handlers join and leave while servers run. It mounts
// itself once on the default router under its prefix and matches exact patterns first, then
// the longest registered prefix pattern (a pattern ending in "/"), equal lengths in
// registration order. A fault raised by a handler is caught and dumped; the request ends
// with what the handler had written. Safe for concurrent registration and serving.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/sync_map.h"
#include "net/http_server.h"

namespace net {

class ProjHttpServeMux {
 public:
  // Use NewProjHttpServeMux: a mux must be shared to be mounted.
  explicit ProjHttpServeMux(std::string_view prefix);

  // True when the pattern was added; an existing pattern keeps its handler.
  bool RegisterHandler(const std::string& pattern, HttpHandler handler);
  void UnRegisterHandleFunc(const std::string& pattern);

  // The handler for path and the pattern that matched; a null handler when none does.
  std::shared_ptr<const HttpHandler> Match(const std::string& path, std::string* pattern) const;

  // Serves a request as the mounted entry points do (prefix cut under a non-root prefix).
  void ServeHTTP(HttpResponseWriter& w, HttpRequest& r) const;

  const std::string& prefixPattern() const { return prefixPattern_; }
  bool isRootPattern() const { return isRootPattern_; }

 private:
  struct muxEntry {
    std::shared_ptr<const HttpHandler> h;
    std::string pattern;
  };
  void innerHttpHandleMap(HttpResponseWriter& w, HttpRequest& r) const;

  foundation::SyncMap<std::string, std::shared_ptr<const HttpHandler>> handleMap_;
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
