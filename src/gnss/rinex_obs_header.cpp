/*
 * Builds the header of a RINEX 3.04 observation file as one string, appending records in a fixed
 * order. Most go through a helper that puts the label after a 60-column body; the rest must bring
 * that layout themselves. No state is kept between calls.
 */
#include "gnss/rinex_obs_header.h"

#include <fmt/format.h>

#include "foundation/text.h"
#include "gnss/rinex_fields.h"
#include "gnss/vocabulary.h"

namespace gnss {
namespace {

constexpr std::size_t kLabelColumn = 60;

void Labeled(std::string& out, std::string_view body, std::string_view label) {
  out += foundation::AddSuffixForWidth(body, static_cast<int>(kLabelColumn), " ");
  out += label;
  out += '\n';
}

}  // namespace

std::string RinexObsHeaderText(const RinexObsHeaderInfo& info) {
  std::string out;
  out.reserve(2048);
  Labeled(out,
          PrintRinexFV(2, 9, 3.04) + FPrintRinexStrV("OBSERVATION DATA", 27) +
              FPrintRinexStrV("M (MIXED)", 13),
          "RINEX VERSION / TYPE");
  const foundation::Time c = info.created.IsZero() ? info.created : info.created.UTC();
  const std::string date = fmt::format("{:04d}{:02d}{:02d} {:02d}{:02d}{:02d} UTC", c.Year(),
                                       c.Month(), c.Day(), c.Hour(), c.Minute(), c.Second());
  Labeled(out,
          foundation::AddSuffixForWidth(info.program, 20, " ") +
              foundation::AddSuffixForWidth(info.run_by, 20, " ") +
              foundation::AddSuffixForWidth(date, 20, " "),
          "PGM / RUN BY / DATE");
  Labeled(out, "", "MARKER NAME");
  Labeled(out, "", "MARKER TYPE");
  Labeled(out, "", "OBSERVER / AGENCY");
  Labeled(out, "", "REC # / TYPE / VERS");
  Labeled(out, "", "ANT # / TYPE");
  // An absent position becomes zeros, printed as 0.0000 because PrintRinexFV would leave a zero
  // field blank.
  const std::array<double, 3> xyz = info.approx_xyz.value_or(std::array<double, 3>{});
  Labeled(out, fmt::format("{:14.4f}{:14.4f}{:14.4f}", xyz[0], xyz[1], xyz[2]),
          "APPROX POSITION XYZ");
  Labeled(out, fmt::format("{:14.4f}{:14.4f}{:14.4f}", 0.0, 0.0, 0.0), "ANTENNA: DELTA H/E/N");
  // Appended as it stands, so these lines must already carry their labels and line ends.
  out += info.sign_lines;
  if (const foundation::Time& s = info.first_obs; !s.IsZero()) {
    // The date fills 43 columns and the tail below adds 17 before its label, making 60.
    // Nanoseconds / 100 gives seven decimals: 500000000 becomes 5000000.
    out += fmt::format("  {:04d}    {:02d}    {:02d}    {:02d}    {:02d}   {:02d}.{:07d}", s.Year(),
                       s.Month(), s.Day(), s.Hour(), s.Minute(), s.Second(), s.Nanosecond() / 100);
    out += "     GPS         TIME OF FIRST OBS\n";
  }
  for (std::uint8_t sys : info.systems) {
    bool any = false;
    for (const auto& shift : info.phase_shifts) {
      if (shift.sys != sys) continue;
      Labeled(out, fmt::format("{} L{:<2} {:8.5f}", SysLetter(sys), shift.code, shift.cycles),
              "SYS / PHASE SHIFT");
      any = true;
    }
    // A system without shifts still gets a record, holding just its letter.
    if (!any) Labeled(out, std::string(1, SysLetter(sys)), "SYS / PHASE SHIFT");
  }
  // Collected first because the opening line states the count. Bit 0 is slot 1; a slot without a
  // channel number is left out of both list and count.
  std::vector<std::pair<int, int>> slots;
  for (int slot = 1; slot <= 64; ++slot) {
    int k = 0;
    if ((info.glo_slots >> (slot - 1) & 1) != 0 &&
        GloChannelNumber(static_cast<std::uint8_t>(slot), k)) {
      slots.emplace_back(slot, k);
    }
  }
  std::string body = fmt::format("{:3d} ", slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Four columns plus eight 7-column entries fill 60, so a ninth slot starts a continuation
    // line. With exactly eight, only the call after the loop writes.
    if (i > 0 && i % 8 == 0) {
      Labeled(out, body, "GLONASS SLOT / FRQ #");
      body = "    ";
    }
    body += fmt::format("R{:02d} {:2d} ", slots[i].first, slots[i].second);
  }
  Labeled(out, body, "GLONASS SLOT / FRQ #");
  Labeled(out, " C1C          C1P          C2C          C2P         ", "GLONASS COD/PHS/BIS");
  out.append(kLabelColumn, ' ');
  out += "END OF HEADER\n";
  return out;
}

}  // namespace gnss
