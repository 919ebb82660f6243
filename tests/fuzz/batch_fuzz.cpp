// The data message queue's batches: one byte that cuts the batch into parts, then the batch's
// data as a server sends it. The parts are assembled as a link hands them over, then the batch is
// unpacked.

#include <algorithm>
#include <cstring>

#include "classlib/streams.h"
#include "engine/jzdtmsgq.h"
#include "platform/bytes.h"
#include "tests/fuzz/fuzz_target.h"

namespace jzfuzz {

int FuzzBatch(const std::uint8_t* data, std::size_t size) {
  EnsureUnits();
  if (size < 1 || size > 0x40000) return 0;
  const std::size_t step = data[0] + 1;  // bytes a part
  const std::uint8_t* batch = data + 1;
  const auto length = static_cast<std::int32_t>(size - 1);

  TjzDataMessageQueue queue;
  std::int32_t at = std::min<std::int32_t>(length, static_cast<std::int32_t>(step));
  TjzPartStatus status = queue.AddMessage(kBatchMessageID, 1, 7, 1000, 0, batch, at, length);
  while (at < length) {
    Check(status == TjzPartStatus::Partial, "a batch is complete before its last part");
    const std::int32_t n = std::min<std::int32_t>(length - at, static_cast<std::int32_t>(step));
    status = queue.AppendMessagePart(kBatchMessageID, 1, 7, batch + at, n);
    at += n;
  }
  Check(status == TjzPartStatus::Complete, "a batch is not complete after its last part");

  // The sub-messages are the batch's heads and data as they stand, up to the first fault (or
  // only the first, when it has an error); a batch that yields none is one message of
  // kErrorTransport.
  const TjzBatchLayout layout = CheckBatchLayout(batch, length);
  std::int32_t offset = 0;
  int taken = 0;
  while (QueuedMessagePtr m = queue.GetNextMessage()) {
    ++taken;
    Check(m->ClientID == 1 && m->RequestID == 0, "a sub-message of other ids");
    if (layout.sub_messages == 0) {
      Check(m->MsgID == kBatchMessageID && m->ErrorCode == kErrorTransport && m->DataLen == 0,
            "a batch without sub-messages is not one error");
      continue;
    }
    Check(offset + kBatchHeadSize <= length, "a sub-message past the batch");
    if (offset + kBatchHeadSize > length) return 0;
    const std::uint8_t* head = batch + offset;
    const auto sub_size = static_cast<std::int32_t>(jzbytes::GetU32(head + 4));
    Check(sub_size >= kBatchHeadSize && sub_size <= length - offset, "a sub-message of a size out of bounds");
    if (sub_size < kBatchHeadSize || sub_size > length - offset) return 0;
    // A sub-message of the batch's own id is a batch in turn, unpacked when it reaches the head.
    if (jzbytes::GetU32(head) == static_cast<std::uint32_t>(kBatchMessageID)) return 0;
    Check(m->MsgID == static_cast<std::int32_t>(jzbytes::GetU32(head)), "a sub-message of another id");
    Check(m->ErrorCode == jzbytes::GetU16(head + 8), "a sub-message of another error");
    const std::int32_t n = sub_size - kBatchHeadSize;
    Check(m->DataLen == n, "a sub-message of another length");
    const void* bytes = nullptr;
    if (n == 0) {
      Check(m->DataKind == TjzMessageData::None, "a sub-message without data that has some");
    } else if (head[10] == 0) {
      Check(m->DataKind == TjzMessageData::Block, "a block's data not as a block");
      bytes = m->Block();
    } else {
      Check(m->DataKind == TjzMessageData::Stream, "a stream's data not as a stream");
      if (m->Stream() != nullptr) bytes = m->Stream()->Memory();
    }
    Check(n == 0 || (bytes != nullptr &&
                     std::memcmp(bytes, head + kBatchHeadSize, static_cast<std::size_t>(n)) == 0),
          "a sub-message of other data");
    offset += sub_size;
  }
  Check(taken == std::max(layout.sub_messages, 1), "another number of sub-messages than the batch holds");
  return 0;
}

}  // namespace jzfuzz
