#include "platform/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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

// Stats taken ahead. When the agent asks about one listed name after
// another in a large directory (a synchronisation walks its whole file
// list on both sides), kAheadHelpers helper threads stat the rest of its
// entries (and read their stored attributes) while the lookups go on, so
// that the lookups find the answers waiting. Each entry is still stat'ed
// once; an answer taken ahead counts as a cached one, so the lookup that
// takes it compares the directory with its listing first.
enum : int { kAheadWaiting = 0, kAheadTaken = 1, kAheadDone = 2, kAheadLeft = 3 };

struct AheadSlot {
  std::string hostName;  // set before the job is handed over, then read only
  std::atomic<int> state{kAheadWaiting};
  struct stat st {};
  bool attrRead = false;
  int storedAttr = -1;
};

struct AheadJob {
  int dirFd = -1;  // a descriptor of its own: the listing may go meanwhile
  std::unique_ptr<AheadSlot[]> slots;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancelled{false};
  AheadJob() = default;
  AheadJob(const AheadJob&) = delete;
  AheadJob& operator=(const AheadJob&) = delete;
  ~AheadJob() {
    if (dirFd >= 0) close(dirFd);
  }
};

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
  int storedAttr = -1;  // from user.DOSATTRIB, -1 when absent
  std::shared_ptr<AheadJob> ahead;  // the job that stats it ahead, if any
  std::uint32_t aheadSlot = 0;
  bool statAhead = false;  // the stat data was taken ahead, not confirmed yet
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
  bool hasTemporaries = false;  // seen at the last reading, or made since
  std::uint64_t lastUse = 0;
  int firstStats = 0;  // entries stat'ed one by one by lookups
  std::int64_t comparedAt = 0;  // monotonic time of the last comparison or reading
  std::vector<std::weak_ptr<AheadJob>> jobs;
  std::unordered_map<std::string, Entry> entries;  // by capital DOS name
};

// A DOS directory resolved before: its host path, and when the way to it
// (every directory from the drive's root down) was last confirmed.
struct DirectoryRef {
  std::string hostPath;
  std::int64_t confirmedAt = 0;  // monotonic nanoseconds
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
  bool attrStored = false;  // the temporary got its archive attribute
  std::int64_t reserved = 0;  // space reserved ahead of the writing
  std::string tempPath;  // empty for an unnamed temporary
  std::string tempName;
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
std::unordered_map<std::string, DirectoryRef> gDirectories;  // by DOS path
std::uint64_t gUseCounter = 0;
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

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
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
  e.dev = st.st_dev;
  e.ino = st.st_ino;
}

// The helpers' queue. Never destroyed: a helper may still wait on it while
// the process ends.
struct AheadQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<AheadJob>> jobs;
  bool started = false;
};
AheadQueue& Ahead() {
  static AheadQueue* queue = new AheadQueue;
  return *queue;
}
constexpr int kAheadHelpers = 4;
constexpr std::size_t kAheadMinEntries = 64;  // smaller directories are not worth it
constexpr int kAheadAfterStats = 4;           // one-by-one stats that show a sweep
// An answer taken ahead is trusted without a new comparison of the
// directory while the last one lies less than this far back.
constexpr std::int64_t kAheadTrustNs = 5000000;

std::atomic<bool> gNoXattrAt{false};  // the kernel has no getxattrat: by path instead
long GetXattrAt(int dirFd, const std::string& hostName, char* value, std::size_t size);
int ParseStoredAttr(char* value, ssize_t n);

void AheadWork(AheadJob& job) {
  while (!job.cancelled.load(std::memory_order_relaxed)) {
    std::size_t i = job.next.fetch_add(1);
    if (i >= job.count) return;
    AheadSlot& slot = job.slots[i];
    int expected = kAheadWaiting;
    if (!slot.state.compare_exchange_strong(expected, kAheadTaken)) continue;
    struct stat st;
    if (fstatat(job.dirFd, slot.hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(st.st_mode)) {
      slot.state.store(kAheadLeft, std::memory_order_release);  // the lookup does it
      continue;
    }
    slot.st = st;
    if (!gNoXattrAt.load(std::memory_order_relaxed)) {
      char value[64];
      long n = GetXattrAt(job.dirFd, slot.hostName, value, sizeof value - 1);
      if (n >= 0 || (errno != ENOSYS && errno != EINVAL)) {
        slot.storedAttr = ParseStoredAttr(value, n);
        slot.attrRead = true;
      }
    }
    slot.state.store(kAheadDone, std::memory_order_release);
  }
}

void AheadHelper() {
  AheadQueue& queue = Ahead();
  for (;;) {
    std::shared_ptr<AheadJob> job;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      queue.wake.wait(lock, [&] { return !queue.jobs.empty(); });
      job = queue.jobs.front();
      if (job->cancelled.load() || job->next.load() >= job->count) {
        queue.jobs.pop_front();
        continue;
      }
    }
    AheadWork(*job);
  }
}

// Hands the entries of a listing that are not stat'ed yet to the helpers,
// in name order (the order lists are usually walked in).
void StatAhead(Listing& listing) {
  std::vector<std::pair<const std::string*, Entry*>> todo;
  for (auto& [name, e] : listing.entries) {
    if (!e.statLoaded && !e.ahead && e.type != DT_LNK) todo.push_back({&name, &e});
  }
  if (todo.size() < kAheadMinEntries) return;
  std::sort(todo.begin(), todo.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  auto job = std::make_shared<AheadJob>();
  // Opened anew rather than duplicated: threads sharing one open
  // directory would contend for its reference count on every call.
  job->dirFd = openat(listing.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (job->dirFd < 0) return;
  job->slots.reset(new AheadSlot[todo.size()]);
  job->count = todo.size();
  for (std::size_t i = 0; i < todo.size(); ++i) {
    job->slots[i].hostName = todo[i].second->hostName;
    todo[i].second->ahead = job;
    todo[i].second->aheadSlot = static_cast<std::uint32_t>(i);
  }
  listing.jobs.push_back(job);
  AheadQueue& queue = Ahead();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.jobs.push_back(job);
    if (!queue.started) {
      queue.started = true;
      for (int i = 0; i < kAheadHelpers; ++i) std::thread(AheadHelper).detach();
    }
  }
  queue.wake.notify_all();
}

// The stat the helpers took for e, if they did; e no longer waits for it.
bool TakeAhead(Entry& e) {
  if (!e.ahead) return false;
  std::shared_ptr<AheadJob> job = std::move(e.ahead);
  e.ahead.reset();
  AheadSlot& slot = job->slots[e.aheadSlot];
  int state = slot.state.load(std::memory_order_acquire);
  if (state == kAheadWaiting) {
    if (slot.state.compare_exchange_strong(state, kAheadLeft)) return false;  // done here
  }
  // A helper is on it: its answer is a system call away.
  for (int spins = 0; state == kAheadTaken; ++spins) {
    if (spins >= 1000) std::this_thread::yield();
    state = slot.state.load(std::memory_order_acquire);
  }
  if (state != kAheadDone) return false;
  if (e.ino != 0 && (e.ino != slot.st.st_ino || e.dev != slot.st.st_dev)) e.attrLoaded = false;
  e.isLink = false;
  FillStat(e, slot.st);
  if (slot.attrRead && !e.attrLoaded) {
    e.storedAttr = slot.storedAttr;
    e.attrLoaded = true;
  }
  return true;
}

void CancelAhead(Listing& listing) {
  for (auto& weak : listing.jobs) {
    if (auto job = weak.lock()) job->cancelled.store(true);
  }
  listing.jobs.clear();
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
  if (fstatat(listing.fd, e.hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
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

void CloseListing(Listing& listing) {
  CancelAhead(listing);
  if (listing.fd >= 0) close(listing.fd);
  listing.fd = -1;
  listing.loaded = false;
}

void ClearListings() {
  for (auto& [path, listing] : gListings) CloseListing(listing);
  gListings.clear();
  gDirectories.clear();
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
  for (auto it = gListings.begin(); it != gListings.end();) {
    if (it->second.lastUse < keepFrom) {
      CloseListing(it->second);
      it = gListings.erase(it);
    } else {
      ++it;
    }
  }
  gDirectories.clear();
}

void RecordState(Listing& listing, const struct stat& st) {
  listing.comparedAt = MonotonicNs();
  listing.dev = st.st_dev;
  listing.ino = st.st_ino;
  listing.mtime = st.st_mtim;
  listing.ctime = st.st_ctim;
  listing.unsettled = Recent(st.st_mtim);
}

// Whether the directory is as its listing recorded it: same inode, times
// unmoved (a change of an entry moves both, a rename of the directory
// itself its change time), still linked.
bool SameState(const Listing& listing, const struct stat& st) {
  return listing.dev == st.st_dev && listing.ino == st.st_ino &&
         SameTime(listing.mtime, st.st_mtim) && SameTime(listing.ctime, st.st_ctim) &&
         st.st_nlink > 0;
}

// Reads the directory open on listing.fd; st is its present state.
void ReadListing(Listing& listing, const struct stat& st, int& condition) {
  int fd = openat(listing.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    int error = errno;
    if (fd >= 0) close(fd);
    condition = DosConditionFromErrno(error, {.onTheWay = true});
    listing.loaded = false;
    return;
  }
  const std::size_t prefix = std::strlen(kTempPrefix);
  std::unordered_map<std::string, Entry> old;
  old.swap(listing.entries);
  listing.entries.reserve(old.size());
  listing.hasTemporaries = false;
  while (dirent* de = readdir(d)) {
    if (std::strncmp(de->d_name, kTempPrefix, prefix) == 0) {
      listing.hasTemporaries = true;
      continue;
    }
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
    e.readIno = de->d_ino;
    // What was known of an entry stays while it is the same file: same
    // host name and inode. A file replaced by a rename is looked at afresh.
    auto was = old.find(dosName);
    if (was != old.end() && was->second.hostName == e.hostName && was->second.readIno == e.readIno) {
      e = std::move(was->second);
    }
    listing.entries[dosName] = std::move(e);
  }
  closedir(d);
  listing.loaded = true;
  RecordState(listing, st);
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
  if (changed || !listing.loaded || (listing.unsettled && (forScan || !Recent(st.st_mtim)))) {
    int condition = kDosOk;
    ReadListing(listing, st, condition);
    return condition;
  }
  return kDosOk;
}

// Takes over fd, open on the directory at path, as that path's listing.
Listing* AdoptListing(const std::string& path, int fd, int& condition) {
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
  ReadListing(listing, st, condition);
  listing.lastUse = ++gUseCounter;
  return listing.loaded ? &listing : nullptr;
}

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
    if (!listing.loaded || !SameState(listing, st) ||
        (listing.unsettled && (forScan || !Recent(st.st_mtim)))) {
      ReadListing(listing, st, condition);
    }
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

// The entry of a capital DOS name in a listing that was compared with its
// directory, its stat data loaded; null when there is none (or none that
// DOS could see). In an unsettled directory the entry, or its absence, is
// confirmed on the host.
Entry* Lookup(Listing& listing, const std::string& name) {
  auto it = listing.entries.find(name);
  if (listing.unsettled) {
    if (it != listing.entries.end()) {
      it->second.statLoaded = false;  // the stat confirms it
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
  if (!e.statOk && !e.isLink) {
    // Gone behind our back.
    listing.entries.erase(it);
    return nullptr;
  }
  if (e.statOk && !Visible(e)) return nullptr;
  return &e;
}

Listing* FindListing(const std::string& dir) {
  auto it = gListings.find(dir);
  return it == gListings.end() || !it->second.loaded || it->second.fd < 0 ? nullptr : &it->second;
}

// Our own change to a directory: its new time is recorded so that the
// change does not cost a new reading of the whole directory.
void NoteOwnChange(const std::string& dir) {
  Listing* listing = FindListing(dir);
  if (!listing) return;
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

Entry* NoteCreated(const std::string& dir, const std::string& dosName, const std::string& hostName) {
  Entry* made = nullptr;
  if (Listing* listing = FindListing(dir)) {
    Entry e;
    e.hostName = hostName;
    made = &(listing->entries[dosName] = std::move(e));
  }
  NoteOwnChange(dir);
  return made;
}

Entry* NoteChanged(const std::string& dir, const std::string& dosName) {
  auto it = gListings.find(dir);
  if (it == gListings.end()) return nullptr;
  auto e = it->second.entries.find(dosName);
  if (e == it->second.entries.end()) return nullptr;
  e->second.statLoaded = false;
  e->second.attrLoaded = false;
  e->second.ahead.reset();
  return &e->second;
}

void ForgetListingsUnder(const std::string& hostPath) {
  for (auto it = gListings.begin(); it != gListings.end();) {
    if (Within(it->first, hostPath)) {
      CloseListing(it->second);
      it = gListings.erase(it);
    } else {
      ++it;
    }
  }
  gDirectories.clear();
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
        if (again != it->second.entries.end()) it->second.entries.erase(again);
      }
    }
  }
  NoteOwnChange(dir);
}

// How much of a directory's listing must be compared with the host.
enum class Check {
  None,  // the caller confirms what it uses on the host itself
  Use,   // a lookup from the listing
  Scan,  // a pattern search (an unsettled directory is read again)
};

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
                          const std::string* knownKey = nullptr) {
  const std::string key = knownKey ? *knownKey : DirectoryKey(letter, components, count);
  const std::int64_t now = MonotonicNs();
  auto ref = gDirectories.find(key);
  if (ref != gDirectories.end() && now - ref->second.confirmedAt < kWayWindowNs) {
    Listing* listing = FindListing(ref->second.hostPath);
    if (listing) {
      listing->lastUse = ++gUseCounter;
      if (check == Check::None) {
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
  DirectoryRef& made = gDirectories[key];
  made.hostPath = listing->path;
  made.confirmedAt = now;
  return listing;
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
  // The listing of hostDir and the cached entry, valid until the cache
  // next changes (the next resolution or note).
  Listing* listing = nullptr;
  Entry* live = nullptr;
  int dirFd = -1;
  bool isRoot() const { return name.empty(); }
};

// The directory part of the last path resolved: a synchronisation asks
// about every file of one directory in turn, so the next path usually
// starts with the same text, and that text normalises the same way while
// no drive and no current directory changed.
struct PrefixMemo {
  bool valid = false;
  std::string raw;  // the path up to and including its last separator
  char currentDrive = 0;
  std::uint64_t generation = 0;
  char drive = 0;
  std::vector<std::string> components;  // of the directory, normalised
  std::string key;                      // its DirectoryKey
};
PrefixMemo gPrefix;
std::uint64_t gPathGeneration = 0;  // moves with every drive or directory change

// Splits and normalises a DOS path; false with the condition set when it
// cannot name anything.
bool NormalisePath(const std::string& dosPath, bool allowWildcards, Resolved& r, Drive*& drive) {
  DosPathParts parts = SplitDosPath(dosPath);
  if (!parts.ok) {
    r.condition = kDosPathNotFound;
    return false;
  }
  r.drive = parts.drive ? parts.drive : gCurrentDrive;
  drive = DriveOf(r.drive);
  if (!drive) {
    r.condition = kDosInvalidDrive;
    return false;
  }
  static const std::vector<std::string> kRoot;
  int bad = ApplyDosComponents(parts.absolute ? kRoot : drive->cwd, parts.components,
                               allowWildcards, r.components);
  if (bad >= 0) {
    bool last = static_cast<std::size_t>(bad) + 1 == parts.components.size();
    // A wildcard where one name is wanted finds no file; any other bad
    // name is a path that cannot exist.
    r.condition = last && HasWildcards(parts.components[bad]) ? kDosFileNotFound : kDosPathNotFound;
    return false;
  }
  return true;
}

// The last component of a path after its last separator, when it is an
// ordinary name (not "." or ".."): the rest of the path is its directory.
bool SplitLast(const std::string& dosPath, std::size_t& cut) {
  cut = dosPath.find_last_of("\\/");
  if (cut == std::string::npos || cut + 1 >= dosPath.size()) return false;
  std::string_view last(dosPath.data() + cut + 1, dosPath.size() - cut - 1);
  return last != "." && last != "..";
}

Resolved Resolve(const std::string& dosPath, bool allowWildcards) {
  TrimListings();
  Resolved r;
  Drive* drive = nullptr;
  std::size_t cut = 0;
  const bool split = SplitLast(dosPath, cut);
  bool memoised = false;
  bool stored = false;
  if (split && gPrefix.valid && gPrefix.currentDrive == gCurrentDrive &&
      gPrefix.generation == gPathGeneration && dosPath.size() > gPrefix.raw.size() &&
      cut + 1 == gPrefix.raw.size() && dosPath.compare(0, cut + 1, gPrefix.raw) == 0) {
    std::string name;
    std::string_view last(dosPath.data() + cut + 1, dosPath.size() - cut - 1);
    drive = DriveOf(gPrefix.drive);
    if (drive && NormaliseDosComponent(last, allowWildcards, name)) {
      r.drive = gPrefix.drive;
      r.components = gPrefix.components;
      r.components.push_back(std::move(name));
      memoised = true;
    }
  }
  if (!memoised) {
    if (!NormalisePath(dosPath, allowWildcards, r, drive)) return r;
    if (split && !r.components.empty()) {
      gPrefix.valid = true;
      gPrefix.raw.assign(dosPath, 0, cut + 1);
      gPrefix.currentDrive = gCurrentDrive;
      gPrefix.generation = gPathGeneration;
      gPrefix.drive = r.drive;
      gPrefix.components.assign(r.components.begin(), r.components.end() - 1);
      gPrefix.key = DirectoryKey(r.drive, gPrefix.components, gPrefix.components.size());
      stored = true;
    }
  }
  bool checked = false;
  int condition = kDosOk;
  if (r.components.empty()) {
    r.hostDir = drive->root;
    r.hostPath = drive->root;
    Listing* listing = DirectoryListing(*drive, r.drive, r.components, 0, Check::Use, checked, condition);
    if (!listing) {
      r.condition = condition;
      return r;
    }
    r.listing = listing;
    r.dirFd = listing->fd;
    return r;
  }
  r.name = r.components.back();
  const bool wild = HasWildcards(r.name);
  const std::size_t count = r.components.size() - 1;
  // The memo holds the key of the directory whenever it describes it.
  const std::string* key = memoised || stored ? &gPrefix.key : nullptr;
  Listing* listing = DirectoryListing(*drive, r.drive, r.components, count,
                                      wild ? Check::Scan : Check::None, checked, condition, key);
  if (!listing) {
    r.condition = condition == kDosFileNotFound ? kDosPathNotFound : condition;
    return r;
  }
  Entry* e = nullptr;
  bool decided = false;
  if (!wild) {
    // An entry not looked at yet is confirmed by its own stat: the
    // directory need not be compared for it.
    auto it = listing->entries.find(r.name);
    if (it != listing->entries.end() && !it->second.statLoaded) {
      Entry& x = it->second;
      const bool own = !x.ahead;
      EnsureStat(*listing, x);
      if (own && ++listing->firstStats == kAheadAfterStats) StatAhead(*listing);
      if (x.statAhead && MonotonicNs() - listing->comparedAt >= kAheadTrustNs) {
        // Taken ahead a while after the directory was last compared:
        // answered like a cached entry, after a new comparison.
        x.statAhead = false;
      } else if (x.statOk || x.isLink) {
        x.statAhead = false;
        decided = true;
        e = x.statOk && !Visible(x) ? nullptr : &x;
      } else {
        listing->entries.erase(it);  // gone behind our back
      }
    }
  }
  if (!decided && !checked) {
    listing = DirectoryListing(*drive, r.drive, r.components, count, wild ? Check::Scan : Check::Use,
                               checked, condition, key);
    if (!listing) {
      r.condition = condition == kDosFileNotFound ? kDosPathNotFound : condition;
      return r;
    }
  }
  if (!decided && !wild) e = Lookup(*listing, r.name);
  r.listing = listing;
  r.dirFd = listing->fd;
  r.hostDir = listing->path;
  r.hostPath = Join(r.hostDir, r.name);
  if (wild) return r;
  if (e) {
    if (Escapes(*drive, *e)) {
      r.condition = kDosAccessDenied;
      return r;
    }
    r.exists = true;
    r.entry = *e;
    r.live = e;
    r.hostPath = Join(r.hostDir, e->hostName);
  }
  return r;
}

// The listing of the directory a DOS path names (its own entries, not the
// entry of it in its parent).
Listing* DirectoryNamed(const std::string& dosPath, Check check, int& condition) {
  TrimListings();
  Resolved r;
  Drive* drive = nullptr;
  if (!NormalisePath(dosPath, false, r, drive)) {
    condition = r.condition == kDosFileNotFound ? kDosPathNotFound : r.condition;
    return nullptr;
  }
  bool checked = false;
  condition = kDosOk;
  Listing* listing = DirectoryListing(*drive, r.drive, r.components, r.components.size(), check,
                                      checked, condition);
  if (!listing && condition == kDosFileNotFound) condition = kDosPathNotFound;
  return listing;
}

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

int StoredAttrResult(int error, int attr) {
  if (error == ENOTSUP || error == EOPNOTSUPP) {
    // Nothing to keep when only the bits that need no storage are asked for.
    return (attr & (kDosHiddenBit | kDosSystemBit | kDosArchiveBit)) ? kDosAccessDenied : kDosOk;
  }
  return DosConditionFromErrno(error);
}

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

int OpenFlags() { return O_CLOEXEC | O_NOCTTY | O_NONBLOCK; }

// Opens a host file without ever waiting (no FIFO, no device); relative to
// dirFd when it is a directory's descriptor.
int OpenRegularAt(int dirFd, const std::string& path, int flags, int& fd, ErrnoContext context = {}) {
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
    // Made by this call: a new regular file, nothing that could block.
    fd = openat(dirFd, path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
    return fd < 0 ? DosConditionFromErrno(errno, context) : kDosOk;
  }
  fd = openat(dirFd, path.c_str(), flags | OpenFlags(), 0666);
  if (fd < 0) return DosConditionFromErrno(errno, context);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fd = -1;
    return kDosAccessDenied;
  }
  // Only the status flags that F_SETFL changes: O_NONBLOCK goes, O_APPEND stays.
  fcntl(fd, F_SETFL, flags & O_APPEND);
  return kDosOk;
}

int OpenRegular(const std::string& path, int flags, int& fd, ErrnoContext context = {}) {
  return OpenRegularAt(AT_FDCWD, path, flags, fd, context);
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
  ++gPathGeneration;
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
  ClearListings();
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
  ++gPathGeneration;
  if (ChdirToCurrent() != kDosOk) {
    // The drive's directory went away behind our back: its root then.
    d->cwd.clear();
    ++gPathGeneration;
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
  ++gPathGeneration;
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
  ++gPathGeneration;
  DosPathParts parts = SplitDosPath(dos);
  DriveOf(gCurrentDrive)->cwd = parts.components;
}

// --- Entries -------------------------------------------------------------------

int HostFind(const std::string& dosPattern, std::vector<HostEntryInfo>& found, bool typeOnly) {
  found.clear();
  Resolved r = Resolve(dosPattern, true);
  if (r.condition != kDosOk) return r.condition;
  if (r.isRoot()) return kDosOk;
  if (!HasWildcards(r.name)) {
    if (!r.exists) return kDosOk;
    Entry& entry = r.live ? *r.live : r.entry;
    int attributes = typeOnly ? (entry.isDirectory ? kDosDirectoryBit : 0) : AttributesOf(r, entry);
    found.push_back({r.name, attributes, entry.size, entry.mtime});
    return kDosOk;
  }
  if (!r.listing) return kDosOk;
  Listing& listing = *r.listing;
  const Drive& drive = *DriveOf(r.drive);
  for (auto& [name, entry] : listing.entries) {
    if (!DosWildcardMatch(r.name, name)) continue;
    if (typeOnly && !entry.statLoaded && (entry.type == DT_REG || entry.type == DT_DIR)) {
      // The reading told the type; nothing else is wanted.
      found.push_back({name, entry.type == DT_DIR ? kDosDirectoryBit : 0, 0, 0});
      continue;
    }
    EnsureStat(listing, entry);
    if (!Visible(entry) || Escapes(drive, entry)) continue;
    int attributes = typeOnly ? (entry.isDirectory ? kDosDirectoryBit : 0)
                              : AttributesOf(listing.fd, listing.path, entry);
    found.push_back({name, attributes, entry.size, entry.mtime});
  }
  std::sort(found.begin(), found.end(),
            [](const HostEntryInfo& a, const HostEntryInfo& b) { return a.name < b.name; });
  return kDosOk;
}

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
  if (unlinkat(r.dirFd, r.entry.hostName.c_str(), 0) != 0) {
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
      condition = OpenRegularAt(r.dirFd, r.entry.hostName, h.readOnly ? O_RDONLY : O_RDWR, h.fd);
      if (condition == kDosAccessDenied && !h.readOnly) {
        h.readOnly = true;
        condition = OpenRegularAt(r.dirFd, r.entry.hostName, O_RDONLY, h.fd);
      }
      if (condition == kDosFileNotFound) NoteRemoved(r.hostDir, r.name);
      break;
    }
    case HostOpenMode::CreateTruncate: {
      if (r.exists && (r.entry.isDirectory || ReadOnlyFile(r.entry))) return kDosAccessDenied;
      std::string path = r.exists ? r.hostPath : Join(r.hostDir, r.name);
      condition = OpenRegular(path, O_RDWR | O_CREAT | O_TRUNC, h.fd);
      if (condition == kDosOk) {
        StoreAttrFd(h.fd, kDosArchiveBit);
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
        StoreAttrFd(h.fd, kDosArchiveBit);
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
  if (h->temporary && !h->tempPath.empty()) unlink(h->tempPath.c_str());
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
  // The buffer of the plain path is made once, when first needed.
  static std::vector<char> buffer;
  if (buffer.empty()) buffer.resize(65536);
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

int HostCreateTemporary(const std::string& dosDirectory, int& handle) {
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

int HostReserve(int handle, std::int64_t length) {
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

// Gives an unnamed temporary the name of r (its directory's listing
// resolved just now): linked in when the name is free, else linked under a
// temporary name and renamed over the old file.
int NameUnnamed(int fd, const Resolved& r) {
  if (!r.exists) {
    if (LinkUnnamed(fd, r.dirFd, r.name, gLinkWay) == 0) return kDosOk;
    if (errno != EEXIST) return DosConditionFromErrno(errno);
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

int HostCommitTemporary(int handle, const std::string& dosName) {
  Handle* h = FindHandle(handle);
  if (!h || !h->temporary) return kDosInvalidHandle;
  const int fd = h->fd;
  const bool unnamed = h->tempPath.empty();
  std::string temp = h->tempPath;
  std::string tempName = h->tempName;
  std::string tempDir = h->hostDir;
  const bool attrStored = h->attrStored;
  int condition = kDosOk;
  if (h->reserved > 0) {
    // Reserved space the writing did not reach is given back.
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < 0 || (end < h->reserved && ftruncate(fd, end) != 0)) {
      condition = DosConditionFromErrno(errno);
    }
  }
  gHandles.erase(handle);
  // A named temporary is closed first, so that a failing close (a network
  // file system reports write errors there) leaves the old file in place;
  // an unnamed one can only be named while it is open.
  if (!unnamed && close(fd) != 0 && errno != EINTR && condition == kDosOk) {
    condition = DosConditionFromErrno(errno);
  }
  Resolved r;
  if (condition == kDosOk) {
    r = Resolve(dosName, false);
    condition = r.condition == kDosFileNotFound ? kDosPathNotFound : r.condition;
  }
  if (condition == kDosOk && r.isRoot()) condition = kDosAccessDenied;
  if (condition == kDosOk && r.exists && (r.entry.isDirectory || ReadOnlyFile(r.entry))) {
    condition = kDosAccessDenied;
  }
  std::string targetName = r.exists ? r.entry.hostName : r.name;
  if (condition == kDosOk && unnamed) {
    condition = NameUnnamed(fd, r);
    if (close(fd) != 0 && errno != EINTR && condition == kDosOk) {
      // Named already: the copy goes as a failed one would.
      condition = DosConditionFromErrno(errno);
      unlinkat(r.dirFd, targetName.c_str(), 0);
      NoteRemoved(r.hostDir, r.name);
      return condition;
    }
  } else if (unnamed) {
    close(fd);
  } else if (condition == kDosOk) {
    // Within one directory both names go relative to its descriptor.
    int moved = tempDir == r.hostDir && r.dirFd >= 0
                    ? renameat(r.dirFd, tempName.c_str(), r.dirFd, targetName.c_str())
                    : rename(temp.c_str(), Join(r.hostDir, targetName).c_str());
    if (moved != 0) condition = DosConditionFromErrno(errno);
  }
  if (condition != kDosOk) {
    if (!unnamed) {
      unlink(temp.c_str());
      NoteOwnChange(tempDir);
    }
    return condition;
  }
  if (!unnamed && tempDir != r.hostDir) NoteOwnChange(tempDir);
  Entry* e = nullptr;
  if (r.exists) {
    e = NoteChanged(r.hostDir, r.name);
    NoteOwnChange(r.hostDir);
  } else {
    e = NoteCreated(r.hostDir, r.name, r.name);
  }
  if (e && attrStored) {
    // The file is the temporary: its stored attributes are the ones it was
    // made with. Its stat data is read when asked for.
    e->storedAttr = kDosArchiveBit;
    e->attrLoaded = true;
    e->ino = 0;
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
  int condition = kDosOk;
  Listing* listing = DirectoryNamed(dosDirectory, Check::Use, condition);
  if (!listing) return condition;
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
      bool open = false;
      for (auto& [number, h] : gHandles) open = open || (h.temporary && h.tempPath == path);
      if (open) {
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

void HostSetWriteFaultAfter(std::int64_t bytes) { gWriteBudget = bytes < 0 ? -1 : bytes; }

void HostResetFiles() {
  while (!gHandles.empty()) {
    int number = gHandles.begin()->first;
    Handle& h = gHandles.begin()->second;
    if (h.temporary && !h.tempPath.empty()) unlink(h.tempPath.c_str());
    DropHandle(number);
  }
  ClearListings();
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

std::tm HostTmOf(const LocalDateTime& when) {
  std::tm tm{};
  tm.tm_year = when.year - 1900;
  tm.tm_mon = when.month - 1;
  tm.tm_mday = when.day;
  tm.tm_hour = when.hour;
  tm.tm_min = when.minute;
  tm.tm_sec = when.second;
  tm.tm_isdst = -1;
  return tm;
}

std::int64_t HostEpochFromLocal(const LocalDateTime& when) {
  std::tm tm = HostTmOf(when);
  return static_cast<std::int64_t>(mktime(&tm));
}

}  // namespace kovra
