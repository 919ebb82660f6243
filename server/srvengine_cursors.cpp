// The server engine: cursors and their records (the map is in srvengine.cpp).
#include "server/srvengine.h"

#include <chrono>
#include <csignal>
#include <cstring>

#include "server/srvengine_internal.h"

namespace jzserver {

using namespace srvengine_internal;

// ---------------------------------------------------------------------------------------------
// Cursors

namespace {

// Where a cursor's rows come from: its table in the store, or its query's result set.
ScanResult ScanRows(const EngineCursor& c, EngineDatabase& db, const ScanFrom& from, bool forward,
                    const ScanFilter& filter) {
  // A result set is scanned without the cursor's index and range; those two go to the store only.
  if (c.result) return c.result->Scan(from, forward, filter);
  return db.store->Scan(c.table, c.index, from, forward, c.range, filter);
}
// Reads one record by its id, regardless of the cursor's range and filter. Callers that care about
// the filter test it themselves.
std::optional<StoredRow> RowOf(const EngineCursor& c, EngineDatabase& db, int index, std::int64_t rid) {
  if (c.result) return c.result->Get(rid);
  return db.store->Get(c.table, index, rid);
}

// The scan filter of a cursor filter: the rows it passes, none stopped.
ScanFilter Passing(const std::shared_ptr<const ServerFilter>& filter) {
  if (!filter) return {};
  // The lambda holds its own share of the filter, so it stays valid even if the cursor is given
  // another one.
  return [filter](const StoredRow& row) {
    return filter->Matches(row.record) ? ScanVerdict::kTake : ScanVerdict::kSkip;
  };
}

// Copies the whole record without knowing the buffer's size, so the caller must provide room for a
// full record. A null buffer means the record's bytes are not wanted.
void CopyOut(void* buffer, const StoredRow& row) {
  if (buffer && !row.record.empty()) std::memcpy(buffer, row.record.data(), row.record.size());
}

// Puts the cursor on the record of that id, on the index given: 15411 when it is gone.
std::int32_t PlaceOn(EngineCursor& c, EngineDatabase& db, int index, std::int64_t rid,
                     void* buffer = nullptr) {
  // Nothing on the cursor changes until the row has been found, so a failure leaves both the old
  // index and the old position. SwitchToIndex depends on that.
  std::optional<StoredRow> row = RowOf(c, db, index, rid);
  if (!row) return kErrorRecordDeleted;
  c.index = index;
  // The key is taken from the row as read now on the given index, since later moves start from
  // this key and id.
  c.pos = Position{Position::kOn, row->rid, row->key, {}};
  CopyOut(buffer, *row);
  return kOk;
}

int KeyLengthOf(const EngineCursor& c) {
  return CursorKeyLength(c);
}
// A table's bookmarks carry its id, a result set's its number among its connection's.
std::uint32_t BookmarkTag(const EngineCursor& c) {
  return c.result ? c.result->Tag() : static_cast<std::uint32_t>(c.table.tid);
}

// Layout: index at 0, record id at 4, tag at 12, eight zero bytes from 16, key from 24. With a key
// length of 10 the caller's buffer must hold 34 bytes, which is what GetBookmarkSize reports.
void EncodeBookmark(const EngineCursor& c, std::uint8_t* out) {
  const int key_length = KeyLengthOf(c);
  // Clearing first gives the unused bytes, and the tail behind a short key, a fixed value.
  std::memset(out, 0, static_cast<std::size_t>(key_length + 24));
  jzbytes::PutU32(out, static_cast<std::uint32_t>(c.index));
  jzbytes::PutI64(out + 4, c.pos.rid);
  jzbytes::PutU32(out + 12, BookmarkTag(c));
  if (key_length == 0) return;
  // On index 0 a position may carry an empty key, as an insert leaves it, so the key is made from
  // the record id instead.
  const std::string key = c.index == 0 ? RidKey(c.pos.rid) : c.pos.key;
  std::memcpy(out + 24, key.data(), std::min<std::size_t>(key.size(), static_cast<std::size_t>(key_length)));
}

// The record id of a bookmark of this cursor, or 0 for one that is not: of another index, or
// another table (or the same table before a restructure), or another result set.
std::int64_t BookmarkRid(const EngineCursor& c, const std::uint8_t* bookmark) {
  // The key in a bookmark has meaning only for the index it was made on, so a bookmark taken
  // before SwitchToIndex chose another index is not accepted.
  if (jzbytes::GetU32(bookmark) != static_cast<std::uint32_t>(c.index)) return 0;
  if (jzbytes::GetU32(bookmark + 12) != BookmarkTag(c)) return 0;
  const std::int64_t rid = jzbytes::GetI64(bookmark + 4);
  // Zero can serve as the answer for a bad bookmark because only ids above zero are accepted.
  // Whether the record still exists is not checked here; PlaceOn finds that out.
  return rid > 0 ? rid : 0;
}

// The key a request gives: a direct key of the index's key length, or a record image to build it
// from. nullopt when the bytes do not fit.
std::optional<std::string> KeyOfRequest(const EngineCursor& c, bool direct, const void* key) {
  // No length comes with the key, so the caller must supply enough bytes: 8 for index 0, the
  // index's key length for a direct key, or a full record image.
  const TableLayout& layout = *c.table.layout;
  if (!key) return std::nullopt;
  if (c.index == 0) {
    // Index 0 is keyed by record id, which a record image does not contain.
    if (!direct) return std::nullopt;
    // The length is given explicitly because the bytes of an id may include zeros, which would end
    // a C string early.
    return std::string(static_cast<const char*>(key), 8);
  }
  if (direct) return std::string(static_cast<const char*>(key), static_cast<std::size_t>(KeyLengthOf(c)));
  return layout.BuildKey(c.index, static_cast<const std::uint8_t*>(key));
}

}  // namespace

std::int32_t TjzStoreServerEngine::OnTableCursor(
    TjzHandle handle, const std::function<std::int32_t(EngineCursor&, EngineDatabase&)>& f) {
  // Holds the check for the methods that need a table, so f can use the store and the table's lock
  // state without asking about a result set.
  return OnCursor(handle, [&](EngineCursor& c, EngineDatabase& db) {
    // A result set has no indexes, locks or BLOBs of a table.
    if (c.result) return kErrorNotOnResult;
    return f(c, db);
  });
}

std::int32_t TjzStoreServerEngine::GetTableRecordCount(TjzHandle cursor, std::int32_t& count) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    const ScanFilter f = Passing(c.filter);
    // Counts what a walk through the cursor would meet: the filter applies in both cases, the
    // range for a table only.
    const std::int64_t n = c.result ? c.result->Count(f) : db.store->Count(c.table, c.index, c.range, f);
    // The reply has 32 bits, so a count of 3000000000 is returned as 2147483647.
    count = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(n);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::IsTableLocked(TjzHandle cursor, std::uint8_t lock_type, bool& locked) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    // The lock state belongs to the alias, not to the one database OnCursor works under, so it is
    // guarded by the alias's own lock.
    std::lock_guard<std::mutex> hold(db.alias->lock);
    // True whoever holds the lock, this cursor included.
    locked = db.alias->tables[c.table_key].table_locks.count(lock_type) != 0;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::AcquireTableLock(TjzHandle cursor, std::uint8_t lock_type) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    std::lock_guard<std::mutex> hold(db.alias->lock);
    TableState& state = db.alias->tables[c.table_key];
    auto it = state.table_locks.find(lock_type);
    // Each lock type has one holder, and different types do not exclude each other: one cursor may
    // hold type 1 while another holds type 2. Taking a type again succeeds but is not counted, so
    // one release frees it.
    if (it != state.table_locks.end() && it->second != c.handle) return kErrorTableLocked;
    state.table_locks[lock_type] = c.handle;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ReleaseTableLock(TjzHandle cursor, std::uint8_t lock_type) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    std::lock_guard<std::mutex> hold(db.alias->lock);
    TableState& state = db.alias->tables[c.table_key];
    auto it = state.table_locks.find(lock_type);
    // A lock that is not there or belongs to another cursor is left as it is, and the call still
    // succeeds.
    if (it != state.table_locks.end() && it->second == c.handle) state.table_locks.erase(it);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::CloneServerCursor(TjzHandle cursor, std::uint8_t open_mode,
                                                     TjzHandle& new_cursor) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    // Mode 0 asks for a read-only clone, which a read-only database or server can still give.
    if (open_mode != 0 && (!db.writable || read_only_)) return kErrorTableReadOnly;
    // A copy, so that everything handed to the clone is the source as it was before OpenCursor
    // ran.
    const EngineCursor source = c;
    TjzHandle h = 0;
    EngineCursor* clone = nullptr;
    const std::int32_t rc =
        OpenCursor(db, source.table, source.index, open_mode != 0, false, h, source.handle, &clone);
    if (rc != kOk) return rc;
    // The position carries over as it is because the clone is opened on the same table and index.
    clone->pos = source.pos;
    // The clone keeps the server filter, so that a search through it sees what the cursor sees.
    clone->filter = source.filter;
    clone->filter_timeout = source.filter_timeout;
    new_cursor = h;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::CloseServerCursor(TjzHandle cursor) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    FreeCursor(c, db);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::CompareCursorBookmarks(TjzHandle cursor, const void* bookmark1,
                                                          const void* bookmark2, std::int32_t& comparison) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    if (!bookmark1 || !bookmark2) return kErrorInvalidParameter;
    const auto* a = static_cast<const std::uint8_t*>(bookmark1);
    const auto* b = static_cast<const std::uint8_t*>(bookmark2);
    const std::int64_t ra = BookmarkRid(c, a), rb = BookmarkRid(c, b);
    // Both bookmarks must fit the cursor as it stands now, its current index included; otherwise
    // their keys could not be compared.
    if (ra == 0 || rb == 0) return kErrorBadBookmark;
    int r = 0;
    // Keys start at byte 24, where EncodeBookmark puts them. On index 0 the record ids alone
    // decide.
    if (KeyLengthOf(c) > 0 && c.index > 0) r = c.table.layout->CompareKeys(c.index, a + 24, b + 24, 0, 0);
    // Equal keys are ordered by record id, so with the same key, id 5 against id 9 gives -1.
    if (r == 0) r = ra < rb ? -1 : (ra > rb ? 1 : 0);
    comparison = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::CursorPairRequest1808(TjzHandle, TjzHandle, std::uint8_t) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::CursorRequest1809(TjzHandle) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::CursorStreamQuery1545(TjzHandle, std::uint8_t, TStream*) {
  return kErrorNotSupported;
}

std::int32_t TjzStoreServerEngine::GetCursorBookmark(TjzHandle cursor, void* bookmark) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    if (!bookmark) return kErrorInvalidParameter;
    // A gap also carries an id and a key, but there is no record under it to come back to.
    if (c.pos.kind != Position::kOn) return kErrorNoCurrentRecord;
    EncodeBookmark(c, static_cast<std::uint8_t*>(bookmark));
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::GetBookmarkSize(TjzHandle cursor, std::int32_t& size) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    // Depends on the current index, so the size has to be asked for again after SwitchToIndex.
    size = KeyLengthOf(c) + 24;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetCursorFilter(TjzHandle cursor, const void* block,
                                                   std::int32_t filter_timeout) {
  // Replaces the filter without saving the old one, so a later RestoreCursorFilter goes back to
  // whatever the last override had saved.
  return SetFilter(cursor, block, filter_timeout, false);
}

std::int32_t TjzStoreServerEngine::OverrideCursorFilter(TjzHandle cursor, const void* block,
                                                        std::int32_t filter_timeout) {
  return SetFilter(cursor, block, filter_timeout, true);
}

// A null block leaves f null and so removes the filter. The cursor's position is not touched; the
// new filter counts from the next move on.
std::int32_t TjzStoreServerEngine::SetFilter(TjzHandle cursor, const void* block, std::int32_t filter_timeout,
                                             bool save) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    std::shared_ptr<const ServerFilter> f;
    if (block) {
      const auto* p = static_cast<const std::uint8_t*>(block);
      // The block tells its own length in the 16-bit number at offset 2. Parsing comes before any
      // change to the cursor.
      f = ServerFilter::Parse(p, jzbytes::GetU16(p + 2), c.table.dictionary);
    }
    // One filter is kept: a second override keeps the one saved first.
    if (save && !c.has_saved) {
      // With filter A set, overriding with B and then with C leaves A saved, and one restore
      // brings A back.
      c.saved_filter = c.filter;
      c.saved_timeout = c.filter_timeout;
      c.has_saved = true;
    }
    c.filter = f;
    c.filter_timeout = filter_timeout;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::RestoreCursorFilter(TjzHandle cursor) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    // The flag is needed besides saved_filter because a saved null is valid: it means the cursor
    // had no filter, and restoring then clears the current one. With nothing saved the call does
    // nothing and succeeds.
    if (c.has_saved) {
      c.filter = c.saved_filter;
      c.filter_timeout = c.saved_timeout;
      c.saved_filter.reset();
      c.has_saved = false;
    }
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ResetCursorRange(TjzHandle cursor) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    // The position stays where it is, unlike in SetCursorRange.
    c.range = KeyRange{};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetCursorRange(TjzHandle cursor, bool direct_key,
                                                  std::int32_t start_fields, std::int32_t start_partial,
                                                  const void* start_key, bool start_inclusive,
                                                  std::int32_t end_fields, std::int32_t end_partial,
                                                  const void* end_key, bool end_inclusive) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    if (c.index == 0) return kErrorNoIndex;
    // Built aside and stored only at the end, so a bad end key leaves the old range in force. A
    // null key leaves its side of the range unset.
    KeyRange range;
    if (start_key) {
      std::optional<std::string> k = KeyOfRequest(c, direct_key, start_key);
      if (!k) return kErrorInvalidParameter;
      // The key is the full key of the index; the field count and partial length tell how much of
      // it counts as the bound.
      range.low = KeyBound{*k, start_fields, start_partial, start_inclusive};
    }
    if (end_key) {
      std::optional<std::string> k = KeyOfRequest(c, direct_key, end_key);
      if (!k) return kErrorInvalidParameter;
      range.high = KeyBound{*k, end_fields, end_partial, end_inclusive};
    }
    c.range = range;
    // The old position may lie outside the new range, so it is given up.
    c.pos = Position{};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetCursorTimeout(TjzHandle cursor, std::int32_t timeout) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    c.timeout = timeout;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetToBegin(TjzHandle cursor) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    c.pos = Position{};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetToEnd(TjzHandle cursor) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    // From here FetchNextRecord answers kErrorEof without scanning, and FetchPriorRecord scans
    // from the end.
    c.pos = Position{Position::kEof, 0, {}, {}};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SetToBookmark(TjzHandle cursor, const void* bookmark) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (!bookmark) return kErrorInvalidParameter;
    const std::int64_t rid = BookmarkRid(c, static_cast<const std::uint8_t*>(bookmark));
    if (rid == 0) return kErrorBadBookmark;
    // Of the bookmark only the id is used and the key is read afresh, so a record whose key has
    // changed since is found at its new place.
    return PlaceOn(c, db, c.index, rid);
  });
}

std::int32_t TjzStoreServerEngine::SetToCursor(TjzHandle destination, TjzHandle source) {
  // The source as it stands, taken under its own database's lock before the destination's: one
  // database's lock is never taken inside another's.
  struct {
    std::int64_t tid = 0;
    std::shared_ptr<SqlResultSet> result;
    int index = 0;
    Position pos;
  } s;
  const std::int32_t found = OnCursor(source, [&](EngineCursor& c, EngineDatabase&) {
    s.tid = c.table.tid;
    // Shares ownership, so the result set cannot disappear between the two calls, when neither
    // database is held.
    s.result = c.result;
    s.index = c.index;
    s.pos = c.pos;
    return kOk;
  });
  if (found != kOk) return found;
  return OnCursor(destination, [&](EngineCursor& c, EngineDatabase& db) {
    // Both cursors must be on the same table, or on the very same result set object; two runs of
    // one query do not match.
    if (s.tid != c.table.tid || s.result != c.result) return kErrorInvalidParameter;
    if (s.pos.kind != Position::kOn) {
      // A gap, an end or a key position makes sense only on the index it was made for. When the
      // indexes differ, the destination gets a fresh position instead.
      c.pos = s.index == c.index ? s.pos : Position{};
      return kOk;
    }
    // Read again through the destination, on its own index, because the record may have been
    // deleted since the source was looked at.
    return PlaceOn(c, db, c.index, s.pos.rid);
  });
}

std::int32_t TjzStoreServerEngine::SetToKey(TjzHandle cursor, std::uint8_t search_action, bool direct_key,
                                            std::int32_t field_count, std::int32_t partial_length,
                                            const void* key) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase&) {
    // 0: before the first key at or after the key given; 1: before the first key after it.
    if (search_action > 1) return kErrorInvalidParameter;
    if (c.index == 0 && !direct_key) return kErrorBadIndexType;
    std::optional<std::string> k = KeyOfRequest(c, direct_key, key);
    if (!k) return kErrorInvalidParameter;
    // Nothing is searched yet: the bound is stored and the next Move scans from it, so the call
    // succeeds even when no such key exists. With keys 10, 20, 30 and key 20 given, the next
    // record is 20 for action 0 and 30 for action 1.
    c.pos = Position{Position::kKey, 0, {}, KeyBound{*k, field_count, partial_length, search_action == 0}};
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::SwitchToIndex(TjzHandle cursor, std::string_view index_name,
                                                 std::int32_t index_id, bool position_on_record) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    int index = index_id;
    // A name, when given, wins over the number; the range check below covers both.
    if (!index_name.empty()) index = c.table.layout->FindIndex(std::string(index_name));
    if (index < 0 || index >= c.table.layout->IndexCount()) return kErrorIndexMissing;
    if (!position_on_record) {
      c.index = index;
      // Range and position are expressed in keys of the old index, so neither can be kept.
      c.range = KeyRange{};
      c.pos = Position{};
      return kOk;
    }
    if (c.pos.kind != Position::kOn) return kErrorNoCurrentRecord;
    const std::int32_t rc = PlaceOn(c, db, index, c.pos.rid);
    // Dropped only after the record was found on the new index. A failed switch leaves index,
    // range and position as they were.
    if (rc == kOk) c.range = KeyRange{};
    return rc;
  });
}

// ---------------------------------------------------------------------------------------------
// Records

std::int32_t TjzStoreServerEngine::LockRecord(EngineCursor& c, EngineDatabase& db, std::int64_t rid,
                                              bool* held) {
  if (c.result) return kErrorNotOnResult;
  // Called before the alias's lock is taken, so the hook does not run under it.
  if (before_record_lock_) before_record_lock_(c.handle, rid);
  std::unique_lock<std::mutex> hold(db.alias->lock);
  TableState& state = db.alias->tables[c.table_key];
  for (;;) {
    auto it = state.record_locks.find(rid);
    if (it == state.record_locks.end() || it->second == c.handle) {
      // Tells the caller whether this cursor already had the lock. If not, and the caller's work
      // fails, it has to undo the lock with DropNewLock.
      if (held) *held = it != state.record_locks.end();
      // The iterator was looked up before this line, and inserting into a std::map leaves
      // iterators and end() valid, so the test below still tells whether the lock was there
      // before.
      state.record_locks[rid] = c.handle;
      // Taken again after a release its transaction keeps: it is held as any lock is once more.
      if (it != state.record_locks.end()) db.kept_locks.erase({c.table_key, rid, c.handle});
      return kOk;
    }
    // A lock held by another cursor is refused at once: the server does not queue lock waits; but
    // one whose holder's transaction is ending goes as soon as the store has ended it.
    if (state.ending.count(rid) == 0) return kErrorRecordLocked;
    ++db.alias->lock_waiters;
    // Waiting releases the alias's lock, and a wake-up does not say which record it was for. So
    // the loop looks the record up again, and may take the lock, refuse it or wait once more.
    db.alias->locks_gone.wait(hold);
    --db.alias->lock_waiters;
  }
}

// The caller must hold the alias's lock. In both cases the iterator returned is the one after the
// lock, so ReleaseRecordLock can go on with its loop whether or not the entry was erased.
std::map<std::int64_t, TjzHandle>::iterator TjzStoreServerEngine::Unlock(
    EngineDatabase& db, const EngineCursor& c, std::map<std::int64_t, TjzHandle>::iterator lock) {
  if (db.store && db.store->InTransaction()) {
    // The entry stays in record_locks, so other cursors are still refused; kept_locks notes that
    // its holder has already let it go.
    db.kept_locks.insert({c.table_key, lock->first, c.handle});
    return std::next(lock);
  }
  return db.alias->tables[c.table_key].record_locks.erase(lock);
}

// Undoes a lock LockRecord has just taken when nothing was changed under it. Unlike Unlock it
// erases the entry even inside a transaction. It takes the alias's lock itself, so the caller must
// not be holding it.
void TjzStoreServerEngine::DropNewLock(EngineCursor& c, EngineDatabase& db, std::int64_t rid) {
  std::lock_guard<std::mutex> hold(db.alias->lock);
  TableState& state = db.alias->tables[c.table_key];
  auto it = state.record_locks.find(rid);
  if (it != state.record_locks.end() && it->second == c.handle) state.record_locks.erase(it);
}

// Asked before the record lock is tried. When it returns true, the fetch that called it must give
// the write side back if it fails; after a successful fetch it is kept.
bool TjzStoreServerEngine::WriterForLock(EngineCursor& c, EngineDatabase& db) {
  // A cursor that cannot write gains nothing by holding the file's writers up.
  return !c.result && c.writable && !read_only_ && db.store->TakeWriteSide();
}

std::int32_t TjzStoreServerEngine::Move(EngineCursor& c, EngineDatabase& db, bool forward,
                                        std::uint8_t lock_type, void* buffer) {
  ScanFrom from;
  // A key position serves both directions: the scan starts at the bound and goes the way asked.
  if (c.pos.kind == Position::kKey) {
    from.kind = ScanFrom::kFromKey;
    from.bound = c.pos.bound;
  } else if (forward) {
    // Once at the end, a cursor stays there without another scan until it is repositioned or moved
    // the other way.
    if (c.pos.kind == Position::kEof) return kErrorEof;
    // A record and a gap are treated alike: the scan goes on from their key and id, which works
    // even if the record there has been deleted.
    from.kind = c.pos.kind == Position::kBof ? ScanFrom::kStart : ScanFrom::kAfter;
  } else {
    if (c.pos.kind == Position::kBof) return kErrorBof;
    from.kind = c.pos.kind == Position::kEof ? ScanFrom::kEnd : ScanFrom::kBefore;
  }
  from.key = c.pos.key;
  from.rid = c.pos.rid;
  const std::shared_ptr<const ServerFilter> filter = c.filter;
  ScanFilter f;
  if (filter) {
    // The clock starts once per move, so scans repeated below share the same time allowance.
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t timeout = c.filter_timeout;
    const int limit = settings_.filter_reject_limit;
    // The count of rejected rows lives in the lambda itself, which is why it has to be mutable.
    f = [filter, start, timeout, limit, rejected = 0](const StoredRow& row) mutable {
      if (filter->Matches(row.record)) return ScanVerdict::kTake;
      ++rejected;
      // With a limit of 3, two rejected rows are skipped and the third stops the scan. A limit of
      // 0 or less means none.
      if (limit > 0 && rejected >= limit) return ScanVerdict::kStop;
      // The time is looked at only after a rejection, so a matching row is taken however late it
      // turns up.
      if (timeout > 0 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout))
        return ScanVerdict::kStop;
      return ScanVerdict::kSkip;
    };
  }
  const bool locking = lock_type == kWriteLock;
  const bool took = locking && WriterForLock(c, db);
  // Error exits after this point go through here, so that a write side taken for this move is not
  // kept when it ends without a locked record.
  const auto refused = [&](std::int32_t rc) {
    if (took) db.store->GiveBackWriteSide();
    return rc;
  };
  // A record another cursor changes between the scan and the lock in a way that takes it off the
  // scan's path is looked for again; after this many times in a row the move gives up.
  constexpr int kScansAtMost = 16;
  for (int scans = 1;; ++scans) {
    // Each repeat starts from the original place, not from the record just lost, so a record whose
    // key has moved is met wherever it now stands on the path.
    ScanResult r = ScanRows(c, db, from, forward, f);
    if (r.stopped) {
      // The next fetch goes on after the last record the filter turned down.
      c.pos = Position{Position::kGap, r.row.rid, r.row.key, {}};
      return refused(kErrorFilterTimeout);
    }
    if (!r.found) {
      // The position moves past the last record as well, so turning round gives that record first.
      c.pos = Position{forward ? Position::kEof : Position::kBof, 0, {}, {}};
      return refused(forward ? kErrorEof : kErrorBof);
    }
    // Set before the lock is tried: if the lock is refused, the cursor is already on the record.
    // FetchRecord can then try the same record again, while another move goes past it.
    c.pos = Position{Position::kOn, r.row.rid, r.row.key, {}};
    if (!locking) {
      CopyOut(buffer, r.row);
      return kOk;
    }
    bool held = false;
    if (const std::int32_t rc = LockRecord(c, db, r.row.rid, &held); rc != kOk) return refused(rc);
    // Read again under the lock: another cursor's change and release may have fallen between the
    // scan and the lock.
    std::optional<StoredRow> now = RowOf(c, db, c.index, r.row.rid);
    // A changed key means the record may no longer be next in order, and a changed content may
    // fail the filter. Either way it is not the record this move should give.
    if (now && now->key == r.row.key && (!filter || filter->Matches(now->record))) {
      CopyOut(buffer, *now);
      return kOk;
    }
    // A lock the cursor had before this move is left in place.
    if (!held) DropNewLock(c, db, r.row.rid);
    if (scans == kScansAtMost) return refused(kErrorRecordLocked);
  }
}

std::int32_t TjzStoreServerEngine::FetchNextRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return OnCursor(cursor,
                  [&](EngineCursor& c, EngineDatabase& db) { return Move(c, db, true, lock_type, buffer); });
}

std::int32_t TjzStoreServerEngine::FetchPriorRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return OnCursor(cursor,
                  [&](EngineCursor& c, EngineDatabase& db) { return Move(c, db, false, lock_type, buffer); });
}

std::int32_t TjzStoreServerEngine::FetchRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    // A gap does not count: after a delete the client has to move before it can fetch.
    if (c.pos.kind != Position::kOn) return kErrorNoCurrentRecord;
    const std::int64_t rid = c.pos.rid;
    // The current record, whether or not the filter would take it: filters govern moves only.
    if (lock_type != kWriteLock) {
      std::optional<StoredRow> row = RowOf(c, db, c.index, rid);
      if (!row) return kErrorRecordDeleted;
      CopyOut(buffer, *row);
      return kOk;
    }
    // The lock first, then the read: the record as it is once the lock is held.
    const bool took = WriterForLock(c, db);
    bool held = false;
    std::int32_t rc = LockRecord(c, db, rid, &held);
    std::optional<StoredRow> row;
    if (rc == kOk) {
      row = RowOf(c, db, c.index, rid);
      if (!row) {
        // The record vanished before the lock was had, so a lock taken just now would guard
        // nothing.
        if (!held) DropNewLock(c, db, rid);
        rc = kErrorRecordDeleted;
      }
    }
    if (rc != kOk) {
      // A write side kept after a failed fetch would hold other writers up for nothing.
      if (took) db.store->GiveBackWriteSide();
      return rc;
    }
    CopyOut(buffer, *row);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::FetchRecordBatch(TjzHandle cursor, std::int32_t requested_count,
                                                    std::int32_t record_length, std::int32_t& returned_count,
                                                    void* buffer, std::int32_t& error) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    // The length must match exactly, because it is also the distance between records in the
    // buffer.
    if (record_length != c.table.layout->RecordLength() || requested_count < 0 || !buffer)
      return kErrorInvalidParameter;
    returned_count = 0;
    error = kOk;
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (returned_count < requested_count) {
      // Records are packed one after the other: with a length of 100, the fourth starts at byte
      // 300.
      error = Move(c, db, true, 0,
                   out + static_cast<std::size_t>(returned_count) * static_cast<std::size_t>(record_length));
      // The call itself still succeeds; error tells why the batch came out short. Asking for 10
      // with 4 left gives a returned_count of 4 and kErrorEof.
      if (error != kOk) break;
      ++returned_count;
    }
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::FetchRecordForKey(TjzHandle cursor, bool direct_key,
                                                     std::int32_t field_count, std::int32_t partial_length,
                                                     const void* key, void* buffer, bool) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (!key) return kErrorInvalidParameter;
    if (c.index == 0) {
      if (!direct_key) return kErrorBadIndexType;
      // On index 0 the key is the record id itself, so the record is read directly without a scan.
      std::optional<StoredRow> row = RowOf(c, db, 0, jzbytes::GetI64(key));
      // The filter applies to a search by key, unlike in FetchRecord: a record it would not pass
      // counts as not found.
      if (!row || (c.filter && !c.filter->Matches(row->record))) return kErrorNotFound;
      c.pos = Position{Position::kOn, row->rid, {}, {}};
      CopyOut(buffer, *row);
      return kOk;
    }
    std::optional<std::string> k = KeyOfRequest(c, direct_key, key);
    if (!k) return kErrorInvalidParameter;
    ScanFrom from;
    from.kind = ScanFrom::kAtKey;
    from.bound = KeyBound{*k, field_count, partial_length, true};
    // Uses the plain filter, so the rejection limit and the timeout that Move applies do not stop
    // this search.
    ScanResult r = ScanRows(c, db, from, true, Passing(c.filter));
    // The position is left as it was when nothing is found.
    if (!r.found) return kErrorNotFound;
    c.pos = Position{Position::kOn, r.row.rid, r.row.key, {}};
    CopyOut(buffer, r.row);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::InsertCursorRecord(TjzHandle cursor, std::uint8_t lock_type,
                                                      const void* record) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (!record) return kErrorInvalidParameter;
    if (!c.writable || read_only_) return kErrorOpenedReadOnly;
    const auto* p = static_cast<const std::uint8_t*>(record);
    // Takes a full record length from the client's buffer, which must be at least that long.
    std::vector<std::uint8_t> image(p, p + c.table.layout->RecordLength());
    const std::int64_t rid = db.store->Insert(c.table, image);
    // The cursor ends on the new record whether or not its filter or range would include it. On
    // index 0 the key is left empty; the id is enough there.
    c.pos = Position{Position::kOn,
                     rid,
                     c.index == 0 ? std::string() : c.table.layout->BuildKey(c.index, image.data()),
                     {}};
    if (lock_type == kWriteLock) LockRecord(c, db, rid);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::InsertCursorRecordBatch(TjzHandle cursor, std::int32_t count,
                                                           std::int32_t record_length, const void* records,
                                                           std::int32_t* codes) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (c.result) return kErrorNotOnResult;
    // An empty batch may come with null pointers, as neither is used then.
    if (record_length != c.table.layout->RecordLength() || count < 0 || (count > 0 && (!records || !codes)))
      return kErrorInvalidParameter;
    if (!c.writable || read_only_) {
      // A refusal for being read-only is reported per record, while the call itself returns kOk;
      // callers must look at the codes.
      for (std::int32_t i = 0; i < count; ++i) codes[i] = kErrorOpenedReadOnly;
      return kOk;
    }
    const auto* p = static_cast<const std::uint8_t*>(records);
    std::vector<std::vector<std::uint8_t>> images;
    for (std::int32_t i = 0; i < count; ++i) {
      // The offset is computed in size_t, so a large batch does not overflow 32 bits.
      const std::uint8_t* r = p + static_cast<std::size_t>(i) * static_cast<std::size_t>(record_length);
      images.emplace_back(r, r + record_length);
    }
    // The process ends between the batch's first two records, as if it were killed there.
    std::function<void(int)> between;
    // Table keys are compared in upper case, so the setting may be written in any case. With the
    // setting empty, between stays empty.
    if (!settings_.kill_in_batch.empty() && c.table_key == Upper(settings_.kill_in_batch))
      between = [](int i) {
        if (i == 0) std::raise(SIGKILL);
      };
    // One transaction: the reply, and with it every record's code, goes only after its commit.
    const std::vector<std::int64_t> rids = db.store->InsertBatch(c.table, images, codes, between);
    // On the last record inserted, as a single insert leaves the cursor.
    for (std::size_t i = rids.size(); i-- > 0;)
      if (rids[i] != 0) {
        // An id of 0 marks a record that was not inserted: ids 7, 8, 0 put the cursor on 8, with
        // the key built from the second image. If all are 0, the position does not change.
        c.pos = Position{Position::kOn,
                         rids[i],
                         c.index == 0 ? std::string() : c.table.layout->BuildKey(c.index, images[i].data()),
                         {}};
        break;
      }
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::IsRecordLocked(TjzHandle cursor, std::uint8_t, bool& locked) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (c.pos.kind != Position::kOn) return kErrorNoCurrentRecord;
    std::lock_guard<std::mutex> hold(db.alias->lock);
    // Any holder counts, this cursor included, and so does a lock already released but kept to the
    // transaction's end, since Unlock leaves that in the table.
    locked = db.alias->tables[c.table_key].record_locks.count(c.pos.rid) != 0;
    return kOk;
  });
}

// Common frame of ModifyCursorRecord and DeleteCursorRecord: lock the record, read it under the
// lock, run the change, then settle the lock by the outcome. The change receives the stored record
// as it was before.
std::int32_t TjzStoreServerEngine::ChangeCurrent(
    TjzHandle cursor, bool unlock,
    const std::function<std::int32_t(EngineCursor&, EngineDatabase&, StoredRow&)>& change) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (!c.writable || read_only_) return kErrorOpenedReadOnly;
    if (c.pos.kind != Position::kOn) return kErrorNoCurrentRecord;
    const std::int64_t rid = c.pos.rid;
    // The record is the cursor's while it changes (the change may wait in the store), so that no
    // other cursor locks or changes it meanwhile; a lock it held before it keeps, unless asked.
    // Inside a transaction the lock of a change that was made stays to the transaction's end.
    bool held = false;
    if (const std::int32_t rc = LockRecord(c, db, rid, &held); rc != kOk) return rc;
    // Stays the answer when the record is no longer in the store; the change is not run then.
    std::int32_t rc = kErrorRecordDeleted;
    try {
      // Read on index 0 because the changes need the record's bytes and not its key on the
      // cursor's index.
      std::optional<StoredRow> row = db.store->Get(c.table, 0, rid);
      if (row) rc = change(c, db, *row);
    } catch (...) {
      // The exception goes on to the caller, but a lock taken only for this change must not
      // outlive it.
      if (!held) DropNewLock(c, db, rid);
      throw;
    }
    if (rc != kOk) {
      if (!held) DropNewLock(c, db, rid);
    } else if (!held || unlock) {
      // Taken only now: the alias's lock is not held while the change runs, so other cursors' lock
      // calls need not wait for the store.
      std::lock_guard<std::mutex> hold(db.alias->lock);
      TableState& state = db.alias->tables[c.table_key];
      auto lock = state.record_locks.find(rid);
      if (lock != state.record_locks.end() && lock->second == c.handle) Unlock(db, c, lock);
    }
    return rc;
  });
}

std::int32_t TjzStoreServerEngine::ModifyCursorRecord(TjzHandle cursor, const void* record,
                                                      bool release_lock) {
  // Refused before any lock is taken.
  if (!record) return kErrorInvalidParameter;
  return ChangeCurrent(cursor, release_lock, [&](EngineCursor& c, EngineDatabase& db, StoredRow& row) {
    const auto* p = static_cast<const std::uint8_t*>(record);
    const std::vector<std::uint8_t> image(p, p + c.table.layout->RecordLength());
    // Passes the old record along with the new image; it was read under the lock, so no other
    // cursor's change can lie between the two. The id stays the same and only the key may move.
    db.store->Update(c.table, c.pos.rid, image, &row.record);
    // The cursor stays on the record, wherever its new key puts it.
    if (c.index > 0) c.pos.key = c.table.layout->BuildKey(c.index, image.data());
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::DeleteCursorRecord(TjzHandle cursor, void* buffer) {
  // The record's lock goes with it.
  return ChangeCurrent(cursor, true, [&](EngineCursor& c, EngineDatabase& db, StoredRow& row) {
    const TableLayout& layout = *c.table.layout;
    // The row was read beforehand, so its BLOB numbers are still at hand after the record is gone.
    db.store->Delete(c.table, c.pos.rid);
    // Its BLOBs go with it.
    for (int f = 0; f < layout.FieldCount(); ++f) {
      const KeyField& field = layout.Field(f);
      // Fields of these types hold a BLOB number of 8 bytes. A null field holds none, so its bytes
      // must not be taken for one.
      if (field.type >= kFieldBlob && field.type <= kFieldBinary && !layout.IsFieldNull(row.record.data(), f))
        db.store->DeleteBlob(jzbytes::GetI64(row.record.data() + field.offset), c.table.tid);
    }
    // On the crack where the record was: next and prior give its neighbours.
    c.pos.kind = Position::kGap;
    // Gives the client the record as it was just before the delete.
    CopyOut(buffer, row);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ReleaseRecordLock(TjzHandle cursor, bool all_locks) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (c.result) return kOk;  // a result set takes no locks
    std::lock_guard<std::mutex> hold(db.alias->lock);
    TableState& state = db.alias->tables[c.table_key];
    // The step is made in the body, because Unlock may erase the entry and an erased iterator
    // cannot be advanced.
    for (auto it = state.record_locks.begin(); it != state.record_locks.end();) {
      const bool mine = it->second == c.handle;
      // Without all_locks just the current record's lock is released; a cursor that is not on a
      // record then releases nothing and still gets kOk.
      const bool release = mine && (all_locks || (c.pos.kind == Position::kOn && it->first == c.pos.rid));
      it = release ? Unlock(db, c, it) : std::next(it);
    }
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::RecordBatchRequest2061(TjzHandle, std::int32_t, std::int32_t, const void*,
                                                          std::int32_t*) {
  return kErrorNotSupported;
}
std::int32_t TjzStoreServerEngine::RecordRequest2055(TjzHandle, const void*, void*) {
  return kErrorNotSupported;
}

}  // namespace jzserver
