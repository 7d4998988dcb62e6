#include "foundation/url_escape.h"

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

#include "foundation/gofmt.h"

namespace foundation {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

bool ShouldEscape(unsigned char c, int mode) {
  if (IsUnreserved(c)) return false;
  switch (c) {
    case '?':
      return !(mode == kEscapeModeKeepQuestion || mode == kEscapeModeKeepAll);
    case '@':
    case '/':
    case ':':
      return !(mode == kEscapeModeKeepSlashes || mode == kEscapeModeKeepAll);
    case '$':
    case '&':
    case '+':
    case ',':
    case ';':
    case '=':
      return !(mode == kEscapeModeKeepSlashes || mode == kEscapeModeKeepQuestion ||
               mode == kEscapeModeKeepAll);
    default:
      return true;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at the start of s, 0 when it is not one.
std::size_t Utf8SeqLen(std::span<const std::uint8_t> s) {
  const std::uint8_t b0 = s[0];
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return n;
}

}  // namespace

std::string EscapeError::Error() const { return "invalid URL escape " + GoQuote(part); }

std::string EscapeExUrl(std::string_view text, int mode) {
  std::size_t escapes = 0;
  bool spaces = false;
  for (unsigned char c : text) {
    if (!ShouldEscape(c, mode)) continue;
    if (c == ' ' && mode == kEscapeModeQueryComponent) {
      spaces = true;
    } else {
      ++escapes;
    }
  }
  if (escapes == 0 && !spaces) return std::string(text);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 2 * escapes);
  for (unsigned char c : text) {
    if (c == ' ' && mode == kEscapeModeQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> UnescapeEx(std::string_view text, int mode) {
  bool has_percent = false, has_plus = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      has_percent = true;
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        return Fail(EscapeError{std::string(text.substr(i, 3))}.Error());
      }
      i += 2;
    } else if (text[i] == '+') {
      has_plus = has_plus || mode == kEscapeModeQueryComponent;
    }
  }
  if (!has_percent && !has_plus) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      out += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && mode == kEscapeModeQueryComponent) {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::uint8_t> TrimUtf8Buf(std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = bytes[i] < 0x80 ? 1 : Utf8SeqLen(bytes.subspan(i));
    if (n == 0) {  // malformed: skip one byte and go on
      ++i;
      continue;
    }
    if (out.size() + n > limit) break;
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
               bytes.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  return out;
}

std::string TrimUtf8Buf(std::string_view text, std::size_t limit) {
  auto out = TrimUtf8Buf(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()),
      limit);
  return std::string(out.begin(), out.end());
}

namespace {

bool SchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Where a command embedded in a text ends: at a blank or a quote (a JSON string around it, or
// prose after it).
bool EndsCommand(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

// Where a command ends when a blank may stand inside it: at a quote, a line end or an angle
// bracket only.
bool EndsWholeCommand(char c) {
  return c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>';
}

// The NTRIP connect strings are split by their parsers on "@" and "/" alone, so their passwords
// may hold blanks: their secret is searched up to a hard end.
bool BlankInsideSecret(std::string_view scheme) {
  return scheme == "ntripsvr" || scheme == "ntrip2svr" || scheme == "ntripclt";
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The secret's end within a command's rest, following how each scheme's own parser splits it:
// the source password of "ntripsvr://" ends at the first "@" and that of "ntrip2svr://" at the
// last; the RSA private key is the first part; elsewhere the credentials sit in the address
// part (up to the first "/") up to its last "@". npos: no secret.
std::size_t SecretEnd(std::string_view scheme, std::string_view rest) {
  if (scheme == "ntripsvr") return rest.find('@');
  if (scheme == "ntrip2svr") return rest.rfind('@');
  if (scheme == "rsa-de-pri") {
    const std::size_t slash = rest.find('/');
    const std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
    return end == 0 ? std::string_view::npos : end;
  }
  return rest.substr(0, rest.find('/')).rfind('@');
}

}  // namespace

bool IsSecretName(std::string_view name) {
  // "pass" holds "password" and "passwd"; "auth_v0" is the gateway's fixed rover credential.
  static constexpr std::string_view kSecretWords[] = {"pass", "pwd",        "secret", "token",
                                                      "key",  "credential", "auth_v0"};
  std::string lower(name);
  for (char& c : lower)
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Masks the values of secret query members ("?token=...", "&pass=...") wherever they stand.
std::string MaskSecretQueryValues(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '?' && text[i] != '&') continue;
    std::size_t eq = i + 1;
    while (eq < text.size() && text[eq] != '=' && text[eq] != '&' && !EndsCommand(text[eq])) ++eq;
    if (eq >= text.size() || text[eq] != '=' || !IsSecretName(text.substr(i + 1, eq - i - 1))) {
      continue;
    }
    std::size_t end = eq + 1;
    while (end < text.size() && text[end] != '&' && text[end] != '#' && !EndsCommand(text[end])) {
      ++end;
    }
    if (end == eq + 1) continue;
    out.append(text.substr(copied, eq + 1 - copied));
    out += "***";
    copied = end;
    i = end - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// The end of the JSON string whose opening quote is at text[open]; npos when it does not end.
std::size_t JsonStringEnd(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Masks the values of JSON members with secret names ("password": "...") in any text: a JSON
// text kept as a string (a plug-in maker's template) or one that failed to parse (a filled
// template) is shown as text, where the loader's masking by member name never reaches.
std::string MaskSecretJsonMembers(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = text.find('"');
  while (i != std::string_view::npos) {
    const std::size_t close = JsonStringEnd(text, i);
    if (close == std::string_view::npos) break;
    std::size_t v = close + 1;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    if (v >= text.size() || text[v] != ':' || !IsSecretName(text.substr(i + 1, close - i - 1))) {
      i = text.find('"', close + 1);
      continue;
    }
    ++v;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    std::size_t from = v, to = v;
    if (v < text.size() && text[v] == '"') {
      from = v + 1;
      to = JsonStringEnd(text, v);
      if (to == std::string_view::npos) to = text.size();
    } else if (v < text.size() && text[v] != '{' && text[v] != '[') {
      while (to < text.size() && text[to] != ',' && text[to] != '}' && text[to] != ']' &&
             text[to] != '\n') {
        ++to;
      }
    }
    if (to > from) {
      out.append(text.substr(copied, from - copied));
      out += "***";
      copied = to;
    }
    i = to >= text.size() ? std::string_view::npos : text.find('"', to + (to > v ? 1 : 0));
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string MaskCommandParts(std::string_view text);

// Registered secret texts with the number of their owners, longest first so that a secret
// holding another is masked whole.
struct LongestFirst {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  }
};
struct SecretTexts {
  std::mutex mu;
  std::map<std::string, int, LongestFirst> texts;
  std::atomic<std::size_t> count{0};  // of texts, read without the lock by every log line
};

SecretTexts& Secrets() {
  static auto* secrets = new SecretTexts();  // never destroyed: masking may outlive main
  return *secrets;
}

}  // namespace

std::string MaskSecretTexts(std::string text) {
  SecretTexts& s = Secrets();
  if (s.count.load(std::memory_order_acquire) == 0) return text;
  std::lock_guard lk(s.mu);
  for (const auto& [secret, owners] : s.texts) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

void AddSecretText(const std::string& text) {
  if (text.empty()) return;
  SecretTexts& s = Secrets();
  std::lock_guard lk(s.mu);
  ++s.texts[text];
  s.count.store(s.texts.size(), std::memory_order_release);
}

void RemoveSecretText(const std::string& text) {
  SecretTexts& s = Secrets();
  std::lock_guard lk(s.mu);
  auto it = s.texts.find(text);
  if (it != s.texts.end() && --it->second <= 0) s.texts.erase(it);
  s.count.store(s.texts.size(), std::memory_order_release);
}

bool AnySecretTexts() { return Secrets().count.load(std::memory_order_acquire) != 0; }

std::string MaskCommandCredentials(std::string_view text) {
  return MaskSecretTexts(MaskSecretJsonMembers(MaskSecretQueryValues(MaskCommandParts(text))));
}

std::string MaskSecretValue(std::string_view value) {
  if (value.find("://") != std::string_view::npos) return MaskCommandCredentials(value);
  // A connect string without its scheme, split as both NTRIP parsers split it: the client's
  // credentials end at the last "@" of the address part, the source's password at the first "@"
  // (slashes included). Both need a mount point after it.
  std::size_t end = value.substr(0, value.find('/')).rfind('@');
  if (end == std::string_view::npos) end = value.find('@');
  if (end == std::string_view::npos || end == 0 || value.find('/', end) == std::string_view::npos) {
    return MaskSecretTexts(MaskSecretJsonMembers(MaskSecretQueryValues(value)));
  }
  return MaskSecretTexts(MaskSecretQueryValues("***" + std::string(value.substr(end))));
}

namespace {

std::string MaskCommandParts(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text[0, copied) is in out
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    std::size_t start = pos;
    while (start > 0 && SchemeChar(text[start - 1])) --start;
    const std::string scheme = LowerText(text.substr(start, pos - start));
    const std::size_t from = pos + 3;
    std::size_t end = from;
    if (BlankInsideSecret(scheme)) {
      while (end < text.size() && !EndsWholeCommand(text[end])) ++end;
    } else {
      while (end < text.size() && !EndsCommand(text[end])) ++end;
    }
    // A wrapper's own part ends where the command it wraps begins ("nmeagetter://ntripsvr://");
    // the wrapped one is masked in its turn.
    std::size_t own_end = end;
    if (scheme != "ntripsvr" && scheme != "ntrip2svr") {
      if (const std::size_t inner = text.find("://", from); inner < end) {
        own_end = inner;
        while (own_end > from && SchemeChar(text[own_end - 1])) --own_end;
      }
    }
    const std::size_t secret = SecretEnd(scheme, text.substr(from, own_end - from));
    pos = from;
    if (scheme.empty() || secret == std::string_view::npos) continue;
    out.append(text.substr(copied, from - copied));
    out += "***";
    copied = from + secret;
    pos = copied;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

}  // namespace foundation
