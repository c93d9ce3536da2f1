// The shared activity logs: events of a run go to two temporary logs and
// are appended to AGENT.LOG and AGENTERR.LOG at exit, under lock files.
#pragma once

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
