/*
 * Keeps named connection settings in one process-wide map and opens database connections from
 * them. Registration checks a record's connection string before storing it; opening looks the
 * record up by id, puts the wanted database name into that string and passes the result to
 * OpenHandle. Readers share the map's lock and writers hold it alone, and it is released before a
 * connection is opened.
 */
#include "db/data_source.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundation/gofmt.h"
#include "foundation/text.h"

namespace db {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const configrec>, std::less<>> sources;
};

Registry& Sources() {
  // Built on the first call, so a source can be registered even from another static object's
  // initializer.
  static Registry r;
  return r;
}

// The returned pointer keeps the record alive after the lock is gone, even if the id is replaced
// or removed meanwhile.
std::shared_ptr<const configrec> Lookup(std::string_view id) {
  Registry& r = Sources();
  std::shared_lock lock(r.mu);
  auto it = r.sources.find(id);
  return it == r.sources.end() ? nullptr : it->second;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so replacing "a" with "aa" ends instead of
  // matching its own output.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Status RegisterDataSource(configrec rec) {
  if (auto refused = RefusedConnectOption(rec.connectString)) {
    return foundation::Fail(foundation::Sprintf("[%s] %s", rec.id, *refused));
  }
  for (const std::string& charset : ConnectOptionValues(rec.connectString, "charset")) {
    if (IsUnsafeClientCharset(charset)) {
      return foundation::Fail(foundation::Sprintf(
          "[%s] charset=%s is refused: under it a quote can hide inside a character and "
          "escape its literal; use charset=utf8mb4",
          rec.id, charset));
    }
  }
  Registry& r = Sources();
  auto shared = std::make_shared<const configrec>(std::move(rec));
  std::unique_lock lock(r.mu);
  // The key comes from the stored record, since rec has been moved from.
  r.sources[shared->id] = shared;
  return {};
}

void UnregisterDataSource(std::string_view id) {
  Registry& r = Sources();
  std::unique_lock lock(r.mu);
  if (auto it = r.sources.find(id); it != r.sources.end()) r.sources.erase(it);
}

std::string GetDBNameFromConnString(std::string_view connect) {
  const std::size_t slash = connect.find('/');
  const std::size_t quest = connect.find('?');
  // "/shop?charset=utf8mb4" gives "shop"; "/shop" without a "?" gives "".
  if (slash == std::string_view::npos || quest == std::string_view::npos || quest < slash) {
    return "";
  }
  return std::string(connect.substr(slash + 1, quest - slash - 1));
}

std::string ReplaceDBName(std::string_view connect, std::string_view dbname) {
  std::string out(connect);
  if (dbname.empty()) return out;
  if (out.find("$dbname$") != std::string::npos) {
    ReplaceAll(out, "$dbname$", dbname);
    return out;
  }
  // With no name found, ReplaceAll gets an empty search text and changes nothing.
  ReplaceAll(out, GetDBNameFromConnString(connect), dbname);
  return out;
}

Result<std::unique_ptr<DBConn>> GetDBConnVarDBName(std::string_view id, std::string_view dbname) {
  const auto rec = Lookup(id);
  if (!rec || rec->connectString.empty()) {
    return foundation::Fail(foundation::Sprintf("[%s]对应的配置不完整, 连接字符串为空", id));
  }
  auto handle = OpenHandle(rec->driverName, ReplaceDBName(rec->connectString, dbname));
  if (!handle) return foundation::Fail(handle.error());
  return NewDBConnWithDriverName(std::move(*handle), rec->driverName, rec->dbtype);
}

std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(std::string_view id) {
  const auto rec = Lookup(id);
  if (!rec) return {"", ""};
  return {rec->field_prefix, rec->field_suffix};
}

}  // namespace db
