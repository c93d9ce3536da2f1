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
#include <functional>
#include <string>
#include <string_view>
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
  // A host directory, read with the host's own calls; or, with dosDir
  // set, a directory on an SFTP drive (no host path exists), read through
  // the file services as the agent reads it.
  std::string hostDir;
  std::string dosDir;  // "G:\\", "F:\\KOVRA"
  std::string activityName = "AGENT.LOG", errorName = "AGENTERR.LOG";
  std::string activityPath, errorPath;  // empty when the log is missing (DOS paths with dosDir)
  // The temporary logs and the claimed ones, by number, then name.
  std::vector<std::pair<int, ServerFile>> temporary;
  std::vector<ServerFile> locks;                      // AGENT.LCK, AGENTERR.LCK
};

// DIR as a host path, or a DOS path through KOVRA_DRIVE_<L>.
bool HostDirectory(const std::string& dir, std::string& host, std::string& error);

// DIR on an SFTP drive: an sftp:// URL (a DOS path on the drive of
// KOVRA_DRIVE_<L> whose URL holds it, else on a free drive letter mapped to
// it), or a DOS path on a drive mapped to an sftp:// URL. Its DOS path
// becomes the current directory, as the agent has its server directory;
// the session starts here. false with error empty when DIR is none of
// these (a host path, a DOS path on a host directory); false with the
// reason (ssh's own words when the server cannot be reached) otherwise.
bool SftpServerDirectory(const std::string& dir, std::string& dosDir, std::string& error);

// The server directory of report: a host directory or one on an SFTP
// drive (logs.hostDir or logs.dosDir set).
bool ServerDirectory(const std::string& dir, ServerLogs& logs, std::string& error);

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
// The logs of the directory ServerDirectory found, wherever it lies.
bool FindServerLogs(ServerLogs& logs, std::string& error);

// The path of a file of the server directory by its name: a host path, or
// a DOS path on the SFTP drive.
std::string ServerPath(const ServerLogs& logs, const std::string& name);

// How a reading of a file of the server directory ended.
enum class ServerRead { Read, Missing, Failed };
// A file of the server directory (path as ServerPath gives it) fed piece
// by piece, whatever its length; Missing when it is gone (a run appended
// and removed its temporary log since the listing).
ServerRead ReadServerPieces(const ServerLogs& logs, const std::string& path,
                            const std::function<void(std::string_view)>& feed);
// Its whole content; false when it cannot be read.
bool ReadServerWhole(const ServerLogs& logs, const std::string& path, std::string& content);
// Now by the server's clock, wherever the directory lies.
bool ServerDirectoryNow(const ServerLogs& logs, std::int64_t& now, std::string& error);

// A host file's whole content; false when it cannot be read (gone since
// the listing, or refused).
bool ReadHostBytes(const std::string& path, std::string& content);

// Now by the server's clock (see above); false with the reason when no
// file can be made in the directory.
bool ServerNow(const std::string& hostDir, std::int64_t& now, std::string& error);

}  // namespace kovra::config
