// The shared activity logs: events of a run go to two temporary logs and
// are appended to AGENT.LOG and AGENTERR.LOG at exit, under lock files.
#pragma once

#include <array>
#include <string>

namespace kovra {

// errorFlag -1 for an error event, 0 for an activity event. Returns the
// message as recorded: an error event's message with the added "!" (a
// caller that shows the message after recording it shows this text).
std::string RecordEvent(const std::string& subject, const std::string& message,
                        int errorFlag);
void AppendTempLog(const std::string& line, int errorFlag);
// A number from 0 to 2999 such that no file number.extension exists in the
// current directory; -1 when every one is taken.
int UniqueFileNumber(const std::string& extension);
// Closes the temporary logs (ExitAgent step 1).
void CloseTempLogs();
void FlushLogs();

// The pause in milliseconds before the next try of a lock held by another
// workstation, after `failures` failed tries, uniform in [0, 1): an
// exponential back-off with jitter and a cap. The ceiling starts at 2 ms
// and doubles with each failure up to 100 ms; the pause is drawn between
// half the ceiling and the ceiling (at least 1 ms). Waiters thus spread
// out instead of retrying in step, and hundreds of them do not crowd the
// shared directory that the holder works in: on a network file system
// each try is a round trip to the server, in the queue before the
// holder's own operations.
int LockBackOffMs(int failures, double uniform);

// What the last FlushLogs measured of each kind's lock (index 0 activity,
// 1 errors), for the benchmarks: whether it was taken, the exclusive
// creates tried, the looks at a held lock between them, the time from the first try until it was taken (or given
// up), the time it was held and when it was taken (SystemElapsedMs, the
// same clock in every process of the machine).
struct LockMeasure {
  bool taken = false;
  int tries = 0;
  int looks = 0;
  double waitMs = 0;
  double holdMs = 0;
  double takenAtMs = 0;
};
const std::array<LockMeasure, 2>& LastLockMeasures();

// Starts the log state afresh (tests).
void ResetActivityLog();

// The texts of the logs (no line ends added).
// "Station: PC12  03-14-1995 08:02:51"; title (error log only) goes before
// the date followed by two blanks when it is not empty.
std::string StationLine(const std::string& name, const std::string& title,
                        int month, int day, int year, int hour, int minute, int second);
// Two blanks, the last 30 characters of subject padded to 32, the message.
std::string EventLine(const std::string& subject, const std::string& message);
// The heading of a new server log: title line, underline, empty line, each
// ending in CR LF. errorLog picks "Kovra Error Log".
std::string NewLogHeading(bool errorLog);
// The names of this run's temporary logs (full DOS paths), empty before the
// first event.
std::string TempLogName(int errorFlag);

}  // namespace kovra
