/*
 * Keeps ordered signal lists per satellite system and converts them to and from observation type
 * header lines. Both classes pick a list through ListOf and append through AddUnique, so order and
 * duplicates are handled alike. Printing ends in AppendSignHeaderLines for both; the id class
 * first maps its ids through IdCode, which ReadSignHeader also uses to turn codes back into ids.
 * An entry's position in its list fixes its place in the header.
 */
#include "gnss/rinex_signal_lists.h"

#include <algorithm>
#include <string>

#include "gnss/vocabulary.h"

namespace gnss {
namespace {

constexpr std::size_t kInitialRoom = 32;
constexpr std::size_t kTypesPerLine = 13;
constexpr std::size_t kLabelColumn = 60;  // label starts in column 61 after the blank
constexpr std::string_view kObsTypesLabel = "SYS / # / OBS TYPES";
constexpr char kTypeLetters[] = {'C', 'L', 'D', 'S'};

// The five lists share one type, so the compiler can't catch swapped arguments: callers must pass
// them in the order BeiDou, GPS, GLONASS, Galileo, QZSS.
template <class V>
V* ListOf(std::uint8_t sys, V& c, V& g, V& r, V& e, V& j) {
  switch (sys) {
    case kSysGPS:
      return &g;
    case kSysGLO:
      return &r;
    case kSysGAL:
      return &e;
    case kSysQZS:
      return &j;
    case kSysBDS:
      return &c;
    default:
      return nullptr;
  }
}

// E is separate from T so that a string_view is compared with the stored strings directly; a
// string is built only for a new entry.
template <class T, class E>
bool AddUnique(std::vector<T>* list, const E& entry) {
  if (list == nullptr) return false;
  if (std::find(list->begin(), list->end(), entry) != list->end()) return false;
  list->emplace_back(entry);
  return true;
}

// A full line is 7 columns of prefix plus 13 types of 4, 59 in all, so it needs no padding; the
// single blank then puts the label in column 61.
void EndLine(std::string& out, std::size_t line_start) {
  const std::size_t len = out.size() - line_start;
  if (len < kLabelColumn - 1) out.append(kLabelColumn - 1 - len, ' ');
  out += ' ';
  out += kObsTypesLabel;
  out += '\n';
}

// The code an MSM id prints as: its table code, its decimal number when the table has none,
// "ER" above 32 and "NN" for a system without a table.
std::string IdCode(std::uint8_t sys, std::uint8_t id) {
  if (sys < 1 || sys > kSysCount) return "NN";
  if (id > 32) return "ER";
  const std::string_view code = SigCodeOf(sys == kSysSBAS ? kSysGPS : sys, id);
  if (code.empty()) return std::to_string(id);
  return std::string(code);
}

}  // namespace

void AppendSignHeaderLines(std::string& out, std::uint8_t sys,
                           const std::vector<std::string>& codes) {
  if (codes.empty()) return;
  const std::size_t count = codes.size() * 4;
  std::size_t line_start = out.size();
  out += SysLetter(sys);
  const std::string n = std::to_string(count);
  if (n.size() < 5) out.append(5 - n.size(), ' ');
  out += n;
  out += ' ';
  std::size_t on_line = 0;
  for (const auto& code : codes) {
    for (char letter : kTypeLetters) {
      // Tested before a type is written, so a line that is exactly full gets no empty
      // continuation. Four codes give 16 types: 13 on the first line, 3 on the next.
      if (on_line == kTypesPerLine) {
        EndLine(out, line_start);
        line_start = out.size();
        out.append(7, ' ');
        on_line = 0;
      }
      // An empty code still counts four types but prints none of them.
      if (!code.empty()) {
        out += letter;
        out += code;
        out += ' ';
      }
      ++on_line;
    }
  }
  EndLine(out, line_start);
}

RinexHeaderEx::RinexHeaderEx() {
  for (auto* l : {&CHeader, &GHeader, &GloHeader, &EHeader, &JHeader}) l->reserve(kInitialRoom);
}

const std::vector<std::string>* RinexHeaderEx::List(std::uint8_t sys) const {
  // The cast is sound because the other overload only selects an address and changes nothing.
  return const_cast<RinexHeaderEx*>(this)->List(sys);
}
std::vector<std::string>* RinexHeaderEx::List(std::uint8_t sys) {
  return ListOf(sys, CHeader, GHeader, GloHeader, EHeader, JHeader);
}

bool RinexHeaderEx::CheckAddSign(std::uint8_t sys, std::string_view code) {
  return AddUnique(List(sys), code);
}

bool RinexHeaderEx::CheckAddMsmSigs(std::uint8_t sys, const std::uint8_t* sig_ids,
                                    std::size_t n) {
  if (List(sys) == nullptr) return false;
  bool added = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (sig_ids[k] < 1 || sig_ids[k] > 32) continue;
    const std::string_view code = SigCodeOf(sys, sig_ids[k]);
    // CheckAddSign stands left of the || so that it still runs once added is true.
    if (!code.empty()) added = CheckAddSign(sys, code) || added;
  }
  return added;
}

std::string RinexHeaderEx::PrintSignHeader() const {
  std::string out;
  for (std::uint8_t sys : kHeaderSysOrder) AppendSignHeaderLines(out, sys, *List(sys));
  return out;
}

// Sorting moves columns. XqObsRinex::CodeSlots remembers slots by list position, so a list must
// not be sorted once it has been used there.
void RinexHeaderEx::SortSign(std::uint8_t sys) {
  if (sys == kSysQZS) return;
  if (auto* l = List(sys)) std::sort(l->begin(), l->end());
}

RinexHeader::RinexHeader() {
  for (auto* l : {&CHeader, &GHeader, &GloHeader, &EHeader, &JHeader}) l->reserve(kInitialRoom);
}

const std::vector<std::uint8_t>* RinexHeader::List(std::uint8_t sys) const {
  return const_cast<RinexHeader*>(this)->List(sys);
}
std::vector<std::uint8_t>* RinexHeader::List(std::uint8_t sys) {
  return ListOf(sys, CHeader, GHeader, GloHeader, EHeader, JHeader);
}

bool RinexHeader::CheckAddSign(std::uint8_t sys, std::uint8_t sig_id) {
  return AddUnique(List(sys), sig_id);
}

std::string RinexHeader::PrintSignHeader() const {
  std::string out;
  std::vector<std::string> codes;
  for (std::uint8_t sys : kHeaderSysOrder) {
    codes.clear();
    for (std::uint8_t id : *List(sys)) codes.push_back(IdCode(sys, id));
    AppendSignHeaderLines(out, sys, codes);
  }
  return out;
}

// Adds to the lists without clearing them, so only an empty object ends up with the text's own
// order. The declared type count is skipped, not checked.
bool RinexHeader::ReadSignHeader(std::string_view header) {
  constexpr std::size_t kTypesFrom = 7;
  bool any = false;
  std::uint8_t sys = 0;
  while (!header.empty()) {
    const std::size_t end = header.find('\n');
    std::string_view line = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    if (line.size() <= kLabelColumn || line.substr(kLabelColumn).find(kObsTypesLabel) != 0) continue;
    // A blank first column continues the system of the line before.
    if (line[0] != ' ') {
      const std::size_t at = kSysLetters.find(line[0]);
      sys = at == std::string_view::npos ? 0 : static_cast<std::uint8_t>(at);
      if (List(sys) == nullptr) return false;
    }
    if (sys == 0) return false;
    std::string_view types = line.substr(kTypesFrom, kLabelColumn - kTypesFrom);
    while (!types.empty()) {
      const std::size_t from = types.find_first_not_of(' ');
      if (from == std::string_view::npos) break;
      types.remove_prefix(from);
      const std::string_view type = types.substr(0, types.find(' '));
      types.remove_prefix(type.size());
      if (type[0] != 'C') continue;  // each code gives C, L, D and S in this order
      // The id in use for a code that sits at two ids (BeiDou 1D, 1P, 1X), as elsewhere; an id
      // without a code prints as its number.
      const std::string_view code = type.substr(1);
      std::uint8_t id = SigRinexID2SigV(sys, code);
      // Reached only when the lookup gave 0. For type "C7" the code is "7", which matches id 7 if
      // the table has no code for it.
      for (std::uint8_t k = 1; k <= 32 && id == 0; ++k) {
        if (IdCode(sys, k) == code) id = k;
      }
      if (id == 0) return false;
      CheckAddSign(sys, id);
      any = true;
    }
  }
  return any;
}

// Orders by id number, not by the printed code.
void RinexHeader::SortSign(std::uint8_t sys) {
  if (sys == kSysQZS) return;
  if (auto* l = List(sys)) std::sort(l->begin(), l->end());
}

RinexHeaderEx NewRinexHeaderEx() { return RinexHeaderEx(); }
RinexHeader NewRinexHeader() { return RinexHeader(); }

}  // namespace gnss
