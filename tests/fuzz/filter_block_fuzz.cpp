// Filter blocks: a 16-bit little-endian size, the block of that size as a peer or a dataset's filter
// gives it, then the record image (cut or zero-filled to the record's length) of FilterDictionary.

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/jzdbfilt.h"
#include "engine/jzlldict.h"
#include "tests/fuzz/fuzz_target.h"

namespace jzfuzz {

int FuzzFilterBlock(const std::uint8_t* data, std::size_t size) {
  EnsureUnits();
  const TjzDataDictionary& dictionary = FilterDictionary();
  if (size < 2 || size > 0x20000) return 0;
  const std::size_t block_size = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
  // The block alone in its buffer, so that a read past its end is one the sanitizers see.
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[block_size == 0 ? 1 : block_size]);
  std::copy_n(data + 2, block_size, block.get());
  const std::span<std::uint8_t> span(block.get(), block_size);
  const std::size_t rest = size - 2 - block_size;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(dictionary.PhysicalRecordLength()), 0);
  std::copy_n(data + 2 + block_size, std::min(rest, record.size()), record.begin());

  const bool sound = IsSoundFilterBlock(span, dictionary);
  const TjzFilterVerdict verdict = EvaluateFilterBlock(span, dictionary, record);
  if (sound) Check(verdict != TjzFilterVerdict::kInvalid, "a block found sound evaluates to invalid");
  // Sound once, sound again: the numbers it corrected stay corrected.
  if (sound) Check(IsSoundFilterBlock(span, dictionary), "a sound block is not sound a second time");
  return 0;
}

}  // namespace jzfuzz
