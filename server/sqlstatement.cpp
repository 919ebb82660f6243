#include "server/sqlstatement.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "classlib/streams.h"
#include "engine/jzdbcnv.h"
#include "engine/jzlldict.h"
#include "engine/jzlleng.h"
#include "platform/bytes.h"
#include "platform/codepage.h"

namespace jzserver {

namespace {

// The scratch file of the result sets: a private temporary database of the connection, on disk,
// which SQLite deletes when the connection closes.
constexpr const char* kScratch = "jzscratch";
// No value a statement makes may be longer than this (a record is at most 64 KiB, so no field
// value needs more); it keeps one statement from asking the server for gigabytes.
constexpr int kMaxValueBytes = 1 << 20;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Quote(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool DigitsFrom(const std::string& s, std::size_t at) {
  return s.size() > at && s.find_first_not_of("0123456789", at) == std::string::npos;
}

// A result set's table in the scratch file (upper case): "Q<n>".
bool ResultTableName(const std::string& upper) {
  return upper.rfind('Q', 0) == 0 && DigitsFrom(upper, 1);
}

// The name (upper case) of a table of the server's own, in the alias's file or the scratch file:
// the catalogue, the BLOBs, the records of a table ("JZR<id>"), SQLite's, the result sets.
bool ServerOwnTableName(const std::string& upper) {
  return upper == "JZ_TABLES" || upper == "JZ_BLOBS" || upper.rfind("SQLITE_", 0) == 0 ||
         (upper.rfind("JZR", 0) == 0 && DigitsFrom(upper, 3)) || ResultTableName(upper);
}

// ---------------------------------------------------------------------------------------------
// Values: an engine field's stored form as SQL sees it, and back.

struct SqlValue {
  enum Kind { kNull, kInteger, kReal, kText, kBlob } kind = kNull;
  std::int64_t i = 0;
  double r = 0;
  std::string bytes;  // text (the ANSI code page, as stored) or blob
};

bool IsBlobRef(int type) {
  return type >= kFieldBlob && type <= kFieldBinary;
}

// The SQL value of a field's stored bytes (length bytes at v). Numbers are read by the one
// numeric view of the stored forms, so that SQL computes with a currency's value (12.5), not with
// its stored integer.
SqlValue Decode(int type, int length, const std::uint8_t* v) {
  SqlValue out;
  if (std::optional<StoredNumber> n = ReadStoredNumber(type, length, v)) {
    if (n->kind == StoredNumber::kInteger) {
      out.kind = SqlValue::kInteger;
      out.i = n->integer;
    } else {
      out.kind = SqlValue::kReal;
      out.r = n->AsDouble();
    }
    return out;
  }
  switch (type) {
    case kFieldChar:
      out.kind = SqlValue::kText;
      if (v[0] != 0) out.bytes.assign(1, static_cast<char>(v[0]));
      break;
    case kFieldBytes:
      out.kind = SqlValue::kBlob;
      out.bytes.assign(reinterpret_cast<const char*>(v), static_cast<std::size_t>(length));
      break;
    case kFieldShortString:
    case kFieldShortStringLocale:
      out.kind = SqlValue::kText;
      out.bytes.assign(reinterpret_cast<const char*>(v + 1), std::min<std::size_t>(v[0], length - 1));
      break;
    case kFieldZString:
    case kFieldZStringLocale:
      out.kind = SqlValue::kText;
      out.bytes.assign(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), length));
      break;
    case kFieldWideChar:
    case kFieldWideZString: {
      // UTF-16 units up to the first zero, as bytes: SQL compares them, it does not read them.
      std::size_t n = 0;
      while (n + 1 < static_cast<std::size_t>(length) && (v[n] != 0 || v[n + 1] != 0)) n += 2;
      out.kind = SqlValue::kBlob;
      out.bytes.assign(reinterpret_cast<const char*>(v), n);
      break;
    }
    default:
      // BLOB references (and anything else) read as NULL: their contents are read through a
      // table cursor.
      break;
  }
  return out;
}

// Writes the value in the stored form of a field (length bytes at out, zeroed first); false when
// it has none there: a text for a number, a number the type does not hold as it is (out of range,
// or changed by rounding), a text or bytes longer than the field.
bool Encode(const SqlValue& value, int type, int length, std::uint8_t* out) {
  std::memset(out, 0, static_cast<std::size_t>(length));
  // The types the numeric view reads hold numbers; it writes them too.
  if (ReadStoredNumber(type, length, out)) {
    StoredNumber n;
    if (value.kind == SqlValue::kInteger) {
      n.kind = StoredNumber::kInteger;
      n.integer = value.i;
    } else if (value.kind == SqlValue::kReal) {
      n.kind = StoredNumber::kReal;
      n.real = value.r;
    } else {
      return false;
    }
    return WriteStoredNumber(type, length, n, NumberFit::kExact, out);
  }
  switch (type) {
    case kFieldChar:
      if (value.kind != SqlValue::kText || value.bytes.size() > 1) return false;
      if (!value.bytes.empty()) out[0] = static_cast<std::uint8_t>(value.bytes[0]);
      return true;
    case kFieldShortString:
    case kFieldShortStringLocale:
      if (value.kind != SqlValue::kText || value.bytes.size() > static_cast<std::size_t>(length - 1))
        return false;
      out[0] = static_cast<std::uint8_t>(value.bytes.size());
      std::memcpy(out + 1, value.bytes.data(), value.bytes.size());
      return true;
    case kFieldZString:
    case kFieldZStringLocale:
      if (value.kind != SqlValue::kText || value.bytes.size() > static_cast<std::size_t>(length - 1) ||
          value.bytes.find('\0') != std::string::npos)
        return false;
      std::memcpy(out, value.bytes.data(), value.bytes.size());
      return true;
    case kFieldWideChar:
    case kFieldBytes:
    case kFieldWideZString:
      if (value.kind != SqlValue::kBlob || value.bytes.size() > static_cast<std::size_t>(length))
        return false;
      std::memcpy(out, value.bytes.data(), value.bytes.size());
      return true;
    default:
      return false;
  }
}

void SetResult(sqlite3_context* ctx, const SqlValue& v) {
  switch (v.kind) {
    case SqlValue::kNull:
      sqlite3_result_null(ctx);
      break;
    case SqlValue::kInteger:
      sqlite3_result_int64(ctx, v.i);
      break;
    case SqlValue::kReal:
      sqlite3_result_double(ctx, v.r);
      break;
    case SqlValue::kText:
      sqlite3_result_text(ctx, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
      break;
    case SqlValue::kBlob:
      sqlite3_result_blob(ctx, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
      break;
  }
}

int Bind(sqlite3_stmt* s, int at, const SqlValue& v) {
  switch (v.kind) {
    case SqlValue::kInteger:
      return sqlite3_bind_int64(s, at, v.i);
    case SqlValue::kReal:
      return sqlite3_bind_double(s, at, v.r);
    case SqlValue::kText:
      return sqlite3_bind_text(s, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
    case SqlValue::kBlob:
      return sqlite3_bind_blob(s, at, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
    default:
      return sqlite3_bind_null(s, at);
  }
}

SqlValue ColumnValue(sqlite3_stmt* s, int column) {
  SqlValue v;
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      v.kind = SqlValue::kInteger;
      v.i = sqlite3_column_int64(s, column);
      break;
    case SQLITE_FLOAT:
      v.kind = SqlValue::kReal;
      v.r = sqlite3_column_double(s, column);
      break;
    case SQLITE_TEXT: {
      v.kind = SqlValue::kText;
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
      if (p) v.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
      break;
    }
    case SQLITE_BLOB: {
      v.kind = SqlValue::kBlob;
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, column));
      if (p) v.bytes.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
      break;
    }
    default:
      break;
  }
  return v;
}

// A column's declared type names the engine field it shows: "JZ<type>_<units>_<decimals>_<word>",
// the word giving SQL the affinity that compares its values as the field's kind.
std::string DeclaredType(const FieldDescriptor& f) {
  const int t = f.FieldType;
  const char* word = "INT";
  if (t == kFieldChar || (t >= kFieldShortString && t <= kFieldZStringLocale)) word = "TEXT";
  if (t == kFieldWideChar || t == kFieldBytes || t == kFieldWideZString) word = "BLOB";
  if ((t >= kFieldSingle && t <= kFieldExtended) || t == kFieldCurrency || t == kFieldDateTime) word = "REAL";
  if (IsBlobRef(t)) word = "NONE";
  return "JZ" + std::to_string(t) + "_" + std::to_string(f.Units) + "_" + std::to_string(f.Decimals) + "_" +
         word;
}

struct Declared {
  int type = 0, units = 0, decimals = 0;
};
std::optional<Declared> ParseDeclared(const char* decl) {
  Declared d;
  if (!decl || std::sscanf(decl, "JZ%d_%d_%d_", &d.type, &d.units, &d.decimals) != 3) return std::nullopt;
  if (IsBlobRef(d.type)) return std::nullopt;
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parameters

std::vector<SqlParameter> DecodeSqlParameters(int count, const std::uint8_t* descriptors,
                                              const std::uint8_t* data, std::size_t data_length) {
  if (count < 0 || (count > 0 && !descriptors) || (data_length > 0 && !data))
    throw SqlError(kErrorInvalidParameter, "The parameter block is not complete.");
  std::vector<SqlParameter> out;
  std::set<int> numbers;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* d = descriptors + static_cast<std::size_t>(i) * kSqlParamDescriptorSize;
    SqlParameter p;
    p.number = jzbytes::GetU16(d);
    p.type = d[34];
    const std::size_t offset = jzbytes::GetU16(d + 36), size = jzbytes::GetU16(d + 38);
    const std::string which = "Parameter " + std::to_string(i + 1);
    if (p.number < 1 || p.number > count || !numbers.insert(p.number).second)
      throw SqlError(kErrorInvalidParameter, which + " has a number that is not its own.");
    if (offset + size > data_length)
      throw SqlError(kErrorInvalidParameter, which + " lies outside the parameter data.");
    if (size > 0) {
      const int expected = IsBlobRef(p.type) ? static_cast<int>(size) : EngineFieldLength(p.type, 1);
      const bool sized = p.type >= kFieldBytes && p.type <= kFieldWideZString;
      if (!IsBlobRef(p.type) && !sized && expected != static_cast<int>(size))
        throw SqlError(kErrorInvalidParameter, which + " has a size that does not fit its type.");
      if (!IsBlobRef(p.type) && !sized && expected < 0)
        throw SqlError(kErrorInvalidParameter, which + " has a type that no parameter can have.");
      if ((p.type == kFieldShortString || p.type == kFieldShortStringLocale) && size < 2)
        throw SqlError(kErrorInvalidParameter, which + " has a size that does not fit its type.");
      p.value.assign(data + offset, data + offset + size);
    }
    out.push_back(std::move(p));
  }
  return out;
}

namespace {
SqlValue ParameterValue(const SqlParameter& p) {
  if (p.value.empty()) return SqlValue{};
  if (IsBlobRef(p.type)) {
    // A BLOB parameter carries its contents; memos are text.
    SqlValue v;
    v.kind = (p.type == kFieldMemo || p.type == kFieldFmtMemo) ? SqlValue::kText : SqlValue::kBlob;
    v.bytes.assign(reinterpret_cast<const char*>(p.value.data()), p.value.size());
    return v;
  }
  return Decode(p.type, static_cast<int>(p.value.size()), p.value.data());
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// The engine tables as SQL tables: a read-only virtual table a table, in the connection's temp
// schema, named as the engine table, over that table's rows.

struct SqlSession::TableInfo {
  std::int64_t tid = 0;
  std::shared_ptr<const TableLayout> layout;
  std::string declaration;  // CREATE TABLE x(...) of its columns
};

// What the virtual table's callbacks reach of the session.
struct SqlAccess {
  static std::shared_ptr<const SqlSession::TableInfo> Info(SqlSession& s, std::int64_t tid) {
    auto it = s.infos_.find(tid);
    return it == s.infos_.end() ? nullptr : it->second;
  }
  static bool& Confined(SqlSession& s) { return s.confined_; }
  static sqlite3* Db(SqlSession& s) { return s.store_.Handle(); }
};

namespace {

struct EngineVtab {
  sqlite3_vtab base{};
  SqlSession* session = nullptr;
  std::shared_ptr<const SqlSession::TableInfo> info;
};

struct EngineVtabCursor {
  sqlite3_vtab_cursor base{};
  sqlite3_stmt* rows = nullptr;
  bool eof = true;
};

int VtabConnect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** error) {
  auto* session = static_cast<SqlSession*>(aux);
  std::shared_ptr<const SqlSession::TableInfo> info;
  if (argc == 4) info = SqlAccess::Info(*session, std::strtoll(argv[3], nullptr, 10));
  if (!info) {
    *error = sqlite3_mprintf("the table is not known to the server");
    return SQLITE_ERROR;
  }
  const int rc = sqlite3_declare_vtab(db, info->declaration.c_str());
  if (rc != SQLITE_OK) return rc;
  auto* v = new EngineVtab;
  v->session = session;
  v->info = std::move(info);
  *out = &v->base;
  return SQLITE_OK;
}

int VtabDisconnect(sqlite3_vtab* vtab) {
  delete reinterpret_cast<EngineVtab*>(vtab);
  return SQLITE_OK;
}

int VtabBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  // Every query reads the table in record order; SQLite applies the terms itself.
  info->estimatedCost = 1e6;
  info->estimatedRows = 1000000;
  return SQLITE_OK;
}

int VtabOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new EngineVtabCursor;
  *out = &c->base;
  return SQLITE_OK;
}

int VtabClose(sqlite3_vtab_cursor* cursor) {
  auto* c = reinterpret_cast<EngineVtabCursor*>(cursor);
  sqlite3_finalize(c->rows);
  delete c;
  return SQLITE_OK;
}

int VtabNext(sqlite3_vtab_cursor* cursor) {
  auto* c = reinterpret_cast<EngineVtabCursor*>(cursor);
  const int rc = sqlite3_step(c->rows);
  c->eof = rc != SQLITE_ROW;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int VtabFilter(sqlite3_vtab_cursor* cursor, int, const char*, int, sqlite3_value**) {
  auto* c = reinterpret_cast<EngineVtabCursor*>(cursor);
  auto* vtab = reinterpret_cast<EngineVtab*>(cursor->pVtab);
  sqlite3_finalize(c->rows);
  c->rows = nullptr;
  const std::string sql = "SELECT rid, rec FROM main.jzr" + std::to_string(vtab->info->tid) + " ORDER BY rid";
  // The server's own read of the rows, inside a client's statement.
  bool& confined = SqlAccess::Confined(*vtab->session);
  const bool was = confined;
  confined = false;
  const int rc = sqlite3_prepare_v2(SqlAccess::Db(*vtab->session), sql.c_str(), -1, &c->rows, nullptr);
  confined = was;
  if (rc != SQLITE_OK) return rc;
  return VtabNext(cursor);
}

int VtabEof(sqlite3_vtab_cursor* cursor) {
  return reinterpret_cast<EngineVtabCursor*>(cursor)->eof ? 1 : 0;
}

int VtabColumn(sqlite3_vtab_cursor* cursor, sqlite3_context* ctx, int column) {
  auto* c = reinterpret_cast<EngineVtabCursor*>(cursor);
  const TableLayout& layout = *reinterpret_cast<EngineVtab*>(cursor->pVtab)->info->layout;
  const auto* rec = static_cast<const std::uint8_t*>(sqlite3_column_blob(c->rows, 1));
  const int n = sqlite3_column_bytes(c->rows, 1);
  if (!rec || n != layout.RecordLength() || column < 0 || column >= layout.FieldCount() ||
      layout.IsFieldNull(rec, column)) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const KeyField& f = layout.Field(column);
  SetResult(ctx, Decode(f.type, f.length, rec + f.offset));
  return SQLITE_OK;
}

int VtabRowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* rowid) {
  *rowid = sqlite3_column_int64(reinterpret_cast<EngineVtabCursor*>(cursor)->rows, 0);
  return SQLITE_OK;
}

const sqlite3_module& EngineTableModule() {
  static const sqlite3_module module = [] {
    sqlite3_module m{};
    m.iVersion = 1;
    m.xCreate = VtabConnect;
    m.xConnect = VtabConnect;
    m.xBestIndex = VtabBestIndex;
    m.xDisconnect = VtabDisconnect;
    m.xDestroy = VtabDisconnect;
    m.xOpen = VtabOpen;
    m.xClose = VtabClose;
    m.xFilter = VtabFilter;
    m.xNext = VtabNext;
    m.xEof = VtabEof;
    m.xColumn = VtabColumn;
    m.xRowid = VtabRowid;
    return m;
  }();
  return module;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The authorizer: a client's statement may read the engine tables and compute, nothing else.

int SqlSession::Deny(std::int32_t code, std::string text) {
  if (denied_code_ == 0) {
    denied_code_ = code;
    denied_text_ = std::move(text);
  }
  return SQLITE_DENY;
}

namespace {
// The functions a client's statement may call: those a query over the engine tables computes
// with. Every other function is refused, whatever it does: some reach the server's own state
// (changes(), sqlite_version(), the full-text tokenizer, whose value is a pointer into the
// server), some load code (load_extension), and printf() and format() answer NULL, not an error,
// for a text past the length limit.
struct AllowedFunction {
  const char* name;
  const char* reason;
};
constexpr AllowedFunction kAllowedFunctions[] = {
    // Aggregates and window functions over the rows of a group or a window.
    {"avg", "the mean of a group"},
    {"count", "the rows of a group"},
    {"group_concat", "the texts of a group joined"},
    {"max", "the largest of a group, or of its arguments"},
    {"min", "the smallest of a group, or of its arguments"},
    {"sum", "the sum of a group"},
    {"total", "the sum of a group as a real"},
    {"row_number", "a row's number in its window"},
    {"rank", "a row's rank in its window"},
    {"dense_rank", "a row's rank in its window, without gaps"},
    {"percent_rank", "a row's rank in its window as a fraction"},
    {"cume_dist", "the share of its window up to a row"},
    {"ntile", "a row's bucket in its window"},
    {"lag", "a value of an earlier row of the window"},
    {"lead", "a value of a later row of the window"},
    {"first_value", "the first value of the window"},
    {"last_value", "the last value of the window"},
    {"nth_value", "the n-th value of the window"},
    // NULLs and choices.
    {"coalesce", "the first value that is not NULL"},
    {"ifnull", "a value or a replacement for NULL"},
    {"iif", "one of two values by a condition"},
    {"nullif", "NULL for a given value"},
    {"likely", "a hint to the planner; the value itself"},
    {"unlikely", "a hint to the planner; the value itself"},
    {"likelihood", "a hint to the planner; the value itself"},
    {"typeof", "the kind of a value"},
    // Texts and bytes (LIKE and GLOB are the operators of that name).
    {"like", "the LIKE operator"},
    {"glob", "the GLOB operator"},
    {"length", "a text's characters or a value's bytes"},
    {"lower", "a text in lower case"},
    {"upper", "a text in upper case"},
    {"substr", "part of a text"},
    {"substring", "part of a text"},
    {"trim", "a text without the characters around it"},
    {"ltrim", "a text without the characters before it"},
    {"rtrim", "a text without the characters after it"},
    {"replace", "a text with a part replaced"},
    {"instr", "where a text holds another"},
    {"char", "the text of character codes"},
    {"unicode", "the code of a text's first character"},
    {"hex", "a value's bytes as hexadecimal digits"},
    {"zeroblob", "bytes of zeros, to compare byte fields with"},
    {"randomblob", "random bytes"},
    {"random", "a random number (a random order)"},
    // Numbers.
    {"abs", "the absolute value"},
    {"round", "a number rounded"},
    {"sign", "the sign of a number"},
    {"ceil", "the next whole number up"},
    {"ceiling", "the next whole number up"},
    {"floor", "the next whole number down"},
    {"trunc", "the whole part of a number"},
    {"mod", "the remainder of a division"},
    {"pow", "a power"},
    {"power", "a power"},
    {"sqrt", "a square root"},
    {"exp", "e to a power"},
    {"ln", "a natural logarithm"},
    {"log", "a logarithm"},
    {"log10", "a logarithm to base 10"},
    {"log2", "a logarithm to base 2"},
    {"pi", "the number pi"},
    {"degrees", "radians in degrees"},
    {"radians", "degrees in radians"},
    {"sin", "trigonometry"},
    {"cos", "trigonometry"},
    {"tan", "trigonometry"},
    {"asin", "trigonometry"},
    {"acos", "trigonometry"},
    {"atan", "trigonometry"},
    {"atan2", "trigonometry"},
    {"sinh", "trigonometry"},
    {"cosh", "trigonometry"},
    {"tanh", "trigonometry"},
    {"asinh", "trigonometry"},
    {"acosh", "trigonometry"},
    {"atanh", "trigonometry"},
    // Dates and times (the CURRENT_... keywords are the functions of that name).
    {"date", "a date's text"},
    {"time", "a time's text"},
    {"datetime", "a time stamp's text"},
    {"julianday", "a date as a Julian day"},
    {"unixepoch", "a date as seconds since 1970"},
    {"strftime", "a date in a given format"},
    {"current_date", "today's date"},
    {"current_time", "the time of day"},
    {"current_timestamp", "the date and time"},
};

bool AllowedFunctionName(const char* name) {
  if (!name) return false;
  for (const AllowedFunction& f : kAllowedFunctions)
    if (sqlite3_stricmp(f.name, name) == 0) return true;
  return false;
}
}  // namespace

int SqlSession::Authorize(void* context, int action, const char* a, const char* b, const char* db,
                          const char*) {
  auto* s = static_cast<SqlSession*>(context);
  if (!s->confined_) return SQLITE_OK;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      // The engine tables live in the temp schema under their own names (no engine table bears
      // the name of one of the server's own). A read of no columns (a count of rows) gives the
      // schema only as the statement wrote it: without one, the name is an engine table, a WITH
      // table of the statement's own, or one of the server's own tables, refused by its name.
      if (a && s->table_names_.count(Upper(a)) != 0 && (!db || std::strcmp(db, "temp") == 0))
        return SQLITE_OK;
      if (!db && a && !ServerOwnTableName(Upper(a))) return SQLITE_OK;
      return s->Deny(kErrorTableAccessDenied, std::string("The statement reads \"") + (a ? a : "") +
                                                  "\", which is not a table of the database.");
    case SQLITE_FUNCTION:
      if (AllowedFunctionName(b)) return SQLITE_OK;
      if (b && Upper(b) == "LOAD_EXTENSION")
        return s->Deny(kErrorDatabaseAccessDenied, "The statement may not load code into the server.");
      return s->Deny(kErrorDatabaseAccessDenied, std::string("The statement calls the function \"") +
                                                     (b ? b : "") +
                                                     "\", which the server does not offer to statements.");
    case SQLITE_UPDATE:
      // Alone (no INSERT or CREATE before it), a change of the schema's own table is SQLite
      // making the table of a table-valued function on its first use in a statement.
      if (a && Upper(a).rfind("SQLITE_", 0) == 0)
        return s->Deny(kErrorTableAccessDenied,
                       "The statement reads a table-valued function, which is not a table of the database.");
      return s->Deny(kErrorNoRightToChange,
                     "Only queries can be run as statements: records are changed through table cursors.");
    case SQLITE_INSERT:
    case SQLITE_DELETE:
      // A change of the schema's own table is the first step of a CREATE or DROP.
      if (a && Upper(a).rfind("SQLITE_", 0) == 0)
        return s->Deny(kErrorNoRightToCreate, "A statement cannot create, change or drop tables.");
      return s->Deny(kErrorNoRightToChange,
                     "Only queries can be run as statements: records are changed through table cursors.");
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return s->Deny(kErrorTransactionInQuery, "A statement cannot begin or end a transaction.");
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_INDEX:
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_DROP_VIEW:
    case SQLITE_ALTER_TABLE:
      return s->Deny(kErrorNoRightToCreate, "A statement cannot create, change or drop tables.");
    default:
      // ATTACH, DETACH, PRAGMA, ANALYZE, REINDEX and whatever else is not a query.
      return s->Deny(kErrorDatabaseAccessDenied, "The statement does something that only the server may do.");
  }
}

// ---------------------------------------------------------------------------------------------
// The session

SqlSession::SqlSession(TableStore& store, int time_limit_ms) : store_(store), time_limit_ms_(time_limit_ms) {
  sqlite3* db = store_.Handle();
  if (sqlite3_create_module_v2(db, "jzt", &EngineTableModule(), this, nullptr) != SQLITE_OK)
    Fail(sqlite3_errcode(db), "the engine tables cannot be shown to SQL");
  Exec(std::string("ATTACH DATABASE '' AS ") + kScratch);
  // Sorts and other passing data of a statement go to files too, never to memory unbounded.
  Exec("PRAGMA temp_store = FILE");
  sqlite3_set_authorizer(db, &SqlSession::Authorize, this);
  sqlite3_progress_handler(
      db, 1000,
      [](void* context) {
        const auto* s = static_cast<const SqlSession*>(context);
        return s->confined_ && s->deadline_ != 0 && NowMs() > s->deadline_ ? 1 : 0;
      },
      this);
}

SqlSession::~SqlSession() {
  sqlite3* db = store_.Handle();
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  // Its tables go with the connection; the module goes when the connection closes.
}

void SqlSession::Fail(int rc, const char* what) {
  const std::string why = sqlite3_errmsg(store_.Handle());
  (void)rc;
  throw SqlError(kErrorStoreFailed, std::string("The server could not ") + what + ": " + why);
}

void SqlSession::Exec(const std::string& sql) {
  if (sqlite3_exec(store_.Handle(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    Fail(sqlite3_errcode(store_.Handle()), "run its own statement");
}

sqlite3_stmt* SqlSession::PrepareOwn(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(store_.Handle(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    Fail(sqlite3_errcode(store_.Handle()), "prepare its own statement");
  return s;
}

void SqlSession::Refresh() {
  std::vector<StoredTable> tables = store_.Tables();
  // What the temp schema holds now (a rolled-back transaction may have taken some away).
  std::map<std::string, std::int64_t> present;  // name -> table id
  {
    sqlite3_stmt* s = PrepareOwn("SELECT name, sql FROM temp.sqlite_master WHERE type = 'table'");
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      const char* args = sql ? std::strstr(sql, "jzt(") : nullptr;
      if (name && args) present[name] = std::strtoll(args + 4, nullptr, 10);
    }
    sqlite3_finalize(s);
  }
  std::map<std::string, const StoredTable*> wanted;
  for (const StoredTable& t : tables) wanted[t.name] = &t;
  for (const auto& [name, tid] : present) {
    auto it = wanted.find(name);
    if (it == wanted.end() || it->second->tid != tid) Exec("DROP TABLE temp." + Quote(name));
  }
  table_names_.clear();
  for (const StoredTable& t : tables) {
    // A table named as one of the server's own is left out of SQL, so that no statement can
    // reach the server's own through its name.
    const std::string upper = Upper(t.name);
    if (ServerOwnTableName(upper) && !ResultTableName(upper)) continue;
    table_names_.insert(upper);
    auto it = present.find(t.name);
    if (it != present.end() && it->second == t.tid) continue;
    if (infos_.count(t.tid) == 0) {
      TMemoryStream stream;
      if (!t.dictionary.empty())
        stream.WriteBuffer(t.dictionary.data(), static_cast<std::int32_t>(t.dictionary.size()));
      stream.SetPosition(0);
      TjzDataDictionary dictionary(4096);
      dictionary.ReadFromStream(stream);
      auto info = std::make_shared<TableInfo>();
      info->tid = t.tid;
      info->layout = t.layout;
      std::string columns;
      for (int f = 0; f < dictionary.FieldCount(); ++f) {
        const FieldDescriptor& field = dictionary.GetField(f);
        if (f > 0) columns += ", ";
        columns += Quote(field.Name.View()) + " " + DeclaredType(field);
      }
      info->declaration = "CREATE TABLE x(" + columns + ")";
      infos_[t.tid] = std::move(info);
    }
    // A name SQL keeps for itself leaves that table out of SQL; the others still serve.
    const std::string create =
        "CREATE VIRTUAL TABLE temp." + Quote(t.name) + " USING jzt(" + std::to_string(t.tid) + ")";
    if (sqlite3_exec(store_.Handle(), create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      table_names_.erase(Upper(t.name));
  }
}

namespace {
// Holds the connection to a client's limits while one of its statements compiles or runs.
class Confinement {
 public:
  Confinement(sqlite3* db, bool& confined, std::int64_t& deadline, int time_limit_ms)
      : db_(db), confined_(confined), deadline_(deadline) {
    deadline_ = time_limit_ms > 0 ? NowMs() + time_limit_ms : 0;
    saved_length_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  }
  ~Confinement() {
    confined_ = false;
    deadline_ = 0;
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, saved_length_);
  }
  // The client's statement steps with the limits on; the server's own steps in between without.
  int Step(sqlite3_stmt* s) {
    confined_ = true;
    const int rc = sqlite3_step(s);
    confined_ = false;
    return rc;
  }

 private:
  sqlite3* db_;
  bool& confined_;
  std::int64_t& deadline_;
  int saved_length_ = 0;
};

// A value past kMaxValueBytes, made by the statement or written in it.
SqlError TooBig() {
  return SqlError(kErrorStoreFailed, "A value of the statement is longer than the server allows (" +
                                         std::to_string(kMaxValueBytes) + " bytes).");
}

bool OnlySpace(const char* tail) {
  for (; tail && *tail; ++tail)
    if (*tail != ' ' && *tail != '\t' && *tail != '\r' && *tail != '\n' && *tail != ';') return false;
  return true;
}
}  // namespace

sqlite3_stmt* SqlSession::Compile(const std::string& text) {
  sqlite3* db = store_.Handle();
  denied_code_ = 0;
  denied_text_.clear();
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  confined_ = true;
  const int rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &s, &tail);
  confined_ = false;
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    if (denied_code_ != 0) throw SqlError(denied_code_, denied_text_);
    const std::string why = sqlite3_errmsg(db);
    // The engine tables have no way to be written through SQL.
    if (why.find("may not be modified") != std::string::npos)
      throw SqlError(kErrorNoRightToChange,
                     "Only queries can be run as statements: records are changed through table cursors.");
    // The text itself past the limit (whatever it holds, a comment alone too) is not a value's fault.
    if ((rc & 0xFF) == SQLITE_TOOBIG && text.size() > static_cast<std::size_t>(kMaxValueBytes))
      throw SqlError(kErrorStoreFailed, "The statement is longer than the server allows (" +
                                            std::to_string(kMaxValueBytes) + " bytes).");
    if ((rc & 0xFF) == SQLITE_TOOBIG) throw TooBig();
    const std::string unknown = "no such table: ";
    if (why.rfind(unknown, 0) == 0)
      throw SqlError(kErrorUnknownTable,
                     "The statement names a table that does not exist: " + why.substr(unknown.size()) + ".");
    throw SqlError(kErrorStatementSyntax, "The statement cannot be compiled: " + why + ".");
  }
  if (!s) throw SqlError(kErrorStatementEmpty, "The statement is empty.");
  if (!OnlySpace(tail)) {
    sqlite3_finalize(s);
    throw SqlError(kErrorStatementSyntax, "Only one statement can be run at a time.");
  }
  if (!sqlite3_stmt_readonly(s) || sqlite3_column_count(s) == 0) {
    sqlite3_finalize(s);
    throw SqlError(kErrorNoRightToChange, "Only queries can be run as statements.");
  }
  return s;
}

void SqlSession::Check(const std::string& text) {
  Refresh();
  Confinement hold(store_.Handle(), confined_, deadline_, time_limit_ms_);
  sqlite3_finalize(Compile(text));
}

namespace {
// What is known of one column of a result once all its rows are in.
struct ColumnStats {
  std::optional<Declared> declared;  // its field's, as long as every value fits it
  bool any_integer = false, any_real = false, any_text = false, any_blob = false;
  std::size_t longest = 0;  // bytes of its longest value written as text (or bytes)
};

// How a field of a result is taken from its column.
enum Kind { kAsField, kAsText, kAsBytes, kAsReal, kAsInteger };
}  // namespace

std::shared_ptr<SqlResultSet> SqlSession::Run(const std::string& text,
                                              const std::vector<SqlParameter>& parameters) {
  Refresh();
  sqlite3* db = store_.Handle();
  Confinement hold(db, confined_, deadline_, time_limit_ms_);
  struct Finalize {
    sqlite3_stmt* s;
    ~Finalize() { sqlite3_finalize(s); }
  };
  Finalize query{Compile(text)};
  const int wanted = sqlite3_bind_parameter_count(query.s);
  for (const SqlParameter& p : parameters) {
    if (p.number > wanted)
      throw SqlError(kErrorParameterMarker,
                     "The statement has no parameter " + std::to_string(p.number) + ".");
    if (Bind(query.s, p.number, ParameterValue(p)) != SQLITE_OK)
      throw SqlError(kErrorInvalidParameter, "Parameter " + std::to_string(p.number) + " cannot be bound.");
  }
  if (static_cast<int>(parameters.size()) < wanted)
    throw SqlError(kErrorParameterMarker, "The statement has " + std::to_string(wanted) + " parameters; " +
                                              std::to_string(parameters.size()) + " were given.");

  const int columns = sqlite3_column_count(query.s);
  auto result = std::shared_ptr<SqlResultSet>(new SqlResultSet(*this, ++next_result_));
  result->name_ = std::string(kScratch) + ".q" + std::to_string(result->tag_);
  {
    std::string cols, marks;
    for (int i = 0; i < columns; ++i) {
      cols += (i ? ", c" : "c") + std::to_string(i);
      marks += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    Exec("CREATE TABLE " + result->name_ + "(" + cols + ")");
    result->kinds_.assign(static_cast<std::size_t>(columns), kAsField);
    Finalize insert{PrepareOwn("INSERT INTO " + result->name_ + " VALUES (" + marks + ")")};
    std::vector<ColumnStats> stats(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i)
      stats[static_cast<std::size_t>(i)].declared = ParseDeclared(sqlite3_column_decltype(query.s, i));
    std::vector<std::uint8_t> scratch;
    int rc;
    while ((rc = hold.Step(query.s)) == SQLITE_ROW) {
      for (int i = 0; i < columns; ++i) {
        ColumnStats& st = stats[static_cast<std::size_t>(i)];
        const SqlValue v = ColumnValue(query.s, i);
        Bind(insert.s, i + 1, v);
        if (v.kind == SqlValue::kNull) continue;
        st.any_integer |= v.kind == SqlValue::kInteger;
        st.any_real |= v.kind == SqlValue::kReal;
        st.any_text |= v.kind == SqlValue::kText;
        st.any_blob |= v.kind == SqlValue::kBlob;
        if (st.declared) {
          const int length = EngineFieldLength(st.declared->type, st.declared->units);
          scratch.assign(static_cast<std::size_t>(std::max(length, 1)), 0);
          if (length <= 0 || !Encode(v, st.declared->type, length, scratch.data())) st.declared.reset();
        }
        // Its length as text, as SQL writes a number.
        sqlite3_column_text(query.s, i);
        st.longest =
            std::max<std::size_t>(st.longest, static_cast<std::size_t>(sqlite3_column_bytes(query.s, i)));
      }
      const int done = sqlite3_step(insert.s);
      sqlite3_reset(insert.s);
      if (done != SQLITE_DONE) Fail(done, "keep a row of the result");
      ++result->rows_;
    }
    if (rc != SQLITE_DONE) {
      if (rc == SQLITE_INTERRUPT)
        throw SqlError(kErrorStoreFailed, "The statement ran longer than the server allows (" +
                                              std::to_string(time_limit_ms_) + " ms).");
      if (denied_code_ != 0) throw SqlError(denied_code_, denied_text_);
      if ((rc & 0xFF) == SQLITE_TOOBIG) throw TooBig();
      throw SqlError(kErrorStatementSyntax, std::string("The statement failed: ") + sqlite3_errmsg(db) + ".");
    }
    // The result's dictionary: a field a column, of the column's engine field when every value
    // fits it, else of the widest kind its values have.
    TjzDataDictionary dictionary(65536);
    std::set<std::string> names;
    for (int i = 0; i < columns; ++i) {
      const ColumnStats& st = stats[static_cast<std::size_t>(i)];
      int type = 48, units = static_cast<int>(std::max<std::size_t>(st.longest, 1)), decimals = 0;
      Kind kind = kAsText;
      if (st.declared) {
        type = st.declared->type;
        units = st.declared->units;
        decimals = st.declared->decimals;
        kind = kAsField;
      } else if (st.any_blob && !st.any_text && !st.any_integer && !st.any_real) {
        type = 45;
        kind = kAsBytes;
      } else if (!st.any_text && !st.any_blob && st.any_real) {
        type = 11;
        units = 0;
        kind = kAsReal;
      } else if (!st.any_text && !st.any_blob && st.any_integer) {
        type = 13;
        units = 0;
        kind = kAsInteger;
      }
      if ((type == kFieldBytes || type == kFieldZString) && units > 65535)
        throw SqlError(kErrorInvalidParameter, "A column of the result holds values too long for a field.");
      result->kinds_[static_cast<std::size_t>(i)] = kind;
      // Its name as SQL gives it, cut to a field name's length, made unique.
      const char* raw = sqlite3_column_name(query.s, i);
      std::string name = CodePageToUtf8(std::string(raw ? raw : "").substr(0, 31)).value_or("");
      if (name.empty() || !names.insert(Upper(name)).second) {
        name = "COLUMN" + std::to_string(i + 1);
        names.insert(Upper(name));
      }
      try {
        dictionary.AddField(name, "", type, units, decimals, false, nullptr);
      } catch (const EjzException&) {
        name = "COLUMN" + std::to_string(i + 1);
        dictionary.AddField(name, "", type, units, decimals, false, nullptr);
      }
    }
    TMemoryStream stream;
    try {
      dictionary.WriteToStream(stream);
    } catch (const EjzException& e) {
      throw SqlError(e.ErrorCode(), "The rows of the result are too wide for a record.");
    }
    const auto* p = static_cast<const std::uint8_t*>(stream.Memory());
    result->table_.dictionary.assign(p, p + stream.Size());
    result->table_.layout = LayoutOfDictionary(result->table_.dictionary);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Result sets

SqlResultSet::~SqlResultSet() {
  if (!name_.empty())
    sqlite3_exec(SqlAccess::Db(session_), ("DROP TABLE IF EXISTS " + name_).c_str(), nullptr, nullptr,
                 nullptr);
}

StoredRow SqlResultSet::Row(sqlite3_stmt* s) const {
  const TableLayout& layout = *table_.layout;
  StoredRow row;
  row.rid = sqlite3_column_int64(s, 0);
  row.record.assign(static_cast<std::size_t>(layout.RecordLength()), 0);
  for (int f = 0; f < layout.FieldCount(); ++f) {
    const KeyField& field = layout.Field(f);
    SqlValue v = ColumnValue(s, f + 1);
    const bool null = v.kind == SqlValue::kNull;
    if (!null) {
      switch (kinds_[static_cast<std::size_t>(f)]) {
        case kAsText:
          if (v.kind != SqlValue::kText && v.kind != SqlValue::kBlob) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, f + 1));
            v.bytes.assign(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(s, f + 1)));
          }
          // A zero byte ends a text of the result, as it ends the field.
          v.bytes.resize(strnlen(v.bytes.data(), v.bytes.size()));
          v.kind = SqlValue::kText;
          break;
        case kAsReal:
          v.r = v.kind == SqlValue::kInteger ? static_cast<double>(v.i) : v.r;
          v.kind = SqlValue::kReal;
          break;
        default:
          break;
      }
    }
    std::uint8_t* out = row.record.data() + field.offset;
    const bool stored = !null && Encode(v, field.type, field.length, out);
    layout.SetFieldNull(row.record.data(), f, !stored);
  }
  return row;
}

namespace {
std::string SelectColumns(const SqlResultSet& r) {
  std::string cols = "rowid";
  for (int f = 0; f < r.Table().layout->FieldCount(); ++f) cols += ", c" + std::to_string(f);
  return cols;
}
}  // namespace

ScanResult SqlResultSet::Scan(const ScanFrom& from, bool forward, const ScanFilter& filter) {
  std::int64_t at = forward ? 0 : std::numeric_limits<std::int64_t>::max();
  if (from.kind == ScanFrom::kAfter || from.kind == ScanFrom::kBefore) at = from.rid;
  const std::string sql = "SELECT " + SelectColumns(*this) + " FROM " + name_ + " WHERE rowid " +
                          (forward ? "> ?1 ORDER BY rowid" : "< ?1 ORDER BY rowid DESC");
  sqlite3_stmt* s = session_.PrepareOwn(sql);
  sqlite3_bind_int64(s, 1, at);
  ScanResult result;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    StoredRow row = Row(s);
    const ScanVerdict verdict = filter ? filter(row) : ScanVerdict::kTake;
    if (verdict == ScanVerdict::kSkip) continue;
    result.row = std::move(row);
    result.found = verdict == ScanVerdict::kTake;
    result.stopped = verdict == ScanVerdict::kStop;
    break;
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) session_.Fail(rc, "read the result");
  return result;
}

std::optional<StoredRow> SqlResultSet::Get(std::int64_t row) {
  sqlite3_stmt* s =
      session_.PrepareOwn("SELECT " + SelectColumns(*this) + " FROM " + name_ + " WHERE rowid = ?1");
  sqlite3_bind_int64(s, 1, row);
  std::optional<StoredRow> out;
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) out = Row(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) session_.Fail(rc, "read the result");
  return out;
}

std::int64_t SqlResultSet::Count(const ScanFilter& filter) {
  if (!filter) return rows_;
  std::int64_t n = 0;
  ScanFrom from;
  for (;;) {
    ScanResult r = Scan(from, true, filter);
    if (!r.found) return n;
    ++n;
    from.kind = ScanFrom::kAfter;
    from.rid = r.row.rid;
  }
}

}  // namespace jzserver
