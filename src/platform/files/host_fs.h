// The host side of the DOS file services: the drive mapping, the resolution
// of DOS paths to host paths through a per-directory listing cache, the
// current drive and directories, DOS attributes and the host calls, each
// answering a DOS condition (0 when it went well). The library numbers and
// the error state are the file services' business, not this layer's.
//
// A lookup costs O(1) host calls whatever the directory's size: each host
// directory is read once into a listing indexed by the capital DOS names,
// kept open, and compared with the host so that changes by other processes
// are found. A large directory of which a sweep names only a few files is
// not read at all: each name is found by a stat of its capital form, then
// of its form in small letters, which answer as a reading would (of host
// names differing only in case the capital one wins, else the one in small
// letters, else the smallest).
//
// Each service goes to the kind of drive behind the path's letter (or the
// handle), through one surface (drive_kind.h): a host directory, answered
// by the host_*.cpp files below, or a directory on an SFTP server
// (platform/sftp/sftp_drive). The preview is a layer of the same surface
// over whichever lies below. drive_dispatch.cpp chooses; host_directory.cpp
// is the host directory's table. The rules live beside the code of each part:
//   host_drives.cpp      drives, current directories, path resolution
//   host_listing.cpp     the listing cache: readings and comparisons
//   host_probes.cpp      partial listings and their probes
//   host_ahead.cpp       stats and readings taken ahead by helpers
// (the rules that cross the listing cache: docs/host-layer.md)
//   host_attributes.cpp  how attributes are stored and read
//   dos_attrib.cpp       the forms of user.DOSATTRIB (Samba's among them)
//   host_files.cpp       operations on named files and directories
//   host_handles.cpp     open handles, the copy, the write fault
//   host_read_ahead.cpp  a copy's next sources opened and read by helpers
//   host_temporaries.cpp temporaries and their commit
//   host_shared_logs.cpp the shared logs: whole appends, the break of a
//                        stale lock
//
// The shared server directory: other workstations create and remove files
// in it while a run goes on, through caches of their own, so the listing
// cache never answers about a name another workstation may change
// (HostAlwaysAskHost), and the directory itself is read once per run
// (HostShareDirectory); docs/host-layer.md has the whole rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/process/system.h"

namespace kovra {

// DOS conditions: the DOS error codes, plus the two kinds of failure that
// DOS reports through its critical-error handler or as a short count.
enum : int {
  kDosOk = 0,
  kDosInvalidFunction = 1,
  kDosFileNotFound = 2,
  kDosPathNotFound = 3,
  kDosTooManyOpenFiles = 4,
  kDosAccessDenied = 5,
  kDosInvalidHandle = 6,
  kDosInvalidDrive = 15,
  kDosCurrentDirectory = 16,
  kDosNotSameDevice = 17,
  kDosFileExists = 80,
  // A device error: kDosDeviceError + the device error code (0 write
  // protected, 12 general failure, ...).
  kDosDeviceError = 0x100,
  kDosWriteProtected = kDosDeviceError + 0,
  kDosGeneralFailure = kDosDeviceError + 12,
  // The disk filled while writing: the write comes out short.
  kDosDiskFull = 0x200,
};

// The condition of a way to a name that could not be followed: a name not
// found on the way means that the path is not found (every kind of drive
// answers so).
constexpr int PathCondition(int condition) {
  return condition == kDosFileNotFound ? kDosPathNotFound : condition;
}

// The DOS attribute bits.
enum : int {
  kDosReadOnlyBit = 0x01, kDosHiddenBit = 0x02, kDosSystemBit = 0x04,
  kDosDirectoryBit = 0x10, kDosArchiveBit = 0x20
};

// What the failing host call was doing, where the errno alone does not
// decide the condition.
struct ErrnoContext {
  bool onTheWay = false;         // ENOENT came from a directory on the way
  bool exclusiveCreate = false;  // EEXIST means "file exists", not "denied"
};
// The one place where a host errno becomes a DOS condition.
int DosConditionFromErrno(int error, ErrnoContext context = {});

// --- Drives -----------------------------------------------------------------

// Maps drive letter to a host directory (an empty root removes the drive).
// The drive's current directory becomes its root. Tests map temp dirs.
void HostSetDrive(char letter, const std::string& hostRoot);
// Forgets every drive but Z: (the host root), the cache, the open handles
// and the current directories; the current drive becomes Z:. A process
// left in a directory that no longer exists moves to the host root.
void HostResetDrives();
// KOVRA_DRIVE_A to KOVRA_DRIVE_Z, then the current drive and directory from
// the host working directory (start-up).
void HostLoadDrivesFromEnvironment();
bool HostDriveMapped(char letter);
// Why the drive behind letter cannot be used (a server drive that could
// not connect or lost its connection, in its client's own words); empty
// while it works, and always for a host directory.
std::string HostDriveProblem(char letter);
std::string HostDriveRoot(char letter);
// The DOS form of an absolute host path: the longest mapped root that holds
// it, then the rest in capitals with backslashes; empty when none holds it.
std::string HostDosForm(const std::string& hostPath);
// The host path of an existing file or directory named by a DOS path.
int HostHostPath(const std::string& dosPath, std::string& hostPath);
// A DOS path taken apart as every service takes it: its drive and its
// normalised components (against the drive's current directory).
int HostNormalisePath(const std::string& dosPath, bool allowWildcards, char& drive,
                      std::vector<std::string>& components);

// --- Current drive and directory -----------------------------------------

char HostCurrentDrive();
std::string HostCurrentDirectory();  // C:\WORK
int HostChangeDrive(char letter);
int HostChangeDirectory(const std::string& dosPath);
// Takes the current drive and directory from the host working directory.
void HostTakeWorkingDirectory();

// --- Entries --------------------------------------------------------------

struct HostEntryInfo {
  std::string name;        // DOS name, "ABC.TXT"
  int attributes = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
};

// How much a lookup answers beside the names.
enum class HostDetail {
  All,                 // size, time and every attribute (the stored ones read)
  NoStoredAttributes,  // size, time, the directory bit and read-only from the
                       // permissions; no stored attribute is read
  TypeOnly,            // the names and the directory bit (counts and listings)
};

// The entries a name or pattern matches, in name order (the host has no
// directory order worth keeping), as a DOS find first / find next with
// these search attributes returns them: an entry that is hidden (0x02),
// system (0x04) or a directory (0x10) only when the search attributes have
// that bit (DosSearchAdmits); read-only and archive never hide an entry.
// Nothing matching is condition 0 with an empty list; a missing directory
// is 3, a missing drive 15.
// TypeOnly: only the names and the directory bit are wanted (counts and
// listings); then size and time stay 0, no stored attribute is read unless
// the search attributes leave hidden or system out (the entry's own bits
// decide then), and in a pattern search an entry whose type the directory
// reading told is not stat'ed at all. NoStoredAttributes likewise reads no
// stored attribute unless the search needs it to decide.
int HostFind(const std::string& dosPattern, int searchAttributes,
             std::vector<HostEntryInfo>& found, HostDetail detail = HostDetail::All);
// A sweep about to look up these names (capital DOS names) of one
// directory, one after the other in this order, at this detail: when they
// are enough, helper threads stat them ahead so that the answers wait, and
// when the directory looks much larger than the names, it is not read (the
// names are probed one by one). A hint; what the lookups answer is the
// same without it.
void HostExpectLookups(const std::string& dosDirectory, const std::vector<std::string>& names,
                       HostDetail detail);
// A sweep of this many lookups is about to read this directory (the
// directory itself, a DOS path): when they are enough, a helper thread
// reads it meanwhile, so that this thread can do other work. A hint, like
// HostExpectLookups.
void HostExpectDirectory(const std::string& dosDirectory, std::size_t lookups);
// A lookup in this directory comes later in the run (the search along PATH
// at its end): a helper thread reads it meanwhile, as for
// HostExpectDirectory, so that the reading costs this thread nothing then.
// A hint, like HostExpectLookups.
void HostExpectLaterLookup(const std::string& dosDirectory);
// The run will read this directory's listing, or this file whole, after
// the ones named before it: a drive far away may fetch several of them
// together when the first is needed (a directory on the host does
// nothing with it). A hint, like HostExpectLookups.
void HostExpectReading(const std::string& dosPath);
// The agent is done with this directory for now: its listing (and those
// below it) and the stats taken ahead there are dropped. Asked again, it
// is read again. A shared directory (HostShareDirectory) is kept.
void HostForgetDirectory(const std::string& dosDirectory);
// Names that match the pattern (DOS wildcards, a bare name without a
// directory) are never answered from the listing cache: every lookup of
// one asks the host (see the rule for the shared server directory above).
// Kept until the cache is emptied (HostResetFiles, HostResetDrives).
void HostAlwaysAskHost(const std::string& dosPattern);
// The directory that other workstations change all through a run (the
// agent's server directory): its listing is read once and not again when
// its times move; every single-name lookup in it is confirmed by its own
// stat (see docs/host-layer.md). Kept like the names always asked.
void HostShareDirectory(const std::string& dosDirectory);
// How many times a whole directory was read so far (for tests).
std::uint64_t HostDirectoryReadings();
int HostGetAttributes(const std::string& dosName, int& attributes);
int HostSetAttributes(const std::string& dosName, int attributes);
int HostSetTime(const std::string& dosName, std::int64_t mtime);
int HostMakeDirectory(const std::string& dosPath);
int HostRemoveDirectory(const std::string& dosPath);
int HostDeleteFile(const std::string& dosName);
// A lock file: created exclusively and empty, in its capital form, with no
// lookup first (the create is the question) and no stored attributes, so
// that taking a lock is one create and one close on the host;
// kDosFileExists while another holds it.
int HostCreateLockFile(const std::string& dosName);
// Removes the lock file this run created: one unlink, nothing asked first.
int HostRemoveLockFile(const std::string& dosName);
// Looks at a lock file another workstation holds: one stat of its capital
// form, the directory never listed (on a network file system a listing of
// the shared directory is the dearest thing to ask of the server, and the
// lock file changes under any listing anyway); kDosOk with its time, or
// kDosFileNotFound once it is gone.
int HostLookAtLockFile(const std::string& dosName, std::int64_t& mtime);
// Renames from over to (to is replaced when it exists and is not
// read-only). With replace false nothing at to is ever replaced, also not
// a file another workstation gives that name at the same moment: access
// denied when the name is taken.
int HostRenameFile(const std::string& from, const std::string& to, bool replace = true);
int HostReadWholeFile(const std::string& dosName, std::string& content);
// One write() with O_APPEND; a short write is kDosDiskFull. A file that
// does not exist yet is made holding headingIfNew + data from the moment
// its name appears.
int HostAppendToFile(const std::string& dosName, const std::string& data,
                     const std::string& headingIfNew = {});
int HostReplaceFile(const std::string& dosName, const std::string& content, int attributes);

// --- The shared logs -------------------------------------------------------

// Appends a block to a shared log whole or not at all; the caller holds the
// log's lock. The block goes in one write() with O_APPEND, then, where the
// file system reports write errors only there (FUSE, network file
// systems), an fsync, and the close. When any step fails the log is cut
// back to the length its server gave before the append, and the condition
// is returned: no part of the block stays. A log that does not exist yet
// is made holding headingIfNew + data from the moment its name appears, or
// not made at all.
int HostAppendLogBlock(const std::string& dosName, const std::string& data,
                       const std::string& headingIfNew = {});
// Empties the file open on handle and writes content into it from its
// start (and syncs it where write errors come only then): a temporary log
// whose write failed holds its whole block again.
int HostRewriteWhole(int handle, const std::string& content);
// Syncs the file open on handle where the file system reports write errors
// only at the fsync or the close; kDosOk elsewhere.
int HostSyncHandle(int handle);

// The length of a file (by its capital name, the directory not listed) as
// its server has it now, past the client's cache of attributes; -1 in
// preview mode.
int HostServerLength(const std::string& dosName, std::int64_t& length);

// What a look at a lock file found: the time its server gave it (seconds
// since the epoch, and in nanoseconds where the file system keeps them), its
// inode number and length.
struct HostLockStamp {
  std::int64_t mtime = 0;
  std::int64_t mtimeNs = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};
// One stat of the lock file (as HostLookAtLockFile), or of any other file
// of the shared directory that others change during a run (a group file
// being rewritten); kDosFileNotFound once it is gone.
int HostLookAtLock(const std::string& dosName, HostLockStamp& stamp);
// Removes the lock file when it is still the one stale describes, and
// never another: the lock gets a second name made of its own name and
// time, which only one breaker can take; what that name holds is compared
// with stale (time, length, and inode where the file system keeps inode
// numbers across names), and only then is the lock's own name removed. A
// lock that is not the stale one (taken again meanwhile) is left as it
// is. kDosOk when this call removed the stale lock; kDosFileExists when
// another lock is there or another workstation is breaking this one;
// kDosFileNotFound when it is gone. On a file system without links the
// lock is renamed instead and put back when it was not the stale one.
int HostBreakStaleLock(const std::string& dosName, const HostLockStamp& stale);
// Test hook: the next count removals of a lock file (HostRemoveLockFile)
// fail as a general failure of the device; 0 switches it off.
void HostSetLockRemovalFaults(int count);
// Whether the next lock removal is to fail (the hook's count taken down).
bool HostLockRemovalFault();

// --- Handles ----------------------------------------------------------------

enum class HostOpenMode {
  ReadWrite,        // an existing file; a read-only one opens for reading only
  ReadOnly,         // an existing file, for reading
  CreateTruncate,   // created or emptied, archive attribute
  CreateExclusive,  // created; kDosFileExists when the name exists
};
// DOS handles start at 5 (0 to 4 are the standard devices).
int HostOpen(const std::string& dosName, HostOpenMode mode, int& handle);
int HostClose(int handle);
int HostRead(int handle, char* data, std::size_t size, std::size_t& got);
// A full disk ends the write short with condition 0.
int HostWrite(int handle, const char* data, std::size_t size, std::size_t& written);
// Writes at offset from the file's start (pwrite), whatever the handle's
// position, which stays where it was. In-place edits go through it: a FAT
// driver that keeps a position of its own per handle puts a write that
// follows a read on the same handle where the read ended, not where the
// kernel's position says; only the offset named with each write reaches
// the bytes meant.
int HostWriteAt(int handle, std::int64_t offset, const char* data, std::size_t size,
                std::size_t& written);
int HostLength(int handle, std::int64_t& length);
int HostSeekCurrent(int handle, std::int64_t offset);
int HostHandleTime(int handle, std::int64_t& mtime);
int HostSetHandleTime(int handle, std::int64_t mtime);
// Moves up to length bytes between the handles' positions;
// sourceEnded tells that the source had no more, a short count without it
// means that the destination filled.
int HostCopy(int from, int to, std::int64_t length, std::int64_t& moved, bool& sourceEnded);
bool HostHandleOpen(int handle);

// Temporaries: open for writing under a name that no DOS lookup sees.
// Where the file system allows, the temporary has no name at all (Linux
// O_TMPFILE) until the commit links it in under its final name (a new
// file) or links and renames it over the old one; elsewhere it is a
// hidden ".~kv<pid>.<n>" file renamed at the commit.
int HostCreateTemporary(const std::string& dosDirectory, int& handle);
// Reserves length bytes for a temporary about to be written from its
// start (the copy knows the length), so that the writes need not extend
// it block by block; what the writing does not reach is given back at the
// commit. A hint: where the host cannot reserve, nothing changes.
int HostReserve(int handle, std::int64_t length);
// nameFree: the caller has just found no file of that name (a new copy);
// the temporary is then linked in without the name being looked up again.
int HostCommitTemporary(int handle, const std::string& dosName, bool nameFree = false);
int HostDiscardTemporary(int handle);
int HostRemoveStaleTemporaries(const std::string& dosDirectory);

// After this many more bytes every write fails as on a full disk; a
// negative count switches the fault off.
void HostSetWriteFaultAfter(std::int64_t bytes);

// Closes the open handles, empties the cache and switches the write fault
// off; the drives and current directories stay (file-service reset).
void HostResetFiles();

// Sources read ahead of the copies (host_read_ahead.cpp), which happens on
// network file systems only; for tests: on every file system, and what
// the helpers did so far (opens served by them, bytes they hold now and
// the most they held at once).
void HostReadAheadEverywhere(bool on);
struct HostReadAheadCounts {
  std::uint64_t served = 0;
  std::size_t held = 0;
  std::size_t peak = 0;
};
HostReadAheadCounts HostReadsAhead();

// --- Time -----------------------------------------------------------------

LocalDateTime HostLocalTime(std::int64_t seconds);
std::int64_t HostEpochFromLocal(const LocalDateTime& when);
// The C library's broken-down form of a local date and time (daylight
// saving left for the library to decide).
std::tm HostTmOf(const LocalDateTime& when);
// mktime (tm normalised, as it leaves it), without a look at the zone
// file on each call.
std::int64_t HostMakeTime(std::tm& tm);

}  // namespace kovra
