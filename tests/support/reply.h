#pragma once
// What a transport's reply callback was handed: CaptureReply is the callback, its cookie the
// address of a CapturedReply.

#include <cstdint>

#include "tests/support/bytes.h"

namespace jztest {

struct CapturedReply {
  int calls = 0;
  std::int32_t msg_id = 0;
  std::int32_t error_code = 0;
  std::int32_t length = 0;
  bool had_data = false;
  Bytes data;
};

void CaptureReply(std::int32_t msg_id, std::int32_t error_code, const void* data, std::intptr_t cookie,
                  std::int32_t length);

}  // namespace jztest
