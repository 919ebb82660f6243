#pragma once
// Day numbers and seconds of the day, the engine's stored forms of date and time fields, and
// their conversion to day-month-year triples and the class library's date-time values.

#include <cstdint>

#include "classlib/sysutils.h"

// Days from 1600-01-01 (day 0) in the Gregorian calendar; valid dates run to 3999-12-31.
using DayNumber = std::int32_t;
// Seconds since midnight, 0 ... 86399.
using SecondsOfDay = std::int32_t;

constexpr DayNumber kNoDate = -1;
constexpr DayNumber kLastDayNumber = 876581;  // 3999-12-31
constexpr SecondsOfDay kNoTime = -1;

// Divisible by 4, not by 4000, and either not by 100 or by 400.
bool IsLeapYear(int year);
// A year of 0 ... 99 placed in the 100-year window that opens at the epoch; other years as given.
int ResolveCentury(int year, int epoch);
// Days of the month, or 0 when the (resolved) year is outside 1600 ... 3999 or the month outside
// 1 ... 12.
int DaysInMonth(int month, int year, int epoch);
bool IsValidDate(int day, int month, int year, int epoch);
// The day number of a date, or kNoDate when it is not valid. Never raises.
DayNumber DMYToDayNumber(int day, int month, int year, int epoch);
// The date of a day number; 0, 0, 0 for kNoDate.
void DayNumberToDMY(DayNumber day_number, int& day, int& month, int& year);

// Hours, minutes and seconds of a time of day; 0, 0, 0 for kNoTime. Any other value outside
// 0 ... 86399 raises EConvertError: it can only come from a corrupt record.
void SecondsToHMS(SecondsOfDay seconds, std::uint8_t& hours, std::uint8_t& minutes, std::uint8_t& secs);

// The day number of the date part (kNoDate before 1600 or after 3999).
DayNumber DateTimeToDayNumber(TDateTime date_time);
// 0.0 for kNoDate; otherwise the date at 00:00. Raises EConvertError for a day number that gives
// no valid date (a negative one other than kNoDate).
TDateTime DayNumberToDateTime(DayNumber day_number);
// 0.0 for kNoTime; otherwise the time of day. Raises EConvertError as SecondsToHMS does.
TDateTime SecondsToDateTime(SecondsOfDay seconds);

// Unit start-up and exit, called from InitializeUnits / FinalizeUnits only.
namespace unit_jzstdate {
// Nothing to do: the unit keeps no state. Kept for the start-up order.
void Initialize();
void Finalize();
}  // namespace unit_jzstdate
