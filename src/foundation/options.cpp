/*
 * Parses command-line options into typed value objects and prints their help text. Registration
 * stores an option in formal_ with its default text, and hands the caller the same value object
 * that parsing later writes to. Parse then calls ParseOne repeatedly: it takes arguments off the
 * front of args_, looks the name up in formal_, sets the value and records the option in actual_.
 * Parsing stops at the first operand, which stays in args_ with whatever follows it. The set's
 * ErrorHandling decides whether a failure is returned, ends the process, is thrown or is skipped.
 * Options must be registered before Parse, since an unknown name is an error.
 */
#include "foundation/options.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "foundation/gofmt.h"

namespace foundation {
namespace {

constexpr std::string_view kErrParse = "parse error";
constexpr std::string_view kErrRange = "value out of range";

// Whole-number text with an optional sign and base prefix (0x, 0o, 0b, leading 0) and
// "_" separators only after a prefix, as the usual command-line conventions allow.
Result<std::int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Fail(std::string(kErrParse));
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A lone "0" has no second character, so it stays decimal. "017" becomes octal 15, "09" fails on
  // its digit 9, and "0x" alone leaves nothing and is rejected below.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  if (s.empty()) return Fail(std::string(kErrParse));
  unsigned __int128 v = 0;
  bool any = false;
  char last = 0;
  for (char c : s) {
    if (c == '_') {
      // last is still 0 right after the prefix, so "0x_1F" is accepted as 31, while "1_000",
      // "0x1__F" and a trailing "_" are parse errors.
      if (!prefixed || last == '_') return Fail(std::string(kErrParse));
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return Fail(std::string(kErrParse));
    }
    if (d >= base) return Fail(std::string(kErrParse));
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Holding v at 2^64 keeps the next multiplication far inside 128 bits, so long input cannot
    // wrap back into range. The loop still runs to the end, so a bad character after too many
    // digits gives a parse error, not a range error.
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
    any = true;
    last = c;
  }
  if (!any || last == '_') return Fail(std::string(kErrParse));
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are out of range. Negating in 128 bits avoids overflow for that value.
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (neg ? 1 : 0);
  if (v > limit) return Fail(std::string(kErrRange));
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

void Println(std::ostream& out, std::string_view text) { out << text << '\n'; }

}  // namespace

Status StringValue::Set(std::string_view text) {
  v_ = std::string(text);
  return {};
}

// Only the listed spellings match, so "yes" or "tRUE" fails and leaves the old value in place.
Status BoolValue::Set(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) {
      v_ = true;
      return {};
    }
  }
  for (auto f : kFalse) {
    if (text == f) {
      v_ = false;
      return {};
    }
  }
  return Fail(std::string(kErrParse));
}

// v_ is assigned only after a successful parse, so a rejected text keeps the previous number.
Status IntValue::Set(std::string_view text) {
  auto v = ParseInt(text);
  if (!v) return Fail(v.error());
  v_ = *v;
  return {};
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

std::ostream& FlagSet::Output() const { return output_ ? *output_ : std::cerr; }

// Registering a name twice prints the message and throws, whatever the error handling mode is.
void FlagSet::Var(std::shared_ptr<Value> value, std::string name, std::string usage) {
  if (formal_.contains(name)) {
    std::string msg = name_.empty() ? Sprintf("flag redefined: %s", name)
                                    : Sprintf("%s flag redefined: %s", name_, name);
    Println(Output(), msg);
    throw Fault(msg);
  }
  // The default text is taken now, before parsing can change the value, so help printed later
  // still shows the original default.
  Flag flag{name, std::move(usage), value, value->String()};
  formal_.emplace(std::move(name), std::move(flag));
}

std::shared_ptr<StringValue> FlagSet::String(std::string name, std::string def,
                                             std::string usage) {
  auto v = std::make_shared<StringValue>(std::move(def));
  Var(v, std::move(name), std::move(usage));
  return v;
}

std::shared_ptr<BoolValue> FlagSet::Bool(std::string name, bool def, std::string usage) {
  auto v = std::make_shared<BoolValue>(def);
  Var(v, std::move(name), std::move(usage));
  return v;
}

std::shared_ptr<IntValue> FlagSet::Int(std::string name, std::int64_t def, std::string usage) {
  auto v = std::make_shared<IntValue>(def);
  Var(v, std::move(name), std::move(usage));
  return v;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

// The first backquoted word in the usage names the argument: "write to `file` now" gives "file"
// and "write to file now". Without a closing backquote the type name is used and the text stays as
// it is.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  if (auto i = usage.find('`'); i != std::string::npos) {
    if (auto j = usage.find('`', i + 1); j != std::string::npos) {
      std::string name = usage.substr(i + 1, j - i - 1);
      return {name, usage.substr(0, i) + name + usage.substr(j + 1)};
    }
  }
  return {std::string(flag.Value->TypeName()), usage};
}

void FlagSet::PrintDefaults() const {
  std::ostream& out = Output();
  VisitAll([&](const Flag& flag) {
    std::string b = "  -" + flag.Name;
    auto [type, usage] = UnquoteUsage(flag);
    if (!type.empty()) b += " " + type;
    // A one-letter name without type keeps its usage on the same line.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      b += c;
      if (c == '\n') b += "    \t";
    }
    // A default equal to the type's zero text is left out of the help.
    if (flag.DefValue != flag.Value->ZeroText()) {
      b += flag.Value->IsText() ? Sprintf(" (default %q)", flag.DefValue)
                                : Sprintf(" (default %v)", flag.DefValue);
    }
    Println(out, b);
  });
}

void FlagSet::DefaultUsage() const {
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << Sprintf("Usage of %s:\n", name_);
  }
  PrintDefaults();
}

void FlagSet::CallUsage() const {
  if (Usage) {
    Usage();
  } else {
    DefaultUsage();
  }
}

// Quiet mode suppresses both the message and the usage text; the failure is returned in all modes.
Status FlagSet::Failf(std::string text) {
  if (handling_ != ErrorHandling::kQuietOnError) {
    Println(Output(), text);
    CallUsage();
  }
  return Fail(std::move(text));
}

// Gives {true, success} after setting one option, {false, success} when the options have ended,
// and {false, error} on failure.
std::pair<bool, Status> FlagSet::ParseOne() {
  if (args_.empty()) return {false, {}};
  const std::string s = args_.front();
  // A lone "-" is an operand, as is text without a leading dash.
  if (s.size() < 2 || s[0] != '-') return {false, {}};
  std::size_t num_minuses = 1;
  if (s[1] == '-') {
    num_minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return {false, {}};
    }
  }
  std::string name = s.substr(num_minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    // The other modes stop here with the argument still listed; the quiet one moves on.
    if (handling_ == ErrorHandling::kQuietOnError) args_.erase(args_.begin());
    return {false, Failf(Sprintf("bad flag syntax: %s", s))};
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits name from value: "-o=a=b" sets o to "a=b", and "-o=" supplies an empty
  // value instead of taking the next argument.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the set defines no such option itself. The usage is printed even in quiet
    // mode because this path does not go through Failf.
    if (name == "help" || name == "h") {
      CallUsage();
      return {false, Fail(std::string(kErrHelp))};
    }
    return {false, Failf(Sprintf("flag provided but not defined: -%s", name))};
  }
  Flag& flag = it->second;
  // A boolean option never takes the following argument: in "-v false", v becomes true and "false"
  // is an operand that ends parsing. It needs "-v=false" to be turned off.
  if (flag.Value->IsBoolFlag()) {
    if (has_value) {
      if (auto st = flag.Value->Set(value); !st) {
        return {false, Failf(Sprintf("invalid boolean value %q for -%s: %v", value, name,
                                     st.error().text))};
      }
    } else if (auto st = flag.Value->Set("true"); !st) {
      return {false, Failf(Sprintf("invalid boolean flag %s: %v", name, st.error().text))};
    }
  } else {
    // The next argument is taken even if it starts with a dash, so "-n -5" sets n to -5. It is
    // removed before Set runs, so a rejected value is not read again as an option.
    if (!has_value && !args_.empty()) {
      has_value = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return {false, Failf(Sprintf("flag needs an argument: -%s", name))};
    if (auto st = flag.Value->Set(value); !st) {
      return {false, Failf(Sprintf("invalid value %q for flag -%s: %v", value, name,
                                   st.error().text))};
    }
  }
  // Reached only after Set succeeded. A repeated option replaces its entry, and the last value
  // wins.
  actual_[name] = flag;
  return {true, {}};
}

// Replaces args_ but does not clear actual_ or reset values, so a second call builds on the first.
// Options set before a failure keep their new values.
Status FlagSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  args_ = std::move(args);
  for (;;) {
    auto [parsed, status] = ParseOne();
    if (parsed) continue;
    if (status) return {};
    switch (handling_) {
      case ErrorHandling::kContinueOnError:
        return status;
      case ErrorHandling::kExitOnError:
        std::cerr.flush();
        // std::exit does not destroy objects on the stack, so text buffered in a caller's local
        // stream would be lost without this flush.
        if (output_) output_->flush();
        // A request for help counts as success and exits with 0; other errors exit with 2.
        std::exit(status.error().text == kErrHelp ? 0 : 2);
      case ErrorHandling::kPanicOnError:
        throw Fault(status.error().text);
      case ErrorHandling::kQuietOnError:
        // The loop ends because ParseOne removes at least one argument before it returns an error.
        // Errors are dropped here, so a quiet Parse reports success.
        continue;
    }
  }
}

FlagSet& CommandLine() {
  // Built on first use and never deleted, so the set and the pointer held by its Usage function
  // stay valid during static destruction.
  static FlagSet* set = [] {
    auto* s = new FlagSet(program_invocation_name ? program_invocation_name : "",
                          ErrorHandling::kExitOnError);
    s->Usage = [s] {
      s->Output() << Sprintf("Usage of %s:\n", s->Name());
      s->PrintDefaults();
    };
    return s;
  }();
  return *set;
}

}  // namespace foundation
