#include "net/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "net/http_server.h"

namespace net {
namespace {

using foundation::Error;
using foundation::Result;
using foundation::SuperValue;

constexpr std::string_view kStopped = "call stopped by its owner";

// libcurl and the dozens of libraries behind it are loaded on the first request, not by the
// loader at every start: most programs built on this library never make an HTTP call, and the
// command-line converter pays for each library mapped at start-up.
struct CurlApi {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  std::string load_error;  // empty when every entry point was found
};

template <typename Fn>
bool Bind(void* lib, const char* name, Fn& fn, std::string& error) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  if (fn == nullptr && error.empty()) error = foundation::Sprintf("libcurl lacks %s", name);
  return fn != nullptr;
}

CurlApi LoadCurl() {
  CurlApi api;
  // The handle stays open for the life of the process: handles made from it may outlive any
  // one caller, and curl's global state is never torn down.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    api.load_error = foundation::Sprintf("cannot load libcurl.so.4: %s", why ? why : "unknown");
    return api;
  }
  std::string& e = api.load_error;
  Bind(lib, "curl_global_init", api.global_init, e);
  Bind(lib, "curl_easy_init", api.easy_init, e);
  Bind(lib, "curl_easy_cleanup", api.easy_cleanup, e);
  Bind(lib, "curl_easy_setopt", api.easy_setopt, e);
  Bind(lib, "curl_easy_perform", api.easy_perform, e);
  Bind(lib, "curl_easy_getinfo", api.easy_getinfo, e);
  Bind(lib, "curl_easy_strerror", api.easy_strerror, e);
  Bind(lib, "curl_slist_append", api.slist_append, e);
  Bind(lib, "curl_slist_free_all", api.slist_free_all, e);
  // curl's global state is set up once for the process, before any thread makes a handle.
  if (e.empty()) api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

const CurlApi& Curl() {
  static const CurlApi kApi = LoadCurl();
  return kApi;
}

struct RawReply {
  long status = 0;
  std::string status_text;  // "503 Service Unavailable"
  std::string body;
  std::size_t max_body = 0;
  bool over_cap = false;
};

// Taking less than was handed over makes the transfer fail at once.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<RawReply*>(user);
  if (size * n > reply->max_body - reply->body.size()) {
    reply->over_cap = true;
    return 0;
  }
  reply->body.append(data, size * n);
  return size * n;
}

// Every status line (redirects and interim replies included) replaces the last one, so the
// text kept is the final reply's.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const auto sp = line.find(' ');
    auto* reply = static_cast<RawReply*>(user);
    reply->status_text =
        sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    reply->body.clear();
  }
  return size * n;
}

// Called about once a second while a transfer waits, more often while it moves; a non-zero
// answer ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { Curl().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};

// One request. post_body nullopt: GET.
Result<RawReply> Perform(const std::string& url, const std::optional<std::string_view>& post_body,
                         std::string_view content_type, const HttpCallOptions& options) {
  const CurlApi& api = Curl();
  if (!api.load_error.empty()) return foundation::Fail(api.load_error);
  std::unique_ptr<CURL, EasyDeleter> curl(api.easy_init());
  if (!curl) return foundation::Fail("curl_easy_init failed");
  RawReply reply;
  reply.max_body = options.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // A declared length over the cap is refused before any of the body is read.
  api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  if (options.stop.stop_possible()) {
    if (options.stop.stop_requested()) {
      return foundation::Fail(
          foundation::Sprintf("%s %q: %s", post_body ? "Post" : "Get", url, kStopped));
    }
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, &options.stop);
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (post_body) {
    const std::string ct = "Content-Type: " + std::string(content_type);
    curl_slist* list = api.slist_append(nullptr, ct.c_str());
    list = api.slist_append(list, "Expect:");  // no 100-continue round trip
    headers.reset(list);
    api.easy_setopt(c, CURLOPT_HTTPHEADER, list);
    api.easy_setopt(c, CURLOPT_POST, 1L);
    api.easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  const CURLcode rc = api.easy_perform(c);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : api.easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK) text = std::string(kStopped);
    if (reply.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
      text = foundation::Sprintf("reply body larger than %d bytes", options.max_body_bytes);
    }
    return foundation::Fail(
        foundation::Sprintf("%s %q: %s", post_body ? "Post" : "Get", url, text));
  }
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // A reply without a reason phrase (HTTP/2) gets the standard one.
  if (reply.status_text.find(' ') == std::string::npos) {
    reply.status_text =
        foundation::Sprintf("%d %s", reply.status, HttpStatusText(static_cast<int>(reply.status)));
  }
  return reply;
}

enum class CodeRule { kNone, kMsg, kMsgOrWhole };

JsonReply JsonCall(const std::string& url, const std::optional<std::string_view>& post_body,
                   const HttpCallOptions& options, CodeRule rule) {
  JsonReply out;
  auto raw = Perform(url, post_body, "application/json", options);
  if (!raw) {
    out.error = raw.error();
    return out;
  }
  if (raw->status == 404 || raw->status == 503) {
    out.error = Error{raw->status_text};
    return out;
  }
  auto parsed = foundation::NewSVFromBuf(raw->body);
  if (!parsed) {
    out.error = parsed.error();
    return out;
  }
  out.value = *parsed;
  if (rule == CodeRule::kNone || out.value.AsInt64("code", 0) != -1) return out;
  std::string msg = out.value.AsString("msg", "");
  if (rule == CodeRule::kMsgOrWhole && msg.empty()) {
    msg = foundation::Sprintf("提取不到错误信息:%s", out.value.ToString());
  }
  out.error = Error{std::move(msg)};
  return out;
}

}  // namespace

JsonReply GetUrlAsJSON(const std::string& url, const HttpCallOptions& options) {
  return JsonCall(url, std::nullopt, options, CodeRule::kMsg);
}

JsonReply PostJsonEx(const std::string& url, std::string_view json,
                     const HttpCallOptions& options) {
  return JsonCall(url, json, options, CodeRule::kMsgOrWhole);
}

JsonReply PostJsonEx2(const std::string& url, std::string_view json,
                      const HttpCallOptions& options) {
  return JsonCall(url, json, options, CodeRule::kNone);
}

Result<std::string> PostRawBuf(const std::string& url, std::string_view body,
                               std::string_view content_type, const HttpCallOptions& options) {
  auto raw = Perform(url, body, content_type, options);
  if (!raw) return foundation::Fail(raw.error());
  if (raw->status != 200) return foundation::Fail(raw->status_text);
  return std::move(raw->body);
}

namespace {

// The URL with all of its user part's password as "***", or the user part itself when it has
// no password (a token given as the user, "https://TOKEN@host/"): a password may hold "@" or
// blanks that no URL parser reads as the operator wrote them, so the user part ends at the last
// "@" before the path, and the password at the first ":" of the user part.
std::string WithPasswordMasked(std::string_view url) {
  const std::size_t sep = url.find("://");
  const std::size_t from = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", from), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  const std::size_t colon = url.substr(0, at).find(':', from);
  const std::size_t secret = colon == std::string_view::npos ? from : colon + 1;
  return std::string(url.substr(0, secret)) + "***" + std::string(url.substr(at));
}

}  // namespace

std::string ShownUrl(std::string_view whole) {
  const std::string masked = WithPasswordMasked(foundation::MaskFilledUrl(whole));
  const std::string_view url = masked;
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return foundation::MaskSecretValue(url);
  boost::urls::url u(*parsed);
  if (u.has_password()) u.set_password("***");
  auto params = u.params();
  for (auto it = params.begin(); it != params.end(); ++it) {
    const boost::urls::param p = *it;
    if (p.has_value && foundation::IsSecretName(p.key)) it = params.replace(it, {p.key, "***"});
  }
  // The rest of the generic rules (a fragment's members, query members split at ";" or named
  // as services name a credential in a URL, a connect string in the path) read the part after
  // the authority.
  const std::string shown(u.buffer());
  const char* begin = u.buffer().data();
  const std::size_t rest =
      u.has_authority() ? static_cast<std::size_t>(u.encoded_path().data() - begin) : 0;
  return foundation::MaskSecretTexts(shown.substr(0, rest)) +
         foundation::MaskSecretValue(std::string_view(shown).substr(rest));
}

}  // namespace net
