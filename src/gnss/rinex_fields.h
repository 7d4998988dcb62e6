#pragma once
// Fixed-width fields of RINEX texts: numbers right-aligned with fixed decimals, where a value of
// exactly zero is an empty (blank) field and a value too wide for its column is written whole,
// pushing the rest of the line right rather than losing digits. Pure functions; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace gnss {

// The value with `decimals` digits after the point, rounded from its exact binary value,
// blanks in front up to `width`; `width` blanks for 0 and -0. NaN and infinities print as
// "NaN", "+Inf", "-Inf".
std::string PrintRinexFV(unsigned decimals, int width, double value);
// The same, appended to `out` (the writer's hot path builds whole records without temporaries).
void AppendRinexFV(std::string& out, unsigned decimals, int width, double value);

// The writer's hot path: the field written in place at `at`, which must have
// kRinexPutRoom bytes of room (the bytes past the field are scratch); answers the field's end.
// Answers null, having written nothing that counts, where only the general path can print the
// value (NaN, infinities, huge or subnormal magnitudes, more than 9 decimals, widths above 32).
inline constexpr std::size_t kRinexPutRoom = 32;
char* PutRinexFV(char* at, unsigned decimals, int width, double value);

// One 14-column observation field: PrintRinexFV(3, 13, value) and one blank.
std::string RinexFormatFloat(double value);
void AppendRinexFormatFloat(std::string& out, double value);

// The text right-aligned in `width` bytes; a longer text unchanged.
std::string FPrintRinexStrV(std::string_view text, int width);

}  // namespace gnss
