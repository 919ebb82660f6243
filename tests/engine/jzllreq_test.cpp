#include "engine/jzllreq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Sequence(int n, std::uint8_t from = 1) {
  Bytes b(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(from + i);
  return b;
}

Bytes ReplyOf(const TjzRequest& r) {
  if (r.ReplyData() == nullptr) return {};
  const auto* p = static_cast<const std::uint8_t*>(r.ReplyData());
  return Bytes(p, p + r.ReplyDataLen());
}

Bytes ReplyOf(const TjzReplyResult& r) {
  if (r.ReplyData() == nullptr) return {};
  const auto* p = static_cast<const std::uint8_t*>(r.ReplyData());
  return Bytes(p, p + r.ReplyDataLen());
}

TEST(TjzRequestTest, KeepsAPrivateCopyOfItsData) {
  Bytes data = Sequence(6);
  auto* r = new TjzRequest(3, 1280, data.data(), 6, 10000, kReplyModeRequest);
  data.assign(6, 0);
  EXPECT_EQ(std::memcmp(r->Data(), Sequence(6).data(), 6), 0);
  EXPECT_EQ(r->DataLen(), 6);
  EXPECT_EQ(r->BytesToGo(), 6);
  EXPECT_EQ(r->BytesSent(), 0);
  EXPECT_EQ(r->ClientID(), 3u);
  EXPECT_EQ(r->MsgID(), 1280);
  EXPECT_EQ(r->Timeout(), 10000);
  EXPECT_EQ(r->ReplyMsgID(), -1);
  EXPECT_EQ(r->ReplyDataLen(), -1);
  EXPECT_EQ(r->ErrorCode(), 0);
  EXPECT_FALSE(r->Aborted());

  r->CountSent(4);
  EXPECT_EQ(r->BytesToGo(), 2);
  EXPECT_EQ(r->BytesSent(), 4);
  r->CountSent(9);  // never past the data
  EXPECT_EQ(r->BytesToGo(), 0);
  EXPECT_EQ(r->BytesSent(), 6);
  r->Free();

  TjzRequest empty(3, 9, nullptr, 0, 0, kReplyModePost);
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_EQ(empty.BytesToGo(), 0);
  TjzRequest negative(3, 9, nullptr, -5, 0, kReplyModePost);
  EXPECT_EQ(negative.DataLen(), 0);
}

TEST(TjzRequestTest, ReplyModeNames) {
  EXPECT_STREQ(ReplyModeName(kReplyModeRequest), "Req");
  EXPECT_STREQ(ReplyModeName(kReplyModePost), "Post");
  EXPECT_STREQ(ReplyModeName(kReplyModePostAndWait), "Post&Wait");
  EXPECT_STREQ(ReplyModeName(3), "");
}

TEST(TjzRequestTest, ReplyPartsFillExactlyTheAnnouncedTotal) {
  TjzRequest r(1, 1280, nullptr, 0, 0, kReplyModeRequest);
  const Bytes all = Sequence(30);
  ASSERT_TRUE(r.StartReply(1280, 0, all.data(), 25, 10));
  EXPECT_EQ(r.ReplyBytesReceived(), 10);
  ASSERT_TRUE(r.AppendReplyPart(all.data() + 10, 10));
  ASSERT_TRUE(r.AppendReplyPart(all.data() + 20, 10));  // the last 5 bytes are dropped
  EXPECT_EQ(r.ReplyBytesReceived(), 25);
  ASSERT_TRUE(r.AppendReplyPart(all.data(), 3));
  EXPECT_EQ(r.ReplyBytesReceived(), 25);
  EXPECT_EQ(ReplyOf(r), Sequence(25));

  // A first part longer than its total keeps the total.
  ASSERT_TRUE(r.StartReply(1281, 4, all.data(), 3, 30));
  EXPECT_EQ(ReplyOf(r), Sequence(3));
  EXPECT_EQ(r.ReplyMsgID(), 1281);
  EXPECT_EQ(r.ErrorCode(), 4);

  ASSERT_TRUE(r.StartReply(1282, 0, nullptr, 0, 0));
  EXPECT_EQ(r.ReplyDataLen(), 0);
  EXPECT_EQ(r.ReplyBytesReceived(), 0);
}

// A part whose source writes it (a caller's read unscrambling into the reply) is asked for the
// part's bytes once, cut to what the reply still misses, and they go where a copy would put them.
TEST(TjzRequestTest, ReplyPartsWrittenByTheirSourceGoWhereACopyWould) {
  struct Writes {
    std::vector<std::int32_t> asked;
    std::uint8_t next = 1;  // as Sequence counts
  } writes;
  const TjzReplyPartSource source(&writes, [](const void* context, void* to, std::int32_t n) {
    auto* w = static_cast<Writes*>(const_cast<void*>(context));
    w->asked.push_back(n);
    auto* bytes = static_cast<std::uint8_t*>(to);
    for (std::int32_t i = 0; i < n; ++i) bytes[i] = w->next++;
  });
  TjzRequest r(1, 1280, nullptr, 0, 0, kReplyModeRequest);
  ASSERT_TRUE(r.StartReply(1280, 0, source, 25, 10));
  ASSERT_TRUE(r.AppendReplyPart(source, 10));
  ASSERT_TRUE(r.AppendReplyPart(source, 10));  // 5 bytes missing: only they are asked for
  ASSERT_TRUE(r.AppendReplyPart(source, 3));   // none missing: nothing is asked
  EXPECT_EQ(writes.asked, (std::vector<std::int32_t>{10, 10, 5}));
  EXPECT_EQ(ReplyOf(r), Sequence(25));
  // An empty source for a part with bytes is refused, as a null pointer is.
  EXPECT_FALSE(r.AppendReplyPart(TjzReplyPartSource(nullptr), 2));
  EXPECT_FALSE(r.StartReply(1280, 0, TjzReplyPartSource(nullptr), 8, 2));
}

TEST(TjzRequestTest, RefusesReplyLengthsOutOfBounds) {
  const Bytes part = Sequence(8);
  const struct {
    const char* name;
    std::int32_t total_len;
    std::int32_t part_len;
    const void* data;
  } starts[] = {
      {"negative total", -1, 0, part.data()},
      {"total above the cap", kMaxMessageDataLen + 1, 8, part.data()},
      {"largest total", 0x7FFFFFFF, 8, part.data()},
      {"negative part", 8, -1, part.data()},
      {"no data for a part", 8, 8, nullptr},
  };
  for (const auto& c : starts) {
    SCOPED_TRACE(c.name);
    TjzRequest r(1, 1280, nullptr, 0, 0, kReplyModeRequest);
    EXPECT_FALSE(r.StartReply(1280, 0, c.data, c.total_len, c.part_len));
    EXPECT_EQ(r.ReplyDataLen(), -1);
    EXPECT_EQ(r.ReplyMsgID(), -1);
    EXPECT_EQ(r.ReplyData(), nullptr);
  }

  TjzRequest r(1, 1280, nullptr, 0, 0, kReplyModeRequest);
  EXPECT_FALSE(r.AppendReplyPart(part.data(), 8));  // a further part needs a first part
  EXPECT_EQ(r.ReplyDataLen(), -1);
  ASSERT_TRUE(r.StartReply(1280, 0, part.data(), 8, 2));
  EXPECT_FALSE(r.AppendReplyPart(part.data(), -1));
  EXPECT_FALSE(r.AppendReplyPart(nullptr, 2));
  EXPECT_EQ(r.ReplyBytesReceived(), 2);
  EXPECT_TRUE(r.StartReply(1280, 0, part.data(), kMaxMessageDataLen, 8));
}

TEST(TjzRequestTest, ASecondFirstPartReplacesTheReply) {
  // Heap-sized replies, so that a buffer left behind would show as a leak.
  TjzRequest r(1, 1280, nullptr, 0, 0, kReplyModeRequest);
  const Bytes first = Sequence(100, 1);
  const Bytes second = Sequence(100, 50);
  ASSERT_TRUE(r.StartReply(1280, 0, first.data(), 40000, 100));
  ASSERT_TRUE(r.StartReply(1280, 6, second.data(), 20000, 100));
  EXPECT_EQ(r.ReplyDataLen(), 20000);
  EXPECT_EQ(r.ReplyBytesReceived(), 100);
  EXPECT_EQ(std::memcmp(r.ReplyData(), second.data(), 100), 0);
}

TEST(TjzRequestTest, ACompletedReplyIsTheCallersAfterTheWait) {
  TjzRequest r(1, 1280, nullptr, 0, 5000, kReplyModeRequest);
  const Bytes reply = Sequence(5);
  ASSERT_TRUE(r.StartReply(1280, 0, reply.data(), 5, 5));
  ASSERT_TRUE(r.Signal());
  EXPECT_TRUE(r.Completed());
  const TjzReplyResult result = r.WaitForReply(0);
  EXPECT_FALSE(result.Aborted());
  EXPECT_FALSE(r.Aborted());
  EXPECT_EQ(result.ReplyMsgID(), 1280);
  EXPECT_EQ(result.ErrorCode(), 0);
  EXPECT_EQ(result.ReplyData(), r.ReplyData());
  EXPECT_EQ(ReplyOf(result), reply);
}

// The caller's own thread completing its request (its read took the reply) has nobody to wake:
// the event is left alone and the wait ends at once. Another thread's completion wakes it.
TEST(TjzRequestTest, OnlyACompletionFromAnotherThreadSignalsTheEvent) {
  {
    TjzRequest own(1, 1280, nullptr, 0, 5000, kReplyModeRequest);
    ASSERT_TRUE(own.StartReply(1280, 0, Sequence(3).data(), 3, 3));
    ASSERT_TRUE(own.Signal());
    EXPECT_EQ(WaitForSingleObject(own.EventHandle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    const TjzReplyResult result = own.WaitForReply(1);  // a wait would run out: 288
    EXPECT_FALSE(result.Aborted());
    EXPECT_EQ(result.ErrorCode(), 0);
    EXPECT_EQ(ReplyOf(result), Sequence(3));
  }
  TjzRequest other(1, 1280, nullptr, 0, 5000, kReplyModeRequest);
  ASSERT_TRUE(other.StartReply(1280, 0, Sequence(3).data(), 3, 3));
  bool signalled = false;
  std::thread worker([&] { signalled = other.Signal(); });
  worker.join();
  ASSERT_TRUE(signalled);
  EXPECT_EQ(WaitForSingleObject(other.EventHandle(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST(TjzRequestTest, ATimedOutWaitHandsTheRequestToTheWorker) {
  auto* r = new TjzRequest(1, 1292, nullptr, 0, 1, kReplyModeRequest);
  const TjzReplyResult result = r->WaitForReply(1);
  EXPECT_TRUE(result.Aborted());
  EXPECT_EQ(result.ErrorCode(), kErrorWaitTimedOut);
  EXPECT_EQ(result.ReplyMsgID(), 1292);
  EXPECT_EQ(result.ReplyData(), nullptr);
  EXPECT_EQ(result.ReplyDataLen(), -1);
  EXPECT_TRUE(r->Aborted());
  EXPECT_EQ(r->ErrorCode(), kErrorWaitTimedOut);
  EXPECT_EQ(r->ReplyMsgID(), 1292);

  // The late reply: the worker fills it in and then learns that the request is its own to free.
  const Bytes reply = Sequence(4);
  ASSERT_TRUE(r->StartReply(1292, 0, reply.data(), 4, 4));
  EXPECT_FALSE(r->Signal());
  EXPECT_FALSE(r->Completed());
  r->Free();
}

TEST(TjzRequestTest, ATimeOutAfterAFirstPartCopiesWhatHadArrived) {
  auto* r = new TjzRequest(1, 1292, nullptr, 0, 1, kReplyModeRequest);
  const Bytes part = Sequence(4, 0x41);
  ASSERT_TRUE(r->StartReply(1300, 0, part.data(), 8, 4));
  const TjzReplyResult result = r->WaitForReply(1);
  EXPECT_TRUE(result.Aborted());
  EXPECT_EQ(result.ErrorCode(), kErrorWaitTimedOut);  // never the 0 of the half-filled reply
  EXPECT_EQ(result.ReplyMsgID(), 1292);
  EXPECT_EQ(result.ReplyDataLen(), 8);
  EXPECT_EQ(ReplyOf(result), (Bytes{0x41, 0x42, 0x43, 0x44, 0, 0, 0, 0}));
  // The copy is the caller's: the worker may free the request at once.
  EXPECT_FALSE(r->Signal());
  r->Free();
  EXPECT_EQ(ReplyOf(result), (Bytes{0x41, 0x42, 0x43, 0x44, 0, 0, 0, 0}));
}

TEST(TjzRequestTest, FailEndsTheRequestWithItsOwnError) {
  // A lost link completes it as an empty reply; a failed send leaves it without one.
  for (const bool link_lost : {true, false}) {
    SCOPED_TRACE(link_lost ? "link lost" : "send failed");
    TjzRequest r(1, 9, nullptr, 0, 0, kReplyModeRequest);
    const Bytes part = Sequence(4);
    ASSERT_TRUE(r.StartReply(9, 0, part.data(), 8, 4));
    ASSERT_TRUE(r.Fail(292, link_lost));
    const TjzReplyResult result = r.WaitForReply(0);
    EXPECT_FALSE(result.Aborted());
    EXPECT_EQ(result.ErrorCode(), 292);
    EXPECT_EQ(result.ReplyMsgID(), 9);
    EXPECT_EQ(result.ReplyDataLen(), link_lost ? 0 : -1);
    EXPECT_EQ(result.ReplyData(), nullptr);
  }
}

TEST(TjzRequestIdsTest, SkipsZeroAndIdsStillInUse) {
  TjzRequestIds ids;
  EXPECT_EQ(ids.Next([](std::uint32_t) { return false; }), 1u);
  EXPECT_EQ(ids.Next([](std::uint32_t) { return false; }), 2u);
  const std::set<std::uint32_t> pending = {3, 4, 6};
  auto in_use = [&pending](std::uint32_t id) { return pending.count(id) != 0; };
  EXPECT_EQ(ids.Next(in_use), 5u);
  EXPECT_EQ(ids.Next(in_use), 7u);

  ids = TjzRequestIds(0xFFFFFFFEu);
  EXPECT_EQ(ids.Next(in_use), 0xFFFFFFFFu);
  EXPECT_EQ(ids.Next(in_use), 1u);  // the wrap skips 0
  ids = TjzRequestIds(0xFFFFFFFFu);
  const std::set<std::uint32_t> low = {1, 2};
  EXPECT_EQ(ids.Next([&low](std::uint32_t id) { return low.count(id) != 0; }), 3u);
}

// ---------------------------------------------------------------------------------------------
// The hand-over under races: a worker thread answers while the caller's wait runs out. Whatever
// the timing, the caller either sees the whole reply with its error code, or gives up with 288
// and a copy; the request is freed exactly once, by whoever owns it then (AddressSanitizer and
// ThreadSanitizer watch every touch).

constexpr int kReplyLen = 300;
constexpr std::int32_t kReplyError = 17;

// How the worker times its answer.
enum class Timing {
  Soon,             // a short random delay around the caller's time-out
  AfterAbort,       // only once the caller has given up
  WhileSending,     // holding the padlock as a send does, until the caller has given up
  HoldAfterSignal,  // completes while holding the padlock, and lets go a moment later
};

// A short busy delay that the compiler cannot drop.
void Spin(int n) {
  std::atomic<int> sink{0};
  for (int i = 0; i < n; ++i) sink.fetch_add(1, std::memory_order_relaxed);
}

// The worker's side: a reply in three parts, then the hand-over; frees the request when it
// is its own.
void Answer(TjzRequest* r, Timing timing, int spin) {
  const Bytes reply = Sequence(kReplyLen, 7);
  const bool sending = timing == Timing::WhileSending || timing == Timing::HoldAfterSignal;
  if (sending) r->Lock();
  if (timing == Timing::AfterAbort || timing == Timing::WhileSending) {
    while (!r->Aborted()) std::this_thread::yield();
  } else {
    Spin(spin);
  }
  bool ok = r->StartReply(r->MsgID(), kReplyError, reply.data(), kReplyLen, 100);
  ok = r->AppendReplyPart(reply.data() + 100, 100) && ok;
  ok = r->AppendReplyPart(reply.data() + 200, 100) && ok;
  EXPECT_TRUE(ok);
  const bool callers = r->Signal();
  if (timing == Timing::HoldAfterSignal) {
    // The caller frees the request now; its destruction must wait for this padlock.
    Spin(spin);
  }
  if (sending) r->Unlock();
  if (!callers) r->Free();
}

TEST(TjzRequestRaceTest, AReplyAroundTheTimeOutHasExactlyOneOwner) {
  SetMultiThread();
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> spins(0, 400000);
  constexpr int kRounds = 800;
  int aborted = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Timing timing = round % 10 == 0   ? Timing::AfterAbort
                          : round % 10 == 1 ? Timing::WhileSending
                          : round % 10 == 2 ? Timing::HoldAfterSignal
                                            : Timing::Soon;
    const std::int32_t msg_id = 1280 + round % 7;
    auto* r = new TjzRequest(1, msg_id, nullptr, 0, 1, kReplyModeRequest);
    std::thread worker(Answer, r, timing, spins(random));
    const TjzReplyResult result = r->WaitForReply(timing == Timing::HoldAfterSignal ? 0 : 1);
    if (result.Aborted()) {
      // From here on the request is the worker's: it is not touched again.
      ++aborted;
      EXPECT_EQ(result.ErrorCode(), kErrorWaitTimedOut);
      EXPECT_EQ(result.ReplyMsgID(), msg_id);
      // What had arrived, if anything: a prefix of the reply, zeros after it.
      if (result.ReplyDataLen() != -1) {
        ASSERT_EQ(result.ReplyDataLen(), kReplyLen);
        const Bytes got = ReplyOf(result);
        const Bytes want = Sequence(kReplyLen, 7);
        std::size_t k = 0;
        while (k < got.size() && got[k] == want[k]) ++k;
        while (k < got.size() && got[k] == 0) ++k;
        EXPECT_EQ(k, got.size());
      }
    } else {
      EXPECT_EQ(result.ErrorCode(), kReplyError);
      EXPECT_EQ(result.ReplyMsgID(), msg_id);
      EXPECT_EQ(ReplyOf(result), Sequence(kReplyLen, 7));
      EXPECT_EQ(r->ReplyBytesReceived(), kReplyLen);
      r->Free();  // waits for the worker to leave the request's locks
    }
    worker.join();
  }
  // The rounds whose worker waits for the abort give up every time.
  EXPECT_GE(aborted, 2 * kRounds / 10);
}

}  // namespace
