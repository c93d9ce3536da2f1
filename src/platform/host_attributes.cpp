// DOS attributes on the host. Hidden, system and archive are kept in the
// extended attribute user.DOSATTRIB (as Samba keeps them); read-only is the
// missing write permission of the owner; the directory bit is the file's
// type. A file without stored attributes is archive (a directory nothing).
// Where the file system keeps no extended attributes, only the bits that
// need no storage can be set.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host_fs_internal.h"

namespace kovra::hostfs {

namespace {

std::atomic<bool> gNoXattrAt{false};  // the kernel has no getxattrat: by path instead

// getxattrat (Linux 6.13): the stored attributes read relative to the
// directory's descriptor. The number is the same on every architecture.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
struct XattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};

long GetXattrAt(int dirFd, const std::string& hostName, char* value, std::size_t size) {
  XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
  return syscall(SYS_getxattrat, dirFd, hostName.c_str(), 0, "user.DOSATTRIB", &args, sizeof args);
}

int ParseStoredAttr(char* value, ssize_t n) {
  if (n < 2) return -1;
  value[n] = 0;
  if (value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return -1;
  // Samba's newer binary values start with the same text form.
  char* end = nullptr;
  unsigned long v = std::strtoul(value + 2, &end, 16);
  if (end == value + 2) return -1;
  return static_cast<int>(v & 0xFF);
}

int ReadStoredAttr(int dirFd, const std::string& dir, const std::string& hostName) {
  char value[64];
  if (!gNoXattrAt.load(std::memory_order_relaxed) && dirFd >= 0) {
    long n = GetXattrAt(dirFd, hostName, value, sizeof value - 1);
    if (n >= 0 || (errno != ENOSYS && errno != EINVAL)) return ParseStoredAttr(value, n);
    gNoXattrAt.store(true);
  }
  ssize_t n = getxattr(Join(dir, hostName).c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  return ParseStoredAttr(value, n);
}

}  // namespace

bool StoredAttrAhead(int dirFd, const std::string& hostName, int& storedAttr) {
  if (gNoXattrAt.load(std::memory_order_relaxed)) return false;
  char value[64];
  long n = GetXattrAt(dirFd, hostName, value, sizeof value - 1);
  if (n < 0 && (errno == ENOSYS || errno == EINVAL)) return false;
  storedAttr = ParseStoredAttr(value, n);
  return true;
}

int AttributesOf(int dirFd, const std::string& dir, Entry& e) {
  if (!e.attrLoaded) {
    e.storedAttr = ReadStoredAttr(dirFd, dir, e.hostName);
    e.attrLoaded = true;
  }
  int attr = 0;
  if (e.storedAttr >= 0) attr = e.storedAttr & (kDosHiddenBit | kDosSystemBit | kDosArchiveBit);
  else if (!e.isDirectory) attr = kDosArchiveBit;
  if (e.isDirectory) attr |= kDosDirectoryBit;
  if (!(e.mode & S_IWUSR)) attr |= kDosReadOnlyBit;
  return attr;
}

int AttributesOf(const Resolved& r, Entry& e) { return AttributesOf(r.dirFd, r.hostDir, e); }

bool ReadOnlyFile(const Entry& e) {
  return !e.isDirectory && !(e.mode & S_IWUSR);
}

namespace {

int StoredAttrResult(int error, int attr) {
  if (error == ENOTSUP || error == EOPNOTSUPP) {
    // Nothing to keep when only the bits that need no storage are asked for.
    return (attr & (kDosHiddenBit | kDosSystemBit | kDosArchiveBit)) ? kDosAccessDenied : kDosOk;
  }
  return DosConditionFromErrno(error);
}

}  // namespace

int StoreAttr(const std::string& path, int attr) {
  char value[8];
  std::snprintf(value, sizeof value, "0x%x", attr & 0xFF);
  if (setxattr(path.c_str(), "user.DOSATTRIB", value, std::strlen(value), 0) == 0) return kDosOk;
  return StoredAttrResult(errno, attr);
}

// The same on a file the agent has open.
int StoreAttrFd(int fd, int attr) {
  char value[8];
  std::snprintf(value, sizeof value, "0x%x", attr & 0xFF);
  if (fsetxattr(fd, "user.DOSATTRIB", value, std::strlen(value), 0) == 0) return kDosOk;
  return StoredAttrResult(errno, attr);
}

}  // namespace kovra::hostfs

namespace kovra {

using namespace hostfs;

int HostGetAttributes(const std::string& dosName, int& attributes) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  attributes = AttributesOf(r, r.live ? *r.live : r.entry);
  return kDosOk;
}

int HostSetAttributes(const std::string& dosName, int attributes) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  if (attributes & 0x08) return kDosAccessDenied;  // no volume labels here
  bool readOnly = attributes & kDosReadOnlyBit;
  mode_t mode = r.entry.mode & 07777;
  mode_t wanted = readOnly ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  int stored = attributes & (kDosHiddenBit | kDosSystemBit | kDosArchiveBit);
  // As an ordinary user the stored attributes can only be written while
  // the file is writable: clear read-only first, set it last.
  auto chmodStep = [&]() -> int {
    if (wanted == mode || r.entry.isDirectory) return kDosOk;
    if (chmod(r.hostPath.c_str(), wanted) != 0) return DosConditionFromErrno(errno);
    return kDosOk;
  };
  int condition = kDosOk;
  if (!readOnly) condition = chmodStep();
  if (condition == kDosOk) condition = StoreAttr(r.hostPath, stored);
  if (condition == kDosOk && readOnly) condition = chmodStep();
  NoteChanged(r.hostDir, r.name);
  return condition;
}

}  // namespace kovra
