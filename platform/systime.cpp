/*
 * Splits the clock reading from Os() into calendar fields by integer arithmetic: seconds become a
 * day count and a second of the day, then the day count becomes a date.
 */
#include "platform/systime.h"

#include <cstdint>

#include "platform/oscalls.h"

namespace {

// Rounds toward minus infinity where plain division truncates toward zero: -1 over 86400 gives -1,
// so one second before 1970 is day -1, second 86399.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian), by whole 400-year eras.
void CivilFromDays(std::int64_t days, std::int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;  // shift the epoch to 0000-03-01
  const std::int64_t era = FloorDiv(days, 146097);
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // Discounts leap days before dividing by 365; the last term keeps day 146096, the era's final
  // one, in year 399 instead of 400.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Years starting in March put the leap day last, so one formula fits: day 30 gives 0 (31 March),
  // day 31 gives 1 (1 April).
  const unsigned mp = (5 * day_of_year + 2) / 153;  // month from March = 0
  *day = day_of_year - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<std::int64_t>(year_of_era) + era * 400 + (*month <= 2 ? 1 : 0);
}

void Fill(SYSTEMTIME* time, std::int64_t seconds, std::int32_t nanoseconds) {
  const std::int64_t days = FloorDiv(seconds, 86400);
  const std::int64_t second_of_day = seconds - days * 86400;
  std::int64_t year;
  unsigned month;
  unsigned day;
  CivilFromDays(days, &year, &month, &day);
  time->wYear = static_cast<WORD>(year);
  time->wMonth = static_cast<WORD>(month);
  time->wDay = static_cast<WORD>(day);
  time->wDayOfWeek = static_cast<WORD>(days + 4 - FloorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
  time->wHour = static_cast<WORD>(second_of_day / 3600);
  time->wMinute = static_cast<WORD>(second_of_day / 60 % 60);
  time->wSecond = static_cast<WORD>(second_of_day % 60);
  time->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}

}  // namespace

void GetSystemTime(SYSTEMTIME* time) {
  std::int64_t seconds;
  std::int32_t nanoseconds;
  Os().wall_clock(&seconds, &nanoseconds);
  Fill(time, seconds, nanoseconds);
}

void GetLocalTime(SYSTEMTIME* time) {
  std::int64_t seconds;
  std::int32_t nanoseconds;
  Os().wall_clock(&seconds, &nanoseconds);
  // Adding the offset before the split lets it move the date and weekday too.
  Fill(time, seconds + Os().local_offset(seconds), nanoseconds);
}
