#include "runtime/app_vars.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/secret_mask.h"
#include "foundation/text.h"
#include "runtime/logger.h"

namespace runtime {
namespace {

// The first piece between open and close whose opening marker is at or behind pos, with where
// the search for the one after it starts. Pieces do not overlap: the next search starts behind
// the closing marker of the one before. None when there is no further piece.
struct Piece {
  std::string_view name;
  std::size_t next = 0;  // behind the closing marker
};
std::optional<Piece> PieceFrom(std::string_view text, std::string_view open, std::string_view close,
                               std::size_t pos) {
  if (pos > 0 && text.size() - std::min(pos, text.size()) <= open.size()) return std::nullopt;
  const std::size_t a = text.find(open, pos);
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t from = a + open.size();
  const std::size_t b = text.find(close, from);
  if (b == std::string_view::npos) return std::nullopt;
  return Piece{text.substr(from, b - from), b + close.size()};
}

// Which bytes of a text being filled hold a secret too short to search for (a filled-only
// one), one flag a byte; empty while none does.
using SecretBytes = std::vector<bool>;

// The text recorded with its shown form, when it holds secret bytes.
void RecordShown(const std::string& text, const SecretBytes& secret) {
  if (std::find(secret.begin(), secret.end(), true) == secret.end()) return;
  foundation::RecordFilledText(text, foundation::ShownSecretBytes(text, secret, 0, text.size()));
}

// Replaces every from by to, unless the result would pass max_bytes (then s is unchanged and
// the answer nothing): the size is worked out before anything is built. The answer is where
// the first replacement was made (npos for none). The secret bytes follow the text: to's bytes
// are secret when to_secret says so or the placeholder it replaces stood in secret bytes (a
// secret value's own placeholders).
std::optional<std::size_t> ReplaceAll(std::string& s, std::string_view from, std::string_view to,
                                      std::size_t max_bytes, SecretBytes& secret, bool to_secret) {
  if (from.empty()) return std::string::npos;
  std::size_t hits = 0;
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + from.size())) {
    ++hits;
  }
  if (to.size() > from.size() &&
      hits > (max_bytes - std::min(max_bytes, s.size())) / (to.size() - from.size())) {
    return std::nullopt;
  }
  const std::size_t first = s.find(from);
  const bool track = to_secret || !secret.empty();
  if (track && secret.empty()) secret.assign(s.size(), false);
  std::string out;
  SecretBytes out_secret;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
    if (!track) continue;
    out_secret.insert(out_secret.end(), secret.begin() + pos, secret.begin() + hit);
    const bool in_secret = std::find(secret.begin() + hit, secret.begin() + hit + from.size(),
                                     true) != secret.begin() + hit + from.size();
    out_secret.insert(out_secret.end(), to.size(), to_secret || in_secret);
  }
  out.append(s, pos);
  if (track) {
    out_secret.insert(out_secret.end(), secret.begin() + pos, secret.end());
    secret = std::move(out_secret);
  }
  s = std::move(out);
  return first;
}

std::string ValueText(const foundation::Var& v) { return foundation::GetStrValue(v, ""); }

// A JSON text's string literals that hold secret bytes, recorded as their texts are read: a
// configuration made of the text shows the strings, not the text.
void RecordShownStrings(const std::string& json, const SecretBytes& secret) {
  if (std::find(secret.begin(), secret.end(), true) == secret.end()) return;
  foundation::ForEachJsonString(json, [&](std::size_t open, std::size_t close) {
    if (std::find(secret.begin() + open + 1, secret.begin() + close + 1, true) ==
        secret.begin() + close + 1) {
      return;
    }
    auto text = foundation::NewSVFromBuf(json.substr(open, close + 1 - open));
    auto shown = foundation::NewSVFromBuf(foundation::ShownSecretBytes(json, secret, open, close + 1));
    if (text && shown && text->IsString()) {
      foundation::RecordFilledText(text->String(), shown->IsString() ? shown->String() : "***");
    }
  });
}

}  // namespace

foundation::SyncMap<std::string, foundation::Var>& AppVarMap() {
  static foundation::SyncMap<std::string, foundation::Var> map;
  return map;
}

void RegisterFactoryVar(const std::string& name, foundation::Var value) {
  AppVarMap().Store(name, std::move(value));
}

void RegisterFactoryVarFunc(const std::string& name, FactoryVarFunc fn) {
  AppVarMap().Store(name, foundation::Var(std::make_shared<FactoryVarFuncObject>(std::move(fn))));
}

void UnRegisterFactoryVar(const std::string& name) { AppVarMap().Delete(name); }

std::optional<foundation::Var> InvokeFactoryVarFunc(const std::string& name,
                                                    const foundation::Var& arg,
                                                    std::span<const foundation::Var> args) {
  auto v = AppVarMap().Load(name);
  if (!v) return std::nullopt;
  if (const auto* fn = dynamic_cast<const FactoryVarFuncObject*>(v->Object())) {
    return fn->Call(arg, args);
  }
  return v;
}

foundation::Result<std::string> FillPlaceholders(std::string_view text, std::string_view open,
                                                 std::string_view close) {
  std::string cur(text);
  SecretBytes secret;
  std::set<std::string, std::less<>> done;
  // Where the search for the next piece starts: the pieces before it are names not stored or
  // filled already, so a text of many of them is passed over once, not once per piece.
  std::size_t pos = 0;
  for (;;) {
    const std::optional<Piece> piece = PieceFrom(cur, open, close, pos);
    if (!piece || piece->name.empty()) {
      RecordShown(cur, secret);
      return cur;
    }
    const std::string name(piece->name);
    std::optional<foundation::Var> v;
    if (!done.contains(name)) v = InvokeFactoryVarFunc(name);
    if (!v) {
      pos = piece->next;
      continue;
    }
    if (done.size() >= kMaxFilledVars) {
      return foundation::Fail(foundation::Sprintf("应用变量展开超过%d个变量: %s",
                                                  static_cast<int>(kMaxFilledVars),
                                                  foundation::CutIfMore(text, 80)));
    }
    std::string needle;
    needle.append(open).append(name).append(close);
    const std::string value = ValueText(*v);
    const std::optional<std::size_t> first = ReplaceAll(cur, needle, value, kMaxFilledBytes, secret,
                                                        foundation::IsFilledOnlySecret(value));
    if (!first) {
      return foundation::Fail(foundation::Sprintf("应用变量展开超过%d字节: %s",
                                                  static_cast<int>(kMaxFilledBytes),
                                                  foundation::CutIfMore(text, 80)));
    }
    done.insert(name);
    // pos stays: the value now stands where the piece stood. A replacement before it (a
    // placeholder across the markers of pieces passed over) can change those pieces: look again
    // from the start, at most once per name.
    if (*first < pos) pos = 0;
  }
}

std::string ReplacePlaceholder(std::string_view text, std::string_view open,
                               std::string_view close) {
  auto filled = FillPlaceholders(text, open, close);
  if (filled) return std::move(*filled);
  Log()->Errf("%s", filled.error().text);
  return std::string(text);
}

std::string ReplacePlaceholderJSON(std::string_view text, std::string_view open,
                                   std::string_view close) {
  std::string out;
  out.reserve(text.size());
  std::map<std::string, std::optional<std::string>, std::less<>> seen;  // one read per name
  SecretBytes secret;  // of out, as far as the last secret put in
  std::size_t pos = 0;
  for (;;) {
    const std::size_t a = text.find(open, pos);
    if (a == std::string_view::npos) break;
    const std::size_t from = a + open.size();
    const std::size_t b = text.find(close, from);
    if (b == std::string_view::npos) break;
    const std::string_view name = text.substr(from, b - from);
    if (name.empty()) break;
    auto it = seen.find(name);
    if (it == seen.end()) {
      auto v = InvokeFactoryVarFunc(std::string(name));
      it = seen.emplace(std::string(name),
                        v ? std::optional<std::string>(ValueText(*v)) : std::nullopt)
               .first;
    }
    const std::size_t end = b + close.size();
    if (it->second) {
      out.append(text.substr(pos, a - pos));
      const std::size_t at = out.size();
      foundation::AppendJsonEscaped(out, *it->second);
      if (foundation::IsFilledOnlySecret(*it->second)) {
        secret.resize(out.size(), false);
        std::fill(secret.begin() + at, secret.end(), true);
      }
    } else {
      out.append(text.substr(pos, end - pos));
    }
    pos = end;
    if (text.size() - pos <= open.size()) break;
  }
  out.append(text.substr(pos));
  if (!secret.empty()) {
    secret.resize(out.size(), false);
    RecordShownStrings(out, secret);
  }
  return out;
}

}  // namespace runtime
