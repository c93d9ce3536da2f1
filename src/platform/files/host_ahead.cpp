// Stats and readings taken ahead. A sweep (a synchronisation asks about
// every file of its list on both sides) names what it will ask for
// (DirExpectLookups), and helper threads take the answers before the
// lookups come. The rules this file keeps (those that cross the listing
// cache are in docs/host-layer.md):
//  1. With 64 names or more not looked at yet, helpers stat them (and read
//     their stored attributes where those are wanted) in the order they
//     will be asked. Only the listed names are stat'ed (or probed), each
//     once.
//  2. The number of helpers follows what a lookup costs there, timed on the
//     first four names (the cheapest counts): on a local disk two at most,
//     never more than the spare CPUs; on a network mount (a lookup dearer
//     than 50 us) one per 8 us of a lookup, up to 16.
//  3. Helpers are made when first wanted; idle ones block on a condition,
//     nothing spins.
//  4. On a local disk a lookup that catches up with the helpers does not
//     wait for them: it takes the next 32 names itself and moves the
//     helpers further ahead. Over a network it blocks until the answer a
//     helper asked for comes (asking again would cost a round trip more).
//  5. An answer taken ahead is used without comparing the directory again
//     only while its last comparison lies less than 5 ms back; later it is
//     used like any cached answer. A probe taken ahead serves only where it
//     found the file the listing holds.
//  6. A directory about to be swept with 64 lookups or more may be read
//     whole by a helper (DirExpectDirectory): the helper takes the
//     directory's state first and reads it then, and the listing made of
//     that reading holds that state, so a change after it is found as
//     after this thread's own reading. A reading the helper has not begun
//     when the listing is wanted is taken back and done here; one of a
//     directory that changed since (the agent's own changes included) is
//     not used.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/files/host_listing_internal.h"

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

// Directories a helper reads ahead, by host path (DirExpectDirectory),
// until their listings are made.
std::unordered_map<std::string, std::shared_ptr<AheadJob>> gReadsAhead;

// The host name whose stat a slot holds: its own, or the form in small
// letters where its probe found that one.
std::string FoundName(const AheadSlot& slot) { return slot.small ? SmallForm(slot.hostName) : slot.hostName; }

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

// Blocks until the helper that took the slot has its answer.
void WaitForAnswer(AheadJob& job, AheadSlot& slot, int& state) {
  job.waiters.fetch_add(1);
  std::unique_lock<std::mutex> lock(job.mutex);
  job.answered.wait(lock, [&] { return (state = slot.state.load()) != kAheadTaken; });
  job.waiters.fetch_sub(1);
}

}  // namespace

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

void DropReadingAhead(const std::string& hostPath) {
  if (auto it = gReadsAhead.find(hostPath); it != gReadsAhead.end()) {
    it->second->cancelled.store(true);
    gReadsAhead.erase(it);
  }
}

bool ReadingAhead(const std::string& hostPath) { return gReadsAhead.count(hostPath) != 0; }

std::unique_ptr<AheadReading> TakeReadingAhead(const std::string& hostPath, const struct stat& st) {
  auto it = gReadsAhead.find(hostPath);
  if (it == gReadsAhead.end()) return nullptr;
  std::shared_ptr<AheadJob> job = std::move(it->second);
  gReadsAhead.erase(it);
  AheadSlot& slot = job->slots[0];
  int state = slot.state.load();
  if (state == kAheadWaiting && slot.state.compare_exchange_strong(state, kAheadLeft)) {
    job->cancelled.store(true);
    return nullptr;
  }
  if (state == kAheadTaken) WaitForAnswer(*job, slot, state);
  if (state != kAheadDone) return nullptr;
  AheadReading& r = *job->reading;
  // Another directory under that name meanwhile, or this one changed since
  // the reading (a reading for a later lookup may lie long back): read it
  // here.
  if (r.st.st_dev != st.st_dev || r.st.st_ino != st.st_ino || !SameTime(r.st.st_mtim, st.st_mtim) ||
      !SameTime(r.st.st_ctim, st.st_ctim)) {
    return nullptr;
  }
  // The helper is done with it (it has answered), and no other helper
  // takes a job of one slot again.
  return std::move(job->reading);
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

// The sweep of these names in the listing (DirExpectLookups): its order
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

}  // namespace

}  // namespace kovra::hostfs

namespace kovra {

using namespace hostfs;

void DirExpectLookups(const std::string& dosDirectory, const std::vector<std::string>& names,
                       HostDetail detail) {
  int condition = kDosOk;
  Listing* listing = SweptListing(dosDirectory, names.size(), condition);
  if (listing) ExpectLookups(*listing, names, detail == HostDetail::All);
}

void DirExpectDirectory(const std::string& dosDirectory, std::size_t lookups) {
  if (lookups < kAheadMinEntries) return;
  DirExpectLaterLookup(dosDirectory);
}

void DirExpectLaterLookup(const std::string& dosDirectory) {
  Resolved r = Resolve(dosDirectory, false);
  if (r.condition != kDosOk || r.isRoot() || !r.exists || !r.entry.isDirectory || r.entry.isLink) return;
  if (FindListing(r.hostPath) || ReadingAhead(r.hostPath)) return;
  auto job = std::make_shared<AheadJob>();
  job->dirFd = openat(r.dirFd, r.entry.hostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (job->dirFd < 0) return;
  job->slots.reset(new AheadSlot[1]);
  job->count = 1;
  job->reading = std::make_unique<AheadReading>();
  gReadsAhead[r.hostPath] = job;
  Hand(job, 1);
}

}  // namespace kovra
