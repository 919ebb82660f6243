#include "engine-storage/jzkeycmp.h"

#include <string>
#include <string_view>

#include "engine/jzllbase.h"
#include "platform/bytes.h"
#include "platform/collate.h"

namespace {

std::int32_t Limit(const KeyCompareInfo& info) {
  return DefaultIfZero(info.PartialLength, info.FullLength);
}

const char* Chars(const void* p) {
  return static_cast<const char*>(p);
}

// The characters of a short-string key, at most limit of them.
std::string_view ShortStrKey(const void* key, std::int32_t limit) {
  const auto* p = static_cast<const unsigned char*>(key);
  const std::int32_t n = limit < 0 ? 0 : (p[0] < limit ? p[0] : limit);
  return std::string_view(Chars(key) + 1, static_cast<std::size_t>(n));
}

// The characters of a zero-terminated key up to its NUL, at most limit of them.
std::string_view PCharKey(const void* key, std::int32_t limit) {
  std::int32_t n = 0;
  while (n < limit && Chars(key)[n] != 0) ++n;
  return std::string_view(Chars(key), static_cast<std::size_t>(n));
}

// The units of a zero-terminated UTF-16 key up to its NUL, at most limit of them.
std::u16string WideKey(const void* key, std::int32_t limit) {
  std::u16string units;
  const auto* p = static_cast<const unsigned char*>(key);
  for (std::int32_t i = 0; i < limit; ++i) {
    const char16_t u = jzbytes::GetU16(p + 2 * i);
    if (u == 0) break;
    units.push_back(u);
  }
  return units;
}

DWORD CaseFlag(const KeyCompareInfo& info) {
  return info.NoCase ? NORM_IGNORECASE : 0;
}

// The collation's 1, 2 and 3 become -1, 0 and 1; a failed comparison (0) gives -2.
std::int32_t FromCollation(int result) {
  return result - CSTR_EQUAL;
}

// Bounded comparison of two strings by unsigned bytes, a-z folded to A-Z when asked; of two with
// a common prefix the shorter is smaller.
int CompareBounded(std::string_view a, std::string_view b, bool no_case) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (no_case) {
      if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

std::int32_t KeyCompareBytes(const void* a, const void* b, const KeyCompareInfo& info) {
  return ApplySign(info.Ascending, CompareBytes(a, b, Limit(info)));
}

std::int32_t KeyCompareShortStr(const void* a, const void* b, const KeyCompareInfo& info) {
  const std::int32_t limit = Limit(info);
  // The views hold at most limit characters already: the bounded byte comparison of the two is
  // the short-string comparison, here without a call per character.
  const std::string_view x = ShortStrKey(a, limit);
  const std::string_view y = ShortStrKey(b, limit);
  return ApplySign(info.Ascending, CompareBounded(x, y, info.NoCase));
}

std::int32_t KeyComparePChar(const void* a, const void* b, const KeyCompareInfo& info) {
  const std::int32_t limit = Limit(info);
  return ApplySign(info.Ascending, CompareBounded(PCharKey(a, limit), PCharKey(b, limit), info.NoCase));
}

std::int32_t KeyCompareShortStrLocale(const void* a, const void* b, const KeyCompareInfo& info) {
  const std::int32_t limit = Limit(info);
  const std::string_view x = ShortStrKey(a, limit);
  const std::string_view y = ShortStrKey(b, limit);
  const int r = CompareStringA(LOCALE_USER_DEFAULT, CaseFlag(info), x.data(), static_cast<int>(x.size()),
                               y.data(), static_cast<int>(y.size()));
  return ApplySign(info.Ascending, FromCollation(r));
}

std::int32_t KeyComparePCharLocale(const void* a, const void* b, const KeyCompareInfo& info) {
  const std::int32_t limit = Limit(info);
  const std::string_view x = PCharKey(a, limit);
  const std::string_view y = PCharKey(b, limit);
  const int r = CompareStringA(LOCALE_USER_DEFAULT, CaseFlag(info), x.data(), static_cast<int>(x.size()),
                               y.data(), static_cast<int>(y.size()));
  return ApplySign(info.Ascending, FromCollation(r));
}

std::int32_t KeyCompareWideChar(const void* a, const void* b, const KeyCompareInfo& info) {
  const char16_t x = jzbytes::GetU16(a);
  const char16_t y = jzbytes::GetU16(b);
  const int r = CompareStringW(LOCALE_USER_DEFAULT, SORT_STRINGSORT | CaseFlag(info), &x, 1, &y, 1);
  return ApplySign(info.Ascending, FromCollation(r));
}

std::int32_t KeyCompareWideStr(const void* a, const void* b, const KeyCompareInfo& info) {
  const std::int32_t limit = Limit(info);
  const std::u16string x = WideKey(a, limit);
  const std::u16string y = WideKey(b, limit);
  const int r = CompareStringW(LOCALE_USER_DEFAULT, SORT_STRINGSORT | CaseFlag(info), x.data(),
                               static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()));
  return ApplySign(info.Ascending, FromCollation(r));
}
