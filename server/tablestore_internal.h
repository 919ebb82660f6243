#pragma once
// What the files of the table store share among themselves (tablestore.cpp and its
// tablestore_<part>.cpp): its errors, the names and statements of its SQLite tables, the binding
// and reading of columns, and the savepoint around a change. Nothing outside the unit includes this.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/jzlldict.h"
#include "engine/jzllexcp.h"
#include "server/tablestore.h"

namespace jzserver {

namespace tablestore_internal {

class StoreError : public EjzException {
 public:
  StoreError(std::int32_t code, std::string message) : EjzException(code, std::move(message)) {}
};

[[noreturn]] inline void Fail(std::int32_t code, const std::string& what) {
  throw StoreError(code, what);
}

// Keys are TEXT so that the index's collation orders them (SQLite collates text only); they are
// bound and read with their length, and SQLite neither checks nor converts them.
//
// A search bound travels as a key followed by this trailer; it never equals a stored key, so
// it sorts just before (side 0) or just after (side 1) every key that matches it.
inline constexpr int kProbeTrailer = 9;

inline std::string RowTable(std::int64_t tid) {
  return "jzr" + std::to_string(tid);
}
inline std::string KeyColumn(int index) {
  return "k" + std::to_string(index);
}
inline std::string CollationName(std::int64_t tid, int index) {
  return "jzk" + std::to_string(tid) + "_" + std::to_string(index);
}

// Registers an index collation when a statement first needs it (defined in tablestore.cpp).
void CollationNeeded(void* context, sqlite3* db, int, const char* name);

// The file's mark (SQLite's user version) from which NaN keys have their place in every index.
inline constexpr int kNanKeyOrderVersion = 1;

inline int UserVersion(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    version = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  return version;
}

// A file to be opened for reading only: as it stands (immutable, so that SQLite neither makes nor
// needs the log and its index beside it) when no log is there, else through the log.
inline std::string ReadingUri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static const char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[static_cast<unsigned char>(c) >> 4];
      uri += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      uri += c;
    }
  }
  std::error_code ec;
  if (!std::filesystem::exists(path + "-wal", ec)) uri += "?immutable=1";
  return uri;
}

inline void BindKey(sqlite3_stmt* s, int at, const std::string& key) {
  sqlite3_bind_text(s, at, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}
inline void BindBlob(sqlite3_stmt* s, int at, const std::vector<std::uint8_t>& bytes) {
  sqlite3_bind_blob(s, at, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                    static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}
inline std::vector<std::uint8_t> ColumnBlob(sqlite3_stmt* s, int column) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, column));
  const int n = sqlite3_column_bytes(s, column);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}
inline std::string ColumnText(sqlite3_stmt* s, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  const int n = sqlite3_column_bytes(s, column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Resets a cached statement when its use ends, however it ends.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  sqlite3_stmt* operator*() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

inline bool IsIntegerType(int type) {
  return type == kFieldBoolean || (type >= kFieldUInt8 && type <= kFieldAutoInc) ||
         (type >= kFieldComp && type <= kFieldTime);
}
inline bool IsFloatType(int type) {
  return (type >= kFieldSingle && type <= kFieldExtended) || type == kFieldDateTime;
}
inline bool IsCharType(int type) {
  return type >= kFieldShortString && type <= kFieldZStringLocale;
}

// The turn of the request that the calling thread serves (WriteTurnScope); nullptr: writes wait.
inline thread_local WriteTurn* t_turn = nullptr;

// The outcome of a step that changes rows: constraint failures are the engine's key violation.
inline void Done(sqlite3* db, int rc) {
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  const std::string why = sqlite3_errmsg(db);
  if ((rc & 0xFF) == SQLITE_CONSTRAINT) Fail(kErrorKeyViolation, "a unique index already holds the key");
  if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) Fail(kErrorLockTimeout, why);
  Fail(kErrorStoreFailed, why);
}

inline std::string CreateRowTableSql(std::int64_t tid, const TableLayout& layout) {
  std::string sql =
      "CREATE TABLE " + RowTable(tid) + "(rid INTEGER PRIMARY KEY AUTOINCREMENT, rec BLOB NOT NULL";
  for (int i = 1; i < layout.IndexCount(); ++i)
    sql += ", " + KeyColumn(i) + " TEXT NOT NULL COLLATE " + CollationName(tid, i);
  return sql + ")";
}
inline std::string CreateIndexSql(std::int64_t tid, const TableLayout& layout, int i) {
  return std::string("CREATE ") + (layout.Index(i).unique ? "UNIQUE " : "") + "INDEX " + RowTable(tid) + "_" +
         std::to_string(i) + " ON " + RowTable(tid) + "(" + KeyColumn(i) + ")";
}

}  // namespace tablestore_internal

// A savepoint around a change of several statements: released when the change is done, rolled
// back (and released) when it raises. Outside a transaction it is a transaction of its own that
// takes the file's write lock first, waiting up to the busy time-out for another connection's
// write: begun deferred, its first read would hold a snapshot that SQLite refuses to turn into a
// write while another connection writes, at once and without waiting.
class StoreSavepoint {
 public:
  explicit StoreSavepoint(TableStore& store)
      : store_(store), outermost_(!store.in_transaction_ && store.savepoints_ == 0) {
    store_.TakeWriteTurn();
    store_.ExecPrepared(outermost_ ? std::string("BEGIN IMMEDIATE")
                                   : "SAVEPOINT jz" + std::to_string(store_.savepoints_ + 1));
    ++store_.savepoints_;
  }
  ~StoreSavepoint() {
    const std::string name = "jz" + std::to_string(store_.savepoints_--);
    if (done_) return;
    if (outermost_) {
      sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
      store_.catalog_->WriteEnded();
    } else {
      sqlite3_exec(store_.db_, ("ROLLBACK TO " + name).c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(store_.db_, ("RELEASE " + name).c_str(), nullptr, nullptr, nullptr);
    }
  }
  void Done() {
    store_.ExecPrepared(outermost_ ? std::string("COMMIT")
                                   : "RELEASE jz" + std::to_string(store_.savepoints_));
    done_ = true;
    if (outermost_) {
      if (tablestore_internal::t_turn != nullptr) tablestore_internal::t_turn->wrote = true;
      store_.catalog_->WriteEnded();
    }
  }

 private:
  TableStore& store_;
  const bool outermost_;
  bool done_ = false;
};

}  // namespace jzserver
