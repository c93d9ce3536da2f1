// Not built yet: placeholder so that the agent links.
#include "scheduling/dates.h"
namespace kovra {
int YearOf(double) { return 0; }
int MonthOf(double) { return 0; }
int DayOf(double) { return 0; }
int HourOf(double) { return 0; }
int MinuteOf(double) { return 0; }
int SecondOf(double) { return 0; }
int WeekdayOf(double) { return 0; }
bool MakeDate(int, int, int, double&) { return false; }
double MakeTime(int, int, int) { return 0; }
double CurrentDateTime() { return 0; }
double CurrentDate() { return 0; }
double SerialFromLocal(const LocalDateTime&) { return 0; }
LocalDateTime LocalFromSerial(double) { return {}; }
double AddInterval(const std::string&, int, double date) { return date; }
bool DateDifference(const std::string&, double, double, double&) { return false; }
int DaysInMonth(int, int) { return 31; }
}  // namespace kovra
