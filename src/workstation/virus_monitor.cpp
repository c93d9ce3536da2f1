// Not built yet: placeholder so that the agent links.
#include "workstation/virus_monitor.h"
namespace kovra {
void InstallVirusMonitor() {}
std::string MonitorMessage(const std::string&, const std::string&, int) { return {}; }
}  // namespace kovra
