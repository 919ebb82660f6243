// The table store: the tables of one file in SQLite, for the server engine. Map of its files:
//   tablestore.cpp               the key collations, the layouts of dictionaries, a connection
//                                opened and closed, BLOBs, transactions;
//   tablestore_catalog.cpp       the catalog of a file: its layouts, write turns, checkpoints,
//                                and the busy wait;
//   tablestore_rows.cpp          tables and their rows;
//   tablestore_restructure.cpp   restructuring, reindexing and packing a table;
//   tablestore_check.cpp         the check of a stored file;
//   tablestore_internal.h        what the files share.
#include "server/tablestore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "classlib/streams.h"
#include "engine-storage/jzsrixhl.h"
#include "engine/jzlldict.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"
#include "server/tablestore_internal.h"
#include "server/tablestore_testing.h"

namespace jzserver {

using namespace tablestore_internal;

namespace {

// The collation of one index of one table. The index's key and its length are looked up once:
// sorting the keys of a large table calls the collation millions of times.
struct IndexCollation {
  IndexCollation(std::shared_ptr<const TableLayout> layout, int index, bool older_order)
      : layout(std::move(layout)),
        index(index),
        key(this->layout->Index(index).key.get()),
        length(this->layout->Index(index).key_length),
        nan_keys(this->layout->Index(index).nan_keys && !older_order) {}
  const std::shared_ptr<const TableLayout> layout;
  const int index;
  const TjzIndexKey* const key;
  const int length;
  const bool nan_keys;  // the layout places NaNs itself (see TableLayout)
};

int CollateKeys(void* context, int na, const void* va, int nb, const void* vb) {
  const auto* c = static_cast<const IndexCollation*>(context);
  const int length = c->length;
  const auto* a = static_cast<const std::uint8_t*>(va);
  const auto* b = static_cast<const std::uint8_t*>(vb);
  // Two whole keys, the common case: the key comparison itself.
  if (na == length && nb == length)
    return c->nan_keys ? c->layout->OrderKeys(c->index, a, b) : c->key->Compare(a, b);
  const bool a_key = na == length, b_key = nb == length;
  const bool a_probe = na == length + kProbeTrailer, b_probe = nb == length + kProbeTrailer;
  if (a_key && b_probe) {
    const int r = c->layout->CompareKeys(c->index, a, b, jzbytes::GetI32(b + length + 1),
                                         jzbytes::GetI32(b + length + 5));
    if (r != 0) return r;
    return b[length] ? -1 : 1;
  }
  if (a_probe && b_key) return -CollateKeys(context, nb, vb, na, va);
  // Nothing else is stored or bound; anything that is still gets a consistent order.
  const int n = na < nb ? na : nb;
  const int r = std::memcmp(a, b, static_cast<std::size_t>(n));
  return r != 0 ? r : (na < nb ? -1 : (na > nb ? 1 : 0));
}

void DestroyCollation(void* context) {
  delete static_cast<IndexCollation*>(context);
}

}  // namespace

namespace tablestore_internal {

// Registers an index collation when a statement first needs it.
void CollationNeeded(void* context, sqlite3* db, int, const char* name) {
  auto* catalog = static_cast<StoreCatalog*>(context);
  long long tid = 0;
  int index = 0;
  if (std::sscanf(name, "jzk%lld_%d", &tid, &index) != 2) return;
  std::shared_ptr<const TableLayout> layout = catalog->Get(tid);
  if (!layout || index < 1 || index >= layout->IndexCount()) return;
  sqlite3_create_collation_v2(db, name, SQLITE_UTF8,
                              new IndexCollation(layout, index, catalog->OlderKeyOrder()), CollateKeys,
                              DestroyCollation);
}

}  // namespace tablestore_internal

namespace {
std::shared_ptr<const TableLayout> ReadLayout(const std::vector<std::uint8_t>& dictionary, bool new_table) {
  TMemoryStream stream;
  if (!dictionary.empty())
    stream.WriteBuffer(dictionary.data(), static_cast<std::int32_t>(dictionary.size()));
  stream.SetPosition(0);
  TjzDataDictionary dict(4096);
  dict.ReadFromStream(stream);
  if (stream.Position() != stream.Size()) Fail(kErrorInvalidParameter, "bytes follow the dictionary");
  // The reader takes offsets and names as they come; a table is made only of a dictionary that
  // the engine could have written itself (its validity check's own codes: 323, 326, 82, 337,
  // 324, 341, 342), so that every client can look its fields and indexes up by name.
  // Built again field by field, its offsets and lengths must be the ones it came with: the
  // reader takes them as they come, and every record and key is read through them.
  if (new_table) {
    TjzDataDictionary copy(dict.FileBlockSize());
    copy.Assign(&dict);
    copy.CheckValid();
    bool laid_out = copy.LogicalRecordLength() == dict.LogicalRecordLength();
    for (int i = 0; i < dict.FieldCount() && laid_out; ++i)
      laid_out = dict.GetField(i).Offset == copy.GetField(i).Offset &&
                 dict.GetField(i).Length == copy.GetField(i).Length;
    if (!laid_out)
      Fail(kErrorInvalidParameter, "a field's place in the record is not the one its type gives");
  }
  return std::make_shared<const TableLayout>(dict);
}
}  // namespace

std::shared_ptr<const TableLayout> LayoutOfDictionary(const std::vector<std::uint8_t>& dictionary) {
  return ReadLayout(dictionary, false);
}

std::shared_ptr<const TableLayout> NewTableLayout(const std::vector<std::uint8_t>& dictionary) {
  return ReadLayout(dictionary, true);
}

namespace {

// The stores' connections open in the process, and the most open at once since the freed heap
// last went back. A connection holds a few hundred KiB (SQLite's lookaside and page cache), which
// the C library keeps in its arenas when it closes; after many links have come and gone the
// process would go on holding what their peak needed. So when the count falls to half of its peak
// (a peak of at least kTrimFromConnections) the freed heap goes back to the system: a few times
// as a crowd of links goes, never while the count stays.
constexpr int kTrimFromConnections = 64;
std::mutex g_connections_lock;
int g_connections_open = 0;
int g_connections_peak = 0;
std::uint64_t g_heap_trims = 0;

void ConnectionOpened() {
  const std::lock_guard<std::mutex> hold(g_connections_lock);
  g_connections_peak = std::max(g_connections_peak, ++g_connections_open);
}

void ConnectionClosed() {
  {
    const std::lock_guard<std::mutex> hold(g_connections_lock);
    --g_connections_open;
    if (g_connections_peak < kTrimFromConnections || g_connections_open > g_connections_peak / 2) return;
    g_connections_peak = g_connections_open;
    ++g_heap_trims;
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

int TableStoreTesting::ConnectionsOpen() {
  const std::lock_guard<std::mutex> hold(g_connections_lock);
  return g_connections_open;
}

std::uint64_t TableStoreTesting::HeapTrims() {
  const std::lock_guard<std::mutex> hold(g_connections_lock);
  return g_heap_trims;
}

TableStore::TableStore(std::shared_ptr<StoreCatalog> catalog, int busy_timeout_ms)
    : catalog_(std::move(catalog)) {
  const int rc = sqlite3_open_v2(catalog_->Path().c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    Fail(kErrorStoreFailed, catalog_->Path() + ": " + why);
  }
  ConnectionOpened();
  try {
    busy_timeout_ms_ = busy_timeout_ms;
    sqlite3_busy_handler(db_, &TableStore::BusyWait, this);
    sqlite3_extended_result_codes(db_, 1);
    // SQLite opens a file it may not write for reading, and still wants to make the log beside it.
    bool writable = sqlite3_db_readonly(db_, "main") == 0;
    if (writable) {
      // WAL with synchronous NORMAL: a commit is written to the log before it returns, so it
      // survives the process's death (an operating system crash may lose the last commits).
      // It fails where the log cannot be made (a directory the process may not write).
      const int wal = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if ((wal & 0xFF) == SQLITE_BUSY || (wal & 0xFF) == SQLITE_LOCKED)
        Fail(kErrorLockTimeout, sqlite3_errmsg(db_));
      writable = wal == SQLITE_OK;
    }
    if (!writable) {
      OpenForReading();
      sqlite3_busy_handler(db_, &TableStore::BusyWait, this);
      sqlite3_extended_result_codes(db_, 1);
    }
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_collation_needed(db_, catalog_.get(), CollationNeeded);
    if (writable) {
      Exec("PRAGMA synchronous=NORMAL");
      // In place of SQLite's checkpoint at a commit: the catalog's checkpointer runs it.
      sqlite3_wal_hook(db_, &TableStore::LogWritten, this);
      Exec("PRAGMA foreign_keys=OFF");
      Exec(
          "CREATE TABLE IF NOT EXISTS jz_tables(tid INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL "
          "UNIQUE COLLATE NOCASE, dictionary BLOB NOT NULL, next_auto INTEGER NOT NULL DEFAULT 0)");
      Exec(
          "CREATE TABLE IF NOT EXISTS jz_blobs(num INTEGER PRIMARY KEY AUTOINCREMENT, tid INTEGER NOT NULL, "
          "data BLOB NOT NULL)");
      Exec("CREATE INDEX IF NOT EXISTS jz_blobs_tid ON jz_blobs(tid)");
    }
    // Layouts of every table, so that any statement can order their keys.
    {
      Use s(Prepare("SELECT tid, name, dictionary FROM jz_tables"));
      int step;
      while ((step = sqlite3_step(*s)) == SQLITE_ROW) {
        const std::int64_t tid = sqlite3_column_int64(*s, 0);
        if (!catalog_->Get(tid)) catalog_->Put(tid, LayoutOfDictionary(ColumnBlob(*s, 2)));
      }
      Done(db_, step);
    }
    if (writable)
      RebuildOlderKeyOrder();
    else
      catalog_->SetOlderKeyOrder(UserVersion(db_) < kNanKeyOrderVersion);
  } catch (...) {
    for (auto& [sql, st] : statements_) sqlite3_finalize(st);
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    ConnectionClosed();
    throw;
  }
}

void TableStore::OpenForReading() {
  sqlite3_close_v2(db_);
  db_ = nullptr;
  const int rc = sqlite3_open_v2(ReadingUri(catalog_->Path()).c_str(), &db_,
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK)
    Fail(kErrorStoreFailed, catalog_->Path() + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

void TableStore::RebuildOlderKeyOrder() {
  if (UserVersion(db_) >= kNanKeyOrderVersion) return;
  StoreSavepoint sp(*this);
  // Looked at again inside the write transaction: another connection may have done it meanwhile.
  if (UserVersion(db_) < kNanKeyOrderVersion) {
    // Where no key holds a NaN the two orders agree, and the index stands as it is.
    std::vector<std::pair<std::int64_t, std::shared_ptr<const TableLayout>>> tables;
    {
      Use s(Prepare("SELECT tid FROM jz_tables"));
      while (sqlite3_step(*s) == SQLITE_ROW) {
        const std::int64_t tid = sqlite3_column_int64(*s, 0);
        tables.emplace_back(tid, catalog_->Get(tid));
      }
    }
    for (const auto& [tid, layout] : tables) {
      for (int i = 1; layout && i < layout->IndexCount(); ++i) {
        if (!layout->Index(i).nan_keys) continue;
        bool nan = false;
        {
          // Read by the record id, so that the index's order plays no part.
          Use s(Prepare("SELECT " + KeyColumn(i) + " FROM " + RowTable(tid) + " NOT INDEXED"));
          int rc;
          while (!nan && (rc = sqlite3_step(*s)) == SQLITE_ROW) {
            const std::string k = ColumnText(*s, 0);
            nan = static_cast<int>(k.size()) == layout->Index(i).key_length &&
                  layout->KeyHoldsNan(i, reinterpret_cast<const std::uint8_t*>(k.data()));
          }
        }
        if (nan) Exec("REINDEX " + RowTable(tid) + "_" + std::to_string(i));
      }
    }
    Exec("PRAGMA user_version = " + std::to_string(kNanKeyOrderVersion));
  }
  sp.Done();
  catalog_->SetOlderKeyOrder(false);
}

TableStore::~TableStore() {
  for (auto& [sql, s] : statements_) sqlite3_finalize(s);
  if (in_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
  if (in_transaction_) catalog_->WriteEnded();
  ConnectionClosed();
}

sqlite3_stmt* TableStore::Prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                         nullptr) != SQLITE_OK)
    Fail(kErrorStoreFailed, std::string("the store cannot prepare a statement: ") + sqlite3_errmsg(db_));
  statements_.emplace(sql, s);
  return s;
}

void TableStore::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    const int code = sqlite3_extended_errcode(db_);
    if ((code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED) Fail(kErrorLockTimeout, why);
    // A unique index made over records that hold one key twice.
    if ((code & 0xFF) == SQLITE_CONSTRAINT) Fail(kErrorKeyViolation, "the records hold a unique key twice");
    Fail(kErrorStoreFailed, why);
  }
}

void TableStore::ExecPrepared(const std::string& sql) {
  Use s(Prepare(sql));
  Done(db_, sqlite3_step(*s));
}

StoredTable TableStore::Load(sqlite3_stmt* row) {
  StoredTable t;
  t.tid = sqlite3_column_int64(row, 0);
  t.name = ColumnText(row, 1);
  t.dictionary = ColumnBlob(row, 2);
  t.layout = catalog_->Get(t.tid);
  if (!t.layout) {
    t.layout = LayoutOfDictionary(t.dictionary);
    catalog_->Put(t.tid, t.layout);
  }
  return t;
}

std::optional<StoredTable> TableStore::FindTable(const std::string& name) {
  Use s(Prepare("SELECT tid, name, dictionary FROM jz_tables WHERE name = ?1"));
  sqlite3_bind_text(*s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(*s);
  if (rc == SQLITE_ROW) return Load(*s);
  Done(db_, rc);
  return std::nullopt;
}

std::vector<StoredTable> TableStore::Tables() {
  std::vector<StoredTable> out;
  Use s(Prepare("SELECT tid, name, dictionary FROM jz_tables ORDER BY name"));
  int rc;
  while ((rc = sqlite3_step(*s)) == SQLITE_ROW) out.push_back(Load(*s));
  Done(db_, rc);
  return out;
}

std::int64_t TableStore::CreateBlob(std::int64_t tid) {
  Use s(Prepare("INSERT INTO jz_blobs(tid, data) VALUES (?1, x'')"));
  TakeWriteTurn();
  sqlite3_bind_int64(*s, 1, tid);
  Done(db_, sqlite3_step(*s));
  const std::int64_t number = sqlite3_last_insert_rowid(db_);
  ChangeCommitted();
  return number;
}

std::optional<std::vector<std::uint8_t>> TableStore::ReadBlob(std::int64_t number, std::int64_t tid) {
  Use s(Prepare("SELECT data FROM jz_blobs WHERE num = ?1 AND tid = ?2"));
  sqlite3_bind_int64(*s, 1, number);
  sqlite3_bind_int64(*s, 2, tid);
  const int rc = sqlite3_step(*s);
  if (rc != SQLITE_ROW) {
    Done(db_, rc);
    return std::nullopt;
  }
  return ColumnBlob(*s, 0);
}

void TableStore::WriteBlob(std::int64_t number, std::int64_t tid, const std::vector<std::uint8_t>& data) {
  Use s(Prepare("UPDATE jz_blobs SET data = ?2 WHERE num = ?1 AND tid = ?3"));
  TakeWriteTurn();
  sqlite3_bind_int64(*s, 1, number);
  BindBlob(*s, 2, data);
  sqlite3_bind_int64(*s, 3, tid);
  Done(db_, sqlite3_step(*s));
  const bool written = sqlite3_changes(db_) > 0;
  ChangeCommitted();
  if (!written) Fail(kErrorBadBlobHandle, "no such BLOB");
}

void TableStore::DeleteBlob(std::int64_t number, std::int64_t tid) {
  Use s(Prepare("DELETE FROM jz_blobs WHERE num = ?1 AND tid = ?2"));
  TakeWriteTurn();
  sqlite3_bind_int64(*s, 1, number);
  sqlite3_bind_int64(*s, 2, tid);
  Done(db_, sqlite3_step(*s));
  ChangeCommitted();
}

void TableStore::Begin() {
  if (in_transaction_) Fail(kErrorTransactionActive, "a transaction is active");
  Exec("BEGIN");
  in_transaction_ = true;
}

void TableStore::Commit() {
  if (!in_transaction_) Fail(kErrorNoTransaction, "no transaction is active");
  Exec("COMMIT");
  in_transaction_ = false;
  catalog_->WriteEnded();
}

bool TableStore::TakeWriteSide() {
  if (!in_transaction_ || savepoints_ > 0 || sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE) return false;
  TakeWriteTurn();
  // Nothing written: ending the transaction here loses nothing, and the new one waits for the
  // write lock in the busy handler, which a read turned into a write never does.
  ExecPrepared("COMMIT");
  try {
    ExecPrepared("BEGIN IMMEDIATE");
  } catch (...) {
    Restart();
    throw;
  }
  return true;
}

void TableStore::GiveBackWriteSide() {
  ExecPrepared("COMMIT");
  catalog_->WriteEnded();
  Restart();
}

void TableStore::Restart() {
  try {
    ExecPrepared("BEGIN");
  } catch (...) {
    in_transaction_ = false;
    throw;
  }
}

void TableStore::Rollback() {
  if (!in_transaction_) Fail(kErrorNoTransaction, "no transaction is active");
  in_transaction_ = false;
  // Told also when the rollback fails: the write lock has gone with the transaction either way.
  struct Told {
    StoreCatalog& catalog;
    ~Told() { catalog.WriteEnded(); }
  } told{*catalog_};
  Exec("ROLLBACK");
}

}  // namespace jzserver
