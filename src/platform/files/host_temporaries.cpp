// Temporaries: a file written under a name no DOS lookup sees and given
// its final name at the commit, so that a reader never finds it half
// written and a stopped run leaves the old file in place.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/host_fs_internal.h"

namespace kovra::hostfs {

namespace {

unsigned gTempCounter = 0;

}  // namespace

std::string TempName() {
  return std::string(kTempPrefix) + std::to_string(getpid()) + "." + std::to_string(++gTempCounter);
}

namespace {

// How an unnamed temporary (O_TMPFILE) is given its name at the commit:
// by its descriptor (needs the right to look files up by descriptor), or
// through /proc/self/fd. Found out once, on the first unnamed temporary.
enum class LinkWay { Unknown, Descriptor, Proc, None };
LinkWay gLinkWay = LinkWay::Unknown;

int LinkUnnamed(int fd, int dirFd, const std::string& name, LinkWay way) {
  if (way == LinkWay::Descriptor) return linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH);
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, proc.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Opens an unnamed temporary in the directory; -1 where the file system or
// the process cannot make and later name one.
int OpenUnnamed(int dirFd) {
  if (gLinkWay == LinkWay::None) return -1;
  int fd = openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0 || gLinkWay != LinkWay::Unknown) return fd;
  // The probe links a file of its own: a file once linked cannot be
  // linked again after its name is removed.
  int probeFd = openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  gLinkWay = LinkWay::None;
  for (LinkWay way : {LinkWay::Descriptor, LinkWay::Proc}) {
    std::string probe = TempName();
    if (probeFd >= 0 && LinkUnnamed(probeFd, dirFd, probe, way) == 0) {
      unlinkat(dirFd, probe.c_str(), 0);
      gLinkWay = way;
      break;
    }
  }
  if (probeFd >= 0) close(probeFd);
  if (gLinkWay == LinkWay::None) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives an unnamed temporary the name of r (its directory's listing
// resolved just now): linked in when the name is free, else linked under a
// temporary name and renamed over the old file.
int NameUnnamed(int fd, const Resolved& r) {
  if (!r.exists) {
    // The name DOS sees as free holds something it does not see (a FIFO,
    // a socket, a device, a dangling link): that is never replaced.
    if (LinkUnnamed(fd, r.dirFd, r.name, gLinkWay) == 0) return kDosOk;
    return errno == EEXIST ? kDosAccessDenied : DosConditionFromErrno(errno);
  }
  std::string temp = TempName();
  if (LinkUnnamed(fd, r.dirFd, temp, gLinkWay) != 0) return DosConditionFromErrno(errno);
  std::string target = r.exists ? r.entry.hostName : r.name;
  if (renameat(r.dirFd, temp.c_str(), r.dirFd, target.c_str()) != 0) {
    int error = errno;
    unlinkat(r.dirFd, temp.c_str(), 0);
    return DosConditionFromErrno(error);
  }
  return kDosOk;
}

// The stamp set on a temporary while it was open, on the file it became.
// A FAT driver writes the directory entry at the close with the time of
// the close, whatever was set before; the time is then set again through
// the committed file. One stat when the stamp held, as it does elsewhere.
// A stamp that does not hold even so is left (the copy keeps the time of
// its making, as with any failed stamp).
void KeepStamp(const std::string& path, std::int64_t stamp) {
  if (stamp < 0) return;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec == stamp) return;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(stamp);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The entry of a file that a commit has just named: the file is the
// temporary, its stored attributes the ones it was made with. Its stat
// data is read when asked for.
void NoteMadeByTemporary(Entry* e, bool attrStored) {
  if (!e || !attrStored) return;
  e->storedAttr = kDosArchiveBit;
  e->attrLoaded = true;
  e->ino = 0;
}

// --- The commit: one way per kind of temporary ----------------------------

// What a commit takes over from the temporary's handle, which goes.
struct Committing {
  int fd = -1;
  std::string temp, tempName, tempDir;  // a named temporary's path and name; its directory
  bool attrStored = false;
  std::int64_t stamp = -1;
  bool unnamed() const { return temp.empty(); }
};

// Takes the temporary over from its handle. Reserved space the writing did
// not reach is given back; condition tells when that failed.
Committing TakeTemporary(Handle& h, int& condition) {
  Committing c;
  c.fd = h.fd;
  c.temp = std::move(h.tempPath);
  c.tempName = std::move(h.tempName);
  c.tempDir = std::move(h.hostDir);
  c.attrStored = h.attrStored;
  c.stamp = h.stamp;
  if (h.reserved > 0) {
    off_t end = lseek(c.fd, 0, SEEK_CUR);
    if (end < 0 || (end < h.reserved && ftruncate(c.fd, end) != 0)) {
      condition = DosConditionFromErrno(errno);
    }
  }
  return c;
}

// The name the temporary becomes, resolved: never the root, a directory or
// a read-only file.
int CommitTarget(const std::string& dosName, Resolved& r) {
  r = Resolve(dosName, false);
  if (r.condition != kDosOk) return PathCondition(r.condition);
  if (r.isRoot()) return kDosAccessDenied;
  if (r.exists && (r.entry.isDirectory || ReadOnlyFile(r))) return kDosAccessDenied;
  return kDosOk;
}

// Closes an unnamed temporary that has just been named. Where the close
// fails (a network file system reports write errors there), the file goes
// again, as a failed copy's would, and the close's error is the commit's.
int CloseNamed(int fd, int dirFd, const std::string& dir, const std::string& hostName,
               const std::string& dosName) {
  if (close(fd) == 0 || errno == EINTR) return kDosOk;
  const int condition = DosConditionFromErrno(errno);
  unlinkat(dirFd, hostName.c_str(), 0);
  NoteRemoved(dir, dosName);
  return condition;
}

// The file the temporary became, in the listing cache, with its stamp.
void NoteCommitted(const Committing& c, const Resolved& r, const std::string& targetName) {
  KeepStamp(Join(r.hostDir, targetName), c.stamp);
  Entry* e = nullptr;
  if (r.exists) {
    e = NoteChanged(r.hostDir, r.name);
    NoteOwnChange(r.hostDir);
  } else {
    e = NoteCreated(r.hostDir, r.name, r.name);
  }
  NoteMadeByTemporary(e, c.attrStored);
}

// The caller has just looked for the name and found no file: while that
// look (the directory compared) lies less than 5 ms back, an unnamed
// temporary is linked in under the name without asking again (the link
// refuses a name that is there). False, with nothing done, for a name the
// listing holds, an older look or a refused link: the commit then asks the
// host. True when linked; condition is the commit's outcome.
bool LinkWithoutLooking(const Committing& c, const std::string& dosName, int& condition) {
  std::string name;
  int found = kDosOk;
  Listing* listing = HolderListing(dosName, name, found);
  if (!listing || listing->partial || !ComparedJustNow(*listing) || listing->entries.count(name) != 0 ||
      LinkUnnamed(c.fd, listing->fd, name, gLinkWay) != 0) {
    return false;
  }
  const std::string dir = listing->path;
  // The caller asks for the new file's attributes next: its own descriptor
  // tells the permissions that decide read-only.
  struct stat st;
  const bool known = c.attrStored && fstat(c.fd, &st) == 0;
  condition = CloseNamed(c.fd, listing->fd, dir, name, name);
  if (condition != kDosOk) return true;
  KeepStamp(Join(dir, name), c.stamp);
  NoteMadeByTemporary(NoteCreated(dir, name, name), c.attrStored);
  if (known) {
    Entry made;
    made.mode = st.st_mode;
    made.storedAttr = kDosArchiveBit;
    made.attrLoaded = true;
    NoteMadeFile(dosName, AttributesOf(-1, dir, made));
  }
  return true;
}

// An unnamed temporary (O_TMPFILE) can only be named while it is open: it
// is linked in (or over the old file), then closed. A failed commit leaves
// nothing behind.
int CommitUnnamed(const Committing& c, const std::string& dosName, bool nameFree, int condition) {
  if (nameFree && condition == kDosOk && LinkWithoutLooking(c, dosName, condition)) return condition;
  Resolved r;
  if (condition == kDosOk) condition = CommitTarget(dosName, r);
  if (condition != kDosOk) {
    close(c.fd);
    return condition;
  }
  const std::string targetName = r.exists ? r.entry.hostName : r.name;
  condition = NameUnnamed(c.fd, r);
  if (condition != kDosOk) {
    close(c.fd);
    return condition;
  }
  condition = CloseNamed(c.fd, r.dirFd, r.hostDir, targetName, r.name);
  if (condition != kDosOk) return condition;
  NoteCommitted(c, r, targetName);
  return kDosOk;
}

// A named temporary is closed first, so that a failing close (a network
// file system reports write errors there) leaves the old file in place,
// then renamed over the name. A failed commit removes it.
int CommitNamed(const Committing& c, const std::string& dosName, int condition) {
  if (close(c.fd) != 0 && errno != EINTR && condition == kDosOk) condition = DosConditionFromErrno(errno);
  Resolved r;
  if (condition == kDosOk) condition = CommitTarget(dosName, r);
  const std::string targetName = r.exists ? r.entry.hostName : r.name;
  if (condition == kDosOk) {
    // Within one directory both names go relative to its descriptor.
    if (c.tempDir == r.hostDir && r.dirFd >= 0 && !r.exists) {
      condition = RenameFresh(r.dirFd, c.tempName, r.dirFd, targetName);
    } else {
      int moved = c.tempDir == r.hostDir && r.dirFd >= 0
                      ? renameat(r.dirFd, c.tempName.c_str(), r.dirFd, targetName.c_str())
                      : rename(c.temp.c_str(), Join(r.hostDir, targetName).c_str());
      if (moved != 0) condition = DosConditionFromErrno(errno);
    }
  }
  if (condition != kDosOk) {
    unlink(c.temp.c_str());
    NoteOwnChange(c.tempDir);
    return condition;
  }
  if (c.tempDir != r.hostDir) NoteOwnChange(c.tempDir);
  NoteCommitted(c, r, targetName);
  return kDosOk;
}

}  // namespace

int AppendOnce(int fd, const std::string& data) {
  std::size_t allowed = WriteAllowance(data.size());
  ssize_t n;
  do n = allowed ? write(fd, data.data(), allowed) : 0; while (n < 0 && errno == EINTR);
  if (n < 0) return DosConditionFromErrno(errno);
  if (n > 0) SpendWriteBudget(n);
  if (static_cast<std::size_t>(n) < data.size()) return kDosDiskFull;
  return kDosOk;
}

// The content goes into a temporary that is then given the name without
// replacing anything there, so that the name appears holding all of it.
// On a disk file system of the kernel's own the temporary is unnamed
// (O_TMPFILE) and linked in. Elsewhere (FUSE, network file systems) it is
// a hidden file, written and synced (such file systems report write errors
// at the fsync or the close) and renamed while still open. It is never
// unlinked once closed: sshfs keeps a file that is unlinked while it still
// counts it open (its close is told to sshfs after close() returns) as a
// ".fuse_hidden" file that stays; unlinked while open, it goes at the
// close. A file system that cannot give the name that way (no links;
// rclone fails the link with EIO) gets the file created exclusively under
// its name and written with one write. Any failure leaves nothing under
// the name.
int CreateWhole(int dirFd, const std::string& name, const std::string& content) {
  int fd = OpenUnnamed(dirFd);
  const bool unnamed = fd >= 0;
  std::string temp;
  if (!unnamed) {
    temp = TempName();
    int condition = OpenRegularAt(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL, fd, {.exclusiveCreate = true});
    if (condition != kDosOk) return condition;
  }
  StoreAttrFd(fd, kDosArchiveBit);
  int condition = AppendOnce(fd, content);
  if (condition == kDosOk) condition = SyncWhereLate(fd);
  int error = -1;  // the naming's errno; -1 while it was not tried
  if (condition == kDosOk) {
    error = unnamed ? (LinkUnnamed(fd, dirFd, name, gLinkWay) == 0 ? 0 : errno)
                    : RenameWithoutReplacing(dirFd, temp, dirFd, name);
  }
  if (!unnamed && error != 0) unlinkat(dirFd, temp.c_str(), 0);
  if (close(fd) != 0 && errno != EINTR && condition == kDosOk && error == 0) {
    condition = DosConditionFromErrno(errno);
    unlinkat(dirFd, name.c_str(), 0);
  }
  if (condition != kDosOk) return condition;
  if (error == 0) return kDosOk;
  if (error == EEXIST) return kDosFileExists;
  condition = OpenRegularAt(dirFd, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, fd,
                            {.exclusiveCreate = true});
  if (condition != kDosOk) return condition;
  StoreAttrFd(fd, kDosArchiveBit);
  condition = AppendOnce(fd, content);
  if (condition == kDosOk) condition = SyncWhereLate(fd);
  if (condition != kDosOk) unlinkat(dirFd, name.c_str(), 0);
  if (close(fd) != 0 && errno != EINTR && condition == kDosOk) {
    condition = DosConditionFromErrno(errno);
    unlinkat(dirFd, name.c_str(), 0);
  }
  return condition;
}

}  // namespace kovra::hostfs

namespace kovra {

using namespace hostfs;

int DirCreateTemporary(const std::string& dosDirectory, int& handle) {
  handle = -1;
  int condition = kDosOk;
  Listing* listing = DirectoryNamed(dosDirectory, Check::None, condition);
  if (!listing) return condition;
  Handle h;
  h.hostDir = listing->path;
  h.temporary = true;
  // An unnamed temporary: a stopped run leaves nothing behind, and a new
  // file costs one directory entry (its final name) instead of three
  // changes (temporary name made, renamed, removed).
  h.fd = OpenUnnamed(listing->fd);
  if (h.fd >= 0) {
    h.attrStored = StoreAttrFd(h.fd, kDosArchiveBit) == kDosOk;
    handle = NewHandle(std::move(h));
    return kDosOk;
  }
  h.tempName = TempName();
  h.tempPath = Join(listing->path, h.tempName);
  condition = OpenRegularAt(listing->fd, h.tempName, O_RDWR | O_CREAT | O_EXCL, h.fd,
                            {.exclusiveCreate = true});
  if (condition == kDosFileNotFound) condition = kDosPathNotFound;  // the directory went
  if (condition != kDosOk) return condition;
  h.attrStored = StoreAttrFd(h.fd, kDosArchiveBit) == kDosOk;
  listing->hasTemporaries = true;
  NoteOwnChange(h.hostDir);
  handle = NewHandle(std::move(h));
  return kDosOk;
}

int DirReserve(int handle, std::int64_t length) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->readOnly) return kDosAccessDenied;
  // A file of one block is written with one call anyway; a longer one is
  // given its whole length at once, so that no write has to extend it.
  // The space is a hint: where the host cannot reserve it, the writes
  // find out about a full disk as before.
  constexpr std::int64_t kWorthReserving = 16384;
  if (length <= kWorthReserving || length <= h->reserved || h->written) return kDosOk;
  if (fallocate(h->fd, 0, 0, static_cast<off_t>(length)) == 0) h->reserved = length;
  return kDosOk;
}

int DirCommitTemporary(int handle, const std::string& dosName, bool nameFree) {
  Handle* h = FindHandle(handle);
  if (!h || !h->temporary) return kDosInvalidHandle;
  int condition = kDosOk;
  Committing c = TakeTemporary(*h, condition);
  ForgetHandle(handle);
  return c.unnamed() ? CommitUnnamed(c, dosName, nameFree, condition) : CommitNamed(c, dosName, condition);
}

int DirDiscardTemporary(int handle) {
  Handle* h = FindHandle(handle);
  if (!h || !h->temporary) return kDosInvalidHandle;
  std::string dir = h->hostDir;
  int condition = DirClose(handle);  // removes the file
  NoteOwnChange(dir);
  return condition;
}

int DirRemoveStaleTemporaries(const std::string& dosDirectory) {
  int condition = kDosOk;
  Listing* listing = DirectoryNamed(dosDirectory, Check::Use, condition);
  // A partial listing has not seen what temporaries there are.
  if (!listing || (listing->partial && !ReadWhole(*listing, condition))) return condition;
  // The reading of the directory (compared with it just now) saw none and
  // the agent made none since: nothing to look for.
  if (!listing->hasTemporaries) return kDosOk;
  int fd = openat(listing->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    int error = errno;
    if (fd >= 0) close(fd);
    return DosConditionFromErrno(error, {.onTheWay = true});
  }
  const std::string dir = listing->path;
  std::vector<std::string> stale;
  bool kept = false;
  const std::size_t prefix = std::strlen(kTempPrefix);
  while (dirent* de = readdir(d)) {
    if (std::strncmp(de->d_name, kTempPrefix, prefix) != 0) continue;
    long pid = std::strtol(de->d_name + prefix, nullptr, 10);
    std::string path = Join(dir, de->d_name);
    if (pid == getpid()) {
      if (TemporaryOpen(path)) {
        kept = true;
        continue;
      }
    } else if (pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0) {
      kept = true;
      continue;  // another agent's copy in progress
    }
    stale.push_back(de->d_name);
  }
  closedir(d);
  for (const std::string& name : stale) unlinkat(listing->fd, name.c_str(), 0);
  listing->hasTemporaries = kept;
  NoteOwnChange(dir);
  return kDosOk;
}

}  // namespace kovra
