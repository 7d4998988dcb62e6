/*
 * Reads parameters from an HTTP request's query string and JSON body, and writes text, HTML or
 * JSON replies. Decoding the body fills Req; the readers then combine it with the raw query, which
 * is parsed afresh at each lookup, so decoding must come first for body values to be found. Which
 * source wins depends on the reader: text asks the body first, numbers and times the query first.
 * Member replies that pass through Claim share one flag, so the first of them wins and later ones
 * return without writing. The free functions work on a bare writer or request and know nothing of
 * that flag.
 */
#include "net/http_rec.h"

#include <boost/beast/http/field.hpp>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "foundation/json_builder.h"
#include "foundation/text.h"
#include "runtime/logger.h"

namespace net {
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kJsonType = "application/json";

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" to a blank and "%41" to 4 * 16 + 1 = 65, "A". False means a broken escape, and out
// then holds just the part decoded so far.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: for "%4", i + 2 is 2 and the size is 2, so it is
      // refused before in[i + 2] is read past the end.
      if (i + 2 >= in.size()) return false;
      const int hi = HexVal(in[i + 1]);
      const int lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Does not test w; callers check for null first.
void WriteJsonOf(HttpResponseWriter* w, const SuperValue& v, bool escape) {
  w->Header().set(http::field::content_type, kJsonType);
  w->Write(v.AsJSONBytes(escape));
}

}  // namespace

// Pairs come back in query order, duplicates kept. "a=1&&b&c=x=y" gives a="1", b="" and c="x=y":
// empty parts are skipped and the first "=" splits. A part with a broken escape is dropped alone,
// the rest still count.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    const auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    std::string key, value;
    if (!Unescape(part.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !Unescape(part.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Either pointer may be null, as the methods test for it. Resp starts as an object so that key and
// value pairs can be put into it; Req stays unset until a body is decoded.
HttpRec::HttpRec(HttpResponseWriter* w, HttpRequest* r)
    : RespW(w), ReqR(r), Resp(foundation::NewSVObject()) {}

// The atomic exchange from 0 to 1 succeeds once, so of several threads replying at the same time a
// single one gets true. Nothing here sets the flag back.
bool HttpRec::Claim() {
  std::int32_t expected = 0;
  return RespFlag.compare_exchange_strong(expected, 1);
}

// The search for "json" is case-sensitive and matches anywhere in the type, so
// "application/problem+json" counts. Any other type, or no request, leaves Req an empty object.
foundation::Status HttpRec::CheckDecodeBody() {
  if (ReqR != nullptr && ReqR->Header("Content-Type").find("json") != std::string_view::npos) {
    (void)DecodeRequestBodyAsJSON();
  } else {
    Req = foundation::NewSVObject();
  }
  return {};
}

// The status reports a missing request, not a body that fails to parse.
foundation::Status HttpRec::DecodeRequestBodyAsJSON() {
  if (ReqR == nullptr) return foundation::Fail("http: no request");
  Req = foundation::NewSVObjectFromBufIfErrThenNew(ReqR->body);
  return {};
}

// Without the header the size of the body read stands in, and an empty body then gives -1 for
// unknown rather than 0.
std::int64_t HttpRec::GetContentLength() const {
  if (ReqR == nullptr) return -1;
  const std::string_view cl = ReqR->Header("Content-Length");
  if (cl.empty()) return ReqR->body.empty() ? -1 : static_cast<std::int64_t>(ReqR->body.size());
  return foundation::StrToInt64Def(cl, -1);
}

std::string HttpRec::ClientAddr() const { return ReqR ? GetHttpClientAddr(*ReqR) : std::string(); }

// For "a=1&b=2&a=3" fn gets a="1", then b="2"; a false from fn ends the walk.
void HttpRec::RangeURLParam(
    const std::function<bool(std::string_view, std::string_view)>& fn) const {
  if (ReqR == nullptr) return;
  // First value per name, each name once.
  std::vector<std::pair<std::string, std::string>> firsts;
  for (auto& [k, v] : ParseQuery(ReqR->raw_query)) {
    bool seen = false;
    for (const auto& f : firsts) seen = seen || f.first == k;
    if (!seen) firsts.emplace_back(k, v);
  }
  for (const auto& [k, v] : firsts) {
    if (!fn(k, v)) return;
  }
}

// The flag is the hook's own answer; with no hook set it is false with an empty value.
std::pair<bool, Var> HttpRec::ActionEx(int code, std::span<const Var> args) const {
  if (!OnActionEx) return {false, Var()};
  return OnActionEx(code, args);
}

std::pair<bool, Var> HttpRec::FindEx(int code, std::span<const Var> args) const {
  if (!OnFindEx) return {false, Var()};
  return OnFindEx(code, args);
}

// The first pair of that name decides: for "k=&k=5" the answer is absent, not "5". An empty value
// therefore counts as missing and lets callers fall back to the body or their default.
std::optional<std::string> HttpRec::QueryValue(std::string_view key) const {
  if (ReqR == nullptr) return std::nullopt;
  for (auto& [k, v] : ParseQuery(ReqR->raw_query)) {
    if (k == key) {
      if (v.empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// Body before query, the reverse of the number and time readers. With remove, the key is taken out
// of Req after its value was copied; the query is left alone, so a later call can still find the
// name there.
std::string HttpRec::QryAsStringEx(std::string_view key, std::string_view def, bool remove) {
  std::optional<std::string> found;
  if (Req) {
    Req.CheckExistsStrFunc(key, [&](const std::string& s) { found = s; });
    if (found && remove && Req.IsObject()) Req.RemoveKey(key);
  }
  if (found) return *found;
  if (auto q = QueryValue(key)) return *q;
  return std::string(def);
}

// A query value that is present but unusable gives def without a look at the body.
std::int32_t HttpRec::QryAsInt(std::string_view key, std::int32_t def) const {
  if (auto q = QueryValue(key)) {
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(q->c_str(), &end, 10);
    // The end test refuses trailing text such as "12x"; the limits refuse "3000000000", which fits
    // a long long but exceeds 2147483647.
    if (errno != 0 || end != q->c_str() + q->size() || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      return def;
    }
    return static_cast<std::int32_t>(v);
  }
  if (Req) return static_cast<std::int32_t>(Req.IntByPath(key, def));
  return def;
}

std::int64_t HttpRec::QryAsInt64(std::string_view key, std::int64_t def) const {
  if (auto q = QueryValue(key)) return foundation::StrToInt64Def(*q, def);
  if (Req) return Req.Int64ByPath(key, def);
  return def;
}

// Both sources are reduced to text and parsed alike. Trailing characters or a value out of range,
// such as "1e999", give def.
double HttpRec::QryAsFloat64(std::string_view key, double def) const {
  std::string text;
  if (auto q = QueryValue(key)) {
    text = *q;
  } else if (Req) {
    text = Req.StringByPath(key, "");
  } else {
    return def;
  }
  if (text.empty()) return def;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return def;
  return v;
}

// def also supplies the time zone in which a query text is read.
foundation::Time HttpRec::QryAsDateTime(std::string_view key, const foundation::Time& def) const {
  if (auto q = QueryValue(key)) return foundation::TryStrToTime(*q, def.Location(), def);
  if (Req) return Req.AsDateTime(key, def);
  return def;
}

// def applies to a missing or empty value; other text outside the list, "True" included, is false
// even when def is true.
bool HttpRec::QryAsBool(std::string_view key, bool def) {
  const std::string s = QryAsString(key, "");
  if (s.empty()) return def;
  return s == "true" || s == "TRUE" || s == "1" || s == "YES" || s == "yes" || s == "是";
}

// Sets no content type, so the caller chooses it beforehand.
void HttpRec::ResponseBuf(std::string_view bytes) {
  if (!Claim()) return;
  if (RespW == nullptr) return;
  RespW->Write(bytes);
  if (AfterResponse) AfterResponse();
}

// For callers that already hold the claim. AfterResponse runs here even when there is no writer.
void HttpRec::innerResponseAsJSON() {
  if (RespW != nullptr) WriteJsonOf(RespW, Resp, EncodeJSONEscape);
  if (AfterResponse) AfterResponse();
}

void HttpRec::ResponseAsJSON() {
  if (!Claim()) return;
  innerResponseAsJSON();
}

// A single argument is the whole reply: a SuperValue is encoded, while a string or byte block is
// sent unchanged and must already be JSON. Several arguments are keys and values added to what
// Resp already holds.
void HttpRec::ResponseJSONValuesV(std::span<const Var> args) {
  if (!Claim()) return;
  if (RespW == nullptr) return;
  if (args.size() == 1) {
    const Var& a = args[0];
    if (const auto* sv = a.If<SuperValue>()) {
      WriteJsonOf(RespW, *sv, EncodeJSONEscape);
    } else if (const auto* s = a.If<std::string>()) {
      RespW->Header().set(http::field::content_type, kJsonType);
      RespW->Write(*s);
    } else if (const auto* b = a.If<foundation::VarBytes>()) {
      RespW->Header().set(http::field::content_type, kJsonType);
      RespW->Write(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
    }
    return;
  }
  Resp.SetKeyValues(args);
  // ResponseAsJSON would try to claim again, fail and send nothing.
  innerResponseAsJSON();
}

void HttpRec::ResponseCodeAndMsg(int code, std::string_view msg) {
  if (RespW == nullptr) return;
  net::ResponseJSONValues(RespW, "code", code, "msg", std::string(msg));
}

void ResponseJSON2(HttpResponseWriter* w, const SuperValue& value) {
  if (w == nullptr) return;
  WriteJsonOf(w, value, true);
}

// pairs alternates names and values, as in "code", 0, "msg", "ok".
void ResponseJSONValuesW(HttpResponseWriter* w, std::span<const Var> pairs) {
  if (w == nullptr) return;
  foundation::JSONBuilder b;
  b.AddObject(pairs);
  w->Header().set(http::field::content_type, kJsonType);
  w->Write(b.String());
}

void ResponseBodyHtml(HttpResponseWriter* w, std::string_view text) {
  if (w == nullptr) return;
  w->Header().set(http::field::content_type, "text/html; charset=utf-8");
  w->Write(text);
}

void ResponseWarningList(HttpResponseWriter* w, const foundation::SyncCycleList<Var>& list,
                         std::string_view filter) {
  std::string body;
  list.RangeDesc([&](std::span<const Var> entry) {
    // An entry's first value alone is shown; entries whose text is empty are skipped.
    std::string text = entry.empty() ? std::string() : foundation::GetStrValue(entry[0], "");
    if (text.empty()) return true;
    // One entry a line, as a log line shows it. The filter sees only what is shown: one that
    // matched the hidden text would tell the masked secret a guess at a time.
    runtime::SealLogMessage(text);
    if (filter.empty() || text.find(filter) != std::string::npos) {
      body += text;
      body += '\n';
    }
    return true;
  });
  if (w == nullptr) return;
  // Entries are texts from peers and plug-ins: plain text, so nothing in them is markup.
  w->Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w->Write(body);
}

void ResponseCycleList(HttpResponseWriter* w, const foundation::SyncCycleList<Var>& list,
                       std::string_view filter) {
  ResponseWarningList(w, list, filter);
}

// With sep ": ", two Accept fields "a" and "b" come out as "Accept: [a b]" plus line_end. Names
// are compared by exact case, so spellings that differ in case form separate groups.
void GetRequestHeader(const HttpHeaders& headers, std::string_view sep, std::string_view line_end,
                      foundation::BytesBuilder& out) {
  // Values of one name joined as one bracketed list, names in first-seen order.
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const auto& f : headers) {
    const std::string name(f.name_string());
    auto it = std::find_if(grouped.begin(), grouped.end(),
                           [&](const auto& g) { return g.first == name; });
    if (it == grouped.end()) {
      grouped.push_back({name, {}});
      // push_back may move the elements and invalidates the old end iterator, so it is taken anew.
      it = std::prev(grouped.end());
    }
    it->second.emplace_back(f.value());
  }
  for (const auto& [name, values] : grouped) {
    out.AppendStr(name);
    out.AppendStr(sep);
    out.AppendStr("[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out.AppendStr(" ");
      out.AppendStr(values[i]);
    }
    out.AppendStr("]");
    out.AppendStr(line_end);
  }
}

// Browsers refuse the "*" origin for requests sent with credentials, so this suits calls without
// cookies. set replaces an earlier value, so calling twice adds no duplicates.
void AllowCrossAccessSet(HttpResponseWriter* w) {
  if (w == nullptr) return;
  w->Header().set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
  w->Header().set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE");
  w->Header().set("Access-Control-Allow-Origin", "*");
}

// Takes the first entry of X-Forwarded-For, "a" from "a, b", then X-Real-Ip, then the connection's
// own remote_addr. A blank first entry, as in ", b", moves on to X-Real-Ip rather than to "b".
std::string GetHttpClientAddr(const HttpRequest& r) {
  const std::string_view xff = r.Header("X-Forwarded-For");
  const std::string_view first = TrimSpace(xff.substr(0, xff.find(',')));
  if (!first.empty()) return std::string(first);
  const std::string_view real = TrimSpace(r.Header("X-Real-Ip"));
  if (!real.empty()) return std::string(real);
  return r.remote_addr;
}

}  // namespace net
