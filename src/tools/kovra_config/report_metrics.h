// The report as metrics in the Prometheus text exposition format, for
// node_exporter's textfile collector: per workstation the time of its last
// block, the events of its last login and its error messages; per item the
// workstations where it failed; the totals of what runs left behind.
#pragma once

#include <string>

#include "tools/kovra_config/report_view.h"

namespace kovra::config {

std::string ReportMetrics(const ReportView& view);

// A label value of the format: backslash, double quote and line feed
// escaped.
std::string MetricLabelValue(const std::string& utf8);

}  // namespace kovra::config
