#include "core/dates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/text_helpers.h"

namespace kovra {

namespace {

// Serial 0 is 30 December 1899; the civil-day arithmetic below counts from
// 1 January 1970.
constexpr std::int64_t kSerialEpochOffset = 25569;
constexpr long double kSecondsPerDay = 86400.0L;
// A serial read from a damaged file may hold any value; components are taken
// from it clamped to this many days either side, which keeps every integer
// conversion defined (the years stay far inside int).
constexpr long double kMaxDays = 1.0e9L;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1 January 1970 of a Gregorian date, month 1..12.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  std::int64_t era = FloorDiv(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  std::int64_t era = FloorDiv(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Serial day of a date whose month may lie outside 1..12 and whose day may
// lie beyond the month (it counts on into the following days).
std::int64_t SerialDay(std::int64_t year, std::int64_t month, std::int64_t day) {
  year += FloorDiv(month - 1, 12);
  month = month - 1 - FloorDiv(month - 1, 12) * 12 + 1;
  return DaysFromCivil(year, month, 1) + (day - 1) + kSerialEpochOffset;
}

long double MakeTimeExtended(int hour, int minute, int second) {
  return ((static_cast<long double>(second) / 60 + minute) / 60 + hour) / 24;
}

// A date split into its serial day and the second of that day, read to the
// nearest second.
struct SplitDate {
  std::int64_t day = 0;
  int second = 0;
};

SplitDate Split(double date) {
  long double v = static_cast<long double>(date) + 0.5L / kSecondsPerDay;
  if (!std::isfinite(v)) return {};
  v = std::clamp(v, -kMaxDays, kMaxDays);
  long double day = std::floor(v);
  long double seconds = std::floor((v - day) * kSecondsPerDay);
  SplitDate split;
  split.day = static_cast<std::int64_t>(day);
  split.second = static_cast<int>(std::clamp(seconds, 0.0L, 86399.0L));
  return split;
}

int YearAsInt(std::int64_t year) { return static_cast<int>(year); }

}  // namespace

int YearOf(double date) {
  return YearAsInt(CivilFromDays(Split(date).day - kSerialEpochOffset).year);
}
int MonthOf(double date) { return CivilFromDays(Split(date).day - kSerialEpochOffset).month; }
int DayOf(double date) { return CivilFromDays(Split(date).day - kSerialEpochOffset).day; }
int HourOf(double date) { return Split(date).second / 3600; }
int MinuteOf(double date) { return Split(date).second / 60 % 60; }
int SecondOf(double date) { return Split(date).second % 60; }

int WeekdayOf(double date) {
  // Serial 0 was a Saturday.
  std::int64_t day = Split(date).day;
  return static_cast<int>(((day + 6) % 7 + 7) % 7) + 1;
}

bool MakeDate(int year, int month, int day, double& serial) {
  if (year < 100) year += 1900;
  if (year < 1753 || year > 2078 || month < 1 || month > 12) return false;
  std::int64_t result = SerialDay(year, month, day);
  // A day beyond the month may carry the date past the last buildable year.
  if (result < SerialDay(1753, 1, 1) || result > SerialDay(2078, 12, 31)) return false;
  serial = static_cast<double>(result);
  return true;
}

double MakeTime(int hour, int minute, int second) {
  return static_cast<double>(MakeTimeExtended(hour, minute, second));
}

double DateAtTime(double day, int hour, int minute, int second) {
  return static_cast<double>(static_cast<long double>(day) +
                             MakeTimeExtended(hour, minute, second));
}

double SerialFromLocal(const LocalDateTime& when) {
  long double day = static_cast<long double>(SerialDay(when.year, when.month, when.day));
  return static_cast<double>(day + MakeTimeExtended(when.hour, when.minute, when.second));
}

LocalDateTime LocalFromSerial(double date) {
  SplitDate split = Split(date);
  CivilDate civil = CivilFromDays(split.day - kSerialEpochOffset);
  LocalDateTime when;
  when.year = YearAsInt(civil.year);
  when.month = civil.month;
  when.day = civil.day;
  when.hour = split.second / 3600;
  when.minute = split.second / 60 % 60;
  when.second = split.second % 60;
  return when;
}

double CurrentDateTime() { return SerialFromLocal(SystemNow()); }

double CurrentDate() {
  LocalDateTime now = SystemNow();
  return static_cast<double>(SerialDay(now.year, now.month, now.day));
}

double AddInterval(const std::string& unit, int n, double date) {
  std::string u = ToUpperAscii(unit);
  // The count is taken in 64 bits: the 16-bit counts of the callers never
  // reach the limit of a 32-bit product, and a larger one must not wrap.
  std::int64_t s = 0;
  if (u == "S") {
    s = n;
  } else if (u == "N") {
    s = static_cast<std::int64_t>(n) * 60;
  } else if (u == "H") {
    s = static_cast<std::int64_t>(n) * 3600;
  } else if (u == "D") {
    s = static_cast<std::int64_t>(n) * 86400;
  } else if (u == "M") {
    // Kept as the schedules expect it: m is not brought back into 1..12,
    // so one month from December measures month 13 (31 days) and the year
    // moves on by m div 12.
    long long m = static_cast<long long>(MonthOf(date)) + n;
    long long y = static_cast<long long>(YearOf(date)) + m / 12;
    int month = static_cast<int>(std::clamp(m, -1000000LL, 1000000LL));
    int year = static_cast<int>(std::clamp(y, -1000000000LL, 1000000000LL));
    s = static_cast<std::int64_t>(DaysInMonth(month, year)) * 86400;
  }
  return static_cast<double>(static_cast<long double>(date) +
                             static_cast<long double>(s) / kSecondsPerDay);
}

bool DateDifference(const std::string& unit, double a, double b, double& result) {
  std::string u = ToUpperAscii(unit);
  if (u != "S" && u != "N" && u != "H" && u != "D") return false;
  long double d = static_cast<long double>(b) - static_cast<long double>(a);
  long double s = d * kSecondsPerDay;
  long double mi = std::floor(s / 60);
  long double h = std::floor(mi / 60);
  long double dd = std::floor(h / 24);
  // round() halves to even (the default rounding mode); fmod keeps the sign
  // of the dividend, as the remainder of a truncated division does. Taken on
  // reals, so that a serial far out of range cannot overflow an integer.
  long double rm = std::fmod(std::nearbyint(mi), 60.0L);
  long double rh = std::fmod(std::nearbyint(h), 24.0L);
  long double rs = std::fmod(std::nearbyint(s - dd * kSecondsPerDay), 60.0L);
  long double value = 0;
  if (u == "S") {
    value = s;
  } else if (u == "N") {
    value = mi;
  } else if (u == "H") {
    value = (rs > 0 || rm > 0) ? h + 1 : h;
  } else {
    value = (rs > 0 || rh > 0 || rm > 0) ? dd + 1 : dd;
  }
  result = static_cast<double>(value);
  return true;
}

int DaysInMonth(int month, int year) {
  // No century rule: the schedules only ever hold dates from 1901 to 2099,
  // where every fourth year is a leap year.
  if (month == 4 || month == 6 || month == 9 || month == 11) return 30;
  if (month == 2) return year % 4 == 0 ? 29 : 28;
  return 31;
}

}  // namespace kovra
