// The host side of the shared logs: a block appended to a server log whole
// or not at all, a temporary log rewritten whole after a failed write, and
// the break of a lock file that a stopped workstation left behind, made so
// that it can never remove a lock another workstation has just taken.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "platform/files/host_fs_internal.h"

namespace kovra::hostfs {

namespace {

// By device: the file system's type (statfs), 0 when it cannot be told.
std::unordered_map<dev_t, unsigned long> gFileSystemType;

unsigned long FileSystemType(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  auto it = gFileSystemType.find(st.st_dev);
  if (it != gFileSystemType.end()) return it->second;
  struct statfs fs;
  const unsigned long type = fstatfs(fd, &fs) == 0 ? static_cast<unsigned long>(fs.f_type) : 0;
  gFileSystemType.emplace(st.st_dev, type);
  return type;
}

bool KernelDiskType(unsigned long type) {
  return type == 0xEF53 || type == 0x58465342 || type == 0x9123683E || type == 0x01021994 ||
         type == 0x858458F6;
}

// The length of the file as its server has it now: a FUSE or NFS client
// may answer a stat from attributes it took a moment ago, before the
// previous holder of the lock appended through another client.
int ServerLength(int fd, std::int64_t& length) {
  struct statx stx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &stx) == 0) {
    length = static_cast<std::int64_t>(stx.stx_size);
    return kDosOk;
  }
  if (errno != ENOSYS && errno != EINVAL) return DosConditionFromErrno(errno);
  struct stat st;
  if (fstat(fd, &st) != 0) return DosConditionFromErrno(errno);
  length = st.st_size;
  return kDosOk;
}

// Cuts the file back to length: on fd while it is open, else through a new
// open of the name. True when the file is that long again.
bool CutBack(int fd, int dirFd, const std::string& name, std::int64_t length) {
  const bool own = fd < 0;
  if (own) fd = openat(dirFd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool cut = ftruncate(fd, static_cast<off_t>(length)) == 0 && SyncWhereLate(fd) == kDosOk;
  if (own && close(fd) != 0 && errno != EINTR) cut = false;
  return cut;
}

int gLockRemovalFaults = 0;

// The name a breaker gives the stale lock while it makes sure of it: made
// of the lock's name and the time the server gave it, so that every
// workstation that finds the same stale lock picks the same name and only
// one of them gets it. Starts with '.': no DOS name.
std::string BreakName(const std::string& lockName, std::int64_t mtime) {
  return ".kvbrk-" + lockName + "-" + std::to_string(mtime);
}

// Whether st (the breaker's name, just given) is the lock that was found
// stale: same time, same length and, where the file system keeps inode
// numbers across names, same inode.
bool SameLock(int dirFd, const struct stat& st, const HostLockStamp& stale) {
  if (st.st_mtime != stale.mtime || static_cast<std::uint64_t>(st.st_size) != stale.size) return false;
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool inodesKept = fd >= 0 && KernelDiskFileSystem(fd);
  if (fd >= 0) close(fd);
  return !inodesKept || static_cast<std::uint64_t>(st.st_ino) == stale.inode;
}

}  // namespace

bool KernelDiskFileSystem(int fd) { return KernelDiskType(FileSystemType(fd)); }

bool FuseFileSystem(int fd) { return FileSystemType(fd) == 0x65735546; }

int SyncWhereLate(int fd) {
  if (KernelDiskFileSystem(fd)) return kDosOk;
  if (fsync(fd) == 0 || errno == EINVAL) return kDosOk;
  return DosConditionFromErrno(errno);
}

}  // namespace kovra::hostfs

namespace kovra {

using namespace hostfs;

int DirAppendLogBlock(const std::string& dosName, const std::string& data,
                       const std::string& headingIfNew) {
  // A new log appears whole, its heading and the block together, or not
  // at all.
  Resolved r;
  int fd = -1;
  bool created = false;
  std::string hostName;
  int condition = OpenForAppend(dosName, data, headingIfNew, r, fd, created, hostName);
  if (condition != kDosOk || created) return condition;
  NoteChanged(r.hostDir, r.name);
  if (data.empty()) {
    close(fd);
    return kDosOk;
  }
  // The length before the append, where a failed one is cut back to: the
  // caller holds the log's lock, so nothing else is appended meanwhile.
  // Without it nothing is written.
  std::int64_t before = 0;
  condition = ServerLength(fd, before);
  if (condition != kDosOk) {
    close(fd);
    return condition;
  }
  // One write, so that appenders on other workstations never interleave
  // inside a block; then, where write errors come only there, the fsync
  // and the close.
  condition = AppendOnce(fd, data);
  if (condition == kDosOk) condition = SyncWhereLate(fd);
  // And the server must have it: where write errors come late, the length
  // it gives now is checked too (sshfs has been seen to answer a write it
  // failed on a full disk with nothing at the fsync). A longer log is left
  // as it is: what follows the block is not this append's to cut.
  std::int64_t after = 0;
  if (condition == kDosOk && !KernelDiskFileSystem(fd) && ServerLength(fd, after) == kDosOk &&
      after < before + static_cast<std::int64_t>(data.size()))
    condition = kDosDiskFull;
  bool cut = condition != kDosOk && CutBack(fd, r.dirFd, hostName, before);
  if (close(fd) != 0 && errno != EINTR && condition == kDosOk) condition = DosConditionFromErrno(errno);
  if (condition != kDosOk && !cut) CutBack(-1, r.dirFd, hostName, before);
  return condition;
}

int DirRewriteWhole(int handle, const std::string& content) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->readOnly) return kDosAccessDenied;
  h->written = true;
  if (ftruncate(h->fd, 0) != 0 || lseek(h->fd, 0, SEEK_SET) != 0) return DosConditionFromErrno(errno);
  std::size_t written = 0;
  int condition = WriteAll(h->fd, content.data(), content.size(), written);
  if (condition == kDosOk && written < content.size()) condition = kDosDiskFull;
  if (condition == kDosOk) condition = SyncWhereLate(h->fd);
  return condition;
}

int DirSyncHandle(int handle) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  return SyncWhereLate(h->fd);
}

int DirServerLength(const std::string& dosName, std::int64_t& length) {
  std::string name;
  int condition = kDosOk;
  Listing* listing = HolderListing(dosName, name, condition);
  if (!listing) return condition;
  int fd = openat(listing->fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return DosConditionFromErrno(errno);
  condition = ServerLength(fd, length);
  close(fd);
  return condition;
}

int DirLookAtLock(const std::string& dosName, HostLockStamp& stamp) {
  stamp = {};
  std::string name;
  int condition = kDosOk;
  Listing* listing = HolderListing(dosName, name, condition);
  if (!listing) return condition;
  struct stat st;
  if (fstatat(listing->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DosConditionFromErrno(errno);
  stamp.mtime = st.st_mtime;
  stamp.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  return kDosOk;
}

int DirBreakStaleLock(const std::string& dosName, const HostLockStamp& stale) {
  std::string name;
  int condition = kDosOk;
  Listing* listing = HolderListing(dosName, name, condition);
  if (!listing) return condition;
  const int dirFd = listing->fd;
  const std::string dir = listing->path;
  const std::string breakName = BreakName(name, stale.mtime);
  // The lock is given a second name of the breaker's own; the lock file
  // stays where it is. The name is taken only once: a second breaker of
  // the same stale lock is refused it and leaves the lock alone.
  bool linked = linkat(dirFd, name.c_str(), dirFd, breakName.c_str(), 0) == 0;
  int error = linked ? 0 : errno;
  if (error == EEXIST) return kDosFileExists;
  if (error == ENOENT) return kDosFileNotFound;
  if (!linked && error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK &&
      error != EIO && error != ENOSYS)
    return DosConditionFromErrno(error);
  if (!linked) {
    // A file system without links: the lock is renamed to that name
    // instead, and put back when it was not the stale one. Between the
    // two a third workstation may take the lock: the window that links
    // close.
    error = RenameWithoutReplacing(dirFd, name, dirFd, breakName);
    if (error == EEXIST) return kDosFileExists;
    if (error == ENOENT) return kDosFileNotFound;
    if (error != 0) return DosConditionFromErrno(error);
    NoteRemoved(dir, name);
  }
  struct stat st;
  const bool same = fstatat(dirFd, breakName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameLock(dirFd, st, stale);
  if (!same) {
    // A fresh lock (the stale one was broken by another workstation, and
    // the lock taken again since): it stays, or goes back, as it was.
    if (!linked && RenameWithoutReplacing(dirFd, breakName, dirFd, name) == 0) {
      NoteCreated(dir, name, name);
      return kDosFileExists;
    }
    unlinkat(dirFd, breakName.c_str(), 0);
    return kDosFileExists;
  }
  // The stale lock itself: while the breaker's name holds it no other
  // breaker can get at it, and no workstation can take the lock, so the
  // name removed is the stale lock's.
  condition = kDosOk;
  if (linked && unlinkat(dirFd, name.c_str(), 0) != 0) condition = DosConditionFromErrno(errno);
  NoteRemoved(dir, name);
  unlinkat(dirFd, breakName.c_str(), 0);
  return condition;
}

void HostSetLockRemovalFaults(int count) { gLockRemovalFaults = count; }

bool HostLockRemovalFault() {
  if (gLockRemovalFaults <= 0) return false;
  --gLockRemovalFaults;
  return true;
}

}  // namespace kovra
