/*
 * Describes the client and server message records as tables of fields, and turns field values into
 * bytes and back by walking those tables. A layout, found by message id, has one field list for
 * the request and one for the reply; EncodeRecord and DecodeRecord take such a list with a
 * TjzRecordValues whose values match it by position. Fields lie end to end without padding. The
 * codec goes by their order and kind and never reads the stated offsets, so CheckMessageLayouts is
 * what shows that offsets, sort order and length references agree with the tables.
 */
#include "engine/jzclrec.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "classlib/filer.h"
#include "classlib/streams.h"
#include "classlib/sysutils.h"
#include "engine/jzllexcp.h"
#include "engine/jzlldict.h"
#include "platform/bytes.h"

namespace {

using K = TjzFieldKind;

// These short helpers build one field descriptor each. The offset counts from the start of the
// record; -1 marks a field that follows one of varying length, whose place is known only once a
// particular record is read.
constexpr TjzFieldDesc I(const char* name, std::int32_t offset) {
  return {name, offset, K::I32, 4};
}
constexpr TjzFieldDesc W(const char* name, std::int32_t offset) {
  return {name, offset, K::U16, 2};
}
constexpr TjzFieldDesc B(const char* name, std::int32_t offset) {
  return {name, offset, K::U8, 1};
}
// Goes out as 1 or 0 and comes in as 1 for any non-zero byte, whereas a B field keeps the byte's
// value.
constexpr TjzFieldDesc Bo(const char* name, std::int32_t offset) {
  return {name, offset, K::Bool, 1};
}
constexpr TjzFieldDesc Q(const char* name, std::int32_t offset) {
  return {name, offset, K::U64, 8};
}
constexpr TjzFieldDesc D(const char* name, std::int32_t offset) {
  return {name, offset, K::F64, 8};
}
// n is the whole field with its length byte: S("table", 4, 32) covers bytes 4 to 35 and holds at
// most 31 characters.
constexpr TjzFieldDesc S(const char* name, std::int32_t offset, std::int32_t n) {
  return {name, offset, K::Str, n};
}
// Raw bytes of exactly n; the encoder refuses a value of any other size rather than pad or cut it.
constexpr TjzFieldDesc X(const char* name, std::int32_t offset, std::int32_t n) {
  return {name, offset, K::Fixed, n};
}
// Bytes of the length in field ref (times field ref2, or times width).
constexpr TjzFieldDesc V(const char* name, std::int32_t offset, std::int8_t ref, std::int8_t ref2 = -1,
                         std::int32_t width = 1) {
  // ref and ref2 are positions in the same field list, not byte offsets, so putting a field in
  // front of them means renumbering them. With ref2 at -1 the length is the value of ref times
  // width; with ref2 given, width plays no part.
  return {name, offset, K::Sized, width, ref, ref2};
}
// Takes what is left of the record, so no field can follow. element is the size of one repeated
// item, and the encoder wants a whole number of them; 1 lets any length through.
constexpr TjzFieldDesc R(const char* name, std::int32_t offset, std::int32_t element = 1) {
  return {name, offset, K::Rest, element};
}
// Integers of 4 bytes up to the end of the record with no count in front: 12 bytes left mean three
// of them.
constexpr TjzFieldDesc IA(const char* name, std::int32_t offset) {
  return {name, offset, K::Ints, 4};
}
// Text closed by a NUL. The text cannot hold a NUL itself: the encoder stops at the first one.
constexpr TjzFieldDesc Z(const char* name, std::int32_t offset) {
  return {name, offset, K::ZText, 0};
}
// A length byte and just that many characters, so "abc" takes 4 bytes; an S field would fill its
// whole width.
constexpr TjzFieldDesc P(const char* name, std::int32_t offset) {
  return {name, offset, K::PStr, 0};
}
// No length is stored with a dictionary. The decoder finds its end by parsing it, and fields
// behind it have no fixed offset.
constexpr TjzFieldDesc DICT(const char* name, std::int32_t offset) {
  return {name, offset, K::Dict, 0};
}
// Strings with a length byte each, closed by a zero length byte, which is why a line can never be
// empty.
constexpr TjzFieldDesc LINES(const char* name, std::int32_t offset) {
  return {name, offset, K::Lines, 0};
}
// VI, VB and VL fields use the class library's tagged value encoding. Their size depends on the
// value, so a field after one of them carries offset -1.
constexpr TjzFieldDesc VI(const char* name, std::int32_t offset) {
  return {name, offset, K::VInt, 0};
}
constexpr TjzFieldDesc VB(const char* name, std::int32_t offset) {
  return {name, offset, K::VBool, 0};
}
// A count followed by that many integers, all in the tagged encoding.
constexpr TjzFieldDesc VL(const char* name, std::int32_t offset) {
  return {name, offset, K::VIntList, 0};
}

// ----- Records shared by several messages

constexpr TjzFieldDesc kDatabaseID[] = {I("database id", 0)};
constexpr TjzFieldDesc kCursorID[] = {I("cursor id", 0)};
constexpr TjzFieldDesc kSessionID[] = {I("session id", 0)};
constexpr TjzFieldDesc kStatementID[] = {I("statement id", 0)};
constexpr TjzFieldDesc kValue[] = {I("value", 0)};
constexpr TjzFieldDesc kTaskID[] = {I("task id", 0)};
constexpr TjzFieldDesc kRecord[] = {R("record", 0)};
constexpr TjzFieldDesc kReplyStream[] = {R("data", 0)};
constexpr TjzFieldDesc kLocked[] = {Bo("locked", 0)};
constexpr TjzFieldDesc kBLOB[] = {Q("blob", 0)};
constexpr TjzFieldDesc kDatabaseTable[] = {I("database id", 0), S("table", 4, 32)};
constexpr TjzFieldDesc kCursorLock[] = {I("cursor id", 0), B("lock type", 4)};
constexpr TjzFieldDesc kCursorBLOB[] = {I("cursor id", 0), Q("blob", 4)};
constexpr TjzFieldDesc kAlias[] = {S("alias", 0, 32), S("path", 32, 220), B("flag", 252)};
constexpr TjzFieldDesc kFetch[] = {I("cursor id", 0), I("record length", 4), I("bookmark size", 8),
                                   B("lock type", 12)};
constexpr TjzFieldDesc kFilter[] = {I("cursor id", 0), I("filter time-out", 4), R("block", 8)};
constexpr TjzFieldDesc kSQLResult[] = {I("cursor id", 0), R("result", 4)};

// ----- Server-wide messages
constexpr TjzFieldDesc kDateTimeReply[] = {D("date time", 0)};
constexpr TjzFieldDesc kSystemTimeReply[] = {X("system time", 0, 16)};
constexpr TjzFieldDesc kGUIDReply[] = {X("guid", 0, 16)};
constexpr TjzFieldDesc kServerIDReply[] = {X("server id", 0, 16)};
constexpr TjzFieldDesc kReadOnlyReply[] = {Bo("read only", 0)};
constexpr TjzFieldDesc kStatisticsReply[] = {X("statistics", 0, 328)};
constexpr TjzFieldDesc k2818Reply[] = {I("result", 0)};
constexpr TjzFieldDesc k2819Request[] = {I("value 1", 0), I("value 2", 4)};
constexpr TjzFieldDesc k2819Reply[] = {X("record", 0, 368)};

// ----- Client messages
constexpr TjzFieldDesc k14Request[] = {I("time-out", 0)};
constexpr TjzFieldDesc k258Reply[] = {R("aliases", 0, kAliasRecordSize)};
constexpr TjzFieldDesc k263Request[] = {S("alias", 0, 32)};
constexpr TjzFieldDesc k267Request[] = {I("client id", 0), S("alias", 4, 32), S("new alias", 36, 32),
                                        S("path", 68, 220), B("flag", 288)};
constexpr TjzFieldDesc k268Reply[] = {P("path", 0)};

// ----- Session messages
constexpr TjzFieldDesc k512Request[] = {I("time-out", 0)};
constexpr TjzFieldDesc k516Request[] = {I("session id", 0), I("time-out", 4)};

// ----- Database messages
constexpr TjzFieldDesc k256Request[] = {S("alias", 0, 32), B("open mode", 32), B("share mode", 33),
                                        I("time-out", 34)};
constexpr TjzFieldDesc k261Request[] = {S("path", 0, 220), B("open mode", 220), B("share mode", 221),
                                        I("time-out", 222)};
constexpr TjzFieldDesc k265Request[] = {I("database id", 0), I("time-out", 4)};
constexpr TjzFieldDesc k259Request[] = {I("database id", 0), S("name mask", 4, 36)};
constexpr TjzFieldDesc k259Reply[] = {R("tables", 0, kTableRecordSize)};
constexpr TjzFieldDesc k269Reply[] = {Bo("exists", 0)};
constexpr TjzFieldDesc k270Reply[] = {B("value", 0)};

// ----- Server tasks
constexpr TjzFieldDesc k768Request[] = {I("database id", 0), S("table", 4, 32), S("index name", 36, 32),
                                        I("index id", 68)};
// The field map has offset -1 because the dictionary before it ends only where its parser stops.
constexpr TjzFieldDesc k770Request[] = {I("database id", 0), S("table", 4, 32), DICT("dictionary", 36),
                                        LINES("field map", -1)};
constexpr TjzFieldDesc k771Reply[] = {X("status", 0, 28), B("complete", 28), Bo("found", 29)};

// ----- Transactions
constexpr TjzFieldDesc k1024Request[] = {I("database id", 0), Bo("fail-safe", 4)};
constexpr TjzFieldDesc k1025Request[] = {I("database id", 0), Bo("commit", 4)};
constexpr TjzFieldDesc k1026Request[] = {VI("database id", 0), VB("fail-safe", -1), VL("cursor ids", -1)};

// ----- Tables
constexpr TjzFieldDesc k1280Request[] = {I("database id", 0), S("table", 4, 32),  S("index name", 36, 32),
                                         I("index id", 68),   B("open mode", 72), B("share mode", 73),
                                         I("time-out", 74)};
// The index id sits behind the dictionary, so a reader has to get through the dictionary to reach
// it.
constexpr TjzFieldDesc k1280Reply[] = {I("cursor id", 0), DICT("dictionary", 4), I("index id", -1)};
constexpr TjzFieldDesc k1297Request[] = {I("cursor id", 0), B("lock type", 4), B("spare", 5)};
constexpr TjzFieldDesc k1299Reply[] = {DICT("dictionary", 0)};
// The one-byte flag at 4 puts the table name at 5 and the dictionary at 5 + 32 = 37: multi-byte
// fields may start at odd offsets.
constexpr TjzFieldDesc k1300Request[] = {I("database id", 0), Bo("overwrite", 4), S("table", 5, 32),
                                         DICT("dictionary", 37)};
constexpr TjzFieldDesc k1302Request[] = {I("database id", 0), S("old name", 4, 32), S("new name", 36, 32)};
constexpr TjzFieldDesc k1303Reply[] = {I("count", 0)};
constexpr TjzFieldDesc k1304Request[] = {I("database id", 0), I("cursor id", 4), S("table", 8, 32)};
constexpr TjzFieldDesc k1305Request[] = {I("database id", 0), I("cursor id", 4), S("table", 8, 32),
                                         X("index descriptor", 40, kIndexDescriptorWireSize)};
constexpr TjzFieldDesc k1306Request[] = {I("database id", 0), I("cursor id", 4), S("table", 8, 32),
                                         S("index name", 40, 32), I("index id", 72)};
constexpr TjzFieldDesc k1307Request[] = {I("cursor id", 0), I("value", 4)};

// ----- Cursors
constexpr TjzFieldDesc k1795Request[] = {I("cursor id", 0), I("bookmark size", 4)};
constexpr TjzFieldDesc k1795Reply[] = {R("bookmark", 0)};
constexpr TjzFieldDesc k1796Request[] = {I("cursor id", 0), I("bookmark size", 4), V("bookmark", 8, 1)};
// The key's reference 5 is the position of "key length" counted from 0, the field at offset 14.
constexpr TjzFieldDesc k1797Request[] = {I("cursor id", 0),   B("search action", 4),   Bo("direct key", 5),
                                         I("field count", 6), I("partial length", 10), I("key length", 14),
                                         V("key", 18, 5)};
constexpr TjzFieldDesc k1798Request[] = {I("cursor id", 0), S("index name", 4, 32), I("index id", 36),
                                         Bo("position on record", 40)};
// Both keys come after all the fixed fields, sized by positions 4 and 8. With a start key of 10
// bytes and an end key of 6, the start key fills bytes 31 to 40 and the end key 41 to 46.
constexpr TjzFieldDesc k1799Request[] = {I("cursor id", 0),         Bo("direct key", 4),
                                         I("start field count", 5), I("start partial length", 9),
                                         I("start key length", 13), Bo("start inclusive", 17),
                                         I("end field count", 18),  I("end partial length", 22),
                                         I("end key length", 26),   Bo("end inclusive", 30),
                                         V("start key", 31, 4),     V("end key", -1, 8)};
// One size serves both bookmarks: at 24 bytes the first starts at 8 and the second at 32.
constexpr TjzFieldDesc k1801Request[] = {I("cursor id", 0), I("bookmark size", 4), V("bookmark 1", 8, 1),
                                         V("bookmark 2", -1, 1)};
constexpr TjzFieldDesc k1801Reply[] = {I("comparison", 0)};
constexpr TjzFieldDesc k1802Request[] = {I("cursor id", 0), B("open mode", 4)};
constexpr TjzFieldDesc k1802Reply[] = {I("cursor id", 0)};
constexpr TjzFieldDesc k1803Request[] = {I("destination cursor id", 0), I("source cursor id", 4)};
constexpr TjzFieldDesc k1807Request[] = {I("cursor id", 0), I("time-out", 4)};
constexpr TjzFieldDesc k1808Request[] = {I("first cursor id", 0), I("second cursor id", 4), B("flag", 8)};

// ----- Records
constexpr TjzFieldDesc k2051Request[] = {I("cursor id", 0), Bo("all locks", 4)};
constexpr TjzFieldDesc k2052Request[] = {I("cursor id", 0), I("record length", 4)};
constexpr TjzFieldDesc k2053Request[] = {I("cursor id", 0), I("record length", 4), I("bookmark size", 8),
                                         B("lock type", 12), V("record", 13, 1)};
constexpr TjzFieldDesc k2054Request[] = {I("cursor id", 0), I("record length", 4), I("bookmark size", 8),
                                         Bo("release lock", 12), V("record", 13, 1)};
// The record runs to the end of the message; "key length" does not bound it.
constexpr TjzFieldDesc k2055Request[] = {I("cursor id", 0), I("key length", 4), Bo("no record", 8),
                                         R("record", 9)};
constexpr TjzFieldDesc k2055Reply[] = {R("output", 0)};
// Position 5 is "key length" at offset 17. "bookmark size" stands between it and the key and has
// no part in the key's length.
constexpr TjzFieldDesc k2056Request[] = {I("cursor id", 0),      Bo("direct key", 4),    I("field count", 5),
                                         I("partial length", 9), I("record length", 13), I("key length", 17),
                                         I("bookmark size", 21), V("key", 25, 5)};
constexpr TjzFieldDesc k2057Request[] = {I("cursor id", 0), I("record length", 4), I("requested count", 8)};
// The codec does not compare count with the size of records, whose element is 1; whoever uses the
// reply has to relate the two.
constexpr TjzFieldDesc k2057Reply[] = {I("count", 0), I("error", 4), R("records", 8)};
// References 2 and 1 multiply count by record length: 3 records of 100 bytes need exactly 300
// bytes from offset 12.
constexpr TjzFieldDesc k2058Request[] = {I("cursor id", 0), I("record length", 4), I("count", 8),
                                         V("records", 12, 2, 1)};
constexpr TjzFieldDesc k2061Request[] = {I("cursor id", 0), I("count", 4), I("item length", 8),
                                         V("items", 12, 1, 2)};
constexpr TjzFieldDesc kCodesReply[] = {IA("codes", 0)};

// ----- BLOBs
constexpr TjzFieldDesc k1538Request[] = {I("cursor id", 0), Q("blob", 4), I("offset", 12), I("length", 16)};
constexpr TjzFieldDesc k1538Reply[] = {I("bytes read", 0), R("bytes", 4)};
constexpr TjzFieldDesc k1539Reply[] = {I("length", 0)};
constexpr TjzFieldDesc k1540Request[] = {I("cursor id", 0), Q("blob", 4), I("length", 12)};
constexpr TjzFieldDesc k1541Request[] = {I("cursor id", 0), Q("blob", 4), I("offset", 12), I("length", 16),
                                         V("data", 20, 3)};
constexpr TjzFieldDesc k1543Request[] = {I("cursor id", 0), S("file name", 4, 256)};
constexpr TjzFieldDesc k1544Request[] = {I("cursor id", 0), Q("blob", 4), Bo("read only", 12)};
constexpr TjzFieldDesc k1545Request[] = {I("cursor id", 0), B("flag", 4)};

// ----- SQL statements
constexpr TjzFieldDesc k2304Request[] = {I("database id", 0), I("time-out", 4)};
constexpr TjzFieldDesc k2305Request[] = {I("statement id", 0), B("open mode", 4)};
constexpr TjzFieldDesc k2306Request[] = {I("database id", 0), I("time-out", 4), B("open mode", 8),
                                         Z("sql", 9)};
constexpr TjzFieldDesc k2308Request[] = {I("statement id", 0), Z("sql", 4)};
// The descriptors take count times kSQLParamDescriptorSize bytes. "data length" follows them at a
// place that depends on count, and as position 3 it sizes the data.
constexpr TjzFieldDesc k2309Request[] = {I("statement id", 0), W("count", 4),
                                         V("descriptors", 6, 1, -1, kSQLParamDescriptorSize),
                                         I("data length", -1), V("data", -1, 3)};

// An empty list encodes to no bytes, and an exact decode against it accepts only an empty record.
constexpr TjzFieldList None() {
  return {};
}

// Ascending by message id.
const TjzMessageLayout kLayouts[] = {
    {kMsgGetServerDateTime, "GetServerDateTime", None(), kDateTimeReply, 0, false},
    {kMsgSetClientTimeout, "SetClientTimeout", k14Request, None(), 0, false},
    {kMsgGetServerSystemTime, "GetServerSystemTime", None(), kSystemTimeReply, 0, false},
    {kMsgGenerateGUID, "GenerateGUID", None(), kGUIDReply, 0, false},
    {kMsgGetServerID, "GetServerID", None(), kServerIDReply, 0, false},
    {kMsgOpenDatabase, "OpenDatabase", k256Request, kDatabaseID, 0, false},
    {kMsgCloseDatabase, "CloseDatabase", kDatabaseID, None(), 0, false},
    {kMsgListAliases, "ListAliases", None(), k258Reply, 0, false},
    {kMsgListTables, "ListTables", k259Request, k259Reply, 0, false},
    {kMsgAddAlias, "AddAlias", kAlias, None(), 0, false},
    {kMsgOpenDatabaseByPath, "OpenDatabaseByPath", k261Request, kDatabaseID, 0, false},
    {kMsgDeleteAlias, "DeleteAlias", k263Request, None(), 0, false},
    {kMsgAliasRequest264, "AliasRequest264", kAlias, None(), 0, false},
    {kMsgSetDatabaseTimeout, "SetDatabaseTimeout", k265Request, None(), 0, false},
    {kMsgDatabaseQuery266, "DatabaseQuery266", kDatabaseID, kValue, 0, false},
    {kMsgModifyAlias, "ModifyAlias", k267Request, None(), 0, false},
    {kMsgGetAliasPath, "GetAliasPath", k263Request, k268Reply, 0, false},
    {kMsgTableExists, "TableExists", kDatabaseTable, k269Reply, 0, false},
    {kMsgTableQuery270, "TableQuery270", kDatabaseTable, k270Reply, 0, false},
    {kMsgAddSession, "AddSession", k512Request, kSessionID, 0, false},
    {kMsgRemoveSession, "RemoveSession", kSessionID, None(), 0, false},
    {kMsgSetCurrentSession, "SetCurrentSession", kSessionID, None(), 0, false},
    {kMsgSetSessionTimeout, "SetSessionTimeout", k516Request, None(), 0, false},
    {kMsgSessionRequest517, "SessionRequest517", kSessionID, None(), 0, false},
    {kMsgReindexTable, "ReindexTable", k768Request, kTaskID, 0, false},
    {kMsgPackTable, "PackTable", kDatabaseTable, kTaskID, 0, false},
    {kMsgRestructureTable, "RestructureTable", k770Request, kTaskID, 0, false},
    {kMsgGetTaskStatus, "GetTaskStatus", kTaskID, k771Reply, 0, false},
    {kMsgStartTransaction, "StartTransaction", k1024Request, None(), 0, false},
    {kMsgCommitTransaction, "CommitTransaction", k1025Request, None(), 0, false},
    {kMsgStartTransactionWith, "StartTransactionWith", k1026Request, None(), 1, false},
    {kMsgOpenTableCursor, "OpenTableCursor", k1280Request, k1280Reply, 0, true},
    {kMsgAcquireTableLock, "AcquireTableLock", kCursorLock, None(), 0, false},
    {kMsgReleaseTableLock, "ReleaseTableLock", k1297Request, None(), 0, false},
    {kMsgIsTableLocked, "IsTableLocked", kCursorLock, kLocked, 0, false},
    {kMsgGetTableDictionary, "GetTableDictionary", kDatabaseTable, k1299Reply, 0, true},
    {kMsgCreateTable, "CreateTable", k1300Request, None(), 1, false},
    {kMsgDeleteTable, "DeleteTable", kDatabaseTable, None(), 0, false},
    {kMsgRenameTable, "RenameTable", k1302Request, None(), 0, false},
    {kMsgGetTableRecordCount, "GetTableRecordCount", kCursorID, k1303Reply, 0, false},
    {kMsgEmptyTable, "EmptyTable", k1304Request, None(), 0, false},
    {kMsgAddIndex, "AddIndex", k1305Request, None(), 0, false},
    {kMsgDropIndex, "DropIndex", k1306Request, None(), 0, false},
    {kMsgSetTableValue1307, "SetTableValue1307", k1307Request, None(), 0, false},
    {kMsgGetTableValue1308, "GetTableValue1308", kCursorID, kValue, 0, false},
    {kMsgGetTableValue1309, "GetTableValue1309", kCursorID, kValue, 0, false},
    {kMsgTableQuery1310, "TableQuery1310", kDatabaseTable, kValue, 0, false},
    {kMsgCreateBLOB, "CreateBLOB", kCursorID, kBLOB, 0, false},
    {kMsgDeleteBLOB, "DeleteBLOB", kCursorBLOB, None(), 0, false},
    {kMsgReadBLOB, "ReadBLOB", k1538Request, k1538Reply, 0, false},
    {kMsgGetBLOBLength, "GetBLOBLength", kCursorBLOB, k1539Reply, 0, false},
    {kMsgTruncateBLOB, "TruncateBLOB", k1540Request, None(), 0, false},
    {kMsgWriteBLOB, "WriteBLOB", k1541Request, None(), 0, false},
    {kMsgAddFileBLOB, "AddFileBLOB", k1543Request, kBLOB, 0, false},
    {kMsgFreeBLOB, "FreeBLOB", k1544Request, None(), 0, false},
    {kMsgCursorStreamQuery1545, "CursorStreamQuery1545", k1545Request, kReplyStream, 0, true},
    {kMsgListBLOBSegments, "ListBLOBSegments", kCursorBLOB, kReplyStream, 0, true},
    {kMsgSetToBegin, "SetToBegin", kCursorID, None(), 0, false},
    {kMsgSetToEnd, "SetToEnd", kCursorID, None(), 0, false},
    {kMsgCloseServerCursor, "CloseServerCursor", kCursorID, None(), 0, false},
    {kMsgGetCursorBookmark, "GetCursorBookmark", k1795Request, k1795Reply, 0, false},
    {kMsgSetToBookmark, "SetToBookmark", k1796Request, None(), 0, false},
    {kMsgSetToKey, "SetToKey", k1797Request, None(), 0, false},
    {kMsgSwitchToIndex, "SwitchToIndex", k1798Request, None(), 0, false},
    {kMsgSetCursorRange, "SetCursorRange", k1799Request, None(), 0, false},
    {kMsgResetCursorRange, "ResetCursorRange", kCursorID, None(), 0, false},
    {kMsgCompareCursorBookmarks, "CompareCursorBookmarks", k1801Request, k1801Reply, 0, false},
    {kMsgCloneServerCursor, "CloneServerCursor", k1802Request, k1802Reply, 0, false},
    {kMsgSetToCursor, "SetToCursor", k1803Request, None(), 0, false},
    {kMsgSetCursorFilter, "SetCursorFilter", kFilter, None(), 0, false},
    {kMsgOverrideCursorFilter, "OverrideCursorFilter", kFilter, None(), 0, false},
    {kMsgRestoreCursorFilter, "RestoreCursorFilter", kCursorID, None(), 0, false},
    {kMsgSetCursorTimeout, "SetCursorTimeout", k1807Request, None(), 0, false},
    {kMsgCursorPairRequest1808, "CursorPairRequest1808", k1808Request, None(), 0, false},
    {kMsgCursorRequest1809, "CursorRequest1809", kCursorID, None(), 0, false},
    {kMsgFetchRecord, "FetchRecord", kFetch, kRecord, 0, false},
    {kMsgFetchNextRecord, "FetchNextRecord", kFetch, kRecord, 0, false},
    {kMsgFetchPriorRecord, "FetchPriorRecord", kFetch, kRecord, 0, false},
    {kMsgReleaseRecordLock, "ReleaseRecordLock", k2051Request, None(), 0, false},
    {kMsgDeleteCursorRecord, "DeleteCursorRecord", k2052Request, kRecord, 0, false},
    {kMsgInsertCursorRecord, "InsertCursorRecord", k2053Request, None(), 0, false},
    {kMsgModifyCursorRecord, "ModifyCursorRecord", k2054Request, None(), 0, false},
    {kMsgRecordRequest2055, "RecordRequest2055", k2055Request, k2055Reply, 0, false},
    {kMsgFetchRecordForKey, "FetchRecordForKey", k2056Request, kRecord, 0, false},
    {kMsgFetchRecordBatch, "FetchRecordBatch", k2057Request, k2057Reply, 0, false},
    {kMsgInsertCursorRecordBatch, "InsertCursorRecordBatch", k2058Request, kCodesReply, 0, false},
    {kMsgRecordBatchRequest2061, "RecordBatchRequest2061", k2061Request, kCodesReply, 0, false},
    {kMsgIsRecordLocked, "IsRecordLocked", kCursorLock, kLocked, 0, false},
    {kMsgAllocSQLStatement, "AllocSQLStatement", k2304Request, kStatementID, 0, false},
    {kMsgExecSQL, "ExecSQL", k2305Request, kSQLResult, 0, true},
    {kMsgExecSQLDirect, "ExecSQLDirect", k2306Request, kSQLResult, 0, true},
    {kMsgFreeSQLStatement, "FreeSQLStatement", kStatementID, None(), 0, false},
    {kMsgPrepareSQL, "PrepareSQL", k2308Request, kReplyStream, 0, true},
    {kMsgSetSQLParams, "SetSQLParams", k2309Request, kReplyStream, 1, true},
    {kMsgIsServerReadOnly, "IsServerReadOnly", None(), kReadOnlyReply, 0, false},
    {kMsgGetServerStatistics, "GetServerStatistics", None(), kStatisticsReply, 0, false},
    {kMsgStatisticsQuery2818, "StatisticsQuery2818", kValue, k2818Reply, 0, false},
    {kMsgStatisticsQuery2819, "StatisticsQuery2819", k2819Request, k2819Reply, 0, false},
};

// The kinds whose value is kept in num and can therefore give the length of a Sized field. F64 is
// left out because its value is kept in real.
bool IsInteger(K kind) {
  switch (kind) {
    case K::I32:
    case K::U16:
    case K::U8:
    case K::Bool:
    case K::U64:
    case K::VInt:
    case K::VBool:
      return true;
    default:
      return false;
  }
}

// The fixed width of a kind, or -1 for a field of varying length.
int FixedWidth(const TjzFieldDesc& f) {
  switch (f.kind) {
    case K::I32:
    case K::U16:
    case K::U8:
    case K::Bool:
    case K::U64:
    case K::F64:
    case K::Str:
    case K::Fixed:
      return f.width;
    // Sized falls here although its width is set: there the width is a factor of the length, not
    // the size of the field.
    default:
      return -1;
  }
}

// Kinds that take the record up to its end.
bool EndsRecord(K kind) {
  // PStr, Lines, Dict and the tagged kinds vary in length as well, but their bytes show where they
  // end, so other fields may follow them.
  return kind == K::Rest || kind == K::Ints || kind == K::ZText;
}

// The length a Sized field has by the values of its reference fields; -1 when negative or huge.
std::int64_t SizedLength(const TjzFieldDesc& f, const TjzRecordValues& values) {
  // On decoding, values is the set being filled, so the reference fields must already have been
  // read; having them earlier in the list ensures that.
  const std::int64_t a = values.At(f.ref).num;
  const std::int64_t b = f.ref2 >= 0 ? values.At(f.ref2).num : f.width;
  if (a < 0 || b < 0) return -1;
  // Dividing avoids forming a product that is too big. For a = 100000 the limit is 2147483647 /
  // 100000 = 21474, so b = 30000 is refused. The test for 0 guards the division, and a zero factor
  // gives length 0.
  if (a != 0 && b > std::numeric_limits<std::int32_t>::max() / a) return -1;
  return a * b;
}

// Writes a length byte and the characters into a field of fixed width. Longer text is cut without
// an error: 40 characters in a 32-byte field keep the first 31. Str widths of at most 256 keep the
// length within its one byte.
void PutStr(TjzRecord& out, std::string_view text, int width) {
  const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(width - 1));
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(width), 0);  // zero-filled past the characters
  out[at] = static_cast<std::uint8_t>(n);
  if (n > 0) std::memcpy(out.data() + at + 1, text.data(), n);
}

// Grows the record by N bytes and has put fill them. N must match what put writes: a smaller N
// would let it run past the end of the record.
template <int N>
void PutFixed(TjzRecord& out, auto put, auto value) {
  const std::size_t at = out.size();
  out.resize(at + N);
  // The address is taken after the resize, which may have moved the bytes.
  put(out.data() + at, value);
}

void Append(TjzRecord& out, const void* data, std::size_t n) {
  // An empty value may come with a null pointer, which is not touched then.
  if (n == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

// Value-encoded fields, written with the class library's writer.
void PutValues(TjzRecord& out, const TjzFieldDesc& f, const TjzFieldValue& v) {
  TMemoryStream stream;
  {
    TWriter writer(stream, 4096);
    switch (f.kind) {
      case K::VInt:
        writer.WriteInteger(v.I());
        break;
      case K::VBool:
        writer.WriteBoolean(v.B());
        break;
      default:
        // The count goes first because the decoder needs it to know how many integers to read.
        writer.WriteInteger(static_cast<std::int32_t>(v.ints.size()));
        for (std::int32_t id : v.ints) writer.WriteInteger(id);
        break;
    }
    // Moves what the writer still buffers into the stream, whose memory is copied next.
    writer.FlushBuffer();
  }
  Append(out, stream.Memory(), static_cast<std::size_t>(stream.Size()));
}

}  // namespace

std::span<const TjzMessageLayout> MessageLayouts() {
  return kLayouts;
}

// Returns a pointer into the static table, which the caller does not own, or null for an id that
// has no layout.
const TjzMessageLayout* FindMessageLayout(std::int32_t msg_id) {
  // Binary search, so an entry out of order could become impossible to find. lower_bound stops at
  // the first id not below msg_id, which for an unknown id is a neighbour or the end; hence the
  // equality test on the result.
  const auto it = std::lower_bound(std::begin(kLayouts), std::end(kLayouts), msg_id,
                                   [](const TjzMessageLayout& l, std::int32_t id) { return l.msg_id < id; });
  return it != std::end(kLayouts) && it->msg_id == msg_id ? &*it : nullptr;
}

// Walks each field list with a running offset and returns a text naming the first disagreement, or
// an empty string when the tables hold together. Neither the look-up nor the codec calls it, so a
// mistake in a table shows up only where this check is run.
std::string CheckMessageLayouts() {
  std::int32_t previous = -1;
  for (const TjzMessageLayout& layout : kLayouts) {
    const std::string id = std::to_string(layout.msg_id);
    // Equal ids fail as well, so a duplicate entry is caught. Starting from -1 lets 0 be the first
    // id.
    if (layout.msg_id <= previous) return id + ": not in ascending order";
    previous = layout.msg_id;
    for (const TjzFieldList fields : {layout.request, layout.reply}) {
      std::int64_t at = 0;  // -1 once a field of varying length has been passed
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const TjzFieldDesc& f = fields[i];
        const std::string where = id + " " + f.name;
        // After a field of varying length at is -1, and a stated offset then fails here too, as no
        // offset of 0 or more equals it.
        if (f.offset >= 0 && f.offset != at)
          return where + ": offset " + std::to_string(f.offset) + ", falls at " + std::to_string(at);
        // The counterpart: while the place is still known it has to be written down, so -1 cannot
        // hide a wrong offset.
        if (f.offset < 0 && at >= 0) return where + ": offset -1 after fixed fields";
        if (EndsRecord(f.kind) && i + 1 != fields.size()) return where + ": not the last field";
        if (f.kind == K::Sized) {
          // The reference has to come earlier because the decoder needs the length by the time it
          // reaches the bytes.
          const auto is_earlier_integer = [&](int ref) {
            return ref >= 0 && ref < static_cast<int>(i) &&
                   IsInteger(fields[static_cast<std::size_t>(ref)].kind);
          };
          if (!is_earlier_integer(f.ref) || (f.ref2 != -1 && !is_earlier_integer(f.ref2)))
            return where + ": its length is not an earlier integer";
        }
        // The codec divides by the width of a Rest field, so 0 must not get in. A Str needs its
        // length byte and at least one character, and 256 is the most that a length of 255 can
        // fill.
        if ((f.kind == K::Rest && f.width < 1) || (f.kind == K::Str && (f.width < 2 || f.width > 256)))
          return where + ": bad width";
        const int width = FixedWidth(f);
        // Once at is -1 it stays so to the end of the list, even across fields of fixed width.
        at = width >= 0 && at >= 0 ? at + width : -1;
      }
    }
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// TjzRecordValues

std::size_t TjzRecordValues::IndexOf(std::string_view name) const {
  // Names are compared exactly, and if two fields shared a name the first would be found.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (name == fields_[i].name) return i;
  Assert(false, "no record field named " + std::string(name));
  return 0;
}

// Fills num only, which F64, text and byte fields do not look at. The range is not checked: the
// encoder cuts the value to the field's width, so 70000 in a U16 field goes out as 4464.
TjzRecordValues& TjzRecordValues::Set(std::string_view name, std::int64_t value) {
  (*this)[name].num = value;
  return *this;
}

// Keeps the text at full length. Shortening waits for the encoder, which cuts by kind: to width -
// 1 for Str, to 255 for PStr, at the first NUL for ZText.
TjzRecordValues& TjzRecordValues::SetText(std::string_view name, std::string_view text) {
  (*this)[name].text.assign(text);
  return *this;
}

// Replaces the field's bytes. It does not touch the integers that size a Sized field; the caller
// sets those as well, or EncodeRecord refuses the record.
TjzRecordValues& TjzRecordValues::SetBytes(std::string_view name, const void* data, std::size_t size) {
  TjzRecord& bytes = (*this)[name].bytes;
  bytes.clear();
  Append(bytes, data, size);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// The codec

std::int32_t EncodeRecord(TjzFieldList fields, const TjzRecordValues& values, TjzRecord& out) {
  // Earlier contents are dropped and the fields appended in list order. After an error return, out
  // still holds the fields before the refused one and is not a usable record.
  out.clear();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TjzFieldDesc& f = fields[i];
    const TjzFieldValue& v = values.At(static_cast<int>(i));
    switch (f.kind) {
      case K::I32:
        PutFixed<4>(out, jzbytes::PutI32, static_cast<std::int32_t>(v.num));
        break;
      case K::U16:
        PutFixed<2>(out, jzbytes::PutU16, static_cast<std::uint16_t>(v.num));
        break;
      case K::U8:
        PutFixed<1>(out, jzbytes::PutU8, static_cast<std::uint8_t>(v.num));
        break;
      case K::Bool:
        PutFixed<1>(out, jzbytes::PutU8, static_cast<std::uint8_t>(v.num != 0 ? 1 : 0));
        break;
      case K::U64:
        PutFixed<8>(out, jzbytes::PutU64, static_cast<std::uint64_t>(v.num));
        break;
      case K::F64:
        PutFixed<8>(out, jzbytes::PutF64, v.real);
        break;
      case K::Str:
        PutStr(out, v.text, f.width);
        break;
      case K::Fixed:
        // A wrong size would shift each field behind this one, so it is refused instead of being
        // padded or cut.
        if (v.bytes.size() != static_cast<std::size_t>(f.width)) return kErrorInvalidParameter;
        Append(out, v.bytes.data(), v.bytes.size());
        break;
      case K::Sized: {
        const std::int64_t n = SizedLength(f, values);
        // The integers that give the length are sent too, so they must match the data: a key
        // length of 10 with 8 bytes of key is an error here rather than a misread at the receiver.
        if (n < 0 || v.bytes.size() != static_cast<std::size_t>(n)) return kErrorInvalidParameter;
        Append(out, v.bytes.data(), v.bytes.size());
        break;
      }
      case K::Rest:
        // Only whole elements go out: 25 bytes for an element of 10 are refused.
        if (v.bytes.size() % static_cast<std::size_t>(f.width) != 0) return kErrorInvalidParameter;
        Append(out, v.bytes.data(), v.bytes.size());
        break;
      case K::Ints:
        for (std::int32_t code : v.ints) PutFixed<4>(out, jzbytes::PutI32, code);
        break;
      case K::ZText: {
        // Without a NUL, find gives npos, which is larger than any size, so min keeps the whole
        // text.
        const std::string_view text(v.text.data(), std::min(v.text.size(), v.text.find('\0')));
        Append(out, text.data(), text.size());
        out.push_back(0);
        break;
      }
      case K::PStr: {
        const std::size_t n = std::min<std::size_t>(v.text.size(), 255);
        out.push_back(static_cast<std::uint8_t>(n));
        Append(out, v.text.data(), n);
        break;
      }
      case K::Dict:
        // The value already holds the dictionary in its stream form, the same bytes that
        // DecodeRecord stores, and they are copied without being parsed.
        Append(out, v.bytes.data(), v.bytes.size());
        break;
      case K::Lines:
        // A line of more than 255 characters does not fit its length byte and is refused, whereas
        // a PStr would be cut.
        for (const std::string& line : v.lines) {
          // An empty line would read as the terminator and hide every line after it.
          if (line.empty() || line.size() > 255) return kErrorInvalidParameter;
          out.push_back(static_cast<std::uint8_t>(line.size()));
          Append(out, line.data(), line.size());
        }
        // A list without lines is this one zero byte.
        out.push_back(0);
        break;
      case K::VInt:
      case K::VBool:
      case K::VIntList:
        PutValues(out, f, v);
        break;
    }
  }
  return 0;
}

// Reads the fields in list order into out, whose values must match the same list. With exact the
// record has to be used up to its last byte; without it, bytes beyond the last field are ignored.
// After an error, fields read earlier keep their new values, so out is to be used only when 0
// comes back.
std::int32_t DecodeRecord(TjzFieldList fields, const void* data, std::int32_t len, TjzRecordValues& out,
                          bool exact) {
  // A null pointer or a length of 0 or less is read as an empty record, which then fails on the
  // first field that needs bytes.
  const std::size_t size = len > 0 && data != nullptr ? static_cast<std::size_t>(len) : 0;
  const auto* base = static_cast<const std::uint8_t*>(data);
  // ok() is tested after each field, so the cases below can store the result of a read that came
  // up short and leave the error to that one test.
  jzbytes::Reader in(data, size);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TjzFieldDesc& f = fields[i];
    TjzFieldValue& v = out.At(static_cast<int>(i));
    switch (f.kind) {
      case K::I32:
        v.num = in.I32();
        break;
      case K::U16:
        v.num = in.U16();
        break;
      case K::U8:
        v.num = in.U8();
        break;
      case K::Bool:
        v.num = in.U8() != 0 ? 1 : 0;
        break;
      case K::U64:
        // num is signed, so values from 2^63 up show as negative there; the cast in EncodeRecord
        // restores the same 8 bytes.
        v.num = static_cast<std::int64_t>(in.U64());
        break;
      case K::F64:
        v.real = in.F64();
        break;
      case K::Str: {
        const std::uint8_t* p = in.Span(static_cast<std::size_t>(f.width));
        if (p == nullptr) break;
        // The length byte is not trusted beyond the field: 200 in a 32-byte field gives 31
        // characters.
        const std::size_t n = std::min<std::size_t>(p[0], static_cast<std::size_t>(f.width - 1));
        v.text.assign(reinterpret_cast<const char*>(p + 1), n);
        break;
      }
      case K::Fixed: {
        const std::uint8_t* p = in.Span(static_cast<std::size_t>(f.width));
        if (p != nullptr) v.bytes.assign(p, p + f.width);
        break;
      }
      case K::Sized: {
        const std::int64_t n = SizedLength(f, out);
        // A negative or oversized product and a length beyond the bytes left are both refused
        // before a span is taken.
        if (n < 0 || static_cast<std::uint64_t>(n) > in.left()) return kErrorNotApplicable;
        const std::uint8_t* p = in.Span(static_cast<std::size_t>(n));
        if (p != nullptr) v.bytes.assign(p, p + n);
        break;
      }
      case K::Rest: {
        const std::size_t element = static_cast<std::size_t>(f.width);
        // With an element of 10 and 25 bytes left, n is 20. An exact decode refuses the 5 over;
        // otherwise they stay unread.
        const std::size_t n = in.left() / element * element;
        if (exact && n != in.left()) return kErrorNotApplicable;
        const std::uint8_t* p = in.Span(n);
        // n is never more than what is left, so this span needs no test of its own.
        v.bytes.assign(p, p + n);
        break;
      }
      case K::Ints: {
        if (exact && in.left() % 4 != 0) return kErrorNotApplicable;
        // out may have been used before, and push_back would add to its old integers.
        v.ints.clear();
        while (in.ok() && in.left() >= 4) v.ints.push_back(in.I32());
        break;
      }
      case K::ZText: {
        const std::size_t at = in.offset();
        // With nothing left there is nothing to search, and base may be null. Text without its NUL
        // is an error and is not taken up to the end of the record.
        const void* end = in.left() > 0 ? std::memchr(base + at, 0, in.left()) : nullptr;
        if (end == nullptr) return kErrorNotApplicable;
        const std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - (base + at));
        v.text.assign(reinterpret_cast<const char*>(in.Span(n)), n);
        // Takes the NUL as well; left unread, it would fail the exact test at the end.
        in.U8();
        break;
      }
      case K::PStr: {
        const std::size_t n = in.U8();
        const std::uint8_t* p = in.Span(n);
        // A length beyond the bytes left gives no span: the old text stays and the test after the
        // switch reports the error.
        if (p != nullptr) v.text.assign(reinterpret_cast<const char*>(p), n);
        break;
      }
      case K::Lines: {
        v.lines.clear();
        for (;;) {
          if (in.left() == 0) return kErrorNotApplicable;  // no terminator
          const std::size_t n = in.U8();
          // The zero byte ends the list and has been consumed, so the next field starts right
          // behind it.
          if (n == 0) break;
          const std::uint8_t* p = in.Span(n);
          if (p == nullptr) return kErrorNotApplicable;
          v.lines.emplace_back(reinterpret_cast<const char*>(p), n);
        }
        break;
      }
      case K::Dict:
      case K::VInt:
      case K::VBool:
      case K::VIntList: {
        if (!in.ok()) return kErrorNotApplicable;
        // The value encodings are read by their own readers over the rest of the record; only
        // the bytes they took are consumed.
        TMemoryStream rest;
        // The stream gets all that is left, since the end of the value is not known yet. The cast
        // fits because the record's length was an int32 to begin with.
        if (in.left() > 0) rest.WriteBuffer(base + in.offset(), static_cast<std::int32_t>(in.left()));
        // Writing has left the position at the end of the stream.
        rest.SetPosition(0);
        std::int64_t used = 0;
        try {
          if (f.kind == K::Dict) {
            // Parsed only to check the dictionary and to learn its length. The object is dropped;
            // the value keeps the raw bytes, ready for EncodeRecord.
            TjzDataDictionary dictionary(65536);
            dictionary.ReadFromStream(rest);
            used = rest.Position();
            v.bytes.assign(base + in.offset(), base + in.offset() + used);
          } else {
            TReader reader(rest, 4096);
            if (f.kind == K::VInt) {
              v.num = reader.ReadInteger();
            } else if (f.kind == K::VBool) {
              // A boolean is its tag alone, with no data after it; any other tag means the field
              // is not a boolean.
              const TValueType tag = reader.ReadValue();
              if (tag != vaTrue && tag != vaFalse) return kErrorNotApplicable;
              v.num = tag == vaTrue ? 1 : 0;
            } else {
              const std::int32_t count = reader.ReadInteger();
              // Each integer takes at least two bytes: a count beyond that is refused unread.
              if (count < 0 || count > reader.Remaining() / 2) return kErrorNotApplicable;
              v.ints.clear();
              for (std::int32_t k = 0; k < count; ++k) v.ints.push_back(reader.ReadInteger());
            }
            // The reader fills its buffer ahead of what it hands out, so the stream's own position
            // may lie past the last value taken; the reader's position is the one to use.
            used = reader.Position();
          }
        } catch (const EjzException& e) {
          // An exception with code 0 would read as success to the caller, so it is given the
          // general error instead.
          return e.ErrorCode() != 0 ? e.ErrorCode() : kErrorNotApplicable;
        } catch (const Exception&) {
          return kErrorNotApplicable;
        }
        // The main reader has not moved while the copy was read; it skips just the bytes used, so
        // that the next field starts in the right place.
        in.Seek(in.offset() + static_cast<std::size_t>(used));
        break;
      }
    }
    // The common test for the reads above. Without it a record that is too short would be accepted
    // with whatever the failed reads gave.
    if (!in.ok()) return kErrorNotApplicable;
  }
  // Bytes left over mean that the record does not have the layout it was read with.
  if (exact && in.left() != 0) return kErrorNotApplicable;
  return 0;
}
