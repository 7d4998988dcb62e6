#pragma once
// The tree node behind SuperValue, shared by the implementation files of the value tree only.
// A node is reference counted (atomic, so parallel readers may copy handles); the null, true and
// false nodes are process-wide constants that are never counted, changed or freed.
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/super_value.h"

namespace foundation {

struct SVMember {
  std::string name;
  SVNodeRef value;  // never null in an object
};

struct SVNode : SVNodeHead {
  explicit SVNode(SVKind k) : kind(k) { Construct(); }
  SVNode(const SVNode&) = delete;
  SVNode& operator=(const SVNode&) = delete;
  ~SVNode() { Destroy(); }

  // Drops the content and starts the new kind empty (numbers at 0).
  void SetKind(SVKind k) {
    Destroy();
    kind = k;
    Construct();
  }
  bool IsContainer() const { return kind == SVKind::kObject || kind == SVKind::kArray; }
  bool HasText() const { return kind == SVKind::kText || kind == SVKind::kBinary; }

  // The first member of that name, or nullptr.
  SVMember* FindMember(std::string_view name) {
    for (auto& m : u.members) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }

  SVKind kind;
  union Content {
    Content() {}
    ~Content() {}
    std::int64_t i;
    float f;
    double d;  // double and date-time (day count)
    std::string text;  // text and binary
    std::vector<SVMember> members;
    std::vector<SVNodeRef> items;  // a null item is absent (written as null)
  } u;

 private:
  void Construct() {
    switch (kind) {
      case SVKind::kObject: new (&u.members) std::vector<SVMember>(); break;
      case SVKind::kArray: new (&u.items) std::vector<SVNodeRef>(); break;
      case SVKind::kText:
      case SVKind::kBinary: new (&u.text) std::string(); break;
      case SVKind::kSingle: u.f = 0; break;
      case SVKind::kDouble:
      case SVKind::kDateTime: u.d = 0; break;
      default: u.i = 0; break;
    }
  }
  void Destroy() {
    switch (kind) {
      case SVKind::kObject: u.members.~vector(); break;
      case SVKind::kArray: u.items.~vector(); break;
      case SVKind::kText:
      case SVKind::kBinary: u.text.~basic_string(); break;
      default: break;
    }
  }
};

// The shared constants.
SVNode* SVNullNode();
SVNode* SVTrueNode();
SVNode* SVFalseNode();
inline SVNode* SVNodeRef::get() const { return static_cast<SVNode*>(n_); }
inline SVNodeRef NewNode(SVKind k) { return SVNodeRef::Adopt(new SVNode(k)); }
inline SVNodeRef ConstNode(SVKind k) {
  return SVNodeRef(k == SVKind::kTrue ? SVTrueNode()
                                      : k == SVKind::kFalse ? SVFalseNode() : SVNullNode());
}

// Writer settings.
enum class SVTextMode : std::uint8_t { kPlain, kAscii, kUtf8 };
struct SVWriteOptions {
  SVTextMode mode = SVTextMode::kUtf8;
  bool json_dates = true;  // "/Date(ms)/"; else the date text in quotes
  bool indented = false;
};
void SVWrite(std::string& out, const SVNode* node, const SVWriteOptions& opt);
// A quoted JSON string in the mode; escape_from is the first code point written as \u (0x80
// for ASCII mode, 0x100 for the builder's escaped texts, 0x110000 for none).
void AppendJsonQuoted(std::string& out, std::string_view text, char32_t escape_from);
// Shortest decimal that reads back the same, never in exponent form; null for NaN and infinity.
void AppendPlainDouble(std::string& out, double v);
// The node's text form (no node: "").
std::string SVNodeText(const SVNode* node);
std::string DateTimeText(double day_count);  // local "yyyy-mm-dd hh:mm:ss"

// Parser entry: the value, or an error; value null and no error means "no value".
struct SVParseResult {
  SVNodeRef value;
  bool has_error = false;
  Error error;
};
SVParseResult SVParse(std::string_view json);

SVNodeRef DeepCopy(const SVNode* node);

}  // namespace foundation
