#include "core/activity_log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>

#include "core/console.h"
#include "core/dates.h"
#include "core/group_file.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/files/preview.h"
#include "platform/process/system.h"

namespace kovra {

namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr double kLockWaitSeconds = 10.0;
// The pause between tries of a held lock: the first 2 ms, doubling with
// each failed try up to 100 ms.
constexpr double kBackOffFirstMs = 2.0;
constexpr double kBackOffCapMs = 100.0;
constexpr int kFileNumbers = 3000;  // the digit rule gives 0 to 2999
// A lock is held only for the moment one append takes. A lock file older
// than this by the server's clock was left by a workstation that stopped
// while appending; left in place it would make every later run on every
// workstation wait and give up for ever, so it is broken.
constexpr double kStaleLockSeconds = 120.0;
// The tries of a lock removal that fails, and the pause before each
// further try (doubled each time).
constexpr int kLockRemovalTries = 4;
constexpr int kLockRemovalFirstPauseMs = 20;
// What the run keeps of each kind's block until it is in the server log:
// far more than a run writes (an event per file of every item), and a
// bound on memory for a run that writes more. Beyond it the later lines
// are only in the temporary log.
constexpr std::size_t kKeptBlockBytes = std::size_t{8} << 20;
// A temporary log whose write failed is rewritten at the next event, and
// while that fails again at every second, fourth, ... event up to every
// 256th: a full disk does not cost a rewrite of the whole block per event.
constexpr int kRewriteGapCap = 256;

// Index 0: activity events, index 1: error events.
struct LogKind {
  const char* serverLog;
  const char* lockFile;
  const char* title;
  const char* underline;
};
constexpr std::array<LogKind, 2> kKinds = {{
    {"AGENT.LOG", "AGENT.LCK", "Kovra Log", "--------------------------------"},
    {"AGENTERR.LOG", "AGENTERR.LCK", "Kovra Error Log", "--------------------------------------"},
}};

struct TempLog {
  std::string name;      // full DOS path, empty until the first event
  int handle = -1;       // open for appending until CloseTempLogs
  bool headingDone = false;
  // The block as the run knows it: the station line and the event lines,
  // with their line ends. It, not the temporary log, is what the flush
  // appends (while it holds the whole block).
  std::string kept;
  bool keptWhole = true;   // kept holds every line of the block
  // Every write to the temporary log went well: it holds the whole block.
  bool fileGood = true;
  int sinceFailure = 0;    // events since the last failed write or rewrite
  int rewriteGap = 1;      // events between rewrites while they fail
};
std::array<TempLog, 2> tempLogs;
// No temporary log could be made in this run (no free name, or the
// directory refused it): the events are kept only in memory.
bool tempLogsUnavailable = false;
// An event was recorded in this run: both kinds are flushed.
bool runLogged = false;
// The server's clock: the time the server gave the first temporary log
// when it was made, and the moment (SystemElapsedMs) it was made. The age
// of a lock file is judged against it, never against the workstation's
// own clock, which may be minutes or hours off.
bool serverTimeKnown = false;
std::int64_t serverTimeAtCreation = 0;
double serverTimeElapsedMs = 0;

std::mt19937 generator;
bool seeded = false;

// Workstations that log in together start in the same second, so the time
// alone would give them the same numbers: the process id and the host's
// entropy are mixed in.
std::mt19937& Generator() {
  if (!seeded) {
    LocalDateTime now = SystemNow();
    std::random_device entropy;
    std::seed_seq seed{static_cast<unsigned>(now.hour * 3600 + now.minute * 60 + now.second),
                       static_cast<unsigned>(now.year * 400 + now.month * 32 + now.day),
                       static_cast<unsigned>(SystemProcessId()), entropy()};
    generator.seed(seed);
    seeded = true;
  }
  return generator;
}

double Uniform() { return std::generate_canonical<double, 53>(Generator()); }

// Nearest whole number, ties to the even one.
int RoundEven(double value) { return static_cast<int>(std::nearbyint(value)); }

int DrawNumber() {
  int number = RoundEven(2 * Uniform());
  for (int i = 0; i < 3; ++i) number = number * 10 + RoundEven(9 * Uniform());
  return number;
}

std::string InDirectory(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '\\' ? directory + name : directory + "\\" + name;
}

// The digit rule allows 3,000 names. A directory that holds most of them
// (every run whose flush gives up leaves two) would make random draws miss
// for a long time and one that holds them all for ever: after a few draws
// the numbers are tried in turn from a random one, once each. -1 when every
// number is taken.
int UniqueNumberIn(const std::string& directory, const std::string& extension) {
  auto taken = [&](int number) {
    return FileExists(InDirectory(directory, std::to_string(number) + "." + extension)) != 0;
  };
  constexpr int kDraws = 64;
  for (int attempt = 0; attempt < kDraws; ++attempt) {
    int number = DrawNumber();
    if (!taken(number)) return number;
  }
  int first = DrawNumber();
  for (int step = 0; step < kFileNumbers; ++step) {
    int number = (first + step) % kFileNumbers;
    if (!taken(number)) return number;
  }
  return -1;
}

// The temporary logs live in the agent's directory, where FlushLogs finds
// them, also when an event comes while a phase has another directory
// current; without an agent directory they go to the current one.
std::string TempLogDirectory() {
  if (!TrimBlanks(agentDirectory).empty()) return agentDirectory;
  return CurrentDirectoryPath();
}

// Creates one temporary log exclusively: two workstations that draw the same
// number at the same moment cannot share a file, the second draws again.
// When no name is free, or the directory refuses new files, the run goes on
// without its temporary logs: the search is not made again at every event.
// The shared names of the server directory, which other workstations
// change while this run goes on: the listing cache must not answer about
// them (whether a drawn temporary-log name is free, whether this run's own
// is still there, the lock files, the shared logs).
void NameSharedLogFiles() {
  AlwaysAskHost("????.LOG");
  for (const LogKind& kind : kKinds) {
    AlwaysAskHost(kind.serverLog);
    AlwaysAskHost(kind.lockFile);
  }
}

// The server's time now, from its time at the first temporary log and the
// time elapsed since on the machine's steady clock.
double ServerNow() { return static_cast<double>(serverTimeAtCreation) + (SystemElapsedMs() - serverTimeElapsedMs) / 1000.0; }

void NoteServerTime(int handle) {
  if (serverTimeKnown || handle < 0) return;
  std::int64_t mtime = 0;
  double elapsed = SystemElapsedMs();
  if (HostHandleTime(handle, mtime) != kDosOk || mtime <= 0) return;
  serverTimeKnown = true;
  serverTimeAtCreation = mtime;
  serverTimeElapsedMs = elapsed;
}

void CreateTempLog(TempLog& log) {
  if (tempLogsUnavailable) return;
  NameSharedLogFiles();
  std::string directory = TempLogDirectory();
  for (int attempt = 0; attempt < 50; ++attempt) {
    int number = UniqueNumberIn(directory, "LOG");
    if (number < 0) break;
    std::string name = InDirectory(directory, std::to_string(number) + ".LOG");
    CreateNewFile(name);
    if (!FileErrorFlag()) {
      log.name = name;
      OpenFile(name, log.handle);
      if (FileErrorFlag()) log.handle = -1;
      NoteServerTime(log.handle);
      return;
    }
    if (LastFileError() != kErrFileAlreadyExists) break;
  }
  tempLogsUnavailable = true;
}

// Writes the whole kept block into the temporary log from its start.
bool RewriteTemp(TempLog& log) {
  if (log.name.empty() || !log.keptWhole) return false;
  int handle = log.handle;
  if (handle < 0) {
    OpenFile(log.name, handle);
    if (FileErrorFlag()) return false;
  }
  bool ok = HostRewriteWhole(handle, log.kept) == kDosOk;
  if (log.handle < 0) {
    CloseFile(handle);
    ok = ok && !FileErrorFlag();
  }
  log.fileGood = ok;
  return ok;
}

void WriteTemp(TempLog& log, const std::string& text) {
  if (log.name.empty()) return;
  if (!log.fileGood) {
    // A failed write left the file short of the block (or holding part of
    // a line): it is rewritten whole, station line first, as soon as it
    // can be.
    if (!log.keptWhole || ++log.sinceFailure < log.rewriteGap) return;
    log.sinceFailure = 0;
    if (!RewriteTemp(log)) log.rewriteGap = std::min(log.rewriteGap * 2, kRewriteGapCap);
    return;
  }
  // Every line goes to the disk at once: a run that is stopped keeps what it
  // logged so far in its temporary log.
  // A log whose handle could not be opened, or an event after the logs
  // were closed, is appended by name.
  if (log.handle >= 0) WriteBlock(log.handle, text);
  else AppendToFile(log.name, text);
  if (FileErrorFlag()) {
    log.fileGood = false;
    log.sinceFailure = 0;
    log.rewriteGap = 1;
  }
}

std::string TwoDigits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value % 100);
  return text;
}

const ProgramRecord* CurrentRecord() {
  if (currentProgram < 0 || currentProgram >= static_cast<int>(ProgramTable.size())) return nullptr;
  return &ProgramTable[static_cast<std::size_t>(currentProgram)];
}

// Takes the lock file of a kind within the 10 seconds. The exclusive create
// is both the test and the take: whoever creates it owns it. Between tries
// the agent sleeps instead of spinning (LockBackOffMs), and while the lock
// file is there it only looks at it: on a network file system a look is
// answered by the client's own cache of the file (which the server tells
// of the removal), a create always travels to the server and waits in its
// queue before the holder's own append. The create is tried again only
// when the look finds the lock gone.
// The look also gives the lock file's time: one left by a workstation that
// stopped while appending is broken. Its age is told by the server's clock
// (the time the server gave the lock against its time now, ServerNow),
// which is the same for every workstation; without it no lock is taken
// for stale.
enum class Look { Gone, Held, Stale };

Look LookAtLock(const char* lockFile, HostLockStamp& stamp) {
  if (HostLookAtLock(lockFile, stamp) != kDosOk) return Look::Gone;
  if (!serverTimeKnown) return Look::Held;
  return static_cast<double>(stamp.mtime) < ServerNow() - kStaleLockSeconds ? Look::Stale : Look::Held;
}

enum class Lock { Taken, Held, Refused };

std::array<LockMeasure, 2> lockMeasures;

// Only a lock file that exists means another workstation is appending; any
// other failure to create it (a server directory this user may not write,
// a write-protected or full disk) will not pass by waiting, so the flush of
// that kind gives up at once.
// A refusal is believed only when it comes three times in a row: over SFTP
// the create of a lock that exists is refused like a denied one, and when
// the holder removed it before the layer could look, the answer reads as
// denied although the next try would take it.
Lock TakeLock(const char* lockFile, LockMeasure& measure) {
  constexpr int kRefusalsBelieved = 3;
  double start = SystemTimeOfDay();
  double startMs = SystemElapsedMs();
  // The difference of the times of day: a midnight passed makes it large
  // and ends the wait at once.
  auto waitedOut = [&] { return std::fabs(SystemTimeOfDay() - start) >= kLockWaitSeconds; };
  int refusals = 0;
  int failures = 0;
  for (;;) {
    ++measure.tries;
    CreateLockFile(lockFile);
    measure.waitMs = SystemElapsedMs() - startMs;
    if (!FileErrorFlag()) return Lock::Taken;
    if (LastFileError() != kErrFileAlreadyExists) {
      if (++refusals >= kRefusalsBelieved) return Lock::Refused;
      continue;
    }
    refusals = 0;
    for (;;) {
      if (waitedOut()) return Lock::Held;
      SystemSleepMs(LockBackOffMs(failures++, Uniform()));
      ++measure.looks;
      HostLockStamp stamp;
      Look look = LookAtLock(lockFile, stamp);
      if (look == Look::Held) continue;
      // The break removes the lock only while it is still the stale one
      // looked at; whatever it finds, the create that follows decides.
      if (look == Look::Stale) HostBreakStaleLock(lockFile, stamp);
      break;
    }
  }
}

}  // namespace

std::string StationLine(const std::string& name, const std::string& title,
                        int month, int day, int year, int hour, int minute, int second) {
  std::string line = "Station: " + name + "  ";
  if (!title.empty()) line += title + "  ";
  char year4[8];
  std::snprintf(year4, sizeof year4, "%04d", year % 10000);
  line += TwoDigits(month) + "-" + TwoDigits(day) + "-" + year4 + " " + TwoDigits(hour) + ":" +
          TwoDigits(minute) + ":" + TwoDigits(second);
  return line;
}

namespace {

// Appends the event line of subject and message to text: two blanks, the
// last 30 characters of the subject in a column of 32, the message.
void AppendEventLine(std::string& text, const std::string& subject, const std::string& message) {
  const std::size_t start = text.size();
  text += "  ";
  if (subject.size() > 30) text.append(subject, subject.size() - 30, 30);
  else text += subject;
  text.resize(start + 34, ' ');
  text += message;
}

// Appends a whole text (its lines ended) to the temporary log of its kind,
// making both logs first if they are not there yet.
// The text is also kept with the block in memory, so that a failed write
// of the temporary log loses nothing.
void AppendTempText(const std::string& text, int errorFlag) {
  runLogged = true;
  if (tempLogs[0].name.empty()) CreateTempLog(tempLogs[0]);
  if (tempLogs[1].name.empty()) CreateTempLog(tempLogs[1]);
  TempLog& log = tempLogs[errorFlag ? 1 : 0];
  if (log.keptWhole && log.kept.size() + text.size() <= kKeptBlockBytes) log.kept += text;
  else log.keptWhole = false;
  WriteTemp(log, text);
}

}  // namespace

std::string EventLine(const std::string& subject, const std::string& message) {
  std::string line;
  AppendEventLine(line, subject, message);
  return line;
}

std::string NewLogHeading(bool errorLog) {
  const LogKind& kind = kKinds[errorLog ? 1 : 0];
  return std::string(kind.title) + kLineEnd + kind.underline + kLineEnd + kLineEnd;
}

std::string TempLogName(int errorFlag) { return tempLogs[errorFlag ? 1 : 0].name; }

std::string RecordEvent(const std::string& subject, const std::string& message, int errorFlag) {
  bool error = errorFlag != 0;
  std::string recorded = error ? message + "!" : message;
  // A preview tells why it would change a file, logged or not.
  PreviewNoteEvent(subject, message, error);
  const ProgramRecord* record = CurrentRecord();
  if (!error && (record == nullptr || record->logActivity == 0)) return recorded;

  TempLog& log = tempLogs[error ? 1 : 0];
  // The heading (the first time) and the line go in one write, built in
  // one string: an event is logged for every file copied.
  std::string text;
  if (!log.headingDone) {
    std::string title = error ? CurrentProgramTitle() : std::string();
    LocalDateTime now = SystemNow();
    text = StationLine(WorkstationName(), title, now.month, now.day, now.year, now.hour,
                       now.minute, now.second) + kLineEnd;
  }
  text.reserve(text.size() + 34 + recorded.size() + 2);
  AppendEventLine(text, subject, recorded);
  text += kLineEnd;
  AppendTempText(text, errorFlag);
  log.headingDone = true;
  return recorded;
}

void AppendTempLog(const std::string& line, int errorFlag) { AppendTempText(line + kLineEnd, errorFlag); }

int UniqueFileNumber(const std::string& extension) { return UniqueNumberIn("", extension); }

// A sync or close that fails (where a network file system reports a failed
// write) marks the temporary log as not holding its block, and so does a
// length on the server that is not what was written: sshfs has been seen
// to accept a write on a full disk, report nothing at the fsync and the
// close, and keep the file empty.
void CloseTempLogs() {
  for (TempLog& log : tempLogs) {
    if (log.handle < 0) continue;
    if (log.fileGood && HostSyncHandle(log.handle) != kDosOk) log.fileGood = false;
    CloseFile(log.handle);
    if (FileErrorFlag()) log.fileGood = false;
    log.handle = -1;
    std::int64_t length = 0;
    if (log.fileGood && log.keptWhole && HostServerLength(log.name, length) == kDosOk && length >= 0 &&
        static_cast<std::size_t>(length) != log.kept.size())
      log.fileGood = false;
  }
}

int LockBackOffMs(int failures, double uniform) {
  double ceiling = kBackOffFirstMs;
  for (int i = 0; i < failures && ceiling < kBackOffCapMs; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, kBackOffCapMs);
  return std::max(1, static_cast<int>(ceiling * (0.5 + 0.5 * uniform)));
}

const std::array<LockMeasure, 2>& LastLockMeasures() { return lockMeasures; }

namespace {

// After an append that did not happen: the block must be in the temporary
// log, whole and station line first. A temporary log whose write failed
// is rewritten; a run that had none (no name could be made) makes one now.
// False when the block is nowhere but in memory.
bool KeepInTempLog(TempLog& log) {
  if (!log.name.empty() && log.fileGood) return true;
  if (log.name.empty()) {
    tempLogsUnavailable = false;
    CreateTempLog(log);
    if (log.name.empty()) return false;
    if (log.handle >= 0) {
      CloseFile(log.handle);
      log.handle = -1;
    }
  }
  return RewriteTemp(log);
}

// Shown on the screen, also in quiet mode: the block of this kind did not
// reach its server log.
void ShowAppendFailure(const LogKind& kind, const TempLog& log, bool kept) {
  std::string where = log.name.substr(log.name.rfind('\\') + 1);
  PrintLine(std::string("Cannot Append To ") + kind.serverLog + "!  " +
            (kept ? "Events Kept In " + where + "." : std::string("Events Lost.")));
}

// Removes the lock this run holds. A removal that fails is tried again a
// few times after growing pauses (a network file system that failed one
// request may well answer the next); one that still fails is shown: every
// other workstation would wait for the lock until it is stale.
void ReleaseLock(const LogKind& kind) {
  int pause = kLockRemovalFirstPauseMs;
  for (int attempt = 1;; ++attempt) {
    RemoveLockFile(kind.lockFile);
    if (!FileErrorFlag() || LastFileError() == kErrFileNotFound) return;
    if (attempt == kLockRemovalTries) break;
    SystemSleepMs(pause);
    pause *= 2;
  }
  PrintLine(std::string("Cannot Remove Lock File ") + kind.lockFile + "!");
}

}  // namespace

void FlushLogs() {
  CloseTempLogs();
  NameSharedLogFiles();
  lockMeasures = {};
  if (!runLogged) return;
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    const LogKind& kind = kKinds[k];
    TempLog& log = tempLogs[k];
    // A temporary log that is gone was taken by someone else (delivered
    // by kovra-config flush, or deleted by hand): it is skipped; the lock
    // is still taken and released.
    bool present = log.name.empty() || FileExists(log.name) != 0;
    // The block comes from what the run kept, not from whatever the
    // temporary log holds; only a block too large to keep whole is read
    // back from a temporary log that every write reached.
    std::string content = log.kept;
    if (present && !log.keptWhole && log.fileGood) {
      std::string read;
      ReadWholeFile(log.name, read);
      if (!FileErrorFlag() && read.size() > content.size() && read.compare(0, content.size(), content) == 0)
        content = std::move(read);
    }
    // Everything that can be done before the lock is: the server log is
    // looked at once (its attributes, which the append's read-only test
    // needs), so that under the lock only the create, the append and the
    // removal reach the host.
    GetAttributes(kind.serverLog);
    LockMeasure& measure = lockMeasures[k];
    Lock lock = TakeLock(kind.lockFile, measure);
    // A lock held too long: giving up leaves both temporary logs where they
    // are, each holding its block. A lock that cannot be made: this kind's
    // step fails, the next kind is tried.
    if (lock == Lock::Held) {
      for (std::size_t rest = k; rest < kKinds.size(); ++rest) KeepInTempLog(tempLogs[rest]);
      return;
    }
    bool appended = false;
    if (lock == Lock::Taken) {
      double heldFrom = SystemElapsedMs();
      measure.takenAtMs = heldFrom;
      // Whether the server log is new is decided by its creation, under the
      // lock: the heading goes only into a log this append creates, in the
      // same write as the block (a kind without events still creates its
      // log with the heading alone). The append lands whole or not at all.
      appended = !present || HostAppendLogBlock(kind.serverLog, content, NewLogHeading(k == 1)) == kDosOk;
      ReleaseLock(kind);
      measure.taken = true;
      measure.holdMs = SystemElapsedMs() - heldFrom;
    }
    // The temporary log goes only when the whole block has landed.
    if (appended) {
      if (present && !log.name.empty()) DeleteFile(log.name);
      continue;
    }
    bool kept = KeepInTempLog(log);
    if (!content.empty()) ShowAppendFailure(kind, log, kept);
  }
}

void ResetActivityLog() {
  CloseTempLogs();
  lockMeasures = {};
  tempLogs = {};
  tempLogsUnavailable = false;
  runLogged = false;
  serverTimeKnown = false;
  seeded = false;
  HostSetLockRemovalFaults(0);
}

}  // namespace kovra
