// DOS attributes on the host, stored as Samba stores them, so that the
// agent, a Samba server sharing the same directories and the DOS emulators
// all see the same attributes of every file, in both directions.
//   - Directory: from the host file type.
//   - Read-only, hidden, system, archive: kept in the extended attribute
//     user.DOSATTRIB (its forms in dos_attrib.h). Read-only is also shown
//     when the owner has no write permission; setting it stores it and
//     takes every write permission away, clearing it clears it there and
//     gives the owner write permission back (Samba's defaults read
//     read-only from the stored attributes alone).
//   - A file without stored attributes reads as Samba reads it: with
//     Samba's defaults (store dos attributes = yes) it has none, whatever
//     its permission bits (plus read-only from them); a directory nothing.
//     The files the layer makes get their attributes stored (0x20), so
//     that Samba reads the same.
//   - Writing keeps the form that is there: Samba's binary record gets
//     only its attrib field changed, keeping the creation time Samba keeps
//     there; anything else gets the text form.
//   - The layer enforces read-only itself (also for root): writing,
//     truncating, deleting, renaming over and stamping are refused.
//   - Where the file system keeps no extended attributes, archive is the
//     owner's execute bit, read and kept there as Samba keeps it on such a
//     file system (store dos attributes = no, map archive = yes), never
//     a directory's (it keeps its execute bits and shows no archive), and
//     read-only lives in the permission bits; hidden and system cannot be
//     kept, and setting them fails. A bit the file system does not keep
//     (FAT: no execute bits, or a chmod taken without a word) fails too:
//     what is asked is read back, never taken as done.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "platform/files/dos_attrib.h"
#include "platform/files/host_fs_internal.h"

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

constexpr char kAttrName[] = "user.DOSATTRIB";
// The DOS bits the stored attributes hold; the others in the stored word
// (Samba's directory bit, its NT bits) are kept as they are.
constexpr int kStoredBits = kDosReadOnlyBit | kDosHiddenBit | kDosSystemBit | kDosArchiveBit;
// Enough for every record Samba writes; a longer value is read whole.
constexpr std::size_t kValueRoom = 128;

long GetXattrAt(int dirFd, const std::string& hostName, char* value, std::size_t size) {
  XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
  return syscall(SYS_getxattrat, dirFd, hostName.c_str(), 0, kAttrName, &args, sizeof args);
}

bool NoStorage(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// The attribute byte of a value read (n its length, negative when none
// was read, errno then telling why); -1 when it holds no attributes,
// kNoAttrStorage when the file system has no place for them.
int StoredOf(const char* value, long n) {
  std::uint32_t attrib = 0;
  if (n < 0 && NoStorage(errno)) return kNoAttrStorage;
  if (n < 0 || !DecodeDosAttrib(std::string_view(value, static_cast<std::size_t>(n)), attrib)) {
    return -1;
  }
  return static_cast<int>(attrib & 0xFF);
}

// The whole value stored on the file open on fd (fd < 0: at path); empty
// when there is none.
std::string ValueOf(int fd, const std::string& path) {
  std::string value(kValueRoom, '\0');
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = fd >= 0 ? fgetxattr(fd, kAttrName, value.data(), value.size())
                        : getxattr(path.c_str(), kAttrName, value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    if (errno != ERANGE) return {};
    n = fd >= 0 ? fgetxattr(fd, kAttrName, nullptr, 0) : getxattr(path.c_str(), kAttrName, nullptr, 0);
    if (n < 0) return {};
    value.assign(static_cast<std::size_t>(n) + 1, '\0');  // it may grow meanwhile
  }
  return {};
}

int ReadStoredAttr(int dirFd, const std::string& dir, const std::string& hostName) {
  char value[kValueRoom];
  if (!gNoXattrAt.load(std::memory_order_relaxed) && dirFd >= 0) {
    long n = GetXattrAt(dirFd, hostName, value, sizeof value);
    if (n >= 0 || (errno != ENOSYS && errno != EINVAL && errno != ERANGE)) return StoredOf(value, n);
    if (errno != ERANGE) gNoXattrAt.store(true);
  }
  const std::string path = Join(dir, hostName);
  ssize_t n = getxattr(path.c_str(), kAttrName, value, sizeof value);
  if (n >= 0 || errno != ERANGE) return StoredOf(value, n);
  const std::string whole = ValueOf(-1, path);
  return StoredOf(whole.data(), static_cast<long>(whole.size()));
}

}  // namespace

bool StoredAttrAhead(int dirFd, const std::string& hostName, int& storedAttr) {
  if (gNoXattrAt.load(std::memory_order_relaxed)) return false;
  char value[kValueRoom];
  long n = GetXattrAt(dirFd, hostName, value, sizeof value);
  // A value too long for the room is left to the lookup.
  if (n < 0 && (errno == ENOSYS || errno == EINVAL || errno == ERANGE)) return false;
  storedAttr = StoredOf(value, n);
  return true;
}

int AttributesOf(int dirFd, const std::string& dir, Entry& e) {
  if (!e.attrLoaded) {
    e.storedAttr = ReadStoredAttr(dirFd, dir, e.hostName);
    e.attrLoaded = true;
  }
  int attr = 0;
  if (e.storedAttr >= 0) attr = e.storedAttr & kStoredBits;
  else if (e.storedAttr == kNoAttrStorage && !e.isDirectory && (e.mode & S_IXUSR)) attr = kDosArchiveBit;
  if (e.isDirectory) attr |= kDosDirectoryBit;
  if (!(e.mode & S_IWUSR)) attr |= kDosReadOnlyBit;
  return attr;
}

int AttributesOf(const Resolved& r, Entry& e) { return AttributesOf(r.dirFd, r.hostDir, e); }

bool ReadOnlyFile(Resolved& r) {
  Entry& e = r.live ? *r.live : r.entry;
  if (e.isDirectory) return false;
  return !(e.mode & S_IWUSR) || (AttributesOf(r, e) & kDosReadOnlyBit);
}

namespace {

// On a file system without extended attributes: archive into the owner's
// execute bit of the file open on fd (fd < 0: at path), and read back; a
// directory's mode is left alone.
int KeepInModeBits(int fd, const std::string& path, int attr) {
  if (attr & (kDosHiddenBit | kDosSystemBit)) return kDosAccessDenied;
  const bool archive = attr & kDosArchiveBit;
  struct stat st;
  auto look = [&] { return fd >= 0 ? fstat(fd, &st) : stat(path.c_str(), &st); };
  if (look() != 0) return DosConditionFromErrno(errno);
  // A directory's execute bits let its owner enter it: archive is not
  // kept on a directory (it reads without it), and its mode stays.
  if (S_ISDIR(st.st_mode)) return kDosOk;
  if (((st.st_mode & S_IXUSR) != 0) == archive) return kDosOk;
  const mode_t wanted = (archive ? st.st_mode | S_IXUSR : st.st_mode & ~mode_t{S_IXUSR}) & 07777;
  if ((fd >= 0 ? fchmod(fd, wanted) : chmod(path.c_str(), wanted)) != 0) {
    // A file system without modes at all refuses the call itself.
    return errno == ENOSYS || NoStorage(errno) ? kDosAccessDenied : DosConditionFromErrno(errno);
  }
  if (look() != 0) return DosConditionFromErrno(errno);
  return ((st.st_mode & S_IXUSR) != 0) == archive ? kDosOk : kDosAccessDenied;
}

// The value that stores the DOS bits of attr in place of current.
std::string ValueStoring(const std::string& current, int attr) {
  std::uint32_t attrib = 0;
  if (!DecodeDosAttrib(current, attrib)) attrib = 0;
  attrib = (attrib & ~std::uint32_t{kStoredBits}) | static_cast<std::uint32_t>(attr & kStoredBits);
  return EncodeDosAttrib(current, attrib);
}

// Writes value on the file open on fd (fd < 0: at path); kept tells
// whether it was written.
int WriteValue(int fd, const std::string& path, const std::string& value, int attr,
               bool* kept = nullptr) {
  int done = fd >= 0 ? fsetxattr(fd, kAttrName, value.data(), value.size(), 0)
                     : setxattr(path.c_str(), kAttrName, value.data(), value.size(), 0);
  if (kept) *kept = done == 0;
  if (done == 0) return kDosOk;
  return NoStorage(errno) ? KeepInModeBits(fd, path, attr) : DosConditionFromErrno(errno);
}

}  // namespace

int StoreAttr(const std::string& path, int attr, bool* kept) {
  return WriteValue(-1, path, ValueStoring(ValueOf(-1, path), attr), attr, kept);
}

int StoreAttrFd(int fd, int attr) { return WriteValue(fd, {}, ValueStoring({}, attr), attr); }

int StoreAttrLike(int fd, const std::string& formOf, int attr) {
  return WriteValue(fd, {}, ValueStoring(ValueOf(-1, formOf), attr), attr);
}

}  // namespace kovra::hostfs

namespace kovra {

using namespace hostfs;

int DirGetAttributes(const std::string& dosName, int& attributes) {
  if (MadeJustNow(dosName, attributes)) return kDosOk;
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  attributes = AttributesOf(r, r.live ? *r.live : r.entry);
  return kDosOk;
}

int DirSetAttributes(const std::string& dosName, int attributes) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  if (attributes & 0x08) return kDosAccessDenied;  // no volume labels here
  bool readOnly = attributes & kDosReadOnlyBit;
  mode_t mode = r.entry.mode & 07777;
  int stored = attributes & kStoredBits;
  // The changes go to the file the lookup checked, named by its
  // descriptor: a link swapped in meanwhile never carries them out of the
  // drive.
  int fd = -1;
  int condition = OpenChecked(r, O_PATH, fd);
  if (condition != kDosOk) return condition;
  const std::string target = DescriptorPath(fd);
  // As an ordinary user the stored attributes can only be written while
  // the file is writable: clear read-only first, set it last.
  auto chmodStep = [&]() -> int {
    mode_t wanted = readOnly ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    if (wanted == mode || r.entry.isDirectory) return kDosOk;
    if (chmod(target.c_str(), wanted) != 0) return DosConditionFromErrno(errno);
    return kDosOk;
  };
  bool kept = false;
  if (!readOnly) condition = chmodStep();
  if (condition == kDosOk) condition = StoreAttr(target, stored, &kept);
  // Without extended attributes archive went into the mode just now.
  struct stat st;
  if (condition == kDosOk && !kept && stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (condition == kDosOk && readOnly) condition = chmodStep();
  close(fd);
  Entry* e = NoteChanged(r.hostDir, r.name);
  if (e && kept) {
    // What is stored now is known: the next question (a commit over the
    // file asks whether it is read-only) needs no new reading.
    e->storedAttr = stored;
    e->attrLoaded = true;
  }
  return condition;
}

}  // namespace kovra
