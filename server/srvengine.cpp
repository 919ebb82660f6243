// The server engine: the database engine's calls served from the store. Map of its files:
//   srvengine.cpp            the life cycle, the handle registry and the freeing of objects,
//                            properties, transactions, the server as a whole;
//   srvengine_sessions.cpp   clients, sessions, aliases and databases;
//   srvengine_tables.cpp     tasks and tables, and the claims of a table that they take;
//   srvengine_cursors.cpp    cursors and their records;
//   srvengine_blobsql.cpp    BLOBs and SQL statements;
//   srvengine_internal.h     the engine's objects and what the files share.
#include "server/srvengine.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <list>
#include <thread>

#include "classlib/sysutils.h"
#include "platform/guid.h"
#include "platform/systime.h"
#include "server/srvengine_internal.h"
#include "server/srvengine_testing.h"

namespace jzserver {

using namespace srvengine_internal;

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

int StoreServerEngineTesting::LockWaiters(const TjzStoreServerEngine& engine) {
  int n = 0;
  for (const auto& alias : engine.aliases_) {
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
