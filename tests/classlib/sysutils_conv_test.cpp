// The locale settings and the conversions of numbers, dates and times (classlib/sysutils).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "classlib/sysutils.h"

namespace {

// The conversions read global settings that the tests change. The fixture saves them before each
// test and puts them back after it, so the order of the tests does not matter.
class ConversionTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = {DecimalSeparator, DateSeparator, TimeSeparator};
    short_date_ = ShortDateFormat;
    long_time_ = LongTimeFormat;
  }
  void TearDown() override {
    // The indexes follow the order in which SetUp filled the array: decimal, date, time.
    DecimalSeparator = saved_[0];
    DateSeparator = saved_[1];
    TimeSeparator = saved_[2];
    ShortDateFormat = short_date_;
    LongTimeFormat = long_time_;
  }
  std::array<char, 3> saved_{};
  std::string short_date_, long_time_;
};

TEST_F(ConversionTest, FormatDateTimeFollowsTheSeparators) {
  const TDateTime moment = EncodeDate(2026, 3, 5) + EncodeTime(8, 7, 9, 0);
  EXPECT_EQ(FormatDateTime("dd.mm.yyyy", moment), "05.03.2026");
  EXPECT_EQ(FormatDateTime("d/m/yy", moment), "5.3.26");
  EXPECT_EQ(FormatDateTime("hh:nn:ss", moment), "08:07:09");
  EXPECT_EQ(FormatDateTime("h:mm", moment), "8:07");  // minutes after an hour
  EXPECT_EQ(FormatDateTime("'at' hh", moment), "at 08");
  // In a format, '/' and ':' stand for the current separators, so the same moment now reads 05-03
  // 08.07.
  DateSeparator = '-';
  TimeSeparator = '.';
  EXPECT_EQ(FormatDateTime("dd/mm hh:nn", moment), "05-03 08.07");
}

TEST_F(ConversionTest, StrToDateReadsTheShortDateOrder) {
  EXPECT_EQ(StrToDate("5.3.2026"), EncodeDate(2026, 3, 5));
  EXPECT_EQ(StrToDate(" 05 . 03 . 26 "), EncodeDate(2026, 3, 5));
  // Only the order of the parts comes from this format; the text is still split at DateSeparator,
  // hence the dots below.
  ShortDateFormat = "yyyy/mm/dd";
  EXPECT_EQ(StrToDate("2026.3.5"), EncodeDate(2026, 3, 5));
  for (const char* bad :
       {"", "   ", "5", "31.2.2026", "5.3.2026.1", "5..3", "5.x.2026", "5,3,2026", "123456.1.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(StrToDate(bad), EConvertError);
  }
}

TEST_F(ConversionTest, StrToTimeTakesHoursMinutesAndSeconds) {
  EXPECT_EQ(StrToTime("12"), EncodeTime(12, 0, 0, 0));
  EXPECT_EQ(StrToTime("12:30:45"), EncodeTime(12, 30, 45, 0));
  // 24 is past the last hour, and the dot is not the time separator.
  for (const char* bad : {"", "24", "12:60", "1:2:3:4", "12.30"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(StrToTime(bad), EConvertError);
  }
}

TEST_F(ConversionTest, StrToIntAndStrToFloat) {
  EXPECT_EQ(StrToInt(" -42 "), -42);
  EXPECT_EQ(StrToInt("+7"), 7);
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  // 2147483648 is one more than a 32-bit int can hold and must raise, not wrap.
  for (const char* bad : {"", "2147483648", "1x", "1 2", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(StrToInt(bad), EConvertError);
  }
  DecimalSeparator = ',';
  EXPECT_EQ(StrToFloat("3,25"), 3.25);
  EXPECT_EQ(StrToFloat("-1,5E2"), -150.0);
  for (const char* bad : {"", "3.25", "3,2,5", "abc", "1e999"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(StrToFloat(bad), EConvertError);
  }
}

TEST_F(ConversionTest, FloatToStrFixedRoundsToPrecisionThenDigits) {
  DecimalSeparator = ',';
  EXPECT_EQ(FloatToStrFixed(3.14159, 15, 2), "3,14");
  // 2.25 is exact in binary, so this is a true tie. It goes away from zero, where rounding to even
  // would give 2,2.
  EXPECT_EQ(FloatToStrFixed(2.25, 15, 1), "2,3");
  EXPECT_EQ(FloatToStrFixed(-2.25, 15, 1), "-2,3");
  // Five significant digits make 1234.6, and two decimals then pad it to 1234,60.
  EXPECT_EQ(FloatToStrFixed(1234.5678, 5, 2), "1234,60");
  EXPECT_EQ(FloatToStrFixed(12.0, 15, 0), "12");
}

}  // namespace
