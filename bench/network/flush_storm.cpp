// One workstation's log phase through the agent's own library, for the
// network benchmark: the events of a run go to the temporary logs, then the
// flush appends them to AGENT.LOG and AGENTERR.LOG under the lock files, as
// the agent's exit does. Prints what the flush measured of each lock.
//
// Usage: flush_storm SERVER_ROOT STATION EVENTS
//   SERVER_ROOT  the host directory that is F: (a mount of the server
//                directory); the agent's directory is F:\KOVRA
// The benchmark starts every process behind one gate, so that they flush
// at the same moment. Output, one line per log:
//   lock KIND TAKEN TRIES WAIT_MS HOLD_MS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "platform/files/host_fs.h"

using namespace kovra;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: flush_storm SERVER_ROOT STATION EVENTS\n");
    return 2;
  }
  HostSetDrive('F', argv[1]);
  HostChangeDrive('F');
  if (HostChangeDirectory("F:\\KOVRA") != kDosOk) {
    std::fprintf(stderr, "flush_storm: no F:\\KOVRA under %s\n", argv[1]);
    return 1;
  }
  ResetMainFlow(std::string("/S=") + argv[2]);
  agentDirectory = "F:\\KOVRA";
  ProgramTable[1].title = PadField("Word", 60);
  ProgramTable[1].logActivity = -1;
  currentProgram = 1;
  int events = std::atoi(argv[3]);
  RecordEvent("Word", "Installing", 0);
  for (int i = 0; i < events; ++i)
    RecordEvent("C:\\WORD\\F" + std::to_string(i) + ".TXT", "Adding File", 0);
  RecordEvent("F:\\GONE\\", "Source Directory Not Found", -1);
  CloseTempLogs();
  FlushLogs();
  const char* kinds[] = {"activity", "error"};
  for (int k = 0; k < 2; ++k) {
    const LockMeasure& m = LastLockMeasures()[static_cast<std::size_t>(k)];
    std::printf("lock %s %d %d %.3f %.3f %d %.3f\n", kinds[k], m.taken ? 1 : 0, m.tries, m.waitMs,
                m.holdMs, m.looks, m.takenAtMs);
  }
  return 0;
}
