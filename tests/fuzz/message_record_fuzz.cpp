// Message records: the first two bytes choose a layout (little-endian, modulo their count), the
// third its request (even) or reply (odd) record, the rest is the record as a peer sends it.

#include <cstring>

#include "engine/jzclrec.h"
#include "tests/fuzz/fuzz_target.h"

namespace jzfuzz {

namespace {

// Kinds whose bytes a decoded value gives back exactly. The others read more than one form as
// one value (a Bool byte other than 0 and 1, the fill after a short string, an integer of the
// value encoding in a longer form than its shortest, a dictionary's stream).
bool KeepsItsBytes(TjzFieldKind kind) {
  switch (kind) {
    case TjzFieldKind::Bool:
    case TjzFieldKind::Str:
    case TjzFieldKind::Dict:
    case TjzFieldKind::VInt:
    case TjzFieldKind::VBool:
    case TjzFieldKind::VIntList:
      return false;
    default:
      return true;
  }
}

}  // namespace

int FuzzMessageRecord(const std::uint8_t* data, std::size_t size) {
  EnsureUnits();
  if (size < 3 || size > 0x10000) return 0;
  const std::span<const TjzMessageLayout> layouts = MessageLayouts();
  const TjzMessageLayout& layout = layouts[(data[0] | (data[1] << 8)) % layouts.size()];
  const TjzFieldList fields = (data[2] & 1) != 0 ? layout.reply : layout.request;
  const std::uint8_t* record = data + 3;
  const auto length = static_cast<std::int32_t>(size - 3);

  TjzRecordValues values(fields);
  if (DecodeRecord(fields, record, length, values, true) != 0) return 0;
  TjzRecord encoded;
  Check(EncodeRecord(fields, values, encoded) == 0, "a decoded record does not encode");
  bool exact = true;
  for (const TjzFieldDesc& f : fields) exact = exact && KeepsItsBytes(f.kind);
  if (exact)
    Check(encoded.size() == static_cast<std::size_t>(length) &&
              (length == 0 || std::memcmp(encoded.data(), record, encoded.size()) == 0),
          "a decoded record re-encodes to other bytes");

  // The record as written is canonical: it reads back and writes the same bytes again.
  TjzRecordValues again(fields);
  Check(DecodeRecord(fields, encoded.data(), static_cast<std::int32_t>(encoded.size()), again, true) == 0,
        "an encoded record does not decode");
  TjzRecord twice;
  Check(EncodeRecord(fields, again, twice) == 0 && twice == encoded,
        "an encoded record is not a fixed point");
  return 0;
}

}  // namespace jzfuzz
