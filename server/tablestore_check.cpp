// The table store: the check of a stored file (the map is in tablestore.cpp).
#include "server/tablestore.h"

#include <sqlite3.h>

#include <cctype>
#include <functional>

#include "platform/bytes.h"
#include "server/tablestore_internal.h"

namespace jzserver {

using namespace tablestore_internal;

namespace {
// Problems beyond this many in one table are counted, not listed.
constexpr int kListedPerTable = 10;
}  // namespace

std::vector<std::string> CheckStoreFile(const std::string& path) {
  std::vector<std::string> problems;
  sqlite3* db = nullptr;
  // Read only: a check never makes, repairs or converts anything, nor leaves a file beside the
  // one it checks (opened as it stands when no log is there; see ReadingUri).
  if (sqlite3_open_v2(ReadingUri(path).c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    problems.push_back(std::string("the file cannot be opened: ") +
                       (db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    return problems;
  }
  struct Close {
    sqlite3* db;
    ~Close() { sqlite3_close_v2(db); }
  } close{db};
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  StoreCatalog catalog(path);
  // Each index is checked in the order it was built in.
  const bool older_order = UserVersion(db) < kNanKeyOrderVersion;
  catalog.SetOlderKeyOrder(older_order);
  sqlite3_collation_needed(db, &catalog, CollationNeeded);
  // Runs one query, handing each row on; false (and a problem) when it fails.
  auto each_row = [&](const std::string& what, const std::string& sql,
                      const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    if (rc == SQLITE_OK)
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return true;
    problems.push_back(what + " cannot be read: " + sqlite3_errmsg(db));
    return false;
  };

  struct Table {
    std::int64_t tid;
    std::string name;
  };
  std::vector<Table> tables;
  if (!each_row("the file's list of tables", "SELECT tid, name, dictionary FROM jz_tables ORDER BY tid",
                [&](sqlite3_stmt* s) {
                  Table t{sqlite3_column_int64(s, 0), ColumnText(s, 1)};
                  try {
                    catalog.Put(t.tid, LayoutOfDictionary(ColumnBlob(s, 2)));
                    tables.push_back(std::move(t));
                  } catch (const EjzException& e) {
                    problems.push_back("table " + t.name + ": its dictionary does not read (" +
                                       std::to_string(e.ErrorCode()) + ")");
                  }
                }))
    return problems;
  // An older server's index that holds a NaN key has no order to be checked against (it took a
  // NaN as equal to every number); the server builds it again when it opens the file. Its keys are
  // still checked record by record below.
  std::vector<std::string> unordered;
  if (older_order) {
    for (const Table& t : tables) {
      const std::shared_ptr<const TableLayout> layout = catalog.Get(t.tid);
      for (int i = 1; i < layout->IndexCount(); ++i) {
        if (!layout->Index(i).nan_keys) continue;
        bool nan = false;
        each_row("table " + t.name + ": its keys",
                 "SELECT " + KeyColumn(i) + " FROM " + RowTable(t.tid) + " NOT INDEXED",
                 [&](sqlite3_stmt* s) {
                   const std::string k = ColumnText(s, 0);
                   nan = nan || (static_cast<int>(k.size()) == layout->Index(i).key_length &&
                                 layout->KeyHoldsNan(i, reinterpret_cast<const std::uint8_t*>(k.data())));
                 });
        if (nan) unordered.push_back("index " + RowTable(t.tid) + "_" + std::to_string(i));
      }
    }
  }
  const auto about_unordered = [&](const std::string& finding) {
    for (const std::string& name : unordered) {
      const std::size_t at = finding.find(name);
      if (at == std::string::npos) continue;
      const std::size_t end = at + name.size();
      if (end == finding.size() || !std::isdigit(static_cast<unsigned char>(finding[end]))) return true;
    }
    return false;
  };
  // The tables' key columns collate by their indexes' layouts, which are all known now.
  each_row("the file", "PRAGMA integrity_check", [&](sqlite3_stmt* s) {
    const std::string text = ColumnText(s, 0);
    if (text == "ok") return;
    // One finding may span lines.
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string finding = text.substr(at, end - at);
      if (!finding.empty() && !about_unordered(finding)) problems.push_back(finding);
      at = end + 1;
    }
  });
  for (const Table& t : tables) {
    const std::shared_ptr<const TableLayout> layout = catalog.Get(t.tid);
    std::string sql = "SELECT rid, rec";
    for (int i = 1; i < layout->IndexCount(); ++i) sql += ", " + KeyColumn(i);
    int found = 0;
    each_row("table " + t.name + ": its records", sql + " FROM " + RowTable(t.tid) + " ORDER BY rid",
             [&](sqlite3_stmt* s) {
               const std::int64_t rid = sqlite3_column_int64(s, 0);
               std::string what;
               const std::vector<std::uint8_t> record = ColumnBlob(s, 1);
               if (static_cast<int>(record.size()) != layout->RecordLength()) {
                 what = "is " + std::to_string(record.size()) + " bytes long, not " +
                        std::to_string(layout->RecordLength());
               } else {
                 for (int i = 1; i < layout->IndexCount() && what.empty(); ++i)
                   if (ColumnText(s, i + 1) != layout->BuildKey(i, record.data()))
                     what = "has a key on index " + layout->Index(i).name + " that is not its own";
               }
               if (what.empty()) return;
               if (++found <= kListedPerTable)
                 problems.push_back("table " + t.name + ": record " + std::to_string(rid) + " " + what);
             });
    if (found > kListedPerTable)
      problems.push_back("table " + t.name + ": " + std::to_string(found - kListedPerTable) +
                         " more records like these");
  }
  return problems;
}

}  // namespace jzserver
