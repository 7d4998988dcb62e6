/*
 * Reads single members of a settings value as integers. A number kind is taken directly; anything
 * else is turned into text and parsed, strictly for plain integers, with outer blanks and a size
 * suffix allowed for sizes. Nullopt tells the caller that there is no value to apply.
 */
#include "rtcm/rec_settings.h"

#include <charconv>
#include <string>

#include "foundation/text.h"
#include "runtime/logger.h"

namespace rtcm {
namespace {

constexpr std::string_view kNotNumber = "配置项\"%s\"的值(%s)不是数字, 已忽略, 保持原值";

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be consumed: "12ms" stops early and a number beyond 64 bits sets ec, so
  // both are refused, as are "+5" and " 5".
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> ReadIntSetting(const foundation::SuperValue& conf,
                                           std::string_view key, std::string_view log_type) {
  const foundation::SuperValue v = conf.ValueByName(key);
  if (v.IsNil()) return std::nullopt;
  switch (v.Kind()) {
    case foundation::SVKind::kInteger:
    case foundation::SVKind::kSingle:
    case foundation::SVKind::kDouble:
      return v.Int();
    default:
      break;
  }
  const std::string text = v.String();
  if (auto n = ParseDecimal(text)) return n;
  runtime::Log()->WarnTypef(log_type, kNotNumber, key, text);
  return std::nullopt;
}

std::optional<std::int64_t> ReadSizeSetting(const foundation::SuperValue& conf,
                                            std::string_view key, std::string_view log_type) {
  const foundation::SuperValue v = conf.ValueByName(key);
  if (v.IsNil()) return std::nullopt;
  if (v.Kind() == foundation::SVKind::kInteger || v.Kind() == foundation::SVKind::kDouble ||
      v.Kind() == foundation::SVKind::kSingle) {
    return v.Int();
  }
  const std::string text = v.String();
  // Hand-edited lists often carry a stray line break or blank around the value.
  const std::string_view trimmed = foundation::Trim(text);
  // A blank text counts as absent and gives no warning here, while ReadIntSetting warns about an
  // empty one.
  if (trimmed.empty()) return std::nullopt;
  // With base 1024, "4K" gives 4 * 1024 = 4096.
  if (auto r = foundation::StrToNumSuffix(trimmed, 1024)) return *r;
  runtime::Log()->WarnTypef(log_type, kNotNumber, key, text);
  return std::nullopt;
}

}  // namespace rtcm
