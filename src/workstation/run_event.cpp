// Not built yet: placeholder so that the agent links.
#include "workstation/run_event.h"
namespace kovra {
int RunScheduledEvent(const std::string&, int) { return -1; }
}  // namespace kovra
