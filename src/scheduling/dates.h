// Serial day numbers and the scheduler's date arithmetic. A date is a
// 64-bit real: days since 30 December 1899, the fraction the time of day.
#pragma once

#include <string>

#include "platform/system.h"

namespace kovra {

int YearOf(double date);
int MonthOf(double date);
int DayOf(double date);
int HourOf(double date);
int MinuteOf(double date);
int SecondOf(double date);
int WeekdayOf(double date);  // 1 Sunday .. 7 Saturday
// false (and serial unchanged) for a year outside 1753..2078.
bool MakeDate(int year, int month, int day, double& serial);
double MakeTime(int hour, int minute, int second);
double CurrentDateTime();
double CurrentDate();
double SerialFromLocal(const LocalDateTime& when);
LocalDateTime LocalFromSerial(double date);

double AddInterval(const std::string& unit, int n, double date);
// false for a unit other than S, N, H, D: result is left as it was.
bool DateDifference(const std::string& unit, double a, double b, double& result);
int DaysInMonth(int month, int year);

}  // namespace kovra
