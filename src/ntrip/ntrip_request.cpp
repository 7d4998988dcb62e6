/*
 * Reads the requests that reach an NTRIP caster, builds its replies, and takes connect strings
 * apart. InputBuffer is fed one byte at a time and reports when a header or a position sentence is
 * complete; DecodeHeader then fills the mount point, type and credentials from the stored header,
 * and GetBodyString gives the sentence. Header and sentence share one buffer, in which each new
 * sentence overwrites the last one behind the header. The connect string parsers refuse texts
 * whose password was split by a separator, and JudgeSourceReply decides whether a caster's first
 * line admits a source.
 */
#include "ntrip/ntrip_request.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "foundation/bytes.h"
#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "foundation/url_escape.h"
#include "net/tcp_socket.h"
#include "runtime/logger.h"

namespace ntrip {
namespace {

constexpr std::uint8_t kDollar = 0x24, kStar = 0x2A, kCR = 0x0D, kLF = 0x0A;

// Parser states.
enum : std::uint8_t {
  // No request begun: the next byte clears all positions before it is stored.
  kStNew = 0,
  kStHeader = 1,
  kStBody = 2,
  // "*" was read; this state and the next take the two checksum characters whatever they are.
  kStStar1 = 3,
  kStStar2 = 4,
  // The three states from here follow the CR LF CR LF that ends a header; another byte, "$" and a
  // repeated CR apart, leads back to kStHeader.
  kStCR = 5,
  kStCRLF = 6,
  kStCRLFCR = 7,
  // A whole sentence is held; the next byte starts over right behind the header.
  kStSentence = 10,
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps empty pieces, so n separators give n + 1 pieces: "a//b" split at "/" gives "a", "" and
// "b", and an empty text gives one empty piece. The separator must not be empty, or the loop would
// not end. The pieces point into s, which has to outlive them.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string_view TrimLeadingSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

// The prefix must be in upper case, since only the characters of s are raised before comparing.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// A "$" also ends a header that has no blank line. It is stored at k already, so the header is the
// k bytes before it and the sentence starts with it.
int NtripRequest::TakeHeaderAtDollar(std::size_t k) {
  headsize_ = k;
  nmea_start_position_ = k;
  decodestate_ = kStBody;
  return kHeaderDone;
}

// Feed it byte by byte and act on each result: after kHeaderDone decode the header, after
// kSentenceDone take the body before the next byte overwrites it. In "$GPGGA,1*5A" the "*" leads
// to kStStar1, "5" to kStStar2, and "A" completes the sentence. The checksum is not verified here.
int NtripRequest::InputBuffer(std::uint8_t b) {
  if (decodestate_ == kStNew) {
    decodestate_ = kStHeader;
    position_ = size_ = headsize_ = nmea_start_position_ = 0;
    nmea_half_flag_ = 0;
  } else if (decodestate_ == kStSentence) {
    decodestate_ = kStBody;
    // Only the part behind the header is given up, so GetHeaderString stays valid for the whole
    // connection's sentences.
    position_ = size_ = nmea_start_position_ = headsize_;
    nmea_half_flag_ = 0;
  }
  // A full buffer refuses the byte without storing it, and goes on refusing until CleanUp allows a
  // fresh start.
  if (size_ >= buffer_.size()) return kRefused;
  const std::size_t k = position_;
  buffer_[k] = b;
  ++position_;
  ++size_;

  switch (decodestate_) {
    case kStHeader:
      if (b == kDollar) {
        headsize_ = k;
        nmea_start_position_ = k;
        decodestate_ = kStBody;
        // With k at 0 the stream opens with a sentence: there is no header to report and headsize_
        // stays 0.
        if (k > 0) return kHeaderDone;
      } else if (b == kCR) {
        decodestate_ = kStCR;
      }
      // Foreign protocols are turned away early: "POST /" is refused at its sixth byte, while "GET
      // /M" goes on.
      if (size_ == 6) {
        const std::string_view six(reinterpret_cast<const char*>(buffer_.data()), 6);
        if (!StartsWithNoCase(six, "SOURCE") && !StartsWithNoCase(six, "GET")) return kRefused;
      }
      return kNeedMore;
    case kStBody:
      if (b == kDollar) {
        // A "$" before any "*" moves the start forward, so a broken-off sentence, or the CR LF
        // left from the one before, is not part of the body text.
        nmea_start_position_ = k;
        nmea_half_flag_ = 1;
      } else if (b == kStar) {
        decodestate_ = kStStar1;
      }
      return kNeedMore;
    case kStStar1:
      decodestate_ = kStStar2;
      return kNeedMore;
    case kStStar2:
      decodestate_ = kStSentence;
      return kSentenceDone;
    case kStCR:
      if (b == kLF) {
        decodestate_ = kStCRLF;
      } else if (b == kDollar) {
        return TakeHeaderAtDollar(k);
      } else if (b != kCR) {
        decodestate_ = kStHeader;
      }
      return kNeedMore;
    case kStCRLF:
      if (b == kCR) {
        decodestate_ = kStCRLFCR;
      } else if (b == kDollar) {
        return TakeHeaderAtDollar(k);
      } else {
        decodestate_ = kStHeader;
      }
      return kNeedMore;
    case kStCRLFCR:
      if (b == kLF) {
        // The blank line belongs to the header; the body starts behind it, so bytes before a
        // body's first "$" are never read as part of the header.
        headsize_ = k + 1;
        nmea_start_position_ = headsize_;
        decodestate_ = kStBody;
        return kHeaderDone;
      }
      if (b == kDollar) return TakeHeaderAtDollar(k);
      // A CR here may begin a new line end, so CR LF CR CR LF still counts as one finished line.
      decodestate_ = b == kCR ? kStCR : kStHeader;
      return kNeedMore;
    default:
      return kNeedMore;
  }
}

// Call it after kHeaderDone. Gives 1 for a "SOURCE" header, 2 for a "GET" header and 0 when the
// text is too short, has no CR LF, or is neither. The pieces passed on point into the local copy,
// so the decoders copy what they keep.
int NtripRequest::DecodeHeader() {
  const std::string header = GetHeaderString();
  if (header.size() <= 4) return 0;
  const std::size_t crlf = header.find("\r\n");
  if (crlf == std::string::npos) return 0;
  const std::string_view first = std::string_view(header).substr(0, crlf);
  if (first.starts_with("SOURCE")) {
    const auto fields = SplitAll(first, " ");
    return DecodeNtripServerHeader(fields);
  }
  if (first.starts_with("GET")) return DecodeNtripClientHeader(header);
  return 0;
}

// "SOURCE pw /MP" gives AuthStr "pw" and MountPoint "MP". Two blanks in a row make an empty field,
// so "SOURCE  MP" is read as an empty password, not as a missing one.
int NtripRequest::DecodeNtripServerHeader(std::span<const std::string_view> fields) {
  if (fields.size() < 3) return 0;
  AuthStr = std::string(fields[1]);
  MountPoint = std::string(TrimLeadingSlashes(fields[2]));
  Type = kTypeServer;
  return 1;
}

int NtripRequest::DecodeNtripClientHeader(std::string_view header) {
  const auto lines = SplitAll(header, "\r\n");
  if (lines.empty()) return 0;
  const auto fields = SplitAll(lines[0], " ");
  if (fields.size() < 2) return 0;
  MountPoint = std::string(TrimLeadingSlashes(fields[1]));
  Type = kTypeClient;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Only the first colon separates, so "Host: h:2101" keeps "h:2101" whole. Keys are stored in
    // lower case, and a repeated key keeps its last value.
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = Lower(foundation::Trim(lines[i].substr(0, colon)));
    const std::string_view value = foundation::Trim(lines[i].substr(colon + 1));
    if (key == "authorization") {
      // The word before the blank is the scheme: "Basic dTpw" leaves "dTpw" for
      // DecodeNtripClientAuthInfo.
      const std::size_t blank = value.find(' ');
      if (blank != std::string_view::npos) {
        AuthStr = std::string(foundation::Trim(value.substr(blank + 1)));
      }
    }
    Headers[std::move(key)] = std::string(value);
  }
  return 2;
}

// Meant for a client's Base64 text; a source's AuthStr is plain. "dTpw" decodes to "u:p", user "u"
// and password "p". The first colon separates, so a password may hold more of them. No AuthStr
// gives empty credentials, while text that is not Base64 is an error.
foundation::Result<NtripRequest::Credential> NtripRequest::DecodeNtripClientAuthInfo() const {
  if (AuthStr.empty()) return Credential{};
  foundation::BytesBuilder b;
  if (auto r = b.AppendBufFromBase64Str(AuthStr); !r) return foundation::Fail(r.error());
  const std::string text = b.String();
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return Credential{text, ""};
  return Credential{text.substr(0, colon), text.substr(colon + 1)};
}

bool NtripRequest::NeedMore() const {
  if (decodestate_ == kStBody) return nmea_half_flag_ == 1;
  if (decodestate_ == kStSentence) return false;
  return size_ > 0;
}

// The positions are cleared by the next byte only, so GetHeaderString still gives the old header
// until then.
void NtripRequest::CleanUp() {
  decodestate_ = kStNew;
  Headers.clear();
}

std::string NtripRequest::ToString() const { return std::string(Held()); }

std::string NtripRequest::GetHeaderString() const {
  return std::string(reinterpret_cast<const char*>(buffer_.data()), headsize_);
}

std::string NtripRequest::GetBodyString() const {
  // Right after a header ended by its blank line both positions are equal, and the body is empty.
  if (nmea_start_position_ >= position_) return {};
  return std::string(reinterpret_cast<const char*>(buffer_.data()) + nmea_start_position_,
                     position_ - nmea_start_position_);
}

std::string ReplyDateText() {
  std::string t = foundation::DateTimeString(foundation::Now());
  // Only the first ten characters are changed, the date part: 2024-05-06 becomes 2024/05/06. The
  // minimum keeps the range inside a shorter text.
  std::replace(t.begin(), t.begin() + std::min<std::size_t>(t.size(), 10), '-', '/');
  return t;
}

// Content-Length counts the table alone, without the closing mark. Nothing is put between the two,
// so the table must bring the line end of its last row.
std::string BuildSourceTableTextWithDate(std::string_view table, std::string_view server) {
  std::string out;
  out.reserve(table.size() + 200);
  out += "SOURCETABLE 200 OK\r\n";
  out += foundation::Sprintf("Server: %s\r\n", server);
  out += foundation::Sprintf("Date: %s \r\n", ReplyDateText());
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += foundation::Sprintf("Content-Length: %d\r\n", static_cast<std::int64_t>(table.size()));
  out += "Connection: close\r\n\r\n";
  out += table;
  out += "ENDSOURCETABLE";
  return out;
}

std::string BuildUnauthorized(std::string_view server) {
  std::string out = "HTTP/1.0 401 Unauthorized\r\n";
  out += foundation::Sprintf("Server: %s\r\n", server);
  out += foundation::Sprintf("Date: %s \r\n", ReplyDateText());
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

namespace {

// Whether text is "host:port" as a dial reads an address (net::SplitHostPort: a port of 0 to
// 65535), with a host that holds no blank, "@" or "/".
bool HostAndPort(std::string_view text) {
  const auto hp = net::SplitHostPort(text);
  return hp && !hp->first.empty() && hp->first.find_first_of(" \t\r\n@/") == std::string::npos;
}

// Whether a piece after the first "/" of a connect string holds a password's rest (see
// SplitPasswordAt), the pieces being those of text split at every "/".
bool LaterPieceHoldsPassword(std::string_view text) {
  // Starts behind the first "/", since the first piece may rightly hold credentials.
  // "u:p/w@h:2101/MP" has the later piece "w@h:2101", which shows that the password was cut at its
  // "/".
  for (std::size_t slash = text.find('/'); slash != std::string_view::npos;) {
    const std::size_t next = text.find('/', slash + 1);
    const std::size_t len = next == std::string_view::npos ? next : next - slash - 1;
    if (SplitPasswordAt(text.substr(slash + 1, len)) != std::string_view::npos) return true;
    slash = next;
  }
  return false;
}

// The warning of a connect string refused for a split inside its password: the string shown
// with all its parsers could take for credentials masked, and the separator that split it.
void WarnSplitPassword(std::string_view scheme, std::string_view text, std::string_view sep) {
  const std::string masked = foundation::MaskSecretValue(std::string(scheme) + std::string(text));
  runtime::Log()->Warnf("连接串的口令含有“%s”，无法拆分出连接地址，拒绝使用: %s", sep, masked);
}

}  // namespace

// Gives the place of the first "@" followed by a plain host:port, or npos. In "w@x@h:2101" the "@"
// at 1 leaves "x@h:2101", whose host holds an "@", so the result is 3. A piece starting with "$"
// is taken for an NMEA sentence and passed over.
std::size_t SplitPasswordAt(std::string_view piece) {
  if (piece.starts_with('$')) return std::string_view::npos;
  for (std::size_t at = piece.find('@'); at != std::string_view::npos; at = piece.find('@', at + 1)) {
    if (HostAndPort(piece.substr(at + 1))) return at;
  }
  return std::string_view::npos;
}

std::optional<NtripSvrConnConf> ParseNtripSvrConnectString(std::string_view text) {
  constexpr std::string_view kScheme = "ntripsvr://";
  if (text.size() > 10 && text.starts_with(kScheme)) text.remove_prefix(kScheme.size());
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto pieces = SplitAll(text.substr(at + 1), "/");
  if (pieces.size() < 2) return std::nullopt;
  // The password ends at the first "@": one that holds an "@" leaves its rest in the address
  // (or, after a "/" of its own, a host:port in a later piece), which would be dialled and shown.
  if (pieces[0].find('@') != std::string_view::npos || LaterPieceHoldsPassword(text.substr(at + 1))) {
    WarnSplitPassword(kScheme, text, "@");
    return std::nullopt;
  }
  NtripSvrConnConf c;
  c.Pass = std::string(text.substr(0, at));
  c.Addr = std::string(pieces[0]);
  c.MountPoint = std::string(pieces[1]);
  if (pieces.size() >= 3) {
    const std::string_view t = foundation::Trim(pieces[2]);
    int v = 0;
    std::size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    bool ok = i < t.size();
    long long acc = 0;
    for (; ok && i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') {
        ok = false;
        break;
      }
      acc = acc * 10 + (t[i] - '0');
      // Stopping here keeps acc far from overflow. The bound is one above the largest int because
      // -2147483648 is still valid; the check after the loop refuses the same number without its
      // minus.
      if (acc > 2147483648LL) ok = false;
    }
    if (ok && (neg ? acc <= 2147483648LL : acc <= 2147483647LL)) {
      v = static_cast<int>(neg ? -acc : acc);
      c.TimeOutSecs = v;
    }
  }
  return c;
}

// Splits at the last "@" and then at the first ":", so a password may hold both: "u:p@x@h:1" gives
// "u", "p@x" and "h:1". Without an "@" the whole text is the rest.
UserPassAndRest SplitUserPass(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return {"", "", std::string(text)};
  const std::string_view cred = text.substr(0, at);
  const std::size_t colon = cred.find(':');
  return {std::string(cred.substr(0, colon)),
          colon == std::string_view::npos ? "" : std::string(cred.substr(colon + 1)),
          std::string(text.substr(at + 1))};
}

// Credentials are cut off before the "/" is looked for, so "u:a/b@h:2101/MP" keeps the password
// "a/b". Everything after the first "/" of the rest is the mount point, further slashes included.
std::optional<NtripSvr2ConnConf> ParseNtripSvr2ConnectString(std::string_view text) {
  constexpr std::string_view kScheme = "ntrip2svr://";
  if (text.starts_with(kScheme)) text.remove_prefix(kScheme.size());
  UserPassAndRest parts = SplitUserPass(text);
  const std::size_t slash = parts.rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  return NtripSvr2ConnConf{std::move(parts.user), std::move(parts.pass),
                           parts.rest.substr(0, slash), parts.rest.substr(slash + 1)};
}

// Expects the text without its scheme. A true result has already written the warning to the log.
bool SplitInsidePassword(std::string_view text) {
  if (!LaterPieceHoldsPassword(text)) return false;
  WarnSplitPassword("ntripclt://", text, "/");
  return true;
}

// A refused text, or one without "/", gives empty parts; UtilNtripClient::ReloadConf takes the
// empty address as a sign to leave its settings alone.
NtripCltConnParts ParseNtripClientConnectString(std::string_view text) {
  constexpr std::string_view kScheme = "ntripclt://";
  if (text.size() > 10 && text.starts_with(kScheme)) text.remove_prefix(kScheme.size());
  if (SplitInsidePassword(text)) return {};
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  // At most three cuts are made, so the fourth piece keeps its own slashes: "h:2101/MP/n/x/y" ends
  // in "x/y".
  while (pieces.size() < 3) {
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
  pieces.push_back(rest);
  NtripCltConnParts p;
  if (pieces.size() < 2) return p;
  UserPassAndRest first = SplitUserPass(pieces[0]);
  p.user = std::move(first.user);
  p.pass = std::move(first.pass);
  p.addr = std::move(first.rest);
  p.mountpoint = std::string(pieces[1]);
  if (pieces.size() >= 3) p.nmea = std::string(pieces[2]);
  if (pieces.size() >= 4) {
    // A piece that cannot be unescaped leaves fourth as it was, and the other parts stay valid.
    if (auto r = foundation::UnescapeEx(pieces[3], 3)) p.fourth = std::move(*r);
  }
  return p;
}

namespace {

// "OK", "ICY 200 OK" or "HTTP/x.y 200": the code ends at a space or at the line's end
// ("HTTP/1.1 2000" is no 200), and ICY's "OK" is a whole word ("ICY 200 OKAY" is not it).
bool AdmitsSource(std::string_view line) {
  if (line == "OK") return true;
  constexpr std::string_view kIcy = "ICY 200 OK";
  if (line.starts_with(kIcy)) return line.size() == kIcy.size() || line[kIcy.size()] == ' ';
  constexpr std::string_view kHttp = "HTTP/";
  constexpr std::string_view kCode = " 200";
  if (!line.starts_with(kHttp)) return false;
  line.remove_prefix(kHttp.size());
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length is checked first so that the three indexes exist. A version without a dot, as in
  // "HTTP/2 200", is not admitted.
  if (line.size() < 3 || !is_digit(line[0]) || line[1] != '.' || !is_digit(line[2])) return false;
  line.remove_prefix(3);
  if (!line.starts_with(kCode)) return false;
  line.remove_prefix(kCode.size());
  return line.empty() || line.front() == ' ';
}

}  // namespace

// Pass the whole reply gathered so far. 0 means wait for more and leaves first_line untouched; 1
// admits and -1 refuses, both with the line filled in. Once kSourceReplyMax bytes are there or the
// peer has ended, a line without LF is judged as it stands.
int JudgeSourceReply(std::string_view reply, std::string* first_line, bool ended) {
  const std::size_t eol = reply.find('\n');
  if (eol == std::string_view::npos && reply.size() < kSourceReplyMax && !ended) return 0;
  // Without an LF eol is npos and the limit applies. For "ICY 200 OK" with CR LF eol is 11, and
  // the loop below takes off the CR that AdmitsSource would not accept.
  std::string_view line = reply.substr(0, std::min(eol, kSourceReplyMax));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  *first_line = std::string(line);
  return AdmitsSource(line) ? 1 : -1;
}

}  // namespace ntrip
