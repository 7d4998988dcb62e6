#pragma once
// DataBackup writes the table backup text: per table a line "table,keys", the lower-cased
// column line, one JSON array per row and an empty line, every line ending in CR LF. Every cell
// comes back with its kind and bytes: byte strings are written as {"hex":"..."} (one byte 0 or 1
// as false/true, restored as that byte), texts that are not valid UTF-8 as {"texthex":"..."},
// floats with six decimals only where those are exact (infinities and NaN, which JSON has no
// number for, as {"float":"+Inf"}, "-Inf" or "NaN"), date-times with their fraction.
// The writer does not own its sink; one task at a time.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_conn.h"

namespace db {

class DataBackup {
 public:
  DataBackup() = default;
  explicit DataBackup(std::ostream& sink) : sink_(&sink) {}
  void ConfigWriter(std::ostream& sink) { sink_ = &sink; }
  // Each write reports a sink that failed.
  [[nodiscard]] Status WriteTable(std::string_view table, std::string_view keys,
                                  const std::vector<std::string>& columns);
  [[nodiscard]] Status WriteRow(const Row& cells);
  [[nodiscard]] Status WriteEnd();

 private:
  Status Put(const std::string& line);
  std::ostream* sink_ = nullptr;
};

// One cell as written in a row line.
std::string BackupCellText(const Var& value);
// A row-line value read back: {"hex":"..."} gives the bytes, {"texthex":"..."} a text of those
// bytes, {"float":"+Inf"|"-Inf"|"NaN"} that float, true/false the one byte 1/0, everything else
// its plain value.
Var RestoreCellValue(const foundation::SuperValue& item);

}  // namespace db
