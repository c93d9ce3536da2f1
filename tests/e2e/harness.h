// End-to-end harness: runs the real agent binary against a server directory
// and a workstation drive laid out in a fresh temporary folder.
//
// Layout of one Sandbox (root is a new folder under $TMPDIR or /tmp):
//   root/server          drive F:  (the file server)
//   root/server/KOVRA    the agent's directory F:\KOVRA, holding
//                        WSTENDER.EXE, a symbolic link to the built agent
//   root/c               drive C:  (the workstation)
//   root/run-N.*         standard input, output and screen dump of run N
//
// Every run starts from a small, fixed environment: PATH=/usr/bin:/bin,
// TZ and HOME as the test process has them, no LANG or LC_* (the C locale:
// month-day-year dates), ASAN_OPTIONS with leak detection off, and
// KOVRA_DRIVE_C / KOVRA_DRIVE_F plus any extra drives. Under faketime
// NO_FAKE_STAT=1 keeps file times real. COMSPEC is unset
// unless RunOptions::comspec names one (kShell is /bin/sh); STATION and the
// other variables are only there when a test sets them in RunOptions::env.
// Standard input is a file holding RunOptions::input (empty by default, so
// the keyboard is closed and no wait for a key can hang); standard output
// and standard error go together into one file, so the agent writes plain
// text, unless RunOptions::terminal makes them a pseudo-terminal. A run
// that outlives its timeout is killed and fails the test.
//
// Set KOVRA_KEEP_E2E=1 to keep the temporary folders for inspection.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/group_file.h"
#include "core/program_titles.h"
#include "distribution/file_list.h"
#include "scheduling/schedule_file.h"

namespace kovra::e2e {

inline constexpr const char* kShell = "/bin/sh";
inline constexpr const char* kGroupFileType = "Velmorand LAN Manager 1.0";
inline constexpr const char* kScheduleFileType = "Velmorand Scheduler v1.0";

struct RunOptions {
  std::vector<std::string> args;               // the command line, one word each
  std::string input;                           // standard input bytes
  std::string comspec;                         // empty: COMSPEC unset
  std::map<std::string, std::string> env;      // extra variables (override defaults)
  std::string workingDir = "C:\\WORK";         // DOS path, created before the run
  std::string fakeTime;                        // "YYYY-MM-DD hh:mm:ss": run under faketime
  // With fakeTime: the clock stands at fakeTime for the whole run instead
  // of running on from it (texts with a time stamp come out exactly). A
  // wait measured on the clock then never ends, so only for runs that do
  // not wait for a held lock or a timed pause.
  bool freezeClock = false;
  // Extra or replaced drives: letter -> host dir. A replaced F: (another
  // mount of the server directory) also starts the agent through its
  // KOVRA\WSTENDER.EXE, so that the agent's directory is on that F:.
  std::map<char, std::string> drives;
  // Standard output and error are a pseudo-terminal of 80 x 25, so the
  // agent draws its screen there; output then holds every byte it sent
  // (the terminal transcript). Standard input stays the file.
  bool terminal = false;
  // Standard input is a pipe that never ends and never brings a key (in
  // place of the input bytes): every wait for a key waits.
  bool keyboardStaysOpen = false;
  std::vector<int> ignoredSignals;             // ignored by the caller (trap '' INT)
  // Words in front of the agent's path: a program that starts the login
  // command it is given (kovra-config preview --).
  std::vector<std::string> wrapper;
  // The agent's host path when it is not the link in the agent's directory
  // (a copy outside every drive, started with KOVRA_AGENT_DIR).
  std::string program;
  int timeoutSeconds = 60;
};

struct RunResult {
  int exitStatus = -1;       // the exit status; -1 when killed or not started
  bool timedOut = false;
  std::string output;        // standard output and standard error
  std::string screen;        // the screen dump as written (25 lines)
  std::vector<std::string> screenLines;  // always 25 entries, row 1 first

  // Row r (1-25) of the final screen, trailing blanks removed.
  std::string Row(int r) const;
};

// A run that was started and not yet waited for (for runs side by side).
struct StartedRun {
  int pid = -1;
  int number = 0;
  std::string outputPath, screenPath;
  int timeoutSeconds = 60;
  double startedAt = 0;
  int terminalFd = -1;     // the pseudo-terminal's master side, if any
  std::string transcript;  // what came through it so far
};

struct Sandbox {
  std::string root, server, agentDir, driveC;

  Sandbox();   // lays the folders out and links the agent
  ~Sandbox();  // removes the folder (unless KOVRA_KEEP_E2E is set)
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The agent's directory with the link to the built agent, made again
  // after a file system was mounted on the server directory.
  void LinkAgent() const;

  // A further workstation drive root/<name>, created; returns its host path.
  std::string AddDrive(const std::string& name);

  // The host path of a DOS path on C:, F: (or a drive given in drives).
  // Existing components are found without regard to case; missing ones are
  // appended in capitals. A path without a drive letter is on F:\KOVRA.
  std::string HostPath(const std::string& dosPath,
                       const std::map<char, std::string>& drives = {}) const;

  // Files by DOS path (parent directories created when writing).
  void WriteFile(const std::string& dosPath, const std::string& bytes) const;
  std::string ReadFile(const std::string& dosPath) const;  // empty when missing
  bool Exists(const std::string& dosPath) const;
  void MakeDir(const std::string& dosPath) const;
  void Remove(const std::string& dosPath) const;
  // Host names of the entries of a directory, sorted.
  std::vector<std::string> List(const std::string& dosPath) const;

  // Stand-ins for the programs the agent installs or names from its server
  // directory (PLANRUNR.EXE, SCREEN.INI, PLANRUNW.EXE, GUARDTSR.EXE), small
  // text files. Without them every run that installs the task scheduler
  // logs copy errors; tests of other matters call this first.
  void WriteAgentPrograms() const;

  // Configuration files in F:\KOVRA, written through the record codecs.
  // The header record holds headerText (plain); records follow in order.
  void WriteGroupFile(const std::vector<GroupRecord>& groups,
                      const std::string& headerText = kGroupFileType) const;
  void WriteProgramTitles(const std::vector<ProgramRecord>& programs,
                          const std::string& headerText = kGroupFileType) const;
  // <item>.ACF; the header entry holds the first 13 characters of title.
  void WriteFileList(int item, const std::string& title,
                     const std::vector<FileListEntry>& entries) const;
  // A schedule file; a header whose fileType is all zero bytes gets
  // "Velmorand Scheduler v1.0".
  void WriteSchedule(const std::string& dosPath, ScheduleHeader header,
                     const std::vector<ScheduleRecord>& events) const;

  // Runs F:\KOVRA\WSTENDER.EXE and waits for it.
  RunResult Run(const RunOptions& options);
  RunResult Run(const std::vector<std::string>& args);
  // Starts a run and returns at once; Finish waits for it.
  StartedRun Start(const RunOptions& options);
  RunResult Finish(StartedRun& run);

 private:
  int runCount_ = 0;
};

// Mounts made by one test, undone in reverse order when it ends (declared
// after its Sandbox, so that they go before the sandbox's folder does).
// Mounting needs root with CAP_SYS_ADMIN; a refusal is a false answer with
// the reason, for the test to skip with.
class Mounts {
 public:
  Mounts() = default;
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  ~Mounts();
  // A tmpfs of the given size on an existing directory.
  bool Tmpfs(const std::string& point, std::size_t bytes, std::string& why);
  // A ramfs on an existing directory: a file system without extended
  // attributes.
  bool Ramfs(const std::string& point, std::string& why);
  // The directory bound onto itself and made read-only.
  bool ReadOnly(const std::string& point, std::string& why);

 private:
  std::vector<std::string> points_;
};

// Record builders: texts padded with blanks to their field widths.
GroupRecord MakeGroup(const std::string& name, const std::string& key, int number,
                      const std::vector<int>& items = {});
ProgramRecord MakeProgram(int number, const std::string& title,
                          const std::string& sourceDir, const std::string& destDir,
                          int enabled = -1, int logActivity = -1);
FileListEntry MakeListEntry(const std::string& name, int action, int attribute = 0);
// A schedule event (kind 0 a message, 1 a command) at a fixed time (time
// mode 1), enabled (flags 4), its ErrorLevel commands blank.
ScheduleRecord MakeEvent(const std::string& title, int kind, int recurrence, double nextRun,
                         const std::string& text);
// An enabled event (kind 1 command, 2 message) whose occurrence at nextRun
// (a serial date; the default lies long past) is due at every run: missed,
// run if missed. Daily by default; recurrence 1 is once.
ScheduleRecord MakeDueEvent(const std::string& title, int kind, const std::string& text,
                            int recurrence = 4, double nextRun = 35000);

// The events of a schedule file as it stands (header left out; a part
// record at the end is not read). Empty when the file is missing.
std::vector<ScheduleRecord> ReadScheduleEvents(const Sandbox& box,
                                               const std::string& dosPath = "C:\\SCHED.CNF");

// Host files directly.
void WriteHostFile(const std::string& hostPath, const std::string& bytes);
std::string ReadHostFile(const std::string& hostPath);  // empty when missing
bool HostExists(const std::string& hostPath);

// DOS attributes of a host file as the agent sees them: directory from the
// file type, read-only from the missing owner write permission, hidden,
// system and archive from user.DOSATTRIB; where the file system keeps no
// extended attributes, archive is the owner's execute bit.
// -1 when the file does not exist.
int HostDosAttributes(const std::string& hostPath);
// Sets them the same way (user.DOSATTRIB and the write permissions).
void SetHostDosAttributes(const std::string& hostPath, int attributes);

// The heading of a server log the agent creates: title, underline, an
// empty line, each with CR LF.
std::string LogHeading(bool errorLog);
// Splits a server log into its blocks by station name, each block the
// event lines under its station line; fails the test on anything else (no
// heading or a second one, a second block of a station, a line without CR
// LF, an event line before any station line).
std::map<std::string, std::vector<std::string>> LogBlocks(const std::string& log, bool errorLog);
// The temporary logs (names like 174.LOG) in a host directory, sorted.
std::vector<std::string> TempLogNames(const std::string& hostDir);

// kovra-config run with args and nothing else of the test's drives in its
// environment (KOVRA_DRIVE_C and _F removed, env added); its standard
// output and error go through files in scratchDir. status is the exit
// status, -1 when it could not be started.
struct ToolResult {
  int status = -1;
  std::string out, err;
};
ToolResult RunKovraConfig(const std::string& scratchDir, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

// demo/server copied to serverRoot (drive F:), its JSON sources built into
// record files with kovra-config (scratch files in scratchDir), "@NOW@" in
// them replaced by now. Empty, or what went wrong.
std::string LayOutDemoServer(const std::string& scratchDir, const std::string& serverRoot, const std::string& now);

// CR LF joined lines, each followed by CR LF (for expected log texts).
std::string CrLfLines(const std::vector<std::string>& lines);

// An event line of an activity log as the agent writes it: two blanks, the
// subject (its last 30 characters when longer) in a column of 32, then the
// message; Event leaves the line end off, EventCrLf adds it (for runs of
// lines as the log holds them).
std::string Event(const std::string& subject, const std::string& message);
std::string EventCrLf(const std::string& subject, const std::string& message);

// Seconds on the monotonic clock (deadlines and durations in tests).
double MonotonicSeconds();

// The help text as the screen holds it, from its first (empty) line.
extern const std::vector<std::string> kHelpRows;

}  // namespace kovra::e2e
