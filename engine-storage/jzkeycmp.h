#pragma once
// Three-way comparison of index keys of one kind (bytes, short strings, zero-terminated strings,
// UTF-16 characters and strings), steered by a small descriptor.

#include <cstdint>

// How two keys are compared. The limit of a comparison is PartialLength when it is not 0, else
// FullLength, counted in bytes, characters or UTF-16 units by the kind of key.
struct KeyCompareInfo {
  std::int32_t FullLength = 0;
  std::int32_t Reserved[3] = {};  // not read by the comparisons
  std::int32_t PartialLength = 0;
  bool Ascending = true;  // false turns the result round (a descending key)
  bool NoCase = false;    // compare without regard to letter case
};

// Each returns a negative number, 0 or a positive number as the first key is below, equal to or
// above the second, turned round for a descending key.
// REQUIRES: each key holds the units the limit names (short strings: a length byte and then at
// least min(length byte, limit) characters). Nothing past the limit is read; zero-terminated
// keys are read up to their NUL or the limit, whichever comes first.

// Unsigned bytes over limit bytes.
std::int32_t KeyCompareBytes(const void* a, const void* b, const KeyCompareInfo& info);
// Short strings by unsigned bytes over at most limit characters each (NoCase: a-z taken as A-Z).
std::int32_t KeyCompareShortStr(const void* a, const void* b, const KeyCompareInfo& info);
// Zero-terminated strings by unsigned bytes over at most limit characters (NoCase: a-z as A-Z).
std::int32_t KeyComparePChar(const void* a, const void* b, const KeyCompareInfo& info);
// Short strings in locale order (platform/collate.h) over min(limit, length) characters of each.
std::int32_t KeyCompareShortStrLocale(const void* a, const void* b, const KeyCompareInfo& info);
// Zero-terminated strings in locale order over min(limit, length up to the NUL) characters.
std::int32_t KeyComparePCharLocale(const void* a, const void* b, const KeyCompareInfo& info);
// One UTF-16 unit (little-endian) against one, in locale string order; the limit is not used.
std::int32_t KeyCompareWideChar(const void* a, const void* b, const KeyCompareInfo& info);
// Zero-terminated UTF-16 strings (little-endian units) in locale string order over min(limit,
// length) units of each.
std::int32_t KeyCompareWideStr(const void* a, const void* b, const KeyCompareInfo& info);
