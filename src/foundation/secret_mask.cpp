#include "foundation/secret_mask.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/text.h"

namespace foundation {
namespace {

bool IsSecretQueryName(std::string_view name);  // below, with the other name rules

// Where a secret lies in the text as it came: text[from, to).
struct Range {
  std::size_t from, to;
};
using Ranges = std::vector<Range>;

bool SchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Whether text[i] follows an odd run of backslashes: a quote so escaped stands inside the JSON
// string it is written in and ends nothing.
bool Escaped(std::string_view text, std::size_t i) {
  std::size_t run = 0;
  while (i > run && text[i - run - 1] == '\\') ++run;
  return run % 2 == 1;
}

// Whether c stands between words: a blank, a line end, what JSON and prose put around a
// quoted word, or a mask ("*"): a quote beside a mask stays what it was before the secret was
// masked, so that masking the shown text again reads it as before.
bool Loose(char c) {
  return std::string_view(" \t\r\n,:;()[]{}=*").find(c) != std::string_view::npos;
}

// Whether text[i] is a quote or angle bracket around a word (a JSON string, prose, a tag). One
// glued between two other characters ("pa'ss", "pa\"ss") is part of the password or token it
// stands in, as every parser reads it; ending there would show the part before it.
bool QuoteEnds(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c != '"' && c != '\'' && c != '<' && c != '>') return false;
  if (c == '"' && Escaped(text, i)) return false;
  return i == 0 || i + 1 == text.size() || Loose(text[i - 1]) || Loose(text[i + 1]);
}

// Where a command or word embedded in a text ends: at a blank or at a quote around it (a JSON
// string, or prose).
bool EndsCommand(std::string_view text, std::size_t i) {
  const char c = text[i];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || QuoteEnds(text, i);
}

// Where a command ends when a blank may stand inside it: at a line end or a quote around it.
bool EndsWholeCommand(std::string_view text, std::size_t i) {
  const char c = text[i];
  return c == '\r' || c == '\n' || QuoteEnds(text, i);
}

// Where a private key ends: its parser takes all up to the first "/", and its decoder skips
// the line ends and blanks a key copied from a file keeps; only a quote around the command
// ends it sooner.
bool EndsKey(std::string_view text, std::size_t i) { return text[i] == '/' || QuoteEnds(text, i); }

// The NTRIP connect strings are split by their parsers on "@" and "/" alone, so their passwords
// may hold blanks: their secret is searched up to a hard end.
bool BlankInsideSecret(std::string_view scheme) {
  return scheme == "ntripsvr" || scheme == "ntrip2svr" || scheme == "ntripclt" ||
         scheme == "ntripcltex";
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether text is a host a connect string dials: a name or address, with ":port" after it
// (needed unless any_host).
bool DialledHost(std::string_view text, bool any_host) {
  if (text.empty() || text.find_first_of(" \t\r\n@") != std::string_view::npos) return false;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return any_host;
  const std::string_view port = text.substr(colon + 1);
  return colon > 0 && !port.empty() &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A password holding "/" is split by the parsers at its first "/", leaving the rest of it and
// its "@" in what they take for the mount point or path: the credentials then end at the last
// "@" that a dialled host follows (one without a port only with a mount point after it, where
// an NTRIP parser reads a port of its own). npos: no such "@".
std::size_t SplitPasswordEnd(std::string_view rest, bool any_host) {
  for (std::size_t at = rest.rfind('@'); at != std::string_view::npos && at > 0;
       at = rest.rfind('@', at - 1)) {
    const std::size_t slash = rest.find('/', at);
    const bool mount = slash != std::string_view::npos;
    const std::string_view host = rest.substr(at + 1, mount ? slash - at - 1 : rest.npos);
    if (DialledHost(host, any_host && mount)) return at;
  }
  return std::string_view::npos;
}

// The secret's end within a command's own part, following how each scheme's own parser splits
// it: the RSA private key is the first part; elsewhere the credentials sit in the address part
// (up to the first "/") up to its last "@". npos: no secret. (The source passwords of
// "ntripsvr://" and "ntrip2svr://" end at the first and at the last "@" of their line.)
std::size_t SecretEnd(std::string_view scheme, std::string_view rest) {
  if (scheme == "rsa-de-pri") {
    const std::size_t slash = rest.find('/');
    const std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
    return end == 0 ? std::string_view::npos : end;
  }
  const std::size_t own = rest.substr(0, rest.find('/')).rfind('@');
  const std::size_t split = SplitPasswordEnd(rest, scheme.starts_with("ntrip"));
  if (own == std::string_view::npos) return split;
  return split == std::string_view::npos ? own : std::max(own, split);
}

// The end of the credentials of a connect string without its scheme, split as both NTRIP
// parsers split it: the client's end at the last "@" of the address part, the source's password
// at the first "@" (slashes included), and a password holding "/" or "@" goes on to the last
// "@" before "host:port/". A "host:port" and a mount point must follow, so a mail address with
// a path ("user@example.com/x") is none. npos: none.
std::size_t ConnectStringSecretEnd(std::string_view value) {
  for (std::size_t at = value.rfind('@'); at != std::string_view::npos && at > 0;
       at = value.rfind('@', at - 1)) {
    const std::size_t slash = value.find('/', at);
    if (slash != std::string_view::npos &&
        DialledHost(value.substr(at + 1, slash - at - 1), false)) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Whether credentials were masked by whoever wrote them: the password the NTRIP parsers take
// (after the first ':') is the mask itself, or, without a ':', the mask stands alone or as the
// value of a name ("data-x=***", an attribute or query member masked apart from its name). A
// password that merely ends in the mask is someone's password, and what stands before the
// mask is its secret: so is one ending in "=***" after what no name holds (a blank, a mask).
bool MaskedAlready(std::string_view credentials) {
  const std::size_t colon = credentials.find(':');
  if (colon != std::string_view::npos) return credentials.substr(colon + 1) == "***";
  if (credentials == "***") return true;
  if (!credentials.ends_with("=***") || credentials.size() == 4) return false;
  const std::string_view name = credentials.substr(0, credentials.size() - 4);
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  });
}

// The first position at or after `from` where pred holds (text.size() when none), remembered:
// the commands are visited left to right, so each search goes on from the last one and a text
// full of schemes is read once, not once per scheme.
template <class Pred>
class NextWhere {
 public:
  NextWhere(std::string_view text, Pred pred) : text_(text), pred_(pred) {}
  std::size_t From(std::size_t from) {
    if (found_ == kUnset || found_ < from) {
      found_ = from;
      while (found_ < text_.size() && !pred_(found_)) ++found_;
    }
    return found_;
  }

 private:
  static constexpr std::size_t kUnset = std::string_view::npos;
  std::string_view text_;
  Pred pred_;
  std::size_t found_ = kUnset;
};

void CommandRanges(std::string_view text, Ranges& out) {
  NextWhere soft_end(text, [&](std::size_t i) { return EndsCommand(text, i); });
  NextWhere hard_end(text, [&](std::size_t i) { return EndsWholeCommand(text, i); });
  NextWhere key_end(text, [&](std::size_t i) { return EndsKey(text, i); });
  NextWhere next_scheme(text, [&](std::size_t i) { return text.substr(i, 3) == "://"; });
  NextWhere next_at(text, [&](std::size_t i) { return text[i] == '@'; });
  // The last "@" of a line, for "ntrip2svr://", whose password ends there; kept per line end.
  std::size_t last_at_hard = 0, last_at = std::string_view::npos;
  std::size_t pos = 0;
  while ((pos = next_scheme.From(pos)) < text.size()) {
    std::size_t start = pos;
    while (start > 0 && SchemeChar(text[start - 1])) --start;
    const std::string scheme = LowerText(text.substr(start, pos - start));
    const std::size_t from = pos + 3;
    const bool key = scheme == "rsa-de-pri";
    const std::size_t end = key                         ? key_end.From(from)
                            : BlankInsideSecret(scheme) ? hard_end.From(from)
                                                        : soft_end.From(from);
    // A wrapper's own part ends where the command it wraps begins ("nmeagetter://ntripsvr://");
    // the wrapped one is masked in its turn.
    std::size_t own_end = end;
    if (scheme != "ntripsvr" && scheme != "ntrip2svr") {
      if (const std::size_t inner = next_scheme.From(from); inner < end) {
        own_end = inner;
        while (own_end > from && SchemeChar(text[own_end - 1])) --own_end;
      }
    }
    std::size_t secret = std::string_view::npos;
    if (scheme == "ntripsvr") {
      // Its parser ends the password at the first "@"; one meant to hold an "@" or a "/" goes
      // on to the "@" before the host.
      const std::size_t at = next_at.From(from);
      if (at < own_end) secret = at - from;
      if (const std::size_t split = SplitPasswordEnd(text.substr(from, own_end - from), true);
          split != std::string_view::npos && (secret == std::string_view::npos || split > secret)) {
        secret = split;
      }
    } else if (scheme == "ntrip2svr") {
      if (last_at_hard != own_end + 1) {  // the first such command of its line
        last_at_hard = own_end + 1;
        const std::size_t at = text.substr(from, own_end - from).rfind('@');
        last_at = at == std::string_view::npos ? at : from + at;
      }
      if (last_at != std::string_view::npos && last_at >= from) secret = last_at - from;
    } else {
      secret = SecretEnd(scheme, text.substr(from, own_end - from));
    }
    pos = from;
    if (scheme.empty() || secret == std::string_view::npos) continue;
    out.push_back({from, from + secret});
    pos = from + secret;
  }
}

// Connect strings without their scheme standing as words in prose ("dial u:p@h:1/MP failed").
// A word that holds a command is the command rule's; credentials already masked stay as shown.
void SchemelessRanges(std::string_view text, Ranges& out) {
  std::size_t at = text.find('@');
  while (at != std::string_view::npos) {
    std::size_t start = at;
    while (start > 0 && !EndsCommand(text, start - 1)) --start;
    std::size_t end = at;
    while (end < text.size() && !EndsCommand(text, end)) ++end;
    const std::string_view word = text.substr(start, end - start);
    const std::size_t secret = ConnectStringSecretEnd(word);
    if (word.find("://") == std::string_view::npos && secret != std::string_view::npos &&
        !MaskedAlready(word.substr(0, secret))) {
      out.push_back({start, start + secret});
    }
    at = end < text.size() ? text.find('@', end) : std::string_view::npos;
  }
}

// A query member's name (or a URL) as the server reads it: "%6Ben" is "ken" there.
std::string DecodedName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const int hi = i + 2 < name.size() && name[i] == '%' ? HexDigit(name[i + 1]) : -1;
    const int lo = hi < 0 ? -1 : HexDigit(name[i + 2]);
    if (lo < 0) {
      out += name[i];
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The values of secret query members ("?token=...", "&pass=...", "?sig=...") wherever they
// stand, in a fragment too ("#access_token=..."), where a page hands a token to its scripts.
// Some servers split members at ";" as well: one begins there, but a secret value goes on past
// it, as a server that does not split there reads it.
void QueryRanges(std::string_view text, Ranges& out) {
  const auto starts_member = [](char c) { return c == '?' || c == '&' || c == '#' || c == ';'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!starts_member(text[i])) continue;
    std::size_t eq = i + 1;
    while (eq < text.size() && text[eq] != '=' && !starts_member(text[eq]) &&
           !EndsCommand(text, eq)) {
      ++eq;
    }
    if (eq >= text.size() || text[eq] != '=' ||
        !IsSecretQueryName(DecodedName(text.substr(i + 1, eq - i - 1)))) {
      continue;
    }
    std::size_t end = eq + 1;
    while (end < text.size() && text[end] != '&' && text[end] != '#' && !EndsCommand(text, end)) {
      ++end;
    }
    if (end == eq + 1) continue;
    out.push_back({eq + 1, end});
    i = end - 1;
  }
}

// Whether text[i] is a quote, or a quote escaped as a JSON string escapes it (a backslash
// before it): a command line kept in a JSON text quotes its words so.
bool QuoteAt(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == '\'' || c == '"') return true;
  return c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\'');
}

// Where a command line's value beginning at text[from] ends: at a quote or a line end, and at
// a blank when blanks end it. A value opening with a quote is read from behind it to the next.
struct Value {
  std::size_t from, to;
};
Value CommandValue(std::string_view text, std::size_t from, bool blanks_end) {
  if (from < text.size() && QuoteAt(text, from)) {
    from += text[from] == '\\' ? 2 : 1;
    blanks_end = false;
  }
  std::size_t to = from;
  // A line end escaped as a JSON string escapes it ends it as the line end does.
  const auto escaped_end = [&](std::size_t i) {
    return text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n');
  };
  while (to < text.size() && text[to] != '\r' && text[to] != '\n' && !QuoteAt(text, to) &&
         !escaped_end(to) && !(blanks_end && (text[to] == ' ' || text[to] == '\t'))) {
    ++to;
  }
  return {from, to};
}

// Whether text[i] begins a word of a command line: the text's start, or a blank, line end or
// quote before it.
bool WordStart(std::string_view text, std::size_t i) {
  if (i == 0) return true;
  const char c = text[i - 1];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"';
}

bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// Where an option whose name (from text[dash]) ends at text[end] goes on: behind the quote
// closing the name when a quote opened it ("'--password' pw", "\"-u\" adm:pw", escaped as a
// JSON string escapes it too), else at end.
std::size_t BehindQuotedName(std::string_view text, std::size_t dash, std::size_t end) {
  if (dash == 0 || end >= text.size()) return end;
  const char quote = text[dash - 1];
  if (quote != '\'' && quote != '"') return end;
  const bool escaped = dash >= 2 && text[dash - 2] == '\\';
  if (escaped) {
    return end + 1 < text.size() && text[end] == '\\' && text[end + 1] == quote ? end + 2 : end;
  }
  return text[end] == quote ? end + 1 : end;
}

// The value of a request header given to a command ("-H 'X-Api-Key: K'", "--header=X-Auth-Token:K")
// whose name is secret, the header's value beginning at text[v] (after "=" or blanks). The
// Authorization headers are the rule's below that reads them wherever they stand.
void HeaderOptionRanges(std::string_view text, std::size_t v, Ranges& out) {
  if (v < text.size() && text[v] == '=') ++v;
  while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
  const Value header = CommandValue(text, v, true);
  const std::string_view line = text.substr(header.from, header.to - header.from);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = Trim(line.substr(0, colon));
  if (!IsSecretName(name) || EqualNoCase(name, "authorization") ||
      EqualNoCase(name, "proxy-authorization")) {
    return;
  }
  std::size_t from = header.from + colon + 1;
  while (from < header.to && (text[from] == ' ' || text[from] == '\t')) ++from;
  if (from < header.to) out.push_back({from, header.to});
}

// The value of an option named as a secret given after a blank ("--password PW", "-passin
// pass:PW", "--api-key 'A B'"); given after "=", it is the assignment rule's.
void SecretOptionRanges(std::string_view text, std::size_t dash, Ranges& out) {
  std::size_t name = dash;
  while (name < text.size() && text[name] == '-') ++name;
  std::size_t end = name;
  while (end < text.size() && NameChar(text[end])) ++end;
  const std::string_view option = text.substr(name, end - name);
  end = BehindQuotedName(text, dash, end);
  if (option.empty() || end >= text.size() || (text[end] != ' ' && text[end] != '\t') ||
      !IsSecretName(option)) {
    return;
  }
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  const Value value = CommandValue(text, end, true);
  if (value.to > value.from) out.push_back({value.from, value.to});
}

// The credentials of a command line in the forms people write them: the password of
// "-u user:pw" and "--user[=| ]user:pw" (a proxy's after "-U" and "--proxy-user"), the value
// of an "Authorization:" or "Proxy-Authorization:" header given on it (after its scheme word),
// the value of another header named as a secret given after "-H" or "--header"
// ("X-Api-Key: K"), and the value of an option or assignment named as a secret
// ("--password=pw", "--password pw", "DB_PASS=pw").
// Anything else a command takes is told apart by nobody but the command: the README points to
// secret application variables for it.
void CommandLineRanges(std::string_view text, Ranges& out) {
  for (std::size_t dash = text.find('-'); dash != std::string_view::npos;
       dash = text.find('-', dash + 1)) {
    if (!WordStart(text, dash)) continue;
    std::size_t v = std::string_view::npos;
    // "-u adm:pw", and "-uadm:pw" as short options take their value joined too; "-U" and
    // "--proxy-user" give the proxy's user and password so.
    // A name given in quotes ("'--user' adm:pw") has its value behind the closing quote.
    const auto long_option = [&](std::string_view name) {
      const std::size_t end = BehindQuotedName(text, dash, dash + name.size());
      return text.substr(dash, name.size()) == name && end < text.size() &&
             (text[end] == '=' || text[end] == ' ' || text[end] == '\t');
    };
    if ((text.substr(dash, 2) == "-u" || text.substr(dash, 2) == "-U") && dash + 2 < text.size() &&
        text[dash + 2] != '-') {
      v = BehindQuotedName(text, dash, dash + 2);
    } else if (long_option("--user")) {
      v = BehindQuotedName(text, dash, dash + 6);
    } else if (long_option("--proxy-user")) {
      v = BehindQuotedName(text, dash, dash + 12);
    } else if (text.substr(dash, 2) == "-H" && dash + 2 < text.size() && text[dash + 2] != '-') {
      HeaderOptionRanges(text, BehindQuotedName(text, dash, dash + 2), out);
      continue;
    } else if (long_option("--header")) {
      HeaderOptionRanges(text, BehindQuotedName(text, dash, dash + 8), out);
      continue;
    } else {
      SecretOptionRanges(text, dash, out);
      continue;
    }
    if (v < text.size() && text[v] == '=') ++v;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    const Value value = CommandValue(text, v, true);
    const std::size_t colon = text.substr(value.from, value.to - value.from).find(':');
    if (colon != std::string_view::npos && value.from + colon + 1 < value.to) {
      out.push_back({value.from + colon + 1, value.to});
    }
  }
  constexpr std::string_view kHeader = "authorization:";
  // A header line of its own ("Authorization:" at a line's start, written or escaped) is the
  // request rule's, which reads folded lines as the request parser does.
  const auto line_start = [&](std::size_t i) {
    return i == 0 || text[i - 1] == '\r' || text[i - 1] == '\n' ||
           (i >= 2 && text[i - 2] == '\\' && (text[i - 1] == 'r' || text[i - 1] == 'n'));
  };
  // Only a ":" can end the name: the names are looked for before each one, not at every byte.
  const std::size_t name_size = kHeader.size() - 1;
  for (std::size_t colon = text.find(':', name_size); colon != std::string_view::npos;
       colon = text.find(':', colon + 1)) {
    const std::size_t i = colon - name_size;
    if (!EqualNoCase(text.substr(i, kHeader.size()), kHeader) ||
        (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])) != 0) || line_start(i)) {
      continue;
    }
    std::size_t v = i + kHeader.size();
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
    // The scheme word stays readable when a value follows it; a value alone is masked whole.
    const Value scheme = CommandValue(text, v, true);
    std::size_t from = scheme.from;
    if (scheme.from == v && scheme.to < text.size() && text[scheme.to] == ' ') {
      from = scheme.to;
      while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
    }
    const Value value = CommandValue(text, from, false);
    if (value.to > value.from) out.push_back({value.from, value.to});
    colon = std::max(colon, v + name_size);  // the next name begins behind v
  }
  for (std::size_t eq = text.find('='); eq != std::string_view::npos;
       eq = text.find('=', eq + 1)) {
    std::size_t start = eq;
    while (start > 0 && NameChar(text[start - 1])) --start;
    if (!WordStart(text, start)) continue;
    std::size_t name = start;
    while (name < eq && text[name] == '-') ++name;
    if (name == eq || !IsSecretName(text.substr(name, eq - name))) continue;
    const Value value = CommandValue(text, eq + 1, true);
    if (value.to > value.from) out.push_back({value.from, value.to});
  }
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

// A member's name as a JSON reader takes it: "\u0070ass" is "pass" there. The "\u00XX" escapes
// are read, the only ones that can spell a secret name; others stay as written.
std::string JsonName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 5 < name.size() && name[i + 1] == 'u' && name[i + 2] == '0' &&
        name[i + 3] == '0' && HexDigit(name[i + 4]) >= 0 && HexDigit(name[i + 5]) >= 0) {
      out += static_cast<char>(HexDigit(name[i + 4]) * 16 + HexDigit(name[i + 5]));
      i += 5;
    } else {
      out += name[i];
    }
  }
  return out;
}

// The end (one past its closing bracket) of the JSON list or object opening at text[open],
// strings inside skipped; the text's end when it does not close.
std::size_t JsonNestedEnd(std::string_view text, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = JsonStringEnd(text, i);
      if (i == std::string_view::npos) return text.size();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

bool JsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The values of JSON members with secret names ("password": "...") in any text: a JSON text
// kept as a string (a plug-in maker's template) or one that failed to parse (a filled template)
// is shown as text, where masking by member name never reaches. A name is the string before a
// colon, blanks and line ends between them as a JSON reader skips them, and its opening quote
// is the nearest one before it: a stray quote earlier in prose pairs with nothing that counts.
// A name stands where a member does, first in an object or after a comma: a quoted URL before
// a colon in prose ("Get \"http://h/?token=x\": refused") is no member, and its reason stays.
void JsonMemberRanges(std::string_view text, Ranges& out) {
  const auto skip_blanks = [&](std::size_t v) {
    while (v < text.size() && JsonBlank(text[v])) ++v;
    return v;
  };
  const auto member_place = [&](std::size_t quote) {
    while (quote > 0 && JsonBlank(text[quote - 1])) --quote;
    return quote == 0 || text[quote - 1] == '{' || text[quote - 1] == ',';
  };
  std::size_t open = std::string_view::npos;  // the last quote that ends no escape
  for (std::size_t i = text.find('"'); i != std::string_view::npos; i = text.find('"', i + 1)) {
    if (Escaped(text, i)) continue;
    std::size_t v = skip_blanks(i + 1);
    if (open == std::string_view::npos || v >= text.size() || text[v] != ':' ||
        !member_place(open) || !IsSecretName(JsonName(text.substr(open + 1, i - open - 1)))) {
      open = i;
      continue;
    }
    v = skip_blanks(v + 1);
    std::size_t from = v, to = v, next = v;
    if (v < text.size() && text[v] == '"') {
      from = v + 1;
      to = JsonStringEnd(text, v);
      if (to == std::string_view::npos) to = text.size();
      next = to + 1;
    } else if (v < text.size() && (text[v] == '{' || text[v] == '[')) {
      // A list or object under a secret name is the secret whole, brackets included.
      to = next = JsonNestedEnd(text, v);
    } else {
      while (to < text.size() && text[to] != ',' && text[to] != '}' && text[to] != ']' &&
             text[to] != '\r' && text[to] != '\n') {
        ++to;
      }
      next = to;
    }
    if (to > from) out.push_back({from, to});
    if (next >= text.size()) break;
    open = std::string_view::npos;
    i = next - 1;  // the search goes on after the value
  }
}

// Whether a header line names Authorization, as the request parser reads names: the text
// before the first colon, blanks, CR and LF trimmed, in any letter case.
std::size_t AuthorizationColon(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string_view::npos;
  return EqualNoCase(Trim(line.substr(0, colon)), "authorization") ? colon : std::string_view::npos;
}

// Calls visit(line, end, colon) for every header line [line, end) that carries credentials,
// colon being the offset in text of the colon that ends the header's name. The lines are the
// request parser's own: the text split at every CR LF. A line that holds, after a lone CR or
// LF, a piece naming Authorization counts too, since other readers of a logged request split
// there. A line folded onto the next ones (those beginning with a blank or tab) ends with the
// last of them: old readers join them into one value.
template <class Visit>
void ForEachAuthorizationLine(std::string_view text, Visit visit) {
  const auto folded_end = [&](std::size_t end) {
    while (end + 2 < text.size() && (text[end + 2] == ' ' || text[end + 2] == '\t')) {
      end = std::min(text.find("\r\n", end + 2), text.size());
    }
    return end;
  };
  std::size_t line = 0;
  while (line <= text.size()) {
    std::size_t end = text.find("\r\n", line);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view l = text.substr(line, end - line);
    if (const std::size_t colon = AuthorizationColon(l); colon != std::string_view::npos) {
      end = folded_end(end);
      visit(line, end, line + colon);
    } else {
      for (std::size_t piece = l.find_first_of("\r\n"); piece != std::string_view::npos;
           piece = l.find_first_of("\r\n", piece + 1)) {
        const std::string_view rest = l.substr(piece + 1);
        std::size_t piece_end = rest.find_first_of("\r\n");
        if (piece_end == std::string_view::npos) piece_end = rest.size();
        const std::size_t inner = AuthorizationColon(rest.substr(0, piece_end));
        if (inner != std::string_view::npos) {
          end = folded_end(end);
          visit(line, end, line + piece + 1 + inner);
          break;
        }
      }
    }
    if (end == text.size()) break;
    line = end + 2;
  }
}

// Credentials of request texts. The request parser reads the password as the second
// blank-separated field of a first line that begins with "SOURCE" and ends at CR LF, whatever
// bytes it holds, a lone CR or LF included; people and log viewers end that line at a lone CR
// or LF already, or at the text's end when a request is shown cut. The parser's field is masked
// in request bytes (`exact`) and in any text that begins as the parser requires (the method in
// upper case), wherever the line ends. A text that begins with the word in another case is
// masked only when its first line, ended by any line end, is shaped as the request's is (at
// most three fields, "source pass /MP"): prose beginning with the word keeps its words.
// `text` is the request alone: the whole text, or a JSON string holding one.
void SourceLineRange(std::string_view text, std::size_t offset, bool exact, Ranges& out) {
  if (text.size() < 6 || !EqualNoCase(text.substr(0, 6), "SOURCE")) return;
  // A caster's source table reply ("SOURCETABLE 200 OK") is shown, never sent with a password.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!exact && text.size() >= 16 && text.starts_with("SOURCETABLE ") &&
      std::all_of(text.begin() + 12, text.begin() + 15, digit) &&
      (text[15] == ' ' || text[15] == '\r' || text[15] == '\n')) {
    return;
  }
  std::size_t crlf = text.find("\r\n");
  if (crlf == std::string_view::npos) crlf = text.size();
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank >= crlf) return;
  const std::size_t from = blank + 1;
  std::size_t to = text.find(' ', from);
  if (to == std::string_view::npos || to > crlf) to = crlf;
  const std::size_t line_end = std::min(text.find_first_of("\r\n"), text.size());
  const std::string_view line = text.substr(0, line_end);
  const bool shaped =
      line_end < text.size() && blank < line_end && std::count(line.begin(), line.end(), ' ') <= 2;
  if (to > from && (exact || text.starts_with("SOURCE") || shaped)) {
    out.push_back({offset + from, offset + to});
  }
}

void RequestRanges(std::string_view text, bool exact, Ranges& out) {
  SourceLineRange(text, 0, exact, out);
  // A request kept in a JSON string (a login's record of what the peer sent) begins there.
  for (std::size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', q + 1)) {
    if (Escaped(text, q) || !EqualNoCase(text.substr(q + 1, 6), "SOURCE")) continue;
    const std::size_t close = JsonStringEnd(text, q);
    const std::size_t end = close == std::string_view::npos ? text.size() : close;
    SourceLineRange(text.substr(q + 1, end - q - 1), q + 1, false, out);
  }
  // The value after its first blank, up to the end of the line: the scheme word stays
  // readable; a value without a blank is masked whole.
  ForEachAuthorizationLine(text, [&](std::size_t, std::size_t end, std::size_t colon) {
    std::size_t v = colon + 1;
    while (v < end && (text[v] == ' ' || text[v] == '\t' || text[v] == '\r' || text[v] == '\n')) {
      ++v;
    }
    const std::size_t blank = text.find(' ', v);
    const std::size_t from = (blank != std::string_view::npos && blank < end) ? blank + 1 : v;
    if (end > from) out.push_back({from, end});
  });
}

// A text with its JSON escapes read, and where each byte of it came from.
struct Unescaped {
  std::string text;
  std::vector<std::size_t> at;  // at[i]: where text[i]'s escape begins; at[size]: the end
};

// The text as a JSON reader reads what its strings hold ("\r\n" a line end, "\"" a quote,
// "\u0040" an "@"); nothing when it holds no escape. Backslashes that begin no escape stay.
std::optional<Unescaped> JsonUnescaped(std::string_view text) {
  Unescaped u;
  bool any = false;
  std::size_t i = 0;
  const auto put = [&](char c, std::size_t from) {
    u.text += c;
    u.at.push_back(from);
  };
  while (i < text.size()) {
    const char c = i + 1 < text.size() && text[i] == '\\' ? text[i + 1] : '\0';
    constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (const std::size_t k = c == '\0' ? std::string_view::npos : kFrom.find(c);
        k != std::string_view::npos) {
      put(kTo[k], i);
      i += 2;
      any = true;
    } else if (const long cp = JsonHexEscapeAt(text, i); cp >= 0) {
      std::uint32_t code = static_cast<std::uint32_t>(cp);
      std::size_t len = 6;
      if (const long low = JsonHexEscapeAt(text, i + 6);
          cp >= 0xD800 && cp < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        len = 12;
      }
      AppendRune(u.text, code);
      u.at.resize(u.text.size(), i);
      i += len;
      any = true;
    } else {
      put(text[i], i);
      ++i;
    }
  }
  if (!any) return std::nullopt;
  u.at.push_back(text.size());
  return u;
}

// Registered secret texts with the number of their owners, longest first so that a secret
// holding another is masked whole.
struct LongestFirst {
  using is_transparent = void;  // looked up by a view, without a copy of the text
  bool operator()(std::string_view a, std::string_view b) const {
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

// Secrets masked only where they were filled in, and the texts they were filled into with
// their shown forms, oldest first so that the oldest goes when the records are full.
// A text made anew at each use is kept apart from those filled at the load (each kind has its
// own order), so that no number of made texts pushes out a filled one.
// Where a record's text (as filled, or folded as a URL) is keyed among those searched for
// inside other texts: by `width` bytes at `offset` (4, or 2 for a text of two or three bytes; 1 a
// one-byte text looked for alone; 0 not searched for).
struct FilledKey {
  std::size_t width = 0;
  std::uint32_t key = 0, offset = 0;
};
struct FilledRecord {
  std::string shown;
  std::string folded;  // the filled text as a URL is compared: FoldedUrl
  // Bytes besides its secrets: looked for inside longer texts at any length.
  bool specific = false;
  bool filled = false, made = false;  // in which order the text is kept
  FilledKey plain_key, folded_key;
};
using FilledEntry = std::pair<const std::string, FilledRecord>;  // a record and its text
// Made texts are kept fewer than filled ones: each is made anew at every use.
constexpr std::size_t kMaxMadeRecords = 1024;

// The texts searched for inside a text (filled texts, or URLs' decoded folded forms), each
// keyed by the four bytes of it that the fewest texts hold (two for a text of two or three
// bytes), so that a text is read once rather than once for every record: filled texts share
// fronts ("ntripclt://"), and a rare four bytes seldom stand in a page by chance.
struct FilledBuckets {
  struct Key {
    const FilledEntry* entry;
    std::uint32_t offset;  // of its key bytes in its text
  };
  // By a hash of the key bytes: how many texts hold them (to choose by), how many are keyed so.
  // Made with the first keyed text: the two tables are half a megabyte, cleared, that a run
  // with no filled text would only pay for at its start.
  static constexpr std::size_t kHashes = std::size_t{1} << 16;
  std::vector<std::uint32_t> holders, keyed;
  std::unordered_map<std::uint32_t, std::vector<Key>> by_quad, by_pair;
  std::size_t pairs = 0;                   // texts keyed by two bytes
  std::vector<const FilledEntry*> single;  // one-byte texts, looked for alone
};

struct FilledSecrets {
  // Masking calls read the records together; a record or a secret is changed alone.
  std::shared_mutex mu;
  std::map<std::string, int, std::less<>> secrets;
  std::map<std::string, FilledRecord, LongestFirst> shown;  // filled -> shown, longest first
  std::deque<std::string> order, made_order;                // of shown's keys, oldest first
  std::atomic<std::size_t> records{0};                      // read without the lock
  FilledBuckets plain, folded;
  // The records by their folded text, for a URL written in another case or with escapes.
  std::unordered_map<std::string_view, std::vector<const FilledEntry*>> by_folded;
};

FilledSecrets& Filled() {
  static auto* filled = new FilledSecrets();  // never destroyed: masking may outlive main
  return *filled;
}

void RegisteredRanges(std::string_view text, Ranges& out) {
  SecretTexts& s = Secrets();
  if (s.count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lk(s.mu);
  for (const auto& [secret, owners] : s.texts) {
    for (std::size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + secret.size())) {
      out.push_back({at, at + secret.size()});
    }
  }
}

// Sorted by start, overlapping and touching ranges joined: one "***" each. Each range first
// takes in the "*" beside it, so that a secret next to a mask, or one made of the mask's own
// character, joins that mask instead of growing it on every pass.
Ranges Joined(std::string_view text, Ranges ranges) {
  std::erase_if(ranges, [](const Range& r) { return r.from >= r.to; });
  for (Range& r : ranges) {
    while (r.from > 0 && text[r.from - 1] == '*') --r.from;
    while (r.to < text.size() && text[r.to] == '*') ++r.to;
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.from < b.from; });
  Ranges joined;
  for (const Range& r : ranges) {
    if (!joined.empty() && r.from <= joined.back().to) {
      joined.back().to = std::max(joined.back().to, r.to);
    } else {
      joined.push_back(r);
    }
  }
  return joined;
}

// How many layers of JSON escapes are read: a request kept in a login record (one), that
// record kept as a string in a trace (two), and that trace in a JSON log line leave room.
constexpr int kEscapeLayers = 4;
// Strings with escapes closer than this are read as one piece: a piece costs a pass of every
// rule, and what lies between two strings reads the same either way.
constexpr std::size_t kEscapeGap = 64;

// Which rules look: those that split a text as its parsers do (what anyone may have written),
// or the registered texts alone (searched only in configured values and the loggers' lines).
enum class Rules { kAll, kRegistered };

Ranges SecretRanges(std::string_view text, bool request_bytes = false, int layer = 0,
                    Rules rules = Rules::kAll);

// A text kept in a JSON string is read by whoever reads the string with its escapes read: a
// request's line ends there are "\r\n", a JSON text's quotes "\"", a secret's "@" may be
// "\u0040". What that reading shows as a secret is masked where it was written. The pieces
// read are those between two quotes (the strings, whichever way stray quotes pair them) that
// hold a backslash.
void EscapedRanges(std::string_view text, int layer, Rules rules, Ranges& out) {
  if (layer >= kEscapeLayers || text.find('\\') == std::string_view::npos) return;
  std::size_t from = std::string_view::npos, to = 0;
  const auto flush = [&] {
    if (from == std::string_view::npos) return;
    const std::string_view piece = text.substr(from, to - from);
    if (const auto u = JsonUnescaped(piece)) {
      for (const Range& r : SecretRanges(u->text, false, layer + 1, rules)) {
        out.push_back({from + u->at[r.from], from + u->at[r.to]});
      }
    }
    from = std::string_view::npos;
  };
  std::size_t segment = 0;
  bool escapes = false;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '\\') {
      escapes = true;
      ++i;  // the escaped byte, a quote too, ends nothing
      continue;
    }
    if (i < text.size() && text[i] != '"') continue;
    if (escapes) {
      if (from != std::string_view::npos && segment - to > kEscapeGap) flush();
      if (from == std::string_view::npos) from = segment;
      to = i;
    }
    segment = i + 1;
    escapes = false;
  }
  flush();
}

Ranges SecretRanges(std::string_view text, bool request_bytes, int layer, Rules rules) {
  Ranges out;
  if (rules == Rules::kAll) {
    CommandRanges(text, out);
    SchemelessRanges(text, out);
    QueryRanges(text, out);
    CommandLineRanges(text, out);
    JsonMemberRanges(text, out);
    RequestRanges(text, request_bytes, out);
  } else {
    RegisteredRanges(text, out);
  }
  EscapedRanges(text, layer, rules, out);
  return Joined(text, std::move(out));
}

std::string Masked(std::string_view text, const Ranges& ranges, std::size_t from, std::size_t to) {
  to = std::min(to, text.size());
  std::string out;
  if (from >= to) return out;
  std::size_t i = from;
  for (const Range& r : ranges) {
    if (r.to <= i || r.from >= to) continue;
    if (r.from > i) out.append(text.substr(i, r.from - i));
    out += "***";
    i = std::min(r.to, to);
  }
  if (i < to) out.append(text.substr(i, to - i));
  return out;
}

// Each pass masks every place found in the text as it is. A text needs more than two only
// when it was made to hide a secret behind masks; it is then shown as the mask alone.
constexpr int kMaxPasses = 16;

// The text masked until no rule finds anything more in it. A mask changes the text the rules
// read (a secret holding "/" moves where a connect string splits), so what the shown text
// reads as a secret is masked too, and masking a shown text changes nothing.
template <class Find>
std::string MaskedThrough(std::string text, Find find) {
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const Ranges ranges = find(text);
    if (ranges.empty()) return text;
    std::string next = Masked(text, ranges, 0, text.size());
    if (next == text) return text;
    text = std::move(next);
  }
  return "***";
}

Ranges RegisteredOnly(std::string_view text) {
  return SecretRanges(text, false, 0, Rules::kRegistered);
}

Ranges TextRanges(std::string_view text) { return SecretRanges(text); }
Ranges RequestByteRanges(std::string_view text) { return SecretRanges(text, true); }

}  // namespace

namespace {

// A name's words in lower case, split at what is not a letter and where a capital follows a
// small letter ("X-Amz-Signature", "apiKey", "db_pass2").
std::vector<std::string> NameWords(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool upper_after_lower = std::isupper(c) != 0 && i > 0 &&
                                   std::islower(static_cast<unsigned char>(name[i - 1])) != 0;
    if (std::isalpha(c) == 0 || upper_after_lower) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    }
    if (std::isalpha(c) != 0) word += static_cast<char>(std::tolower(c));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Whether a name's last word names a secret ("db_pass", "apiKey", "access-token2"), its words
// as NameWords splits them.
bool SecretByLastWord(std::string_view name, const std::vector<std::string>& words) {
  // "auth_v0" is the gateway's fixed rover credential; "authorization" names a request header
  // kept as a member or query value.
  static constexpr std::string_view kSecretWords[] = {
      "pass",    "password",   "passwd",      "passphrase",    "pwd",        "secret",
      "secrets", "token",      "tokens",      "credential",    "credentials", "authorization",
      "apikey",  "privatekey", "secretkey",   "accesskey",     "passwords",  "passwds",
      "pwds",    "passphrases", "apikeys",    "privatekeys",   "secretkeys", "accesskeys"};
  // A key is a secret as the key of something secret, not as a sort or map key.
  static constexpr std::string_view kSecretKeys[] = {
      "api",  "private", "secret", "access", "app",  "client", "sign", "signing",
      "auth", "ssh",     "rsa",    "license", "session", "master", "shared", "encryption"};
  std::string lower;
  for (const char c : name) {
    lower += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower.find("auth_v0") != std::string::npos) return true;
  if (words.empty()) return false;
  const std::string& last = words.back();
  if (std::find(std::begin(kSecretWords), std::end(kSecretWords), last) != std::end(kSecretWords)) {
    return true;
  }
  // A pass phrase written as two words is the passphrase.
  if ((last == "phrase" || last == "phrases") && words.size() > 1 &&
      words[words.size() - 2] == "pass") {
    return true;
  }
  // A list of keys is secret as one key is, except a bare "keys" (a map's).
  if (last != "key" && last != "keys") return false;
  if (words.size() == 1) return last == "key";
  return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), words[words.size() - 2]) !=
         std::end(kSecretKeys);
}

// Whether a name holds a word no one uses but for a secret, wherever it stands: people write
// names as one word ("dbpassword", "apitoken", "pwd_hash") as often as in parts. Only the
// few common words that hold one by chance ("compass", "bypass") are read as harmless; a new
// such name is masked until it joins them, so the rule fails closed. "key" and "auth" alone are
// no such word ("publickey", "keyfields", "ntripclt-auth-url").
bool HoldsSecretWord(std::string_view name) {
  static constexpr std::string_view kWords[] = {"pass",      "pwd",    "secret", "token",
                                                "credential", "privkey", "privatekey", "apikey"};
  static constexpr std::string_view kHarmless[] = {"compass",  "bypass",  "passenger", "passage",
                                                   "passive",  "tokenttl", "passthrough"};
  // Letters and digits alone, in lower case: "Private-Key" reads as "privatekey".
  std::string flat;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      flat += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // The harmless words stand as one mark each, so no secret word is read across them.
  std::string kept;
  for (std::size_t i = 0; i < flat.size();) {
    const auto harmless =
        std::find_if(std::begin(kHarmless), std::end(kHarmless),
                     [&](std::string_view w) { return flat.compare(i, w.size(), w) == 0; });
    if (harmless != std::end(kHarmless)) {
      kept += '|';
      i += harmless->size();
    } else {
      kept += flat[i++];
    }
  }
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return kept.find(w) != std::string::npos; });
}

// Whether a URL's query or fragment member so named holds a credential: a secret name, or one
// whose last word is what services name a credential put in a URL by: "sig" or "signature" (a
// shared-access or pre-signed URL's, "X-Amz-Signature"), "signed", "credential"
// ("X-Goog-Credential") or "code" (a function key, an authorization code). Read in URLs alone:
// a JSON member "code" is a reply's status, shown.
bool IsSecretQueryName(std::string_view name) {
  const std::vector<std::string> words = NameWords(name);
  if (SecretByLastWord(name, words) || HoldsSecretWord(name)) return true;
  static constexpr std::string_view kUrlCredentialWords[] = {"sig", "signature", "signed",
                                                             "credential", "code"};
  return !words.empty() && std::find(std::begin(kUrlCredentialWords),
                                     std::end(kUrlCredentialWords),
                                     words.back()) != std::end(kUrlCredentialWords);
}

}  // namespace

bool IsSecretName(std::string_view name) {
  return SecretByLastWord(name, NameWords(name)) || HoldsSecretWord(name);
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

void AddFilledOnlySecret(const std::string& text) {
  if (text.empty()) return;
  FilledSecrets& f = Filled();
  std::unique_lock lk(f.mu);
  ++f.secrets[text];
}

void RemoveFilledOnlySecret(const std::string& text) {
  FilledSecrets& f = Filled();
  std::unique_lock lk(f.mu);
  auto it = f.secrets.find(text);
  if (it != f.secrets.end() && --it->second <= 0) f.secrets.erase(it);
}

bool IsFilledOnlySecret(std::string_view text) {
  FilledSecrets& f = Filled();
  std::shared_lock lk(f.mu);
  return f.secrets.find(text) != f.secrets.end();
}

namespace {

// A decoded URL as its filled texts are compared with it: letters in lower case, as a client or
// server may write its scheme, host or escapes in either. Byte for byte, so places carry over.
std::string FoldedUrl(std::string decoded) {
  for (char& c : decoded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return decoded;
}

// Where filled's secret bytes lie, read from its shown form, where each run of them is "***"
// and every other byte as filled: the fixed texts between the masks found in turn, each as
// early as it can stand. None when shown is no such form of filled.
Ranges SecretRuns(std::string_view filled, std::string_view shown) {
  constexpr std::string_view kMask = "***";
  std::vector<std::string_view> fixed;
  for (std::size_t from = 0;;) {
    const std::size_t mask = shown.find(kMask, from);
    fixed.push_back(shown.substr(from, mask == std::string_view::npos ? mask : mask - from));
    if (mask == std::string_view::npos) break;
    from = mask + kMask.size();
  }
  Ranges runs;
  if (fixed.size() < 2 || !filled.starts_with(fixed.front()) || !filled.ends_with(fixed.back())) {
    return runs;
  }
  std::size_t at = fixed.front().size();
  for (std::size_t i = 1; i + 1 < fixed.size(); ++i) {
    const std::size_t next = filled.find(fixed[i], at + 1);  // a run holds a byte at least
    if (next == std::string_view::npos) return {};
    runs.push_back({at, next});
    at = next + fixed[i].size();
  }
  const std::size_t end = filled.size() - fixed.back().size();
  if (end <= at) return {};
  runs.push_back({at, end});
  return runs;
}

// The pieces of a filled text between the separators a connect string or URL is split at that
// hold filled bytes, each with its shown form: a client or upload shows such pieces of what it
// was given (its mount point in a request line, its user in its name) inside texts of its own.
std::vector<std::pair<std::string, std::string>> FilledPieces(std::string_view filled,
                                                              std::string_view shown) {
  std::vector<std::pair<std::string, std::string>> pieces;
  const Ranges runs = SecretRuns(filled, shown);
  if (runs.empty()) return pieces;
  std::vector<bool> secret(filled.size(), false);
  for (const Range& r : runs) std::fill(secret.begin() + r.from, secret.begin() + r.to, true);
  constexpr std::string_view kSeparators = "/@:;?&=# \t";
  for (std::size_t from = 0; from < filled.size();) {
    std::size_t to = filled.find_first_of(kSeparators, from);
    if (to == std::string_view::npos) to = filled.size();
    const bool whole = from == 0 && to == filled.size();
    // The name of its kind ("ntripclt" of "ntripclt://") starts every connect string of that
    // kind, even one filled whole from a secret: it is no piece of this one's secret.
    const std::string_view piece = filled.substr(from, to - from);
    const bool scheme = from == 0 && filled.substr(to).starts_with("://") && !piece.empty() &&
                        std::all_of(piece.begin(), piece.end(), SchemeChar);
    if (!whole && !scheme && std::find(secret.begin() + from, secret.begin() + to, true) != secret.begin() + to) {
      pieces.emplace_back(std::string(piece), ShownSecretBytes(filled, secret, from, to));
    }
    from = to + 1;
  }
  return pieces;
}

// Whether a text is searched for inside others: a short text that is nothing but secrets
// ("2101") could be any word; one with fixed text around its secret ("MP2101") is as specific as
// a long one.
bool Searched(std::string_view needle, bool specific) {
  return !needle.empty() && (needle.size() >= kMinRegisteredSecretBytes || specific);
}

std::uint32_t Quad(std::string_view text, std::size_t at) {
  std::uint32_t q = 0;
  for (std::size_t i = at; i < at + 4; ++i) q = (q << 8) | static_cast<unsigned char>(text[i]);
  return q;
}
std::uint32_t Pair(std::string_view text, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[at])) << 8) |
         static_cast<unsigned char>(text[at + 1]);
}
std::uint32_t KeyAt(std::string_view text, std::size_t at, std::size_t width) {
  return width == 4 ? Quad(text, at) : Pair(text, at);
}
std::size_t KeyHash(std::uint32_t key, std::size_t width) {
  return ((key + static_cast<std::uint32_t>(width)) * 2654435761u) >> 16;
}
std::size_t KeyWidth(std::string_view needle) {
  return needle.size() >= 4 ? 4 : needle.size() >= 2 ? 2 : needle.size();
}

// Keys a searched text (needle, of entry) by its rarest bytes among those keyed so far.
FilledKey AddKey(FilledBuckets& b, std::string_view needle, const FilledEntry* entry) {
  FilledKey k;
  k.width = KeyWidth(needle);
  if (k.width == 0) return k;
  if (k.width == 1) {
    b.single.push_back(entry);
    return k;
  }
  if (b.keyed.empty()) {
    b.holders.assign(FilledBuckets::kHashes, 0);
    b.keyed.assign(FilledBuckets::kHashes, 0);
  }
  std::size_t best = 0;
  for (std::size_t i = 0; i + k.width <= needle.size(); ++i) {
    std::uint32_t& held = b.holders[KeyHash(KeyAt(needle, i, k.width), k.width)];
    ++held;
    if (held < b.holders[KeyHash(KeyAt(needle, best, k.width), k.width)]) best = i;
  }
  k.offset = static_cast<std::uint32_t>(best);
  k.key = KeyAt(needle, best, k.width);
  ++b.keyed[KeyHash(k.key, k.width)];
  if (k.width == 2) ++b.pairs;
  (k.width == 4 ? b.by_quad : b.by_pair)[k.key].push_back({entry, k.offset});
  return k;
}

void RemoveKey(FilledBuckets& b, std::string_view needle, const FilledKey& k,
               const FilledEntry* entry) {
  if (k.width == 1) {
    b.single.erase(std::find(b.single.begin(), b.single.end(), entry));
    return;
  }
  if (k.width == 0) return;
  for (std::size_t i = 0; i + k.width <= needle.size(); ++i) {
    --b.holders[KeyHash(KeyAt(needle, i, k.width), k.width)];
  }
  --b.keyed[KeyHash(k.key, k.width)];
  if (k.width == 2) --b.pairs;
  auto& by = k.width == 4 ? b.by_quad : b.by_pair;
  auto bucket = by.find(k.key);
  std::erase_if(bucket->second, [&](const FilledBuckets::Key& x) { return x.entry == entry; });
  if (bucket->second.empty()) by.erase(bucket);
}

void IndexEntry(FilledSecrets& f, FilledEntry& e) {
  FilledRecord& r = e.second;
  r.plain_key = AddKey(f.plain, Searched(e.first, r.specific) ? e.first : "", &e);
  r.folded_key = AddKey(f.folded, Searched(r.folded, r.specific) ? r.folded : "", &e);
}

void UnindexEntry(FilledSecrets& f, const FilledEntry& e) {
  RemoveKey(f.plain, e.first, e.second.plain_key, &e);
  RemoveKey(f.folded, e.second.folded, e.second.folded_key, &e);
}

void RecordOne(FilledSecrets& f, std::string filled, std::string shown, bool made) {
  auto [it, added] = f.shown.try_emplace(filled);
  FilledRecord& r = it->second;
  if (added) {
    r.folded = FoldedUrl(DecodedName(filled));
    f.by_folded[r.folded].push_back(&*it);
  } else {
    UnindexEntry(f, *it);  // its keys follow whether it is specific
  }
  // A fill shows each run of secret bytes as one "***": only a text all secret shows as it.
  r.specific = shown != "***";
  r.shown = std::move(shown);
  IndexEntry(f, *it);
  bool& kept = made ? r.made : r.filled;
  if (kept) return;
  kept = true;
  std::deque<std::string>& order = made ? f.made_order : f.order;
  order.push_back(std::move(filled));
  if (order.size() > (made ? kMaxMadeRecords : kMaxFilledRecords)) {
    auto old = f.shown.find(order.front());
    (made ? old->second.made : old->second.filled) = false;
    if (!old->second.made && !old->second.filled) {
      UnindexEntry(f, *old);
      auto same = f.by_folded.find(old->second.folded);
      std::erase(same->second, &*old);
      if (same->second.empty()) f.by_folded.erase(same);
      f.shown.erase(old);
    }
    order.pop_front();
  }
}

// A filled text is recorded with the pieces of it that hold its secrets (FilledPieces).
void Record(std::string filled, std::string shown, bool made) {
  if (filled == shown) return;
  auto pieces = FilledPieces(filled, shown);
  FilledSecrets& f = Filled();
  std::unique_lock lk(f.mu);
  for (auto& [piece, piece_shown] : pieces) {
    RecordOne(f, std::move(piece), std::move(piece_shown), made);
  }
  RecordOne(f, std::move(filled), std::move(shown), made);
  f.records.store(f.shown.size(), std::memory_order_release);
}

}  // namespace

std::string ShownSecretBytes(std::string_view text, const std::vector<bool>& secret,
                             std::size_t from, std::size_t to) {
  std::string shown;
  for (std::size_t i = from; i < to; ++i) {
    if (!secret[i]) {
      shown += text[i];
    } else if (i == from || !secret[i - 1]) {
      shown += "***";
    }
  }
  return shown;
}

void RecordFilledText(std::string filled, std::string shown) {
  Record(std::move(filled), std::move(shown), false);
}

void RecordMadeText(std::string filled, std::string shown) {
  Record(std::move(filled), std::move(shown), true);
}

std::optional<std::string> ShownFilledText(std::string_view filled) {
  FilledSecrets& f = Filled();
  if (f.records.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::shared_lock lk(f.mu);
  auto it = f.shown.find(filled);
  if (it == f.shown.end()) return std::nullopt;
  return it->second.shown;
}

namespace {

// Where recorded filled texts stand in searched (the caller holds the lock): in text itself, or
// for a URL in its decoded folded form (FoldedUrl), longest first, in order of place.
struct FilledPlace {
  std::size_t from, to;
  const std::string* shown;
};
std::vector<FilledPlace> FilledPlaces(const FilledSecrets& f, std::string_view searched,
                                      bool folded) {
  const FilledBuckets& b = folded ? f.folded : f.plain;
  const auto needle_of = [&](const FilledEntry* e) -> std::string_view {
    return folded ? std::string_view(e->second.folded) : std::string_view(e->first);
  };
  // Every place a searched text stands, found in one reading of the text.
  struct Hit {
    const FilledEntry* entry;
    std::size_t at;
  };
  std::vector<Hit> hits;
  const auto look = [&](const std::unordered_map<std::uint32_t, std::vector<FilledBuckets::Key>>& by,
                        std::size_t i, std::size_t width) {
    const std::uint32_t key = KeyAt(searched, i, width);
    if (b.keyed.empty() || b.keyed[KeyHash(key, width)] == 0) return;
    const auto bucket = by.find(key);
    if (bucket == by.end()) return;
    for (const FilledBuckets::Key& k : bucket->second) {
      const std::string_view needle = needle_of(k.entry);
      if (i >= k.offset && searched.compare(i - k.offset, needle.size(), needle) == 0) {
        hits.push_back({k.entry, i - k.offset});
      }
    }
  };
  for (std::size_t i = 0; i + 1 < searched.size(); ++i) {
    if (i + 4 <= searched.size()) look(b.by_quad, i, 4);
    if (b.pairs != 0) look(b.by_pair, i, 2);
  }
  for (const FilledEntry* e : b.single) {
    for (std::size_t at = searched.find(needle_of(e)); at != std::string_view::npos;
         at = searched.find(needle_of(e), at + 1)) {
      hits.push_back({e, at});
    }
  }
  // Longest first: a filled text holding another is shown whole; places taken stay taken.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& c) {
    return a.entry != c.entry ? LongestFirst()(a.entry->first, c.entry->first) : a.at < c.at;
  });
  const auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::vector<FilledPlace> places;
  for (const Hit& h : hits) {
    const std::string_view needle = needle_of(h.entry);
    const std::size_t to = h.at + needle.size();
    // A short text's few bytes continuing a word ("M7" in "MSM7") are that word's own there.
    if (needle.size() < kMinRegisteredSecretBytes &&
        ((h.at > 0 && word(searched[h.at - 1]) && word(needle.front())) ||
         (to < searched.size() && word(searched[to]) && word(needle.back())))) {
      continue;
    }
    const bool taken = std::any_of(places.begin(), places.end(), [&](const FilledPlace& p) {
      return h.at < p.to && p.from < to;
    });
    if (!taken) places.push_back({h.at, to, &h.entry->second.shown});
  }
  std::sort(places.begin(), places.end(),
            [](const FilledPlace& a, const FilledPlace& c) { return a.from < c.from; });
  return places;
}

// text with each place, at[from] to at[to] of it, shown as recorded.
std::string WithPlacesShown(std::string_view text, const std::vector<FilledPlace>& places,
                            const std::vector<std::size_t>* at = nullptr) {
  const auto pos = [&](std::size_t i) { return at ? (*at)[i] : i; };
  std::string out;
  std::size_t i = 0;
  for (const FilledPlace& p : places) {
    out.append(text.substr(i, pos(p.from) - i)).append(*p.shown);
    i = pos(p.to);
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string MaskFilledTexts(std::string_view text) {
  FilledSecrets& f = Filled();
  if (f.records.load(std::memory_order_acquire) == 0) return std::string(text);
  std::shared_lock lk(f.mu);
  if (auto whole = f.shown.find(text); whole != f.shown.end()) return whole->second.shown;
  return WithPlacesShown(text, FilledPlaces(f, text, false));
}

std::string MaskFilledUrl(std::string_view url) {
  FilledSecrets& f = Filled();
  if (f.records.load(std::memory_order_acquire) == 0) return std::string(url);
  std::shared_lock lk(f.mu);
  if (auto whole = f.shown.find(url); whole != f.shown.end()) return whole->second.shown;
  std::vector<FilledPlace> places = FilledPlaces(f, url, false);
  const std::string decoded = DecodedName(url);
  const std::string folded = FoldedUrl(decoded);
  if (!places.empty() || (decoded == url && folded == url)) return WithPlacesShown(url, places);
  // An escaped or case-changed form of a filled URL: shown as recorded when whole (the longest
  // so written), else as written with its filled texts masked.
  if (auto same = f.by_folded.find(folded); same != f.by_folded.end()) {
    const FilledEntry* first = *std::min_element(
        same->second.begin(), same->second.end(),
        [](const FilledEntry* a, const FilledEntry* c) { return LongestFirst()(a->first, c->first); });
    return first->second.shown;
  }
  // Where each decoded byte was written in url, and its end: the bytes around a filled text are
  // shown as written, since read, an escape ("%26", "%40") would change where a secret ends.
  std::vector<std::size_t> written;
  written.reserve(decoded.size() + 1);
  for (std::size_t i = 0; i < url.size(); ++i) {
    written.push_back(i);
    if (url[i] == '%' && i + 2 < url.size() && HexDigit(url[i + 1]) >= 0 &&
        HexDigit(url[i + 2]) >= 0) {
      i += 2;
    }
  }
  written.push_back(url.size());
  return WithPlacesShown(url, FilledPlaces(f, folded, true), &written);
}

bool AnySecretTexts() { return Secrets().count.load(std::memory_order_acquire) != 0; }

std::string MaskSecretTexts(std::string text) {
  if (!AnySecretTexts()) return text;
  return MaskedThrough(std::move(text), RegisteredOnly);
}

std::string MaskCommandCredentials(std::string_view text) {
  return MaskedThrough(std::string(text), TextRanges);
}

std::string MaskCommandCredentials(std::string_view text, std::size_t from, std::size_t to) {
  return MaskedThrough(Masked(text, SecretRanges(text), from, to), TextRanges);
}

std::string MaskSecretValue(std::string_view value) {
  return MaskSecretTexts(MaskValueCredentials(MaskFilledTexts(value)));
}

std::string MaskConfiguredText(std::string_view text) {
  return MaskSecretTexts(MaskCommandCredentials(MaskFilledTexts(text)));
}

std::string MaskValueCredentials(std::string_view value) {
  // A connect string's password may hold blanks, so a whole value is split as a whole.
  return MaskedThrough(std::string(value), [](std::string_view v) {
    Ranges ranges = SecretRanges(v);
    if (v.find("://") == std::string_view::npos) {
      // Credentials whose password is a mask already ("[55]:***@/") were masked by whoever
      // wrote the value, and keep what stands before it.
      if (const std::size_t end = ConnectStringSecretEnd(v);
          end != std::string_view::npos && !MaskedAlready(v.substr(0, end))) {
        ranges.push_back({0, end});
        ranges = Joined(v, std::move(ranges));
      }
    } else if (const std::size_t sep = v.find("://");
               v.find("://", sep + 3) == std::string_view::npos &&
               std::all_of(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(sep), SchemeChar)) {
      // A whole value that is one URL or command: what its password holds ("@", "/", blanks)
      // ends nothing, as in a connect string without its scheme.
      const std::size_t from = sep + 3;
      if (const std::size_t secret = SecretEnd(LowerText(v.substr(0, sep)), v.substr(from));
          secret != std::string_view::npos && secret > 0 &&
          !MaskedAlready(v.substr(from, secret))) {
        ranges.push_back({from, from + secret});
        ranges = Joined(v, std::move(ranges));
      }
    }
    return ranges;
  });
}

std::string MaskedSlice(std::string_view text, std::size_t from, std::size_t to) {
  return MaskedThrough(Masked(text, SecretRanges(text, true), from, to), RequestByteRanges);
}

std::string MaskedHex(std::string_view text, std::size_t from, std::size_t to) {
  const std::string m = MaskedSlice(text, from, to);
  return Binary2Hex(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
}

std::string WithoutAuthorization(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  ForEachAuthorizationLine(text, [&](std::size_t line, std::size_t end, std::size_t) {
    out.append(text.substr(copied, line - copied));
    copied = end == text.size() ? end : end + 2;  // the line goes with its CR LF
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace foundation
