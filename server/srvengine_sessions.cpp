// The server engine: clients, sessions, aliases and databases (the map is in srvengine.cpp).
#include "server/srvengine.h"

#include <cstring>

#include "engine/jzllbase.h"
#include "server/srvengine_internal.h"

namespace jzserver {

using namespace srvengine_internal;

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

// Removal goes in two stages. Under the registry lock the handle is checked to be a live client
// and its entry in links_ is dropped; the inner block then ends, so FreeClient is called without
// that lock, a std::mutex that one thread cannot take twice. An unknown or already freed handle
// changes nothing.
std::int32_t TjzStoreServerEngine::RemoveClient(TjzHandle client) {
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    if (!Live<EngineClient>(objects_, client)) return kErrorInvalidHandle;
    for (auto it = links_.begin(); it != links_.end(); ++it)
      if (it->second == client) {
        // The client is the mapped value, hence the search through the entries. The loop must stop
        // here, because erase invalidates the iterator it would step next.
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

// The session is issued first and attached to its client afterwards, under the registry lock. The
// client's liveness is therefore tested only at the attaching step, and a failure there has to
// take the new handle out again.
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
  // 0 means no current session. The first session added becomes current; a second one leaves that
  // choice alone until SetCurrentSession changes it.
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
  // May hand out 0 together with kOk, when the client has no current session.
  session = c->current;
  return kOk;
}

std::int32_t TjzStoreServerEngine::RemoveSession(TjzHandle client, TjzHandle session) {
  {
    std::lock_guard<std::mutex> hold(registry_lock_);
    EngineSession* s = Live<EngineSession>(objects_, session);
    // A session that belongs to another client is answered exactly like an unknown handle.
    if (!Live<EngineClient>(objects_, client) || !s || s->client != client) return kErrorInvalidHandle;
  }
  FreeSession(session);
  return kOk;
}

std::int32_t TjzStoreServerEngine::SetCurrentSession(TjzHandle client, TjzHandle session) {
  std::lock_guard<std::mutex> hold(registry_lock_);
  EngineClient* c = Live<EngineClient>(objects_, client);
  EngineSession* s = Live<EngineSession>(objects_, session);
  // Keeps the rule that a client's current session is one of its own; OpenDatabase attaches new
  // databases to whatever stands here.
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
  // Built aside and moved into the caller's list at the end, so an exception on the way leaves
  // that list as it was.
  TjzRecordList out;
  for (const auto& alias : aliases_) {
    TjzRecord r(kAliasRecordSize, 0);
    const ShortStr<31> name(alias->entry.name);
    const ShortStr<219> path(alias->entry.file);
    // Two length-prefixed strings at fixed offsets: length at 0 and name from 1, length at 32 and
    // file from 33. The name's limit of 31 characters is what keeps it below offset 32. An alias
    // "Main" on "main.db" gives r[0] = 4 and r[32] = 7, with the unused bytes left zero.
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

// Opening runs in three steps: take the client's current session, open the store with no lock
// held, then register the handle under the alias's lock with the registry's lock nested inside.
// What was checked before the slow middle step may have changed by its end, so sharing and session
// are both checked again. The caller's handle is written only on success.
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
  // Must be called with the alias's lock held. A share_mode of 0 asks for exclusive use. With two
  // shared handles open, a request with share_mode 1 passes and one with 0 is refused; once an
  // exclusive handle is recorded, both are refused.
  auto refused = [&] { return alias->exclusive != 0 || (share_mode == 0 && !alias->databases.empty()); };
  {
    std::lock_guard<std::mutex> hold(alias->lock);
    // An early answer that spares opening the file. It reserves nothing, since the lock is
    // released right after; the check that counts is the one made before the handle is issued.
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
    // The store must exist first, as the SQL session is built on it. Guard turns an exception from
    // either constructor into a return code.
    db->store = std::make_unique<TableStore>(alias->catalog, settings_.busy_timeout_ms);
    db->sql = std::make_unique<SqlSession>(*db->store, settings_.sql_time_limit_ms);
    return kOk;
  });
  // No handle has been issued yet, so returning here just drops the local database object with
  // whatever it had opened.
  if (rc != kOk) return rc;
  // A file the process may not write opens for reading only.
  if (db->writable && db->store->ReadOnly()) return kErrorTableReadOnly;
  // Held until the return, which makes the second check and the entry into the alias's set one
  // step. Otherwise two exclusive requests could both find the alias free and both succeed.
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
  // Entered only after the session has accepted the handle, so the failure path above has nothing
  // to undo in the alias.
  alias->databases.insert(h);
  if (share_mode == 0) alias->exclusive = h;
  database = h;
  return kOk;
}

std::int32_t TjzStoreServerEngine::CloseDatabase(TjzHandle database) {
  // The shared pointer keeps the object alive through FreeDatabase, even once the registry no
  // longer holds it.
  std::shared_ptr<EngineDatabase> db = Find<EngineDatabase>(database);
  if (!db) return kErrorInvalidHandle;
  FreeDatabase(db);
  return kOk;
}

std::int32_t TjzStoreServerEngine::DatabaseQuery266(TjzHandle, std::int32_t&) {
  return kErrorNotSupported;
}

std::int32_t TjzStoreServerEngine::SetDatabaseTimeout(TjzHandle database, std::int32_t timeout) {
  // OnDatabase finds the handle, takes the database's lock, rejects one freed in the meantime and
  // turns exceptions into codes, so the lambda needs to do only the work itself.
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
  // Greedy matching that returns only to the latest star. m and n are the places in mask and name,
  // star is that star's place, and back is where the name resumes after the characters the star
  // has taken so far.
  std::size_t m = 0, n = 0, star = std::string_view::npos, back = 0;
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || up(mask[m]) == up(name[n]))) {
      ++m;
      ++n;
    } else if (m < mask.size() && mask[m] == '*') {
      // The star first takes nothing: the mask moves on while the name stays.
      star = m++;
      back = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the star takes one more character and the rest of the mask is tried again.
      // For "A*C" against "abcc", the star takes "b", C matches the first c with one character
      // left over, so the star grows to "bc" and C matches the last.
      m = star + 1;
      n = ++back;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // The name is used up, and trailing stars may stand for nothing. Other mask characters left over
  // mean failure: "ab?" does not match "ab".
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
      // The name takes bytes 0 to 31 with its length byte, the two 32-bit numbers bytes 32 to 35
      // and 36 to 39.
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

}  // namespace jzserver
