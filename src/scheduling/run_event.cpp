#include "scheduling/run_event.h"

#include <string>

#include "core/console.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "distribution/path_utils.h"
#include "dos/file_services.h"
#include "platform/process/signals.h"
#include "platform/process/system.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "scheduling/run_log.h"
#include "scheduling/schedule_file.h"

namespace kovra {

namespace {

constexpr int kNoInterpreter = 16;  // the swap facility's "no COMSPEC" code
constexpr int kStopKey = '~';

// Steps shared by the event's command and its ErrorLevel commands: the
// command's own directory current while it runs, the saved one after.
SwapRunResult RunInOwnDirectory(const std::string& command, const std::string& saved,
                                bool testStopKey) {
  // No command starts once a stop was asked for: the occurrence stays
  // pending, as with the stop key.
  EndIfStopRequested();
  std::string directory = DirectoryOfPath(command);
  if (!directory.empty()) MakeCurrent(directory);
  if (testStopKey && KeyPoll() == kStopKey) ExitAgent();
  SwapRunResult result = SystemSwapRun(command);
  if (!saved.empty()) MakeCurrent(saved);
  return result;
}

const ScheduleRecord& EventAt(int eventIndex) {
  static const ScheduleRecord kNone;
  if (eventIndex < 0 || eventIndex >= static_cast<int>(ScheduleTable.events.size()))
    return kNone;
  return ScheduleTable.events[eventIndex];
}

}  // namespace

// All three ErrorLevel entries of the record are examined, first to last:
// the record format carries three and the administrator's tool fills them
// in that order, so an entry after the first must not be silently ignored.
int RunScheduledEvent(const std::string& commandText, int eventIndex) {
  int result = -1;
  const ScheduleRecord& event = EventAt(eventIndex);
  std::string title = CutAtNul(event.title);

  ScreenClear();
  MoveCursorDirect(ScreenCursorRow(), 1);
  PrintLine("Scheduled Event: " + title);
  PrintLine("");

  std::string saved = CurrentDirectoryPath();
  SwapRunResult run = RunInOwnDirectory(commandText, saved, true);

  int errorCode = run.ran ? 0 : run.errorCode;
  int dosErrorCode = run.ran ? 0 : run.dosErrorCode;
  std::string errorLine =
      "Swap Error:" + NumberText(errorCode) + "  DOS Error" + NumberText(dosErrorCode);
  std::string eventLine = "Event: " + title + "\r\r";
  eventLoopRow = 25;

  int exitCode = 0;
  if (!run.ran) {
    std::string message = "Please check your Command to Run for this item.\r\r";
    if (errorCode == kNoInterpreter)
      message = "Your COMSPEC variable is not set properly.  Cannot run the scheduled event!";
    PrintLine("Cannot Run Scheduled Event!");
    PrintLine(eventLine + message + errorLine);
  } else {
    exitCode = run.exitCode;
    // A copy: an ErrorLevel command must not see the table change under it.
    ScheduleRecord record = event;
    for (const ErrorLevelEntry& entry : record.errorLevels) {
      // A stop asked for while a command ran: the event counts as run (its
      // run-log line and its next run are written by the caller before the
      // run ends), and no further command starts.
      if (SignalStopRequested() != 0) break;
      if (entry.active == 0 || entry.exitCode != exitCode) continue;
      if (entry.continueFlag == 0) result = 0;
      std::string command = CutAtNul(entry.command);
      if (command.empty()) continue;
      SwapRunResult follow = RunInOwnDirectory(command, saved, false);
      if (!follow.ran) {
        PrintLine("Cannot Run ErrorLevel Event");
        PrintLine(command + "Please check your Run command for ErrorLevel " +
                  NumberText(exitCode) + "." + "\r\r" + errorLine);
      }
    }
  }

  std::string resultText;
  if (!run.ran)
    resultText = "Failed!";
  else if (exitCode != 0)
    resultText = "Err:" + NumberText(exitCode);

  if (ScheduleTable.header.runLogFlag != 0) AppendRunLog(eventIndex, resultText);
  return result;
}

}  // namespace kovra
