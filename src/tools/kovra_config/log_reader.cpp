/*
 * Reads the agent's logs as a stream of pieces and turns them into a summary, and separately finds
 * out whether given blocks are already in a shared log. StartLog, FeedLog and FinishLog run in
 * that order for each log; lines are cut from the pieces, sorted by their form, and opened,
 * counted or closed as blocks in the shared LogSummary. The finder takes its wanted prints first,
 * is fed the same way, and compares station line, line count and hash as a block closes. The rest
 * is calendar arithmetic on stamps, integers whose decimal digits are the date and time.
 */
#include "tools/kovra_config/log_reader.h"

#include <cstdio>
#include <cstring>

namespace kovra::config {

namespace {

constexpr std::string_view kStationPrefix = "Station: ";
constexpr std::size_t kDateTimeLength = 19;  // mm-dd-yyyy hh:mm:ss
constexpr std::size_t kSubjectEnd = 34;      // two blanks and the 32-column subject
// The agent dates its station lines by the workstation's clock, which
// counts from 1970 on; its four digits end at 9999.
constexpr int kFirstClockYear = 1970;

// The caller must have made sure that the text reaches to at + count; nothing here checks its
// length. On failure value holds the digits read so far.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must be checked to be 1 to 12 before the call; the callers do
// so earlier in the same condition.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

LogStamp MakeStamp(int year, int month, int day, int hour, int minute, int second) {
  // The fields run from year to second, so comparing two stamps as numbers compares their times:
  // 2024-03-15 09:40:00 is 20240315094000. The year is widened first because the product does not
  // fit 32 bits.
  return ((((static_cast<LogStamp>(year) * 100 + month) * 100 + day) * 100 + hour) * 100 + minute) * 100 +
         second;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t CivilDays(std::int64_t year, int month, int day) {
  // The year is counted from March, which puts a leap day at its very end and keeps the month
  // formula free of leap years. 1970-01-01 becomes year 1969, day 306: era 4, year 369 of the era,
  // day 135080 of the era, and 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

std::int64_t StampSeconds(LogStamp stamp) {
  const int second = static_cast<int>(stamp % 100), minute = static_cast<int>(stamp / 100 % 100);
  const int hour = static_cast<int>(stamp / 10000 % 100), day = static_cast<int>(stamp / 1000000 % 100);
  const int month = static_cast<int>(stamp / 100000000 % 100);
  const std::int64_t year = stamp / 10000000000;
  return CivilDays(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// The date of a day counted from 1970-01-01: CivilDays the other way.
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // The divisions take the leap days out before dividing by 365, so that the last day of a leap
  // year does not spill into the next year. Day 135080 of the era gives (135080 - 92 + 3 - 0) /
  // 365 = 369.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shifted = (5 * dayOfYear + 2) / 153;  // months from March
  day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

LogStamp StampFromSeconds(std::int64_t seconds) {
  // Rounds down for times before 1970 too: -1 second gives day -1 with 86399 seconds left, which
  // is 1969-12-31 23:59:59.
  const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
  const std::int64_t rest = seconds - days * 86400;
  std::int64_t year;
  int month, day;
  CivilFromDays(days, year, month, day);
  return MakeStamp(static_cast<int>(year), month, day, static_cast<int>(rest / 3600),
                   static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
}

// Months counted through from year 0, with January as 0 within its year: March 2024 is 2024 * 12 +
// 3 - 1 = 24290.
std::int64_t MonthNumber(LogStamp stamp) { return stamp / 10000000000 * 12 + stamp / 100000000 % 100 - 1; }

TimeStep Coarser(TimeStep step) {
  return step == TimeStep::Hour ? TimeStep::Day : step == TimeStep::Day ? TimeStep::Month : TimeStep::Year;
}

// An empty line counts as heading too, so a blank line ends the block before it.
bool HeadingLine(std::string_view line) {
  return line.empty() || line == "Kovra Log" || line == "Kovra Error Log" ||
         ((line.size() == 32 || line.size() == 38) && line.find_first_not_of('-') == std::string_view::npos);
}

bool EventLine(std::string_view line) {
  return line.size() >= kSubjectEnd && line[0] == ' ' && line[1] == ' ' && line[32] == ' ' && line[33] == ' ';
}

// An event line whose message ends in "!": an error event.
bool ErrorEvent(std::string_view eventLine) { return eventLine.size() > kSubjectEnd && eventLine.back() == '!'; }

bool OpensBlock(std::string_view line) { return line.substr(0, kStationPrefix.size()) == kStationPrefix; }

// A station line glued to the end of a torn line (an append cut short, the
// next workstation's block appended after it): where it begins, 0 when the
// line is none.
std::size_t GluedStationLine(std::string_view line, std::string_view& who, LogStamp& when) {
  // The search starts at 1, so a station line in its proper place at the start of the line is not
  // taken for a glued one, and 0 is free to mean none.
  const std::size_t at = line.find(kStationPrefix, 1);
  return at != std::string_view::npos && ParseStationLine(line.substr(at), who, when) ? at : 0;
}

// Cuts bytes into lines: the line read so far is kept in pending, at most
// kLongestLogLine bytes of it (tooLong when more came). lineEnded is called
// at each line end with the bytes the piece gave the line and its line
// feed, lineGoesOn with those of a line the piece left open.
template <typename Ended, typename GoesOn>
void SplitLines(std::string& pending, bool& tooLong, std::string_view bytes, Ended lineEnded, GoesOn lineGoesOn) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t length =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) : bytes.size();
    // Relies on lineEnded clearing pending; otherwise the next line would be added to the last
    // one. Bytes beyond the room are dropped but still counted in the length handed on, which
    // keeps file offsets right. "ab\ncd" calls lineEnded(3), then lineGoesOn(2).
    const std::size_t room = kLongestLogLine - pending.size();
    pending.append(bytes.data(), length < room ? length : room);
    if (length > room) tooLong = true;
    if (!found) {
      lineGoesOn(length);
      return;
    }
    lineEnded(length + 1);
    bytes.remove_prefix(length + 1);
  }
}

constexpr std::uint64_t kHashBasis = 14695981039346656037ULL;

// FNV-1a, 64 bits. The hash so far goes in as the start value, so hashing a text piece by piece
// gives the same result as hashing it whole; the finder depends on that to match PrintOfBlock.
std::uint64_t HashBytes(std::uint64_t hash, std::string_view bytes) {
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return hash;
}

// Temporary would come out as 1 like Error, so callers deal with temporary logs before they ask.
int Index(LogSource source) { return source == LogSource::Activity ? 0 : 1; }

void AddForeign(LogReader& r, std::string_view line, bool torn) {
  LogSummary& s = *r.summary;
  ++s.foreignCount;
  // The count goes on after the list of examples is full.
  if (s.foreign.size() >= kShownForeignLines) return;
  s.foreign.push_back({r.file, r.lineNumber, std::string(line.substr(0, kShownLineBytes)), torn});
}

void CloseBlock(LogReader& r) {
  // A block that the filter passed over has no station and leaves no trace here. The counting
  // waits for the end of the block because its number of events is not known earlier.
  if (r.inBlock && r.station && r.source != LogSource::Temporary) {
    const int k = Index(r.source);
    ++r.station->blocks[k];
    // Of two blocks with the same time, the one later in the log wins.
    if (r.blockWhen >= r.station->newestBlock[k]) {
      r.station->newestBlock[k] = r.blockWhen;
      r.station->newestBlockEvents[k] = r.blockEvents;
    }
  }
  r.inBlock = false;
  r.station = nullptr;
  r.item = nullptr;
  r.blockEvents = 0;
}

bool PassedOver(const LogFilter& filter, const std::string& name, LogStamp when) {
  return when < filter.since || (filter.oneStation && name != filter.station);
}

void OpenBlock(LogReader& r, std::string_view who, LogStamp when) {
  CloseBlock(r);
  LogSummary& s = *r.summary;
  r.inBlock = true;
  r.blockWhen = when;
  std::string title;
  if (r.source == LogSource::Activity) {
    r.stationName.assign(who);
    // Names from activity blocks help to split the station lines of error blocks, which may carry
    // a title after the name. Error logs therefore split better when the activity log has been
    // read before them.
    s.knownNames.insert(r.stationName);
  } else {
    SplitStationAndTitle(who, s.knownNames, r.stationName, title);
  }
  if (r.source == LogSource::Temporary) {
    TemporaryLog& t = s.temporaryLogs[r.temporary];
    // The first station line names the temporary log; later ones do not change it.
    if (!t.stationKnown) {
      t.stationKnown = true;
      t.station = r.stationName;
      t.title = title;
      t.when = when;
    }
    return;
  }
  // Counted before the filter is asked: the totals per file cover the whole log, the figures per
  // station just the chosen blocks.
  ++s.files[static_cast<std::size_t>(Index(r.source))].blocks;
  if (PassedOver(s.filter, r.stationName, when)) return;
  r.station = &s.stations[r.stationName];
  if (when > r.station->lastSeen) r.station->lastSeen = when;
  if (when > s.newest) s.newest = when;
  if (!s.oldest || when < s.oldest) s.oldest = when;
  CountBlock(s.overTime, when, Index(r.source));
  if (r.source == LogSource::Error) r.item = &s.items[title];
}

void AddEvent(LogReader& r, std::string_view line) {
  LogSummary& s = *r.summary;
  ++r.blockEvents;
  const std::string_view message = line.substr(kSubjectEnd);
  if (r.source == LogSource::Temporary) {
    TemporaryLog& t = s.temporaryLogs[r.temporary];
    ++t.events;
    if (ErrorEvent(line)) t.errors = true;
    return;
  }
  ++s.files[static_cast<std::size_t>(Index(r.source))].events;
  // An open error block that has a station has an item as well, since OpenBlock sets both, so the
  // station test covers the item used below.
  if (!r.station || r.source != LogSource::Error) return;
  const std::string text(message);
  ++r.station->errorEvents;
  ++r.station->errorMessages[text];
  ++r.item->stations[r.stationName];
  ++r.item->messages[text];
}

void EndLine(LogReader& r, bool torn) {
  ++r.lineNumber;
  if (r.source == LogSource::Temporary)
    ++r.summary->temporaryLogs[r.temporary].lines;
  else
    ++r.summary->files[static_cast<std::size_t>(Index(r.source))].lines;
  std::string_view line = r.pending;
  // A torn line keeps its carriage return, as it may be cut anywhere.
  if (!torn && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view who;
  LogStamp when = 0;
  if (torn || r.pendingTooLong) {
    AddForeign(r, line, torn);
  } else if (GluedStationLine(line, who, when)) {
    // The torn line is foreign; the block after it is that station's.
    AddForeign(r, line, false);
    OpenBlock(r, who, when);
  } else if (ParseStationLine(line, who, when)) {
    OpenBlock(r, who, when);
  } else if (OpensBlock(line)) {
    // A station line the agent cannot have written: its events belong to
    // no workstation, least of all to the one before it.
    CloseBlock(r);
    AddForeign(r, line, false);
  } else if (EventLine(line) && r.inBlock) {
    AddEvent(r, line);
  } else if (HeadingLine(line)) {
    CloseBlock(r);
  } else {
    // The block stays open: one foreign line in its middle does not cost it the events that
    // follow.
    AddForeign(r, line, false);
  }
  // Cleared last, because line and who are views into pending.
  r.pending.clear();
  r.pendingTooLong = false;
}

}  // namespace

LogReader StartLog(LogSummary& summary, LogSource source, const std::string& file) {
  LogReader r;
  // The reader keeps this pointer, so the summary must outlive it.
  r.summary = &summary;
  r.source = source;
  // A station asked for by name counts as known even when no activity block names it, so that its
  // error station lines split at the right place.
  if (summary.filter.oneStation) summary.knownNames.insert(summary.filter.station);
  r.file = file;
  if (source == LogSource::Temporary) {
    summary.temporaryLogs.push_back(TemporaryLog{});
    summary.temporaryLogs.back().file = file;
    // An index, not a pointer, since adding further logs may move the entries.
    r.temporary = summary.temporaryLogs.size() - 1;
  } else {
    summary.files[static_cast<std::size_t>(Index(source))].present = true;
  }
  return r;
}

void FeedLog(LogReader& r, std::string_view bytes) {
  // A piece may end in the middle of a line; the rest is joined to it on the next call.
  SplitLines(r.pending, r.pendingTooLong, bytes, [&](std::size_t) { EndLine(r, false); }, [](std::size_t) {});
}

void FinishLog(LogReader& r) {
  // Text after the last line feed is a line whose writing was cut short, or is still going on, and
  // is counted as torn.
  if (!r.pending.empty() || r.pendingTooLong) EndLine(r, true);
  CloseBlock(r);
  if (r.source != LogSource::Temporary) return;
  // A run of another station, or from before the period, is not shown.
  LogSummary& s = *r.summary;
  const TemporaryLog& t = s.temporaryLogs[r.temporary];
  // A temporary log without a station line is shown unless one station was asked for, as it cannot
  // be told whose it is.
  const bool passedOver = t.stationKnown ? PassedOver(s.filter, t.station, t.when) : s.filter.oneStation;
  // Removed just when it is the last entry, so that the indexes held by other readers stay valid.
  if (passedOver && r.temporary + 1 == s.temporaryLogs.size()) s.temporaryLogs.pop_back();
}

bool PrintOfBlock(std::string_view content, BlockPrint& print) {
  print = BlockPrint{};
  // Taken over the raw bytes, carriage returns and line feeds included; FinderEndLine hashes the
  // same bytes.
  print.hash = HashBytes(kHashBasis, content);
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    // A block must end in a line feed, and each line with its feed must fit the limit, so the
    // finder never sees a line of a wanted block as too long.
    if (end == std::string_view::npos || end + 1 > kLongestLogLine) return false;
    std::string_view line = content.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view who;
    LogStamp when;
    if (print.lines == 0) {
      // A station line with a second one glued into it is refused, as the block would not belong
      // to one station.
      if (!ParseStationLine(line, who, when) || GluedStationLine(line, who, when)) return false;
      print.stationLine.assign(line);
    } else if (OpensBlock(line) || HeadingLine(line)) {
      // A second block or a heading, blank lines included, means that the content is more than one
      // block.
      return false;
    } else if (EventLine(line) && ErrorEvent(line)) {
      // One error event is enough to make it an error block.
      print.errors = true;
    }
    ++print.lines;
    content.remove_prefix(end + 1);
  }
  return print.lines > 0;
}

namespace {

void CloseFinderBlock(BlockFinder& f) {
  if (f.inBlock && f.whole) {
    // The station line narrows the search before line count and hash decide. Prints that are equal
    // are all marked, and a mark is not taken back by later blocks.
    const auto at = f.byStationLine.find(f.stationLine);
    if (at != f.byStationLine.end())
      for (std::size_t i : at->second)
        if (f.wanted[i].lines == f.blockLines && f.wanted[i].hash == f.blockHash) f.found[i] = true;
  }
  f.inBlock = false;
}

void FinderEndLine(BlockFinder& f, bool ended) {
  std::string_view line = f.pending;
  if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const bool opens = OpensBlock(line);
  // The block before is compared first, since opening the next one overwrites its station line,
  // count and hash. A line not yet ended is not judged as a heading, as it may only be the start
  // of a longer one.
  if (opens || (ended && HeadingLine(line))) CloseFinderBlock(f);
  if (opens) {
    std::string_view who;
    LogStamp when;
    f.inBlock = true;
    f.whole = ParseStationLine(line, who, when);
    f.blockStart = f.lineStart;
    f.blockLines = 0;
    f.blockHash = kHashBasis;
    f.stationLine.assign(line);
  }
  if (f.inBlock) {
    // The station line counts too, as it does in PrintOfBlock: a station line and two events make
    // 3.
    ++f.blockLines;
    if (!ended || f.pendingTooLong) f.whole = false;
    // Hashes pending and not line, which has lost its carriage return; the line feed that
    // SplitLines left out is put back.
    if (f.whole) f.blockHash = HashBytes(HashBytes(f.blockHash, f.pending), "\n");
  }
  f.pending.clear();
  f.pendingTooLong = false;
  // The callers have already moved offset past this line, so it is where the next one starts.
  f.lineStart = f.offset;
}

}  // namespace

std::size_t WantBlock(BlockFinder& finder, const BlockPrint& print) {
  finder.wanted.push_back(print);
  finder.found.push_back(false);
  // The index returned is the print's place in wanted and in found, which grow together.
  finder.byStationLine[print.stationLine].push_back(finder.wanted.size() - 1);
  return finder.wanted.size() - 1;
}

void FeedFinder(BlockFinder& f, std::string_view bytes) {
  SplitLines(
      f.pending, f.pendingTooLong, bytes,
      [&](std::size_t length) {
        f.offset += static_cast<std::int64_t>(length);
        FinderEndLine(f, true);
      },
      [&](std::size_t length) { f.offset += static_cast<std::int64_t>(length); });
}

// Ends the last block, which no following line closes. It belongs after a read of a log that
// cannot grow meanwhile; FlushKind calls it under the lock, and after its first reading without
// the lock calls RestartFinder alone.
void FinishFinder(BlockFinder& f) {
  if (!f.pending.empty() || f.pendingTooLong) FinderEndLine(f, false);
  CloseFinderBlock(f);
}

std::int64_t RestartFinder(BlockFinder& f) {
  // An open block has to be read again from its station line, as its count and hash start anew.
  // With a block begun at 1000 and the reading ended at 1500, it returns 1000; after FinishFinder
  // no block is open and it returns the end of what was read. Marks in found stay.
  const std::int64_t from = f.inBlock ? f.blockStart : f.lineStart;
  f.inBlock = false;
  f.pending.clear();
  f.pendingTooLong = false;
  f.offset = f.lineStart = from;
  return from;
}

bool ParseStationLine(std::string_view line, std::string_view& who, LogStamp& when) {
  if (line.size() < kStationPrefix.size() + 2 + kDateTimeLength || line.substr(0, kStationPrefix.size()) != kStationPrefix)
    return false;
  // Read from the end, because the text between prefix and date may itself hold double blanks.
  // "Station: TEMPPC  03-15-2024 09:40:00" has 36 characters, so whoEnd is 36 - 19 - 2 = 15 and
  // who is the 6 characters from 9 on.
  const std::string_view tail = line.substr(line.size() - kDateTimeLength);
  const std::size_t whoEnd = line.size() - kDateTimeLength - 2;
  if (line[whoEnd] != ' ' || line[whoEnd + 1] != ' ') return false;
  int month, day, year, hour, minute, second;
  if (!Digits(tail, 0, 2, month) || tail[2] != '-' || !Digits(tail, 3, 2, day) || tail[5] != '-' ||
      !Digits(tail, 6, 4, year) || tail[10] != ' ' || !Digits(tail, 11, 2, hour) || tail[13] != ':' ||
      !Digits(tail, 14, 2, minute) || tail[16] != ':' || !Digits(tail, 17, 2, second))
    return false;
  if (year < kFirstClockYear || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  // A view into the line: it is good only as long as the line's own text.
  who = line.substr(kStationPrefix.size(), whoEnd - kStationPrefix.size());
  when = MakeStamp(year, month, day, hour, minute, second);
  return true;
}

void SplitStationAndTitle(std::string_view who, const std::set<std::string>& known, std::string& name,
                          std::string& title) {
  std::size_t split = std::string_view::npos;
  // The search moves on by one, so runs of three or more blanks are tried at each place. The
  // longest known name wins: with "PC  A" known, "PC  A  Pay" gives "PC  A" and "Pay"; with
  // nothing known, "PC" and "A  Pay".
  for (std::size_t at = who.find("  "); at != std::string_view::npos; at = who.find("  ", at + 1)) {
    if (split == std::string_view::npos) split = at;  // the first, unless a known name says otherwise
    if (known.count(std::string(who.substr(0, at)))) split = at;
  }
  // The whole text is a known name, so there is no title, whatever blanks it holds.
  if (known.count(std::string(who))) split = std::string_view::npos;
  if (split == std::string_view::npos) {
    name.assign(who);
    title.clear();
  } else {
    name.assign(who.substr(0, split));
    title.assign(who.substr(split + 2));
  }
}

bool StampFromText(const std::string& text, LogStamp& stamp) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  std::string_view t = text;
  // Takes mm-dd-yyyy, or yyyy-mm-dd with or without a time; a date alone means midnight. The size
  // is tested before the characters are looked at, and stamp is left as it was on failure.
  if (t.size() == 10 && t[2] == '-' && t[5] == '-') {
    if (!Digits(t, 0, 2, month) || !Digits(t, 3, 2, day) || !Digits(t, 6, 4, year)) return false;
  } else if ((t.size() == 10 || t.size() == 19) && t[4] == '-' && t[7] == '-') {
    if (!Digits(t, 0, 4, year) || !Digits(t, 5, 2, month) || !Digits(t, 8, 2, day)) return false;
    if (t.size() == 19 && (t[10] != ' ' || !Digits(t, 11, 2, hour) || t[13] != ':' || !Digits(t, 14, 2, minute) ||
                           t[16] != ':' || !Digits(t, 17, 2, second)))
      return false;
  } else {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  stamp = MakeStamp(year, month, day, hour, minute, second);
  return true;
}

std::string StampText(LogStamp stamp) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(stamp / 10000000000),
                static_cast<int>(stamp / 100000000 % 100), static_cast<int>(stamp / 1000000 % 100),
                static_cast<int>(stamp / 10000 % 100), static_cast<int>(stamp / 100 % 100),
                static_cast<int>(stamp % 100));
  return text;
}

LogStamp StepStart(LogStamp stamp, TimeStep step) {
  switch (step) {
    case TimeStep::Hour:
      // Cuts off the finer digits: 20240315094000 becomes 20240315090000. Month and year put back
      // day 1 and month 1, as zero is no date: 20240301000000 and 20240101000000.
      return stamp / 10000 * 10000;
    case TimeStep::Day:
      return stamp / 1000000 * 1000000;
    case TimeStep::Month:
      return stamp / 100000000 * 100000000 + 1000000;
    case TimeStep::Year:
      break;
  }
  return stamp / 10000000000 * 10000000000 + 101000000;
}

LogStamp StepsLater(LogStamp start, std::int64_t n, TimeStep step) {
  switch (step) {
    case TimeStep::Hour:
      return StampFromSeconds(StampSeconds(start) + n * 3600);
    case TimeStep::Day:
      return StampFromSeconds(StampSeconds(start) + n * 86400);
    case TimeStep::Month: {
      // Ten months after March 2024 is 24290 + 10 = 24300, which is year 2025 and month 0, so
      // January. Day and time of start are dropped, which loses nothing when it is the start of a
      // step.
      const std::int64_t month = MonthNumber(start) + n;
      return MakeStamp(static_cast<int>(month / 12), static_cast<int>(month % 12) + 1, 1, 0, 0, 0);
    }
    case TimeStep::Year:
      break;
  }
  return MakeStamp(static_cast<int>(start / 10000000000 + n), 1, 1, 0, 0, 0);
}

std::int64_t StepsBetween(LogStamp a, LogStamp b, TimeStep step) {
  // Counts the step borders between the two, not the time passed: 09:59 to 10:01 is one hour step.
  // The result is negative when b lies before a.
  a = StepStart(a, step);
  b = StepStart(b, step);
  switch (step) {
    case TimeStep::Hour:
      return SecondsBetween(a, b) / 3600;
    case TimeStep::Day:
      return SecondsBetween(a, b) / 86400;
    case TimeStep::Month:
      return MonthNumber(b) - MonthNumber(a);
    case TimeStep::Year:
      break;
  }
  return b / 10000000000 - a / 10000000000;
}

void CountBlock(BlocksOverTime& overTime, LogStamp when, int log) {
  ++overTime.blocks[StepStart(when, overTime.step)][static_cast<std::size_t>(log)];
  // One more bucket may not be cured by one coarser step, so it goes on until they fit or the step
  // is a year. The step does not become finer again, and later blocks are counted by the coarser
  // one.
  while (overTime.blocks.size() > kTimeBuckets && overTime.step != TimeStep::Year) {
    overTime.step = Coarser(overTime.step);
    std::map<LogStamp, std::array<std::int64_t, 2>> coarser;
    for (const auto& [start, counts] : overTime.blocks) {
      // The start of a fine step lies within the coarse step that holds it, so the old keys are
      // enough to merge by: the buckets for 09:00 and 10:00 of one day add up under that day.
      std::array<std::int64_t, 2>& into = coarser[StepStart(start, overTime.step)];
      into[0] += counts[0];
      into[1] += counts[1];
    }
    overTime.blocks.swap(coarser);
  }
}

std::int64_t SecondsBetween(LogStamp a, LogStamp b) { return StampSeconds(b) - StampSeconds(a); }

std::int64_t DaysBetween(LogStamp a, LogStamp b) {
  const std::int64_t seconds = SecondsBetween(a, b);
  // Rounds down on both sides of zero: one second back is -1 day, and 86401 seconds back is -2.
  return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

}  // namespace kovra::config
