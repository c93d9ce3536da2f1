// The workstation's run log C:\SCHED.LOG.
#pragma once

#include <string>

namespace kovra {

extern std::string runLogPath;

void AppendRunLog(int eventIndex, const std::string& statusText);

}  // namespace kovra
