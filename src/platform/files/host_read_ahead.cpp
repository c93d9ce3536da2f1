// Sources read ahead of the copies. On a network mount every open, read
// and close of a copy's source is a round trip to the server, and one file
// after another they never overlap. When the copies go through a sweep's
// names in its order (DirExpectLookups), helper threads open and read the
// next sources while this thread writes the current one. The rules:
//  1. Only on a network file system (FUSE, NFS, SMB, 9P, Ceph, AFS), and
//     only once two sources in a row of one
//     sweep were opened: a copy of one file among many current ones reads
//     nothing ahead.
//  2. At most kReadsAhead files ahead of the one opened, each read up to
//     kAheadBytes: what is held stays bounded whatever the files' sizes. A
//     file larger than that is read on from where the helper stopped.
//  3. A source read ahead serves its open only when it is still the file
//     at its name as the helper found it: a stat of the name now, compared
//     with the helper's (device, inode, size, change and modification
//     times, type), and the helper's own stat after its reading agreeing
//     with the one before it. Anything else (changed, replaced, gone, a
//     failing open or read) is dropped and the open goes as without the
//     helpers, so it answers and fails exactly as it would have.
//  4. What is not used is dropped when the sweep moves past it, when the
//     copies move to another directory, and when the files are reset.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/files/host_fs_internal.h"

namespace kovra::hostfs {

namespace {

constexpr std::size_t kReadsAhead = 8;
constexpr std::size_t kAheadBytes = std::size_t{1} << 20;

// A directory descriptor of the read-ahead's own: the listing may close
// its descriptor while a helper still opens names relative to it.
struct OwnDirectory {
  int fd = -1;
  OwnDirectory() = default;
  OwnDirectory(const OwnDirectory&) = delete;
  OwnDirectory& operator=(const OwnDirectory&) = delete;
  ~OwnDirectory() {
    if (fd >= 0) close(fd);
  }
};

enum class SlotState { Waiting, Reading, Done };

struct ReadSlot {
  std::shared_ptr<OwnDirectory> dir;
  std::string hostName;  // set before the slot is handed over
  std::mutex mutex;
  std::condition_variable done;
  SlotState state = SlotState::Waiting;
  bool dropped = false;  // nobody takes it: the helper closes what it opened
  bool usable = false;
  int fd = -1;
  struct stat st {};
  std::vector<char> data;
};

struct Counts {
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> peak{0};
};
Counts& TheCounts() {
  static Counts* counts = new Counts;
  return *counts;
}

void Hold(std::size_t bytes) {
  Counts& c = TheCounts();
  const std::size_t now = c.held.fetch_add(bytes) + bytes;
  std::size_t peak = c.peak.load();
  while (now > peak && !c.peak.compare_exchange_weak(peak, now)) {
  }
}

void Release(std::vector<char>& data) {
  TheCounts().held.fetch_sub(data.size());
  std::vector<char>().swap(data);
}

// The helpers' queue. Never destroyed: a helper may still wait on it while
// the process ends.
struct ReadQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<ReadSlot>> slots;
  std::size_t helpers = 0;
};
ReadQueue& Queue() {
  static ReadQueue* queue = new ReadQueue;
  return *queue;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Opens and reads one source: the first kAheadBytes of it, the descriptor
// left where the reading stopped.
void ReadOne(ReadSlot& slot) {
  int fd = openat(slot.dir->fd, slot.hostName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  fcntl(fd, F_SETFL, 0);  // O_NONBLOCK only kept a FIFO from blocking the open
  const std::size_t want = static_cast<std::size_t>(std::min<off_t>(st.st_size, kAheadBytes));
  std::vector<char> data(want);
  Hold(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, data.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  struct stat after;
  const bool whole = got == want && fstat(fd, &after) == 0 && SameFile(st, after);
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!whole || slot.dropped) {
    Release(data);
    close(fd);
    return;
  }
  slot.fd = fd;
  slot.st = st;
  slot.data = std::move(data);
  slot.usable = true;
}

void Helper() {
  ReadQueue& queue = Queue();
  while (true) {
    std::shared_ptr<ReadSlot> slot;
    {
      std::unique_lock<std::mutex> lock(queue.mutex);
      queue.wake.wait(lock, [&] { return !queue.slots.empty(); });
      slot = std::move(queue.slots.front());
      queue.slots.pop_front();
    }
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      if (slot->dropped) {
        slot->state = SlotState::Done;
        continue;
      }
      slot->state = SlotState::Reading;
    }
    ReadOne(*slot);
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->state = SlotState::Done;
    slot->done.notify_all();
  }
}

void Hand(std::shared_ptr<ReadSlot> slot) {
  ReadQueue& queue = Queue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  queue.slots.push_back(std::move(slot));
  if (queue.helpers < std::min(queue.slots.size(), kReadsAhead)) {
    ++queue.helpers;
    std::thread(Helper).detach();
  }
  queue.wake.notify_one();
}

// Nobody takes the slot: what the helper opened and read goes.
void Drop(ReadSlot& slot) {
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.dropped = true;
  if (slot.fd >= 0) close(slot.fd);
  slot.fd = -1;
  Release(slot.data);
  slot.usable = false;
}

bool gEverywhere = false;

// The copies under way: the directory of their sources, the place in its
// sweep of the last source opened, and the slots ahead of it by place.
struct Reads {
  std::string hostDir;
  std::shared_ptr<OwnDirectory> dir;
  bool network = false;
  std::size_t last = static_cast<std::size_t>(-1);
  std::map<std::size_t, std::shared_ptr<ReadSlot>> slots;
};
Reads gReads;

void DropAll() {
  for (auto& [place, slot] : gReads.slots) Drop(*slot);
  gReads = Reads();
}

// The file systems whose every call may go to a server: FUSE (sshfs,
// GlusterFS), NFS, SMB (CIFS and SMB2), 9P, Ceph, AFS. On a local disk a
// call costs microseconds, nothing to overlap.
bool NetworkDirectory(int dirFd) {
  if (gEverywhere) return true;
  struct statfs fs;
  if (fstatfs(dirFd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x65735546: case 0x6969: case 0xFF534D42: case 0xFE534D42:
    case 0x01021997: case 0x00C36400: case 0x5346414F:
      return true;
    default:
      return false;
  }
}

// The place of the entry in its listing's sweep, looked for from just
// after the last one (the copies follow the sweep's order).
bool PlaceInSweep(const Listing& listing, const Entry* e, std::size_t from, std::size_t& place) {
  const std::size_t n = listing.sweep.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (from + i) % n;
    if (&listing.sweep[at]->second == e) {
      place = at;
      return true;
    }
  }
  return false;
}

// Hands the sources after place to the helpers, up to kReadsAhead of them.
void ReadOnFrom(const Listing& listing, std::size_t place) {
  const std::size_t end = std::min(listing.sweep.size(), place + 1 + kReadsAhead);
  for (std::size_t at = place + 1; at < end; ++at) {
    if (gReads.slots.count(at)) continue;
    const Entry& e = listing.sweep[at]->second;
    if (e.probe || e.isLink || e.isDirectory || e.type == DT_LNK || e.type == DT_DIR ||
        (e.statLoaded && !e.statOk)) {
      continue;
    }
    auto slot = std::make_shared<ReadSlot>();
    slot->dir = gReads.dir;
    slot->hostName = e.hostName;
    gReads.slots.emplace(at, slot);
    Hand(slot);
  }
}

}  // namespace

bool TakeReadAhead(const Resolved& r, Handle& h) {
  if (!r.listing || !r.live || r.entry.isLink || r.entry.isDirectory || r.listing->sweep.empty()) {
    return false;
  }
  if (gReads.hostDir != r.hostDir) {
    DropAll();
    gReads.hostDir = r.hostDir;
    gReads.network = NetworkDirectory(r.dirFd);
    if (gReads.network) {
      gReads.dir = std::make_shared<OwnDirectory>();
      gReads.dir->fd = fcntl(r.dirFd, F_DUPFD_CLOEXEC, 0);
      if (gReads.dir->fd < 0) gReads.network = false;
    }
  }
  if (!gReads.network) return false;
  std::size_t place = 0;
  const std::size_t from = gReads.last + 1;  // 0 when nothing was opened yet
  if (!PlaceInSweep(*r.listing, r.live, from, place)) return false;
  // What the sweep moved past is not copied: it goes.
  std::shared_ptr<ReadSlot> slot;
  for (auto it = gReads.slots.begin(); it != gReads.slots.end() && it->first <= place;) {
    if (it->first == place) slot = std::move(it->second);
    else Drop(*it->second);
    it = gReads.slots.erase(it);
  }
  const bool inARow = gReads.last + 1 == place && from != 0;
  gReads.last = place;
  if (inARow || !gReads.slots.empty()) ReadOnFrom(*r.listing, place);
  if (!slot) return false;
  {
    std::unique_lock<std::mutex> lock(slot->mutex);
    slot->done.wait(lock, [&] { return slot->state == SlotState::Done; });
  }
  struct stat now;
  if (!slot->usable || slot->hostName != r.entry.hostName ||
      fstatat(r.dirFd, r.entry.hostName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(now, slot->st)) {
    Drop(*slot);
    return false;
  }
  h.fd = slot->fd;
  slot->fd = -1;
  h.openedLength = slot->st.st_size;
  h.blockSize = slot->st.st_blksize;
  // The copy writes it out at once: from here it counts as the copy's.
  TheCounts().held.fetch_sub(slot->data.size());
  h.ahead = std::move(slot->data);
  h.aheadAt = 0;
  TheCounts().served.fetch_add(1);
  return true;
}

void DropReadsAhead() { DropAll(); }

}  // namespace kovra::hostfs

namespace kovra {

void HostReadAheadEverywhere(bool on) {
  hostfs::DropAll();
  hostfs::gEverywhere = on;
}

HostReadAheadCounts HostReadsAhead() {
  hostfs::Counts& c = hostfs::TheCounts();
  return {c.served.load(), c.held.load(), c.peak.load()};
}

}  // namespace kovra
