// The remote server engine: BLOBs and SQL statements (the map is in jzclreng.cpp).
#include "engine/jzclreng.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/jzclreng_internal.h"
#include "platform/bytes.h"

using namespace jzclreng_internal;

// ---------------------------------------------------------------------------------------------
// BLOBs

std::int32_t TJZRemoteServerEngine::CreateBLOB(TjzHandle cursor, TjzBLOBNumber& blob) {
  TjzRecordValues reply = Rep(kMsgCreateBLOB);
  const std::int32_t code = CursorCall(cursor, kMsgCreateBLOB, &reply);
  // The caller's blob is written only on code 0, so after a failure it still holds whatever it
  // held before.
  if (code == 0) blob = static_cast<TjzBLOBNumber>(reply["blob"].num);
  return code;
}

// Operate looks up the cursor, takes its client's request lock and fills in the cursor's server
// id, so the build step adds just the BLOB number. It returns nothing and so cannot stop the
// request, and with no read step the result is simply the server's code.
std::int32_t TJZRemoteServerEngine::DeleteBLOB(TjzHandle cursor, TjzBLOBNumber blob) {
  return Operate<TJZProxyCursor>(cursor, kMsgDeleteBLOB, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("blob", static_cast<std::int64_t>(blob));
  });
}

std::int32_t TJZRemoteServerEngine::ListBLOBSegments(TjzHandle cursor, TjzBLOBNumber blob, TStream* stream) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  if (stream == nullptr) return kErrorInvalidParameter;
  // Both arguments are checked before the lock is taken, so a bad call returns at once instead of
  // waiting behind another caller's request on the same client.
  std::lock_guard lock(c->client_->request_lock_);
  return Guarded([&] {
    // This operation calls Call directly because Operate has no parameter for a stream. The reply
    // is not decoded into a record, hence the nullptr: its raw bytes go to the stream.
    const std::int32_t code = Call(*c->client_, kMsgListBLOBSegments, c->Timeout(),
                                   Req(kMsgListBLOBSegments)
                                       .Set("cursor id", c->ServerID())
                                       .Set("blob", static_cast<std::int64_t>(blob)),
                                   nullptr, stream);
    // Writing the reply moves the stream's position, so it is set back for the caller to read from
    // the start. After a failure the position is left alone.
    if (code == 0) stream->SetPosition(0);
    return code;
  });
}

std::int32_t TJZRemoteServerEngine::ReadBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset,
                                             std::int32_t length, void* buffer, std::int32_t& bytes_read) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgReadBLOB,
      [&](TJZProxyCursor&, TjzRecordValues& r) {
        // A non-zero code from the build step ends the operation before anything is sent. A null
        // buffer is accepted only together with length 0, and the copy below relies on that.
        if (length < 0 || (buffer == nullptr && length > 0)) return kErrorInvalidParameter;
        r.Set("blob", static_cast<std::int64_t>(blob)).Set("offset", offset).Set("length", length);
        return 0;
      },
      [&](TJZProxyCursor&, TjzRecordValues& reply) {
        // The count is the peer's: never more than was asked for, or than the reply holds.
        const TjzRecord& bytes = reply["bytes"].bytes;
        // For example, with length 100, a stated count of 150 and 80 bytes in the reply, the upper
        // bound is min(100, 80) = 80 and n becomes 80. A negative count becomes 0, so the cast to
        // size_t below cannot turn it into a huge size.
        const std::int64_t n =
            std::clamp<std::int64_t>(reply["bytes read"].num, 0,
                                     std::min<std::int64_t>(length, static_cast<std::int64_t>(bytes.size())));
        // n > 0 implies length > 0, and the build step has then already refused a null buffer.
        // With n = 0 the buffer may be null, so memcpy is skipped.
        if (n > 0) std::memcpy(buffer, bytes.data(), static_cast<std::size_t>(n));
        bytes_read = static_cast<std::int32_t>(n);
      });
}

std::int32_t TJZRemoteServerEngine::FreeBLOB(TjzHandle cursor, TjzBLOBNumber blob, bool read_only) {
  return Operate<TJZProxyCursor>(cursor, kMsgFreeBLOB, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("blob", static_cast<std::int64_t>(blob)).Set("read only", read_only ? 1 : 0);
  });
}

std::int32_t TJZRemoteServerEngine::GetBLOBLength(TjzHandle cursor, TjzBLOBNumber blob,
                                                  std::int32_t& length) {
  // The read step runs only on code 0, so length keeps its old value when the request fails.
  return Operate<TJZProxyCursor>(
      cursor, kMsgGetBLOBLength,
      [&](TJZProxyCursor&, TjzRecordValues& r) { r.Set("blob", static_cast<std::int64_t>(blob)); },
      [&](TJZProxyCursor&, TjzRecordValues& reply) { length = reply["length"].I(); });
}

std::int32_t TJZRemoteServerEngine::TruncateBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t length) {
  return Operate<TJZProxyCursor>(cursor, kMsgTruncateBLOB, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("blob", static_cast<std::int64_t>(blob)).Set("length", length);
  });
}

std::int32_t TJZRemoteServerEngine::WriteBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset,
                                              std::int32_t length, const void* data) {
  return Operate<TJZProxyCursor>(cursor, kMsgWriteBLOB, [&](TJZProxyCursor&, TjzRecordValues& r) {
    // The check must come before SetBytes: a negative length cast to size_t would ask for an
    // enormous copy from data. Null data is accepted for an empty write.
    if (length < 0 || (data == nullptr && length > 0)) return kErrorInvalidParameter;
    r.Set("blob", static_cast<std::int64_t>(blob))
        .Set("offset", offset)
        .Set("length", length)
        .SetBytes("data", data, static_cast<std::size_t>(length));
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::AddFileBLOB(TjzHandle cursor, std::string_view file_name,
                                                TjzBLOBNumber& blob) {
  // Only the file's name is sent; the file itself is not opened or read here. The BLOB number
  // comes back in the reply.
  return Operate<TJZProxyCursor>(
      cursor, kMsgAddFileBLOB,
      [&](TJZProxyCursor&, TjzRecordValues& r) { r.SetText("file name", file_name); },
      [&](TJZProxyCursor&, TjzRecordValues& reply) { blob = static_cast<TjzBLOBNumber>(reply["blob"].num); });
}

// ---------------------------------------------------------------------------------------------
// SQL statements

std::int32_t TJZRemoteServerEngine::AllocSQLStatement(TjzHandle, TjzHandle database, std::int32_t timeout,
                                                      TjzHandle& statement) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(d->client_->request_lock_);
  return Guarded([&] {
    // The proxy is made before the request goes out, so if its allocation fails, the server has
    // not yet been asked for a statement.
    auto s = std::make_shared<TjzProxySQLStmt>();
    s->client_ = d->client_;
    s->database_ = database;
    s->timeout_.store(timeout);
    TjzRecordValues reply = Rep(kMsgAllocSQLStatement);
    // The same time-out is used three times: for this request, inside the message for the server,
    // and in the proxy for the statement's later requests.
    const std::int32_t code =
        Call(*d->client_, kMsgAllocSQLStatement, timeout,
             Req(kMsgAllocSQLStatement).Set("database id", d->ServerID()).Set("time-out", timeout), &reply);
    if (code != 0) return code;
    s->server_id_ = reply["statement id"].I();
    // The registry lock is taken only after the reply has arrived, and always inside the request
    // lock. It is not recursive, so Register, called while it is held, must not take it again.
    std::unique_lock write(registry_lock_);
    // The lost-connection path may have dropped the database while the reply was awaited. d still
    // keeps the object whole, but a statement registered now would hang from a database that is no
    // longer in the registry.
    if (registry_.find(database) == registry_.end()) return kErrorConnectionLost;
    const TjzHandle h = Register(s);
    d->statements_.push_back(h);
    statement = h;
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::MakeResultSet(const std::shared_ptr<TJZProxyClient>& client,
                                                  TjzHandle database, const TjzRecord& reply,
                                                  std::int32_t timeout, TjzHandle& cursor) {
  // REQUIRES: the client's request lock is held.
  const std::int32_t code = Guarded([&] {
    auto c = std::make_shared<TJZProxyCursor>();
    c->client_ = client;
    c->database_ = database;
    c->result_set_ = true;
    c->timeout_.store(timeout);
    c->dictionary_ = new TjzDataDictionary(65536);
    // The server id is set before FinishCursorProxy is called, because a failure in there closes
    // the server's cursor by this id. The read needs at least four bytes in reply, which RunSQL
    // ensures by putting the id in front.
    c->server_id_ = static_cast<std::int32_t>(jzbytes::GetI32(reply.data()));
    return FinishCursorProxy(*c, [&] {
      // The dictionary starts at byte 4, after the cursor id. It must be read first, since the
      // index name and the record length below are taken from it.
      ReadDictionary(*c->dictionary_, TjzRecord(reply.begin() + 4, reply.end()));
      c->index_id_ = 0;
      c->index_name_ = c->dictionary_->GetIndexName(0);
      c->record_length_ = c->dictionary_->PhysicalRecordLength();
      std::unique_lock write(registry_lock_);
      // The client may have been dropped during the request. The error returned here makes
      // FinishCursorProxy close the server's cursor, and nothing is registered.
      if (registry_.find(client->Handle()) == registry_.end()) return kErrorConnectionLost;
      const TjzHandle h = Register(c);
      const auto it = registry_.find(database);
      // Unlike a lost client, a missing database is no error here: the cursor is still registered,
      // just not listed under a database. The kind is checked first because the static_cast does
      // no check of its own.
      if (it != registry_.end() && it->second->Kind() == TjzProxyKind::Database)
        static_cast<TJZProxyDatabase&>(*it->second).cursors_.push_back(h);
      cursor = h;
      return 0;
    });
  });
  // A server id is never handed out as a handle.
  if (code != 0) cursor = kNilHandle;
  return code;
}

// The caller must hold the client's request lock, which covers both the request and the building
// of the cursor. timeout applies to the request, cursor_timeout to the cursor that may come out of
// it.
std::int32_t TJZRemoteServerEngine::RunSQL(const std::shared_ptr<TJZProxyClient>& client, TjzHandle database,
                                           std::int32_t msg_id, std::int32_t timeout,
                                           const TjzRecordValues& request, std::int32_t cursor_timeout,
                                           TjzHandle& cursor, TStream* stream) {
  TjzRecordValues reply = Rep(msg_id);
  TjzRecord raw;
  const std::int32_t code = Guarded([&] {
    const std::int32_t rc = Call(*client, msg_id, timeout, request, &reply, stream);
    if (rc == 0) {
      // Decoding has split the cursor id from the rest, but MakeResultSet wants one block with the
      // id in front. The id is therefore put back as four bytes: with 200 bytes in "result", raw
      // holds 204 and the dictionary begins at offset 4.
      raw = reply["result"].bytes;
      TjzRecord head(4);
      jzbytes::PutI32(head.data(), reply["cursor id"].I());
      raw.insert(raw.begin(), head.begin(), head.end());
    }
    return rc;
  });
  // When the request fails, cursor is not touched; a failure inside MakeResultSet sets it to nil
  // instead.
  if (code != 0) return code;
  if (reply["cursor id"].I() == 0) {
    cursor = kNilHandle;  // no result set
    return 0;
  }
  return MakeResultSet(client, database, raw, cursor_timeout, cursor);
}

std::int32_t TJZRemoteServerEngine::ExecSQL(TjzHandle statement, std::uint8_t open_mode, TjzHandle& cursor,
                                            TStream* stream) {
  const auto s = Find<TjzProxySQLStmt>(statement);
  if (s == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "ExecSQL needs a stream");
  std::lock_guard lock(s->client_->request_lock_);
  // The statement's own time-out serves twice, for the request and for the cursor of the result
  // set.
  return RunSQL(s->client_, s->database_, kMsgExecSQL, s->Timeout(),
                Req(kMsgExecSQL).Set("statement id", s->ServerID()).Set("open mode", open_mode), s->Timeout(),
                cursor, stream);
}

std::int32_t TJZRemoteServerEngine::ExecSQLDirect(TjzHandle, TjzHandle database, std::string_view sql,
                                                  std::int32_t timeout, std::uint8_t open_mode,
                                                  TjzHandle& cursor, TStream* stream) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "ExecSQLDirect needs a stream");
  std::lock_guard lock(d->client_->request_lock_);
  // Two time-outs are at work: the request uses the database's, while the caller's travels in the
  // message and becomes the cursor's.
  return RunSQL(d->client_, database, kMsgExecSQLDirect, d->Timeout(),
                Req(kMsgExecSQLDirect)
                    .Set("database id", d->ServerID())
                    .Set("time-out", timeout)
                    .Set("open mode", open_mode)
                    .SetText("sql", sql),
                timeout, cursor, stream);
}

std::int32_t TJZRemoteServerEngine::FreeSQLStatement(TjzHandle statement) {
  const auto s = Find<TjzProxySQLStmt>(statement);
  if (s == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(s->client_->request_lock_);
  // The code from Send is ignored, so the proxy goes away even if the server cannot be reached.
  // The message is sent before the registry lock is taken, because a handler run during the wait
  // may call the engine, which needs that lock for its lookups.
  if (s->ServerID() != 0)
    Send(*s->client_, kMsgFreeSQLStatement, s->Timeout(),
         Req(kMsgFreeSQLStatement).Set("statement id", s->ServerID()));
  std::unique_lock write(registry_lock_);
  // If the lost-connection path has already removed the handle, this erase does nothing. s keeps
  // the proxy alive to the end of the method, so s->database_ can still be read.
  registry_.erase(statement);
  // The freed statement leaves its database's list too.
  const auto it = registry_.find(s->database_);
  if (it != registry_.end() && it->second->Kind() == TjzProxyKind::Database)
    Erase(static_cast<TJZProxyDatabase&>(*it->second).statements_, statement);
  return 0;
}

std::int32_t TJZRemoteServerEngine::PrepareSQL(TjzHandle statement, std::string_view sql, TStream* stream) {
  const auto s = Find<TjzProxySQLStmt>(statement);
  if (s == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "PrepareSQL needs a stream");
  std::lock_guard lock(s->client_->request_lock_);
  // No reply record is asked for; what the server answers goes to the stream as raw bytes.
  return Send(*s->client_, kMsgPrepareSQL, s->Timeout(),
              Req(kMsgPrepareSQL).Set("statement id", s->ServerID()).SetText("sql", sql), nullptr, stream);
}

std::int32_t TJZRemoteServerEngine::SetSQLParams(TjzHandle statement, std::int32_t count,
                                                 const void* descriptors, const void* data,
                                                 std::int32_t data_length, TStream* stream) {
  const auto s = Find<TjzProxySQLStmt>(statement);
  if (s == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "SetSQLParams needs a stream");
  // The count travels as 16 bits.
  if (count < 0 || count > 0xFFFF || data_length < 0 || (descriptors == nullptr && count > 0) ||
      (data == nullptr && data_length > 0))
    return kErrorInvalidParameter;
  std::lock_guard lock(s->client_->request_lock_);
  // Both byte counts are known to be non-negative here, so the casts to size_t keep their values.
  // The descriptors take count times the fixed descriptor size, and with count 0 and data_length 0
  // both pointers may be null.
  return Send(
      *s->client_, kMsgSetSQLParams, s->Timeout(),
      Req(kMsgSetSQLParams)
          .Set("statement id", s->ServerID())
          .Set("count", count)
          .SetBytes("descriptors", descriptors,
                    static_cast<std::size_t>(count) * static_cast<std::size_t>(kSQLParamDescriptorSize))
          .Set("data length", data_length)
          .SetBytes("data", data, static_cast<std::size_t>(data_length)),
      nullptr, stream);
}

// ---------------------------------------------------------------------------------------------
