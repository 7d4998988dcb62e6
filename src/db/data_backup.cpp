#include "db/data_backup.h"

#include <cctype>
#include <cmath>
#include <istream>
#include <limits>

#include "db/dao_helper.h"
#include "db/sql_builder.h"
#include "db/sql_value.h"
#include "foundation/gofmt.h"
#include "foundation/text.h"

namespace db {
namespace {

using foundation::Fail;

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHexMember = "hex";
constexpr std::string_view kTextHexMember = "texthex";
constexpr std::string_view kFloatMember = "float";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// {"member":"HEX"}: bytes kept exactly, the member saying whether they were a text.
void AppendHex(std::string& out, std::string_view member, std::string_view bytes) {
  out += "{\"";
  out += member;
  out += "\":\"";
  out += foundation::Binary2Hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  out += "\"}";
}

// No number is changed by a backup.
void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no number for them; SQLite REAL cells hold infinities.
    out += "{\"";
    out += kFloatMember;
    out += "\":\"";
    out += std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
    out += "\"}";
    return;
  }
  out += ExactDecimal(v);
}

// A text cell; one that is not UTF-8 goes as hex.
void AppendText(std::string& out, std::string_view bytes) {
  if (!ValidUtf8(bytes)) {
    AppendHex(out, kTextHexMember, bytes);
    return;
  }
  out += '"';
  // Every control character escaped, so each row stays one line of valid JSON.
  foundation::AppendJsonEscaped(out, bytes);
  out += '"';
}

void AppendCell(std::string& out, const Var& v) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<X, VarBytes>) {
          if (x.size() == 1 && x[0] <= 1) {
            out += x[0] == 1 ? "true" : "false";
          } else {
            // Always as hex: bytes written as a text would come back as a text (a SQLite BLOB
            // holding UTF-8 became a TEXT).
            AppendHex(out, kHexMember,
                      std::string_view(reinterpret_cast<const char*>(x.data()), x.size()));
          }
        } else if constexpr (std::is_same_v<X, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_integral_v<X>) {
          out += std::to_string(x);
        } else if constexpr (std::is_floating_point_v<X>) {
          AppendFloat(out, static_cast<double>(x));
        } else if constexpr (std::is_same_v<X, Time>) {
          out += '"';
          if (!x.IsZero()) out += x.Format("2006-01-02 15:04:05");
          // A fraction of a second is kept (a DATETIME(6) column holds one).
          if (!x.IsZero() && x.Nanosecond() != 0) {
            std::string frac = foundation::Sprintf(".%09d", x.Nanosecond());
            while (frac.back() == '0') frac.pop_back();
            out += frac;
          }
          out += '"';
        } else if constexpr (std::is_same_v<X, std::string>) {
          AppendText(out, x);
        } else {
          AppendText(out, GeneralText(v));
        }
      },
      v.storage());
}

// A TIMESTAMP is a moment, written in the session's zone as stored backups hold it; in an hour
// that the zone shows twice its digits name two moments, and a restore gives them the one the
// server picks for digits. Whether any value of the table would move so, asked of the server
// with the very conversion a restore's text goes through.
Status ZonedDigitsError(DBConn& conn, std::string_view table) {
  std::vector<std::string> zoned;
  if (auto shape = conn.Query(foundation::Sprintf("select * from %s where 1=0", table))) {
    for (std::size_t i = 0; i < shape->Columns().size(); ++i) {
      if (shape->ZonedColumn(i)) zoned.push_back(shape->Columns()[i]);
    }
  }
  for (const std::string& name : zoned) {
    std::string quoted = "`";
    for (char c : name) quoted += c == '`' ? std::string("``") : std::string(1, c);
    quoted += "`";
    // The zero TIMESTAMP names no moment and shows the same digits in every zone; it alone gives
    // 0 here (the first moment a TIMESTAMP holds is second 1), and its digits give none back.
    auto moved = conn.GetFirstRow(foundation::Sprintf(
        "select cast(%s as char) from %s where unix_timestamp(%s) <> 0 and not "
        "(unix_timestamp(%s) <=> unix_timestamp(cast(%s as datetime(6)))) limit 1",
        quoted, table, quoted, quoted, quoted));
    if (!moved) return Fail(moved.error());
    if (moved->empty()) continue;
    return Fail(foundation::Sprintf(
        "backup of %s: the TIMESTAMP %s of column %s lies in an hour that the session's time zone "
        "shows twice: its digits are restored as the other moment, so the backup cannot be "
        "restored exactly",
        table, foundation::GoQuote((*moved)[0].AsString("")), name));
  }
  return {};
}

// A row whose statement the server's max_allowed_packet does not take: its largest value named,
// with its size as SQL text against the limit (a cell the server could send may be written as a
// literal twice its size: bytes and texts beyond ASCII as hex).
Error PacketTooLarge(DBConn& conn, std::string_view table, const RecUpdateUpbuilder& b) {
  const std::int64_t limit = conn.MaxAllowedPacket();
  std::string column;
  std::size_t size = 0;
  for (const auto& [name, value] : b.Values()) {
    const std::size_t n = ToSQLVal(value, conn.Quoting()).size();
    if (n > size) {
      size = n;
      column = name;
    }
  }
  // A refusal that the server made before the session's limit was asked leaves it unknown: no
  // value can then be blamed alone, and no limit is named.
  if (limit > 0 && static_cast<std::int64_t>(size) >= limit) {
    return Error{foundation::Sprintf("restore of table %s: the value of column %s is %d bytes as "
                                     "SQL text, more than the server's max_allowed_packet of %d "
                                     "bytes",
                                     table, column, size, limit),
                 kMysqlPacketTooLarge};
  }
  const std::string named =
      limit > 0 ? foundation::Sprintf("of %d bytes", limit) : std::string("of unknown size");
  return Error{foundation::Sprintf("restore of table %s: the row's statement is more than the "
                                   "server's max_allowed_packet %s (its largest value, of column "
                                   "%s, is %d bytes as SQL text)",
                                   table, named, column, size),
               kMysqlPacketTooLarge};
}

}  // namespace

std::string BackupCellText(const Var& value) {
  std::string out;
  AppendCell(out, value);
  return out;
}

Var RestoreCellValue(const foundation::SuperValue& item) {
  if (item.IsObject() && item.Count() == 1) {
    const std::string name = item.KeyNameByIndex(0);
    if (name == kHexMember) return Var(foundation::HexStrToBuf(item.AsString(name, "")));
    if (name == kTextHexMember) {
      const VarBytes bytes = foundation::HexStrToBuf(item.AsString(name, ""));
      return Var(std::string(bytes.begin(), bytes.end()));
    }
    if (name == kFloatMember) {
      const std::string text = item.AsString(name, "");
      if (text == "+Inf") return Var(std::numeric_limits<double>::infinity());
      if (text == "-Inf") return Var(-std::numeric_limits<double>::infinity());
      if (text == "NaN") return Var(std::numeric_limits<double>::quiet_NaN());
    }
  }
  // A flag in the text was a one-byte byte string (a BIT(1) cell or a one-byte BLOB): it goes
  // back as that byte, which both read as they were.
  Var plain = item.Variant();
  if (const bool* flag = plain.If<bool>()) return Var(VarBytes{static_cast<std::uint8_t>(*flag)});
  return plain;
}

Status DataBackup::Put(const std::string& line) {
  if (sink_ == nullptr) return Fail("备份输出未配置");
  sink_->write(line.data(), static_cast<std::streamsize>(line.size()));
  sink_->write(kCrLf.data(), static_cast<std::streamsize>(kCrLf.size()));
  if (!*sink_) return Fail("备份写入失败");
  return {};
}

Status DataBackup::WriteTable(std::string_view table, std::string_view keys,
                              const std::vector<std::string>& columns) {
  std::string head(table);
  head += ",";
  head += Lower(keys);
  if (auto ok = Put(head); !ok) return ok;
  std::string cols;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) cols += ",";
    cols += Lower(columns[i]);
  }
  return Put(cols);
}

Status DataBackup::WriteRow(const Row& cells) {
  std::string line = "[";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ",";
    AppendCell(line, cells[i].value);
  }
  line += "]";
  return Put(line);
}

Status DataBackup::WriteEnd() { return Put(""); }

Status DAOHelper::BackupTable(std::ostream& out, std::string_view table, std::string_view keys) {
  if (auto ok = PrepareDBConn(); !ok) return ok;
  DataBackup writer(out);
  std::optional<Error> write_err;
  auto visited = conn_->RangeRowsEx(
      [&](std::int64_t index, const Row& row, const std::vector<std::string>& columns) {
        if (index == 0) {
          if (auto ok = writer.WriteTable(table, keys, columns); !ok) {
            write_err = ok.error();
            return false;
          }
        }
        if (auto ok = writer.WriteRow(row); !ok) {
          write_err = ok.error();
          return false;
        }
        return true;
      },
      foundation::Sprintf("select * from %s", table));
  if (write_err) return Fail(*write_err);
  if (auto ok = writer.WriteEnd(); !ok) return ok;
  if (!visited) return Fail(visited.error());
  return ZonedDigitsError(*conn_, table);
}

DAOHelper::RestoreResult DAOHelper::RestoreTable(
    std::istream& in,
    const std::function<bool(DAOHelper&, const std::vector<std::string>&)>& on_columns,
    const std::function<bool(const std::string&, const Error&)>& on_error) {
  RestoreResult out;
  if (auto ok = PrepareDBConn(); !ok) {
    out.rows = -1;
    out.error = ok.error();
    return out;
  }
  RecUpdateUpbuilder b;
  b.SetQuoting(conn_->Quoting());
  int line_no = 0;
  std::vector<std::string> file_columns;
  // Which file columns hold calendar dates in the live table: there "" is the unset time, which
  // the backup writes so and the layer writes as year 1.
  std::vector<bool> calendar;
  const auto end_block = [&] {
    if (line_no > 2) out.rows += line_no - 2;
    line_no = 0;
  };
  // The end line is the only mark that a block is whole: a text that ends inside a block was cut
  // short when its last line is a row that does not parse, and may have been when it is not.
  std::string block_table;  // as its table line names it
  bool last_row_unparsed = false;
  const auto at_end = [&] { return in.peek() == std::char_traits<char>::eof(); };
  std::string line;
  // Whole lines of any length: a long row is never split into pieces.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      end_block();
      continue;
    }
    last_row_unparsed = false;
    if (line_no == 0) {
      const std::size_t comma = line.find(',');
      Updatetable = line.substr(0, comma);
      block_table = Updatetable;
      if (comma != std::string::npos) Keyfields = line.substr(comma + 1);
      bool ok = IsPlainIdentifier(Updatetable);
      for (std::string_view key : SplitKeyList(Keyfields)) {
        for (std::size_t s = 0; s <= key.size();) {
          std::size_t at = key.find_first_of(",;", s);
          if (at == std::string_view::npos) at = key.size();
          const std::string_view name = key.substr(s, at - s);
          if (!name.empty() && !IsPlainIdentifier(name)) ok = false;
          s = at + 1;
        }
      }
      // Names from the file enter SQL only as plain identifiers; otherwise the block is skipped.
      if (!ok) Updatetable.clear();
      line_no = 1;
      continue;
    }
    if (line_no == 1) {
      file_columns.clear();
      for (std::size_t s = 0; s <= line.size();) {
        std::size_t at = line.find(',', s);
        if (at == std::string::npos) at = line.size();
        file_columns.push_back(line.substr(s, at - s));
        s = at + 1;
      }
      std::vector<std::string> live;
      std::vector<bool> live_calendar;
      if (!Updatetable.empty()) {
        auto cols = conn_->Query(foundation::Sprintf("select * from %s where 1=0", Updatetable));
        if (cols) {
          live = cols->Columns();
          for (std::size_t i = 0; i < live.size(); ++i) {
            live_calendar.push_back(cols->CalendarColumn(i));
          }
        }
      }
      calendar.assign(file_columns.size(), false);
      for (std::size_t i = 0; i < file_columns.size(); ++i) {
        bool found = false;
        for (std::size_t l = 0; l < live.size() && !found; ++l) {
          found = Lower(live[l]) == file_columns[i];
          if (found) calendar[i] = live_calendar[l];
        }
        if (!found) file_columns[i].clear();
      }
      if (on_columns && !on_columns(*this, file_columns)) return out;
      line_no = 2;
      continue;
    }
    auto parsed = foundation::NewSVFromBuf(line);
    last_row_unparsed = !parsed || !parsed->IsArray();
    if (Updatetable.empty()) continue;
    if (last_row_unparsed) {
      ++out.unparsed;
      const Error err = parsed ? Error{"备份行不是数组", 0} : parsed.error();
      // Stopping at the last line is reading to the end: the cut is still told.
      if (on_error && !on_error(line, err) && !at_end()) {
        end_block();
        return out;
      }
      continue;
    }
    b.Clear();
    for (std::size_t i = 0; i < file_columns.size(); ++i) {
      if (file_columns[i].empty()) continue;
      const auto idx = static_cast<std::int64_t>(i);
      Var value = idx < parsed->Count() ? RestoreCellValue(parsed->ValueByIndex(idx)) : Var();
      if (const std::string* text = value.If<std::string>(); text && text->empty() && calendar[i]) {
        value = Var(Time());
      }
      b.SetValue(file_columns[i], std::move(value));
    }
    std::optional<Error> err;
    std::string sql;
    if (!Keyfields.empty()) {
      auto up = conn_->ExecuteUpOrInsertByDBEx(b, Keyfields, Updatetable);
      err = up.error;
      sql = up.last_sql;
    } else {
      sql = b.BuildInsert(Updatetable);
      if (auto r = conn_->ExecSql(sql); !r) err = r.error();
    }
    if (err && err->code == kMysqlPacketTooLarge) {
      err = PacketTooLarge(*conn_, Updatetable, b);
    }
    if (err) {
      out.error = err;
      if (on_error && !on_error(sql, *err)) {
        end_block();
        return out;
      }
      continue;
    }
    ++line_no;
  }
  if (line_no != 0 && last_row_unparsed) {
    out.error = Error{
        foundation::Sprintf("the text ends inside table %s: the backup was cut short", block_table),
        0};
  } else if (line_no != 0) {
    out.warning = foundation::Sprintf(
        "the text ends without the end line of table %s: it may have been cut short", block_table);
  }
  end_block();
  return out;
}

}  // namespace db
