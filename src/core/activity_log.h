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
int UniqueFileNumber(const std::string& extension);
// Closes the temporary logs (ExitAgent step 1).
void CloseTempLogs();
void FlushLogs();

// Starts the log state afresh (tests).
void ResetActivityLog();

}  // namespace kovra
