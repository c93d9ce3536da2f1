#include "platform/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>

#include "platform/dos_names.h"

namespace kovra {

int DosConditionFromErrno(int error, ErrnoContext context) {
  switch (error) {
    case 0: return kDosOk;
    case ENOENT: return context.onTheWay ? kDosPathNotFound : kDosFileNotFound;
    case ENOTDIR: return kDosPathNotFound;
    case EMFILE: case ENFILE: return kDosTooManyOpenFiles;
    case EEXIST: return context.exclusiveCreate ? kDosFileExists : kDosAccessDenied;
    case EACCES: case EPERM: case ENOTEMPTY: case EBUSY: case EISDIR: return kDosAccessDenied;
    case EBADF: return kDosInvalidHandle;
    case EXDEV: return kDosNotSameDevice;
    case EROFS: return kDosWriteProtected;
    // A full disk is reported as such wherever it happens (also when a
    // directory or a file could not be made for want of space).
    case ENOSPC: case EDQUOT: return kDosDiskFull;
    case EIO: return kDosGeneralFailure;
    default: return kDosInvalidFunction;
  }
}

namespace {

constexpr char kTempPrefix[] = ".~kv";  // starts with '.': no DOS name

struct Entry {
  std::string hostName;
  unsigned char type = DT_UNKNOWN;
  bool statLoaded = false;
  bool statOk = false;
  bool isLink = false;
  bool isDirectory = false;
  bool isRegular = false;
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string linkTarget;  // real path of a link's target, empty when dangling
  bool attrLoaded = false;
  int storedAttr = -1;  // from user.DOSATTRIB, -1 when absent
};

struct Listing {
  bool loaded = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  bool unsettled = false;
  std::unordered_map<std::string, Entry> entries;  // by capital DOS name
};

struct Drive {
  bool mapped = false;
  std::string root;      // host path, no trailing '/' except for "/"
  std::string realRoot;  // the root with symbolic links resolved
  std::vector<std::string> cwd;
};

struct Handle {
  int fd = -1;
  std::string hostDir;
  std::string dosName;
  bool readOnly = false;
  bool written = false;
  bool temporary = false;
  std::string tempPath;
};

std::unordered_map<std::string, Listing> gListings;
Drive gDrives[26];
char gCurrentDrive = 'Z';
std::map<int, Handle> gHandles;
std::int64_t gWriteBudget = -1;
unsigned gTempCounter = 0;

Drive* DriveOf(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return nullptr;
  Drive& d = gDrives[letter - 'A'];
  return d.mapped ? &d : nullptr;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  std::free(real);
  return out;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A directory that changed this recently may change again within the same
// time tick without its time moving.
bool Recent(const timespec& mtime) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec < mtime.tv_sec + 2;
}

void FillStat(Entry& e, const struct stat& st) {
  e.statOk = true;
  e.isDirectory = S_ISDIR(st.st_mode);
  e.isRegular = S_ISREG(st.st_mode);
  e.mode = st.st_mode;
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.mtime = st.st_mtim.tv_sec;
}

void EnsureStat(const std::string& dir, Entry& e) {
  if (e.statLoaded) return;
  e.statLoaded = true;
  e.statOk = false;
  std::string path = Join(dir, e.hostName);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  e.isLink = S_ISLNK(st.st_mode);
  if (e.isLink) {
    e.linkTarget = RealPath(path);
    if (stat(path.c_str(), &st) != 0) return;
  }
  FillStat(e, st);
}

bool Visible(const Entry& e) {
  return e.statOk && (e.isDirectory || e.isRegular);
}

// A link whose target lies outside the drive's root is not followed.
bool Escapes(const Drive& drive, const Entry& e) {
  return e.isLink && (e.linkTarget.empty() || !Within(e.linkTarget, drive.realRoot));
}

void LoadListing(const std::string& dir, Listing& listing, const struct stat& st, int& condition) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    condition = DosConditionFromErrno(errno, {.onTheWay = true});
    listing.loaded = false;
    return;
  }
  std::unordered_map<std::string, Entry> old;
  old.swap(listing.entries);
  while (dirent* de = readdir(d)) {
    std::string dosName = DosNameOfHostEntry(de->d_name);
    if (dosName.empty()) continue;
    unsigned char type = de->d_type;
    if (type != DT_REG && type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
    auto it = listing.entries.find(dosName);
    if (it != listing.entries.end()) {
      // Two host names that differ only in case: the capital one wins, else
      // the smaller one, so that the choice does not depend on the order.
      const std::string& have = it->second.hostName;
      if (have == dosName || (de->d_name != dosName && have < de->d_name)) continue;
    }
    Entry e;
    e.hostName = de->d_name;
    e.type = type;
    auto was = old.find(dosName);
    if (was != old.end() && was->second.hostName == e.hostName) e = was->second;
    listing.entries[dosName] = std::move(e);
  }
  closedir(d);
  listing.loaded = true;
  listing.dev = st.st_dev;
  listing.ino = st.st_ino;
  listing.mtime = st.st_mtim;
  listing.unsettled = Recent(st.st_mtim);
}

// The listing of a host directory, read again when it changed.
Listing* ValidListing(const std::string& dir, int& condition, bool forScan = false) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    condition = DosConditionFromErrno(errno, {.onTheWay = true});
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    condition = kDosPathNotFound;
    return nullptr;
  }
  Listing& listing = gListings[dir];
  bool stale = !listing.loaded || listing.dev != st.st_dev || listing.ino != st.st_ino ||
               !SameTime(listing.mtime, st.st_mtim) ||
               (listing.unsettled && (forScan || !Recent(st.st_mtim)));
  if (stale) {
    condition = kDosOk;
    LoadListing(dir, listing, st, condition);
    if (condition != kDosOk) return nullptr;
  }
  return &listing;
}

// The entry of a capital DOS name in a listing, its stat data loaded; null
// when there is none (or none that DOS could see).
Entry* Lookup(const std::string& dir, Listing& listing, const std::string& name) {
  auto it = listing.entries.find(name);
  if (listing.unsettled) {
    struct stat st;
    if (it != listing.entries.end()) {
      if (lstat(Join(dir, it->second.hostName).c_str(), &st) != 0 && errno == ENOENT) {
        listing.entries.erase(it);
        it = listing.entries.end();
      }
    } else if (lstat(Join(dir, name).c_str(), &st) == 0) {
      Entry e;
      e.hostName = name;
      it = listing.entries.emplace(name, std::move(e)).first;
    }
  }
  if (it == listing.entries.end()) return nullptr;
  Entry& e = it->second;
  EnsureStat(dir, e);
  if (!e.statOk && !e.isLink) {
    // Gone behind our back.
    listing.entries.erase(it);
    return nullptr;
  }
  if (e.statOk && !Visible(e)) return nullptr;
  return &e;
}

// Our own change to a directory: its new time is recorded so that the
// change does not cost a new reading of the whole directory.
void NoteOwnChange(const std::string& dir) {
  auto it = gListings.find(dir);
  if (it == gListings.end() || !it->second.loaded) return;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    it->second.loaded = false;
    return;
  }
  it->second.mtime = st.st_mtim;
  // Under a clock that runs ahead of the file times (libfaketime in the
  // future) the change does not count as recent: the listing is trusted
  // rather than read again after each of our own changes.
  it->second.unsettled = Recent(st.st_mtim);
}

void NoteCreated(const std::string& dir, const std::string& dosName, const std::string& hostName) {
  auto it = gListings.find(dir);
  if (it != gListings.end() && it->second.loaded) {
    Entry e;
    e.hostName = hostName;
    it->second.entries[dosName] = std::move(e);
  }
  NoteOwnChange(dir);
}

void NoteChanged(const std::string& dir, const std::string& dosName) {
  auto it = gListings.find(dir);
  if (it == gListings.end()) return;
  auto e = it->second.entries.find(dosName);
  if (e != it->second.entries.end()) {
    e->second.statLoaded = false;
    e->second.attrLoaded = false;
  }
}

void ForgetListingsUnder(const std::string& hostPath) {
  for (auto it = gListings.begin(); it != gListings.end();) {
    if (Within(it->first, hostPath)) it = gListings.erase(it);
    else ++it;
  }
}

void NoteRemoved(const std::string& dir, const std::string& dosName) {
  auto it = gListings.find(dir);
  if (it != gListings.end()) {
    auto e = it->second.entries.find(dosName);
    if (e != it->second.entries.end()) {
      if (e->second.isDirectory) ForgetListingsUnder(Join(dir, e->second.hostName));
      it->second.entries.erase(e);
    }
  }
  NoteOwnChange(dir);
}

// The resolution of a DOS path.
struct Resolved {
  int condition = kDosOk;
  char drive = 0;
  std::vector<std::string> components;  // normalised
  std::string hostDir;   // the directory that holds the last component
  std::string name;      // the last component; empty for a drive's root
  bool exists = false;
  Entry entry;           // a copy: the cache may be read again meanwhile
  std::string hostPath;  // the existing host path, or the one to create
  bool isRoot() const { return name.empty(); }
};

Resolved Resolve(const std::string& dosPath, bool allowWildcards) {
  Resolved r;
  DosPathParts parts = SplitDosPath(dosPath);
  if (!parts.ok) {
    r.condition = kDosPathNotFound;
    return r;
  }
  r.drive = parts.drive ? parts.drive : gCurrentDrive;
  Drive* drive = DriveOf(r.drive);
  if (!drive) {
    r.condition = kDosInvalidDrive;
    return r;
  }
  static const std::vector<std::string> kRoot;
  int bad = ApplyDosComponents(parts.absolute ? kRoot : drive->cwd, parts.components,
                               allowWildcards, r.components);
  if (bad >= 0) {
    bool last = static_cast<std::size_t>(bad) + 1 == parts.components.size();
    // A wildcard where one name is wanted finds no file; any other bad
    // name is a path that cannot exist.
    r.condition = last && HasWildcards(parts.components[bad]) ? kDosFileNotFound : kDosPathNotFound;
    return r;
  }
  std::string dir = drive->root;
  for (std::size_t i = 0; i + 1 < r.components.size(); ++i) {
    int condition = kDosOk;
    Listing* listing = ValidListing(dir, condition);
    if (!listing) {
      r.condition = condition == kDosFileNotFound ? kDosPathNotFound : condition;
      return r;
    }
    Entry* e = Lookup(dir, *listing, r.components[i]);
    if (e && Escapes(*drive, *e)) {
      r.condition = kDosAccessDenied;
      return r;
    }
    if (!e || !e->isDirectory) {
      r.condition = kDosPathNotFound;
      return r;
    }
    dir = Join(dir, e->hostName);
  }
  if (r.components.empty()) {
    r.hostDir = drive->root;
    r.hostPath = drive->root;
    int condition = kDosOk;
    if (!ValidListing(drive->root, condition)) r.condition = condition;
    return r;
  }
  r.name = r.components.back();
  r.hostDir = dir;
  int condition = kDosOk;
  Listing* listing = ValidListing(dir, condition, HasWildcards(r.name));
  if (!listing) {
    r.condition = condition == kDosFileNotFound ? kDosPathNotFound : condition;
    return r;
  }
  r.hostPath = Join(dir, r.name);
  if (HasWildcards(r.name)) return r;
  Entry* e = Lookup(dir, *listing, r.name);
  if (e) {
    if (Escapes(*drive, *e)) {
      r.condition = kDosAccessDenied;
      return r;
    }
    r.exists = true;
    r.entry = *e;
    r.hostPath = Join(dir, e->hostName);
  }
  return r;
}

int ReadStoredAttr(const std::string& path) {
  char value[64];
  ssize_t n = getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  if (n < 2) return -1;
  value[n] = 0;
  if (value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return -1;
  // Samba's newer binary values start with the same text form.
  char* end = nullptr;
  unsigned long v = std::strtoul(value + 2, &end, 16);
  if (end == value + 2) return -1;
  return static_cast<int>(v & 0xFF);
}

int AttributesOf(const std::string& dir, Entry& e) {
  if (!e.attrLoaded) {
    e.storedAttr = ReadStoredAttr(Join(dir, e.hostName));
    e.attrLoaded = true;
  }
  int attr = 0;
  if (e.storedAttr >= 0) attr = e.storedAttr & (kDosHiddenBit | kDosSystemBit | kDosArchiveBit);
  else if (!e.isDirectory) attr = kDosArchiveBit;
  if (e.isDirectory) attr |= kDosDirectoryBit;
  if (!(e.mode & S_IWUSR)) attr |= kDosReadOnlyBit;
  return attr;
}

bool ReadOnlyFile(const Entry& e) {
  return !e.isDirectory && !(e.mode & S_IWUSR);
}

Entry* CachedEntry(const std::string& dir, const std::string& name) {
  auto it = gListings.find(dir);
  if (it == gListings.end()) return nullptr;
  auto e = it->second.entries.find(name);
  return e == it->second.entries.end() ? nullptr : &e->second;
}

int StoreAttr(const std::string& path, int attr) {
  char value[8];
  std::snprintf(value, sizeof value, "0x%x", attr & 0xFF);
  if (setxattr(path.c_str(), "user.DOSATTRIB", value, std::strlen(value), 0) == 0) return kDosOk;
  int error = errno;
  if (error == ENOTSUP || error == EOPNOTSUPP) {
    // Nothing to keep when only the bits that need no storage are asked for.
    return (attr & (kDosHiddenBit | kDosSystemBit | kDosArchiveBit)) ? kDosAccessDenied : kDosOk;
  }
  return DosConditionFromErrno(error);
}

int OpenFlags() { return O_CLOEXEC | O_NOCTTY | O_NONBLOCK; }

// Opens a host file without ever waiting (no FIFO, no device).
int OpenRegular(const std::string& path, int flags, int& fd, ErrnoContext context = {}) {
  fd = open(path.c_str(), flags | OpenFlags(), 0666);
  if (fd < 0) return DosConditionFromErrno(errno, context);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fd = -1;
    return kDosAccessDenied;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return kDosOk;
}

int NewHandle(Handle h) {
  int number = 5;
  while (gHandles.count(number)) ++number;
  gHandles[number] = std::move(h);
  return number;
}

Handle* FindHandle(int handle) {
  auto it = gHandles.find(handle);
  return it == gHandles.end() ? nullptr : &it->second;
}

// Writes within the fault budget; a full disk ends the write short.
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

std::string TempName() {
  return std::string(kTempPrefix) + std::to_string(getpid()) + "." + std::to_string(++gTempCounter);
}

void DropHandle(int handle) {
  auto it = gHandles.find(handle);
  if (it == gHandles.end()) return;
  if (it->second.fd >= 0) close(it->second.fd);
  gHandles.erase(it);
}

}  // namespace

// --- Drives -------------------------------------------------------------------

void HostSetDrive(char letter, const std::string& hostRoot) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return;
  Drive& d = gDrives[letter - 'A'];
  d = Drive{};
  if (hostRoot.empty()) return;
  std::string root = hostRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  d.mapped = true;
  d.root = root;
  d.realRoot = RealPath(root);
  if (d.realRoot.empty()) d.realRoot = root;
  gListings.clear();
}

void HostResetDrives() {
  HostResetFiles();
  // A test may have left the process in a directory that is gone.
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd) && chdir("/") != 0) {
  }
  for (Drive& d : gDrives) d = Drive{};
  HostSetDrive('Z', "/");
  gCurrentDrive = 'Z';
}

void HostLoadDrivesFromEnvironment() {
  HostResetDrives();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string name = std::string("KOVRA_DRIVE_") + letter;
    const char* value = std::getenv(name.c_str());
    if (value && *value) HostSetDrive(letter, value);
  }
  HostTakeWorkingDirectory();
}

bool HostDriveMapped(char letter) { return DriveOf(letter) != nullptr; }

std::string HostDriveRoot(char letter) {
  Drive* d = DriveOf(letter);
  return d ? d->root : std::string();
}

std::string HostDosForm(const std::string& hostPath) {
  if (hostPath.empty() || hostPath[0] != '/') return {};
  // The path taken apart lexically: no link is resolved.
  std::vector<std::string> parts;
  std::size_t pos = 1;
  while (pos <= hostPath.size()) {
    std::size_t slash = hostPath.find('/', pos);
    if (slash == std::string::npos) slash = hostPath.size();
    std::string part = hostPath.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string clean = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) clean += (i ? "/" : "") + parts[i];
  int best = -1;
  std::size_t bestLength = 0;
  std::string rest;
  for (int i = 0; i < 26; ++i) {
    const Drive& d = gDrives[i];
    if (!d.mapped) continue;
    for (const std::string* root : {&d.root, &d.realRoot}) {
      if (!Within(clean, *root)) continue;
      std::size_t length = *root == "/" ? 0 : root->size();
      if (best < 0 || length > bestLength) {
        best = i;
        bestLength = length;
        rest = clean.substr(length);
      }
    }
  }
  if (best < 0) return {};
  std::string out{static_cast<char>('A' + best), ':', '\\'};
  for (char ch : rest.empty() ? rest : rest.substr(1)) {
    if (ch == '/') out += '\\';
    else out += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  return out;
}

int HostHostPath(const std::string& dosPath, std::string& hostPath) {
  Resolved r = Resolve(dosPath, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists && !r.isRoot()) return kDosFileNotFound;
  hostPath = r.hostPath;
  return kDosOk;
}

// --- Current drive and directory --------------------------------------------

char HostCurrentDrive() { return gCurrentDrive; }

std::string HostCurrentDirectory() {
  Drive* d = DriveOf(gCurrentDrive);
  return JoinDosPath(gCurrentDrive, d ? d->cwd : std::vector<std::string>{});
}

namespace {

int ChdirToCurrent() {
  Drive* d = DriveOf(gCurrentDrive);
  if (!d) return kDosInvalidDrive;
  std::string hostPath;
  int condition = HostHostPath(JoinDosPath(gCurrentDrive, d->cwd), hostPath);
  if (condition != kDosOk) return condition;
  if (chdir(hostPath.c_str()) != 0) return DosConditionFromErrno(errno, {.onTheWay = true});
  return kDosOk;
}

}  // namespace

int HostChangeDrive(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  Drive* d = DriveOf(letter);
  if (!d) return kDosInvalidDrive;
  gCurrentDrive = letter;
  if (ChdirToCurrent() != kDosOk) {
    // The drive's directory went away behind our back: its root then.
    d->cwd.clear();
    ChdirToCurrent();
  }
  return kDosOk;
}

int HostChangeDirectory(const std::string& dosPath) {
  if (dosPath.empty()) return kDosPathNotFound;
  Resolved r = Resolve(dosPath, false);
  if (r.condition != kDosOk) return r.condition == kDosFileNotFound ? kDosPathNotFound : r.condition;
  if (!r.isRoot() && (!r.exists || !r.entry.isDirectory)) return kDosPathNotFound;
  DriveOf(r.drive)->cwd = r.components;
  if (r.drive == gCurrentDrive && chdir(r.hostPath.c_str()) != 0) {
    return DosConditionFromErrno(errno, {.onTheWay = true});
  }
  return kDosOk;
}

void HostTakeWorkingDirectory() {
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof buffer)) return;
  std::string dos = HostDosForm(buffer);
  if (dos.empty()) return;
  gCurrentDrive = dos[0];
  DosPathParts parts = SplitDosPath(dos);
  DriveOf(gCurrentDrive)->cwd = parts.components;
}

// --- Entries -------------------------------------------------------------------

int HostFind(const std::string& dosPattern, std::vector<HostEntryInfo>& found) {
  found.clear();
  Resolved r = Resolve(dosPattern, true);
  if (r.condition != kDosOk) return r.condition;
  if (r.isRoot()) return kDosOk;
  if (!HasWildcards(r.name)) {
    if (!r.exists) return kDosOk;
    Entry* e = CachedEntry(r.hostDir, r.name);
    Entry& entry = e ? *e : r.entry;
    found.push_back({r.name, AttributesOf(r.hostDir, entry), entry.size, entry.mtime});
    return kDosOk;
  }
  auto it = gListings.find(r.hostDir);
  if (it == gListings.end()) return kDosOk;
  const Drive& drive = *DriveOf(r.drive);
  for (auto& [name, entry] : it->second.entries) {
    if (!DosWildcardMatch(r.name, name)) continue;
    EnsureStat(r.hostDir, entry);
    if (!Visible(entry) || Escapes(drive, entry)) continue;
    found.push_back({name, AttributesOf(r.hostDir, entry), entry.size, entry.mtime});
  }
  std::sort(found.begin(), found.end(),
            [](const HostEntryInfo& a, const HostEntryInfo& b) { return a.name < b.name; });
  return kDosOk;
}

int HostGetAttributes(const std::string& dosName, int& attributes) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  Entry* e = CachedEntry(r.hostDir, r.name);
  attributes = AttributesOf(r.hostDir, e ? *e : r.entry);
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

int HostSetTime(const std::string& dosName, std::int64_t mtime) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  if (r.entry.isDirectory || ReadOnlyFile(r.entry)) return kDosAccessDenied;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, r.hostPath.c_str(), times, 0) != 0) {
    int error = errno;
    if (error == ENOENT) NoteRemoved(r.hostDir, r.name);
    return DosConditionFromErrno(error);
  }
  NoteChanged(r.hostDir, r.name);
  return kDosOk;
}

int HostMakeDirectory(const std::string& dosPath) {
  Resolved r = Resolve(dosPath, false);
  if (r.condition != kDosOk) return r.condition == kDosFileNotFound ? kDosPathNotFound : r.condition;
  if (r.isRoot() || r.exists) return kDosAccessDenied;
  std::string path = Join(r.hostDir, r.name);
  if (mkdir(path.c_str(), 0777) != 0) return DosConditionFromErrno(errno, {.onTheWay = true});
  NoteCreated(r.hostDir, r.name, r.name);
  return kDosOk;
}

int HostRemoveDirectory(const std::string& dosPath) {
  Resolved r = Resolve(dosPath, false);
  if (r.condition != kDosOk) return r.condition == kDosFileNotFound ? kDosPathNotFound : r.condition;
  if (r.isRoot()) return kDosAccessDenied;
  if (!r.exists || !r.entry.isDirectory) return kDosPathNotFound;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    Drive* d = DriveOf(letter);
    if (d && letter == r.drive && d->cwd == r.components) return kDosCurrentDirectory;
  }
  if (r.entry.isLink) return kDosAccessDenied;
  if (rmdir(r.hostPath.c_str()) != 0) return DosConditionFromErrno(errno, {.onTheWay = true});
  NoteRemoved(r.hostDir, r.name);
  ForgetListingsUnder(r.hostPath);
  return kDosOk;
}

int HostDeleteFile(const std::string& dosName) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  if (r.entry.isDirectory || ReadOnlyFile(r.entry)) return kDosAccessDenied;
  if (unlink(r.hostPath.c_str()) != 0) {
    int error = errno;
    if (error == ENOENT) NoteRemoved(r.hostDir, r.name);
    return DosConditionFromErrno(error);
  }
  NoteRemoved(r.hostDir, r.name);
  return kDosOk;
}

int HostRenameFile(const std::string& from, const std::string& to) {
  Resolved source = Resolve(from, false);
  if (source.condition != kDosOk) return source.condition;
  if (!source.exists) return kDosFileNotFound;
  Resolved target = Resolve(to, false);
  if (target.condition != kDosOk) {
    return target.condition == kDosFileNotFound ? kDosPathNotFound : target.condition;
  }
  if (target.isRoot()) return kDosAccessDenied;
  if (source.drive != target.drive) return kDosNotSameDevice;
  std::string targetPath = Join(target.hostDir, target.name);
  if (target.exists) {
    if (target.hostPath == source.hostPath) {
      targetPath = target.hostPath;  // a change of case only, or none
      if (target.entry.hostName == target.name) return kDosOk;
    } else {
      if (target.entry.isDirectory || ReadOnlyFile(target.entry)) return kDosAccessDenied;
      if (source.entry.isDirectory) return kDosAccessDenied;
      targetPath = target.hostPath;
    }
  }
  if (rename(source.hostPath.c_str(), targetPath.c_str()) != 0) {
    int error = errno;
    if (error == ENOENT) NoteRemoved(source.hostDir, source.name);
    return DosConditionFromErrno(error);
  }
  if (source.entry.isDirectory) ForgetListingsUnder(source.hostPath);
  NoteRemoved(source.hostDir, source.name);
  std::string hostName = targetPath.substr(targetPath.rfind('/') + 1);
  NoteRemoved(target.hostDir, target.name);
  NoteCreated(target.hostDir, target.name, hostName);
  return kDosOk;
}

int HostReadWholeFile(const std::string& dosName, std::string& content) {
  content.clear();
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists) return kDosFileNotFound;
  if (r.entry.isDirectory) return kDosAccessDenied;
  int fd = -1;
  int condition = OpenRegular(r.hostPath, O_RDONLY, fd);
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

int HostAppendToFile(const std::string& dosName, const std::string& data) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition == kDosFileNotFound ? kDosPathNotFound : r.condition;
  if (r.isRoot()) return kDosAccessDenied;
  if (r.exists && (r.entry.isDirectory || ReadOnlyFile(r.entry))) return kDosAccessDenied;
  int fd = -1;
  bool created = false;
  int condition = kDosOk;
  if (r.exists) {
    condition = OpenRegular(r.hostPath, O_WRONLY | O_APPEND, fd);
  }
  if (!r.exists || condition == kDosFileNotFound) {
    // Another workstation may create the same log at the same moment.
    std::string path = Join(r.hostDir, r.name);
    condition = OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, fd, {.exclusiveCreate = true});
    if (condition == kDosOk) {
      created = true;
      StoreAttr(path, kDosArchiveBit);
    } else if (condition == kDosFileExists) {
      condition = OpenRegular(path, O_WRONLY | O_APPEND, fd);
    }
    if (condition == kDosOk) NoteCreated(r.hostDir, r.name, r.name);
  }
  if (condition != kDosOk) return condition;
  (void)created;
  std::size_t allowed = data.size();
  if (gWriteBudget >= 0 && static_cast<std::uint64_t>(gWriteBudget) < allowed) {
    allowed = static_cast<std::size_t>(gWriteBudget);
  }
  // One write, so that appenders on other workstations never interleave
  // inside a block.
  ssize_t n = allowed ? write(fd, data.data(), allowed) : 0;
  int error = n < 0 ? errno : 0;
  if (gWriteBudget >= 0 && n > 0) gWriteBudget -= n;
  close(fd);
  NoteChanged(r.hostDir, r.name);
  if (n < 0) return DosConditionFromErrno(error);
  if (static_cast<std::size_t>(n) < data.size()) return kDosDiskFull;
  return kDosOk;
}

int HostReplaceFile(const std::string& dosName, const std::string& content, int attributes) {
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) return r.condition == kDosFileNotFound ? kDosPathNotFound : r.condition;
  if (r.isRoot()) return kDosAccessDenied;
  if (r.exists && (r.entry.isDirectory || ReadOnlyFile(r.entry))) return kDosAccessDenied;
  std::string temp = Join(r.hostDir, TempName());
  int fd = -1;
  int condition = OpenRegular(temp, O_WRONLY | O_CREAT | O_EXCL, fd, {.exclusiveCreate = true});
  if (condition != kDosOk) return condition;
  std::size_t written = 0;
  condition = WriteAll(fd, content.data(), content.size(), written);
  if (condition == kDosOk && written < content.size()) condition = kDosDiskFull;
  if (condition == kDosOk && fsync(fd) != 0) condition = DosConditionFromErrno(errno);
  if (condition == kDosOk) {
    if (r.exists) fchmod(fd, r.entry.mode & 07777);
    condition = StoreAttr(temp, attributes & (kDosHiddenBit | kDosSystemBit | kDosArchiveBit));
    if (condition == kDosAccessDenied && attributes == kDosArchiveBit) condition = kDosOk;
  }
  if (condition == kDosOk && (attributes & kDosReadOnlyBit)) {
    struct stat st;
    if (fstat(fd, &st) == 0) fchmod(fd, st.st_mode & 07777 & ~mode_t{0222});
  }
  if (close(fd) != 0 && condition == kDosOk) condition = DosConditionFromErrno(errno);
  if (condition == kDosOk && rename(temp.c_str(), r.hostPath.c_str()) != 0) {
    condition = DosConditionFromErrno(errno);
  }
  if (condition != kDosOk) {
    unlink(temp.c_str());
    NoteOwnChange(r.hostDir);
    return condition;
  }
  if (r.exists) {
    NoteChanged(r.hostDir, r.name);
    NoteOwnChange(r.hostDir);
  } else {
    NoteCreated(r.hostDir, r.name, r.name);
  }
  return kDosOk;
}

// --- Handles -------------------------------------------------------------------

int HostOpen(const std::string& dosName, HostOpenMode mode, int& handle) {
  handle = -1;
  bool creating = mode == HostOpenMode::CreateTruncate || mode == HostOpenMode::CreateExclusive;
  Resolved r = Resolve(dosName, false);
  if (r.condition != kDosOk) {
    return creating && r.condition == kDosFileNotFound ? kDosPathNotFound : r.condition;
  }
  if (r.isRoot()) return creating ? kDosAccessDenied : kDosFileNotFound;
  Handle h;
  h.hostDir = r.hostDir;
  h.dosName = r.name;
  int condition = kDosOk;
  switch (mode) {
    case HostOpenMode::ReadWrite:
    case HostOpenMode::ReadOnly: {
      if (!r.exists) return kDosFileNotFound;
      if (r.entry.isDirectory) return kDosAccessDenied;
      // A read-only file opens for reading only: the copy reads read-only
      // masters on the server through the same service; a write to it is
      // refused with access denied.
      h.readOnly = mode == HostOpenMode::ReadOnly || ReadOnlyFile(r.entry);
      condition = OpenRegular(r.hostPath, h.readOnly ? O_RDONLY : O_RDWR, h.fd);
      if (condition == kDosAccessDenied && !h.readOnly) {
        h.readOnly = true;
        condition = OpenRegular(r.hostPath, O_RDONLY, h.fd);
      }
      if (condition == kDosFileNotFound) NoteRemoved(r.hostDir, r.name);
      break;
    }
    case HostOpenMode::CreateTruncate: {
      if (r.exists && (r.entry.isDirectory || ReadOnlyFile(r.entry))) return kDosAccessDenied;
      std::string path = r.exists ? r.hostPath : Join(r.hostDir, r.name);
      condition = OpenRegular(path, O_RDWR | O_CREAT | O_TRUNC, h.fd);
      if (condition == kDosOk) {
        StoreAttr(path, kDosArchiveBit);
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
        if (lstat(r.hostPath.c_str(), &st) == 0) return kDosFileExists;
      }
      std::string path = Join(r.hostDir, r.name);
      condition = OpenRegular(path, O_RDWR | O_CREAT | O_EXCL, h.fd, {.exclusiveCreate = true});
      if (condition == kDosOk) {
        StoreAttr(path, kDosArchiveBit);
        NoteCreated(r.hostDir, r.name, r.name);
      }
      h.written = true;
      break;
    }
  }
  if (condition != kDosOk) return condition;
  handle = NewHandle(std::move(h));
  return kDosOk;
}

int HostClose(int handle) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  int condition = kDosOk;
  if (close(h->fd) != 0 && errno != EINTR) condition = DosConditionFromErrno(errno);
  h->fd = -1;
  if (h->written) NoteChanged(h->hostDir, h->dosName);
  if (h->temporary) unlink(h->tempPath.c_str());
  gHandles.erase(handle);
  return condition;
}

int HostRead(int handle, char* data, std::size_t size, std::size_t& got) {
  got = 0;
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  while (got < size) {
    ssize_t n = read(h->fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return DosConditionFromErrno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return kDosOk;
}

int HostWrite(int handle, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->readOnly) return kDosAccessDenied;
  h->written = true;
  return WriteAll(h->fd, data, size, written);
}

int HostLength(int handle, std::int64_t& length) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  struct stat st;
  if (fstat(h->fd, &st) != 0) return DosConditionFromErrno(errno);
  length = st.st_size;
  return kDosOk;
}

int HostSeekCurrent(int handle, std::int64_t offset) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (lseek(h->fd, static_cast<off_t>(offset), SEEK_CUR) < 0) return DosConditionFromErrno(errno);
  return kDosOk;
}

int HostHandleTime(int handle, std::int64_t& mtime) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  struct stat st;
  if (fstat(h->fd, &st) != 0) return DosConditionFromErrno(errno);
  mtime = st.st_mtim.tv_sec;
  return kDosOk;
}

int HostSetHandleTime(int handle, std::int64_t mtime) {
  Handle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->readOnly) return kDosAccessDenied;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (futimens(h->fd, times) != 0) return DosConditionFromErrno(errno);
  h->written = true;
  return kDosOk;
}

int HostCopy(int from, int to, std::int64_t length, std::int64_t& moved, bool& sourceEnded) {
  moved = 0;
  sourceEnded = false;
  Handle* in = FindHandle(from);
  Handle* out = FindHandle(to);
  if (!in || !out) return kDosInvalidHandle;
  if (out->readOnly) return kDosAccessDenied;
  out->written = true;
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
      sourceEnded = true;
      return kDosOk;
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
  std::vector<char> buffer(65536);
  while (moved < length) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(length - moved, static_cast<std::int64_t>(buffer.size())));
    ssize_t n = read(in->fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return DosConditionFromErrno(errno);
    if (n == 0) {
      sourceEnded = true;
      return kDosOk;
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

bool HostHandleOpen(int handle) { return FindHandle(handle) != nullptr; }

int HostCreateTemporary(const std::string& dosDirectory, int& handle) {
  handle = -1;
  Resolved r = Resolve(dosDirectory, false);
  if (r.condition != kDosOk) return r.condition == kDosFileNotFound ? kDosPathNotFound : r.condition;
  if (!r.isRoot() && (!r.exists || !r.entry.isDirectory)) return kDosPathNotFound;
  Handle h;
  h.hostDir = r.hostPath;
  h.tempPath = Join(r.hostPath, TempName());
  int condition = OpenRegular(h.tempPath, O_RDWR | O_CREAT | O_EXCL, h.fd, {.exclusiveCreate = true});
  if (condition != kDosOk) return condition;
  StoreAttr(h.tempPath, kDosArchiveBit);
  h.temporary = true;
  NoteOwnChange(h.hostDir);
  handle = NewHandle(std::move(h));
  return kDosOk;
}

int HostCommitTemporary(int handle, const std::string& dosName) {
  Handle* h = FindHandle(handle);
  if (!h || !h->temporary) return kDosInvalidHandle;
  std::string temp = h->tempPath;
  std::string tempDir = h->hostDir;
  int condition = kDosOk;
  if (close(h->fd) != 0 && errno != EINTR) condition = DosConditionFromErrno(errno);
  gHandles.erase(handle);
  Resolved r;
  if (condition == kDosOk) {
    r = Resolve(dosName, false);
    condition = r.condition == kDosFileNotFound ? kDosPathNotFound : r.condition;
  }
  if (condition == kDosOk && r.isRoot()) condition = kDosAccessDenied;
  if (condition == kDosOk && r.exists && (r.entry.isDirectory || ReadOnlyFile(r.entry))) {
    condition = kDosAccessDenied;
  }
  std::string target = r.exists ? r.hostPath : Join(r.hostDir, r.name);
  if (condition == kDosOk && rename(temp.c_str(), target.c_str()) != 0) {
    condition = DosConditionFromErrno(errno);
  }
  if (condition != kDosOk) {
    unlink(temp.c_str());
    NoteOwnChange(tempDir);
    return condition;
  }
  NoteOwnChange(tempDir);
  if (r.exists) {
    NoteChanged(r.hostDir, r.name);
    NoteOwnChange(r.hostDir);
  } else {
    NoteCreated(r.hostDir, r.name, r.name);
  }
  return kDosOk;
}

int HostDiscardTemporary(int handle) {
  Handle* h = FindHandle(handle);
  if (!h || !h->temporary) return kDosInvalidHandle;
  std::string dir = h->hostDir;
  int condition = HostClose(handle);  // removes the file
  NoteOwnChange(dir);
  return condition;
}

int HostRemoveStaleTemporaries(const std::string& dosDirectory) {
  std::string dir;
  int condition = HostHostPath(dosDirectory, dir);
  if (condition != kDosOk) return condition == kDosFileNotFound ? kDosPathNotFound : condition;
  DIR* d = opendir(dir.c_str());
  if (!d) return DosConditionFromErrno(errno, {.onTheWay = true});
  std::vector<std::string> stale;
  const std::size_t prefix = std::strlen(kTempPrefix);
  while (dirent* de = readdir(d)) {
    if (std::strncmp(de->d_name, kTempPrefix, prefix) != 0) continue;
    long pid = std::strtol(de->d_name + prefix, nullptr, 10);
    std::string path = Join(dir, de->d_name);
    if (pid == getpid()) {
      bool open = false;
      for (auto& [number, h] : gHandles) open = open || (h.temporary && h.tempPath == path);
      if (open) continue;
    } else if (pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0) {
      continue;  // another agent's copy in progress
    }
    stale.push_back(path);
  }
  closedir(d);
  for (const std::string& path : stale) unlink(path.c_str());
  NoteOwnChange(dir);
  return kDosOk;
}

void HostSetWriteFaultAfter(std::int64_t bytes) { gWriteBudget = bytes < 0 ? -1 : bytes; }

void HostResetFiles() {
  while (!gHandles.empty()) {
    int number = gHandles.begin()->first;
    Handle& h = gHandles.begin()->second;
    if (h.temporary) unlink(h.tempPath.c_str());
    DropHandle(number);
  }
  gListings.clear();
  gWriteBudget = -1;
}

// --- Time -----------------------------------------------------------------------

LocalDateTime HostLocalTime(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  LocalDateTime when;
  when.year = tm.tm_year + 1900;
  when.month = tm.tm_mon + 1;
  when.day = tm.tm_mday;
  when.hour = tm.tm_hour;
  when.minute = tm.tm_min;
  when.second = tm.tm_sec;
  return when;
}

std::int64_t HostEpochFromLocal(const LocalDateTime& when) {
  struct tm tm {};
  tm.tm_year = when.year - 1900;
  tm.tm_mon = when.month - 1;
  tm.tm_mday = when.day;
  tm.tm_hour = when.hour;
  tm.tm_min = when.minute;
  tm.tm_sec = when.second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&tm));
}

}  // namespace kovra
