#include "net/serve_mux.h"

#include <mutex>

#include "runtime/fault.h"

namespace net {

ProjHttpServeMux::ProjHttpServeMux(std::string_view prefix) {
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  prefixPattern_ = std::string(prefix);
  isRootPattern_ = prefixPattern_.empty();
}

bool ProjHttpServeMux::RegisterHandler(const std::string& pattern, HttpHandler handler) {
  auto h = std::make_shared<const HttpHandler>(std::move(handler));
  auto [existing, loaded] = handleMap_.LoadOrStore(pattern, h);
  if (loaded) return false;
  if (!pattern.empty() && pattern.back() == '/') {
    std::unique_lock lk(mu_);
    auto pos = es_.begin();
    while (pos != es_.end() && pos->pattern.size() >= pattern.size()) ++pos;
    es_.insert(pos, muxEntry{h, pattern});
  }
  return true;
}

void ProjHttpServeMux::UnRegisterHandleFunc(const std::string& pattern) {
  if (!handleMap_.LoadAndDelete(pattern)) return;
  if (pattern.empty() || pattern.back() != '/') return;
  std::unique_lock lk(mu_);
  for (auto it = es_.begin(); it != es_.end(); ++it) {
    if (it->pattern == pattern) {
      es_.erase(it);
      break;
    }
  }
}

std::shared_ptr<const HttpHandler> ProjHttpServeMux::Match(const std::string& path,
                                                           std::string* pattern) const {
  if (auto h = handleMap_.Load(path)) {
    if (pattern) *pattern = path;
    return *h;
  }
  std::shared_lock lk(mu_);
  for (const auto& e : es_) {
    if (path.compare(0, e.pattern.size(), e.pattern) == 0) {
      if (pattern) *pattern = e.pattern;
      return e.h;
    }
  }
  return nullptr;
}

void ProjHttpServeMux::innerHttpHandleMap(HttpResponseWriter& w, HttpRequest& r) const {
  auto h = Match(r.path, nullptr);
  if (!h) return HttpNotFound(w);
  const std::string routed = r.path;
  runtime::GuardedCallWith([&] { (*h)(w, r); },
                           [&](const std::exception_ptr& e) {
                             runtime::PanicHandlerWithDebugString(e, routed);
                           });
}

void ProjHttpServeMux::ServeHTTP(HttpResponseWriter& w, HttpRequest& r) const {
  if (!isRootPattern_ && r.path.compare(0, prefixPattern_.size(), prefixPattern_) == 0) {
    r.path.erase(0, prefixPattern_.size());
  }
  innerHttpHandleMap(w, r);
}

std::shared_ptr<ProjHttpServeMux> NewProjHttpServeMux(std::string_view prefix) {
  auto mux = std::make_shared<ProjHttpServeMux>(prefix);
  const std::string mount = mux->isRootPattern() ? "/" : mux->prefixPattern() + "/";
  DefaultRouter().Handle(mount, [mux](HttpResponseWriter& w, HttpRequest& r) {
    mux->ServeHTTP(w, r);
  });
  return mux;
}

ProjHttpServeMux& DefaultProjHttpServeMux() {
  static const std::shared_ptr<ProjHttpServeMux> mux = NewProjHttpServeMux("/");
  return *mux;
}

}  // namespace net
