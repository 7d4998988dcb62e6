// The JSON reader of the value tree: one pass over the input, no backtracking, nodes built as the
// text is read. Texts without escapes are copied in one piece.
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "foundation/gofmt.h"
#include "foundation/super_value_node.h"
#include "foundation/text.h"

namespace foundation {
namespace {

// Turns JSON text into a tree of SVNode objects, either behind a new SuperValue handle or as a
// refill of an existing value. SVParse runs a single-use Parser: Value looks at one character and
// hands over to the routine for that kind, and the object and array routines call Value again for
// their children. They share the cursor p_ and the failed_ flag; after a Fail they return an empty
// reference and the caller has to stop. The public functions then decide what an error, or a parse
// without a value, means for their own callers.
constexpr std::size_t kExcerptBytes = 32;
// Deeper input is refused instead of exhausting the stack: no configuration nests this far.
constexpr int kMaxDepth = 1000;

constexpr std::string_view kErrObjectEnd = "缺少对象的结束返回符}";
constexpr std::string_view kErrArrayEnd = "缺少数组结构的结束返回符]";
constexpr std::string_view kErrNameOpen = "缺少键值开始的\"";
constexpr std::string_view kErrNameClose = "缺少键值结束的\"";
constexpr std::string_view kErrTextClose = "缺少字符串结束\"";
constexpr std::string_view kErrColon = "缺少键值分隔符：";
constexpr std::string_view kErrComma = "缺少值分隔符,";
constexpr std::string_view kErrUnknown = "未知的错误";
constexpr std::string_view kErrInvalid = "无效的Json格式";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Accepts the characters a number may contain, in any order; Number judges the collected run
// afterwards.
bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
// Refuses an empty run and any sign. from_chars alone would take a '-', so this test is what keeps
// a negative count from passing as a date.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "/Date(digits)/" or "Date(digits)": the whole second it names, as unix seconds.
bool DateTextSeconds(std::string_view s, std::int64_t& unix_sec) {
  std::string_view inner;
  // The size test keeps s.size() - 8 from wrapping below zero. With nothing between the brackets
  // inner is empty and IsDigits turns it down.
  if (s.starts_with("/Date(") && s.ends_with(")/") && s.size() >= 8) {
    inner = s.substr(6, s.size() - 8);
  } else if (s.starts_with("Date(") && s.ends_with(")") && s.size() >= 6) {
    inner = s.substr(5, s.size() - 6);
  } else {
    return false;
  }
  if (!IsDigits(inner)) return false;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), n);
  // A count too big for 64 bits fails here, and the caller then keeps the text as text.
  // "/Date(1700000000000)/" has 13 digits, so it gives 1700000000 seconds.
  if (ec != std::errc() || ptr != inner.data() + inner.size()) return false;
  // More than 9 digits count milliseconds; the fraction of the second is dropped.
  unix_sec = inner.size() > 9 ? n / 1000 : n;
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view in) : begin_(in.data()), p_(in.data()), end_(in.data() + in.size()) {}

  SVParseResult Run() {
    SVParseResult r;
    SkipBlanks();
    if (p_ < end_ && IsNumberChar(*p_)) {
      // A top-level number needs something after it to end it; running into the end of the input
      // gives no value (and no error).
      const char* q = p_;
      while (q < end_ && IsNumberChar(*q)) ++q;
      // So "12" yields no value while "12 " yields 12. A lone sign is let through so that Number
      // can report it as an error.
      if (q == end_ && !((q - p_) == 1 && (*p_ == '-' || *p_ == '+'))) return r;
    }
    SVNodeRef v = Value(0);
    if (!failed_) {
      SkipBlanks();
      // One value is the whole document: in "{} x" the cursor stops at the x and the input is
      // refused.
      if (p_ != end_) Fail(kErrUnknown);
    }
    if (failed_) {
      r.has_error = true;
      r.error = std::move(error_);
      return r;
    }
    r.value = std::move(v);
    return r;
  }

 private:
  void SkipBlanks() {
    while (p_ < end_ && IsBlank(*p_)) ++p_;
  }

  // Keeps the first error; later calls change nothing. The excerpt begins at p_, so a routine that
  // has already moved on sets p_ to the spot to be shown before it calls this.
  void Fail(std::string_view kind) {
    if (failed_) return;
    failed_ = true;
    const std::size_t n = std::min<std::size_t>(kExcerptBytes, static_cast<std::size_t>(end_ - p_));
    error_ = Errorf("解析在数据%s处发生错误：%s", std::string_view(p_, n), kind);
  }

  // Expects p_ on the first character of a value, with blanks already skipped. depth is the number
  // of containers open around it, hence the + 1 for a new one. An empty reference comes back just
  // when failed_ is set.
  SVNodeRef Value(int depth) {
    if (p_ == end_) {
      Fail(kErrInvalid);
      return {};
    }
    switch (*p_) {
      case '{': return Object(depth + 1);
      case '[': return Array(depth + 1);
      case '"': return Text();
      case 't': return Word("true", SVKind::kTrue);
      case 'f': return Word("false", SVKind::kFalse);
      case 'n': return Word("null", SVKind::kNull);
      default:
        if (IsNumberChar(*p_)) return Number();
        Fail(kErrInvalid);
        return {};
    }
  }

  // Matches the letters but not what follows them: in "truex" the word is taken and the caller
  // then trips over the x. The node is a shared constant, so nothing is allocated.
  SVNodeRef Word(std::string_view word, SVKind kind) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      Fail(kErrUnknown);
      return {};
    }
    p_ += word.size();
    return ConstNode(kind);
  }

  // Collects the longest run of number characters and then decides: digits with an optional
  // leading minus become an integer, a run with '.', 'e' or 'E' a double.
  SVNodeRef Number() {
    const char* start = p_;
    bool has_float_mark = false;
    while (p_ < end_ && IsNumberChar(*p_)) {
      if (*p_ == '.' || *p_ == 'e' || *p_ == 'E') has_float_mark = true;
      ++p_;
    }
    const std::string_view run(start, static_cast<std::size_t>(p_ - start));
    if (run == "-" || run == "+") {
      p_ = start;
      Fail(kErrUnknown);
      return {};
    }
    const char* last = run.data() + run.size();
    if (!has_float_mark) {
      // run[0] exists because Value calls Number with p_ on a number character. "1-2" has no float
      // mark and is not all digits, so it ends in the 0 branch below.
      const bool digits = run[0] == '-' ? IsDigits(run.substr(1)) : IsDigits(run);
      if (digits) {
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(run.data(), last, n);
        if (ec == std::errc() && ptr == last) {
          SVNodeRef node = NewNode(SVKind::kInteger);
          node.get()->u.i = n;
          return node;
        }
        // Too large for 64 bits: kept as a double rather than lost.
        has_float_mark = true;
      } else {
        return NewNode(SVKind::kInteger);  // not a number of JSON's form: 0
      }
    }
    // An integer that did not fit also lands here: 9223372036854775808, one above the 64-bit
    // maximum, is read a second time from the same characters.
    double d = 0;
    auto [ptr, ec] = std::from_chars(run.data(), last, d, std::chars_format::general);
    if (ec != std::errc() || ptr != last) d = 0;
    SVNodeRef node = NewNode(SVKind::kDouble);
    node.get()->u.d = d;
    return node;
  }

  // Reads a quoted text at p_ (which is '"') into out; false (with the error set) when the
  // closing quote is missing or an escape is malformed.
  bool QuotedText(std::string& out, std::string_view close_error) {
    ++p_;
    // For a\nb the a is appended, Escape adds the line break and run restarts at b. out is added
    // to and not cleared, so callers pass an empty string.
    const char* run = p_;
    for (;;) {
      while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
      if (p_ == end_) {
        Fail(close_error);
        return false;
      }
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (!Escape(out)) return false;
      run = p_;
    }
  }

  // p_ at a backslash.
  bool Escape(std::string& out) {
    // Kept so that a bad escape is reported from its backslash and not from somewhere inside it.
    const char* at = p_;
    if (end_ - p_ < 2) {
      p_ = end_;
      Fail(kErrTextClose);
      return false;
    }
    const char c = p_[1];
    // The cursor passes the letter first because Hex4 reads its four digits at p_.
    p_ += 2;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default:
        p_ = at;
        Fail(kErrUnknown);
        return false;
    }
    int cp = Hex4();
    if (cp < 0) {
      p_ = at;
      Fail(kErrUnknown);
      return false;
    }
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate pairs with a following low one; alone it is not a character.
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
        const char* save = p_;
        p_ += 2;
        const int lo = Hex4();
        if (lo >= 0xDC00 && lo < 0xE000) {
          AppendRune(out, 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) +
                              (static_cast<char32_t>(lo) - 0xDC00));
          return true;
        }
        p_ = save;
      }
      AppendRune(out, 0xFFFD);
      return true;
    }
    if (cp >= 0xDC00 && cp < 0xE000) cp = 0xFFFD;
    AppendRune(out, static_cast<char32_t>(cp));
    return true;
  }

  // Value of the four hex digits at p_, 0 to 0xFFFF, or -1. The cursor moves just on success.
  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexDigit(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // A quoted value is read as text first and becomes a date-time if its whole content has the date
  // form. Member names go straight to QuotedText, so they are never turned into dates.
  SVNodeRef Text() {
    SVNodeRef node = NewNode(SVKind::kText);
    std::string& s = node.get()->u.text;
    if (!QuotedText(s, kErrTextClose)) return {};
    // Cheap filter before the full check: the shortest shell, "Date()", has six characters, and
    // both forms begin with '/' or 'D'.
    if (s.size() >= 6 && (s[0] == '/' || s[0] == 'D')) {
      std::int64_t sec = 0;
      if (DateTextSeconds(s, sec)) {
        // SetKind destroys the string that s refers to, so s must not be used after this line.
        node.get()->SetKind(SVKind::kDateTime);
        node.get()->u.d = TimeToDayCount(Time::FromUnix(sec, 0, Zone::Local()));
      }
    }
    return node;
  }

  // depth counts this object too: 1000 nested containers pass and the next one is refused before
  // it is entered. The same depth goes on to Value, which adds one for a child container.
  SVNodeRef Object(int depth) {
    if (depth > kMaxDepth) {
      Fail(kErrUnknown);
      return {};
    }
    ++p_;  // '{'
    SVNodeRef node = NewNode(SVKind::kObject);
    SkipBlanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return node;
    }
    // Members gather on a stack shared by all levels and move into a vector of the exact size
    // at the closing brace, so no member vector ever grows.
    const std::size_t base = member_stack_.size();
    // base is an index and not a pointer because the shared stack may reallocate while children
    // are read. Above it lie the members of this object alone, since nested objects have cut
    // theirs off by then.
    auto close = [&] {
      node.get()->u.members.assign(std::make_move_iterator(member_stack_.begin() + base),
                                   std::make_move_iterator(member_stack_.end()));
      member_stack_.resize(base);
    };
    for (;;) {
      SkipBlanks();
      if (p_ == end_ || *p_ != '"') {
        Fail(p_ == end_ ? kErrObjectEnd : kErrNameOpen);
        return {};
      }
      // Held outside the stack until its value is complete; a nested object pushes and removes its
      // own members in the meantime.
      SVMember m;
      if (!QuotedText(m.name, kErrNameClose)) return {};
      SkipBlanks();
      if (p_ == end_ || *p_ != ':') {
        Fail(kErrColon);
        return {};
      }
      ++p_;
      SkipBlanks();
      m.value = Value(depth);
      if (failed_) return {};
      // Repeated names are all kept in input order; FindMember then finds the earliest.
      member_stack_.push_back(std::move(m));
      SkipBlanks();
      if (p_ == end_) {
        Fail(kErrObjectEnd);
        return {};
      }
      if (*p_ == '}') {
        ++p_;
        close();
        return node;
      }
      if (*p_ != ',') {
        Fail(kErrComma);
        return {};
      }
      // After a comma the loop demands another name, so a closing brace right behind a comma is an
      // error.
      ++p_;
    }
  }

  // Same scheme as Object, with item_stack_ in place of member_stack_. A comma before the closing
  // bracket fails inside Value, which knows no value that starts with ']'.
  SVNodeRef Array(int depth) {
    if (depth > kMaxDepth) {
      Fail(kErrUnknown);
      return {};
    }
    ++p_;  // '['
    SVNodeRef node = NewNode(SVKind::kArray);
    SkipBlanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return node;
    }
    const std::size_t base = item_stack_.size();
    auto close = [&] {
      node.get()->u.items.assign(std::make_move_iterator(item_stack_.begin() + base),
                                 std::make_move_iterator(item_stack_.end()));
      item_stack_.resize(base);
    };
    for (;;) {
      SkipBlanks();
      if (p_ == end_) {
        Fail(kErrArrayEnd);
        return {};
      }
      // Value finishes, nested arrays included, before its result is pushed, so the items above
      // base stay in order. A failed parse leaves the stack as it is; it goes away with the
      // parser.
      item_stack_.push_back(Value(depth));
      if (failed_) return {};
      SkipBlanks();
      if (p_ == end_) {
        Fail(kErrArrayEnd);
        return {};
      }
      if (*p_ == ']') {
        ++p_;
        close();
        return node;
      }
      if (*p_ != ',') {
        Fail(kErrComma);
        return {};
      }
      ++p_;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool failed_ = false;
  Error error_;
  std::vector<SVMember> member_stack_;
  std::vector<SVNodeRef> item_stack_;
};

// Binary mode keeps the bytes as stored. A read error is reported separately, so a partly read
// file is not parsed as if it were complete.
Result<std::string> ReadWholeFile(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return Fail(Sprintf("open %s: %s", file_name, std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Sprintf("read %s: %s", file_name, std::strerror(errno)));
  return data;
}

}  // namespace

// The nodes own copies of their texts, so the input has to live just until this returns.
SVParseResult SVParse(std::string_view json) { return Parser(json).Run(); }

Result<SuperValue> NewSVFromBuf(std::string_view json) {
  SVParseResult r = SVParse(json);
  if (r.has_error) return Fail(std::move(r.error));
  // No error but no value either, as for a bare "12": here that counts as a failure.
  if (!r.value) return Fail(Sprintf("JSON解析异常, 数据:%s", json));
  return SuperValue(std::move(r.value));
}

Result<SuperValue> NewValueFromJson(std::string_view json, bool, bool) {
  return NewSVFromBuf(json);
}

Result<SuperValue> NewSVFromFile(const std::string& file_name) {
  auto data = ReadWholeFile(file_name);
  if (!data) return Fail(std::move(data.error()));
  std::string_view json = *data;
  // The UTF-8 mark is not a blank to the parser, which would refuse the text at its first byte.
  if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
  SVParseResult r = SVParse(json);
  if (r.has_error) return Fail(std::move(r.error));
  if (!r.value) return Fail(Sprintf("JSON解析异常, 文件:%s", file_name));
  return SuperValue(std::move(r.value));
}

// Gives up the error message in exchange for a usable value. The fallback is an empty object, but
// input that parses may still give an array or a plain value.
SuperValue NewSVObjectFromBufIfErrThenNew(std::string_view json) {
  SVParseResult r = SVParse(json);
  if (r.has_error || !r.value) return NewSVObject();
  return SuperValue(std::move(r.value));
}

// Refills this value in place, so other handles to the same node see the new content. Parsing
// comes first: bad input leaves the old content untouched.
Status SuperValue::JsonParserFromByte(std::string_view json) {
  SVParseResult r = SVParse(json);
  if (r.has_error) return Fail(std::move(r.error));
  if (!r.value) return Fail(Sprintf("JSON解析异常, 数据:%s", json));
  SVNode* self = Node();
  if (self == nullptr || self->constant) return {};
  SVNode* parsed = r.value.get();
  // A shared constant must not be changed and has no content to move, so taking over its kind is
  // enough.
  if (parsed->constant) {
    self->SetKind(parsed->kind);
    return {};
  }
  // The parsed tree is private to this call, so its content moves in rather than being copied.
  self->SetKind(parsed->kind);
  switch (parsed->kind) {
    case SVKind::kObject: self->u.members = std::move(parsed->u.members); break;
    case SVKind::kArray: self->u.items = std::move(parsed->u.items); break;
    case SVKind::kText: self->u.text = std::move(parsed->u.text); break;
    case SVKind::kInteger: self->u.i = parsed->u.i; break;
    // Double and date-time both live in u.d; the parser builds no kinds besides these two and the
    // ones handled above.
    default: self->u.d = parsed->u.d; break;
  }
  return {};
}

Status SuperValue::JsonParserFromByte2(std::string_view json, bool, bool) {
  return JsonParserFromByte(json);
}

Status SuperValue::JsonParserFromFile(const std::string& file_name) {
  auto data = ReadWholeFile(file_name);
  if (!data) return Fail(std::move(data.error()));
  return JsonParserFromByte(*data);
}

Status SuperValue::AppendObjectFromByte(std::string_view json) {
  SVParseResult r = SVParse(json);
  if (r.has_error) return Fail(std::move(r.error));
  SVNode* self = Node();
  if (self == nullptr || self->constant) return {};
  // Any other kind loses its content and becomes an empty array. This comes after the parse, so an
  // error leaves the old value alone.
  if (self->kind != SVKind::kArray) self->SetKind(SVKind::kArray);
  self->u.items.push_back(std::move(r.value));  // no value appends an absent item
  return {};
}

}  // namespace foundation
