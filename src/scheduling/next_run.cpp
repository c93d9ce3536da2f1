#include "scheduling/next_run.h"

#include <cmath>

#include "core/dates.h"
#include "scheduling/event_loop.h"
#include "scheduling/schedule_file.h"

namespace kovra {

namespace {

// Seconds from now to an occurrence within which an hourly occurrence stays
// on its day; beyond it, the occurrence is placed in the current hour.
constexpr double kHourlyReanchorSeconds = 3600;
// 23 hours 30 minutes, not a whole day: a daily or weekday occurrence further
// ahead than this is brought back to today.
constexpr double kDailyReanchorSeconds = 84600;
constexpr double kMinutesPerDay = 1440;

double SecondsBetween(double from, double to) {
  double s = 0;
  DateDifference("S", from, to, s);
  return s;
}

// The time of day of the working value, to the whole minute, on another day.
double OnDayAtTimeOf(double day, double next) {
  return DateAtTime(day, HourOf(next), MinuteOf(next), 0);
}

int WeekdayAfterSeconds(double now, double seconds) {
  return WeekdayOf(static_cast<double>(static_cast<long double>(now) +
                                       static_cast<long double>(seconds) / 86400));
}

double Hourly(ScheduleRecord& e, double now, double today, double next) {
  e.timeMode = 1;
  if (std::fabs(SecondsBetween(now, next)) > kHourlyReanchorSeconds)
    next = DateAtTime(today, HourOf(now), MinuteOf(next), 0);
  if (MinuteOf(now) > MinuteOf(next) || next == e.lastRun) {
    double h = 0;
    DateDifference("H", now, next, h);
    if (h != 1 && h != -1) next = AddInterval("h", 1, next);
  }
  return next;
}

double Daily(const ScheduleRecord& e, double now, double today, double next) {
  double d = SecondsBetween(now, next);
  if (d > kDailyReanchorSeconds) {
    next = OnDayAtTimeOf(today, next);
    d = SecondsBetween(now, next);
  }
  if (d < 0 && next == e.lastRun) next = AddInterval("d", 1, OnDayAtTimeOf(today, next));
  return next;
}

double Weekdays(const ScheduleRecord& e, double now, double today, double next) {
  int nowWeekday = WeekdayOf(now);
  double d = SecondsBetween(now, next);
  if (d > kDailyReanchorSeconds && nowWeekday >= 2 && nowWeekday <= 6) {
    next = OnDayAtTimeOf(today, next);
    d = SecondsBetween(now, next);
  }
  int nextWeekday = WeekdayAfterSeconds(now, d);
  if (d >= 0 && nextWeekday != 1 && nextWeekday != 7) return next;
  // Each test overrides the one before it.
  int adj = 0;
  if (e.runIfMissed == 0 || next == e.lastRun) adj = 1;
  if (nowWeekday == 1) adj = 1;
  if (nowWeekday == 7) adj = 2;
  if (nextWeekday == 7) adj = 2;
  if (nextWeekday == 6 && next == e.lastRun) adj = 3;
  if (adj > 0) next = AddInterval("d", adj, OnDayAtTimeOf(today, next));
  return next;
}

double Weekly(const ScheduleRecord& e, double now, double today, double next) {
  int delta = e.dayParameter - WeekdayOf(now);
  if (delta < 0) delta += 7;
  if (delta > 0) {
    next = OnDayAtTimeOf(std::floor(AddInterval("d", delta, now)), next);
  } else if (delta == 0) {
    if (e.nextRun == e.lastRun) {
      next = OnDayAtTimeOf(std::floor(AddInterval("d", 7, now)), next);
    } else {
      double days = 0;
      DateDifference("D", now, e.nextRun, days);
      if (std::nearbyint(days) != 7) next = OnDayAtTimeOf(today, next);
    }
  }
  return next;
}

double Monthly(ScheduleRecord& e, double now, double today, double next) {
  double s = SecondsBetween(now, next);
  double span = 0;
  DateDifference("D", now, AddInterval("M", 1, now), span);
  // round(s) div 60, the division truncated toward zero.
  double minutes = std::trunc(std::nearbyint(s) / 60);
  if (minutes < kMinutesPerDay) {
    if (s > 0 && e.timeMode != 2) {
      // Still ahead today: it stays.
    } else if (next == e.lastRun || (s < 0 && e.runIfMissed == 0)) {
      next = OnDayAtTimeOf(std::floor(AddInterval("M", 1, now)), next);
    }
  }
  if (minutes >= kMinutesPerDay && minutes > span * kMinutesPerDay) {
    next = OnDayAtTimeOf(std::floor(AddInterval("M", 1, now)), next);
    e.lastRun = today;
  }
  // The month-length step lands a day early or late after a 30-day month or
  // February; the event's day is put back where the month has it. A day that
  // cannot be built (a serial outside 1753..2078) leaves next as it is.
  int day = e.dayParameter;
  int month = MonthOf(next);
  int year = YearOf(next);
  double corrected = 0;
  if (DayOf(next) != day && day <= DaysInMonth(month, year) &&
      MakeDate(year, month, day, corrected))
    next = OnDayAtTimeOf(corrected, next);
  return next;
}

}  // namespace

double ComputeNextRun(int index) {
  if (index < 1 || index >= kScheduleSlots) return kNoOccurrence;
  ScheduleRecord& e = ScheduleTable.events[static_cast<std::size_t>(index)];

  // One reading of the clock: today is the day of now, even when the clock
  // passes midnight during the calculation.
  double now = CurrentDateTime();
  double today = std::floor(now);
  if (phaseStart > now) phaseStart = now;
  if (e.lastRun > now) e.lastRun = now;
  // Every run ignores its stored date; any other recurrence counts on from
  // it, and a NaN or an infinity never becomes a day.
  if (e.recurrence != 2 && !std::isfinite(e.nextRun)) return std::nan("");
  double next = e.nextRun;
  if (e.timeMode != 1) next = std::floor(next);

  switch (e.recurrence) {
    case 2:
      e.runIfMissed = 1;
      if (e.nextRun != phaseStart) {
        e.nextRun = phaseStart;
        e.lastRun = 0;
      }
      return kEveryRunResult;
    case 3: next = Hourly(e, now, today, next); break;
    case 4: next = Daily(e, now, today, next); break;
    case 5: next = Weekdays(e, now, today, next); break;
    case 6: next = Weekly(e, now, today, next); break;
    case 7: next = Monthly(e, now, today, next); break;
    default: break;  // once, and any other value: the occurrence stands
  }

  double result = SecondsBetween(now, next);
  // Stored even when it is not above 0: under a clock before 30 December
  // 1899 every occurrence lies on a negative serial day, and one that is not
  // stored is never dealt with (lastRun := nextRun marks the stale date,
  // which the next placement leaves behind again), so the loop would run it
  // for ever. A finite date never turns into anything but a finite date here.
  e.nextRun = next;
  return result;
}

}  // namespace kovra
