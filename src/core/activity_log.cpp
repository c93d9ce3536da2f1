#include "core/activity_log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>

#include "core/group_file.h"
#include "core/main_flow.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "platform/preview.h"
#include "platform/system.h"
#include "scheduling/dates.h"
#include "workstation/file_services.h"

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
// than this was left by a workstation that stopped while appending; left in
// place it would make every later run on every workstation wait and give up
// for ever, so it is broken.
constexpr double kStaleLockSeconds = 120.0;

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
};
std::array<TempLog, 2> tempLogs;
// No temporary log could be made in this run (no free name, or the
// directory refused it): events are not written anywhere.
bool tempLogsUnavailable = false;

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
      return;
    }
    if (LastFileError() != 58) break;
  }
  tempLogsUnavailable = true;
}

void WriteTemp(TempLog& log, const std::string& text) {
  if (log.name.empty()) return;
  // Every line goes to the disk at once: a run that is stopped keeps what it
  // logged so far in its temporary log.
  // A log whose handle could not be opened, or an event after the logs
  // were closed, is appended by name. A failing write is passed over.
  if (log.handle >= 0) WriteBlock(log.handle, text);
  else AppendToFile(log.name, text);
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
// stopped while appending is broken.
enum class Look { Gone, Held, Stale };

Look LookAtLock(const char* lockFile) {
  FileInfo info;
  LookAtLockFile(lockFile, info);
  if (FileErrorFlag() || info.year == 0) return Look::Gone;
  LocalDateTime taken{info.year, info.month, info.day, info.hour, info.minute, info.second};
  double age = (SerialFromLocal(SystemNow()) - SerialFromLocal(taken)) * 86400.0;
  return age > kStaleLockSeconds ? Look::Stale : Look::Held;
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
    if (LastFileError() != 58) {
      if (++refusals >= kRefusalsBelieved) return Lock::Refused;
      continue;
    }
    refusals = 0;
    for (;;) {
      if (waitedOut()) return Lock::Held;
      SystemSleepMs(LockBackOffMs(failures++, Uniform()));
      ++measure.looks;
      Look look = LookAtLock(lockFile);
      if (look == Look::Held) continue;
      if (look == Look::Stale) DeleteFile(lockFile);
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
void AppendTempText(const std::string& text, int errorFlag) {
  if (tempLogs[0].name.empty()) CreateTempLog(tempLogs[0]);
  if (tempLogs[1].name.empty()) CreateTempLog(tempLogs[1]);
  WriteTemp(tempLogs[errorFlag ? 1 : 0], text);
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

void CloseTempLogs() {
  for (TempLog& log : tempLogs) {
    if (log.handle >= 0) CloseFile(log.handle);
    log.handle = -1;
  }
}

int LockBackOffMs(int failures, double uniform) {
  double ceiling = kBackOffFirstMs;
  for (int i = 0; i < failures && ceiling < kBackOffCapMs; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, kBackOffCapMs);
  return std::max(1, static_cast<int>(ceiling * (0.5 + 0.5 * uniform)));
}

const std::array<LockMeasure, 2>& LastLockMeasures() { return lockMeasures; }

void FlushLogs() {
  CloseTempLogs();
  NameSharedLogFiles();
  lockMeasures = {};
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    const LogKind& kind = kKinds[k];
    const TempLog& log = tempLogs[k];
    if (log.name.empty()) continue;
    // The temporary log is this workstation's own: it is read before the
    // lock is taken, so that the lock is held only for the append.
    std::string content;
    bool present = FileExists(log.name) != 0;
    if (present) {
      ReadWholeFile(log.name, content);
      present = !FileErrorFlag();
    }
    // Everything that can be done before the lock is: the temporary log is
    // read, and the server log looked at once (its attributes, which the
    // append's read-only test needs), so that under the lock only the
    // create, the append and the removal reach the host.
    GetAttributes(kind.serverLog);
    LockMeasure& measure = lockMeasures[k];
    Lock lock = TakeLock(kind.lockFile, measure);
    // A lock held too long: giving up leaves both temporary logs where they
    // are. A lock that cannot be made: this kind's step fails, the next
    // kind is tried.
    if (lock == Lock::Held) return;
    if (lock == Lock::Refused) continue;
    double heldFrom = SystemElapsedMs();
    measure.takenAtMs = heldFrom;
    bool appended = false;
    if (present) {
      // Whether the server log is new is decided by its creation, under the
      // lock: the heading goes only into a log this append creates, in the
      // same write as the block (a kind without events still creates its
      // log with the heading alone).
      AppendToFile(kind.serverLog, content, NewLogHeading(k == 1));
      appended = !FileErrorFlag();
    }
    RemoveLockFile(kind.lockFile);
    measure.taken = true;
    measure.holdMs = SystemElapsedMs() - heldFrom;
    // The temporary log goes only when its whole content has landed.
    if (appended) DeleteFile(log.name);
  }
}

void ResetActivityLog() {
  CloseTempLogs();
  lockMeasures = {};
  tempLogs = {};
  tempLogsUnavailable = false;
  seeded = false;
}

}  // namespace kovra
