// The resident virus monitor and its alert message.
#pragma once

#include <string>

namespace kovra {

void InstallVirusMonitor();
// mode -1 writes message; any other value reads the stored message.
std::string MonitorMessage(const std::string& programFile, const std::string& message, int mode);

}  // namespace kovra
