// The table store: tables and their rows (the map is in tablestore.cpp).
#include "server/tablestore.h"

#include <sqlite3.h>

#include <functional>
#include <optional>

#include "platform/bytes.h"
#include "server/tablestore_internal.h"

namespace jzserver {

using namespace tablestore_internal;

namespace {

std::string Probe(const KeyBound& bound, bool after) {
  std::string p = bound.key;
  p.resize(bound.key.size() + kProbeTrailer, '\0');
  auto* t = reinterpret_cast<std::uint8_t*>(p.data()) + bound.key.size();
  t[0] = after ? 1 : 0;
  jzbytes::PutI32(t + 1, bound.field_count);
  jzbytes::PutI32(t + 5, bound.partial);
  return p;
}

}  // namespace

StoredTable TableStore::CreateTable(const std::string& name, const std::vector<std::uint8_t>& dictionary,
                                    std::optional<std::int64_t> replacing,
                                    const std::function<void()>& before_create) {
  std::shared_ptr<const TableLayout> layout = NewTableLayout(dictionary);
  StoreSavepoint sp(*this);
  // Looked for inside the transaction, so that what is dropped is what was found.
  std::optional<StoredTable> existing = FindTable(name);
  if (existing && (!replacing || existing->tid != *replacing))
    Fail(kErrorTableExists, "the table exists already");
  if (existing) DropTable(existing->tid);
  if (before_create) before_create();
  std::int64_t tid;
  {
    Use s(Prepare("INSERT INTO jz_tables(name, dictionary) VALUES (?1, ?2)"));
    sqlite3_bind_text(*s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    BindBlob(*s, 2, dictionary);
    Done(db_, sqlite3_step(*s));
    tid = sqlite3_last_insert_rowid(db_);
  }
  catalog_->Put(tid, layout);
  Exec(CreateRowTableSql(tid, *layout));
  for (int i = 1; i < layout->IndexCount(); ++i) Exec(CreateIndexSql(tid, *layout, i));
  sp.Done();
  return StoredTable{tid, name, dictionary, layout};
}

void TableStore::DropTable(std::int64_t tid) {
  StoreSavepoint sp(*this);
  Exec("DROP TABLE IF EXISTS " + RowTable(tid));
  Exec("DELETE FROM jz_blobs WHERE tid = " + std::to_string(tid));
  Exec("DELETE FROM jz_tables WHERE tid = " + std::to_string(tid));
  sp.Done();
}

void TableStore::RenameTable(std::int64_t tid, const std::string& new_name) {
  std::optional<StoredTable> clash = FindTable(new_name);
  if (clash && clash->tid != tid) Fail(kErrorTableExists, "the new name is in use");
  TakeWriteTurn();
  Use s(Prepare("UPDATE jz_tables SET name = ?1 WHERE tid = ?2"));
  sqlite3_bind_text(*s, 1, new_name.data(), static_cast<int>(new_name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(*s, 2, tid);
  Done(db_, sqlite3_step(*s));
  ChangeCommitted();
}

void TableStore::EmptyTable(std::int64_t tid) {
  StoreSavepoint sp(*this);
  Exec("DELETE FROM " + RowTable(tid));
  Exec("DELETE FROM jz_blobs WHERE tid = " + std::to_string(tid));
  sp.Done();
}

namespace {
void CheckRecord(const TableLayout& layout, const std::vector<std::uint8_t>& record) {
  if (static_cast<int>(record.size()) != layout.RecordLength())
    Fail(kErrorInvalidParameter, "the record length does not match the table");
  for (int f = 0; f < layout.FieldCount(); ++f)
    if (layout.FieldRequired(f) && layout.IsFieldNull(record.data(), f))
      Fail(kErrorRequiredFieldNull, "a required field is NULL");
}
}  // namespace

void TableStore::InsertRow(const StoredTable& table, std::int64_t rid,
                           const std::vector<std::uint8_t>& record) {
  const TableLayout& layout = *table.layout;
  std::string sql = "INSERT INTO " + RowTable(table.tid) + "(rid, rec";
  std::string values = "?1, ?2";
  for (int i = 1; i < layout.IndexCount(); ++i) {
    sql += ", " + KeyColumn(i);
    values += ", ?" + std::to_string(i + 2);
  }
  std::vector<std::string> keys;
  for (int i = 1; i < layout.IndexCount(); ++i) keys.push_back(layout.BuildKey(i, record.data()));
  if (MayClashByNan(layout)) RefuseNanClash(table, rid, keys);
  Use s(Prepare(sql + ") VALUES (" + values + ")"));
  if (rid > 0) sqlite3_bind_int64(*s, 1, rid);
  BindBlob(*s, 2, record);
  for (int i = 1; i < layout.IndexCount(); ++i) BindKey(*s, i + 2, keys[static_cast<std::size_t>(i - 1)]);
  Done(db_, sqlite3_step(*s));
}

bool TableStore::MayClashByNan(const TableLayout& layout) {
  for (int i = 1; i < layout.IndexCount(); ++i)
    if (layout.Index(i).unique && layout.Index(i).nan_keys) return true;
  return false;
}

void TableStore::RefuseNanClash(const StoredTable& table, std::int64_t rid,
                                const std::vector<std::string>& keys) {
  const TableLayout& layout = *table.layout;
  const std::string t = RowTable(table.tid);
  for (int i = 1; i < layout.IndexCount(); ++i) {
    const IndexLayout& index = layout.Index(i);
    if (!index.unique || !index.nan_keys) continue;
    const std::string& x = keys[static_cast<std::size_t>(i - 1)];
    const auto* xk = reinterpret_cast<const std::uint8_t*>(x.data());
    const std::string k = KeyColumn(i);
    // Each key y that clashes with x has a first field j where x or y holds a NaN, and equals x
    // in the fields before it: it lies among the keys that equal x in those fields and hold a
    // NaN at j (x has none there), or among those that equal x in those fields (x has one).
    // Searched field by field up to x's first NaN; past it, nothing is left to find.
    const auto clash_among = [&](const std::optional<KeyBound>& bound) {
      std::string sql = "SELECT rid, " + k + " FROM " + t + " WHERE rid <> ?1";
      if (bound) sql += " AND " + k + " > ?2 AND " + k + " < ?3";
      Use s(Prepare(sql));
      sqlite3_bind_int64(*s, 1, rid);
      if (bound) {
        BindKey(*s, 2, Probe(*bound, false));
        BindKey(*s, 3, Probe(*bound, true));
      }
      int rc;
      while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
        const std::string y = ColumnText(*s, 1);
        if (y.size() == x.size() &&
            layout.UniqueClash(i, xk, reinterpret_cast<const std::uint8_t*>(y.data())))
          return true;
      }
      Done(db_, rc);
      return false;
    };
    const int fields = static_cast<int>(index.fields.size());
    for (int j = 0; j < fields; ++j) {
      if (!IsFloatType(index.fields[static_cast<std::size_t>(j)].type)) continue;
      bool clash = false;
      const bool nan_here = layout.KeyFieldIsNan(i, xk, j);
      if (nan_here) {
        // Equal in the fields before j (all keys for the first field).
        clash = clash_among(j == 0 ? std::nullopt : std::optional<KeyBound>(KeyBound{x, j, 0, true}));
      } else {
        // Equal in the fields before j, a NaN at j (field count j + 1: whole fields).
        clash = clash_among(KeyBound{layout.WithNanField(i, x, j), j + 1, 0, true});
      }
      if (clash) Fail(kErrorKeyViolation, "a unique index holds a key that a NaN in the key meets");
      if (nan_here) break;
    }
  }
}

std::int64_t TableStore::Insert(const StoredTable& table, std::vector<std::uint8_t>& record) {
  const TableLayout& layout = *table.layout;
  if (static_cast<int>(record.size()) != layout.RecordLength())
    Fail(kErrorInvalidParameter, "the record length does not match the table");
  StoreSavepoint sp(*this);
  bool has_auto = false;
  for (int f = 0; f < layout.FieldCount(); ++f) has_auto = has_auto || layout.Field(f).type == kFieldAutoInc;
  if (has_auto) {
    std::int64_t next = 0;
    {
      Use s(Prepare("SELECT next_auto FROM jz_tables WHERE tid = ?1"));
      sqlite3_bind_int64(*s, 1, table.tid);
      if (sqlite3_step(*s) == SQLITE_ROW) next = sqlite3_column_int64(*s, 0);
    }
    for (int f = 0; f < layout.FieldCount(); ++f) {
      const KeyField& field = layout.Field(f);
      if (field.type != kFieldAutoInc) continue;
      std::uint8_t* v = record.data() + field.offset;
      std::uint32_t given = layout.IsFieldNull(record.data(), f) ? 0 : jzbytes::GetU32(v);
      if (given == 0) {
        // The counter never wraps to numbers it gave already.
        if (next >= 0xFFFFFFFFll) Fail(kErrorValueOutOfBounds, "the auto-increment counter is spent");
        given = static_cast<std::uint32_t>(++next);
        jzbytes::PutU32(v, given);
        layout.SetFieldNull(record.data(), f, false);
      } else if (given > next) {
        next = given;
      }
    }
    Use s(Prepare("UPDATE jz_tables SET next_auto = ?1 WHERE tid = ?2"));
    sqlite3_bind_int64(*s, 1, next);
    sqlite3_bind_int64(*s, 2, table.tid);
    Done(db_, sqlite3_step(*s));
  }
  CheckRecord(layout, record);
  InsertRow(table, 0, record);
  const std::int64_t rid = sqlite3_last_insert_rowid(db_);
  sp.Done();
  return rid;
}

std::vector<std::int64_t> TableStore::InsertBatch(const StoredTable& table,
                                                  std::vector<std::vector<std::uint8_t>>& records,
                                                  std::int32_t* codes,
                                                  const std::function<void(int)>& between) {
  std::vector<std::int64_t> rids(records.size(), 0);
  StoreSavepoint batch(*this);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Each record in a savepoint of its own (Insert's): a refused one takes nothing with it.
    try {
      rids[i] = Insert(table, records[i]);
      codes[i] = 0;
    } catch (const EjzException& e) {
      codes[i] = e.ErrorCode();
    }
    if (between) between(static_cast<int>(i));
  }
  batch.Done();
  return rids;
}

bool TableStore::ReadOnly() const {
  return sqlite3_db_readonly(db_, "main") == 1;
}

void TableStore::Update(const StoredTable& table, std::int64_t rid, const std::vector<std::uint8_t>& record,
                        const std::vector<std::uint8_t>* stored) {
  const TableLayout& layout = *table.layout;
  CheckRecord(layout, record);
  std::vector<std::string> keys;
  for (int i = 1; i < layout.IndexCount(); ++i) keys.push_back(layout.BuildKey(i, record.data()));
  const auto bind = [&](sqlite3_stmt* s) {
    sqlite3_bind_int64(s, 1, rid);
    BindBlob(s, 2, record);
    for (std::size_t i = 0; i < keys.size(); ++i) BindKey(s, static_cast<int>(i) + 3, keys[i]);
  };
  // A key column set, even to the value it holds, has its index entry written again: a second
  // page in the log for every change. So a change that keeps the keys of the record as it was
  // read rewrites the record alone, guarded by the keys in the file compared byte for byte (not
  // by the index's collation, which may take other bytes as equal): a record whose keys have
  // changed since it was read, or that is gone, changes no row there and gets the whole update.
  bool same_keys = stored != nullptr && !keys.empty() && stored->size() == record.size();
  for (std::size_t i = 0; same_keys && i < keys.size(); ++i)
    same_keys = layout.BuildKey(static_cast<int>(i) + 1, stored->data()) == keys[i];
  if (same_keys) {
    std::string sql = "UPDATE " + RowTable(table.tid) + " SET rec = ?2 WHERE rid = ?1";
    for (std::size_t i = 0; i < keys.size(); ++i)
      sql +=
          " AND " + KeyColumn(static_cast<int>(i) + 1) + " = ?" + std::to_string(i + 3) + " COLLATE BINARY";
    Use s(Prepare(sql));
    TakeWriteTurn();
    bind(*s);
    Done(db_, sqlite3_step(*s));
    if (sqlite3_changes(db_) > 0) {
      ChangeCommitted();
      return;
    }
  }
  std::string sql = "UPDATE " + RowTable(table.tid) + " SET rec = ?2";
  for (std::size_t i = 0; i < keys.size(); ++i)
    sql += ", " + KeyColumn(static_cast<int>(i) + 1) + " = ?" + std::to_string(i + 3);
  // The search for a clash and the change in one write transaction, so that no other
  // connection's record comes between them.
  std::optional<StoreSavepoint> sp;
  if (MayClashByNan(layout)) {
    sp.emplace(*this);
    RefuseNanClash(table, rid, keys);
  }
  {
    Use s(Prepare(sql + " WHERE rid = ?1"));
    TakeWriteTurn();
    bind(*s);
    Done(db_, sqlite3_step(*s));
  }
  if (sp) {
    sp->Done();
  } else {
    ChangeCommitted();
  }
}

bool TableStore::Delete(const StoredTable& table, std::int64_t rid) {
  Use s(Prepare("DELETE FROM " + RowTable(table.tid) + " WHERE rid = ?1"));
  TakeWriteTurn();
  sqlite3_bind_int64(*s, 1, rid);
  Done(db_, sqlite3_step(*s));
  const bool deleted = sqlite3_changes(db_) > 0;
  ChangeCommitted();
  return deleted;
}

std::optional<StoredRow> TableStore::Get(const StoredTable& table, int index, std::int64_t rid) {
  Use s(Prepare("SELECT rec FROM " + RowTable(table.tid) + " WHERE rid = ?1"));
  sqlite3_bind_int64(*s, 1, rid);
  const int rc = sqlite3_step(*s);
  if (rc != SQLITE_ROW) {
    Done(db_, rc);
    return std::nullopt;
  }
  StoredRow row;
  row.rid = rid;
  row.record = ColumnBlob(*s, 0);
  if (index > 0) row.key = table.layout->BuildKey(index, row.record.data());
  return row;
}

namespace {
// The WHERE terms of a range on key column k; each bound is appended to params and takes the
// parameter number first + its place there.
std::string RangeTerms(const std::string& k, const KeyRange& range, int first,
                       std::vector<std::string>* params) {
  std::string terms;
  if (range.low) {
    terms += " AND " + k + " > ?" + std::to_string(first + static_cast<int>(params->size()));
    params->push_back(Probe(*range.low, !range.low->inclusive));
  }
  if (range.high) {
    terms += " AND " + k + " < ?" + std::to_string(first + static_cast<int>(params->size()));
    params->push_back(Probe(*range.high, range.high->inclusive));
  }
  return terms;
}
}  // namespace

std::int64_t TableStore::Count(const StoredTable& table, int index, const KeyRange& range,
                               const ScanFilter& filter) {
  if (filter) {
    std::int64_t n = 0;
    ScanFrom from;
    for (;;) {
      ScanResult r = Scan(table, index, from, true, range, filter);
      if (!r.found) return n;
      ++n;
      from.kind = ScanFrom::kAfter;
      from.key = r.row.key;
      from.rid = r.row.rid;
    }
  }
  std::vector<std::string> params;
  std::string sql = "SELECT count(*) FROM " + RowTable(table.tid) + " WHERE 1";
  if (index > 0) sql += RangeTerms(KeyColumn(index), range, 1, &params);
  Use s(Prepare(sql));
  for (std::size_t i = 0; i < params.size(); ++i) BindKey(*s, static_cast<int>(i + 1), params[i]);
  const int rc = sqlite3_step(*s);
  if (rc != SQLITE_ROW) Done(db_, rc);
  return sqlite3_column_int64(*s, 0);
}

ScanResult TableStore::Scan(const StoredTable& table, int index, const ScanFrom& from, bool forward,
                            const KeyRange& range, const ScanFilter& filter) {
  const std::string t = RowTable(table.tid);
  std::vector<std::string> keys;
  std::string sql;
  bool bind_rid = false;
  std::int64_t rid = from.rid;
  if (index == 0) {
    sql = "SELECT rid, rec FROM " + t + " WHERE 1";
    if (from.kind == ScanFrom::kAfter) sql += " AND rid > ?1";
    if (from.kind == ScanFrom::kBefore) sql += " AND rid < ?1";
    bind_rid = from.kind == ScanFrom::kAfter || from.kind == ScanFrom::kBefore;
    if (from.kind == ScanFrom::kFromKey && from.bound.key.size() == 8) {
      rid = jzbytes::GetI64(from.bound.key.data());
      const bool at = from.bound.inclusive;
      sql += forward ? (at ? " AND rid >= ?1" : " AND rid > ?1") : (at ? " AND rid < ?1" : " AND rid <= ?1");
      bind_rid = true;
    }
    sql += forward ? " ORDER BY rid" : " ORDER BY rid DESC";
  } else {
    const std::string k = KeyColumn(index);
    sql = "SELECT rid, rec, " + k + " FROM " + t + " WHERE 1";
    if (from.kind == ScanFrom::kAfter || from.kind == ScanFrom::kBefore) {
      // The position's own key first narrows the index range; the record id orders equal keys.
      const char* op = from.kind == ScanFrom::kAfter ? ">" : "<";
      sql += " AND " + k + " " + op + "= ?2 AND (" + k + " " + op + " ?2 OR rid " + op + " ?1)";
      bind_rid = true;
      keys.push_back(from.key);
    } else if (from.kind == ScanFrom::kAtKey) {
      // The matches of the bound lie between its two probes.
      sql += " AND " + k + " > ?2 AND " + k + " < ?3";
      keys.push_back(Probe(from.bound, false));
      keys.push_back(Probe(from.bound, true));
    } else if (from.kind == ScanFrom::kFromKey) {
      // One probe splits the index: it sorts before the bound's matches, or after them.
      sql += std::string(" AND ") + k + (forward ? " > ?2" : " < ?2");
      keys.push_back(Probe(from.bound, !from.bound.inclusive));
    }
    // A position inside the range bounds the scan on its own side: leaving the range's bound on
    // that side out lets SQLite seek from the position instead of from the range's start.
    KeyRange rest = range;
    auto inside = [&](const KeyBound& b, bool low) {
      const int r = table.layout->CompareKeys(index, reinterpret_cast<const std::uint8_t*>(from.key.data()),
                                              reinterpret_cast<const std::uint8_t*>(b.key.data()),
                                              b.field_count, b.partial);
      return low ? (b.inclusive ? r >= 0 : r > 0) : (b.inclusive ? r <= 0 : r < 0);
    };
    if (from.kind == ScanFrom::kAfter && rest.low && inside(*rest.low, true)) rest.low.reset();
    if (from.kind == ScanFrom::kBefore && rest.high && inside(*rest.high, false)) rest.high.reset();
    // Parameters from ?2 on are the keys, in the order they are pushed.
    sql += RangeTerms(k, rest, 2, &keys);
    sql += forward ? " ORDER BY " + k + ", rid" : " ORDER BY " + k + " DESC, rid DESC";
  }
  Use s(Prepare(sql));
  if (bind_rid) sqlite3_bind_int64(*s, 1, rid);
  for (std::size_t i = 0; i < keys.size(); ++i) BindKey(*s, static_cast<int>(i + 2), keys[i]);
  ScanResult result;
  int rc;
  while ((rc = sqlite3_step(*s)) == SQLITE_ROW) {
    StoredRow row;
    row.rid = sqlite3_column_int64(*s, 0);
    row.record = ColumnBlob(*s, 1);
    if (index > 0) row.key = ColumnText(*s, 2);
    // Between its probes lie the keys that agree with the bound at the order's first level; a
    // key search takes those that match it as the index compares them (TableLayout::CompareKeys).
    if (from.kind == ScanFrom::kAtKey && index > 0 && row.key.size() == from.bound.key.size() &&
        !table.layout->MatchesKey(index, reinterpret_cast<const std::uint8_t*>(row.key.data()),
                                  reinterpret_cast<const std::uint8_t*>(from.bound.key.data()),
                                  from.bound.field_count, from.bound.partial))
      continue;
    const ScanVerdict verdict = filter ? filter(row) : ScanVerdict::kTake;
    if (verdict == ScanVerdict::kSkip) continue;
    result.row = std::move(row);
    result.found = verdict == ScanVerdict::kTake;
    result.stopped = verdict == ScanVerdict::kStop;
    return result;
  }
  Done(db_, rc);
  return result;
}

}  // namespace jzserver
