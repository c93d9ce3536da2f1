// The report's log reader over AGENT.LOG, AGENTERR.LOG and temporary logs:
// the same bytes fed whole and in pieces give the same summary, every line
// is counted once, and the totals agree with one another.
//
// Input: the source byte (activity, error or temporary log), the piece
// length byte, the filter byte (bit 0: a --since of 03-14-1995, bit 1: a
// --station of the text up to the first zero byte), then the log's bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tools/kovra_config/log_reader.h"

using namespace kovra::config;
using kovra::fuzz::Check;

namespace {

std::string Counts(const std::map<std::string, std::int64_t>& counts) {
  std::string out;
  for (const auto& [text, n] : counts) out += "[" + text + "]=" + std::to_string(n) + ";";
  return out;
}

// Everything a report shows, as one text.
std::string Describe(const LogSummary& s) {
  std::string out = "newest " + std::to_string(s.newest) + "\n";
  for (const LogFileTotals& f : s.files)
    out += "file " + std::to_string(f.present) + " " + std::to_string(f.lines) + " " + std::to_string(f.blocks) +
           " " + std::to_string(f.events) + "\n";
  for (const auto& [name, st] : s.stations) {
    out += "station [" + name + "] " + std::to_string(st.lastSeen) + " " + std::to_string(st.errorEvents);
    for (int k = 0; k < 2; ++k)
      out += " " + std::to_string(st.newestBlock[k]) + "/" + std::to_string(st.newestBlockEvents[k]) + "/" +
             std::to_string(st.blocks[k]);
    out += " " + Counts(st.errorMessages) + "\n";
  }
  for (const auto& [title, item] : s.items) out += "item [" + title + "] " + Counts(item.stations) + Counts(item.messages) + "\n";
  for (const TemporaryLog& t : s.temporaryLogs)
    out += "temp " + t.file + " " + std::to_string(t.stationKnown) + " [" + t.station + "][" + t.title + "] " +
           std::to_string(t.when) + " " + std::to_string(t.lines) + " " + std::to_string(t.events) + " " +
           std::to_string(t.errors) + "\n";
  out += "foreign " + std::to_string(s.foreignCount) + "\n";
  for (const ForeignLine& f : s.foreign)
    out += std::to_string(f.number) + " " + std::to_string(f.torn) + " [" + f.text + "]\n";
  return out;
}

LogSummary Read(const LogFilter& filter, LogSource source, std::string_view bytes, std::size_t piece) {
  LogSummary summary;
  summary.filter = filter;
  LogReader reader = StartLog(summary, source, "LOG");
  while (!bytes.empty()) {
    const std::size_t n = piece < bytes.size() ? piece : bytes.size();
    FeedLog(reader, bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  FinishLog(reader);
  return summary;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kovra::fuzz::Input in{data, size};
  const auto source = static_cast<LogSource>(in.Byte() % 3);
  const std::size_t piece = 1 + in.Byte() % 97;
  const std::uint8_t flags = in.Byte();
  LogFilter filter;
  if (flags & 1) Check(StampFromText("03-14-1995", filter.since), "the --since text");
  if (flags & 2) {
    filter.oneStation = true;
    filter.station = in.Until('\0');
  }
  const std::string log = in.Rest();

  const LogSummary whole = Read(filter, source, log, log.size() + 1);
  const LogSummary pieces = Read(filter, source, log, piece);
  Check(Describe(whole) == Describe(pieces), "pieces change the summary", Describe(whole) + "---\n" + Describe(pieces));

  // Every line is counted once: one per line end, one more for a last line
  // without its end.
  std::int64_t lines = 0;
  for (char c : log) lines += c == '\n';
  if (!log.empty() && log.back() != '\n') ++lines;
  std::int64_t counted = 0;
  for (const LogFileTotals& f : whole.files) counted += f.lines;
  for (const TemporaryLog& t : whole.temporaryLogs) counted += t.lines;
  if (source != LogSource::Temporary || !whole.temporaryLogs.empty())
    Check(counted == lines, "line count", std::to_string(counted) + " of " + std::to_string(lines));

  Check(whole.foreign.size() <= kShownForeignLines, "too many foreign lines kept");
  Check(whole.foreignCount >= static_cast<std::int64_t>(whole.foreign.size()), "foreign count");
  for (const ForeignLine& f : whole.foreign) {
    Check(f.text.size() <= kShownLineBytes, "foreign text too long");
    Check(f.number >= 1 && f.number <= lines, "foreign line number", std::to_string(f.number));
  }
  for (const auto& [name, st] : whole.stations) {
    std::int64_t messages = 0;
    for (const auto& [text, n] : st.errorMessages) messages += n;
    Check(messages == st.errorEvents, "error messages against error events");
    Check(st.lastSeen <= whole.newest && st.lastSeen >= whole.filter.since, "station time outside the period");
    for (int k = 0; k < 2; ++k) Check(st.newestBlock[k] <= st.lastSeen, "newest block after the last seen");
    Check(!whole.filter.oneStation || name == whole.filter.station, "another station passed the filter");
    LogStamp back = 0;
    Check(StampFromText(StampText(st.lastSeen), back) && back == st.lastSeen, "stamp text round trip",
          StampText(st.lastSeen));
  }
  for (const auto& [title, item] : whole.items) {
    std::int64_t byStation = 0, byMessage = 0;
    for (const auto& [station, n] : item.stations) byStation += n;
    for (const auto& [text, n] : item.messages) byMessage += n;
    Check(byStation == byMessage, "item totals", title);
  }
  return 0;
}
