// The report's blocks over time (the steps of the calendar, the folding
// that keeps the counts small, the chart's choice of step) and the label
// values of the metrics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kovra_config/log_reader.h"
#include "tools/kovra_config/report_html.h"
#include "tools/kovra_config/report_metrics.h"

namespace kovra::config {
namespace {

// A text that does not parse fails the test without stopping it, so later checks may still run on
// whatever stamp is left, 0 if the parser never wrote one.
LogStamp At(const std::string& text) {
  LogStamp stamp = 0;
  EXPECT_TRUE(StampFromText(text, stamp)) << text;
  return stamp;
}

// Each case rounds a time down to its step, moves n steps from there, then counts the steps back.
// The cases sit on leap days, year ends and negative moves, where adding a fixed number of seconds
// per month or year would go wrong.
TEST(ReportPages, StepsOfTheCalendar) {
  struct Case {
    std::string from;
    TimeStep step;
    std::int64_t n;
    std::string start, later;
  };
  for (const Case& c : std::vector<Case>{
           {"2024-02-28 23:59:59", TimeStep::Hour, 1, "2024-02-28 23:00:00", "2024-02-29 00:00:00"},
           {"2024-02-28 12:30:00", TimeStep::Day, 2, "2024-02-28 00:00:00", "2024-03-01 00:00:00"},
           {"2023-02-28 12:30:00", TimeStep::Day, 1, "2023-02-28 00:00:00", "2023-03-01 00:00:00"},
           {"1999-12-31 23:00:00", TimeStep::Hour, 1, "1999-12-31 23:00:00", "2000-01-01 00:00:00"},
           {"2024-11-15 08:00:00", TimeStep::Month, 3, "2024-11-01 00:00:00", "2025-02-01 00:00:00"},
           {"2024-01-31 08:00:00", TimeStep::Month, -1, "2024-01-01 00:00:00", "2023-12-01 00:00:00"},
           {"1995-06-15 08:00:00", TimeStep::Year, 30, "1995-01-01 00:00:00", "2025-01-01 00:00:00"},
           {"2024-03-31 00:00:00", TimeStep::Hour, -1, "2024-03-31 00:00:00", "2024-03-30 23:00:00"},
       }) {
    const LogStamp start = StepStart(At(c.from), c.step);
    EXPECT_EQ(StampText(start), c.start) << c.from;
    const LogStamp later = StepsLater(start, c.n, c.step);
    EXPECT_EQ(StampText(later), c.later) << c.from << " + " << c.n;
    // The count starts from the unrounded time, so it must compare step starts rather than elapsed
    // time: 2024-02-28 12:30 to 2024-03-01 00:00 is under 36 hours, yet counts as 2 days.
    EXPECT_EQ(StepsBetween(At(c.from), later, c.step), c.n) << c.from;
  }
}

TEST(ReportPages, BlocksOverTimeFoldIntoCoarserStepsAndKeepTheirCounts) {
  // One block an hour for kTimeBuckets hours and one more: the counts
  // become days, every block kept.
  BlocksOverTime overTime;
  const LogStamp first = At("2024-01-01 00:30:00");
  for (std::size_t i = 0; i <= kTimeBuckets; ++i) CountBlock(overTime, StepsLater(first, static_cast<std::int64_t>(i), TimeStep::Hour), 0);
  // This block arrives after the fold and is older than the newest ones, so it must join the
  // existing day instead of opening an hour of its own.
  CountBlock(overTime, first, 1);
  EXPECT_EQ(overTime.step, TimeStep::Day);
  // The first block falls in the hour of midnight, so hour i belongs to day i / 24. Hour 4096 is
  // in day 170, which makes 171 days, the last one partly filled.
  EXPECT_EQ(overTime.blocks.size(), kTimeBuckets / 24 + 1);  // hours 0 to 4096
  std::int64_t activity = 0, errors = 0;
  for (const auto& [start, counts] : overTime.blocks) {
    EXPECT_EQ(start, StepStart(start, TimeStep::Day)) << StampText(start);
    activity += counts[0];
    errors += counts[1];
  }
  EXPECT_EQ(activity, static_cast<std::int64_t>(kTimeBuckets) + 1);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(overTime.blocks.begin()->second, (std::array<std::int64_t, 2>{24, 1}));

  // Dates strewn over four millennia end as years, at most one a year.
  BlocksOverTime strewn;
  // Two blocks a year give 8000 different months, more than kTimeBuckets, while 4000 years fit.
  // Starting at 1000 keeps the year at four digits in the text.
  for (int year = 1000; year < 5000; ++year)
    for (int month : {1, 7}) CountBlock(strewn, At(std::to_string(year) + "-0" + std::to_string(month) + "-01"), 0);
  EXPECT_EQ(strewn.step, TimeStep::Year);
  EXPECT_EQ(strewn.blocks.size(), 4000u);
}

// Slots run from the first block's step to the last one's, both included, and empty steps between
// them count: 07:59:59 and 09:00:00 need 3 hours. Two pairs of cases mark the limits: 192 hours
// stay hours, but one more hour gives 9 days; 192 months stay months, but one more gives 17 years.
TEST(ReportPages, TheChartTakesTheFinestStepThePeriodCallsFor) {
  struct Case {
    std::vector<std::string> blocks;
    TimeStep step;
    std::size_t slots;
  };
  for (const Case& c : std::vector<Case>{
           {{"2024-03-15 09:10:00"}, TimeStep::Hour, 1},
           {{"2024-03-15 07:59:59", "2024-03-15 09:00:00"}, TimeStep::Hour, 3},
           {{"2024-03-07 00:00:00", "2024-03-14 23:59:59"}, TimeStep::Hour, 192},
           {{"2024-03-07 00:00:00", "2024-03-15 00:00:00"}, TimeStep::Day, 9},
           {{"2024-01-02 08:00:00", "2024-03-15 09:30:00"}, TimeStep::Day, 74},
           {{"2023-01-01 08:00:00", "2024-03-15 09:30:00"}, TimeStep::Month, 15},
           {{"2008-02-01 08:00:00", "2024-01-15 09:30:00"}, TimeStep::Month, 192},
           {{"2008-01-01 08:00:00", "2024-01-15 09:30:00"}, TimeStep::Year, 17},
           {{"1980-01-01 08:00:00", "2024-03-15 09:30:00"}, TimeStep::Year, 45},
           {{"1900-01-01 08:00:00", "2024-03-15 09:30:00"}, TimeStep::Year, 125},
       }) {
    BlocksOverTime overTime;
    // Blocks are listed oldest first, since the checks take the front one as the chart's start.
    // Counting each under both kinds lets the first and last slots be checked with different
    // indexes.
    for (const std::string& block : c.blocks) {
      CountBlock(overTime, At(block), 0);
      CountBlock(overTime, At(block), 1);
    }
    const BlockChart chart = ChartOfBlocks(overTime);
    EXPECT_EQ(chart.step, c.step) << c.blocks.front();
    // Stops the test here on a mismatch, because front() and back() below must not be called on an
    // empty list.
    ASSERT_EQ(chart.slots.size(), c.slots) << c.blocks.front();
    EXPECT_EQ(chart.first, StepStart(At(c.blocks.front()), c.step));
    EXPECT_EQ(chart.slots.front()[0], 1);
    EXPECT_EQ(chart.slots.back()[1], 1);
  }
  EXPECT_TRUE(ChartOfBlocks(BlocksOverTime{}).slots.empty());
}

// A backslash followed by the letter n gains a second backslash, which keeps it distinct from a
// real line feed. Carriage returns, braces and UTF-8 bytes pass through unchanged.
TEST(ReportPages, MetricLabelValuesEscapeBackslashQuoteAndLineFeed) {
  struct Case {
    std::string value, escaped;
  };
  for (const Case& c : std::vector<Case>{
           {"PC01", "PC01"},
           {"a\"b", "a\\\"b"},
           {"C:\\KOVRA", "C:\\\\KOVRA"},
           {"two\nlines", "two\\nlines"},
           {"\\n", "\\\\n"},
           {"cr\rstays", "cr\rstays"},
           {"S\xC3\xA4le {x=\"1\"}", "S\xC3\xA4le {x=\\\"1\\\"}"},
       })
    EXPECT_EQ(MetricLabelValue(c.value), c.escaped) << c.value;
}

}  // namespace
}  // namespace kovra::config
