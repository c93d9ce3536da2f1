// Open handles: DOS handle numbers over host descriptors, the reads and
// writes through them, the copy between two of them, and the write fault
// the tests switch on to play a full disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "platform/files/drive_kind.h"
#include "platform/files/host_fs_internal.h"

namespace kovra::hostfs {

namespace {

std::map<int, Handle> gHandles;
std::int64_t gWriteBudget = -1;

constexpr std::size_t kPlainPiece = std::size_t{1} << 20;
constexpr std::int64_t kMostPiece = std::int64_t{16} << 20;  // a suggestion beyond this is not taken

void DropAhead(Handle& h) {
  std::vector<char>().swap(h.ahead);
  h.aheadAt = 0;
}

// Serves a read from the bytes read ahead first: how many it gave.
std::size_t TakeAhead(Handle& h, char* data, std::size_t size) {
  const std::size_t n = std::min(size, h.ahead.size() - h.aheadAt);
  std::copy_n(h.ahead.data() + h.aheadAt, n, data);
  h.aheadAt += n;
  if (h.aheadAt == h.ahead.size()) DropAhead(h);
  return n;
}

// After a read that brought nothing: whether the descriptor stands at the
// file's end (ended), or else the failure behind it. A network client
// whose server went away ends reads early without an error (sshfs does);
// the file then still claims more bytes than it gave, and a further read
// tells the error, or, when it brings nothing again, the device failed
// all the same. A byte there after all (the file grew) is neither.
int EndOfSource(int fd, bool& ended) {
  ended = false;
  struct stat st;
  if (fstat(fd, &st) != 0) return DosConditionFromErrno(errno);
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return DosConditionFromErrno(errno);
  if (at >= st.st_size) {
    ended = true;
    return kDosOk;
  }
  char byte;
  ssize_t n;
  do n = pread(fd, &byte, 1, at); while (n < 0 && errno == EINTR);
  if (n < 0) return DosConditionFromErrno(errno);
  return n == 0 ? kDosGeneralFailure : kDosOk;
}

void DropHandle(int handle) {
  auto it = gHandles.find(handle);
  if (it == gHandles.end()) return;
  if (it->second.fd >= 0) close(it->second.fd);
  gHandles.erase(it);
  DriveReleaseHandle(handle);
}

}  // namespace

int NewHandle(Handle h) {
  const int number = DriveClaimHandle(HostDirectoryKind());
  gHandles.emplace(number, std::move(h));
  return number;
}

Handle* FindHandle(int handle) {
  auto it = gHandles.find(handle);
  return it == gHandles.end() ? nullptr : &it->second;
}

void ForgetHandle(int handle) {
  if (gHandles.erase(handle) != 0) DriveReleaseHandle(handle);
}

bool TemporaryOpen(const std::string& tempPath) {
  bool open = false;
  for (auto& [number, h] : gHandles) open = open || (h.temporary && h.tempPath == tempPath);
  return open;
}

int WriteAll(int fd, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  std::size_t allowed = size;
  if (gWriteBudget >= 0 && static_cast<std::uint64_t>(gWriteBudget) < allowed) {
    allowed = static_cast<std::size_t>(gWriteBudget);
  }
  while (written < allowed) {
    ssize_t n = write(fd, data + written, allowed - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int condition = DosConditionFromErrno(errno);
      if (condition == kDosDiskFull) break;
      if (gWriteBudget >= 0) gWriteBudget -= static_cast<std::int64_t>(written);
      return condition;
    }
    if (n == 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (gWriteBudget >= 0) gWriteBudget -= static_cast<std::int64_t>(written);
  return kDosOk;
}

std::size_t WriteAllowance(std::size_t size) {
  if (gWriteBudget >= 0 && static_cast<std::uint64_t>(gWriteBudget) < size) {
    return static_cast<std::size_t>(gWriteBudget);
  }
  return size;
}

void SpendWriteBudget(std::int64_t written) {
  if (gWriteBudget >= 0) gWriteBudget -= written;
}

}  // namespace kovra::hostfs

namespace kovra {

using namespace hostfs;

// --- Handles -------------------------------------------------------------------

namespace {

// DirOpen on the name as resolved now; hostConfirms as Resolve takes it
// (then a failure leaves the listing as it was, for the second try).
int OpenNamed(const std::string& dosName, HostOpenMode mode, int& handle, bool hostConfirms) {
  handle = -1;
  bool creating = mode == HostOpenMode::CreateTruncate || mode == HostOpenMode::CreateExclusive;
  Resolved r = Resolve(dosName, false, hostConfirms);
  if (r.condition != kDosOk) {
    return creating ? PathCondition(r.condition) : r.condition;
  }
  if (r.isRoot()) return creating ? kDosAccessDenied : kDosFileNotFound;
  Handle h;
  int condition = kDosOk;
  switch (mode) {
    case HostOpenMode::ReadWrite:
    case HostOpenMode::ReadOnly: {
      if (!r.exists) return kDosFileNotFound;
      if (r.entry.isDirectory) return kDosAccessDenied;
      // A read-only file opens for reading only: the copy reads read-only
      // masters on the server through the same service; a write to it is
      // refused with access denied. So does a file that may not be written
      // there, or on a file system mounted read-only (a software share
      // often is).
      h.readOnly = mode == HostOpenMode::ReadOnly || ReadOnlyFile(r);
      if (mode == HostOpenMode::ReadOnly && TakeReadAhead(r, h)) break;
      condition = OpenChecked(r, h.readOnly ? O_RDONLY : O_RDWR, h.fd, &h.openedLength, &h.blockSize);
      if ((condition == kDosAccessDenied || condition == kDosWriteProtected) && !h.readOnly) {
        h.readOnly = true;
        condition = OpenChecked(r, O_RDONLY, h.fd, &h.openedLength, &h.blockSize);
      }
      if (condition == kDosFileNotFound && !hostConfirms) NoteRemoved(r.hostDir, r.name);
      break;
    }
    case HostOpenMode::CreateTruncate: {
      if (r.exists && (r.entry.isDirectory || ReadOnlyFile(r))) return kDosAccessDenied;
      // An existing file is truncated through what the lookup checked; a
      // new one is made where nothing is, so that no host object DOS does
      // not see (a FIFO, a device, a dangling link) is opened or replaced.
      condition = r.exists ? OpenChecked(r, O_RDWR | O_TRUNC, h.fd)
                           : OpenRegularAt(r.dirFd, r.name, O_RDWR | O_CREAT | O_EXCL, h.fd,
                                           {.exclusiveCreate = true});
      if (condition == kDosFileExists) {
        // Made meanwhile by another program: truncated when it is a file.
        struct stat st;
        condition = fstatat(r.dirFd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(st.st_mode)
                        ? OpenRegularAt(r.dirFd, r.name, O_RDWR | O_TRUNC | O_NOFOLLOW, h.fd)
                        : kDosAccessDenied;
      }
      if (condition == kDosOk) {
        if (r.exists) StoreAttrLike(h.fd, DescriptorPath(h.fd), kDosArchiveBit);
        else StoreAttrFd(h.fd, kDosArchiveBit);
        if (r.exists) NoteChanged(r.hostDir, r.name);
        else NoteCreated(r.hostDir, r.name, r.name);
      }
      h.written = true;
      break;
    }
    case HostOpenMode::CreateExclusive: {
      // The name may exist under another case: then it exists.
      if (r.exists && r.entry.hostName != r.name) {
        struct stat st;
        if (fstatat(r.dirFd, r.entry.hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          return kDosFileExists;
      }
      condition = OpenRegularAt(r.dirFd, r.name, O_RDWR | O_CREAT | O_EXCL, h.fd,
                                {.exclusiveCreate = true});
      if (condition == kDosOk) {
        StoreAttrFd(h.fd, kDosArchiveBit);
        NoteCreated(r.hostDir, r.name, r.name);
      }
      h.written = true;
      break;
    }
  }
  if (condition != kDosOk) return condition;
  h.hostDir = std::move(r.hostDir);
  h.dosName = std::move(r.name);
  handle = NewHandle(std::move(h));
  return kDosOk;
}

}  // namespace

int DirOpen(const std::string& dosName, HostOpenMode mode, int& handle) {
  // A file opened for reading (a copy's source, a file compared): the open
  // through the directory's descriptor and its check of what it opened
  // confirm the name, so a listing compared just now is not compared
  // again for it. Anything but success is asked again the full way, which
  // gives every answer it gave before.
  if (mode == HostOpenMode::ReadOnly && OpenNamed(dosName, mode, handle, true) == kDosOk) {
    return kDosOk;
  }
  return OpenNamed(dosName, mode, handle, false);
}

int DirClose(int handle) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  int condition = kDosOk;
  if (close(h->fd) != 0 && errno != EINTR) condition = DosConditionFromErrno(errno);
  h->fd = -1;
  if (h->written) NoteChanged(h->hostDir, h->dosName);
  if (h->temporary && !h->tempPath.empty()) unlink(h->tempPath.c_str());
  ForgetHandle(handle);
  return condition;
}

int DirRead(int handle, char* data, std::size_t size, std::size_t& got) {
  got = 0;
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  got = TakeAhead(*h, data, size);
  while (got < size) {
    ssize_t n = read(h->fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return DosConditionFromErrno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return kDosOk;
}

int DirWrite(int handle, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->readOnly) return kDosAccessDenied;
  h->written = true;
  return WriteAll(h->fd, data, size, written);
}

int DirWriteAt(int handle, std::int64_t offset, const char* data, std::size_t size,
                std::size_t& written) {
  written = 0;
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->readOnly) return kDosAccessDenied;
  if (offset < 0) return kDosInvalidFunction;
  h->written = true;
  const std::size_t allowed = WriteAllowance(size);
  while (written < allowed) {
    ssize_t n = pwrite(h->fd, data + written, allowed - written,
                       static_cast<off_t>(offset) + static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int condition = DosConditionFromErrno(errno);
      SpendWriteBudget(static_cast<std::int64_t>(written));
      return condition == kDosDiskFull ? kDosOk : condition;
    }
    if (n == 0) break;
    written += static_cast<std::size_t>(n);
  }
  SpendWriteBudget(static_cast<std::int64_t>(written));
  return kDosOk;
}

int DirLength(int handle, std::int64_t& length) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  // The open took the length a moment ago; a handle that wrote asks again.
  if (!h->written && h->openedLength >= 0) {
    length = h->openedLength;
    return kDosOk;
  }
  struct stat st;
  if (fstat(h->fd, &st) != 0) return DosConditionFromErrno(errno);
  length = st.st_size;
  return kDosOk;
}

int DirSeekCurrent(int handle, std::int64_t offset) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  // The descriptor stands after the bytes read ahead; the handle's place
  // is where their use came.
  const auto unused = static_cast<std::int64_t>(h->ahead.size() - h->aheadAt);
  if (lseek(h->fd, static_cast<off_t>(offset - unused), SEEK_CUR) < 0) return DosConditionFromErrno(errno);
  DropAhead(*h);
  return kDosOk;
}

int DirHandleTime(int handle, std::int64_t& mtime) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  struct stat st;
  if (fstat(h->fd, &st) != 0) return DosConditionFromErrno(errno);
  mtime = st.st_mtim.tv_sec;
  return kDosOk;
}

int DirSetHandleTime(int handle, std::int64_t mtime) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->readOnly) return kDosAccessDenied;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (futimens(h->fd, times) != 0) return DosConditionFromErrno(errno);
  h->written = true;
  h->stamp = mtime;
  return kDosOk;
}

int DirCopy(int from, int to, std::int64_t length, std::int64_t& moved, bool& sourceEnded) {
  moved = 0;
  sourceEnded = false;
  Handle* in = FindHandle(from);
  Handle* out = FindHandle(to);
  if (!in || !out) return kDosInvalidHandle;
  if (out->readOnly) return kDosAccessDenied;
  out->written = true;
  // Bytes a helper read ahead go first; the descriptor stands after them.
  while (in->aheadAt < in->ahead.size() && moved < length) {
    const std::size_t take = static_cast<std::size_t>(
        std::min<std::int64_t>(length - moved, static_cast<std::int64_t>(in->ahead.size() - in->aheadAt)));
    std::size_t written = 0;
    int condition = WriteAll(out->fd, in->ahead.data() + in->aheadAt, take, written);
    in->aheadAt += written;
    moved += static_cast<std::int64_t>(written);
    if (in->aheadAt == in->ahead.size()) DropAhead(*in);
    if (condition != kDosOk) return condition;
    if (written < take) return kDosOk;  // the destination filled
  }
  // The kernel moves the bytes itself where it can; the write fault of the
  // tests needs the plain path.
  bool kernel = gWriteBudget < 0;
  while (kernel && moved < length) {
    ssize_t n = copy_file_range(in->fd, nullptr, out->fd, nullptr,
                                static_cast<std::size_t>(length - moved), 0);
    if (n > 0) {
      moved += n;
      continue;
    }
    if (n == 0) {
      int condition = EndOfSource(in->fd, sourceEnded);
      if (condition != kDosOk || sourceEnded) return condition;
      kernel = false;  // the rest, come meanwhile, by the plain path
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF) {
      kernel = false;
      break;
    }
    int condition = DosConditionFromErrno(errno);
    return condition == kDosDiskFull ? kDosOk : condition;
  }
  // The buffer of the plain path is made once, when first needed: 1 MiB,
  // or what the file system suggests when that is more. Over a network each
  // read is a round trip (FUSE splits a large one into requests that go
  // together), so small pieces cost the transfer most of its speed.
  static std::vector<char> buffer;
  const std::size_t piece = std::max<std::size_t>(kPlainPiece, static_cast<std::size_t>(
                                                                   std::min<std::int64_t>(in->blockSize, kMostPiece)));
  if (buffer.size() < piece) buffer.resize(piece);
  while (moved < length) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(length - moved, static_cast<std::int64_t>(piece)));
    ssize_t n = read(in->fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return DosConditionFromErrno(errno);
    if (n == 0) {
      int condition = EndOfSource(in->fd, sourceEnded);
      if (condition != kDosOk || sourceEnded) return condition;
      continue;
    }
    std::size_t written = 0;
    int condition = WriteAll(out->fd, buffer.data(), static_cast<std::size_t>(n), written);
    moved += static_cast<std::int64_t>(written);
    if (condition != kDosOk) return condition;
    if (written < static_cast<std::size_t>(n)) {
      // Put back what could not be written, so the source position
      // matches the bytes moved.
      lseek(in->fd, -static_cast<off_t>(static_cast<std::size_t>(n) - written), SEEK_CUR);
      return kDosOk;
    }
  }
  return kDosOk;
}

bool DirHandleOpen(int handle) {
  return FindHandle(handle) != nullptr;
}

void HostSetWriteFaultAfter(std::int64_t bytes) { gWriteBudget = bytes < 0 ? -1 : bytes; }

void DirResetFiles() {
  while (!gHandles.empty()) {
    int number = gHandles.begin()->first;
    Handle& h = gHandles.begin()->second;
    if (h.temporary && !h.tempPath.empty()) unlink(h.tempPath.c_str());
    DropHandle(number);
  }
  DropReadsAhead();
  ClearListings();
  ForgetFileSystems();
  gWriteBudget = -1;
}

}  // namespace kovra
