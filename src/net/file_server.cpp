/*
 * Answers HTTP requests from a folder on disk: files whole or in byte ranges, folders through
 * their index.html or a generated HTML or JSON listing. FileHandler::ServeHTTP checks the path,
 * asks the accept hook and hands the cleaned name to ServeFileEx, which opens it below the root
 * and settles redirects. Later steps work on the opened descriptor kept in Node rather than on the
 * name. ServeContent settles preconditions, content type and ranges in that order, since the
 * headers must be complete before WriteHeader. Failed opens travel as errno values and become
 * status codes in ErrorFromErrno.
 */
#include "net/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "foundation/files.h"
#include "foundation/output_guard.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "net/content_type.h"
#include "runtime/logger.h"

namespace net {
namespace {

namespace http = boost::beast::http;

// What a name of the served folder resolved to.
struct Node {
  std::shared_ptr<HttpFile> file;
  std::string name;  // base name
  bool is_dir = false;
  // Taken once at opening; ranges, Content-Length and the amount sent are all worked out from this
  // value.
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds
};

struct OpenError {
  int err;  // errno
};

// Opens a cleaned slash name ("/a/b") inside root, a component at a time from the root down:
// a link is followed while it stays inside, one leading out (or written as an absolute path)
// is refused as a permission failure, and a folder swapped for a link after any check made
// before is not followed out either.
std::variant<Node, OpenError> OpenInRoot(const std::string& root, const std::string& name) {
  // An upload's temporary file (one being written, or left by a writer that died) is no file
  // of the folder: not served, as it is not listed.
  for (std::size_t at = 0; at < name.size();) {
    // find gives npos for the last component, which min turns into the end of the name. Each
    // component is tested, so a temporary name used as a folder is refused as well.
    const std::size_t end = std::min(name.find('/', at), name.size());
    if (foundation::IsPartialName(std::string_view(name).substr(at, end - at))) {
      return OpenError{ENOENT};
    }
    at = end + 1;
  }
  // Never blocks: a FIFO (or a device) opened for reading would hold the request, and with a
  // few more the server's threads, until someone writes into it.
  const foundation::FdOpen opened = foundation::OpenBeneath(root, name, O_RDONLY | O_NONBLOCK);
  // EXDEV stands for a name leading out of the root. As EACCES it is answered with 403 instead of
  // the 500 that ErrorFromErrno gives for an errno it does not list.
  if (opened.fd < 0) return OpenError{opened.err == EXDEV ? EACCES : opened.err};
  const int fd = opened.fd;
  // The descriptor is handed over before the checks below, which is why their early returns have
  // no close of their own.
  auto file = std::make_shared<HttpFile>(fd);
  // Asking the descriptor and not the name makes type, size and time those of the file that will
  // be sent, even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OpenError{errno};
  // Only files and folders are served; a pipe, socket or device is not content.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return OpenError{EACCES};
  Node n;
  n.file = std::move(file);
  const auto slash = name.find_last_of('/');
  n.name = slash == std::string::npos ? name : name.substr(slash + 1);
  // The root "/" has nothing after its slash, so it gets the slash itself as its name.
  if (n.name.empty()) n.name = "/";
  n.is_dir = S_ISDIR(st.st_mode);
  n.size = static_cast<std::int64_t>(st.st_size);
  n.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return n;
}

void ErrorFromErrno(HttpResponseWriter& w, int err) {
  // A name longer than the system takes, or one running through a loop of links, names
  // nothing that is served.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    return HttpError(w, "404 page not found", 404);
  }
  if (err == EACCES || err == EPERM) return HttpError(w, "403 Forbidden", 403);
  HttpError(w, "500 Internal Server Error", 500);
}

void LocalRedirect(HttpResponseWriter& w, const HttpRequest& r, std::string new_path) {
  // The target is relative to the request's URL and keeps the query: "/a/docs?x=1" with "docs/"
  // sends "docs/?x=1", which a client resolves to "/a/docs/?x=1".
  if (!r.raw_query.empty()) new_path += "?" + r.raw_query;
  w.Header().set(http::field::location, new_path);
  w.WriteHeader(301);
}

// Trailing slashes do not count: "/a/b/" gives "b". A lone "/" stays "/", and empty text stays
// empty.
std::string_view BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.find_last_of('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return p;
}

// 0 stands for "time unknown": no Last-Modified is sent, and the date conditions are not applied.
// If-Range with a date then fails.
bool IsZeroTime(std::int64_t mtime) { return mtime == 0; }

// Conditional-request outcomes.
enum class Cond { kNone, kTrue, kFalse };

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One entity tag at the front of s (W/"x" or "x"); empty when s starts with none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = Trim(s);
  // start is the position of the opening quote. It is 2 only when two characters were found there,
  // so the subtraction in the next line cannot wrap.
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    // The tag keeps its W/ mark and its quotes, as the match functions need both. W/"a", "b" gives
    // W/"a" and leaves the rest from the comma on.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

bool ETagStrongMatch(std::string_view a, std::string_view b) {
  // Both sides must be equal and strong. Testing a alone is enough, because a weak tag starts with
  // W and b is the same text.
  return a == b && !a.empty() && a[0] == '"';
}
bool ETagWeakMatch(std::string_view a, std::string_view b) {
  // The W/ mark is dropped on both sides, so W/"x" and "x" count as the same.
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// The view points into the header's own storage. Copy it before that field is changed or erased.
std::string_view HeaderOf(const HttpHeaders& h, std::string_view name) {
  auto it = h.find(boost::beast::string_view(name.data(), name.size()));
  if (it == h.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// Walks a comma-separated entity-tag list: on_star for "*", on_match when match(tag, own)
// holds for a tag; otherwise the list's end (or an unreadable tag) gives on_miss.
template <class Match>
Cond ScanETagList(std::string_view buf, std::string_view own, Cond on_star, Cond on_match,
                  Cond on_miss, Match match) {
  while (true) {
    buf = Trim(buf);
    if (buf.empty()) break;
    // Skipping commas one by one lets empty list elements pass. Each turn removes a comma or a tag
    // or leaves the loop, so the walk ends.
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return on_star;
    auto [etag, remain] = ScanETag(buf);
    if (etag.empty()) break;
    if (match(etag, own)) return on_match;
    buf = remain;
  }
  return on_miss;
}

// In these checks kNone means the header is absent or cannot be applied, kTrue that the request
// may go on, and kFalse that the condition failed. The own tag is read from the reply's headers,
// so it has to be set before the file is served; without one, only "*" can succeed here.
Cond CheckIfMatch(HttpResponseWriter& w, const HttpRequest& r) {
  const std::string_view buf = r.Header("If-Match");
  if (buf.empty()) return Cond::kNone;
  return ScanETagList(buf, HeaderOf(w.Header(), "Etag"), Cond::kTrue, Cond::kTrue, Cond::kFalse,
                      ETagStrongMatch);
}

Cond CheckIfNoneMatch(HttpResponseWriter& w, const HttpRequest& r) {
  const std::string_view buf = r.Header("If-None-Match");
  if (buf.empty()) return Cond::kNone;
  // The outcomes are the reverse of If-Match: finding the tag means the client already has this
  // content, so the condition fails.
  return ScanETagList(buf, HeaderOf(w.Header(), "Etag"), Cond::kFalse, Cond::kFalse, Cond::kTrue,
                      ETagWeakMatch);
}

Cond CheckIfUnmodifiedSince(const HttpRequest& r, std::int64_t mtime) {
  const std::string_view ius = r.Header("If-Unmodified-Since");
  if (ius.empty() || IsZeroTime(mtime)) return Cond::kNone;
  auto t = ParseHttpDate(ius);
  if (!t) return Cond::kNone;
  // HTTP dates carry whole seconds, as mtime does here, so an equal time counts as unchanged. A
  // date that cannot be parsed is treated as if the header were missing.
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const HttpRequest& r, std::int64_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string_view ims = r.Header("If-Modified-Since");
  if (ims.empty() || IsZeroTime(mtime)) return Cond::kNone;
  auto t = ParseHttpDate(ims);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// Decides whether a Range may be honoured for the copy the client holds. A tag must match
// strongly, since parts of two versions must not be joined, and a date must equal mtime exactly,
// not merely be later. A value that is neither gives kFalse, which leads to the whole content.
Cond CheckIfRange(HttpResponseWriter& w, const HttpRequest& r, std::int64_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string_view ir = r.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [etag, remain] = ScanETag(ir);
  if (!etag.empty()) {
    return ETagStrongMatch(etag, HeaderOf(w.Header(), "Etag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (IsZeroTime(mtime)) return Cond::kFalse;
  auto t = ParseHttpDate(ir);
  if (!t) return Cond::kFalse;
  return *t == mtime ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(HttpResponseWriter& w) {
  auto& h = w.Header();
  // A 304 has no body, so the fields describing one go. With an Etag present the weaker
  // Last-Modified is dropped too. All of this must happen before WriteHeader.
  h.erase(http::field::content_type);
  h.erase(http::field::content_length);
  if (!HeaderOf(h, "Etag").empty()) h.erase(http::field::last_modified);
  w.WriteHeader(304);
}

// Evaluates the preconditions; true when the reply is complete. range is the Range header
// to honour (empty when none or when If-Range failed).
bool CheckPreconditions(HttpResponseWriter& w, const HttpRequest& r, std::int64_t mtime,
                        std::string& range) {
  Cond ch = CheckIfMatch(w, r);
  // The date is consulted only when If-Match is absent; a matching tag outranks an older date.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, mtime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w, r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (CheckIfModifiedSince(r, mtime) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    // The tag differs, so the client's copy is outdated. If-Modified-Since is deliberately not
    // consulted, as its date could still look unchanged.
    case Cond::kTrue:
      break;
  }
  range = std::string(r.Header("Range"));
  // A failed If-Range is no error: without the range the client gets the full current content with
  // status 200.
  if (!range.empty() && CheckIfRange(w, r, mtime) == Cond::kFalse) range.clear();
  return false;
}

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  // The last position is inclusive: start 0 and length 500 of 1000 give "bytes 0-499/1000". length
  // must be at least 1, which ParseRange ensures for the ranges it stores.
  std::string ContentRange(std::int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

bool ParseInt64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return false;
  }
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    // Tests before multiplying, so v never overflows. With v = 922337203685477580 a next digit 7
    // still fits and gives INT64_MAX, while 8 is refused. On failure out is left untouched.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

// Turns a Range header into positions clipped to size. For size 1000, "bytes=0-499,-200" gives
// start 0 length 500 and start 800 length 200. kNone with no ranges means the whole content is
// sent, as for a missing header. One malformed element makes the whole header kInvalid, whatever
// was parsed before it.
RangeError ParseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& ranges) {
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kUnit = "bytes=";
  if (s.substr(0, kUnit.size()) != kUnit) return RangeError::kInvalid;
  s.remove_prefix(kUnit.size());
  bool no_overlap = false;
  while (true) {
    const auto comma = s.find(',');
    std::string_view ra = Trim(s.substr(0, comma));
    if (!ra.empty()) {
      const auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      const std::string_view start = Trim(ra.substr(0, dash));
      const std::string_view end = Trim(ra.substr(dash + 1));
      ByteRange r;
      bool overlaps = true;
      if (start.empty()) {
        // "-n": the last n bytes, the whole content when n exceeds it. The last 0 bytes (or
        // any suffix of empty content) select nothing, so they overlap nothing.
        std::int64_t n = 0;
        if (end.empty() || end[0] == '-' || !ParseInt64(end, n) || n < 0) {
          return RangeError::kInvalid;
        }
        // "-5000" of 1000 bytes becomes the last 1000, so start is 0 and never negative.
        if (n > size) n = size;
        if (n == 0) {
          no_overlap = true;
          overlaps = false;
        }
        r.start = size - n;
        r.length = size - r.start;
      } else {
        std::int64_t i = 0;
        if (!ParseInt64(start, i) || i < 0) return RangeError::kInvalid;
        // The last valid position is size - 1, so a start equal to size already selects nothing.
        if (i >= size) {
          no_overlap = true;
          overlaps = false;
        } else {
          r.start = i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            std::int64_t e = 0;
            if (!ParseInt64(end, e) || r.start > e) return RangeError::kInvalid;
            // An end past the content is clipped, not refused: "900-5000" of 1000 bytes ends at
            // 999 and has length 100.
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
        }
      }
      if (overlaps) ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Elements outside the content are an error only when no other element selects something:
  // "0-9,2000-" of 1000 bytes still gives its first ten bytes.
  if (no_overlap && ranges.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// 30 bytes become 60 hex digits, below the 70 characters multipart allows for a boundary. The
// content is not searched for the boundary, so its length and randomness are what keep the two
// apart.
std::string RandomBoundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", rd() & 0xFF);
  return out;
}

void ServeContent(HttpResponseWriter& w, const HttpRequest& r, const Node& n) {
  if (!IsZeroTime(n.mtime)) w.Header().set(http::field::last_modified, HttpDate(n.mtime));
  std::string range_header;
  if (CheckPreconditions(w, r, n.mtime, range_header)) return;

  std::string ctype(HeaderOf(w.Header(), "Content-Type"));
  // A type set earlier is kept. A field that is present but empty also stops the guessing, so the
  // header can be left empty on purpose.
  if (ctype.empty() && w.Header().find(http::field::content_type) == w.Header().end()) {
    const auto dot = n.name.find_last_of('.');
    if (dot != std::string::npos) ctype = TypeByExtension(n.name.substr(dot));
    if (ctype.empty()) {
      std::string head(512, '\0');
      // pread reads at offset 0 without moving the descriptor's position. 512 bytes is as much as
      // DetectContentType looks at, and a shorter file is cut to what was read.
      const ssize_t got = ::pread(n.file->fd(), head.data(), head.size(), 0);
      if (got < 0) return HttpError(w, "seeker can't seek", 500);
      head.resize(static_cast<std::size_t>(got));
      ctype = DetectContentType(head);
    }
    w.Header().set(http::field::content_type, ctype);
  }

  const std::int64_t size = n.size;
  std::int64_t send_size = size;
  std::vector<ByteRange> ranges;
  int code = 200;
  switch (ParseRange(range_header, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      // Tells the client the real size, so it can ask again with a range that fits. A malformed
      // header gets the same status without this field.
      w.Header().set(http::field::content_range, fmt::format("bytes */{}", size));
      return HttpError(w, "invalid range: failed to overlap", 416);
    case RangeError::kInvalid:
      return HttpError(w, "invalid range", 416);
  }
  std::int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  // Ranges adding up to more than the content must overlap, and sending them would cost more than
  // the whole. "0-,0-" of 100 bytes adds up to 200, so the file goes out once with status 200.
  if (sum > size) ranges.clear();

  struct Part {
    std::string head;
    ByteRange range;
  };
  std::vector<Part> parts;
  std::string closing;
  if (ranges.size() == 1) {
    send_size = ranges[0].length;
    code = 206;
    w.Header().set(http::field::content_range, ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    const std::string boundary = RandomBoundary();
    code = 206;
    send_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      Part p;
      // The line break before a later boundary closes the bytes of the part in front of it; the
      // first boundary has nothing to close. ctype is the file's own type, as the reply's header
      // becomes multipart below.
      p.head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\n" +
               "Content-Range: " + ranges[i].ContentRange(size) + "\r\n" +
               "Content-Type: " + ctype + "\r\n\r\n";
      p.range = ranges[i];
      // Heads, contents and closing line are all counted beforehand, so send_size must follow
      // every change to what is written below.
      send_size += static_cast<std::int64_t>(p.head.size()) + p.range.length;
      parts.push_back(std::move(p));
    }
    closing = "\r\n--" + boundary + "--\r\n";
    send_size += static_cast<std::int64_t>(closing.size());
    w.Header().set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().set(http::field::accept_ranges, "bytes");
  // With a Content-Encoding set, the file's size need not be the number of bytes on the wire, so
  // no length is promised.
  if (w.Header().find(http::field::content_encoding) == w.Header().end()) {
    w.Header().set(http::field::content_length, std::to_string(send_size));
  }
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.method == "HEAD") return;
  if (ranges.size() == 1) {
    w.WriteFile(n.file, static_cast<std::uint64_t>(ranges[0].start),
                static_cast<std::uint64_t>(ranges[0].length));
  } else if (!parts.empty()) {
    for (const auto& p : parts) {
      w.Write(p.head);
      w.WriteFile(n.file, static_cast<std::uint64_t>(p.range.start),
                  static_cast<std::uint64_t>(p.range.length));
    }
    w.Write(closing);
  } else {
    w.WriteFile(n.file, 0, static_cast<std::uint64_t>(size));
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Names may hold any byte but "/" and NUL here, so the JSON listing escapes them for JSON
// after the HTML escaping to stay valid JSON.
std::string JsonEscape(std::string_view s) {
  std::string out;
  foundation::AppendJsonEscaped(out, s);
  return out;
}

// A relative URL holding path p: path characters percent-escaped, and "./" in front when the
// first segment holds a colon (so it is not read as a scheme).
std::string PathUrl(std::string_view p) {
  std::string out;
  for (char c : p) {
    const auto b = static_cast<unsigned char>(c);
    // "?", "#" and "%" are not in the list, so a name holding them stays part of the path: "a?b"
    // becomes "a%3Fb". Quotes, backslashes and control bytes are escaped too, which lets the
    // listing place the result inside a JSON string unchanged.
    const bool keep = std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~' ||
                      c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' ||
                      c == ';' || c == '=' || c == '@';
    if (keep) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  const auto slash = out.find('/');
  // Only a colon before the first slash matters: "a:b" becomes "./a:b", while "a/b:c" stays as it
  // is.
  if (out.substr(0, slash).find(':') != std::string::npos) out.insert(0, "./");
  return out;
}

std::string ListTime(std::int64_t mtime) {
  std::tm tm{};
  foundation::LocalTm(mtime, tm);
  // Shown in the server's local time. tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// One row of the listing. name holds the raw bytes from the disk; escaping is left to the output,
// as links and visible text need different kinds.
struct Entry {
  std::string name;
  bool is_dir = false;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

constexpr std::string_view kListHead =
    "<head>\n"
    "<meta http-equiv=\"pragma\" content=\"no-cache\">\n"
    "<meta http-equiv=\"cache-control\" content=\"no-cache\">\n"
    "<meta http-equiv=\"expires\" content=\"0\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
    "maximum-scale=1.0, minimum-scale=1.0, user-scalable=no\">\n"
    "<style>\n"
    ".fs-row{width:100%;}\n"
    ".fs-col-xs20{display:inline-block;width:20%;}\n"
    ".fs-col-xs50{display:inline-block;width:50%;}\n"
    "</style>\n"
    "</head>\n";

// Lists the folder already opened (a name swapped meanwhile lists nothing else).
void DirList(HttpResponseWriter& w, const std::string& root, const Node& folder,
             const std::string& name, int listtype) {
  std::vector<Entry> entries;
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and the one held by folder.file stays open.
  const int list_fd = ::fcntl(folder.file->fd(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (dir == nullptr) {
    // errno is read before the close below could change it. A failed fdopendir does not take the
    // descriptor, so the duplicate must be closed here.
    runtime::Log()->Errf("http: error reading directory: %v", std::string(strerror(errno)));
    if (list_fd >= 0) ::close(list_fd);
    return HttpError(w, "Error reading directory", 500);
  }
  // Without trailing slashes the join below gives one slash: "/" becomes empty, and an entry "x"
  // is looked up as "/x".
  std::string dir_name = name;
  while (!dir_name.empty() && dir_name.back() == '/') dir_name.pop_back();
  while (dirent* de = ::readdir(dir)) {
    const std::string n = de->d_name;
    // An upload still being written is not a file yet (it takes its name when whole).
    if (n == "." || n == ".." || foundation::IsPartialName(n)) continue;
    struct stat st {};
    // Looks at the entry itself without following a link. An entry removed since readdir named it
    // is left out.
    if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A link shows what it leads to only where it would be served: its target's size and time
    // outside the root are not the listing's to tell.
    if (S_ISLNK(st.st_mode)) {
      // O_PATH gives a handle good enough for fstat without opening the target for reading, so a
      // pipe behind a link cannot block. If this fails, the link stays listed with its own size
      // and time.
      const foundation::FdOpen target =
          foundation::OpenBeneath(root, dir_name + "/" + n, O_PATH);
      if (target.fd >= 0) {
        struct stat tst {};
        if (::fstat(target.fd, &tst) == 0) st = tst;
        ::close(target.fd);
      }
    }
    entries.push_back(Entry{n, S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
                            static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  ::closedir(dir);
  // Folders come first, then names in byte order, so capital letters sort before small ones.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  const bool below_root = !name.empty() && name != "/";
  w.Header().erase(http::field::last_modified);
  if (listtype != 0) {
    w.Header().set(http::field::content_type, "application/json; charset=utf-8");
    std::string body = "[";
    bool first = true;
    auto add = [&](const std::string& element) {
      if (!first) body += ",";
      first = false;
      body += element;
    };
    if (below_root) add(fmt::format("{{\"url\":\"{}\", \"type\":0, \"name\":\"{}\"}}", "../", ".."));
    for (const auto& e : entries) {
      // The slash at the end of a folder's link saves the redirect that ServeFileEx would
      // otherwise answer with.
      const std::string link = PathUrl(e.is_dir ? e.name + "/" : e.name);
      const std::string shown = JsonEscape(HtmlEscape(e.name));
      if (e.is_dir) {
        add("{\"url\":\"" + link + "\",\"type\":0, \"name\":\"" + shown + "/\"}");
      } else {
        add("{\"url\":\"" + link + "\",\"type\":1, \"name\":\"" + shown + "\"," +
            fmt::format("\"szie\":{}, \"modtime\":\"{}\"", e.size, ListTime(e.mtime)) + "}");
      }
    }
    body += "]";
    w.Write(body);
    return;
  }
  w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  w.Header().set(http::field::cache_control, "no-cache;no-store");
  auto name_cell = [](const std::string& link, const std::string& shown) {
    return "<div class=\"fs-col-xs50 fs-lable-file\"><a href=\"" + link + "\">" + shown +
           "</a></div>";
  };
  std::string body(kListHead);
  body += "<body><pre>\n";
  if (below_root) {
    body += "<div class=\"fs-row fs-dirrow\">" + name_cell("../", "..") + "</div>";
  }
  for (const auto& e : entries) {
    const std::string link = PathUrl(e.is_dir ? e.name + "/" : e.name);
    const std::string shown = HtmlEscape(e.name);
    if (e.is_dir) {
      body += "<div class=\"fs-row fs-dirrow\">" + name_cell(link, shown) + "  </div>";
    } else {
      body += "<div class=\"fs-row fs-filerow\">" + name_cell(link, shown) + " " +
              "<div class=\"fs-col-xs20 fs-lable-size\">" + HumanFilesize(e.size) + "</div> " +
              "<div class=\"fs-col-xs20 fs-lable-modtime\">" + ListTime(e.mtime) + "</div></div>";
    }
  }
  body += "</pre></body>\n";
  w.Write(body);
}

void ServeFileEx(HttpResponseWriter& w, HttpRequest& r, const std::optional<std::string>& root,
                 const std::string& name, int listtype, bool list_files) {
  constexpr std::string_view kIndex = "/index.html";
  if (r.path.size() >= kIndex.size() &&
      r.path.compare(r.path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    // Leaves one address per folder: "/a/index.html" leads to "/a/", where the index is served.
    // This is decided from the path alone, before anything is opened.
    return LocalRedirect(w, r, "./");
  }
  if (!root) return HttpNotFound(w);
  auto opened = OpenInRoot(*root, name);
  if (auto* e = std::get_if<OpenError>(&opened)) return ErrorFromErrno(w, e->err);
  Node node = std::move(std::get<Node>(opened));

  const std::string& url = r.path;
  if (node.is_dir) {
    if (url.empty() || url.back() != '/') {
      // Links in a listing or index page are relative. Without the final slash a client would
      // resolve them against the parent folder, so "/docs" is first sent to "docs/".
      return LocalRedirect(w, r, std::string(BaseName(url)) + "/");
    }
  } else if (!url.empty() && url.back() == '/') {
    // The reverse case for a file: "/a.txt/" is sent to "../a.txt", which resolves to "/a.txt".
    return LocalRedirect(w, r, "../" + std::string(BaseName(url)));
  }

  if (node.is_dir) {
    std::string dir_name = name;
    while (!dir_name.empty() && dir_name.back() == '/') dir_name.pop_back();
    auto index = OpenInRoot(*root, dir_name + std::string(kIndex));
    // Any failure to open the index, or a folder of that name, falls through to the listing
    // instead of becoming an error.
    if (auto* idx = std::get_if<Node>(&index); idx != nullptr && !idx->is_dir) {
      return ServeContent(w, r, *idx);
    }
    if (CheckIfModifiedSince(r, node.mtime) == Cond::kFalse) return WriteNotModified(w);
    if (!list_files) return HttpError(w, "404 not found", 404);
    return DirList(w, *root, node, name, listtype);
  }
  ServeContent(w, r, node);
}

}  // namespace

std::string HumanFilesize(std::int64_t size) {
  const double s = static_cast<double>(size);
  static constexpr std::pair<double, const char*> kUnits[] = {
      {1024.0 * 1024 * 1024 * 1024, "TB"}, {1024.0 * 1024 * 1024, "GB"},
      {1024.0 * 1024, "MB"}, {1024.0, "KB"}};
  for (const auto& [div, unit] : kUnits) {
    const double q = s / div;
    // The comparison is strict, so 1024 prints as "1024 B" and 1536 as "1.50 KB " with a blank at
    // the end. An exact 1 MB likewise stays "1024.00 KB ".
    if (q > 1) return fmt::format("{:.2f} {} ", q, unit);
  }
  return fmt::format("{} B", size);
}

void FileHandler::ServeHTTP(HttpResponseWriter& w, HttpRequest& r) const {
  // A NUL would cut the name short for the system while the extension after it chose the
  // content type ("note.txt%00.html" served as HTML); no served name holds a control byte.
  if (std::any_of(r.path.begin(), r.path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return HttpError(w, "400 Bad Request", 400);
  }
  // Changes the request itself, so the hook and the redirects see the leading slash too.
  if (r.path.empty() || r.path[0] != '/') r.path.insert(0, "/");
  // When the hook returns false nothing more is written here, so the hook has to give the reply
  // itself. The path is read again afterwards, so a change the hook makes to it takes effect.
  if (OnAcceptRequest && !OnAcceptRequest(w, r)) return;
  ServeFileEx(w, r, Root, CleanSlashPath(r.path), listtype, ListFiles);
}

HttpHandler FileHandler::AsHandler() const {
  // The handler holds its own copy, so it may outlive this object, and later changes to this
  // object do not reach it.
  return [self = *this](HttpResponseWriter& w, HttpRequest& r) { self.ServeHTTP(w, r); };
}

}  // namespace net
