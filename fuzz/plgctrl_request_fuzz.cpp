// Arbitrary requests through the control service's routes, as a peer off the loopback interface
// would send them: path, query, Authorization header and JSON body all come from the input. No
// request may crash the service, and none may change what runs without the service's token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_server.h"
#include "net/serve_mux.h"
#include "plugin/plug_loader.h"

namespace {

// Long enough that the fuzzer cannot guess it: a guessed token would let it load plug-ins.
constexpr std::string_view kToken =
    "fz-7f3a9c1e5b2d4f6a8c0e2b4d6f8a1c3e5b7d9f0a2c4e6b8d0f1a3c5e7b9d2f4a";

bool Setup() {
  const std::string list = std::string(R"([{"id":"fz-ctrl","type":"net.http.plgctrl","conf":{"token":")") +
                           std::string(kToken) +
                           R"("}},{"id":"fz-hub","type":"core.subscriber","conf":{}},)"
                           R"({"id":"fz-cmd","type":"core.cmd","conf":{"input":{"id":"fz-hub"},"topic":"c"}}])";
  return plugin::ReloadPlugsJSONStr(list).count == 3;
}

std::string_view NextLine(std::string_view& in) {
  const auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = Setup();
  if (!ready) std::abort();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  net::HttpRequest req;
  req.method = "POST";
  req.path = "/" + std::string(NextLine(in));
  req.raw_query = std::string(NextLine(in));
  req.headers.set("Authorization", std::string(NextLine(in)));
  req.headers.set("Content-Type", "application/json");
  req.body = std::string(in);
  req.target = req.path + "?" + req.raw_query;
  req.remote_addr = "192.0.2.1:4000";
  net::HttpResponseWriter w;
  net::DefaultProjHttpServeMux().ServeHTTP(w, req);
  // Nothing but the three plug-ins above may ever live.
  if (plugin::PlugGroup().Count() > 3) std::abort();
  return 0;
}
