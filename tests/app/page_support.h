#pragma once
// Pages of the control service's routes, asked for as an operator on the host asks: through
// the project mux, as the server hands it a request, without a socket.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "net/http_server.h"
#include "net/serve_mux.h"
#include "plugin/plug_loader.h"

namespace test_support {

inline net::HttpRequest LoopbackGet(const std::string& target) {
  net::HttpRequest req;
  req.method = "GET";
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  req.raw_query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  req.remote_addr = "127.0.0.1:40000";
  req.headers.set("Host", "127.0.0.1:8080");
  req.host = "127.0.0.1:8080";
  return req;
}

// The body the mux serves for target, a late reply awaited.
inline std::string ServedPage(const std::string& target) {
  net::HttpRequest req = LoopbackGet(target);
  net::HttpResponseWriter w;
  net::DefaultProjHttpServeMux().ServeHTTP(w, req);
  if (w.Deferred()) w.Deferred()->Await();
  return w.BodyText();
}

// The control service (no address, no token: its routes only), loaded for one test and
// released when it ends, so that a later test, or the same one run again, loads its own and
// finds the routes served by it.
class ControlService {
 public:
  explicit ControlService(std::string id) : id_(std::move(id)) {
    EXPECT_EQ(
        plugin::ReloadPlugsJSONStr(R"([{"id":")" + id_ + R"(","type":"net.http.plgctrl"}])").count,
        1);
  }
  ~ControlService() {
    (void)plugin::ReloadPlugsJSONStr(R"([{"id":")" + id_ + R"(","type":"NONE"}])");
  }
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

 private:
  std::string id_;
};

}  // namespace test_support
