#pragma once
// Blocking JSON calls to HTTP services: one request, the reply turned into a SuperValue or a
// byte block. Safe from many threads at once; each call blocks its caller until the reply is
// read, a time-out ends it or its stop token is requested. TLS certificates and host names are
// always verified.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "foundation/super_value.h"

namespace net {

// Ample for the JSON replies of the services these calls reach.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{4} << 20;

struct HttpCallOptions {
  // The whole call, connect included; a hung service fails the call after this.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A PEM file of extra trust anchors for https; empty: the system's store.
  std::string ca_file;
  // The most reply body a call takes in; a longer one fails the call as soon as it passes
  // this, so a broken or hostile service cannot fill the caller's memory.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Ends the call, within about a second, once stop is requested: an owner that goes does not
  // stay behind a service that never answers (nor keep the caller's thread) until the time-out.
  std::stop_token stop;
};

// The default options, ended by stop.
inline HttpCallOptions StoppedBy(std::stop_token stop) {
  HttpCallOptions o;
  o.stop = std::move(stop);
  return o;
}

// A parsed reply and the refusal it may carry: a JSON reply whose "code" is -1 comes back
// with its value and an error; transport, status and parse failures with no value.
struct JsonReply {
  foundation::SuperValue value;
  std::optional<foundation::Error> error;

  bool ok() const { return !error.has_value(); }
};

// GET; a "code" of -1 gives the member "msg" as the error text ("" when absent).
JsonReply GetUrlAsJSON(const std::string& url, const HttpCallOptions& options = {});
// POST of json as "application/json"; a "code" of -1 gives "msg", or when that is empty
// "提取不到错误信息:%s" with the reply's JSON text.
JsonReply PostJsonEx(const std::string& url, std::string_view json,
                     const HttpCallOptions& options = {});
// As PostJsonEx without looking at "code".
JsonReply PostJsonEx2(const std::string& url, std::string_view json,
                      const HttpCallOptions& options = {});
// POST of body with content_type; status 200 gives the whole reply body, any other status
// the status text ("201 Created") as the error.
[[nodiscard]] foundation::Result<std::string> PostRawBuf(const std::string& url,
                                                         std::string_view body,
                                                         std::string_view content_type,
                                                         const HttpCallOptions& options = {});

// A configured URL as pages and logs show it, read by the URL parser these calls dial with: the
// password of its user part, or the user part itself when it stands alone (a token given as
// the user), and the values of its secret query members (as foundation::MaskSecretValue reads
// them, the names services give a credential in a URL and members after ";" included) as
// "***"; scheme, user, host, port, path and every other name and value shown, registered
// secret texts masked wherever they stand. A text the parser refuses is masked as foundation::
// MaskSecretValue masks it.
std::string ShownUrl(std::string_view url);

}  // namespace net
