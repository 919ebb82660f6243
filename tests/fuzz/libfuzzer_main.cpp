// The libFuzzer entry of one target, chosen by JZ_FUZZ_ENTRY when the target's program is built.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return jzfuzz::JZ_FUZZ_ENTRY(data, size);
}
