// The remote server engine: cursors and their records (the map is in jzclreng.cpp).
#include "engine/jzclreng.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/jzclreng_internal.h"
#include "platform/bytes.h"

using namespace jzclreng_internal;

// ---------------------------------------------------------------------------------------------
// Cursors

std::int32_t TJZRemoteServerEngine::CloneServerCursor(TjzHandle cursor, std::uint8_t open_mode,
                                                      TjzHandle& new_cursor) {
  // The proxy is held through a shared pointer, so it stays alive while this call waits for the
  // request lock, even if another thread takes its handle out of the registry meanwhile.
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  // The mutex belongs to the client, not to the cursor, so calls made through different cursors of
  // one client also wait for each other here.
  std::lock_guard lock(c->client_->request_lock_);
  return Guarded([&] {
    auto clone = std::make_shared<TJZProxyCursor>();
    clone->client_ = c->client_;
    clone->database_ = c->database_;
    clone->table_name_ = c->table_name_;
    // The clone starts with the source's present time-out. After that each proxy has its own
    // value, and SetCursorTimeout on one leaves the other alone.
    clone->timeout_.store(c->Timeout());
    clone->index_id_ = c->index_id_;
    clone->index_name_ = c->index_name_;
    // The clone gets a dictionary object of its own, made with the source's block size and then
    // filled from the source, so the two proxies do not hold the same pointer.
    clone->dictionary_ = new TjzDataDictionary(c->dictionary_->FileBlockSize());
    clone->dictionary_->Assign(c->dictionary_);
    // This has to follow Assign, because the length is worked out from the clone's own dictionary,
    // which has no fields of the source before that.
    clone->record_length_ = clone->dictionary_->PhysicalRecordLength();
    TjzRecordValues reply = Rep(kMsgCloneServerCursor);
    // The proxy is filled in before the request goes out, so a failure up to this point leaves no
    // cursor on the server that would have to be closed.
    const std::int32_t code =
        Call(*c->client_, kMsgCloneServerCursor, c->Timeout(),
             Req(kMsgCloneServerCursor).Set("cursor id", c->ServerID()).Set("open mode", open_mode), &reply);
    if (code != 0) return code;
    // The server's id must be stored before FinishCursorProxy runs, since that method reads it to
    // close the server's cursor if the registration fails. With the id still 0 it would send no
    // close request.
    clone->server_id_ = reply["cursor id"].I();
    return FinishCursorProxy(*clone, [&] {
      // A clone is in no database's cursor list.
      std::unique_lock write(registry_lock_);
      // The check and the Register call share one exclusive hold of the registry lock, so the
      // client cannot leave the registry between them. The error returned here makes
      // FinishCursorProxy close the new cursor on the server, and new_cursor keeps its old value.
      if (registry_.find(c->client_->Handle()) == registry_.end()) return kErrorConnectionLost;
      new_cursor = Register(clone);
      return 0;
    });
  });
}

// Runs the last local step of opening a cursor and undoes the server's part if that step fails.
// The caller must have set the server id already and must hold the client's request lock, as
// CloneServerCursor does. An id of 0 means there is nothing on the server to close.
std::int32_t TJZRemoteServerEngine::FinishCursorProxy(TJZProxyCursor& cursor,
                                                      const std::function<std::int32_t()>& finish) {
  const std::int32_t code = Guarded(finish);
  // The server holds the cursor from its reply on; a proxy that was never built cannot close it
  // later, and the server would keep it open until the link ends.
  if (code != 0 && cursor.ServerID() != 0)
    Send(*cursor.client_, kMsgCloseServerCursor, cursor.Timeout(),
         Req(kMsgCloseServerCursor).Set("cursor id", cursor.ServerID()));
  // The caller gets the code of the failed step. The result of the close request is dropped, so it
  // cannot hide the first error.
  return code;
}

// Closes the server's cursor, then removes the proxy from the registry and from its database's
// list. The result of the request is ignored, so the local side is cleared even when the server
// cannot be reached. The caller should pass a shared pointer of its own: a reference to the
// registry's entry would dangle after the erase, while the cursor is still read below.
void TJZRemoteServerEngine::CloseCursorProxy(const std::shared_ptr<TJZProxyCursor>& cursor) {
  // REQUIRES: the cursor's client's request lock is held.
  if (cursor->ServerID() != 0)
    Send(*cursor->client_, kMsgCloseServerCursor, cursor->Timeout(),
         Req(kMsgCloseServerCursor).Set("cursor id", cursor->ServerID()));
  // The registry lock is taken only after the request has been sent, so other threads can use the
  // registry during the exchange. The order is request lock first, then registry lock, the same as
  // in CloneServerCursor; taking them the other way round could deadlock.
  std::unique_lock write(registry_lock_);
  registry_.erase(cursor->Handle());
  // The database may have left the registry already, and then there is no list to update. The kind
  // is checked before the static_cast because the registry holds proxies of several kinds. A clone
  // also carries its source's database handle, so Erase is reached with a handle that was never in
  // the list.
  const auto it = registry_.find(cursor->database_);
  if (it != registry_.end() && it->second->Kind() == TjzProxyKind::Database)
    Erase(static_cast<TJZProxyDatabase&>(*it->second).cursors_, cursor->Handle());
}

// Returns 0 even if the server refuses the close, because CloseCursorProxy does not pass on the
// result of its request.
std::int32_t TJZRemoteServerEngine::CloseServerCursor(TjzHandle cursor) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  // CloseCursorProxy requires this lock and does not take it itself.
  std::lock_guard lock(c->client_->request_lock_);
  CloseCursorProxy(c);
  return 0;
}

std::int32_t TJZRemoteServerEngine::CompareCursorBookmarks(TjzHandle cursor, const void* bookmark1,
                                                           const void* bookmark2, std::int32_t& comparison) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgCompareCursorBookmarks,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        if (bookmark1 == nullptr || bookmark2 == nullptr) return kErrorInvalidParameter;
        // The caller gives no lengths, so each bookmark must point to at least BookmarkSize()
        // readable bytes. That size follows the cursor's current index, so both bookmarks have to
        // suit that index.
        const std::int32_t size = c.BookmarkSize();
        r.Set("bookmark size", size)
            .SetBytes("bookmark 1", bookmark1, static_cast<std::size_t>(size))
            .SetBytes("bookmark 2", bookmark2, static_cast<std::size_t>(size));
        return 0;
      },
      [&](TJZProxyCursor&, TjzRecordValues& reply) { comparison = reply["comparison"].I(); });
}

// The request goes out on the second cursor's client, under that client's lock and with the second
// cursor's time-out. The first cursor supplies only its server id. SetToCursor does the reverse
// and uses its first argument's client.
std::int32_t TJZRemoteServerEngine::CursorPairRequest1808(TjzHandle first, TjzHandle second,
                                                          std::uint8_t flag) {
  const auto a = Find<TJZProxyCursor>(first);
  const auto b = Find<TJZProxyCursor>(second);
  if (a == nullptr || b == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(b->client_->request_lock_);
  return Send(*b->client_, kMsgCursorPairRequest1808, b->Timeout(),
              Req(kMsgCursorPairRequest1808)
                  .Set("first cursor id", a->ServerID())
                  .Set("second cursor id", b->ServerID())
                  .Set("flag", flag));
}

std::int32_t TJZRemoteServerEngine::CursorRequest1809(TjzHandle cursor) {
  return CursorCall(cursor, kMsgCursorRequest1809);
}

std::int32_t TJZRemoteServerEngine::GetCursorBookmark(TjzHandle cursor, void* bookmark) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgGetCursorBookmark,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        if (bookmark == nullptr) return kErrorInvalidParameter;
        // The same size is sent to the server and later given to CopyReply, so the caller's buffer
        // needs room for BookmarkSize() bytes.
        r.Set("bookmark size", c.BookmarkSize());
        return 0;
      },
      [&](TJZProxyCursor& c, TjzRecordValues& reply) {
        return CopyReply(reply["bookmark"].bytes, bookmark, c.BookmarkSize());
      });
}

// Answered from the proxy without a request to the server. The size holds only until SwitchToIndex
// changes the index, so a caller should ask again after a switch.
std::int32_t TJZRemoteServerEngine::GetBookmarkSize(TjzHandle cursor, std::int32_t& size) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->client_->request_lock_);
  size = c->BookmarkSize();
  return 0;
}

std::int32_t TJZRemoteServerEngine::CursorStreamQuery1545(TjzHandle cursor, std::uint8_t flag,
                                                          TStream* stream) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  if (stream == nullptr) return kErrorInvalidParameter;
  std::lock_guard lock(c->client_->request_lock_);
  return Guarded([&] {
    // The reply argument is null and the stream is passed instead, so the answer is delivered in
    // the stream and not as named values.
    const std::int32_t code = Call(
        *c->client_, kMsgCursorStreamQuery1545, c->Timeout(),
        Req(kMsgCursorStreamQuery1545).Set("cursor id", c->ServerID()).Set("flag", flag), nullptr, stream);
    // The stream is rewound so that the caller can read the answer from its start. After a failure
    // its position is left where it was.
    if (code == 0) stream->SetPosition(0);
    return code;
  });
}

// Shared by SetCursorFilter and OverrideCursorFilter, which differ only in the message id. A null
// block is valid and is sent as the fixed empty filter block, not refused.
std::int32_t TJZRemoteServerEngine::FilterCommon(TjzHandle cursor, std::int32_t msg_id, const void* block,
                                                 std::int32_t filter_timeout) {
  return Operate<TJZProxyCursor>(cursor, msg_id, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("filter time-out", filter_timeout);
    if (block == nullptr) {
      r.SetBytes("block", kEmptyFilterBlock, sizeof kEmptyFilterBlock);
      return 0;
    }
    // The block's total length is its second 16-bit word.
    const int length = jzbytes::GetU16(static_cast<const std::uint8_t*>(block) + 2);
    if (length < kMinFilterBlock) return kErrorInvalidParameter;
    r.SetBytes("block", block, static_cast<std::size_t>(length));
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::OverrideCursorFilter(TjzHandle cursor, const void* block,
                                                         std::int32_t filter_timeout) {
  return FilterCommon(cursor, kMsgOverrideCursorFilter, block, filter_timeout);
}

std::int32_t TJZRemoteServerEngine::ResetCursorRange(TjzHandle cursor) {
  return CursorCall(cursor, kMsgResetCursorRange);
}

std::int32_t TJZRemoteServerEngine::RestoreCursorFilter(TjzHandle cursor) {
  return CursorCall(cursor, kMsgRestoreCursorFilter);
}

std::int32_t TJZRemoteServerEngine::SetCursorRange(TjzHandle cursor, bool direct_key,
                                                   std::int32_t start_fields, std::int32_t start_partial,
                                                   const void* start_key, bool start_inclusive,
                                                   std::int32_t end_fields, std::int32_t end_partial,
                                                   const void* end_key, bool end_inclusive) {
  return Operate<TJZProxyCursor>(cursor, kMsgSetCursorRange, [&](TJZProxyCursor& c, TjzRecordValues& r) {
    // A direct key is a bare index key of KeyLength() bytes; otherwise the caller passes a whole
    // record buffer, and both ends of the range are read at that same length.
    const std::int32_t key_length = direct_key ? c.KeyLength() : c.RecordLength();
    // Either end may be null and is then sent with length 0, without an error. With a record
    // length of 100, no direct key, a start key and no end key, the lengths sent are 100 and 0.
    const std::int32_t start_length = start_key != nullptr ? key_length : 0;
    const std::int32_t end_length = end_key != nullptr ? key_length : 0;
    r.Set("direct key", direct_key ? 1 : 0)
        .Set("start field count", start_fields)
        .Set("start partial length", start_partial)
        .Set("start key length", start_length)
        .Set("start inclusive", start_inclusive ? 1 : 0)
        .Set("end field count", end_fields)
        .Set("end partial length", end_partial)
        .Set("end key length", end_length)
        .Set("end inclusive", end_inclusive ? 1 : 0)
        .SetBytes("start key", start_key, static_cast<std::size_t>(start_length))
        .SetBytes("end key", end_key, static_cast<std::size_t>(end_length));
  });
}

std::int32_t TJZRemoteServerEngine::SetCursorTimeout(TjzHandle cursor, std::int32_t timeout) {
  const auto c = Find<TJZProxyCursor>(cursor);
  if (c == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(c->client_->request_lock_);
  // An unchanged value costs no request, because the proxy already holds it.
  if (c->Timeout() == timeout) return 0;
  c->timeout_.store(timeout);
  // The new time-out already governs this request, since it is passed here in place of the former
  // one.
  return Send(*c->client_, kMsgSetCursorTimeout, timeout,
              Req(kMsgSetCursorTimeout).Set("cursor id", c->ServerID()).Set("time-out", timeout));
}

std::int32_t TJZRemoteServerEngine::SetToBegin(TjzHandle cursor) {
  return CursorCall(cursor, kMsgSetToBegin);
}

std::int32_t TJZRemoteServerEngine::SetToBookmark(TjzHandle cursor, const void* bookmark) {
  return Operate<TJZProxyCursor>(cursor, kMsgSetToBookmark, [&](TJZProxyCursor& c, TjzRecordValues& r) {
    if (bookmark == nullptr) return kErrorInvalidParameter;
    // The size is taken from the cursor's current index, so a bookmark fetched under an index with
    // another key length does not fit after SwitchToIndex.
    const std::int32_t size = c.BookmarkSize();
    r.Set("bookmark size", size).SetBytes("bookmark", bookmark, static_cast<std::size_t>(size));
    return 0;
  });
}

// Sent on the destination's client, under its lock and with its time-out. The source cursor is
// named only by its server id, and its proxy is not changed.
std::int32_t TJZRemoteServerEngine::SetToCursor(TjzHandle destination, TjzHandle source) {
  const auto d = Find<TJZProxyCursor>(destination);
  const auto s = Find<TJZProxyCursor>(source);
  if (d == nullptr || s == nullptr) return kErrorInvalidHandle;
  std::lock_guard lock(d->client_->request_lock_);
  return Send(*d->client_, kMsgSetToCursor, d->Timeout(),
              Req(kMsgSetToCursor)
                  .Set("destination cursor id", d->ServerID())
                  .Set("source cursor id", s->ServerID()));
}

std::int32_t TJZRemoteServerEngine::SetToEnd(TjzHandle cursor) {
  return CursorCall(cursor, kMsgSetToEnd);
}

std::int32_t TJZRemoteServerEngine::SetToKey(TjzHandle cursor, std::uint8_t search_action, bool direct_key,
                                             std::int32_t field_count, std::int32_t partial_length,
                                             const void* key) {
  return Operate<TJZProxyCursor>(cursor, kMsgSetToKey, [&](TJZProxyCursor& c, TjzRecordValues& r) {
    if (key == nullptr) return kErrorInvalidParameter;
    // The number of bytes read from the key depends on its form: KeyLength() for a direct key, the
    // full RecordLength() for a record buffer. A partial length does not shorten what is read, so
    // the buffer must still have the full size.
    const std::int32_t key_length = direct_key ? c.KeyLength() : c.RecordLength();
    r.Set("search action", search_action)
        .Set("direct key", direct_key ? 1 : 0)
        .Set("field count", field_count)
        .Set("partial length", partial_length)
        .Set("key length", key_length)
        .SetBytes("key", key, static_cast<std::size_t>(key_length));
    return 0;
  });
}

// Both the name and the id are sent as given. For the proxy a non-empty name wins, and the id is
// looked up from it; only with an empty name is the id used and the name looked up.
std::int32_t TJZRemoteServerEngine::SwitchToIndex(TjzHandle cursor, std::string_view index_name,
                                                  std::int32_t index_id, bool position_on_record) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgSwitchToIndex,
      [&](TJZProxyCursor&, TjzRecordValues& r) {
        r.SetText("index name", index_name)
            .Set("index id", index_id)
            .Set("position on record", position_on_record ? 1 : 0);
      },
      // Only a switch the server made changes the proxy's index (and so its bookmark size).
      [&](TJZProxyCursor& c) {
        return Guarded([&] {
          if (!index_name.empty()) {
            c.index_id_ = c.dictionary_->FindIndex(ShortStr<31>(index_name).View());
            // The view points into a ShortStr temporary that ends with this statement, so the text
            // is copied into a string that the proxy owns.
            c.index_name_ = std::string(ShortStr<31>(index_name).View());
          } else {
            // The name is looked up before either field is set, so if the lookup throws, the proxy
            // keeps its old name and id together.
            c.index_name_ = c.dictionary_->GetIndexName(index_id);
            c.index_id_ = index_id;
          }
          return 0;
        });
      });
}

std::int32_t TJZRemoteServerEngine::SetCursorFilter(TjzHandle cursor, const void* block,
                                                    std::int32_t filter_timeout) {
  return FilterCommon(cursor, kMsgSetCursorFilter, block, filter_timeout);
}

// ---------------------------------------------------------------------------------------------
// Records

std::int32_t TJZRemoteServerEngine::FetchCommon(TjzHandle cursor, std::int32_t msg_id, std::uint8_t lock_type,
                                                void* buffer, bool always_sizes) {
  // Zero sizes are sent when the caller gives no buffer, unless always_sizes is set. With a record
  // length of 100 and a null buffer, FetchNextRecord and FetchPriorRecord send 0, while
  // FetchRecord still sends 100 and the bookmark size.
  const bool sizes = always_sizes || buffer != nullptr;
  return Operate<TJZProxyCursor>(
      cursor, msg_id,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        r.Set("record length", sizes ? c.RecordLength() : 0)
            .Set("bookmark size", sizes ? c.BookmarkSize() : 0)
            .Set("lock type", lock_type);
      },
      [&](TJZProxyCursor& c, TjzRecordValues& reply) {
        return CopyReply(reply["record"].bytes, buffer, c.RecordLength());
      });
}

std::int32_t TJZRemoteServerEngine::DeleteCursorRecord(TjzHandle cursor, void* buffer) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgDeleteCursorRecord,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        // A length of 0 tells the server that the caller has no buffer for the deleted record.
        r.Set("record length", buffer != nullptr ? c.RecordLength() : 0);
      },
      [&](TJZProxyCursor& c, TjzRecordValues& reply) {
        return CopyReply(reply["record"].bytes, buffer, c.RecordLength());
      });
}

// Shared by InsertCursorRecordBatch and RecordBatchRequest2061. The data must hold count times
// length bytes, and codes must have room for count results. The message id also picks the field
// names, since the insert calls its items records.
std::int32_t TJZRemoteServerEngine::BatchCommon(TjzHandle cursor, std::int32_t msg_id, std::int32_t count,
                                                std::int32_t length, const void* data, std::int32_t* codes) {
  return Operate<TJZProxyCursor>(
      cursor, msg_id,
      [&](TJZProxyCursor&, TjzRecordValues& r) {
        // Zero or negative sizes make no batch (and would divide by zero below).
        if (count <= 0 || length <= 0 || data == nullptr || codes == nullptr) return kErrorInvalidParameter;
        // Dividing the limit avoids count * length, which could overflow 32 bits. If the limit
        // were 1000 and the length 300, the quotient would be 3: three items (900 bytes) pass and
        // four (1200 bytes) are refused.
        if (kMaxBatchBytes / length < count) return kErrorRowFetchLimit;
        r.Set(msg_id == kMsgInsertCursorRecordBatch ? "record length" : "item length", length)
            .Set("count", count);
        r.SetBytes(msg_id == kMsgInsertCursorRecordBatch ? "records" : "items", data,
                   static_cast<std::size_t>(count) * static_cast<std::size_t>(length));
        return 0;
      },
      [&](TJZProxyCursor&, TjzRecordValues& reply) {
        const std::vector<std::int32_t>& got = reply["codes"].ints;
        // The copy below reads count entries, so a shorter list from the server would be read past
        // its end. Extra entries are ignored.
        if (got.size() < static_cast<std::size_t>(count)) return kErrorNotApplicable;
        std::copy_n(got.begin(), count, codes);
        // All the codes have been handed over before the first non-zero one becomes the result.
        // For codes 0, 5, 7 the call returns 5, and the caller can still see the 7.
        for (std::int32_t i = 0; i < count; ++i)
          if (codes[i] != 0) return codes[i];
        return 0;
      });
}

std::int32_t TJZRemoteServerEngine::RecordBatchRequest2061(TjzHandle cursor, std::int32_t count,
                                                           std::int32_t item_length, const void* items,
                                                           std::int32_t* codes) {
  return BatchCommon(cursor, kMsgRecordBatchRequest2061, count, item_length, items, codes);
}

std::int32_t TJZRemoteServerEngine::RecordRequest2055(TjzHandle cursor, const void* record, void* output) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgRecordRequest2055,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        r.Set("key length", c.KeyLength()).Set("no record", record == nullptr);
        TjzRecord& image = r["record"].bytes;
        // The image always has the full record length. Without a record it stays all zeros, and
        // the "no record" value tells the server that these zeros are not data.
        image.assign(static_cast<std::size_t>(c.RecordLength()), 0);
        // The test for an empty image keeps memcpy from being called with the null pointer an
        // empty vector may give.
        if (record != nullptr && !image.empty()) std::memcpy(image.data(), record, image.size());
      },
      [&](TJZProxyCursor& c, TjzRecordValues& reply) {
        return CopyReply(reply["output"].bytes, output, c.RecordLength());
      });
}

std::int32_t TJZRemoteServerEngine::FetchRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return FetchCommon(cursor, kMsgFetchRecord, lock_type, buffer, true);
}

std::int32_t TJZRemoteServerEngine::FetchRecordBatch(TjzHandle cursor, std::int32_t requested_count,
                                                     std::int32_t record_length, std::int32_t& returned_count,
                                                     void* buffer, std::int32_t& error) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgFetchRecordBatch,
      [&](TJZProxyCursor&, TjzRecordValues& r) {
        // Cleared before the checks, so a refused or failed call reports no records. The error
        // argument, in contrast, is written only when a reply is handled.
        returned_count = 0;
        // The record length must be positive because the reply handler divides by it. A null
        // buffer is allowed only when no records are requested.
        if (requested_count < 0 || record_length <= 0 || (buffer == nullptr && requested_count > 0))
          return kErrorInvalidParameter;
        r.Set("record length", record_length).Set("requested count", requested_count);
        return 0;
      },
      [&](TJZProxyCursor&, TjzRecordValues& reply) {
        // The count is the peer's: never more records than were asked for, or than the reply holds.
        const TjzRecord& records = reply["records"].bytes;
        // Division drops an incomplete record at the end. With 250 bytes and a record length of
        // 100, two records are held; if 5 were requested and the server claims 4, the caller gets
        // 2.
        const std::int64_t held = static_cast<std::int64_t>(records.size()) / record_length;
        const std::int64_t n =
            std::clamp<std::int64_t>(reply["count"].num, 0, std::min<std::int64_t>(held, requested_count));
        // As n is at most the number of whole records held, the copy stays inside the reply, and
        // as n is at most the requested count, it stays inside a buffer sized for the request. The
        // test also skips the copy when the buffer may be null.
        if (n > 0) std::memcpy(buffer, records.data(), static_cast<std::size_t>(n * record_length));
        returned_count = static_cast<std::int32_t>(n);
        error = reply["error"].I();
      });
}

std::int32_t TJZRemoteServerEngine::FetchRecordForKey(TjzHandle cursor, bool direct_key,
                                                      std::int32_t field_count, std::int32_t partial_length,
                                                      const void* key, void* buffer, bool) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgFetchRecordForKey,
      [&](TJZProxyCursor& c, TjzRecordValues& r) {
        if (key == nullptr) return kErrorInvalidParameter;
        // The key is read at its own length, while the buffer for the result is always taken as a
        // full record, even when the key is a short direct key.
        const std::int32_t key_length = direct_key ? c.KeyLength() : c.RecordLength();
        r.Set("direct key", direct_key ? 1 : 0)
            .Set("field count", field_count)
            .Set("partial length", partial_length)
            .Set("record length", c.RecordLength())
            .Set("key length", key_length)
            .Set("bookmark size", c.BookmarkSize())
            .SetBytes("key", key, static_cast<std::size_t>(key_length));
        return 0;
      },
      [&](TJZProxyCursor& c, TjzRecordValues& reply) {
        return CopyReply(reply["record"].bytes, buffer, c.RecordLength());
      });
}

std::int32_t TJZRemoteServerEngine::FetchNextRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return FetchCommon(cursor, kMsgFetchNextRecord, lock_type, buffer, false);
}

std::int32_t TJZRemoteServerEngine::FetchPriorRecord(TjzHandle cursor, std::uint8_t lock_type, void* buffer) {
  return FetchCommon(cursor, kMsgFetchPriorRecord, lock_type, buffer, false);
}

std::int32_t TJZRemoteServerEngine::InsertCursorRecord(TjzHandle cursor, std::uint8_t lock_type,
                                                       const void* record) {
  return Operate<TJZProxyCursor>(cursor, kMsgInsertCursorRecord, [&](TJZProxyCursor& c, TjzRecordValues& r) {
    if (record == nullptr) return kErrorInvalidParameter;
    r.Set("record length", c.RecordLength())
        .Set("bookmark size", c.BookmarkSize())
        .Set("lock type", lock_type)
        .SetBytes("record", record, static_cast<std::size_t>(c.RecordLength()));
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::InsertCursorRecordBatch(TjzHandle cursor, std::int32_t count,
                                                            std::int32_t record_length, const void* records,
                                                            std::int32_t* codes) {
  return BatchCommon(cursor, kMsgInsertCursorRecordBatch, count, record_length, records, codes);
}

// The result is written only from a reply, so when the call fails before one arrives, the caller's
// variable keeps its former value.
std::int32_t TJZRemoteServerEngine::IsRecordLocked(TjzHandle cursor, std::uint8_t lock_type, bool& locked) {
  return Operate<TJZProxyCursor>(
      cursor, kMsgIsRecordLocked, [&](TJZProxyCursor&, TjzRecordValues& r) { r.Set("lock type", lock_type); },
      [&](TJZProxyCursor&, TjzRecordValues& reply) { locked = reply["locked"].B(); });
}

std::int32_t TJZRemoteServerEngine::ModifyCursorRecord(TjzHandle cursor, const void* record,
                                                       bool release_lock) {
  return Operate<TJZProxyCursor>(cursor, kMsgModifyCursorRecord, [&](TJZProxyCursor& c, TjzRecordValues& r) {
    if (record == nullptr) return kErrorInvalidParameter;
    // The whole record image is sent, not only the changed fields, so the caller must pass a
    // complete record of RecordLength() bytes.
    r.Set("record length", c.RecordLength())
        .Set("bookmark size", c.BookmarkSize())
        .Set("release lock", release_lock ? 1 : 0)
        .SetBytes("record", record, static_cast<std::size_t>(c.RecordLength()));
    return 0;
  });
}

std::int32_t TJZRemoteServerEngine::ReleaseRecordLock(TjzHandle cursor, bool all_locks) {
  return Operate<TJZProxyCursor>(cursor, kMsgReleaseRecordLock, [&](TJZProxyCursor&, TjzRecordValues& r) {
    r.Set("all locks", all_locks ? 1 : 0);
  });
}
