// The remote server engine: tasks and tables (the map is in jzclreng.cpp).
#include "engine/jzclreng.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "classlib/strings.h"
#include "engine/jzclreng_internal.h"

using namespace jzclreng_internal;

// ---------------------------------------------------------------------------------------------
// Tasks

std::int32_t TJZRemoteServerEngine::GetTaskStatus(std::int32_t task_id, TjzHandle client, bool& found,
                                                  TjzTaskStatus& status) {
  return Operate<TJZProxyClient>(
      client, kMsgGetTaskStatus, [&](TJZProxyClient&, TjzRecordValues& r) { r.Set("task id", task_id); },
      [&](TJZProxyClient&, TjzRecordValues& reply) {
        // Bytes 0 to 27 come from the reply's status block and byte 28 is its separate completion
        // value, so the caller's status spans at least 29 bytes. It is filled whether or not the
        // task was found; test found before using it.
        std::memcpy(status.data(), reply["status"].bytes.data(), 28);
        status[28] = static_cast<std::uint8_t>(reply["complete"].num);
        found = reply["found"].B();
      });
}

// ---------------------------------------------------------------------------------------------
// Tables

std::int32_t TJZRemoteServerEngine::AddIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                                             const IndexDescriptor& index) {
  return Operate<TJZProxyDatabase>(database, kMsgAddIndex, [&](TJZProxyDatabase&, TjzRecordValues& r) {
    // The cursor is optional here, so its handle is turned into a server id through
    // OptionalCursorID, where a negative result stands for a handle that cannot be used. Returning
    // a code other than 0 from the build step makes Operate stop before anything is sent.
    const std::int32_t cursor_id = OptionalCursorID(cursor);
    if (cursor_id < 0) return kErrorInvalidHandle;
    // The descriptor goes out as the first kIndexDescriptorWireSize bytes of the struct in memory.
    // Its field order and packing are therefore part of the protocol; members may not be moved or
    // resized within that span.
    r.Set("cursor id", cursor_id)
        .SetText("table", table)
        .SetBytes("index descriptor", &index, kIndexDescriptorWireSize);
    return 0;
  });
}

// The unnamed byte parameter is accepted but not used.
std::int32_t TJZRemoteServerEngine::CreateTable(TjzHandle database, bool overwrite, std::string_view table,
                                                std::uint8_t, TjzDataDictionary& dictionary) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(d->client_->request_lock_);
  // Writing the dictionary to its stream can raise as well as the call itself, so both stand
  // inside Guarded and end as a result code.
  return Guarded([&] {
    TjzRecordValues request = Req(kMsgCreateTable);
    request.Set("database id", d->ServerID()).Set("overwrite", overwrite ? 1 : 0).SetText("table", table);
    request["dictionary"].bytes = DictionaryBytes(dictionary);
    return Call(*d->client_, kMsgCreateTable, d->Timeout(), request, nullptr);
  });
}

// No reply record is passed; success or failure is all that comes back.
std::int32_t TJZRemoteServerEngine::DeleteTable(TjzHandle database, std::string_view table) {
  return DatabaseTableCall(database, kMsgDeleteTable, table, nullptr);
}

std::int32_t TJZRemoteServerEngine::DropIndex(TjzHandle database, TjzHandle cursor, std::string_view table,
                                              std::string_view index_name, std::int32_t index_id) {
  // Index name and index id are both sent as given; nothing here checks that they agree or picks
  // one of them.
  return Operate<TJZProxyDatabase>(database, kMsgDropIndex, [&](TJZProxyDatabase&, TjzRecordValues& r) {
    const std::int32_t cursor_id = OptionalCursorID(cursor);
    if (cursor_id < 0) return kErrorInvalidHandle;
    r.Set("cursor id", cursor_id)
        .SetText("table", table)
        .SetText("index name", index_name)
        .Set("index id", index_id);
    return 0;
  });
}

// Follows AddIndex and DropIndex: an unusable cursor handle ends the operation before the request
// is sent.
std::int32_t TJZRemoteServerEngine::EmptyTable(TjzHandle database, TjzHandle cursor, std::string_view table) {
  return Operate<TJZProxyDatabase>(database, kMsgEmptyTable, [&](TJZProxyDatabase&, TjzRecordValues& r) {
    const std::int32_t cursor_id = OptionalCursorID(cursor);
    if (cursor_id < 0) return kErrorInvalidHandle;
    r.Set("cursor id", cursor_id).SetText("table", table);
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::CursorCall(TjzHandle cursor, std::int32_t msg_id,
                                               TjzRecordValues* reply) {
  const auto nothing = [](TJZProxyCursor&, TjzRecordValues&) {};
  // Without a reply record the read step is left out altogether, which selects the branch of
  // Operate that decodes no reply fields.
  if (reply == nullptr) return Operate<TJZProxyCursor>(cursor, msg_id, nothing);
  // The whole decoded record is moved out to the caller, replacing what was in it. On failure the
  // read step does not run and the caller's record stays as it was.
  return Operate<TJZProxyCursor>(cursor, msg_id, nothing,
                                 [&](TJZProxyCursor&, TjzRecordValues& got) { *reply = std::move(got); });
}

std::int32_t TJZRemoteServerEngine::CursorValue(TjzHandle cursor, std::int32_t msg_id, std::int32_t& value) {
  TjzRecordValues reply = Rep(msg_id);
  const std::int32_t code = CursorCall(cursor, msg_id, &reply);
  // The value is taken by position, not by name, so this serves any message whose answer is the
  // first field of its reply layout. A message with another field in front would silently yield
  // the wrong number.
  if (code == 0) value = reply.At(0).I();
  return code;
}

// Like GetTableRecordCount and GetTableValue1309, this supplies just a message id; the work is
// done in CursorValue and CursorCall.
std::int32_t TJZRemoteServerEngine::GetTableValue1308(TjzHandle cursor, std::int32_t& value) {
  return CursorValue(cursor, kMsgGetTableValue1308, value);
}

std::int32_t TJZRemoteServerEngine::GetTableDictionary(TjzHandle database, std::string_view table,
                                                       std::int32_t, TStream* stream) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  // A null stream is a mistake in the calling code, so it raises an assertion failure instead of
  // giving a result code.
  Assert(stream != nullptr, "GetTableDictionary needs a stream");
  std::lock_guard lock(d->client_->request_lock_);
  return Guarded([&] {
    // The answer is written from the start of the stream. Rewinding inside Guarded turns a stream
    // that cannot seek into a result code.
    stream->SetPosition(0);
    // No reply record is asked for, as the answer goes to the stream. The temporary from
    // ExtractBaseName lives to the end of this statement, so its view holds throughout the call.
    return Call(*d->client_, kMsgGetTableDictionary, d->Timeout(),
                Req(kMsgGetTableDictionary)
                    .Set("database id", d->ServerID())
                    .SetText("table", ExtractBaseName(table).View()),
                nullptr, stream);
  });
}

std::int32_t TJZRemoteServerEngine::GetTableRecordCount(TjzHandle cursor, std::int32_t& count) {
  return CursorValue(cursor, kMsgGetTableRecordCount, count);
}

std::int32_t TJZRemoteServerEngine::GetTableValue1309(TjzHandle cursor, std::int32_t& value) {
  return CursorValue(cursor, kMsgGetTableValue1309, value);
}

// Opens a cursor on the server and builds the local proxy from the reply. The unnamed byte is not
// used, and the cursor variable is written last, once the proxy is registered.
std::int32_t TJZRemoteServerEngine::OpenTableCursor(TjzHandle database, std::string_view table, std::uint8_t,
                                                    std::string_view index_name, std::int32_t index_id,
                                                    std::uint8_t open_mode, std::uint8_t share_mode,
                                                    std::int32_t timeout, TjzHandle& cursor,
                                                    TStream* stream) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  Assert(stream != nullptr, "OpenTableCursor needs a stream");
  std::lock_guard lock(d->client_->request_lock_);
  return Guarded([&] {
    auto c = std::make_shared<TJZProxyCursor>();
    c->client_ = d->client_;
    c->database_ = database;
    c->table_name_ = table;
    c->timeout_.store(timeout);
    c->dictionary_ = new TjzDataDictionary(4096);
    TjzRecordValues request = Req(kMsgOpenTableCursor);
    request.Set("database id", d->ServerID())
        .SetText("table", ExtractBaseName(table).View())
        .SetText("index name", index_name)
        .Set("index id", index_id)
        .Set("open mode", open_mode)
        .Set("share mode", share_mode)
        .Set("time-out", timeout);
    TjzRecordValues reply = Rep(kMsgOpenTableCursor);
    // Starts at -1 so that a call which fails before the server has answered does not look like a
    // server success. If code is an error and this is still -1, the method returns at once; if it
    // is 0, the server did open the cursor and the path goes on.
    std::int32_t server_code = -1;
    const std::int32_t code =
        Call(*d->client_, kMsgOpenTableCursor, timeout, request, &reply, stream, &server_code);
    // A reply whose dictionary does not decode still opened the cursor on the server.
    if (code != 0 && server_code != 0) return code;
    // Set before FinishCursorProxy, so the proxy already carries the server's id if a later step
    // fails.
    c->server_id_ = reply["cursor id"].I();
    return FinishCursorProxy(*c, [&] {
      // Reached with an error when the server opened the cursor but its reply could not be used.
      // The error is returned from in here, so that it passes through FinishCursorProxy, and no
      // handle is registered.
      if (code != 0) return code;
      // Must come first: the index name and the record length below are both read from this
      // dictionary.
      ReadDictionary(*c->dictionary_, reply["dictionary"].bytes);
      // The id comes from the reply, not from the caller's argument, so it is the index the server
      // reports.
      c->index_id_ = reply["index id"].I();
      c->index_name_ = c->dictionary_->GetIndexName(c->index_id_);  // 320 for an index it lacks
      c->record_length_ = c->dictionary_->PhysicalRecordLength();
      std::unique_lock write(registry_lock_);
      // As when opening a database, the client may have gone during the exchange, and a cursor
      // must not be registered for it.
      if (registry_.find(d->client_->Handle()) == registry_.end()) return kErrorConnectionLost;
      const TjzHandle h = Register(c);
      d->cursors_.push_back(h);
      cursor = h;
      return 0;
    });
  });
}

std::int32_t TJZRemoteServerEngine::PackTable(TjzHandle database, std::string_view table,
                                              std::int32_t& task_id) {
  // Checked here although DatabaseTableCall checks again: a bad handle leaves task_id untouched,
  // while any failure after this point leaves it at -1.
  if (Find<TJZProxyDatabase>(database) == nullptr) return kErrorInvalidHandle;
  task_id = -1;
  TjzRecordValues reply = Rep(kMsgPackTable);
  const std::int32_t code = DatabaseTableCall(database, kMsgPackTable, table, &reply);
  if (code == 0) task_id = reply["task id"].I();
  return code;
}

std::int32_t TJZRemoteServerEngine::ReindexTable(TjzHandle database, std::string_view table,
                                                 std::string_view index_name, std::int32_t index_id,
                                                 std::int32_t& task_id) {
  return Operate<TJZProxyDatabase>(
      database, kMsgReindexTable,
      [&](TJZProxyDatabase&, TjzRecordValues& r) {
        // The build step runs after the handle has been resolved and before the request is sent,
        // so task_id behaves as in PackTable: unchanged for a bad handle, -1 for later failures.
        task_id = -1;
        r.SetText("table", table).SetText("index name", index_name).Set("index id", index_id);
      },
      [&](TJZProxyDatabase&, TjzRecordValues& reply) { task_id = reply["task id"].I(); });
}

std::int32_t TJZRemoteServerEngine::RenameTable(TjzHandle database, std::string_view old_name,
                                                std::string_view new_name) {
  // Both names are sent as given, without the ExtractBaseName step used when opening a cursor.
  return Operate<TJZProxyDatabase>(database, kMsgRenameTable, [&](TJZProxyDatabase&, TjzRecordValues& r) {
    r.SetText("old name", old_name).SetText("new name", new_name);
  });
}

std::int32_t TJZRemoteServerEngine::RestructureTable(TjzHandle database, std::string_view table,
                                                     TjzDataDictionary& dictionary, const TStrings* field_map,
                                                     std::int32_t& task_id) {
  const auto d = Find<TJZProxyDatabase>(database);
  if (d == nullptr) return kErrorInvalidHandle;
  task_id = -1;
  TjzRecordValues request = Req(kMsgRestructureTable);
  request.Set("database id", d->ServerID()).SetText("table", table);
  // A null map is allowed and leaves the field without lines. The map is checked before the
  // request lock is taken, so a bad line costs no exchange.
  if (field_map != nullptr) {
    for (int i = 0; i < field_map->Count(); ++i) {
      std::string line = field_map->Strings(i);
      // An empty line would end the map on the wire; a longer one cannot be a short string.
      if (line.empty()) continue;
      // A short string keeps its length in one byte, so 255 characters pass and 256 are refused.
      // By then task_id is already -1.
      if (line.size() > 255) return kErrorInvalidParameter;
      request["field map"].lines.push_back(std::move(line));
    }
  }
  std::lock_guard lock(d->client_->request_lock_);
  return Guarded([&] {
    // Written inside Guarded for the same reason as in CreateTable.
    request["dictionary"].bytes = DictionaryBytes(dictionary);
    TjzRecordValues reply = Rep(kMsgRestructureTable);
    const std::int32_t code = Call(*d->client_, kMsgRestructureTable, d->Timeout(), request, &reply);
    if (code == 0) task_id = reply["task id"].I();
    return code;
  });
}

std::int32_t TJZRemoteServerEngine::SetTableValue1307(TjzHandle cursor, std::int32_t value) {
  return Operate<TJZProxyCursor>(cursor, kMsgSetTableValue1307,
                                 [&](TJZProxyCursor&, TjzRecordValues& r) { r.Set("value", value); });
}

std::int32_t TJZRemoteServerEngine::TableQuery1310(TjzHandle database, std::string_view table,
                                                   std::int32_t& value) {
  // The early look-up keeps value unchanged for a bad handle; after it, value is 0 unless the
  // query succeeds.
  if (Find<TJZProxyDatabase>(database) == nullptr) return kErrorInvalidHandle;
  value = 0;
  TjzRecordValues reply = Rep(kMsgTableQuery1310);
  // This query runs under the engine's own time-out, not the database's. The lower bound of 0
  // matters because DatabaseTableCall reads a negative override as none: an engine time-out of -1
  // becomes 0 and does not fall back to the database's value.
  const std::int32_t code =
      DatabaseTableCall(database, kMsgTableQuery1310, table, &reply, std::max(0, Timeout()));
  if (code == 0) value = reply["value"].I();
  return code;
}

std::int32_t TJZRemoteServerEngine::IsTableLocked(TjzHandle cursor, std::uint8_t lock_type, bool& locked) {
  // The cursor id is filled in by Operate; locked is written on success alone, so an error says
  // nothing about the lock.
  return Operate<TJZProxyCursor>(
      cursor, kMsgIsTableLocked, [&](TJZProxyCursor&, TjzRecordValues& r) { r.Set("lock type", lock_type); },
      [&](TJZProxyCursor&, TjzRecordValues& reply) { locked = reply["locked"].B(); });
}

std::int32_t TJZRemoteServerEngine::AcquireTableLock(TjzHandle cursor, std::uint8_t lock_type) {
  return Operate<TJZProxyCursor>(cursor, kMsgAcquireTableLock,
                                 [&](TJZProxyCursor&, TjzRecordValues& r) { r.Set("lock type", lock_type); });
}

std::int32_t TJZRemoteServerEngine::ReleaseTableLock(TjzHandle cursor, std::uint8_t lock_type) {
  return Operate<TJZProxyCursor>(cursor, kMsgReleaseTableLock, [&](TJZProxyCursor&, TjzRecordValues& r) {
    // The release message has one more field than the acquire message, sent as 0.
    r.Set("lock type", lock_type).Set("spare", 0);
  });
}
