/*
 * Keeps the complete messages of a queue in a doubly linked list, oldest first, and those still
 * arriving in parts in a map keyed by client, request and message id. AddMessage files a new
 * message in one or the other; AppendMessagePart fills a partial one and moves its node to the
 * tail of the list when the last byte is in. GetNextMessage hands messages out from the head and
 * replaces a batch there by its sub-messages first. Partial messages are counted twice, by
 * declared total per client and by bytes allocated against an optional shared budget, and both
 * counts must be undone when one leaves. The methods take no lock on portal_ themselves.
 */
#include "engine/jzdtmsgq.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "classlib/streams.h"
#include "platform/bytes.h"
#include "platform/tick.h"

namespace {

// One sub-message of a batch, as the walk found it.
struct SubMessage {
  std::int32_t offset;  // of its head in the batch's data
  std::int32_t size;    // head included
};

// Walks a batch by its layout, calling visit(sub-message) for each well-formed one; returns
// whether the walk ended without a fault.
template <typename Visit>
bool WalkBatch(const std::uint8_t* data, std::int32_t data_len, Visit&& visit) {
  // 64 bits wide, so that adding a 32-bit size near the end of the data cannot overflow.
  std::int64_t offset = 0;
  bool first = true;
  while (offset < data_len) {
    const std::int64_t left = data_len - offset;
    if (left < kBatchHeadSize) return false;
    const std::uint8_t* head = data + offset;
    const std::uint32_t size = jzbytes::GetU32(head + 4);
    // The lower bound also guarantees progress, since a size of 0 would keep the walk on the same
    // head for ever. The size is compared unsigned, so one with its top bit set counts as too
    // large, not as negative.
    if (size < static_cast<std::uint32_t>(kBatchHeadSize) || size > static_cast<std::uint64_t>(left))
      return false;
    visit(SubMessage{static_cast<std::int32_t>(offset), static_cast<std::int32_t>(size)});
    // A first sub-message with a non-zero error code ends the batch: the bytes after it are
    // neither read nor checked, and the walk still counts as well formed.
    if (first && jzbytes::GetU16(head + 8) != 0) return true;
    first = false;
    offset += size;
  }
  return true;
}

// The node remembers its queue, which lets Remove turn away a node that belongs to another one.
QueuedMessageNode* NewNode(TjzDataMessageQueue* queue) {
  void* block = nullptr;
  PoolGetZeroMem(block, sizeof(QueuedMessageNode));
  auto* node = new (block) QueuedMessageNode{};
  node->Queue = queue;
  return node;
}

void FreeNode(QueuedMessageNode* node) {
  PoolFreeMem(node, sizeof(QueuedMessageNode));
}

void DisposeNode(QueuedMessageNode* node) {
  DisposeQueuedMessage(node->Message);
  FreeNode(node);
}

// A new message's ids, times and length, the same whether it came whole or starts a partial one.
void StampMessage(QueuedMessage* message, std::int32_t msg_id, TjzClientID client_id,
                  std::uint32_t request_id, std::int32_t timeout, std::int32_t error_code, std::int32_t len) {
  message->MsgID = msg_id;
  message->ClientID = client_id;
  message->RequestID = request_id;
  message->ErrorCode = error_code;
  message->StartTime = GetTickCount();
  // Unsigned arithmetic that wraps with the tick count: a start of 0xFFFFFF00 and a timeout of
  // 0x200 give a deadline of 0x100. A deadline can thus be numerically below its start.
  message->Deadline = message->StartTime + static_cast<DWORD>(timeout);
  // For a partial message this is the declared total, not what has arrived; the node's
  // BytesReceived and Capacity tell that.
  message->DataLen = len;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

bool TjzPartialBytesBudget::Take(std::int64_t bytes) {
  // Relaxed order is enough because the counter guards no other data. When another thread changes
  // it first, the exchange reloads held and the limit is tested again, so concurrent takers cannot
  // pass the limit together. A refused request takes nothing.
  std::int64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held + bytes > limit_) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

QueuedMessage* NewQueuedMessage() {
  void* block = nullptr;
  PoolGetZeroMem(block, sizeof(QueuedMessage));
  return new (block) QueuedMessage{};
}

// Frees a block by DataLen, so DataLen must equal the allocated size. A partial message breaks
// that rule and has to go through DisposePartial instead.
void DisposeQueuedMessage(QueuedMessage* message) {
  if (message == nullptr) return;
  switch (message->DataKind) {
    case TjzMessageData::Block:
      if (message->DataLen > 0) PoolFreeMem(message->Data, message->DataLen);
      break;
    case TjzMessageData::Stream:
      Free(static_cast<TMemoryStream*>(message->Data));
      break;
    case TjzMessageData::None:
      break;
  }
  PoolFreeMem(message, sizeof(QueuedMessage));
}

QueuedMessagePtr NewWholeMessage(std::int32_t msg_id, TjzClientID client_id, std::uint32_t request_id,
                                 std::int32_t timeout, std::int32_t error_code, const void* data,
                                 std::int32_t len) {
  // Bad arguments give a null pointer rather than an exception; a length of 0 is valid and makes a
  // message without data.
  if (len < 0 || len > kMaxMessageDataLen || (len > 0 && data == nullptr)) return nullptr;
  QueuedMessagePtr message(NewQueuedMessage());
  if (len > 0) {
    // Written whole at once: no zero-fill.
    PoolGetMem(message->Data, len);
    // Set only once the buffer exists, so that disposing of the message after a failed allocation
    // does not try to free a block.
    message->DataKind = TjzMessageData::Block;
    std::memcpy(message->Data, data, static_cast<std::size_t>(len));
  }
  StampMessage(message.get(), msg_id, client_id, request_id, timeout, error_code, len);
  return message;
}

TjzBatchLayout CheckBatchLayout(const void* data, std::int32_t data_len) {
  TjzBatchLayout layout;
  // The same walk as in ExpandBatchMessage, so the count is what expansion would queue. On a
  // malformed batch it covers the sub-messages before the fault.
  layout.well_formed = WalkBatch(static_cast<const std::uint8_t*>(data), data_len,
                                 [&layout](const SubMessage&) { ++layout.sub_messages; });
  return layout;
}

// ---------------------------------------------------------------------------------------------
// TjzDataMessageQueue

TjzDataMessageQueue::TjzDataMessageQueue() : portal_(new TjzReadWritePortal()) {}

// Complete messages are dropped with DiscardFirst, which does not expand batches. Clearing the
// partial ones also returns their bytes to the shared budget, which other queues may still be
// drawing on.
TjzDataMessageQueue::~TjzDataMessageQueue() {
  while (count_ > 0) DiscardFirst();
  ClearPartials();
  delete portal_;
}

void TjzDataMessageQueue::AppendComplete(QueuedMessageNode* node) {
  node->Complete = true;
  node->Next = nullptr;
  node->Previous = tail_;
  if (tail_ != nullptr) {
    tail_->Next = node;
  } else {
    head_ = node;
  }
  tail_ = node;
  ++count_;
}

// Takes a node out of the complete list without freeing it. The node must be in that list: a
// partial one has no neighbours, and unlinking it would empty head_ and tail_.
void TjzDataMessageQueue::Unlink(QueuedMessageNode* node) {
  if (node->Previous != nullptr) {
    node->Previous->Next = node->Next;
  } else {
    head_ = node->Next;
  }
  if (node->Next != nullptr) {
    node->Next->Previous = node->Previous;
  } else {
    tail_ = node->Previous;
  }
  node->Next = nullptr;
  node->Previous = nullptr;
  node->Complete = false;
  --count_;
}

std::size_t TjzDataMessageQueue::PartialKeyHash::operator()(const PartialKey& key) const {
  // Client 2 and request 5 start as 0x200000005; the message id is then spread over all 64 bits by
  // an odd multiplier, so that ids differing only slightly change the high bits too.
  std::uint64_t h = (static_cast<std::uint64_t>(key.ClientID) << 32) | key.RequestID;
  h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.MsgID)) * 0x9E3779B97F4A7C15ull;
  return std::hash<std::uint64_t>{}(h);
}

TjzDataMessageQueue::PartialKey TjzDataMessageQueue::KeyOf(const QueuedMessage& message) {
  return PartialKey{message.ClientID, message.RequestID, message.MsgID};
}

// Undoes the map entry and the client's account, but not partial_bytes_held_ or the budget: the
// caller settles those, through DisposePartial or when the message completes. The key is rebuilt
// from the message, so its ids must not change while it is partial.
void TjzDataMessageQueue::UnlinkPartial(QueuedMessageNode* node) {
  const QueuedMessage& message = *node->Message;
  partials_.erase(KeyOf(message));
  CountPartials();
  partial_data_len_ -= message.DataLen;
  auto client = partial_clients_.find(message.ClientID);
  if (client == partial_clients_.end()) return;
  std::vector<QueuedMessageNode*>& nodes = client->second.Nodes;
  nodes.erase(std::remove(nodes.begin(), nodes.end(), node), nodes.end());
  client->second.DataLen -= message.DataLen;
  if (nodes.empty()) partial_clients_.erase(client);
}

TjzPartStatus TjzDataMessageQueue::AddMessage(std::int32_t msg_id, TjzClientID client_id,
                                              std::uint32_t request_id, std::int32_t timeout,
                                              std::int32_t error_code, const void* data,
                                              std::int32_t part_len, std::int32_t total_len,
                                              QueuedMessageNode** result) {
  if (result != nullptr) *result = nullptr;
  // The reply that never came is complete as it is; every other length is checked.
  const bool no_reply = total_len == kNoReplyLen && part_len == kNoReplyLen;
  if (!no_reply && (total_len < 0 || total_len > kMaxMessageDataLen || part_len < 0))
    return TjzPartStatus::Refused;
  if (part_len > 0 && data == nullptr) return TjzPartStatus::Refused;
  // Bytes beyond the declared total are dropped. With a total of 250, a part of 300 gives n = 250
  // and a complete message, while a part of 100 gives a partial one. A total of 0 is complete at
  // once, without a buffer.
  const std::int32_t n = part_len < total_len ? part_len : total_len;
  const bool complete = n == total_len;

  // A new first part replaces a partial message of the same ids, so a repeated first part can
  // neither leak nor pile up.
  if (auto same = partials_.find(PartialKey{client_id, request_id, msg_id}); same != partials_.end()) {
    // The old partial message is gone even if the new one is then refused or over budget.
    QueuedMessageNode* p = same->second;
    UnlinkPartial(p);
    DisposePartial(p);
  }
  ClientPartials* account = nullptr;
  if (!complete) {
    // Each client id within its own budget, so that no link can spend another's.
    auto client = partial_clients_.find(client_id);
    if (client != partial_clients_.end()) {
      // The client is charged the full declared total at the first part, so later parts need no
      // further check against this limit.
      if (static_cast<int>(client->second.Nodes.size()) >= kMaxPartialsPerClient ||
          client->second.DataLen + total_len > kMaxPartialDataPerClient) {
        return TjzPartStatus::Refused;
      }
      account = &client->second;
    }
  }

  QueuedMessageNode* node = nullptr;
  QueuedMessage* message = nullptr;
  try {
    node = NewNode(this);
    message = NewQueuedMessage();
    node->Message = message;
    // Only what came: a partial message's buffer grows with its further parts (Reserve).
    if (n > 0) {
      // Only partial messages draw on the budget, and they do so before the memory is allocated.
      if (!complete && budget_ && !budget_->Take(n)) {
        DisposeQueuedMessage(message);
        FreeNode(node);
        return TjzPartStatus::OverBudget;
      }
      try {
        PoolGetMem(message->Data, n);
      } catch (...) {
        // Data is still null here, so the outer handler does not give the same bytes back a second
        // time.
        if (!complete && budget_) budget_->Give(n);
        throw;
      }
      message->DataKind = TjzMessageData::Block;
      std::memcpy(message->Data, data, static_cast<std::size_t>(n));
    }
    node->Capacity = n;
    if (!complete) {
      // Room in the account first, so that adding the node to it cannot fail.
      if (account == nullptr) account = &partial_clients_[client_id];
      // The check above keeps the list within this many nodes, so the push_back at the end never
      // has to allocate.
      account->Nodes.reserve(kMaxPartialsPerClient);
    }
  } catch (...) {
    if (node != nullptr) node->Message = nullptr;
    // DataLen is not stamped yet, so DisposeQueuedMessage would skip this buffer; it is freed here
    // by its real size n.
    if (message != nullptr && !complete && message->Data != nullptr) {
      if (budget_) budget_->Give(n);
      PoolFreeMem(message->Data, n);
      message->Data = nullptr;
      message->DataKind = TjzMessageData::None;
    }
    DisposeQueuedMessage(message);
    if (node != nullptr) FreeNode(node);
    // Drops an account that this call opened and never used, so that partial_clients_ holds only
    // clients with partial messages.
    if (account != nullptr && account->Nodes.empty()) partial_clients_.erase(client_id);
    throw;
  }
  StampMessage(message, msg_id, client_id, request_id, timeout, error_code, total_len);
  node->BytesReceived = n;

  if (complete) {
    AppendComplete(node);
    if (result != nullptr) *result = node;
    return TjzPartStatus::Complete;
  }
  try {
    partials_.emplace(PartialKey{client_id, request_id, msg_id}, node);
    CountPartials();
  } catch (...) {
    // DisposePartial subtracts the node's capacity from this counter, so it has to be added first
    // to leave the counter unchanged.
    partial_bytes_held_ += n;  // given back with the node
    DisposePartial(node);
    if (account->Nodes.empty()) partial_clients_.erase(client_id);
    throw;
  }
  account->Nodes.push_back(node);
  account->DataLen += total_len;
  partial_data_len_ += total_len;
  partial_bytes_held_ += n;
  return TjzPartStatus::Partial;
}

// Continues the partial message with these ids; its start time and deadline stay those of the
// first part. With a total of 250 and 100 received, a part of 200 has 150 bytes copied and
// completes it. OverBudget leaves the message as it was, still partial.
TjzPartStatus TjzDataMessageQueue::AppendMessagePart(std::int32_t msg_id, TjzClientID client_id,
                                                     std::uint32_t request_id, const void* data,
                                                     std::int32_t len, QueuedMessageNode** result) {
  if (result != nullptr) *result = nullptr;
  if (len < 0 || (len > 0 && data == nullptr)) return TjzPartStatus::Refused;
  auto found = partials_.find(PartialKey{client_id, request_id, msg_id});
  if (found == partials_.end()) return TjzPartStatus::NoMatch;
  QueuedMessageNode* node = found->second;

  QueuedMessage* message = node->Message;
  const std::int32_t room = message->DataLen - node->BytesReceived;
  const std::int32_t n = len < room ? len : room;
  if (n > 0) {
    if (!Reserve(node, node->BytesReceived + n)) return TjzPartStatus::OverBudget;
    std::memcpy(static_cast<std::uint8_t*>(message->Data) + node->BytesReceived, data,
                static_cast<std::size_t>(n));
    node->BytesReceived += n;
  }
  if (node->BytesReceived < message->DataLen) return TjzPartStatus::Partial;
  UnlinkPartial(node);
  // Complete, its buffer is exactly DataLen bytes (Reserve grows to the total at most, and the
  // last part needs all of it): the message leaves the budget as an ordinary block.
  partial_bytes_held_ -= node->Capacity;
  if (budget_) budget_->Give(node->Capacity);
  AppendComplete(node);
  if (result != nullptr) *result = node;
  return TjzPartStatus::Complete;
}

bool TjzDataMessageQueue::Reserve(QueuedMessageNode* node, std::int32_t needed) {
  if (needed <= node->Capacity) return true;
  QueuedMessage* message = node->Message;
  // Doubling keeps the copies to about the message's size in all; never past the total, so that
  // the last part leaves the buffer exactly the message's length.
  const std::int64_t doubled = 2 * static_cast<std::int64_t>(node->Capacity);
  // A capacity of 100 that needs 150 grows to 200 when the total is 1000; a capacity of 400 that
  // needs 450 stops at 700 when that is the total. An empty first part leaves a capacity of 0, so
  // the first growth is to exactly what is needed.
  const auto grown = static_cast<std::int32_t>(
      std::min<std::int64_t>(message->DataLen, std::max<std::int64_t>(needed, doubled)));
  const std::int64_t more = grown - node->Capacity;
  if (budget_ && !budget_->Take(more)) return false;
  try {
    PoolReallocMem(message->Data, node->Capacity, grown);
  } catch (...) {
    if (budget_) budget_->Give(more);
    throw;
  }
  // A message whose first part was empty gets its first buffer here, so its kind is set now.
  message->DataKind = TjzMessageData::Block;
  node->Capacity = grown;
  partial_bytes_held_ += more;
  return true;
}

// Frees the node and settles the byte counts, but leaves partials_ and the client's account alone;
// callers remove those entries themselves.
void TjzDataMessageQueue::DisposePartial(QueuedMessageNode* node) {
  QueuedMessage* message = node->Message;
  // Its buffer is Capacity bytes, not DataLen: freed here with its size.
  if (message->Data != nullptr) PoolFreeMem(message->Data, node->Capacity);
  message->Data = nullptr;
  message->DataKind = TjzMessageData::None;
  partial_bytes_held_ -= node->Capacity;
  if (budget_) budget_->Give(node->Capacity);
  DisposeNode(node);
}

// Needs a batch at the head of the queue. A batch of A and B ahead of C leaves A, B, C, and the
// count goes from 2 to 3. The new messages take over the batch's client id, start time and
// deadline.
void TjzDataMessageQueue::ExpandBatchMessage() {
  QueuedMessageNode* batch_node = head_;
  const QueuedMessage* batch = batch_node->Message;
  const auto* data = static_cast<const std::uint8_t*>(batch->Data);
  // A batch that holds no block is walked as empty and ends up as the single error message below.
  const std::int32_t data_len = batch->DataKind == TjzMessageData::Block ? batch->DataLen : 0;

  // Built aside, linked by Next in batch order; the batch stays queued until all are made, so a
  // failure loses nothing.
  QueuedMessageNode* first = nullptr;
  QueuedMessageNode* last = nullptr;
  int built = 0;
  auto free_built = [&first] {
    while (first != nullptr) {
      QueuedMessageNode* next = first->Next;
      DisposeNode(first);
      first = next;
    }
  };
  auto make_node = [&](std::int32_t msg_id, std::int32_t error_code) {
    QueuedMessageNode* node = NewNode(this);
    if (last != nullptr) {
      last->Next = node;
      node->Previous = last;
    } else {
      first = node;
    }
    last = node;
    ++built;
    // The node is linked before its message exists, so a failure here still lets free_built reach
    // it; disposing of a null message does nothing.
    node->Message = NewQueuedMessage();
    QueuedMessage* m = node->Message;
    m->MsgID = msg_id;
    m->ErrorCode = error_code;
    m->ClientID = batch->ClientID;
    m->StartTime = batch->StartTime;
    m->Deadline = batch->Deadline;
    return m;
  };
  try {
    // The walk's result is not used: sub-messages ahead of a fault are kept and the rest of the
    // batch is dropped.
    WalkBatch(data, data_len, [&](const SubMessage& sub) {
      const std::uint8_t* head = data + sub.offset;
      QueuedMessage* m =
          make_node(static_cast<std::int32_t>(jzbytes::GetU32(head)), jzbytes::GetU16(head + 8));
      const std::int32_t len = sub.size - kBatchHeadSize;
      m->DataLen = len;
      if (len <= 0) return;
      // Byte 10 of the head chooses the form of the data: 0 for a plain block, anything else for a
      // memory stream.
      if (head[10] == 0) {
        PoolGetMem(m->Data, len);
        m->DataKind = TjzMessageData::Block;
        std::memcpy(m->Data, head + kBatchHeadSize, static_cast<std::size_t>(len));
      } else {
        auto* stream = new TMemoryStream();
        // Handed to the message before it is written, so that a failing write frees the stream
        // with the message.
        m->Data = stream;
        m->DataKind = TjzMessageData::Stream;
        stream->WriteBuffer(head + kBatchHeadSize, len);
      }
    });
    // An empty or unreadable batch still yields one message, carrying a transport error, so first
    // and last are never null below.
    if (built == 0) make_node(kBatchMessageID, kErrorTransport);
  } catch (...) {
    free_built();
    throw;
  }

  // The batch has to leave the list before head_ is read below, since head_ must then be the
  // message that followed it.
  Unlink(batch_node);
  DisposeNode(batch_node);
  // In batch order, ahead of everything that was queued.
  for (QueuedMessageNode* n = first; n != nullptr; n = n->Next) n->Complete = true;
  last->Next = head_;
  if (head_ != nullptr) {
    head_->Previous = last;
  } else {
    tail_ = last;
  }
  first->Previous = nullptr;
  head_ = first;
  count_ += built;
}

QueuedMessagePtr TjzDataMessageQueue::GetNextMessage() {
  if (count_ <= 0) return nullptr;
  // Done only when a batch reaches the head, and once per call, so the error message that stands
  // for an unreadable batch is handed out by this same call and not expanded again.
  if (head_->Message->MsgID == kBatchMessageID) ExpandBatchMessage();
  if (count_ <= 0) return nullptr;
  QueuedMessageNode* node = head_;
  Unlink(node);
  QueuedMessagePtr message(node->Message);
  FreeNode(node);
  return message;
}

// A batch at the head goes as one message, with all its sub-messages.
void TjzDataMessageQueue::DiscardFirst() {
  if (count_ <= 0) return;
  QueuedMessageNode* node = head_;
  Unlink(node);
  DisposeNode(node);
}

QueuedMessagePtr TjzDataMessageQueue::Remove(QueuedMessageNode* node, bool dispose) {
  // Reads the node itself, so the pointer must not outlive the node: once its message has been
  // taken or discarded, it is freed memory. Partial nodes are refused because they are not in the
  // list.
  if (node == nullptr || node->Queue != this || !node->Complete) return nullptr;
  Unlink(node);
  if (dispose) {
    DisposeNode(node);
    return nullptr;
  }
  QueuedMessagePtr message(node->Message);
  FreeNode(node);
  return message;
}

void TjzDataMessageQueue::ClearPartials() {
  // The map is left untouched during the loop and emptied afterwards. DisposePartial settles the
  // held bytes and the budget, so only the declared total is reset here.
  for (auto& [key, node] : partials_) DisposePartial(node);
  partials_.clear();
  CountPartials();
  partial_clients_.clear();
  partial_data_len_ = 0;
}

void TjzDataMessageQueue::ClearPartialsOf(TjzClientID client_id) {
  auto client = partial_clients_.find(client_id);
  if (client == partial_clients_.end()) return;
  // UnlinkPartial is not used because it would erase from the very list this loop runs over. The
  // map entry goes first, as its key is read from the message that DisposePartial frees. Complete
  // messages of the client stay queued.
  for (QueuedMessageNode* node : client->second.Nodes) {
    partials_.erase(KeyOf(*node->Message));
    CountPartials();
    partial_data_len_ -= node->Message->DataLen;
    DisposePartial(node);
  }
  partial_clients_.erase(client);
}
