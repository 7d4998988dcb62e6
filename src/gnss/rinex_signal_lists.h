#pragma once
// The per-system signal lists a RINEX 3 observation header declares (SYS / # / OBS TYPES) and
// that its records follow. Each entry stands for four observation types: C, L, D and S of that
// signal. Lists keep first-seen order without duplicates; only BeiDou, GPS, GLONASS, Galileo
// and QZSS have lists (SBAS is never written). Two twins: RinexHeaderEx keeps RINEX codes
// ("1C"), RinexHeader keeps MSM signal ids and turns them into codes only when printing.
//
// Neither takes locks: each object belongs to the one writer that owns it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gnss {

// The systems with a list, in the order the header prints them.
inline constexpr std::uint8_t kHeaderSysOrder[] = {6, 1, 2, 3, 5};

class RinexHeaderEx {
 public:
  std::vector<std::string> CHeader;    // BeiDou
  std::vector<std::string> GHeader;    // GPS
  std::vector<std::string> GloHeader;  // GLONASS
  std::vector<std::string> EHeader;    // Galileo
  std::vector<std::string> JHeader;    // QZSS

  RinexHeaderEx();

  // Appends the code to the system's list unless it is there already; false for a system
  // without a list or a code already present.
  bool CheckAddSign(std::uint8_t sys, std::string_view code);
  // Adds the RINEX code of each of the first SigN signal ids of an MSM header (its Sys, SigN
  // and Sigs are read) to the list of its system; true when any was added. An id whose system
  // table has no code adds nothing: an empty code would count four types and print none. A
  // template only because the MSM header type belongs to a layer above this one.
  template <class MsmHeader>
  bool CheckAddMsmHeader(const MsmHeader& header) {
    return CheckAddMsmSigs(header.Sys, header.Sigs.data(),
                           header.SigN < header.Sigs.size() ? header.SigN : header.Sigs.size());
  }
  bool CheckAddMsmSigs(std::uint8_t sys, const std::uint8_t* sig_ids, std::size_t n);
  // The SYS / # / OBS TYPES lines of all systems (BeiDou, GPS, GLONASS, Galileo, QZSS; empty
  // lists left out), each ended by LF.
  std::string PrintSignHeader() const;
  // Sorts the list of BeiDou, GPS, Galileo or GLONASS byte-wise; other systems unchanged.
  void SortSign(std::uint8_t sys);
  // The list of a system, null for a system without one.
  const std::vector<std::string>* List(std::uint8_t sys) const;
  std::vector<std::string>* List(std::uint8_t sys);
};

class RinexHeader {
 public:
  std::vector<std::uint8_t> CHeader;
  std::vector<std::uint8_t> GHeader;
  std::vector<std::uint8_t> GloHeader;
  std::vector<std::uint8_t> EHeader;
  std::vector<std::uint8_t> JHeader;

  RinexHeader();

  bool CheckAddSign(std::uint8_t sys, std::uint8_t sig_id);
  // As for RinexHeaderEx; an id prints as the code of its system's table, as its decimal
  // number when the table has none, and as "ER" for an id above 32.
  std::string PrintSignHeader() const;
  // Reads back the lists that the SYS / # / OBS TYPES lines of a header text declare (as
  // PrintSignHeader writes them), each code becoming the id that prints as it (of two, the one
  // in use, as SigRinexID2SigV gives it), so that records appended to an existing file follow
  // its columns. False, with the lists as far as read, when the text has no such line or a code
  // no id prints as ("ER").
  bool ReadSignHeader(std::string_view header);
  void SortSign(std::uint8_t sys);
  const std::vector<std::uint8_t>* List(std::uint8_t sys) const;
  std::vector<std::uint8_t>* List(std::uint8_t sys);
};

// The new objects, five empty lists each.
RinexHeaderEx NewRinexHeaderEx();
RinexHeader NewRinexHeader();

// The lines of one system from its observation codes (one per entry; each gives four types).
// Appended to out; nothing for an empty list.
void AppendSignHeaderLines(std::string& out, std::uint8_t sys,
                           const std::vector<std::string>& codes);

}  // namespace gnss
