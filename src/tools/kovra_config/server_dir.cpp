/*
 * Finds and reads the logs of a server directory, which is either a host path or a directory on an
 * SFTP drive. ServerDirectory comes first and settles which: it leaves dosDir filled for a drive,
 * or empty with hostDir filled. FindServerLogs, ReadServerPieces and ServerDirectoryNow then
 * branch on dosDir, using POSIX calls for the host and the Host file services for a drive. The
 * paths that FindServerLogs stores fit only that branch, so they must be read with the same
 * ServerLogs.
 */
#include "tools/kovra_config/server_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

#include "platform/files/drive_kind.h"
#include "platform/files/host_fs.h"
#include "platform/sftp/sftp_drive.h"
#include "platform/sftp/sftp_url.h"

namespace kovra::config {

namespace fs = std::filesystem;

namespace {

// Also true for a bare "F:" or "F:KOVRA", since only the letter and the colon are looked at.
bool IsDosPath(const std::string& dir) {
  return dir.size() >= 2 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':';
}

// The mapping is tested before the kind is asked for. Kinds are compared by address, so each kind
// must be one single object.
bool OnSftpDrive(char letter) { return HostDriveMapped(letter) && &DriveKindOf(letter) == &SftpDriveKind(); }

// The DOS path of a URL that lies in the directory of a drive mapped to a
// URL ("sftp://u@h/srv/server/KOVRA" on F: = "sftp://u@h/srv/server" is
// F:\KOVRA), so that the other DOS paths of the server (the program
// records' source directories) are on the drives the agent has; empty
// when no drive's URL holds it.
std::string DosPathOfUrl(const std::string& url) {
  // Trailing slashes are cut from the URL and from each drive's root, so that both spellings
  // compare equal.
  std::string dir = url;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // The first matching letter wins, even if a later drive has a longer root that also holds the
  // URL.
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (!OnSftpDrive(letter)) continue;
    std::string root = HostDriveRoot(letter);
    while (!root.empty() && root.back() == '/') root.pop_back();
    // The added slash makes the match end at a whole path component: a root ending in /server does
    // not hold /server2.
    if (dir != root && !dir.starts_with(root + "/")) continue;
    std::string path{letter, ':', '\\'};
    // The + 1 skips the slash after the root. When the URL is the root itself, min keeps the start
    // within the string, where substr would otherwise throw, and the result is just the drive's
    // root directory.
    for (char c : dir.substr(std::min(dir.size(), root.size() + 1)))
      path += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return path;
  }
  return {};
}

}  // namespace

// False with an empty error means dir is not on an SFTP drive and may be tried as a host
// directory; false with a text is a real failure. Success leaves the process's current drive and
// directory changed to dosDir.
bool SftpServerDirectory(const std::string& dir, std::string& dosDir, std::string& error) {
  error.clear();
  const bool url = SftpIsUrl(dir);
  if (!url && !IsDosPath(dir)) return false;
  HostLoadDrivesFromEnvironment();
  char letter = 0;
  if (url) {
    SftpTarget target;
    std::string why;
    if (!SftpParseUrl(dir, target, why)) {
      error = dir + ": " + why;
      return false;
    }
    dosDir = DosPathOfUrl(dir);
    if (dosDir.empty()) {
      // Searches from Y down to D, so A, B, C and Z are never taken; letter stays 0 when all of
      // these are mapped.
      for (char free = 'Y'; free >= 'D' && !letter; --free)
        if (!HostDriveMapped(free)) letter = free;
      if (!letter) {
        error = dir + ": no free drive letter for it";
        return false;
      }
      // The drive's root becomes the URL itself, so the directory is the root of the new drive.
      // The mapping stays after the return, as later calls reach the logs through it.
      HostSetDrive(letter, dir);
      dosDir = std::string{letter, ':', '\\'};
    }
    letter = dosDir[0];
  } else {
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(dir[0])));
    // A DOS path on another kind of drive leaves error empty, which sends ServerDirectory on to
    // HostDirectory.
    if (!OnSftpDrive(letter)) return false;
    dosDir = dir;
  }
  // The change of directory is also the test that the server answers and the directory exists.
  if (HostChangeDrive(letter) != kDosOk || HostChangeDirectory(dosDir) != kDosOk) {
    // Without a problem reported for the drive, the failure is put down to the directory and not
    // to the connection.
    const std::string problem = SftpDriveProblem(letter);
    error = problem.empty() ? dir + ": no such directory on the SFTP server"
                            : dir + ": the SFTP server cannot be reached: " + problem;
    return false;
  }
  // Reads the path back from the file services, so that a form such as a bare "F:" does not stay
  // in dosDir.
  dosDir = HostCurrentDirectory();
  return true;
}

bool ServerDirectory(const std::string& dir, ServerLogs& logs, std::string& error) {
  if (SftpServerDirectory(dir, logs.dosDir, error)) return true;
  // The SFTP attempt may have left a path in dosDir, which would steer the later calls to the
  // drive.
  logs.dosDir.clear();
  return error.empty() && HostDirectory(dir, logs.hostDir, error);
}

// A DOS path is translated through the drive mappings; anything else is taken as a host path as it
// stands.
bool HostDirectory(const std::string& dir, std::string& host, std::string& error) {
  host = dir;
  if (IsDosPath(dir)) {
    HostLoadDrivesFromEnvironment();
    if (HostHostPath(dir, host) != kDosOk) {
      error = dir + ": no such DOS directory (drives come from KOVRA_DRIVE_<L>)";
      return false;
    }
  }
  // Tested after the translation, because a drive letter can also lead to a URL.
  if (SftpIsUrl(host)) {
    error = dir + ": a directory on an SFTP server; this command needs it as a host directory (a mount of it)";
    return false;
  }
  std::error_code ec;
  if (!fs::is_directory(host, ec)) {
    error = dir + ": not a directory";
    return false;
  }
  return true;
}

std::string UpperName(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Expects the name in upper case and takes one to four digits up to 2999: "0042.LOG" gives 42,
// while "3000.LOG" and "12345.LOG" are refused. On false, number may be unset or hold a partial
// value.
bool TemporaryNumber(const std::string& upperName, int& number) {
  // A name without a point gives npos, which is above 4, so the test ends before substr could
  // throw.
  const std::size_t dot = upperName.find('.');
  if (dot == 0 || dot > 4 || upperName.substr(dot) != ".LOG") return false;
  number = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(upperName[i]))) return false;
    number = number * 10 + (upperName[i] - '0');
  }
  return number <= 2999;
}

namespace {

constexpr std::string_view kClaimMark = ".flush-";

void SortLogs(ServerLogs& logs) {
  // Different names can share a number, such as 7.LOG and 007.LOG; the name then decides, so the
  // order does not depend on the listing.
  std::sort(logs.temporary.begin(), logs.temporary.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second.name < b.second.name; });
  // AGENT.LCK before AGENTERR.LCK, as the logs are listed.
  std::sort(logs.locks.begin(), logs.locks.end(), [](const ServerFile& a, const ServerFile& b) {
    const std::string ua = UpperName(a.name), ub = UpperName(b.name);
    return ua != ub ? ua < ub : a.name < b.name;
  });
}

}  // namespace

// "12.LOG" claimed at 1700000000 by process 4321 becomes "12.LOG.flush-1700000000-4321".
// ParseClaimedName must be changed together with this form.
std::string ClaimedName(const std::string& name, std::int64_t claimedAt, long processId) {
  return name + std::string(kClaimMark) + std::to_string(claimedAt) + "-" + std::to_string(processId);
}

// Takes apart what ClaimedName builds; the process number is checked but not returned. The mark is
// matched in its exact case. On false, original and claimedAt may already be changed.
bool ParseClaimedName(const std::string& name, std::string& original, std::int64_t& claimedAt) {
  const std::size_t mark = name.find(kClaimMark);
  if (mark == std::string::npos) return false;
  original = name.substr(0, mark);
  int number;
  if (!TemporaryNumber(UpperName(original), number)) return false;
  const std::string rest = name.substr(mark + kClaimMark.size());
  const std::size_t dash = rest.find('-');
  // Both numbers need at least one digit, and at most 18 digits before the dash keep claimedAt
  // within 64 bits.
  if (dash == 0 || dash == std::string::npos || dash > 18 || dash + 1 == rest.size()) return false;
  claimedAt = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Only the first dash is skipped, so a second one fails the digit test below.
    if (i == dash) continue;
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    if (i < dash) claimedAt = claimedAt * 10 + (rest[i] - '0');
  }
  return true;
}

// Adds to the lists in logs without clearing them, so it expects a fresh ServerLogs. Names are
// compared in upper case but stored as found, since the host's file system may tell cases apart.
bool FindLogs(const std::string& hostDir, ServerLogs& logs, std::string& error) {
  logs.hostDir = hostDir;
  std::error_code ec;
  // The error_code forms do not throw; a failure ends the loop and is reported after it.
  for (fs::directory_iterator it(hostDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = it->path().filename().string();
    const std::string upper = UpperName(name);
    int number;
    struct stat info {};
    // A file removed since the listing (a run's lock released, its
    // temporary log appended) is not there any more.
    auto timeOf = [&](std::int64_t& modified) {
      if (::stat(it->path().c_str(), &info) != 0) return false;
      modified = static_cast<std::int64_t>(info.st_mtime);
      return true;
    };
    ServerFile file{name, 0};
    if (upper == "AGENT.LOG") {
      logs.activityName = name;
      logs.activityPath = it->path().string();
    } else if (upper == "AGENTERR.LOG") {
      logs.errorName = name;
      logs.errorPath = it->path().string();
    } else if (upper == "AGENT.LCK" || upper == "AGENTERR.LCK") {
      if (timeOf(file.modified)) logs.locks.push_back(file);
    } else if (TemporaryNumber(upper, number)) {
      if (timeOf(file.modified)) logs.temporary.emplace_back(number, file);
    } else if (std::string original; ParseClaimedName(name, original, file.claimedAt)) {
      // TemporaryNumber refused the full name above without setting number, so it is read from the
      // original name. ParseClaimedName has already accepted that name, so this call succeeds.
      TemporaryNumber(UpperName(original), number);
      if (timeOf(file.modified)) logs.temporary.emplace_back(number, file);
    }
  }
  if (ec) {
    error = hostDir + ": " + ec.message();
    return false;
  }
  SortLogs(logs);
  return true;
}

std::string ServerPath(const ServerLogs& logs, const std::string& name) {
  if (logs.dosDir.empty()) return (fs::path(logs.hostDir) / name).string();
  return logs.dosDir + (logs.dosDir.back() == '\\' ? "" : "\\") + name;
}

namespace {

// The logs of a directory on an SFTP drive, from one listing through the
// file services: the names DOS sees, with the times the server gave them.
// A claimed temporary log (ClaimedName) has no DOS name and is not among
// them.
bool FindLogsOnDrive(ServerLogs& logs, std::string& error) {
  std::vector<HostEntryInfo> found;
  // The two bits bring hidden and system files into the listing too.
  const int condition = HostFind(ServerPath(logs, "*.*"), kDosHiddenBit | kDosSystemBit, found, HostDetail::All);
  if (condition != kDosOk) {
    const std::string problem = SftpDriveProblem(logs.dosDir[0]);
    error = logs.dosDir + ": cannot be listed" + (problem.empty() ? " (DOS error " + std::to_string(condition) + ")"
                                                                   : ": " + problem);
    return false;
  }
  for (const HostEntryInfo& entry : found) {
    if (entry.attributes & kDosDirectoryBit) continue;
    const std::string& name = entry.name;
    ServerFile file{name, entry.mtime};
    int number;
    if (name == "AGENT.LOG") {
      logs.activityName = name;
      logs.activityPath = ServerPath(logs, name);
    } else if (name == "AGENTERR.LOG") {
      logs.errorName = name;
      logs.errorPath = ServerPath(logs, name);
    } else if (name == "AGENT.LCK" || name == "AGENTERR.LCK") {
      logs.locks.push_back(file);
    } else if (TemporaryNumber(name, number)) {
      logs.temporary.emplace_back(number, file);
    }
  }
  SortLogs(logs);
  return true;
}

}  // namespace

bool FindServerLogs(ServerLogs& logs, std::string& error) {
  return logs.dosDir.empty() ? FindLogs(logs.hostDir, logs, error) : FindLogsOnDrive(logs, error);
}

// Pieces hold up to 1 MiB and can end in the middle of a line. The view passed to feed is valid
// only during the call, as the next read reuses the buffer. Before a Failed result, feed may
// already have received part of the file.
ServerRead ReadServerPieces(const ServerLogs& logs, const std::string& path,
                            const std::function<void(std::string_view)>& feed) {
  std::vector<char> buffer(1 << 20);
  if (logs.dosDir.empty()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ServerRead::Missing : ServerRead::Failed;
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      // A signal interrupted the read before any data came, so it is tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fd);
        return got == 0 ? ServerRead::Read : ServerRead::Failed;
      }
      feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
  }
  int handle = -1;
  int condition = HostOpen(path, HostOpenMode::ReadOnly, handle);
  if (condition != kDosOk) return condition == kDosFileNotFound ? ServerRead::Missing : ServerRead::Failed;
  for (;;) {
    std::size_t got = 0;
    condition = HostRead(handle, buffer.data(), buffer.size(), got);
    // At the end of the file condition is still kDosOk, which tells it from an error once the
    // handle is closed.
    if (condition != kDosOk || got == 0) break;
    feed(std::string_view(buffer.data(), got));
  }
  HostClose(handle);
  return condition == kDosOk ? ServerRead::Read : ServerRead::Failed;
}

// A missing file gives false as well. After a failed read, content keeps the pieces that came
// before the failure.
bool ReadServerWhole(const ServerLogs& logs, const std::string& path, std::string& content) {
  content.clear();
  return ReadServerPieces(logs, path, [&](std::string_view piece) { content.append(piece); }) == ServerRead::Read;
}

// The time comes from a newly made file and not from this machine's clock, so it can be compared
// with the times the server gives the logs.
bool ServerDirectoryNow(const ServerLogs& logs, std::int64_t& now, std::string& error) {
  if (logs.dosDir.empty()) return ServerNow(logs.hostDir, now, error);
  // A temporary of the file services: a file of a name no DOS lookup
  // sees, made by the server this moment, and gone again at its discard.
  int handle = -1;
  int condition = HostCreateTemporary(logs.dosDir, handle);
  if (condition != kDosOk) {
    error = logs.dosDir + ": no file can be made there to read the server's clock (DOS error " +
            std::to_string(condition) + ")";
    return false;
  }
  condition = HostHandleTime(handle, now);
  // Discarded before condition is looked at, so the temporary does not stay behind when its time
  // cannot be read.
  HostDiscardTemporary(handle);
  if (condition != kDosOk) {
    error = logs.dosDir + ": the server gave no time to a file made there (DOS error " + std::to_string(condition) + ")";
    return false;
  }
  return true;
}

// Reads host paths only and keeps zero bytes; on false, content may hold the part read so far.
bool ReadHostBytes(const std::string& path, std::string& content) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      return got == 0;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

bool ServerNow(const std::string& hostDir, std::int64_t& now, std::string& error) {
  std::random_device random;
  // A name no DOS lookup sees (it begins with a point), of this process.
  const std::string path =
      hostDir + "/.kovra-clock-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000);
  // O_EXCL refuses a name that exists, so the time read below cannot be that of an older file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = hostDir + ": no file can be made there to read the server's clock (" + std::strerror(errno) + ")";
    return false;
  }
  // On a network file system an error can surface only at close, so its result counts too.
  const bool closed = ::close(fd) == 0;
  struct stat info {};
  const bool looked = ::stat(path.c_str(), &info) == 0;
  // Saved at once, because unlink may overwrite errno.
  const int lookError = errno;
  ::unlink(path.c_str());
  if (!closed || !looked) {
    error = hostDir + ": the server gave no time to a file made there (" +
            std::strerror(closed ? lookError : EIO) + ")";
    return false;
  }
  now = static_cast<std::int64_t>(info.st_mtime);
  return true;
}

}  // namespace kovra::config
