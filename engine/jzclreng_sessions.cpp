// The remote server engine: sessions, aliases and databases (the map is in jzclreng.cpp).
#include "engine/jzclreng.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/jzclreng_internal.h"

using namespace jzclreng_internal;

// ---------------------------------------------------------------------------------------------
// Sessions

std::int32_t TJZRemoteServerEngine::AddSession(TjzHandle client, std::int32_t timeout, TjzHandle& session) {
  // The handle is resolved before any lock is taken because Find locks the registry itself for a
  // moment. The shared pointer it returns keeps the client proxy alive even if another thread
  // unregisters it during the exchange.
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  // The request lock is held from here to the end, so that one client's exchanges do not
  // interleave. The registry lock is taken later and inside it; keep that order, since code
  // nesting the two the other way round could deadlock.
  std::lock_guard lock(c->request_lock_);
  return Guarded([&] {
    // The proxy is a local until Register. If the call fails or something raises, the shared
    // pointer drops it and the caller's session variable keeps its old value.
    auto s = std::make_shared<TJZProxySession>();
    s->client_ = c;
    s->timeout_.store(timeout);
    TjzRecordValues reply = Rep(kMsgAddSession);
    const std::int32_t code =
        Call(*c, kMsgAddSession, timeout, Req(kMsgAddSession).Set("time-out", timeout), &reply);
    if (code != 0) return code;
    s->server_id_ = reply["session id"].I();
    // Taken after the reply has arrived, so that look-ups on other threads are not held up while
    // this one waits for the server.
    std::unique_lock write(registry_lock_);
    // Registering a session under a client that has left the registry would leave an entry whose
    // owner can no longer be looked up, so the new proxy is dropped instead.
    if (registry_.find(c->Handle()) == registry_.end()) return kErrorConnectionLost;  // lost meanwhile
    const TjzHandle h = Register(s);
    c->sessions_.push_back(h);
    // The first session becomes the current one without a further request. With no current
    // session, adding handle 7 makes 7 current; adding 9 after that leaves 7 in place.
    if (c->current_session_ == kNilHandle) c->current_session_ = h;
    session = h;
    return 0;
  });
}

// Sends the message for the client's current session, under that session's time-out. Unlike
// GetCurrentSession, it does not fall back to the first session in the list when none is current.
std::int32_t TJZRemoteServerEngine::SessionRequest517(TjzHandle client) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  TjzHandle current;
  {
    // The handle is copied in a scope of its own because Find takes the same registry lock, and a
    // thread must not lock a std::shared_mutex it already holds, not even for shared access.
    std::shared_lock read(registry_lock_);
    current = c->current_session_;
  }
  // Without a current session there is no id to name.
  const auto s = Find<TJZProxySession>(current);
  // This also covers a nil handle, for which Find returns null, so nothing is sent in that case.
  if (s == nullptr) return kErrorInvalidHandle;
  return Send(*c, kMsgSessionRequest517, s->Timeout(),
              Req(kMsgSessionRequest517).Set("session id", s->ServerID()));
}

// Answered from the local list without asking the server. The registry lock guards that list, so
// the request lock is not needed and the call does not wait for a running exchange.
std::int32_t TJZRemoteServerEngine::SessionCount(TjzHandle client, std::int32_t& count) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::shared_lock read(registry_lock_);
  count = static_cast<std::int32_t>(c->sessions_.size());
  return 0;
}

// Purely local. With sessions 7 and 9 and none current, it gives 7, but does not store that
// choice. With an empty list it gives kNilHandle and still returns 0, so callers must test the
// handle as well as the code.
std::int32_t TJZRemoteServerEngine::GetCurrentSession(TjzHandle client, TjzHandle& session) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::shared_lock read(registry_lock_);
  session = c->current_session_ != kNilHandle ? c->current_session_
                                              : (c->sessions_.empty() ? kNilHandle : c->sessions_.front());
  return 0;
}

std::int32_t TJZRemoteServerEngine::RemoveSession(TjzHandle client, TjzHandle session) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  const auto s = Find<TJZProxySession>(session);
  // A live session handle is not enough: it must belong to this client, or one client could remove
  // another's session.
  if (s == nullptr || s->client_ != c) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  // A server id of 0 means there is nothing to name to the server. The result of the request is
  // dropped, so the local proxy goes away even when the connection has already failed.
  if (s->ServerID() != 0)
    Send(*c, kMsgRemoveSession, s->Timeout(), Req(kMsgRemoveSession).Set("session id", s->ServerID()));
  std::unique_lock write(registry_lock_);
  registry_.erase(session);
  Erase(c->sessions_, session);
  // No other session is promoted. The current handle stays nil until SetCurrentSession is called
  // or AddSession fills it.
  if (c->current_session_ == session) c->current_session_ = kNilHandle;
  return 0;
}

std::int32_t TJZRemoteServerEngine::SetCurrentSession(TjzHandle client, TjzHandle session) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  const auto s = Find<TJZProxySession>(session);
  if (s == nullptr || s->client_ != c) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  // Runs under the client's time-out, not that of the session being selected.
  const std::int32_t code = Send(*c, kMsgSetCurrentSession, c->Timeout(),
                                 Req(kMsgSetCurrentSession).Set("session id", s->ServerID()));
  std::unique_lock write(registry_lock_);
  // The session may have left the registry while the request was under way, so it is looked up
  // again; otherwise the client could keep a handle that leads nowhere. The server's code does not
  // decide whether the handle is stored, it is just handed back.
  if (registry_.count(session) != 0) c->current_session_ = session;
  return code;
}

std::int32_t TJZRemoteServerEngine::SetSessionTimeout(TjzHandle client, TjzHandle session,
                                                      std::int32_t timeout) {
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  const auto s = Find<TJZProxySession>(session);
  if (s == nullptr || s->client_ != c) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  // An unchanged value costs no request. The comparison is made under the request lock, so two
  // callers changing the time-out are dealt with one after the other.
  if (s->Timeout() == timeout) return 0;
  // The new value is stored first and already governs the request that announces it.
  s->timeout_.store(timeout);
  return Send(*c, kMsgSetSessionTimeout, timeout,
              Req(kMsgSetSessionTimeout).Set("session id", s->ServerID()).Set("time-out", timeout));
}

// ---------------------------------------------------------------------------------------------
// Aliases and databases

std::int32_t TJZRemoteServerEngine::AliasCommon(std::int32_t msg_id, std::string_view alias,
                                                std::string_view path, std::uint8_t flag, TjzHandle client) {
  // Shared body of AddAlias and AliasRequest264, which differ in the message id alone. With no
  // read step given, Operate sends the request and returns the code without decoding any reply
  // fields.
  return Operate<TJZProxyClient>(client, msg_id, [&](TJZProxyClient&, TjzRecordValues& r) {
    r.SetText("alias", alias).SetText("path", path).Set("flag", flag);
  });
}

std::int32_t TJZRemoteServerEngine::AddAlias(std::string_view alias, std::string_view path, std::uint8_t flag,
                                             TjzHandle client) {
  return AliasCommon(kMsgAddAlias, alias, path, flag, client);
}

std::int32_t TJZRemoteServerEngine::AliasRequest264(std::string_view alias, std::string_view path,
                                                    std::uint8_t flag, TjzHandle client) {
  return AliasCommon(kMsgAliasRequest264, alias, path, flag, client);
}

// The reply carries all aliases as one run of fixed-size records, which is cut up here into one
// entry each. The caller's list is cleared in the read step, so a failed request leaves it as it
// was.
std::int32_t TJZRemoteServerEngine::ListAliases(TjzRecordList& list, TjzHandle client) {
  return Operate<TJZProxyClient>(
      client, kMsgListAliases, [](TJZProxyClient&, TjzRecordValues&) {},
      [&](TJZProxyClient&, TjzRecordValues& reply) {
        const TjzRecord& bytes = reply["aliases"].bytes;
        list.clear();
        // The bound tests the end of a record, not its start, so an incomplete tail is ignored:
        // two and a half records' worth of bytes give two entries, and an empty block gives an
        // empty list.
        for (std::size_t at = 0; at + kAliasRecordSize <= bytes.size(); at += kAliasRecordSize)
          list.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + kAliasRecordSize));
      });
}

std::int32_t TJZRemoteServerEngine::RecoveryAliasList(TjzRecordList&) {
  // Not offered by a remote server.
  return kErrorNotSupported;
}

std::int32_t TJZRemoteServerEngine::CloseDatabase(TjzHandle database) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  TJZProxyClient& c = *d->client_;
  std::lock_guard lock(c.request_lock_);
  // An open transaction is rolled back first; the codes are not reported.
  if (d->in_transaction_) {
    // Cleared before the request goes out, so the proxy no longer counts as being in a transaction
    // whatever the outcome. The message is the commit message; its "commit" value of 0 is what
    // makes it a rollback.
    d->in_transaction_ = false;
    Send(c, kMsgCommitTransaction, d->Timeout(),
         Req(kMsgCommitTransaction).Set("database id", d->ServerID()).Set("commit", 0));
  }
  // Must follow the rollback, which still names the open database by this id.
  if (d->ServerID() != 0)
    Send(c, kMsgCloseDatabase, d->Timeout(), Req(kMsgCloseDatabase).Set("database id", d->ServerID()));
  // The proxy is unregistered whatever the server answered, so the handle is invalid afterwards.
  // The local pointer d keeps the object, and through it the client, alive until the method
  // returns.
  std::unique_lock write(registry_lock_);
  registry_.erase(database);
  Erase(c.databases_, database);
  return 0;
}

std::int32_t TJZRemoteServerEngine::DeleteAlias(std::string_view alias, TjzHandle client) {
  return Operate<TJZProxyClient>(client, kMsgDeleteAlias,
                                 [&](TJZProxyClient&, TjzRecordValues& r) { r.SetText("alias", alias); });
}

std::int32_t TJZRemoteServerEngine::GetAliasPath(std::string_view alias, std::string& path,
                                                 TjzHandle client) {
  // The path is cut to kAliasPathMax characters: one of 230 comes back as its first 219, with no
  // error. On failure the caller's string is unchanged.
  return Operate<TJZProxyClient>(
      client, kMsgGetAliasPath, [&](TJZProxyClient&, TjzRecordValues& r) { r.SetText("alias", alias); },
      [&](TJZProxyClient&, TjzRecordValues& reply) { path = reply["path"].text.substr(0, kAliasPathMax); });
}

// The build step is empty because Operate itself fills in "database id" for a database proxy.
std::int32_t TJZRemoteServerEngine::DatabaseQuery266(TjzHandle database, std::int32_t& value) {
  return Operate<TJZProxyDatabase>(
      database, kMsgDatabaseQuery266, [](TJZProxyDatabase&, TjzRecordValues&) {},
      [&](TJZProxyDatabase&, TjzRecordValues& reply) { value = reply["value"].I(); });
}

std::int32_t TJZRemoteServerEngine::ModifyAlias(TjzHandle client, std::string_view alias,
                                                std::string_view new_alias, std::string_view path,
                                                std::uint8_t flag) {
  // Operate adds an id for database and cursor proxies but not for a client, so "client id" has to
  // be set by hand here.
  return Operate<TJZProxyClient>(client, kMsgModifyAlias, [&](TJZProxyClient& c, TjzRecordValues& r) {
    r.Set("client id", c.ServerID())
        .SetText("alias", alias)
        .SetText("new alias", new_alias)
        .SetText("path", path)
        .Set("flag", flag);
  });
}

std::int32_t TJZRemoteServerEngine::OpenDatabaseCommon(TjzHandle client, std::int32_t msg_id,
                                                       std::string_view name, std::uint8_t open_mode,
                                                       std::uint8_t share_mode, std::int32_t timeout,
                                                       TjzHandle& database) {
  // Common part of opening by alias and by path. It follows AddSession: exchange first, then
  // register under the registry lock, and write the caller's handle last, so that a failure leaves
  // it untouched.
  const auto c = Find<TJZProxyClient>(client);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->request_lock_);
  return Guarded([&] {
    auto d = std::make_shared<TJZProxyDatabase>();
    d->client_ = c;
    d->timeout_.store(timeout);
    TjzRecordValues request = Req(msg_id);
    // The two messages name their text field differently. Any id other than kMsgOpenDatabase is
    // taken to have a "path" field, so a further message routed through here must fit that.
    request.SetText(msg_id == kMsgOpenDatabase ? "alias" : "path", name)
        .Set("open mode", open_mode)
        .Set("share mode", share_mode)
        .Set("time-out", timeout);
    TjzRecordValues reply = Rep(msg_id);
    const std::int32_t code = Call(*c, msg_id, timeout, request, &reply);
    if (code != 0) return code;
    d->server_id_ = reply["database id"].I();
    std::unique_lock write(registry_lock_);
    // The client may have been dropped during the exchange; its list must not gain a database
    // then.
    if (registry_.find(c->Handle()) == registry_.end()) return kErrorConnectionLost;
    const TjzHandle h = Register(d);
    c->databases_.push_back(h);
    database = h;
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::OpenDatabase(TjzHandle client, std::string_view alias,
                                                 std::uint8_t open_mode, std::uint8_t share_mode,
                                                 std::int32_t timeout, TjzHandle& database) {
  return OpenDatabaseCommon(client, kMsgOpenDatabase, alias, open_mode, share_mode, timeout, database);
}

std::int32_t TJZRemoteServerEngine::OpenDatabaseByPath(TjzHandle client, std::string_view path,
                                                       std::uint8_t open_mode, std::uint8_t share_mode,
                                                       std::int32_t timeout, TjzHandle& database) {
  return OpenDatabaseCommon(client, kMsgOpenDatabaseByPath, path, open_mode, share_mode, timeout, database);
}

std::int32_t TJZRemoteServerEngine::SetDatabaseTimeout(TjzHandle database, std::int32_t timeout) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(d->client_->request_lock_);
  // Same scheme as SetSessionTimeout: nothing is sent for an equal value, and the new value
  // applies to its own request.
  if (d->Timeout() == timeout) return 0;
  d->timeout_.store(timeout);
  return Send(*d->client_, kMsgSetDatabaseTimeout, timeout,
              Req(kMsgSetDatabaseTimeout).Set("database id", d->ServerID()).Set("time-out", timeout));
}

std::int32_t TJZRemoteServerEngine::DatabaseTableCall(TjzHandle database, std::int32_t msg_id,
                                                      std::string_view table, TjzRecordValues* reply,
                                                      std::int32_t timeout_override) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(d->client_->request_lock_);
  // Zero counts as an override and a negative value does not: 0 is passed on as 0, while -1
  // selects the database's own time-out.
  const std::int32_t timeout = timeout_override >= 0 ? timeout_override : d->Timeout();
  // The reply pointer may be null, as DeleteTable passes it, when the result code is all the
  // caller wants.
  return Send(*d->client_, msg_id, timeout,
              Req(msg_id).Set("database id", d->ServerID()).SetText("table", table), reply);
}

std::int32_t TJZRemoteServerEngine::TableExists(TjzHandle database, std::string_view table, bool& exists) {
  TjzRecordValues reply = Rep(kMsgTableExists);
  const std::int32_t code = DatabaseTableCall(database, kMsgTableExists, table, &reply);
  // Written on success alone, so on an error the caller must not read the flag as an answer.
  if (code == 0) exists = reply["exists"].B();
  return code;
}

std::int32_t TJZRemoteServerEngine::ListTables(TjzHandle database, std::string_view name_mask,
                                               TjzRecordList& list) {
  return Operate<TJZProxyDatabase>(
      database, kMsgListTables,
      [&](TJZProxyDatabase&, TjzRecordValues& r) { r.SetText("name mask", name_mask); },
      [&](TJZProxyDatabase&, TjzRecordValues& reply) {
        const TjzRecord& bytes = reply["tables"].bytes;
        list.clear();
        // Same cutting as in ListAliases, with the table record's size; a partial record at the
        // end is left out.
        for (std::size_t at = 0; at + kTableRecordSize <= bytes.size(); at += kTableRecordSize)
          list.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + kTableRecordSize));
      });
}

std::int32_t TJZRemoteServerEngine::TableQuery270(TjzHandle database, std::string_view table,
                                                  std::uint8_t& value) {
  TjzRecordValues reply = Rep(kMsgTableQuery270);
  const std::int32_t code = DatabaseTableCall(database, kMsgTableQuery270, table, &reply);
  // The number is narrowed to one byte to fit the caller's variable.
  if (code == 0) value = static_cast<std::uint8_t>(reply["value"].num);
  return code;
}
