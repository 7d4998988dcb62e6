#include "foundation/page_mask.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/secret_mask.h"
#include "foundation/super_value_node.h"
#include "foundation/text.h"

namespace foundation {
namespace {

constexpr std::string_view kMask = "***";

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && Blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && Blank(type.back())) type.remove_suffix(1);
  std::string out(type);
  for (char& c : out) c = Lower(c);
  return out;
}

// Types whose bytes are no text anyone reads as such: masking could only corrupt them.
bool BinaryType(std::string_view type) {
  for (std::string_view top : {"image/", "audio/", "video/", "font/"}) {
    if (type.starts_with(top)) return true;
  }
  static constexpr std::array<std::string_view, 8> kBinary = {
      "application/octet-stream", "application/zip",    "application/gzip",
      "application/x-gzip",       "application/x-tar",  "application/pdf",
      "application/wasm",         "application/x-7z-compressed"};
  for (std::string_view b : kBinary) {
    if (type == b) return true;
  }
  return false;
}

// --- JSON ---------------------------------------------------------------------------------

// Copies a JSON document with its strings masked; the layout and every string that needs no
// mask are copied byte for byte, so a page reads as it did. Containers are tracked on a stack
// of their own, so no depth of nesting reaches the call stack.
class JsonMasker {
 public:
  explicit JsonMasker(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  std::optional<std::string> Run() {
    struct Frame {
      bool object;
      bool secret;  // the values inside stand under a secret name
    };
    std::vector<Frame> stack;
    bool secret = false;  // the next value stands under a secret name
    CopyBlanks();
    while (true) {
      // A value, or a container opened (and maybe closed at once).
      if (i_ >= in_.size()) return std::nullopt;
      const char c = in_[i_];
      bool value_done = true;
      if (c == '{' || c == '[') {
        stack.push_back({c == '{', secret});
        Copy(1);
        CopyBlanks();
        if (i_ < in_.size() && in_[i_] == (c == '{' ? '}' : ']')) {
          Copy(1);
          stack.pop_back();
        } else if (c == '{') {
          if (!Name(stack.back().secret, secret)) return std::nullopt;
          value_done = false;
        } else {
          secret = stack.back().secret;
          value_done = false;
        }
      } else if (c == '"') {
        if (!String(secret ? Role::kSecretValue : Role::kValue)) return std::nullopt;
      } else if (!Literal()) {
        return std::nullopt;
      }
      if (!value_done) continue;
      // After a value: the next member or element, or the end of containers.
      while (true) {
        CopyBlanks();
        if (stack.empty()) {
          if (i_ != in_.size()) return std::nullopt;
          return std::move(out_);
        }
        if (i_ >= in_.size()) return std::nullopt;
        const Frame& f = stack.back();
        if (in_[i_] == (f.object ? '}' : ']')) {
          Copy(1);
          stack.pop_back();
          continue;
        }
        if (in_[i_] != ',') return std::nullopt;
        Copy(1);
        CopyBlanks();
        if (f.object) {
          if (!Name(f.secret, secret)) return std::nullopt;
        } else {
          secret = f.secret;
        }
        break;
      }
    }
  }

 private:
  enum class Role { kName, kValue, kSecretValue };

  void Copy(std::size_t n) {
    out_.append(in_.substr(i_, n));
    i_ += n;
  }
  void CopyBlanks() {
    const std::size_t from = i_;
    while (i_ < in_.size() && (in_[i_] == ' ' || in_[i_] == '\t' || in_[i_] == '\r' ||
                               in_[i_] == '\n')) {
      ++i_;
    }
    out_.append(in_.substr(from, i_ - from));
  }

  // A member's name, its colon, and the blanks up to its value; secret says whether the value
  // stands under a secret name.
  bool Name(bool parent_secret, bool& secret) {
    if (i_ >= in_.size() || in_[i_] != '"') return false;
    if (!String(Role::kName)) return false;
    secret = parent_secret || IsSecretName(last_name_);
    CopyBlanks();
    if (i_ >= in_.size() || in_[i_] != ':') return false;
    Copy(1);
    CopyBlanks();
    return true;
  }

  bool String(Role role) {
    const std::size_t open = i_;
    std::string text;
    bool raw_high = false;  // the page writes other than ASCII as it is, not escaped
    std::size_t j = open + 1;
    while (true) {
      if (j >= in_.size()) return false;
      const auto c = static_cast<unsigned char>(in_[j]);
      if (c == '"') break;
      if (c != '\\') {
        raw_high = raw_high || c >= 0x80;
        text.push_back(static_cast<char>(c));
        ++j;
        continue;
      }
      if (j + 1 >= in_.size()) return false;
      constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      if (const std::size_t k = kFrom.find(in_[j + 1]); k != std::string_view::npos) {
        text.push_back(kTo[k]);
        j += 2;
        continue;
      }
      const long code = JsonHexEscapeAt(in_, j);
      if (code < 0) return false;
      if (const long low = JsonHexEscapeAt(in_, j + 6);
          code >= 0xD800 && code < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        AppendRune(text, static_cast<char32_t>(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00)));
        j += 12;
      } else {
        AppendRune(text, static_cast<char32_t>(code));
        j += 6;
      }
    }
    const std::string_view token = in_.substr(open, j + 1 - open);
    i_ = j + 1;
    std::string shown;
    if (role == Role::kSecretValue) {
      shown = text.empty() ? text : std::string(kMask);
    } else {
      shown = MaskSecretValue(text);
    }
    if (shown == text) {
      out_.append(token);
    } else {
      AppendJsonQuoted(out_, shown, raw_high ? char32_t{0x110000} : char32_t{0x80});
    }
    if (role == Role::kName) last_name_ = std::move(text);
    return true;
  }

  // A number, true, false or null, copied as it is. Numbers are read as loosely as this
  // system's own JSON reader reads them (any run of digits, signs, points and exponents), so
  // that every page it reads as JSON is masked as JSON.
  bool Literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (in_.substr(i_).starts_with(word)) {
        Copy(word.size());
        return true;
      }
    }
    const auto number_char = [](char c) {
      return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    std::size_t end = i_;
    while (end < in_.size() && number_char(in_[end])) ++end;
    const std::string_view run = in_.substr(i_, end - i_);
    if (run.empty() || run == "-" || run == "+") return false;
    Copy(run.size());
    return true;
  }

  std::string_view in_;
  std::size_t i_ = 0;
  std::string out_;
  std::string last_name_;
};

// --- HTML ---------------------------------------------------------------------------------

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where a tag, end tag, comment or declaration begins at or after from: a "<" that HTML reads
// as text ("a < b") is text here too, so what follows it is masked as text.
std::size_t TagStart(std::string_view in, std::size_t from) {
  for (std::size_t lt = in.find('<', from); lt != std::string_view::npos;
       lt = in.find('<', lt + 1)) {
    if (lt + 1 < in.size() &&
        (Letter(in[lt + 1]) || in[lt + 1] == '/' || in[lt + 1] == '!' || in[lt + 1] == '?')) {
      return lt;
    }
  }
  return std::string_view::npos;
}

std::size_t FindNoCase(std::string_view in, std::string_view what, std::size_t from) {
  for (std::size_t at = from; at + what.size() <= in.size(); ++at) {
    bool same = true;
    for (std::size_t k = 0; k < what.size() && same; ++k) same = Lower(in[at + k]) == what[k];
    if (same) return at;
  }
  return std::string_view::npos;
}

// The text as a browser shows it, its character references ("&#64;", "&#x40;", "&quot;") read;
// nothing when it holds none.
std::optional<std::string> ReadReferences(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp;", "&"},   {"lt;", "<"},   {"gt;", ">"},
      {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"}};
  std::string out;
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::string_view rest = text.substr(i + 1);
    if (rest.starts_with('#')) {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1;
      char32_t code = 0;
      const std::size_t digits_from = j;
      for (; j < rest.size(); ++j) {
        const int d = HexDigit(rest[j]);
        if (d < 0 || (!hex && d > 9)) break;
        code = std::min<char32_t>(code * (hex ? 16 : 10) + static_cast<char32_t>(d), 0x110000);
      }
      if (j > digits_from) {
        if (j < rest.size() && rest[j] == ';') ++j;
        AppendRune(out, code);
        i += j;
        any = true;
        continue;
      }
    }
    bool named = false;
    for (const auto& [name, shown] : kNamed) {
      if (!rest.starts_with(name)) continue;
      out += shown;
      i += name.size();
      named = any = true;
      break;
    }
    if (!named) out += '&';
  }
  if (!any) return std::nullopt;
  return out;
}

// Text with what markup would read in it escaped.
std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A text or attribute value masked as it is shown: a page that escapes what it shows, as it
// should, writes a secret's "@" or a JSON text's quotes as references, which the masker reading
// the bytes would not see. Without a secret in what is shown, the bytes stay as written.
std::string MaskMarkupText(std::string_view text) {
  std::string written = MaskCommandCredentials(text);
  const auto shown = ReadReferences(text);
  if (!shown) return written;
  const std::string masked = MaskCommandCredentials(*shown);
  if (masked == *shown) return written;
  return EscapeMarkup(masked);
}

// --- Scripts ------------------------------------------------------------------------------

// The byte length of the line end at script[i] as a script's engine reads one (LF, CR, U+2028,
// U+2029); 0 when none begins there.
std::size_t ScriptLineEndAt(std::string_view script, std::size_t i) {
  if (script[i] == '\n' || script[i] == '\r') return 1;
  if (script.substr(i, 2) == "\xE2\x80" && i + 2 < script.size() &&
      (script[i + 2] == '\xA8' || script[i + 2] == '\xA9')) {
    return 3;
  }
  return 0;
}

// The text of the script string literal whose opening delimiter is at script[open] (a quote,
// or the "}" that ends a template's code), its escapes read as the script's engine reads them,
// and where its closing delimiter is: the quote, or a template's "${", which begins code.
// Nothing when no literal begins there (a line end comes first, as in a quote within a
// comment), with failed_at where the reading stopped. A literal whose extent is sure but whose
// escapes are no script's (`readable` false) is code to its end: what it holds opens nothing.
struct ScriptLiteral {
  std::size_t close;
  std::size_t close_len;  // 1, or 2 for "${"
  bool readable;
  std::string text;
};
std::optional<ScriptLiteral> ReadScriptLiteral(std::string_view script, std::size_t open,
                                               char quote, std::size_t& failed_at) {
  failed_at = script.size();
  ScriptLiteral lit{0, 1, true, {}};
  const auto hex_at = [&](std::size_t at, std::size_t digits) -> long {
    if (at + digits > script.size()) return -1;
    long v = 0;
    for (std::size_t k = at; k < at + digits; ++k) {
      const int h = HexDigit(script[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t j = open + 1; j < script.size(); ++j) {
    const char c = script[j];
    if (c == quote) {
      lit.close = j;
      return lit;
    }
    if ((c == '\n' || c == '\r') && quote != '`') {
      failed_at = j;
      return std::nullopt;
    }
    if (quote == '`' && c == '$' && j + 1 < script.size() && script[j + 1] == '{') {
      lit.close = j;
      lit.close_len = 2;
      return lit;
    }
    if (c != '\\') {
      lit.text += c;
      continue;
    }
    if (++j >= script.size()) return std::nullopt;
    constexpr std::string_view kFrom = "bfnrtv", kTo = "\b\f\n\r\t\v";
    const char e = script[j];
    if (const std::size_t k = kFrom.find(e); k != std::string_view::npos) {
      lit.text += kTo[k];
    } else if (octal(e)) {
      // Old octal escapes, "\0" among them: up to three digits from "\0" to "\377".
      long v = e - '0';
      const std::size_t most = e <= '3' ? 2 : 1;
      for (std::size_t n = 0; n < most && j + 1 < script.size() && octal(script[j + 1]); ++n) {
        v = v * 8 + (script[++j] - '0');
      }
      AppendRune(lit.text, static_cast<char32_t>(v));
    } else if (e == 'x') {
      const long v = hex_at(j + 1, 2);
      if (v < 0) {
        lit.readable = false;
        continue;
      }
      AppendRune(lit.text, static_cast<char32_t>(v));
      j += 2;
    } else if (e == 'u' && j + 1 < script.size() && script[j + 1] == '{') {
      // A code point in braces: "\u{40}".
      std::size_t close = j + 2;
      long v = 0;
      for (; close < script.size() && HexDigit(script[close]) >= 0; ++close) {
        v = std::min<long>(v * 16 + HexDigit(script[close]), 0x110000);
      }
      if (close == j + 2 || close >= script.size() || script[close] != '}' || v > 0x10FFFF) {
        lit.readable = false;
        continue;
      }
      AppendRune(lit.text, static_cast<char32_t>(v));
      j = close;
    } else if (e == 'u') {
      long v = hex_at(j + 1, 4);
      if (v < 0) {
        lit.readable = false;
        continue;
      }
      j += 4;
      if (const long low = script.substr(j + 1).starts_with("\\u") ? hex_at(j + 3, 4) : -1;
          v >= 0xD800 && v < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        j += 6;
      }
      AppendRune(lit.text, static_cast<char32_t>(v));
    } else if (const std::size_t end = ScriptLineEndAt(script, j); end != 0) {
      // A line continued: the line end is no part of the value.
      if (e == '\r' && j + 1 < script.size() && script[j + 1] == '\n') ++j;
      j += end - 1;
    } else {
      lit.text += e;
    }
  }
  return std::nullopt;
}

bool ScriptWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Where the regular expression literal whose "/" is at script[open] ends (its closing "/");
// npos when none ends on its line, a "/" in a class ("[/]") or escaped being no end.
std::size_t RegexEnd(std::string_view script, std::size_t open, std::size_t& failed_at) {
  bool in_class = false;
  for (std::size_t j = open + 1; j < script.size(); ++j) {
    if (ScriptLineEndAt(script, j) != 0) {
      failed_at = j;
      return std::string_view::npos;
    }
    const char c = script[j];
    if (c == '\\') {
      if (j + 1 < script.size() && ScriptLineEndAt(script, j + 1) != 0) {
        failed_at = j + 1;
        return std::string_view::npos;
      }
      ++j;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '/' && !in_class) {
      // What follows its flags ends an operand: a name, number or quote there shows the
      // "/" taken for a regular expression was a division ("{a:1}/2;x=\"/\"").
      constexpr std::string_view kFlags = "dgimsuyv";
      std::size_t k = j + 1;
      while (k < script.size() && kFlags.find(script[k]) != std::string_view::npos) ++k;
      if (k < script.size() && (ScriptWordChar(script[k]) || script[k] == '"' ||
                                script[k] == '\'' || script[k] == '`')) {
        failed_at = j;
        return std::string_view::npos;
      }
      return j;
    }
  }
  failed_at = script.size();
  return std::string_view::npos;
}

// Whether a "/" after the code's last token begins a regular expression rather than a
// division: after an operator, an opening bracket, a separator or a word that takes an
// expression ("return /x/"); not after an operand (a name, a number, a literal, ")", "]",
// "}", "i++").
bool RegexMayFollow(std::string_view script, std::size_t last, std::size_t word_from,
                    bool operand) {
  if (last == std::string_view::npos) return true;
  if (operand) return false;
  const char c = script[last];
  if (ScriptWordChar(c)) {
    static constexpr std::string_view kWords[] = {"return", "typeof", "instanceof", "in",
                                                  "of",     "new",    "delete",     "void",
                                                  "throw",  "case",   "do",         "else",
                                                  "yield",  "await"};
    const std::string_view word = script.substr(word_from, last + 1 - word_from);
    return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
  }
  if ((c == '+' || c == '-') && last > 0 && script[last - 1] == c) return false;
  // After "}" a block may have ended as well as an object: it is read as the object, whose
  // division is the likelier of the two in a page's code.
  return c != ')' && c != ']' && c != '}';
}

// A script masked as it is read. Its string literals are values: each is masked as a whole
// value (a JSON text in one as JSON), since the pages hand their records to their scripts as
// JSON texts in literals, whose escaped quotes and slashes make a whole record one word to a
// prose reading. The code around them is masked as prose, each literal standing in it as a
// marker, so that a value under a secret name ("password": "...", at any depth) goes whole
// and the code reads as it did. The literals are found as the script's engine finds them:
// comments, regular expressions and unreadable literals open none, and a template's pieces
// between its code ("${...}", templates within included) are literals each.
std::string MaskScript(std::string_view script) {
  struct Found {
    char quote;          // the quote around its marker in the code
    bool spaced;         // a template's piece, whose marker stands on a line of its own
    std::size_t group;   // the template a piece belongs to; npos for a string literal
    std::string shown;   // the literal as it leaves, delimiters included
    std::string hidden;  // its delimiters around the mask
    bool secret;         // it stands under a secret name the prose reading cannot see
  };
  std::vector<Found> literals;
  std::string code;  // the script with every literal's text a marker
  std::size_t copied = 0;
  // Markers are control bytes alone, which no rule and no registered text reads as a secret.
  const auto marker = [](std::size_t n) {
    std::string m = "\x01\x02";
    do {
      m += static_cast<char>(0x03 + n % 8);
      n /= 8;
    } while (n != 0);
    return m + "\x02\x01";
  };
  if (script.find("\x01\x02") != std::string_view::npos) return MaskCommandCredentials(script);
  const auto take = [&](std::size_t open, const ScriptLiteral& lit, char quote,
                        std::size_t group, bool secret) {
    const std::string_view written = script.substr(open, lit.close + lit.close_len - open);
    const std::string_view inner = script.substr(open + 1, lit.close - open - 1);
    std::string masked;
    if (auto json = JsonMasker(lit.text).Run()) {
      masked = std::move(*json);
    } else {
      masked = MaskSecretValue(lit.text);
    }
    std::string shown(written);
    if (masked != lit.text) {
      shown = ScriptStringText(masked);
      // In a template literal "${" would begin code.
      if (quote == '`') {
        for (std::size_t at = shown.find("${"); at != std::string::npos;
             at = shown.find("${", at)) {
          shown.replace(at, 1, "\\u0024");
        }
      }
      shown = script[open] + shown + std::string(script.substr(lit.close, lit.close_len));
    }
    code.append(script.substr(copied, open - copied));
    // A literal without escapes reads in the prose as written, so that a name before its
    // value is read; one with escapes is a marker alone, its text read above. A template's
    // piece stands between code without quotes ("ntripclt://${u}:pw@h"): its marker is put
    // on a line of its own, so that no prose reading runs from the code into it.
    const bool spaced = quote == '`';
    if (spaced) {
      code += "\n\"" + marker(literals.size()) + "\"\n";
    } else {
      code += quote + marker(literals.size());
      if (inner.find('\\') == std::string_view::npos) code.append(inner);
      code += quote;
    }
    std::string hidden =
        script[open] + std::string(kMask) + std::string(script.substr(lit.close, lit.close_len));
    secret = secret && (!lit.text.empty() || lit.close_len == 2);
    literals.push_back(
        {spaced ? '"' : quote, spaced, group, std::move(shown), std::move(hidden), secret});
    copied = lit.close + lit.close_len;
  };
  // A quote whose literal could not be read is code, and so is every quote of its kind up to
  // where that reading stopped: each byte is read once per kind of quote, not once per quote.
  // So is a "/" up to where a regular expression failed to end.
  constexpr std::string_view kQuotes = "\"'`";
  std::size_t code_until[kQuotes.size()] = {};
  std::size_t regex_until = 0;
  bool block_ends = true;  // whether a "*/" may still come
  // The code's last token, for telling a regular expression from a division.
  std::size_t last = std::string_view::npos, word_from = 0;
  bool operand = false;
  // The brace depth at which each template's open "${" stands, and the template.
  std::vector<std::pair<std::size_t, std::size_t>> templates;
  std::size_t groups = 0;
  std::size_t depth = 0;
  // A literal read from open; i goes on after it.
  std::size_t i = 0;
  // The last literal read, for a name written as one ("'token': ...").
  std::size_t named_end = std::string_view::npos;
  std::string name;
  // Whether the literal at open is assigned to, or is the member value of, a name the prose
  // reading of the code does not take for one: a bare one ("password: ...", "c.token = ...")
  // or one in single quotes.
  const auto under_secret_name = [&](std::size_t open) {
    std::size_t p = open;
    while (p > 0 && Blank(script[p - 1])) --p;
    if (p == 0 || (script[p - 1] != ':' && script[p - 1] != '=')) return false;
    const auto among = [](char c, std::string_view set) {
      return set.find(c) != std::string_view::npos;
    };
    if (script[p - 1] == '=' && p >= 2 && among(script[p - 2], "=!<>")) return false;
    --p;
    // An assignment that adds or chooses ("+=", "||=") assigns all the same.
    for (int k = 0; k < 3 && p > 0 && among(script[p - 1], "+-|&?"); ++k) --p;
    while (p > 0 && Blank(script[p - 1])) --p;
    // A name in brackets ("c['token'] = ...", "{[\"pass\"]: ...}") is the literal before them.
    std::size_t q = p;
    if (q > 0 && script[q - 1] == ']') {
      --q;
      while (q > 0 && Blank(script[q - 1])) --q;
    }
    if (p == named_end || q == named_end) return IsSecretName(name);
    std::size_t w = p;
    while (w > 0 && ScriptWordChar(script[w - 1])) --w;
    return w < p && IsSecretName(script.substr(w, p - w));
  };
  const auto literal = [&](std::size_t open, char quote, std::size_t& until, std::size_t group,
                           bool secret) {
    std::size_t failed_at = 0;
    const auto lit = ReadScriptLiteral(script, open, quote, failed_at);
    if (!lit) {
      until = failed_at;
      return false;
    }
    if (lit->readable) take(open, *lit, quote, group, secret);
    named_end = lit->close + lit->close_len;
    name = lit->text;
    if (lit->close_len == 2) templates.emplace_back(depth, group);
    i = lit->close + lit->close_len - 1;
    last = i;
    operand = lit->close_len == 1;  // after "${" an expression begins
    return true;
  };
  for (; i < script.size(); ++i) {
    const char c = script[i];
    if (const std::size_t end = ScriptLineEndAt(script, i); end != 0 || Blank(c)) {
      if (end > 1) i += end - 1;
      continue;
    }
    // A comment's quotes open no literal: one read as opening would pair with the next real
    // quote, and the value after it would be read as code, cut at its blanks. A line comment
    // ends at any line end; a block comment never ended is no comment to this reading.
    const bool slash = c == '/' && i + 1 < script.size() && (i == 0 || script[i - 1] != '\\');
    if ((slash && script[i + 1] == '/') || script.substr(i, 4) == "<!--") {
      while (i + 1 < script.size() && ScriptLineEndAt(script, i + 1) == 0) ++i;
      continue;
    }
    if (slash && script[i + 1] == '*') {
      const std::size_t end = block_ends ? script.find("*/", i + 2) : std::string_view::npos;
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
      block_ends = false;
    } else if (c == '/' && i >= regex_until && RegexMayFollow(script, last, word_from, operand)) {
      std::size_t failed_at = 0;
      if (const std::size_t end = RegexEnd(script, i, failed_at); end != std::string_view::npos) {
        // A pattern is no value: the prose reading of the code would take one with ":" and
        // "@" in it ("/^(\w+):([^@]*)@/") for a connect string, so it stands there as a marker
        // and leaves as written.
        const std::string written(script.substr(i, end + 1 - i));
        code.append(script.substr(copied, i - copied));
        code += '/' + marker(literals.size()) + '/';
        literals.push_back({'/', false, std::string_view::npos, written, written, false});
        copied = end + 1;
        i = last = end;
        operand = true;
        continue;
      }
      regex_until = failed_at;
    }
    const std::size_t kind = kQuotes.find(c);
    if (kind != std::string_view::npos && i >= code_until[kind] &&
        literal(i, c, code_until[kind], c == '`' ? groups++ : std::string_view::npos,
                under_secret_name(i))) {
      continue;
    }
    if (c == '}' && !templates.empty() && templates.back().first == depth) {
      const std::size_t group = templates.back().second;
      templates.pop_back();
      std::size_t& until = code_until[kQuotes.find('`')];
      if (i >= until && literal(i, '`', until, group, false)) continue;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    }
    if (!ScriptWordChar(c) || last == std::string_view::npos || last + 1 != i ||
        !ScriptWordChar(script[last])) {
      word_from = i;
    }
    last = i;
    operand = false;
  }
  if (literals.empty()) return MaskCommandCredentials(script);
  code.append(script.substr(copied));
  const std::string masked_code = MaskCommandCredentials(code);
  // Each marker still there takes its literal back; one the prose reading masked stood under
  // a secret name and stays masked, and so does the rest of its template, whose pieces and
  // code the prose reading never saw as the value they are part of.
  // The markers are found in one pass, in the order they were written: a marker that is gone
  // costs no search of its own.
  std::string out;
  std::size_t from = 0, expected = 0;
  std::vector<std::size_t> group_last(groups, 0);  // each template's last piece
  for (std::size_t n = 0; n < literals.size(); ++n) {
    if (literals[n].group != std::string_view::npos) group_last[literals[n].group] = n;
  }
  std::size_t hide_end = 0;  // the literals before it belong to a template under a mask
  // masked_code[from, to) to out, the pieces whose markers are gone, up to literal n, marked
  // as their templates' masks: a piece's marker the prose reading masked as a value is
  // written back as its delimiters around the mask, not as the lines and quotes around it.
  const auto append = [&](std::size_t to, std::size_t n) {
    constexpr std::string_view kGone = "\n\"***\"\n";
    bool look = true;  // a segment without the shape has it for no later piece either
    for (; expected < n; ++expected) {
      const Found& gone = literals[expected];
      if (gone.group == std::string_view::npos) continue;
      hide_end = std::max(hide_end, group_last[gone.group] + 1);
      const std::size_t at =
          look ? std::string_view(masked_code).substr(0, to).find(kGone, from) : std::string::npos;
      if (at == std::string::npos) {
        look = false;
        continue;
      }
      out.append(masked_code, from, at - from);
      out += gone.hidden;
      from = at + kGone.size();
    }
    out.append(masked_code, from, to - from);
  };
  for (std::size_t at = masked_code.find("\x01\x02"); at != std::string::npos;
       at = masked_code.find("\x01\x02", at + 2)) {
    std::size_t n = 0, scale = 1, end = at + 2;
    for (; end < masked_code.size() && masked_code[end] >= 0x03 && masked_code[end] <= 0x0A;
         ++end, scale *= 8) {
      n += static_cast<std::size_t>(masked_code[end] - 0x03) * scale;
    }
    if (at == 0 || end == at + 2 || n >= literals.size() ||
        masked_code.compare(end, 2, "\x02\x01") != 0) {
      continue;
    }
    const bool spaced = literals[n].spaced;
    const char quote = literals[n].quote;
    const std::size_t close = masked_code.find(quote, end + 2);
    if (masked_code[at - 1] != quote || close == std::string::npos) continue;
    // The line ends put around a piece's marker leave with it, unless a mask took them.
    const std::size_t before = spaced && at >= 2 && masked_code[at - 2] == '\n' ? 2 : 1;
    const std::size_t after = spaced && masked_code.compare(close + 1, 1, "\n") == 0 ? 2 : 1;
    if (at - before < from) continue;
    append(at - before, n);
    expected = n + 1;
    const Found& found = literals[n];
    if (found.secret && found.group != std::string_view::npos) {
      hide_end = std::max(hide_end, group_last[found.group] + 1);
    }
    out += n < hide_end || found.secret ? found.hidden : found.shown;
    from = close + after;
    at = from - 2;
  }
  append(masked_code.size(), literals.size());
  // A marker cut by a mask would leave its bytes: the script is then read as prose alone.
  if (out.find("\x01\x02") != std::string::npos || out.find("\x02\x01") != std::string::npos) {
    return MaskCommandCredentials(script);
  }
  return out;
}

// Whether an attribute's value is code a browser runs: an event handler ("onclick"), or a
// link to a script ("javascript:..."), which reads as a labelled script whole.
bool ScriptAttribute(std::string_view name, std::string_view value) {
  if (name.size() > 2 && Lower(name[0]) == 'o' && Lower(name[1]) == 'n') return true;
  // The scheme as a browser reads the link: after its references, past the controls and
  // blanks before it, and without the tabs and line ends in it ("java&#9;script:").
  const auto shown = ReadReferences(value);
  if (shown) value = *shown;
  std::string scheme;
  for (std::size_t i = 0; i < value.size() && scheme.size() < 11; ++i) {
    const char c = value[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (scheme.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    scheme += Lower(c);
  }
  return scheme == "javascript:";
}

// Code in an attribute masked as the script it is, read as the browser reads it first.
std::string MaskMarkupScript(std::string_view text) {
  const auto shown = ReadReferences(text);
  if (!shown) return MaskScript(text);
  const std::string masked = MaskScript(*shown);
  if (masked == *shown) return MaskMarkupText(text);
  return EscapeMarkup(masked);
}

// A form field's value (an input's "value", a text area's text) is one value, as a JSON
// string is: a connect string in it may hold blanks in its password.
std::string MaskMarkupValue(std::string_view text) {
  const auto shown = ReadReferences(text);
  const std::string_view read = shown ? std::string_view(*shown) : text;
  std::string masked;
  if (auto json = JsonMasker(read).Run()) {
    masked = std::move(*json);
  } else {
    masked = MaskSecretValue(read);
  }
  if (masked == read) return MaskMarkupText(text);
  return shown ? EscapeMarkup(masked) : masked;
}

class HtmlMasker {
  static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {"<!--", "-->"}, {"<![CDATA[", "]]>"}};

 public:
  explicit HtmlMasker(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  std::string Run() {
    std::size_t i = 0;
    while (i < in_.size()) {
      const std::size_t lt = TagStart(in_, i);
      if (lt == std::string_view::npos) {
        ShownText(in_.substr(i));
        break;
      }
      ShownText(in_.substr(i, lt - i));
      // A comment or a section of character data is text up to its end, whatever it holds.
      bool section = false;
      for (const auto& [open, close] : kSections) {
        if (!in_.substr(lt).starts_with(open)) continue;
        section = true;
        std::size_t end = std::string_view::npos;
        std::string_view closed_by = close;
        if (open == "<!--") {
          // A browser ends a comment as soon as it can: one written "<!-->" or "<!--->" is
          // empty, and "--!>" ends one too; what follows is markup, its fields with it.
          const std::string_view rest = in_.substr(lt + open.size());
          if (rest.starts_with('>') || rest.starts_with("->")) {
            end = lt + open.size();
            closed_by = rest.substr(0, rest.find('>') + 1);
          }
          for (std::size_t at = in_.find("--", lt + open.size());
               end == std::string_view::npos && at != std::string_view::npos;
               at = in_.find("--", at + 1)) {
            for (std::string_view ending : {"-->", "--!>"}) {
              if (in_.substr(at).starts_with(ending)) {
                end = at;
                closed_by = ending;
                break;
              }
            }
          }
        } else {
          end = in_.find(close, lt + open.size());
        }
        const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
        out_ += open;
        Text(in_.substr(lt + open.size(), stop - lt - open.size()));
        i = end == std::string_view::npos ? in_.size() : end + closed_by.size();
        if (end != std::string_view::npos) out_ += closed_by;
        break;
      }
      if (section) continue;
      std::string tag;
      std::string name;
      const std::size_t after = WholeTag(lt, tag, name);
      if (after == std::string_view::npos) {
        // Never closed: no tag at all, and all of it is masked as text.
        ShownText(in_.substr(lt));
        break;
      }
      out_ += tag;
      i = after;
      // The content of these elements is text up to their end tag, whatever it holds; a
      // script's or style's references are no references.
      for (std::string_view raw : {"script", "style", "textarea", "title"}) {
        if (name != raw) continue;
        const std::size_t end = FindNoCase(in_, std::string("</") + std::string(raw), i);
        const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
        if (raw == "script") {
          out_ += MaskScript(in_.substr(i, stop - i));
        } else if (raw == "style") {
          Text(in_.substr(i, stop - i));
        } else if (raw == "textarea") {
          const std::string_view text = in_.substr(i, stop - i);
          if (secret_field_ && !std::all_of(text.begin(), text.end(), Blank)) {
            out_ += kMask;
          } else if (!text.empty()) {
            out_ += MaskMarkupValue(text);
          }
        } else {
          ShownText(in_.substr(i, stop - i));
        }
        i = stop;
      }
    }
    return std::move(out_);
  }

 private:
  // Text as it stands in a comment, script or style, where no reference is read.
  void Text(std::string_view text) {
    if (!text.empty()) out_ += MaskCommandCredentials(text);
  }
  void ShownText(std::string_view text) {
    if (!text.empty()) out_ += MaskMarkupText(text);
  }

  // The tag beginning at lt written to tag, every name and value in it masked; its name in
  // lower case (empty for an end tag or a declaration). Returns where the tag ends, npos when
  // it is never closed.
  std::size_t Tag(std::size_t lt, std::string& tag, std::string& name) {
    std::size_t j = lt + 1;
    tag = "<";
    const bool opening = Letter(in_[j]);
    if (!opening) tag += in_[j++];
    const auto word_end = [this](std::size_t from, std::string_view stops) {
      const std::size_t end = in_.find_first_of(stops, from);
      return end == std::string_view::npos ? in_.size() : end;
    };
    std::size_t end = word_end(j, " \t\r\n\f/>");
    const std::string_view tag_name = in_.substr(j, end - j);
    tag += MaskCommandCredentials(tag_name);
    if (opening) {
      for (char c : tag_name) name += Lower(c);
    }
    j = end;
    // A form field under a secret name ("password", "api-key"), or one a browser shows as dots,
    // holds a secret whatever it looks like: its value, wherever it stands in the tag, goes.
    bool secret_field = false;
    std::vector<std::pair<std::size_t, std::size_t>> values;  // in tag; a browser reads the first
    const auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && FindNoCase(a, b, 0) == 0;
    };
    const auto note = [&](std::string_view attribute, std::string_view v, std::size_t from) {
      if (same(attribute, "value")) {
        values.emplace_back(from, tag.size());
      } else if (same(attribute, "type")) {
        secret_field = secret_field || same(ReadReferences(v).value_or(std::string(v)), "password");
      } else if (same(attribute, "name") || same(attribute, "id")) {
        secret_field = secret_field || IsSecretName(ReadReferences(v).value_or(std::string(v)));
      }
    };
    secret_field_ = false;
    while (j < in_.size()) {
      const char c = in_[j];
      if (c == '>') {
        if (secret_field && !values.empty()) {
          std::string masked;
          std::size_t copied = 0;
          for (const auto& [from, to] : values) {
            masked.append(tag, copied, from - copied);
            if (to > from) masked += kMask;
            copied = to;
          }
          tag = masked + tag.substr(copied);
        }
        secret_field_ = secret_field;
        tag += '>';
        return j + 1;
      }
      if (Blank(c) || c == '/') {
        tag += c;
        ++j;
        continue;
      }
      end = word_end(j, " \t\r\n\f/>=");
      const std::string_view attribute = in_.substr(j, end - j);
      tag += MaskCommandCredentials(attribute);
      j = end;
      const auto value = [&](std::string_view v) {
        if (ScriptAttribute(attribute, v)) return MaskMarkupScript(v);
        if (attribute.size() == 5 && FindNoCase(attribute, "value", 0) == 0) {
          return MaskMarkupValue(v);
        }
        return MaskMarkupText(v);
      };
      std::size_t k = j;
      while (k < in_.size() && Blank(in_[k])) ++k;
      if (k >= in_.size() || in_[k] != '=') continue;
      tag.append(in_.substr(j, k + 1 - j));
      j = k + 1;
      while (j < in_.size() && Blank(in_[j])) tag += in_[j++];
      if (j < in_.size() && (in_[j] == '"' || in_[j] == '\'')) {
        const char quote = in_[j];
        const std::size_t close = in_.find(quote, j + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        tag += quote;
        const std::size_t from = tag.size();
        tag += value(in_.substr(j + 1, close - j - 1));
        note(attribute, in_.substr(j + 1, close - j - 1), from);
        tag += quote;
        j = close + 1;
      } else {
        end = word_end(j, " \t\r\n\f>");
        const std::size_t from = tag.size();
        tag += value(in_.substr(j, end - j));
        note(attribute, in_.substr(j, end - j), from);
        j = end;
      }
    }
    return std::string_view::npos;
  }

  // A tag is cut where markup cuts it, at a "/" among others, and a command or connect string
  // written in angle brackets is so cut in pieces none of which shows its secret: the tag is
  // read whole as well.
  std::size_t WholeTag(std::size_t lt, std::string& tag, std::string& name) {
    const std::size_t after = Tag(lt, tag, name);
    if (after == std::string_view::npos) return after;
    if (std::string whole = MaskCommandCredentials(tag); whole != tag) tag = std::move(whole);
    return after;
  }

  std::string_view in_;
  std::string out_;
  bool secret_field_ = false;  // the last tag read is a form field under a secret name
};

bool BeginsWithTag(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  while (!body.empty() && Blank(body.front())) body.remove_prefix(1);
  return TagStart(body, 0) == 0;
}

std::string MaskOnce(std::string_view body, std::string_view type) {
  if (auto json = JsonMasker(body).Run()) return std::move(*json);
  // A JSON text saved with a byte order mark is read after it.
  if (constexpr std::string_view kBom = "\xEF\xBB\xBF"; body.starts_with(kBom)) {
    if (auto json = JsonMasker(body.substr(kBom.size())).Run()) return std::string(kBom) + *json;
  }
  // A script file holds what a script element holds, and read as prose it would show what a
  // literal's blanks or escapes hide.
  if (type.ends_with("javascript") || type.ends_with("ecmascript")) return MaskScript(body);
  if (type.find("html") != std::string::npos || type.find("xml") != std::string::npos ||
      BeginsWithTag(body)) {
    return HtmlMasker(body).Run();
  }
  // A body sent as JSON that its reader refuses (quotes of either kind, a comma too many) is
  // still read for its strings: read as prose, a string's blanks would cut what it holds.
  if (type.find("json") != std::string::npos) return MaskScript(body);
  // A form-encoded body is a query whole: its first member is one too.
  if (type == "application/x-www-form-urlencoded") {
    if (std::string query = MaskCommandCredentials("?" + std::string(body));
        query.starts_with('?')) {
      return query.substr(1);
    }
  }
  return MaskCommandCredentials(body);
}

}  // namespace

std::string MaskPageBody(std::string_view body, std::string_view content_type) {
  const std::string type = LowerType(content_type);
  if (BinaryType(type)) return std::string(body);
  // A mask can change how markup reads (a "<" no longer begins a tag once what followed it is
  // masked), and with it where texts begin; what the page then shows is masked again, until
  // nothing changes.
  std::string shown = MaskOnce(body, type);
  if (shown == body) return shown;
  for (int pass = 0; pass < 16; ++pass) {
    std::string again = MaskOnce(shown, type);
    if (again == shown) return shown;
    shown = std::move(again);
  }
  return std::string(kMask);
}

}  // namespace foundation
