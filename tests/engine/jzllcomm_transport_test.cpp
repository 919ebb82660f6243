// The transport base and the threaded transport: settings, the command handler's link, the
// caller's side of requests and the hand-over of a request to the worker (played by the test).

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/jzllcomm.h"
#include "engine/jzllcomp.h"
#include "engine/jzlllog.h"
#include "engine/jzllreq.h"
#include "platform/threads.h"
#include "platform/tick.h"
#include "tests/support/reply.h"
#include "tests/support/wait.h"
#include "engine/jzllcomm_testing.h"

namespace {

using jztest::WaitUntil;
using Reply = jztest::CapturedReply;
// Passed as the callback of Request, together with the address of a Reply cast to an integer. That
// Reply is filled from inside the call, so it has to outlive it.
constexpr auto Capture = jztest::CaptureReply;

// A threaded transport whose worker is the test: it takes the queued requests and ends them.
class TestTransport : public TjzThreadedTransport {
 public:
  TestTransport() : TjzThreadedTransport(nullptr) {}

  // Returns null while nothing is queued, which is what lets WaitTake poll it.
  TjzRequest* Take() { return TakeNextRequest(); }
  // Waits for the next queued request.
  TjzRequest* WaitTake() {
    TjzRequest* request = nullptr;
    // The predicate stores the request as a side effect, so the poll that succeeds has already
    // taken it off the queue. On a time-out the check fails without ending the test and null is
    // returned, so a caller has to be ready for null.
    EXPECT_TRUE(WaitUntil([&] { return (request = Take()) != nullptr; }));
    return request;
  }
  void Pend(TjzRequest* request) { AddPending(request); }
  bool Unpend(TjzRequest* request) { return RemovePending(request); }
  // Needs both the request id and the client id to match: the same id asked for under another
  // client gives null.
  TjzRequest* Find(std::uint32_t id, TjzClientID client_id) const { return FindPending(id, client_id); }
  std::vector<TjzRequest*> TakePending(TjzClientID client_id) { return TakePendingOfClient(client_id); }
  // True means the request went back to a caller that is still waiting, false that the transport
  // has freed it. Either way the worker has given it up and must not touch the pointer again.
  bool Finish(TjzRequest* request) { return FinishRequest(request); }
  // Ends a request with an error instead of a reply, with the same result as Finish. With
  // link_lost the caller's callback sees a reply of length 0, without it a length of -1.
  bool FailWith(TjzRequest* request, std::int32_t code, bool link_lost = false) {
    return FailRequest(request, code, link_lost);
  }
  // A reference, so that a test can assign a new counter and choose where the numbering goes on.
  TjzRequestIds& Ids() { return TjzTransportTesting::RequestIds(*this); }

  // The base class still does its own work first; the record is an addition to it. The data is not
  // kept, just the message id and the error code.
  void Reply(std::int32_t msg_id, std::int32_t error_code, const void* data, std::int32_t data_len) override {
    TjzThreadedTransport::Reply(msg_id, error_code, data, data_len);
    replies.push_back({msg_id, error_code});
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> replies;

 protected:
  // The state hooks do nothing, so Startup reaches StateStarted without a worker being started
  // here. That leaves the queue to the test, which would otherwise compete for the requests.
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}
};

// Components are released through Free, so a unique_ptr needs this in place of its default delete.
struct TransportDeleter {
  void operator()(TjzComponent* c) const { c->Free(); }
};

// A log that keeps its lines.
class LinesLog : public TjzBaseLog {
 public:
  LinesLog() : TjzBaseLog(nullptr) {}
  // A block is kept as its title and length, not its bytes: four bytes titled "Data" become "[Data
  // 4]". Tests can then compare whole lines.
  void WriteBlock(const std::string& title, const void* data, int length) override {
    Add("[" + title + " " + std::to_string(length) + "]");
  }
  void WriteString(const std::string& text) override { Add(text); }
  void WriteStringFmt(std::string_view format, const TVarRecs& args) override { Add(Format(format, args)); }
  void WriteStrings(const std::vector<std::string>& texts) override {
    for (const std::string& t : texts) Add(t);
  }
  // Returns a copy made under the lock, so the result stays valid while other threads go on adding
  // lines.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

 private:
  void Add(std::string line) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A dependent that keeps what it is told.
class Listener : public TjzComponent {
 public:
  Listener() : TjzComponent(nullptr) {}
  // The base class handles the notification first, as it would without this override; the record
  // then keeps the order of arrival.
  void ReceiveNotification(NotifyOperation operation, TjzComponent* sender, std::intptr_t data) override {
    TjzComponent::ReceiveNotification(operation, sender, data);
    told.push_back({operation, data});
  }
  std::vector<std::pair<NotifyOperation, std::intptr_t>> told;
};

// A command handler that records the ids of the messages it is given and sends no reply.
class Handler : public TjzBaseCommandHandler {
 public:
  Handler() : TjzBaseCommandHandler(nullptr) {}
  void Process(QueuedMessage& message) override { seen.push_back(message.MsgID); }
  std::vector<std::int32_t> seen;

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}
};

class ThreadedTransportTest : public testing::Test {
 protected:
  // Multi-threading is switched on before the transport is created. A failed ASSERT here makes
  // gtest skip the test body, so tests can rely on a started transport.
  void SetUp() override {
    SetMultiThread();
    transport_.reset(new TestTransport());
    transport_->Startup();
    ASSERT_EQ(transport_->State(), StateStarted);
  }

  std::unique_ptr<TestTransport, TransportDeleter> transport_;
};

TEST_F(ThreadedTransportTest, ARequestWaitsForItsReply) {
  Reply reply;
  std::int32_t code = -1;
  // Request blocks until it is answered, so it runs on its own thread while the test thread plays
  // the worker.
  std::thread caller([&] {
    code = transport_->Request(7, 100, 10000, "abc", 3, Capture, reinterpret_cast<std::intptr_t>(&reply));
  });
  TjzRequest* request = transport_->WaitTake();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->ClientID(), 7u);
  EXPECT_EQ(request->MsgID(), 100);
  EXPECT_EQ(request->ReplyMode(), kReplyModeRequest);
  EXPECT_EQ(std::string(static_cast<const char*>(request->Data()), 3), "abc");
  EXPECT_NE(request->RequestID(), 0u);
  // The worker's part: pending, a reply, then the hand-back.
  transport_->Pend(request);
  EXPECT_EQ(transport_->Find(request->RequestID(), 7), request);
  EXPECT_EQ(transport_->Find(request->RequestID(), 8), nullptr) << "a pending id is looked up per link";
  ASSERT_TRUE(request->StartReply(100, 0, "xyz!", 4, 4));
  // The request leaves the pending list before Finish hands it back, since from then on it belongs
  // to the caller and the list must not still point to it. The second Unpend shows that a request
  // no longer listed is reported as false.
  ASSERT_TRUE(transport_->Unpend(request));
  EXPECT_FALSE(transport_->Unpend(request));
  EXPECT_TRUE(transport_->Finish(request));
  // The join comes before code and reply are read: the other thread writes both.
  caller.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.msg_id, 100);
  EXPECT_EQ(std::string(reply.data.begin(), reply.data.end()), "xyz!");
  EXPECT_EQ(transport_->QueuedCount(), 0);
  EXPECT_EQ(TjzTransportTesting::PendingCount(*transport_), 0);
}

TEST_F(ThreadedTransportTest, ACallerThatGivesUpLeavesItsRequestToTheTransport) {
  // Still queued: the callback runs once with the request's own message id and 288, no data.
  Reply reply;
  // Nobody takes the request, so the call can run on the test's own thread and come back by its
  // time-out.
  EXPECT_EQ(transport_->Request(7, 100, 1, nullptr, 0, Capture, reinterpret_cast<std::intptr_t>(&reply)),
            kErrorWaitTimedOut);
  EXPECT_EQ(reply.calls, 1);
  EXPECT_EQ(reply.msg_id, 100);
  EXPECT_EQ(reply.error_code, kErrorWaitTimedOut);
  EXPECT_EQ(reply.length, -1);
  EXPECT_FALSE(reply.had_data);
  TjzRequest* queued = transport_->Take();
  ASSERT_NE(queued, nullptr);
  // Giving up does not remove the request from the queue. It stays there marked as aborted, and
  // whoever takes it has to free it.
  EXPECT_TRUE(queued->Aborted());
  queued->Free();

  // Pending when the caller gives up: the late reply's end frees it (Finish says so).
  Reply late;
  // The time-out is 1 ms, but Request waits 500 ms longer than asked, which leaves the test time
  // to take the request and make it pending before the caller gives up.
  std::thread caller(
      [&] { transport_->Request(7, 101, 1, nullptr, 0, Capture, reinterpret_cast<std::intptr_t>(&late)); });
  TjzRequest* pending = transport_->WaitTake();
  transport_->Pend(pending);
  caller.join();
  EXPECT_EQ(late.error_code, kErrorWaitTimedOut);
  ASSERT_TRUE(pending->StartReply(101, 0, "zz", 2, 2));
  ASSERT_TRUE(transport_->Unpend(pending));
  EXPECT_FALSE(transport_->Finish(pending));  // freed by the transport
  EXPECT_EQ(TjzTransportTesting::PendingCount(*transport_), 0);
}

TEST_F(ThreadedTransportTest, ANegativeTimeoutIsALimitToo) {
  // Time-out + 500 ms, down to a wait that gives up at once; only 0 waits without limit.
  for (const std::int32_t timeout : {-1, -499, -500, -501, INT32_MIN}) {
    SCOPED_TRACE(timeout);
    Reply reply;
    std::atomic<bool> done{false};
    std::thread caller([&] {
      transport_->Request(7, 100, timeout, nullptr, 0, Capture, reinterpret_cast<std::intptr_t>(&reply));
      done = true;
    });
    // For the shortest waits the caller may be gone before this line, but its request is still
    // queued and can be taken all the same.
    TjzRequest* request = transport_->WaitTake();
    ASSERT_NE(request, nullptr);
    transport_->Pend(request);
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    // A caller still waiting is let go by a reply.
    ASSERT_TRUE(transport_->Unpend(request));
    // Finish comes before the join because it releases a caller that is still waiting; the other
    // way round, a wait without limit would hang the test instead of failing it.
    const bool got_back = transport_->Finish(request);
    caller.join();
    EXPECT_FALSE(got_back) << "the caller should have given up";
    EXPECT_EQ(reply.error_code, kErrorWaitTimedOut);
    EXPECT_EQ(reply.length, -1);
  }
}

TEST_F(ThreadedTransportTest, ALostLinkEndsARequestWithAnEmptyReplyAFailedSendWithoutOne) {
  for (const bool link_lost : {true, false}) {
    SCOPED_TRACE(link_lost ? "link lost" : "send failed");
    Reply reply;
    std::thread caller([&] {
      transport_->Request(7, 100, 10000, "a", 1, Capture, reinterpret_cast<std::intptr_t>(&reply));
    });
    TjzRequest* request = transport_->WaitTake();
    ASSERT_NE(request, nullptr);
    // True because the caller, with its 10 second time-out, is still waiting and gets the request
    // back.
    EXPECT_TRUE(transport_->FailWith(request, 292, link_lost));
    caller.join();
    EXPECT_EQ(reply.msg_id, 100);
    EXPECT_EQ(reply.error_code, 292);
    EXPECT_EQ(reply.length, link_lost ? 0 : -1);
    EXPECT_FALSE(reply.had_data);
  }
}

TEST_F(ThreadedTransportTest, PostedMessages) {
  // Mode 1: nobody waits; the transport frees it once sent.
  EXPECT_EQ(transport_->Post(3, 200, "p", 1, 1000, kReplyModePost), 0);
  TjzRequest* posted = transport_->Take();
  ASSERT_NE(posted, nullptr);
  EXPECT_EQ(posted->ReplyMode(), kReplyModePost);
  // False although nothing failed: a posted message has no caller to go back to, so the transport
  // frees it here.
  EXPECT_FALSE(transport_->Finish(posted));

  // Mode 2: the caller waits until it is sent, and hears of a failed send.
  std::int32_t code = -1;
  std::thread caller([&] { code = transport_->Post(3, 201, nullptr, 0, 10000, kReplyModePostAndWait); });
  TjzRequest* waited = transport_->WaitTake();
  EXPECT_TRUE(transport_->FailWith(waited, 42));
  caller.join();
  EXPECT_EQ(code, 42);

  // Mode 2 waits exactly its time-out; the message stays with the transport.
  EXPECT_EQ(transport_->Post(3, 202, nullptr, 0, 1, kReplyModePostAndWait), kErrorWaitTimedOut);
  TjzRequest* left = transport_->Take();
  ASSERT_NE(left, nullptr);
  // Like a timed-out Request, the message stays queued and marked as aborted; Finish then frees it
  // and returns false.
  EXPECT_TRUE(left->Aborted());
  EXPECT_FALSE(transport_->Finish(left));
}

TEST_F(ThreadedTransportTest, RequestIdsSkipZeroAndIdsStillHeld) {
  // The counter steps before it hands out an id: from 0xFFFFFFFE the first is 0xFFFFFFFF, the next
  // step wraps to 0, which is skipped, and so 1 and 2 follow.
  transport_->Ids() = TjzRequestIds(0xFFFFFFFE);
  std::vector<TjzRequest*> requests;
  for (int i = 0; i < 3; ++i) {
    transport_->Post(1, 300 + i, nullptr, 0, 0, kReplyModePost);
    requests.push_back(transport_->Take());
  }
  EXPECT_EQ(requests[0]->RequestID(), 0xFFFFFFFFu);
  EXPECT_EQ(requests[1]->RequestID(), 1u);
  EXPECT_EQ(requests[2]->RequestID(), 2u);
  // 1 is still held (it waits for its reply, say): the counter passes over it.
  transport_->Pend(requests[1]);
  // Starting again from 0 makes 1 and 2 the next candidates. Both are still held, one pending and
  // one taken but not finished, so the new message gets 3.
  transport_->Ids() = TjzRequestIds(0);
  transport_->Post(1, 303, nullptr, 0, 0, kReplyModePost);
  TjzRequest* next = transport_->Take();
  EXPECT_EQ(next->RequestID(), 3u) << "1 is pending and 2 in the worker's hands";
  for (TjzRequest* r : {requests[0], requests[2], next}) transport_->Finish(r);
  // TakePending also removes what it returns, which leaves the test to finish the request itself.
  EXPECT_EQ(transport_->TakePending(1), std::vector<TjzRequest*>{requests[1]});
  transport_->Finish(requests[1]);
}

TEST_F(ThreadedTransportTest, DestructionFreesWhatIsLeftOnce) {
  transport_->Post(1, 400, "a", 1, 0, kReplyModePost);
  transport_->Post(1, 401, "b", 1, 0, kReplyModePost);
  // One pending whose caller gave up.
  Reply gave_up;
  std::thread caller([&] {
    transport_->Request(1, 402, 1, nullptr, 0, Capture, reinterpret_cast<std::intptr_t>(&gave_up));
  });
  TjzRequest* first = transport_->WaitTake();   // 400
  TjzRequest* second = transport_->WaitTake();  // 401
  TjzRequest* request = transport_->WaitTake();
  transport_->Pend(request);
  caller.join();
  transport_->Finish(first);
  transport_->Finish(second);
  transport_->Post(1, 403, "c", 1, 0, kReplyModePost);
  EXPECT_EQ(transport_->QueuedCount(), 1);
  EXPECT_EQ(TjzTransportTesting::PendingCount(*transport_), 1);
  // Two requests are left, in different places: 403 in the queue and 402, given up by its caller,
  // in the pending list. Each has to be freed by the destructor.
  transport_.reset();  // the sanitizers see a leak or a second free
}

TEST_F(ThreadedTransportTest, LogLinesNeverCarryTheLogInRecords) {
  LinesLog* log = new LinesLog();
  transport_->SetEventLog(log);
  transport_->SetEventLogEnabled(true);
  transport_->SetEventLogOptions(TransportLogBit(jztpLogRequests) | TransportLogBit(jztpLogReplies));
  // These two are built on the stack and never queued, so their ids are set by hand to make the
  // expected lines predictable.
  TjzRequest request(5, 1000, "abcd", 4, 300, kReplyModeRequest);
  request.SetRequestID(9);
  TjzRequest login(5, kAddClientMsgID, "secret record", 13, 300, kReplyModeRequest);
  login.SetRequestID(10);
  transport_->LogRequest(request, "Req");
  transport_->LogRequest(login, "Req");
  transport_->LogReply(9, 5, 1000, 2, 0, "ok");
  transport_->LogReply(10, 5, kAddClientMsgID, 25, 0, "0123456789012345678901234");
  // For the log-in message, id 15, the header line with its length is written but the data block
  // is left out, for the request and for the reply alike. The other message gets both lines.
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{
                              "Req: 9, Clnt 5, Msg 1000, Len 4, Tmout 300",
                              "[Data 4]",
                              "Req: 10, Clnt 5, Msg 15, Len 13, Tmout 300",
                              "Reply: 9, Clnt 5, Msg 1000, Len 2, Err 0",
                              "[Data 2]",
                              "Reply: 10, Clnt 5, Msg 15, Len 25, Err 0",
                          }));
  // The line of a caller that gave up.
  Reply reply;
  transport_->Request(5, 1001, 1, nullptr, 0, Capture, reinterpret_cast<std::intptr_t>(&reply));
  TjzRequest* left = transport_->Take();
  EXPECT_EQ(log->Lines().back(), Format("*** Req %d aborted, Clnt 5, Err 288, Tmout 1", {left->RequestID()}));
  left->Free();
  // Without the option nothing is written.
  transport_->SetEventLogOptions(0);
  transport_->LogRequest(request, "Req");
  // Six lines from the direct calls and one from the caller that gave up; the last LogRequest adds
  // none.
  EXPECT_EQ(log->Lines().size(), 7u);
  log->Free();
  // Freeing the log is enough to clear the transport's pointer to it; no SetEventLog(nullptr) is
  // needed.
  EXPECT_EQ(transport_->EventLog(), nullptr);
}

TEST(TransportInterfaceTest, CommandHandlerLinkAndProcess) {
  SetMultiThread();
  std::unique_ptr<TestTransport, TransportDeleter> transport(new TestTransport());
  transport->Startup();
  QueuedMessage message{};
  message.MsgID = 777;

  // Without a command handler a request is answered with 153 rather than left unanswered.
  transport->Process(message);
  EXPECT_EQ(transport->replies, (std::vector<std::pair<std::int32_t, std::int32_t>>{{777, 153}}));
  EXPECT_EQ(TjzBaseTransport::CurrentTransport(), transport.get());
  // The answer with 153 does not count as a processed message; the count moves to 1 once a handler
  // takes one.
  EXPECT_EQ(transport->MsgCount(), 0);

  auto* handler = new Handler();
  transport->SetCommandHandler(handler);
  EXPECT_EQ(handler->TransportCount(), 1);
  transport->Process(message);
  EXPECT_EQ(handler->seen, std::vector<std::int32_t>{777});
  EXPECT_EQ(transport->MsgCount(), 1);
  transport->ResetMsgCount();
  EXPECT_EQ(transport->MsgCount(), 0);
  // Unlinking does not free the handler, which is why it can be linked again below. The handler's
  // own count of transports follows each change.
  transport->SetCommandHandler(nullptr);
  EXPECT_EQ(handler->TransportCount(), 0);
  // A handler that goes away is forgotten.
  transport->SetCommandHandler(handler);
  handler->Free();
  EXPECT_EQ(transport->GetCommandHandler(), nullptr);
}

TEST(TransportInterfaceTest, ALostConnectionTellsTheDependents) {
  std::unique_ptr<TestTransport, TransportDeleter> transport(new TestTransport());
  Listener* listener = new Listener();
  transport->AddDependent(listener);
  // The transport is neither started nor given a callback here, so OnConnectionLost is already set
  // by construction.
  ASSERT_TRUE(transport->OnConnectionLost);
  transport->OnConnectionLost(transport.get(), 0x80000005);
  ASSERT_EQ(listener->told.size(), 1u);
  EXPECT_EQ(listener->told[0].first, kNotifyConnectionLost);
  // The error code travels as the notification's data and has to arrive unchanged, top bit
  // included.
  EXPECT_EQ(listener->told[0].second, 0x80000005);
  // Destruction tells the dependents before anything else.
  transport.reset();
  ASSERT_GE(listener->told.size(), 2u);
  EXPECT_EQ(listener->told[1].first, kNotifyDestroying);
  // The listener is not owned by the transport it depends on: it outlives it, can still be read
  // after the reset, and is freed by the test.
  listener->Free();
}

}  // namespace
