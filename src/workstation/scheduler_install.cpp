// Not built yet: placeholder so that the agent links.
#include "workstation/scheduler_install.h"
namespace kovra {
void InstallScheduler(int) {}
void SetWindowsLoadEntry(int) {}
}  // namespace kovra
