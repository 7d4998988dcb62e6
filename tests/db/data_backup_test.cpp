/*
 * Writes tables to a text backup, restores them and compares the result with what was stored, down
 * to the kind and bytes of the cells. The fixture makes a small table of awkward values; a
 * DAOHelper does the backup and restore, while conn_ creates, empties and inspects the tables. The
 * usual path is BackupTable into a string stream, DELETE, then RestoreTable from the same text,
 * because rows left in place could hide a loss. Other tests feed cut or handwritten texts to
 * RestoreTable to pin down its row counts, errors, warnings and hooks. A last test checks the text
 * of single cells without a database.
 */
#include "db/data_backup.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/dao_helper.h"
#include "engines.h"
#include "support/local_zone.h"

namespace db {
namespace {

using testing_engines::EngineTest;

// A literal passed here ends at its first zero byte; data containing one has to come as a
// std::string built with its length.
VarBytes Bytes(std::string_view s) { return VarBytes(s.begin(), s.end()); }

// The rows of bk cover what a line-based text format could damage: quotes, a line break inside a
// text, bytes that are not UTF-8, a text of 10 KB, a backslash, one-byte flags and a row with
// nothing but its id.
class BackupTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(conn_->ExecSql("CREATE TABLE bk (id BIGINT PRIMARY KEY, txt TEXT, raw BLOB, "
                               "flag BLOB, val DOUBLE, at DATETIME)"));
    const Var rows[][6] = {
        {std::int64_t{1}, "a,b \"q\" 'single'\r\nline2", Bytes(std::string("\xFF\xFE\0\x01", 4)),
         Bytes(std::string(1, '\1')), 0.1, "2021-03-04 05:06:07"},
        {std::int64_t{2}, std::string(10240, 'x') + "\\end", Bytes("中文"),
         Bytes(std::string(1, '\0')), -2.5, Var()},
        {std::int64_t{3}, Var(), Var(), Var(), Var(), Var()},
    };
    for (const auto& r : rows) {
      RecUpdateUpbuilder b;
      // The literals must suit the connection's engine. Where a backslash escapes the next
      // character, the text ending in \end would be stored changed if it were quoted the standard
      // way.
      b.SetQuoting(conn_->Quoting());
      // The list alternates column names and values.
      b.SetValues({"id", r[0], "txt", r[1], "raw", r[2], "flag", r[3], "val", r[4], "at", r[5]});
      ASSERT_TRUE(conn_->ExecSql(b.BuildInsert("bk")));
    }
    dao_ = std::make_unique<DAOHelper>("test", DbName());
  }
  void TearDown() override {
    dao_.reset();
    EngineTest::TearDown();
  }
  std::vector<Row> All() {
    auto rows = conn_->GetRowList("select id, txt, raw, flag, val, at from bk order by id");
    // EXPECT and an empty result are used because ASSERT cannot return from a function that has a
    // value. The order by id lets callers compare rows by position.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Row>{};
  }

  // Backs the table up, empties it and restores it from the backup: the backup text.
  std::string BackUpAndRestore(const std::string& table, std::int64_t rows) {
    std::ostringstream out;
    EXPECT_TRUE(dao_->BackupTable(out, table, "id"));
    // Without this the rows would still be there, and a restore that wrote nothing would look
    // complete.
    EXPECT_TRUE(conn_->ExecSql("DELETE FROM " + table));
    std::istringstream in(out.str());
    auto r = dao_->RestoreTable(in, nullptr, nullptr);
    // No error hook is passed, so a failed row shows up in the result's error.
    EXPECT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.rows, rows);
    return out.str();
  }

  std::unique_ptr<DAOHelper> dao_;
};

// Pins the format: a line with table and key, a line with the columns, one JSON array per row and
// an empty line as the end. The key is passed as "ID" and written as "id".
TEST_P(BackupTest, BacksUpAndRestoresEveryRowUnchanged) {
  std::ostringstream out;
  ASSERT_TRUE(dao_->BackupTable(out, "bk", "ID"));
  const std::string text = out.str();
  // The blob holding 中文 is written as hex although it is valid UTF-8, and the line break inside
  // the first text is escaped, so a row stays on one line.
  const std::string head =
      "bk,id\r\n"
      "id,txt,raw,flag,val,at\r\n"
      "[1,\"a,b \\\"q\\\" 'single'\\r\\nline2\",{\"hex\":\"FFFE0001\"},true,0.100000,"
      "\"2021-03-04 05:06:07\"]\r\n"
      "[2,\"" +
      std::string(10240, 'x') + "\\\\end\",{\"hex\":\"E4B8ADE69687\"},false,-2.500000,null]\r\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Together with the head compared above, this accounts for the whole text: the row of nulls, its
  // line end, then the empty end line.
  EXPECT_EQ(text.substr(head.size()), "[3,null,null,null,null,null]\r\n\r\n");

  const std::vector<Row> before = All();
  ASSERT_TRUE(conn_->ExecSql("DELETE FROM bk"));
  std::istringstream in(text);
  auto restored = dao_->RestoreTable(in, nullptr, nullptr);
  ASSERT_FALSE(restored.error) << restored.error->text;
  EXPECT_EQ(restored.rows, 3);
  EXPECT_EQ(restored.unparsed, 0);
  const std::vector<Row> after = All();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t r = 0; r < before.size(); ++r) {
    for (std::size_t c = 0; c < before[r].size(); ++c) {
      SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
      // Checked apart from the bytes, so that a NULL restored as an empty value is noticed.
      EXPECT_EQ(after[r][c].value.IsNil(), before[r][c].value.IsNil());
      if (c == 3) {
        // A one-byte 0/1 cell is a flag in the text and comes back as the flag's literal.
        EXPECT_EQ(after[r][c].AsBool(false), before[r][c].AsBool(false));
      } else {
        EXPECT_EQ(after[r][c].AsBytes(), before[r][c].AsBytes());
      }
    }
  }
  // The restore leaves the table and key of the block it read in the helper's own fields,
  // replacing what was there.
  EXPECT_EQ(dao_->Updatetable, "bk");
  EXPECT_EQ(dao_->Keyfields, "id");

  std::istringstream again(text);
  // The table is still full here. Without the key in the block's first line these would be plain
  // inserts, and the primary key would refuse them; as updates they count as restored rows again.
  auto upserted = dao_->RestoreTable(again, nullptr, nullptr);
  EXPECT_FALSE(upserted.error) << "the key field turns a second restore into updates";
  EXPECT_EQ(upserted.rows, 3);
}

// The end line is the only mark that a block is whole. A text that stops inside a row was cut
// short and is an error; one that stops at a line end may have been, and is restored with a
// warning; a whole text gets neither.
TEST_P(BackupTest, ABackupCutShortIsNotRestoredAsWhole) {
  std::ostringstream out;
  ASSERT_TRUE(dao_->BackupTable(out, "bk", "id"));
  const std::string whole = out.str();
  // The search includes the preceding line end so that "[2," cannot match inside a cell; adding 2
  // moves past it to the bracket.
  const std::size_t second_row = whole.find("\r\n[2,") + 2;
  const std::size_t third_row = whole.find("\r\n[3,") + 2;
  ASSERT_LT(second_row, third_row);
  const std::string cut_error = "the text ends inside table bk: the backup was cut short";
  const std::string cut_warning =
      "the text ends without the end line of table bk: it may have been cut short";
  // The row offsets turn into cuts like this: 5000 characters past the start of row 2 lands among
  // its 10240 x's, and dropping the last 6 characters removes two line ends, the closing bracket
  // and one letter of null.
  const struct {
    const char* name;
    std::string text;
    std::int64_t rows;
    std::string error;
    std::string warning;
  } cases[] = {
      {"whole", whole, 3, "", ""},
      {"cut inside the long second row", whole.substr(0, second_row + 5000), 1, cut_error, ""},
      {"cut inside the last row", whole.substr(0, whole.size() - 6), 2, cut_error, ""},
      {"cut between row and line end", whole.substr(0, third_row - 2), 2, "", cut_warning},
      {"cut at a line end", whole.substr(0, third_row), 2, "", cut_warning},
      {"cut just before the end line", whole.substr(0, whole.size() - 2), 3, "", cut_warning},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn_->ExecSql("DELETE FROM bk"));
    std::istringstream in(c.text);
    std::vector<std::string> hooked;
    // The hook answers true, which means go on, yet the result still carries the error for the cut
    // row: the hook cannot turn a truncated text into a success. Its text is shortened because the
    // cut row can be thousands of characters long.
    auto r = dao_->RestoreTable(in, nullptr, [&](const std::string& text, const Error&) {
      hooked.push_back(text.substr(0, 8));
      return true;
    });
    EXPECT_EQ(r.rows, c.rows);
    // Rows before the cut are written and stay written, so the table agrees with the reported
    // count even when there is an error.
    EXPECT_EQ(conn_->GetFirstValAsInt64(-1, "select count(*) from bk"), c.rows);
    EXPECT_EQ(r.error ? r.error->text : "", c.error);
    EXPECT_EQ(r.warning, c.warning);
    EXPECT_EQ(hooked.size(), c.error.empty() ? 0u : 1u) << "the cut row goes to the error hook";
  }
}

// A cell that the server can send but whose literal makes a statement larger than its packet
// limit is named at restore, with its size against max_allowed_packet, and the session stays.
TEST_P(BackupTest, ACellTooLargeForThePacketIsNamedAtRestore) {
  if (!IsMaria()) return;
  const std::int64_t limit = conn_->GetFirstValAsInt64(-1, "select @@max_allowed_packet");
  ASSERT_GT(limit, 0);
  // Beyond ASCII, a text goes as hex: twice its bytes, which the limit still lets the server send.
  const std::int64_t chars = limit / 3;
  ASSERT_TRUE(conn_->ExecSql("CREATE TABLE big (id BIGINT PRIMARY KEY, txt LONGTEXT)"));
  // The server builds the long text with repeat, so this statement itself stays far below the
  // limit.
  ASSERT_TRUE(conn_->ExecSql("INSERT INTO big VALUES (1, repeat('\xC3\xA9', " +
                             std::to_string(chars) + ")), (2, 'small')"));
  std::ostringstream out;
  ASSERT_TRUE(dao_->BackupTable(out, "big", "id"));
  ASSERT_TRUE(conn_->ExecSql("DELETE FROM big"));
  std::istringstream in(out.str());
  auto r = dao_->RestoreTable(in, nullptr, nullptr);
  ASSERT_TRUE(r.error);
  // The 12 is the frame around the digits: _utf8mb4 has 8 characters, then come a blank, the X and
  // two quotes.
  const std::int64_t cell = 4 * chars + 12;  // _utf8mb4 X'..'
  EXPECT_EQ(r.error->text, "restore of table big: the value of column txt is " +
                               std::to_string(cell) +
                               " bytes as SQL text, more than the server's max_allowed_packet of " +
                               std::to_string(limit) + " bytes");
  // The refused row does not end the restore: the small row after it is written and counted, while
  // the error of the first is still reported.
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, "select id from big"), 2) << "the session went on";
}

// A refusal for the packet that the layer did not measure itself (here a trigger's, for a
// statement far below any limit) comes before the session's limit was ever asked: the message
// says the limit is unknown rather than naming one of 0 bytes.
TEST_P(BackupTest, APacketRefusalBeforeTheLimitIsKnownSaysItIsUnknown) {
  if (!IsMaria()) return;
  ASSERT_TRUE(conn_->ExecSql("CREATE TABLE far (id BIGINT PRIMARY KEY, txt TEXT)"));
  // The trigger raises error 1153, the server's number for a packet that is too large, so the
  // refusal arrives although the statement is tiny.
  ASSERT_TRUE(conn_->ExecSql(
      "CREATE TRIGGER far_refuses BEFORE INSERT ON far FOR EACH ROW SIGNAL SQLSTATE 'HY000' "
      "SET MYSQL_ERRNO = 1153, MESSAGE_TEXT = 'packet bigger than max_allowed_packet'"));
  std::istringstream in("far,id\r\nid,txt\r\n[1,\"small\"]\r\n\r\n");
  auto r = dao_->RestoreTable(in, nullptr, nullptr);
  ASSERT_TRUE(r.error);
  // The 7 bytes are the word small with its two quotes; txt is named because its literal is longer
  // than the single digit of id.
  EXPECT_EQ(r.error->text,
            "restore of table far: the row's statement is more than the server's "
            "max_allowed_packet of unknown size (its largest value, of column txt, is 7 bytes as "
            "SQL text)");
  EXPECT_EQ(r.rows, 0);
}

// Shows which problems a restore passes over: an unknown column, a line that is not JSON, a short
// row and a block whose table name is unusable. The first block names no key.
TEST_P(BackupTest, RestoreSkipsWhatItCannotUse) {
  ASSERT_TRUE(conn_->ExecSql("CREATE TABLE bk2 (id BIGINT, txt TEXT)"));
  std::vector<std::string> errors;
  std::vector<std::string> columns_seen;
  const std::string text =
      "bk2,\r\n"
      "id,nope,txt\r\n"
      "[1,\"dropped\",\"kept\"]\r\n"
      "[2,\r\n"
      "[3]\r\n"
      "\r\n"
      "bad name;drop,id\r\n"
      "id\r\n"
      "[9]\r\n"
      "\r\n";
  std::istringstream in(text);
  auto r = dao_->RestoreTable(
      in,
      [&](DAOHelper&, const std::vector<std::string>& cols) {
        // The columns hook gets an empty name for a column that cannot be used, which keeps the
        // positions: "kept" is the third cell and still goes to txt. It is called for the second
        // block too, where even id comes empty.
        for (const auto& c : cols) columns_seen.push_back(c);
        return true;
      },
      [&](const std::string& line, const Error&) {
        errors.push_back(line);
        return true;
      });
  EXPECT_FALSE(r.error);
  // Rows 1 and 3 count as restored and "[2," as unparsed. The row [9] of the unusable block
  // appears in neither number and does not reach the error hook.
  EXPECT_EQ(r.rows, 2);
  EXPECT_EQ(r.unparsed, 1);
  EXPECT_EQ(errors, std::vector<std::string>{"[2,"});
  EXPECT_EQ(columns_seen, (std::vector<std::string>{"id", "", "txt", ""}));
  EXPECT_EQ(conn_->GetFirstValAsStr("", "select txt from bk2 where id=1"), "kept");
  // The row [3] is shorter than the column list, and the missing cell is stored as NULL; the
  // default passed here makes that visible.
  EXPECT_EQ(conn_->GetFirstValAsStr("<null>", "select txt from bk2 where id=3"), "<null>");
  EXPECT_EQ(*conn_->GetRowCount("select id from bk2"), 2);
}

// A table without rows is written as the bare end line, with no table or column names, so its name
// cannot be read back from the text. A missing table leaves the same text, and just the result
// tells the two apart.
TEST_P(BackupTest, EmptyMissingAndFailingTables) {
  ASSERT_TRUE(conn_->ExecSql("CREATE TABLE empty_t (id BIGINT)"));
  std::ostringstream empty;
  ASSERT_TRUE(dao_->BackupTable(empty, "empty_t", ""));
  EXPECT_EQ(empty.str(), "\r\n");
  std::istringstream back(empty.str());
  EXPECT_EQ(dao_->RestoreTable(back, nullptr, nullptr).rows, 0);

  std::ostringstream missing;
  EXPECT_FALSE(dao_->BackupTable(missing, "no_such_table", ""));
  EXPECT_EQ(missing.str(), "\r\n");

  // A stream without a buffer is in a failed state from the start, so writes to it do not succeed.
  std::ostream broken(nullptr);
  auto failed = dao_->BackupTable(broken, "bk", "id");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "备份写入失败");
}

TEST_P(BackupTest, TextThatIsNotUtf8ComesBackAsTheSameText) {
  // SQLite keeps any bytes in a text; MariaDB hands a latin1 text over converted to UTF-8.
  const std::string bytes = "caf\xE9 \xFF";
  // Both forms hold the same six bytes, 63 61 66 E9 20 FF. In latin1 they are valid characters,
  // while in SQLite they stay bytes that do not form UTF-8.
  const std::string literal = IsMaria() ? "CONVERT(X'636166E920FF' USING latin1)"
                                        : ToSQLVal(Var(bytes), SqlQuoting::kStandard);
  ASSERT_TRUE(conn_->ExecSql(IsMaria()
                                 ? "CREATE TABLE tx (id BIGINT PRIMARY KEY, txt TEXT CHARACTER "
                                   "SET latin1)"
                                 : "CREATE TABLE tx (id BIGINT PRIMARY KEY, txt TEXT)"));
  ASSERT_TRUE(conn_->ExecSql("INSERT INTO tx (id, txt) VALUES (1, " + literal + ")"));
  // Comparing inside the database also checks the kind: in SQLite a blob does not equal a text,
  // even with identical bytes.
  const std::string same = "select count(1) from tx where txt = " + literal;
  // Makes sure the comparison holds before the backup, so that a failure afterwards is due to the
  // round trip.
  ASSERT_EQ(conn_->GetFirstValAsInt64(-1, same), 1);
  const VarBytes before = conn_->GetFirstVal("select txt from tx")->value().AsBytes();

  const std::string backup = BackUpAndRestore("tx", 1);
  EXPECT_EQ(conn_->GetFirstVal("select txt from tx")->value().AsBytes(), before);
  EXPECT_EQ(conn_->GetFirstValAsInt64(-1, same), 1) << "still equal to the text: " << backup;
  if (!IsMaria()) {
    EXPECT_EQ(conn_->GetFirstValAsStr("", "select typeof(txt) from tx"), "text");
  }
}

// A false from either hook ends the whole restore, not just the current block, and rows written
// before it remain.
TEST_P(BackupTest, RestoreHooksAnsweringFalseStopIt) {
  ASSERT_TRUE(conn_->ExecSql("CREATE TABLE h (id BIGINT PRIMARY KEY)"));
  const auto ids = [&] { return *conn_->GetFirstColAsInt64List("select id from h order by id"); };
  int blocks = 0;
  std::istringstream two("h,id\r\nid\r\n[1]\r\n[2]\r\n\r\nh,id\r\nid\r\n[3]\r\n\r\n");
  // Counts the blocks and answers true for the first, false for the second: rows 1 and 2 are
  // written, 3 is not, and stopping this way is not an error.
  auto cols = dao_->RestoreTable(
      two, [&](DAOHelper&, const std::vector<std::string>&) { return ++blocks < 2; }, nullptr);
  EXPECT_FALSE(cols.error);
  EXPECT_EQ(cols.rows, 2) << "the first block's rows stay counted";
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2}));

  // The cases share table h with the restore above and run in order, so row 1 is already there.
  // The second block names no key, which makes [1] a plain insert that the primary key refuses;
  // with id as key it would be an update and succeed.
  const struct {
    const char* name;
    const char* text;
    std::string stopped_at;
    bool error;
  } cases[] = {
      {"line that is not JSON", "h,id\r\nid\r\n[4]\r\n[5,\r\n[6]\r\n\r\n", "[5,", false},
      {"failing write", "h,\r\nid\r\n[7]\r\n[1]\r\n[8]\r\n\r\n", "INSERT INTO h (id) VALUES(1)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    std::istringstream in(c.text);
    auto r = dao_->RestoreTable(in, nullptr, [&](const std::string& text, const Error&) {
      // What the hook receives depends on the failure: the line itself if it is not JSON, the SQL
      // statement if the database refused it.
      seen.push_back(text);
      return false;
    });
    EXPECT_EQ(r.rows, 1);
    // A line that cannot be parsed leaves the error empty, whereas a failed write is kept as the
    // error even though the hook saw it.
    EXPECT_EQ(r.error.has_value(), c.error);
    EXPECT_EQ(seen, std::vector<std::string>{c.stopped_at});
  }
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2, 4, 7})) << "nothing after a stop is written";
}

// Every kind of cell each engine hands over comes back from a backup and a restore with the
// same kind and the same bytes.
TEST_P(BackupTest, EveryKindOfCellSurvivesARoundTrip) {
  // The engines need different tables. MariaDB has many column types, so its columns differ in
  // kind; SQLite lets a value keep its own kind in a column, so its rows put numbers, text and
  // dates where the declaration suggests something else.
  const char* create =
      IsMaria() ? "CREATE TABLE k (id BIGINT PRIMARY KEY, big BIGINT, ubig BIGINT UNSIGNED, "
                  "dec_ DECIMAL(20,6), dbl DOUBLE, tm TIME, dt DATETIME, dt6 DATETIME(6), d DATE, "
                  "zero DATETIME, yr YEAR, bits BIT(8), flag BIT(1), geo GEOMETRY, blb BLOB, "
                  "txt TEXT)"
                : "CREATE TABLE k (id INTEGER PRIMARY KEY, big INTEGER, num NUMERIC, dbl REAL, "
                  "dt DATETIME, blb BLOB, txt TEXT)";
  // The values sit at edges: the largest signed and unsigned 64-bit integers, the longest TIME, an
  // id beyond 32 bits, empty text and an empty blob. In SQLite 1e999 overflows to infinity, which
  // JSON numbers cannot express.
  const std::vector<const char*> rows =
      IsMaria()
          ? std::vector<const char*>{
                "(1, 9223372036854775807, 18446744073709551615, 12345678901234.123456, "
                "0.1234567891234, '838:59:59', '2021-03-04 05:06:07', "
                "'2021-03-04 05:06:07.123456', '2021-03-04', '0000-00-00 00:00:00', 2021, "
                "b'01000001', b'1', ST_GeomFromText('POINT(1 2)'), X'E4B8AD', 'a\"b\n')",
                "(2, -5000000000, 0, -0.000001, -2.5, '-01:02:03', '1000-01-01 00:00:00', "
                "'2021-03-04 05:06:07.000001', '2021-03-04', '2021-00-00 00:00:00', 1901, b'0', "
                "b'0', NULL, X'FF00', '')",
                "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                "NULL, NULL, NULL)",
                // The unset time, as the layer writes it, in every column that holds calendar
                // dates: backed up as "" and restored as the unset time again.
                "(4, NULL, NULL, NULL, NULL, NULL, '0001-01-01 00:00:00', "
                "'0001-01-01 00:00:00', '0001-01-01', NULL, NULL, NULL, NULL, NULL, NULL, '')"}
          : std::vector<const char*>{
                "(1, 9223372036854775807, 5000000000, 0.1234567891234, "
                "'2021-03-04T05:06:07.5Z', X'E4B8AD', 'a\"b\n')",
                "(2, -5000000000, 12.5, -2.5, 1614834367, X'01', '')",
                "(3, NULL, NULL, NULL, NULL, NULL, NULL)",
                "(5000000000, 7, '12.5x', 1e300, 2.5, X'', 'x')",
                "(6, NULL, 1e999, 1e999, -1e999, NULL, NULL)",
                "(7, NULL, -1e999, -1e999, 1e999, NULL, NULL)",
                "(8, NULL, NULL, NULL, '0001-01-01 00:00:00', NULL, '')"};
  ASSERT_TRUE(conn_->ExecSql(create));
  for (const char* r : rows) ASSERT_TRUE(conn_->ExecSql(std::string("INSERT INTO k VALUES ") + r));
  const auto all = [&] {
    auto got = conn_->GetRowList("select * from k order by id");
    EXPECT_TRUE(got) << got.error().text;
    return got ? *got : std::vector<Row>{};
  };
  const std::vector<Row> before = all();
  ASSERT_EQ(before.size(), rows.size());
  std::ostringstream out;
  ASSERT_TRUE(dao_->BackupTable(out, "k", "id"));
  ASSERT_TRUE(conn_->ExecSql("DELETE FROM k"));
  std::istringstream in(out.str());
  auto restored = dao_->RestoreTable(in, nullptr, nullptr);
  ASSERT_FALSE(restored.error) << restored.error->text << "\n" << out.str();
  EXPECT_EQ(restored.rows, static_cast<std::int64_t>(rows.size()));
  const std::vector<Row> after = all();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t r = 0; r < before.size(); ++r) {
    for (std::size_t c = 0; c < before[r].size(); ++c) {
      SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
      const Var& was = before[r][c].value;
      const Var& now = after[r][c].value;
      // The kind is compared first because text and bytes can agree while it differs: X'E4B8AD' is
      // valid UTF-8 and would have the same bytes if it came back as a text.
      EXPECT_EQ(KindName(now), KindName(was)) << out.str();
      EXPECT_EQ(GeneralText(now), GeneralText(was));
      // Nil cells stand as empty bytes on both sides; the kind check above already tells nil from
      // an empty value.
      EXPECT_EQ(now.IsNil() ? VarBytes{} : after[r][c].AsBytes(),
                was.IsNil() ? VarBytes{} : before[r][c].AsBytes());
    }
  }
}

// A date-time is the digits the database holds, whatever the local zone: one that the local
// clock skips (spring) or shows twice (autumn) is read with its own digits and written back by a
// restore unchanged.
TEST_P(BackupTest, DateTimesKeepTheirDigitsInAZoneWithDaylightSaving) {
  const test_support::ScopedLocalZone zone(test_support::kCentralEurope);
  // In July this zone is two hours ahead of UTC, 7200 seconds. If the zone were not in effect, the
  // times below would be ordinary ones and the test would pass without proving anything.
  ASSERT_EQ(Time::FromCivil(2024, 7, 1, 12, 0, 0, 0, foundation::Zone::Local()).Offset(), 7200)
      << "the zone was not taken";
  ASSERT_TRUE(conn_->ExecSql(IsMaria() ? "CREATE TABLE z (id BIGINT PRIMARY KEY, dt DATETIME(6))"
                                       : "CREATE TABLE z (id BIGINT PRIMARY KEY, dt DATETIME)"));
  const std::vector<std::string> digits = {
      "2024-03-31 02:30:00.5",   // skipped by the local clock
      "2024-10-27 02:30:00.25",  // shown twice by the local clock
      "2024-03-31 01:59:59",     // just before the change
      "2024-03-31 03:00:00",     // just after it
  };
  for (std::size_t i = 0; i < digits.size(); ++i) {
    ASSERT_TRUE(conn_->ExecSql("insert into z (id, dt) values (:id, :dt)",
                               {static_cast<std::int64_t>(i), digits[i]}));
  }
  // The nines in the layout drop trailing zeros, so half a second prints as .5 and a whole second
  // has no fraction, matching how the digits are written above.
  const auto text = [](const Time& t) { return t.Format("2006-01-02 15:04:05.999999999"); };
  // Reads the column three ways, as a list of times, as single cells and as JSON records, and
  // requires the same digits from them before returning the list.
  const auto read = [&] {
    std::vector<std::string> out;
    auto times = conn_->GetFirstColAsTimeList("select dt from z order by id");
    EXPECT_TRUE(times) << times.error().text;
    auto rows = conn_->GetRowListWithColumns("select dt from z order by id");
    EXPECT_TRUE(rows) << rows.error().text;
    // The loop dereferences both results, so a failed read has to leave here.
    if (!times || !rows) return out;
    for (std::size_t i = 0; i < times->size(); ++i) {
      const SqlValue& cell = rows->rows[i][0];
      EXPECT_EQ(text(cell.AsDateTime(Time())), text((*times)[i]));
      foundation::SuperValue rec = foundation::NewSVObject();
      EXPECT_TRUE(JsonCopyFromRowAndColumnWithCb0(rec, rows->rows[i], rows->columns, nullptr,
                                                  false));
      // The bound keeps a surplus row from indexing past digits; it then fails the comparison
      // instead.
      EXPECT_EQ(rec.AsString("dt", ""), i < digits.size() ? digits[i] : "");
      out.push_back(text((*times)[i]));
    }
    return out;
  };
  EXPECT_EQ(read(), digits) << "a plain read";
  const std::string backup = BackUpAndRestore("z", static_cast<std::int64_t>(digits.size()));
  EXPECT_EQ(read(), digits) << "after a backup and restore:\n" << backup;
  if (!IsMaria()) return;
  // A TIMESTAMP is a moment, backed up as its digits in the session's zone: both moments of the
  // autumn's repeated hour show the same digits, and a restore would give them one moment.
  ASSERT_TRUE(conn_->ExecSql("CREATE TABLE ts (id BIGINT PRIMARY KEY, at TIMESTAMP NULL)"));
  // The rows are created in a session at UTC, where local digits do not repeat, so both autumn
  // moments are stored as distinct values.
  ASSERT_TRUE(conn_->ExecSql("SET time_zone = '+00:00'"));
  ASSERT_TRUE(
      conn_->ExecSql("insert into ts (id, at) values (1, from_unixtime(1720000000)), "
                     "(2, from_unixtime(1729989000)), (3, from_unixtime(1729992600)), "
                     // The zero TIMESTAMP names no moment: its digits are the same in every zone.
                     "(4, '0000-00-00 00:00:00')"));
  // The zone is a setting of the session, so the helper's connection must exist first; its backups
  // and restores below then run in the Berlin zone, while conn_ reads the moments in UTC.
  ASSERT_TRUE(dao_->PrepareDBConn());
  auto zoned = dao_->Conn()->ExecSql("SET time_zone = 'Europe/Berlin'");
  ASSERT_TRUE(zoned) << zoned.error().text;
  const auto moments = [&] {
    auto got = conn_->GetFirstColAsInt64List("select unix_timestamp(at) from ts order by id");
    EXPECT_TRUE(got) << got.error().text;
    return got ? *got : std::vector<std::int64_t>{};
  };
  const std::vector<std::int64_t> before = moments();
  std::ostringstream out;
  auto twice = dao_->BackupTable(out, "ts", "id");
  // 1729989000 and 1729992600 are an hour apart, 00:30 and 01:30 UTC, and both read 02:30 in
  // Berlin as the clocks go back. The backup fails and names those digits rather than writing a
  // text that would merge the two.
  ASSERT_FALSE(twice) << "backed up as\n" << out.str();
  EXPECT_NE(twice.error().text.find("\"2024-10-27 02:30:00\""), std::string::npos)
      << twice.error().text;
  // Rows before the refused one are already in the stream, so a failed backup can leave partial
  // text. 1720000000 is 09:46:40 UTC, hence 11:46:40 in Berlin.
  EXPECT_NE(out.str().find("[1,\"2024-07-03 11:46:40\"]"), std::string::npos) << out.str();
  // The first of the two moments is the one the digits give back: without the second the table
  // is restored exactly.
  ASSERT_TRUE(conn_->ExecSql("delete from ts where id = 3"));
  BackUpAndRestore("ts", 3);
  // Index 2 is left out because it belongs to the deleted row.
  EXPECT_EQ(moments(), (std::vector<std::int64_t>{before[0], before[1], before[3]}));
}

INSTANTIATE_TEST_SUITE_P(Engines, BackupTest, ::testing::ValuesIn(testing_engines::kEngines),
                         testing_engines::EngineName);

// Needs no engine, so it is a plain test. Text and bytes that are not valid UTF-8 get different
// member names, texthex and hex, which lets a restore give back the right kind. The control
// character case joins two strings because a b directly after \x01 would be read as another hex
// digit.
TEST(BackupCellText, Forms) {
  const struct {
    const char* name;
    Var value;
    std::string want;
  } cases[] = {
      {"null", Var(), "null"},
      {"flag byte", Var(Bytes(std::string(1, '\1'))), "true"},
      {"float", Var(0.1), "0.100000"},
      {"zero time", Var(Time()), "\"\""},
      {"control character", Var(std::string("a\x01") + "b"), "\"a\\u0001b\""},
      {"cut character in a text", Var(std::string("\xE4\xB8")), "{\"texthex\":\"E4B8\"}"},
      {"cut character in bytes", Var(Bytes("\xE4\xB8")), "{\"hex\":\"E4B8\"}"},
      {"bytes that are UTF-8 stay bytes", Var(Bytes("é")), "{\"hex\":\"C3A9\"}"},
      {"float whose six decimals are exact", Var(-2.5), "-2.500000"},
      {"float that needs more digits", Var(0.1234567891234), "0.1234567891234"},
      // JSON has no infinity and no NaN: they go as a member naming them.
      {"infinity", Var(std::numeric_limits<double>::infinity()), "{\"float\":\"+Inf\"}"},
      {"negative infinity", Var(-std::numeric_limits<double>::infinity()),
       "{\"float\":\"-Inf\"}"},
      {"not a number", Var(std::numeric_limits<double>::quiet_NaN()), "{\"float\":\"NaN\"}"},
      {"fraction of a second",
       Var(Time::FromCivil(2021, 3, 4, 5, 6, 7, 120000000, foundation::Zone::UTC())),
       "\"2021-03-04 05:06:07.12\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BackupCellText(c.value), c.want);
  }
}

}  // namespace
}  // namespace db
