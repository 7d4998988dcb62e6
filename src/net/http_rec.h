#pragma once
// HttpRec: one record per HTTP request, with typed parameter getters over the URL query and
// the JSON body, and JSON replies written at most once (claimed by compare-and-swap). Every
// reply is sent with HTTP status 200; success and failure travel in the JSON's "code".
// A record is used by the task serving its request; only the claim is thread-safe.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/bytes.h"
#include "foundation/lists.h"
#include "foundation/super_value.h"
#include "foundation/time_text.h"
#include "net/http_server.h"

namespace net {

using foundation::SuperValue;
using foundation::Var;

class HttpRec {
 public:
  using ExFunc = std::function<std::pair<bool, Var>(int code, std::span<const Var> args)>;

  HttpRec() = default;
  HttpRec(HttpResponseWriter* w, HttpRequest* r);  // Resp starts as a fresh empty object
  HttpRec(const HttpRec&) = delete;
  HttpRec& operator=(const HttpRec&) = delete;

  std::atomic<std::int32_t> RespFlag{0};
  HttpResponseWriter* RespW = nullptr;  // absent: replies claim but write nothing
  HttpRequest* ReqR = nullptr;
  SuperValue Req;   // the decoded body; no value until decoded
  SuperValue Resp;  // what the JSON replies write
  bool EncodeJSONEscape = false;  // true: compact ASCII JSON; false: indented UTF-8 JSON
  std::any TagData;
  std::function<bool(int)> OnAction;
  std::function<bool()> BeforeResponse;
  std::function<void()> AfterResponse;
  ExFunc OnActionEx;
  ExFunc OnFindEx;

  // --- Body and request access ---
  // Decodes a JSON body when Content-Type contains "json", else Req becomes an empty object.
  // Never fails.
  foundation::Status CheckDecodeBody();
  foundation::Status DecodeRequestBodyAsJSON();
  std::int64_t GetContentLength() const;  // -1 when none declared
  std::string ClientAddr() const;
  // Every query parameter with a value: its name and first value, until fn returns false.
  void RangeURLParam(const std::function<bool(std::string_view, std::string_view)>& fn) const;
  std::pair<bool, Var> ActionEx(int code, std::span<const Var> args = {}) const;
  std::pair<bool, Var> FindEx(int code, std::span<const Var> args = {}) const;

  // --- Typed getters ---
  std::string QryAsStringEx(std::string_view key, std::string_view def, bool remove);
  std::string QryAsString(std::string_view key, std::string_view def) {
    return QryAsStringEx(key, def, false);
  }
  std::int32_t QryAsInt(std::string_view key, std::int32_t def) const;
  std::int64_t QryAsInt64(std::string_view key, std::int64_t def) const;
  double QryAsFloat64(std::string_view key, double def) const;
  foundation::Time QryAsDateTime(std::string_view key, const foundation::Time& def) const;
  bool QryAsBool(std::string_view key, bool def);

  // --- Replies ---
  void ResponseBuf(std::string_view bytes);
  void ResponseText(std::string_view text) { ResponseBuf(text); }
  void ResponseAsJSON();
  void CheckResponseAsJson() { ResponseAsJSON(); }
  // One argument: a SuperValue, a text or bytes written as JSON; none or pairs: set into Resp
  // and Resp written. An odd pair count raises Fault("kv Pairs 长度必须是双数").
  void ResponseJSONValuesV(std::span<const Var> args);
  template <class... Args>
  void ResponseJSONValues(const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ResponseJSONValuesV({});
    } else {
      const Var list[] = {Var(args)...};
      ResponseJSONValuesV(std::span<const Var>(list, sizeof...(Args)));
    }
  }
  template <class... Args>
  HttpRec& SetValues(const Args&... args) {
    Resp.SetKeyValues(args...);
    return *this;
  }
  // {"code":code,"msg":msg}; does not claim and calls no hook.
  void ResponseCodeAndMsg(int code, std::string_view msg);

  // The first value of key in the URL query, nullopt when missing or empty.
  std::optional<std::string> QueryValue(std::string_view key) const;

 private:
  bool Claim();
  void innerResponseAsJSON();
};

// Query text to (name, value) pairs in order, "+" as blank and %XX decoded; a pair with a
// bad escape is skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

// --- Free reply functions (write errors cannot happen on a buffered reply; kept for shape) ---
void ResponseJSON2(HttpResponseWriter* w, const SuperValue& value);
void ResponseJSONValuesW(HttpResponseWriter* w, std::span<const Var> pairs);
template <class... Args>
void ResponseJSONValues(HttpResponseWriter* w, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    ResponseJSONValuesW(w, {});
  } else {
    const Var list[] = {Var(args)...};
    ResponseJSONValuesW(w, std::span<const Var>(list, sizeof...(Args)));
  }
}
void ResponseBodyHtml(HttpResponseWriter* w, std::string_view text);
// Newest entry first; entries whose text is empty or lacks filter are left out. Sent as
// text/plain so that peer texts in the list cannot inject markup, each entry one line as a log
// line shows it (runtime::SealLogMessage).
void ResponseWarningList(HttpResponseWriter* w, const foundation::SyncCycleList<Var>& list,
                         std::string_view filter);
void ResponseCycleList(HttpResponseWriter* w, const foundation::SyncCycleList<Var>& list,
                       std::string_view filter);
// name + sep + "[v1 v2]" + line_end per header.
void GetRequestHeader(const HttpHeaders& headers, std::string_view sep, std::string_view line_end,
                      foundation::BytesBuilder& out);
void AllowCrossAccessSet(HttpResponseWriter* w);
std::string GetHttpClientAddr(const HttpRequest& r);

}  // namespace net
