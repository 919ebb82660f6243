// The server engine: BLOBs and SQL statements (the map is in srvengine.cpp).
#include "server/srvengine.h"

#include <algorithm>
#include <cstring>

#include "server/srvengine_internal.h"

namespace jzserver {

using namespace srvengine_internal;

// ---------------------------------------------------------------------------------------------
// BLOBs: numbers of the cursor's table only.

namespace {
// A BLOB is rewritten whole by every write; the bound keeps one client's writes from costing the
// server more than this much memory at a time.
constexpr std::int32_t kMaxBlobBytes = 64 << 20;
}  // namespace

// Hands f a private copy of the whole BLOB, so a change to that copy reaches the store only when f
// calls WriteBlob itself. It goes through OnCursor, not OnTableCursor, so a cursor on a result set
// is not turned away here. ReadBlob gets the cursor's table id along with the number, and a number
// it gives nothing for ends as kErrorBadBlobHandle without f being run.
std::int32_t TjzStoreServerEngine::OnBlob(
    TjzHandle cursor, TjzBLOBNumber blob, bool change,
    const std::function<std::int32_t(EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>&)>& f) {
  return OnCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    // Tested before the read, so a refused change does not cost loading the BLOB.
    if (change && (!c.writable || read_only_)) return kErrorOpenedReadOnly;
    std::optional<std::vector<std::uint8_t>> data =
        db.store->ReadBlob(static_cast<std::int64_t>(blob), c.table.tid);
    if (!data) return kErrorBadBlobHandle;
    return f(c, db, *data);
  });
}

// A result set is refused by OnTableCursor, a read-only cursor or server below; blob is written
// only when the store has made the BLOB.
std::int32_t TjzStoreServerEngine::CreateBLOB(TjzHandle cursor, TjzBLOBNumber& blob) {
  return OnTableCursor(cursor, [&](EngineCursor& c, EngineDatabase& db) {
    if (!c.writable || read_only_) return kErrorOpenedReadOnly;
    blob = static_cast<TjzBLOBNumber>(db.store->CreateBlob(c.table.tid));
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::DeleteBLOB(TjzHandle cursor, TjzBLOBNumber blob) {
  // OnBlob has already read the BLOB, so a number it cannot read is answered with
  // kErrorBadBlobHandle and never gets to DeleteBlob. The bytes themselves are not needed.
  return OnBlob(cursor, blob, true, [&](EngineCursor& c, EngineDatabase& db, std::vector<std::uint8_t>&) {
    db.store->DeleteBlob(static_cast<std::int64_t>(blob), c.table.tid);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ListBLOBSegments(TjzHandle cursor, TjzBLOBNumber blob, TStream* stream) {
  // Checked before the cursor is looked up, so the lambda can write to the stream without a test
  // of its own.
  if (!stream) return kErrorInvalidParameter;
  return OnBlob(cursor, blob, false, [&](EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>& data) {
    // One segment: count 1, then its offset 0 and its length.
    std::uint8_t out[12];
    jzbytes::PutI32(out, 1);
    jzbytes::PutI32(out + 4, 0);
    // A BLOB of 300 bytes is listed as the three numbers 1, 0, 300, twelve bytes in all.
    jzbytes::PutI32(out + 8, static_cast<std::int32_t>(data.size()));
    WriteBytes(stream, out, sizeof out);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ReadBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset,
                                            std::int32_t length, void* buffer, std::int32_t& bytes_read) {
  // A zero length may come with a null buffer, as nothing is copied then.
  if (length < 0 || (length > 0 && !buffer)) return kErrorInvalidParameter;
  return OnBlob(cursor, blob, false, [&](EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>& data) {
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    // With a BLOB of 10 bytes, offset 8 and length 5 read 2 bytes; offset 10 with length 5 is
    // kErrorEndOfBlob; offset 10 with length 0 succeeds with 0 bytes; offset 11 is
    // kErrorBadBlobOffset.
    if (offset < 0 || offset > size) return kErrorBadBlobOffset;
    if (offset == size && length > 0) return kErrorEndOfBlob;
    // The checks above leave size - offset at zero or more, and n never exceeds length, so the
    // cast back to 32 bits loses nothing.
    const std::int64_t n = std::min<std::int64_t>(length, size - offset);
    if (n > 0) std::memcpy(buffer, data.data() + offset, static_cast<std::size_t>(n));
    bytes_read = static_cast<std::int32_t>(n);
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::FreeBLOB(TjzHandle cursor, TjzBLOBNumber blob, bool) {
  // No BLOB stays open between calls, as OnBlob reads it anew for each one, so there is nothing to
  // release. What remains is the check of the cursor and the BLOB number.
  return OnBlob(cursor, blob, false,
                [](EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>&) { return kOk; });
}

std::int32_t TjzStoreServerEngine::GetBLOBLength(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t& length) {
  return OnBlob(cursor, blob, false, [&](EngineCursor&, EngineDatabase&, std::vector<std::uint8_t>& data) {
    length = static_cast<std::int32_t>(data.size());
    return kOk;
  });
}

// Can shorten a BLOB but not lengthen it: a length beyond the present size is refused, and one
// equal to it writes the same bytes back.
std::int32_t TjzStoreServerEngine::TruncateBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t length) {
  return OnBlob(cursor, blob, true,
                [&](EngineCursor& c, EngineDatabase& db, std::vector<std::uint8_t>& data) {
                  // The sign is tested before the cast, since a negative length has no meaning as
                  // a size_t.
                  if (length < 0 || static_cast<std::size_t>(length) > data.size())
                    return kErrorBadBlobOffset;
                  data.resize(static_cast<std::size_t>(length));
                  db.store->WriteBlob(static_cast<std::int64_t>(blob), c.table.tid, data);
                  return kOk;
                });
}

std::int32_t TjzStoreServerEngine::WriteBLOB(TjzHandle cursor, TjzBLOBNumber blob, std::int32_t offset,
                                             std::int32_t length, const void* bytes) {
  if (length < 0 || (length > 0 && !bytes)) return kErrorInvalidParameter;
  // The sum is made in 64 bits because two large 32-bit values would overflow. An offset of
  // 67108860 with length 4 just fits the bound, with length 5 it does not. A negative offset can
  // pass here; the lambda refuses it.
  if (static_cast<std::int64_t>(offset) + length > kMaxBlobBytes) return kErrorInvalidParameter;
  return OnBlob(cursor, blob, true,
                [&](EngineCursor& c, EngineDatabase& db, std::vector<std::uint8_t>& data) {
                  // An offset equal to the size appends. One beyond it is refused, so a write
                  // never leaves a gap of bytes nobody gave.
                  if (offset < 0 || static_cast<std::size_t>(offset) > data.size())
                    return kErrorBadBlobOffset;
                  // The BLOB grows when needed and is never cut: with 10 bytes, writing 5 at
                  // offset 8 makes 13, while writing 3 at offset 2 leaves 10 and keeps the tail.
                  if (data.size() < static_cast<std::size_t>(offset) + static_cast<std::size_t>(length))
                    data.resize(static_cast<std::size_t>(offset) + static_cast<std::size_t>(length));
                  // Has to follow the resize, which may move the vector's storage.
                  if (length > 0) std::memcpy(data.data() + offset, bytes, static_cast<std::size_t>(length));
                  db.store->WriteBlob(static_cast<std::int64_t>(blob), c.table.tid, data);
                  return kOk;
                });
}

std::int32_t TjzStoreServerEngine::AddFileBLOB(TjzHandle, std::string_view, TjzBLOBNumber&) {
  return Refuse("a BLOB from a file of the server");
}

// ---------------------------------------------------------------------------------------------
// SQL statements: queries of the alias's tables (see sqlstatement.h); their errors travel with a
// text, as the text's length and then the text.

std::int32_t TjzStoreServerEngine::AllocSQLStatement(TjzHandle, TjzHandle database, std::int32_t timeout,
                                                     TjzHandle& statement) {
  // The statement is recorded twice, by Issue under its handle and in db.statements. OnStatement
  // and FreeSQLStatement require both, so a handle missing from either is invalid.
  return OnDatabase(database, [&](EngineDatabase& db) {
    auto s = std::make_shared<EngineStatement>();
    s->client = db.client;
    s->database = database;
    s->timeout = timeout;
    // The fields are filled in first because s is empty after this move.
    statement = Issue(std::move(s));
    db.statements.insert(statement);
    return kOk;
  });
}

// The first lookup only tells which database the statement belongs to. The erase under that
// database decides: of two calls freeing the same handle, one erases it and the other gets
// kErrorInvalidHandle.
std::int32_t TjzStoreServerEngine::FreeSQLStatement(TjzHandle statement) {
  std::shared_ptr<EngineStatement> s = Find<EngineStatement>(statement);
  if (!s) return kErrorInvalidHandle;
  return OnDatabase(s->database, [&](EngineDatabase& db) {
    if (db.statements.erase(statement) == 0) return kErrorInvalidHandle;
    // objects_ has its own lock, taken here inside the database's. The local s keeps the statement
    // alive until the call returns.
    std::lock_guard<std::mutex> hold(registry_lock_);
    objects_.erase(statement);
    return kOk;
  });
}

namespace {
// The text goes out without a terminator, so the reader depends on the length: "abc" is sent as
// the number 3 and three bytes. A null stream drops the text, and the caller still returns the
// code.
void SqlErrorText(TStream* stream, const std::string& text) {
  if (!stream) return;
  std::uint8_t n[4];
  jzbytes::PutI32(n, static_cast<std::int32_t>(text.size()));
  stream->WriteBuffer(n, 4);
  WriteBytes(stream, text.data(), text.size());
}
}  // namespace

std::int32_t TjzStoreServerEngine::OnStatement(
    TjzHandle statement, TStream* stream,
    const std::function<std::int32_t(EngineStatement&, EngineDatabase&)>& f) {
  // This shared pointer keeps the statement alive while f works on it.
  std::shared_ptr<EngineStatement> s = Find<EngineStatement>(statement);
  if (!s) return kErrorInvalidHandle;
  (void)stream;  // the steps write their own texts
  return OnDatabase(s->database, [&](EngineDatabase& db) {
    // Freed while this call waited for the database.
    if (db.statements.count(statement) == 0) return kErrorInvalidHandle;
    return f(*s, db);
  });
}

namespace {
// Runs an SQL step: a refusal's code, with its text for the client.
template <typename F>
std::int32_t SqlStep(TStream* stream, F&& f) {
  // Only SqlError becomes a reply; other exceptions pass on to the caller.
  try {
    return f();
  } catch (const SqlError& e) {
    SqlErrorText(stream, e.Message());
    return e.ErrorCode();
  }
}
}  // namespace

std::int32_t TjzStoreServerEngine::PrepareSQL(TjzHandle statement, std::string_view sql, TStream* stream) {
  return OnStatement(statement, stream, [&](EngineStatement& s, EngineDatabase& db) {
    return SqlStep(stream, [&] {
      // Cleared before the check, so that a text Check throws on leaves the statement unprepared
      // and ExecSQL cannot run the earlier one. The parameters go too, which is why SetSQLParams
      // has to come after PrepareSQL.
      s.prepared = false;
      s.parameters.clear();
      db.sql->Check(std::string(sql));
      s.sql = std::string(sql);
      s.prepared = true;
      return kOk;
    });
  });
}

std::int32_t TjzStoreServerEngine::SetSQLParams(TjzHandle statement, std::int32_t count,
                                                const void* descriptors, const void* data,
                                                std::int32_t data_length, TStream* stream) {
  return OnStatement(statement, stream, [&](EngineStatement& s, EngineDatabase&) {
    return SqlStep(stream, [&] {
      // Must come before the cast below, which would turn -1 into an enormous size.
      if (data_length < 0)
        throw SqlError(kErrorInvalidParameter, "The parameter data has a negative length.");
      // The assignment happens after decoding, so if decoding throws, the statement keeps the
      // parameters it had.
      s.parameters =
          DecodeSqlParameters(count, static_cast<const std::uint8_t*>(descriptors),
                              static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(data_length));
      return kOk;
    });
  });
}

// Shared last step of ExecSQL and ExecSQLDirect: the query's result becomes a cursor whose result
// field sends the record calls to the result set instead of the store.
std::int32_t TjzStoreServerEngine::RunStatement(EngineDatabase& db, const std::string& sql,
                                                const std::vector<SqlParameter>& parameters,
                                                std::int32_t timeout, TjzHandle& cursor, TStream* stream) {
  return SqlStep(stream, [&] {
    // Runs before any handle is issued, so a query that throws leaves no cursor behind.
    std::shared_ptr<SqlResultSet> result = db.sql->Run(sql, parameters);
    auto c = std::make_shared<EngineCursor>();
    c->client = db.client;
    c->database = db.handle;
    // Read before result is moved into the cursor two lines down.
    c->table = result->Table();
    c->timeout = timeout;
    c->result = std::move(result);
    // c is empty once moved into Issue, so the dictionary is reached through this pointer.
    EngineCursor* made = c.get();
    const TjzHandle h = Issue(std::move(c));
    db.cursors.insert(h);
    // The cursor, the result's dictionary, whether it can be changed (never) and a word unused.
    std::uint8_t word[4];
    jzbytes::PutI32(word, static_cast<std::int32_t>(h));
    if (stream) {
      WriteBytes(stream, word, 4);
      const std::vector<std::uint8_t>& dictionary = made->table.dictionary;
      WriteBytes(stream, dictionary.data(), dictionary.size());
      // One byte for whether it can be changed and four for the unused word: with a dictionary of
      // 100 bytes the reply is 4 + 100 + 5 = 109 bytes.
      const std::uint8_t tail[5] = {0, 0, 0, 0, 0};
      WriteBytes(stream, tail, sizeof tail);
    }
    cursor = h;
    return kOk;
  });
}

std::int32_t TjzStoreServerEngine::ExecSQL(TjzHandle statement, std::uint8_t, TjzHandle& cursor,
                                           TStream* stream) {
  return OnStatement(statement, stream, [&](EngineStatement& s, EngineDatabase& db) {
    // Thrown inside SqlStep so that this refusal reaches the client in the same form as an SQL
    // error, code and text.
    if (!s.prepared)
      return SqlStep(stream, []() -> std::int32_t {
        throw SqlError(kErrorStatementEmpty, "No statement has been prepared.");
      });
    // The statement stays prepared with its parameters, so it can be run again, and each
    // successful run issues a cursor of its own.
    return RunStatement(db, s.sql, s.parameters, s.timeout, cursor, stream);
  });
}

std::int32_t TjzStoreServerEngine::ExecSQLDirect(TjzHandle, TjzHandle database, std::string_view sql,
                                                 std::int32_t timeout, std::uint8_t, TjzHandle& cursor,
                                                 TStream* stream) {
  return OnDatabase(database, [&](EngineDatabase& db) {
    // No statement object is made and no parameters can be given. The view is copied into a string
    // for Run.
    return RunStatement(db, std::string(sql), {}, timeout, cursor, stream);
  });
}

}  // namespace jzserver
