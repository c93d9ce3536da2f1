// The SFTP drive: a drive letter mapped to a directory on an SFTP server
// (HostSetDrive(letter, "sftp://[user@]host[:port]/path")), answering the
// DOS view's operations (SftpDriveKind, platform/files/drive_kind.h) with
// the conditions a host directory gives in the same situation. Which SFTP
// request each operation becomes, and the fallbacks, are in
// docs/sftp-drive.md.
//
// One session per drive, started at the drive's first use through the
// system's ssh in batch mode, with the further ssh options of the setting
// KOVRA_SSH_OPTIONS (words split at blanks, e.g. "-F /etc/kovra/ssh_config").
// A drive whose session cannot start, or whose connection is lost, answers
// every operation with a device error (general failure); the reason, in
// ssh's own words, is kept for the screen (SftpDriveProblem).
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

// Why the SFTP drive behind letter cannot be used (ssh's last line, e.g.
// "Host key verification failed.", or the reason the connection was lost);
// empty while it works or was not used yet.
std::string SftpDriveProblem(char letter);

// Ends every drive's session (the next use of a drive connects again).
void SftpDriveDisconnectAll();

// What the drives asked of their servers so far (for tests and the
// benchmark): directory readings (READDIR runs) and single lookups (LSTAT
// or STAT requests), files read ahead, and flights of what the run said it
// will read (HostExpectReading) with the directories and files they took.
struct SftpDriveCounts {
  std::uint64_t readings = 0;
  std::uint64_t lookups = 0;
  std::uint64_t filesReadAhead = 0;
  std::uint64_t flights = 0;
  std::uint64_t fetched = 0;
};
SftpDriveCounts SftpDriveCounters();

}  // namespace kovra
