#pragma once
// The request and reply records of every engine message, as data: one description per message id
// (field, offset, kind, width), and the one codec that writes and reads them. The client's remote
// engine encodes requests and decodes replies with it; the server decodes requests and encodes
// replies with the same descriptions, so the two ends cannot drift apart.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/jzlleng.h"

// The id of every engine message, one name each (the operation it carries), ascending. The client
// sends them and the server's message table dispatches on them; the layouts below are keyed by
// them.
constexpr std::int32_t kMsgGetServerDateTime = 12;
constexpr std::int32_t kMsgSetClientTimeout = 14;
constexpr std::int32_t kMsgGetServerSystemTime = 16;
constexpr std::int32_t kMsgGenerateGUID = 17;
constexpr std::int32_t kMsgGetServerID = 18;
constexpr std::int32_t kMsgOpenDatabase = 256;
constexpr std::int32_t kMsgCloseDatabase = 257;
constexpr std::int32_t kMsgListAliases = 258;
constexpr std::int32_t kMsgListTables = 259;
constexpr std::int32_t kMsgAddAlias = 260;
constexpr std::int32_t kMsgOpenDatabaseByPath = 261;
constexpr std::int32_t kMsgDeleteAlias = 263;
constexpr std::int32_t kMsgAliasRequest264 = 264;
constexpr std::int32_t kMsgSetDatabaseTimeout = 265;
constexpr std::int32_t kMsgDatabaseQuery266 = 266;
constexpr std::int32_t kMsgModifyAlias = 267;
constexpr std::int32_t kMsgGetAliasPath = 268;
constexpr std::int32_t kMsgTableExists = 269;
constexpr std::int32_t kMsgTableQuery270 = 270;
constexpr std::int32_t kMsgAddSession = 512;
constexpr std::int32_t kMsgRemoveSession = 513;
constexpr std::int32_t kMsgSetCurrentSession = 515;
constexpr std::int32_t kMsgSetSessionTimeout = 516;
constexpr std::int32_t kMsgSessionRequest517 = 517;
constexpr std::int32_t kMsgReindexTable = 768;
constexpr std::int32_t kMsgPackTable = 769;
constexpr std::int32_t kMsgRestructureTable = 770;
constexpr std::int32_t kMsgGetTaskStatus = 771;
constexpr std::int32_t kMsgStartTransaction = 1024;
constexpr std::int32_t kMsgCommitTransaction = 1025;
constexpr std::int32_t kMsgStartTransactionWith = 1026;
constexpr std::int32_t kMsgOpenTableCursor = 1280;
constexpr std::int32_t kMsgAcquireTableLock = 1296;
constexpr std::int32_t kMsgReleaseTableLock = 1297;
constexpr std::int32_t kMsgIsTableLocked = 1298;
constexpr std::int32_t kMsgGetTableDictionary = 1299;
constexpr std::int32_t kMsgCreateTable = 1300;
constexpr std::int32_t kMsgDeleteTable = 1301;
constexpr std::int32_t kMsgRenameTable = 1302;
constexpr std::int32_t kMsgGetTableRecordCount = 1303;
constexpr std::int32_t kMsgEmptyTable = 1304;
constexpr std::int32_t kMsgAddIndex = 1305;
constexpr std::int32_t kMsgDropIndex = 1306;
constexpr std::int32_t kMsgSetTableValue1307 = 1307;
constexpr std::int32_t kMsgGetTableValue1308 = 1308;
constexpr std::int32_t kMsgGetTableValue1309 = 1309;
constexpr std::int32_t kMsgTableQuery1310 = 1310;
constexpr std::int32_t kMsgCreateBLOB = 1536;
constexpr std::int32_t kMsgDeleteBLOB = 1537;
constexpr std::int32_t kMsgReadBLOB = 1538;
constexpr std::int32_t kMsgGetBLOBLength = 1539;
constexpr std::int32_t kMsgTruncateBLOB = 1540;
constexpr std::int32_t kMsgWriteBLOB = 1541;
constexpr std::int32_t kMsgAddFileBLOB = 1543;
constexpr std::int32_t kMsgFreeBLOB = 1544;
constexpr std::int32_t kMsgCursorStreamQuery1545 = 1545;
constexpr std::int32_t kMsgListBLOBSegments = 1546;
constexpr std::int32_t kMsgSetToBegin = 1792;
constexpr std::int32_t kMsgSetToEnd = 1793;
constexpr std::int32_t kMsgCloseServerCursor = 1794;
constexpr std::int32_t kMsgGetCursorBookmark = 1795;
constexpr std::int32_t kMsgSetToBookmark = 1796;
constexpr std::int32_t kMsgSetToKey = 1797;
constexpr std::int32_t kMsgSwitchToIndex = 1798;
constexpr std::int32_t kMsgSetCursorRange = 1799;
constexpr std::int32_t kMsgResetCursorRange = 1800;
constexpr std::int32_t kMsgCompareCursorBookmarks = 1801;
constexpr std::int32_t kMsgCloneServerCursor = 1802;
constexpr std::int32_t kMsgSetToCursor = 1803;
constexpr std::int32_t kMsgSetCursorFilter = 1804;
constexpr std::int32_t kMsgOverrideCursorFilter = 1805;
constexpr std::int32_t kMsgRestoreCursorFilter = 1806;
constexpr std::int32_t kMsgSetCursorTimeout = 1807;
constexpr std::int32_t kMsgCursorPairRequest1808 = 1808;
constexpr std::int32_t kMsgCursorRequest1809 = 1809;
constexpr std::int32_t kMsgFetchRecord = 2048;
constexpr std::int32_t kMsgFetchNextRecord = 2049;
constexpr std::int32_t kMsgFetchPriorRecord = 2050;
constexpr std::int32_t kMsgReleaseRecordLock = 2051;
constexpr std::int32_t kMsgDeleteCursorRecord = 2052;
constexpr std::int32_t kMsgInsertCursorRecord = 2053;
constexpr std::int32_t kMsgModifyCursorRecord = 2054;
constexpr std::int32_t kMsgRecordRequest2055 = 2055;
constexpr std::int32_t kMsgFetchRecordForKey = 2056;
constexpr std::int32_t kMsgFetchRecordBatch = 2057;
constexpr std::int32_t kMsgInsertCursorRecordBatch = 2058;
constexpr std::int32_t kMsgRecordBatchRequest2061 = 2061;
constexpr std::int32_t kMsgIsRecordLocked = 2062;
constexpr std::int32_t kMsgAllocSQLStatement = 2304;
constexpr std::int32_t kMsgExecSQL = 2305;
constexpr std::int32_t kMsgExecSQLDirect = 2306;
constexpr std::int32_t kMsgFreeSQLStatement = 2307;
constexpr std::int32_t kMsgPrepareSQL = 2308;
constexpr std::int32_t kMsgSetSQLParams = 2309;
constexpr std::int32_t kMsgIsServerReadOnly = 2816;
constexpr std::int32_t kMsgGetServerStatistics = 2817;
constexpr std::int32_t kMsgStatisticsQuery2818 = 2818;
constexpr std::int32_t kMsgStatisticsQuery2819 = 2819;

// How a field is laid out. Integers are little-endian (platform/bytes.h); records are packed.
enum class TjzFieldKind : std::uint8_t {
  I32,    // 32-bit signed ("I")
  U16,    // 16-bit unsigned ("W")
  U8,     // one byte ("B"), passed through
  Bool,   // one byte: 0 False, 1 True; any other byte reads as True
  U64,    // 8 bytes (BLOB numbers)
  F64,    // an 8-byte double (date-time values)
  Str,    // "S-N": a length byte and at most width - 1 characters in width bytes, zero-filled
  Fixed,  // width raw bytes
  // Raw bytes whose length is the value of the field numbered ref, times the value of the field
  // numbered ref2 (when ref2 >= 0) or times width.
  Sized,
  Rest,     // raw bytes up to the record's end, in whole elements of width bytes
  Ints,     // 32-bit signed integers up to the record's end
  ZText,    // characters and one 0 byte, no length field; ends the record
  PStr,     // a short string of its own length: a length byte and that many characters
  Dict,     // a data dictionary in its stream form (TjzDataDictionary::WriteToStream)
  Lines,    // short strings of 1 to 255 characters, ended by one 0 byte
  VInt,     // the class library's value encoding: a tagged integer (the shortest form)
  VBool,    // the class library's value encoding: a Boolean
  VIntList  // the class library's value encoding: a tagged count, then that many tagged integers
};

// One field of a record. offset is the field's place in bytes, or -1 where it follows a field of
// varying length; the codec lays fields out one after the other, and the offsets given are
// checked against that (CheckMessageLayouts).
struct TjzFieldDesc {
  const char* name;
  std::int32_t offset;
  TjzFieldKind kind;
  std::int32_t width;  // bytes (Str, Fixed, fixed kinds), element size (Rest), multiplier (Sized)
  std::int8_t ref = -1;
  std::int8_t ref2 = -1;
};
using TjzFieldList = std::span<const TjzFieldDesc>;

// The two records of one message. A message without reply data has an empty reply list.
struct TjzMessageLayout {
  std::int32_t msg_id;
  const char* operation;
  TjzFieldList request;
  TjzFieldList reply;
  // Request kind 1: the request is built in a stream (1026, 1300, 2309); 0 otherwise. It is
  // handed to the transport with the request and never travels.
  std::uint8_t request_kind;
  // The reply goes into a caller's stream (reply kind 1).
  bool reply_to_stream;
};

// Every message's layout, ascending by message id.
std::span<const TjzMessageLayout> MessageLayouts();
// nullptr for an id without a layout.
const TjzMessageLayout* FindMessageLayout(std::int32_t msg_id);
// "" when the layouts are sound, else what is wrong: an offset that differs from where the
// field falls, a reference to a field that is not an earlier integer, a field of varying length
// that is not last where the kind requires it.
std::string CheckMessageLayouts();

// The value of one field. Integers (I32, U16, U8, Bool, U64, VInt, VBool) are in num, F64 in
// real, text (Str, PStr, ZText) in text, raw bytes (Fixed, Sized, Rest, Dict) in bytes, Ints and
// VIntList in ints, Lines in lines.
struct TjzFieldValue {
  std::int64_t num = 0;
  double real = 0;
  std::string text;
  TjzRecord bytes;
  std::vector<std::int32_t> ints;
  std::vector<std::string> lines;

  std::int32_t I() const { return static_cast<std::int32_t>(num); }
  bool B() const { return num != 0; }
};

// The values of one record's fields, found by the field's name.
// REQUIRES: names given exist in the record's description (an unknown name raises
// EAssertionFailed: it is a fault of the caller's code, not of the peer's bytes).
class TjzRecordValues {
 public:
  explicit TjzRecordValues(TjzFieldList fields) : fields_(fields), values_(fields.size()) {}

  TjzFieldList Fields() const { return fields_; }
  int Count() const { return static_cast<int>(values_.size()); }
  TjzFieldValue& At(int index) { return values_[static_cast<std::size_t>(index)]; }
  const TjzFieldValue& At(int index) const { return values_[static_cast<std::size_t>(index)]; }
  TjzFieldValue& operator[](std::string_view name) { return values_[IndexOf(name)]; }
  const TjzFieldValue& operator[](std::string_view name) const { return values_[IndexOf(name)]; }

  // Shorthands for building a record.
  TjzRecordValues& Set(std::string_view name, std::int64_t value);
  TjzRecordValues& SetText(std::string_view name, std::string_view text);
  TjzRecordValues& SetBytes(std::string_view name, const void* data, std::size_t size);

 private:
  std::size_t IndexOf(std::string_view name) const;

  TjzFieldList fields_;
  std::vector<TjzFieldValue> values_;
};

// Writes the record. Text is cut to its field (Str: width - 1 characters; PStr and Lines lines:
// 255; ZText: up to its first 0 byte). Returns 0, or kErrorInvalidParameter when a value does
// not fit its description: bytes of another length than a Fixed or Sized field needs, a negative
// length or count, a Rest value that is not whole elements, an empty line or one over 255
// characters.
std::int32_t EncodeRecord(TjzFieldList fields, const TjzRecordValues& values, TjzRecord& out);

// Reads a record from a peer's bytes; nothing is read past len bytes, and no length or count in
// the bytes is used before it is checked against what is left. Returns 0, kErrorNotApplicable
// when the bytes end before the fields do (or a length or count is negative or runs past them),
// or a dictionary's own error code for a Dict field it refuses. Bytes after the last field are
// ignored, or refused (kErrorNotApplicable) with exact.
// REQUIRES: data holds len bytes (data may be nullptr when len <= 0).
std::int32_t DecodeRecord(TjzFieldList fields, const void* data, std::int32_t len, TjzRecordValues& out,
                          bool exact = false);
