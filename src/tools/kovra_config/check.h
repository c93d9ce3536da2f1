// The server directory as a workstation's agent would meet it.
#pragma once

#include <ostream>
#include <string>

namespace kovra::config {

// Writes the report to out; returns the number of problems found. The
// drives come from KOVRA_DRIVE_<L> as the agent takes them; a directory
// that no mapped drive holds is given a drive of its own for the check.
int CheckServerDirectory(const std::string& hostDirectory, std::ostream& out, std::string& error);

}  // namespace kovra::config
