#include "scheduling/run_log.h"

#include <cstddef>
#include <string>

#include "core/activity_log.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/process/system.h"
#include "scheduling/schedule_file.h"

namespace kovra {

std::string runLogPath;

namespace {

constexpr std::size_t kStatusWidth = 7;

// The number whose digits start at position at; at moves past them. No
// digits there reads as 0, as a BASIC VAL of a non-number does.
long ReadNumber(const std::string& text, std::size_t& at) {
  long value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (value < 100000) value = value * 10 + (text[at] - '0');
    ++at;
  }
  return value;
}

std::string TwoDigits(long value) {
  std::string digits = std::to_string(value);
  return digits.size() < 2 ? "0" + digits : digits;
}

}  // namespace

// The separators are the characters that follow the digits of the first and
// of the second number. For numbers of one or two digits (the only short
// dates DOS knew) that is the 2nd or 3rd character as the log always took
// it; counting the digits also keeps a four-digit leading year (1995-01-05)
// readable instead of taking one of its digits for the separator.
std::string RunLogDateText(const std::string& shortDate) {
  std::size_t at = 0;
  long first = ReadNumber(shortDate, at);
  char separator = at < shortDate.size() ? shortDate[at] : '/';
  if (at < shortDate.size()) ++at;
  long second = ReadNumber(shortDate, at);
  if (at < shortDate.size()) ++at;
  long third = ReadNumber(shortDate, at);
  std::string sep(1, separator);
  return TwoDigits(first) + sep + TwoDigits(second) + sep + TwoDigits(third);
}

// The separator is the character after the hour's digits: the host's long
// time form writes the hour with a leading zero (09:00:12), where the DOS
// form wrote 9:00:12, so the digits are counted rather than the position
// taken from the hour's value.
std::string RunLogTimeText(const std::string& longTime, int hour, int minute, int second) {
  std::size_t at = 0;
  ReadNumber(longTime, at);
  char separator = at < longTime.size() && at > 0 ? longTime[at] : ':';
  std::string sep(1, separator);
  return TwoDigits(hour) + sep + TwoDigits(minute) + sep + TwoDigits(second);
}

std::string RunLogLine(const std::string& dateText, const std::string& timeText,
                       const std::string& statusText, int eventKind,
                       const std::string& title) {
  std::string kind = eventKind == 1 ? "Run: " : "Msg: ";
  return dateText + "\t" + timeText + "\t" + PadField(statusText, kStatusWidth) + "\t" +
         kind + CutAtNul(title);
}

namespace {

// Appends the entry; where the drive refuses the append (a FAT driver
// refuses writes past the end of a file opened again), the log is
// rewritten whole with the entry through a temporary and a rename, so
// that it holds either its old lines or all of them. The library number
// of the failure, 0 when the entry landed.
int AddToRunLog(const std::string& entry) {
  AppendToFile(runLogPath, entry);
  if (LastFileError() != kErrAccessDenied) return LastFileError();
  const int refused = LastFileError();
  const int attributes = GetAttributes(runLogPath);
  std::string content;
  ReadWholeFile(runLogPath, content);
  if (FileErrorFlag() && LastFileError() != kErrFileNotFound) return refused;
  ReplaceFile(runLogPath, content + entry, attributes < 0 ? kAttrArchive : attributes & ~kAttrDirectory);
  return LastFileError();
}

}  // namespace

// Every step is tried in turn, and the schedule goes on whatever fails; a
// log that cannot be written or hidden is reported in the error log (not
// on the screen).
void AppendRunLog(int eventIndex, const std::string& statusText) {
  if (eventIndex < 0 || eventIndex >= static_cast<int>(ScheduleTable.events.size())) return;
  const ScheduleRecord& event = ScheduleTable.events[eventIndex];
  LocalDateTime now = SystemNow();
  std::string line = RunLogLine(RunLogDateText(SystemShortDate(now)),
                                RunLogTimeText(SystemLongTime(now), now.hour, now.minute,
                                               now.second),
                                statusText, event.eventKind, event.title);
  if (const int failure = AddToRunLog(line + "\r\n"))
    RecordEvent(runLogPath, "Run Log Error #" + std::to_string(failure) + ": " + FileErrorText(failure), -1);
  SetAttributes(runLogPath, kAttrHidden);
  // A log that is not there has had its failure told already.
  if (FileErrorFlag() && LastFileError() != kErrFileNotFound)
    RecordEvent(runLogPath, "Cannot Set Attribute", -1);
}

void ResetRunLog() { runLogPath.clear(); }

}  // namespace kovra
