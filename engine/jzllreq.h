#pragma once
// The request object: one message that a caller hands to a transport's worker thread, and the
// reply that the worker fills in for it, with the single hand-over of ownership between the two.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/jzllexcp.h"
#include "engine/jzdtmsgq.h"
#include "engine/jzllbase.h"
#include "platform/wintypes.h"

// How a request is answered.
using TjzReplyMode = std::uint8_t;
constexpr TjzReplyMode kReplyModeRequest = 0;      // "Req": the caller waits for the reply
constexpr TjzReplyMode kReplyModePost = 1;         // "Post": no reply; nobody waits
constexpr TjzReplyMode kReplyModePostAndWait = 2;  // "Post&Wait": no reply; the caller waits until sent

// "Req", "Post" or "Post&Wait"; "" for another value.
const char* ReplyModeName(TjzReplyMode mode);

// What the caller learns from its wait. When the reply completed (Aborted() false), ReplyData
// points into the request and lives as long as it; after an abort it points at this result's own
// copy of what had arrived.
class TjzReplyResult {
 public:
  // The caller gave up: the request now belongs to the transport and must not be touched.
  bool Aborted() const { return aborted_; }
  std::int32_t ReplyMsgID() const { return reply_msg_id_; }
  std::int32_t ErrorCode() const { return error_code_; }
  // nullptr when there is no reply data.
  const void* ReplyData() const {
    if (!aborted_) return data_;
    return copy_.empty() ? nullptr : copy_.data();
  }
  // -1 when no reply part had arrived; otherwise the reply's announced total length.
  std::int32_t ReplyDataLen() const { return reply_data_len_; }

 private:
  friend class TjzRequest;

  bool aborted_ = false;
  std::int32_t reply_msg_id_ = -1;
  std::int32_t error_code_ = 0;
  std::int32_t reply_data_len_ = -1;
  const void* data_ = nullptr;      // the request's reply buffer (completed replies)
  std::vector<std::uint8_t> copy_;  // the bytes that had arrived (aborted waits)
};

// Where the bytes of a reply part come from: read where they lie, or written by a routine of the
// receiver's (a caller's read unscrambles a part from its receive buffer straight into the reply).
class TjzReplyPartSource {
 public:
  using Write = void (*)(const void* context, void* to, std::int32_t n);
  // data may be nullptr only for a part of no bytes.
  explicit TjzReplyPartSource(const void* data) : data_(data) {}
  // write(context, to, n) writes the part's first n bytes to `to`.
  TjzReplyPartSource(const void* context, Write write) : data_(context), write_(write) {}
  bool Empty() const { return data_ == nullptr && write_ == nullptr; }
  // Writes the part's first n bytes to `to`. REQUIRES: !Empty() unless n is 0.
  void WriteTo(void* to, std::int32_t n) const;

 private:
  const void* data_;
  Write write_ = nullptr;
};

// One request and its reply.
//
// Ownership, the one rule both threads follow: the request has exactly one owner at any time.
// The caller creates it and owns it. Once queued, the worker thread may fill in the reply, but
// whoever ends the wait decides who frees it, under the request's own lock:
// - the worker, when the reply is complete (or the request is done), calls Signal(): if the caller
//   is still waiting (or has not yet looked), the request is marked completed and signalled, and
//   stays the caller's, who frees it after its wait; if the caller had given up, Signal() returns
//   false and the request is the worker's to free, once it no longer holds its padlock;
// - the caller, when its wait times out or fails, takes the lock: a reply that completed meanwhile
//   is an ordinary completion; otherwise it takes a copy of what it needs (TjzReplyResult), marks
//   the request Aborted and never touches it again.
// So a late reply is never written into freed memory, and a half-filled reply is never read as
// a success.
//
// Reply lengths come from a peer and are checked before anything is allocated: a total outside
// 0 ... kMaxMessageDataLen or a negative part is refused, a further part needs a first part, and
// a second first part replaces the first (freeing its buffer). Bytes past the total are dropped.
//
// Thread: construction and WaitForReply on the caller's thread; the sending counters, StartReply,
// AppendReplyPart, Signal and Fail on the worker thread; the getters of the reply after the wait
// on the owner's thread. Destruction waits for a thread that still holds the padlock or the lock.
// Instances come from the pools.
class TjzRequest : public TjzObject {
 public:
  // data_len bytes of data are copied (data may be nullptr when data_len is 0 or less; a null
  // data with a positive length sends zeros). Raises EOutOfMemory.
  TjzRequest(TjzClientID client_id, std::int32_t msg_id, const void* data, std::int32_t data_len,
             std::int32_t timeout, TjzReplyMode reply_mode);
  // Takes the padlock and the lock (so that a thread still inside either is waited for),
  // releases them, then frees the data, the reply and the event.
  ~TjzRequest() override;

  // The first part of the reply: part_len bytes of a reply of total_len bytes. False, changing
  // nothing, for a total outside 0 ... kMaxMessageDataLen, a negative part, or no data for a
  // positive part (a protocol error). A reply buffer from an earlier first part is freed.
  // Raises EOutOfMemory (the request keeps no reply then).
  virtual bool StartReply(std::int32_t reply_msg_id, std::int32_t error_code, const TjzReplyPartSource& part,
                          std::int32_t total_len, std::int32_t part_len);
  bool StartReply(std::int32_t reply_msg_id, std::int32_t error_code, const void* data,
                  std::int32_t total_len, std::int32_t part_len) {
    return StartReply(reply_msg_id, error_code, TjzReplyPartSource(data), total_len, part_len);
  }
  // A further part: copies min(len, the bytes still missing). False, changing nothing, when no
  // first part has arrived, len is negative, or the source is empty for a positive len.
  virtual bool AppendReplyPart(const TjzReplyPartSource& part, std::int32_t len);
  bool AppendReplyPart(const void* data, std::int32_t len) {
    return AppendReplyPart(TjzReplyPartSource(data), len);
  }
  // The worker's end of the hand-over (see the class comment). True: the request is completed and
  // signalled (on the caller's own thread only marked: its wait then ends at once) and stays with
  // its caller. False: the caller had given up; the worker must free the
  // request (after releasing its padlock). Call it once, and touch the request no more after true.
  [[nodiscard]] virtual bool Signal();
  // Ends the request with an error of its own: ReplyMsgID := MsgID, ErrorCode := error_code, no
  // reply data, then Signal(). The end of its link completes it as an empty reply (ReplyDataLen
  // 0); any other failure (a send that failed) leaves it without one (ReplyDataLen -1).
  [[nodiscard]] bool Fail(std::int32_t error_code, bool link_lost);
  // The caller's wait, at most timeout ms (0: without limit). A time-out (288) or a failed wait
  // (289) is not raised: it ends the wait and, unless the reply completed meanwhile, hands the
  // request to the worker (see the class comment; ErrorCode then carries the code). Never raises.
  virtual TjzReplyResult WaitForReply(DWORD timeout);
  // The caller's own wait took the event's signal (see TjzThreadedTransport::ReadWhileWaiting):
  // WaitForReply then finds the request complete without waiting. The caller's thread only.
  void SetSignalTaken() { signal_taken_ = true; }
  HANDLE EventHandle() const { return event_.Handle(); }

  // The padlock, held by the worker while it sends the request.
  void Lock() { padlock_.Lock(); }
  void Unlock() { padlock_.Unlock(); }
  TjzPadlock& Padlock() { return padlock_; }

  TjzClientID ClientID() const { return client_id_; }
  std::int32_t MsgID() const { return msg_id_; }
  std::int32_t Timeout() const { return timeout_; }
  TjzReplyMode ReplyMode() const { return reply_mode_; }
  const void* Data() const { return data_; }
  std::int32_t DataLen() const { return data_len_; }

  // The 32-bit id of the message header, unique among the transport's live requests (see
  // TjzRequestIds); 0 until the transport gives one.
  std::uint32_t RequestID() const { return request_id_; }
  void SetRequestID(std::uint32_t id) { request_id_ = id; }

  // Sending (worker thread): bytes not yet sent and the offset of the next part.
  std::int32_t BytesToGo() const { return bytes_to_go_; }
  std::int32_t BytesSent() const { return bytes_sent_; }
  // Counts n bytes as sent; n is cut to 0 ... BytesToGo().
  void CountSent(std::int32_t n);

  // True once the caller has given up; never false again. Any thread.
  bool Aborted() const { return aborted_.load(std::memory_order_acquire); }
  // True once Signal() has completed the request for its caller. Any thread.
  bool Completed() const { return completed_.load(std::memory_order_acquire); }

  // The reply (owner's thread, once no other thread touches the request).
  std::int32_t ReplyMsgID() const { return reply_msg_id_; }
  std::int32_t ErrorCode() const { return error_code_; }
  const void* ReplyData() const { return reply_data_; }
  // -1 until the first reply part arrives.
  std::int32_t ReplyDataLen() const { return reply_data_len_; }
  std::int32_t ReplyBytesReceived() const { return reply_bytes_received_; }

 private:
  void FreeReplyLocked();
  void FillResultLocked(TjzReplyResult& result) const;

  const TjzClientID client_id_;
  const std::int32_t msg_id_;
  const std::int32_t timeout_;
  const TjzReplyMode reply_mode_;
  void* data_ = nullptr;  // pooled copy of data_len_ bytes; nullptr when data_len_ is 0
  const std::int32_t data_len_;
  std::uint32_t request_id_ = 0;
  std::int32_t bytes_to_go_;     // worker only
  std::int32_t bytes_sent_ = 0;  // worker only

  // Lock order: the padlock before the lock. The reply fields and the flags change only under
  // lock_; once the hand-over is made (completed_ or aborted_ set) only the owner touches them.
  mutable std::mutex lock_;
  std::atomic<bool> aborted_{false};
  std::atomic<bool> completed_{false};
  std::int32_t reply_msg_id_ = -1;
  std::int32_t error_code_ = 0;
  void* reply_data_ = nullptr;  // pooled block of reply_data_len_ bytes
  std::int32_t reply_data_len_ = -1;
  std::int32_t reply_bytes_received_ = 0;

  TjzPadlock padlock_;
  // Signalled by Signal() when the request completes on a thread other than the caller's: the
  // caller's own thread, completing it, has nobody to wake and takes the signal as taken.
  TjzEvent event_;
  const DWORD caller_thread_;
  bool signal_taken_ = false;  // the caller's thread only
};

// Issues the 32-bit request ids of one transport: a counter that skips 0 and every id that is
// still in use (a request still pending, perhaps long after its caller gave up).
// Thread: the caller serialises Next (the transport calls it under its pending list's write side).
class TjzRequestIds {
 public:
  TjzRequestIds() = default;
  // The first id issued is the one after `last` (0 starts at 1).
  explicit TjzRequestIds(std::uint32_t last) : last_(last) {}

  // The next id after the last one issued for which in_use(id) is false, never 0; 0 only when
  // every id is in use.
  template <typename InUse>
  std::uint32_t Next(InUse&& in_use) {
    std::uint32_t id = last_;
    for (std::uint64_t tries = 0; tries < 0xFFFFFFFFull; ++tries) {
      ++id;
      if (id == 0) ++id;
      if (!in_use(id)) {
        last_ = id;
        return id;
      }
    }
    return 0;
  }

 private:
  std::uint32_t last_ = 0;
};
