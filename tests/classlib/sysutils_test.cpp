/*
 * Pins down the exact texts, values and errors of the class library's formatting, exceptions,
 * dates, times and small text helpers. Most tests walk a table of cases and put the row into the
 * failure trace, so one bad row does not hide the others. Encoding and decoding are checked
 * against each other as well as against known values, on a scale where a date is a number of days
 * and the time of day its fraction. Bad input is expected to raise EConvertError, while the Try
 * forms return false. Two tests alter process-wide state, the locale and the operating system's
 * clock calls, to make their results independent of the machine.
 */
#include "classlib/sysutils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "classlib/db.h"
#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

namespace {

// One conversion with its arguments; name appears only in failure traces. The table of failing
// formats reuses the type and leaves expected empty, because nothing is returned there to compare.
struct FormatCase {
  const char* name;
  const char* format;
  TVarRecs args;
  const char* expected;
};

TEST(FormatTest, ProducesTheClassLibrarysTexts) {
  // Some rows fix choices that differ from printf. Halves round away from zero on the decimal
  // digits: 2.675 is stored slightly below its written value, yet gives 2.68. A result that rounds
  // to zero drops its minus sign. The precision of %e counts all significant digits, so %.3e gives
  // 1.23, not 1.235. An index also moves the position for what follows: in "%1:s %s %0:s" the
  // plain %s takes argument 2. A star takes its argument before the value, so {4, 7} is width 4
  // and value 7.
  const FormatCase cases[] = {
      {"plain text", "no conversions", {}, "no conversions"},
      {"percent literal", "100%% sure", {}, "100% sure"},
      {"string", "[%s]", {"abc"}, "[abc]"},
      {"std::string", "%s-%s", {std::string("a"), std::string_view("b")}, "a-b"},
      {"char as string", "%s", {'x'}, "x"},
      {"string width", "[%5s]", {"ab"}, "[   ab]"},
      {"string left", "[%-5s]", {"ab"}, "[ab   ]"},
      {"string precision cuts", "[%.2s]", {"abcdef"}, "[ab]"},
      {"string wider than width", "[%2s]", {"abcdef"}, "[abcdef]"},
      {"integer", "%d", {42}, "42"},
      {"negative integer", "%d", {-42}, "-42"},
      {"integer width", "[%5d]", {-42}, "[  -42]"},
      {"integer precision pads digits", "[%.5d]", {-42}, "[-00042]"},
      {"int64", "%d", {std::int64_t{-9000000000}}, "-9000000000"},
      {"int64 min", "%d", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"uint32 is int64", "%d", {std::uint32_t{4000000000u}}, "4000000000"},
      {"unsigned of negative integer", "%u", {-1}, "4294967295"},
      {"hex upper, no leading zeros", "$%x", {8706}, "$2202"},
      {"hex of negative integer", "$%x", {-1}, "$FFFFFFFF"},
      {"hex of int32 min", "%x", {std::numeric_limits<std::int32_t>::min()}, "80000000"},
      {"hex of negative int64", "%x", {std::int64_t{-1}}, "FFFFFFFFFFFFFFFF"},
      {"hex of big uint64", "%x", {std::uint64_t{0xFEDCBA9876543210u}}, "FEDCBA9876543210"},
      {"hex precision", "%.4x", {255}, "00FF"},
      {"hex zero", "%x", {0}, "0"},
      {"error layout", "[$%x/%d]", {8706, 8706}, "[$2202/8706]"},
      {"upper-case letters", "%D %S %X", {7, "s", 255}, "7 s FF"},
      {"fixed default precision", "%f", {3.14159}, "3.14"},
      {"fixed precision", "%5.4f", {21300 / 10000.0}, "2.1300"},
      {"fixed no decimals", "%.0f", {2.5}, "3"},
      {"fixed rounds half away", "%.2f", {2.675}, "2.68"},
      {"fixed negative half", "%.1f", {-0.25}, "-0.3"},
      {"fixed negative rounds to zero", "%.2f", {-0.001}, "0.00"},
      {"fixed carry", "%.2f", {9.999}, "10.00"},
      {"fixed small", "%.3f", {0.0004}, "0.000"},
      {"fixed width", "[%8.3f]", {-1.5}, "[  -1.500]"},
      {"fixed big", "%.1f", {123456789012.25}, "123456789012.3"},
      {"number thousands", "%n", {1234567.891}, "1,234,567.89"},
      {"number small", "%.0n", {999.0}, "999"},
      {"number negative", "%.1n", {-1234.0}, "-1,234.0"},
      {"money reads as number", "%m", {1234.5}, "1,234.50"},
      {"exponent default", "%e", {1234.5}, "1.23450000000000E+003"},
      {"exponent precision", "%.3e", {-0.000123456}, "-1.23E-004"},
      {"exponent zero", "%.2e", {0.0}, "0.0E+000"},
      {"general integral", "%g", {100.0}, "100"},
      {"general fraction", "%g", {0.5}, "0.5"},
      {"general small fixed", "%g", {0.0001}, "0.0001"},
      {"general tiny", "%g", {0.000001}, "1E-006"},
      {"general big", "%g", {1e20}, "1E+020"},
      {"general precision", "%.3g", {3.14159}, "3.14"},
      {"nan", "%f", {std::nan("")}, "NAN"},
      {"infinity", "%f", {-std::numeric_limits<double>::infinity()}, "-INF"},
      {"pointer", "%p", {static_cast<const void*>(nullptr)}, "0000000000000000"},
      {"index", "%1:s %0:s", {"a", "b"}, "b a"},
      {"index then next", "%1:s %s %0:s", {"a", "b", "c"}, "b c a"},
      {"star width", "[%*d]", {4, 7}, "[   7]"},
      {"star negative width", "[%*d]", {-4, 7}, "[7   ]"},
      {"star precision", "[%.*f]", {3, 1.0}, "[1.000]"},
      {"surplus ignored", "%s", {"a", "b", 3}, "a"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(c.format, c.args), c.expected);
  }
}

TEST(FormatTest, PointerShowsAllDigitsUpperCase) {
  // Six significant digits, so the expected text has ten leading zeros to fill the 16 places of a
  // 64-bit pointer.
  const void* p = reinterpret_cast<const void*>(std::uintptr_t{0xABCDEF});
  EXPECT_EQ(Format("%p", {p}), "0000000000ABCDEF");
}

TEST(FormatTest, DecimalSeparatorIgnoresTheLocale) {
  // Any installed locale with a decimal comma; the C library keeps "C" when none is there.
  const char* saved = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the string that the pointer refers to.
  std::string restore = saved != nullptr ? saved : "C";
  // A name that is not installed makes setlocale return null and change nothing, so the last
  // installed one stays in force.
  for (const char* name : {"de_DE.UTF-8", "cs_CZ.UTF-8", "fr_FR.UTF-8"}) std::setlocale(LC_NUMERIC, name);
  // The %n value shows both separators at once: a comma between thousands and a point before the
  // decimals.
  EXPECT_EQ(Format("%5.4f|%e|%g|%n", {2.13, 1.5, 0.25, 1234.5}),
            "2.1300|1.50000000000000E+000|0.25|1,234.50");
  // The locale belongs to the whole process, so leaving it changed would reach the tests that run
  // afterwards. The check above is non-fatal, so this line is reached even when it fails.
  std::setlocale(LC_ALL, restore.c_str());
}

TEST(FormatTest, MissingOrMismatchedArgumentsRaiseConvertError) {
  // Arguments are not converted between kinds: the string "12" is no integer for %d, and the
  // integer 12 is no float for %f. Both oversized widths, the one written in the format and the
  // one passed through the star (1 << 40), exceed 32 bits and must be refused rather than wrapped.
  const FormatCase cases[] = {
      {"missing argument", "%s %s", {"a"}, ""},
      {"no arguments", "%d", {}, ""},
      {"string for %d", "%d", {"12"}, ""},
      {"float for %d", "%d", {1.5}, ""},
      {"float for %x", "%x", {1.5}, ""},
      {"integer for %s", "%s", {12}, ""},
      {"float for %s", "%s", {1.5}, ""},
      {"boolean for %s", "%s", {true}, ""},
      {"integer for %f", "%f", {12}, ""},
      {"string for %f", "%f", {"1.5"}, ""},
      {"pointer for %d", "%d", {static_cast<const void*>(nullptr)}, ""},
      {"integer for %p", "%p", {12}, ""},
      {"char for %d", "%d", {'a'}, ""},
      {"unknown letter", "%q", {1}, ""},
      {"ends inside conversion", "abc %5", {1}, ""},
      {"lone percent", "50%", {}, ""},
      {"index past the end", "%3:s", {"a"}, ""},
      {"star takes a string", "%*d", {"a", 1}, ""},
      {"star without argument", "%*d", {}, ""},
      {"width too large", "%99999999999d", {1}, ""},
      {"star width too large", "%*d", {std::int64_t{1} << 40, 1}, ""},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by hand instead of with EXPECT_THROW so that the message can be checked too. An
    // exception of another type leaves the loop and fails the test.
    try {
      Format(c.format, c.args);
      ADD_FAILURE() << "no exception";
    } catch (const EConvertError& e) {
      EXPECT_FALSE(e.Message().empty());
    }
  }
}

TEST(FormatTest, ErrorTextNamesTheFormat) {
  try {
    Format("value %d", {"x"});
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_NE(e.Message().find("value %d"), std::string::npos) << e.Message();
  }
}

TEST(ExceptionTest, ClassNameAndMessage) {
  EXPECT_EQ(EConvertError("x").ClassName(), "EConvertError");
  EXPECT_EQ(EDatabaseError("x").ClassName(), "EDatabaseError");
  EXPECT_EQ(EOutOfMemory().ClassName(), "EOutOfMemory");
  try {
    // Thrown as the derived class and caught as a reference to the base, so ClassName must report
    // the object's real class.
    throw EDivByZero();
  } catch (const Exception& e) {
    EXPECT_EQ(e.ClassName(), "EDivByZero");
    EXPECT_FALSE(e.Message().empty());
    EXPECT_STREQ(e.what(), e.Message().c_str());
  }
  Exception e("first");
  // what() must follow the new message, not keep the text given at construction.
  e.SetMessage("second");
  EXPECT_STREQ(e.what(), "second");
}

TEST(ExceptionTest, AssertRaisesWithTheMessage) {
  EXPECT_NO_THROW(Assert(true, "fine"));
  try {
    Assert(false, "index out of range");
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "index out of range");
  }
}

// A calendar day and its number counted from 1899-12-30, which is day 0; earlier days are
// negative.
struct DateCase {
  const char* name;
  int year, month, day;
  double value;
};

TEST(DateTest, EncodeAndDecodeKnownDays) {
  // The 1900 rows show that the year has no 29 February: 1 January is 2, and 31 + 28 days later 1
  // March is 61. In 2000 the same steps from 36526 reach 36585, which is 29 February.
  const DateCase cases[] = {
      {"epoch", 1899, 12, 30, 0},
      {"day after epoch", 1899, 12, 31, 1},
      {"day before epoch", 1899, 12, 29, -1},
      {"1900-01-01", 1900, 1, 1, 2},
      {"1900-03-01 (1900 no leap year)", 1900, 3, 1, 61},
      {"2000-01-01", 2000, 1, 1, 36526},
      {"2000-02-29 (leap by 400)", 2000, 2, 29, 36585},
      {"2024-02-29", 2024, 2, 29, 45351},
      {"first day", 1, 1, 1, -693593},
      {"last day", 9999, 12, 31, 2958465},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison is fine here, as a double holds whole numbers of this size without
    // rounding.
    EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.value);
    int y = 0, m = 0, d = 0;
    DecodeDate(c.value, y, m, d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
}

TEST(DateTest, EveryDayRoundTripsAcrossCenturyEdges) {
  for (int year : {1600, 1700, 1899, 1900, 2000, 2100, 2400}) {
    // Two days beyond either end take the loop across both New Years. The years include century
    // years with and without a leap day, and 1899 also crosses day 0.
    for (double day = EncodeDate(year, 1, 1) - 2; day <= EncodeDate(year, 12, 31) + 2; ++day) {
      int y = 0, m = 0, d = 0;
      DecodeDate(day, y, m, d);
      // Fatal, so a broken calendar stops at its first wrong day instead of reporting hundreds.
      ASSERT_EQ(EncodeDate(y, m, d), day) << year;
    }
  }
}

TEST(DateTest, InvalidDatesRaise) {
  const int bad[][3] = {{2023, 2, 29}, {1900, 2, 29}, {2024, 2, 30}, {2024, 4, 31}, {2024, 0, 1},
                        {2024, 13, 1}, {2024, 1, 0},  {0, 1, 1},     {10000, 1, 1}, {-5, 1, 1}};
  for (const auto& b : bad) {
    SCOPED_TRACE(std::to_string(b[0]) + "-" + std::to_string(b[1]) + "-" + std::to_string(b[2]));
    EXPECT_THROW(EncodeDate(b[0], b[1], b[2]), EConvertError);
    // The starting value is arbitrary; it shows that a refused date leaves the output untouched.
    TDateTime unchanged = 7;
    EXPECT_FALSE(TryEncodeDate(b[0], b[1], b[2], unchanged));
    EXPECT_EQ(unchanged, 7);
  }
  int y = 0, m = 0, d = 0;
  // One day past each end of the range 0001-01-01 to 9999-12-31. NaN compares false with any limit
  // and 1e300 fits no integer type, so both must be refused before a conversion to a whole day.
  EXPECT_THROW(DecodeDate(2958466, y, m, d), EConvertError);
  EXPECT_THROW(DecodeDate(-693594, y, m, d), EConvertError);
  EXPECT_THROW(DecodeDate(std::nan(""), y, m, d), EConvertError);
  EXPECT_THROW(DecodeDate(1e300, y, m, d), EConvertError);
}

TEST(TimeTest, EncodeDecodeAndInvalid) {
  EXPECT_EQ(EncodeTime(0, 0, 0, 0), 0);
  // One half and one quarter are exact in binary, so these can be compared for equality.
  EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
  // 3723004 is 01:02:03.004 and 86399999 the last millisecond of the day. Most milliseconds have
  // no exact binary fraction, so decoding must still land on the one encoded.
  for (int ms : {0, 1, 999, 3723004, 86399999}) {
    SCOPED_TRACE(ms);
    // Starting at -1 shows that each output is written, even where the right answer is 0.
    int h = -1, mi = -1, s = -1, mss = -1;
    DecodeTime(EncodeTime(ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000), h, mi, s, mss);
    EXPECT_EQ(((h * 60 + mi) * 60 + s) * 1000 + mss, ms);
  }
  // Each row puts one part just outside its range and leaves the others at 0.
  const int bad[][4] = {{24, 0, 0, 0},   {0, 60, 0, 0}, {0, 0, 60, 0},
                        {0, 0, 0, 1000}, {-1, 0, 0, 0}, {0, 0, 0, -1}};
  for (const auto& b : bad) {
    EXPECT_THROW(EncodeTime(b[0], b[1], b[2], b[3]), EConvertError);
    TDateTime unchanged = 3;
    EXPECT_FALSE(TryEncodeTime(b[0], b[1], b[2], b[3], unchanged));
    EXPECT_EQ(unchanged, 3);
  }
}

TEST(TimeTest, DatesBeforeTheEpochKeepTheTimeInTheFraction) {
  // -1.25: the day before the epoch, at 06:00.
  int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  // The whole part picks the day and the size of the fraction counts forward from its midnight.
  // Rounding down instead would give day -2 at 18:00.
  DecodeDate(-1.25, y, m, d);
  DecodeTime(-1.25, h, mi, s, ms);
  EXPECT_EQ(y * 10000 + m * 100 + d, 18991229);
  EXPECT_EQ(h, 6);
  EXPECT_EQ(mi, 0);
  // A fraction a hair below a whole day stays on its day.
  DecodeTime(std::nextafter(1.0, 0.0), h, mi, s, ms);
  // Rounded to the nearest millisecond, this value would become 24:00:00.000, which is no time of
  // day, so it has to stay at 23:59:59.999.
  EXPECT_EQ(h, 23);
  EXPECT_EQ(ms, 999);
  EXPECT_THROW(DecodeTime(std::nan(""), h, mi, s, ms), EConvertError);
}

TEST(DateTest, DateAndNowReadTheLocalClock) {
  // 2024-02-29 23:30:15.250 UTC; an hour east of it, the local time is already 1 March.
  ScopedOsHook<void (*)(std::int64_t*, std::int32_t*)> clock(&OsCalls::wall_clock,
                                                             [](std::int64_t* s, std::int32_t* ns) {
                                                               *s = 1709249415;
                                                               *ns = 250000000;
                                                             });
  // The offset is in seconds east of UTC and is added to the clock's time.
  ScopedOsHook<std::int32_t (*)(std::int64_t)> zone(&OsCalls::local_offset,
                                                    [](std::int64_t) { return 3600; });
  EXPECT_EQ(Date(), EncodeDate(2024, 3, 1));
  TDateTime now = Now();
  int y = 0, m = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  DecodeDate(now, y, m, d);
  DecodeTime(now, h, mi, s, ms);
  EXPECT_EQ(y * 10000 + m * 100 + d, 20240301);
  // Local time is 00:30:15.250, which is 30 minutes plus 15250 ms.
  EXPECT_EQ(((h * 60 + mi) * 60 + s) * 1000 + ms, 30 * 60000 + 15250);
}

TEST(DateTest, NowIsTodayPlusTime) {
  // Uses the real clock. Date is read before Now, so midnight passing between the two calls still
  // leaves now at or after today.
  TDateTime today = Date();
  TDateTime now = Now();
  EXPECT_EQ(today, std::trunc(today));
  EXPECT_GE(now, today);
  EXPECT_GT(today, EncodeDate(2020, 1, 1));
}

TEST(TextTest, Helpers) {
  EXPECT_EQ(Trim("  \t a b \r\n"), "a b");
  EXPECT_EQ(Trim("   "), "");
  // Only ASCII letters change; the two UTF-8 bytes of the accented letter pass through as they
  // are.
  EXPECT_EQ(UpperCase("abc-xyz_\xC3\xA9"), "ABC-XYZ_\xC3\xA9");
  EXPECT_EQ(IntToStr(-123), "-123");
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  // The digit count is a minimum: a longer number is not cut.
  EXPECT_EQ(IntToHex(0x12345, 2), "12345");
}

}  // namespace
