#include "core/run_state.h"

#include <string>

#include "core/activity_log.h"
#include "core/console.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/process/signals.h"
#include "platform/process/system.h"
#include "platform/terminal/screen.h"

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
std::string shownProblems[26];  // the reason last shown for each drive

std::string CleanCommandLine(const std::string& raw) {
  std::size_t begin = raw.find_first_not_of(' ');
  std::string line = begin == std::string::npos ? std::string() : raw.substr(begin);
  std::size_t end = line.find_first_of(std::string("\0\r", 2));
  if (end != std::string::npos) line.resize(end);
  return ToUpperAscii(line);
}

}  // namespace

void MakeCurrent(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') ChangeDrive(path[0]);
  ChangeDirectory(path);
}

void ResetMainFlow(const std::string& rawLine) {
  startupDirectory.clear();
  agentDirectory.clear();
  quietMode = false;
  dateFormatCode = 0;
  distributionRow = 0;
  groupNumberText.clear();
  eventLoopRow = 0;
  exiting = false;
  for (std::string& shown : shownProblems) shown.clear();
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

void ShowDriveProblems() {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string problem = HostDriveProblem(letter);
    std::string& shown = shownProblems[letter - 'A'];
    if (problem.empty() || problem == shown) continue;
    shown = problem;
    std::string line = std::string("Cannot Reach Drive ") + letter + ":!  " + problem;
    if (line.size() > 79) line.resize(79);
    ShowText(0, 0, line + "\r");
  }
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
  ShowDriveProblems();
  FlushLogs();
  if (eventLoopRow > 0) MoveCursorDirect(eventLoopRow, 1);
  if (!startupDirectory.empty()) MakeCurrent(startupDirectory);
  SystemExit(0);
}

}  // namespace kovra
