/*
 * Checks how the command handler picks a routine for a message and what it answers when there is
 * none or the routine throws. The tests join message tables to the fixture's handler, deliver
 * requests through the recorder and read its sent list in delivery order. Tables are asked in the
 * order they joined, so an earlier one hides a later one's routine for the same id.
 */
#include "server/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/jzllexcp.h"

#include "tests/support/reply_recorder.h"

namespace jzserver {
namespace {

// Tables local to a test body are gone before these members are, so none outlives the handler it
// joined.
class ServerHandlerTest : public testing::Test {
 protected:
  ServerHandlerTest() : handler_(new TjzServerCommandHandler(nullptr)), transport_(new ReplyRecorder()) {}
  Owned<TjzServerCommandHandler> handler_;
  Owned<ReplyRecorder> transport_;
};

TEST_F(ServerHandlerTest, AMessageNobodyKnowsIsAnsweredWithAnError) {
  transport_->Deliver(*handler_, 4242, {1, 2, 3});
  ASSERT_EQ(transport_->sent.size(), 1u);
  EXPECT_EQ(transport_->sent[0].msg_id, 4242);
  EXPECT_EQ(transport_->sent[0].error_code, kErrorMessageNotRecognized);
  EXPECT_TRUE(transport_->sent[0].data.empty());
}

TEST_F(ServerHandlerTest, TablesServeTheirMessagesInTheOrderTheyJoined) {
  Owned<TjzMessageTablePlugin> first(new TjzMessageTablePlugin(nullptr));
  Owned<TjzMessageTablePlugin> second(new TjzMessageTablePlugin(nullptr));
  first->SetCommandHandler(handler_.get());
  second->SetCommandHandler(handler_.get());
  EXPECT_TRUE(first->AddRoutine(100, [](const QueuedMessage& m) {
    return ServerReply{0, 0, Bytes(m.Block(), m.Block() + m.DataLen)};
  }));
  // A second routine for an id the table already has is refused, and the first stays: the delivery
  // below still echoes {5, 6}.
  EXPECT_FALSE(first->AddRoutine(100, [](const QueuedMessage&) { return ServerReply{}; }));
  // A reply's message id of 0 means the request's own, so this answer is recorded as message 100
  // with error 1.
  second->AddRoutine(100, [](const QueuedMessage&) { return ServerReply{0, 1, {}}; });
  second->AddRoutine(200, [](const QueuedMessage&) { return ServerReply{255, 0, {9}}; });

  transport_->Deliver(*handler_, 100, {5, 6});
  transport_->Deliver(*handler_, 200, {});
  // With this routine gone, message 100 falls through to the second table, whose error 1 shows who
  // answered.
  first->RemoveRoutine(100);
  transport_->Deliver(*handler_, 100, {});
  ASSERT_EQ(transport_->sent.size(), 3u);
  EXPECT_EQ(transport_->sent[0].error_code, 0);
  EXPECT_EQ(transport_->sent[0].data, (Bytes{5, 6}));
  // A routine may answer under another message id (a batch).
  EXPECT_EQ(transport_->sent[1].msg_id, 255);
  EXPECT_EQ(transport_->sent[1].data, (Bytes{9}));
  EXPECT_EQ(transport_->sent[2].msg_id, 100);
  EXPECT_EQ(transport_->sent[2].error_code, 1);

  // A table that leaves takes its messages with it.
  second.reset();
  transport_->Deliver(*handler_, 200, {});
  EXPECT_EQ(transport_->sent.back().error_code, kErrorMessageNotRecognized);
}

TEST_F(ServerHandlerTest, ARoutineThatRaisesIsAnsweredWithAnError) {
  Owned<TjzMessageTablePlugin> table(new TjzMessageTablePlugin(nullptr));
  table->SetCommandHandler(handler_.get());
  // An EjzException's own code, here 288, becomes the reply's error code; the std::runtime_error
  // below has none and is answered with kErrorRequestRejected.
  table->AddRoutine(1,
                    [](const QueuedMessage&) -> ServerReply { throw EjzException(GeneralStringTable, 288); });
  table->AddRoutine(2, [](const QueuedMessage&) -> ServerReply { throw std::runtime_error("broken"); });
  transport_->Deliver(*handler_, 1, {});
  transport_->Deliver(*handler_, 2, {});
  ASSERT_EQ(transport_->sent.size(), 2u);
  EXPECT_EQ(transport_->sent[0].error_code, 288);
  EXPECT_EQ(transport_->sent[1].error_code, kErrorRequestRejected);
  EXPECT_EQ(transport_->sent[1].msg_id, 2);
}

}  // namespace
}  // namespace jzserver
