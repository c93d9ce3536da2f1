/*
 * Pins down the serial-date arithmetic: splitting and building dates, the clock readings, adding
 * intervals and measuring differences. Most tests walk a table of named cases, whose name is
 * printed when a check fails. Many expected values are compared exactly, because callers depend on
 * which side of a minute or day a serial falls; a tolerance is used only where the fraction has no
 * exact double. Output parameters start from marker values, so that a refused call can be seen to
 * leave them alone.
 */
#include "core/dates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kovra {
namespace {

// Goes through SerialFromLocal, so expected values are built with the same extended intermediate
// and rounded to double once, as the serials under test are.
double Serial(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return SerialFromLocal(LocalDateTime{y, mo, d, h, mi, s});
}

double Difference(const char* unit, double a, double b) {
  // A marker unlike the expected results, so that a call that wrote nothing would also fail the
  // caller's comparison.
  double result = 12345;
  EXPECT_TRUE(DateDifference(unit, a, b, result)) << unit;
  return result;
}

struct CalendarCase {
  const char* name;
  double serial;
  int year, month, day, hour, minute, second, weekday;
};

// Components are read after adding half a second: 0.4 s before midnight moves into the next day,
// while 0.6 s before still lies 0.1 s short of it. The fraction 0.265625 is 6.375 hours, read as
// 06:22:30. For the weekday, (34700 + 6) % 7 is 0, which gives 1, Sunday.
TEST(DatesCalendar, ComponentsOfKnownSerials) {
  const CalendarCase cases[] = {
      {"serial 0 is Saturday 30 December 1899", 0, 1899, 12, 30, 0, 0, 0, 7},
      {"1 January 1995 is a Sunday", 34700, 1995, 1, 1, 0, 0, 0, 1},
      {"1900 is no leap year", 61, 1900, 3, 1, 0, 0, 0, 5},
      {"2000 is a leap year", 36585, 2000, 2, 29, 0, 0, 0, 3},
      {"the first buildable day", -53688, 1753, 1, 1, 0, 0, 0, 2},
      {"noon", 34700.5, 1995, 1, 1, 12, 0, 0, 1},
      {"a quarter past six", 34700.265625, 1995, 1, 1, 6, 22, 30, 1},
      {"0.4 s before 10:00 reads 10:00", 34700 + 10.0 / 24 - 0.4 / 86400, 1995, 1, 1, 10, 0, 0, 1},
      {"0.4 s before midnight reads the next day", 34701 - 0.4 / 86400, 1995, 1, 2, 0, 0, 0, 2},
      {"0.6 s before midnight reads 23:59:59", 34701 - 0.6 / 86400, 1995, 1, 1, 23, 59, 59, 1},
  };
  for (const CalendarCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(YearOf(c.serial), c.year);
    EXPECT_EQ(MonthOf(c.serial), c.month);
    EXPECT_EQ(DayOf(c.serial), c.day);
    EXPECT_EQ(HourOf(c.serial), c.hour);
    EXPECT_EQ(MinuteOf(c.serial), c.minute);
    EXPECT_EQ(SecondOf(c.serial), c.second);
    EXPECT_EQ(WeekdayOf(c.serial), c.weekday);
    LocalDateTime expected{c.year, c.month, c.day, c.hour, c.minute, c.second};
    EXPECT_EQ(LocalFromSerial(c.serial), expected);
  }
}

TEST(DatesCalendar, SerialFromLocalAndBackForEveryDayOf1995To1997) {
  for (double day = Serial(1995, 1, 1); day < Serial(1998, 1, 1); day += 1) {
    // This sum is made in doubles and may differ in its last bits; it only has to split into the
    // right second. The exact comparison below holds because SerialFromLocal and DateAtTime both
    // add the same extended fraction to a whole day.
    LocalDateTime when = LocalFromSerial(day + MakeTime(13, 47, 9));
    EXPECT_EQ(SerialFromLocal(when), DateAtTime(day, 13, 47, 9)) << day;
  }
}

TEST(DatesCalendar, DamagedSerialsGiveSomeDateWithoutFault) {
  // NAN and the infinities split as serial 0; the finite values are clamped to 1.0e9 days either
  // side, before the conversion to an integer that they might not fit.
  const double values[] = {1e300, -1e300, NAN, INFINITY, -INFINITY, 4e9, -4e9};
  for (double v : values) {
    EXPECT_GE(MonthOf(v), 1) << v;
    EXPECT_LE(MonthOf(v), 12) << v;
    EXPECT_GE(WeekdayOf(v), 1) << v;
    EXPECT_LE(WeekdayOf(v), 7) << v;
    EXPECT_LE(HourOf(v), 23) << v;
  }
}

struct MakeDateCase {
  const char* name;
  int year, month, day;
  bool built;
  double serial;
};

// The range is checked twice, on the year given and on the finished serial: 32 December 2078
// passes the first check and would be 65381, one past the last day. 31 February 1995 is 34731 + 30
// = 34761, which is 3 March.
TEST(DatesMakeDate, BuildsOnlyYears1753To2078) {
  const MakeDateCase cases[] = {
      {"an ordinary day", 1995, 1, 1, true, 34700},
      {"a year below 100 is 1900 + year", 95, 1, 1, true, 34700},
      {"a day beyond the month counts on", 1995, 1, 32, true, 34731},
      {"31 February counts into March", 1995, 2, 31, true, 34761},
      {"the first buildable day", 1753, 1, 1, true, -53688},
      {"the last buildable day", 2078, 12, 31, true, 65380},
      {"1752 cannot be built", 1752, 12, 31, false, 0},
      {"2079 cannot be built", 2079, 1, 1, false, 0},
      {"a day carried past 2078 cannot be built", 2078, 12, 32, false, 0},
      {"month 13 cannot be built", 1995, 13, 1, false, 0},
      {"month 0 cannot be built", 1995, 0, 1, false, 0},
  };
  for (const MakeDateCase& c : cases) {
    // The marker must survive a refused date, since callers skip the step and go on with the
    // serial they had.
    double serial = -777;
    EXPECT_EQ(MakeDate(c.year, c.month, c.day, serial), c.built) << c.name;
    EXPECT_EQ(serial, c.built ? c.serial : -777) << c.name;
  }
}

TEST(DatesMakeTime, IsTheFractionOfTheDay) {
  // 9/24 and 12/24 are exact in binary and can be compared exactly; 10/24 and 86399/86400 are not,
  // hence the tolerances.
  EXPECT_EQ(MakeTime(9, 0, 0), 0.375);
  EXPECT_EQ(MakeTime(12, 0, 0), 0.5);
  EXPECT_NEAR(MakeTime(10, 0, 0), 10.0 / 24, 1e-17);
  EXPECT_NEAR(MakeTime(23, 59, 59), 86399.0 / 86400, 1e-16);
  EXPECT_EQ(MakeTime(0, 0, 0), 0.0);
}

TEST(DatesCurrent, ReadTheInjectedClock) {
  SystemSetClock([] { return LocalDateTime{1995, 3, 17, 14, 5, 9}; });
  EXPECT_EQ(CurrentDateTime(), Serial(1995, 3, 17, 14, 5, 9));
  EXPECT_EQ(CurrentDate(), Serial(1995, 3, 17));
  // The clock setting outlasts the test, so the fixed time is taken out again. The checks above
  // are EXPECTs, which let the test reach this line even when they fail.
  SystemSetClock(nullptr);
}

struct AddCase {
  const char* name;
  const char* unit;
  int n;
  double from;
  double expected;
};

// A month step adds the length of the month numbered MonthOf(from) + n, not that of the month it
// starts in. From 10 October the month measured is November, so 30 days lead to 9 November; from
// 15 February it is March, so 31 days lead to 18 March. Unknown units add 0 seconds.
TEST(DatesAddInterval, EveryUnit) {
  const double jan31 = Serial(1995, 1, 31, 9, 0, 0);
  const AddCase cases[] = {
      {"d adds exactly one day", "d", 1, jan31, jan31 + 1.0},
      {"D with a negative count", "D", -3, jan31, jan31 - 3.0},
      {"h adds 1/24", "h", 1, jan31, Serial(1995, 1, 31, 10, 0, 0)},
      {"H over midnight", "H", 16, jan31, Serial(1995, 2, 1, 1, 0, 0)},
      {"n adds minutes", "n", 90, jan31, Serial(1995, 1, 31, 10, 30, 0)},
      {"s adds seconds", "s", 30, jan31, Serial(1995, 1, 31, 9, 0, 30)},
      {"M from 31 January adds February's 28 days", "M", 1, jan31, Serial(1995, 2, 28, 9, 0, 0)},
      {"m from 31 January 1996 adds 29 days", "m", 1, Serial(1996, 1, 31, 9, 0, 0),
       Serial(1996, 2, 29, 9, 0, 0)},
      {"M from 15 December measures month 13 of the next year", "M", 1,
       Serial(1995, 12, 15, 9, 0, 0), Serial(1996, 1, 15, 9, 0, 0)},
      {"M from 10 October adds 30 days", "M", 1, Serial(1995, 10, 10), Serial(1995, 11, 9)},
      {"M from 10 November adds 31 days", "M", 1, Serial(1995, 11, 10), Serial(1995, 12, 11)},
      {"M from 15 February adds 31 days", "M", 1, Serial(1995, 2, 15), Serial(1995, 3, 18)},
      {"an unknown unit leaves the date", "Y", 1, jan31, jan31},
      {"an empty unit leaves the date", "", 1, jan31, jan31},
  };
  for (const AddCase& c : cases) {
    double from = c.from;
    EXPECT_EQ(AddInterval(c.unit, c.n, from), c.expected) << c.name;
    EXPECT_EQ(from, c.from) << c.name;
  }
}

// The count chooses which month is measured, not how many are added: n = 13 from January still
// moves on by a single stretch of 31 days.
TEST(DatesAddInterval, MonthCountsAreNotBroughtBackIntoTheYearKeptQuirk) {
  // From November, m = 12 names the year after: still 31 days.
  EXPECT_EQ(AddInterval("M", 1, Serial(1995, 11, 30)), Serial(1995, 12, 31));
  // From January with n = 13: m = 14 (31 days), whatever February holds.
  EXPECT_EQ(AddInterval("M", 13, Serial(1995, 1, 1)), Serial(1995, 2, 1));
  // From December 1995 with n = 2: m = 14, y = 1996, 31 days.
  EXPECT_EQ(AddInterval("M", 2, Serial(1995, 12, 1)), Serial(1996, 1, 1));
}

struct DifferenceCase {
  const char* name;
  const char* unit;
  double a, b;
  double expected;
};

// Minutes are floored first, hours from minutes and days from hours; H and D then go up by one
// when a positive remainder is left. For 61 min 30 s, the 61 minutes floor to 1 hour with 1 left
// over, giving 2. Before the start, -70 minutes floor to -2 hours and the negative minute
// remainder adds nothing, but at -70.5 minutes the 30 seconds left count as positive and give -1.
TEST(DatesDateDifference, RoundsDownMinutesAndUpHoursAndDays) {
  const double nine = Serial(1995, 6, 14, 9, 0, 0);
  const DifferenceCase cases[] = {
      {"ten minutes after: H 1", "H", nine, Serial(1995, 6, 14, 9, 10, 0), 1},
      {"61 min 30 s after: H 2", "H", nine, Serial(1995, 6, 14, 10, 1, 30), 2},
      {"exactly one hour after: H 1", "H", nine, nine + 1.0 / 24, 1},
      {"59 minutes after: H 1", "h", nine, Serial(1995, 6, 14, 9, 59, 0), 1},
      {"equal: H 0", "H", nine, nine, 0},
      {"1 h 10 min before: H -2", "H", nine, Serial(1995, 6, 14, 7, 50, 0), -2},
      {"1 h 10 min 30 s before: H -1", "H", nine, Serial(1995, 6, 14, 7, 49, 30), -1},
      {"one day and one second after: D 2", "D", nine, Serial(1995, 6, 15, 9, 0, 1), 2},
      {"23 hours after: D 1", "D", nine, Serial(1995, 6, 15, 8, 0, 0), 1},
      {"exactly seven days after: D 7", "d", nine, nine + 7, 7},
      {"90 seconds after: N 1", "N", nine, Serial(1995, 6, 14, 9, 1, 30), 1},
      {"90 seconds before: N -2", "n", nine, Serial(1995, 6, 14, 8, 58, 30), -2},
      {"serials one whole hour apart: N 59", "N", nine, Serial(1995, 6, 14, 10, 0, 0), 59},
      {"serials one whole hour apart: H 1", "H", nine, Serial(1995, 6, 14, 10, 0, 0), 1},
  };
  for (const DifferenceCase& c : cases) EXPECT_EQ(Difference(c.unit, c.a, c.b), c.expected) << c.name;
}

TEST(DatesDateDifference, SecondsAreNotRounded) {
  const double a = Serial(1995, 6, 14, 9, 0, 0);
  double s = Difference("S", a, Serial(1995, 6, 14, 9, 0, 1));
  // S returns the raw difference. Doubles near serial 34864 lie about 0.6 microseconds apart, so
  // two stored times cannot be expected to differ by exactly one second.
  EXPECT_NEAR(s, 1.0, 1e-5);
  // Two serials built a whole hour apart lie a little less than 3600 s apart.
  double hour = Difference("s", a, Serial(1995, 6, 14, 10, 0, 0));
  EXPECT_LT(hour, 3600.0);
  EXPECT_GT(hour, 3599.999);
}

TEST(DatesDateDifference, OtherUnitsLeaveTheResult) {
  double result = 42;
  // AddInterval accepts M, but DateDifference does not: it returns before writing the result.
  EXPECT_FALSE(DateDifference("M", 0, 1, result));
  EXPECT_FALSE(DateDifference("", 0, 1, result));
  EXPECT_EQ(result, 42);
}

TEST(DatesDateDifference, FarApartSerialsGiveAnAnswerWithoutFault) {
  double result = 0;
  EXPECT_TRUE(DateDifference("D", -1e300, 1e300, result));
  // Comparisons with NAN are false, so no rounding up happens and the call still returns true. The
  // last check below concerns only the 1e15 case, as each call overwrites the result.
  EXPECT_TRUE(DateDifference("H", 0, NAN, result));
  EXPECT_TRUE(DateDifference("H", 0, 1e15, result));
  EXPECT_GT(result, 0);
}

// Months outside 1..12 fall through to 31 days, which AddInterval relies on when it passes month
// 13 or 14. February 1900 has 29 days here, although the calendar functions above count 28.
TEST(DatesDaysInMonth, NoCenturyRule) {
  struct Case { int month, year, days; } cases[] = {
      {2, 2000, 29}, {2, 1995, 28}, {2, 1996, 29}, {2, 1900, 29}, {1, 1995, 31},
      {4, 1995, 30}, {6, 1995, 30}, {9, 1995, 30}, {11, 1995, 30}, {12, 1995, 31},
      {13, 1995, 31}, {0, 1995, 31}, {-3, 1995, 31},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DaysInMonth(c.month, c.year), c.days) << c.month << "/" << c.year;
}

}  // namespace
}  // namespace kovra
