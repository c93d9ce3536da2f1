/*
 * Writes a report view as Prometheus text. ReportMetrics declares one family per metric, Sample
 * appends finished lines to a family's own string, and a last pass prints the families that have
 * samples. Collecting by family first keeps the samples of one metric together, as the format
 * requires, although one walk over the workstations feeds several families. Names from the logs
 * pass from code page 437 to UTF-8, file names pass through Utf8Path, and Sample does the
 * escaping. The view's summary pointer must be set.
 */
#include "tools/kovra_config/report_metrics.h"

#include <ctime>
#include <utility>
#include <vector>

#include "tools/kovra_config/cp437_text.h"

namespace kovra::config {

namespace {

using Labels = std::vector<std::pair<std::string, std::string>>;  // name, UTF-8 value

// One metric family: its HELP and TYPE lines, then its samples.
struct Family {
  // Sample starts each line with name, so it must match the name in the HELP and TYPE lines.
  std::string name, help, type;
  std::string samples = {};
};

// Label values must arrive unescaped, since they are escaped here. Labels station=PC1 and
// log=error with value 3 append kovra_station_last_login_events{station="PC1",log="error"} 3;
// without labels the braces are left out.
void Sample(Family& family, const Labels& labels, std::int64_t value) {
  family.samples += family.name;
  if (!labels.empty()) {
    family.samples += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i) family.samples += ',';
      family.samples += labels[i].first + "=\"" + MetricLabelValue(labels[i].second) + '"';
    }
    family.samples += '}';
  }
  family.samples += ' ' + std::to_string(value) + '\n';
}

// The logs' stamps are the workstations' local time, without a zone; they
// become seconds since the epoch in the report's own time zone (TZ), the
// zone the workstations' clocks are set to.
std::int64_t EpochSeconds(LogStamp stamp) {
  std::tm tm{};
  // The stamp is the decimal number YYYYMMDDhhmmss: 20240305143000 / 10000000000 is 2024, and
  // tm_year counts from 1900, so 124.
  tm.tm_year = static_cast<int>(stamp / 10000000000) - 1900;
  // 20240305143000 / 100000000 is 202403, % 100 gives 3, and tm_mon counts from 0, so March is 2.
  tm.tm_mon = static_cast<int>(stamp / 100000000 % 100) - 1;
  tm.tm_mday = static_cast<int>(stamp / 1000000 % 100);
  tm.tm_hour = static_cast<int>(stamp / 10000 % 100);
  tm.tm_min = static_cast<int>(stamp / 100 % 100);
  tm.tm_sec = static_cast<int>(stamp % 100);
  // -1 lets mktime find out whether summer time was in force; 0 would put summer stamps an hour
  // off in zones that have it.
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace

// Going byte by byte is enough for UTF-8: the bytes of a multi-byte character are 0x80 or above
// and cannot equal one of the three escaped characters.
std::string MetricLabelValue(const std::string& utf8) {
  std::string out;
  for (char c : utf8) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string ReportMetrics(const ReportView& view) {
  const LogSummary& summary = *view.summary;
  Family newest{"kovra_log_newest_block_timestamp_seconds", "Time of the newest block in the shared logs.", "gauge"};
  Family lines{"kovra_log_lines", "Lines of each shared log.", "gauge"};
  Family blocks{"kovra_log_blocks", "Blocks (one run of one workstation) of each shared log.", "gauge"};
  Family lastLogin{"kovra_station_last_login_timestamp_seconds", "Time of the workstation's newest block.", "gauge"};
  Family events{"kovra_station_last_login_events",
                "Events of the workstation's last login, by log (activity or error).", "gauge"};
  Family messages{"kovra_station_error_messages_total", "Error messages of the workstation in the period of the report.",
                  "counter"};
  Family stale{"kovra_station_stale",
               "1 when the workstation's last block is the report's stale days or more before the newest block.",
               "gauge"};
  Family itemStations{"kovra_item_failed_stations", "Workstations where the item failed in the period of the report.",
                      "gauge"};
  Family itemMessages{"kovra_item_error_messages_total",
                      "Error messages of the item in the period of the report, by workstation.", "counter"};
  Family temporary{"kovra_temporary_logs_left",
                   "Temporary logs in the server directory: runs whose blocks did not reach the shared logs.", "gauge"};
  Family locks{"kovra_lock_files_left",
               "Lock files in the server directory: held by an append this moment, or left by one that stopped.",
               "gauge"};
  Family lockAge{"kovra_lock_file_age_seconds", "Age of each lock file in the server directory.", "gauge"};
  Family foreign{"kovra_log_foreign_lines", "Lines of the logs that are not in the log format.", "gauge"};

  // A stamp of 0 means there is no newest block; the family then stays empty and is left out.
  if (summary.newest) Sample(newest, {}, EpochSeconds(summary.newest));
  const std::string names[2] = {view.activityName, view.errorName};
  for (std::size_t k = 0; k < 2; ++k) {
    // An absent log gets no samples, which tells it apart from a present log with 0 lines.
    if (!summary.files[k].present) continue;
    Sample(lines, {{"log", Utf8Path(names[k])}}, summary.files[k].lines);
    Sample(blocks, {{"log", Utf8Path(names[k])}}, summary.files[k].blocks);
  }
  for (const StationRow& row : view.rows) {
    const std::string station = Utf8FromCp437(row.name);
    Sample(lastLogin, {{"station", station}}, EpochSeconds(row.s->lastSeen));
    Sample(events, {{"station", station}, {"log", "activity"}}, row.activity);
    Sample(events, {{"station", station}, {"log", "error"}}, row.errors);
    Sample(messages, {{"station", station}}, row.s->errorEvents);
    Sample(stale, {{"station", station}}, row.stale ? 1 : 0);
  }
  for (const auto& [title, item] : summary.items) {
    const std::string label = Utf8FromCp437(title);
    Sample(itemStations, {{"item", label}}, static_cast<std::int64_t>(item.stations.size()));
    for (const auto& [station, times] : item.stations)
      Sample(itemMessages, {{"item", label}, {"station", Utf8FromCp437(station)}}, times);
  }
  // The counts are written at 0 too, so their series stay when nothing is left behind. The lock
  // ages have one sample per lock and vanish with the last one.
  Sample(temporary, {}, static_cast<std::int64_t>(summary.temporaryLogs.size()));
  Sample(locks, {}, static_cast<std::int64_t>(summary.locks.size()));
  for (const LeftLock& lock : summary.locks) Sample(lockAge, {{"file", Utf8Path(lock.file)}}, lock.ageSeconds);
  Sample(foreign, {}, summary.foreignCount);

  std::string out;
  // This list sets the order of the output, and a family that is not in it is never written.
  for (const Family* family : {&newest, &lines, &blocks, &lastLogin, &events, &messages, &stale, &itemStations,
                               &itemMessages, &temporary, &locks, &lockAge, &foreign}) {
    if (family->samples.empty()) continue;
    out += "# HELP " + family->name + ' ' + family->help + '\n';
    out += "# TYPE " + family->name + ' ' + family->type + '\n';
    out += family->samples;
  }
  return out;
}

}  // namespace kovra::config
