// kovra-faultfs: a FUSE file system for the tests that passes everything
// through to a host folder and misbehaves on request, the way odd drives
// and network clients do. Test-only; not part of the agent.
//
//   kovra-faultfs [FAULT...] HOSTDIR MOUNTPOINT
//
// It stays in the foreground and single-threaded until it is unmounted.
// Faults (any number; GLOB is matched against a file's name without its
// folder, ignoring case; ":ERRNO" is one of EPERM, EIO, ENOSPC, EACCES):
//
//   --fail-writes=GLOB[:ERRNO]  writes to matching files fail (EPERM)
//   --fail-close=GLOB[:ERRNO]   close (flush) and fsync of a handle that
//                               wrote to a matching file fail (EIO); the
//                               bytes written stay written
//   --fail-rename=GLOB[:ERRNO]  a rename or a hard link to a matching name
//                               fails (EIO), as rclone fails a link
//   --slow=GLOB:MS              every look at, creation, open, link,
//                               rename or removal of a matching name waits
//                               MS milliseconds first (a distant server:
//                               the steps of the lock protocol overlap)
//   --space=N                   N bytes may be written through the mount in
//                               all; a write that reaches the limit is cut
//                               short, later ones fail with ENOSPC
//   --handle-position           once a handle has read, its writes go where
//                               its last read or write ended, not to the
//                               offset asked for (a handle that never read
//                               writes where it is asked to)
//   --close-stamps              closing a handle that wrote sets the file's
//                               modification time to the time of the close,
//                               replacing a time set while it was open
//   --no-extend-reopened        a handle that opened an existing file
//                               cannot write past the file's end (EPERM);
//                               files it creates grow freely
//   --fat                       no extended attributes, and no execute bits
//                               (a chmod drops them without a word)
//   --no-rename-flags           a rename that asks not to replace fails
//                               with EINVAL, as on sshfs
//   --rival-keeps=FROM:TO       another client keeps its copy first: the
//                               first rename or link to the path TO while
//                               nothing is there finds FROM renamed to TO
//                               and an empty FROM made (paths relative to
//                               HOSTDIR), and then goes on
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct NameFault {
  bool on = false;
  std::string glob;
  int error = 0;
};

struct Faults {
  NameFault failWrites{false, "", EPERM};
  NameFault failClose{false, "", EIO};
  NameFault failRename{false, "", EIO};
  long long space = -1;  // -1: no limit
  std::string slowGlob;  // empty: nothing is slow
  long slowMs = 0;
  bool handlePosition = false;
  bool closeStamps = false;
  bool noExtendReopened = false;
  bool fat = false;
  bool noRenameFlags = false;
  std::string rivalFrom, rivalTo;  // empty: no rival
};

Faults gFaults;
int gRoot = -1;             // the host folder
long long gWritten = 0;     // bytes written through the mount so far

// One open file.
struct Handle {
  int fd = -1;
  std::string name;         // without its folder
  bool reopened = false;    // the file existed when it was opened
  bool wrote = false;
  bool hasRead = false;
  off_t position = 0;       // where the last read or write ended
};

Handle* HandleOf(fuse_file_info* fi) { return reinterpret_cast<Handle*>(fi->fh); }

// The host path relative to the host folder.
const char* Rel(const char* path) { return path[1] ? path + 1 : "."; }

std::string BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool Matches(const NameFault& fault, const std::string& name) {
  return fault.on && fnmatch(fault.glob.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

int Result(int r) { return r < 0 ? -errno : 0; }

// The wait of --slow before an operation on path.
void Slow(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (!gFaults.slowGlob.empty() && fnmatch(gFaults.slowGlob.c_str(), slash ? slash + 1 : path, FNM_CASEFOLD) == 0)
    usleep(static_cast<useconds_t>(gFaults.slowMs) * 1000);
}

// The other client of --rival-keeps, once, before a rename or link to to.
void Rival(const char* to) {
  static bool done = false;
  struct stat st;
  if (done || gFaults.rivalTo.empty() || gFaults.rivalTo != Rel(to)) return;
  if (fstatat(gRoot, gFaults.rivalTo.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  done = true;
  if (renameat(gRoot, gFaults.rivalFrom.c_str(), gRoot, gFaults.rivalTo.c_str()) != 0) return;
  int fd = openat(gRoot, gFaults.rivalFrom.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

void DropExecuteBits(struct stat* st) {
  if (gFaults.fat && S_ISREG(st->st_mode)) st->st_mode &= ~static_cast<mode_t>(0111);
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  // The host folder is also changed by the tests directly: no cached
  // entries or attributes, and the host's inode numbers.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  cfg->hard_remove = 1;  // an unlinked open file is gone at once, as on a disk
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  Slow(path);
  int r = fi ? fstat(HandleOf(fi)->fd, st) : fstatat(gRoot, Rel(path), st, AT_SYMLINK_NOFOLLOW);
  if (r == 0) DropExecuteBits(st);
  return Result(r);
}

int ReadLink(const char* path, char* buffer, size_t size) {
  ssize_t n = readlinkat(gRoot, Rel(path), buffer, size - 1);
  if (n < 0) return -errno;
  buffer[n] = '\0';
  return 0;
}

int MakeDir(const char* path, mode_t mode) { return Result(mkdirat(gRoot, Rel(path), mode)); }
int Unlink(const char* path) {
  Slow(path);
  return Result(unlinkat(gRoot, Rel(path), 0));
}
int RemoveDir(const char* path) { return Result(unlinkat(gRoot, Rel(path), AT_REMOVEDIR)); }
int SymLink(const char* target, const char* path) {
  return Result(symlinkat(target, gRoot, Rel(path)));
}
int Rename(const char* from, const char* to, unsigned int flags) {
  if (gFaults.noRenameFlags && flags != 0) return -EINVAL;
  Slow(to);
  Rival(to);
  if (Matches(gFaults.failRename, BaseName(to))) return -gFaults.failRename.error;
  return Result(renameat2(gRoot, Rel(from), gRoot, Rel(to), flags));
}
int Link(const char* from, const char* to) {
  Slow(to);
  Rival(to);
  if (Matches(gFaults.failRename, BaseName(to))) return -gFaults.failRename.error;
  return Result(linkat(gRoot, Rel(from), gRoot, Rel(to), 0));
}

int ChangeMode(const char* path, mode_t mode, fuse_file_info* fi) {
  struct stat st {};
  if (fstatat(gRoot, Rel(path), &st, AT_SYMLINK_NOFOLLOW) == 0 && gFaults.fat && S_ISREG(st.st_mode))
    mode &= ~static_cast<mode_t>(0111);
  return Result(fi ? fchmod(HandleOf(fi)->fd, mode) : fchmodat(gRoot, Rel(path), mode, 0));
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return Result(fi ? fchown(HandleOf(fi)->fd, uid, gid)
                   : fchownat(gRoot, Rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return Result(ftruncate(HandleOf(fi)->fd, size));
  int fd = openat(gRoot, Rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int r = Result(ftruncate(fd, size));
  close(fd);
  return r;
}

int SetTimes(const char* path, const timespec tv[2], fuse_file_info* fi) {
  return Result(fi ? futimens(HandleOf(fi)->fd, tv)
                   : utimensat(gRoot, Rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

int OpenHandle(const char* path, int flags, mode_t mode, bool created, fuse_file_info* fi) {
  Slow(path);
  int fd = openat(gRoot, Rel(path), flags | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  auto* handle = new Handle;
  handle->fd = fd;
  handle->name = BaseName(path);
  handle->reopened = !created;
  fi->fh = reinterpret_cast<uint64_t>(handle);
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  return OpenHandle(path, fi->flags & ~O_CREAT, 0, false, fi);
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (gFaults.fat) mode &= ~static_cast<mode_t>(0111);
  return OpenHandle(path, fi->flags | O_CREAT, mode, true, fi);
}

int Read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Handle* handle = HandleOf(fi);
  ssize_t n = pread(handle->fd, buffer, size, offset);
  if (n < 0) return -errno;
  handle->hasRead = true;
  handle->position = offset + n;
  return static_cast<int>(n);
}

int Write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Handle* handle = HandleOf(fi);
  if (Matches(gFaults.failWrites, handle->name)) return -gFaults.failWrites.error;
  if (gFaults.handlePosition && handle->hasRead) offset = handle->position;
  if (gFaults.noExtendReopened && handle->reopened) {
    struct stat st {};
    if (fstat(handle->fd, &st) != 0) return -errno;
    if (offset + static_cast<off_t>(size) > st.st_size) return -EPERM;
  }
  if (gFaults.space >= 0) {
    long long left = gFaults.space - gWritten;
    if (left <= 0) return -ENOSPC;
    if (static_cast<long long>(size) > left) size = static_cast<size_t>(left);
  }
  ssize_t n = pwrite(handle->fd, buffer, size, offset);
  if (n < 0) return -errno;
  gWritten += n;
  handle->wrote = true;
  handle->position = offset + n;
  return static_cast<int>(n);
}

int StatFs(const char*, struct statvfs* st) { return Result(fstatvfs(gRoot, st)); }

// What a handle that wrote meets at its close or fsync.
int WrittenHandleEnd(Handle* handle) {
  if (!handle->wrote) return 0;
  if (gFaults.closeStamps) {
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    futimens(handle->fd, now);
  }
  return Matches(gFaults.failClose, handle->name) ? -gFaults.failClose.error : 0;
}

int Flush(const char*, fuse_file_info* fi) { return WrittenHandleEnd(HandleOf(fi)); }

int Fsync(const char*, int dataOnly, fuse_file_info* fi) {
  Handle* handle = HandleOf(fi);
  if (Matches(gFaults.failClose, handle->name) && handle->wrote) return -gFaults.failClose.error;
  return Result(dataOnly ? fdatasync(handle->fd) : fsync(handle->fd));
}

int Release(const char*, fuse_file_info* fi) {
  Handle* handle = HandleOf(fi);
  close(handle->fd);
  delete handle;
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  int fd = openat(gRoot, Rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int error = errno;
    close(fd);
    return -error;
  }
  while (dirent* entry = readdir(dir)) fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
  closedir(dir);
  return 0;
}

// Extended attributes go through the host folder's own (by /proc path, so
// that the relative name reaches the host call).
std::string HostPath(const char* path) {
  return "/proc/self/fd/" + std::to_string(gRoot) + "/" + Rel(path);
}

int SetXattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return Result(lsetxattr(HostPath(path).c_str(), name, value, size, flags));
}

int GetXattr(const char* path, const char* name, char* value, size_t size) {
  ssize_t n = lgetxattr(HostPath(path).c_str(), name, value, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

int ListXattr(const char* path, char* list, size_t size) {
  ssize_t n = llistxattr(HostPath(path).c_str(), list, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

int RemoveXattr(const char* path, const char* name) {
  return Result(lremovexattr(HostPath(path).c_str(), name));
}

// "GLOB" or "GLOB:ERRNO".
bool ParseNameFault(const std::string& value, NameFault& fault) {
  static const struct {
    const char* name;
    int error;
  } kErrors[] = {{"EPERM", EPERM}, {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EACCES", EACCES}};
  fault.on = true;
  fault.glob = value;
  std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) return !value.empty();
  fault.glob = value.substr(0, colon);
  for (const auto& e : kErrors) {
    if (value.compare(colon + 1, std::string::npos, e.name) == 0) {
      fault.error = e.error;
      return !fault.glob.empty();
    }
  }
  return false;
}

bool ParseFault(const std::string& arg) {
  auto valueOf = [&](const char* option, std::string& value) {
    std::size_t n = std::strlen(option);
    if (arg.compare(0, n, option) != 0) return false;
    value = arg.substr(n);
    return true;
  };
  std::string value;
  if (valueOf("--fail-writes=", value)) return ParseNameFault(value, gFaults.failWrites);
  if (valueOf("--fail-close=", value)) return ParseNameFault(value, gFaults.failClose);
  if (valueOf("--fail-rename=", value)) return ParseNameFault(value, gFaults.failRename);
  if (valueOf("--slow=", value)) {
    std::size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    char* end = nullptr;
    gFaults.slowGlob = value.substr(0, colon);
    gFaults.slowMs = std::strtol(value.c_str() + colon + 1, &end, 10);
    return *end == '\0' && gFaults.slowMs > 0;
  }
  if (valueOf("--space=", value)) {
    char* end = nullptr;
    gFaults.space = std::strtoll(value.c_str(), &end, 10);
    return !value.empty() && *end == '\0' && gFaults.space >= 0;
  }
  if (arg == "--handle-position") return gFaults.handlePosition = true;
  if (arg == "--close-stamps") return gFaults.closeStamps = true;
  if (arg == "--no-extend-reopened") return gFaults.noExtendReopened = true;
  if (arg == "--fat") return gFaults.fat = true;
  if (arg == "--no-rename-flags") return gFaults.noRenameFlags = true;
  if (valueOf("--rival-keeps=", value)) {
    std::size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) return false;
    gFaults.rivalFrom = value.substr(0, colon);
    gFaults.rivalTo = value.substr(colon + 1);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> places;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.compare(0, 2, "--") != 0) {
      places.push_back(arg);
    } else if (!ParseFault(arg)) {
      std::fprintf(stderr, "kovra-faultfs: unknown or bad fault %s\n", argv[i]);
      return 2;
    }
  }
  if (places.size() != 2) {
    std::fprintf(stderr, "usage: kovra-faultfs [FAULT...] HOSTDIR MOUNTPOINT\n");
    return 2;
  }
  gRoot = open(places[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (gRoot < 0) {
    std::fprintf(stderr, "kovra-faultfs: cannot open %s: %s\n", places[0].c_str(), std::strerror(errno));
    return 1;
  }
  umask(0);  // the modes asked for by the callers are the kernel's, already masked

  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readlink = ReadLink;
  ops.mkdir = MakeDir;
  ops.unlink = Unlink;
  ops.rmdir = RemoveDir;
  ops.symlink = SymLink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = ChangeMode;
  ops.chown = ChangeOwner;
  ops.truncate = Truncate;
  ops.utimens = SetTimes;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = StatFs;
  ops.flush = Flush;
  ops.fsync = Fsync;
  ops.release = Release;
  ops.readdir = ReadDir;
  if (!gFaults.fat) {
    ops.setxattr = SetXattr;
    ops.getxattr = GetXattr;
    ops.listxattr = ListXattr;
    ops.removexattr = RemoveXattr;
  }

  std::vector<std::string> args = {argv[0], "-f", "-s", "-o", "fsname=kovra-faultfs,subtype=faultfs",
                                   places[1]};
  std::vector<char*> fuseArgv;
  for (std::string& a : args) fuseArgv.push_back(a.data());
  return fuse_main(static_cast<int>(fuseArgv.size()), fuseArgv.data(), &ops, nullptr);
}
