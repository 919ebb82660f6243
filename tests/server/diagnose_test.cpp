/*
 * Exercises the diagnostic echo and fault requests with hand-built records. The echo test calls
 * DiagnosticEcho directly and looks at the reply it returns. The fault test goes the longer way,
 * from the recorder's Deliver through a command handler to the fault plugin, and reads the answer
 * from the recorder's sent list. Both use the builders below, which put the fixed words first and
 * the variable bytes after them.
 */
#include "server/diagnose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/reply_recorder.h"

namespace jzserver {
namespace {

// The pattern starts at offset 4, so EchoRequest(7, {1, 2, 3}) is a 7-byte record; without a
// pattern only the length word is left.
Bytes EchoRequest(std::uint32_t length, Bytes pattern = {}) {
  Bytes request(4 + pattern.size());
  jzbytes::PutU32(request.data(), length);
  std::copy(pattern.begin(), pattern.end(), request.begin() + 4);
  return request;
}

// The two words fill offsets 0 to 7 and data follows, so 8 bytes is the least a record can have;
// the 7-byte case below is one short.
Bytes FaultRequest(std::uint32_t action, std::uint32_t argument, const Bytes& data = {}) {
  Bytes request(8 + data.size());
  jzbytes::PutU32(request.data(), action);
  jzbytes::PutU32(request.data() + 4, argument);
  std::copy(data.begin(), data.end(), request.begin() + 8);
  return request;
}

TEST(DiagnosticEchoTest, RepliesWithTheRequestedLength) {
  auto serve = [](Bytes request) {
    QueuedMessage message{};
    message.MsgID = kDiagnosticEchoMsgID;
    message.DataKind = TjzMessageData::Block;
    // An empty vector's data() need not be null, so the case without a record is made a definite
    // null with length 0.
    message.Data = request.empty() ? nullptr : request.data();
    message.DataLen = static_cast<std::int32_t>(request.size());
    return DiagnosticEcho(message);
  };
  ServerReply r = serve(EchoRequest(7, {1, 2, 3}));
  EXPECT_EQ(r.error_code, 0);
  // Seven bytes from a period of three: two whole rounds and the first byte again.
  EXPECT_EQ(r.data, (Bytes{1, 2, 3, 1, 2, 3, 1}));
  r = serve(EchoRequest(2, {1, 2, 3}));
  EXPECT_EQ(r.data, (Bytes{1, 2}));
  r = serve(EchoRequest(0));
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.data.empty());
  // Short, and longer than the block of periods the answer is copied from (so it crosses the
  // block's ends).
  for (std::uint32_t length : {1000u, 200003u}) {
    SCOPED_TRACE(length);
    r = serve(EchoRequest(length, {7, 8, 9}));
    ASSERT_EQ(r.data.size(), length);
    bool periodic = true;
    // Folded into one flag, so a wrong reply gives one failure and not one for each of up to
    // 200003 bytes.
    for (std::size_t i = 0; i < r.data.size(); ++i) periodic = periodic && r.data[i] == 7 + i % 3;
    EXPECT_TRUE(periodic);
  }
  // Without a pattern the bytes count up with a period of 251, so 253 bytes show the wrap: 250 at
  // index 250, then 0 and 1.
  r = serve(EchoRequest(253));
  ASSERT_EQ(r.data.size(), 253u);
  EXPECT_EQ(r.data[0], 0);
  EXPECT_EQ(r.data[250], 250);
  EXPECT_EQ(r.data[251], 0);
  EXPECT_EQ(r.data[252], 1);

  // Records that do not fit.
  EXPECT_EQ(serve({}).error_code, kErrorBadRequestRecord);
  EXPECT_EQ(serve({1, 0, 0}).error_code, kErrorBadRequestRecord);
  r = serve(EchoRequest(kMaxEchoReplyLen + 1));
  EXPECT_EQ(r.error_code, kErrorBadRequestRecord);
  EXPECT_TRUE(r.data.empty());
}

TEST(DiagnosticFaultTest, RecordsThatDoNotFitAreAnsweredWithAnError) {
  // Locals are destroyed in reverse order, so the handler outlives the plugin that was given its
  // raw pointer.
  Owned<TjzServerCommandHandler> handler(new TjzServerCommandHandler(nullptr));
  Owned<TjzFaultPlugin> faults(new TjzFaultPlugin(nullptr));
  faults->SetCommandHandler(handler.get());
  Owned<ReplyRecorder> transport(new ReplyRecorder());
  struct Case {
    const char* name;
    Bytes request;
    std::int32_t error_code;
  };
  const Case cases[] = {
      {"no record", {}, kErrorBadRequestRecord},
      {"short record", {1, 0, 0, 0, 0, 0, 0}, kErrorBadRequestRecord},
      {"unknown action", FaultRequest(99, 0), kErrorBadRequestRecord},
      {"delay too long", FaultRequest(kFaultDelay, kMaxFaultDelayMs + 1), kErrorBadRequestRecord},
      {"drop with data", FaultRequest(kFaultDrop, 0, {1}), kErrorBadRequestRecord},
      {"frame of length 0", FaultRequest(kFaultFrames, 0, {0, 0, 0, 0}), kErrorBadRequestRecord},
      {"frame cut short", FaultRequest(kFaultFrames, 0, {5, 0, 0, 0, 1, 2}), kErrorBadRequestRecord},
      {"frame length cut short", FaultRequest(kFaultFrames, 0, {5, 0}), kErrorBadRequestRecord},
      {"frame too long",
       FaultRequest(kFaultFrames, 0,
                    [] {
                      // Exactly 0x6001 bytes follow the length word, so the frame is whole and
                      // only its size is at issue.
                      Bytes frame(4 + 0x6001);
                      jzbytes::PutU32(frame.data(), 0x6001);
                      return frame;
                    }()),
       kErrorBadRequestRecord},
      {"unknown frame flag", FaultRequest(kFaultFrames, 8, {1, 0, 0, 0, 7}), kErrorBadRequestRecord},
      // A fitting record on a transport that has no links of its own cannot be carried out.
      {"a good record here", FaultRequest(kFaultDuplicate, 0), kErrorRequestRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that the count of 1 and index 0 refer to this case's answer.
    transport->sent.clear();
    transport->Deliver(*handler, kDiagnosticFaultMsgID, c.request);
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(transport->sent[0].msg_id, kDiagnosticFaultMsgID);
    EXPECT_EQ(transport->sent[0].error_code, c.error_code);
    EXPECT_TRUE(transport->sent[0].data.empty());
  }
}

}  // namespace
}  // namespace jzserver
