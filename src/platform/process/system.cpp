#include "platform/process/system.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/files/dos_names.h"
#include "platform/files/host_fs.h"
#include "platform/files/preview.h"
#include "platform/process/program_image.h"
#include "platform/process/signals.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"

namespace kovra {

namespace {

std::vector<std::string> gArguments;   // argv[1..]
std::string gProgramHostPath;          // decided at start-up
LocalDateTime (*gClock)() = nullptr;
void (*gSleep)(int) = nullptr;
SwapRunResult (*gRunner)(const std::string&) = nullptr;

LocalDateTime HostNow() { return HostLocalTime(static_cast<std::int64_t>(std::time(nullptr))); }

// argv[0] made absolute against the working directory, links kept (so a
// link in the server directory names the agent's directory there).
std::string ProgramHostPath(const char* argv0) {
  if (argv0 && std::strchr(argv0, '/')) {
    if (argv0[0] == '/') return argv0;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) return std::string(cwd) + "/" + argv0;
  }
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  return std::string(exe, static_cast<std::size_t>(n));
}

struct tm TmOf(const LocalDateTime& when) {
  struct tm tm = HostTmOf(when);
  // Fills the weekday and the day of the year that some locales show.
  struct tm copy = tm;
  if (HostMakeTime(copy) != -1) {
    tm.tm_wday = copy.tm_wday;
    tm.tm_yday = copy.tm_yday;
    tm.tm_isdst = copy.tm_isdst;
  }
  return tm;
}

std::string Format(const char* format, const LocalDateTime& when) {
  struct tm tm = TmOf(when);
  char buffer[128];
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

// A text quoted for the POSIX shell.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'') out += "'\\''";
    else out += ch;
  }
  return out + "'";
}

bool Executable(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

// COMSPEC as a host path: a DOS path (drive letter or backslash) names the
// host file behind it.
std::string InterpreterPath() {
  const char* value = std::getenv("COMSPEC");
  if (!value || !*value) return {};
  std::string comspec = value;
  bool dos = comspec.find('\\') != std::string::npos ||
             (comspec.size() >= 2 && comspec[1] == ':');
  if (!dos) return comspec;
  std::string host;
  if (HostHostPath(comspec, host) != kDosOk) return {};
  return host;
}

// The first word of the command line, when it is a DOS path naming an
// existing file, becomes that file's host path.
std::string MapFirstWord(const std::string& line) {
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return line;
  std::size_t end = line.find(' ', start);
  if (end == std::string::npos) end = line.size();
  std::string word = line.substr(start, end - start);
  std::string host;
  if (word.size() > 78 || HasWildcards(word) || HostHostPath(word, host) != kDosOk) return line;
  struct stat st;
  if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return line;
  return line.substr(0, start) + ShellQuote(host) + line.substr(end);
}

int DosCodeOf(int error) {
  int condition = DosConditionFromErrno(error);
  return condition < 256 ? condition : 31;  // a device error: general failure
}

SwapRunResult HostRun(const std::string& commandLine) {
  SwapRunResult result;
  std::string interpreter = InterpreterPath();
  if (!Executable(interpreter)) {
    result.errorCode = 16;
    return result;
  }
  // A preview runs nothing: the command is noted and taken as done.
  if (PreviewActive()) return PreviewCommand(commandLine);
  std::string line = MapFirstWord(commandLine);
  std::string cwd;
  HostHostPath(HostCurrentDirectory(), cwd);

  ScreenSuspend();
  KeyboardSuspend();
  std::fflush(nullptr);
  // The child reports a failed exec through a pipe that the exec closes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    result.errorCode = 1;
    result.dosErrorCode = DosCodeOf(errno);
    KeyboardResume();
    ScreenResume();
    return result;
  }
  // Ctrl-C while the command runs stops the command (it has the terminal)
  // and asks the agent to stop once the command has returned (the stop
  // handler stays); Ctrl-\ is the command's alone. The command inherits
  // what the caller ignores.
  struct sigaction ignore {}, oldQuit {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  pid_t pid = fork();
  if (pid == 0) {
    sigaction(SIGQUIT, &oldQuit, nullptr);
    close(report[0]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      // Runs where it is: the host directory went away.
    }
    execl(interpreter.c_str(), interpreter.c_str(), "-c", line.c_str(), static_cast<char*>(nullptr));
    int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  int startError = 0;
  close(report[1]);
  if (pid < 0) {
    startError = errno;
  } else {
    int error = 0;
    ssize_t n;
    do n = read(report[0], &error, sizeof error); while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) startError = error;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!startError) {
      result.ran = true;
      if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
    }
  }
  close(report[0]);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  if (startError) {
    result.errorCode = 1;
    result.dosErrorCode = DosCodeOf(startError);
  }
  KeyboardResume();
  ScreenResume();
  return result;
}

}  // namespace

void SystemStart(int argc, char** argv) {
  // First of all: from here on the run may need pages of its own program.
  RunFromMemoryWhenRemote(argc, argv);
  gArguments.clear();
  for (int i = 1; i < argc; ++i) gArguments.emplace_back(argv[i]);
  gProgramHostPath = ProgramHostPath(argc > 0 ? argv[0] : nullptr);
  HostLoadDrivesFromEnvironment();
  PreviewStart();
  // The tty decision is made here, once.
  ScreenSetOutput(isatty(1) ? ScreenOutput::Terminal : ScreenOutput::PlainText, 1);
  KeyboardStart();
  std::setlocale(LC_TIME, "");
  SignalsStart();
}

LocalDateTime SystemNow() {
  if (gClock) return gClock();
  LocalDateTime now;
  if (PreviewClock(now)) return now;
  return HostNow();
}
void SystemSetClock(LocalDateTime (*clock)()) { gClock = clock; }

double SystemTimeOfDay() {
  LocalDateTime now = SystemNow();
  return now.hour * 3600.0 + now.minute * 60.0 + now.second;
}

void SystemSleepMs(int milliseconds) {
  if (milliseconds <= 0) return;
  if (gSleep) {
    gSleep(milliseconds);
    return;
  }
  timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

void SystemSetSleep(void (*sleep)(int)) { gSleep = sleep; }

double SystemElapsedMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

int SystemDateFormatCode() {
  const char* format = nl_langinfo(D_FMT);
  for (const char* p = format; p && *p; ++p) {
    if (*p != '%') continue;
    ++p;
    while (*p == 'E' || *p == 'O' || *p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#') ++p;
    switch (*p) {
      case 'm': case 'b': case 'B': case 'h': case 'D': return 0;
      case 'd': case 'e': return 1;
      case 'y': case 'Y': case 'C': case 'G': case 'g': case 'F': return 2;
      case 0: return 0;
      default: break;
    }
  }
  return 0;
}

std::string SystemShortDate(const LocalDateTime& when) { return Format("%x", when); }
std::string SystemLongTime(const LocalDateTime& when) { return Format("%X", when); }

std::string SystemGetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return {};
  std::string text = value;
  if (name != "PATH" || text.find(';') != std::string::npos || text.find('\\') != std::string::npos) {
    return text;
  }
  // A host PATH: each directory in its DOS form. Directories that no drive
  // holds (relative ones) have no DOS form and are left out, and so is a
  // directory of the host root's drive that an earlier one there already
  // names (/bin beside /usr/bin where the one is a link to the other): a
  // search along the path would read it again only to find what it found
  // in the first. On that drive no link leads out of the drive's root, so
  // both names answer alike.
  std::string out;
  std::vector<std::pair<dev_t, ino_t>> seen;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t colon = text.find(':', pos);
    if (colon == std::string::npos) colon = text.size();
    const std::string host = text.substr(pos, colon - pos);
    std::string dos = HostDosForm(host);
    struct stat st;
    if (!dos.empty() && HostDriveRoot(dos[0]) == "/" && stat(host.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) dos.clear();
      seen.push_back(id);
    }
    if (!dos.empty()) {
      if (dos.size() > 3 && dos.back() == '\\') dos.pop_back();
      if (!out.empty()) out += ';';
      out += dos;
    }
    pos = colon + 1;
  }
  return out;
}

int SystemDosVersion() {
  const char* value = std::getenv("KOVRA_DOS_VERSION");
  if (!value || !*value) return 622;
  // "6.22" is major 6, minor 22; a one-digit minor counts tens ("6.2" is 6.20).
  const char* p = value;
  int major = 0, minor = 0, digits = 0;
  if (*p < '0' || *p > '9') return 622;
  while (*p >= '0' && *p <= '9' && major < 100) major = major * 10 + (*p++ - '0');
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9' && digits < 2) {
      minor = minor * 10 + (*p++ - '0');
      ++digits;
    }
    if (digits == 1) minor *= 10;
    if (digits == 0) return 622;
  }
  if (*p != 0 || major > 99) return 622;
  return major * 100 + minor;
}

std::int64_t SystemFreeMemory() {
  constexpr std::int64_t kCap = 2147483647;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::int64_t value = 0;
  std::string unit;
  while (meminfo >> key >> value >> unit) {
    if (key == "MemAvailable:") {
      std::int64_t bytes = value > kCap / 1024 ? kCap : value * 1024;
      return bytes > kCap ? kCap : bytes;
    }
  }
  long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return 0;
  if (pages > kCap / size) return kCap;
  return static_cast<std::int64_t>(pages) * size;
}

std::string SystemCommandLine() {
  std::string line;
  for (std::size_t i = 0; i < gArguments.size(); ++i) {
    if (i) line += ' ';
    line += gArguments[i];
  }
  return line;
}

std::string SystemProgramPath() {
  if (gProgramHostPath.empty()) gProgramHostPath = ProgramHostPath(nullptr);
  // The agent's own directory named by the setting, where the program's
  // host path cannot name it (the server drive on an SFTP server): a DOS
  // path, or a host path inside a mapped drive (as the launcher's settings
  // file has it). The program keeps its own file name there.
  const char* setting = std::getenv("KOVRA_AGENT_DIR");
  std::string dir = !setting ? std::string() : setting[0] == '/' ? HostDosForm(setting) : std::string(setting);
  if (!dir.empty()) {
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    const std::size_t slash = gProgramHostPath.rfind('/');
    std::string name = DosNameOfHostEntry(gProgramHostPath.substr(slash == std::string::npos ? 0 : slash + 1));
    if (name.empty()) name = "WSTENDER.EXE";
    return dir + (dir.back() == '\\' ? "" : "\\") + name;
  }
  return HostDosForm(gProgramHostPath);
}

int SystemProcessId() { return static_cast<int>(getpid()); }

SwapRunResult SystemSwapRun(const std::string& commandLine) {
  return gRunner ? gRunner(commandLine) : HostRun(commandLine);
}

void SystemSetCommandRunner(SwapRunResult (*runner)(const std::string& commandLine)) {
  gRunner = runner;
}

void SystemExit(int status) {
  PreviewFinish();
  ScreenFinish();
  KeyboardRestore();
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace kovra
