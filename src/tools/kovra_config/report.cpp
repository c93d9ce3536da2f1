/*
 * Gathers what one server directory's logs and lock files say into a LogSummary and writes it out
 * as text, CSV, JSON, an HTML page or metrics. Report drives the run: it checks the options, lists
 * the directory, settles the moment the ages are counted from, takes the prints of the temporary
 * logs, and then streams the activity log, the error log and the temporary logs, in that order,
 * through ReadLog into the same summary. StationRows turns the summary into the rows that the
 * writers share. AddReportVerb ties the command line to a ReportOptions and returns the call that
 * runs Report.
 */
#include "tools/kovra_config/report.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/host_fs.h"
#include "tools/kovra_config/cp437_text.h"
#include "tools/kovra_config/json_format.h"
#include "tools/kovra_config/log_reader.h"
#include "tools/kovra_config/server_dir.h"
#include "tools/kovra_config/report_html.h"
#include "tools/kovra_config/report_metrics.h"
#include "tools/kovra_config/report_view.h"

namespace kovra::config {

namespace {

struct ReportOptions {
  std::string dir;
  std::string since;
  std::string station;
  std::string stale;  // --stale as given, empty when not
  int staleDays = 7;
  bool json = false, csv = false;
  std::string html, metrics;  // files to write ("-": standard output)
};

// The temporary logs' blocks, looked for in the shared log of their kind
// (index 0 activity, 1 errors) as it is read.
struct AppendedCheck {
  std::array<BlockFinder, 2> finders;
  // An entry 17.LOG -> {1, 0} says that finders[1].found[0] tells whether that file's block is in
  // the error log. A file that could not be read or gave no print has no entry, and Report then
  // takes it as not appended.
  std::map<std::string, std::pair<std::size_t, std::size_t>> byFile;  // file -> kind, wanted
};

// Reads the temporary logs first: a temporary log is one run's events, a
// shared log may be of any length and is read only once.
void ExpectTemporaryBlocks(const ServerLogs& logs, AppendedCheck& check) {
  // A file that cannot be read, or that PrintOfBlock makes nothing of, is passed over without a
  // word: Report opens the temporary logs a second time and gives the error there.
  for (const auto& [number, file] : logs.temporary) {
    std::string content;
    BlockPrint print;
    if (!ReadServerWhole(logs, ServerPath(logs, file.name), content) || !PrintOfBlock(content, print))
      continue;
    const std::size_t kind = print.errors ? 1 : 0;
    check.byFile[file.name] = {kind, WantBlock(check.finders[kind], print)};
  }
}

// The finder of a kind, where a left temporary log of that kind is looked
// for: with none, a shared log is read without it (the search is most of
// the time a long log's reading takes).
BlockFinder* Wanted(BlockFinder& finder) { return finder.wanted.empty() ? nullptr : &finder; }

// A log of the server directory read as it streams by; Missing when it is
// gone since the listing.
ServerRead ReadLog(LogSummary& summary, LogSource source, const ServerLogs& logs, const std::string& path,
                   const std::string& name, std::string& error, BlockFinder* finder = nullptr) {
  // The reader writes straight into the summary, so what it counted before a read broke off stays
  // there. Report gives up on a failed read and prints nothing from such a summary.
  LogReader reader = StartLog(summary, source, name);
  const ServerRead end = ReadServerPieces(logs, path, [&](std::string_view piece) {
    FeedLog(reader, piece);
    if (finder) FeedFinder(*finder, piece);
  });
  // Missing sets no text: Report words that case itself for a shared log and goes on to the next
  // file for a temporary one.
  if (end == ServerRead::Failed) error = path + ": cannot be read";
  // The entry the reader made for a temporary log that is not there.
  if (end == ServerRead::Missing && source == LogSource::Temporary) summary.temporaryLogs.pop_back();
  if (end != ServerRead::Read) return end;
  FinishLog(reader);
  if (finder) FinishFinder(*finder);
  return end;
}

// The summary keeps names, titles and messages as the code page 437 bytes of the logs; they turn
// into UTF-8 on the way out. Width needs the UTF-8 form: a raw byte such as 0x81 looks like a
// continuation byte to it and would not be counted.
std::string Shown(const std::string& bytes) { return ShownCp437(bytes); }

// Counts characters by leaving out the continuation bytes, whose top two bits are 10. The letter ü
// is the bytes C3 BC: C3 & C0 is C0 and counts, BC & C0 is 80 and does not, so the width is 1.
std::size_t Width(const std::string& utf8) {
  std::size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Fills up by characters, not bytes: "Büro" is five bytes and four characters, so a width of 6
// adds two spaces. A text already that wide comes back uncut.
std::string Padded(const std::string& utf8, std::size_t width) {
  std::size_t w = Width(utf8);
  // The comparison guards the subtraction: both are unsigned, and a width below w would wrap to a
  // huge number of spaces.
  return w >= width ? utf8 : utf8 + std::string(width - w, ' ');
}

std::string RightAligned(std::int64_t value, std::size_t width) {
  std::string text = std::to_string(value);
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// A time of the server directory's files as this machine's local time.
std::string LocalText(std::int64_t epochSeconds) {
  const LocalDateTime when = HostLocalTime(epochSeconds);
  // A LogStamp holds a time as the decimal digits YYYYMMDDhhmmss, built by moving up two digits at
  // a time: 2024, 3, 5, 14, 7, 9 gives 20240305140709. The year is cast first so that the products
  // are worked out as LogStamp; 14 digits do not fit a 32-bit int.
  return StampText(((((static_cast<LogStamp>(when.year) * 100 + when.month) * 100 + when.day) * 100 + when.hour) * 100 +
                    when.minute) * 100 + when.second);
}

void PrintText(const ReportOptions& options, const ServerLogs& logs, const LogSummary& summary,
               const std::vector<StationRow>& rows, std::ostream& out) {
  out << "Logs of " << options.dir << '\n';
  const std::string names[2] = {logs.activityName, logs.errorName};
  const std::size_t nameWidth = std::max(Width(names[0]), Width(names[1])) + 2;
  for (int k = 0; k < 2; ++k) {
    const LogFileTotals& f = summary.files[static_cast<std::size_t>(k)];
    out << "  " << Padded(names[k], nameWidth);
    if (!f.present)
      out << "missing\n";
    else
      out << Plural(f.lines, "line", "lines") << ", " << Plural(f.blocks, "block", "blocks") << ", "
          << Plural(f.events, "event", "events") << '\n';
  }
  // A stamp of 0 means that there is none: no block was read or, in the filter, no --since was
  // given.
  out << "  " << Padded("newest", nameWidth) << (summary.newest ? StampText(summary.newest) : "no block") << '\n';
  if (summary.filter.since) out << "  " << Padded("since", nameWidth) << StampText(summary.filter.since) << '\n';
  if (summary.filter.oneStation)
    out << "  " << Padded("station", nameWidth) << Shown(summary.filter.station) << '\n';

  std::size_t stationWidth = Width("Station");
  for (const StationRow& row : rows) stationWidth = std::max(stationWidth, Width(Shown(row.name)));
  stationWidth += 2;

  out << "\nWorkstations: " << rows.size() << '\n';
  if (!rows.empty()) {
    out << "  " << Padded("Station", stationWidth) << "Last block           Activity  Errors  Error messages\n";
    for (const StationRow& row : rows) {
      // The widths follow the heading. A stamp is 19 characters, and with the 10 of the activity
      // field the number ends at 29, under the last letter of Activity; 8 and 16 are the lengths
      // of Errors and Error messages with their two leading spaces.
      out << "  " << Padded(Shown(row.name), stationWidth) << StampText(row.s->lastSeen)
          << RightAligned(row.activity, 10) << RightAligned(row.errors, 8) << RightAligned(row.s->errorEvents, 16)
          << '\n';
      for (const auto& [message, times] : row.s->errorMessages)
        out << "  " << std::string(stationWidth, ' ') << RightAligned(times, 6) << "  " << Shown(message) << '\n';
    }
    out << "  (activity and errors: the events of the last login; error messages: all of the period)\n";
  }

  std::vector<const StationRow*> stale;
  for (const StationRow& row : rows)
    if (row.stale) stale.push_back(&row);
  out << "\nNot seen for " << Plural(options.staleDays, "day", "days") << " before "
      << (summary.newest ? StampText(summary.newest) : "the newest block") << ": " << stale.size() << '\n';
  for (const StationRow* row : stale)
    out << "  " << Padded(Shown(row->name), stationWidth) << StampText(row->s->lastSeen) << "  "
        << Plural(DaysBetween(row->s->lastSeen, summary.newest), "day", "days") << '\n';

  out << "\nItems with errors: " << summary.items.size() << '\n';
  for (const auto& [title, item] : summary.items) {
    out << "  " << (title.empty() ? std::string("(no item)") : Shown(title)) << '\n';
    std::string where;
    for (const auto& [station, times] : item.stations)
      where += (where.empty() ? "" : ", ") + Shown(station) + " (" + std::to_string(times) + ")";
    out << "    workstations: " << where << '\n';
    for (const auto& [message, times] : item.messages)
      out << "    " << RightAligned(times, 6) << "  " << Shown(message) << '\n';
  }

  out << "\nTemporary logs left: " << summary.temporaryLogs.size() << '\n';
  std::size_t fileWidth = 0;
  for (const TemporaryLog& t : summary.temporaryLogs) fileWidth = std::max(fileWidth, Width(t.file));
  for (const TemporaryLog& t : summary.temporaryLogs) {
    out << "  " << Padded(t.file, fileWidth + 2);
    // Without a station line there is no station, time or kind to tell, so the rest of the row is
    // left out, and the line count says whether the file is empty or holds something else.
    if (!t.stationKnown) {
      out << (t.lines ? Plural(t.lines, "line", "lines") + " without a station line" : std::string("empty")) << '\n';
      continue;
    }
    out << Shown(t.station) << "  " << StampText(t.when) << "  ";
    if (t.errors)
      out << "errors" << (t.title.empty() ? "" : " of " + Shown(t.title));
    else
      out << "activity";
    out << ", " << Plural(t.events, "event", "events") << (t.alreadyAppended ? ": already appended" : "") << '\n';
  }
  if (!summary.temporaryLogs.empty())
    out << "  (kovra-config flush " << options.dir
        << " appends those not written for an hour and removes those already appended)\n";

  out << "\nLock files left: " << summary.locks.size() << " (ages by "
      << (summary.clock == AgeClock::Server ? "the server's clock" : "this machine's clock: no file can be made in the directory")
      << ")\n";
  std::size_t lockWidth = 0;
  for (const LeftLock& lock : summary.locks) lockWidth = std::max(lockWidth, Width(lock.file));
  for (const LeftLock& lock : summary.locks)
    out << "  " << Padded(lock.file, lockWidth + 2) << AgeText(lock.ageSeconds) << ", taken "
        << LocalText(lock.modified) << '\n';

  // foreignCount goes on counting after foreign has stopped taking lines. With 250 counted and 100
  // held, 100 are listed and "and 150 more" follows.
  out << "\nLines not in the log format: " << summary.foreignCount << '\n';
  for (const ForeignLine& line : summary.foreign)
    out << "  " << line.file << ':' << line.number << (line.torn ? " (torn, no line end)" : "") << ": "
        << Shown(line.text) << '\n';
  if (summary.foreignCount > static_cast<std::int64_t>(summary.foreign.size()))
    out << "  and " << summary.foreignCount - static_cast<std::int64_t>(summary.foreign.size()) << " more\n";
}

// A field as spreadsheets read CSV: a text that begins as a formula does
// (=, +, - or @) gets a leading ' and quotes, so that it stays a text.
std::string CsvField(const std::string& text) {
  const bool formula = !text.empty() && std::string_view("=+-@").find(text.front()) != std::string_view::npos;
  // Quotes are needed for a separator, a quote or a line break inside the text, and for a space at
  // either end, which some readers of CSV drop. Other texts go out bare.
  if (!formula && text.find_first_of(",\"\r\n") == std::string::npos &&
      (text.empty() || (text.front() != ' ' && text.back() != ' ')))
    return text;
  // A quote inside the field is doubled: a"b comes out as "a""b", and =1+1 as "'=1+1".
  std::string out = formula ? "\"'" : "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The station name is the one free text in a row. The other fields are numbers, a stamp and yes or
// no, which hold no comma or quote and so skip CsvField. Without rows the heading still goes out.
void PrintCsv(const std::vector<StationRow>& rows, std::ostream& out) {
  out << "station,last_block,last_login_activity,last_login_errors,error_messages,stale\r\n";
  for (const StationRow& row : rows)
    out << CsvField(Shown(row.name)) << ',' << StampText(row.s->lastSeen) << ',' << row.activity << ','
        << row.errors << ',' << row.s->errorEvents << ',' << (row.stale ? "yes" : "no") << "\r\n";
}

Json Counts(const std::map<std::string, std::int64_t>& counts) {
  Json out = Json::object();
  for (const auto& [text, times] : counts) out[Utf8FromCp437(text)] = times;
  return out;
}

Json Stamp(LogStamp stamp) { return stamp ? Json(StampText(stamp)) : Json(nullptr); }

// The same summary as PrintText, with the values left for a program: ages are plain seconds, and a
// list without entries is an empty array, so the keys of the document do not come and go with the
// data.
void PrintJson(const ReportOptions& options, const ServerLogs& logs, const LogSummary& summary,
               const std::vector<StationRow>& rows, std::ostream& out) {
  Json doc = Json::object();
  doc["directory"] = Utf8Path(options.dir);
  doc["since"] = Stamp(summary.filter.since);
  doc["station"] = summary.filter.oneStation ? Json(Utf8FromCp437(summary.filter.station)) : Json(nullptr);
  doc["staleDays"] = options.staleDays;
  doc["newestBlock"] = Stamp(summary.newest);
  Json files = Json::array();
  const std::string names[2] = {logs.activityName, logs.errorName};
  for (int k = 0; k < 2; ++k) {
    const LogFileTotals& f = summary.files[static_cast<std::size_t>(k)];
    files.push_back({{"file", names[k]}, {"present", f.present}, {"lines", f.lines}, {"blocks", f.blocks},
                     {"events", f.events}});
  }
  doc["logs"] = files;
  Json stations = Json::array();
  for (const StationRow& row : rows)
    stations.push_back({{"name", Utf8FromCp437(row.name)},
                        {"lastBlock", StampText(row.s->lastSeen)},
                        {"lastLogin", {{"activity", row.activity}, {"errors", row.errors}}},
                        {"errorMessages", Counts(row.s->errorMessages)},
                        {"errorEvents", row.s->errorEvents},
                        {"stale", row.stale}});
  doc["stations"] = stations;
  Json stale = Json::array();
  for (const StationRow& row : rows)
    if (row.stale)
      stale.push_back({{"name", Utf8FromCp437(row.name)},
                       {"lastBlock", StampText(row.s->lastSeen)},
                       {"days", DaysBetween(row.s->lastSeen, summary.newest)}});
  doc["stale"] = stale;
  Json items = Json::array();
  for (const auto& [title, item] : summary.items)
    items.push_back({{"title", Utf8FromCp437(title)},
                     {"stations", Counts(item.stations)},
                     {"messages", Counts(item.messages)}});
  doc["items"] = items;
  Json temporary = Json::array();
  for (const TemporaryLog& t : summary.temporaryLogs) {
    Json entry = {{"file", t.file}, {"lines", t.lines}, {"events", t.events}};
    entry["station"] = t.stationKnown ? Json(Utf8FromCp437(t.station)) : Json(nullptr);
    // Null for an activity log and for a file without a station line; an error log whose station
    // line has no title gives an empty string.
    entry["title"] = t.stationKnown && t.errors ? Json(Utf8FromCp437(t.title)) : Json(nullptr);
    entry["time"] = Stamp(t.when);
    entry["kind"] = !t.stationKnown ? "empty" : t.errors ? "errors" : "activity";
    entry["ageSeconds"] = t.ageSeconds;
    entry["alreadyAppended"] = t.alreadyAppended;
    temporary.push_back(entry);
  }
  doc["temporaryLogs"] = temporary;
  Json locks = Json::array();
  for (const LeftLock& lock : summary.locks)
    locks.push_back({{"file", lock.file}, {"taken", LocalText(lock.modified)}, {"ageSeconds", lock.ageSeconds}});
  doc["locks"] = locks;
  doc["clock"] = summary.clock == AgeClock::Server ? "server" : "local";
  Json foreign = Json::array();
  for (const ForeignLine& line : summary.foreign)
    foreign.push_back(
        {{"file", line.file}, {"line", line.number}, {"text", Utf8FromCp437(line.text)}, {"torn", line.torn}});
  doc["foreignLines"] = {{"count", summary.foreignCount}, {"shown", foreign}};
  out << FormatJson(doc) << '\n';
}

// A number of days for --stale: digits alone, 0 to 99999 (the logs' dates
// span 120 years).
bool DaysFromText(const std::string& text, int& days) {
  // Five digits at most keep std::stoi from going out of range, and the digit test refuses what it
  // would otherwise take, such as "-1", "+7", " 7" or "7x".
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  days = std::stoi(text);
  return true;
}

// Returns the exit status: 0, or what Fail gives. The options are checked before the directory is
// touched, and no output is written until the logs have been read, so a failure in reading leaves
// no half a report behind.
int Report(ReportOptions options) {
  // Each term is 0 or 1. --html - with --json makes 2 and is refused; --html page.html with --json
  // makes 1, and both are written. --json and --csv share a term because AddReportVerb already
  // keeps them apart.
  if ((options.html == "-") + (options.metrics == "-") + (options.json || options.csv) > 1)
    return Fail("--html -, --metrics -, --json, --csv: only one of them can go to standard output");
  LogSummary summary;
  if (!options.stale.empty() && !DaysFromText(options.stale, options.staleDays))
    return Fail("--stale: \"" + options.stale + "\" is not a number of days (a whole number from 0 to 99999)");
  if (!options.since.empty() && !StampFromText(options.since, summary.filter.since))
    return Fail("--since: \"" + options.since + "\" is not a date (YYYY-MM-DD, YYYY-MM-DD hh:mm:ss or mm-dd-yyyy)");
  if (!options.station.empty()) {
    std::string bad;
    // The flag, not the name, turns the filter on. The name is held in code page 437, as the logs'
    // own bytes are, so a character outside that page has nothing to match.
    summary.filter.oneStation = true;
    if (!Cp437FromUtf8(options.station, summary.filter.station, bad))
      return Fail("--station: \"" + bad + "\" is not a code page 437 character");
  }
  std::string error;
  ServerLogs logs;
  if (!ServerDirectory(options.dir, logs, error) || !FindServerLogs(logs, error)) return Fail(error);
  // A directory this user may only read has no server clock to offer:
  // the ages are then told by this machine's.
  std::string noClock;
  // One moment serves for the ages of the whole run. Taken from the server, it is compared with
  // times the server gave its files, so a wrong clock on this machine does not shift the ages. The
  // reason for a failure goes to noClock and is dropped, since the report can go on.
  if (ServerDirectoryNow(logs, summary.now, noClock)) {
    summary.clock = AgeClock::Server;
  } else {
    summary.clock = AgeClock::Local;
    summary.now = static_cast<std::int64_t>(std::time(nullptr));
  }
  for (const ServerFile& lock : logs.locks)
    summary.locks.push_back({lock.name, lock.modified, summary.now - lock.modified});
  // The activity log first: its station lines name the workstations where
  // the error log's station lines are split from the item titles.
  AppendedCheck appended;
  // Has to run before the shared logs are read: Wanted looks at the wanted lists to decide whether
  // a log is searched.
  ExpectTemporaryBlocks(logs, appended);
  // An empty path skips the log without a failure. A log that was listed and has gone since does
  // end the report: ReadLog gives Missing without a text, and the message is made here.
  if (!logs.activityPath.empty() && ReadLog(summary, LogSource::Activity, logs, logs.activityPath, logs.activityName,
                                            error, Wanted(appended.finders[0])) != ServerRead::Read)
    return Fail(error.empty() ? logs.activityPath + ": cannot be read" : error);
  if (!logs.errorPath.empty() && ReadLog(summary, LogSource::Error, logs, logs.errorPath, logs.errorName, error,
                                         Wanted(appended.finders[1])) != ServerRead::Read)
    return Fail(error.empty() ? logs.errorPath + ": cannot be read" : error);
  for (const auto& [number, file] : logs.temporary) {
    // Tells whether the reader added an entry. If it did not, back() would be an earlier file's
    // entry, and its age would be overwritten.
    const std::size_t before = summary.temporaryLogs.size();
    const ServerRead end = ReadLog(summary, LogSource::Temporary, logs, ServerPath(logs, file.name), file.name, error);
    // A run that appended its temporary log since the listing removed it.
    if (end == ServerRead::Missing) continue;
    if (end == ServerRead::Failed) return Fail(error);
    if (summary.temporaryLogs.size() > before) {
      TemporaryLog& t = summary.temporaryLogs.back();
      t.modified = file.modified;
      t.ageSeconds = summary.now - file.modified;
      const auto print = appended.byFile.find(file.name);
      // The shared logs were read above, so found is final by now; asked earlier, it would miss a
      // block still to come.
      t.alreadyAppended = print != appended.byFile.end() &&
                          appended.finders[print->second.first].found[print->second.second];
    }
  }
  const std::vector<StationRow> rows = StationRows(summary, options.staleDays);
  const ReportView view{options.dir, logs.activityName, logs.errorName, options.staleDays, &summary, rows};
  // The page and the metrics go to their files whole or not at all (the
  // textfile collector must never read half a file).
  for (const auto& [file, content] : {std::pair{options.html, &ReportHtml}, std::pair{options.metrics, &ReportMetrics}}) {
    if (file.empty()) continue;
    if (file == "-") {
      std::cout << content(view);
    } else if (!WriteWholeFile(file, content(view), error)) {
      return Fail(error);
    }
  }
  // --html and --metrics suppress the text report alone: --csv or --json still prints when a page
  // or metrics file is written.
  if (options.csv)
    PrintCsv(rows, std::cout);
  else if (options.json)
    PrintJson(options, logs, summary, rows, std::cout);
  else if (options.html.empty() && options.metrics.empty())
    PrintText(options, logs, summary, rows, std::cout);
  // Output is buffered, so a full disk or a closed pipe may not show before the flush; testing the
  // stream here turns it into a failed exit status.
  return std::cout.flush() ? 0 : Fail("standard output: write failed");
}

}  // namespace

Verb AddReportVerb(CLI::App& tool, ToolOptions&) {
  CLI::App* command = tool.add_subcommand("report", "what the shared logs say about every workstation");
  // CLI11 keeps references to these fields and fills them after this function has returned, so
  // they live on the heap. The returned lambda shares their ownership, and the Verb has to be kept
  // until parsing and running are over.
  auto options = std::make_shared<ReportOptions>();
  command->add_option("DIR", options->dir, "the agent's server directory: a host path, a DOS path or an sftp:// URL")
      ->required();
  command->add_option("--since", options->since, "only the blocks from DATE on (YYYY-MM-DD [hh:mm:ss] or mm-dd-yyyy)")
      ->type_name("DATE");
  command->add_option("--station", options->station, "only the blocks of this workstation")->type_name("NAME");
  command->add_option("--stale", options->stale, "stations not seen for DAYS (0 to 99999) before the newest block (7)")
      ->type_name("DAYS");
  CLI::Option* json = command->add_flag("--json", options->json, "one JSON document");
  command->add_flag("--csv", options->csv, "the per-workstation table as CSV")->excludes(json);
  command->add_option("--html", options->html, "the report as one self-contained HTML page, into FILE")
      ->type_name("FILE");
  command->add_option("--metrics", options->metrics,
                      "the report as Prometheus metrics (text format, for node_exporter's textfile collector), "
                      "into FILE")
      ->type_name("FILE");
  command->footer(
      "Reads AGENT.LOG, AGENTERR.LOG and the temporary logs <number>.LOG left in DIR, as\n"
      "they stream by (a log of any length in constant memory), and prints one row per\n"
      "workstation (its last block, the activity and error events of its last login,\n"
      "its error messages over the period), the workstations not seen lately, the\n"
      "items with errors (by the title in the error log's station lines), the\n"
      "temporary logs of runs whose blocks never reached the shared logs, the lock\n"
      "files left with their age by the server's clock (the time the server gives a\n"
      "file made in DIR and removed at once), and the lines that are not in the log\n"
      "format with their line numbers. A DOS path is taken through KOVRA_DRIVE_<L>; an\n"
      "sftp://[user@]host[:port]/path URL (or a DOS path on a drive mapped to one) is read\n"
      "through the agent's SFTP drive, with the same report.\n"
      "--html and --metrics write their file beside itself and rename it into place\n"
      "(FILE \"-\": standard output); with either of them the text report is not\n"
      "printed. Metrics times are read in the local time zone (TZ). Exit status 0, 2\n"
      "on a failure.");
  return {command, [options] { return Report(*options); }};
}

}  // namespace kovra::config
