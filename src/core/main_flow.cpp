#include "core/main_flow.h"

#include <string>

#include "core/activity_log.h"
#include "core/console.h"
#include "core/group_file.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "distribution/path_utils.h"
#include "distribution/sync.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "scheduling/deployment.h"
#include "scheduling/event_loop.h"
#include "scheduling/schedule_file.h"
#include "workstation/file_services.h"
#include "workstation/scheduler_install.h"
#include "workstation/virus_monitor.h"

namespace kovra {

std::string startupDirectory;
std::string agentDirectory;
bool quietMode = false;
int dateFormatCode = 0;
int distributionRow = 0;
std::string groupNumberText;
int eventLoopRow = 0;

namespace {

std::string commandLine;
bool exiting = false;  // ExitAgent has begun

std::string CleanCommandLine(const std::string& raw) {
  std::size_t begin = raw.find_first_not_of(' ');
  std::string line = begin == std::string::npos ? std::string() : raw.substr(begin);
  std::size_t end = line.find_first_of(std::string("\0\r", 2));
  if (end != std::string::npos) line.resize(end);
  return ToUpperAscii(line);
}

void PrintHelp() {
  PrintLine("");
  PrintLine("WSTENDER implements KOVRA settings on each workstation.");
  PrintLine("It should be run when workstations log into the file server.");
  PrintLine("");
  PrintLine("Options:  /S=s  Set workstation name to 's'");
  PrintLine("          /E=e  Get workstation name from environment variable 'e'");
  PrintLine("                (Default: /E=STATION)");
  PrintLine("          /G=g  Use KOVRA group 'g' (Default: /G=Default)");
  PrintLine("          /Q    Quiet (No screen output)");
  PrintLine("          /T    Pause 60 seconds after any errors and then continue");
  PrintLine("");
}

// The free-memory figure: a blank in place of a sign, the digits, a blank.
void ShowFreeMemory() {
  long long bytes = SystemFreeMemory();
  PrintLine("FRE(-1) = " + NumberText(bytes) + " ");
  PrintLine("Press a key to continue...");
  for (;;) {
    int key = KeyPoll();
    if (key >= 0 || key == kKeyboardClosed) break;
    EndIfStopRequested();
    SystemSleepMs(20);
  }
}

// Moves to the drive and directory of a DOS path such as F:\KOVRA; failures
// are not reported (the run goes on in whatever directory is current).
void MakeCurrent(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') ChangeDrive(path[0]);
  ChangeDirectory(path);
}

// The item lines stand one below the other from distributionRow + 1. When a
// line would fall below the last row, the screen scrolls up so that the
// distribution goes on and the current item stays visible.
int ItemRow(int p) {
  int row = distributionRow + p;
  if (row > kScreenRows && !quietMode) {
    int excess = row - kScreenRows;
    for (int i = 0; i < excess; ++i) {
      ScreenMoveCursor(kScreenRows, 1);
      ScreenWrite("\n");
    }
    distributionRow -= excess;
    row = kScreenRows;
  }
  return row;
}

void SoftwareDistribution() {
  distributionRow = ScreenCursorRow();
  const GroupRecord& group = GroupTable[currentGroup];
  for (int p = 1; p <= 100; ++p) {
    EndIfStopRequested();
    int item = group.items[p];
    if (item < 1) {
      ShowText(ItemRow(p), 1, std::string(79, ' '));
      return;
    }
    ShowText(ItemRow(p), 1, "");
    SyncSoftwareItem(item);
  }
}

}  // namespace

void ResetMainFlow(const std::string& rawLine) {
  startupDirectory.clear();
  agentDirectory.clear();
  quietMode = false;
  dateFormatCode = 0;
  distributionRow = 0;
  groupNumberText.clear();
  eventLoopRow = 0;
  exiting = false;
  commandLine = CleanCommandLine(rawLine);
}

const std::string& CommandLine() { return commandLine; }

bool HasSwitch(const std::string& text) {
  return commandLine.find(text) != std::string::npos;
}

std::string SwitchValue(const std::string& key, bool* found) {
  std::size_t at = commandLine.find(key);
  if (found) *found = at != std::string::npos;
  if (at == std::string::npos) return {};
  std::string rest = commandLine.substr(at + key.size());
  std::size_t blank = rest.find(' ');
  if (blank != std::string::npos) rest.resize(blank);
  return TrimBlanks(rest);
}

void AgentMain() {
  ResetMainFlow(SystemCommandLine());

  startupDirectory = CurrentDirectoryPath();
  agentDirectory = DirectoryOfPath(ProgramPath());
  if (!TrimBlanks(agentDirectory).empty()) {
    MakeCurrent(agentDirectory);
    // The server directory: every other workstation's run changes it.
    MarkSharedDirectory(agentDirectory);
  }

  quietMode = HasSwitch("/Q");
  ShowText(-2, 1, "");
  ShowText(0, 0, "Kovra Agent v1.0\r");
  if (HasSwitch("/?") || HasSwitch("/H")) {
    PrintHelp();
    ExitAgent();
  }
  if (HasSwitch("/M")) ShowFreeMemory();

  EndIfStopRequested();
  LoadProgramTitles();
  dateFormatCode = SystemDateFormatCode();
  SelectGroup();

  // The search for WIN.COM at the end reads whole directories (/usr/bin
  // holds over a thousand names): a helper reads them while the items go.
  ExpectWindowsSearch();
  SoftwareDistribution();

  MoveCursorDirect(ScreenCursorRow(), 1);
  groupNumberText = std::to_string(GroupTable[currentGroup].number);

  EndIfStopRequested();
  InstallVirusMonitor();
  EndIfStopRequested();
  LoadSchedule(groupNumberText + ".SCH", true);
  std::string location = ScheduleLocation();
  DeploySchedule(groupNumberText, location);
  EndIfStopRequested();
  InstallScheduler(ScheduleTable.header.dosSchedulerFlag);
  EndIfStopRequested();
  SetWindowsLoadEntry(ScheduleTable.header.windowsSchedulerFlag);

  EndIfStopRequested();
  location = ScheduleLocation();
  LoadSchedule(location, false);
  SelectGroup();
  RunScheduledEvents();
  // The event loop ends the run itself; should it come back, the run still
  // ends the one way every run ends.
  ExitAgent();
}

void EndIfStopRequested() {
  if (!exiting && SignalStopRequested() != 0) ExitAgent();
}

void ExitAgent() {
  // A stop asked for from here on changes nothing: the flush is bounded by
  // its lock wait, and cutting it short would lose the run's blocks.
  exiting = true;
  CloseTempLogs();
  // The server logs are found by bare name in the agent's directory; a run
  // that ends while a scheduled command's directory is current (the stop
  // key, a stop request) flushes there all the same.
  if (!TrimBlanks(agentDirectory).empty()) MakeCurrent(agentDirectory);
  FlushLogs();
  if (eventLoopRow > 0) MoveCursorDirect(eventLoopRow, 1);
  if (!startupDirectory.empty()) MakeCurrent(startupDirectory);
  SystemExit(0);
}

}  // namespace kovra
