#include "agent/main_flow.h"

#include <string>
#include <vector>

#include "core/console.h"
#include "core/group_file.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "distribution/path_utils.h"
#include "distribution/sync.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/process/signals.h"
#include "platform/process/system.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "scheduling/deployment.h"
#include "scheduling/event_loop.h"
#include "scheduling/schedule_file.h"
#include "workstation/scheduler_install.h"
#include "workstation/virus_monitor.h"

namespace kovra {

namespace {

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
  std::vector<int> items;
  for (int p = 1; p <= 100 && group.items[p] >= 1; ++p) items.push_back(group.items[p]);
  ExpectSoftwareItems(items);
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
  ShowDriveProblems();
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
  // The group's virus-monitor settings and schedule are read next: named
  // ahead, a drive far away fetches them together.
  HostExpectReading(groupNumberText + ".GRD");
  HostExpectReading(groupNumberText + ".SCH");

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

}  // namespace kovra
