#include "tools/kovra_config/flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/activity_log.h"
#include "tools/kovra_config/cp437_text.h"
#include "tools/kovra_config/log_reader.h"
#include "tools/kovra_config/server_dir.h"

namespace kovra::config {

namespace {

// The agent's own lock rule: a lock is waited for 10 seconds, tried again
// after a pause that starts at 2 ms and doubles up to 100 ms.
constexpr double kLockWaitSeconds = 10.0;
constexpr int kBackOffFirstMs = 2, kBackOffCapMs = 100;
// One hold of a lock delivers at most this many blocks, for at most this
// long; the agents waiting for it meanwhile wait a fraction of their 10
// seconds.
constexpr int kBlocksPerHold = 100;
constexpr double kLongestHoldSeconds = 1.0;
// A lock file whose removal fails is tried again this many times.
constexpr int kRemoveTries = 5;

struct FlushOptions {
  std::string dir;
  std::string age;  // --age as given, empty when not
  std::int64_t ageSeconds = 3600;
};

// --age: a whole number of seconds, at most ten digits (over three
// centuries: anything longer is a mistake, not an age).
bool SecondsFromText(const std::string& text, std::int64_t& seconds) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  seconds = std::stoll(text);
  return true;
}

// Index 0: activity events, index 1: error events.
struct Kind {
  const char* log;
  const char* lock;
};
constexpr std::array<Kind, 2> kKinds = {{{"AGENT.LOG", "AGENT.LCK"}, {"AGENTERR.LOG", "AGENTERR.LCK"}}};

// One temporary log and what became of it.
struct Left {
  ServerFile file;
  std::string path;      // its host path while it has its own name
  std::string claimed;   // its host path once claimed, else empty
  std::string content;   // read before the claim
  BlockPrint print;
  std::size_t kind = 0;
  std::size_t wanted = 0;  // in the kind's finder
  std::string outcome;     // what the flush did, for the reader
  bool done = false;       // delivered or removed
  bool failed = false;     // should have been delivered and was not
};

std::string Reason(int error) { return std::strerror(error); }

// The station line's text for a reader: "TEMPPC, 2024-03-15 09:40:00, 2 events".
std::string BlockText(const BlockPrint& print) {
  std::string_view who;
  LogStamp when = 0;
  ParseStationLine(print.stationLine, who, when);
  const std::int64_t events = print.lines - 1;
  return ShownCp437(std::string(who)) + ", " + StampText(when) + ", " + std::to_string(events) +
         (events == 1 ? " event" : " events");
}

enum class Lock { Taken, Held, Refused };

// The lock is taken by an exclusive create, as the agent takes it; a look
// (a stat) while it is there, a create again once it is gone. sshfs
// refuses the create of a name that exists as "permission denied".
Lock TakeLock(const std::string& path, std::string& why) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration<double>(kLockWaitSeconds);
  std::mt19937 random(std::random_device{}());
  int pause = kBackOffFirstMs;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return Lock::Taken;
    }
    const int error = errno;
    struct stat info {};
    if (error != EEXIST && !(error == EACCES && ::stat(path.c_str(), &info) == 0)) {
      why = Reason(error);
      return Lock::Refused;
    }
    do {
      if (Clock::now() >= deadline) return Lock::Held;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause / 2 + static_cast<int>(random() % (pause / 2 + 1))));
      pause = std::min(pause * 2, kBackOffCapMs);
    } while (::stat(path.c_str(), &info) == 0);
  }
}

bool RemoveLock(const std::string& path) {
  int pause = 10;
  for (int attempt = 0; attempt < kRemoveTries; ++attempt) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    pause *= 4;
  }
  return false;
}

// A claimed temporary log goes back to its own name, unless a new run drew
// that name meanwhile: then it stays claimed, for a later flush.
void Release(Left& t) {
  if (t.claimed.empty()) return;
  if (::link(t.claimed.c_str(), t.path.c_str()) == 0) {
    ::unlink(t.claimed.c_str());
    t.claimed.clear();
    return;
  }
  t.outcome += " (kept as " + t.claimed.substr(t.claimed.rfind('/') + 1) + ")";
}

// Appends a block, with the heading when the log is new, in one write;
// done only when the write, the fsync and the close all succeeded, else
// the log is cut back to its length before (the lock is held: nothing else
// was appended meanwhile) and a log this append made is removed again.
bool AppendBlock(const std::string& logPath, std::size_t kind, const std::string& block, std::string& why) {
  bool made = false;
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    made = fd >= 0;
  }
  if (fd < 0) {
    why = Reason(errno);
    return false;
  }
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    why = Reason(errno);
    ::close(fd);
    return false;
  }
  const std::string data = made ? NewLogHeading(kind == 1) + block : block;
  const ssize_t written = ::write(fd, data.data(), data.size());
  int error = written < 0 ? errno : written != static_cast<ssize_t>(data.size()) ? ENOSPC : 0;
  // A file system without fsync (some FUSE clients) reports its errors at
  // the close alone.
  if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) error = errno;
  bool cutBack = error == 0 || ::ftruncate(fd, before.st_size) == 0;
  if (::close(fd) != 0 && error == 0) {
    error = errno;
    cutBack = ::truncate(logPath.c_str(), before.st_size) == 0;
  }
  if (error == 0) return true;
  if (made) cutBack = ::unlink(logPath.c_str()) == 0;
  why = Reason(error) + (cutBack ? "" : "; the log could not be cut back to its length before");
  return false;
}

// Reads the shared log from offset on into the finder; false when it
// cannot be read. A missing log holds no block.
bool ScanLog(const std::string& logPath, std::int64_t offset, BlockFinder& finder) {
  const int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  std::vector<char> buffer(1 << 20);
  bool ok = ::lseek(fd, offset, SEEK_SET) == offset;
  while (ok) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    FeedFinder(finder, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return ok;
}

// Claims one temporary log and removes it when its block is in the log
// already, else appends it. Under the lock; appendFailed stops the appends
// after the first failure (the disk is full, the server gone).
void Deliver(Left& t, const std::string& hostDir, const std::string& logName, std::size_t kind, std::int64_t now,
             const BlockFinder& finder, bool& appendFailed) {
  const std::string logPath = hostDir + "/" + logName;
  const std::string claimed = hostDir + "/" + ClaimedName(t.file.name.substr(0, t.file.name.find(".flush-")), now,
                                                          static_cast<long>(::getpid()));
  if (::rename(t.path.c_str(), claimed.c_str()) != 0) {
    if (errno == ENOENT) {
      t.outcome = "skipped: its run took it";
    } else {
      t.outcome = "left: cannot be claimed (" + Reason(errno) + ")";
      t.failed = true;
    }
    return;
  }
  t.claimed = claimed;
  // Claimed from its own name or from an older claim (taken over), the
  // content read before must still be its content, else a run is still
  // writing it.
  std::string content;
  if (!ReadHostBytes(claimed, content) || content != t.content) {
    t.outcome = "left alone: written while the flush looked at it";
    Release(t);
    return;
  }
  std::string why;
  if (finder.found[t.wanted]) {
    t.outcome = "already appended to " + logName + ": removed";
  } else if (appendFailed || !AppendBlock(logPath, kind, t.content, why)) {
    t.outcome = "left: " + logName + " append failed" + (appendFailed ? std::string() : " (" + why + ")");
    t.failed = true;
    appendFailed = true;
    Release(t);
    return;
  } else {
    t.outcome = "appended to " + logName;
  }
  t.done = true;
  if (::unlink(claimed.c_str()) != 0)
    t.outcome += "; its claimed copy " + claimed.substr(claimed.rfind('/') + 1) + " could not be removed (" +
                 Reason(errno) + ")";
}

// The temporary logs of one kind, each delivered under the kind's lock.
// The lock is held for a bounded number of blocks at a time and then given
// to the agents waiting for it (their wait ends after 10 seconds, and a
// lock held for long looks left behind to them), and taken again for the
// rest. The log is read once before the first take, and under each take
// only from where the last reading ended: the lock is held for the
// appends, not for a read of a log of any length. False when the lock
// file could not be removed.
bool FlushKind(const std::string& hostDir, const std::string& logName, std::size_t kind, std::int64_t now,
               std::vector<Left*>& logs) {
  const std::string logPath = hostDir + "/" + logName;
  const std::string lockPath = hostDir + "/" + kKinds[kind].lock;
  BlockFinder finder;
  for (Left* t : logs) t->wanted = WantBlock(finder, t->print);
  std::size_t next = 0;
  auto failRest = [&](const std::string& outcome) {
    for (; next < logs.size(); ++next) {
      logs[next]->outcome = outcome;
      logs[next]->failed = true;
    }
  };
  const std::string cannotRead = "left: " + logName + " cannot be read";
  if (!ScanLog(logPath, 0, finder)) {
    failRest(cannotRead);
    return true;
  }
  std::int64_t from = RestartFinder(finder);
  bool appendFailed = false;
  while (next < logs.size()) {
    std::string why;
    const Lock lock = TakeLock(lockPath, why);
    if (lock == Lock::Held) {
      failRest("left: " + std::string(kKinds[kind].lock) + " held for " +
               std::to_string(static_cast<int>(kLockWaitSeconds)) + " seconds");
      return true;
    }
    if (lock == Lock::Refused) {
      failRest("left: " + std::string(kKinds[kind].lock) + " cannot be made (" + why + ")");
      return true;
    }
    const bool scanned = ScanLog(logPath, from, finder);
    FinishFinder(finder);
    from = RestartFinder(finder);
    if (!scanned) failRest(cannotRead);
    const auto heldFrom = std::chrono::steady_clock::now();
    for (int blocks = 0; next < logs.size() && blocks < kBlocksPerHold &&
                         std::chrono::steady_clock::now() - heldFrom < std::chrono::duration<double>(kLongestHoldSeconds);
         ++blocks)
      Deliver(*logs[next++], hostDir, logName, kind, now, finder, appendFailed);
    if (!RemoveLock(lockPath)) {
      std::cout << "  " << kKinds[kind].lock << " could not be removed (" << Reason(errno)
                << "): delete it by hand once no flush is running\n";
      failRest("left: " + std::string(kKinds[kind].lock) + " could not be removed");
      return false;
    }
  }
  return true;
}

int Flush(FlushOptions options) {
  if (!options.age.empty() && !SecondsFromText(options.age, options.ageSeconds))
    return Fail("--age: \"" + options.age + "\" is not a number of seconds (a whole number from 0 to 9999999999)");
  std::string host, error;
  ServerLogs logs;
  std::int64_t now = 0;
  if (!HostDirectory(options.dir, host, error) || !FindLogs(host, logs, error) || !ServerNow(host, now, error))
    return Fail(error);

  std::vector<Left> left;
  for (const auto& [number, file] : logs.temporary) {
    Left t;
    t.file = file;
    t.path = host + "/" + file.name;
    left.push_back(t);
  }
  std::array<std::vector<Left*>, 2> byKind;
  for (Left& t : left) {
    // A run writes its temporary log at every event: one not written for
    // the age has no run any more. A claimed one counts from its claim.
    const std::int64_t age = now - (t.file.claimedAt ? t.file.claimedAt : t.file.modified);
    if (age < options.ageSeconds) {
      t.outcome = "left alone: written " + std::to_string(age) + " s ago";
      continue;
    }
    if (!ReadHostBytes(t.path, t.content)) {
      t.outcome = "skipped: its run took it";
      continue;
    }
    if (t.content.empty()) {
      // Nothing to deliver: a kind without events leaves an empty log.
      const std::string claimed = host + "/" + ClaimedName(t.file.name, now, static_cast<long>(::getpid()));
      const bool removed = t.file.claimedAt ? ::unlink(t.path.c_str()) == 0
                                            : ::rename(t.path.c_str(), claimed.c_str()) == 0 &&
                                                  ::unlink(claimed.c_str()) == 0;
      t.outcome = removed ? "empty: removed" : "empty: skipped";
      t.done = removed;
      continue;
    }
    // A block goes to a shared log only whole and with its station line.
    if (!PrintOfBlock(t.content, t.print)) {
      // Left for the administrator, who sees it in the report.
      t.outcome = "left alone: not one whole block (no station line first, or a torn last line)";
      continue;
    }
    t.kind = t.print.errors ? 1 : 0;
    byKind[t.kind].push_back(&t);
  }
  const std::array<std::string, 2> logNames = {logs.activityName, logs.errorName};
  bool locksRemoved = true;
  for (std::size_t k = 0; k < 2; ++k)
    if (!byKind[k].empty()) locksRemoved &= FlushKind(host, logNames[k], k, now, byKind[k]);

  int delivered = 0, removed = 0, kept = 0, failed = 0;
  std::cout << "Flush of " << options.dir << " (temporary logs not written for " << options.ageSeconds
            << " s by the server's clock)\n";
  std::size_t width = 0;
  for (const Left& t : left) width = std::max(width, t.file.name.size());
  for (const Left& t : left) {
    std::cout << "  " << t.file.name << std::string(width + 2 - t.file.name.size(), ' ');
    if (!t.print.stationLine.empty()) std::cout << BlockText(t.print) << ": ";
    std::cout << t.outcome << '\n';
    if (t.done && t.outcome.rfind("appended", 0) == 0) ++delivered;
    else if (t.done) ++removed;
    else if (t.failed) ++failed;
    else ++kept;
  }
  std::cout << "Appended " << delivered << ", removed " << removed << " (already appended or empty), left alone "
            << kept << ", not delivered " << failed << '\n';
  if (!std::cout.flush()) return Fail("standard output: write failed");
  return failed || !locksRemoved ? 2 : 0;
}

}  // namespace

Verb AddFlushVerb(CLI::App& tool, ToolOptions&) {
  CLI::App* command =
      tool.add_subcommand("flush", "append the temporary logs that runs left behind to the shared logs");
  auto options = std::make_shared<FlushOptions>();
  command->add_option("DIR", options->dir, "the agent's server directory: a host path, or a DOS path")->required();
  command->add_option("--age", options->age, "only temporary logs not written for SECONDS (3600)")
      ->type_name("SECONDS");
  command->footer(
      "Appends every temporary log <number>.LOG left in DIR that no run can still own\n"
      "(not written for --age seconds, by the server's clock) to AGENT.LOG, or to\n"
      "AGENTERR.LOG when its events are errors, as the agent appends: under the lock\n"
      "file (AGENT.LCK, AGENTERR.LCK, waited for 10 seconds, held for 100 blocks or 1\n"
      "second at most at a time), the heading when the log is new, one write per block,\n"
      "done only when the write, the fsync and the close succeeded, else the log cut\n"
      "back. Each is first claimed by a rename to a name of its own\n"
      "(<name>.flush-<time>-<pid>): a run that still owns it finds it gone. One whose\n"
      "block is in the shared log already is removed, not appended again; an empty\n"
      "one is removed; one that is not a whole block with its station line is\n"
      "left alone. It lists what became of each. Exit status 0, 2 when one could not\n"
      "be delivered (a lock held, an append failed) or DIR cannot be read or written.");
  return {command, [options] { return Flush(*options); }};
}

}  // namespace kovra::config
