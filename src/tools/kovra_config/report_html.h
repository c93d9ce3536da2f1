// The report as one HTML page that needs nothing else: no file beside it,
// no network, no script from elsewhere. The charts are inline SVG; a small
// inline script sorts the table of workstations by the column whose header
// is clicked. The page is built from the reader's summary alone, so it is
// as small as the text report, whatever the length of the logs.
#pragma once

#include <string>

#include "tools/kovra_config/report_view.h"

namespace kovra::config {

std::string ReportHtml(const ReportView& view);

// The chart of blocks over time: the step the period calls for (the finest
// with at most kChartSlots of them) and the blocks of each log per slot,
// from the first block's slot to the newest's.
inline constexpr std::int64_t kChartSlots = 192;

struct BlockChart {
  TimeStep step = TimeStep::Hour;
  LogStamp first = 0;
  std::vector<std::array<std::int64_t, 2>> slots;
};

BlockChart ChartOfBlocks(const BlocksOverTime& overTime);

}  // namespace kovra::config
