#pragma once
// Little-endian integers and doubles at any address: the one codec of every wire record, file
// block and bus frame in the system. Callers check the bounds; these only move bytes.

#include <cstdint>
#include <cstring>

namespace jzbytes {

// Raw readers and writers at an unaligned address. REQUIRES: the bytes [p, p + width) exist.
inline std::uint8_t GetU8(const void* p) {
  return *static_cast<const std::uint8_t*>(p);
}
inline std::uint16_t GetU16(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t GetU32(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
inline std::uint64_t GetU64(const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return static_cast<std::uint64_t>(GetU32(b)) | static_cast<std::uint64_t>(GetU32(b + 4)) << 32;
}
inline std::int16_t GetI16(const void* p) {
  return static_cast<std::int16_t>(GetU16(p));
}
inline std::int32_t GetI32(const void* p) {
  return static_cast<std::int32_t>(GetU32(p));
}
inline std::int64_t GetI64(const void* p) {
  return static_cast<std::int64_t>(GetU64(p));
}
inline double GetF64(const void* p) {
  const std::uint64_t bits = GetU64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

inline float GetF32(const void* p) {
  const std::uint32_t bits = GetU32(p);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
// A 10-byte x87 extended value (64-bit significand with explicit integer bit, 15-bit exponent,
// sign), converted without relying on long double. Values beyond a double's range give an
// infinity, values below it underflow towards 0; NaNs stay NaNs.
double GetF80(const void* p);

inline void PutU8(void* p, std::uint8_t v) {
  *static_cast<std::uint8_t*>(p) = v;
}
inline void PutU16(void* p, std::uint16_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32(void* p, std::uint32_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutU64(void* p, std::uint64_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  PutU32(b, static_cast<std::uint32_t>(v));
  PutU32(b + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void PutI16(void* p, std::int16_t v) {
  PutU16(p, static_cast<std::uint16_t>(v));
}
inline void PutI32(void* p, std::int32_t v) {
  PutU32(p, static_cast<std::uint32_t>(v));
}
inline void PutI64(void* p, std::int64_t v) {
  PutU64(p, static_cast<std::uint64_t>(v));
}
inline void PutF64(void* p, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutU64(p, bits);
}

inline void PutF32(void* p, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutU32(p, bits);
}
// The double as a 10-byte x87 extended value; exact, as every double is an extended value.
void PutF80(void* p, double v);

// A bounded reader over a byte range: every read checks the bytes left, and a read past the end
// marks the reader failed and gives 0, so a record from a peer can be read field by field and
// checked once at the end.
class Reader {
 public:
  Reader(const void* data, std::size_t size) : p_(static_cast<const std::uint8_t*>(data)), size_(size) {}

  bool ok() const { return ok_; }
  std::size_t offset() const { return at_; }
  std::size_t left() const { return size_ - at_; }
  void Seek(std::size_t offset) {
    if (offset > size_) {
      ok_ = false;
      offset = size_;
    }
    at_ = offset;
  }

  std::uint8_t U8() { return Take(1) ? GetU8(p_ + at_ - 1) : 0; }
  std::uint16_t U16() { return Take(2) ? GetU16(p_ + at_ - 2) : 0; }
  std::uint32_t U32() { return Take(4) ? GetU32(p_ + at_ - 4) : 0; }
  std::uint64_t U64() { return Take(8) ? GetU64(p_ + at_ - 8) : 0; }
  std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
  double F64() { return Take(8) ? GetF64(p_ + at_ - 8) : 0.0; }
  // Copies n bytes out; on a short range copies nothing and fails.
  bool Bytes(void* out, std::size_t n) {
    if (!Take(n)) return false;
    if (n != 0) std::memcpy(out, p_ + at_ - n, n);
    return true;
  }
  // The next n bytes in place, or nullptr (and failed) when fewer are left.
  const std::uint8_t* Span(std::size_t n) { return Take(n) ? p_ + at_ - n : nullptr; }

 private:
  bool Take(std::size_t n) {
    if (!ok_ || n > size_ - at_) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }

  const std::uint8_t* p_;
  std::size_t size_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace jzbytes
