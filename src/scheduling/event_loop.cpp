// Not built yet: placeholder so that the agent links.
#include "scheduling/event_loop.h"
#include "core/main_flow.h"
namespace kovra {
double phaseStart = 0;
void RunScheduledEvents() { ExitAgent(); }
void RunDueEvents() {}
int SelectNextEvent(double& t) { t = 999999995904.0; return 0; }
bool ProgramPresent(const std::string&) { return true; }
}  // namespace kovra
