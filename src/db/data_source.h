#pragma once
// The process-wide registry of named data sources and the connections opened from it. The
// registry starts empty; an embedding program (or a test) registers its sources. Lookups take a
// read lock only for the map access; any number of tasks may open connections at once.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "db/db_conn.h"

namespace db {

struct configrec {
  std::string id;
  std::string connectString;  // the driver's form; may hold "$dbname$"
  std::string driverName;     // "sqlite3" or "mysql"
  std::string dbtype;         // "mysql", "mssql", "sqlite3"...: procedure calls and quoting
  std::string field_prefix;
  std::string field_suffix;
};

// Adds or replaces a source under its id (write lock). Records are not changed once stored.
// A connection string whose "charset" option names a character set unsafe for escaping
// (IsUnsafeClientCharset) is refused, and nothing is stored.
[[nodiscard]] Status RegisterDataSource(configrec rec);
// Removes a source; connections already open stay open.
void UnregisterDataSource(std::string_view id);

// Opens a new connection for the source, with dbname put into its connection string when not
// empty; the caller owns it. "[%s]对应的配置不完整, 连接字符串为空" for an unknown id or an
// empty connection string.
[[nodiscard]] Result<std::unique_ptr<DBConn>> GetDBConnVarDBName(std::string_view id,
                                                                std::string_view dbname);
// The name between the first "/" and the first "?" after it; "" when there is none.
std::string GetDBNameFromConnString(std::string_view connect);
// The connection string as it would be opened with dbname.
std::string ReplaceDBName(std::string_view connect, std::string_view dbname);
// Two empty texts for an unknown id.
std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(std::string_view id);

}  // namespace db
