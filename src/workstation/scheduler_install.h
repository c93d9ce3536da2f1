// The DOS task scheduler in C:\KOVRA and the Windows scheduler's load= entry.
#pragma once

namespace kovra {

void InstallScheduler(int dosSchedulerFlag);
void SetWindowsLoadEntry(int windowsSchedulerFlag);

}  // namespace kovra
