// The server directory as a workstation's agent would meet it.
#pragma once

#include <ostream>
#include <string>

namespace kovra::config {

struct CheckFindings {
  int problems = 0;  // what a workstation would meet
  int warnings = 0;  // what the check cannot see for itself
};

// Writes the report to out; false with error when the directory cannot be
// checked. directory: a host path, a DOS path, or a directory on an SFTP
// server (server_dir.h, SftpServerDirectory), read through the agent's own
// SFTP drive. The drives come from KOVRA_DRIVE_<L> as the agent takes them; a
// directory that no mapped drive holds is given a drive of its own for the
// check. tryOperations: the operations the agent needs from the
// directory's file system are also made there, under names of the check's
// own, and removed again.
bool CheckServerDirectory(const std::string& directory, bool tryOperations, std::ostream& out,
                          CheckFindings& findings, std::string& error);

}  // namespace kovra::config
