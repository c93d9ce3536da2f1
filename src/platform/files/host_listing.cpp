// The listing cache: the whole reading of a host directory, and its
// comparisons with the host. The rules that cross the three files of the
// cache (what each lookup asks of the host, what a foreign change does, the
// shared directory) are in docs/host-layer.md, one table; partial listings
// are in host_probes.cpp, the helpers that take stats ahead in
// host_ahead.cpp. The rules this file keeps:
//  1. A host directory is read once into a listing indexed by the capital
//     DOS name of each visible entry. An entry holds the host name and,
//     once asked for, the stat data and the DOS attributes (read
//     separately, only when attributes are asked for): a file is stat'ed
//     at most once unless the agent changes it.
//  2. Host names that differ only in case are one DOS name: the capital
//     form wins, else the form in small letters, else the smallest of the
//     others, whatever the order of the reading (a probe finds the same).
//  3. The directory stays open; the host calls on its entries (stat,
//     stored attributes, open, rename, unlink) go relative to that
//     descriptor: the kernel walks one component, not the whole path.
//  4. A DOS directory is mapped to its listing through a directory cache.
//     The way to it (each directory from the drive's root down, the root by
//     its path) is confirmed when the mapping is older than one second, and
//     whenever the directory itself changed.
//  5. A comparison is one fstat of the descriptor: the directory's inode,
//     modification and change times against those recorded, and that it
//     is still linked (a removed directory is path not found). A
//     difference reads it again; an entry keeps what was known of it only
//     while its host name and inode are the same.
//  6. A listing whose directory changed less than two seconds before it was
//     recorded is unsettled: a foreign change inside the same time tick
//     leaves the time as it was.
//  7. The agent's own creations, deletions, renames and writes update the
//     listing in place, and record the directory's new time, so that its
//     own changes cost no new reading (also under a clock that runs ahead
//     of the file times).
//  8. The shared directory's times moving makes it read again only for a
//     pattern search, never for single names.
//  9. The attributes of the file a commit has just made are answered
//     without a lookup for 5 ms, while the agent changed nothing since
//     (any Note* call, a change of drives or current directories ends it).
// 10. At most 128 directories are kept open; beyond that the least
//     recently used go (down to 96), and are read again when wanted. A
//     sweep that ends drops its directories (DirForgetDirectory), the
//     shared one excepted: memory follows the lists, not the directories.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/files/dos_names.h"
#include "platform/files/host_listing_internal.h"

namespace kovra::hostfs {

namespace {

// A DOS directory resolved before: its host path, and when the way to it
// (every directory from the drive's root down) was last confirmed.
struct DirectoryRef {
  std::string hostPath;
  std::int64_t confirmedAt = 0;  // monotonic nanoseconds
};

// Open directory descriptors kept at most; past that the least recently
// used listings go down to kKeptListings (they are read again when needed).
constexpr std::size_t kMaxListings = 128;
constexpr std::size_t kKeptListings = 96;
// The way to a directory is confirmed again after this long. Within it a
// directory above the one used that another process renames or replaces
// is not noticed; the directory used itself is compared on every use.
constexpr std::int64_t kWayWindowNs = 1000000000;

std::unordered_map<std::string, Listing> gListings;  // by host path
// The names the listing never answers about (DirAlwaysAskHost).
std::vector<std::string> gAskHostPatterns;
// The same in their 11-character form, matched against each name asked.
std::vector<std::array<char, 11>> gAskHostForms;
// The answer for the name asked last: a copy asks for the same name on its
// two sides one after the other. Forgotten whenever the patterns change.
struct LastAsked {
  bool valid = false;
  std::string name;
  bool asked = false;
};
LastAsked gLastAsked;
// Host paths of the directories other workstations change during the run
// (DirShareDirectory).
std::vector<std::string> gSharedPaths;
// Readings of whole directories, for tests (HostDirectoryReadings).
std::uint64_t gReadings = 0;
std::unordered_map<std::string, DirectoryRef> gDirectories;  // by DOS path
// Moves whenever a directory reference or a listing may have gone or
// changed its target (every emptying of gDirectories goes with it).
std::uint64_t gDirectoryEpoch = 1;
// The directory asked for last, valid while the epoch stands.
struct LastDirectory {
  std::string key;
  DirectoryRef* ref = nullptr;
  Listing* listing = nullptr;
  std::uint64_t epoch = 0;
};
LastDirectory gLastDirectory;
std::uint64_t gUseCounter = 0;
// The file the last commit made (NoteMadeFile): its DOS name as the
// commit was given it, and its attributes.
struct MadeFile {
  bool valid = false;
  std::string dosName;
  std::uint64_t pathGeneration = 0;
  int attributes = 0;
  std::int64_t madeAt = 0;
};
MadeFile gMadeFile;

// A directory that changed this recently may change again within the same
// time tick without its time moving.
bool Recent(const timespec& mtime) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec < mtime.tv_sec + 2;
}

}  // namespace

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void FillStat(Entry& e, const struct stat& st) {
  e.statOk = true;
  e.isDirectory = S_ISDIR(st.st_mode);
  e.isRegular = S_ISREG(st.st_mode);
  e.mode = st.st_mode;
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.mtime = st.st_mtim.tv_sec;
  e.dev = st.st_dev;
  e.ino = st.st_ino;
}

// Stats an entry relative to its directory's descriptor, once until the
// agent changes it (or a confirmation asks again).
void EnsureStat(const Listing& listing, Entry& e) {
  if (e.statLoaded) return;
  e.statLoaded = true;
  e.statOk = false;
  e.statAhead = false;
  if (TakeAhead(e)) {
    e.statAhead = true;
    return;
  }
  struct stat st;
  if (e.probe) {
    // Still a probe when neither form is there: the caller reads the
    // directory whole.
    bool small = false;
    if (!ProbeName(listing.fd, e.hostName, st, small)) return;
    FoundByProbe(e, st, small);
  } else if (fstatat(listing.fd, e.hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  e.isLink = S_ISLNK(st.st_mode);
  if (e.isLink) {
    e.linkTarget = RealPath(Join(listing.path, e.hostName));
    if (fstatat(listing.fd, e.hostName.c_str(), &st, 0) != 0) return;
  }
  // Another file under the same name: what was read of the old one goes.
  if (e.ino != 0 && (e.ino != st.st_ino || e.dev != st.st_dev)) e.attrLoaded = false;
  FillStat(e, st);
}

bool Visible(const Entry& e) {
  return e.statOk && (e.isDirectory || e.isRegular);
}

// A link whose target lies outside the drive's root is not followed.
bool Escapes(const Drive& drive, const Entry& e) {
  return e.isLink && (e.linkTarget.empty() || !Within(e.linkTarget, drive.realRoot));
}

namespace {

void CloseListing(Listing& listing) {
  CancelAhead(listing);
  if (listing.fd >= 0) close(listing.fd);
  listing.fd = -1;
  listing.loaded = false;
}

// Closes and drops the listings that drop picks (by host path and
// listing). The directory references go with them, and the directory
// asked for last: any of them may lead to a listing dropped.
template <typename Pick>
void DropListings(Pick drop) {
  for (auto it = gListings.begin(); it != gListings.end();) {
    if (drop(it->first, it->second)) {
      CloseListing(it->second);
      it = gListings.erase(it);
    } else {
      ++it;
    }
  }
  gDirectories.clear();
  ++gDirectoryEpoch;
}

}  // namespace

void ClearListings() {
  gMadeFile.valid = false;
  DropListings([](const std::string&, const Listing&) { return true; });
  DropReadsAhead("/");
  gAskHostPatterns.clear();
  gAskHostForms.clear();
  gLastAsked.valid = false;
  gSharedPaths.clear();
}

bool AskedOfHost(const std::string& name) {
  if (gAskHostForms.empty()) return false;
  if (gLastAsked.valid && gLastAsked.name == name) return gLastAsked.asked;
  char form[11];
  FillElevenCharForm(name, form);
  bool asked = false;
  for (const auto& pattern : gAskHostForms) {
    if (ElevenCharMatch(pattern.data(), form)) {
      asked = true;
      break;
    }
  }
  gLastAsked.valid = true;
  gLastAsked.name = name;
  gLastAsked.asked = asked;
  return asked;
}

Entry* LookupOnHost(Listing& listing, const std::string& name) {
  auto it = listing.entries.find(name);
  std::vector<std::string> forms;
  const bool known = it != listing.entries.end() && !it->second.probe;
  if (known && it->second.hostName != name) forms.push_back(it->second.hostName);
  forms.push_back(name);
  // A partial listing may not know the other-case form: the one in small
  // letters is asked as well, and the whole directory when neither is there.
  if (listing.partial && !known) {
    std::string small = SmallForm(name);
    if (small != name) forms.push_back(std::move(small));
  }
  for (const std::string& hostName : forms) {
    struct stat st;
    if (fstatat(listing.fd, hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry& e = listing.entries[name];
    if (e.hostName != hostName || e.ino != st.st_ino || e.dev != st.st_dev) {
      e = Entry{};
      e.hostName = hostName;
    }
    e.readIno = st.st_ino;
    e.ahead.reset();
    e.statAhead = false;
    e.probe = false;
    if (S_ISLNK(st.st_mode)) {
      e.statLoaded = false;
      EnsureStat(listing, e);
      if (!e.statOk) return nullptr;
    } else {
      e.isLink = false;
      FillStat(e, st);
      e.statLoaded = true;
    }
    return Visible(e) ? &e : nullptr;
  }
  if (it != listing.entries.end()) EraseEntry(listing, it);
  int condition = kDosOk;
  if (listing.partial && ReadWhole(listing, condition)) return LookupOnHost(listing, name);
  return nullptr;
}

// Keeps the number of open directory descriptors bounded. Called only when
// a resolution starts, so that no listing in use goes; the most recently
// used ones (those of the operation under way) stay.
void TrimListings() {
  if (gListings.size() <= kMaxListings) return;
  std::vector<std::uint64_t> uses;
  uses.reserve(gListings.size());
  for (const auto& [path, listing] : gListings) uses.push_back(listing.lastUse);
  std::size_t drop = gListings.size() - kKeptListings;
  std::nth_element(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(drop), uses.end());
  const std::uint64_t keepFrom = uses[drop];
  DropListings([keepFrom](const std::string&, const Listing& listing) { return listing.lastUse < keepFrom; });
}

void RecordState(Listing& listing, const struct stat& st) {
  listing.comparedAt = MonotonicNs();
  listing.dev = st.st_dev;
  listing.ino = st.st_ino;
  listing.mtime = st.st_mtim;
  listing.ctime = st.st_ctim;
  listing.unsettled = Recent(st.st_mtim);
}

namespace {

// Whether the directory is as its listing recorded it: same inode, times
// unmoved (a change of an entry moves both, a rename of the directory
// itself its change time), still linked.
bool SameState(const Listing& listing, const struct stat& st) {
  return listing.dev == st.st_dev && listing.ino == st.st_ino &&
         SameTime(listing.mtime, st.st_mtim) && SameTime(listing.ctime, st.st_ctim) &&
         st.st_nlink > 0;
}

}  // namespace

// Room for a directory's names at once rather than growing by rehashing:
// as many as before, or what its size suggests (a few dozen bytes a name
// on the usual file systems), within a bound.
std::size_t SuggestedEntries(std::uint64_t directorySize) {
  constexpr std::size_t kBytesPerName = 32;
  return static_cast<std::size_t>(directorySize / kBytesPerName);
}
std::size_t RoomFor(const struct stat& st, std::size_t before) {
  constexpr std::size_t kMostReserved = 65536;
  const std::size_t suggested = SuggestedEntries(static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0));
  return std::max(before, std::min(suggested, kMostReserved));
}

namespace {

// Host names that differ only in case are one DOS name: the capital form
// wins, else the form in small letters, else the smallest of the others, so
// that the choice does not depend on the order of a reading, and a lookup
// can find the winner by two stats (ProbeName) in the usual cases.
int CaseRank(std::string_view hostName, const std::string& dosName) {
  if (hostName == dosName) return 0;
  for (std::size_t i = 0; i < hostName.size(); ++i) {
    if (hostName[i] != Small(dosName[i])) return 2;
  }
  return 1;
}
bool Outranks(std::string_view candidate, const std::string& have, const std::string& dosName) {
  const int a = CaseRank(candidate, dosName), b = CaseRank(have, dosName);
  return a != b ? a < b : a == 2 && candidate < have;
}

}  // namespace

// Reads the directory open on dirFd into entries, fresh: the host names
// DOS sees, by their capital DOS names. It touches nothing else, so a
// helper may read a directory ahead with it. False (errno set) when the
// directory cannot be read.
bool ReadEntries(int dirFd, std::size_t room, Entries& entries, bool& hasTemporaries) {
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return false;
  }
  const std::size_t prefix = std::strlen(kTempPrefix);
  entries.clear();
  entries.reserve(room);
  hasTemporaries = false;
  while (dirent* de = readdir(d)) {
    if (std::strncmp(de->d_name, kTempPrefix, prefix) == 0) {
      hasTemporaries = true;
      continue;
    }
    std::string dosName = DosNameOfHostEntry(de->d_name);
    if (dosName.empty()) continue;
    unsigned char type = de->d_type;
    if (type != DT_REG && type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
    auto [it, fresh] = entries.try_emplace(std::move(dosName));
    if (!fresh && !Outranks(de->d_name, it->second.hostName, it->first)) continue;
    Entry e;
    e.hostName = de->d_name;
    e.type = type;
    e.readIno = de->d_ino;
    it->second = std::move(e);
  }
  closedir(d);
  return true;
}

namespace {

// What a new reading keeps of an entry of the one before: all of it while
// it is the same file (same host name and inode); of a name still to probe,
// the probe a helper takes, which serves only if it finds the file the
// reading found (TakeAhead).
void Carry(Entry& was, Entry& now) {
  if (was.probe) {
    if (was.ahead) {
      now.ahead = std::move(was.ahead);
      now.aheadSlot = was.aheadSlot;
    }
  } else if (was.hostName == now.hostName && was.readIno == now.readIno) {
    now = std::move(was);
  }
}

// Takes fresh entries as the listing's. What was known of an entry stays
// while it is the same file: same host name and inode. A file replaced by
// a rename is looked at afresh.
void TakeEntries(Listing& listing, Entries& fresh, bool hasTemporaries) {
  Entries old;
  old.swap(listing.entries);
  listing.entries.swap(fresh);
  listing.sweep.clear();
  listing.sweepNext = 0;
  listing.hasTemporaries = hasTemporaries;
  listing.partial = false;
  // The names are paired through the smaller of the two (a partial
  // listing read whole holds few).
  if (old.size() < listing.entries.size()) {
    for (auto& [name, was] : old) {
      auto now = listing.entries.find(name);
      if (now != listing.entries.end()) Carry(was, now->second);
    }
    return;
  }
  for (auto& [name, e] : listing.entries) {
    auto was = old.find(name);
    if (was != old.end()) Carry(was->second, e);
  }
}

}  // namespace

// Reads the directory open on listing.fd; st is its present state.
void ReadListing(Listing& listing, const struct stat& st, int& condition) {
  ++gReadings;
  Entries fresh;
  bool hasTemporaries = false;
  if (!ReadEntries(listing.fd, RoomFor(st, listing.entries.size()), fresh, hasTemporaries)) {
    condition = DosConditionFromErrno(errno, {.onTheWay = true});
    listing.loaded = false;
    return;
  }
  TakeEntries(listing, fresh, hasTemporaries);
  listing.loaded = true;
  RecordState(listing, st);
}

namespace {

// A reading a helper took ahead (TakeReadingAhead) becomes the listing's.
void AdoptReading(Listing& listing, AheadReading& r) {
  ++gReadings;
  TakeEntries(listing, r.entries, r.hasTemporaries);
  listing.loaded = true;
  // The listing holds the directory as it was when the helper compared it.
  RecordState(listing, r.st);
  listing.comparedAt = r.comparedAt;
}

// Whether a listing compared with its directory (st, changed) must be read
// again. A shared directory whose times moved is not: what changed there
// is others' shared names, and its single names are confirmed one by one;
// the change no longer counts as one by someone else.
bool NeedsReading(Listing& listing, const struct stat& st, bool forScan, bool& changed) {
  if (!listing.loaded || (listing.partial && forScan)) return true;
  if (listing.shared && !forScan) {
    if (changed) RecordState(listing, st);
    changed = false;
    return false;
  }
  return changed || (listing.unsettled && (forScan || !Recent(st.st_mtim)));
}

// A listing that NeedsReading sends to be read again: a partial one, for
// single names, forgets what its probes found instead (each name is probed
// again when asked, no stat taken ahead is used); any other is read.
void ReadAgain(Listing& listing, const struct stat& st, bool forScan, int& condition) {
  if (listing.loaded && listing.partial && !forScan) {
    StartPartial(listing, st);
    return;
  }
  ReadListing(listing, st, condition);
}

// Compares an open listing with its directory (one fstat of the
// descriptor) and reads it again when it changed; changed tells that
// someone else changed it. A removed directory is condition 3.
int CheckListing(Listing& listing, bool forScan, bool& changed) {
  changed = false;
  struct stat st;
  if (fstat(listing.fd, &st) != 0) return DosConditionFromErrno(errno, {.onTheWay = true});
  if (st.st_nlink == 0) {
    listing.loaded = false;
    return kDosPathNotFound;
  }
  changed = !SameState(listing, st);
  listing.comparedAt = MonotonicNs();
  if (NeedsReading(listing, st, forScan, changed)) {
    int condition = kDosOk;
    ReadAgain(listing, st, forScan, condition);
    return condition;
  }
  return kDosOk;
}

}  // namespace

// Takes over fd, open on the directory at path, as that path's listing:
// read (by a helper's reading ahead where one serves), or partial.
Listing* AdoptListing(const std::string& path, int fd, int& condition, bool partial) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    condition = kDosPathNotFound;
    close(fd);
    return nullptr;
  }
  Listing& listing = gListings[path];
  CancelAhead(listing);
  if (listing.fd >= 0) close(listing.fd);
  listing.fd = fd;
  listing.path = path;
  listing.loaded = false;
  listing.partial = false;
  listing.shared = IsSharedPath(path);
  if (partial) {
    StartPartial(listing, st);
  } else if (std::unique_ptr<AheadReading> ahead = TakeReadingAhead(path, st)) {
    AdoptReading(listing, *ahead);
  } else {
    ReadListing(listing, st, condition);
  }
  listing.lastUse = ++gUseCounter;
  return listing.loaded ? &listing : nullptr;
}

namespace {

// The listing of a drive's root, confirmed by its path (the root itself
// may be replaced).
Listing* RootListing(const Drive& drive, bool forScan, int& condition) {
  struct stat st;
  if (stat(drive.root.c_str(), &st) != 0) {
    condition = DosConditionFromErrno(errno, {.onTheWay = true});
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    condition = kDosPathNotFound;
    return nullptr;
  }
  auto it = gListings.find(drive.root);
  if (it != gListings.end() && it->second.fd >= 0 && it->second.dev == st.st_dev &&
      it->second.ino == st.st_ino) {
    Listing& listing = it->second;
    listing.lastUse = ++gUseCounter;
    listing.comparedAt = MonotonicNs();
    bool changed = !SameState(listing, st);
    if (NeedsReading(listing, st, forScan, changed)) ReadAgain(listing, st, forScan, condition);
    return listing.loaded ? &listing : nullptr;
  }
  int fd = open(drive.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    condition = DosConditionFromErrno(errno, {.onTheWay = true});
    return nullptr;
  }
  return AdoptListing(drive.root, fd, condition);
}

// The listing of the directory entry e of parent (stat data loaded).
Listing* ChildListing(Listing& parent, const Entry& e, bool forScan, int& condition) {
  std::string path = Join(parent.path, e.hostName);
  auto it = gListings.find(path);
  if (it != gListings.end() && it->second.fd >= 0 && it->second.loaded &&
      it->second.dev == e.dev && it->second.ino == e.ino) {
    bool changed = false;
    condition = CheckListing(it->second, forScan, changed);
    if (condition == kDosOk) {
      it->second.lastUse = ++gUseCounter;
      return &it->second;
    }
    if (condition != kDosPathNotFound) return nullptr;
    condition = kDosOk;  // removed meanwhile: whatever is there now
  }
  int fd = openat(parent.fd, e.hostName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    condition = DosConditionFromErrno(errno, {.onTheWay = true});
    return nullptr;
  }
  return AdoptListing(path, fd, condition);
}

}  // namespace

void EraseEntry(Listing& listing, std::unordered_map<std::string, Entry>::iterator it) {
  if (it == listing.entries.end()) return;
  listing.sweep.clear();
  listing.sweepNext = 0;
  listing.entries.erase(it);
}

// The entry of a capital DOS name in a listing that was compared with its
// directory, its stat data loaded; null when there is none (or none that
// DOS could see). In an unsettled directory the entry, or its absence, is
// confirmed on the host. A partial listing probes a name it does not hold
// and is read whole when the probe finds neither form.
Entry* Lookup(Listing& listing, const std::string& name) {
  auto it = listing.entries.find(name);
  if (it == listing.entries.end() && listing.partial) it = AddProbe(listing, name);
  if (listing.unsettled || listing.shared) {
    if (it != listing.entries.end()) {
      // The stat confirms it (a probe that found nothing stands: the
      // reading below confirms that).
      if (!it->second.probe) it->second.statLoaded = false;
      it->second.ahead.reset();
    } else {
      struct stat st;
      if (fstatat(listing.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        Entry e;
        e.hostName = name;
        e.readIno = st.st_ino;
        it = listing.entries.emplace(name, std::move(e)).first;
      }
    }
  }
  if (it == listing.entries.end()) return nullptr;
  Entry& e = it->second;
  EnsureStat(listing, e);
  if (e.probe) {
    // Neither the capital nor the small form: only the whole directory
    // tells whether another form is there.
    int condition = kDosOk;
    if (!ReadWhole(listing, condition)) return nullptr;
    return Lookup(listing, name);
  }
  if (!e.statOk && !e.isLink) {
    // Gone behind our back; in a partial listing another form may be there.
    EraseEntry(listing, it);
    return listing.partial ? Lookup(listing, name) : nullptr;
  }
  if (e.statOk && !Visible(e)) return nullptr;
  return &e;
}

Listing* FindListing(const std::string& dir) {
  auto it = gListings.find(dir);
  return it == gListings.end() || !it->second.loaded || it->second.fd < 0 ? nullptr : &it->second;
}

bool IsSharedPath(const std::string& hostPath) {
  return std::find(gSharedPaths.begin(), gSharedPaths.end(), hostPath) != gSharedPaths.end();
}

void NoteListingReplaced() { ++gDirectoryEpoch; }

namespace {

// Our own change to a directory: its new time is recorded so that the
// change does not cost a new reading of the whole directory. listing is
// the directory's (FindListing), taken by the caller.
void NoteOwnChangeIn(const std::string& dir, Listing* listing) {
  gMadeFile.valid = false;
  // A reading taken ahead may not hold the change.
  DropReadingAhead(dir);
  // A shared directory is not read again when its times move, so there is
  // nothing to record: the lock files' create and removal reach the host
  // as one call each.
  if (!listing || listing->shared) return;
  struct stat st;
  if (fstat(listing->fd, &st) != 0 || st.st_nlink == 0) {
    listing->loaded = false;
    return;
  }
  // Under a clock that runs ahead of the file times (libfaketime in the
  // future) the change does not count as recent: the listing is trusted
  // rather than read again after each of our own changes.
  RecordState(*listing, st);
}

}  // namespace

void NoteOwnChange(const std::string& dir) { NoteOwnChangeIn(dir, FindListing(dir)); }

Entry* NoteCreated(const std::string& dir, const std::string& dosName, const std::string& hostName) {
  Entry* made = nullptr;
  Listing* listing = FindListing(dir);
  if (listing) {
    Entry e;
    e.hostName = hostName;
    made = &(listing->entries[dosName] = std::move(e));
  }
  NoteOwnChangeIn(dir, listing);
  return made;
}

Entry* NoteChanged(const std::string& dir, const std::string& dosName) {
  gMadeFile.valid = false;
  auto it = gListings.find(dir);
  if (it == gListings.end()) return nullptr;
  auto e = it->second.entries.find(dosName);
  if (e == it->second.entries.end()) return nullptr;
  e->second.statLoaded = false;
  e->second.attrLoaded = false;
  e->second.ahead.reset();
  return &e->second;
}

// A copy asks for the attributes of the file it has just made (to set the
// listed ones where they differ): the commit knows them, and within 5 ms,
// while the agent changed nothing since, they are answered without a
// lookup, as an answer taken ahead would be. Any change the agent makes
// (every Note* call) and every change of drives or current directories
// ends the record.
void NoteMadeFile(const std::string& dosName, int attributes) {
  gMadeFile.valid = true;
  gMadeFile.dosName = dosName;
  gMadeFile.pathGeneration = PathGeneration();
  gMadeFile.attributes = attributes;
  gMadeFile.madeAt = MonotonicNs();
}

bool MadeJustNow(const std::string& dosName, int& attributes) {
  if (!gMadeFile.valid || gMadeFile.pathGeneration != PathGeneration() || gMadeFile.dosName != dosName ||
      MonotonicNs() - gMadeFile.madeAt >= kAheadTrustNs) {
    return false;
  }
  attributes = gMadeFile.attributes;
  return true;
}

void ForgetListingsUnder(const std::string& hostPath) {
  gMadeFile.valid = false;
  DropReadsAhead(hostPath);
  DropListings([&hostPath](const std::string& path, const Listing&) { return Within(path, hostPath); });
}

void NoteRemoved(const std::string& dir, const std::string& dosName) {
  auto it = gListings.find(dir);
  if (it != gListings.end()) {
    auto e = it->second.entries.find(dosName);
    if (e != it->second.entries.end()) {
      if (e->second.isDirectory) ForgetListingsUnder(Join(dir, e->second.hostName));
      it = gListings.find(dir);
      if (it != gListings.end()) {
        auto again = it->second.entries.find(dosName);
        if (again != it->second.entries.end()) EraseEntry(it->second, again);
      }
    }
  }
  NoteOwnChange(dir);
}

// The listing of the directory named by the first count components of a
// normalised path. The way to it is taken from the directory cache while
// it was confirmed less than kWayWindowNs ago; otherwise, and whenever the
// directory itself changed behind our back, it is walked from the drive's
// root (one fstat per level, the root by its path). checked tells whether
// the listing was compared with its directory now.
std::string DirectoryKey(char letter, const std::vector<std::string>& components, std::size_t count) {
  std::string key;
  key.reserve(64);
  key += letter;
  key += ':';
  for (std::size_t i = 0; i < count; ++i) {
    key += '\\';
    key += components[i];
  }
  return key;
}

Listing* DirectoryListing(const Drive& drive, char letter, const std::vector<std::string>& components,
                          std::size_t count, Check check, bool& checked, int& condition,
                          const std::string* knownKey) {
  std::string made;
  const std::string& key = knownKey ? *knownKey : (made = DirectoryKey(letter, components, count));
  const std::int64_t now = MonotonicNs();
  // A sweep asks about one directory name after name: the one asked for
  // last is found again without hashing its key and its host path.
  DirectoryRef* ref = nullptr;
  Listing* known = nullptr;
  if (gLastDirectory.epoch == gDirectoryEpoch && gLastDirectory.key == key) {
    ref = gLastDirectory.ref;
    known = gLastDirectory.listing;
  } else if (auto it = gDirectories.find(key); it != gDirectories.end()) {
    ref = &it->second;
    auto found = gListings.find(ref->hostPath);
    if (found != gListings.end()) {
      known = &found->second;
      gLastDirectory.key = key;
      gLastDirectory.ref = ref;
      gLastDirectory.listing = known;
      gLastDirectory.epoch = gDirectoryEpoch;
    }
  }
  if (ref && (check == Check::Descriptor || now - ref->confirmedAt < kWayWindowNs)) {
    Listing* listing = known && known->loaded && known->fd >= 0 ? known : nullptr;
    if (listing) {
      listing->lastUse = ++gUseCounter;
      if (check == Check::None || check == Check::Descriptor) {
        checked = false;
        return listing;
      }
      bool changed = false;
      int c = CheckListing(*listing, check == Check::Scan, changed);
      if (c == kDosOk && !changed) {
        checked = true;
        return listing;
      }
      // Changed by someone else (perhaps moved) or gone: walk again.
    }
  }
  checked = true;
  const bool scan = check == Check::Scan;
  Listing* listing = RootListing(drive, scan && count == 0, condition);
  for (std::size_t i = 0; listing && i < count; ++i) {
    Entry* e = Lookup(*listing, components[i]);
    if (e && Escapes(drive, *e)) {
      condition = kDosAccessDenied;
      return nullptr;
    }
    if (!e || !e->isDirectory) {
      condition = kDosPathNotFound;
      return nullptr;
    }
    listing = ChildListing(*listing, *e, scan && i + 1 == count, condition);
  }
  if (!listing) {
    if (condition == kDosFileNotFound || condition == kDosOk) condition = kDosPathNotFound;
    return nullptr;
  }
  DirectoryRef& confirmed = gDirectories[key];
  confirmed.hostPath = listing->path;
  confirmed.confirmedAt = now;
  ++gDirectoryEpoch;  // the key may lead to another listing now
  return listing;
}

}  // namespace kovra::hostfs

namespace kovra {

using namespace hostfs;

// --- Entries -------------------------------------------------------------------

void DirAlwaysAskHost(const std::string& dosPattern) {
  if (std::find(gAskHostPatterns.begin(), gAskHostPatterns.end(), dosPattern) != gAskHostPatterns.end())
    return;
  gAskHostPatterns.push_back(dosPattern);
  FillElevenCharForm(dosPattern, gAskHostForms.emplace_back().data());
  gLastAsked.valid = false;
}

int DirFind(const std::string& dosPattern, int searchAttributes,
             std::vector<HostEntryInfo>& found, HostDetail detail) {
  const bool typeOnly = detail == HostDetail::TypeOnly;
  found.clear();
  Resolved r = Resolve(dosPattern, true);
  if (r.condition != kDosOk) return r.condition;
  if (r.isRoot()) return kDosOk;
  // Hidden and system come from the stored attributes: they are read only
  // when the search attributes leave one of them out, since a search that
  // takes both needs no more than the type to decide.
  const bool storedDecide =
      (DosSearchDecidingBits(searchAttributes) & (kDosHiddenBit | kDosSystemBit)) != 0;
  const bool brief = typeOnly && !storedDecide;
  // Without the stored attributes: the directory bit and read-only from
  // the permissions.
  const bool unstored = detail == HostDetail::NoStoredAttributes && !storedDecide;
  auto attributesOf = [&](int dirFd, const std::string& dir, Entry& entry) -> int {
    if (brief) return entry.isDirectory ? kDosDirectoryBit : 0;
    if (unstored) {
      if (entry.isDirectory) return kDosDirectoryBit;
      return (entry.mode & S_IWUSR) ? 0 : kDosReadOnlyBit;
    }
    return AttributesOf(dirFd, dir, entry);
  };
  auto admit = [&](const std::string& name, int attributes, const Entry& entry) {
    if (DosSearchAdmits(searchAttributes, attributes)) {
      found.push_back({name, attributes, entry.size, entry.mtime});
    }
  };
  if (!r.wild) {
    if (!r.exists) return kDosOk;
    Entry& entry = r.live ? *r.live : r.entry;
    admit(r.name, attributesOf(r.dirFd, r.hostDir, entry), entry);
    return kDosOk;
  }
  if (!r.listing) return kDosOk;
  Listing& listing = *r.listing;
  const Drive& drive = *DriveOf(r.drive);
  char pattern[11];
  FillElevenCharForm(r.name, pattern);
  // "*.*" and the like match every name DOS sees.
  const bool every = std::all_of(pattern, pattern + 11, [](char ch) { return ch == '?'; });
  for (auto& [name, entry] : listing.entries) {
    if (!every) {
      char form[11];
      FillElevenCharForm(name, form);
      if (!ElevenCharMatch(pattern, form)) continue;
    }
    if (brief && !entry.statLoaded && (entry.type == DT_REG || entry.type == DT_DIR)) {
      // The reading told the type; nothing else is wanted.
      if (DosSearchAdmits(searchAttributes, entry.type == DT_DIR ? kDosDirectoryBit : 0)) {
        found.push_back({name, entry.type == DT_DIR ? kDosDirectoryBit : 0, 0, 0});
      }
      continue;
    }
    EnsureStat(listing, entry);
    if (!Visible(entry) || Escapes(drive, entry)) continue;
    admit(name, attributesOf(listing.fd, listing.path, entry), entry);
  }
  std::sort(found.begin(), found.end(),
            [](const HostEntryInfo& a, const HostEntryInfo& b) { return a.name < b.name; });
  return kDosOk;
}

void DirShareDirectory(const std::string& dosDirectory) {
  int condition = kDosOk;
  Listing* listing = DirectoryNamed(dosDirectory, Check::None, condition);
  // Its rule confirms single names by the forms its reading holds.
  if (!listing || (listing->partial && !ReadWhole(*listing, condition))) return;
  listing->shared = true;
  if (!IsSharedPath(listing->path)) gSharedPaths.push_back(listing->path);
}

std::uint64_t HostDirectoryReadings() { return gReadings; }

void DirForgetDirectory(const std::string& dosDirectory) {
  int condition = kDosOk;
  Listing* listing = DirectoryNamed(dosDirectory, Check::None, condition);
  // The shared server directory stays: the run needs it to its end (the
  // installers copy from it, the logs go there), and reading it again is
  // what costs its server most.
  if (!listing || listing->shared) return;
  const std::string path = listing->path;
  ForgetListingsUnder(path);
}

}  // namespace kovra
