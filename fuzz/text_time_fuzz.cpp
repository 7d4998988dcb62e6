// Arbitrary texts through the time, number and size readers, the escapers (line-safe within a
// limit too), the UTF-8 trimmer and the credential masker. The first byte picks a time layout,
// the second a byte limit; the rest is the text. Whatever reads is written back and must read
// again as the same value, and whatever the masker shows comes back from it unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "foundation/secret_mask.h"
#include "foundation/super_value.h"
#include "foundation/text.h"
#include "foundation/time_text.h"
#include "foundation/url_escape.h"

namespace {

using foundation::Duration;
using foundation::Time;
using foundation::Zone;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Layout {
  std::string_view text;
  bool millis;  // the layout keeps milliseconds; the others keep whole seconds
};

// Layouts of the kinds the system reads: with and without a date, a zone offset, a 12-hour
// clock, names of months and days, a day of the year, a two-digit year.
constexpr Layout kLayouts[] = {
    {"2006-01-02 15:04:05", false},
    {"2006-01-02T15:04:05.000Z07:00", true},
    {"20060102150405", false},
    {"2006/1/2 3:04:05 PM", false},
    {"Jan _2 2006 15:04", false},
    {"02 Jan 06 15:04 -0700", false},
    {"Monday, 02-Jan-06 15:04:05", false},
    {"2006-002 15", false},
    {"15:04", false},
};

void TimeWithLayout(std::string_view text, const Layout& layout) {
  const Time none = Time::FromUnix(1, 1, Zone::UTC());
  const Time t = foundation::StrToTimeDef(text, layout.text, Zone::UTC(), none);
  if (t == none) return;
  const Time again =
      foundation::StrToTimeDef(t.Format(layout.text), layout.text, Zone::UTC(), none);
  Check(again.Unix() == t.Unix());
  if (layout.millis) Check(again.Nanosecond() == t.Nanosecond() / 1'000'000 * 1'000'000);
}

void TimeInFixedForms(std::string_view text) {
  const Time t = foundation::TryStrToTimeDefZero(text, Zone::UTC());
  if (t.IsZero()) return;
  const Time again = foundation::TryStrToTimeDefZero(foundation::DateTimeString(t), Zone::UTC());
  Check(again.Year() == t.Year() && again.YearDay() == t.YearDay() && again.Hour() == t.Hour() &&
        again.Minute() == t.Minute() && again.Second() == t.Second());
}

void Durations(std::string_view text) {
  const Duration d = foundation::ParseDuration(text);
  // The printed text drops the fraction of a second from a second on.
  const Duration whole = d >= std::chrono::seconds(1) || d <= std::chrono::seconds(-1)
                             ? d - d % std::chrono::seconds(1)
                             : d;
  Check(foundation::ParseDuration(foundation::DurationStr(d)) == whole);
  if (d.count() != 0 && !text.starts_with('-') && !text.starts_with('+')) {
    // A duration text read with a minus reads as its negative; a time of day does not read.
    const Duration neg = foundation::ParseDuration("-" + std::string(text));
    Check(neg == -d || neg.count() == 0);
  }
}

void Numbers(std::string_view text) {
  const std::int64_t n = foundation::StrToInt64Def(text, 42);
  Check(foundation::StrToInt64Def(std::to_string(n), 7) == n);
  Check(foundation::HumanSizeStrToSize(text) >= 0);
  if (auto v = foundation::StrToNumSuffix(text, 1024)) {
    auto again = foundation::StrToNumSuffix(std::to_string(*v), 1024);
    Check(again.has_value() && *again == *v);
  }
  (void)foundation::HexToInt(text);
  (void)foundation::StrToIntDef(text, 0);
  (void)foundation::StrToFloat64Def(text, 0);
  (void)foundation::StrToFloat32Def(text, 0);
}

bool HasBareControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\b' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return true;
  }
  return false;
}

// The text as the member "k" of a JSON object written with the escaped text.
std::string ReadBack(const std::string& escaped) {
  auto v = foundation::NewSVFromBuf("{\"k\":\"" + escaped + "\"}");
  Check(v.has_value());
  return v->AsString("k", "");
}

void Escaping(std::string_view text, bool utf8) {
  for (int mode = 1; mode <= 4; ++mode) {
    auto back = foundation::UnescapeEx(foundation::EscapeExUrl(text, mode), mode);
    Check(back.has_value() && *back == text);
  }
  (void)foundation::UnescapeEx(text, foundation::kEscapeModeQueryComponent);
  (void)foundation::EscapeSQLStr(text);
  if (!utf8) return;
  std::string json;
  foundation::AppendJsonEscaped(json, text);
  Check(ReadBack(json) == text);
  if (!HasBareControl(text)) {
    Check(ReadBack(foundation::EscapeJsonStr(text)) == text);
    Check(ReadBack(foundation::EscapeJsonStrSimple(text)) == text);
  }
}

// What a line-safe text may hold: no control but the tab, no DEL, no C1 control, no line or
// paragraph separator, and only whole characters.
bool ShowsSafely(std::string_view out) {
  if (foundation::TrimUtf8Buf(out, out.size()) != out) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    const auto next = i + 1 < out.size() ? static_cast<unsigned char>(out[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next < 0xA0) return false;
    if (c == 0xE2 && next == 0x80 && i + 2 < out.size() &&
        (out[i + 2] == '\xa8' || out[i + 2] == '\xa9')) {
      return false;
    }
  }
  return true;
}

// Within its limit the line-safe text is safe, is what the whole of the part taken shows, and
// takes as much as fits: what it left would not have fitted in the room left.
void LineSafe(std::string_view text, std::size_t limit) {
  std::string whole;
  Check(foundation::AppendLineSafe(whole, text) == text.size());
  Check(ShowsSafely(whole));
  std::string out;
  const std::size_t taken = foundation::AppendLineSafe(out, text, limit);
  Check(taken <= text.size() && out.size() <= limit);
  std::string again;
  foundation::AppendLineSafe(again, text.substr(0, taken));
  Check(again == out);
  Check(whole.starts_with(out));
  if (taken < text.size()) {
    std::string rest;
    Check(foundation::AppendLineSafe(rest, text.substr(taken), limit - out.size()) == 0);
    Check(rest.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Layout& layout = kLayouts[data[0] % std::size(kLayouts)];
  const std::size_t limit = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  TimeWithLayout(text, layout);
  TimeInFixedForms(text);
  Durations(text);
  Numbers(text);

  const std::string trimmed = foundation::TrimUtf8Buf(text, limit);
  Check(trimmed.size() <= limit);
  Check(foundation::TrimUtf8Buf(trimmed, limit) == trimmed);  // whole characters only
  Escaping(text, foundation::TrimUtf8Buf(text, text.size()) == text);
  LineSafe(text, limit);

  const std::string masked = foundation::MaskCommandCredentials(text);
  Check(foundation::MaskCommandCredentials(masked) == masked);
  const std::string value = foundation::MaskSecretValue(text);
  Check(foundation::MaskSecretValue(value) == value);
  const std::string slice = foundation::MaskedSlice(text, 0, text.size());
  Check(foundation::MaskedSlice(slice, 0, slice.size()) == slice);
  return 0;
}
