// The shared logs on servers that misbehave: an agent's directory that
// fills up (a small tmpfs, seen directly and through sshfs) at each step of
// an append and at the first write of a temporary log, and the first
// logins over sshfs. In each, every block lands exactly once and whole, or
// stays in a temporary log that begins with its station line. Mounting
// needs root; without it these tests are skipped with the reason.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/network_fs.h"
#include "platform/files/host_fs.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPage = 4096;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// How the agent reaches the server directory: directly, through an sshfs
// mount, or through the tests' own FUSE file system with its faults.
enum class Via { Local, Sshfs, FaultFs };
std::string Named(Via via) { return via == Via::Local ? "Local" : via == Via::Sshfs ? "Sshfs" : "FaultFs"; }

// F:\KOVRA, the agent's directory, on a tmpfs of its own (when bytes is
// not 0), seen by the agent directly, through an sshfs mount of F: (an
// sshd of the test's own, the README's options) or through a kovra-faultfs
// mount of F: with the faults given. kovra is that directory as the server
// holds it: the checks read there, past any client cache.
struct LogServer {
  Sandbox box;
  Mounts mounts;
  std::unique_ptr<SshfsServer> sshfs;
  std::unique_ptr<FaultFs> faultFs;
  std::string kovra;
  bool ok = false;
  std::string why;

  LogServer(Via via, std::size_t bytes, const std::vector<std::string>& faults = {}) {
    if (getuid() != 0) {
      why = "needs root to mount";
      return;
    }
    if (via == Via::FaultFs) {
      kovra = box.agentDir;
      faultFs = std::make_unique<FaultFs>(box.server, box.root + "/f-faults", faults);
      why = faultFs->why;
      ok = faultFs->ok;
      return;
    }
    if (via == Via::Local) {
      kovra = box.agentDir;
      if (bytes && !mounts.Tmpfs(kovra, bytes, why)) return;
      if (bytes) box.LinkAgent();
      ok = true;
      return;
    }
    std::error_code ec;
    fs::remove_all(box.server, ec);
    sshfs = std::make_unique<SshfsServer>(box.root + "/ssh", box.root + "/export");
    if (!sshfs->ok) {
      why = sshfs->why;
      return;
    }
    kovra = sshfs->exported + "/KOVRA";
    fs::create_directories(kovra, ec);
    if (bytes && !mounts.Tmpfs(kovra, bytes, why)) return;
    if (!sshfs->Mount(box.server, kSshfsOptions)) {
      why = sshfs->why;
      return;
    }
    // The agent's program as a file on the server (sshfs does not always
    // read a link to the build back).
    fs::create_hard_link(KOVRA_WSTENDER_BIN, kovra + "/WSTENDER.EXE", ec);
    if (ec) fs::copy_file(KOVRA_WSTENDER_BIN, kovra + "/WSTENDER.EXE", ec);
    struct stat st {};
    if (stat((box.agentDir + "/WSTENDER.EXE").c_str(), &st) != 0) {
      why = "cannot put the agent into the server directory: " + std::string(std::strerror(errno));
      return;
    }
    ok = true;
  }

  std::string Read(const std::string& name) const { return ReadHostFile(kovra + "/" + name); }
  void Write(const std::string& name, const std::string& bytes) const { WriteHostFile(kovra + "/" + name, bytes); }

  // The options of a run of workstation `station` with a C: drive of its
  // own, quiet.
  RunOptions Options(const std::string& station) {
    RunOptions options;
    options.args = {"/Q", "/S=" + station};
    options.drives['C'] = box.AddDrive("c-" + station);
    if (faultFs) options.drives['F'] = faultFs->point;
    return options;
  }
  RunResult Run(const std::string& station) { return box.Run(Options(station)); }
};

// One item that installs a file (an activity block) and one whose source
// is missing (an error block).
void WriteConfiguration(const Sandbox& box) {
  box.WriteAgentPrograms();
  box.WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD"),
                          MakeProgram(5, "Gone", "F:\\GONE", "C:\\GONE")});
  box.WriteFileList(4, "Word", {MakeListEntry("README.TXT", UpdateByDate, 0x20)});
  box.WriteFileList(5, "Gone", {MakeListEntry("A.TXT", UpdateByDate, 0x20)});
  box.WriteFile("F:\\MASTER\\WORD\\README.TXT", "content of README.TXT\r\n");
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {4, 5})});
}

const std::vector<std::string> kActivity = {Event("Word", "Installing"),
                                            Event("C:\\WORD\\README.TXT", "Adding File")};
const std::vector<std::string> kErrors = {Event("F:\\GONE\\", "Source Directory Not Found!")};

// Fills the file system of dir with a file FILLER there until exactly
// pagesLeft pages are free; false with why when it cannot be made so.
bool FillUp(const std::string& dir, std::size_t pagesLeft, std::string& why) {
  const std::string path = dir + "/FILLER";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = "cannot create " + path;
    return false;
  }
  std::string chunk(64 * kPage, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (write(fd, chunk.data(), kPage) > 0) {
  }
  struct stat st {};
  fstat(fd, &st);
  off_t size = st.st_size / static_cast<off_t>(kPage) * static_cast<off_t>(kPage);
  bool cut = ftruncate(fd, size - static_cast<off_t>(pagesLeft * kPage)) == 0;
  close(fd);
  struct statvfs vfs {};
  if (!cut || statvfs(dir.c_str(), &vfs) != 0 || vfs.f_bavail * vfs.f_frsize != pagesLeft * kPage) {
    why = "the tmpfs could not be filled to " + std::to_string(pagesLeft) + " free pages";
    return false;
  }
  return true;
}

// A server log holding its heading and an earlier login's block, padded so
// that exactly room bytes are left in its last page.
std::string EarlierLog(bool errorLog, std::size_t room) {
  std::string log = LogHeading(errorLog) + (errorLog ? "Station: OLDPC  Old  01-02-2024 08:00:00\r\n"
                                                     : "Station: OLDPC  01-02-2024 08:00:00\r\n");
  const std::size_t bare = log.size() + EventCrLf("C:\\OLD\\A.TXT", "").size();
  std::size_t length = (bare / kPage + 1) * kPage - room;
  if (length < bare + 1) length += kPage;
  return log + EventCrLf("C:\\OLD\\A.TXT", std::string(length - bare, 'x'));
}

// The block a temporary log holds: its station's name and its event lines.
// Fails the test on anything but a station line first and whole lines.
struct TempBlock {
  std::string station;
  std::vector<std::string> events;
};
TempBlock ReadTempBlock(const std::string& content) {
  TempBlock block;
  std::size_t at = 0;
  for (bool first = true; at < content.size(); first = false) {
    std::size_t end = content.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "a torn line in a temporary log: " << content.substr(at);
    if (end == std::string::npos) break;
    std::string line = content.substr(at, end - at);
    at = end + 2;
    if (first) {
      EXPECT_EQ(line.rfind("Station: ", 0), 0u) << "a temporary log without its station line first";
      block.station = line.substr(9, line.find("  ") - 9);
      continue;
    }
    EXPECT_NE(line.rfind("Station: ", 0), 0u) << "a second station line";
    block.events.push_back(line);
  }
  return block;
}

// The temporary logs of the directory, by the kind of their block
// ("activity" holding kActivity, "errors" holding kErrors), each checked
// to be of the station.
std::map<std::string, TempBlock> KeptBlocks(const std::string& dir, const std::string& station) {
  std::map<std::string, TempBlock> kept;
  for (const std::string& name : TempLogNames(dir)) {
    TempBlock block = ReadTempBlock(ReadHostFile(dir + "/" + name));
    if (block.station.empty()) continue;
    EXPECT_EQ(block.station, station) << name;
    kept[block.events == kErrors ? "errors" : "activity"] = block;
  }
  return kept;
}

// The names in dir, sorted, once sshfs has had the closes of the run: a
// file removed while the agent still had it open is kept by sshfs as a
// ".fuse_hidden" file until sshfs hears of the close, which the kernel
// tells it after the agent's close() (and its exit) returned. Only a
// hidden file still there after a few seconds was left for good.
std::vector<std::string> SettledListing(const std::string& dir) {
  std::vector<std::string> names;
  for (int wait = 0; wait < 100; ++wait) {
    names.clear();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    if (std::none_of(names.begin(), names.end(),
                     [](const std::string& name) { return name.rfind(".fuse_hidden", 0) == 0; }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return names;
}

// Names a run must not leave in the agent's directory: temporaries of the
// host layer, sshfs's hidden files, lock files and their break names.
std::vector<std::string> Litter(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : SettledListing(dir)) {
    if (name.rfind(".~kv", 0) == 0 || name.rfind(".fuse_hidden", 0) == 0 || name.rfind(".kvbrk", 0) == 0 ||
        name == "AGENT.LCK" || name == "AGENTERR.LCK")
      found.push_back(name);
  }
  return found;
}


// Where the server's disk is full when the flush comes.
enum class Room {
  InsideTheBlock,  // the logs' last pages have less room than the blocks need
  None,            // the logs' last pages are full
  NewLogs,         // no logs yet, and no room for one
};
std::string Named(Room room) {
  return room == Room::InsideTheBlock ? "InsideTheBlock" : room == Room::None ? "None" : "NewLogs";
}

class FullServerDiskTest : public ::testing::TestWithParam<std::tuple<Via, Room>> {};

// The agent's directory has room for the temporary logs' first writes (a
// page each) and nothing more when the flush comes: each append fails at
// its write (a short one or none) or, through sshfs, at its fsync or
// close. The server logs stay byte for byte as they were, the blocks wait
// whole in their temporary logs, the failure is on the screen (quiet
// mode). Once there is room, the next workstation's blocks land after the
// earlier ones as whole blocks.
TEST_P(FullServerDiskTest, AppendThatDoesNotFitLeavesTheLogsAsTheyWereAndKeepsTheBlocks) {
  const auto [via, room] = GetParam();
  LogServer server(via, std::size_t{48} << 20);
  if (!server.ok) GTEST_SKIP() << server.why;
  WriteConfiguration(server.box);
  std::string activityBefore, errorsBefore;
  if (room != Room::NewLogs) {
    activityBefore = EarlierLog(false, room == Room::InsideTheBlock ? 96 : 0);
    errorsBefore = EarlierLog(true, room == Room::InsideTheBlock ? 40 : 0);
    server.Write("AGENT.LOG", activityBefore);
    server.Write("AGENTERR.LOG", errorsBefore);
  }
  std::string why;
  ASSERT_TRUE(FillUp(server.kovra, 2, why)) << why;

  RunResult first = server.Run("PC01");
  EXPECT_EQ(first.exitStatus, 0) << first.output;
  EXPECT_EQ(server.Read("AGENT.LOG"), activityBefore);
  EXPECT_EQ(server.Read("AGENTERR.LOG"), errorsBefore);
  EXPECT_EQ(Litter(server.kovra), std::vector<std::string>{});
  std::map<std::string, TempBlock> kept = KeptBlocks(server.kovra, "PC01");
  ASSERT_EQ(kept.size(), 2u) << first.output;
  EXPECT_EQ(kept["activity"].events, kActivity);
  EXPECT_EQ(kept["errors"].events, kErrors);
  EXPECT_TRUE(Contains(first.output, "Cannot Append To AGENT.LOG!  Events Kept In ")) << first.output;
  EXPECT_TRUE(Contains(first.output, "Cannot Append To AGENTERR.LOG!  Events Kept In ")) << first.output;

  fs::remove(server.kovra + "/FILLER");
  RunResult second = server.Run("PC02");
  EXPECT_EQ(second.exitStatus, 0) << second.output;
  auto activity = LogBlocks(server.Read("AGENT.LOG"), false);
  auto errors = LogBlocks(server.Read("AGENTERR.LOG"), true);
  EXPECT_EQ(activity.count("PC01") + errors.count("PC01"), 0u) << "a block both in a log and kept";
  EXPECT_EQ(activity["PC02"], kActivity);
  EXPECT_EQ(errors["PC02"], kErrors);
  EXPECT_EQ(activity.size(), room == Room::NewLogs ? 1u : 2u);
  EXPECT_EQ(KeptBlocks(server.kovra, "PC01").size(), 2u);
  EXPECT_EQ(Litter(server.kovra), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Servers, FullServerDiskTest,
                         ::testing::Combine(::testing::Values(Via::Local, Via::Sshfs),
                                            ::testing::Values(Room::InsideTheBlock, Room::None, Room::NewLogs)),
                         [](const auto& info) {
                           return Named(std::get<0>(info.param)) + "_" + Named(std::get<1>(info.param));
                         });

class FullAtStartTest : public ::testing::TestWithParam<std::tuple<Via, bool>> {};

// The agent's directory is full when the run starts: the temporary logs
// are made, but their first writes (station line and first events) fail.
// A scheduled command frees the space before the flush. The blocks come
// from what the run kept: they land whole, station line first; a block
// whose log cannot be written (AGENTERR.LOG read-only) is written whole
// into its temporary log, station line first.
TEST_P(FullAtStartTest, FailedFirstWritesOfTheTemporaryLogsLoseNothing) {
  const auto [via, errorLogReadOnly] = GetParam();
  LogServer server(via, std::size_t{48} << 20);
  if (!server.ok) GTEST_SKIP() << server.why;
  WriteConfiguration(server.box);
  server.box.WriteSchedule("C:\\SCHED.CNF", ScheduleHeader{},
                           {MakeDueEvent("Free the server", 1, "rm -f " + server.kovra + "/FILLER", 1)});
  if (errorLogReadOnly) {
    server.Write("AGENTERR.LOG", LogHeading(true));
    chmod((server.kovra + "/AGENTERR.LOG").c_str(), 0444);
  }
  std::string why;
  ASSERT_TRUE(FillUp(server.kovra, 0, why)) << why;

  RunOptions options = server.Options("PC01");
  options.drives.erase('C');  // the sandbox's own C:, which holds the schedule
  options.comspec = kShell;
  RunResult run = server.box.Run(options);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_FALSE(fs::exists(server.kovra + "/FILLER")) << "the command did not run";
  auto activity = LogBlocks(server.Read("AGENT.LOG"), false);
  EXPECT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity["PC01"], kActivity);
  if (!errorLogReadOnly) {
    auto errors = LogBlocks(server.Read("AGENTERR.LOG"), true);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors["PC01"], kErrors);
    EXPECT_EQ(TempLogNames(server.kovra), std::vector<std::string>{});
  } else {
    EXPECT_EQ(server.Read("AGENTERR.LOG"), LogHeading(true));
    std::map<std::string, TempBlock> kept = KeptBlocks(server.kovra, "PC01");
    EXPECT_EQ(kept.size(), 1u) << ::testing::PrintToString(TempLogNames(server.kovra));
    EXPECT_EQ(kept["errors"].events, kErrors);
    EXPECT_TRUE(Contains(run.output, "Cannot Append To AGENTERR.LOG!  Events Kept In ")) << run.output;
  }
  EXPECT_EQ(Litter(server.kovra), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Servers, FullAtStartTest,
                         ::testing::Combine(::testing::Values(Via::Local, Via::Sshfs), ::testing::Bool()),
                         [](const auto& info) {
                           return Named(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_ErrorLogReadOnly" : "_LogsWritable");
                         });

// The first logins on a fresh server directory over sshfs make the shared
// logs; the later ones append. Listed on the server afterwards, the
// directory holds the logs and nothing else of theirs: no temporary of the
// creation and no ".fuse_hidden" file (sshfs's name for a file removed
// while it still counts it open, which would be a second link of a log
// that grows with every append). The logs are made afresh a few times:
// sshfs hides a file only when the removal overtakes the close.
TEST(SharedLogsOverSshfs, FirstLoginsLeaveNothingBehind) {
  LogServer server(Via::Sshfs, 0);
  if (!server.ok) GTEST_SKIP() << server.why;
  WriteConfiguration(server.box);
  auto listing = [&] { return SettledListing(server.kovra); };
  std::vector<std::string> expected = listing();
  expected.push_back("AGENT.LOG");
  expected.push_back("AGENTERR.LOG");
  std::sort(expected.begin(), expected.end());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 0) {
      fs::remove(server.kovra + "/AGENT.LOG");
      fs::remove(server.kovra + "/AGENTERR.LOG");
    }
    RunResult run = server.Run("PC0" + std::to_string(round));
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(listing(), expected);
    auto activity = LogBlocks(server.Read("AGENT.LOG"), false);
    EXPECT_EQ(activity.size(), round % 2 == 0 ? 1u : 2u);
    for (const char* log : {"/AGENT.LOG", "/AGENTERR.LOG"}) {
      struct stat st {};
      ASSERT_EQ(stat((server.kovra + log).c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u) << log << " has a second name";
    }
  }
}

// The same in a tight loop, through the host layer in this process, where
// the close and the removal of the old way followed each other closely
// enough for sshfs to hide nearly every temporary: ten new logs made one
// after the other on the sshfs mount leave the ten logs and nothing else.
TEST(SharedLogsOverSshfs, NewLogsMadeInARowLeaveNothingBehind) {
  LogServer server(Via::Sshfs, 0);
  if (!server.ok) GTEST_SKIP() << server.why;
  HostSetDrive('Q', server.box.server);
  std::set<std::string> expected;
  for (const auto& entry : fs::directory_iterator(server.kovra)) expected.insert(entry.path().filename().string());
  for (int n = 0; n < 10; ++n) {
    std::string name = "L" + std::to_string(n) + ".LOG";
    EXPECT_EQ(HostAppendToFile("Q:\\KOVRA\\" + name, "block\r\n", "heading\r\n"), kDosOk) << name;
    expected.insert(name);
  }
  HostResetDrives();  // the listings of the mount closed, so that it can be unmounted
  std::vector<std::string> listed = SettledListing(server.kovra);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(server.Read("L7.LOG"), "heading\r\nblock\r\n");
}

// What happens in a directory, in order, as inotify tells it (on the
// server's own disk for sshfs: the server's operations).
struct DirectoryWatch {
  struct Change {
    std::uint32_t mask;
    std::string name;
  };
  int fd = -1;
  std::vector<Change> changes;

  explicit DirectoryWatch(const std::string& dir) {
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                          IN_MODIFY | IN_OPEN | IN_CLOSE) < 0) {
      close(fd);
      fd = -1;
    }
  }
  ~DirectoryWatch() {
    if (fd >= 0) close(fd);
  }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Takes what came since the last call (without waiting).
  void Take() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        changes.push_back({event->mask, event->len ? std::string(event->name) : std::string()});
        at += sizeof(inotify_event) + event->len;
      }
    }
  }
};

// Whether a started run's process has ended (a zombie or gone), without
// reaping it.
bool Ended(const StartedRun& run) {
  std::string stat = ReadHostFile("/proc/" + std::to_string(run.pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z';
}

bool TempLogName(const std::string& name) {
  std::size_t dot = name.find('.');
  return dot != std::string::npos && dot > 0 && name.substr(dot) == ".LOG" &&
         name.find_first_not_of("0123456789") == dot;
}

// "YYYY-MM-DD hh:mm:ss" of the local time offset seconds from now.
std::string LocalTimeFromNow(int offset) {
  std::time_t when = std::time(nullptr) + offset;
  std::tm tm {};
  localtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

class LockRaceTest : public ::testing::TestWithParam<Via> {};

// Directly, over sshfs and through kovra-faultfs with slow lock files:
// twelve workstations whose clocks are an hour ahead or an hour behind
// (libfaketime; the file times stay the host's) wait for AGENT.LCK, which
// the test took a moment before they started: none breaks it, however old
// its own clock makes it look. Once all of them wait, the test makes the
// lock ten minutes old by the server's clock (a holder that stopped): they
// race to break it, and the first takes it while the others may still be
// breaking. From inotify's account of the directory: every append to
// AGENT.LOG happened while a lock file was there, and no two under the
// same one; the logs hold every station's block once and whole, and
// nothing is left.
TEST_P(LockRaceTest, WorkstationsAnHourOffNeverBreakALiveLockAndBreakALeftOneOnce) {
  constexpr int kAgents = 12;
  // Through kovra-faultfs every step on a lock file's name takes 3 ms, as
  // on a distant server: the looks of the waiters fall between the steps of
  // a break, so that several of them race for the same stale lock.
  LogServer server(GetParam(), 0, {"--slow=*LCK*:3"});
  if (!server.ok) GTEST_SKIP() << server.why;
  WriteConfiguration(server.box);
  server.Write("AGENT.LOG", LogHeading(false));
  server.Write("AGENTERR.LOG", LogHeading(true));
  const std::string lock = server.kovra + "/AGENT.LCK";
  server.Write("AGENT.LCK", "");
  const ino_t held = [&] {
    struct stat st {};
    lstat(lock.c_str(), &st);
    return st.st_ino;
  }();
  DirectoryWatch watch(server.kovra);
  ASSERT_GE(watch.fd, 0) << "inotify: " << std::strerror(errno);

  std::vector<StartedRun> runs;
  for (int i = 0; i < kAgents; ++i) {
    RunOptions options = server.Options("WS" + std::to_string(100 + i));
    options.fakeTime = LocalTimeFromNow(i % 2 ? 3600 : -3600);
    options.timeoutSeconds = 60;
    runs.push_back(server.box.Start(options));
  }
  // Every agent waits once both its temporary logs have been opened twice
  // (created, then opened for the run) and closed again (the flush).
  auto waiting = [&] {
    std::map<std::string, std::pair<int, int>> temps;  // opens, still open
    for (const auto& change : watch.changes) {
      if (!TempLogName(change.name)) continue;
      if (change.mask & IN_OPEN) ++temps[change.name].first, ++temps[change.name].second;
      if (change.mask & IN_CLOSE) --temps[change.name].second;
    }
    int ready = 0;
    for (const auto& [name, counts] : temps) ready += counts.first >= 2 && counts.second == 0;
    return ready;
  };
  auto lockTouched = [&] {
    for (const auto& change : watch.changes)
      if (change.name == "AGENT.LCK" && (change.mask & (IN_DELETE | IN_MOVED_FROM))) return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting() < 2 * kAgents && !lockTouched() && std::chrono::steady_clock::now() < deadline) {
    watch.Take();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(lockTouched()) << "a workstation broke a lock taken a moment earlier";
  EXPECT_EQ(waiting(), 2 * kAgents) << "not every agent came to wait for the lock";
  struct stat st {};
  EXPECT_EQ(lstat(lock.c_str(), &st) == 0 ? st.st_ino : 0, held);
  EXPECT_EQ(server.Read("AGENT.LOG"), LogHeading(false)) << "appended under another's lock";

  const std::size_t before = watch.changes.size();
  timespec old[2] = {{std::time(nullptr) - 600, 0}, {std::time(nullptr) - 600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
  while (!std::all_of(runs.begin(), runs.end(), Ended) && std::chrono::steady_clock::now() < deadline) {
    watch.Take();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (StartedRun& run : runs) EXPECT_EQ(server.box.Finish(run).exitStatus, 0);
  watch.Take();

  // The lock periods: from a lock file's appearance to its removal.
  bool present = true;
  int appends = 0, periods = 0;
  for (std::size_t i = before; i < watch.changes.size(); ++i) {
    const auto& change = watch.changes[i];
    if (change.name == "AGENT.LCK") {
      if (change.mask & (IN_CREATE | IN_MOVED_TO)) {
        EXPECT_FALSE(present) << "a lock file made over a lock file";
        present = true;
        appends = 0;
        ++periods;
      }
      if (change.mask & (IN_DELETE | IN_MOVED_FROM)) present = false;
    }
    if (change.name == "AGENT.LOG" && (change.mask & IN_MODIFY)) {
      EXPECT_TRUE(present) << "an append to AGENT.LOG without a lock file (change " << i << ")";
      EXPECT_LE(++appends, 1) << "two appends under one lock (change " << i << ")";
    }
  }
  EXPECT_GE(periods, kAgents);
  int breakers = 0;
  for (std::size_t i = before; i < watch.changes.size(); ++i)
    breakers += watch.changes[i].name.rfind(".kvbrk-", 0) == 0 && (watch.changes[i].mask & (IN_CREATE | IN_MOVED_TO));
  // A break begun after another one had taken the lock meets the fresh
  // lock under the break name and leaves it.
  std::printf("[          ] %d breaks of the left lock begun\n", breakers);
  auto activity = LogBlocks(server.Read("AGENT.LOG"), false);
  auto errors = LogBlocks(server.Read("AGENTERR.LOG"), true);
  EXPECT_EQ(activity.size(), static_cast<std::size_t>(kAgents));
  EXPECT_EQ(errors.size(), static_cast<std::size_t>(kAgents));
  for (const auto& [station, lines] : activity) EXPECT_EQ(lines, kActivity) << station;
  for (const auto& [station, lines] : errors) EXPECT_EQ(lines, kErrors) << station;
  EXPECT_EQ(TempLogNames(server.kovra), std::vector<std::string>{});
  EXPECT_EQ(Litter(server.kovra), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Servers, LockRaceTest, ::testing::Values(Via::Local, Via::Sshfs, Via::FaultFs),
                         [](const auto& info) { return Named(info.param); });

// Clients that fail in ways real ones do, through the tests' own FUSE file
// system: one that refuses every write and every close of the temporary
// logs with EPERM (an rclone SMB mount without its cache), one whose
// renames and links to the shared logs' names fail with EIO (rclone fails a
// link so). The runs' blocks come from what they kept and land whole in the
// shared logs, station line first (the first login makes the logs, by the
// exclusive create with heading and block in one write where naming a
// temporary fails), and nothing is left: no temporary log, no temporary of
// the host layer.
TEST(SharedLogsOnAFailingClient, BlocksLandWholeAndNothingIsLeft) {
  struct Case {
    const char* what;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"temporary logs refuse writes and closes", {"--fail-writes=[0-9]*.LOG:EPERM", "--fail-close=[0-9]*.LOG:EPERM"}},
      {"naming a new log fails", {"--fail-rename=AGENT*.LOG:EIO"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    WriteConfiguration(box);
    FaultFs faults(box.server, box.root + "/f-faults", c.faults);
    if (!faults.ok) GTEST_SKIP() << faults.why;
    for (const char* station : {"PC01", "PC02"}) {
      RunOptions options;
      options.args = {"/Q", "/S=" + std::string(station)};
      options.drives['C'] = box.AddDrive(std::string("c-") + station);
      options.drives['F'] = faults.point;
      RunResult run = box.Run(options);
      EXPECT_EQ(run.exitStatus, 0) << run.output;
    }
    auto activity = LogBlocks(box.ReadFile("F:\\KOVRA\\AGENT.LOG"), false);
    auto errors = LogBlocks(box.ReadFile("F:\\KOVRA\\AGENTERR.LOG"), true);
    EXPECT_EQ(activity.size(), 2u);
    EXPECT_EQ(errors.size(), 2u);
    for (const char* station : {"PC01", "PC02"}) {
      EXPECT_EQ(activity[station], kActivity) << station;
      EXPECT_EQ(errors[station], kErrors) << station;
    }
    EXPECT_EQ(TempLogNames(box.agentDir), std::vector<std::string>{});
    EXPECT_EQ(Litter(box.agentDir), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kovra::e2e
