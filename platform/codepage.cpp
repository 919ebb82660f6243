/*
 * Converts text between UTF-8, UTF-16 and three single-byte pages by taking each character through
 * its Unicode code point. Where a page is involved, HighHalf picks the table of its upper 128
 * bytes, then Decode or Encode runs on one character after another, while NextUtf8 and AppendUtf8
 * handle the UTF-8 side. Case mapping takes the same path: byte to code point, other case, back to
 * a byte. The one state that changes is the current ANSI page; failures are told through
 * SetLastError.
 */
#include "platform/codepage.h"

#include <atomic>

#include "platform/errors.h"

// Single-byte pages agree with ASCII below 0x80; the tables give the upper half as Unicode.

namespace {

// Windows-1250 (Central European), bytes 0x80-0xFF; 0 marks a byte the page leaves undefined.
constexpr char16_t kCp1250[128] = {
    0x20AC, 0x0000, 0x201A, 0x0000, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x0000, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 88
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // F8
};

// Windows-1252 (Western European), bytes 0x80-0xFF.
constexpr char16_t kCp1252[128] = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,  // 88
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // D0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // F0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // F8
};

// Code page 852 (the Central European OEM page), bytes 0x80-0xFF; every byte is defined.
constexpr char16_t kCp852[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x016F, 0x0107, 0x00E7,  // 80
    0x0142, 0x00EB, 0x0150, 0x0151, 0x00EE, 0x0179, 0x00C4, 0x0106,  // 88
    0x00C9, 0x0139, 0x013A, 0x00F4, 0x00F6, 0x013D, 0x013E, 0x015A,  // 90
    0x015B, 0x00D6, 0x00DC, 0x0164, 0x0165, 0x0141, 0x00D7, 0x010D,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x0104, 0x0105, 0x017D, 0x017E,  // A0
    0x0118, 0x0119, 0x00AC, 0x017A, 0x010C, 0x015F, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x011A,  // B0
    0x015E, 0x2563, 0x2551, 0x2557, 0x255D, 0x017B, 0x017C, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x0102, 0x0103,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // C8
    0x0111, 0x0110, 0x010E, 0x00CB, 0x010F, 0x0147, 0x00CD, 0x00CE,  // D0
    0x011B, 0x2518, 0x250C, 0x2588, 0x2584, 0x0162, 0x016E, 0x2580,  // D8
    0x00D3, 0x00DF, 0x00D4, 0x0143, 0x0144, 0x0148, 0x0160, 0x0161,  // E0
    0x0154, 0x00DA, 0x0155, 0x0170, 0x00FD, 0x00DD, 0x0163, 0x00B4,  // E8
    0x00AD, 0x02DD, 0x02DB, 0x02C7, 0x02D8, 0x00A7, 0x00F7, 0x00B8,  // F0
    0x00B0, 0x00A8, 0x02D9, 0x0171, 0x0158, 0x0159, 0x25A0, 0x00A0,  // F8
};

// The page is a lone value that guards no other data, so relaxed loads and stores are enough. It
// only ever holds 1250 or 1252, since SetACP refuses the rest.
std::atomic<UINT> g_acp{1250};

// The two aliases are resolved before the switch. CP_UTF8 has no table and gives nullptr like an
// unknown page, so functions that accept it must deal with it before they call this.
const char16_t* HighHalf(UINT code_page) {
  if (code_page == CP_ACP) code_page = GetACP();
  if (code_page == CP_OEMCP) code_page = GetOEMCP();
  switch (code_page) {
    case 1250:
      return kCp1250;
    case 1252:
      return kCp1252;
    case 852:
      return kCp852;
    default:
      return nullptr;
  }
}

// Unicode of one byte; false for a byte the page leaves undefined.
bool Decode(const char16_t* high, unsigned char byte, char32_t* out) {
  if (byte < 0x80) {
    *out = byte;
    return true;
  }
  // In page 1250 byte 0x8A reads entry 10, which is U+0160. A zero entry can mark an undefined
  // byte because byte 0 itself is settled by the ASCII branch above.
  char16_t u = high[byte - 0x80];
  if (u == 0) return false;
  *out = u;
  return true;
}

// The page's byte of a code point; false when the page lacks it.
bool Encode(const char16_t* high, char32_t u, unsigned char* out) {
  if (u < 0x80) {
    *out = static_cast<unsigned char>(u);
    return true;
  }
  if (u > 0xFFFF) return false;
  // The index of the match plus 0x80 is the byte: U+0159 stands at entry 0x7D of page 852 and
  // gives 0xFD. Zero entries cannot match, since u is at least 0x80 here.
  for (int i = 0; i < 128; ++i) {
    if (high[i] == u) {
      *out = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}

// Strict UTF-8: overlong forms, surrogates and values past U+10FFFF are refused.
bool NextUtf8(std::string_view text, std::size_t* pos, char32_t* out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The caller must ensure that *pos is inside the text. *pos moves only on success, by at least
  // one byte, so a loop that stops at the first false always ends.
  const unsigned char lead = byte(*pos);
  int extra;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    *out = lead;
    ++*pos;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    // Each kind of lead byte gives its payload bits, the count of bytes that follow and the
    // smallest value that needs this length. For C5 99 the lead leaves 5, and (5 << 6) | 0x19 is
    // 0x159.
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  // *pos is below the size, so the subtraction cannot wrap. The lead counts too: with extra = 1,
  // one remaining byte is a cut-off sequence and two are enough.
  if (text.size() - *pos <= static_cast<std::size_t>(extra)) return false;
  for (int i = 1; i <= extra; ++i) {
    unsigned char next = byte(*pos + i);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80, and is refused.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *out = value;
  *pos += extra + 1;
  return true;
}

// Writes at most three bytes, so u must not exceed U+FFFF; its caller passes code points from
// Decode, which are ASCII or 16-bit table entries. U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

std::nullopt_t Fail(DWORD error) {
  SetLastError(error);
  return std::nullopt;
}

// Simple case mapping of the letters the supported pages hold: ASCII, Latin-1 and Latin
// Extended-A. Letters whose other case is more than one character (sharp s) or lies outside
// these blocks (micro sign, f with hook) have none here.
char32_t UpperOf(char32_t u) {
  if (u >= 'a' && u <= 'z') return u - 0x20;
  // The lower-case half of Latin-1 lies 0x20 above the upper-case one. 0xF7 is the division sign,
  // and sharp s at 0xDF stays outside the range.
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return u - 0x20;
  if (u == 0xFF) return 0x178;
  // In these runs the even code is taken as upper case, so clearing the lowest bit gives it: 0x161
  // becomes 0x160. An even input stays as it is.
  if ((u >= 0x100 && u <= 0x137) || (u >= 0x14A && u <= 0x177)) return u & ~char32_t{1};
  // Here the parity is the other way round, with upper case on the odd code: 0x142 becomes 0x141.
  // Clearing the bit as above would leave 0x142 unchanged.
  if ((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E)) return (u & 1) == 0 ? u - 1 : u;
  return u;
}

// Mirrors UpperOf range by range, so a change to one needs its counterpart in the other. 0xD7 is
// the multiplication sign.
char32_t LowerOf(char32_t u) {
  if (u >= 'A' && u <= 'Z') return u + 0x20;
  if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return u + 0x20;
  if (u == 0x178) return 0xFF;
  if ((u >= 0x100 && u <= 0x137) || (u >= 0x14A && u <= 0x177)) return u | 1;
  if ((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E)) return (u & 1) != 0 ? u + 1 : u;
  return u;
}

unsigned char MapCase(unsigned char c, char32_t (*map)(char32_t)) {
  // Not checked for null, because SetACP admits only pages that have a table; a page newly allowed
  // there must also be known to HighHalf.
  const char16_t* high = HighHalf(CP_ACP);
  char32_t u;
  unsigned char out;
  // Decode must come first, since map reads the u that it sets. In page 1250 byte 0x9A is U+0161,
  // its upper case is U+0160, and Encode finds that at 0x8A. An undefined byte, or one whose
  // partner the page lacks, is returned as it came.
  if (!Decode(high, c, &u) || !Encode(high, map(u), &out)) return c;
  return out;
}

}  // namespace

UINT GetACP() {
  return g_acp.load(std::memory_order_relaxed);
}

void SetACP(UINT code_page) {
  if (code_page != 1250 && code_page != 1252) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return;
  }
  g_acp.store(code_page, std::memory_order_relaxed);
}

UINT GetOEMCP() {
  return 852;
}

std::optional<std::string> Utf8ToCodePage(std::string_view utf8, UINT code_page) {
  std::string out;
  // Each character takes at least one byte of UTF-8 and gives exactly one byte here, so the
  // input's size is always enough room.
  out.reserve(utf8.size());
  if (code_page == CP_UTF8) {
    char32_t u;
    for (std::size_t pos = 0; pos < utf8.size();)
      if (!NextUtf8(utf8, &pos, &u)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    return std::string(utf8);
  }
  const char16_t* high = HighHalf(code_page);
  if (high == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t u;
    unsigned char byte;
    if (!NextUtf8(utf8, &pos, &u) || !Encode(high, u, &byte)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    out += static_cast<char>(byte);
  }
  return out;
}

std::optional<std::string> CodePageToUtf8(std::string_view bytes, UINT code_page) {
  if (code_page == CP_UTF8) return Utf8ToCodePage(bytes, CP_UTF8);
  const char16_t* high = HighHalf(code_page);
  if (high == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string out;
  // A starting size only: a byte can grow to three in UTF-8, as 0x80 of page 1250 does (U+20AC).
  out.reserve(bytes.size());
  for (char c : bytes) {
    char32_t u;
    if (!Decode(high, static_cast<unsigned char>(c), &u)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    AppendUtf8(out, u);
  }
  return out;
}

std::optional<std::string> Utf16ToCodePage(std::u16string_view text, UINT code_page) {
  const char16_t* high = HighHalf(code_page);
  if (high == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string out;
  out.reserve(text.size());
  for (char16_t unit : text) {
    // Surrogates (paired or not) stand for characters beyond U+FFFF, which no single-byte page has.
    unsigned char byte;
    if ((unit >= 0xD800 && unit <= 0xDFFF) || !Encode(high, unit, &byte))
      return Fail(ERROR_NO_UNICODE_TRANSLATION);
    out += static_cast<char>(byte);
  }
  return out;
}

std::string Utf16ToCodePageOr(std::u16string_view text, char replacement, UINT code_page) {
  const char16_t* high = HighHalf(code_page);
  if (high == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    unsigned char byte;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A pair is one character: one replacement for both halves.
      if (unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) ++i;
      out += replacement;
    } else {
      // A replacement is not reported through the last error, so the caller cannot tell it from
      // the same character in the text.
      out += Encode(high, unit, &byte) ? static_cast<char>(byte) : replacement;
    }
  }
  return out;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t u;
    if (!NextUtf8(utf8, &pos, &u)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (u >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give D83D and lower ten 0x200
      // give DE00. NextUtf8 stops at U+10FFFF, so the upper part fits in ten bits.
      u -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (u >> 10));
      out += static_cast<char16_t>(0xDC00 + (u & 0x3FF));
    } else {
      out += static_cast<char16_t>(u);
    }
  }
  return out;
}

std::u16string CodePageToUtf16(std::string_view bytes, UINT code_page) {
  const char16_t* high = HighHalf(code_page);
  if (high == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  std::u16string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    char32_t u;
    if (Decode(high, static_cast<unsigned char>(c), &u)) {
      out += static_cast<char16_t>(u);
    } else {
      out += u'\uFFFD';
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    }
  }
  return out;
}

// Goes by way of UTF-8, and a failing step has already set the last error. Byte 0xFD of page 852
// is U+0159, which page 1250 holds at 0xF8.
std::optional<std::string> OemToAnsi(std::string_view oem) {
  auto utf8 = CodePageToUtf8(oem, CP_OEMCP);
  if (!utf8) return std::nullopt;
  return Utf8ToCodePage(*utf8, CP_ACP);
}

std::optional<std::string> AnsiToOem(std::string_view ansi) {
  auto utf8 = CodePageToUtf8(ansi, CP_ACP);
  if (!utf8) return std::nullopt;
  return Utf8ToCodePage(*utf8, CP_OEMCP);
}

unsigned char AnsiUpper(unsigned char c) {
  return MapCase(c, UpperOf);
}

unsigned char AnsiLower(unsigned char c) {
  return MapCase(c, LowerOf);
}
