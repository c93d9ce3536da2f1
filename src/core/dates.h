// Serial day numbers and the scheduler's date arithmetic. A date is a
// 64-bit real: days since 30 December 1899, the fraction the time of day.
//
// Serials are built, added and subtracted with long double intermediates
// and stored as doubles, so that distances that fall on whole minutes land
// on the same side of the minute as the schedules written by the
// administrator's tools expect (two serials built one whole hour apart are a
// little less than 3600 seconds apart).
#pragma once

#include <string>

#include "platform/process/system.h"

namespace kovra {

// Components are read after adding half a second (to the nearest second).
int YearOf(double date);
int MonthOf(double date);
int DayOf(double date);
int HourOf(double date);
int MinuteOf(double date);
int SecondOf(double date);
int WeekdayOf(double date);  // 1 Sunday .. 7 Saturday
// The serial of the day at 00:00; a year below 100 is 1900 + year, a day
// beyond the month counts on. false (serial unchanged) when the date falls
// outside 1753..2078 or the month outside 1..12: the callers skip the step.
bool MakeDate(int year, int month, int day, double& serial);
double MakeTime(int hour, int minute, int second);
// day + MakeTime(hour, minute, second), the sum taken with the extended
// intermediate: the way every occurrence is re-placed on a day.
double DateAtTime(double day, int hour, int minute, int second);
double CurrentDateTime();
double CurrentDate();
double SerialFromLocal(const LocalDateTime& when);
LocalDateTime LocalFromSerial(double date);

double AddInterval(const std::string& unit, int n, double date);
// false for a unit other than S, N, H, D: result is left as it was.
bool DateDifference(const std::string& unit, double a, double b, double& result);
int DaysInMonth(int month, int year);

}  // namespace kovra
