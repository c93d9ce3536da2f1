// The real agent with its server drive F: straight on an SFTP server (an
// sshd of the test's own exporting the sandbox's server folder, each agent
// its own ssh session), started from a copy outside every drive with
// KOVRA_AGENT_DIR: a storm of workstations appending to the shared logs
// under their lock files, and the server killed in the middle of a copy
// from it and in the middle of the shared logs' append.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/network_fs.h"
#include "e2e/storm.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

// A sandbox whose server folder an sshd of its own exports (through a
// kovra-faultfs mount with the faults given, if any), and the run options
// of workstations that reach it as F: over SFTP.
struct SftpServer {
  Sandbox box;  // first, so that it is removed after the server stops
  std::unique_ptr<FaultFs> faults;
  std::unique_ptr<SshfsServer> sshd;
  std::string local;  // the agent's local copy (a link to the built agent)
  std::string sshOptions;
  bool ok = false;
  std::string why;

  explicit SftpServer(const std::vector<std::string>& faultSwitches = {}) {
    std::string exported = box.server;
    if (!faultSwitches.empty()) {
      faults = std::make_unique<FaultFs>(box.server, box.root + "/server-faults", faultSwitches);
      why = faults->why;
      if (!faults->ok) return;
      exported = faults->point;
    }
    sshd = std::make_unique<SshfsServer>(box.root + "/ssh", exported);
    why = sshd->why;
    if (!sshd->ok) return;
    local = box.root + "/local";
    fs::create_directories(local);
    if (symlink(KOVRA_WSTENDER_BIN, (local + "/WSTENDER.EXE").c_str()) != 0) {
      why = "cannot link the agent's local copy";
      return;
    }
    for (const std::string& o : sshd->SshOptions()) sshOptions += (sshOptions.empty() ? "" : " ") + o;
    box.WriteAgentPrograms();
    ok = true;
  }

  // Run options of workstation n (its C: root/ws<n>, created).
  RunOptions Workstation(int n, const std::string& station) {
    RunOptions options;
    options.args = {"/Q", "/S=" + station};
    options.drives['C'] = box.AddDrive("ws" + std::to_string(n));
    options.drives['F'] = sshd->SftpUrl();
    options.program = local + "/WSTENDER.EXE";
    options.env["KOVRA_AGENT_DIR"] = "F:\\KOVRA";
    options.env["KOVRA_SSH_OPTIONS"] = sshOptions;
    options.timeoutSeconds = 120;
    return options;
  }

  std::string Kovra() const { return box.server + "/KOVRA"; }
};

#define START_OR_SKIP(server) \
  if (!(server).ok) GTEST_SKIP() << "SFTP server not available: " << (server).why

// The makings (C) and removals (D) of the lock files in a directory as the
// server's disk saw them, one text per lock file, from an inotify watch.
struct LockHistory {
  int watch = -1;
  std::map<std::string, std::string> seen;

  explicit LockHistory(const std::string& dir) {
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0 && inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
      close(watch);
      watch = -1;
    }
  }
  ~LockHistory() {
    if (watch >= 0) close(watch);
  }
  LockHistory(const LockHistory&) = delete;
  LockHistory& operator=(const LockHistory&) = delete;

  // Reads what came since; false when the kernel's queue overflowed.
  bool Read() {
    alignas(inotify_event) char events[8192];
    bool whole = true;
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) whole = false;
        if (event->len == 0) continue;
        const std::string name = event->name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".LCK") != 0) continue;
        seen[name] += (event->mask & (IN_CREATE | IN_MOVED_TO)) ? "C" : "D";
      }
    }
    return whole;
  }
};

// Forty workstations at once, each with its own ssh session to the same
// sshd: every block lands once and whole in each shared log, and no lock
// file and no temporary log is left. On the server's disk each lock file
// was made once per workstation, and removed before it was made again:
// one holder at a time (the blocks alone cannot show it: each is one
// write with the append flag, and lands whole even without the lock).
TEST(SftpServerStorm, FortyAgentsLandEveryBlockOnce) {
  constexpr int kAgents = 40;
  SftpServer server;
  START_OR_SKIP(server);
  WriteStormConfiguration(server.box);
  LockHistory locks(server.Kovra());
  ASSERT_GE(locks.watch, 0);

  std::vector<StartedRun> runs;
  for (int i = 0; i < kAgents; ++i)
    runs.push_back(server.box.Start(server.Workstation(i, "WS" + std::to_string(100 + i))));
  for (StartedRun& run : runs) {
    RunResult result = server.box.Finish(run);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
  }
  ExpectStormLanded(server.Kovra(), kAgents);
  ExpectStormInstalled(server.box.root, kAgents);
  ASSERT_TRUE(locks.Read()) << "the watch lost events";
  std::string onePerAgent;
  for (int i = 0; i < kAgents; ++i) onePerAgent += "CD";
  EXPECT_EQ(locks.seen["AGENT.LCK"], onePerAgent);
  EXPECT_EQ(locks.seen["AGENTERR.LCK"], onePerAgent);
}

// The files of a host directory, by name.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The blocks of the temporary logs left in a host directory, by station,
// each parsed as a shared log of the kind would be (whole lines, station
// line first); activity and error logs told apart by their events' "!".
void KeptBlocks(const std::string& dir, std::map<std::string, std::vector<std::string>>& activity,
                std::map<std::string, std::vector<std::string>>& errors) {
  for (const std::string& name : TempLogNames(dir)) {
    const std::string content = ReadHostFile(dir + "/" + name);
    if (content.empty()) continue;
    const bool error = content.find("!\r\n") != std::string::npos;
    for (auto& [station, lines] : LogBlocks(LogHeading(error) + content, error))
      (error ? errors : activity)[station] = lines;
  }
}

// The server dies while the agent copies a large master over SFTP onto
// C:. The copy reports a device error, the run ends with exit 0, no part
// of the master stands on C: under its name or as a temporary, the
// temporary logs on the server hold whole lines only, and the events the
// run could not deliver are shown as such.
TEST(SftpServerKilled, MidCopyOfALargeSource) {
  SftpServer server;
  START_OR_SKIP(server);
  Sandbox& box = server.box;
  const std::string master = box.server + "/MASTER/BIG/BIG.DAT";
  WriteBigCopyConfiguration(box, master);
  if (HasFatalFailure()) return;
  WriteHostFile(server.Kovra() + "/AGENT.LOG", LogHeading(false));

  RunOptions options = server.Workstation(0, "PC01");
  options.args = {"/S=PC01"};
  options.terminal = true;  // the error shows, and is blanked after its pause
  StartedRun run = box.Start(options);
  const std::string destination = box.root + "/ws0/BIG";
  // The copy is under way once the server has read a few MiB of the
  // master (the agent sets the copy's length on C: before its data).
  bool copying = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!copying && std::chrono::steady_clock::now() < deadline) {
    copying = OpenFilePosition(0, master) > (4 << 20);
    if (!copying) usleep(1000);
  }
  server.sshd->Kill();
  RunResult result = box.Finish(run);
  ASSERT_TRUE(copying) << "the copy was not seen under way\n" << result.output;
  ExpectCopyEndedByTheLostServer(result);
  EXPECT_EQ(Names(destination), std::vector<std::string>{}) << "nothing of the copy stays on C:";
  // The shared log is as it was; the run's events could not reach the
  // server, and the run says so.
  EXPECT_EQ(ReadHostFile(server.Kovra() + "/AGENT.LOG"), LogHeading(false));
  std::map<std::string, std::vector<std::string>> keptActivity, keptErrors;
  KeptBlocks(server.Kovra(), keptActivity, keptErrors);
  EXPECT_NE(result.output.find("Cannot Append To AGENT.LOG!  Events Lost."), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Cannot Append To AGENTERR.LOG!  Events Lost."), std::string::npos)
      << result.output;
  // The lost server is named once, with the reason the connection went.
  const std::size_t named = result.output.find("Cannot Reach Drive F:!  ");
  EXPECT_NE(named, std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Cannot Reach Drive F:!  ", named + 1), std::string::npos) << result.output;
}

// Where the server dies in the agent's append to AGENT.LOG. The server's
// disk is slowed on one name (kovra-faultfs --slow: every look at it takes
// a while) and the server is killed as soon as a step before it shows on
// the server's disk (inotify), so that the kill falls inside that wait:
//   BeforeTheWrite  the lock taken (AGENT.LCK made), the agent waiting for
//                   the server to open AGENT.LOG;
//   AfterTheWrite   the block written and the log closed (AGENT.LOG
//                   closed after writing), the agent waiting for the
//                   server to remove AGENT.LCK.
struct KillPoint {
  const char* name;
  const char* slow;
  std::uint32_t seen;   // the inotify event on the agent's directory
  const char* seenOn;   // and its name
  bool written;         // whether the block reached AGENT.LOG
};
void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

const KillPoint kKillPoints[] = {
    {"BeforeTheWrite", "--slow=AGENT.LOG:200", IN_CREATE, "AGENT.LCK", false},
    {"AfterTheWrite", "--slow=AGENT.LCK:300", IN_CLOSE_WRITE, "AGENT.LOG", true},
};

class SftpServerKilledMidAppend : public ::testing::TestWithParam<KillPoint> {};

// Each shared log stays whole: as it was, or with the run's block whole
// after the earlier one. A block not in its log is whole in a temporary log
// left on the server, and the run says where it is kept; the lock left
// behind is shown. Once the administrator has removed the lock, kovra-config
// flush on the server's directory delivers what was kept: every block then
// stands exactly once in its log (one that landed and was also kept is
// not appended again) and no temporary log is left.
TEST_P(SftpServerKilledMidAppend, LeavesEveryBlockWholeAndKept) {
  const KillPoint point = GetParam();
  SftpServer server({point.slow});
  START_OR_SKIP(server);
  WriteStormConfiguration(server.box);
  const std::string kovra = server.Kovra();
  const std::string before = LogHeading(false) + "Station: OLDPC  01-02-2024 08:00:00\r\n" +
                             EventCrLf("C:\\OLD\\A.TXT", "Adding File");
  WriteHostFile(kovra + "/AGENT.LOG", before);
  WriteHostFile(kovra + "/AGENTERR.LOG", LogHeading(true));
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, kovra.c_str(), point.seen), 0);

  StartedRun run = server.box.Start(server.Workstation(0, "PC01"));
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  alignas(inotify_event) char events[4096];
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    pollfd wanted{watch, POLLIN, 0};
    if (poll(&wanted, 1, 1000) != 1) continue;
    const ssize_t n = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      seen = seen || (event->len > 0 && std::string(event->name) == point.seenOn);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  server.sshd->Kill();
  close(watch);
  RunResult result = server.box.Finish(run);
  ASSERT_TRUE(seen) << "the append was not seen under way\n" << result.output;
  EXPECT_EQ(result.exitStatus, 0) << result.output;

  std::vector<std::string> activityBlock = {Event("Word", "Installing")};
  for (const std::string& f : kStormFiles) activityBlock.push_back(Event("C:\\WORD\\" + f, "Adding File"));
  const std::vector<std::string> errorBlock = {Event("F:\\GONE\\", "Source Directory Not Found!")};
  const std::string log = ReadHostFile(kovra + "/AGENT.LOG");
  EXPECT_EQ(log.rfind(before, 0), 0u) << log;
  auto activity = LogBlocks(log, false);
  EXPECT_EQ(activity.count("PC01"), point.written ? 1u : 0u) << log;
  if (point.written) {
    EXPECT_EQ(activity["PC01"], activityBlock);
  }
  EXPECT_EQ(ReadHostFile(kovra + "/AGENTERR.LOG"), LogHeading(true));
  std::map<std::string, std::vector<std::string>> keptActivity, keptErrors;
  KeptBlocks(kovra, keptActivity, keptErrors);
  if (!point.written || keptActivity.count("PC01")) {
    EXPECT_EQ(keptActivity["PC01"], activityBlock);
  }
  EXPECT_EQ(keptErrors["PC01"], errorBlock);
  EXPECT_TRUE(HostExists(kovra + "/AGENT.LCK")) << "the lock cannot go with the server";
  EXPECT_NE(result.output.find("Cannot Remove Lock File AGENT.LCK!"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Cannot Append To AGENT.LOG!  Events Kept In ") != std::string::npos,
            !point.written)
      << result.output;
  EXPECT_NE(result.output.find("Cannot Append To AGENTERR.LOG!  Events Kept In "), std::string::npos)
      << result.output;

  ASSERT_EQ(unlink((kovra + "/AGENT.LCK").c_str()), 0);
  ToolResult flush = RunKovraConfig(server.box.root, {"flush", "--age", "0", kovra});
  EXPECT_EQ(flush.status, 0) << flush.out << flush.err;
  activity = LogBlocks(ReadHostFile(kovra + "/AGENT.LOG"), false);
  auto errors = LogBlocks(ReadHostFile(kovra + "/AGENTERR.LOG"), true);
  EXPECT_EQ(activity["PC01"], activityBlock) << flush.out;
  EXPECT_EQ(errors["PC01"], errorBlock) << flush.out;
  EXPECT_EQ(activity.size() + errors.size(), 3u) << flush.out;
  EXPECT_EQ(TempLogNames(kovra), std::vector<std::string>{}) << flush.out;
}

INSTANTIATE_TEST_SUITE_P(KillPoints, SftpServerKilledMidAppend, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovra::e2e
