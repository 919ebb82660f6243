#include "engine/jzdtmsgq.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classlib/streams.h"
#include "engine/jzdtmsgq_testing.h"
#include "platform/oscalls.h"
#include "platform/tick.h"
#include "platform/oscalls_testing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes DataOf(const QueuedMessage& m) {
  if (const std::uint8_t* block = m.Block()) return Bytes(block, block + m.DataLen);
  if (TMemoryStream* stream = m.Stream()) {
    const auto* p = static_cast<const std::uint8_t*>(stream->Memory());
    return Bytes(p, p + stream->Size());
  }
  return {};
}

Bytes Sequence(int n, std::uint8_t from = 1) {
  Bytes b(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(from + i);
  return b;
}

class DataMessageQueueTest : public testing::Test {
 protected:
  void TearDown() override { ReleaseClock(); }

  TjzPartStatus AddWhole(std::int32_t msg_id, const Bytes& data, std::uint32_t request_id = 1,
                         std::int32_t error_code = 0) {
    return queue_.AddMessage(msg_id, kClient, request_id, 1000, error_code, data.data(),
                             static_cast<std::int32_t>(data.size()), static_cast<std::int32_t>(data.size()));
  }

  static constexpr TjzClientID kClient = 9;
  TjzDataMessageQueue queue_;
};

TEST_F(DataMessageQueueTest, AssemblesPartsAndDropsBytesBeyondTheTotal) {
  const Bytes all = Sequence(30);
  EXPECT_EQ(queue_.AddMessage(1792, kClient, 7, 1000, 0, all.data(), 10, 25), TjzPartStatus::Partial);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCount(queue_), 1);
  EXPECT_TRUE(queue_.IsEmpty());
  EXPECT_EQ(queue_.AppendMessagePart(1792, kClient, 7, all.data() + 10, 10), TjzPartStatus::Partial);
  QueuedMessageNode* node = nullptr;
  EXPECT_EQ(queue_.AppendMessagePart(1792, kClient, 7, all.data() + 20, 10, &node), TjzPartStatus::Complete);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->BytesReceived, 25);
  EXPECT_EQ(queue_.Count(), 1);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCount(queue_), 0);

  QueuedMessagePtr m = queue_.GetNextMessage();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MsgID, 1792);
  EXPECT_EQ(m->ClientID, kClient);
  EXPECT_EQ(m->RequestID, 7u);
  EXPECT_EQ(m->DataLen, 25);
  EXPECT_EQ(DataOf(*m), Sequence(25));
  EXPECT_EQ(queue_.GetNextMessage(), nullptr);
}

TEST_F(DataMessageQueueTest, FurtherPartsFindTheirMessageByAllThreeIds) {
  const Bytes part = Sequence(4);
  ASSERT_EQ(queue_.AddMessage(1, kClient, 7, 0, 0, part.data(), 4, 8), TjzPartStatus::Partial);
  ASSERT_EQ(queue_.AddMessage(1, kClient, 8, 0, 0, part.data(), 4, 8), TjzPartStatus::Partial);
  const struct {
    const char* name;
    std::int32_t msg_id;
    TjzClientID client_id;
    std::uint32_t request_id;
  } strangers[] = {
      {"other message id", 2, kClient, 7}, {"other client", 1, 10, 7}, {"other request", 1, kClient, 9}};
  for (const auto& c : strangers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(queue_.AppendMessagePart(c.msg_id, c.client_id, c.request_id, part.data(), 4),
              TjzPartStatus::NoMatch);
  }
  EXPECT_EQ(queue_.AppendMessagePart(1, kClient, 8, part.data(), 4), TjzPartStatus::Complete);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCount(queue_), 1);
  EXPECT_EQ(queue_.GetNextMessage()->RequestID, 8u);
}

TEST_F(DataMessageQueueTest, AMessageAddedWholeIsCompleteAtOnce) {
  EXPECT_EQ(AddWhole(5, {}), TjzPartStatus::Complete);
  EXPECT_EQ(AddWhole(6, Sequence(3)), TjzPartStatus::Complete);
  // A first part longer than its total completes the message too; the surplus is dropped.
  const Bytes long_part = Sequence(9);
  EXPECT_EQ(queue_.AddMessage(7, kClient, 1, 0, 0, long_part.data(), 9, 4), TjzPartStatus::Complete);
  ASSERT_EQ(queue_.Count(), 3);

  QueuedMessagePtr empty = queue_.GetNextMessage();
  EXPECT_EQ(empty->DataLen, 0);
  EXPECT_EQ(empty->Data, nullptr);
  EXPECT_EQ(empty->DataKind, TjzMessageData::None);
  EXPECT_EQ(DataOf(*queue_.GetNextMessage()), Sequence(3));
  EXPECT_EQ(DataOf(*queue_.GetNextMessage()), Sequence(4));
}

TEST_F(DataMessageQueueTest, ATimedOutReplyIsQueuedWithoutData) {
  // As a reply callback hands on a time-out: error 288, no data, length -1 for both.
  QueuedMessageNode* node = nullptr;
  ASSERT_EQ(queue_.AddMessage(1792, kClient, 0, 0, 288, nullptr, kNoReplyLen, kNoReplyLen, &node),
            TjzPartStatus::Complete);
  EXPECT_NE(node, nullptr);
  EXPECT_EQ(AddWhole(1793, Sequence(2)), TjzPartStatus::Complete);
  QueuedMessagePtr m = queue_.GetNextMessage();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MsgID, 1792);
  EXPECT_EQ(m->ErrorCode, 288);
  EXPECT_EQ(m->DataLen, kNoReplyLen);
  EXPECT_EQ(m->Data, nullptr);
  EXPECT_EQ(m->DataKind, TjzMessageData::None);
  EXPECT_EQ(DataOf(*queue_.GetNextMessage()), Sequence(2));

  // Only that pair: any other negative length is still refused.
  const Bytes part = Sequence(4);
  for (const auto& [part_len, total_len] :
       {std::pair{-1, 0}, std::pair{0, -1}, std::pair{-1, 4}, std::pair{4, -1}, std::pair{-2, -2},
        std::pair{INT32_MIN, INT32_MIN}}) {
    SCOPED_TRACE(testing::Message() << part_len << " of " << total_len);
    EXPECT_EQ(queue_.AddMessage(1, kClient, 1, 0, 288, part.data(), part_len, total_len),
              TjzPartStatus::Refused);
  }
  EXPECT_TRUE(queue_.IsEmpty());
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCount(queue_), 0);
}

TEST_F(DataMessageQueueTest, LengthsOutOfBoundsAreRefusedBeforeAnythingIsKept) {
  const Bytes part = Sequence(4);
  const struct {
    const char* name;
    std::int32_t part_len;
    std::int32_t total_len;
    const void* data;
  } cases[] = {
      {"negative total", 0, -1, part.data()},
      {"total above the cap", 4, kMaxMessageDataLen + 1, part.data()},
      {"largest total", 4, 0x7FFFFFFF, part.data()},
      {"negative part", -1, 8, part.data()},
      {"no data for a part", 4, 8, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueuedMessageNode* node = reinterpret_cast<QueuedMessageNode*>(1);
    EXPECT_EQ(queue_.AddMessage(1, kClient, 1, 0, 0, c.data, c.part_len, c.total_len, &node),
              TjzPartStatus::Refused);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(queue_.Count(), 0);
    EXPECT_EQ(TjzDataMessageQueueTesting::PartialCount(queue_), 0);
  }
  ASSERT_EQ(queue_.AddMessage(1, kClient, 1, 0, 0, part.data(), 4, 8), TjzPartStatus::Partial);
  EXPECT_EQ(queue_.AppendMessagePart(1, kClient, 1, part.data(), -1), TjzPartStatus::Refused);
  EXPECT_EQ(queue_.AppendMessagePart(1, kClient, 1, nullptr, 4), TjzPartStatus::Refused);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCount(queue_), 1);
}

TEST_F(DataMessageQueueTest, ASecondFirstPartReplacesThePartialMessage) {
  // Heap-sized totals, so that a buffer left behind would show as a leak.
  const Bytes first = Sequence(100, 1);
  const Bytes second = Sequence(100, 50);
  ASSERT_EQ(queue_.AddMessage(3, kClient, 4, 0, 0, first.data(), 100, 40000), TjzPartStatus::Partial);
  ASSERT_EQ(queue_.AddMessage(3, kClient, 4, 0, 0, second.data(), 10, 20), TjzPartStatus::Partial);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCount(queue_), 1);
  ASSERT_EQ(queue_.AppendMessagePart(3, kClient, 4, second.data() + 10, 10), TjzPartStatus::Complete);
  QueuedMessagePtr m = queue_.GetNextMessage();
  EXPECT_EQ(m->DataLen, 20);
  EXPECT_EQ(DataOf(*m), Sequence(20, 50));
}

TEST_F(DataMessageQueueTest, EachClientsPartialMessagesStayWithinItsOwnBudgetAndCap) {
  const Bytes part = Sequence(4);
  // Many clients may each hold one partial message of the largest size: none spends another's room.
  constexpr TjzClientID kFirst = 100;
  constexpr int kClients = 6;
  for (TjzClientID c = kFirst; c < kFirst + kClients; ++c)
    ASSERT_EQ(queue_.AddMessage(1, c, 1, 0, 0, part.data(), 4, kMaxMessageDataLen), TjzPartStatus::Partial)
        << c;
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialDataLen(queue_), std::int64_t{kClients} * kMaxMessageDataLen);
  // Past its own budget a client is refused, at the smallest total and at the largest.
  for (std::int32_t total : {1, kMaxMessageDataLen}) {
    EXPECT_EQ(queue_.AddMessage(1, kFirst, 2, 0, 0, part.data(), 0, total), TjzPartStatus::Refused) << total;
  }
  // A message that is complete at once holds no partial room.
  EXPECT_EQ(queue_.AddMessage(2, kFirst, 3, 0, 0, part.data(), 4, 4), TjzPartStatus::Complete);
  queue_.ClearPartials();
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCount(queue_), 0);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialDataLen(queue_), 0);

  // The number of partial messages of one client is capped too, however small they are.
  for (std::uint32_t r = 1; r <= static_cast<std::uint32_t>(kMaxPartialsPerClient); ++r)
    ASSERT_EQ(queue_.AddMessage(1, kClient, r, 0, 0, part.data(), 0, 1), TjzPartStatus::Partial) << r;
  EXPECT_EQ(queue_.AddMessage(1, kClient, 1000, 0, 0, part.data(), 0, 1), TjzPartStatus::Refused);
  // A repeated first part replaces its message, so it is not one more.
  EXPECT_EQ(queue_.AddMessage(1, kClient, 1, 0, 0, part.data(), 0, 1), TjzPartStatus::Partial);
  EXPECT_EQ(queue_.AddMessage(1, kClient + 1, 1, 0, 0, part.data(), 0, 1), TjzPartStatus::Partial);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCountOf(queue_, kClient), kMaxPartialsPerClient);
}

TEST_F(DataMessageQueueTest, AClientsPartialMessagesGoWithItAlone) {
  const Bytes part = Sequence(4);
  constexpr TjzClientID kOther = 77;
  // Heap-sized totals, so that a buffer left behind would show as a leak.
  ASSERT_EQ(queue_.AddMessage(1, kClient, 1, 0, 0, part.data(), 4, 40000), TjzPartStatus::Partial);
  ASSERT_EQ(queue_.AddMessage(2, kClient, 2, 0, 0, part.data(), 4, 50000), TjzPartStatus::Partial);
  ASSERT_EQ(queue_.AddMessage(1, kOther, 1, 0, 0, part.data(), 4, 8), TjzPartStatus::Partial);
  queue_.ClearPartialsOf(kClient);
  queue_.ClearPartialsOf(12345);  // a client without any: nothing happens
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCountOf(queue_, kClient), 0);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCount(queue_), 1);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialDataLen(queue_), 8);
  EXPECT_EQ(queue_.AppendMessagePart(1, kClient, 1, part.data(), 4), TjzPartStatus::NoMatch);
  EXPECT_EQ(queue_.AppendMessagePart(1, kOther, 1, part.data(), 4), TjzPartStatus::Complete);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialDataLen(queue_), 0);
  // The client's budget is whole again.
  EXPECT_EQ(queue_.AddMessage(1, kClient, 3, 0, 0, part.data(), 4, kMaxMessageDataLen),
            TjzPartStatus::Partial);
}

// The largest block asked of the heap while a hook counts (the pools' own blocks included).
std::size_t g_largest_heap_block = 0;
void* CountingMalloc(std::size_t size) {
  g_largest_heap_block = std::max(g_largest_heap_block, size);
  return std::malloc(size);
}
void* CountingRealloc(void* block, std::size_t size) {
  g_largest_heap_block = std::max(g_largest_heap_block, size);
  return std::realloc(block, size);
}

// What a peer announces costs nothing until it sends it: a partial message holds what came.
TEST_F(DataMessageQueueTest, APartialMessageHoldsWhatArrivedNotWhatItAnnounces) {
  const Bytes message = Sequence(kMaxMessageDataLen % 251 + 3 * 0x6000 + 7);
  constexpr std::int32_t kPart = 0x6000 - 32;
  {
    g_largest_heap_block = 0;
    ScopedOsHook hook(&OsCalls::malloc, &CountingMalloc);
    ScopedOsHook hook2(&OsCalls::realloc, &CountingRealloc);
    // The largest total, announced by a first part of 32 bytes.
    ASSERT_EQ(queue_.AddMessage(1, kClient, 1, 0, 0, message.data(), 32, kMaxMessageDataLen),
              TjzPartStatus::Partial);
    EXPECT_LT(g_largest_heap_block, std::size_t{1} << 20);
    EXPECT_EQ(TjzDataMessageQueueTesting::PartialBytesHeld(queue_), 32);
    EXPECT_EQ(TjzDataMessageQueueTesting::PartialDataLen(queue_), kMaxMessageDataLen);
  }
  queue_.ClearPartials();
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialBytesHeld(queue_), 0);

  // Grown part by part, the buffer is never more than twice what came, and the message is whole.
  const auto total = static_cast<std::int32_t>(message.size());
  ASSERT_EQ(queue_.AddMessage(1, kClient, 2, 0, 0, message.data(), kPart, total), TjzPartStatus::Partial);
  std::int32_t sent = kPart;
  TjzPartStatus status = TjzPartStatus::Partial;
  while (status == TjzPartStatus::Partial) {
    const std::int32_t n = std::min(kPart, total - sent);
    status = queue_.AppendMessagePart(1, kClient, 2, message.data() + sent, n);
    sent += n;
    if (status == TjzPartStatus::Partial) {
      EXPECT_GE(TjzDataMessageQueueTesting::PartialBytesHeld(queue_), sent);
      EXPECT_LE(TjzDataMessageQueueTesting::PartialBytesHeld(queue_), 2 * std::int64_t{sent});
    }
  }
  ASSERT_EQ(status, TjzPartStatus::Complete);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialBytesHeld(queue_), 0);
  QueuedMessagePtr m = queue_.GetNextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(DataOf(*m), message);
}

// Queues that share a budget (a server's transports) hold no more together than it allows; a part
// past it is refused, and what was held before is kept and completes.
TEST_F(DataMessageQueueTest, QueuesSharingABudgetRefuseThePartThatWouldPassIt) {
  auto budget = std::make_shared<TjzPartialBytesBudget>(100000);
  TjzDataMessageQueue other;
  queue_.SetBudget(budget);
  other.SetBudget(budget);
  const Bytes data = Sequence(60000);
  ASSERT_EQ(queue_.AddMessage(1, kClient, 1, 0, 0, data.data(), 30000, 60000), TjzPartStatus::Partial);
  ASSERT_EQ(other.AddMessage(1, 50, 1, 0, 0, data.data(), 40000, 60000), TjzPartStatus::Partial);
  EXPECT_EQ(budget->Held(), 70000);
  // At the edge: exactly the limit is taken; one byte more is not (a first part, or a further one).
  EXPECT_EQ(other.AddMessage(2, 51, 1, 0, 0, data.data(), 30000, 60000), TjzPartStatus::Partial);
  EXPECT_EQ(budget->Held(), 100000);
  EXPECT_EQ(other.AddMessage(2, 52, 1, 0, 0, data.data(), 1, 60000), TjzPartStatus::OverBudget);
  EXPECT_EQ(queue_.AppendMessagePart(1, kClient, 1, data.data() + 30000, 1), TjzPartStatus::OverBudget);
  EXPECT_EQ(TjzDataMessageQueueTesting::PartialCountOf(other, 52), 0);
  // The messages that were held go on once the others' bytes are given back.
  other.ClearPartialsOf(51);
  ASSERT_EQ(queue_.AppendMessagePart(1, kClient, 1, data.data() + 30000, 30000), TjzPartStatus::Complete);
  QueuedMessagePtr m = queue_.GetNextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(DataOf(*m), data);
  EXPECT_EQ(budget->Held(), 40000);
  // A message complete at once is never a partial one: the budget does not count it.
  EXPECT_EQ(queue_.AddMessage(3, kClient, 3, 0, 0, data.data(), 60000, 60000), TjzPartStatus::Complete);
  EXPECT_EQ(budget->Held(), 40000);
}

// A request received whole in one part is made without the queue, as the queue makes it.
TEST_F(DataMessageQueueTest, AWholeMessageIsMadeWithoutTheQueueAsTheQueueMakesIt) {
  DriveClock(0xFFFFFF00u);
  const Bytes data = Sequence(40);
  QueuedMessagePtr m = NewWholeMessage(12, kClient, 77, 0x200, 3, data.data(), 40);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->MsgID, 12);
  EXPECT_EQ(m->ClientID, kClient);
  EXPECT_EQ(m->RequestID, 77u);
  EXPECT_EQ(m->ErrorCode, 3);
  EXPECT_EQ(m->StartTime, 0xFFFFFF00u);
  EXPECT_EQ(m->Deadline, 0x100u);
  EXPECT_EQ(m->DataLen, 40);
  EXPECT_EQ(m->DataKind, TjzMessageData::Block);
  EXPECT_EQ(DataOf(*m), data);
  // Heap-sized, so that a buffer left behind would show as a leak.
  const Bytes large = Sequence(40000);
  EXPECT_EQ(DataOf(*NewWholeMessage(1, kClient, 1, 0, 0, large.data(), 40000)), large);

  QueuedMessagePtr empty = NewWholeMessage(5, kClient, 1, 0, 0, nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->DataLen, 0);
  EXPECT_EQ(empty->Data, nullptr);
  EXPECT_EQ(empty->DataKind, TjzMessageData::None);

  EXPECT_EQ(NewWholeMessage(1, kClient, 1, 0, 0, data.data(), -1), nullptr);
  EXPECT_EQ(NewWholeMessage(1, kClient, 1, 0, 0, data.data(), kMaxMessageDataLen + 1), nullptr);
  EXPECT_EQ(NewWholeMessage(1, kClient, 1, 0, 0, nullptr, 4), nullptr);
  EXPECT_EQ(queue_.Count(), 0);
}

// Whether any partial message is kept, as a reader asks before it makes a whole one without the
// queue: through every way a partial message comes and goes.
TEST_F(DataMessageQueueTest, AnyPartialsFollowsThePartialMessages) {
  const Bytes part = Sequence(4);
  EXPECT_FALSE(queue_.AnyPartials());
  EXPECT_EQ(AddWhole(1, part), TjzPartStatus::Complete);
  EXPECT_FALSE(queue_.AnyPartials());
  ASSERT_EQ(queue_.AddMessage(1, kClient, 1, 0, 0, part.data(), 4, 8), TjzPartStatus::Partial);
  EXPECT_TRUE(queue_.AnyPartials());
  // Replaced by a first part that completes at once: none left.
  ASSERT_EQ(queue_.AddMessage(1, kClient, 1, 0, 0, part.data(), 4, 4), TjzPartStatus::Complete);
  EXPECT_FALSE(queue_.AnyPartials());
  ASSERT_EQ(queue_.AddMessage(1, kClient, 2, 0, 0, part.data(), 4, 8), TjzPartStatus::Partial);
  ASSERT_EQ(queue_.AppendMessagePart(1, kClient, 2, part.data(), 4), TjzPartStatus::Complete);
  EXPECT_FALSE(queue_.AnyPartials());
  ASSERT_EQ(queue_.AddMessage(1, kClient, 3, 0, 0, part.data(), 4, 8), TjzPartStatus::Partial);
  ASSERT_EQ(queue_.AddMessage(1, kClient + 1, 3, 0, 0, part.data(), 4, 8), TjzPartStatus::Partial);
  queue_.ClearPartialsOf(kClient);
  EXPECT_TRUE(queue_.AnyPartials());
  queue_.ClearPartialsOf(kClient + 1);
  EXPECT_FALSE(queue_.AnyPartials());
  ASSERT_EQ(queue_.AddMessage(1, kClient, 4, 0, 0, part.data(), 4, 8), TjzPartStatus::Partial);
  queue_.ClearPartials();
  EXPECT_FALSE(queue_.AnyPartials());
}

TEST_F(DataMessageQueueTest, TimesComeFromTheTickCountAndWrap) {
  DriveClock(0xFFFFFF00u);
  ASSERT_EQ(queue_.AddMessage(1, kClient, 1, 0x200, 0, nullptr, 0, 0), TjzPartStatus::Complete);
  QueuedMessagePtr m = queue_.GetNextMessage();
  EXPECT_EQ(m->StartTime, 0xFFFFFF00u);
  EXPECT_EQ(m->Deadline, 0x100u);
}

TEST_F(DataMessageQueueTest, RemoveTakesOneCompleteMessageOut) {
  QueuedMessageNode* nodes[3] = {};
  for (int i = 0; i < 3; ++i) {
    const Bytes data = Sequence(2, static_cast<std::uint8_t>(i * 10));
    ASSERT_EQ(queue_.AddMessage(100 + i, kClient, 1, 0, 0, data.data(), 2, 2, &nodes[i]),
              TjzPartStatus::Complete);
  }
  EXPECT_EQ(queue_.Remove(nodes[2], true), nullptr);
  EXPECT_EQ(queue_.Count(), 2);
  // A node of another queue changes nothing.
  TjzDataMessageQueue other;
  QueuedMessageNode* foreign = nullptr;
  other.AddMessage(1, kClient, 1, 0, 0, nullptr, 0, 0, &foreign);
  EXPECT_EQ(queue_.Remove(foreign, false), nullptr);
  EXPECT_EQ(other.Count(), 1);

  AddWhole(103, Sequence(1));
  QueuedMessagePtr kept = queue_.Remove(nodes[1], false);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->MsgID, 101);
  EXPECT_EQ(queue_.GetNextMessage()->MsgID, 100);
  EXPECT_EQ(queue_.GetNextMessage()->MsgID, 103);
  EXPECT_TRUE(queue_.IsEmpty());

  AddWhole(104, {});
  queue_.DiscardFirst();
  EXPECT_TRUE(queue_.IsEmpty());
  queue_.DiscardFirst();
  EXPECT_EQ(queue_.Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Batches

// Three sub-messages, typed by hand from the batch layout (id, size with head, error, stream
// flag, spare byte, data):
//   1792, 16 bytes, error 0, block, data 01 02 03 04
//   1793, 12 bytes, error 0, no data
//   1794, 15 bytes, error 7, stream, data AA BB CC
const Bytes kThreeSubMessages = {
    0x00, 0x07, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,  //
    0x01, 0x07, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5A,                          //
    0x02, 0x07, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0xAA, 0xBB, 0xCC,        //
};

TEST_F(DataMessageQueueTest, ABatchGivesItsSubMessagesInOrderAheadOfLaterReplies) {
  DriveClock(5000);
  ASSERT_EQ(queue_.AddMessage(kBatchMessageID, kClient, 77, 300, 0, kThreeSubMessages.data(),
                              static_cast<std::int32_t>(kThreeSubMessages.size()),
                              static_cast<std::int32_t>(kThreeSubMessages.size())),
            TjzPartStatus::Complete);
  AdvanceClock(10);
  AddWhole(500, Sequence(2));
  ASSERT_EQ(queue_.Count(), 2);

  QueuedMessagePtr a = queue_.GetNextMessage();
  EXPECT_EQ(queue_.Count(), 3);  // two sub-messages, then the other reply
  EXPECT_EQ(a->MsgID, 1792);
  EXPECT_EQ(a->ErrorCode, 0);
  EXPECT_EQ(a->RequestID, 0u);
  EXPECT_EQ(a->ClientID, kClient);
  EXPECT_EQ(a->StartTime, 5000u);
  EXPECT_EQ(a->Deadline, 5300u);
  EXPECT_EQ(a->DataKind, TjzMessageData::Block);
  EXPECT_EQ(DataOf(*a), (Bytes{1, 2, 3, 4}));

  QueuedMessagePtr b = queue_.GetNextMessage();
  EXPECT_EQ(b->MsgID, 1793);
  EXPECT_EQ(b->DataLen, 0);
  EXPECT_EQ(b->Data, nullptr);

  QueuedMessagePtr c = queue_.GetNextMessage();
  EXPECT_EQ(c->MsgID, 1794);
  EXPECT_EQ(c->ErrorCode, 7);  // an error after the first sub-message does not stop the walk
  EXPECT_EQ(c->DataLen, 3);
  ASSERT_EQ(c->DataKind, TjzMessageData::Stream);
  EXPECT_EQ(c->Block(), nullptr);
  EXPECT_EQ(c->Stream()->Position(), 3);
  EXPECT_EQ(DataOf(*c), (Bytes{0xAA, 0xBB, 0xCC}));

  QueuedMessagePtr d = queue_.GetNextMessage();
  EXPECT_EQ(d->MsgID, 500);
  EXPECT_EQ(d->StartTime, 5010u);
  EXPECT_EQ(queue_.GetNextMessage(), nullptr);
}

TEST_F(DataMessageQueueTest, AnErrorInTheFirstSubMessageEndsTheBatch) {
  // 1792 with error 5 and no data, then bytes that are never read as a head.
  const Bytes batch = {0x00, 0x07, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
                       0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01};
  AddWhole(kBatchMessageID, batch);
  QueuedMessagePtr m = queue_.GetNextMessage();
  EXPECT_EQ(m->MsgID, 1792);
  EXPECT_EQ(m->ErrorCode, 5);
  EXPECT_EQ(queue_.GetNextMessage(), nullptr);
  const TjzBatchLayout layout = CheckBatchLayout(batch.data(), static_cast<std::int32_t>(batch.size()));
  EXPECT_EQ(layout.sub_messages, 1);
  EXPECT_TRUE(layout.well_formed);
}

TEST_F(DataMessageQueueTest, SubMessageErrorsAreUnsigned16Bit) {
  const Bytes batch = {0x01, 0x01, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
  AddWhole(kBatchMessageID, batch);
  QueuedMessagePtr m = queue_.GetNextMessage();
  EXPECT_EQ(m->MsgID, 257);
  EXPECT_EQ(m->ErrorCode, 65535);
}

TEST_F(DataMessageQueueTest, AMalformedBatchKeepsWhatCameBeforeItsFault) {
  // One well-formed sub-message: 1792, 13 bytes, data 0x11.
  const Bytes good = {0x00, 0x07, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11};
  auto after_good = [&good](const Bytes& tail) {
    Bytes b = good;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Heads whose size is 0, 11, or runs one byte past the data; a head cut short.
  const Bytes size0 = {0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes size11 = {0x01, 0x07, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Bytes overrun = {0x01, 0x07, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x22};
  const Bytes huge = {0x01, 0x07, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  const Bytes cut = {0x01, 0x07, 0x00, 0x00, 0x0C};

  const struct {
    const char* name;
    Bytes batch;
    std::vector<std::int32_t> ids;  // what the consumer gets, in order
    int sub_messages;
  } cases[] = {
      {"empty batch", {}, {kBatchMessageID}, 0},
      {"first size 0", size0, {kBatchMessageID}, 0},
      {"first size 11", size11, {kBatchMessageID}, 0},
      {"first overruns", overrun, {kBatchMessageID}, 0},
      {"first size 4 GB", huge, {kBatchMessageID}, 0},
      {"first head cut short", cut, {kBatchMessageID}, 0},
      {"size 0 after a good one", after_good(size0), {1792}, 1},
      {"size 11 after a good one", after_good(size11), {1792}, 1},
      {"overrun after a good one", after_good(overrun), {1792}, 1},
      {"head cut short after a good one", after_good(cut), {1792}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TjzDataMessageQueue queue;
    // The batch's data is a block of exactly its own length, so an over-read would be caught.
    ASSERT_EQ(queue.AddMessage(kBatchMessageID, kClient, 1, 0, 0, c.batch.data(),
                               static_cast<std::int32_t>(c.batch.size()),
                               static_cast<std::int32_t>(c.batch.size())),
              TjzPartStatus::Complete);
    queue.AddMessage(600, kClient, 2, 0, 0, nullptr, 0, 0);

    const TjzBatchLayout layout = CheckBatchLayout(c.batch.data(), static_cast<std::int32_t>(c.batch.size()));
    EXPECT_EQ(layout.sub_messages, c.sub_messages);
    EXPECT_FALSE(layout.well_formed && !c.batch.empty());

    for (std::int32_t id : c.ids) {
      QueuedMessagePtr m = queue.GetNextMessage();
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->MsgID, id);
      if (id == kBatchMessageID) {
        EXPECT_EQ(m->ErrorCode, kErrorTransport);
        EXPECT_EQ(m->DataLen, 0);
        EXPECT_EQ(m->Data, nullptr);
      } else {
        EXPECT_EQ(DataOf(*m), Bytes{0x11});
      }
    }
    QueuedMessagePtr next = queue.GetNextMessage();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->MsgID, 600);
    EXPECT_EQ(queue.GetNextMessage(), nullptr);
  }
}

TEST_F(DataMessageQueueTest, AnEmptyBatchAloneStillGivesOneMessage) {
  AddWhole(kBatchMessageID, {});
  QueuedMessagePtr m = queue_.GetNextMessage();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ErrorCode, kErrorTransport);
  EXPECT_EQ(queue_.GetNextMessage(), nullptr);
  EXPECT_EQ(queue_.Count(), 0);
}

TEST_F(DataMessageQueueTest, QueuedStreamsAndBlocksAreFreedAsWhatTheyAre) {
  // Left in the queue: the destruction disposes of each by its kind (a stream freed as a block
  // would corrupt the pools; one not freed would leak).
  auto* queue = new TjzDataMessageQueue();
  queue->AddMessage(kBatchMessageID, kClient, 1, 0, 0, kThreeSubMessages.data(),
                    static_cast<std::int32_t>(kThreeSubMessages.size()),
                    static_cast<std::int32_t>(kThreeSubMessages.size()));
  QueuedMessagePtr first = queue->GetNextMessage();
  ASSERT_EQ(queue->Count(), 2);
  const Bytes part = Sequence(3);
  queue->AddMessage(1, kClient, 5, 0, 0, part.data(), 3, 20000);
  queue->Free();
}

}  // namespace
