#include "server/srvengine.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <list>

#include "classlib/streams.h"
#include "classlib/strings.h"
#include "classlib/sysutils.h"
#include "engine/jzdbfilt.h"
#include "engine/jzlldict.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"
#include "platform/codepage.h"
#include "platform/guid.h"
#include "platform/systime.h"
#include "platform/threads.h"
#include "server/sqlstatement.h"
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

namespace {

constexpr std::int32_t kOk = 0;

std::string Upper(std::string_view s) {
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

int IndexKeyLength(const TableLayout& layout, int index) {
  return index == 0 ? 8 : layout.Index(index).key_length;
}
// A result set's bookmarks have no key.
int CursorKeyLength(const EngineCursor& c) {
  return c.result ? 0 : IndexKeyLength(*c.table.layout, c.index);
}

std::string RidKey(std::int64_t rid) {
  std::string k(8, '\0');
  jzbytes::PutI64(k.data(), rid);
  return k;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle and handles

TjzStoreServerEngine::TjzStoreServerEngine(TComponent* owner, EngineSettings settings)
    : TjzIntermediateServerEngine(owner), settings_(std::move(settings)), read_only_(settings_.read_only) {
  for (const AliasEntry& entry : settings_.aliases) {
    auto alias = std::make_unique<EngineAlias>();
    alias->entry = entry;
    alias->catalog =
        std::make_shared<StoreCatalog>((std::filesystem::path(settings_.data_dir) / entry.file).string());
    aliases_.push_back(std::move(alias));
  }
}

TjzStoreServerEngine::~TjzStoreServerEngine() {
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    stopping_ = true;
    threads.swap(task_threads_);
  }
  task_wake_.notify_all();
  // A task under way finishes its work (a stalled one ends at the stop).
  for (std::thread& thread : threads) thread.join();
  // Each client goes as its link's would: its cursors (result sets among them) before their
  // databases, whose connections close (rolling back what is open) as they go.
  std::vector<TjzHandle> clients;
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    for (const auto& [handle, object] : objects_)
      if (object->kind == EngineObject::kClient) clients.push_back(handle);
  }
  for (TjzHandle client : clients) FreeClient(client);
  std::lock_guard<std::mutex> hold(registry_lock_);
  objects_.clear();
}

template <typename T>
std::shared_ptr<T> TjzStoreServerEngine::Find(TjzHandle handle) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  auto it = objects_.find(handle);
  if (it == objects_.end()) return nullptr;
  return std::dynamic_pointer_cast<T>(it->second);
}

TjzHandle TjzStoreServerEngine::Issue(std::shared_ptr<EngineObject> object) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  // Handles fit the wire's 32-bit ids and are never 0.
  do {
    next_handle_ = next_handle_ >= 0x7FFFFFFF ? 1 : next_handle_ + 1;
  } while (objects_.count(next_handle_) != 0);
  object->handle = next_handle_;
  if (object->kind == EngineObject::kClient) object->client = next_handle_;
  objects_[next_handle_] = std::move(object);
  return next_handle_;
}

TjzHandle TjzStoreServerEngine::ClientOfLink(std::uint32_t link_id, const std::string& user) {
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    auto it = links_.find(link_id);
    if (it != links_.end()) return it->second;
  }
  auto client = std::make_shared<EngineClient>();
  client->user = user;
  const TjzHandle h = Issue(client);
  std::lock_guard<std::mutex> hold(registry_lock_);
  // A link's requests come one at a time; were two to race, the first client made wins.
  auto [it, made] = links_.emplace(link_id, h);
  if (!made) objects_.erase(h);
  return it->second;
}

void TjzStoreServerEngine::LinkGone(std::uint32_t link_id) {
  TjzHandle client = 0;
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    auto it = links_.find(link_id);
    if (it == links_.end()) return;
    client = it->second;
    links_.erase(it);
  }
  FreeClient(client);
}

bool TjzStoreServerEngine::Owns(TjzHandle client, TjzHandle object) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  auto it = objects_.find(object);
  return it != objects_.end() && it->second->client == client;
}

bool TjzStoreServerEngine::CursorShape(TjzHandle cursor, int* record_length, int* key_length,
                                       int* bookmark_size) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
           *record_length = c.table.layout->RecordLength();
           *key_length = CursorKeyLength(c);
           *bookmark_size = CursorKeyLength(c) + 24;
           return kOk;
         }) == kOk;
}

void TjzStoreServerEngine::FreeClient(TjzHandle handle) {
  std::vector<TjzHandle> sessions;
  std::set<std::int32_t> tasks;
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    auto it = objects_.find(handle);
    if (it == objects_.end() || it->second->kind != EngineObject::kClient || it->second->gone) return;
    auto& client = static_cast<EngineClient&>(*it->second);
    // Gone first, so that nothing new is made under it meanwhile.
    client.gone = true;
    sessions = client.sessions;
  }
  for (TjzHandle s : sessions) FreeSession(s);
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    if (std::shared_ptr<EngineObject>& object = objects_[handle])
      tasks = static_cast<EngineClient&>(*object).tasks;
    objects_.erase(handle);
  }
  // Finished tasks go with their client; a running one ends its work and is dropped then.
  std::lock_guard<std::mutex> hold(task_lock_);
  for (std::int32_t id : tasks) tasks_.erase(id);
}

void TjzStoreServerEngine::FreeSession(TjzHandle handle) {
  std::vector<std::shared_ptr<EngineDatabase>> databases;
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    auto it = objects_.find(handle);
    if (it == objects_.end() || it->second->kind != EngineObject::kSession || it->second->gone) return;
    auto& session = static_cast<EngineSession&>(*it->second);
    session.gone = true;
    for (TjzHandle d : session.databases) {
      auto db = objects_.find(d);
      if (db != objects_.end()) databases.push_back(std::static_pointer_cast<EngineDatabase>(db->second));
    }
  }
  for (const auto& db : databases) FreeDatabase(db);
  std::lock_guard<std::mutex> hold(registry_lock_);
  auto it = objects_.find(handle);
  if (it == objects_.end()) return;
  const TjzHandle owner = it->second->client;
  auto client = objects_.find(owner);
  if (client != objects_.end()) {
    auto& c = static_cast<EngineClient&>(*client->second);
    c.sessions.erase(std::remove(c.sessions.begin(), c.sessions.end(), handle), c.sessions.end());
    if (c.current == handle) c.current = c.sessions.empty() ? 0 : c.sessions.front();
  }
  objects_.erase(it);
}

void TjzStoreServerEngine::FreeDatabase(const std::shared_ptr<EngineDatabase>& database) {
  EngineDatabase& db = *database;
  // Waits for an operation on the database that is under way (its own client's).
  std::lock_guard<std::mutex> hold(db.lock);
  if (db.gone) return;
  for (TjzHandle c : std::set<TjzHandle>(db.cursors))
    if (std::shared_ptr<EngineCursor> cursor = Find<EngineCursor>(c)) FreeCursor(*cursor, db);
  if (db.store && db.store->InTransaction())
    Guard([&] {
      EndTransaction(db, false);
      return kOk;
    });
  // The connection closes now, so that nothing of it holds the file.
  db.sql.reset();
  db.store.reset();
  db.gone = true;
  {
    std::lock_guard<std::mutex> alias(db.alias->lock);
    db.alias->databases.erase(db.handle);
    if (db.alias->exclusive == db.handle) db.alias->exclusive = 0;
  }
  std::lock_guard<std::mutex> registry(registry_lock_);
  for (TjzHandle s : db.statements) objects_.erase(s);
  db.statements.clear();
  auto session = objects_.find(db.session);
  if (session != objects_.end()) static_cast<EngineSession&>(*session->second).databases.erase(db.handle);
  objects_.erase(db.handle);
}

void TjzStoreServerEngine::FreeCursor(EngineCursor& c, EngineDatabase& db) {
  if (c.gone) return;
  c.gone = true;
  if (!c.result) {
    std::lock_guard<std::mutex> alias(db.alias->lock);
    TableState& state = db.alias->tables[c.table_key];
    state.cursors.erase(c.handle);
    if (state.exclusive == c.handle) state.exclusive = 0;
    for (auto it = state.record_locks.begin(); it != state.record_locks.end();)
      it = it->second == c.handle ? Unlock(db, c, it) : std::next(it);
    for (auto it = state.table_locks.begin(); it != state.table_locks.end();)
      it = it->second == c.handle ? state.table_locks.erase(it) : std::next(it);
  }
  db.cursors.erase(c.handle);
  std::lock_guard<std::mutex> registry(registry_lock_);
  objects_.erase(c.handle);
}

namespace {

// Claims a table of the alias for a change of its structure (or a task): refused with 10243 while
// a cursor other than `except` has it open or another change has it. Until the claim is released
// no cursor opens on it. Takes the alias's lock, for a moment only: the change itself runs
// without it.
std::int32_t ClaimTable(EngineAlias& alias, const std::string& key, TjzHandle except = 0) {
  std::lock_guard<std::mutex> hold(alias.lock);
  TableState& state = alias.tables[key];
  if (state.busy) return kErrorTableOpen;
  for (TjzHandle c : state.cursors)
    if (c != except) return kErrorTableOpen;
  state.busy = true;
  return kOk;
}

void ReleaseTable(EngineAlias& alias, const std::string& key) {
  std::lock_guard<std::mutex> hold(alias.lock);
  alias.tables[key].busy = false;
}

// The claims of a change, released however it ends.
class TableClaim {
 public:
  explicit TableClaim(EngineAlias& alias) : alias_(alias) {}
  TableClaim(const TableClaim&) = delete;
  TableClaim& operator=(const TableClaim&) = delete;
  ~TableClaim() {
    for (const std::string& key : keys_) ReleaseTable(alias_, key);
  }
  std::int32_t Take(const std::string& key, TjzHandle except = 0) {
    const std::int32_t rc = ClaimTable(alias_, key, except);
    if (rc == kOk) keys_.push_back(key);
    return rc;
  }
  // The claim goes on with a task, which releases it when it ends.
  void Hand() { keys_.clear(); }

 private:
  EngineAlias& alias_;
  std::vector<std::string> keys_;
};

}  // namespace

std::int32_t TjzStoreServerEngine::Refuse(const char* what) {
  if (settings_.log)
    settings_.log(std::string("refused: ") + what + " (the server does not let clients name its files)");
  return kErrorNotSupported;
}

// ---------------------------------------------------------------------------------------------
// Properties

bool TjzStoreServerEngine::GetNoAutoSaveCfg() {
  return false;
}
bool TjzStoreServerEngine::GetIsReadOnly() {
  return read_only_;
}
void TjzStoreServerEngine::SetNoAutoSaveCfg(bool) {}
void TjzStoreServerEngine::SetIsReadOnly(bool value) {
  read_only_ = value;
}

template <typename F>
std::int32_t TjzStoreServerEngine::OnDatabase(TjzHandle handle, F&& f) {
  std::shared_ptr<EngineDatabase> db = Find<EngineDatabase>(handle);
  if (!db) return kErrorInvalidHandle;
  std::lock_guard<std::mutex> hold(db->lock);
  if (db->gone) return kErrorInvalidHandle;
  return Guard([&] { return f(*db); });
}

// ---------------------------------------------------------------------------------------------
// Transactions

std::int32_t TjzStoreServerEngine::CommitTransaction(TjzHandle database) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    EndTransaction(db, true);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::RollbackTransaction(TjzHandle database) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    EndTransaction(db, false);
    return kOk;
  });
}

int TjzStoreServerEngine::LockWaiters() const {
  int n = 0;
  for (const auto& alias : aliases_) {
    std::lock_guard<std::mutex> hold(alias->lock);
    n += alias->lock_waiters;
  }
  return n;
}

void TjzStoreServerEngine::EndTransaction(EngineDatabase& db, bool commit) {
  EngineAlias& alias = *db.alias;
  // The kept locks are marked ending first, so that a lock asked for one of them from the moment
  // the store's end lets others write (a waiting writer may take the file at once) waits the
  // moment until they go, instead of being refused.
  std::vector<std::pair<TableState*, std::int64_t>> marked;
  {
    std::lock_guard<std::mutex> hold(alias.lock);
    for (const EngineDatabase::KeptLock& k : db.kept_locks) {
      TableState& state = alias.tables[k.table_key];
      auto it = state.record_locks.find(k.rid);
      if (it != state.record_locks.end() && it->second == k.cursor && state.ending.insert(k.rid).second)
        marked.emplace_back(&state, k.rid);
    }
  }
  // However the store's end went: the locks go with a transaction that ended and stay with one
  // that goes on (a commit that failed).
  struct Settle {
    EngineDatabase& db;
    EngineAlias& alias;
    const std::vector<std::pair<TableState*, std::int64_t>>& marked;
    ~Settle() {
      std::lock_guard<std::mutex> hold(alias.lock);
      for (const auto& [state, rid] : marked) state->ending.erase(rid);
      if (!db.store->InTransaction()) {
        for (const EngineDatabase::KeptLock& k : db.kept_locks) {
          TableState& state = alias.tables[k.table_key];
          auto it = state.record_locks.find(k.rid);
          if (it != state.record_locks.end() && it->second == k.cursor) state.record_locks.erase(it);
        }
        db.kept_locks.clear();
      }
      alias.locks_gone.notify_all();
    }
  } settle{db, alias, marked};
  if (commit)
    db.store->Commit();
  else
    db.store->Rollback();
  if (after_store_end_) after_store_end_();
}

std::int32_t TjzStoreServerEngine::StartTransaction(TjzHandle database, bool) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    db.store->Begin();
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::StartTransactionWith(TjzHandle database, bool fail_safe,
                                                        const std::vector<TjzHandle>& cursors) {
  for (TjzHandle c : cursors) {
    std::shared_ptr<EngineCursor> cursor = Find<EngineCursor>(c);
    if (!cursor || cursor->database != database) return kErrorInvalidHandle;
  }
  // The transaction is the database's connection's: it covers every cursor of the database.
  return StartTransaction(database, fail_safe);
}

// ---------------------------------------------------------------------------------------------
// Clients and sessions: the registry's lock, for a moment each.

std::int32_t TjzStoreServerEngine::AddClient(TjzHandle& client, std::string_view, std::string_view user_name,
                                             std::int32_t timeout, const std::uint32_t&) {
  auto c = std::make_shared<EngineClient>();
  c->user = std::string(user_name);
  c->timeout = timeout;
  client = Issue(std::move(c));
  return kOk;
}

std::int32_t TjzStoreServerEngine::AddClientEx(TjzHandle& client, std::string_view name,
                                               std::string_view user_name, std::int32_t timeout, std::int32_t,
                                               const std::uint32_t& hash) {
  return AddClient(client, name, user_name, timeout, hash);
}

namespace {
// The live client or session of a handle in the registry. REQUIRES: the registry's lock held.
template <typename T>
T* Live(std::map<TjzHandle, std::shared_ptr<EngineObject>>& objects, TjzHandle handle) {
  auto it = objects.find(handle);
  if (it == objects.end() || it->second->gone) return nullptr;
  return dynamic_cast<T*>(it->second.get());
}
}  // namespace

std::int32_t TjzStoreServerEngine::RemoveClient(TjzHandle client) {
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    if (!Live<EngineClient>(objects_, client)) return kErrorInvalidHandle;
    for (auto it = links_.begin(); it != links_.end(); ++it)
      if (it->second == client) {
        links_.erase(it);
        break;
      }
  }
  FreeClient(client);
  return kOk;
}

std::int32_t TjzStoreServerEngine::SetClientTimeout(TjzHandle client, std::int32_t timeout) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  EngineClient* c = Live<EngineClient>(objects_, client);
  if (!c) return kErrorInvalidHandle;
  c->timeout = timeout;
  return kOk;
}

std::int32_t TjzStoreServerEngine::AddSession(TjzHandle client, std::int32_t timeout, TjzHandle& session) {
  auto s = std::make_shared<EngineSession>();
  s->client = client;
  s->timeout = timeout;
  const TjzHandle h = Issue(s);
  std::lock_guard<std::mutex> hold(registry_lock_);
  EngineClient* c = Live<EngineClient>(objects_, client);
  if (!c) {
    objects_.erase(h);
    return kErrorInvalidHandle;
  }
  c->sessions.push_back(h);
  if (c->current == 0) c->current = h;
  session = h;
  return kOk;
}

std::int32_t TjzStoreServerEngine::SessionRequest517(TjzHandle client) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  return Live<EngineClient>(objects_, client) ? kOk : kErrorInvalidHandle;
}

std::int32_t TjzStoreServerEngine::SessionCount(TjzHandle client, std::int32_t& count) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  EngineClient* c = Live<EngineClient>(objects_, client);
  if (!c) return kErrorInvalidHandle;
  count = static_cast<std::int32_t>(c->sessions.size());
  return kOk;
}

std::int32_t TjzStoreServerEngine::GetCurrentSession(TjzHandle client, TjzHandle& session) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  EngineClient* c = Live<EngineClient>(objects_, client);
  if (!c) return kErrorInvalidHandle;
  session = c->current;
  return kOk;
}

std::int32_t TjzStoreServerEngine::RemoveSession(TjzHandle client, TjzHandle session) {
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    EngineSession* s = Live<EngineSession>(objects_, session);
    if (!Live<EngineClient>(objects_, client) || !s || s->client != client) return kErrorInvalidHandle;
  }
  FreeSession(session);
  return kOk;
}

std::int32_t TjzStoreServerEngine::SetCurrentSession(TjzHandle client, TjzHandle session) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  EngineClient* c = Live<EngineClient>(objects_, client);
  EngineSession* s = Live<EngineSession>(objects_, session);
  if (!c || !s || s->client != client) return kErrorInvalidHandle;
  c->current = session;
  return kOk;
}

std::int32_t TjzStoreServerEngine::SetSessionTimeout(TjzHandle client, TjzHandle session,
                                                     std::int32_t timeout) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  EngineSession* s = Live<EngineSession>(objects_, session);
  if (!s || s->client != client) return kErrorInvalidHandle;
  s->timeout = timeout;
  return kOk;
}

// ---------------------------------------------------------------------------------------------
// Aliases and databases

std::int32_t TjzStoreServerEngine::AddAlias(std::string_view, std::string_view, std::uint8_t, TjzHandle) {
  return Refuse("adding an alias");
}
std::int32_t TjzStoreServerEngine::AliasRequest264(std::string_view, std::string_view, std::uint8_t,
                                                   TjzHandle) {
  return Refuse("an alias request");
}
std::int32_t TjzStoreServerEngine::DeleteAlias(std::string_view, TjzHandle) {
  return Refuse("deleting an alias");
}
std::int32_t TjzStoreServerEngine::ModifyAlias(TjzHandle, std::string_view, std::string_view,
                                               std::string_view, std::uint8_t) {
  return Refuse("changing an alias");
}
std::int32_t TjzStoreServerEngine::OpenDatabaseByPath(TjzHandle, std::string_view, std::uint8_t, std::uint8_t,
                                                      std::int32_t, TjzHandle&) {
  return Refuse("opening a database by its path");
}
std::int32_t TjzStoreServerEngine::RecoveryAliasList(TjzRecordList&) {
  return kErrorNotSupported;
}

std::int32_t TjzStoreServerEngine::ListAliases(TjzRecordList& list, TjzHandle client) {
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    if (!Live<EngineClient>(objects_, client)) return kErrorInvalidHandle;
  }
  TjzRecordList out;
  for (const auto& alias : aliases_) {
    TjzRecord r(kAliasRecordSize, 0);
    const ShortStr<31> name(alias->entry.name);
    const ShortStr<219> path(alias->entry.file);
    r[0] = static_cast<std::uint8_t>(name.Length());
    std::memcpy(r.data() + 1, name.View().data(), name.View().size());
    r[32] = static_cast<std::uint8_t>(path.Length());
    std::memcpy(r.data() + 33, path.View().data(), path.View().size());
    out.push_back(std::move(r));
  }
  list = std::move(out);
  return kOk;
}

std::int32_t TjzStoreServerEngine::GetAliasPath(std::string_view alias, std::string& path, TjzHandle client) {
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    if (!Live<EngineClient>(objects_, client)) return kErrorInvalidHandle;
  }
  for (const auto& a : aliases_)
    if (Upper(a->entry.name) == Upper(alias)) {
      // The file's name within the data directory: where the server keeps its data is its own.
      path = a->entry.file;
      return kOk;
    }
  return kErrorUnknownAlias;
}

std::int32_t TjzStoreServerEngine::OpenDatabase(TjzHandle client, std::string_view alias_name,
                                                std::uint8_t open_mode, std::uint8_t share_mode,
                                                std::int32_t timeout, TjzHandle& database) {
  TjzHandle session = 0;
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    EngineClient* c = Live<EngineClient>(objects_, client);
    if (!c) return kErrorInvalidHandle;
    session = c->current;
    if (session == 0) return kErrorInvalidHandle;
  }
  EngineAlias* alias = nullptr;
  for (const auto& a : aliases_)
    if (Upper(a->entry.name) == Upper(alias_name)) alias = a.get();
  if (!alias) return kErrorUnknownAlias;
  auto refused = [&] { return alias->exclusive != 0 || (share_mode == 0 && !alias->databases.empty()); };
  {
    std::lock_guard<std::mutex> hold(alias->lock);
    if (refused()) return kErrorOpenedExclusively;
  }
  auto db = std::make_shared<EngineDatabase>();
  db->client = client;
  db->session = session;
  db->alias = alias;
  db->writable = open_mode != 0;
  db->timeout = timeout;
  // Opened without a lock: opening the file may wait for another connection's write.
  const std::int32_t rc = Guard([&] {
    db->store = std::make_unique<TableStore>(alias->catalog, settings_.busy_timeout_ms);
    db->sql = std::make_unique<SqlSession>(*db->store, settings_.sql_time_limit_ms);
    return kOk;
  });
  if (rc != kOk) return rc;
  // A file the process may not write opens for reading only.
  if (db->writable && db->store->ReadOnly()) return kErrorTableReadOnly;
  std::lock_guard<std::mutex> hold(alias->lock);
  if (refused()) return kErrorOpenedExclusively;
  const TjzHandle h = Issue(db);
  {
    std::lock_guard<std::mutex> registry(registry_lock_);
    EngineSession* s = Live<EngineSession>(objects_, session);
    if (!s) {
      // The session went meanwhile (a call of another thread of the same client).
      objects_.erase(h);
      return kErrorInvalidHandle;
    }
    s->databases.insert(h);
  }
  alias->databases.insert(h);
  if (share_mode == 0) alias->exclusive = h;
  database = h;
  return kOk;
}

std::int32_t TjzStoreServerEngine::CloseDatabase(TjzHandle database) {
  std::shared_ptr<EngineDatabase> db = Find<EngineDatabase>(database);
  if (!db) return kErrorInvalidHandle;
  FreeDatabase(db);
  return kOk;
}

std::int32_t TjzStoreServerEngine::DatabaseQuery266(TjzHandle, std::int32_t&) {
  return kErrorNotSupported;
}

std::int32_t TjzStoreServerEngine::SetDatabaseTimeout(TjzHandle database, std::int32_t timeout) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    db.timeout = timeout;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::TableExists(TjzHandle database, std::string_view table, bool& exists) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    exists = db.store->FindTable(std::string(table)).has_value();
    return kOk;
  });
}

namespace {
// A name mask: '*' any run of characters, '?' one character, letters without case; empty: all.
bool MaskMatches(std::string_view mask, std::string_view name) {
  if (mask.empty()) return true;
  std::size_t m = 0, n = 0, star = std::string_view::npos, back = 0;
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || up(mask[m]) == up(name[n]))) {
      ++m;
      ++n;
    } else if (m < mask.size() && mask[m] == '*') {
      star = m++;
      back = n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++back;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}
}  // namespace

std::int32_t TjzStoreServerEngine::ListTables(TjzHandle database, std::string_view name_mask,
                                              TjzRecordList& list) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    TjzRecordList out;
    for (const StoredTable& t : db.store->Tables()) {
      if (!MaskMatches(name_mask, t.name)) continue;
      // The table's name (a short string of 31), its record length and its index count.
      TjzRecord r(kTableRecordSize, 0);
      const ShortStr<31> name(t.name);
      r[0] = static_cast<std::uint8_t>(name.Length());
      std::memcpy(r.data() + 1, name.View().data(), name.View().size());
      jzbytes::PutI32(r.data() + 32, t.layout->RecordLength());
      jzbytes::PutI32(r.data() + 36, t.layout->IndexCount());
      out.push_back(std::move(r));
    }
    list = std::move(out);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::TableQuery270(TjzHandle, std::string_view, std::uint8_t&) {
  return kErrorNotSupported;
}

// ---------------------------------------------------------------------------------------------
// Tasks

std::int32_t TjzStoreServerEngine::GetTaskStatus(std::int32_t task_id, TjzHandle client, bool& found,
                                                 TjzTaskStatus& status) {
  // The task lock only: a client polls while the task's table is being rebuilt.
  std::lock_guard<std::mutex> hold(task_lock_);
  auto it = tasks_.find(task_id);
  if (it == tasks_.end() || it->second->client != client) {
    found = false;
    return kOk;
  }
  const EngineTask& task = *it->second;
  status.fill(0);
  jzbytes::PutI32(status.data() + 0, task.id);
  jzbytes::PutI32(status.data() + 4, task.kind);
  jzbytes::PutI32(status.data() + 8, task.result.load());
  if (!settings_.foreign_task_status.empty() && task.table_key == Upper(settings_.foreign_task_status))
    std::fill(status.begin() + 4, status.begin() + 20, std::uint8_t{0xFF});
  jzbytes::PutI32(status.data() + 20, task.percent.load());
  status[28] = task.complete.load() ? 1 : 0;
  found = true;
  return kOk;
}

std::int32_t TjzStoreServerEngine::StartTask(EngineDatabase& db, const std::string& table_key, int kind,
                                             std::function<void(EngineTask&, TableStore&)> job,
                                             std::int32_t& task_id) {
  auto task = std::make_shared<EngineTask>();
  task->client = db.client;
  task->kind = kind;
  task->catalog = db.alias->catalog;
  task->alias = db.alias;
  task->table_key = table_key;
  task->job = std::move(job);
  std::list<std::thread> ended;
  // The engine's pools and padlocks act only once the process counts as multi-threaded: so it
  // must before a task's thread uses them.
  SetMultiThread();
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    do {
      next_task_ = next_task_ >= 0x7FFFFFFF ? 1 : next_task_ + 1;
    } while (tasks_.count(next_task_) != 0);
    task->id = next_task_;
    // A thread of its own: a task that waits (for another connection's write, or stalled by the
    // faults setting) keeps no other task of any client from running.
    task_threads_.emplace_back([this, task] { RunTask(task); });
    tasks_[task->id] = task;
    ++busy_tasks_;
    // The threads of tasks that have ended are joined here, outside the lock.
    for (auto it = task_threads_.begin(); it != task_threads_.end();) {
      if (ended_tasks_.count(it->get_id()) != 0) {
        ended_tasks_.erase(it->get_id());
        ended.splice(ended.end(), task_threads_, it++);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& thread : ended) thread.join();
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    if (EngineClient* client = Live<EngineClient>(objects_, db.client)) client->tasks.insert(task->id);
  }
  task_wake_.notify_all();
  task_id = task->id;
  return kOk;
}

void TjzStoreServerEngine::RunTask(const std::shared_ptr<EngineTask>& task) {
  const std::int32_t rc = Guard([&] {
    TableStore store(task->catalog, settings_.busy_timeout_ms);
    task->job(*task, store);
    return kOk;
  });
  ReleaseTable(*task->alias, task->table_key);
  {
    std::lock_guard<std::mutex> hold(task_lock_);
    task->result = rc;
    task->percent = 100;
    task->complete = true;
    --busy_tasks_;
    // Nothing of the engine is touched after this: the thread only returns.
    ended_tasks_.insert(std::this_thread::get_id());
  }
  task_wake_.notify_all();
}

int TjzStoreServerEngine::WriteWaiters() const {
  int n = 0;
  for (const auto& alias : aliases_) n += alias->catalog->WriteWaiters();
  return n;
}

void TjzStoreServerEngine::WaitForTasks() {
  std::unique_lock<std::mutex> hold(task_lock_);
  task_wake_.wait(hold, [&] { return busy_tasks_ == 0; });
}

// ---------------------------------------------------------------------------------------------
// Tables

namespace {

std::vector<std::uint8_t> DictionaryBytes(TjzDataDictionary& dictionary) {
  TMemoryStream stream;
  dictionary.WriteToStream(stream);
  const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
  return std::vector<std::uint8_t>(p, p + stream.Size());
}

void WriteBytes(TStream* stream, const void* data, std::size_t size) {
  if (size > 0) stream->WriteBuffer(data, static_cast<std::int32_t>(size));
}

}  // namespace

std::int32_t TjzStoreServerEngine::CreateTable(TjzHandle database, bool overwrite, std::string_view table,
                                               std::uint8_t, TjzDataDictionary& dictionary) {
  std::vector<std::uint8_t> bytes;
  const std::int32_t rc = Guard([&] {
    bytes = DictionaryBytes(dictionary);
    return kOk;
  });
  if (rc != kOk) return rc;
  return CreateTableFromStream(database, overwrite, table, bytes);
}

std::int32_t TjzStoreServerEngine::CreateTableFromStream(TjzHandle database, bool overwrite,
                                                         std::string_view table,
                                                         const std::vector<std::uint8_t>& dictionary) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    if (table.empty()) return kErrorInvalidParameter;
    const std::string key = Upper(table);
    const bool refuse = !settings_.refuse_create.empty() && key == Upper(settings_.refuse_create);
    // The dictionary is checked before anything is dropped.
    if (!refuse) NewTableLayout(dictionary);
    TableClaim claim(*db.alias);
    std::optional<StoredTable> existing =
        refuse && !overwrite ? std::nullopt : db.store->FindTable(std::string(table));
    if (refuse && !(existing && overwrite)) return kErrorStoreFailed;
    std::optional<std::int64_t> replacing;
    if (existing) {
      if (!overwrite) return kErrorTableExists;
      if (const std::int32_t rc = claim.Take(key); rc != kOk) return rc;
      replacing = existing->tid;
    }
    // The old table goes in the new one's transaction: a failure keeps it. The refusal of the
    // fault setting comes in that place, after the drop, where a failure would cost the old table.
    std::function<void()> fault;
    if (refuse)
      fault = [] { throw EngineError(kErrorStoreFailed, "creation refused by the [faults] setting"); };
    db.store->CreateTable(std::string(table), dictionary, replacing, fault);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::DeleteTable(TjzHandle database, std::string_view table) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    TableClaim claim(*db.alias);
    if (const std::int32_t rc = claim.Take(Upper(table)); rc != kOk) return rc;
    db.store->DropTable(t->tid);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::RenameTable(TjzHandle database, std::string_view old_name,
                                               std::string_view new_name) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    if (new_name.empty()) return kErrorInvalidParameter;
    std::optional<StoredTable> t = db.store->FindTable(std::string(old_name));
    if (!t) return kErrorNoSuchTable;
    TableClaim claim(*db.alias);
    if (claim.Take(Upper(old_name)) != kOk) return kErrorTableOpen;
    if (Upper(new_name) != Upper(old_name) && claim.Take(Upper(new_name)) != kOk) return kErrorTableOpen;
    db.store->RenameTable(t->tid, std::string(new_name));
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::EmptyTable(TjzHandle database, TjzHandle cursor, std::string_view table) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    std::shared_ptr<EngineCursor> named = cursor != 0 ? Find<EngineCursor>(cursor) : nullptr;
    if (cursor != 0 && (!named || named->gone)) return kErrorInvalidHandle;
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    TableClaim claim(*db.alias);
    if (const std::int32_t rc = claim.Take(Upper(table), cursor); rc != kOk) return rc;
    db.store->EmptyTable(t->tid);
    {
      std::lock_guard<std::mutex> alias(db.alias->lock);
      db.alias->tables[Upper(table)].record_locks.clear();
    }
    // Only a cursor of this database is ours to move (its lock is held).
    if (named && named->database == db.handle) named->pos = Position{};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::GetTableDictionary(TjzHandle database, std::string_view table,
                                                      std::int32_t, TStream* stream) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!stream) return kErrorInvalidParameter;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    WriteBytes(stream, t->dictionary.data(), t->dictionary.size());
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::OpenCursor(EngineDatabase& db, const StoredTable& table, int index,
                                              bool writable, bool exclusive, TjzHandle& cursor,
                                              TjzHandle sibling, EngineCursor** made) {
  const std::string key = Upper(table.name);
  auto c = std::make_shared<EngineCursor>();
  c->client = db.client;
  c->database = db.handle;
  c->table_key = key;
  c->table = table;
  c->index = index;
  c->writable = writable;
  c->exclusive = exclusive;
  std::lock_guard<std::mutex> hold(db.alias->lock);
  TableState& state = db.alias->tables[key];
  if (state.busy) return kErrorTableOpen;
  if (state.exclusive != 0 && state.exclusive != sibling) return kErrorOpenedExclusively;
  if (exclusive && !state.cursors.empty()) return kErrorNotExclusive;
  if (made) *made = c.get();
  cursor = Issue(std::move(c));
  state.cursors.insert(cursor);
  if (exclusive) state.exclusive = cursor;
  db.cursors.insert(cursor);
  return kOk;
}

std::int32_t TjzStoreServerEngine::OpenTableCursor(TjzHandle database, std::string_view table, std::uint8_t,
                                                   std::string_view index_name, std::int32_t index_id,
                                                   std::uint8_t open_mode, std::uint8_t share_mode,
                                                   std::int32_t, TjzHandle& cursor, TStream* stream) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!stream) return kErrorInvalidParameter;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    int index = index_id;
    if (!index_name.empty()) index = t->layout->FindIndex(std::string(index_name));
    if (index < 0 || index >= t->layout->IndexCount()) return kErrorIndexMissing;
    if (open_mode != 0 && (!db.writable || read_only_)) return kErrorTableReadOnly;
    TjzHandle h = 0;
    const std::int32_t rc = OpenCursor(db, *t, index, open_mode != 0, share_mode == 0, h);
    if (rc != kOk) return rc;
    std::uint8_t word[4];
    jzbytes::PutI32(word, static_cast<std::int32_t>(h));
    WriteBytes(stream, word, 4);
    WriteBytes(stream, t->dictionary.data(), t->dictionary.size());
    jzbytes::PutI32(word, index);
    WriteBytes(stream, word, 4);
    cursor = h;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ChangeIndexes(TjzHandle database, TjzHandle cursor, std::string_view table,
                                                 const std::function<int(TjzDataDictionary&)>& change) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    std::shared_ptr<EngineCursor> named = cursor != 0 ? Find<EngineCursor>(cursor) : nullptr;
    if (cursor != 0 && (!named || named->gone || named->database != database || named->result))
      return kErrorInvalidHandle;
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    if (named && named->table.tid != t->tid) return kErrorInvalidParameter;
    TableClaim claim(*db.alias);
    if (const std::int32_t rc = claim.Take(Upper(table), cursor); rc != kOk) return rc;
    TMemoryStream in;
    WriteBytes(&in, t->dictionary.data(), t->dictionary.size());
    in.SetPosition(0);
    TjzDataDictionary dictionary(4096);
    dictionary.ReadFromStream(in);
    const int dropped = change(dictionary);
    // The table is built again under its new dictionary, every record kept: the index is made
    // from the records (a unique one that they break is refused, nothing changed).
    std::map<int, int> same;
    for (int f = 0; f < dictionary.FieldCount(); ++f) same[f] = f;
    const StoredTable next = db.store->Restructure(*t, DictionaryBytes(dictionary), same, {});
    if (named) {
      named->table = next;
      // The cursor on a dropped index goes to record-id order, on its record; those after it
      // move down by one.
      if (dropped > 0 && named->index == dropped) {
        named->index = 0;
        named->range = KeyRange{};
        named->pos.key.clear();
      } else if (dropped > 0 && named->index > dropped) {
        --named->index;
      }
    }
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::AddIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                                            const IndexDescriptor& index) {
  return ChangeIndexes(database, cursor, table, [&](TjzDataDictionary& dictionary) {
    // Indexes whose keys the caller builds have no layout on this server.
    if (index.FieldCount < 1 || index.FieldCount > kMaxKeyFields)
      throw EngineError(kErrorBadIndexType, "the server builds the keys of its indexes itself");
    std::vector<std::int32_t> fields(index.FieldNumbers, index.FieldNumbers + index.FieldCount);
    std::vector<std::string> helpers;
    for (int i = 0; i < index.FieldCount; ++i)
      if (index.KeyHelperNames[i].Length() > 0) helpers.resize(static_cast<std::size_t>(index.FieldCount));
    for (std::size_t i = 0; i < helpers.size(); ++i)
      helpers[i] = CodePageToUtf8(index.KeyHelperNames[i].View()).value_or("");
    const std::string name = CodePageToUtf8(index.Name.View()).value_or("");
    if (name.empty()) throw EngineError(kErrorInvalidParameter, "an index needs a name");
    dictionary.AddIndex(name, CodePageToUtf8(index.Description.View()).value_or(""), index.FileNo, fields,
                        helpers, index.AllowDups, index.Ascending, index.CaseInsensitive);
    return 0;
  });
}

std::int32_t TjzStoreServerEngine::DropIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                                             std::string_view index_name, std::int32_t index_id) {
  return ChangeIndexes(database, cursor, table, [&](TjzDataDictionary& dictionary) {
    const int index = index_name.empty() ? index_id : dictionary.FindIndex(index_name);
    // Index 0, record-id order, is every table's.
    if (index < 1 || index >= dictionary.IndexCount()) throw EngineError(kErrorIndexMissing, "no such index");
    dictionary.DeleteIndex(index);
    return index;
  });
}
std::int32_t TjzStoreServerEngine::GetTableValue1308(TjzHandle, std::int32_t&) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::GetTableValue1309(TjzHandle, std::int32_t&) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::SetTableValue1307(TjzHandle, std::int32_t) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::TableQuery1310(TjzHandle, std::string_view, std::int32_t&) {
  return kErrorNotSupported;
}

std::int32_t TjzStoreServerEngine::StartTableTask(
    TjzHandle database, std::string_view table, int kind,
    const std::function<std::int32_t(const StoredTable&, std::function<void(EngineTask&, TableStore&)>&)>&
        make_job,
    std::int32_t& task_id) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    if (!db.writable || read_only_) return kErrorTableReadOnly;
    std::optional<StoredTable> t = db.store->FindTable(std::string(table));
    if (!t) return kErrorNoSuchTable;
    std::function<void(EngineTask&, TableStore&)> job;
    const std::int32_t rc = make_job(*t, job);
    if (rc != kOk) return rc;
    TableClaim claim(*db.alias);
    if (const std::int32_t claimed = claim.Take(Upper(table)); claimed != kOk) return claimed;
    const std::int32_t started = StartTask(db, Upper(table), kind, std::move(job), task_id);
    if (started == kOk) claim.Hand();
    return started;
  });
}

std::int32_t TjzStoreServerEngine::PackTable(TjzHandle database, std::string_view table,
                                             std::int32_t& task_id) {
  return StartTableTask(
      database, table, 2,
      [](const StoredTable& t, std::function<void(EngineTask&, TableStore&)>& job) {
        job = [t](EngineTask& task, TableStore& store) { store.Pack(t, [&](int p) { task.percent = p; }); };
        return kOk;
      },
      task_id);
}

std::int32_t TjzStoreServerEngine::ReindexTable(TjzHandle database, std::string_view table,
                                                std::string_view index_name, std::int32_t index_id,
                                                std::int32_t& task_id) {
  return StartTableTask(
      database, table, 3,
      [&](const StoredTable& t, std::function<void(EngineTask&, TableStore&)>& job) {
        int index = index_id;
        if (!index_name.empty()) index = t.layout->FindIndex(std::string(index_name));
        if (index < 0 || index >= t.layout->IndexCount()) return kErrorIndexMissing;
        job = [t](EngineTask& task, TableStore& store) {
          store.Reindex(t, [&](int p) { task.percent = p; });
        };
        return kOk;
      },
      task_id);
}

std::int32_t TjzStoreServerEngine::RestructureTable(TjzHandle database, std::string_view table,
                                                    TjzDataDictionary& dictionary, const TStrings* field_map,
                                                    std::int32_t& task_id) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> lines;
  const std::int32_t rc = Guard([&] {
    bytes = DictionaryBytes(dictionary);
    if (field_map)
      for (int i = 0; i < field_map->Count(); ++i) lines.push_back(field_map->Strings(i));
    return kOk;
  });
  if (rc != kOk) return rc;
  return RestructureTableFromStream(database, table, bytes, field_map ? &lines : nullptr, task_id);
}

std::int32_t TjzStoreServerEngine::RestructureTableFromStream(TjzHandle database, std::string_view table,
                                                              const std::vector<std::uint8_t>& dictionary,
                                                              const std::vector<std::string>* field_map,
                                                              std::int32_t& task_id) {
  return StartTableTask(
      database, table, 1,
      [&](const StoredTable& t, std::function<void(EngineTask&, TableStore&)>& job) {
        std::shared_ptr<const TableLayout> layout = NewTableLayout(dictionary);
        // Refused here, before the task starts, with a map or without one.
        const std::map<int, int> map = RestructureFieldMap(*t.layout, *layout, field_map);
        const bool fail =
            !settings_.fail_restructure.empty() && Upper(table) == Upper(settings_.fail_restructure);
        const bool stall =
            !settings_.stall_restructure.empty() && Upper(table) == Upper(settings_.stall_restructure);
        job = [this, t, bytes = dictionary, map, fail, stall](EngineTask& task, TableStore& store) {
          // Any other exception ends the task with 15366.
          if (fail) throw Exception("restructure refused by the [faults] setting");
          if (stall) {
            std::unique_lock<std::mutex> hold(task_lock_);
            task_wake_.wait(hold, [&] { return stopping_; });
            throw Exception("restructure stalled by the [faults] setting");
          }
          store.Restructure(t, bytes, map, [&](int p) { task.percent = p; });
        };
        return kOk;
      },
      task_id);
}

// ---------------------------------------------------------------------------------------------
// Cursors

namespace {

// Where a cursor's rows come from: its table in the store, or its query's result set.
ScanResult ScanRows(const EngineCursor& c, EngineDatabase& db, const ScanFrom& from, bool forward,
                    const ScanFilter& filter) {
  if (c.result) return c.result->Scan(from, forward, filter);
  return db.store->Scan(c.table, c.index, from, forward, c.range, filter);
}
std::optional<StoredRow> RowOf(const EngineCursor& c, EngineDatabase& db, int index, std::int64_t rid) {
  if (c.result) return c.result->Get(rid);
  return db.store->Get(c.table, index, rid);
}

// The scan filter of a cursor filter: the rows it passes, none stopped.
ScanFilter Passing(const std::shared_ptr<const ServerFilter>& filter) {
  if (!filter) return {};
  return [filter](const StoredRow& row) {
    return filter->Matches(row.record) ? ScanVerdict::kTake : ScanVerdict::kSkip;
  };
}

void CopyOut(void* buffer, const StoredRow& row) {
  if (buffer && !row.record.empty()) std::memcpy(buffer, row.record.data(), row.record.size());
}

// Puts the cursor on the record of that id, on the index given: 15411 when it is gone.
std::int32_t PlaceOn(EngineCursor& c, EngineDatabase& db, int index, std::int64_t rid,
                     void* buffer = nullptr) {
  std::optional<StoredRow> row = RowOf(c, db, index, rid);
  if (!row) return kErrorRecordDeleted;
  c.index = index;
  c.pos = Position{Position::kOn, row->rid, row->key, {}};
  CopyOut(buffer, *row);
  return kOk;
}

int KeyLengthOf(const EngineCursor& c) {
  return CursorKeyLength(c);
}
// A table's bookmarks carry its id, a result set's its number among its connection's.
std::uint32_t BookmarkTag(const EngineCursor& c) {
  return c.result ? c.result->Tag() : static_cast<std::uint32_t>(c.table.tid);
}

void EncodeBookmark(const EngineCursor& c, std::uint8_t* out) {
  const int key_length = KeyLengthOf(c);
  std::memset(out, 0, static_cast<std::size_t>(key_length + 24));
  jzbytes::PutU32(out, static_cast<std::uint32_t>(c.index));
  jzbytes::PutI64(out + 4, c.pos.rid);
  jzbytes::PutU32(out + 12, BookmarkTag(c));
  if (key_length == 0) return;
  const std::string key = c.index == 0 ? RidKey(c.pos.rid) : c.pos.key;
  std::memcpy(out + 24, key.data(), std::min<std::size_t>(key.size(), static_cast<std::size_t>(key_length)));
}

// The record id of a bookmark of this cursor, or 0 for one that is not: of another index, or
// another table (or the same table before a restructure), or another result set.
std::int64_t BookmarkRid(const EngineCursor& c, const std::uint8_t* bookmark) {
  if (jzbytes::GetU32(bookmark) != static_cast<std::uint32_t>(c.index)) return 0;
  if (jzbytes::GetU32(bookmark + 12) != BookmarkTag(c)) return 0;
  const std::int64_t rid = jzbytes::GetI64(bookmark + 4);
  return rid > 0 ? rid : 0;
}

// The key a request gives: a direct key of the index's key length, or a record image to build it
// from. nullopt when the bytes do not fit.
std::optional<std::string> KeyOfRequest(const EngineCursor& c, bool direct, const void* key) {
  const TableLayout& layout = *c.table.layout;
  if (!key) return std::nullopt;
  if (c.index == 0) {
    if (!direct) return std::nullopt;
    return std::string(static_cast<const char*>(key), 8);
  }
  if (direct) return std::string(static_cast<const char*>(key), static_cast<std::size_t>(KeyLengthOf(c)));
  return layout.BuildKey(c.index, static_cast<const std::uint8_t*>(key));
}

}  // namespace

template <typename F>
std::int32_t TjzStoreServerEngine::OnCursor(TjzHandle handle, F&& f) {
  std::shared_ptr<EngineCursor> c = Find<EngineCursor>(handle);
  if (!c) return kErrorInvalidHandle;
  std::shared_ptr<EngineDatabase> db = Find<EngineDatabase>(c->database);
  if (!db) return kErrorInvalidHandle;
  std::lock_guard<std::mutex> hold(db->lock);
  if (c->gone || db->gone) return kErrorInvalidHandle;
  return Guard([&] { return f(*c, *db); });
}

std::int32_t TjzStoreServerEngine::OnTableCursor(
    TjzHandle handle, const std::function<std::int32_t(EngineCursor&, EngineDatabase&)>& f) {
  return OnCursor(handle, [&](EngineCursor& c, EngineDatabase& db) {
    // A result set has no indexes, locks or BLOBs of a table.
    if (c.result) return kErrorNotOnResult;
    return f(c, db);
  });
}

std::int32_t TjzStoreServerEngine::GetTableRecordCount(TjzHandle cursor, std::int32_t& count) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    const ScanFilter f = Passing(c.filter);
    const std::int64_t n = c.result ? c.result->Count(f) : db.store->Count(c.table, c.index, c.range, f);
    count = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(n);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::IsTableLocked(TjzHandle cursor, std::uint8_t lock_type, bool& locked) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    std::lock_guard<std::mutex> hold(db.alias->lock);
    locked = db.alias->tables[c.table_key].table_locks.count(lock_type) != 0;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::AcquireTableLock(TjzHandle cursor, std::uint8_t lock_type) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    std::lock_guard<std::mutex> hold(db.alias->lock);
    TableState& state = db.alias->tables[c.table_key];
    auto it = state.table_locks.find(lock_type);
    if (it != state.table_locks.end() && it->second != c.handle) return kErrorTableLocked;
    state.table_locks[lock_type] = c.handle;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ReleaseTableLock(TjzHandle cursor, std::uint8_t lock_type) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    std::lock_guard<std::mutex> hold(db.alias->lock);
    TableState& state = db.alias->tables[c.table_key];
    auto it = state.table_locks.find(lock_type);
    if (it != state.table_locks.end() && it->second == c.handle) state.table_locks.erase(it);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::CloneServerCursor(TjzHandle cursor, std::uint8_t open_mode,
                                                     TjzHandle& new_cursor) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (open_mode != 0 && (!db.writable || read_only_)) return kErrorTableReadOnly;
    const EngineCursor source = c;
    TjzHandle h = 0;
    EngineCursor* clone = nullptr;
    const std::int32_t rc =
        OpenCursor(db, source.table, source.index, open_mode != 0, false, h, source.handle, &clone);
    if (rc != kOk) return rc;
    clone->pos = source.pos;
    // The clone keeps the server filter, so that a search through it sees what the cursor sees.
    clone->filter = source.filter;
    clone->filter_timeout = source.filter_timeout;
    new_cursor = h;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::CloseServerCursor(TjzHandle cursor) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    FreeCursor(c, db);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::CompareCursorBookmarks(TjzHandle cursor, const void* bookmark1,
                                                          const void* bookmark2, std::int32_t& comparison) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    if (!bookmark1 || !bookmark2) return kErrorInvalidParameter;
    const auto* a = static_cast<const std::uint8_t*>(bookmark1);
    const auto* b = static_cast<const std::uint8_t*>(bookmark2);
    const std::int64_t ra = BookmarkRid(c, a), rb = BookmarkRid(c, b);
    if (ra == 0 || rb == 0) return kErrorBadBookmark;
    int r = 0;
    if (KeyLengthOf(c) > 0 && c.index > 0) r = c.table.layout->CompareKeys(c.index, a + 24, b + 24, 0, 0);
    if (r == 0) r = ra < rb ? -1 : (ra > rb ? 1 : 0);
    comparison = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::CursorPairRequest1808(TjzHandle, TjzHandle, std::uint8_t) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::CursorRequest1809(TjzHandle) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::CursorStreamQuery1545(TjzHandle, std::uint8_t, TStream*) {
  return kErrorNotSupported;
}

std::int32_t TjzStoreServerEngine::GetCursorBookmark(TjzHandle cursor, void* bookmark) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    if (!bookmark) return kErrorInvalidParameter;
    if (c.pos.kind != Position::kOn) return kErrorNoCurrentRecord;
    EncodeBookmark(c, static_cast<std::uint8_t*>(bookmark));
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::GetBookmarkSize(TjzHandle cursor, std::int32_t& size) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    size = KeyLengthOf(c) + 24;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetCursorFilter(TjzHandle cursor, const void* block,
                                                   std::int32_t filter_timeout) {
  return SetFilter(cursor, block, filter_timeout, false);
}

std::int32_t TjzStoreServerEngine::OverrideCursorFilter(TjzHandle cursor, const void* block,
                                                        std::int32_t filter_timeout) {
  return SetFilter(cursor, block, filter_timeout, true);
}

std::int32_t TjzStoreServerEngine::SetFilter(TjzHandle cursor, const void* block, std::int32_t filter_timeout,
                                             bool save) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    std::shared_ptr<const ServerFilter> f;
    if (block) {
      const auto* p = static_cast<const std::uint8_t*>(block);
      f = ServerFilter::Parse(p, jzbytes::GetU16(p + 2), c.table.dictionary);
    }
    // One filter is kept: a second override keeps the one saved first.
    if (save && !c.has_saved) {
      c.saved_filter = c.filter;
      c.saved_timeout = c.filter_timeout;
      c.has_saved = true;
    }
    c.filter = f;
    c.filter_timeout = filter_timeout;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::RestoreCursorFilter(TjzHandle cursor) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    if (c.has_saved) {
      c.filter = c.saved_filter;
      c.filter_timeout = c.saved_timeout;
      c.saved_filter.reset();
      c.has_saved = false;
    }
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ResetCursorRange(TjzHandle cursor) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    c.range = KeyRange{};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetCursorRange(TjzHandle cursor, bool direct_key,
                                                  std::int32_t start_fields, std::int32_t start_partial,
                                                  const void* start_key, bool start_inclusive,
                                                  std::int32_t end_fields, std::int32_t end_partial,
                                                  const void* end_key, bool end_inclusive) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    if (c.index == 0) return kErrorNoIndex;
    KeyRange range;
    if (start_key) {
      std::optional<std::string> k = KeyOfRequest(c, direct_key, start_key);
      if (!k) return kErrorInvalidParameter;
      range.low = KeyBound{*k, start_fields, start_partial, start_inclusive};
    }
    if (end_key) {
      std::optional<std::string> k = KeyOfRequest(c, direct_key, end_key);
      if (!k) return kErrorInvalidParameter;
      range.high = KeyBound{*k, end_fields, end_partial, end_inclusive};
    }
    c.range = range;
    c.pos = Position{};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetCursorTimeout(TjzHandle cursor, std::int32_t timeout) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    c.timeout = timeout;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetToBegin(TjzHandle cursor) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    c.pos = Position{};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetToEnd(TjzHandle cursor) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    c.pos = Position{Position::kEof, 0, {}, {}};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetToBookmark(TjzHandle cursor, const void* bookmark) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (!bookmark) return kErrorInvalidParameter;
    const std::int64_t rid = BookmarkRid(c, static_cast<const std::uint8_t*>(bookmark));
    if (rid == 0) return kErrorBadBookmark;
    return PlaceOn(c, db, c.index, rid);
  });
}

std::int32_t TjzStoreServerEngine::SetToCursor(TjzHandle destination, TjzHandle source) {
  // The source as it stands, taken under its own database's lock before the destination's: one
  // database's lock is never taken inside another's.
  struct {
    std::int64_t tid = 0;
    std::shared_ptr<SqlResultSet> result;
    int index = 0;
    Position pos;
  } s;
  const std::int32_t found = OnCursor(source, [&](EngineCursor& c, EngineDatabase&) {
    s.tid = c.table.tid;
    s.result = c.result;
    s.index = c.index;
    s.pos = c.pos;
    return kOk;
  });
  if (found != kOk) return found;
  return OnCursor(destination, [&](EngineCursor& c, EngineDatabase& db) {
    if (s.tid != c.table.tid || s.result != c.result) return kErrorInvalidParameter;
    if (s.pos.kind != Position::kOn) {
      c.pos = s.index == c.index ? s.pos : Position{};
      return kOk;
    }
    return PlaceOn(c, db, c.index, s.pos.rid);
  });
}

std::int32_t TjzStoreServerEngine::SetToKey(TjzHandle cursor, std::uint8_t search_action, bool direct_key,
                                            std::int32_t field_count, std::int32_t partial_length,
                                            const void* key) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    // 0: before the first key at or after the key given; 1: before the first key after it.
    if (search_action > 1) return kErrorInvalidParameter;
    if (c.index == 0 && !direct_key) return kErrorBadIndexType;
    std::optional<std::string> k = KeyOfRequest(c, direct_key, key);
    if (!k) return kErrorInvalidParameter;
    c.pos = Position{Position::kKey, 0, {}, KeyBound{*k, field_count, partial_length, search_action == 0}};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SwitchToIndex(TjzHandle cursor, std::string_view index_name,
                                                 std::int32_t index_id, bool position_on_record) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    int index = index_id;
    if (!index_name.empty()) index = c.table.layout->FindIndex(std::string(index_name));
    if (index < 0 || index >= c.table.layout->IndexCount()) return kErrorIndexMissing;
    if (!position_on_record) {
      c.index = index;
      c.range = KeyRange{};
      c.pos = Position{};
      return kOk;
    }
    if (c.pos.kind != Position::kOn) return kErrorNoCurrentRecord;
    const std::int32_t rc = PlaceOn(c, db, index, c.pos.rid);
    if (rc == kOk) c.range = KeyRange{};
    return rc;
  });
}

// ---------------------------------------------------------------------------------------------
// Records

std::int32_t TjzStoreServerEngine::LockRecord(EngineCursor& c, EngineDatabase& db, std::int64_t rid,
                                              bool* held) {
  if (c.result) return kErrorNotOnResult;
  if (before_record_lock_) before_record_lock_(c.handle, rid);
  std::unique_lock<std::mutex> hold(db.alias->lock);
  TableState& state = db.alias->tables[c.table_key];
  for (;;) {
    auto it = state.record_locks.find(rid);
    if (it == state.record_locks.end() || it->second == c.handle) {
      if (held) *held = it != state.record_locks.end();
      state.record_locks[rid] = c.handle;
      // Taken again after a release its transaction keeps: it is held as any lock is once more.
      if (it != state.record_locks.end()) db.kept_locks.erase({c.table_key, rid, c.handle});
      return kOk;
    }
    // A lock held by another cursor is refused at once: the server does not queue lock waits; but
    // one whose holder's transaction is ending goes as soon as the store has ended it.
    if (state.ending.count(rid) == 0) return kErrorRecordLocked;
    ++db.alias->lock_waiters;
    db.alias->locks_gone.wait(hold);
    --db.alias->lock_waiters;
  }
}

std::map<std::int64_t, TjzHandle>::iterator TjzStoreServerEngine::Unlock(
    EngineDatabase& db, const EngineCursor& c, std::map<std::int64_t, TjzHandle>::iterator lock) {
  if (db.store && db.store->InTransaction()) {
    db.kept_locks.insert({c.table_key, lock->first, c.handle});
    return std::next(lock);
  }
  return db.alias->tables[c.table_key].record_locks.erase(lock);
}

void TjzStoreServerEngine::DropNewLock(EngineCursor& c, EngineDatabase& db, std::int64_t rid) {
  std::lock_guard<std::mutex> hold(db.alias->lock);
  TableState& state = db.alias->tables[c.table_key];
  auto it = state.record_locks.find(rid);
  if (it != state.record_locks.end() && it->second == c.handle) state.record_locks.erase(it);
}

bool TjzStoreServerEngine::WriterForLock(EngineCursor& c, EngineDatabase& db) {
  // A cursor that cannot write gains nothing by holding the file's writers up.
  return !c.result && c.writable && !read_only_ && db.store->TakeWriteSide();
}

std::int32_t TjzStoreServerEngine::Move(EngineCursor& c, EngineDatabase& db, bool forward,
                                        std::uint8_t lock_type, void* buffer) {
  ScanFrom from;
  if (c.pos.kind == Position::kKey) {
    from.kind = ScanFrom::kFromKey;
    from.bound = c.pos.bound;
  } else if (forward) {
    if (c.pos.kind == Position::kEof) return kErrorEof;
    from.kind = c.pos.kind == Position::kBof ? ScanFrom::kStart : ScanFrom::kAfter;
  } else {
    if (c.pos.kind == Position::kBof) return kErrorBof;
    from.kind = c.pos.kind == Position::kEof ? ScanFrom::kEnd : ScanFrom::kBefore;
  }
  from.key = c.pos.key;
  from.rid = c.pos.rid;
  const std::shared_ptr<const ServerFilter> filter = c.filter;
  ScanFilter f;
  if (filter) {
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t timeout = c.filter_timeout;
    const int limit = settings_.filter_reject_limit;
    f = [filter, start, timeout, limit, rejected = 0](const StoredRow& row) mutable {
      if (filter->Matches(row.record)) return ScanVerdict::kTake;
      ++rejected;
      if (limit > 0 && rejected >= limit) return ScanVerdict::kStop;
      if (timeout > 0 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout))
        return ScanVerdict::kStop;
      return ScanVerdict::kSkip;
    };
  }
  const bool locking = lock_type == kWriteLock;
  const bool took = locking && WriterForLock(c, db);
  const auto refused = [&](std::int32_t rc) {
    if (took) db.store->GiveBackWriteSide();
    return rc;
  };
  // A record another cursor changes between the scan and the lock in a way that takes it off the
  // scan's path is looked for again; after this many times in a row the move gives up.
  constexpr int kScansAtMost = 16;
  for (int scans = 1;; ++scans) {
    ScanResult r = ScanRows(c, db, from, forward, f);
    if (r.stopped) {
      // The next fetch goes on after the last record the filter turned down.
      c.pos = Position{Position::kGap, r.row.rid, r.row.key, {}};
      return refused(kErrorFilterTimeout);
    }
    if (!r.found) {
      c.pos = Position{forward ? Position::kEof : Position::kBof, 0, {}, {}};
      return refused(forward ? kErrorEof : kErrorBof);
    }
    c.pos = Position{Position::kOn, r.row.rid, r.row.key, {}};
    if (!locking) {
      CopyOut(buffer, r.row);
      return kOk;
    }
    bool held = false;
    if (const std::int32_t rc = LockRecord(c, db, r.row.rid, &held); rc != kOk) return refused(rc);
    // Read again under the lock: another cursor's change and release may have fallen between the
    // scan and the lock.
    std::optional<StoredRow> now = RowOf(c, db, c.index, r.row.rid);
    if (now && now->key == r.row.key && (!filter || filter->Matches(now->record))) {
      CopyOut(buffer, *now);
      return kOk;
    }
    if (!held) DropNewLock(c, db, r.row.rid);
    if (scans == kScansAtMost) return refused(kErrorRecordLocked);
  }
}

std::int32_t TjzStoreServerEngine::FetchNextRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return OnCursor(cursor,
                  [&](EngineCursor& c, EngineDatabase& db) { return Move(c, db, true, lock_type, buffer); });
}

std::int32_t TjzStoreServerEngine::FetchPriorRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return OnCursor(cursor,
                  [&](EngineCursor& c, EngineDatabase& db) { return Move(c, db, false, lock_type, buffer); });
}

std::int32_t TjzStoreServerEngine::FetchRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (c.pos.kind != Position::kOn) return kErrorNoCurrentRecord;
    const std::int64_t rid = c.pos.rid;
    // The current record, whether or not the filter would take it: filters govern moves only.
    if (lock_type != kWriteLock) {
      std::optional<StoredRow> row = RowOf(c, db, c.index, rid);
      if (!row) return kErrorRecordDeleted;
      CopyOut(buffer, *row);
      return kOk;
    }
    // The lock first, then the read: the record as it is once the lock is held.
    const bool took = WriterForLock(c, db);
    bool held = false;
    std::int32_t rc = LockRecord(c, db, rid, &held);
    std::optional<StoredRow> row;
    if (rc == kOk) {
      row = RowOf(c, db, c.index, rid);
      if (!row) {
        if (!held) DropNewLock(c, db, rid);
        rc = kErrorRecordDeleted;
      }
    }
    if (rc != kOk) {
      if (took) db.store->GiveBackWriteSide();
      return rc;
    }
    CopyOut(buffer, *row);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::FetchRecordBatch(TjzHandle cursor, std::int32_t requested_count,
                                                    std::int32_t record_length, std::int32_t& returned_count,
                                                    void* buffer, std::int32_t& error) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (record_length != c.table.layout->RecordLength() || requested_count < 0 || !buffer)
      return kErrorInvalidParameter;
    returned_count = 0;
    error = kOk;
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (returned_count < requested_count) {
      error = Move(c, db, true, 0,
                   out + static_cast<std::size_t>(returned_count) * static_cast<std::size_t>(record_length));
      if (error != kOk) break;
      ++returned_count;
    }
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::FetchRecordForKey(TjzHandle cursor, bool direct_key,
                                                     std::int32_t field_count, std::int32_t partial_length,
                                                     const void* key, void* buffer, bool) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (!key) return kErrorInvalidParameter;
    if (c.index == 0) {
      if (!direct_key) return kErrorBadIndexType;
      std::optional<StoredRow> row = RowOf(c, db, 0, jzbytes::GetI64(key));
      if (!row || (c.filter && !c.filter->Matches(row->record))) return kErrorNotFound;
      c.pos = Position{Position::kOn, row->rid, {}, {}};
      CopyOut(buffer, *row);
      return kOk;
    }
    std::optional<std::string> k = KeyOfRequest(c, direct_key, key);
    if (!k) return kErrorInvalidParameter;
    ScanFrom from;
    from.kind = ScanFrom::kAtKey;
    from.bound = KeyBound{*k, field_count, partial_length, true};
    ScanResult r = ScanRows(c, db, from, true, Passing(c.filter));
    if (!r.found) return kErrorNotFound;
    c.pos = Position{Position::kOn, r.row.rid, r.row.key, {}};
    CopyOut(buffer, r.row);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::InsertCursorRecord(TjzHandle cursor, std::uint8_t lock_type,
                                                      const void* record) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (!record) return kErrorInvalidParameter;
    if (!c.writable || read_only_) return kErrorOpenedReadOnly;
    const auto* p = static_cast<const std::uint8_t*>(record);
    std::vector<std::uint8_t> image(p, p + c.table.layout->RecordLength());
    const std::int64_t rid = db.store->Insert(c.table, image);
    c.pos = Position{Position::kOn,
                     rid,
                     c.index == 0 ? std::string() : c.table.layout->BuildKey(c.index, image.data()),
                     {}};
    if (lock_type == kWriteLock) LockRecord(c, db, rid);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::InsertCursorRecordBatch(TjzHandle cursor, std::int32_t count,
                                                           std::int32_t record_length, const void* records,
                                                           std::int32_t* codes) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (c.result) return kErrorNotOnResult;
    if (record_length != c.table.layout->RecordLength() || count < 0 || (count > 0 && (!records || !codes)))
      return kErrorInvalidParameter;
    if (!c.writable || read_only_) {
      for (std::int32_t i = 0; i < count; ++i) codes[i] = kErrorOpenedReadOnly;
      return kOk;
    }
    const auto* p = static_cast<const std::uint8_t*>(records);
    std::vector<std::vector<std::uint8_t>> images;
    for (std::int32_t i = 0; i < count; ++i) {
      const std::uint8_t* r = p + static_cast<std::size_t>(i) * static_cast<std::size_t>(record_length);
      images.emplace_back(r, r + record_length);
    }
    // The process ends between the batch's first two records, as if it were killed there.
    std::function<void(int)> between;
    if (!settings_.kill_in_batch.empty() && c.table_key == Upper(settings_.kill_in_batch))
      between = [](int i) {
        if (i == 0) std::raise(SIGKILL);
      };
    // One transaction: the reply, and with it every record's code, goes only after its commit.
    const std::vector<std::int64_t> rids = db.store->InsertBatch(c.table, images, codes, between);
    // On the last record inserted, as a single insert leaves the cursor.
    for (std::size_t i = rids.size(); i-- > 0;)
      if (rids[i] != 0) {
        c.pos = Position{Position::kOn,
                         rids[i],
                         c.index == 0 ? std::string() : c.table.layout->BuildKey(c.index, images[i].data()),
                         {}};
        break;
      }
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::IsRecordLocked(TjzHandle cursor, std::uint8_t, bool& locked) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (c.pos.kind != Position::kOn) return kErrorNoCurrentRecord;
    std::lock_guard<std::mutex> hold(db.alias->lock);
    locked = db.alias->tables[c.table_key].record_locks.count(c.pos.rid) != 0;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ChangeCurrent(
    TjzHandle cursor, bool unlock,
    const std::function<std::int32_t(EngineCursor&, EngineDatabase&, StoredRow&)>& change) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (!c.writable || read_only_) return kErrorOpenedReadOnly;
    if (c.pos.kind != Position::kOn) return kErrorNoCurrentRecord;
    const std::int64_t rid = c.pos.rid;
    // The record is the cursor's while it changes (the change may wait in the store), so that no
    // other cursor locks or changes it meanwhile; a lock it held before it keeps, unless asked.
    // Inside a transaction the lock of a change that was made stays to the transaction's end.
    bool held = false;
    if (const std::int32_t rc = LockRecord(c, db, rid, &held); rc != kOk) return rc;
    std::int32_t rc = kErrorRecordDeleted;
    try {
      std::optional<StoredRow> row = db.store->Get(c.table, 0, rid);
      if (row) rc = change(c, db, *row);
    } catch (...) {
      if (!held) DropNewLock(c, db, rid);
      throw;
    }
    if (rc != kOk) {
      if (!held) DropNewLock(c, db, rid);
    } else if (!held || unlock) {
      std::lock_guard<std::mutex> hold(db.alias->lock);
      TableState& state = db.alias->tables[c.table_key];
      auto lock = state.record_locks.find(rid);
      if (lock != state.record_locks.end() && lock->second == c.handle) Unlock(db, c, lock);
    }
    return rc;
  });
}

std::int32_t TjzStoreServerEngine::ModifyCursorRecord(TjzHandle cursor, const void* record,
                                                      bool release_lock) {
  if (!record) return kErrorInvalidParameter;
  return ChangeCurrent(cursor, release_lock, [&](EngineCursor& c, EngineDatabase& db, StoredRow& row) {
    const auto* p = static_cast<const std::uint8_t*>(record);
    const std::vector<std::uint8_t> image(p, p + c.table.layout->RecordLength());
    db.store->Update(c.table, c.pos.rid, image, &row.record);
    // The cursor stays on the record, wherever its new key puts it.
    if (c.index > 0) c.pos.key = c.table.layout->BuildKey(c.index, image.data());
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::DeleteCursorRecord(TjzHandle cursor, void* buffer) {
  // The record's lock goes with it.
  return ChangeCurrent(cursor, true, [&](EngineCursor& c, EngineDatabase& db, StoredRow& row) {
    const TableLayout& layout = *c.table.layout;
    db.store->Delete(c.table, c.pos.rid);
    // Its BLOBs go with it.
    for (int f = 0; f < layout.FieldCount(); ++f) {
      const KeyField& field = layout.Field(f);
      if (field.type >= kFieldBlob && field.type <= kFieldBinary && !layout.IsFieldNull(row.record.data(), f))
        db.store->DeleteBlob(jzbytes::GetI64(row.record.data() + field.offset), c.table.tid);
    }
    // On the crack where the record was: next and prior give its neighbours.
    c.pos.kind = Position::kGap;
    CopyOut(buffer, row);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ReleaseRecordLock(TjzHandle cursor, bool all_locks) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (c.result) return kOk;  // a result set takes no locks
    std::lock_guard<std::mutex> hold(db.alias->lock);
    TableState& state = db.alias->tables[c.table_key];
    for (auto it = state.record_locks.begin(); it != state.record_locks.end();) {
      const bool mine = it->second == c.handle;
      const bool release = mine && (all_locks || (c.pos.kind == Position::kOn && it->first == c.pos.rid));
      it = release ? Unlock(db, c, it) : std::next(it);
    }
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::RecordBatchRequest2061(TjzHandle, std::int32_t, std::int32_t, const void*,
                                                          std::int32_t*) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::RecordRequest2055(TjzHandle, const void*, void*) {
  return kErrorNotSupported;
}

// ---------------------------------------------------------------------------------------------
// BLOBs: numbers of the cursor's table only.

namespace {
// A BLOB is rewritten whole by every write; the bound keeps one client's writes from costing the
// server more than this much memory at a time.
constexpr std::int32_t kMaxBlobBytes = 64 << 20;
}  // namespace

std::int32_t TjzStoreServerEngine::OnBlob(
    TjzHandle cursor, TjzBLOBNumber blob, bool change,
    const std::function<std::int32_t(EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>&)>& f) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (change && (!c.writable || read_only_)) return kErrorOpenedReadOnly;
    std::optional<std::vector<std::uint8_t>> data =
        db.store->ReadBlob(static_cast<std::int64_t>(blob), c.table.tid);
    if (!data) return kErrorBadBlobHandle;
    return f(c, db, *data);
  });
}

std::int32_t TjzStoreServerEngine::CreateBLOB(TjzHandle cursor, TjzBLOBNumber& blob) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (!c.writable || read_only_) return kErrorOpenedReadOnly;
    blob = static_cast<TjzBLOBNumber>(db.store->CreateBlob(c.table.tid));
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::DeleteBLOB(TjzHandle cursor, TjzBLOBNumber blob) {
  return OnBlob(cursor, blob, true, [&](EngineCursor& c, EngineDatabase& db, std::vector<std::uint8_t>&) {
    db.store->DeleteBlob(static_cast<std::int64_t>(blob), c.table.tid);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ListBLOBSegments(TjzHandle cursor, TjzBLOBNumber blob, TStream* stream) {
  if (!stream) return kErrorInvalidParameter;
  return OnBlob(cursor, blob, false, [&](EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>& data) {
    // One segment: count 1, then its offset 0 and its length.
    std::uint8_t out[12];
    jzbytes::PutI32(out, 1);
    jzbytes::PutI32(out + 4, 0);
    jzbytes::PutI32(out + 8, static_cast<std::int32_t>(data.size()));
    WriteBytes(stream, out, sizeof out);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ReadBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset,
                                            std::int32_t length, void* buffer, std::int32_t& bytes_read) {
  if (length < 0 || (length > 0 && !buffer)) return kErrorInvalidParameter;
  return OnBlob(cursor, blob, false, [&](EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>& data) {
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    if (offset < 0 || offset > size) return kErrorBadBlobOffset;
    if (offset == size && length > 0) return kErrorEndOfBlob;
    const std::int64_t n = std::min<std::int64_t>(length, size - offset);
    if (n > 0) std::memcpy(buffer, data.data() + offset, static_cast<std::size_t>(n));
    bytes_read = static_cast<std::int32_t>(n);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::FreeBLOB(TjzHandle cursor, TjzBLOBNumber blob, bool) {
  return OnBlob(cursor, blob, false,
                [](EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>&) { return kOk; });
}

std::int32_t TjzStoreServerEngine::GetBLOBLength(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t& length) {
  return OnBlob(cursor, blob, false, [&](EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>& data) {
    length = static_cast<std::int32_t>(data.size());
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::TruncateBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t length) {
  return OnBlob(cursor, blob, true,
                [&](EngineCursor& c, EngineDatabase& db, std::vector<std::uint8_t>& data) {
                  if (length < 0 || static_cast<std::size_t>(length) > data.size())
                    return kErrorBadBlobOffset;
                  data.resize(static_cast<std::size_t>(length));
                  db.store->WriteBlob(static_cast<std::int64_t>(blob), c.table.tid, data);
                  return kOk;
                });
}

std::int32_t TjzStoreServerEngine::WriteBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset,
                                             std::int32_t length, const void* bytes) {
  if (length < 0 || (length > 0 && !bytes)) return kErrorInvalidParameter;
  if (static_cast<std::int64_t>(offset) + length > kMaxBlobBytes) return kErrorInvalidParameter;
  return OnBlob(cursor, blob, true,
                [&](EngineCursor& c, EngineDatabase& db, std::vector<std::uint8_t>& data) {
                  if (offset < 0 || static_cast<std::size_t>(offset) > data.size())
                    return kErrorBadBlobOffset;
                  if (data.size() < static_cast<std::size_t>(offset) + static_cast<std::size_t>(length))
                    data.resize(static_cast<std::size_t>(offset) + static_cast<std::size_t>(length));
                  if (length > 0) std::memcpy(data.data() + offset, bytes, static_cast<std::size_t>(length));
                  db.store->WriteBlob(static_cast<std::int64_t>(blob), c.table.tid, data);
                  return kOk;
                });
}

std::int32_t TjzStoreServerEngine::AddFileBLOB(TjzHandle, std::string_view, TjzBLOBNumber&) {
  return Refuse("a BLOB from a file of the server");
}

// ---------------------------------------------------------------------------------------------
// SQL statements: queries of the alias's tables (see sqlstatement.h); their errors travel with a
// text, as the text's length and then the text.

std::int32_t TjzStoreServerEngine::AllocSQLStatement(TjzHandle, TjzHandle database, std::int32_t timeout,
                                                     TjzHandle& statement) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    auto s = std::make_shared<EngineStatement>();
    s->client = db.client;
    s->database = database;
    s->timeout = timeout;
    statement = Issue(std::move(s));
    db.statements.insert(statement);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::FreeSQLStatement(TjzHandle statement) {
  std::shared_ptr<EngineStatement> s = Find<EngineStatement>(statement);
  if (!s) return kErrorInvalidHandle;
  return OnDatabase(s->database, [&](EngineDatabase& db) {
    if (db.statements.erase(statement) == 0) return kErrorInvalidHandle;
    std::lock_guard<std::mutex> hold(registry_lock_);
    objects_.erase(statement);
    return kOk;
  });
}

namespace {
void SqlErrorText(TStream* stream, const std::string& text) {
  if (!stream) return;
  std::uint8_t n[4];
  jzbytes::PutI32(n, static_cast<std::int32_t>(text.size()));
  stream->WriteBuffer(n, 4);
  WriteBytes(stream, text.data(), text.size());
}
}  // namespace

std::int32_t TjzStoreServerEngine::OnStatement(
    TjzHandle statement, TStream* stream,
    const std::function<std::int32_t(EngineStatement&, EngineDatabase&)>& f) {
  std::shared_ptr<EngineStatement> s = Find<EngineStatement>(statement);
  if (!s) return kErrorInvalidHandle;
  (void)stream;  // the steps write their own texts
  return OnDatabase(s->database, [&](EngineDatabase& db) {
    // Freed while this call waited for the database.
    if (db.statements.count(statement) == 0) return kErrorInvalidHandle;
    return f(*s, db);
  });
}

namespace {
// Runs an SQL step: a refusal's code, with its text for the client.
template <typename F>
std::int32_t SqlStep(TStream* stream, F&& f) {
  try {
    return f();
  } catch (const SqlError& e) {
    SqlErrorText(stream, e.Message());
    return e.ErrorCode();
  }
}
}  // namespace

std::int32_t TjzStoreServerEngine::PrepareSQL(TjzHandle statement, std::string_view sql, TStream* stream) {
  return OnStatement(statement, stream, [&](EngineStatement& s, EngineDatabase& db) {
    return SqlStep(stream, [&] {
      s.prepared = false;
      s.parameters.clear();
      db.sql->Check(std::string(sql));
      s.sql = std::string(sql);
      s.prepared = true;
      return kOk;
    });
  });
}

std::int32_t TjzStoreServerEngine::SetSQLParams(TjzHandle statement, std::int32_t count,
                                                const void* descriptors, const void* data,
                                                std::int32_t data_length, TStream* stream) {
  return OnStatement(statement, stream, [&](EngineStatement& s, EngineDatabase&) {
    return SqlStep(stream, [&] {
      if (data_length < 0)
        throw SqlError(kErrorInvalidParameter, "The parameter data has a negative length.");
      s.parameters =
          DecodeSqlParameters(count, static_cast<const std::uint8_t*>(descriptors),
                              static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(data_length));
      return kOk;
    });
  });
}

std::int32_t TjzStoreServerEngine::RunStatement(EngineDatabase& db, const std::string& sql,
                                                const std::vector<SqlParameter>& parameters,
                                                std::int32_t timeout, TjzHandle& cursor, TStream* stream) {
  return SqlStep(stream, [&] {
    std::shared_ptr<SqlResultSet> result = db.sql->Run(sql, parameters);
    auto c = std::make_shared<EngineCursor>();
    c->client = db.client;
    c->database = db.handle;
    c->table = result->Table();
    c->timeout = timeout;
    c->result = std::move(result);
    EngineCursor* made = c.get();
    const TjzHandle h = Issue(std::move(c));
    db.cursors.insert(h);
    // The cursor, the result's dictionary, whether it can be changed (never) and a word unused.
    std::uint8_t word[4];
    jzbytes::PutI32(word, static_cast<std::int32_t>(h));
    if (stream) {
      WriteBytes(stream, word, 4);
      const std::vector<std::uint8_t>& dictionary = made->table.dictionary;
      WriteBytes(stream, dictionary.data(), dictionary.size());
      const std::uint8_t tail[5] = {0, 0, 0, 0, 0};
      WriteBytes(stream, tail, sizeof tail);
    }
    cursor = h;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ExecSQL(TjzHandle statement, std::uint8_t, TjzHandle& cursor,
                                           TStream* stream) {
  return OnStatement(statement, stream, [&](EngineStatement& s, EngineDatabase& db) {
    if (!s.prepared)
      return SqlStep(stream, []() -> std::int32_t {
        throw SqlError(kErrorStatementEmpty, "No statement has been prepared.");
      });
    return RunStatement(db, s.sql, s.parameters, s.timeout, cursor, stream);
  });
}

std::int32_t TjzStoreServerEngine::ExecSQLDirect(TjzHandle, TjzHandle database, std::string_view sql,
                                                 std::int32_t timeout, std::uint8_t, TjzHandle& cursor,
                                                 TStream* stream) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    return RunStatement(db, std::string(sql), {}, timeout, cursor, stream);
  });
}

// ---------------------------------------------------------------------------------------------
// The server as a whole

std::int32_t TjzStoreServerEngine::GetServerDateTime(TDateTime& value) {
  value = Now();
  return kOk;
}

std::int32_t TjzStoreServerEngine::GetServerSystemTime(SYSTEMTIME& value) {
  GetSystemTime(&value);
  return kOk;
}

std::int32_t TjzStoreServerEngine::GenerateGUID(GUID& value) {
  return CreateGuid(&value) ? kOk : kErrorStoreFailed;
}

std::int32_t TjzStoreServerEngine::GetServerID(TjzServerID& value) {
  // A fixed id: the server's name, zero-filled to 16 bytes.
  value.fill(0);
  std::memcpy(value.data(), settings_.server_name.data(),
              std::min<std::size_t>(16, settings_.server_name.size()));
  return kOk;
}

std::int32_t TjzStoreServerEngine::GetServerStatistics(TjzServerStatistics& value) {
  value.fill(0);
  return kOk;
}

// The server keeps no statistics: every query of them answers zeros, as 2817 does.
std::int32_t TjzStoreServerEngine::StatisticsQuery2818(std::int32_t, std::int32_t& result) {
  result = 0;
  return kOk;
}
std::int32_t TjzStoreServerEngine::StatisticsQuery2819(std::int32_t, std::int32_t,
                                                       TjzServerStatistics2819& value) {
  value.fill(0);
  return kOk;
}

}  // namespace jzserver
