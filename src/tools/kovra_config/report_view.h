// What kovra-config report shows in every form (text, JSON, CSV, the page,
// the metrics): the reader's summary of the logs, one row per workstation,
// and how the report was asked for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kovra_config/log_reader.h"

namespace kovra::config {

struct StationRow {
  std::string name;  // code page 437, as the log has it
  const StationSummary* s = nullptr;
  std::int64_t activity = 0, errors = 0;  // events of the last login
  bool stale = false;
};

struct ReportView {
  std::string dir;                           // DIR as given
  std::string activityName, errorName;       // the logs' names as found
  int staleDays = 7;
  const LogSummary* summary = nullptr;
  std::vector<StationRow> rows;              // by name
};

std::vector<StationRow> StationRows(const LogSummary& summary, int staleDays);

// A host path as UTF-8 text: bytes that are not UTF-8 become U+FFFD.
std::string Utf8Path(const std::string& path);

// A file's age for a reader: seconds while short, then minutes, hours
// and minutes, days ("3 min old").
std::string AgeText(std::int64_t seconds);

// "1 day", "2 days"
std::string Plural(std::int64_t n, const std::string& one, const std::string& many);

}  // namespace kovra::config
