// The seam between the DOS view and the kinds of drive.
//
// The file services of host_fs.h take DOS paths and DOS handles; what
// stands behind a drive letter is one kind of drive: a host directory
// (host_*.cpp) or a directory on an SFTP server (platform/sftp/sftp_drive).
// Each kind answers the same small set of operations, below, with the
// same DOS conditions; host_fs.h's functions only choose the kind:
//   - a DOS path goes to the kind of its drive (the letter before ':',
//     else the current drive's);
//   - a handle goes to the kind that opened it (handle numbers are handed
//     out once for every kind, DriveClaimHandle);
//   - the preview (preview.cpp) is a layer of the same shape over whatever
//     drive lies below it: while it is on, every operation goes to it, and
//     it reads the real files only through DriveBelow, so it works over
//     every kind unchanged.
// The drive table itself (letters, roots, current directories, the
// normalising of a DOS path against them) is common to every kind and
// lives in host_drives.cpp.
//
// Every operation takes the whole DOS path as the caller gave it; a kind
// normalises it with HostNormalisePath (or its own faster way with the
// same answers). Hints (expect*, forget*) may do nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files/host_fs.h"

namespace kovra {

struct DriveKind {
  const char* name;  // "host directory", "sftp", "preview"

  // Names.
  int (*hostPath)(const std::string& dosPath, std::string& hostPath);
  // Checks that dosPath names a directory and makes it its drive's current
  // directory (HostSetDriveDirectory), and the process's working directory
  // where the kind has one on the host.
  int (*changeDirectory)(const std::string& dosPath);
  int (*find)(const std::string& dosPattern, int searchAttributes, std::vector<HostEntryInfo>& found,
              HostDetail detail);
  int (*getAttributes)(const std::string& dosName, int& attributes);
  int (*setAttributes)(const std::string& dosName, int attributes);
  int (*setTime)(const std::string& dosName, std::int64_t mtime);
  int (*makeDirectory)(const std::string& dosPath);
  int (*removeDirectory)(const std::string& dosPath);
  int (*deleteFile)(const std::string& dosName);
  int (*renameFile)(const std::string& from, const std::string& to, bool replace);
  int (*readWholeFile)(const std::string& dosName, std::string& content);
  int (*appendToFile)(const std::string& dosName, const std::string& data, const std::string& headingIfNew);
  int (*replaceFile)(const std::string& dosName, const std::string& content, int attributes);

  // Locks and the shared logs.
  int (*createLockFile)(const std::string& dosName);
  int (*removeLockFile)(const std::string& dosName);
  int (*lookAtLock)(const std::string& dosName, HostLockStamp& stamp);
  int (*breakStaleLock)(const std::string& dosName, const HostLockStamp& stale);
  int (*appendLogBlock)(const std::string& dosName, const std::string& data, const std::string& headingIfNew);
  int (*serverLength)(const std::string& dosName, std::int64_t& length);

  // Handles.
  int (*open)(const std::string& dosName, HostOpenMode mode, int& handle);
  int (*close)(int handle);
  int (*read)(int handle, char* data, std::size_t size, std::size_t& got);
  int (*write)(int handle, const char* data, std::size_t size, std::size_t& written);
  int (*writeAt)(int handle, std::int64_t offset, const char* data, std::size_t size, std::size_t& written);
  int (*length)(int handle, std::int64_t& length);
  int (*seekCurrent)(int handle, std::int64_t offset);
  int (*handleTime)(int handle, std::int64_t& mtime);
  int (*setHandleTime)(int handle, std::int64_t mtime);
  // Both handles are of this kind; between kinds the copy reads and writes.
  int (*copy)(int from, int to, std::int64_t length, std::int64_t& moved, bool& sourceEnded);
  bool (*handleOpen)(int handle);
  int (*rewriteWhole)(int handle, const std::string& content);
  int (*syncHandle)(int handle);

  // Temporaries.
  int (*createTemporary)(const std::string& dosDirectory, int& handle);
  int (*reserve)(int handle, std::int64_t length);
  int (*commitTemporary)(int handle, const std::string& dosName, bool nameFree);
  int (*discardTemporary)(int handle);
  int (*removeStaleTemporaries)(const std::string& dosDirectory);

  // Hints and the rules of the shared directory (host_fs.h).
  void (*expectLookups)(const std::string& dosDirectory, const std::vector<std::string>& names,
                        HostDetail detail);
  void (*expectDirectory)(const std::string& dosDirectory, std::size_t lookups);
  void (*expectLaterLookup)(const std::string& dosDirectory);
  void (*expectReading)(const std::string& dosPath);
  void (*forgetDirectory)(const std::string& dosDirectory);
  void (*shareDirectory)(const std::string& dosDirectory);
  // Every kind hears these two (a pattern, not a path).
  void (*alwaysAskHost)(const std::string& dosPattern);
  // Closes the kind's handles and forgets what it cached (HostResetFiles).
  void (*resetFiles)();
};

// The kinds.
const DriveKind& HostDirectoryKind();
const DriveKind& SftpDriveKind();
const DriveKind& PreviewKind();

// The kind of drive a DOS path lies on (that of the current drive when it
// names none; the host directory for a letter not mapped, which answers
// "invalid drive").
const DriveKind& DriveBelow(const std::string& dosPath);
// The kind of drive behind a letter.
const DriveKind& DriveKindOf(char letter);
// The kind that opened a handle (the host directory's for a number no kind
// holds, which answers "invalid handle").
const DriveKind& DriveKindOfHandle(int handle);

// Handle numbers, one space for every kind: the lowest free number from 5
// (0 to 4 are the standard devices), held until released.
int DriveClaimHandle(const DriveKind& kind);
void DriveReleaseHandle(int handle);

// Tests: the kind that answers for a mapped drive from now on (a kind of
// their own laid over a host directory); the root stays.
void HostSetDriveKind(char letter, const DriveKind& kind);

// Sets the current directory of a mapped drive (normalised components):
// the part of changing directory that every kind shares.
void HostSetDriveDirectory(char letter, std::vector<std::string> components);

}  // namespace kovra
