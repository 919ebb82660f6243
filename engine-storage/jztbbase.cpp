/*
 * Orders two stored values of one engine field type. CompareFieldValues picks the rule by type
 * code: numbers are read from their raw bytes and compared here or by small helpers, while
 * strings, wide characters and byte arrays go to the KeyCompare routines with a KeyCompareInfo
 * that carries the case flag and the length in that routine's own units.
 */
#include "engine-storage/jztbbase.h"

#include <cmath>

#include "engine-storage/jzkeycmp.h"
#include "engine/jzllexcp.h"
#include "platform/bytes.h"

namespace {

// NaN compares equal to anything: such a pair cannot be ordered.
template <typename T>
std::int32_t CompareFloat(T a, T b) {
  if (std::isnan(a) || std::isnan(b) || a == b) return 0;
  return a > b ? 1 : -1;
}

// 80-bit extended values: sign bit and 15-bit exponent in bytes 8-9, a 64-bit significand with an
// explicit integer bit in bytes 0-7. Compared exactly by sign and magnitude, without converting.
std::int32_t CompareExtended(const unsigned char* a, const unsigned char* b) {
  const std::uint64_t ma = jzbytes::GetU64(a);
  const std::uint64_t mb = jzbytes::GetU64(b);
  const std::uint16_t ea = jzbytes::GetU16(a + 8);
  const std::uint16_t eb = jzbytes::GetU16(b + 8);
  const auto is_nan = [](std::uint16_t e, std::uint64_t m) {
    // The mask leaves out the integer bit, so infinity (exponent 0x7FFF, significand
    // 0x8000000000000000) is not taken for a NaN and sorts beyond the finite values of its sign.
    return (e & 0x7FFF) == 0x7FFF && (m & 0x7FFFFFFFFFFFFFFFull) != 0;
  };
  if (is_nan(ea, ma) || is_nan(eb, mb)) return 0;
  const bool za = (ea & 0x7FFF) == 0 && ma == 0;
  const bool zb = (eb & 0x7FFF) == 0 && mb == 0;
  if (za && zb) return 0;  // +0 and -0
  // A zero never counts as negative, so -0 against a positive value is decided by magnitude.
  const bool na = !za && (ea & 0x8000) != 0;
  const bool nb = !zb && (eb & 0x8000) != 0;
  if (na != nb) return na ? -1 : 1;
  int magnitude = 0;
  // The exponent decides first, the significand only when exponents are equal.
  if ((ea & 0x7FFF) != (eb & 0x7FFF))
    magnitude = (ea & 0x7FFF) < (eb & 0x7FFF) ? -1 : 1;
  else if (ma != mb)
    magnitude = ma < mb ? -1 : 1;
  // Between two negatives the larger magnitude is the lower value: for -2 and -1 the exponents
  // 0x4000 and 0x3FFF give magnitude 1, returned as -1.
  return na ? -magnitude : magnitude;
}

// Compares instead of subtracting, since a difference of two 64-bit values can overflow.
std::int32_t CompareInt64(std::int64_t a, std::int64_t b) {
  if (a == b) return 0;
  return a > b ? 1 : -1;
}

std::uint8_t AsciiUpCase(std::uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 32) : c;
}

}  // namespace

// Only the byte array and string cases use length; the others read their type's own width from
// both pointers.
std::int32_t CompareFieldValues(const void* a, const void* b, EngineFieldType fieldType, std::int32_t length,
                                bool noCase) {
  KeyCompareInfo info;
  info.NoCase = noCase;
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  switch (fieldType) {
    case kFieldBoolean: {
      const bool tx = x[0] != 0;
      const bool ty = y[0] != 0;
      return tx == ty ? 0 : (tx ? 1 : -1);
    }
    case kFieldChar:
      return noCase ? CompareByte(AsciiUpCase(x[0]), AsciiUpCase(y[0])) : CompareByte(x[0], y[0]);
    case kFieldWideChar:
      info.FullLength = 1;
      return KeyCompareWideChar(a, b, info);
    case kFieldUInt8:
      return CompareByte(x[0], y[0]);
    case kFieldUInt16:
      return CompareWord(jzbytes::GetU16(x), jzbytes::GetU16(y));
    case kFieldUInt32:
    case kFieldAutoInc:
      return CompareDWord(jzbytes::GetU32(x), jzbytes::GetU32(y));
    case kFieldInt8:
      return CompareShortInt(static_cast<std::int8_t>(x[0]), static_cast<std::int8_t>(y[0]));
    case kFieldInt16:
      return CompareSmallInt(jzbytes::GetI16(x), jzbytes::GetI16(y));
    case kFieldInt32:
    case kFieldDate:
    case kFieldTime:
      return CompareInteger(jzbytes::GetI32(x), jzbytes::GetI32(y));
    case kFieldSingle:
      return CompareFloat(jzbytes::GetF32(x), jzbytes::GetF32(y));
    case kFieldDouble:
    case kFieldDateTime:
      return CompareFloat(jzbytes::GetF64(x), jzbytes::GetF64(y));
    case kFieldExtended:
      return CompareExtended(x, y);
    case kFieldComp:
    case kFieldCurrency:
      return CompareInt64(jzbytes::GetI64(x), jzbytes::GetI64(y));
    case kFieldBlob:
    case kFieldMemo:
    case kFieldFmtMemo:
    case kFieldOleObject:
    case kFieldGraphic:
    case kFieldDBaseOle:
    case kFieldTypedBinary:
    case kFieldBinary:
      RaiseJzException<EjzServerException>(ServerStringTable, kErrorCompareBlob);
    case kFieldBytes:
      info.FullLength = length;
      return KeyCompareBytes(a, b, info);
    case kFieldShortString:
      // The stored length includes the length byte, which is not a character: 21 bytes give 20
      // characters.
      info.FullLength = length - 1;
      return KeyCompareShortStr(a, b, info);
    case kFieldShortStringLocale:
      info.FullLength = length - 1;
      return KeyCompareShortStrLocale(a, b, info);
    case kFieldZString:
      info.FullLength = length;
      return KeyComparePChar(a, b, info);
    case kFieldZStringLocale:
      info.FullLength = length;
      return KeyComparePCharLocale(a, b, info);
    case kFieldWideZString:
      // Bytes to two-byte units: 40 bytes give 20, and an odd last byte is dropped.
      info.FullLength = length / 2;
      return KeyCompareWideStr(a, b, info);
    default:
      RaiseJzExceptionFmt<EjzServerException>(GeneralStringTable, kErrorFieldType,
                                              {static_cast<std::int32_t>(fieldType)});
  }
}
