#pragma once
// The data message queue: received messages assembled from their parts and held until their
// consumer takes them, with batch replies unpacked into their sub-messages on the way out.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/jzllexcp.h"
#include "engine/jzllbase.h"
#include "platform/wintypes.h"

class TMemoryStream;

// The id under which a protocol and its transport know a link (32 bits on the wire).
using TjzClientID = std::uint32_t;

// The largest total data length of one message that is accepted from a peer: 16 MiB. A header
// announcing more (or less than 0) is refused before anything is allocated.
constexpr std::int32_t kMaxMessageDataLen = 16 * 1024 * 1024;
// The most data that the partial messages of one client id may announce together: one message of
// the largest size. Each link has this budget of its own, so no peer can spend another's.
constexpr std::int64_t kMaxPartialDataPerClient = kMaxMessageDataLen;
// The most partial messages that one client id may have at once. A client sends one multi-part
// message at a time on a link; a few more leave room for threads that share it.
constexpr int kMaxPartialsPerClient = 8;

// The bytes that the partial messages of several queues hold (their buffers as they have grown so
// far, not what the messages announce), against one limit: the queues of a server's listening
// transports share one, so that all links together cannot make the server hold more than it
// allows. Thread: any.
class TjzPartialBytesBudget {
 public:
  explicit TjzPartialBytesBudget(std::int64_t limit) : limit_(limit) {}
  // False, and nothing taken, when the held bytes would pass the limit.
  bool Take(std::int64_t bytes);
  void Give(std::int64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::int64_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::int64_t Limit() const { return limit_; }

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> held_{0};
};

// The length of a reply that never came (after a time-out), as a reply callback hands it on.
constexpr std::int32_t kNoReplyLen = -1;

// A reply that carries several replies, one after the other.
constexpr std::int32_t kBatchMessageID = 255;
// Batch layout, little-endian, sub-messages back to back until the batch's data is used up:
//   offset 0: message id, u32
//   offset 4: size of the sub-message in bytes, this 12-byte head included, u32
//   offset 8: error code, u16 (unsigned)
//   offset 10: stream flag, u8: 0 the data is a block, anything else it goes into a memory stream
//   offset 11: not read
//   offset 12: size - 12 bytes of data
constexpr int kBatchHeadSize = 12;
// What a message's Data is.
enum class TjzMessageData : std::uint8_t {
  None,    // no data: Data is nullptr
  Block,   // a pooled block of DataLen bytes
  Stream,  // a TMemoryStream holding DataLen bytes, positioned at its end
};

// One received message. Records come from the pools (NewQueuedMessage) and go back through
// DisposeQueuedMessage, which frees the data as its DataKind says.
struct QueuedMessage {
  std::int32_t MsgID;
  TjzClientID ClientID;
  std::uint32_t RequestID;  // the request id of the message header; 0 for a batch's sub-message
  DWORD StartTime;          // tick count when the message was added
  DWORD Deadline;           // StartTime + the time-out given when it was added (wrapping)
  std::int32_t ErrorCode;
  void* Data;  // as DataKind says; read it through Block() or Stream()
  std::int32_t DataLen;
  TjzMessageData DataKind;

  // The data when it is a block, else nullptr.
  const std::uint8_t* Block() const {
    return DataKind == TjzMessageData::Block ? static_cast<const std::uint8_t*>(Data) : nullptr;
  }
  // The data when it is a stream, else nullptr.
  TMemoryStream* Stream() const {
    return DataKind == TjzMessageData::Stream ? static_cast<TMemoryStream*>(Data) : nullptr;
  }
};

// A zero-filled record (no data) from the pools. Raises EOutOfMemory.
QueuedMessage* NewQueuedMessage();
// Frees the data as its DataKind says, then the record; nullptr is ignored.
void DisposeQueuedMessage(QueuedMessage* message);

struct QueuedMessageDeleter {
  void operator()(QueuedMessage* message) const { DisposeQueuedMessage(message); }
};
// A record handed to its consumer, with its data.
using QueuedMessagePtr = std::unique_ptr<QueuedMessage, QueuedMessageDeleter>;

// A message of len data bytes received whole in one part, made as a queue's AddMessage makes a
// complete one, but in no queue: for a receiver whose queue holds no partial message that the
// part would replace (TjzDataMessageQueue::AnyPartials). nullptr for a length outside 0 ...
// kMaxMessageDataLen or data missing. Raises EOutOfMemory (nothing is kept then).
// REQUIRES: data holds len bytes (may be nullptr when len is 0).
QueuedMessagePtr NewWholeMessage(std::int32_t msg_id, TjzClientID client_id, std::uint32_t request_id,
                                 std::int32_t timeout, std::int32_t error_code, const void* data,
                                 std::int32_t len);

class TjzDataMessageQueue;

// A message in a queue's complete or partial list. Owned by the queue.
struct QueuedMessageNode {
  QueuedMessage* Message;
  QueuedMessageNode* Next;
  std::int32_t BytesReceived;   // bytes of Data filled so far
  std::int32_t Capacity;        // bytes of Data allocated: it grows with the parts (partial list)
  QueuedMessageNode* Previous;  // complete list only
  TjzDataMessageQueue* Queue;   // the queue holding the node
  bool Complete;                // in the complete list (else the partial list)
};

// The outcome of adding a message part.
enum class TjzPartStatus : std::uint8_t {
  Partial,     // kept; more parts are awaited
  Complete,    // the message is complete and queued
  NoMatch,     // a further part that no partial message awaits: dropped
  Refused,     // lengths out of bounds: nothing was kept or allocated (a protocol error)
  OverBudget,  // the part would take the budget's bytes past its limit: the part was not kept
               // (a first part: nothing of its message is kept)
};

// The shape of a batch's data, as the queue will unpack it.
struct TjzBatchLayout {
  int sub_messages = 0;      // well-formed sub-messages, up to the first fault or the error stop
  bool well_formed = false;  // no fault met: the walk used up the data or ended at the error stop
};
// Walks a batch's data by the layout above without reading past data_len bytes. The walk ends
// right after the first sub-message when that one carries a non-zero error (an error in a later
// sub-message does not stop it), and at the first fault: a head cut short, a size below 12, or a
// size that runs past the data.
// REQUIRES: data holds data_len bytes (data may be nullptr when data_len is 0 or less).
TjzBatchLayout CheckBatchLayout(const void* data, std::int32_t data_len);

// Received messages: a complete list (oldest first) that the consumer empties, and the partial
// messages that wait for their further parts, found by (client id, request id, message id) in
// constant time.
//
// Parts: AddMessage takes a message's first part, AppendMessagePart each further part. Bytes
// beyond a message's announced total are dropped. A partial message's buffer holds what has
// arrived and grows with the parts (doubling, up to the announced total), never zero-filled:
// what a peer announces costs nothing until it sends it. With a budget (SetBudget) the bytes the
// buffers hold are taken from it, and a part that it cannot cover is refused (OverBudget). Lengths are
// checked before anything is allocated: a total outside 0 ... kMaxMessageDataLen, a negative part, more
// partial data of one client id than kMaxPartialDataPerClient, or more than kMaxPartialsPerClient partial
// messages of one client id is refused. A first part for the three ids of a message that is still partial
// replaces that message (the old one is freed). The partial messages of a client id go with
// ClearPartialsOf, when its link goes or changes its id.
//
// Batches: a complete message with id kBatchMessageID is unpacked by GetNextMessage, when it
// reaches the head, into its sub-messages, which take its place in batch order, ahead of
// everything queued after it. Each takes ClientID, StartTime and Deadline from the batch,
// RequestID 0, its id and unsigned 16-bit error from its head, and its data as a block (stream
// flag 0) or a memory stream. When the first sub-message carries a non-zero error, nothing after
// it is unpacked (later sub-messages are unpacked whatever their error). A malformed batch (see
// CheckBatchLayout) yields the sub-messages before its first fault; one that yields none at all
// (empty, or faulty from its first head) becomes one message with id kBatchMessageID, error
// kErrorTransport and no data, so the consumer of the reply always finds a message and an error.
//
// Thread: the queue takes no lock. A queue shared between threads is guarded by its portal's
// write side (BeginWrite/EndWrite) around every call.
class TjzDataMessageQueue : public TjzObject {
 public:
  TjzDataMessageQueue();
  // Frees every message, complete and partial, with its data.
  ~TjzDataMessageQueue() override;

  // The first part of a message, part_len bytes of data of a message of total_len bytes.
  // Complete at once when part_len reaches total_len (0 included); node then receives the queued
  // node, else nullptr. Raises EOutOfMemory (nothing is kept then).
  // kNoReplyLen for both lengths is the reply that never came (a time-out handed on by a reply
  // callback): a complete message without data whose DataLen stays kNoReplyLen. No peer can give
  // it: a received part is never shorter than 0 bytes.
  // REQUIRES: data holds part_len bytes (may be nullptr when part_len is 0 or less).
  TjzPartStatus AddMessage(std::int32_t msg_id, TjzClientID client_id, std::uint32_t request_id,
                           std::int32_t timeout, std::int32_t error_code, const void* data,
                           std::int32_t part_len, std::int32_t total_len, QueuedMessageNode** node = nullptr);
  // A further part of the newest partial message with these three ids. node as for AddMessage.
  TjzPartStatus AppendMessagePart(std::int32_t msg_id, TjzClientID client_id, std::uint32_t request_id,
                                  const void* data, std::int32_t len, QueuedMessageNode** node = nullptr);

  // Takes the first complete message off the queue (unpacking a batch first); nullptr when none.
  // The caller owns the record and its data. Raises EOutOfMemory while unpacking a batch (the
  // batch then stays queued).
  QueuedMessagePtr GetNextMessage();
  // Frees the first complete message, if any.
  void DiscardFirst();
  // Takes a complete message off the list. With dispose the message is freed and the result is
  // nullptr; otherwise the caller receives the record. A node that is not in this queue's complete
  // list changes nothing (nullptr).
  QueuedMessagePtr Remove(QueuedMessageNode* node, bool dispose);
  // Frees every partial message.
  void ClearPartials();
  // Frees the partial messages of one client id.
  void ClearPartialsOf(TjzClientID client_id);

  bool IsEmpty() const { return count_ == 0; }
  // Complete messages.
  int Count() const { return count_; }
  // Whether any partial message is kept, read without the portal: a receiver that alone adds the
  // partial messages of its client id (one reader a link) sees its own, so that false tells it
  // that none of its id waits. Thread: any.
  bool AnyPartials() const { return partials_kept_.load(std::memory_order_acquire) != 0; }
  // The budget that the partial messages' buffers are taken from from now on (nullptr: none).
  // REQUIRES: no partial message is kept.
  void SetBudget(std::shared_ptr<TjzPartialBytesBudget> budget) { budget_ = std::move(budget); }

  void BeginWrite() { portal_->BeginWrite(); }
  void EndWrite() { portal_->EndWrite(); }
  TjzReadWritePortal& Portal() const { return *portal_; }

 private:
  // What the partial messages hold, for tests (engine/jzdtmsgq_testing.h).
  friend struct TjzDataMessageQueueTesting;

  struct PartialKey {
    TjzClientID ClientID;
    std::uint32_t RequestID;
    std::int32_t MsgID;
    bool operator==(const PartialKey&) const = default;
  };
  struct PartialKeyHash {
    std::size_t operator()(const PartialKey& key) const;
  };
  // The partial messages of one client id and the totals they announce.
  struct ClientPartials {
    std::vector<QueuedMessageNode*> Nodes;  // at most kMaxPartialsPerClient
    std::int64_t DataLen = 0;
  };

  static PartialKey KeyOf(const QueuedMessage& message);
  void AppendComplete(QueuedMessageNode* node);
  void Unlink(QueuedMessageNode* node);
  // Takes a partial message out of the index and its client's account (the node is not freed).
  void UnlinkPartial(QueuedMessageNode* node);
  void ExpandBatchMessage();
  // Grows a partial message's buffer to hold `needed` bytes; false when the budget cannot cover it.
  // Raises EOutOfMemory (the buffer then stays as it was).
  bool Reserve(QueuedMessageNode* node, std::int32_t needed);
  // Frees a partial message that is out of the index, and gives its bytes back.
  void DisposePartial(QueuedMessageNode* node);
  // After every change of partials_.
  void CountPartials() { partials_kept_.store(partials_.size(), std::memory_order_release); }

  int count_ = 0;
  std::int64_t partial_data_len_ = 0;    // the DataLen of every partial message together
  std::int64_t partial_bytes_held_ = 0;  // the Capacity of every partial message together
  std::shared_ptr<TjzPartialBytesBudget> budget_;
  TjzReadWritePortal* portal_;         // owned
  QueuedMessageNode* head_ = nullptr;  // complete list, oldest first
  QueuedMessageNode* tail_ = nullptr;
  std::unordered_map<PartialKey, QueuedMessageNode*, PartialKeyHash> partials_;
  std::unordered_map<TjzClientID, ClientPartials> partial_clients_;
  std::atomic<std::size_t> partials_kept_{0};  // partials_.size(), for AnyPartials
};
