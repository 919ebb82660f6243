/*
 * Pins down the conversions between calendar dates, day numbers counted from 1600-01-01, seconds
 * of a day and the class library's date-time values. Tables of chosen cases check the borders and
 * the refused input, and two loops go through the whole range up to 3999-12-31, one against a
 * calendar walk and one against the class library. Bad calendar dates come back as kNoDate,
 * whereas bad day numbers and seconds raise EConvertError.
 */
#include "engine/jzstdate.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "classlib/sysutils.h"

namespace {

TEST(DayNumberTest, AnchorDates) {
  struct Case {
    int day, month, year;
    DayNumber expected;
  };
  // The count is zero-based, so 31 January 1600 is 30. 1600 is a leap year: 1 March is 31 + 29 =
  // 60, and the next year starts at 366. 400 years make 146097 days, which is 2000-01-01; six such
  // spans less one day give 876581, the last day.
  const Case cases[] = {
      {1, 1, 1600, 0},       {31, 1, 1600, 30},      {1, 2, 1600, 31},       {29, 2, 1600, 59},
      {1, 3, 1600, 60},      {1, 1, 1601, 366},      {30, 12, 1899, 109571}, {1, 1, 2000, 146097},
      {29, 2, 2000, 146156}, {31, 12, 3999, 876581},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(DMYToDayNumber(c.day, c.month, c.year, 0), c.expected);
    int day = 0;
    int month = 0;
    int year = 0;
    DayNumberToDMY(c.expected, day, month, year);
    EXPECT_EQ(day, c.day);
    EXPECT_EQ(month, c.month);
    EXPECT_EQ(year, c.year);
  }
}

TEST(DayNumberTest, InvalidDatesGiveNoDate) {
  struct Case {
    const char* name;
    int day, month, year;
  };
  // With epoch 0 a two-digit year is taken literally, so 99 lies before 1600 and is refused like
  // 1599.
  const Case cases[] = {
      {"1900 is no leap year", 29, 2, 1900},
      {"2100 is no leap year", 29, 2, 2100},
      {"past the range", 1, 1, 4000},
      {"before the range", 31, 12, 1599},
      {"day 0", 0, 1, 2000},
      {"month 0", 1, 0, 2000},
      {"month 13", 1, 13, 2000},
      {"April has 30 days", 31, 4, 2000},
      {"two-digit year", 1, 1, 99},
      {"negative day", -1, 1, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsValidDate(c.day, c.month, c.year, 0));
    EXPECT_EQ(DMYToDayNumber(c.day, c.month, c.year, 0), kNoDate);
  }
  // Starting from 9 shows that the conversion writes zeros for kNoDate and does not just leave its
  // outputs alone.
  int day = 9;
  int month = 9;
  int year = 9;
  DayNumberToDMY(kNoDate, day, month, year);
  EXPECT_EQ(day, 0);
  EXPECT_EQ(month, 0);
  EXPECT_EQ(year, 0);
}

// Walks the calendar one day at a time from 1600-01-01 to 3999-12-31: every day number converts
// to the next date of the walk and back.
TEST(DayNumberTest, EveryDayOfTheRangeRoundTrips) {
  int day = 1;
  int month = 1;
  int year = 1600;
  // ASSERT ends the test at the first mismatch; EXPECT could report hundreds of thousands of days
  // after a single slip.
  for (DayNumber n = 0; n <= kLastDayNumber; ++n) {
    int d = 0;
    int m = 0;
    int y = 0;
    DayNumberToDMY(n, d, m, y);
    ASSERT_TRUE(d == day && m == month && y == year) << n << " gave " << y << "-" << m << "-" << d;
    ASSERT_EQ(DMYToDayNumber(day, month, year, 0), n) << year << "-" << month << "-" << day;
    // The next day of the walk.
    if (++day > DaysInMonth(month, year, 0)) {
      // The walk takes its month lengths from DaysInMonth, so that function has to agree with both
      // conversions as well.
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  EXPECT_EQ(year, 4000);  // the walk left the range exactly after the last day
  EXPECT_EQ(DMYToDayNumber(day, month, year, 0), kNoDate);
}

TEST(DayNumberTest, LeapYearsAndMonthLengths) {
  struct Leap {
    int year;
    bool leap;
  };
  // Centuries are leap only when divisible by 400, as 1600 and 2000 are, but multiples of 4000 are
  // not leap here either.
  const Leap leaps[] = {{1600, true},  {1700, false}, {1900, false}, {2000, true},  {2004, true},
                        {2100, false}, {2400, true},  {4000, false}, {8000, false}, {2001, false}};
  for (const Leap& l : leaps) {
    SCOPED_TRACE(l.year);
    EXPECT_EQ(IsLeapYear(l.year), l.leap);
  }
  struct Month {
    int month, year, epoch, days;
  };
  // A month outside 1 to 12 or a year outside 1600 to 3999 has 0 days. In the last case epoch 1950
  // turns year 0 into 2000, a leap year, hence 29.
  const Month months[] = {{2, 2000, 0, 29},  {2, 1900, 0, 28}, {4, 2000, 0, 30}, {1, 2000, 0, 31},
                          {12, 3999, 0, 31}, {13, 2000, 0, 0}, {0, 2000, 0, 0},  {1, 1599, 0, 0},
                          {1, 4000, 0, 0},   {2, 0, 1950, 29}};
  for (const Month& m : months) {
    SCOPED_TRACE(testing::Message() << m.year << "-" << m.month << " epoch " << m.epoch);
    EXPECT_EQ(DaysInMonth(m.month, m.year, m.epoch), m.days);
  }
}

TEST(DayNumberTest, CenturyWindow) {
  struct Case {
    int year, epoch, expected;
  };
  // Epoch 1950 opens the window 1950 to 2049: 50 stays in the epoch's century, while 49 would fall
  // before it and moves on to 2049. Four-digit years pass unchanged, and epoch 0 turns the window
  // off, so 5 stays 5.
  const Case cases[] = {{49, 1950, 2049}, {50, 1950, 1950}, {1999, 1950, 1999}, {5, 0, 5},
                        {99, 1950, 1999}, {0, 1950, 2000},  {30, 1900, 1930}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << " in " << c.epoch);
    EXPECT_EQ(ResolveCentury(c.year, c.epoch), c.expected);
  }
  EXPECT_EQ(DMYToDayNumber(1, 1, 0, 1950), 146097);  // two-digit years with an epoch
}

TEST(SecondsOfDayTest, SplitAndRefuseOutOfRange) {
  struct Case {
    SecondsOfDay seconds;
    int h, m, s;
  };
  // 3661 is 3600 + 60 + 1, and 86399 is the last second of a day. kNoTime splits into zeros just
  // like midnight, so the parts alone can't tell the two apart.
  const Case cases[] = {
      {3661, 1, 1, 1}, {86399, 23, 59, 59}, {0, 0, 0, 0}, {kNoTime, 0, 0, 0}, {43200, 12, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::uint8_t h = 99;
    std::uint8_t m = 99;
    std::uint8_t s = 99;
    SecondsToHMS(c.seconds, h, m, s);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(s, c.s);
  }
  // 86400 is the first value past the day; it raises and does not wrap round to midnight.
  for (SecondsOfDay bad : {86400, 1000000, -2, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(bad);
    std::uint8_t h = 0;
    std::uint8_t m = 0;
    std::uint8_t s = 0;
    EXPECT_THROW(SecondsToHMS(bad, h, m, s), EConvertError);
    EXPECT_THROW(SecondsToDateTime(bad), EConvertError);
  }
}

TEST(DateTimeTest, ConversionsWithTheClassLibrarysValues) {
  EXPECT_EQ(DayNumberToDateTime(kNoDate), 0.0);
  EXPECT_EQ(SecondsToDateTime(kNoTime), 0.0);
  EXPECT_EQ(DayNumberToDateTime(109571), 0.0);  // 1899-12-30, the class library's day 0
  // 146097 - 109571 = 36526, the same offset that the loop below applies to every day.
  EXPECT_EQ(DayNumberToDateTime(146097), 36526.0);
  EXPECT_DOUBLE_EQ(SecondsToDateTime(43200), 0.5);
  EXPECT_DOUBLE_EQ(SecondsToDateTime(3661), EncodeTime(1, 1, 1, 0));
  EXPECT_THROW(DayNumberToDateTime(-5), EConvertError);

  EXPECT_EQ(DateTimeToDayNumber(36526.75), 146097);  // the time of day is dropped
  EXPECT_EQ(DateTimeToDayNumber(EncodeDate(1600, 1, 1)), 0);
  EXPECT_EQ(DateTimeToDayNumber(EncodeDate(3999, 12, 31)), kLastDayNumber);
  // In this direction a date outside the range gives kNoDate and no exception.
  EXPECT_EQ(DateTimeToDayNumber(EncodeDate(1599, 12, 31)), kNoDate);
  EXPECT_EQ(DateTimeToDayNumber(EncodeDate(4000, 1, 1)), kNoDate);
}

// Over the whole range a day number and the class library's date differ by the fixed offset of
// their day 0, in both directions.
TEST(DateTimeTest, EveryDayOfTheRangeMatchesTheClassLibrary) {
  for (DayNumber n = 0; n <= kLastDayNumber; ++n) {
    const TDateTime value = DayNumberToDateTime(n);
    // Exact comparison is sound because whole numbers of this size have exact doubles; day 0 gives
    // -109571.
    ASSERT_EQ(value, static_cast<double>(n - 109571)) << n;
    ASSERT_EQ(DateTimeToDayNumber(value), n) << n;
  }
}

}  // namespace
