/*
 * Turns engine messages into calls of the store engine and the results into replies.
 * AddEngineRoutines gives the message table a closure for each id that has a layout; the closure
 * decodes the request into named values, finds the link's client, checks the handles it names and
 * packs all this into a Call. The routine for that id then makes the engine call and answers with
 * an encoded record, raw bytes or a stream the engine filled. Writes that would wait may be set
 * aside and served again from the start, so a routine must not assume that it runs once per
 * request.
 */
#include "server/engmsg.h"

#include <cstring>
#include <memory>
#include <string>

#include "classlib/streams.h"
#include "engine/jzclrec.h"
#include "engine/jzdtmsgq.h"
#include "engine/jzlldict.h"
#include "engine/jzlllgcy.h"
#include "platform/bytes.h"
#include "server/srvengine.h"
#include "server/tablelayout.h"
#include "server/tablestore.h"

namespace jzserver {

namespace {

// What a routine works with: the engine, the link's client, the decoded request and the layout.
struct Call {
  // Call holds references, not copies: the request values and the layout have to outlive it. It is
  // built on the stack for one serving of one request and must not be kept beyond that.
  TjzStoreServerEngine& engine;
  TjzHandle client;
  // Field names given to the accessors below must match the request layout of the message being
  // served, since the values were decoded from that layout.
  TjzRecordValues& in;
  const TjzMessageLayout& layout;

  // Goes through I(), so a handle is read as a 32-bit number before the cast.
  TjzHandle Id(std::string_view field) const { return static_cast<TjzHandle>(in[field].I()); }
  std::int32_t I(std::string_view field) const { return in[field].I(); }
  bool B(std::string_view field) const { return in[field].B(); }
  // Keeps the low 8 bits of the number without a range check: 258 (0x102) arrives at the engine as
  // 2.
  std::uint8_t U8(std::string_view field) const { return static_cast<std::uint8_t>(in[field].num); }
  // Text and Bytes return references into the decoded request, so what they give, and pointers
  // taken from it with data(), hold as long as the Call's values do.
  const std::string& Text(std::string_view field) const { return in[field].text; }
  const TjzRecord& Bytes(std::string_view field) const { return in[field].bytes; }
};

using Routine = std::function<ServerReply(Call&)>;
// The routines by message id; each area of the engine adds its own.
using RoutineTable = std::map<std::int32_t, Routine>;

// An error reply carries the code and no data. The one way here to send data with an error is
// StreamReply with data_with_error set.
ServerReply Error(std::int32_t code) {
  ServerReply r;
  r.error_code = code;
  return r;
}

// The reply record of the message from values, when the code is 0.
ServerReply Reply(const Call& call, std::int32_t code,
                  const std::function<void(TjzRecordValues&)>& fill = {}) {
  // The fill function does not run on an error, so routines may pass it result variables that a
  // failed engine call left at their initial values.
  if (code != 0) return Error(code);
  ServerReply r;
  // A message whose layout has no reply fields succeeds with empty data, and a fill function given
  // for it is not called.
  if (call.layout.reply.empty()) return r;
  TjzRecordValues out(call.layout.reply);
  if (fill) fill(out);
  // A record that cannot be encoded turns a successful engine call into an error reply; r, with
  // whatever was encoded so far, is dropped. The engine's work is not undone by this.
  const std::int32_t rc = EncodeRecord(call.layout.reply, out, r.data);
  if (rc != 0) return Error(rc);
  return r;
}

// The bytes are copied into the reply, so callers may pass buffers that end with the routine. With
// size 0 the pointer is not touched and may be null.
ServerReply Raw(std::int32_t code, const void* data, std::size_t size) {
  ServerReply r;
  r.error_code = code;
  if (size > 0)
    r.data.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  return r;
}

// The stream comes by reference and is read here, after the caller's arguments are evaluated. That
// is why routines can write the engine call that fills the stream and the stream itself as
// arguments of the same call. On an error the stream's content is dropped unless data_with_error
// is set.
ServerReply StreamReply(std::int32_t code, TMemoryStream& stream, bool data_with_error = false) {
  if (code != 0 && !data_with_error) return Error(code);
  return Raw(code, stream.Memory(), static_cast<std::size_t>(stream.Size()));
}

// Fields named here have their handles checked against the requesting client before a routine
// runs. The names are compared exactly, so a layout field that holds a handle under a new name has
// to be added here or it goes to the engine unchecked. A list such as "cursor ids" is not covered;
// its routine checks the elements itself.
bool IsIdField(std::string_view name) {
  return name == "database id" || name == "cursor id" || name == "session id" || name == "statement id" ||
         name == "destination cursor id" || name == "source cursor id" || name == "first cursor id" ||
         name == "second cursor id";
}

// The sizes of the cursor's table, as the engine reports them. Routines compare the lengths a
// client states with these, because many engine calls take a bare pointer and no length.
struct Shape {
  int record_length = 0, key_length = 0, bookmark_size = 0;
};
// Fills the shape from the request's "cursor id". False means that the engine gave no shape, which
// the routines answer with kErrorInvalidHandle before they size a buffer from it.
bool ShapeOf(Call& c, Shape* s) {
  return c.engine.CursorShape(c.Id("cursor id"), &s->record_length, &s->key_length, &s->bookmark_size);
}

// Fetches of one record: a record length of 0 moves without data; any other must be the table's.
ServerReply Fetch(Call& c, std::int32_t (TjzStoreServerEngine::*op)(TjzHandle, std::uint8_t, void*)) {
  // The member pointer selects fetch, next or prior; the checks and the form of the reply are the
  // same for the three.
  Shape s;
  if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
  const std::int32_t length = c.I("record length");
  // For a table with 100-byte records, 0 and 100 pass and 99 is refused.
  if (length != 0 && length != s.record_length) return Error(kErrorInvalidParameter);
  // The buffer has the table's full record length even when the client wants no data, since the
  // engine is handed a place for the record in both cases.
  std::vector<std::uint8_t> record(static_cast<std::size_t>(s.record_length));
  const std::int32_t rc = (c.engine.*op)(c.Id("cursor id"), c.U8("lock type"), record.data());
  if (rc != 0) return Error(rc);
  // The cursor has moved and any lock asked for has been requested by now; only the record itself
  // is left out of the reply.
  if (length == 0) return ServerReply{};
  return Raw(0, record.data(), record.size());
}

// The server as a whole.
void ServerRoutines(RoutineTable& m) {
  m[kMsgGetServerDateTime] = [](Call& c) {
    TDateTime t = 0;
    const std::int32_t rc = c.engine.GetServerDateTime(t);
    return Reply(c, rc, [&](TjzRecordValues& o) { o["date time"].real = t; });
  };
  m[kMsgGetServerSystemTime] = [](Call& c) {
    SYSTEMTIME t{};
    const std::int32_t rc = c.engine.GetServerSystemTime(t);
    std::uint8_t b[16];
    // The words are written one by one in this order, the order of the SYSTEMTIME members, so word
    // i lands at offset 2 * i: wDayOfWeek (i = 2) at 4 and wMilliseconds (i = 7) at 14. The order
    // is part of the reply's format.
    const WORD w[8] = {t.wYear, t.wMonth,  t.wDayOfWeek, t.wDay,
                       t.wHour, t.wMinute, t.wSecond,    t.wMilliseconds};
    for (int i = 0; i < 8; ++i) jzbytes::PutU16(b + 2 * i, w[i]);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.SetBytes("system time", b, 16); });
  };
  m[kMsgGenerateGUID] = [](Call& c) {
    GUID g{};
    const std::int32_t rc = c.engine.GenerateGUID(g);
    // The 16 bytes are the GUID structure as it lies in memory, without conversion of its integer
    // members.
    return Reply(c, rc, [&](TjzRecordValues& o) { o.SetBytes("guid", &g, 16); });
  };
  m[kMsgGetServerID] = [](Call& c) {
    TjzServerID id{};
    const std::int32_t rc = c.engine.GetServerID(id);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.SetBytes("server id", id.data(), id.size()); });
  };
  m[kMsgIsServerReadOnly] = [](Call& c) {
    // This engine call returns the answer itself and no code, so the reply's code is a constant 0.
    const bool ro = c.engine.GetIsReadOnly();
    return Reply(c, 0, [&](TjzRecordValues& o) { o.Set("read only", ro); });
  };
  m[kMsgGetServerStatistics] = [](Call& c) {
    TjzServerStatistics st{};
    const std::int32_t rc = c.engine.GetServerStatistics(st);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.SetBytes("statistics", st.data(), st.size()); });
  };
  m[kMsgStatisticsQuery2818] = [](Call& c) {
    std::int32_t r = 0;
    // r is captured by reference and read when Reply runs the lambda, after the engine call has
    // set it. Capturing it by value could take the 0 from before the call, as the order in which
    // arguments are evaluated is not fixed.
    return Reply(c, c.engine.StatisticsQuery2818(c.I("value"), r),
                 [&](TjzRecordValues& o) { o.Set("result", r); });
  };
  m[kMsgStatisticsQuery2819] = [](Call& c) {
    TjzServerStatistics2819 st{};
    const std::int32_t rc = c.engine.StatisticsQuery2819(c.I("value 1"), c.I("value 2"), st);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.SetBytes("record", st.data(), st.size()); });
  };
}

// The client, its sessions, and the aliases.
void ClientRoutines(RoutineTable& m) {
  m[kMsgSetClientTimeout] = [](Call& c) {
    return Reply(c, c.engine.SetClientTimeout(c.client, c.I("time-out")));
  };
  m[kMsgListAliases] = [](Call& c) {
    TjzRecordList list;
    const std::int32_t rc = c.engine.ListAliases(list, c.client);
    TjzRecord all;
    // The engine's alias records are joined end to end with nothing added between them, so the
    // reply itself marks no borders or count. An empty list gives an empty field, not an error.
    for (const TjzRecord& r : list) all.insert(all.end(), r.begin(), r.end());
    return Reply(c, rc, [&](TjzRecordValues& o) { o.SetBytes("aliases", all.data(), all.size()); });
  };
  m[kMsgAddAlias] = [](Call& c) {
    return Reply(c, c.engine.AddAlias(c.Text("alias"), c.Text("path"), c.U8("flag"), c.client));
  };
  m[kMsgAliasRequest264] = [](Call& c) {
    return Reply(c, c.engine.AliasRequest264(c.Text("alias"), c.Text("path"), c.U8("flag"), c.client));
  };
  m[kMsgDeleteAlias] = [](Call& c) { return Reply(c, c.engine.DeleteAlias(c.Text("alias"), c.client)); };
  m[kMsgModifyAlias] = [](Call& c) {
    return Reply(c, c.engine.ModifyAlias(c.client, c.Text("alias"), c.Text("new alias"), c.Text("path"),
                                         c.U8("flag")));
  };
  m[kMsgGetAliasPath] = [](Call& c) {
    std::string path;
    // The path is a local string that the engine fills; SetText passes it to the reply record
    // before the routine ends.
    const std::int32_t rc = c.engine.GetAliasPath(c.Text("alias"), path, c.client);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.SetText("path", path); });
  };
  m[kMsgAddSession] = [](Call& c) {
    TjzHandle s = 0;
    const std::int32_t rc = c.engine.AddSession(c.client, c.I("time-out"), s);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("session id", s); });
  };
  m[kMsgRemoveSession] = [](Call& c) {
    // The session id has passed the ownership check in AddEngineRoutines, and the client goes
    // along as well so that the engine acts on the right client's session.
    return Reply(c, c.engine.RemoveSession(c.client, c.Id("session id")));
  };
  m[kMsgSetCurrentSession] = [](Call& c) {
    return Reply(c, c.engine.SetCurrentSession(c.client, c.Id("session id")));
  };
  m[kMsgSetSessionTimeout] = [](Call& c) {
    return Reply(c, c.engine.SetSessionTimeout(c.client, c.Id("session id"), c.I("time-out")));
  };
  m[kMsgSessionRequest517] = [](Call& c) { return Reply(c, c.engine.SessionRequest517(c.client)); };
}

// Databases.
void DatabaseRoutines(RoutineTable& m) {
  m[kMsgOpenDatabase] = [](Call& c) {
    TjzHandle db = 0;
    const std::int32_t rc = c.engine.OpenDatabase(c.client, c.Text("alias"), c.U8("open mode"),
                                                  c.U8("share mode"), c.I("time-out"), db);
    // The new handle is sent back when the code is 0; on an error the client gets the code alone
    // and never sees the initial 0.
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("database id", db); });
  };
  m[kMsgOpenDatabaseByPath] = [](Call& c) {
    TjzHandle db = 0;
    return Reply(c, c.engine.OpenDatabaseByPath(c.client, c.Text("path"), c.U8("open mode"),
                                                c.U8("share mode"), c.I("time-out"), db));
  };
  m[kMsgCloseDatabase] = [](Call& c) { return Reply(c, c.engine.CloseDatabase(c.Id("database id"))); };
  m[kMsgSetDatabaseTimeout] = [](Call& c) {
    return Reply(c, c.engine.SetDatabaseTimeout(c.Id("database id"), c.I("time-out")));
  };
  m[kMsgDatabaseQuery266] = [](Call& c) {
    std::int32_t v = 0;
    const std::int32_t rc = c.engine.DatabaseQuery266(c.Id("database id"), v);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("value", v); });
  };
  m[kMsgListTables] = [](Call& c) {
    TjzRecordList list;
    const std::int32_t rc = c.engine.ListTables(c.Id("database id"), c.Text("name mask"), list);
    TjzRecord all;
    // Joined like the alias list above: record after record, in the engine's order, without
    // separators.
    for (const TjzRecord& r : list) all.insert(all.end(), r.begin(), r.end());
    return Reply(c, rc, [&](TjzRecordValues& o) { o.SetBytes("tables", all.data(), all.size()); });
  };
  m[kMsgTableExists] = [](Call& c) {
    bool exists = false;
    const std::int32_t rc = c.engine.TableExists(c.Id("database id"), c.Text("table"), exists);
    // Whether the table exists travels as a field of its own, apart from the error code, so "no"
    // can be told from a call that failed.
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("exists", exists); });
  };
  m[kMsgTableQuery270] = [](Call& c) {
    std::uint8_t v = 0;
    const std::int32_t rc = c.engine.TableQuery270(c.Id("database id"), c.Text("table"), v);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("value", v); });
  };
}

// Tasks.
void TaskRoutines(RoutineTable& m) {
  m[kMsgReindexTable] = [](Call& c) {
    // The -1 is a placeholder until the engine gives the task its number; it is not sent when the
    // call fails. The client uses the number it receives to ask for the task's status.
    std::int32_t task = -1;
    const std::int32_t rc = c.engine.ReindexTable(c.Id("database id"), c.Text("table"), c.Text("index name"),
                                                  c.I("index id"), task);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("task id", task); });
  };
  m[kMsgPackTable] = [](Call& c) {
    std::int32_t task = -1;
    const std::int32_t rc = c.engine.PackTable(c.Id("database id"), c.Text("table"), task);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("task id", task); });
  };
  m[kMsgRestructureTable] = [](Call& c) {
    std::int32_t task = -1;
    const std::vector<std::string>& lines = c.in["field map"].lines;
    // An empty field map is passed as a null pointer, so the engine sees no difference between a
    // map without lines and none at all.
    const std::int32_t rc = c.engine.RestructureTableFromStream(
        c.Id("database id"), c.Text("table"), c.Bytes("dictionary"), lines.empty() ? nullptr : &lines, task);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("task id", task); });
  };
  m[kMsgGetTaskStatus] = [](Call& c) {
    bool found = false;
    TjzTaskStatus status{};
    // "task id" is not among the names IsIdField knows, so nothing has checked it yet; the client
    // is passed along with it for the engine to judge.
    const std::int32_t rc = c.engine.GetTaskStatus(c.I("task id"), c.client, found, status);
    return Reply(c, rc, [&](TjzRecordValues& o) {
      // The status array is split in the reply: bytes 0 to 27 go out as a block and byte 28 as the
      // separate field "complete". The array must therefore have at least 29 bytes. An unknown
      // task is reported through "found" when the code is 0.
      o.SetBytes("status", status.data(), 28);
      o.Set("complete", status[28]);
      o.Set("found", found);
    });
  };
}

// Transactions.
void TransactionRoutines(RoutineTable& m) {
  m[kMsgStartTransaction] = [](Call& c) {
    return Reply(c, c.engine.StartTransaction(c.Id("database id"), c.B("fail-safe")));
  };
  m[kMsgCommitTransaction] = [](Call& c) {
    const TjzHandle db = c.Id("database id");
    // One message serves both ends of a transaction: a true flag commits, a false one rolls back.
    return Reply(c, c.B("commit") ? c.engine.CommitTransaction(db) : c.engine.RollbackTransaction(db));
  };
  m[kMsgStartTransactionWith] = [](Call& c) {
    std::vector<TjzHandle> cursors;
    for (std::int32_t id : c.in["cursor ids"].ints) {
      // The general ownership check reads single fields, so the list is checked here. One cursor
      // of another client refuses the whole request before the transaction is started. Unlike in a
      // single id field, a 0 in the list gets no exemption and has to pass Owns too.
      if (!c.engine.Owns(c.client, id)) return Error(kErrorInvalidHandle);
      cursors.push_back(id);
    }
    return Reply(c, c.engine.StartTransactionWith(c.Id("database id"), c.B("fail-safe"), cursors));
  };
}

// Tables.
void TableRoutines(RoutineTable& m) {
  m[kMsgOpenTableCursor] = [](Call& c) {
    TMemoryStream reply;
    TjzHandle cursor = 0;
    // The engine writes the reply into the stream itself, so its form is set by the engine call
    // and not by the message's reply layout. The local cursor variable is not used for the answer.
    const std::int32_t rc = c.engine.OpenTableCursor(c.Id("database id"), c.Text("table"), 0,
                                                     c.Text("index name"), c.I("index id"), c.U8("open mode"),
                                                     c.U8("share mode"), c.I("time-out"), cursor, &reply);
    return StreamReply(rc, reply);
  };
  m[kMsgAcquireTableLock] = [](Call& c) {
    return Reply(c, c.engine.AcquireTableLock(c.Id("cursor id"), c.U8("lock type")));
  };
  m[kMsgReleaseTableLock] = [](Call& c) {
    return Reply(c, c.engine.ReleaseTableLock(c.Id("cursor id"), c.U8("lock type")));
  };
  m[kMsgIsTableLocked] = [](Call& c) {
    bool locked = false;
    const std::int32_t rc = c.engine.IsTableLocked(c.Id("cursor id"), c.U8("lock type"), locked);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("locked", locked); });
  };
  m[kMsgGetTableDictionary] = [](Call& c) {
    TMemoryStream reply;
    const std::int32_t rc = c.engine.GetTableDictionary(c.Id("database id"), c.Text("table"), 0, &reply);
    return StreamReply(rc, reply);
  };
  m[kMsgCreateTable] = [](Call& c) {
    return Reply(c, c.engine.CreateTableFromStream(c.Id("database id"), c.B("overwrite"), c.Text("table"),
                                                   c.Bytes("dictionary")));
  };
  m[kMsgDeleteTable] = [](Call& c) {
    return Reply(c, c.engine.DeleteTable(c.Id("database id"), c.Text("table")));
  };
  m[kMsgRenameTable] = [](Call& c) {
    return Reply(c, c.engine.RenameTable(c.Id("database id"), c.Text("old name"), c.Text("new name")));
  };
  m[kMsgGetTableRecordCount] = [](Call& c) {
    std::int32_t n = 0;
    const std::int32_t rc = c.engine.GetTableRecordCount(c.Id("cursor id"), n);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("count", n); });
  };
  m[kMsgEmptyTable] = [](Call& c) {
    // The general check lets an id of 0 pass as "none named", so the engine can receive the table
    // by cursor, by name or by both and has to sort that out itself.
    return Reply(c, c.engine.EmptyTable(c.Id("database id"), c.Id("cursor id"), c.Text("table")));
  };
  m[kMsgAddIndex] = [](Call& c) {
    IndexDescriptor index;
    // The descriptor is copied byte for byte, so the leading kIndexDescriptorWireSize bytes of
    // IndexDescriptor must keep the wire layout, and the decoded field must hold at least that
    // many bytes. Reordering the structure's members would change the meaning of requests.
    std::memcpy(static_cast<void*>(&index), c.Bytes("index descriptor").data(), kIndexDescriptorWireSize);
    return Reply(c, c.engine.AddIndex(c.Id("database id"), c.Id("cursor id"), c.Text("table"), index));
  };
  m[kMsgDropIndex] = [](Call& c) {
    return Reply(c, c.engine.DropIndex(c.Id("database id"), c.Id("cursor id"), c.Text("table"),
                                       c.Text("index name"), c.I("index id")));
  };
  m[kMsgSetTableValue1307] = [](Call& c) {
    return Reply(c, c.engine.SetTableValue1307(c.Id("cursor id"), c.I("value")));
  };
  m[kMsgGetTableValue1308] = [](Call& c) {
    std::int32_t v = 0;
    const std::int32_t rc = c.engine.GetTableValue1308(c.Id("cursor id"), v);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("value", v); });
  };
  m[kMsgGetTableValue1309] = [](Call& c) {
    std::int32_t v = 0;
    const std::int32_t rc = c.engine.GetTableValue1309(c.Id("cursor id"), v);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("value", v); });
  };
  m[kMsgTableQuery1310] = [](Call& c) {
    std::int32_t v = 0;
    const std::int32_t rc = c.engine.TableQuery1310(c.Id("database id"), c.Text("table"), v);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("value", v); });
  };
}

// Cursors.
void CursorRoutines(RoutineTable& m) {
  m[kMsgSetToBegin] = [](Call& c) { return Reply(c, c.engine.SetToBegin(c.Id("cursor id"))); };
  m[kMsgSetToEnd] = [](Call& c) { return Reply(c, c.engine.SetToEnd(c.Id("cursor id"))); };
  m[kMsgCloseServerCursor] = [](Call& c) { return Reply(c, c.engine.CloseServerCursor(c.Id("cursor id"))); };
  m[kMsgGetCursorBookmark] = [](Call& c) {
    Shape s;
    if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
    // The client must know the exact size: the engine writes a bookmark of the table's size and is
    // not told how large the buffer is.
    if (c.I("bookmark size") != s.bookmark_size) return Error(kErrorInvalidParameter);
    std::vector<std::uint8_t> mark(static_cast<std::size_t>(s.bookmark_size));
    const std::int32_t rc = c.engine.GetCursorBookmark(c.Id("cursor id"), mark.data());
    return rc != 0 ? Error(rc) : Raw(0, mark.data(), mark.size());
  };
  m[kMsgSetToBookmark] = [](Call& c) {
    Shape s;
    if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
    // The engine reads the bookmark through a bare pointer, so a stated size other than the
    // table's is refused before the call.
    if (c.I("bookmark size") != s.bookmark_size) return Error(kErrorInvalidParameter);
    return Reply(c, c.engine.SetToBookmark(c.Id("cursor id"), c.Bytes("bookmark").data()));
  };
  m[kMsgSetToKey] = [](Call& c) {
    return Reply(c, c.engine.SetToKey(c.Id("cursor id"), c.U8("search action"), c.B("direct key"),
                                      c.I("field count"), c.I("partial length"), c.Bytes("key").data()));
  };
  m[kMsgSwitchToIndex] = [](Call& c) {
    return Reply(c, c.engine.SwitchToIndex(c.Id("cursor id"), c.Text("index name"), c.I("index id"),
                                           c.B("position on record")));
  };
  m[kMsgSetCursorRange] = [](Call& c) {
    Shape s;
    if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
    const bool direct = c.B("direct key");
    // A direct key is an image of the index key; otherwise the key values come inside a whole
    // record image. The expected size follows from that choice.
    const std::int32_t size = direct ? s.key_length : s.record_length;
    const std::int32_t start = c.I("start key length"), end = c.I("end key length");
    // Each end may be left open with a length of 0, which becomes a null pointer below. With a key
    // length of 12 and a record length of 100, a direct range may have start 12 and end 0, while a
    // start of 100 is refused; without direct keys 100 is the accepted length and 12 is refused.
    if ((start != 0 && start != size) || (end != 0 && end != size)) return Error(kErrorInvalidParameter);
    return Reply(
        c, c.engine.SetCursorRange(c.Id("cursor id"), direct, c.I("start field count"),
                                   c.I("start partial length"), start ? c.Bytes("start key").data() : nullptr,
                                   c.B("start inclusive"), c.I("end field count"), c.I("end partial length"),
                                   end ? c.Bytes("end key").data() : nullptr, c.B("end inclusive")));
  };
  m[kMsgResetCursorRange] = [](Call& c) { return Reply(c, c.engine.ResetCursorRange(c.Id("cursor id"))); };
  m[kMsgCompareCursorBookmarks] = [](Call& c) {
    Shape s;
    if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
    // One stated size covers both bookmarks. The outcome goes back in "comparison", separate from
    // the error code.
    if (c.I("bookmark size") != s.bookmark_size) return Error(kErrorInvalidParameter);
    std::int32_t cmp = 0;
    const std::int32_t rc = c.engine.CompareCursorBookmarks(c.Id("cursor id"), c.Bytes("bookmark 1").data(),
                                                            c.Bytes("bookmark 2").data(), cmp);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("comparison", cmp); });
  };
  m[kMsgCloneServerCursor] = [](Call& c) {
    TjzHandle clone = 0;
    const std::int32_t rc = c.engine.CloneServerCursor(c.Id("cursor id"), c.U8("open mode"), clone);
    // The clone's own id is returned under the same field name, "cursor id", that names the source
    // cursor in the request.
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("cursor id", clone); });
  };
  m[kMsgSetToCursor] = [](Call& c) {
    return Reply(c, c.engine.SetToCursor(c.Id("destination cursor id"), c.Id("source cursor id")));
  };
  // Setting and overriding a filter differ in the engine call alone, so both messages share this
  // check of the block.
  auto filter = [](Call& c, bool override_filter) {
    const TjzRecord& block = c.Bytes("block");
    // The block's own length must be what came.
    if (block.size() < 10 || jzbytes::GetU16(block.data() + 2) != block.size())
      return Error(kErrorBadFilterHandle);
    // The engine gets the block without a separate length and can rely on the one inside it, which
    // was compared above: a 40-byte block must hold 40 in the 16-bit number at offset 2. The test
    // for 10 bytes comes first so that the number is there to be read.
    const std::int32_t rc =
        override_filter
            ? c.engine.OverrideCursorFilter(c.Id("cursor id"), block.data(), c.I("filter time-out"))
            : c.engine.SetCursorFilter(c.Id("cursor id"), block.data(), c.I("filter time-out"));
    return Reply(c, rc);
  };
  m[kMsgSetCursorFilter] = [filter](Call& c) { return filter(c, false); };
  m[kMsgOverrideCursorFilter] = [filter](Call& c) { return filter(c, true); };
  m[kMsgRestoreCursorFilter] = [](Call& c) {
    return Reply(c, c.engine.RestoreCursorFilter(c.Id("cursor id")));
  };
  m[kMsgSetCursorTimeout] = [](Call& c) {
    return Reply(c, c.engine.SetCursorTimeout(c.Id("cursor id"), c.I("time-out")));
  };
  m[kMsgCursorPairRequest1808] = [](Call& c) {
    return Reply(
        c, c.engine.CursorPairRequest1808(c.Id("first cursor id"), c.Id("second cursor id"), c.U8("flag")));
  };
  m[kMsgCursorRequest1809] = [](Call& c) { return Reply(c, c.engine.CursorRequest1809(c.Id("cursor id"))); };
}

// Records.
void RecordRoutines(RoutineTable& m) {
  using E = TjzStoreServerEngine;
  // The three fetches differ in the engine method alone and take its address; Fetch does the
  // length checks and builds the reply.
  m[kMsgFetchRecord] = [](Call& c) { return Fetch(c, &E::FetchRecord); };
  m[kMsgFetchNextRecord] = [](Call& c) { return Fetch(c, &E::FetchNextRecord); };
  m[kMsgFetchPriorRecord] = [](Call& c) { return Fetch(c, &E::FetchPriorRecord); };
  m[kMsgReleaseRecordLock] = [](Call& c) {
    return Reply(c, c.engine.ReleaseRecordLock(c.Id("cursor id"), c.B("all locks")));
  };
  m[kMsgDeleteCursorRecord] = [](Call& c) {
    Shape s;
    if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
    const std::int32_t length = c.I("record length");
    if (length != 0 && length != s.record_length) return Error(kErrorInvalidParameter);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(s.record_length));
    // The engine hands back the record it deletes, so it needs a full-size buffer even if the
    // client asked for no data. The length was checked before this call, because a refusal after
    // it would come too late to keep the record.
    const std::int32_t rc = c.engine.DeleteCursorRecord(c.Id("cursor id"), record.data());
    if (rc != 0) return Error(rc);
    return length == 0 ? ServerReply{} : Raw(0, record.data(), record.size());
  };
  m[kMsgInsertCursorRecord] = [](Call& c) {
    Shape s;
    if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
    // A length of 0 is no way out here as it is for fetches: the engine reads a whole record from
    // the pointer it is given.
    if (c.I("record length") != s.record_length) return Error(kErrorInvalidParameter);
    return Reply(c,
                 c.engine.InsertCursorRecord(c.Id("cursor id"), c.U8("lock type"), c.Bytes("record").data()));
  };
  m[kMsgModifyCursorRecord] = [](Call& c) {
    Shape s;
    if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
    if (c.I("record length") != s.record_length) return Error(kErrorInvalidParameter);
    return Reply(
        c, c.engine.ModifyCursorRecord(c.Id("cursor id"), c.Bytes("record").data(), c.B("release lock")));
  };
  m[kMsgRecordRequest2055] = [](Call& c) {
    return Reply(c, c.engine.RecordRequest2055(c.Id("cursor id"), nullptr, nullptr));
  };
  m[kMsgFetchRecordForKey] = [](Call& c) {
    Shape s;
    if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
    const bool direct = c.B("direct key");
    const std::int32_t length = c.I("record length");
    if (length != 0 && length != s.record_length) return Error(kErrorInvalidParameter);
    // The key must have exactly the size of its kind: the index key's length when direct, a whole
    // record image otherwise. The "record length" above is judged apart from it and may be 0 to
    // find the record without receiving it.
    if (c.I("key length") != (direct ? s.key_length : s.record_length)) return Error(kErrorInvalidParameter);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(s.record_length));
    const std::int32_t rc =
        c.engine.FetchRecordForKey(c.Id("cursor id"), direct, c.I("field count"), c.I("partial length"),
                                   c.Bytes("key").data(), record.data(), true);
    if (rc != 0) return Error(rc);
    return length == 0 ? ServerReply{} : Raw(0, record.data(), record.size());
  };
  m[kMsgFetchRecordBatch] = [](Call& c) {
    Shape s;
    if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
    const std::int32_t length = c.I("record length");
    std::int32_t wanted = c.I("requested count");
    // The stated length has to be the table's own, because it sets the distance between records in
    // the buffer. A negative count is refused before it can become a huge unsigned size below.
    if (length != s.record_length || wanted < 0) return Error(kErrorInvalidParameter);
    // A reply holds at most what a message can carry.
    wanted = std::min<std::int32_t>(wanted, (kMaxMessageDataLen - 8) / std::max(1, length));
    std::vector<std::uint8_t> records(static_cast<std::size_t>(wanted) * static_cast<std::size_t>(length));
    std::int32_t got = 0, error = 0;
    // Two codes come back: rc is the failure of the call as a whole and drops the records, while
    // error goes to the client beside the records that were read. When no record is wanted the
    // engine gets a null pointer.
    const std::int32_t rc = c.engine.FetchRecordBatch(c.Id("cursor id"), wanted, length, got,
                                                      records.empty() ? nullptr : records.data(), error);
    if (rc != 0) return Error(rc);
    // The buffer was sized for the wanted count; cutting it to the count received keeps unused
    // zero bytes out of the reply. The engine must not report more than was asked for, or this
    // would add empty records.
    records.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(length));
    return Reply(c, 0, [&](TjzRecordValues& o) {
      o.Set("count", got);
      o.Set("error", error);
      o.SetBytes("records", records.data(), records.size());
    });
  };
  m[kMsgInsertCursorRecordBatch] = [](Call& c) {
    Shape s;
    if (!ShapeOf(c, &s)) return Error(kErrorInvalidHandle);
    const std::int32_t length = c.I("record length"), count = c.I("count");
    if (length != s.record_length || count < 0) return Error(kErrorInvalidParameter);
    // One result code per record, in the order of the request. The codes are sent when the call as
    // a whole returns 0; otherwise the client gets rc alone.
    std::vector<std::int32_t> codes(static_cast<std::size_t>(count));
    const std::int32_t rc = c.engine.InsertCursorRecordBatch(c.Id("cursor id"), count, length,
                                                             c.Bytes("records").data(), codes.data());
    return Reply(c, rc, [&](TjzRecordValues& o) { o["codes"].ints = codes; });
  };
  m[kMsgRecordBatchRequest2061] = [](Call& c) {
    return Reply(c, c.engine.RecordBatchRequest2061(c.Id("cursor id"), 0, 0, nullptr, nullptr));
  };
  m[kMsgIsRecordLocked] = [](Call& c) {
    bool locked = false;
    const std::int32_t rc = c.engine.IsRecordLocked(c.Id("cursor id"), c.U8("lock type"), locked);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("locked", locked); });
  };
}

// BLOBs.
void BlobRoutines(RoutineTable& m) {
  // Reads the number directly and not through I(), whose 32-bit result could cut off a larger BLOB
  // number. CreateBLOB widens to 64 bits on the way out for the same reason.
  auto blob = [](const Call& c) { return static_cast<TjzBLOBNumber>(c.in["blob"].num); };
  m[kMsgCreateBLOB] = [](Call& c) {
    TjzBLOBNumber b = 0;
    const std::int32_t rc = c.engine.CreateBLOB(c.Id("cursor id"), b);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("blob", static_cast<std::int64_t>(b)); });
  };
  m[kMsgDeleteBLOB] = [blob](Call& c) { return Reply(c, c.engine.DeleteBLOB(c.Id("cursor id"), blob(c))); };
  m[kMsgReadBLOB] = [blob](Call& c) {
    const std::int32_t length = c.I("length");
    // The length comes from the client and sizes the buffer below, so it is bounded first. The 4
    // bytes held back leave room for the "bytes read" number in front of the data.
    if (length < 0 || length > kMaxMessageDataLen - 4) return Error(kErrorInvalidParameter);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    std::int32_t read = 0;
    const std::int32_t rc =
        c.engine.ReadBLOB(c.Id("cursor id"), blob(c), c.I("offset"), length, bytes.data(), read);
    return Reply(c, rc, [&](TjzRecordValues& o) {
      o.Set("bytes read", read);
      // A read may give fewer bytes than asked for, and that many are sent: 100 asked and 30 read
      // gives 30 bytes, not 100 with a tail of zeros.
      o.SetBytes("bytes", bytes.data(), static_cast<std::size_t>(read));
    });
  };
  m[kMsgGetBLOBLength] = [blob](Call& c) {
    std::int32_t length = 0;
    const std::int32_t rc = c.engine.GetBLOBLength(c.Id("cursor id"), blob(c), length);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("length", length); });
  };
  m[kMsgTruncateBLOB] = [blob](Call& c) {
    return Reply(c, c.engine.TruncateBLOB(c.Id("cursor id"), blob(c), c.I("length")));
  };
  m[kMsgWriteBLOB] = [blob](Call& c) {
    return Reply(c, c.engine.WriteBLOB(c.Id("cursor id"), blob(c), c.I("offset"), c.I("length"),
                                       c.Bytes("data").data()));
  };
  m[kMsgAddFileBLOB] = [](Call& c) {
    TjzBLOBNumber b = 0;
    return Reply(c, c.engine.AddFileBLOB(c.Id("cursor id"), c.Text("file name"), b));
  };
  m[kMsgFreeBLOB] = [blob](Call& c) {
    return Reply(c, c.engine.FreeBLOB(c.Id("cursor id"), blob(c), c.B("read only")));
  };
  m[kMsgCursorStreamQuery1545] = [](Call& c) {
    TMemoryStream out;
    // The stream is sent when the code is 0; after an error its content is dropped, unlike with
    // the SQL calls below.
    return StreamReply(c.engine.CursorStreamQuery1545(c.Id("cursor id"), c.U8("flag"), &out), out);
  };
  m[kMsgListBLOBSegments] = [blob](Call& c) {
    TMemoryStream out;
    return StreamReply(c.engine.ListBLOBSegments(c.Id("cursor id"), blob(c), &out), out);
  };
}

// SQL statements: their error text travels with the error.
void SqlRoutines(RoutineTable& m) {
  m[kMsgAllocSQLStatement] = [](Call& c) {
    TjzHandle st = 0;
    const std::int32_t rc = c.engine.AllocSQLStatement(0, c.Id("database id"), c.I("time-out"), st);
    return Reply(c, rc, [&](TjzRecordValues& o) { o.Set("statement id", st); });
  };
  m[kMsgExecSQL] = [](Call& c) {
    TMemoryStream out;
    TjzHandle cursor = 0;
    // The final true keeps what the engine wrote to the stream when the statement fails; without
    // it the client would get the bare code and lose the error text. PrepareSQL and SetSQLParams
    // depend on it in the same way.
    return StreamReply(c.engine.ExecSQL(c.Id("statement id"), c.U8("open mode"), cursor, &out), out, true);
  };
  m[kMsgExecSQLDirect] = [](Call& c) {
    TMemoryStream out;
    TjzHandle cursor = 0;
    // This form needs no statement id: it names the database and brings its SQL text and time-out
    // in the one request.
    return StreamReply(c.engine.ExecSQLDirect(0, c.Id("database id"), c.Text("sql"), c.I("time-out"),
                                              c.U8("open mode"), cursor, &out),
                       out, true);
  };
  m[kMsgFreeSQLStatement] = [](Call& c) { return Reply(c, c.engine.FreeSQLStatement(c.Id("statement id"))); };
  m[kMsgPrepareSQL] = [](Call& c) {
    TMemoryStream out;
    return StreamReply(c.engine.PrepareSQL(c.Id("statement id"), c.Text("sql"), &out), out, true);
  };
  m[kMsgSetSQLParams] = [](Call& c) {
    TMemoryStream out;
    const TjzRecord& d = c.Bytes("descriptors");
    const TjzRecord& data = c.Bytes("data");
    // The size of the parameter data is taken from the bytes that arrived, not from a number
    // stated by the client.
    return StreamReply(c.engine.SetSQLParams(c.Id("statement id"), c.I("count"), d.data(), data.data(),
                                             static_cast<std::int32_t>(data.size()), &out),
                       out, true);
  };
}

// Collects the areas into one table. Entries are assigned by id, so if two areas used the same id
// the later call would silently replace the earlier routine. A new area takes effect once it is
// called here.
RoutineTable Routines() {
  RoutineTable m;
  ServerRoutines(m);
  ClientRoutines(m);
  DatabaseRoutines(m);
  TaskRoutines(m);
  TransactionRoutines(m);
  TableRoutines(m);
  CursorRoutines(m);
  RecordRoutines(m);
  BlobRoutines(m);
  SqlRoutines(m);
  return m;
}

// Runs the routine with the request's turn at the write side of its file, when its thread can set
// it aside (a thread of the server's pool serving its link's strand): a write of it that would wait
// for another connection's is refused instead, and the request is set aside on the file's queue, to
// be served again when its turn comes, so that no number of waiting writes holds the pool's threads
// (see WriteTurn). Elsewhere (the transport's own thread, the engine in-process) writes wait in
// place.
ServerReply ServeTakingTurns(const Routine& routine, Call& call) {
  // A request served again brings back the turn that was handed to DeferCurrent below, which keeps
  // its place in the file's queue. The static cast has no check, so the state stored with a
  // deferred request of these routines must be a WriteTurn.
  std::shared_ptr<WriteTurn> turn = std::static_pointer_cast<WriteTurn>(TjzLegacyTransport::ResumedState());
  // A first serving has no turn yet and gets one if the thread can set the request aside. Without
  // a turn the routine runs plainly and its writes wait in place.
  if (!turn && TjzLegacyTransport::CanDeferCurrent()) turn = std::make_shared<WriteTurn>();
  if (!turn) return routine(call);
  // The turn outlives an attempt, so its marks from the last one are cleared; a leftover set_aside
  // would make a finished request look refused and run it a second time.
  turn->set_aside = false;
  turn->wrote = false;
  ServerReply reply;
  {
    // The inner block ends the scope as soon as the routine returns, before the turn is ended or
    // handed on, so later work on this thread does not run under this request's turn.
    const WriteTurnScope scope(turn.get());
    reply = routine(call);
  }
  if (!turn->set_aside) {
    // The request ran to its end, successfully or not, and gives up its turn so that the next in
    // the queue can go on. A turn without a catalog has nothing to end.
    if (turn->catalog) turn->catalog->EndTurn(*turn);
    return reply;
  }
  // Refused with nothing changed: its reply (the refusal) is dropped and it is served again.
  const std::shared_ptr<StoreCatalog> catalog = turn->catalog;
  // The keeper has to run before the request is deferred, since a deferred request that nobody
  // resumes would never be answered. If it cannot start, the refusal itself goes to the client as
  // the reply.
  if (!catalog->StartTurnKeeper()) return reply;
  // Hands over the turn together with the request, for ResumedState to return at the next serving.
  // If the request cannot be deferred, the client gets the refusal here too.
  std::shared_ptr<TjzDeferredRequest> deferred = TjzLegacyTransport::DeferCurrent(turn);
  if (!deferred) return reply;
  // The callback holds the deferred request by shared pointer and so keeps it alive while it
  // waits. Once this call is made the request may be resumed at any time, so the turn and the call
  // must not be used after it.
  catalog->SetAside(*turn, [deferred] { return deferred->Resume(); });
  ServerReply aside;
  // Marks the reply as no answer yet; the real one comes from the later serving.
  aside.set_aside = true;
  return aside;
}

}  // namespace

// The closures keep a reference to the engine, so the engine must outlive the message table they
// are added to.
void AddEngineRoutines(TjzMessageTablePlugin& table, TjzStoreServerEngine& engine) {
  for (auto& [id, routine] : Routines()) {
    const TjzMessageLayout* layout = FindMessageLayout(id);
    // An id without a layout cannot be decoded and is left out of the table, so a new routine is
    // not reachable until its message has a layout.
    if (layout == nullptr) continue;
    // The routine is copied into the closure because the table from Routines() is a temporary that
    // ends with the loop. The layout is kept as a pointer and must stay valid as long as the
    // message table serves.
    table.AddRoutine(id, [&engine, layout, routine = routine](const QueuedMessage& message) {
      const std::uint8_t* data = message.Block();
      std::int32_t length = message.DataLen;
      // A message carries its data either as a block or as a stream; when there is a stream it
      // wins, and its size replaces DataLen.
      if (TMemoryStream* stream = message.Stream()) {
        data = static_cast<const std::uint8_t*>(stream->Memory());
        length = static_cast<std::int32_t>(stream->Size());
      }
      // Without data the length is forced to 0, whatever DataLen says, so the decoder does not
      // read through a null pointer.
      if (data == nullptr) length = 0;
      TjzRecordValues in(layout->request);
      const std::int32_t decoded = DecodeRecord(layout->request, data, length, in, true);
      // A dictionary in a request that it refuses gives its own code.
      if (decoded != 0) return Error(decoded == kErrorNotApplicable ? kErrorBadRequestRecord : decoded);
      const TjzHandle client = engine.ClientOfLink(message.ClientID, "");
      // Every id a request names must be one of its own link's.
      for (int i = 0; i < in.Count(); ++i) {
        // Value i belongs to field i of the layout, so the name decides whether its number is a
        // handle. A 0 counts as no id and is left to the engine; any other number must belong to
        // this client, or the request ends before its routine runs.
        const TjzFieldDesc& f = layout->request[static_cast<std::size_t>(i)];
        if (IsIdField(f.name) && in.At(i).num != 0 &&
            !engine.Owns(client, static_cast<TjzHandle>(in.At(i).num)))
          return Error(kErrorInvalidHandle);
      }
      // A request that was set aside comes through this whole closure again, so its values are
      // decoded and its ids checked anew; a handle closed in the meantime is noticed here.
      Call call{engine, client, in, *layout};
      return ServeTakingTurns(routine, call);
    });
  }
}

}  // namespace jzserver
