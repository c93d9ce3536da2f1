#include "workstation/scheduler_install.h"

#include <vector>

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"
#include "distribution/path_utils.h"
#include "distribution/sync.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/process/system.h"
#include "workstation/autoexec.h"
#include "workstation/ini_file.h"
#include "workstation/installer_item.h"

namespace kovra {

namespace {

constexpr const char* kWindowsProgram = "PLANRUNW.EXE";
constexpr int kLoadValueLimit = 128;

std::string WithBackslash(std::string directory) {
  if (directory.empty() || directory.back() != '\\') directory += '\\';
  return directory;
}

}  // namespace

// A failed synchronisation leaves AUTOEXEC.BAT alone for either flag, so no line is added for a
// program that could not be copied, and none is removed either.
void InstallScheduler(int dosSchedulerFlag) {
  if (!SyncInstallerItem("Task Scheduler", {"PLANRUNR.EXE", "SCREEN.INI"})) return;
  EditAutoexec("C:\\AUTOEXEC.BAT", "C:\\KOVRA\\PLANRUNR.EXE", "", "/RUN", dosSchedulerFlag);
}

std::string NewLoadValue(const std::string& value, const std::string& entry,
                         int windowsSchedulerFlag, bool& changed) {
  // The presence test respects letter case: planrunw.exe in small letters
  // counts as absent (a kept quirk).
  const bool present = !value.empty() && value.find(kWindowsProgram) != std::string::npos;
  changed = false;
  if (!present && windowsSchedulerFlag != 0) {
    changed = true;
    return value + " " + entry;
  }
  if (present && windowsSchedulerFlag == 0) {
    std::size_t at = value.find(entry);
    std::size_t length = entry.size();
    if (at == std::string::npos || entry.empty()) {
      at = value.find(kWindowsProgram);
      length = std::string(kWindowsProgram).size();
    }
    changed = true;
    return TrimBlanks(value.substr(0, at) + value.substr(at + length));
  }
  return value;
}

void ExpectWindowsSearch() {
  const std::vector<std::string> dirs = SplitAtSeparators(SystemGetEnv("PATH"), ";");
  for (std::size_t i = 1; i < dirs.size(); ++i) {
    if (!dirs[i].empty()) HostExpectLaterLookup(dirs[i]);
  }
}

void SetWindowsLoadEntry(int windowsSchedulerFlag) {
  const std::string winCom = FindFileOnPathList(SystemGetEnv("PATH"), "WIN.COM");
  if (winCom.empty()) return;
  const std::string iniPath = WithBackslash(DirectoryOfPath(winCom)) + "WIN.INI";
  const std::string entry = WithBackslash(DirectoryOfPath(ProgramPath())) + kWindowsProgram;
  std::string value;
  ReadIniValue("windows", "load", "", value, kLoadValueLimit, iniPath);
  bool changed = false;
  const std::string newValue = NewLoadValue(TrimBlanks(value), entry, windowsSchedulerFlag, changed);
  if (changed) WriteIniValue("windows", "load", newValue, iniPath);
}

}  // namespace kovra
