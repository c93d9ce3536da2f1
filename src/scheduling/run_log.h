// The workstation's run log C:\SCHED.LOG.
//
// One line per scheduled command run or message shown, ended by CR LF:
//   date TAB time TAB status (7 characters) TAB "Run: " or "Msg: " title
// The date and time follow the country's short date and long time forms,
// every number written with at least two digits.
#pragma once

#include <string>

namespace kovra {

extern std::string runLogPath;

void AppendRunLog(int eventIndex, const std::string& statusText);

// The pieces of a line, as pure functions of the country texts.
// The short date's three numbers re-padded to two digits, joined with the
// separator that follows the first number (5/1/95 gives 05/01/95).
std::string RunLogDateText(const std::string& shortDate);
// hh, mm and ss joined with the separator that follows the hour in the
// long time form.
std::string RunLogTimeText(const std::string& longTime, int hour, int minute, int second);
// The line without its CR LF.
std::string RunLogLine(const std::string& dateText, const std::string& timeText,
                       const std::string& statusText, int eventKind,
                       const std::string& title);

void ResetRunLog();

}  // namespace kovra
