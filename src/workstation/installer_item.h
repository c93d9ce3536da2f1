// The item that the scheduler and virus-monitor installers hand to the
// synchronisation: their programs, copied from the agent's server directory
// to the workstation directory C:\KOVRA.
#pragma once

#include <string>
#include <vector>

namespace kovra {

constexpr const char* kWorkstationDirectory = "C:\\KOVRA";

// Replaces ProgramTable and SoftwareFileList with four-slot tables of their
// own: record 1 titled title, from the current drive and directory to
// C:\KOVRA, one entry per file, renewed by date and made read-only. Makes
// C:\KOVRA (false, with the "Cannot Create Directory" error event, when it
// cannot be made), then synchronises the item.
bool SyncInstallerItem(const std::string& title, const std::vector<std::string>& files);

}  // namespace kovra
