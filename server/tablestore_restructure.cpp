// The table store: restructuring, reindexing and packing a table (the map is in tablestore.cpp).
#include "server/tablestore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>

#include "engine-storage/jzsrixhl.h"
#include "engine/jzdbcnv.h"
#include "platform/bytes.h"
#include "server/tablestore_internal.h"

namespace jzserver {

using namespace tablestore_internal;

std::map<int, int> RestructureFieldMap(const TableLayout& from, const TableLayout& to,
                                       const std::vector<std::string>* lines) {
  std::map<int, int> map;
  auto pair = [&](int nf, int of, const std::string& what) {
    if (!CanConvertField(from.Field(of).type, to.Field(nf).type))
      Fail(kErrorInvalidParameter, "field " + what + " cannot take the values of its old type");
    map[nf] = of;
  };
  if (!lines) {
    for (int nf = 0; nf < to.FieldCount(); ++nf) {
      const int of = from.FindField(to.FieldName(nf));
      if (of >= 0) pair(nf, of, to.FieldName(nf));
    }
    return map;
  }
  for (const std::string& line : *lines) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) Fail(kErrorInvalidParameter, "a line of the field map is not new=old");
    const int nf = to.FindField(line.substr(0, eq));
    const int of = from.FindField(line.substr(eq + 1));
    if (nf < 0 || of < 0) Fail(kErrorInvalidParameter, "the field map names a field that does not exist");
    if (map.count(nf) != 0) Fail(kErrorInvalidParameter, "the field map fills a field twice");
    pair(nf, of, line.substr(0, eq));
  }
  return map;
}

bool CanConvertField(int from, int to) {
  if (from == to) return true;
  auto dated = [](int t) { return t == kFieldDate || t == kFieldTime || t == kFieldDateTime; };
  const bool from_number = IsIntegerType(from) || IsFloatType(from);
  const bool to_number = IsIntegerType(to) || IsFloatType(to);
  // Day numbers, times and time stamps keep their meaning only among themselves.
  if (from_number && to_number) return dated(from) == dated(to) && (!dated(from) || from == to);
  const bool from_chars = IsCharType(from) || from == kFieldChar;
  const bool to_chars = IsCharType(to) || to == kFieldChar;
  return (from_chars && to_chars) || (from == kFieldBytes && to == kFieldBytes) ||
         (from == kFieldWideZString && to == kFieldWideZString);
}

namespace {
// The characters of a character field's value.
std::string CharsOf(const KeyField& f, const std::uint8_t* v) {
  if (f.type == kFieldChar) return std::string(1, static_cast<char>(v[0]));
  if (f.type == kFieldShortString || f.type == kFieldShortStringLocale) {
    const int n = std::min<int>(v[0], f.length - 1);
    return std::string(reinterpret_cast<const char*>(v + 1), static_cast<std::size_t>(n));
  }
  int n = 0;
  while (n < f.length && v[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(v), static_cast<std::size_t>(n));
}
}  // namespace

bool ConvertFieldValue(const KeyField& from, const std::uint8_t* value, const KeyField& to,
                       std::uint8_t* out) {
  std::memset(out, 0, static_cast<std::size_t>(to.length));
  if (from.type == to.type && !IsCharType(from.type) && from.type != kFieldBytes &&
      from.type != kFieldWideZString) {
    if (from.length != to.length) return false;
    std::memcpy(out, value, static_cast<std::size_t>(to.length));
    return true;
  }
  // Numbers through the engine's one numeric view: rounded to the nearest value of the new type
  // (halves to even), refused out of its range.
  if (std::optional<StoredNumber> n = ReadStoredNumber(from.type, from.length, value))
    return WriteStoredNumber(to.type, to.length, *n, NumberFit::kRounded, out);
  if (from.type == kFieldBytes && to.type == kFieldBytes) {
    std::memcpy(out, value, static_cast<std::size_t>(std::min(from.length, to.length)));
    return true;
  }
  if (from.type == kFieldWideZString && to.type == kFieldWideZString) {
    std::memcpy(out, value, static_cast<std::size_t>(std::min(from.length, to.length) - 2));
    return true;
  }
  if (IsCharType(from.type) || from.type == kFieldChar) {
    std::string chars = CharsOf(from, value);
    if (to.type == kFieldChar) {
      out[0] = chars.empty() ? 0 : static_cast<std::uint8_t>(chars[0]);
      return true;
    }
    if (to.type == kFieldShortString || to.type == kFieldShortStringLocale) {
      const std::size_t n = std::min<std::size_t>(chars.size(), static_cast<std::size_t>(to.length - 1));
      out[0] = static_cast<std::uint8_t>(n);
      std::memcpy(out + 1, chars.data(), n);
      return true;
    }
    if (to.type == kFieldZString || to.type == kFieldZStringLocale) {
      const std::size_t n = std::min<std::size_t>(chars.size(), static_cast<std::size_t>(to.length - 1));
      std::memcpy(out, chars.data(), n);
      return true;
    }
  }
  return false;
}

namespace {

// The SQL function that gives a restructure's copy each new row: kConvertFunction(rid, rec, n) is
// the old record converted through the field map (n = 0), or its key on new index n. A row is
// converted once, for its first column, and kept for the others.
constexpr const char* kConvertFunction = "jz_restructure_row";

struct RowConverter {
  RowConverter(const TableLayout& from, const TableLayout& to, const std::map<int, int>& field_map,
               std::int64_t total, const ProgressFn& progress)
      : from(from),
        to(to),
        map(field_map.begin(), field_map.end()),
        total(total),
        progress(progress),
        record(static_cast<std::size_t>(to.RecordLength())),
        keys(static_cast<std::size_t>(to.IndexCount())) {
    for (int i = 1; i < to.IndexCount(); ++i)
      keys[static_cast<std::size_t>(i)].resize(static_cast<std::size_t>(to.Index(i).key_length));
  }

  void Convert(std::int64_t id, const std::uint8_t* old, int old_length) {
    std::fill(record.begin(), record.end(), 0);
    for (int f = 0; f < to.FieldCount(); ++f) to.SetFieldNull(record.data(), f, true);
    // A record of another length than the table's (never stored) keeps every field NULL.
    if (old && old_length == from.RecordLength()) {
      for (const auto& [nf, of] : map) {
        if (from.IsFieldNull(old, of)) continue;
        const KeyField& target = to.Field(nf);
        // A value the new type cannot hold ends the restructure: no value changes unasked.
        if (!ConvertFieldValue(from.Field(of), old + from.Field(of).offset, target,
                               record.data() + target.offset))
          Fail(kErrorValueOutOfBounds, "record " + std::to_string(id) + ": the value of field " +
                                           from.FieldName(of) + " does not fit field " + to.FieldName(nf));
        to.SetFieldNull(record.data(), nf, false);
      }
    }
    // An auto-increment field holds the numbers its counter gives, 1 on: a 0 (which an insert
    // reads as "give the next") is not one; the counter goes on past the largest one held.
    for (int f = 0; f < to.FieldCount(); ++f) {
      if (to.Field(f).type != kFieldAutoInc || to.IsFieldNull(record.data(), f)) continue;
      const std::uint32_t v = jzbytes::GetU32(record.data() + to.Field(f).offset);
      if (v == 0)
        Fail(kErrorValueOutOfBounds, "record " + std::to_string(id) + ": the auto-increment field " +
                                         to.FieldName(f) + " cannot hold 0");
      auto_max = std::max<std::int64_t>(auto_max, v);
    }
    // Nor may a record come out that the table would then refuse.
    for (int f = 0; f < to.FieldCount(); ++f)
      if (to.FieldRequired(f) && to.IsFieldNull(record.data(), f))
        Fail(kErrorRequiredFieldNull, "record " + std::to_string(id) + ": the required field " +
                                          to.FieldName(f) + " would have no value");
    for (int i = 1; i < to.IndexCount(); ++i)
      to.Index(i).key->BuildKey(record.data(), keys[static_cast<std::size_t>(i)].data());
    rid = id;
    ++done;
    const int percent = total > 0 ? static_cast<int>(std::min<std::int64_t>(done, total) * 90 / total) : 90;
    if (progress && percent != last_percent) progress(last_percent = percent);
  }

  static void Call(sqlite3_context* context, int, sqlite3_value** args) {
    auto* c = static_cast<RowConverter*>(sqlite3_user_data(context));
    try {
      const std::int64_t id = sqlite3_value_int64(args[0]);
      const int n = sqlite3_value_int(args[2]);
      if (n < 0 || n >= c->to.IndexCount()) throw std::out_of_range("no such column");
      if (!c->converted || id != c->rid) {
        const auto* old = static_cast<const std::uint8_t*>(sqlite3_value_blob(args[1]));
        c->Convert(id, old, sqlite3_value_bytes(args[1]));
        c->converted = true;
      }
      if (n == 0) {
        sqlite3_result_blob(context, c->record.data(), static_cast<int>(c->record.size()), SQLITE_TRANSIENT);
      } else {
        const std::string& key = c->keys[static_cast<std::size_t>(n)];
        sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      }
    } catch (...) {
      // Nothing may leave through SQLite: the statement fails, and the restructure raises this.
      c->failure = std::current_exception();
      sqlite3_result_error(context, "the record cannot be converted", -1);
    }
  }

  const TableLayout& from;
  const TableLayout& to;
  const std::vector<std::pair<int, int>> map;
  const std::int64_t total;
  const ProgressFn& progress;
  std::vector<std::uint8_t> record;
  std::vector<std::string> keys;
  std::int64_t rid = 0;
  bool converted = false;
  std::int64_t done = 0;
  int last_percent = 0;
  std::int64_t auto_max = 0;  // the largest auto-increment value of the new records
  std::exception_ptr failure;
};

// Registers a function on the connection for one scope (client statements never see it).
class FunctionScope {
 public:
  FunctionScope(sqlite3* db, const char* name, RowConverter* converter) : db_(db), name_(name) {
    if (sqlite3_create_function_v2(db, name, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, converter,
                                   RowConverter::Call, nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail(kErrorStoreFailed, std::string("the store cannot register a function: ") + sqlite3_errmsg(db));
  }
  ~FunctionScope() {
    sqlite3_create_function_v2(db_, name_, 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  FunctionScope(const FunctionScope&) = delete;
  FunctionScope& operator=(const FunctionScope&) = delete;

 private:
  sqlite3* db_;
  const char* name_;
};

}  // namespace

StoredTable TableStore::Restructure(const StoredTable& table, const std::vector<std::uint8_t>& dictionary,
                                    const std::map<int, int>& field_map, const ProgressFn& progress) {
  std::shared_ptr<const TableLayout> layout = NewTableLayout(dictionary);
  const TableLayout& old_layout = *table.layout;
  for (const auto& [to, from] : field_map) {
    if (to < kFieldBoolean || to >= layout->FieldCount() || from < kFieldBoolean ||
        from >= old_layout.FieldCount())
      Fail(kErrorInvalidParameter, "the field map names a field that does not exist");
    if (!CanConvertField(old_layout.Field(from).type, layout->Field(to).type))
      Fail(kErrorInvalidParameter, "the field map converts between types that do not convert");
  }
  std::int64_t total = 0;
  {
    Use s(Prepare("SELECT count(*) FROM " + RowTable(table.tid)));
    if (sqlite3_step(*s) == SQLITE_ROW) total = sqlite3_column_int64(*s, 0);
  }
  if (progress) progress(0);
  StoreSavepoint sp(*this);
  std::int64_t tid;
  {
    // The new table takes over the name: the old row gives it up, the new one gets a fresh id.
    Exec("UPDATE jz_tables SET name = name || ' (old " + std::to_string(table.tid) +
         ")' WHERE tid = " + std::to_string(table.tid));
    Use s(Prepare(
        "INSERT INTO jz_tables(name, dictionary, next_auto) VALUES (?1, ?2, (SELECT next_auto FROM jz_tables "
        "WHERE tid = ?3))"));
    sqlite3_bind_text(*s, 1, table.name.data(), static_cast<int>(table.name.size()), SQLITE_TRANSIENT);
    BindBlob(*s, 2, dictionary);
    sqlite3_bind_int64(*s, 3, table.tid);
    Done(db_, sqlite3_step(*s));
    tid = sqlite3_last_insert_rowid(db_);
  }
  catalog_->Put(tid, layout);
  StoredTable next{tid, table.name, dictionary, layout};
  // One statement copies every row: the function converts each record and builds its keys (see
  // RowConverter). The indexes are made once the rows are in: one sort each instead of a tree
  // insert per row.
  Exec(CreateRowTableSql(tid, *layout));
  {
    RowConverter converter(old_layout, *layout, field_map, total, progress);
    FunctionScope scope(db_, kConvertFunction, &converter);
    std::string sql = "INSERT INTO " + RowTable(tid) + "(rid, rec";
    std::string values = std::string(kConvertFunction) + "(rid, rec, 0)";
    for (int i = 1; i < layout->IndexCount(); ++i) {
      sql += ", " + KeyColumn(i);
      values += ", " + std::string(kConvertFunction) + "(rid, rec, " + std::to_string(i) + ")";
    }
    // Not cached: the function it names exists only for this call.
    sqlite3_stmt* copy = nullptr;
    sql += ") SELECT rid, " + values + " FROM " + RowTable(table.tid) + " ORDER BY rid";
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &copy, nullptr) != SQLITE_OK)
      Fail(kErrorStoreFailed, std::string("the store cannot prepare a statement: ") + sqlite3_errmsg(db_));
    const int rc = sqlite3_step(copy);
    sqlite3_finalize(copy);
    if (converter.failure) std::rethrow_exception(converter.failure);
    Done(db_, rc);
    // A field that becomes auto-increment keeps its values: new records are numbered past them.
    Use next_auto(Prepare("UPDATE jz_tables SET next_auto = max(next_auto, ?1) WHERE tid = ?2"));
    sqlite3_bind_int64(*next_auto, 1, converter.auto_max);
    sqlite3_bind_int64(*next_auto, 2, tid);
    Done(db_, sqlite3_step(*next_auto));
  }
  for (int i = 1; i < layout->IndexCount(); ++i) Exec(CreateIndexSql(tid, *layout, i));
  // A unique index takes a NaN key only as insert and modify take it.
  if (MayClashByNan(*layout)) {
    std::string sql = "SELECT rid";
    for (int i = 1; i < layout->IndexCount(); ++i) sql += ", " + KeyColumn(i);
    // Not cached: the table is new.
    sqlite3_stmt* rows = nullptr;
    sql += " FROM " + RowTable(tid);
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &rows, nullptr) != SQLITE_OK)
      Fail(kErrorStoreFailed, std::string("the store cannot prepare a statement: ") + sqlite3_errmsg(db_));
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } finalize{rows};
    int rc;
    while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
      std::vector<std::string> keys;
      bool nan = false;
      for (int i = 1; i < layout->IndexCount(); ++i) {
        keys.push_back(ColumnText(rows, i));
        nan = nan || (layout->Index(i).unique &&
                      layout->KeyHoldsNan(i, reinterpret_cast<const std::uint8_t*>(keys.back().data())));
      }
      if (nan) RefuseNanClash(next, sqlite3_column_int64(rows, 0), keys);
    }
    Done(db_, rc);
  }
  // Record ids are never given twice, also across a restructure.
  Exec("DELETE FROM sqlite_sequence WHERE name = '" + RowTable(tid) + "'");
  Exec("INSERT INTO sqlite_sequence(name, seq) SELECT '" + RowTable(tid) +
       "', seq FROM sqlite_sequence WHERE name = '" + RowTable(table.tid) + "'");
  Exec("UPDATE jz_blobs SET tid = " + std::to_string(tid) + " WHERE tid = " + std::to_string(table.tid));
  Exec("DROP TABLE " + RowTable(table.tid));
  Exec("DELETE FROM jz_tables WHERE tid = " + std::to_string(table.tid));
  sp.Done();
  if (progress) progress(100);
  return next;
}

void TableStore::Reindex(const StoredTable& table, const ProgressFn& progress) {
  if (progress) progress(0);
  Exec("REINDEX " + RowTable(table.tid));
  if (progress) progress(100);
}

void TableStore::Pack(const StoredTable& table, const ProgressFn& progress) {
  // The file is rewritten whole, which no transaction may hold open.
  if (in_transaction_ || savepoints_ > 0) Fail(kErrorTransactionActive, "a transaction is active");
  // Nor a checkpoint of the catalog's: the one at the end would find it running and do nothing.
  struct Paused {
    StoreCatalog& catalog;
    explicit Paused(StoreCatalog& c) : catalog(c) { catalog.PauseCheckpoints(); }
    ~Paused() { catalog.ResumeCheckpoints(); }
  } paused(*catalog_);
  if (progress) progress(0);
  Exec("REINDEX " + RowTable(table.tid));
  if (progress) progress(10);
  // The pages that deletes and restructures freed stay in the file until it is built again; the
  // free pages of every table of the file go back at once. The rebuild goes through the log, and
  // the checkpoint folds it into the file and cuts the file to its new size (when another
  // connection still reads the old pages, at a later checkpoint).
  Exec("VACUUM main");
  if (progress) progress(90);
  Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  if (progress) progress(100);
}

}  // namespace jzserver
