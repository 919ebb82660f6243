#pragma once
// The SQL statements that clients run on an alias's database: queries over the alias's engine
// tables, compiled by SQLite under an authorizer that lets a statement read those tables and do
// nothing else, with parameters that are always bound, never put into the text. A query's result
// set is copied row by row into a scratch file of the connection, so the server never holds it in
// memory, and is read back one row at a time as a cursor moves.
//
// Each engine table is seen by SQL as a read-only table of the same name whose columns are the
// table's fields, their values decoded from the record images (see docs/server-contract.md,
// section 12, "SQL statements").

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/jzllexcp.h"
#include "server/tablestore.h"

struct sqlite3_stmt;

namespace jzserver {

// A statement refused or failed: its code and the text the client is shown.
class SqlError : public EjzException {
 public:
  SqlError(std::int32_t code, const std::string& text) : EjzException(code, text) {}
};

// One parameter of a statement as a client sent it: its number (1 for the first "?"), its engine
// field type and its value in the engine's stored form; no bytes (size 0) for a NULL.
struct SqlParameter {
  int number = 0;
  int type = 0;
  std::vector<std::uint8_t> value;
};

// The parameter block of a client: count descriptors of kSqlParamDescriptorSize bytes (number,
// name, engine type, offset and size of the value in data) and the data. Raises SqlError 9986
// for a descriptor that points outside the data, a number out of 1 ... count or given twice, a
// type that no parameter can have, or a size that does not fit its type.
constexpr int kSqlParamDescriptorSize = 40;
std::vector<SqlParameter> DecodeSqlParameters(int count, const std::uint8_t* descriptors,
                                              const std::uint8_t* data, std::size_t data_length);

class SqlSession;

// A result set: its dictionary (the client's view of its rows: one field a column) and its rows,
// numbered from 1 in the order the statement gave them. Index 0 (row order) is its only order.
// Thread: as its session's.
class SqlResultSet {
 public:
  ~SqlResultSet();
  SqlResultSet(const SqlResultSet&) = delete;
  SqlResultSet& operator=(const SqlResultSet&) = delete;

  // The table the cursor works on: id 0, the result's dictionary and layout.
  const StoredTable& Table() const { return table_; }
  // A number of this result set among its session's, carried by its bookmarks.
  std::uint32_t Tag() const { return tag_; }
  std::int64_t RowCount() const { return rows_; }

  // As TableStore's on index 0: from an end or next to a row number.
  ScanResult Scan(const ScanFrom& from, bool forward, const ScanFilter& filter);
  std::optional<StoredRow> Get(std::int64_t row);
  std::int64_t Count(const ScanFilter& filter);

 private:
  friend class SqlSession;
  SqlResultSet(SqlSession& session, std::uint32_t tag) : session_(session), tag_(tag) {}
  StoredRow Row(sqlite3_stmt* s) const;

  SqlSession& session_;
  const std::uint32_t tag_;
  std::string name_;  // its table in the scratch file
  StoredTable table_;
  std::int64_t rows_ = 0;
  // How each field is taken from its column (see the implementation).
  std::vector<int> kinds_;
};

// The SQL side of one connection to an alias's file: the engine tables as SQL tables, the
// authorizer, the scratch file of the result sets. Made with the connection, before anything
// else runs on it; freed before it (result sets first).
// Thread: the connection's.
class SqlSession {
 public:
  // time_limit_ms bounds how long one statement may run (the engine is held meanwhile).
  SqlSession(TableStore& store, int time_limit_ms);
  ~SqlSession();
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;

  // Compiles the text against the present tables and throws the compiled form away: what a
  // prepare reports. Raises SqlError.
  void Check(const std::string& text);
  // Runs the text with its parameters and keeps its rows. Raises SqlError; nothing stays behind
  // then.
  std::shared_ptr<SqlResultSet> Run(const std::string& text, const std::vector<SqlParameter>& parameters);

  // What SQL's table of an engine table is made from (the implementation's).
  struct TableInfo;

 private:
  friend class SqlResultSet;
  friend struct SqlAccess;

  // Makes the SQL tables match the engine tables (names, and their ids after a restructure).
  void Refresh();
  // Compiles a statement of a client. Raises SqlError.
  sqlite3_stmt* Compile(const std::string& text);
  void Exec(const std::string& sql);
  sqlite3_stmt* PrepareOwn(const std::string& sql);
  [[noreturn]] void Fail(int rc, const char* what);
  static int Authorize(void* context, int action, const char* a, const char* b, const char* db,
                       const char* inner);
  int Deny(std::int32_t code, std::string text);

  TableStore& store_;
  const int time_limit_ms_;
  // While true, the authorizer holds the running statement to what clients may do; the server's
  // own statements run with it false.
  bool confined_ = false;
  std::int32_t denied_code_ = 0;
  std::string denied_text_;
  std::set<std::string> table_names_;  // upper case
  std::map<std::int64_t, std::shared_ptr<const TableInfo>> infos_;
  std::uint32_t next_result_ = 0;
  std::int64_t deadline_ = 0;  // steady clock, ms; 0: none
};

}  // namespace jzserver
