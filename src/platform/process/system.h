// The host's clock, country settings, environment, program identity,
// command running and process end, seen the way DOS would show them.
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

struct LocalDateTime {
  int year = 1980, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  bool operator==(const LocalDateTime&) const = default;
};

// Start-up: the drives, the tty decision for screen and keyboard, the
// locale's LC_TIME, the program path. Called once by main().
void SystemStart(int argc, char** argv);

// Local clock to the second (TZ honoured). Tests inject a clock; nullptr
// restores the host clock.
LocalDateTime SystemNow();
void SystemSetClock(LocalDateTime (*clock)());
// Seconds since midnight of SystemNow().
double SystemTimeOfDay();
void SystemSleepMs(int milliseconds);
// Tests inject a pause that stands for the sleep (and may change files
// meanwhile, as another process would); nullptr restores the host's sleep.
void SystemSetSleep(void (*sleep)(int milliseconds));
// Milliseconds on a clock that only runs forward (for measuring spans).
double SystemElapsedMs();

// Country settings from LC_TIME: 0 month-day-year, 1 day-month-year,
// 2 year-month-day; the short date (%x) and long time (%X) texts.
int SystemDateFormatCode();
std::string SystemShortDate(const LocalDateTime& when);
std::string SystemLongTime(const LocalDateTime& when);

// An environment variable; PATH is given in DOS form when it is a host PATH.
std::string SystemGetEnv(const std::string& name);

int SystemDosVersion();            // KOVRA_DOS_VERSION, default 622
std::int64_t SystemFreeMemory();   // capped at 2,147,483,647
std::string SystemCommandLine();   // the arguments joined with one blank
std::string SystemProgramPath();   // DOS form of the program's own path
int SystemProcessId();

// Swap and run: the command line through COMSPEC with the agent's current
// directory, environment and standard streams.
struct SwapRunResult {
  bool ran = false;      // the interpreter ran (whatever its exit code)
  int exitCode = 0;      // 0-255; 128 + N for a command killed by signal N
  int errorCode = 0;     // 16: no command interpreter through COMSPEC
  int dosErrorCode = 0;  // the DOS code of the host error, 0 when none
};
SwapRunResult SystemSwapRun(const std::string& commandLine);
// Tests inject a runner that records what would have run; nullptr restores
// the host runner.
void SystemSetCommandRunner(SwapRunResult (*runner)(const std::string& commandLine));

// Ends the process: the terminal restored, the final screen written out.
[[noreturn]] void SystemExit(int status);

}  // namespace kovra
