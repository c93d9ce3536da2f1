/*
 * Checks how ComputeNextRun places an event's occurrence under a clock that the tests set
 * themselves. Each test fills a record in the schedule table, calls the function with its slot
 * number, and then looks both at the returned seconds and at the record, because the function also
 * writes nextRun and, in some cases, lastRun, runIfMissed, timeMode and the global phaseStart. One
 * large table covers the placing rules of the recurrences. The smaller tests cover those side
 * effects, clocks that were set back, dates that are not finite, slot numbers out of range and
 * damaged records.
 */
#include "scheduling/next_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/dates.h"
#include "scheduling/event_loop.h"
#include "scheduling/schedule_file.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

// Holds the time that FixedClock reports. As it is read at each call, a test can move the clock
// between two calls of ComputeNextRun.
LocalDateTime gClock;
LocalDateTime FixedClock() { return gClock; }

// Builds a serial date, where whole days are the integer part. Without a time it gives midnight,
// the form that timeMode 2 stores.
double At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return SerialFromLocal(LocalDateTime{y, mo, d, h, mi, s});
}

// Turns a serial into text to the second, so that a failed comparison shows dates and not day
// numbers.
std::string Show(double serial) {
  LocalDateTime t = LocalFromSerial(serial);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

class NextRunTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Installed after the base SetUp, so nothing done there can replace it. A test must call
    // SetNow before it computes, or it works with the time left by an earlier one.
    SystemSetClock(FixedClock);
  }
  static void SetNow(const LocalDateTime& now) { gClock = now; }
  // Returns a reference into the global table, so what a test writes is what ComputeNextRun reads,
  // and its changes can be seen afterwards. The default is slot 1, the lowest one the function
  // accepts.
  static ScheduleRecord& Event(int index = 1) {
    return ScheduleTable.events[static_cast<std::size_t>(index)];
  }
};

// 12 to 18 June 1995 run from Monday to Sunday.
struct Case {
  const char* name;
  LocalDateTime now;
  // 1 is once, 2 every run, 3 hourly, 4 daily, 5 weekdays, 6 weekly and 7 monthly. Any other value
  // is treated like once.
  int recurrence;
  double nextRun;
  // An occurrence counts as dealt with when this equals its date exactly. A value later than now
  // is lowered to now before the rules look at it.
  double lastRun;
  // With 0 the weekday and monthly rules pass over a missed occurrence; otherwise it can stay
  // overdue. The hourly, daily and weekly rules do not read it.
  int runIfMissed;
  // For weekly events a weekday number that starts with 1 for Sunday, so 2 is Monday; for monthly
  // events the day of the month. The other recurrences do not read it.
  int dayParameter;
  // Any value but 1 cuts the occurrence to midnight before it is placed. With 2 a monthly
  // occurrence less than a day ahead is also not simply left standing, but goes through the test
  // for one already dealt with.
  int timeMode;
  // The date the record must hold after the call, as the placed occurrence is stored as well as
  // measured.
  double expectedNext;
  double expectedSeconds;  // NAN: not checked
};

// A mark and not a date: the loop puts the case's own nextRun in its place. A row therefore cannot
// use serial -1 as a real last run.
constexpr int kDealt = -1;  // lastRun := nextRun

// The daily rows turn on 84600 seconds. At 09:20 tomorrow's 09:00 is 85200 seconds ahead, so it is
// brought back to today; if that equals lastRun it moves on to tomorrow again, otherwise it stays
// 1200 seconds overdue. At 09:40 the distance is 84000 and the date is left alone. For hourly
// events the limit is 3600 in either direction: at 11:31 the 10:30 occurrence is 3660 seconds
// back, so it is placed at 11:30, which no longer equals lastRun.
TEST_F(NextRunTest, PlacesEveryRecurrence) {
  // Weekday steps count from today, and a later test overrides an earlier one: on Saturday 17 June
  // with Friday dealt with, the Saturday test gives 2, the Friday test then 3, and the result is
  // Tuesday 20 June. Weekly events on Monday, seen on Tuesday, have 2 - 3 = -1, which becomes 6
  // days and leads from 13 to 19 June. Monthly events get the day in dayParameter back where the
  // month has it: 31 stays at 28 in February and returns in March.
  const Case cases[] = {
      {"once, yesterday 10:00: stays, overdue by a day and two hours",
       {1995, 6, 14, 12, 0, 0}, 1, At(1995, 6, 13, 10, 0), 0, 1, 0, 1,
       At(1995, 6, 13, 10, 0), -93600},
      {"an unknown recurrence stands like once",
       {1995, 6, 14, 12, 0, 0}, 9, At(1995, 6, 15, 10, 0), 0, 1, 0, 1,
       At(1995, 6, 15, 10, 0), 79200},
      {"hourly at :30, now 10:10, not dealt with: stays",
       {1995, 6, 14, 10, 10, 0}, 3, At(1995, 6, 14, 10, 30), 0, 1, 0, 1,
       At(1995, 6, 14, 10, 30), 1200},
      {"hourly at :30, now 10:30:20, dealt with: next hour",
       {1995, 6, 14, 10, 30, 20}, 3, At(1995, 6, 14, 10, 30), kDealt, 1, 0, 1,
       At(1995, 6, 14, 11, 30), 3580},
      {"hourly at :30, now 10:45, not dealt with: stays",
       {1995, 6, 14, 10, 45, 0}, 3, At(1995, 6, 14, 10, 30), 0, 1, 0, 1,
       At(1995, 6, 14, 10, 30), -900},
      {"hourly at :30, now 10:45, dealt with: stays within the hour (kept)",
       {1995, 6, 14, 10, 45, 0}, 3, At(1995, 6, 14, 10, 30), kDealt, 1, 0, 1,
       At(1995, 6, 14, 10, 30), -900},
      {"hourly at :30, now 11:31, dealt with at 10:30: placed in the current hour",
       {1995, 6, 14, 11, 31, 0}, 3, At(1995, 6, 14, 10, 30), kDealt, 1, 0, 1,
       At(1995, 6, 14, 11, 30), -60},
      {"hourly, now 14:10, three days ago 10:30: today 14:30",
       {1995, 6, 14, 14, 10, 0}, 3, At(1995, 6, 11, 10, 30), 0, 1, 0, 1,
       At(1995, 6, 14, 14, 30), 1200},
      {"hourly with timeMode 0: floored to midnight, then placed in the hour",
       {1995, 6, 14, 10, 10, 0}, 3, At(1995, 6, 14, 10, 30), 0, 1, 0, 0,
       At(1995, 6, 14, 10, 0), -600},
      {"daily 09:00, now 09:00:30, dealt with: tomorrow",
       {1995, 6, 14, 9, 0, 30}, 4, At(1995, 6, 14, 9, 0), kDealt, 1, 0, 1,
       At(1995, 6, 15, 9, 0), 86370},
      {"daily 09:00, now 10:00, not dealt with: stays",
       {1995, 6, 14, 10, 0, 0}, 4, At(1995, 6, 14, 9, 0), 0, 1, 0, 1,
       At(1995, 6, 14, 9, 0), -3600},
      {"daily, tomorrow 09:00 beyond 84600 s, dealt earlier: today 09:00",
       {1995, 6, 14, 9, 20, 0}, 4, At(1995, 6, 15, 9, 0), At(1995, 6, 13, 9, 0), 1, 0, 1,
       At(1995, 6, 14, 9, 0), -1200},
      {"daily, tomorrow 09:00 beyond 84600 s, dealt today: back to tomorrow",
       {1995, 6, 14, 9, 20, 0}, 4, At(1995, 6, 15, 9, 0), At(1995, 6, 14, 9, 0), 1, 0, 1,
       At(1995, 6, 15, 9, 0), 85200},
      {"daily, tomorrow 09:00 within 84600 s: not brought back",
       {1995, 6, 14, 9, 40, 0}, 4, At(1995, 6, 15, 9, 0), At(1995, 6, 13, 9, 0), 1, 0, 1,
       At(1995, 6, 15, 9, 0), 84000},
      {"daily, dealt with three days ago: tomorrow, counted from today",
       {1995, 6, 14, 8, 0, 0}, 4, At(1995, 6, 11, 9, 0), kDealt, 1, 0, 1,
       At(1995, 6, 15, 9, 0), 90000},
      {"daily timeMode 2, not dealt with today: midnight, overdue since then",
       {1995, 6, 14, 10, 0, 0}, 4, At(1995, 6, 14, 15, 0), 0, 1, 0, 2,
       At(1995, 6, 14), -36000},
      {"weekdays 09:00, Wednesday 08:00: stays",
       {1995, 6, 14, 8, 0, 0}, 5, At(1995, 6, 14, 9, 0), 0, 0, 0, 1,
       At(1995, 6, 14, 9, 0), 3600},
      {"weekdays 09:00, Wednesday 09:01, dealt with: Thursday (adj 1)",
       {1995, 6, 14, 9, 1, 0}, 5, At(1995, 6, 14, 9, 0), kDealt, 1, 0, 1,
       At(1995, 6, 15, 9, 0), 86340},
      {"weekdays 09:00, Wednesday 10:00, missed with runIfMissed: stays (adj 0)",
       {1995, 6, 14, 10, 0, 0}, 5, At(1995, 6, 14, 9, 0), 0, 1, 0, 1,
       At(1995, 6, 14, 9, 0), -3600},
      {"weekdays 09:00, Wednesday 10:00, missed without runIfMissed: Thursday (adj 1)",
       {1995, 6, 14, 10, 0, 0}, 5, At(1995, 6, 14, 9, 0), 0, 0, 0, 1,
       At(1995, 6, 15, 9, 0), 82800},
      {"weekdays 09:00, Friday 09:01, dealt with: Monday (adj 3)",
       {1995, 6, 16, 9, 1, 0}, 5, At(1995, 6, 16, 9, 0), kDealt, 1, 0, 1,
       At(1995, 6, 19, 9, 0), 259140},
      {"weekdays 09:00, Saturday 08:00, Saturday 09:00 not dealt, no runIfMissed: Monday (adj 2)",
       {1995, 6, 17, 8, 0, 0}, 5, At(1995, 6, 17, 9, 0), 0, 0, 0, 1,
       At(1995, 6, 19, 9, 0), 176400},
      {"weekdays 09:00, Saturday 08:00, Friday dealt with: Tuesday (adj 3 after the Saturday test)",
       {1995, 6, 17, 8, 0, 0}, 5, At(1995, 6, 16, 9, 0), kDealt, 1, 0, 1,
       At(1995, 6, 20, 9, 0), 262800},
      {"weekdays 09:00, Sunday 08:00, Sunday 09:00 not dealt: Monday (adj 1)",
       {1995, 6, 18, 8, 0, 0}, 5, At(1995, 6, 18, 9, 0), 0, 1, 0, 1,
       At(1995, 6, 19, 9, 0), 90000},
      {"weekdays, Monday 09:00 two days ahead on a Saturday: not brought back",
       {1995, 6, 17, 8, 0, 0}, 5, At(1995, 6, 19, 9, 0), 0, 1, 0, 1,
       At(1995, 6, 19, 9, 0), 176400},
      {"weekdays, Thursday 09:00 a day ahead on Wednesday 09:20: brought back",
       {1995, 6, 14, 9, 20, 0}, 5, At(1995, 6, 15, 9, 0), 0, 1, 0, 1,
       At(1995, 6, 14, 9, 0), -1200},
      {"weekly on Monday 09:00, now Tuesday: next Monday",
       {1995, 6, 13, 12, 0, 0}, 6, At(1995, 6, 12, 9, 0), kDealt, 1, 2, 1,
       At(1995, 6, 19, 9, 0), 507600},
      {"weekly on Monday 09:00, now Monday 10:00, dealt with: a week later",
       {1995, 6, 19, 10, 0, 0}, 6, At(1995, 6, 19, 9, 0), kDealt, 1, 2, 1,
       At(1995, 6, 26, 9, 0), 601200},
      {"weekly on Monday 09:00, now Monday 10:00, last Monday not dealt: today",
       {1995, 6, 19, 10, 0, 0}, 6, At(1995, 6, 12, 9, 0), 0, 1, 2, 1,
       At(1995, 6, 19, 9, 0), -3600},
      {"weekly on Monday, now Monday 08:00, D of seven days to next Monday 07:00: stays",
       {1995, 6, 19, 8, 0, 0}, 6, At(1995, 6, 26, 7, 0), 0, 1, 2, 1,
       At(1995, 6, 26, 7, 0), 601200},
      {"weekly on Monday, now Monday 08:00, next Monday 09:00 counts D 8: today",
       {1995, 6, 19, 8, 0, 0}, 6, At(1995, 6, 26, 9, 0), 0, 1, 2, 1,
       At(1995, 6, 19, 9, 0), 3600},
      {"monthly on the 31st, dealt with on 31 January: 28 February",
       {1995, 1, 31, 9, 0, 30}, 7, At(1995, 1, 31, 9, 0), kDealt, 1, 31, 1,
       At(1995, 2, 28, 9, 0), 2419170},
      {"monthly on the 31st, dealt with on 28 February: 31 March",
       {1995, 2, 28, 9, 0, 30}, 7, At(1995, 2, 28, 9, 0), kDealt, 1, 31, 1,
       At(1995, 3, 31, 9, 0), 2678370},
      {"monthly on the 15th, dealt with on 15 October: the 30-day step is corrected",
       {1995, 10, 15, 9, 0, 30}, 7, At(1995, 10, 15, 9, 0), kDealt, 1, 15, 1,
       At(1995, 11, 15, 9, 0), 2678370},
      {"monthly on the 15th, dealt with on 15 November: the 31-day step is corrected",
       {1995, 11, 15, 9, 0, 30}, 7, At(1995, 11, 15, 9, 0), kDealt, 1, 15, 1,
       At(1995, 12, 15, 9, 0), 2591970},
      {"monthly, an hour ahead: stays",
       {1995, 10, 15, 8, 0, 0}, 7, At(1995, 10, 15, 9, 0), 0, 1, 15, 1,
       At(1995, 10, 15, 9, 0), 3600},
      {"monthly, missed with runIfMissed: stays",
       {1995, 10, 15, 10, 0, 0}, 7, At(1995, 10, 15, 9, 0), 0, 1, 15, 1,
       At(1995, 10, 15, 9, 0), -3600},
      {"monthly, missed without runIfMissed: next month",
       {1995, 10, 15, 10, 0, 0}, 7, At(1995, 10, 15, 9, 0), 0, 0, 15, 1,
       At(1995, 11, 15, 9, 0), 2674800},
      {"monthly timeMode 2 on its day, not dealt with: the day stays from midnight",
       {1995, 10, 15, 8, 0, 0}, 7, At(1995, 10, 15, 9, 0), 0, 1, 15, 2,
       At(1995, 10, 15), -28800},
      {"monthly, half a year ahead: one month from now, on its day",
       {1995, 6, 15, 10, 0, 0}, 7, At(1995, 12, 15, 9, 0), 0, 1, 15, 1,
       At(1995, 7, 15, 9, 0), 2588400},
      {"monthly, a day ahead but within the month: stays",
       {1995, 6, 14, 10, 0, 0}, 7, At(1995, 6, 15, 9, 0), 0, 1, 15, 1,
       At(1995, 6, 15, 9, 0), 82800},
      {"monthly, a day that cannot be built in 2079: the correction is skipped",
       {2078, 12, 31, 23, 0, 0}, 7, At(2079, 1, 1, 0, 30), 0, 1, 15, 1,
       At(2079, 1, 1, 0, 30), 5400},
      // A clock before 30 December 1899 gives negative serial days; they are
      // stored like any other, or a dealt occurrence would never move on.
      {"daily 09:00 last placed in 1995, clock 1 June 1850 12:00: today 09:00",
       {1850, 6, 1, 12, 0, 0}, 4, At(1995, 6, 14, 9, 0), 0, 1, 0, 1,
       At(1850, 6, 1, 9, 0), -10800},
      {"daily 09:00, dealt with on 1 June 1850: the next day",
       {1850, 6, 1, 12, 0, 0}, 4, At(1850, 6, 1, 9, 0), kDealt, 1, 0, 1,
       At(1850, 6, 2, 9, 0), 75600},
      {"daily timeMode 2, clock 29 December 1899: that day from midnight",
       {1899, 12, 29, 12, 0, 0}, 4, At(1995, 6, 14, 15, 0), 0, 1, 0, 2,
       At(1899, 12, 29), -43200},
      {"hourly at :30, clock 1 January 1753 00:10: placed in the current hour",
       {1753, 1, 1, 0, 10, 0}, 3, At(1995, 6, 14, 10, 30), 0, 1, 0, 1,
       At(1753, 1, 1, 0, 30), 1200},
      {"weekly on Monday 09:00, clock Saturday 1 June 1850: Monday 3 June",
       {1850, 6, 1, 12, 0, 0}, 6, At(1995, 6, 12, 9, 0), 0, 1, 2, 1,
       At(1850, 6, 3, 9, 0), 162000},
      {"monthly on the 15th, dealt with on 15 June 1850: 15 July",
       {1850, 6, 15, 9, 0, 30}, 7, At(1850, 6, 15, 9, 0), kDealt, 1, 15, 1,
       At(1850, 7, 15, 9, 0), 2591970},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case stored. The global phaseStart is not reset and may have been
    // lowered by a case with an early clock, but it affects only recurrence 2, which the table
    // does not contain.
    ResetScheduleTable();
    SetNow(c.now);
    ScheduleRecord& e = Event();
    e.recurrence = static_cast<std::int16_t>(c.recurrence);
    e.nextRun = c.nextRun;
    // Copying the same double matters, because the rules compare with == and a nearly equal date
    // would not count as dealt with. The rows marked this way have dates that are not later than
    // now, so the lowering of lastRun does not disturb the equality.
    e.lastRun = c.lastRun == kDealt ? c.nextRun : c.lastRun;
    e.runIfMissed = static_cast<std::int16_t>(c.runIfMissed);
    e.dayParameter = static_cast<std::int16_t>(c.dayParameter);
    e.timeMode = static_cast<std::int16_t>(c.timeMode);
    double seconds = ComputeNextRun(1);
    // Compared as text for a readable message, then as a number: 1e-9 of a day is less than a
    // tenth of a millisecond.
    EXPECT_EQ(Show(e.nextRun), Show(c.expectedNext));
    EXPECT_NEAR(e.nextRun, c.expectedNext, 1e-9);
    // A NaN is unequal even to itself, so it has to be recognised with isnan.
    if (!std::isnan(c.expectedSeconds)) {
      EXPECT_NEAR(seconds, c.expectedSeconds, 1e-3);
    }
  }
}

// The mode becomes 1 only inside the hourly rule, after the date has already been cut to midnight.
// On this first call 10:30 therefore loses its minutes, as in the table row with timeMode 0; later
// calls keep the minutes.
TEST_F(NextRunTest, HourlyEventsGetTimeModeOne) {
  SetNow({1995, 6, 14, 10, 10, 0});
  Event().recurrence = 3;
  Event().timeMode = 2;
  Event().nextRun = At(1995, 6, 14, 10, 30);
  ComputeNextRun(1);
  EXPECT_EQ(Event().timeMode, 1);
}

// The cut to midnight is written back, so the 15:30 is gone from the record. The occurrence is
// then overdue since midnight, but it was not dealt with and stays today.
TEST_F(NextRunTest, DailyTimeModeTwoStoresTheDayAtMidnight) {
  SetNow({1995, 6, 14, 10, 0, 0});
  Event().recurrence = 4;
  Event().timeMode = 2;
  Event().nextRun = At(1995, 6, 14, 15, 30);
  ComputeNextRun(1);
  EXPECT_EQ(Event().nextRun, At(1995, 6, 14));
}

// The distance to December is far more than one month, so the occurrence is placed a month from
// now, and lastRun is set to today's midnight although nothing has run.
TEST_F(NextRunTest, MonthlyFarAheadMarksTodayAsLastRun) {
  SetNow({1995, 6, 15, 10, 0, 0});
  Event().recurrence = 7;
  Event().timeMode = 1;
  Event().dayParameter = 15;
  Event().nextRun = At(1995, 12, 15, 9, 0);
  ComputeNextRun(1);
  EXPECT_EQ(Event().lastRun, At(1995, 6, 15));
}

// This is how an event runs once in a phase: the first call sees a date other than phaseStart,
// takes phaseStart over and clears lastRun. Once lastRun equals that date, later calls find
// nextRun already equal to phaseStart and leave both alone.
TEST_F(NextRunTest, EveryRunTakesThePhaseStartOnce) {
  SetNow({1995, 6, 14, 10, 0, 0});
  phaseStart = At(1995, 6, 14, 9, 59, 50);
  ScheduleRecord& e = Event();
  e.recurrence = 2;
  e.nextRun = At(1995, 6, 1, 8, 0);
  e.lastRun = At(1995, 6, 1, 8, 0);
  EXPECT_EQ(ComputeNextRun(1), kEveryRunResult);
  EXPECT_EQ(e.nextRun, phaseStart);
  EXPECT_EQ(e.lastRun, 0);
  EXPECT_EQ(e.runIfMissed, 1);
  // The event loop deals with it; later calls in the same run change nothing.
  e.lastRun = e.nextRun;
  // The clock moves on while phaseStart does not, which shows that passing time alone does not
  // make the event due again.
  SetNow({1995, 6, 14, 10, 5, 0});
  EXPECT_EQ(ComputeNextRun(1), kEveryRunResult);
  EXPECT_EQ(e.nextRun, phaseStart);
  EXPECT_EQ(e.lastRun, phaseStart);
}

// Both values lie in the future and come down to now. The occurrence of a once event is left
// alone, so the result is the plain two hours from 10:00 to 12:00.
TEST_F(NextRunTest, ClockSetBackLowersLastRunAndPhaseStart) {
  SetNow({1995, 6, 14, 10, 0, 0});
  double now = At(1995, 6, 14, 10, 0);
  phaseStart = At(1995, 6, 15, 10, 0);
  Event().recurrence = 1;
  Event().timeMode = 1;
  Event().nextRun = At(1995, 6, 14, 12, 0);
  Event().lastRun = At(1995, 6, 16, 8, 0);
  EXPECT_NEAR(ComputeNextRun(1), 7200, 1e-3);
  EXPECT_EQ(phaseStart, now);
  EXPECT_EQ(Event().lastRun, now);
  EXPECT_EQ(Event().nextRun, At(1995, 6, 14, 12, 0));
}

TEST_F(NextRunTest, ClockSetBackBringsADealtDailyEventBackToToday) {
  // Dealt with at 09:00 tomorrow under a clock that ran ahead; with the clock
  // back at today 08:00, lastRun comes down to now, so the occurrence no
  // longer counts as dealt with, and being more than 84600 s ahead it is
  // brought back to today.
  SetNow({1995, 6, 14, 8, 0, 0});
  Event().recurrence = 4;
  Event().timeMode = 1;
  Event().nextRun = At(1995, 6, 15, 9, 0);
  Event().lastRun = At(1995, 6, 15, 9, 0);
  // From 08:00 to tomorrow 09:00 are 90000 seconds, beyond the limit. After the move 3600 are
  // left, and as that is still ahead the daily rule does not step on another day.
  EXPECT_NEAR(ComputeNextRun(1), 3600, 1e-3);
  EXPECT_EQ(Event().nextRun, At(1995, 6, 14, 9, 0));
  EXPECT_EQ(Event().lastRun, At(1995, 6, 14, 8, 0));
}

// A once event hands its date through unchanged, so the 0 comes out of the call as 0. Serial 0 is
// 30 December 1899, long before this clock, which makes the result negative.
TEST_F(NextRunTest, ANextRunOfZeroIsNotStored) {
  SetNow({1995, 6, 14, 10, 0, 0});
  Event().recurrence = 1;
  Event().timeMode = 1;
  Event().nextRun = 0;
  EXPECT_LT(ComputeNextRun(1), 0);
  EXPECT_EQ(Event().nextRun, 0);
}

TEST_F(NextRunTest, DatesThatAreNotNumbersAreNotPlaced) {
  SetNow({1995, 6, 14, 10, 0, 0});
  phaseStart = At(1995, 6, 14, 9, 59, 50);
  // Earlier than now, so that lowering lastRun to the clock does not change it and the comparison
  // below can expect the same value.
  const double lastRun = At(1995, 6, 13, 9, 0);
  for (double v : {NAN, INFINITY, -INFINITY}) {
    // The 2 is left out because every run has its own expectation below; 9 stands for the values
    // without a rule.
    for (int recurrence : {1, 3, 4, 5, 6, 7, 9}) {
      SCOPED_TRACE(std::to_string(v) + ", recurrence " + std::to_string(recurrence));
      ResetScheduleTable();
      ScheduleRecord& e = Event();
      e.recurrence = static_cast<std::int16_t>(recurrence);
      e.timeMode = 1;
      e.dayParameter = 15;
      e.runIfMissed = 1;
      e.nextRun = v;
      e.lastRun = lastRun;
      EXPECT_TRUE(std::isnan(ComputeNextRun(1)));
      // A NaN fails any comparison with ==, so the bytes are compared instead.
      EXPECT_EQ(std::memcmp(&e.nextRun, &v, sizeof v), 0) << "the date is left as it is";
      EXPECT_EQ(e.lastRun, lastRun);
    }
    // Every run does not count on from its stored date.
    ResetScheduleTable();
    Event().recurrence = 2;
    Event().nextRun = v;
    // A NaN or an infinity differs from phaseStart, so the normal path for a new phase replaces it
    // with a finite date.
    EXPECT_EQ(ComputeNextRun(1), kEveryRunResult);
    EXPECT_EQ(Event().nextRun, phaseStart);
  }
}

// The slot number is used directly as the index into the table, so the range is checked before any
// record is touched. The values are the two neighbours of the range 1 to 100 and a negative one.
TEST_F(NextRunTest, SlotsOutsideTheTableAreNeverDue) {
  SetNow({1995, 6, 14, 10, 0, 0});
  EXPECT_EQ(ComputeNextRun(0), kNoOccurrence);
  EXPECT_EQ(ComputeNextRun(101), kNoOccurrence);
  EXPECT_EQ(ComputeNextRun(-5), kNoOccurrence);
}

// There is no expectation on the result: the test passes when each of the 9 * 6 * 4 = 216 calls
// returns. NaN and infinity end early except for every run, while the large finite values go on
// into the date functions.
TEST_F(NextRunTest, DamagedRecordsNeverFault) {
  SetNow({1995, 6, 14, 10, 0, 0});
  const double values[] = {1e300, -1e300, NAN, INFINITY, 5e9, -5e9};
  for (int recurrence = 0; recurrence <= 8; ++recurrence)
    for (double v : values)
      for (int day : {-32768, 0, 31, 32767}) {
        ResetScheduleTable();
        Event().recurrence = static_cast<std::int16_t>(recurrence);
        Event().nextRun = v;
        // The same value in both fields makes the large negative dates count as dealt with, so the
        // rules that step forward see them. The large positive ones are later than now, and there
        // lastRun is lowered to the clock.
        Event().lastRun = v;
        Event().dayParameter = static_cast<std::int16_t>(day);
        // Ties the mode to the recurrence, so hourly and weekly events run with 0, daily and
        // monthly ones with 1 and weekday ones with 2.
        Event().timeMode = static_cast<std::int16_t>(recurrence % 3);
        ComputeNextRun(1);
      }
}

}  // namespace
}  // namespace kovra
