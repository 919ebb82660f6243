/*
 * Converts between calendar dates, day numbers and date-time values, mostly by integer arithmetic.
 * A two-digit year is resolved before the date is checked and counted. The way back passes through
 * DayNumberToDMY or SecondsToHMS before the class library encodes the result.
 */
#include "engine/jzstdate.h"

namespace {

constexpr int kFirstYear = 1600;
constexpr int kLastYear = 3999;

}  // namespace

bool IsLeapYear(int year) {
  return year % 4 == 0 && year % 4000 != 0 && (year % 100 != 0 || year % 400 == 0);
}

// With epoch 1950, year 50 gives 1950, while 49 lies below the epoch's own 50 and moves on to
// 2049.
int ResolveCentury(int year, int epoch) {
  if (year < 0 || year >= 100) return year;
  int resolved = year + epoch / 100 * 100;
  if (year < epoch % 100) resolved += 100;
  return resolved;
}

int DaysInMonth(int month, int year, int epoch) {
  year = ResolveCentury(year, epoch);
  if (year < kFirstYear || year > kLastYear || month < 1 || month > 12) return 0;
  switch (month) {
    case 2:
      return IsLeapYear(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

bool IsValidDate(int day, int month, int year, int epoch) {
  year = ResolveCentury(year, epoch);
  return day >= 1 && year >= kFirstYear && year <= kLastYear && month >= 1 && month <= 12 &&
         day <= DaysInMonth(month, year, 0);
}

DayNumber DMYToDayNumber(int day, int month, int year, int epoch) {
  if (!IsValidDate(day, month, year, epoch)) return kNoDate;
  year = ResolveCentury(year, epoch);
  // January and February 1600 would make y -1 below, where division truncates towards zero:
  // 1600-01-01 would come out as 1 instead of 0.
  if (year == kFirstYear && month <= 2) return month == 1 ? day - 1 : day + 30;
  // Years counted from March, so the leap day closes the year.
  int m = month - 3;
  if (month <= 2) {
    m = month + 9;
    --year;
  }
  const int y = year - kFirstYear;
  // 400 years hold 146097 days and four hold 1461; multiplying before dividing keeps the quarter
  // days. 2000-03-01 has y 400 and m 0, giving 146097 + 0 + 0 + 1 + 59 = 146157.
  return y / 100 * 146097 / 4 + y % 100 * 1461 / 4 + (153 * m + 2) / 5 + day + 59;
}

void DayNumberToDMY(DayNumber day_number, int& day, int& month, int& year) {
  if (day_number == kNoDate) {
    day = month = year = 0;
    return;
  }
  if (day_number <= 59) {
    year = kFirstYear;
    if (day_number <= 30) {
      month = 1;
      day = day_number + 1;
    } else {
      month = 2;
      day = day_number - 30;
    }
    return;
  }
  // 64-bit, so that no day number can overflow the intermediate values.
  const std::int64_t t = 4 * (std::int64_t{day_number} - 59) - 1;
  const std::int64_t centuries = t / 146097;
  // Quarter days again, with 3 added so that dividing by 1461 changes the year on 1 March. Day
  // 146157 gives t 584391, centuries 4, d 3, y 400, e 2, m 0: 2000-03-01.
  const std::int64_t d = 4 * ((t % 146097) / 4) + 3;
  std::int64_t y = 100 * centuries + d / 1461;
  const std::int64_t e = 5 * ((d % 1461 + 4) / 4) - 3;
  std::int64_t m = e / 153;
  day = static_cast<int>((e % 153 + 5) / 5);
  if (m < 10) {
    m += 3;
  } else {
    m -= 9;
    ++y;
  }
  month = static_cast<int>(m);
  year = static_cast<int>(y + kFirstYear);
}

void SecondsToHMS(SecondsOfDay seconds, std::uint8_t& hours, std::uint8_t& minutes, std::uint8_t& secs) {
  if (seconds == kNoTime) {
    hours = minutes = secs = 0;
    return;
  }
  // Tested before the narrowing casts: 921600 would otherwise give 256 hours, stored as 0.
  if (seconds < 0 || seconds > 86399)
    throw EConvertError(Format("%d is not a valid time of day in seconds", {seconds}));
  hours = static_cast<std::uint8_t>(seconds / 3600);
  minutes = static_cast<std::uint8_t>(seconds % 3600 / 60);
  secs = static_cast<std::uint8_t>(seconds % 60);
}

DayNumber DateTimeToDayNumber(TDateTime date_time) {
  int year = 0;
  int month = 0;
  int day = 0;
  DecodeDate(date_time, year, month, day);
  // Epoch 0 leaves a decoded year below 100 as it is, so it yields kNoDate, not a date in a later
  // century.
  return DMYToDayNumber(day, month, year, 0);
}

TDateTime DayNumberToDateTime(DayNumber day_number) {
  if (day_number == kNoDate) return 0.0;
  int day = 0;
  int month = 0;
  int year = 0;
  DayNumberToDMY(day_number, day, month, year);
  return EncodeDate(year, month, day);
}

TDateTime SecondsToDateTime(SecondsOfDay seconds) {
  if (seconds == kNoTime) return 0.0;
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t secs = 0;
  SecondsToHMS(seconds, hours, minutes, secs);
  return EncodeTime(hours, minutes, secs, 0);
}

namespace unit_jzstdate {

// The unit holds no state of its own: nothing to start or to end.
void Initialize() {}

void Finalize() {}

}  // namespace unit_jzstdate
