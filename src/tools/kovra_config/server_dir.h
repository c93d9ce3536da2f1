// The agent's server directory as report and flush meet it on the host:
// where it is, which of its files are logs, temporary logs and lock files,
// and what time the server's clock gives now.
//
// Ages in the server directory are told by the server's clock: the
// workstations' clocks drift (a DOS clock is set by hand), and the machine
// that runs kovra-config may be another one again. The times of the
// directory's files are the server's own (the file system gives them), so
// "now" is the time the server gives a file made there this moment: an
// empty file of a name no agent sees, created exclusively, closed, looked
// at and removed at once (closed before its removal, so that a FUSE client
// keeps no hidden copy of it). The newest time among the directory's files
// is no clock: when nothing was written for a week it is a week behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovra::config {

// A file of the server directory and the time the server gave it.
struct ServerFile {
  std::string name;           // the host name, as the directory lists it
  std::int64_t modified = 0;  // seconds since the epoch
  // A temporary log that a flush claimed (renamed to a name of its own,
  // see ClaimedName): when, by the server's clock; 0 for any other file.
  std::int64_t claimedAt = 0;
};

struct ServerLogs {
  std::string hostDir;
  std::string activityName = "AGENT.LOG", errorName = "AGENTERR.LOG";
  std::string activityPath, errorPath;  // empty when the log is missing
  // The temporary logs and the claimed ones, by number, then name.
  std::vector<std::pair<int, ServerFile>> temporary;
  std::vector<ServerFile> locks;                      // AGENT.LCK, AGENTERR.LCK
};

// DIR as a host path, or a DOS path through KOVRA_DRIVE_<L>.
bool HostDirectory(const std::string& dir, std::string& host, std::string& error);

// The number of a temporary log's name in capitals (0 to 2999, "17.LOG"),
// false for any other name.
bool TemporaryNumber(const std::string& upperName, int& number);

std::string UpperName(std::string text);

// The name a flush gives a temporary log it claims: the log's own name,
// ".flush-", the time of the claim by the server's clock and the flush's
// process id ("17.LOG.flush-1710491400-4242"). No DOS lookup sees it, so
// no run finds or draws it; the report and a later flush do.
std::string ClaimedName(const std::string& name, std::int64_t claimedAt, long processId);
// The temporary log's name and the time of the claim; false for a name
// that is no claim.
bool ParseClaimedName(const std::string& name, std::string& original, std::int64_t& claimedAt);

bool FindLogs(const std::string& hostDir, ServerLogs& logs, std::string& error);

// A host file's whole content; false when it cannot be read (gone since
// the listing, or refused).
bool ReadHostBytes(const std::string& path, std::string& content);

// Now by the server's clock (see above); false with the reason when no
// file can be made in the directory.
bool ServerNow(const std::string& hostDir, std::int64_t& now, std::string& error);

}  // namespace kovra::config
