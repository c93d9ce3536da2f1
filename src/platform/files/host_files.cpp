// Operations on named files and directories: each resolves its DOS name
// through the listing cache, makes one host call relative to what it found
// and tells the cache what it changed. A call that finds a cached entry
// gone drops it and reports the file as not found.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "platform/files/host_fs_internal.h"

namespace kovra::hostfs {

namespace {

int OpenFlags() { return O_CLOEXEC | O_NOCTTY | O_NONBLOCK; }

// The disk file systems the kernel serves itself (ext2/3/4, XFS, Btrfs,
// tmpfs): they ignore O_NONBLOCK on a regular file. Elsewhere the flag is
// not the kernel's alone: a FUSE file system (sshfs, GlusterFS) is handed
// the descriptor's flags with every read and write, and may act on them.
bool IgnoresNonBlocking(unsigned long type) {
  return type == 0xEF53 || type == 0x58465342 || type == 0x9123683E || type == 0x01021994;
}

// By device: whether O_NONBLOCK changes nothing on its regular files.
std::unordered_map<dev_t, bool> gIgnoresNonBlocking;

// Whether the open regular file on fd (st its fstat) can keep O_NONBLOCK:
// told once per device (one fstatfs), so that the copy of many files on a
// local disk makes no call for it.
bool NonBlockingHarmless(int fd, const struct stat& st) {
  auto it = gIgnoresNonBlocking.find(st.st_dev);
  if (it != gIgnoresNonBlocking.end()) return it->second;
  struct statfs fs;
  const bool harmless = fstatfs(fd, &fs) == 0 && IgnoresNonBlocking(static_cast<unsigned long>(fs.f_type));
  gIgnoresNonBlocking.emplace(st.st_dev, harmless);
  return harmless;
}

// O_NONBLOCK made the open of a name that turned out to be a FIFO return
// at once; on a regular file it goes again (F_SETFL changes only the
// status flags: O_APPEND stays), except where it changes nothing.
void ClearNonBlocking(int fd, int flags, const struct stat& st) {
  if (!NonBlockingHarmless(fd, st)) fcntl(fd, F_SETFL, flags & O_APPEND);
}

}  // namespace

void ForgetFileSystems() { gIgnoresNonBlocking.clear(); }

int OpenRegularAt(int dirFd, const std::string& path, int flags, int& fd, ErrnoContext context,
                  std::int64_t* length) {
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    // Made by this call: a new regular file, nothing that could block.
    // Over SFTP (sshfs) the exclusive create of a name that exists fails
    // as "permission denied": its version 3 has no status for "exists". A
    // name that is there after the refusal is a file that exists, as a
    // local disk answers (lock files and temporary logs rely on that); a
    // name gone again meanwhile (a lock released at that moment) is tried
    // once more, so that only the refusal of a name that is not there is
    // a denial.
    for (int attempt = 0;; ++attempt) {
      fd = openat(dirFd, path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd >= 0) return kDosOk;
      int error = errno;
      struct stat st;
      if ((error != EACCES && error != EPERM) || attempt == 3 || !context.exclusiveCreate)
        return DosConditionFromErrno(error, context);
      if (fstatat(dirFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return DosConditionFromErrno(EEXIST, context);
    }
  }
  fd = openat(dirFd, path.c_str(), flags | OpenFlags(), 0666);
  if (fd < 0) return DosConditionFromErrno(errno, context);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fd = -1;
    return kDosAccessDenied;
  }
  ClearNonBlocking(fd, flags, st);
  if (length) *length = st.st_size;
  return kDosOk;
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int OpenChecked(const Resolved& r, int flags, int& fd, std::int64_t* length, std::int64_t* blockSize) {
  fd = -1;
  const bool pathOnly = (flags & O_PATH) != 0;
  const int base = flags | O_CLOEXEC | O_NOCTTY | (pathOnly ? 0 : O_NONBLOCK);
  const char* name = r.entry.hostName.c_str();
  fd = openat(r.dirFd, name, base | O_NOFOLLOW);
  struct stat st;
  bool link = fd < 0 && errno == ELOOP;
  if (fd >= 0 && pathOnly) {
    if (fstat(fd, &st) != 0) {
      int error = errno;
      close(fd);
      fd = -1;
      return DosConditionFromErrno(error);
    }
    link = S_ISLNK(st.st_mode);
    if (link) {
      close(fd);
      fd = -1;
    }
  }
  if (link) {
    // Followed only when the lookup followed it, and only to a place
    // inside the drive that the descriptor itself names.
    const Drive* drive = DriveOf(r.drive);
    if (!r.entry.isLink || !drive) return kDosAccessDenied;
    fd = openat(r.dirFd, name, base);
    if (fd < 0) return DosConditionFromErrno(errno);
    char target[4096];
    ssize_t n = readlink(DescriptorPath(fd).c_str(), target, sizeof target - 1);
    if (n <= 0 || !Within(std::string(target, static_cast<std::size_t>(n)), drive->realRoot)) {
      close(fd);
      fd = -1;
      return kDosAccessDenied;
    }
  }
  if (fd < 0) return DosConditionFromErrno(errno);
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
      S_ISDIR(st.st_mode) != r.entry.isDirectory) {
    close(fd);
    fd = -1;
    return kDosAccessDenied;
  }
  if (!pathOnly && S_ISREG(st.st_mode)) ClearNonBlocking(fd, flags, st);
  else if (!pathOnly) fcntl(fd, F_SETFL, flags & O_APPEND);
  if (length) *length = st.st_size;
  if (blockSize) *blockSize = st.st_blksize;
  return kDosOk;
}

namespace {

// Gives a file its new name as a second link, which the file system
// refuses when the name is taken, then takes the old name away. -1 where
// the file system has no links for it (or it is a directory): the caller
// renames another way.
int RenameByLink(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) {
    int error = errno;
    if (error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK ||
        error == EIO)
      return -1;
    return error;
  }
  if (unlinkat(fromDir, from.c_str(), 0) == 0 || errno == ENOENT) return 0;
  // The old name stays: the new one goes again, so that nothing was renamed.
  int error = errno;
  unlinkat(toDir, to.c_str(), 0);
  return error;
}

}  // namespace

int RenameWithoutReplacing(int fromDir, const std::string& from, int toDir, const std::string& to, bool byLink) {
  if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return error;
  if (byLink) {
    error = RenameByLink(fromDir, from, toDir, to);
    if (error >= 0) return error;
  }
  // A file system that cannot rename without replacing, and no link: the
  // name is looked at first (a small window, as on any such file system).
  struct stat st;
  if (fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return errno;
  return 0;
}

int RenameFresh(int fromDir, const std::string& from, int toDir, const std::string& to, bool byLink) {
  int error = RenameWithoutReplacing(fromDir, from, toDir, to, byLink);
  if (error == 0) return kDosOk;
  return error == EEXIST ? kDosAccessDenied : DosConditionFromErrno(error);
}

}  // namespace kovra::hostfs

namespace kovra {

using namespace hostfs;

int DirSetTime(const std::string& dosName, std::int64_t mtime) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  if (r.entry.isDirectory || ReadOnlyFile(r)) return kDosAccessDenied;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  int fd = -1;
  int condition = OpenChecked(r, O_PATH, fd);
  if (condition == kDosOk && utimensat(AT_FDCWD, DescriptorPath(fd).c_str(), times, 0) != 0) {
    condition = DosConditionFromErrno(errno);
  }
  if (fd >= 0) close(fd);
  if (condition == kDosFileNotFound) NoteRemoved(r.hostDir, r.name);
  if (condition != kDosOk) return condition;
  NoteChanged(r.hostDir, r.name);
  return kDosOk;
}

int DirMakeDirectory(const std::string& dosPath) {
  Resolved r = Resolve(dosPath, false);
  if (r.condition != kDosOk) return PathCondition(r.condition);
  if (r.isRoot() || r.exists) return kDosAccessDenied;
  if (mkdirat(r.dirFd, r.name.c_str(), 0777) != 0) {
    return DosConditionFromErrno(errno, {.onTheWay = true});
  }
  NoteCreated(r.hostDir, r.name, r.name);
  return kDosOk;
}

int DirRemoveDirectory(const std::string& dosPath) {
  Resolved r = Resolve(dosPath, false);
  if (r.condition != kDosOk) return PathCondition(r.condition);
  if (r.isRoot()) return kDosAccessDenied;
  if (!r.exists || !r.entry.isDirectory) return kDosPathNotFound;
  const std::vector<std::string> components = ComponentsOf(r, dosPath);
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    Drive* d = DriveOf(letter);
    if (d && letter == r.drive && d->cwd == components) return kDosCurrentDirectory;
  }
  if (r.entry.isLink) return kDosAccessDenied;
  if (unlinkat(r.dirFd, r.entry.hostName.c_str(), AT_REMOVEDIR) != 0) {
    return DosConditionFromErrno(errno, {.onTheWay = true});
  }
  NoteRemoved(r.hostDir, r.name);
  ForgetListingsUnder(r.hostPath);
  return kDosOk;
}

int DirDeleteFile(const std::string& dosName) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  if (r.entry.isDirectory || ReadOnlyFile(r)) return kDosAccessDenied;
  if (unlinkat(r.dirFd, r.entry.hostName.c_str(), 0) != 0) {
    int error = errno;
    if (error == ENOENT) NoteRemoved(r.hostDir, r.name);
    return DosConditionFromErrno(error);
  }
  NoteRemoved(r.hostDir, r.name);
  return kDosOk;
}

int DirCreateLockFile(const std::string& dosName) {
  std::string name;
  int condition = kDosOk;
  Listing* listing = HolderListing(dosName, name, condition);
  if (!listing) return condition;
  const std::string dir = listing->path;
  // On FUSE the lock is made by mknod, which opens nothing: sshfs hides a
  // file that is removed while it still counts it open, and it hears of a
  // close only after close() returned, so a lock closed and removed a
  // moment later (an append refused at once) could stay on the server as
  // a ".fuse_hidden" file for good. mknod of a regular file is exclusive
  // as O_EXCL is. Where it is not served, and elsewhere, an exclusive open.
  if (FuseFileSystem(listing->fd)) {
    if (mknodat(listing->fd, name.c_str(), S_IFREG | 0666, 0) == 0) {
      NoteCreated(dir, name, name);
      return kDosOk;
    }
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
      return DosConditionFromErrno(errno, {.exclusiveCreate = true});
  }
  int fd = -1;
  condition = OpenRegularAt(listing->fd, name, O_WRONLY | O_CREAT | O_EXCL, fd, {.exclusiveCreate = true});
  if (condition != kDosOk) return condition;
  if (close(fd) != 0 && errno != EINTR) condition = DosConditionFromErrno(errno);
  NoteCreated(dir, name, name);
  return condition;
}

int DirRemoveLockFile(const std::string& dosName) {
  std::string name;
  int condition = kDosOk;
  Listing* listing = HolderListing(dosName, name, condition);
  if (!listing) return condition;
  std::string dir = listing->path;
  if (HostLockRemovalFault()) return kDosGeneralFailure;
  condition = unlinkat(listing->fd, name.c_str(), 0) == 0 ? kDosOk : DosConditionFromErrno(errno);
  NoteRemoved(dir, name);
  return condition;
}

int DirRenameFile(const std::string& from, const std::string& to, bool replace) {
  Resolved source = Resolve(from, false);
  if (source.condition != kDosOk) return source.condition;
  if (!source.exists) return kDosFileNotFound;
  Resolved target = Resolve(to, false);
  if (target.condition != kDosOk) {
    return PathCondition(target.condition);
  }
  if (target.isRoot()) return kDosAccessDenied;
  if (source.drive != target.drive) return kDosNotSameDevice;
  std::string targetName = target.name;
  if (target.exists) {
    if (target.hostPath == source.hostPath) {
      targetName = target.entry.hostName;  // a change of case only, or none
      if (target.entry.hostName == target.name) return kDosOk;
    } else {
      if (!replace || target.entry.isDirectory || ReadOnlyFile(target)) return kDosAccessDenied;
      if (source.entry.isDirectory) return kDosAccessDenied;
      targetName = target.entry.hostName;
    }
  }
  // Both names go relative to their directories' descriptors; only a file
  // that DOS sees at the new name is replaced. A rename that must not
  // replace anything may race with one of another workstation to the same
  // name: where the file system cannot refuse to replace, the new name is
  // made as a link, which it does refuse, rather than looked at first.
  int condition = kDosOk;
  if (!target.exists) {
    condition = RenameFresh(source.dirFd, source.entry.hostName, target.dirFd, targetName, !replace);
  } else if (renameat(source.dirFd, source.entry.hostName.c_str(), target.dirFd,
                      targetName.c_str()) != 0) {
    condition = DosConditionFromErrno(errno);
  }
  if (condition != kDosOk) {
    if (condition == kDosFileNotFound) NoteRemoved(source.hostDir, source.name);
    return condition;
  }
  if (source.entry.isDirectory) ForgetListingsUnder(source.hostPath);
  NoteRemoved(source.hostDir, source.name);
  NoteRemoved(target.hostDir, target.name);
  NoteCreated(target.hostDir, target.name, targetName);
  return kDosOk;
}

int DirReadWholeFile(const std::string& dosName, std::string& content) {
  content.clear();
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  if (r.entry.isDirectory) return kDosAccessDenied;
  int fd = -1;
  int condition = OpenRegularAt(r.dirFd, r.entry.hostName, O_RDONLY, fd);
  if (condition != kDosOk) {
    if (condition == kDosFileNotFound) NoteRemoved(r.hostDir, r.name);
    return condition;
  }
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      condition = DosConditionFromErrno(errno);
      break;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return condition;
}

namespace hostfs {

int OpenForAppend(const std::string& dosName, const std::string& data, const std::string& headingIfNew,
                  Resolved& r, int& fd, bool& created, std::string& hostName) {
  fd = -1;
  created = false;
  r = Resolve(dosName, false);
  if (r.condition != kDosOk) return PathCondition(r.condition);
  if (r.isRoot()) return kDosAccessDenied;
  if (r.exists && (r.entry.isDirectory || ReadOnlyFile(r))) return kDosAccessDenied;
  int condition = kDosFileNotFound;
  if (r.exists) condition = OpenChecked(r, O_WRONLY | O_APPEND, fd);
  hostName = r.exists ? r.entry.hostName : r.name;
  if (condition != kDosFileNotFound) return condition;
  // A new file appears whole, its heading and the first data together: a
  // run stopped at any moment never leaves it empty or headless, and of
  // two appenders creating it at the same moment one creates it and the
  // other appends.
  condition = CreateWhole(r.dirFd, r.name, headingIfNew + data);
  if (condition == kDosOk) {
    NoteCreated(r.hostDir, r.name, r.name);
    created = true;
    return kDosOk;
  }
  if (condition != kDosFileExists) return condition;
  hostName = r.name;
  return OpenRegularAt(r.dirFd, hostName, O_WRONLY | O_APPEND | O_NOFOLLOW, fd);
}

}  // namespace hostfs

int DirAppendToFile(const std::string& dosName, const std::string& data,
                     const std::string& headingIfNew) {
  Resolved r;
  int fd = -1;
  bool created = false;
  std::string hostName;
  int condition = OpenForAppend(dosName, data, headingIfNew, r, fd, created, hostName);
  if (condition != kDosOk || created) return condition;
  // One write, so that appenders on other workstations never interleave
  // inside a block.
  condition = data.empty() ? kDosOk : AppendOnce(fd, data);
  close(fd);
  NoteChanged(r.hostDir, r.name);
  return condition;
}

int DirReplaceFile(const std::string& dosName, const std::string& content, int attributes) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return PathCondition(r.condition);
  if (r.isRoot()) return kDosAccessDenied;
  if (r.exists && (r.entry.isDirectory || ReadOnlyFile(r))) return kDosAccessDenied;
  const std::string temp = TempName();
  int fd = -1;
  int condition = OpenRegularAt(r.dirFd, temp, O_WRONLY | O_CREAT | O_EXCL, fd, {.exclusiveCreate = true});
  if (condition != kDosOk) return condition;
  std::size_t written = 0;
  condition = WriteAll(fd, content.data(), content.size(), written);
  if (condition == kDosOk && written < content.size()) condition = kDosDiskFull;
  if (condition == kDosOk && fsync(fd) != 0) condition = DosConditionFromErrno(errno);
  // The attributes are a step of their own after the write: where they
  // cannot be kept (a file system without extended attributes cannot keep
  // hidden), the new content still replaces the old and the failure is
  // what the call reports.
  int attrCondition = kDosOk;
  if (condition == kDosOk) {
    if (r.exists) fchmod(fd, r.entry.mode & 07777);
    // The file keeps the form of the record of the one it replaces.
    attrCondition = r.exists ? StoreAttrLike(fd, r.hostPath, attributes) : StoreAttrFd(fd, attributes);
  }
  if (condition == kDosOk && (attributes & kDosReadOnlyBit)) {
    struct stat st;
    if (fstat(fd, &st) == 0) fchmod(fd, st.st_mode & 07777 & ~mode_t{0222});
  }
  if (close(fd) != 0 && condition == kDosOk) condition = DosConditionFromErrno(errno);
  if (condition == kDosOk && !r.exists) {
    condition = RenameFresh(r.dirFd, temp, r.dirFd, r.name);
  } else if (condition == kDosOk &&
             renameat(r.dirFd, temp.c_str(), r.dirFd, r.entry.hostName.c_str()) != 0) {
    condition = DosConditionFromErrno(errno);
  }
  if (condition != kDosOk) {
    unlinkat(r.dirFd, temp.c_str(), 0);
    NoteOwnChange(r.hostDir);
    return condition;
  }
  if (r.exists) {
    NoteChanged(r.hostDir, r.name);
    NoteOwnChange(r.hostDir);
  } else {
    NoteCreated(r.hostDir, r.name, r.name);
  }
  return attrCondition;
}

}  // namespace kovra
