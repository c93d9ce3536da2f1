// The listing cache. A host directory is read once and indexed by the
// capital DOS name of each visible entry; an entry holds the host name and,
// once asked for, the stat data and the DOS attributes (read separately,
// only when attributes are asked for), so that a file is stat'ed at most
// once unless the agent changes it. The directory stays open, and the host
// calls on its entries (stat, stored attributes, open, rename, unlink) go
// relative to that descriptor: the kernel walks one component, not the
// whole path. The agent's own creations, deletions, renames and writes
// update the cache in place.
// Changes by other processes (other agents create and remove lock files and
// temporary logs in the shared server directory) are found this way:
//   - a DOS directory is mapped to its listing through a directory cache;
//     the way to it (each directory from the drive's root down, the root
//     by its path) is confirmed when that mapping is older than one second,
//     and whenever the directory itself changed;
//   - a lookup that answers from the listing (a name already stat'ed, a
//     name not listed, a pattern) first compares the directory's inode,
//     modification and change times with those recorded (one fstat of the
//     descriptor); a difference reads the directory again (an entry keeps
//     what was known of it only while its inode is the same). A lookup of
//     a listed name not yet stat'ed needs no comparison: its stat confirms
//     it on the host;
//   - a listing whose directory changed less than two seconds before it
//     was recorded is "unsettled" (a foreign change inside the same time
//     tick leaves the time as it was): single-name lookups in it are
//     confirmed with one stat of the entry (or of the capital name on a
//     miss), and a pattern search reads it again;
//   - exclusive creation and appends are always host calls (O_EXCL,
//     O_APPEND), and a host call that finds a cached entry gone drops it
//     and reports the file as not found.
//   - the shared server directory (HostShareDirectory) is the exception:
//     other workstations create and remove their temporary logs and lock
//     files in it all the time, so its times keep moving, and on a network
//     mount reading it again (hundreds of temporary logs in a login storm)
//     is the dearest request its server gets. It is read once; a change of
//     its times does not make it read again for single names. Instead it
//     counts as unsettled for good: each lookup of a single name is
//     confirmed by one stat of the entry (or of the capital name when the
//     listing has none), so a configuration file the administrator renews
//     is seen with its new size and time, and one removed is missed. A
//     pattern search there reads it again when it changed. A name that
//     appears there after the reading in other than capital letters is not
//     found by a single-name lookup; the names other workstations make
//     there are capital and asked of the host anyway (HostAlwaysAskHost).
//     A move of the shared directory itself is noticed within a second,
//     when the way to it is confirmed again;
// Partial listings: a directory not read yet that a sweep names a few
// files of (HostExpectLookups), while its size suggests many more than
// four entries per name (RoomFor), is not read: its listing starts empty
// and "partial", and each name is found by its own probe, which gives what
// a reading would (ReadEntries' rule: the capital form, else the one in
// small letters, else the smallest): a stat of the capital form, and of the
// form in small letters when that is missing. A name neither stat finds (a
// mixed-case form may be there, or nothing) and anything that needs the
// whole directory (a pattern search, the stale temporaries, the shared
// directory's rule) read it whole, and it is an ordinary listing from then
// on (a probe a helper takes for a later name of the sweep serves only
// where it found the file the reading found). The rules above hold for a partial listing with "read again"
// meaning "forget what the probes found": a comparison that finds the
// directory changed (or unsettled and settled since) drops the probed
// entries and the stats taken ahead, and each name is probed again when
// next asked; the sweep's names not looked at yet are confirmed by their
// probe, like a listed name by its stat; a name the sweep did not name is
// probed only after a comparison; in an unsettled directory a probed
// name is confirmed by the stat of the form found, and a name gone is
// probed again. So an answer from a partial listing is never older than
// the one a whole listing would give, and a sweep of n names in a directory
// of any size costs about n stats (2n when the names are in small letters).
// Large directories walked name by name (a synchronisation asks about
// every file of its list on both sides): the sweep names what it will ask
// for (HostExpectLookups), and when those are 64 or more, helper threads
// stat them (and read their stored attributes where they are wanted) ahead
// of the lookups, in the order they will be asked. Only the listed names
// are stat'ed (or probed), each once. The number of helpers follows what a lookup
// costs on that file system (timed on the first names): one or two on a
// local disk, up to 16 on a network mount whose lookups are round trips.
// Idle helpers block on a condition; nothing spins. On a local disk a
// lookup that catches up with the helpers does not wait for them: it takes
// the next names itself and moves the helpers further ahead. Over a network
// it blocks until the answer a helper asked for comes (asking again would
// cost a round trip more). An
// answer taken ahead is used without comparing the directory again only
// while its last comparison lies less than 5 ms back; later it is used
// like any cached answer. A sweep that ends drops its directories
// (HostForgetDirectory), so memory follows the lists, not the directories.
// A directory about to be swept may be read whole by a helper meanwhile
// (HostExpectDirectory): the helper takes the directory's state first and
// reads it then, and the listing made of that reading holds that state,
// so a change after it is found as after this thread's own reading; a
// reading the helper has not begun when the listing is wanted is taken
// back and done here, and one of a directory the agent changed meanwhile
// is not used.
// Not noticed: a file rewritten in place (same inode, the directory
// untouched) keeps the size and time first seen; a directory above the
// one used that another process renames or replaces is noticed within a
// second. At most 128 directories are kept open; the least recently used
// go beyond that, and are read again when wanted.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/dos_names.h"
#include "platform/host_fs_internal.h"
#include "platform/preview.h"

namespace kovra::hostfs {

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
  bool probe = false;    // likewise: the capital name is probed (ProbeName)
  std::atomic<int> state{kAheadWaiting};
  struct stat st {};
  bool small = false;  // the probe found the form in small letters
  bool attrRead = false;
  int storedAttr = -1;
};

using Entries = std::unordered_map<std::string, Entry>;

// A whole directory read ahead by a helper (HostExpectDirectory): its
// state as it was just before the reading, and the entries read.
struct AheadReading {
  std::int64_t comparedAt = 0;  // monotonic time of the state taken
  struct stat st {};
  Entries entries;
  bool hasTemporaries = false;
};

struct AheadJob {
  int dirFd = -1;  // a descriptor of its own: the listing may go meanwhile
  // A job of one slot that reads the whole directory instead of stats.
  std::unique_ptr<AheadReading> reading;
  std::unique_ptr<AheadSlot[]> slots;
  std::size_t count = 0;
  bool withAttributes = false;  // the stored attributes are read too
  int width = 1;                // helpers that may work on it at once
  std::atomic<int> workers{0};
  std::atomic<bool> cancelled{false};
  // Over a network a lookup waits for the answer a helper has asked for
  // (it is on its way; asking again costs a round trip more). It blocks here.
  bool network = false;
  std::atomic<int> waiters{0};
  // The next slot to take, which every helper moves on with each name: on
  // a cache line of its own, so that the lookups reading the fields above
  // do not lose theirs each time.
  alignas(64) std::atomic<std::size_t> next{0};
  alignas(64) std::mutex mutex;
  std::condition_variable answered;
  AheadJob() = default;
  AheadJob(const AheadJob&) = delete;
  AheadJob& operator=(const AheadJob&) = delete;
  ~AheadJob() {
    if (dirFd >= 0) close(dirFd);
  }
};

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
// Directories a helper reads ahead, by host path (HostExpectDirectory),
// until their listings are made.
std::unordered_map<std::string, std::shared_ptr<AheadJob>> gReadsAhead;
// The names the listing never answers about (HostAlwaysAskHost).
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
// (HostShareDirectory).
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

char Small(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// The form in small letters of a capital DOS name.
std::string SmallForm(const std::string& capital) {
  std::string small = capital;
  for (char& ch : small) ch = Small(ch);
  return small;
}

// The host name that a reading of the whole directory takes for a capital
// DOS name (ReadEntries), found by at most two stats: the capital form when
// it is there, else the form in small letters (small tells which); st is
// that name's own stat (a link not followed). False when neither is there as
// something a reading lists (a file, a directory, a link) or a stat fails
// otherwise: then another form may be the one, and only the whole directory
// tells.
bool ProbeName(int dirFd, const std::string& capital, struct stat& st, bool& small) {
  const auto listed = [&st] { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode); };
  small = false;
  if (fstatat(dirFd, capital.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return listed();
  if (errno != ENOENT) return false;
  const std::string lower = SmallForm(capital);
  if (lower == capital || fstatat(dirFd, lower.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  small = true;
  return listed();
}

// The host name whose stat a slot holds: its own, or the form in small
// letters where its probe found that one.
std::string FoundName(const AheadSlot& slot) { return slot.small ? SmallForm(slot.hostName) : slot.hostName; }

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
  int helpers = 0;
};
AheadQueue& Ahead() {
  static AheadQueue* queue = new AheadQueue;
  return *queue;
}
// Lookups in flight: as many as one lookup's cost asks for. On a local
// disk a stat costs about a microsecond, and one or two helpers beside
// the agent's own thread keep ahead of it; over a network each lookup is a
// round trip to the server, and many of them wait side by side.
constexpr std::size_t kAheadMinEntries = 64;  // fewer names are not worth a helper
constexpr std::int64_t kNetworkLookupNs = 50000;   // dearer than this: a network
constexpr std::int64_t kLookupsPerHelperNs = 8000;  // in flight per this much of a lookup
constexpr int kLocalHelpers = 2;
// Names a lookup that caught up with the helpers takes over from them.
constexpr std::size_t kAheadLeap = 32;
constexpr int kMostHelpers = 16;
// An answer taken ahead is trusted without a new comparison of the
// directory while the last one lies less than this far back.
constexpr std::int64_t kAheadTrustNs = 5000000;

bool ReadEntries(int dirFd, std::size_t room, Entries& entries, bool& hasTemporaries);
std::size_t SuggestedEntries(std::uint64_t directorySize);
std::size_t RoomFor(const struct stat& st, std::size_t before);

void Answered(AheadJob& job, AheadSlot& slot, int state) {
  slot.state.store(state);
  if (job.waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.answered.notify_all();
  }
}

// Reads the job's directory whole, unless the lookup took it back first.
void ReadAhead(AheadJob& job) {
  if (job.next.fetch_add(1) != 0) return;
  AheadSlot& slot = job.slots[0];
  int expected = kAheadWaiting;
  if (!slot.state.compare_exchange_strong(expected, kAheadTaken)) return;
  AheadReading& r = *job.reading;
  r.comparedAt = MonotonicNs();
  const bool read = fstat(job.dirFd, &r.st) == 0 &&
                    ReadEntries(job.dirFd, RoomFor(r.st, 0), r.entries, r.hasTemporaries);
  Answered(job, slot, read ? kAheadDone : kAheadLeft);
}

void AheadWork(AheadJob& job) {
  if (job.reading) {
    ReadAhead(job);
    return;
  }
  while (!job.cancelled.load(std::memory_order_relaxed)) {
    std::size_t i = job.next.fetch_add(1);
    if (i >= job.count) return;
    AheadSlot& slot = job.slots[i];
    int expected = kAheadWaiting;
    if (!slot.state.compare_exchange_strong(expected, kAheadTaken)) continue;
    struct stat st;
    bool small = false;
    const bool found = slot.probe ? ProbeName(job.dirFd, slot.hostName, st, small)
                                  : fstatat(job.dirFd, slot.hostName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found || S_ISLNK(st.st_mode)) {
      Answered(job, slot, kAheadLeft);  // the lookup does it
      continue;
    }
    slot.st = st;
    slot.small = small;
    if (job.withAttributes) {
      slot.attrRead = StoredAttrAhead(job.dirFd, FoundName(slot), slot.storedAttr);
    }
    Answered(job, slot, kAheadDone);
  }
}

// A helper waits (blocked, never spinning) for a job that has room for
// one more worker; the jobs that are done leave the queue.
void AheadHelper() {
  AheadQueue& queue = Ahead();
  for (;;) {
    std::shared_ptr<AheadJob> job;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      queue.wake.wait(lock, [&] {
        while (!queue.jobs.empty()) {
          const auto& front = queue.jobs.front();
          if (!front->cancelled.load() && front->next.load() < front->count) break;
          queue.jobs.pop_front();
        }
        for (const auto& j : queue.jobs) {
          if (j->workers.load() < j->width && !j->cancelled.load() && j->next.load() < j->count) {
            job = j;
            return true;
          }
        }
        return false;
      });
      job->workers.fetch_add(1);
    }
    AheadWork(*job);
    // It left a job with nothing more to take: no other helper can join it.
    job->workers.fetch_sub(1);
  }
}

// The helpers this process may use beside its own thread: its CPUs (as
// the scheduler lets it have them) less one.
int SpareCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set) - 1);
}

// Queues a job for width helpers.
void Hand(const std::shared_ptr<AheadJob>& job, int width) {
  AheadQueue& queue = Ahead();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.jobs.push_back(job);
    // Helpers are made when first wanted and then wait for work.
    for (; queue.helpers < width; ++queue.helpers) std::thread(AheadHelper).detach();
  }
  queue.wake.notify_all();
}

// Hands the listed entries, in the order they will be asked for, to width
// helpers.
void StatAhead(Listing& listing, const std::vector<Entry*>& todo, bool withAttributes, int width,
               bool network) {
  auto job = std::make_shared<AheadJob>();
  // Opened anew rather than duplicated: threads sharing one open
  // directory would contend for its reference count on every call.
  job->dirFd = openat(listing.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (job->dirFd < 0) return;
  job->slots.reset(new AheadSlot[todo.size()]);
  job->count = todo.size();
  job->withAttributes = withAttributes;
  job->width = width;
  job->network = network;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    job->slots[i].hostName = todo[i]->hostName;
    job->slots[i].probe = todo[i]->probe;
    todo[i]->ahead = job;
    todo[i]->aheadSlot = static_cast<std::uint32_t>(i);
  }
  listing.jobs.push_back(job);
  Hand(job, width);
}

// What a probe found (ProbeName) becomes the entry's host name.
void FoundByProbe(Entry& e, const struct stat& st, bool small) {
  e.probe = false;
  if (small) e.hostName = SmallForm(e.hostName);
  e.readIno = st.st_ino;
  e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
}

// Blocks until the helper that took the slot has its answer.
void WaitForAnswer(AheadJob& job, AheadSlot& slot, int& state) {
  job.waiters.fetch_add(1);
  std::unique_lock<std::mutex> lock(job.mutex);
  job.answered.wait(lock, [&] { return (state = slot.state.load()) != kAheadTaken; });
  job.waiters.fetch_sub(1);
}

// The stat the helpers took for e, if they did; e no longer waits for it.
bool TakeAhead(Entry& e) {
  if (!e.ahead) return false;
  std::shared_ptr<AheadJob> job = std::move(e.ahead);
  e.ahead.reset();
  AheadSlot& slot = job->slots[e.aheadSlot];
  int state = slot.state.load(std::memory_order_acquire);
  if (job->network) {
    if (state == kAheadWaiting && slot.state.compare_exchange_strong(state, kAheadLeft)) {
      return false;  // done here
    }
    if (state == kAheadTaken) WaitForAnswer(*job, slot, state);
  } else if (state == kAheadWaiting || state == kAheadTaken) {
    // The lookups have caught up with the helpers: this thread takes the
    // next names itself (a stat is cheaper than waking up after one) and
    // the helpers go on further ahead, so that neither waits for the other.
    std::size_t leap = e.aheadSlot + kAheadLeap;
    std::size_t next = job->next.load();
    while (next < leap && !job->next.compare_exchange_weak(next, leap)) {
    }
    if (state == kAheadWaiting && slot.state.compare_exchange_strong(state, kAheadLeft)) return false;
    if (state == kAheadTaken) return false;  // its answer is left to the helper
  }
  if (state != kAheadDone) return false;
  if (e.probe) {
    FoundByProbe(e, slot.st, slot.small);
  } else if (slot.probe && (slot.st.st_ino != e.readIno || FoundName(slot) != e.hostName)) {
    return false;  // the probe found another file than the reading since
  }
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

}  // namespace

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

// The readings taken ahead of the directories at or under a host path
// go unused.
void DropReadsAhead(const std::string& hostPath) {
  for (auto it = gReadsAhead.begin(); it != gReadsAhead.end();) {
    if (Within(it->first, hostPath)) {
      it->second->cancelled.store(true);
      it = gReadsAhead.erase(it);
    } else {
      ++it;
    }
  }
}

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

namespace {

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

// The reading a helper took ahead of the directory now open as the
// listing's (st its present state): true when it serves as the listing's
// reading. A reading the helper has not started is taken back.
bool TakeReadingAhead(Listing& listing, const struct stat& st) {
  auto it = gReadsAhead.find(listing.path);
  if (it == gReadsAhead.end()) return false;
  std::shared_ptr<AheadJob> job = std::move(it->second);
  gReadsAhead.erase(it);
  AheadSlot& slot = job->slots[0];
  int state = slot.state.load();
  if (state == kAheadWaiting && slot.state.compare_exchange_strong(state, kAheadLeft)) {
    job->cancelled.store(true);
    return false;
  }
  if (state == kAheadTaken) WaitForAnswer(*job, slot, state);
  if (state != kAheadDone) return false;
  AheadReading& r = *job->reading;
  // Another directory under that name meanwhile, or this one changed since
  // the reading (a reading for a later lookup may lie long back): read it
  // here.
  if (r.st.st_dev != st.st_dev || r.st.st_ino != st.st_ino || !SameTime(r.st.st_mtim, st.st_mtim) ||
      !SameTime(r.st.st_ctim, st.st_ctim)) {
    return false;
  }
  ++gReadings;
  TakeEntries(listing, r.entries, r.hasTemporaries);
  listing.loaded = true;
  // The listing holds the directory as it was when the helper compared it.
  RecordState(listing, r.st);
  listing.comparedAt = r.comparedAt;
  return true;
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
// Makes a listing partial with nothing probed yet (st: its directory's
// state now): no stat taken ahead is used, each name is probed when asked.
void StartPartial(Listing& listing, const struct stat& st) {
  CancelAhead(listing);
  listing.entries.clear();
  listing.sweep.clear();
  listing.sweepNext = 0;
  listing.hasTemporaries = false;
  listing.partial = true;
  listing.loaded = true;
  RecordState(listing, st);
}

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

// Takes over fd, open on the directory at path, as that path's listing:
// read, or partial (nothing read: names probed one by one).
Listing* AdoptListing(const std::string& path, int fd, int& condition, bool partial = false) {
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
  listing.shared = std::find(gSharedPaths.begin(), gSharedPaths.end(), path) != gSharedPaths.end();
  if (partial) {
    StartPartial(listing, st);
  } else if (!TakeReadingAhead(listing, st)) {
    ReadListing(listing, st, condition);
  }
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

bool ReadWhole(Listing& listing, int& condition) {
  struct stat st;
  if (fstat(listing.fd, &st) != 0) {
    condition = DosConditionFromErrno(errno, {.onTheWay = true});
    listing.loaded = false;
    return false;
  }
  // The sweep under way goes on with the names it has not asked for yet;
  // the probes the helpers take for them serve where they found the host
  // name the reading found (TakeEntries, TakeAhead).
  std::vector<std::string> rest;
  if (listing.partial) {
    for (std::size_t i = listing.sweepNext; i < listing.sweep.size(); ++i) rest.push_back(listing.sweep[i]->first);
  }
  ReadListing(listing, st, condition);
  if (!listing.loaded) return false;
  for (const std::string& name : rest) {
    auto it = listing.entries.find(name);
    if (it != listing.entries.end()) listing.sweep.push_back(&*it);
  }
  return true;
}

namespace {

// A name of a partial listing whose host name a probe will find.
Entries::iterator AddProbe(Listing& listing, const std::string& name) {
  Entry e;
  e.hostName = name;
  e.probe = true;
  return listing.entries.emplace(name, std::move(e)).first;
}

}  // namespace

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

namespace {

// Our own change to a directory: its new time is recorded so that the
// change does not cost a new reading of the whole directory. listing is
// the directory's (FindListing), taken by the caller.
void NoteOwnChangeIn(const std::string& dir, Listing* listing) {
  gMadeFile.valid = false;
  // A reading taken ahead may not hold the change.
  if (auto it = gReadsAhead.find(dir); it != gReadsAhead.end()) {
    it->second->cancelled.store(true);
    gReadsAhead.erase(it);
  }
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

bool ComparedJustNow(const Listing& listing) {
  return MonotonicNs() - listing.comparedAt < kAheadTrustNs;
}

// The entry of name when it is the one the sweep under way asks for next
// (the next one is fetched into the cache meanwhile); null otherwise.
Entry* SweptEntry(Listing& listing, const std::string& name) {
  if (listing.sweep.empty()) return nullptr;
  if (listing.sweepNext >= listing.sweep.size() || listing.sweep[listing.sweepNext]->first != name) {
    // The same names asked again from the first (the synchronisation's
    // main pass after its totals pass): the sweep starts over.
    if (listing.sweep.front()->first != name) return nullptr;
    listing.sweepNext = 0;
  }
  auto* node = listing.sweep[listing.sweepNext];
  if (++listing.sweepNext < listing.sweep.size()) __builtin_prefetch(listing.sweep[listing.sweepNext]);
  return &node->second;
}

bool LookupByOwnStat(Listing& listing, const std::string& name, Entry*& e) {
  Entry* swept = SweptEntry(listing, name);
  if (!swept) {
    auto it = listing.entries.find(name);
    // A name a partial listing does not hold is probed after a comparison
    // of the directory, as a name not listed is answered after one.
    if (it == listing.entries.end()) return false;
    swept = &it->second;
  }
  if (swept->statLoaded) return false;
  Entry& x = *swept;
  EnsureStat(listing, x);
  if (x.probe) return false;  // neither form there: Lookup reads the directory
  if (x.statAhead && MonotonicNs() - listing.comparedAt >= kAheadTrustNs) {
    // Taken ahead a while after the directory was last compared:
    // answered like a cached entry, after a new comparison.
    x.statAhead = false;
    return false;
  }
  if (x.statOk || x.isLink) {
    x.statAhead = false;
    e = x.statOk && !Visible(x) ? nullptr : &x;
    return true;
  }
  EraseEntry(listing, listing.entries.find(name));  // gone behind our back
  return false;
}

namespace {

// The sweep of these names in the listing (HostExpectLookups): its order
// kept for the lookups, and the names not looked at yet handed to helpers
// when they are enough.
void ExpectLookups(Listing& listing, const std::vector<std::string>& names, bool withAttributes) {
  std::vector<Entry*> todo;
  todo.reserve(names.size());
  listing.sweep.clear();
  listing.sweep.reserve(names.size());
  listing.sweepNext = 0;
  if (listing.partial) listing.entries.reserve(listing.entries.size() + names.size());
  for (const std::string& name : names) {
    auto it = listing.entries.find(name);
    if (it == listing.entries.end() && listing.partial) it = AddProbe(listing, name);
    if (it == listing.entries.end()) continue;
    listing.sweep.push_back(&*it);
    Entry& e = it->second;
    if (e.statLoaded || e.ahead || e.type == DT_LNK) continue;
    todo.push_back(&e);
  }
  if (todo.size() < kAheadMinEntries) return;
  // What a lookup costs here decides how many wait side by side: the first
  // names are stat'ed by this thread, timed (their answers are kept); the
  // cheapest counts, so that a thread put aside once does not look like a
  // network.
  constexpr int kTimed = 4;
  std::int64_t cost = 0;
  for (int i = 0; i < kTimed; ++i) {
    const std::int64_t start = MonotonicNs();
    EnsureStat(listing, *todo[static_cast<std::size_t>(i)]);
    const std::int64_t took = MonotonicNs() - start;
    cost = i == 0 ? took : std::min(cost, took);
  }
  todo.erase(todo.begin(), todo.begin() + kTimed);
  int width = kLocalHelpers;
  const bool network = cost >= kNetworkLookupNs;
  if (network) {
    width = static_cast<int>(std::min<std::int64_t>(kMostHelpers, cost / kLookupsPerHelperNs));
  } else {
    width = std::min(width, SpareCpus());
  }
  StatAhead(listing, todo, withAttributes, width, network);
}


// Probes pay where the directory is much larger than a sweep's names: its
// size suggests more than this many entries per name.
constexpr std::size_t kProbeWhenLarger = 4;

// The listing a sweep of this many names works in. A directory not read
// yet whose size (as its entry in its parent tells) suggests many more
// entries than the names (see RoomFor) is not read: its listing starts
// partial, and each name is found by its own probe, so the sweep costs what
// its names cost. Any other directory is read whole as usual, the shared
// one among them.
Listing* SweptListing(const std::string& dosDirectory, std::size_t names, int& condition) {
  Resolved r = Resolve(dosDirectory, false);
  if (r.condition == kDosOk && !r.isRoot() && r.exists && r.entry.isDirectory && !r.entry.isLink &&
      SuggestedEntries(r.entry.size) > kProbeWhenLarger * names && !FindListing(r.hostPath) &&
      gReadsAhead.count(r.hostPath) == 0 &&
      std::find(gSharedPaths.begin(), gSharedPaths.end(), r.hostPath) == gSharedPaths.end()) {
    const int fd = openat(r.dirFd, r.entry.hostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      int ignored = kDosOk;  // what fails here fails again below, with its condition
      AdoptListing(r.hostPath, fd, ignored, true);
      ++gDirectoryEpoch;  // a reference may lead to a listing that was closed
    }
  }
  return DirectoryNamed(dosDirectory, Check::Use, condition);
}

}  // namespace

}  // namespace kovra::hostfs

namespace kovra {

using namespace hostfs;

// --- Entries -------------------------------------------------------------------

void HostAlwaysAskHost(const std::string& dosPattern) {
  if (std::find(gAskHostPatterns.begin(), gAskHostPatterns.end(), dosPattern) != gAskHostPatterns.end())
    return;
  gAskHostPatterns.push_back(dosPattern);
  FillElevenCharForm(dosPattern, gAskHostForms.emplace_back().data());
  gLastAsked.valid = false;
}

int HostFind(const std::string& dosPattern, int searchAttributes,
             std::vector<HostEntryInfo>& found, HostDetail detail) {
  if (PreviewActive()) return PreviewFind(dosPattern, searchAttributes, found, detail);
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

void HostShareDirectory(const std::string& dosDirectory) {
  if (PreviewActive()) return;
  int condition = kDosOk;
  Listing* listing = DirectoryNamed(dosDirectory, Check::None, condition);
  // Its rule confirms single names by the forms its reading holds.
  if (!listing || (listing->partial && !ReadWhole(*listing, condition))) return;
  listing->shared = true;
  if (std::find(gSharedPaths.begin(), gSharedPaths.end(), listing->path) == gSharedPaths.end())
    gSharedPaths.push_back(listing->path);
}

std::uint64_t HostDirectoryReadings() { return gReadings; }

void HostExpectLookups(const std::string& dosDirectory, const std::vector<std::string>& names,
                       HostDetail detail) {
  if (PreviewActive()) return;  // a preview answers from its own record
  int condition = kDosOk;
  Listing* listing = SweptListing(dosDirectory, names.size(), condition);
  if (listing) ExpectLookups(*listing, names, detail == HostDetail::All);
}

void HostExpectDirectory(const std::string& dosDirectory, std::size_t lookups) {
  if (lookups < kAheadMinEntries) return;
  HostExpectLaterLookup(dosDirectory);
}

void HostExpectLaterLookup(const std::string& dosDirectory) {
  if (PreviewActive()) return;
  Resolved r = Resolve(dosDirectory, false);
  if (r.condition != kDosOk || r.isRoot() || !r.exists || !r.entry.isDirectory || r.entry.isLink) return;
  if (FindListing(r.hostPath) || gReadsAhead.count(r.hostPath)) return;
  auto job = std::make_shared<AheadJob>();
  job->dirFd = openat(r.dirFd, r.entry.hostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (job->dirFd < 0) return;
  job->slots.reset(new AheadSlot[1]);
  job->count = 1;
  job->reading = std::make_unique<AheadReading>();
  gReadsAhead[r.hostPath] = job;
  Hand(job, 1);
}

void HostForgetDirectory(const std::string& dosDirectory) {
  if (PreviewActive()) return;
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
