#pragma once
// Locale-ordered comparison of texts: the stand-in for the system's string collation calls.

#include "platform/wintypes.h"

using LCID = DWORD;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr DWORD NORM_IGNORECASE = 0x00000001;
constexpr DWORD SORT_STRINGSORT = 0x00001000;

// The results of the comparisons; 0 is a failure (ERROR_INVALID_PARAMETER set).
constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;

// One fixed order on every machine, whatever its locale, so that an index built on one machine
// reads the same on another. Levels, each deciding only when the ones before are equal:
//   1. base characters: symbols and punctuation (by code), then digits, then letters by their
//      base letter A ... Z with accents and case set aside, then letters of other scripts (by code);
//      a text that is a prefix of the other is smaller;
//   2. accents: the plain letter before its accented forms, those in a fixed order;
//   3. case: lower case before upper case (skipped with NORM_IGNORECASE);
//   4. without SORT_STRINGSORT (word order) hyphens and apostrophes are passed over by levels 1 to
//      3 and decide only here: where one text has one, it sorts after the text that goes on with another
//      character.
// Lengths are counts of characters (code units); -1 means up to the terminating NUL. Any other
// negative length, a null text with a non-zero length, or an unknown flag fails.
// Thread: any; nothing is kept between calls.
int CompareStringW(LCID locale, DWORD flags, const char16_t* a, int a_length, const char16_t* b,
                   int b_length);
// As CompareStringW, on single-byte text of the ANSI code page.
int CompareStringA(LCID locale, DWORD flags, const char* a, int a_length, const char* b, int b_length);

// The first level alone of a text's start against a prefix: the base characters of `text` (those
// the first level weighs; accents and case set aside, and in word order hyphens and apostrophes
// passed over), cut to as many as `prefix` has, compared with the prefix's. Along the order of
// CompareStringW with the same flags the texts that give CSTR_EQUAL for one prefix lie together,
// those that give CSTR_LESS_THAN before them: a search for the texts that begin as a prefix does
// under that order's full comparison can be bounded by it. Flags and lengths as CompareStringW.
int CompareStringPrefixW(DWORD flags, const char16_t* text, int text_length, const char16_t* prefix,
                         int prefix_length);
// As CompareStringPrefixW, on single-byte text of the ANSI code page.
int CompareStringPrefixA(DWORD flags, const char* text, int text_length, const char* prefix,
                         int prefix_length);
