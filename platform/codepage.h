#pragma once
// Code pages: the ANSI page (Windows-1250 by default) and the OEM page (852), to and from UTF-8
// and UTF-16. A character that the target page lacks is an error, never a silent '?'.

#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_UTF8 = 65001;

// The ANSI code page in force (1250 unless set); tests and settings may change it to 1252.
// SetACP refuses any other page (ERROR_INVALID_PARAMETER) and keeps the one in force.
UINT GetACP();
void SetACP(UINT code_page);
UINT GetOEMCP();

// Thread: any; the conversions keep no state. A page other than those named below gives nullopt
// (or an empty result) with ERROR_INVALID_PARAMETER.

// UTF-8 to single-byte text of the given page (CP_ACP, CP_OEMCP, 1250, 1252 or 852; CP_UTF8 only
// checks the text and returns it as it is).
// Returns nullopt and sets ERROR_NO_UNICODE_TRANSLATION for an unmappable character or bad UTF-8
// (overlong forms, encoded surrogates, values past U+10FFFF, cut-off sequences).
std::optional<std::string> Utf8ToCodePage(std::string_view utf8, UINT code_page = CP_ACP);
// Single-byte text of the given page to UTF-8; every byte maps (undefined bytes of a page fail).
std::optional<std::string> CodePageToUtf8(std::string_view bytes, UINT code_page = CP_ACP);
// UTF-16 code units to the given page, as the message tables need.
std::optional<std::string> Utf16ToCodePage(std::u16string_view text, UINT code_page = CP_ACP);
// As Utf16ToCodePage, with each character the page lacks (a surrogate pair counts as one) given
// as the replacement; an unknown page gives "" with ERROR_INVALID_PARAMETER.
std::string Utf16ToCodePageOr(std::u16string_view text, char replacement, UINT code_page = CP_ACP);
// Strict UTF-8 (as Utf8ToCodePage checks it) to UTF-16; nullopt with ERROR_NO_UNICODE_TRANSLATION.
std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8);
// Every byte gives one code unit; a byte the page leaves undefined gives U+FFFD and sets
// ERROR_NO_UNICODE_TRANSLATION (the text is still returned whole).
std::u16string CodePageToUtf16(std::string_view bytes, UINT code_page = CP_ACP);

// OEM <-> ANSI conversion of single-byte text; unmappable characters fail as above.
std::optional<std::string> OemToAnsi(std::string_view oem);
std::optional<std::string> AnsiToOem(std::string_view ansi);

// Case folding of one byte of the ANSI page (letters of the page, not only ASCII), used by
// the case-insensitive comparisons of the layers above. The rule, fixed so that results never
// depend on the machine's locale: a letter maps to its simple Unicode partner when the page holds
// it; anything else (sharp s, micro sign, signs, undefined bytes) maps to itself. A comparison that
// ignores case folds both sides with these and then compares the bytes as unsigned values.
unsigned char AnsiUpper(unsigned char c);
unsigned char AnsiLower(unsigned char c);
