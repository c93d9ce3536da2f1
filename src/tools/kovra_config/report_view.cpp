/*
 * Derives the workstation rows from a log summary and puts paths, ages and counts into words.
 * StationRows relates each workstation's last block to the newest block of each log and of the
 * whole summary. The text helpers keep no state and can be called in any order.
 */
#include "tools/kovra_config/report_view.h"

#include <cstdio>

#include "tools/kovra_config/cp437_text.h"

namespace kovra::config {

namespace {

// The blocks of one login: a run writes the station line of each log at
// its first event of that kind, so its two blocks lie minutes apart, and
// two logins of one workstation lie further apart than this.
constexpr std::int64_t kLoginSpanSeconds = 3600;

}  // namespace

std::vector<StationRow> StationRows(const LogSummary& summary, int staleDays) {
  std::vector<StationRow> rows;
  for (const auto& [name, s] : summary.stations) {
    // The row points into the summary, which must outlive the rows.
    StationRow row{name, &s};
    // A stamp of 0 means no block in this log. With blocks at 08:00 and 08:40 both logs count as
    // one login; an error block from the day before leaves errors at 0.
    if (s.newestBlock[0] && SecondsBetween(s.newestBlock[0], s.lastSeen) <= kLoginSpanSeconds)
      row.activity = s.newestBlockEvents[0];
    if (s.newestBlock[1] && SecondsBetween(s.newestBlock[1], s.lastSeen) <= kLoginSpanSeconds)
      row.errors = s.newestBlockEvents[1];
    // The first test keeps the workstation with the newest block from being stale even when
    // staleDays is 0.
    row.stale = s.lastSeen < summary.newest && DaysBetween(s.lastSeen, summary.newest) >= staleDays;
    rows.push_back(row);
  }
  return rows;
}

std::string Utf8Path(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    const auto lead = static_cast<unsigned char>(path[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    // Lead bytes C0 and C1 could only start overlong forms of ASCII.
    bool valid = length > 0 && i + length <= path.size() && !(length == 2 && lead < 0xC2);
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(path[i + k]) & 0xC0) == 0x80;
    if (valid && length == 3) {
      const auto second = static_cast<unsigned char>(path[i + 1]);
      // Refuses overlong forms after E0 and the surrogates U+D800 to U+DFFF after ED.
      valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second >= 0xA0);
    }
    if (valid && length == 4) {
      const auto second = static_cast<unsigned char>(path[i + 1]);
      // Refuses overlong forms after F0 and values above U+10FFFF.
      valid = !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second >= 0x90) && lead <= 0xF4;
    }
    if (valid) {
      out.append(path, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a valid character right after a broken lead byte is kept.
      ++i;
    }
  }
  return out;
}

std::string AgeText(std::int64_t seconds) {
  if (seconds < 0) return std::to_string(-seconds) + " s ahead of the clock";
  if (seconds < 120) return std::to_string(seconds) + " s old";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min old";
  // 9000 seconds give 2 h and 150 % 60 = 30 min.
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min old";
  return std::to_string(seconds / 86400) + " days old";
}

std::string Plural(std::int64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace kovra::config
