#include "runtime/app_vars.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "foundation/gofmt.h"
#include "foundation/text.h"
#include "runtime/logger.h"

namespace runtime {
namespace {

// The i-th piece between open and close; pieces do not overlap, the search for the next one
// starting behind the closing marker of the one before. Empty when there is none.
std::string_view PieceAt(std::string_view text, std::string_view open, std::string_view close,
                         int i) {
  std::size_t pos = 0;
  for (int n = 0;; ++n) {
    const std::size_t a = text.find(open, pos);
    if (a == std::string_view::npos) return {};
    const std::size_t from = a + open.size();
    const std::size_t b = text.find(close, from);
    if (b == std::string_view::npos) return {};
    if (n == i) return text.substr(from, b - from);
    pos = b + close.size();
    if (text.size() - pos <= open.size()) return {};
  }
}

// Replaces every from by to, unless the result would pass max_bytes (then s is unchanged and
// the answer false): the size is worked out before anything is built.
bool ReplaceAll(std::string& s, std::string_view from, std::string_view to, std::size_t max_bytes) {
  if (from.empty()) return true;
  std::size_t hits = 0;
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + from.size())) {
    ++hits;
  }
  if (to.size() > from.size() &&
      hits > (max_bytes - std::min(max_bytes, s.size())) / (to.size() - from.size())) {
    return false;
  }
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
  return true;
}

std::string ValueText(const foundation::Var& v) { return foundation::GetStrValue(v, ""); }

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
  std::set<std::string, std::less<>> done;
  for (int i = 0;;) {
    const std::string name(PieceAt(cur, open, close, i));
    if (name.empty()) return cur;
    if (done.contains(name)) {
      ++i;
      continue;
    }
    auto v = InvokeFactoryVarFunc(name);
    if (!v) {
      ++i;
      continue;
    }
    if (done.size() >= kMaxFilledVars) {
      return foundation::Fail(foundation::Sprintf("应用变量展开超过%d个变量: %s",
                                                  static_cast<int>(kMaxFilledVars),
                                                  foundation::CutIfMore(text, 80)));
    }
    std::string needle;
    needle.append(open).append(name).append(close);
    if (!ReplaceAll(cur, needle, ValueText(*v), kMaxFilledBytes)) {
      return foundation::Fail(foundation::Sprintf("应用变量展开超过%d字节: %s",
                                                  static_cast<int>(kMaxFilledBytes),
                                                  foundation::CutIfMore(text, 80)));
    }
    done.insert(name);
    // i stays: the next piece has moved into place i.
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
      foundation::AppendJsonEscaped(out, *it->second);
    } else {
      out.append(text.substr(pos, end - pos));
    }
    pos = end;
    if (text.size() - pos <= open.size()) break;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace runtime
