// What the parts of the host layer share: the records of the listing
// cache, the drives, the resolution of a DOS path and the open handles, and
// the calls each part offers the others. Only the host layer's own files
// include this; the rest of the agent sees host_fs.h.
// (The parts are listed in host_fs.h.)
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files/host_fs.h"

namespace kovra {
struct DriveKind;
}

namespace kovra::hostfs {

inline constexpr char kTempPrefix[] = ".~kv";  // starts with '.': no DOS name

// --- Host paths (host_fs.cpp) ---------------------------------------------

std::string Join(const std::string& dir, const std::string& name);
bool Within(const std::string& path, const std::string& root);
std::string RealPath(const std::string& path);

// --- The listing cache (host_listing.cpp, host_probes.cpp, host_ahead.cpp) --

struct AheadJob;  // stats taken ahead, private to the listing cache

struct Entry {
  std::string hostName;
  unsigned char type = DT_UNKNOWN;  // as the reading of the directory told it
  ino_t readIno = 0;                // the inode the reading named (0: not read)
  bool statLoaded = false;
  bool statOk = false;
  bool isLink = false;
  bool isDirectory = false;
  bool isRegular = false;
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  dev_t dev = 0;
  ino_t ino = 0;           // of the file itself (a link's target); 0 until stat'ed
  std::string linkTarget;  // real path of a link's target, empty when dangling
  bool attrLoaded = false;
  // From user.DOSATTRIB; -1 when absent, kNoAttrStorage when the file
  // system keeps no extended attributes.
  int storedAttr = -1;
  std::shared_ptr<AheadJob> ahead;  // the job that stats it ahead, if any
  std::uint32_t aheadSlot = 0;
  bool statAhead = false;  // the stat data was taken ahead, not confirmed yet
  // In a partial listing: the host name is not known yet. It is the capital
  // form when that is there, else the one in small letters (ProbeName); when
  // neither is, only a reading of the whole directory tells. hostName holds
  // the capital form meanwhile.
  bool probe = false;
};

// The listing of one host directory. The directory stays open: the host
// calls on its entries go relative to that descriptor, so the kernel walks
// one component instead of the whole path each time.
struct Listing {
  bool loaded = false;
  int fd = -1;
  std::string path;  // host path
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
  bool unsettled = false;
  // Other workstations change this directory all through a run
  // (HostShareDirectory): changed times do not make it read again.
  bool shared = false;
  // Not read: entries holds only the names found by their own stats
  // (probes) and those the agent made, so a name it does not hold is not
  // known to be missing, and what temporaries the directory has is not
  // known either (see host_probes.cpp).
  bool partial = false;
  bool hasTemporaries = false;  // seen at the last reading, or made since
  std::uint64_t lastUse = 0;
  std::int64_t comparedAt = 0;  // monotonic time of the last comparison or reading
  std::vector<std::weak_ptr<AheadJob>> jobs;
  std::unordered_map<std::string, Entry> entries;  // by capital DOS name
  // The entries a sweep said it will ask for, in its order
  // (HostExpectLookups), and how far its lookups came: the next one is
  // found without hashing. Emptied whenever an entry goes (EraseEntry) or
  // the directory is read again.
  std::vector<std::unordered_map<std::string, Entry>::value_type*> sweep;
  std::size_t sweepNext = 0;
};

struct Drive {
  bool mapped = false;
  const DriveKind* kind = nullptr;  // what answers for it (drive_kind.h)
  std::string root;      // host path, no trailing '/' except for "/"
  std::string realRoot;  // the root with symbolic links resolved
  std::vector<std::string> cwd;
};

// How much of a directory's listing must be compared with the host.
enum class Check {
  None,  // the caller confirms what it uses on the host itself
  // Only the directory's descriptor is used (the shared lock files, a
  // name always asked of the host): an
  // open listing of it serves without the way being confirmed again or the
  // directory read again. On a network file system the server directory
  // changes all the time during a login storm, and reading its listing
  // again (hundreds of temporary logs) costs the server more than all the
  // lock traffic together.
  Descriptor,
  Use,   // a lookup from the listing
  Scan,  // a pattern search (an unsettled directory is read again)
};

// Stats an entry relative to its directory's descriptor, once until the
// agent changes it (or a confirmation asks again).
void EnsureStat(const Listing& listing, Entry& e);
// A file or directory that DOS can see.
bool Visible(const Entry& e);
// A link whose target lies outside the drive's root is not followed.
bool Escapes(const Drive& drive, const Entry& e);
void ClearListings();
// Keeps the number of open directory descriptors bounded. Called only when
// a resolution starts, so that no listing in use goes.
void TrimListings();
// Drops an entry from its listing (and the sweep under way there, which
// may point to it).
void EraseEntry(Listing& listing, std::unordered_map<std::string, Entry>::iterator it);
// The entry of a capital DOS name in a listing that was compared with its
// directory, its stat data loaded; null when there is none (or none that
// DOS could see).
Entry* Lookup(Listing& listing, const std::string& name);
// A listed name not looked at yet is confirmed by its own stat, without a
// comparison of the directory: true when that decided the answer (e, null
// when DOS sees nothing there); false when the listing must be compared
// and asked as for a cached name. Counts the one-by-one stats that start
// the stats taken ahead.
bool LookupByOwnStat(Listing& listing, const std::string& name, Entry*& e);
// Whether the listing was compared with its directory (or read, or told
// of our own change) less than 5 ms ago: what it says of a name is then as
// fresh as an answer taken ahead.
bool ComparedJustNow(const Listing& listing);
// Whether a capital DOS name is one of those the listing never answers
// about (HostAlwaysAskHost).
bool AskedOfHost(const std::string& name);
// The entry of such a name, asked of the host now: a stat of the listed
// host name when it differs from the capital one, else (or when that is
// gone) of the capital name, which is the form agents create, and in a
// partial listing then of the form in small letters (the whole directory
// read when neither is there); null when DOS sees nothing there. The
// listing follows the answer.
Entry* LookupOnHost(Listing& listing, const std::string& name);
// Makes a partial listing whole: reads the directory. False (condition
// set, the listing unloaded) when it cannot be read.
bool ReadWhole(Listing& listing, int& condition);
// The loaded listing of a host directory, if there is one.
Listing* FindListing(const std::string& dir);
// Our own changes: the listing follows them without a new reading.
void NoteOwnChange(const std::string& dir);
Entry* NoteCreated(const std::string& dir, const std::string& dosName, const std::string& hostName);
Entry* NoteChanged(const std::string& dir, const std::string& dosName);
void NoteRemoved(const std::string& dir, const std::string& dosName);
// The file a commit has just made under dosName, with these attributes;
// MadeJustNow answers for it less than 5 ms later while the agent changed
// nothing since (see host_listing.cpp).
void NoteMadeFile(const std::string& dosName, int attributes);
bool MadeJustNow(const std::string& dosName, int& attributes);
void ForgetListingsUnder(const std::string& hostPath);
// The key of a DOS directory in the directory cache: "C:\A\B".
std::string DirectoryKey(char letter, const std::vector<std::string>& components, std::size_t count);
// The listing of the directory named by the first count components of a
// normalised path; checked tells whether it was compared with its
// directory now.
Listing* DirectoryListing(const Drive& drive, char letter, const std::vector<std::string>& components,
                          std::size_t count, Check check, bool& checked, int& condition,
                          const std::string* knownKey = nullptr);

// --- Drives and path resolution (host_drives.cpp) -------------------------

Drive* DriveOf(char letter);

// The resolution of a DOS path.
struct Resolved {
  int condition = kDosOk;
  char drive = 0;
  // The normalised components of a path normalised whole; empty where
  // the memo of the directory served (the last one is name either way).
  std::vector<std::string> components;
  std::string hostDir;   // the directory that holds the last component
  std::string name;      // the last component; empty for a drive's root
  bool wild = false;     // name holds wildcards (a pattern was resolved)
  bool exists = false;
  Entry entry;           // a copy: the cache may be read again meanwhile
  std::string hostPath;  // the existing host path, or the one to create
  // The listing of hostDir and the cached entry, valid until the cache
  // next changes (the next resolution or note).
  Listing* listing = nullptr;
  Entry* live = nullptr;
  int dirFd = -1;
  bool isRoot() const { return name.empty(); }
};

// hostConfirms: the caller's host call on the name confirms what it finds
// (an open through the directory's descriptor, which fails when the name
// is gone or is something else now, and checks what it opened); a name
// already looked at is then answered from a listing compared less than
// 5 ms ago without comparing it again. A caller whose call then fails
// resolves again without it.
Resolved Resolve(const std::string& dosPath, bool allowWildcards, bool hostConfirms = false);
// The open for one append to dosName: the file opened O_APPEND (fd, its
// host name in hostName), or, where it is missing, made whole from
// headingIfNew and data at once (created: nothing is left to write, no
// descriptor is open). Refuses a directory, a read-only file and a root.
int OpenForAppend(const std::string& dosName, const std::string& data, const std::string& headingIfNew,
                  Resolved& r, int& fd, bool& created, std::string& hostName);
// The normalised components of the path r was resolved from (dosPath,
// resolved successfully): r's own, or those of the path normalised again
// where the memo of its directory served.
std::vector<std::string> ComponentsOf(const Resolved& r, const std::string& dosPath);
// Moves with every change of a drive or a current directory: a DOS name
// names the same file while it stands.
std::uint64_t PathGeneration();
// The listing of the directory that holds a DOS name, and the name's
// capital form; the name itself is not looked up, and an open listing of the
// directory serves as it is (Check::Descriptor).
Listing* HolderListing(const std::string& dosName, std::string& name, int& condition);
// The listing of the directory a DOS path names (its own entries, not the
// entry of it in its parent).
Listing* DirectoryNamed(const std::string& dosPath, Check check, int& condition);

// --- Attributes (host_attributes.cpp) -------------------------------------

// An entry's storedAttr on a file system without extended attributes: its
// archive bit is the owner's execute bit.
constexpr int kNoAttrStorage = -2;

// The DOS attributes of an entry of the directory dir (open on dirFd):
// stored ones, the directory bit and read-only from the permission bits.
int AttributesOf(int dirFd, const std::string& dir, Entry& e);
int AttributesOf(const Resolved& r, Entry& e);
// For the helpers that take stats ahead: the stored attributes (-1 when
// absent) read relative to dirFd; false when that cannot be done without a
// path, and the lookup is left to read them.
bool StoredAttrAhead(int dirFd, const std::string& hostName, int& storedAttr);
// A file (not a directory) whose attributes have read-only, from its
// permission bits or its stored attributes (read once into the entry).
bool ReadOnlyFile(Resolved& r);
// Stores the DOS bits of attr (read-only, hidden, system, archive) on the
// file at path, in the form of the value stored there now; kept tells
// whether anything was stored (a file system without extended attributes
// takes read-only alone, in the permission bits).
int StoreAttr(const std::string& path, int attr, bool* kept = nullptr);
// The same on a file the layer has just made, open on fd: the text form.
int StoreAttrFd(int fd, int attr);
// The same on the file open on fd, in the form of the value stored on the
// file at formOf (the one it replaces, or itself).
int StoreAttrLike(int fd, const std::string& formOf, int attr);

// --- Files (host_files.cpp) -------------------------------------------------

// Opens a host file without ever waiting (no FIFO, no device); relative to
// dirFd when it is a directory's descriptor. length, when given, receives
// the file's length as the open found it (not for an exclusive create).
int OpenRegularAt(int dirFd, const std::string& path, int flags, int& fd, ErrnoContext context = {},
                  std::int64_t* length = nullptr);
// Opens what a resolution found (r.exists) through its directory's
// descriptor, never by walking its path again: the entry itself, or for a
// link the lookup followed, the link's target once more inside the drive.
// A name swapped for a link since it was checked, or a link that now
// leads out of the drive or to something DOS does not see, is refused
// with access denied. flags: O_PATH for the calls on names, or the open
// flags of a regular file. length, when given, receives the file's length
// as the open found it.
int OpenChecked(const Resolved& r, int flags, int& fd, std::int64_t* length = nullptr,
                std::int64_t* blockSize = nullptr);
// Forgets what the opens found out about the file systems (a device
// number may come back as another mount).
void ForgetFileSystems();
// The name of exactly the file open on fd, for the host calls that take a
// name and no descriptor (chmod, setxattr and utimensat on an O_PATH
// descriptor).
std::string DescriptorPath(int fd);
// Renames within the host without replacing anything at the new name: a
// host object that DOS does not see there (a FIFO, a socket, a device, a
// dangling link) is refused with access denied, as a dangling link is.
int RenameFresh(int fromDir, const std::string& from, int toDir, const std::string& to, bool byLink = false);
// The same with the host's answer: 0, or the errno (EEXIST when the new
// name is taken). Where the file system cannot rename without replacing
// (sshfs), the name is looked at first: a small window, which the callers
// close by holding a lock or accept. byLink closes it where the file
// system has links (sshfs through its hardlink extension, GlusterFS): the
// new name is made as a second link, which is refused when the name is
// taken, and the old one then removed; the look first stays for a file
// system without links. Not for a temporary just closed: sshfs may keep a
// file whose name is removed before it has heard of the close as a
// ".fuse_hidden" file.
int RenameWithoutReplacing(int fromDir, const std::string& from, int toDir, const std::string& to,
                           bool byLink = false);

// --- Handles (host_handles.cpp) ---------------------------------------------

struct Handle {
  int fd = -1;
  std::string hostDir;
  std::string dosName;
  bool readOnly = false;
  bool written = false;
  bool temporary = false;
  bool attrStored = false;  // the temporary got its archive attribute
  std::int64_t reserved = 0;  // space reserved ahead of the writing
  std::int64_t openedLength = -1;  // the length at the open, while nothing was written
  std::int64_t stamp = -1;  // the modification time set on the open file, if any
  std::int64_t blockSize = 0;      // the file system's suggestion for a read (st_blksize)
  // The first bytes of a source a helper read ahead (host_read_ahead.cpp),
  // and how far they were used; the descriptor stands after them.
  std::vector<char> ahead;
  std::size_t aheadAt = 0;
  std::string tempPath;  // empty for an unnamed temporary
  std::string tempName;
};

int NewHandle(Handle h);
Handle* FindHandle(int handle);
// Forgets a handle without closing its descriptor (the caller took it).
void ForgetHandle(int handle);
// Whether a temporary of this process at that host path is open.
bool TemporaryOpen(const std::string& tempPath);
// Writes within the fault budget; a full disk ends the write short.
int WriteAll(int fd, const char* data, std::size_t size, std::size_t& written);
// How much of size the write fault lets through, and what was written.
std::size_t WriteAllowance(std::size_t size);
void SpendWriteBudget(std::int64_t written);

// --- Sources read ahead (host_read_ahead.cpp) -----------------------------

// A source the copies open for reading, as the sweep of its directory goes
// (r resolved just now, for reading only): true when a helper's open and
// first bytes of it serve, h then holding its descriptor, length and those
// bytes. Also hands the next sources of the sweep to the helpers.
bool TakeReadAhead(const Resolved& r, Handle& h);
// Drops every source read ahead (the files are reset).
void DropReadsAhead();

// --- Temporaries (host_temporaries.cpp) -----------------------------------

// A name no DOS lookup sees: ".~kv<pid>.<n>".
std::string TempName();
// Appends data with one write() within the fault budget; a short write is
// kDosDiskFull.
int AppendOnce(int fd, const std::string& data);
// Makes the file name in the directory holding content from the moment the
// name appears (archive attribute stored); kDosFileExists when the name is
// taken, and then nothing is left behind.
int CreateWhole(int dirFd, const std::string& name, const std::string& content);

// --- The shared logs (host_shared_logs.cpp) ----------------------------------

// Whether the file open on fd lies on a disk file system that the kernel
// serves itself (ext2/3/4, XFS, Btrfs, tmpfs, ramfs): it reports a full
// disk at the write and keeps one inode number per file. Elsewhere (FUSE:
// sshfs, GlusterFS, rclone; NFS, SMB) a write may be accepted and fail at
// the fsync or the close, and inode numbers may differ between names of
// one file. Told once per device.
bool KernelDiskFileSystem(int fd);
// Whether fd lies on a FUSE file system (sshfs, GlusterFS's client).
bool FuseFileSystem(int fd);
// fsync where the file system reports write errors only there; the
// condition of the fsync (0 where none was needed).
int SyncWhereLate(int fd);

}  // namespace kovra::hostfs

namespace kovra {

// The host directory's answers to the operations of a drive (drive_kind.h):
// the file services of host_fs.h for a drive mapped to a host directory.
int DirHostPath(const std::string& dosPath, std::string& hostPath);
int DirChangeDirectory(const std::string& dosPath);
int DirFind(const std::string& dosPattern, int searchAttributes, std::vector<HostEntryInfo>& found, HostDetail detail);
int DirGetAttributes(const std::string& dosName, int& attributes);
int DirSetAttributes(const std::string& dosName, int attributes);
int DirSetTime(const std::string& dosName, std::int64_t mtime);
int DirMakeDirectory(const std::string& dosPath);
int DirRemoveDirectory(const std::string& dosPath);
int DirDeleteFile(const std::string& dosName);
int DirRenameFile(const std::string& from, const std::string& to, bool replace);
int DirReadWholeFile(const std::string& dosName, std::string& content);
int DirAppendToFile(const std::string& dosName, const std::string& data, const std::string& headingIfNew);
int DirReplaceFile(const std::string& dosName, const std::string& content, int attributes);
int DirCreateLockFile(const std::string& dosName);
int DirRemoveLockFile(const std::string& dosName);
int DirLookAtLock(const std::string& dosName, HostLockStamp& stamp);
int DirBreakStaleLock(const std::string& dosName, const HostLockStamp& stale);
int DirAppendLogBlock(const std::string& dosName, const std::string& data, const std::string& headingIfNew);
int DirServerLength(const std::string& dosName, std::int64_t& length);
int DirOpen(const std::string& dosName, HostOpenMode mode, int& handle);
int DirClose(int handle);
int DirRead(int handle, char* data, std::size_t size, std::size_t& got);
int DirWrite(int handle, const char* data, std::size_t size, std::size_t& written);
int DirWriteAt(int handle, std::int64_t offset, const char* data, std::size_t size, std::size_t& written);
int DirLength(int handle, std::int64_t& length);
int DirSeekCurrent(int handle, std::int64_t offset);
int DirHandleTime(int handle, std::int64_t& mtime);
int DirSetHandleTime(int handle, std::int64_t mtime);
int DirCopy(int from, int to, std::int64_t length, std::int64_t& moved, bool& sourceEnded);
bool DirHandleOpen(int handle);
int DirRewriteWhole(int handle, const std::string& content);
int DirSyncHandle(int handle);
int DirCreateTemporary(const std::string& dosDirectory, int& handle);
int DirReserve(int handle, std::int64_t length);
int DirCommitTemporary(int handle, const std::string& dosName, bool nameFree);
int DirDiscardTemporary(int handle);
int DirRemoveStaleTemporaries(const std::string& dosDirectory);
void DirExpectLookups(const std::string& dosDirectory, const std::vector<std::string>& names, HostDetail detail);
void DirExpectDirectory(const std::string& dosDirectory, std::size_t lookups);
void DirExpectLaterLookup(const std::string& dosDirectory);
void DirForgetDirectory(const std::string& dosDirectory);
void DirShareDirectory(const std::string& dosDirectory);
void DirAlwaysAskHost(const std::string& dosPattern);
void DirResetFiles();

}  // namespace kovra
