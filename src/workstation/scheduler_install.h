// The DOS task scheduler in C:\KOVRA and the Windows scheduler's load= entry.
#pragma once

#include <string>

namespace kovra {

void InstallScheduler(int dosSchedulerFlag);
void SetWindowsLoadEntry(int windowsSchedulerFlag);
// The directories SetWindowsLoadEntry searches for WIN.COM at the end of
// the run are read meanwhile (a hint: nothing changes but when the reading
// is done).
void ExpectWindowsSearch();

// The load= value that SetWindowsLoadEntry writes, given the value read
// (trimmed) and the entry path; changed tells whether anything is written.
std::string NewLoadValue(const std::string& value, const std::string& entry,
                         int windowsSchedulerFlag, bool& changed);

}  // namespace kovra
