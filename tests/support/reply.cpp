/*
 * Records a reply in the CapturedReply whose address is the cookie, so that object must outlive
 * the request; calls accumulates, while the other fields keep just the latest reply.
 */
#include "tests/support/reply.h"

namespace jztest {

void CaptureReply(std::int32_t msg_id, std::int32_t error_code, const void* data, std::intptr_t cookie,
                  std::int32_t length) {
  auto* reply = reinterpret_cast<CapturedReply*>(cookie);
  ++reply->calls;
  reply->msg_id = msg_id;
  reply->error_code = error_code;
  reply->length = length;
  reply->had_data = data != nullptr;
  reply->data.clear();
  if (data != nullptr && length > 0) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    reply->data.assign(bytes, bytes + length);
  }
}

}  // namespace jztest
