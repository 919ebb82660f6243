/*
 * Orders texts by weights computed from each UTF-16 unit. The public functions check flags and
 * lengths, widen byte text through CodePageToUtf16, and hand over to CompareTexts or
 * ComparePrefixTexts. CompareTexts walks both texts with CompareLevel once per level until one
 * level differs, and in word order ends with a pass over the units themselves; the prefix
 * comparison uses the first level alone. Both take their weights from WeightsOf, which looks
 * accented letters up in a table built once from kAccents and only read after that.
 */
#include "platform/collate.h"

#include <array>
#include <string>

#include "platform/codepage.h"
#include "platform/errors.h"

namespace {

// Accented Latin letters of U+00C0 ... U+017F by base letter: upper-case forms and their
// lower-case partners at the same places (0: the form does not exist). The place is the accent's
// rank at level 2, after the plain letter.
struct AccentRow {
  char base;
  const char16_t* upper;
  const char16_t* lower;
};
// Within a row both strings must be equally long, because the builder stops at the end of the
// lower-case one and reads the upper-case one at the same index. A form added anywhere but at the
// end of its row renumbers those after it, which changes the order of texts.
constexpr AccentRow kAccents[] = {
    {'A', u"\u00C0\u00C1\u00C2\u00C3\u00C4\u00C5\u0100\u0102\u0104\u00C6",
     u"\u00E0\u00E1\u00E2\u00E3\u00E4\u00E5\u0101\u0103\u0105\u00E6"},
    {'C', u"\u00C7\u0106\u0108\u010A\u010C", u"\u00E7\u0107\u0109\u010B\u010D"},
    {'D', u"\u010E\u0110\u00D0", u"\u010F\u0111\u00F0"},
    {'E', u"\u00C8\u00C9\u00CA\u00CB\u0112\u0114\u0116\u0118\u011A",
     u"\u00E8\u00E9\u00EA\u00EB\u0113\u0115\u0117\u0119\u011B"},
    {'G', u"\u011C\u011E\u0120\u0122", u"\u011D\u011F\u0121\u0123"},
    {'H', u"\u0124\u0126", u"\u0125\u0127"},
    {'I', u"\u00CC\u00CD\u00CE\u00CF\u0128\u012A\u012C\u012E\u0130",
     u"\u00EC\u00ED\u00EE\u00EF\u0129\u012B\u012D\u012F\u0131"},
    {'J', u"\u0134", u"\u0135"},
    {'K', u"\u0136\u0001", u"\u0137\u0138"},
    {'L', u"\u0139\u013B\u013D\u013F\u0141", u"\u013A\u013C\u013E\u0140\u0142"},
    {'N', u"\u00D1\u0143\u0145\u0147\u0001\u014A", u"\u00F1\u0144\u0146\u0148\u0149\u014B"},
    {'O', u"\u00D2\u00D3\u00D4\u00D5\u00D6\u00D8\u014C\u014E\u0150\u0152",
     u"\u00F2\u00F3\u00F4\u00F5\u00F6\u00F8\u014D\u014F\u0151\u0153"},
    {'R', u"\u0154\u0156\u0158", u"\u0155\u0157\u0159"},
    {'S', u"\u015A\u015C\u015E\u0160\u0001", u"\u015B\u015D\u015F\u0161\u00DF"},
    {'T', u"\u0162\u0164\u0166\u00DE", u"\u0163\u0165\u0167\u00FE"},
    {'U', u"\u00D9\u00DA\u00DB\u00DC\u0168\u016A\u016C\u016E\u0170\u0172",
     u"\u00F9\u00FA\u00FB\u00FC\u0169\u016B\u016D\u016F\u0171\u0173"},
    {'W', u"\u0174", u"\u0175"},
    {'Y', u"\u00DD\u0176\u0178", u"\u00FD\u0177\u00FF"},
    {'Z', u"\u0179\u017B\u017D", u"\u017A\u017C\u017E"},
};
// Placeholder of a form that does not exist (a code no row holds as a letter).
constexpr char16_t kNoForm = 0x0001;

// Every real form in kAccents must lie between these bounds, since the builder indexes with the
// code less kTableFirst and checks nothing.
constexpr char16_t kTableFirst = 0x00C0;
constexpr char16_t kTableLast = 0x017F;

struct Letter {
  char base = 0;  // 0: not an accented Latin letter
  std::uint8_t accent = 0;
  bool upper = false;
  char16_t lower = 0;
};

using LetterTable = std::array<Letter, kTableLast - kTableFirst + 1>;

LetterTable BuildLetterTable() {
  LetterTable table{};
  for (const AccentRow& row : kAccents) {
    for (int i = 0; row.lower[i] != 0; ++i) {
      const char16_t lo = row.lower[i];
      const char16_t up = row.upper[i];
      // Rank 0 is left to the plain letter. In row C at i = 1 the rank is 2, and U+0107 and U+0106
      // both get base C, rank 2 and lower U+0107, differing only in upper.
      const auto rank = static_cast<std::uint8_t>(i + 1);
      if (lo != kNoForm) table[lo - kTableFirst] = {row.base, rank, false, lo};
      if (up != kNoForm) table[up - kTableFirst] = {row.base, rank, true, lo != kNoForm ? lo : up};
    }
  }
  return table;
}

const LetterTable& Letters() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race for it.
  static const LetterTable table = BuildLetterTable();
  return table;
}

// The weights of one character at the three levels; ignorable characters (word order) have none.
struct Weights {
  std::uint32_t primary = 0;
  std::uint8_t accent = 0;
  std::uint8_t upper = 0;
  bool ignorable = false;
};

// Bands of the first level, far enough apart not to overlap: symbols reach at most 0x1017F, digits
// 0x100009 and Latin letters 0x201900.
constexpr std::uint32_t kSymbols = 0x00010000;
constexpr std::uint32_t kDigits = 0x00100000;
constexpr std::uint32_t kLatin = 0x00200000;
constexpr std::uint32_t kOtherLetters = 0x00300000;

// U+010D and C share the primary weight 0x200200, as both have base C; they part only at later
// levels, by accent 5 against 0 and upper 0 against 1.
Weights WeightsOf(char16_t c, bool word_order) {
  Weights w;
  if (c >= u'0' && c <= u'9') {
    w.primary = kDigits + (c - u'0');
  } else if (c >= u'A' && c <= u'Z') {
    w.primary = kLatin + static_cast<std::uint32_t>(c - u'A') * 256;
    w.upper = 1;
  } else if (c >= u'a' && c <= u'z') {
    w.primary = kLatin + static_cast<std::uint32_t>(c - u'a') * 256;
  } else if (c >= kTableFirst && c <= kTableLast && Letters()[c - kTableFirst].base != 0) {
    const Letter& l = Letters()[c - kTableFirst];
    w.primary = kLatin + static_cast<std::uint32_t>(l.base - 'A') * 256;
    w.accent = l.accent;
    w.upper = l.upper ? 1 : 0;
  } else if (c >= 0x0180) {
    w.primary = kOtherLetters + c;
  } else {
    w.primary = kSymbols + c;
    w.ignorable = word_order && (c == u'-' || c == u'\'');
  }
  return w;
}

// Case folding of the characters the table knows, for the last level.
char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + (u'a' - u'A'));
  if (c >= kTableFirst && c <= kTableLast && Letters()[c - kTableFirst].base != 0)
    return Letters()[c - kTableFirst].lower;
  return c;
}

int Sign(long long d) {
  return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

// Compares the texts at one level; the weight picks that level's value.
template <typename Pick>
int CompareLevel(const std::u16string_view a, const std::u16string_view b, bool word_order, Pick pick) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    while (i < a.size() && WeightsOf(a[i], word_order).ignorable) ++i;
    while (j < b.size() && WeightsOf(b[j], word_order).ignorable) ++j;
    // Both ended gives 0, only a ended gives -1, only b ended gives 1. Past the first level both
    // end together, as equal primary weights mean equal counts of weighed characters.
    if (i == a.size() || j == b.size()) return (i == a.size() ? 0 : 1) - (j == b.size() ? 0 : 1);
    const int d = Sign(static_cast<long long>(pick(WeightsOf(a[i], word_order))) -
                       static_cast<long long>(pick(WeightsOf(b[j], word_order))));
    if (d != 0) return d;
    ++i;
    ++j;
  }
}

int CompareTexts(DWORD flags, std::u16string_view a, std::u16string_view b) {
  const bool word_order = (flags & SORT_STRINGSORT) == 0;
  const bool ignore_case = (flags & NORM_IGNORECASE) != 0;
  // Each level covers the whole texts before the next begins: U+00E4 followed by b sorts before
  // "ac", because b against c decides at the first level and the accent is not reached.
  int d = CompareLevel(a, b, word_order, [](const Weights& w) { return w.primary; });
  if (d == 0) d = CompareLevel(a, b, word_order, [](const Weights& w) { return std::uint32_t{w.accent}; });
  if (d == 0 && !ignore_case)
    d = CompareLevel(a, b, word_order, [](const Weights& w) { return std::uint32_t{w.upper}; });
  if (d == 0 && word_order) {
    // Only hyphens and apostrophes (and, when ignored, case) can still differ: where one text has
    // one, it sorts after the text that goes on with a character.
    const auto last = [ignore_case](char16_t c) -> long long {
      // 0x10000 + c is above every UTF-16 unit, so the hyphen makes its text the later one:
      // "co-op" and "coop" tie on three levels, then at k = 2 0x1002D meets 0x6F and "co-op" is
      // greater.
      if (WeightsOf(c, true).ignorable) return 0x10000 + c;
      // Without folding, texts that differ only in case would be told apart here despite
      // NORM_IGNORECASE.
      return ignore_case ? FoldCase(c) : c;
    };
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t k = 0; k < n && d == 0; ++k) d = Sign(last(a[k]) - last(b[k]));
    if (d == 0) d = Sign(static_cast<long long>(a.size()) - static_cast<long long>(b.size()));
  }
  // Turns -1, 0 and 1 into CSTR_LESS_THAN, CSTR_EQUAL and CSTR_GREATER_THAN, which leaves 0 free
  // for failure.
  return d + CSTR_EQUAL;
}

template <typename Char>
bool TakeLength(const Char* text, int length, std::size_t& out) {
  // With -1 a null text counts as empty and is not read. When the function returns false, out
  // keeps its value.
  if (length == -1) {
    std::size_t n = 0;
    if (text != nullptr)
      while (text[n] != 0) ++n;
    out = n;
    return true;
  }
  if (length < 0 || (text == nullptr && length != 0)) return false;
  out = static_cast<std::size_t>(length);
  return true;
}

constexpr DWORD kKnownFlags = NORM_IGNORECASE | SORT_STRINGSORT;

int ComparePrefixTexts(DWORD flags, std::u16string_view text, std::u16string_view prefix) {
  const bool word_order = (flags & SORT_STRINGSORT) == 0;
  std::size_t i = 0;
  for (const char16_t p : prefix) {
    const Weights wp = WeightsOf(p, word_order);
    if (wp.ignorable) continue;
    while (i < text.size() && WeightsOf(text[i], word_order).ignorable) ++i;
    // A text that ends first is smaller, as at the first level of the full comparison.
    if (i == text.size()) return CSTR_LESS_THAN;
    const int d = Sign(static_cast<long long>(WeightsOf(text[i], word_order).primary) -
                       static_cast<long long>(wp.primary));
    if (d != 0) return d + CSTR_EQUAL;
    ++i;
  }
  // The rest of the text is not looked at, so "Cechy" equals the prefix "cec", and a prefix with
  // nothing to weigh equals any text.
  return CSTR_EQUAL;
}

}  // namespace

namespace {
// The checks of CompareStringPrefixA and W, then the comparison of the texts as `wide` makes them.
template <typename Char, typename Wide>
int ComparePrefixChecked(DWORD flags, const Char* text, int text_length, const Char* prefix,
                         int prefix_length, Wide wide) {
  std::size_t nt = 0;
  std::size_t np = 0;
  if ((flags & ~kKnownFlags) != 0 || !TakeLength(text, text_length, nt) ||
      !TakeLength(prefix, prefix_length, np)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The strings that wide returns are temporaries that live until this call has returned, so the
  // views on them stay valid.
  return ComparePrefixTexts(flags, wide(text, nt), wide(prefix, np));
}
}  // namespace

int CompareStringPrefixW(DWORD flags, const char16_t* text, int text_length, const char16_t* prefix,
                         int prefix_length) {
  return ComparePrefixChecked(
      flags, text, text_length, prefix, prefix_length,
      [](const char16_t* t, std::size_t n) { return std::u16string(t != nullptr ? t : u"", n); });
}

int CompareStringPrefixA(DWORD flags, const char* text, int text_length, const char* prefix,
                         int prefix_length) {
  return ComparePrefixChecked(flags, text, text_length, prefix, prefix_length,
                              [](const char* t, std::size_t n) {
                                // An undefined byte sets the last error although the comparison
                                // succeeds, so failure is to be read from the result 0 alone.
                                return CodePageToUtf16(std::string_view(t != nullptr ? t : "", n));
                              });
}

// The locale has no effect on the order. The texts are compared in place, so both must stay
// unchanged during the call.
int CompareStringW(LCID locale, DWORD flags, const char16_t* a, int a_length, const char16_t* b,
                   int b_length) {
  std::size_t na = 0;
  std::size_t nb = 0;
  if ((flags & ~kKnownFlags) != 0 || !TakeLength(a, a_length, na) || !TakeLength(b, b_length, nb)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return CompareTexts(flags, std::u16string_view(a != nullptr ? a : u"", na),
                      std::u16string_view(b != nullptr ? b : u"", nb));
}

int CompareStringA(LCID locale, DWORD flags, const char* a, int a_length, const char* b, int b_length) {
  std::size_t na = 0;
  std::size_t nb = 0;
  if ((flags & ~kKnownFlags) != 0 || !TakeLength(a, a_length, na) || !TakeLength(b, b_length, nb)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Every byte of the page gives one character (an undefined byte U+FFFD), so lengths carry over.
  const std::u16string wa = CodePageToUtf16(std::string_view(a != nullptr ? a : "", na));
  const std::u16string wb = CodePageToUtf16(std::string_view(b != nullptr ? b : "", nb));
  return CompareTexts(flags, wa, wb);
}
