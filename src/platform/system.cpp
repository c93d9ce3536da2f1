// Not built yet: placeholder so that the agent links.
#include "platform/system.h"
#include <cstdlib>
namespace kovra {
void SystemStart(int, char**) {}
LocalDateTime SystemNow() { return {}; }
void SystemSetClock(LocalDateTime (*)()) {}
double SystemTimeOfDay() { return 0; }
void SystemSleepMs(int) {}
int SystemDateFormatCode() { return 0; }
std::string SystemShortDate(const LocalDateTime&) { return {}; }
std::string SystemLongTime(const LocalDateTime&) { return {}; }
std::string SystemGetEnv(const std::string&) { return {}; }
int SystemDosVersion() { return 622; }
std::int64_t SystemFreeMemory() { return 0; }
std::string SystemCommandLine() { return {}; }
std::string SystemProgramPath() { return {}; }
int SystemProcessId() { return 0; }
SwapRunResult SystemSwapRun(const std::string&) { return {}; }
void SystemSetCommandRunner(SwapRunResult (*)(const std::string&)) {}
// Ends the process through std::exit, so atexit handlers and destructors of static objects run,
// but those of the callers' local objects do not. It does not return, so nothing after a call is
// reached.
void SystemExit(int status) { std::exit(status); }
}  // namespace kovra
