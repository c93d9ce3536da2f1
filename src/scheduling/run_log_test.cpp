/*
 * Runs the pure functions that build a run log line against tables of inputs and expected texts,
 * so neither a schedule nor a log file is needed. EXPECT_EQ lets the rows after a wrong one still
 * run, and the input added to the message names the row. The three tests share no state.
 */
#include "scheduling/run_log.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra {
namespace {

struct DateCase {
  const char* shortDate;
  const char* expected;
};

TEST(RunLogDateText, RepadsEachNumberToTwoDigits) {
  const DateCase cases[] = {
      {"05/01/95", "05/01/95"},     {"5/1/95", "05/01/95"},
      {"12/31/1999", "12/31/1999"}, {"1.2.2024", "01.02.2024"},
      {"31-12-99", "31-12-99"},     {"5/10/95", "05/10/95"},
      {"10/5/95", "10/05/95"},      {"01/02/00", "01/02/00"},
      // A leading four-digit year keeps its separator.
      {"1995-01-05", "1995-01-05"},
  };
  for (const DateCase& c : cases)
    EXPECT_EQ(RunLogDateText(c.shortDate), c.expected) << "short date " << c.shortDate;
}

struct TimeCase {
  const char* longTime;
  int hour, minute, second;
  const char* expected;
};

// An empty text has no digits in front of a separator, so the colon is used and 0, 1, 2 gives
// 00:01:02.
TEST(RunLogTimeText, UsesTheSeparatorAfterTheHour) {
  const TimeCase cases[] = {
      {"09:00:12", 9, 0, 12, "09:00:12"},
      {"9:00:12", 9, 0, 12, "09:00:12"},
      {"21.05.07", 21, 5, 7, "21.05.07"},
      {"23:59:59", 23, 59, 59, "23:59:59"},
      // A 12-hour form still gives the 24-hour clock.
      {"09:00:12 PM", 21, 0, 12, "21:00:12"},
      {"", 0, 1, 2, "00:01:02"},
  };
  for (const TimeCase& c : cases)
    EXPECT_EQ(RunLogTimeText(c.longTime, c.hour, c.minute, c.second), c.expected)
        << "long time " << c.longTime;
}

struct LineCase {
  const char* status;
  int eventKind;
  // A std::string, since a const char* would end at the zero byte and hide the "junk" behind it
  // from the test.
  std::string title;
  std::string expected;
};

TEST(RunLogLine, FieldsByteForByte) {
  // 14 characters and 16 blanks make the 30 of a title in memory; the blanks must not reach the
  // line.
  const std::string title = "Nightly backup" + std::string(16, ' ');
  const LineCase cases[] = {
      {"Err: 3", 1, title, "05/01/95\t09:00:12\tErr: 3 \tRun: Nightly backup"},
      {"Err: 255", 1, title, "05/01/95\t09:00:12\tErr: 25\tRun: Nightly backup"},
      {"", 1, title, "05/01/95\t09:00:12\t       \tRun: Nightly backup"},
      {"Failed!", 1, title, "05/01/95\t09:00:12\tFailed!\tRun: Nightly backup"},
      {"", 0, "  Notice", "05/01/95\t09:00:12\t       \tMsg: Notice"},
      {"", 2, "Notice", "05/01/95\t09:00:12\t       \tMsg: Notice"},
      {"", 1, std::string("Backup\0junk", 11), "05/01/95\t09:00:12\t       \tRun: Backup"},
  };
  for (const LineCase& c : cases)
    EXPECT_EQ(RunLogLine("05/01/95", "09:00:12", c.status, c.eventKind, c.title), c.expected)
        << "status '" << c.status << "' kind " << c.eventKind;
}

}  // namespace
}  // namespace kovra
