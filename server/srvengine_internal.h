#pragma once
// What the files of the server engine share among themselves (srvengine.cpp and its
// srvengine_<part>.cpp): the engine's objects, the helpers every area uses, and the member
// templates that find an object and run under its lock. Nothing outside the unit includes this.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/streams.h"
#include "engine/jzdbfilt.h"
#include "engine/jzlldict.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"
#include "server/sqlstatement.h"
#include "server/srvengine.h"
#include "server/tablestore.h"

namespace jzserver {

// ---------------------------------------------------------------------------------------------
// The engine's objects

// Who guards what (the lock order is written above the engine's data, in srvengine.h): a client
// and a session are guarded by the registry lock; a database, and its cursors and statements, by
// the database's own lock; what the cursors of one table share across databases, by the alias's
// lock. An object stays in the registry until it is freed and is shared with the operations that
// use it meanwhile: `gone` tells them it was freed while they waited for its lock.
struct EngineObject {
  enum Kind { kClient, kSession, kDatabase, kCursor, kStatement } kind;
  TjzHandle handle = 0;
  TjzHandle client = 0;  // the client it belongs to (its own handle for a client)
  bool gone = false;     // freed; guarded as the object's other fields
  explicit EngineObject(Kind k) : kind(k) {}
  virtual ~EngineObject() = default;
};

// What all cursors of one table share, across clients. Guarded by its alias's lock.
struct TableState {
  std::set<TjzHandle> cursors;
  TjzHandle exclusive = 0;                         // a cursor that opened it exclusively
  std::map<std::int64_t, TjzHandle> record_locks;  // record id -> the cursor holding it
  // Records whose lock goes as soon as its holder's transaction has ended, which is under way: a
  // lock asked for one of them waits for that (EngineAlias::locks_gone) instead of being refused.
  std::set<std::int64_t> ending;
  std::map<int, TjzHandle> table_locks;  // lock type -> the cursor holding it
  bool busy = false;                     // claimed: a task or a change of its structure
};

struct EngineAlias {
  AliasEntry entry;                          // fixed
  std::shared_ptr<StoreCatalog> catalog;     // fixed; takes its own lock
  std::mutex lock;                           // everything below
  std::map<std::string, TableState> tables;  // by the table's name in upper case
  std::condition_variable locks_gone;        // an ending transaction's locks went
  int lock_waiters = 0;                      // waiting on locks_gone now
  std::set<TjzHandle> databases;
  TjzHandle exclusive = 0;  // a database handle that opened it exclusively
};

struct EngineClient : EngineObject {
  EngineClient() : EngineObject(kClient) {}
  std::string user;
  std::int32_t timeout = 0;
  std::vector<TjzHandle> sessions;
  TjzHandle current = 0;
  std::set<std::int32_t> tasks;
};

struct EngineSession : EngineObject {
  EngineSession() : EngineObject(kSession) {}
  std::int32_t timeout = 0;
  std::set<TjzHandle> databases;
};

struct EngineDatabase : EngineObject {
  EngineDatabase() : EngineObject(kDatabase) {}
  TjzHandle session = 0;         // fixed
  EngineAlias* alias = nullptr;  // fixed
  bool writable = false;         // fixed
  // Held across the store's calls: everything below, and the state of the database's cursors and
  // statements (a cursor's filter is shared only with its clones, of the same database).
  std::mutex lock;
  std::unique_ptr<TableStore> store;
  std::unique_ptr<SqlSession> sql;  // on the store's connection; goes before it
  std::int32_t timeout = 0;
  std::set<TjzHandle> cursors;
  std::set<TjzHandle> statements;
  // Record locks of the database's cursors whose release was asked for inside its transaction (by
  // a change, a release, the close of the cursor): a lock taken or used inside a transaction lives
  // to its end, so that no other link locks the record and reads it as it was before the commit.
  struct KeptLock {
    std::string table_key;
    std::int64_t rid = 0;
    TjzHandle cursor = 0;
    auto operator<=>(const KeptLock&) const = default;
  };
  std::set<KeptLock> kept_locks;
};

struct Position {
  // kGap: where the record (rid, key) was or where a filter's time-out left the scan; kKey: before
  // the first key that the bound takes (set by a key, no record current).
  enum Kind { kBof, kOn, kEof, kGap, kKey } kind = kBof;
  std::int64_t rid = 0;
  std::string key;  // on the active index
  KeyBound bound;   // kKey
};

// A refusal of the engine's own, with its code.
class EngineError : public EjzException {
 public:
  EngineError(std::int32_t code, const std::string& what) : EjzException(code, what) {}
};

class FilterError : public EjzException {
 public:
  explicit FilterError(const std::string& what)
      : EjzException(kErrorBadFilterHandle, what) {}  // "Filter handle is invalid"
};

// A filter as a cursor holds it: the client's block, checked once when it arrives, and the table's
// dictionary it is evaluated with (the system's filter evaluator, the one the local filters use).
class ServerFilter {
 public:
  // nullptr for a block without nodes (no filter). Raises EjzException 10050 for a block that
  // does not hold together or names a field the table lacks.
  static std::shared_ptr<const ServerFilter> Parse(const std::uint8_t* block, std::size_t size,
                                                   const std::vector<std::uint8_t>& dictionary) {
    auto f = std::make_shared<ServerFilter>();
    f->block_.assign(block, block + size);
    if (IsEmptyFilterBlock(f->block_)) return nullptr;
    TMemoryStream stream;
    if (!dictionary.empty())
      stream.WriteBuffer(dictionary.data(), static_cast<std::int32_t>(dictionary.size()));
    stream.SetPosition(0);
    f->dictionary_ = std::make_unique<TjzDataDictionary>(4096);
    f->dictionary_->ReadFromStream(stream);
    if (!IsSoundFilterBlock(f->block_, *f->dictionary_))
      throw FilterError("the filter block does not hold together");
    return f;
  }

  // True when the record passes. Called under the lock of the cursor's database, which keeps
  // evaluations of one block (which may correct its field numbers in place) one at a time.
  bool Matches(const std::vector<std::uint8_t>& record) const {
    // A checked block is never invalid for a record of the table; were it so, nothing passes.
    return EvaluateFilterBlock(block_, *dictionary_, record) == TjzFilterVerdict::kAccepted;
  }

 private:
  mutable std::vector<std::uint8_t> block_;
  std::unique_ptr<TjzDataDictionary> dictionary_;
};

struct EngineCursor : EngineObject {
  EngineCursor() : EngineObject(kCursor) {}
  TjzHandle database = 0;  // fixed
  std::string table_key;
  StoredTable table;
  int index = 0;
  bool writable = false;
  bool exclusive = false;
  Position pos;
  KeyRange range;
  std::shared_ptr<const ServerFilter> filter, saved_filter;
  bool has_saved = false;
  std::int32_t filter_timeout = 0, saved_timeout = 0;
  std::int32_t timeout = 0;
  // A query's result set (the cursor's table is then the result's, id 0): rows in the order the
  // statement gave them, index 0 only, read only.
  std::shared_ptr<SqlResultSet> result;
};

struct EngineStatement : EngineObject {
  EngineStatement() : EngineObject(kStatement) {}
  TjzHandle database = 0;  // fixed
  std::int32_t timeout = 0;
  bool prepared = false;
  std::string sql;
  std::vector<SqlParameter> parameters;
};

struct EngineTask {
  std::int32_t id = 0;
  TjzHandle client = 0;
  int kind = 0;  // 1 restructure, 2 pack, 3 reindex
  std::atomic<int> percent{0};
  std::atomic<bool> complete{false};
  std::atomic<std::int32_t> result{0};
  std::string path;  // the alias's file
  std::shared_ptr<StoreCatalog> catalog;
  EngineAlias* alias = nullptr;  // its table stays claimed until the task ends
  std::string table_key;
  std::function<void(EngineTask&, TableStore&)> job;
};

namespace srvengine_internal {

inline constexpr std::int32_t kOk = 0;

inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Runs a store operation: EjzExceptions become their codes, anything else the store's failure.
template <typename F>
std::int32_t Guard(F&& f) {
  try {
    return f();
  } catch (const EjzException& e) {
    return e.ErrorCode();
  } catch (const std::bad_alloc&) {
    return kErrorOutOfMemory;
  } catch (const std::exception&) {
    return kErrorStoreFailed;
  }
}

inline int IndexKeyLength(const TableLayout& layout, int index) {
  return index == 0 ? 8 : layout.Index(index).key_length;
}
// A result set's bookmarks have no key.
inline int CursorKeyLength(const EngineCursor& c) {
  return c.result ? 0 : IndexKeyLength(*c.table.layout, c.index);
}

inline std::string RidKey(std::int64_t rid) {
  std::string k(8, '\0');
  jzbytes::PutI64(k.data(), rid);
  return k;
}

// The live client or session of a handle in the registry. REQUIRES: the registry's lock held.
template <typename T>
T* Live(std::map<TjzHandle, std::shared_ptr<EngineObject>>& objects, TjzHandle handle) {
  auto it = objects.find(handle);
  if (it == objects.end() || it->second->gone) return nullptr;
  return dynamic_cast<T*>(it->second.get());
}

inline void WriteBytes(TStream* stream, const void* data, std::size_t size) {
  if (size > 0) stream->WriteBuffer(data, static_cast<std::int32_t>(size));
}

}  // namespace srvengine_internal

// ---------------------------------------------------------------------------------------------
// The member templates every area uses

template <typename T>
std::shared_ptr<T> TjzStoreServerEngine::Find(TjzHandle handle) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  auto it = objects_.find(handle);
  if (it == objects_.end()) return nullptr;
  return std::dynamic_pointer_cast<T>(it->second);
}

template <typename F>
std::int32_t TjzStoreServerEngine::OnDatabase(TjzHandle handle, F&& f) {
  std::shared_ptr<EngineDatabase> db = Find<EngineDatabase>(handle);
  if (!db) return kErrorInvalidHandle;
  std::lock_guard<std::mutex> hold(db->lock);
  if (db->gone) return kErrorInvalidHandle;
  return srvengine_internal::Guard([&] { return f(*db); });
}

template <typename F>
std::int32_t TjzStoreServerEngine::OnCursor(TjzHandle handle, F&& f) {
  std::shared_ptr<EngineCursor> c = Find<EngineCursor>(handle);
  if (!c) return kErrorInvalidHandle;
  std::shared_ptr<EngineDatabase> db = Find<EngineDatabase>(c->database);
  if (!db) return kErrorInvalidHandle;
  std::lock_guard<std::mutex> hold(db->lock);
  if (c->gone || db->gone) return kErrorInvalidHandle;
  return srvengine_internal::Guard([&] { return f(*c, *db); });
}

}  // namespace jzserver
