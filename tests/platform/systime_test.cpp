/*
 * Checks how clock readings become SYSTEMTIME fields, independent of the machine's own time and
 * zone. The fixture points the wall-clock and zone-offset hooks at functions that return
 * file-level globals, so a test sets the globals first, then calls GetSystemTime or GetLocalTime
 * and compares the eight fields.
 */
#include "platform/systime.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/oscalls.h"
#include "platform/oscalls_testing.h"

namespace {

std::int64_t g_seconds = 0;
std::int32_t g_nanoseconds = 0;
std::int32_t g_offset = 0;

void FixedWallClock(std::int64_t* seconds, std::int32_t* nanoseconds) {
  *seconds = g_seconds;
  *nanoseconds = g_nanoseconds;
}

std::int32_t FixedOffset(std::int64_t) {
  return g_offset;
}

class SysTimeTest : public testing::Test {
 protected:
  ScopedOsHook<void (*)(std::int64_t*, std::int32_t*)> clock_{&OsCalls::wall_clock, FixedWallClock};
  ScopedOsHook<std::int32_t (*)(std::int64_t)> offset_{&OsCalls::local_offset, FixedOffset};
};

struct Expected {
  WORD year, month, day, day_of_week, hour, minute, second, ms;
};

void ExpectTime(const SYSTEMTIME& t, const Expected& e) {
  EXPECT_EQ(t.wYear, e.year);
  EXPECT_EQ(t.wMonth, e.month);
  EXPECT_EQ(t.wDay, e.day);
  EXPECT_EQ(t.wDayOfWeek, e.day_of_week);
  EXPECT_EQ(t.wHour, e.hour);
  EXPECT_EQ(t.wMinute, e.minute);
  EXPECT_EQ(t.wSecond, e.second);
  EXPECT_EQ(t.wMilliseconds, e.ms);
}

// Nanoseconds count forward from the second even before 1970, so -1 s with 999999999 ns is
// 23:59:59.999 on 31 December 1969. Milliseconds are cut, not rounded, and weekdays count from
// Sunday as 0.
TEST_F(SysTimeTest, UtcFromTheClock) {
  struct Case {
    const char* name;
    std::int64_t seconds;
    std::int32_t nanoseconds;
    Expected expected;
  } cases[] = {
      {"epoch", 0, 0, {1970, 1, 1, 4, 0, 0, 0, 0}},
      {"second before the epoch", -1, 999999999, {1969, 12, 31, 3, 23, 59, 59, 999}},
      {"leap day 2000", 951782400, 0, {2000, 2, 29, 2, 0, 0, 0, 0}},
      {"late 2023", 1700000000, 123456789, {2023, 11, 14, 2, 22, 13, 20, 123}},
      {"end of 2099", 4102444799, 0, {2099, 12, 31, 4, 23, 59, 59, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_seconds = c.seconds;
    g_nanoseconds = c.nanoseconds;
    SYSTEMTIME t{};
    GetSystemTime(&t);
    ExpectTime(t, c.expected);
  }
}

TEST_F(SysTimeTest, LocalTimeAddsTheZoneOffset) {
  g_seconds = 1700000000;  // 2023-11-14 22:13:20 UTC, a Tuesday
  g_nanoseconds = 0;
  // Two hours on from 22:13:20 crosses midnight, so date and weekday must move too.
  g_offset = 7200;
  SYSTEMTIME t{};
  GetLocalTime(&t);
  ExpectTime(t, {2023, 11, 15, 3, 0, 13, 20, 0});
  // 23 hours back gives 23:13:20 on Monday the 13th.
  g_offset = -23 * 3600;
  GetLocalTime(&t);
  ExpectTime(t, {2023, 11, 13, 1, 23, 13, 20, 0});
}

}  // namespace
