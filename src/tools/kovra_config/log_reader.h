// A streaming reader of the agent's logs: AGENT.LOG, AGENTERR.LOG and the
// temporary logs <number>.LOG that runs leave in the server directory.
//
// The logs are plain text in code page 437, every line ended by CR LF:
//   Kovra Log | Kovra Error Log          title line of a new server log
//   ------...                            its underline (32 or 38 dashes)
//   (empty)                              one empty line after it
//   Station: NAME  mm-dd-yyyy hh:mm:ss   first line of one run's block;
//                                        in the error log NAME is followed
//                                        by two blanks and the title of the
//                                        item at the run's first error,
//                                        when that title is not empty
//     SUBJECT (32 columns)MESSAGE        one event; an error's ends in "!"
// A block is a station line and the event lines up to the next station
// line. Anything else (a torn write, a line without its line end at the
// end of the file, a foreign line) is counted and kept with its number, up
// to kShownForeignLines of them.
//
// The reader is fed the file in pieces of any size and keeps per station
// and per item title only totals and the newest block, so its memory grows
// with the number of workstations, items and messages, never with the
// length of the log.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::config {

// A station line's date and time as yyyymmddhhmmss (0: none): ordered as
// the moments are.
using LogStamp = std::int64_t;

enum class LogSource { Activity, Error, Temporary };

struct StationSummary {
  LogStamp lastSeen = 0;  // the newest station line in either log
  // The newest block in each log (index 0 activity, 1 error) and the
  // number of its event lines.
  std::array<LogStamp, 2> newestBlock{};
  std::array<std::int64_t, 2> newestBlockEvents{};
  std::array<std::int64_t, 2> blocks{};
  std::int64_t errorEvents = 0;                         // over the blocks read
  std::map<std::string, std::int64_t> errorMessages;    // message -> times
};

// An item title of the error log's station lines.
struct ItemSummary {
  std::map<std::string, std::int64_t> stations;  // station -> error events
  std::map<std::string, std::int64_t> messages;  // message -> times
};

struct ForeignLine {
  std::string file;
  std::int64_t number = 0;  // 1 for the first line of the file
  std::string text;         // at most kShownLineBytes bytes of it
  bool torn = false;        // the last line of the file, without its line end
};

// A temporary log, from its first line: the station and time of a run whose
// block never reached the shared logs.
struct TemporaryLog {
  std::string file;
  bool stationKnown = false;
  std::string station, title;
  LogStamp when = 0;
  std::int64_t lines = 0, events = 0;
  bool errors = false;  // its events end in "!": the run's error log
  // Its block is in the shared log of its kind already, whole (same
  // station line, same lines): the run's append landed, its removal of the
  // temporary log did not.
  bool alreadyAppended = false;
  // When its run last wrote it, in seconds since the epoch, and how long
  // ago by the clock of LogSummary::clock (the directory's, not the
  // reader's).
  std::int64_t modified = 0, ageSeconds = 0;
};

// A lock file left in the server directory (AGENT.LCK, AGENTERR.LCK): a
// workstation appending at this moment holds one for a fraction of a
// second; an old one was left by a workstation that stopped while
// appending, and makes every later run wait for it.
struct LeftLock {
  std::string file;
  std::int64_t modified = 0;    // when it was taken, seconds since the epoch
  std::int64_t ageSeconds = 0;  // by the clock of LogSummary::clock
};

// Whose clock the ages are told by: the server's (the time it gave a file
// made in the directory this moment), or this machine's when no file can
// be made there.
enum class AgeClock { Server, Local };

struct LogFilter {
  LogStamp since = 0;        // blocks older than this are passed over
  bool oneStation = false;   // only the blocks of station
  std::string station;
};

struct LogFileTotals {
  bool present = false;
  std::int64_t lines = 0, blocks = 0, events = 0;
};

inline constexpr std::size_t kShownForeignLines = 100;
inline constexpr std::size_t kShownLineBytes = 200;
// A longer line is not one the agent writes; the reader keeps only its
// beginning.
inline constexpr std::size_t kLongestLogLine = 4096;

// Blocks over time: per step of the period (an hour, a day, a month or a
// year), the blocks of each log that began in it. The steps are the finest
// that keep at most kTimeBuckets of them: a log whose blocks fall in more
// hours than that is counted by days, and so on, so that the counts stay
// small however long the log or wide its dates.
enum class TimeStep { Hour, Day, Month, Year };
inline constexpr std::size_t kTimeBuckets = 4096;

struct BlocksOverTime {
  TimeStep step = TimeStep::Hour;
  // The start of each step that has a block -> the blocks of the activity
  // log (0) and of the error log (1) in it.
  std::map<LogStamp, std::array<std::int64_t, 2>> blocks;
};

struct LogSummary {
  LogFilter filter;
  std::map<std::string, StationSummary> stations;  // by name, as the log's bytes
  std::map<std::string, ItemSummary> items;        // by title ("" when none)
  std::array<LogFileTotals, 2> files;              // AGENT.LOG, AGENTERR.LOG
  std::vector<TemporaryLog> temporaryLogs;
  // Every name of the activity log's station lines, also of blocks passed
  // over, and the --station name: where the error log's station lines are
  // split.
  std::set<std::string> knownNames;
  std::vector<ForeignLine> foreign;  // the first kShownForeignLines
  std::int64_t foreignCount = 0;
  LogStamp newest = 0;  // the newest block read
  std::vector<LeftLock> locks;
  AgeClock clock = AgeClock::Local;
  std::int64_t now = 0;  // seconds since the epoch, by that clock
  LogStamp oldest = 0;  // the oldest block read
  BlocksOverTime overTime;
};

// The state of one file being read.
struct LogReader {
  LogSummary* summary = nullptr;
  LogSource source = LogSource::Activity;
  std::string file;
  std::string pending;        // the line read so far, at most kLongestLogLine bytes
  bool pendingTooLong = false;
  std::int64_t lineNumber = 0;
  // The block being read: its station (null when passed over or before the
  // first station line), its item and its event count.
  bool inBlock = false;
  StationSummary* station = nullptr;
  ItemSummary* item = nullptr;
  std::string stationName;
  std::int64_t blockEvents = 0;
  LogStamp blockWhen = 0;
  std::size_t temporary = 0;  // index in summary->temporaryLogs
};

LogReader StartLog(LogSummary& summary, LogSource source, const std::string& file);
void FeedLog(LogReader& reader, std::string_view bytes);
// Ends the file: a last line without its line end is a torn line.
void FinishLog(LogReader& reader);

// A block as a fingerprint: its station line (without the line end), its
// number of lines (the station line among them) and a hash of all its
// bytes, line ends included. Two blocks with the same fingerprint hold the
// same station, time and lines.
struct BlockPrint {
  std::string stationLine;
  std::int64_t lines = 0;
  std::uint64_t hash = 0;
  bool errors = false;  // an event ends in "!": a block of the error log
};

// The fingerprint of a temporary log that holds one whole block: a station
// line first, every line ended, no further station line or heading line;
// false for any other content.
bool PrintOfBlock(std::string_view content, BlockPrint& print);

// Looks for given blocks in a shared log fed in pieces of any size. A block
// of the log is its station line and the lines after it up to the next line
// that begins with "Station: ", a heading line or the end of the log; the
// lines before the first station line belong to none.
struct BlockFinder {
  std::vector<BlockPrint> wanted;
  std::vector<bool> found;
  std::map<std::string, std::vector<std::size_t>> byStationLine;  // station line -> wanted
  std::int64_t offset = 0;     // of the next byte fed, in the log
  std::int64_t lineStart = 0;  // of the line being read
  // The block being read.
  bool inBlock = false, whole = true;
  std::int64_t blockStart = 0, blockLines = 0;
  std::uint64_t blockHash = 0;
  std::string stationLine;
  std::string pending;  // the line read so far, at most kLongestLogLine bytes
  bool pendingTooLong = false;
};

// Adds a block to look for; returns its index in wanted and found.
std::size_t WantBlock(BlockFinder& finder, const BlockPrint& print);
void FeedFinder(BlockFinder& finder, std::string_view bytes);
// The end of the log: the block being read ends there.
void FinishFinder(BlockFinder& finder);
// Where to read the log again, to see the block still being read whole
// once the log has grown: the feeding goes on from there (the found blocks
// stay found).
std::int64_t RestartFinder(BlockFinder& finder);

// "Station: " lines: the text between the prefix and the date, and the
// stamp; false when the line is not one. The year is one a workstation's
// clock can give (1970 to 9999; a year 0000 is none).
bool ParseStationLine(std::string_view line, std::string_view& who, LogStamp& when);
// Splits the error log's "NAME  TITLE": at the longest known station name
// that is followed by two blanks, else at the first two blanks.
void SplitStationAndTitle(std::string_view who, const std::set<std::string>& known, std::string& name,
                          std::string& title);

// "YYYY-MM-DD", "YYYY-MM-DD hh:mm:ss" or the log's own "mm-dd-yyyy"; false
// when the text is none of them or not a valid date.
bool StampFromText(const std::string& text, LogStamp& stamp);
// "YYYY-MM-DD hh:mm:ss"
std::string StampText(LogStamp stamp);
// The start of the step that holds a moment, the step n steps after it,
// and the whole steps from a's to b's.
LogStamp StepStart(LogStamp stamp, TimeStep step);
LogStamp StepsLater(LogStamp start, std::int64_t n, TimeStep step);
std::int64_t StepsBetween(LogStamp a, LogStamp b, TimeStep step);
// A block of the log (0 activity, 1 error) in the counts over time.
void CountBlock(BlocksOverTime& overTime, LogStamp when, int log);
// From a to b: seconds, and whole days rounded down.
std::int64_t SecondsBetween(LogStamp a, LogStamp b);
std::int64_t DaysBetween(LogStamp a, LogStamp b);

}  // namespace kovra::config
