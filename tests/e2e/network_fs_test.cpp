// The server directory on real network file systems: sshfs (an sshd of the
// test's own) and GlusterFS (a volume of the test's own), each seen
// through several mounts that stand for several workstations. The agents
// run on every mount at once: the lock files, the appends, the exclusive
// creates and the listing cache meet the client caches of other mounts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/dates.h"
#include "core/text_helpers.h"
#include "e2e/harness.h"
#include "e2e/network_fs.h"
#include "e2e/storm.h"
#include "scheduling/schedule_file.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

enum class NetFs { Sshfs, Gluster };

std::string Named(NetFs kind) { return kind == NetFs::Sshfs ? "Sshfs" : "GlusterFS"; }
void PrintTo(NetFs kind, std::ostream* out) { *out << Named(kind); }

// One server directory on a network file system and `count` mounts of it
// (with the options the README gives). Mount 0 is the sandbox's F: (the
// tests lay the server directory out through it); the others are further
// workstations' views of the same directory.
struct NetworkServer {
  Sandbox box;  // first, so that it is removed after everything is unmounted
  std::unique_ptr<SshfsServer> sshfs;
  std::unique_ptr<GlusterVolume> gluster;
  std::vector<std::string> points;
  // The server directory as the server itself holds it, where the checks
  // read what the runs left. A mount's kernel keeps what it last learnt of
  // a name (its size, that it exists) for a second, and a run on another
  // mount may have changed it since: sshfs is read on the server's disk;
  // the GlusterFS mounts keep nothing (their timeouts are 0), so mount 0
  // serves.
  std::string serverDir;
  bool ok = false;
  std::string why;

  NetworkServer(NetFs kind, int count) {
    std::error_code ec;
    fs::remove_all(box.server, ec);
    for (int i = 0; i < count; ++i)
      points.push_back(i == 0 ? box.server : box.root + "/mount" + std::to_string(i));
    if (kind == NetFs::Sshfs) {
      sshfs = std::make_unique<SshfsServer>(box.root + "/ssh", box.root + "/export");
      why = sshfs->why;
      if (!sshfs->ok) return;
      serverDir = sshfs->exported;
      for (const std::string& point : points)
        if (!sshfs->Mount(point, kSshfsOptions)) {
          why = sshfs->why;
          return;
        }
    } else {
      gluster = std::make_unique<GlusterVolume>(box.root + "/gluster", 2, kGlusterVolumeSettings);
      why = gluster->why;
      if (!gluster->ok) return;
      serverDir = box.server;
      for (const std::string& point : points)
        if (!gluster->Mount(point, kGlusterOptions)) {
          why = gluster->why;
          return;
        }
    }
    box.LinkAgent();
    std::string program = box.agentDir + "/WSTENDER.EXE";
    struct stat st {};
    if (stat(program.c_str(), &st) != 0) {
      // A FUSE client that cannot read links back (sshfs under some
      // kernels): the agent is put there as a file, on the server's own
      // disk where that is at hand.
      fs::remove(program, ec);
      if (sshfs) fs::create_hard_link(KOVRA_WSTENDER_BIN, sshfs->exported + "/KOVRA/WSTENDER.EXE", ec);
      if (!sshfs || ec) fs::copy_file(KOVRA_WSTENDER_BIN, program, ec);
      if (stat(program.c_str(), &st) != 0) {
        why = "cannot put the agent into the server directory: " + ec.message();
        return;
      }
    }
    box.WriteAgentPrograms();
    ok = true;
  }

  // The host path of a file of the server directory ('/'-separated) as the
  // server holds it.
  std::string OnServer(const std::string& path) const { return serverDir + "/" + path; }
  bool ServerHas(const std::string& path) const {
    struct stat st {};
    return lstat(OnServer(path).c_str(), &st) == 0;
  }

  // Run options for a workstation of its own (drive C: root/ws<n>) that
  // sees the server directory through mount n % count.
  RunOptions Workstation(int n, const std::string& station) {
    RunOptions options;
    options.args = {"/Q", "/S=" + station};
    options.drives['C'] = box.AddDrive("ws" + std::to_string(n));
    options.drives['F'] = points[static_cast<std::size_t>(n) % points.size()];
    options.timeoutSeconds = 120;
    return options;
  }
};

class NetworkFsTest : public ::testing::TestWithParam<NetFs> {};

#define START_OR_SKIP(server)                                                         \
  if (!(server).ok)                                                                   \
  GTEST_SKIP() << Named(GetParam()) << " server directory not available: " << (server).why

TEST_P(NetworkFsTest, StormOfAgentsOnFourMountsLandsEveryBlockOnce) {
  constexpr int kAgents = 40;
  NetworkServer server(GetParam(), 4);
  START_OR_SKIP(server);
  Sandbox& box = server.box;
  WriteStormConfiguration(box);

  std::vector<StartedRun> runs;
  for (int i = 0; i < kAgents; ++i)
    runs.push_back(box.Start(server.Workstation(i, "WS" + std::to_string(100 + i))));
  for (StartedRun& run : runs) {
    RunResult result = box.Finish(run);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
  }

  ExpectStormLanded(server.OnServer("KOVRA"), kAgents);
  ExpectStormInstalled(box.root, kAgents);
}

// Workstations on different mounts meet the same corrupted group file: the
// exclusive create of NETGROUP.BAD reaches the server, so exactly one of
// them keeps the administrator's copy and none replaces it.
TEST_P(NetworkFsTest, CorruptedGroupFileMetOnSeveralMountsIsKeptOnce) {
  constexpr int kAgents = 8;
  NetworkServer server(GetParam(), 4);
  START_OR_SKIP(server);
  Sandbox& box = server.box;
  box.WriteProgramTitles({});
  const std::string bad(251, 'x');
  box.WriteFile("F:\\KOVRA\\NETGROUP.CNF", bad);

  std::vector<StartedRun> runs;
  for (int i = 0; i < kAgents; ++i)
    runs.push_back(box.Start(server.Workstation(i, "WS" + std::to_string(i))));
  int reported = 0;
  for (StartedRun& run : runs) {
    RunResult result = box.Finish(run);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    if (result.output.find("Corrupted Network Group File!  Recreating File.") != std::string::npos)
      ++reported;
  }
  EXPECT_GE(reported, 1);
  EXPECT_TRUE(ReadHostFile(server.OnServer("KOVRA/NETGROUP.BAD")) == bad);
  EXPECT_TRUE(server.ServerHas("KOVRA/NETGROUP.CNF"));
  EXPECT_EQ(ReadHostFile(server.OnServer("KOVRA/NETGROUP.CNF")), "");
  EXPECT_EQ(TempLogNames(server.OnServer("KOVRA")), std::vector<std::string>{});
}

// The agent's listing cache of the server directory must not answer what
// another workstation may change during the run. Between the agent's steps
// (a scheduled command, run while the agent is swapped out) another mount
// creates AGENT.LOG with its heading and a block of its own, and holds
// AGENT.LCK for a moment. The agent's clock runs years ahead of the file
// times, so that no change counts as recent and only the cache rule for
// the shared names can make the agent see them.
TEST_P(NetworkFsTest, ChangesThroughAnotherMountBetweenTheAgentsStepsAreSeen) {
  NetworkServer server(GetParam(), 2);
  START_OR_SKIP(server);
  Sandbox& box = server.box;
  box.WriteFileList(4, "Word", {MakeListEntry("A.TXT", UpdateByDate, 0x20)});
  box.WriteFile("F:\\MASTER\\WORD\\A.TXT", "master\r\n");
  box.WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD")});
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {4})});

  const std::string other = server.points[1] + "/KOVRA";
  const std::string otherBlock = "Station: OTHER  05-01-2030 08:59:00\r\n" + EventCrLf("Excel", "Installing");
  WriteHostFile(box.root + "/other-log", LogHeading(false) + otherBlock);
  box.WriteFile("C:\\CHANGE.SH",
                "#!/bin/sh\n"
                "cat '" + box.root + "/other-log' > '" + other + "/AGENT.LOG'\n"
                ": > '" + other + "/AGENT.LCK'\n"
                "( sleep 1.5; rm -f '" + other + "/AGENT.LCK' ) >/dev/null 2>&1 &\n");
  fs::permissions(box.HostPath("C:\\CHANGE.SH"), fs::perms::owner_all);
  ScheduleRecord change;
  change.title = PadField("Change", 30);
  change.eventKind = 1;
  change.timeMode = 1;
  change.recurrence = 4;
  change.eventText = PadField("C:\\CHANGE.SH", 128);
  change.nextRun = SerialFromLocal({2030, 5, 1, 9, 0, 0});
  change.eventFlags = 4;
  for (ErrorLevelEntry& entry : change.errorLevels) entry.command = std::string(128, ' ');
  box.WriteSchedule("C:\\SCHED.CNF", ScheduleHeader{}, {change});

  RunOptions options;
  options.args = {"/Q", "/S=PC01"};
  options.comspec = kShell;
  options.fakeTime = "2030-05-01 09:00:20";
  options.timeoutSeconds = 60;
  auto start = std::chrono::steady_clock::now();
  RunResult run = box.Run(options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.exitStatus, 0) << run.output;

  ASSERT_TRUE(box.Exists("C:\\WORD\\A.TXT")) << run.output;
  std::string log = ReadHostFile(server.OnServer("KOVRA/AGENT.LOG"));
  auto blocks = LogBlocks(log, false);
  EXPECT_EQ(blocks["OTHER"], std::vector<std::string>{Event("Excel", "Installing")}) << log;
  EXPECT_EQ(blocks["PC01"], (std::vector<std::string>{Event("Word", "Installing"),
                                                       Event("C:\\WORD\\A.TXT", "Adding File")}))
      << log;
  EXPECT_EQ(log.rfind(otherBlock, LogHeading(false).size()), LogHeading(false).size()) << log;
  EXPECT_GE(seconds, 1.0) << "the lock held through the other mount was waited for";
  EXPECT_FALSE(server.ServerHas("KOVRA/AGENT.LCK"));
  EXPECT_EQ(TempLogNames(server.OnServer("KOVRA")), std::vector<std::string>{});
}

// kovra-config check names the network file system under the server
// directory and the options the agent needs from it, and warns that it
// cannot see them in the mount table, the warning counted in its last line;
// --try finds that the operations the agent needs work there.
TEST_P(NetworkFsTest, ConfigCheckNamesTheMountAndTheOptionsItNeeds) {
  NetworkServer server(GetParam(), 1);
  START_OR_SKIP(server);
  std::string command = "env -u KOVRA_DRIVE_F '" + std::string(KOVRA_CONFIG_BIN) + "' check --try '" +
                        server.box.agentDir + "' 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
  }
  const bool sshfs = GetParam() == NetFs::Sshfs;
  EXPECT_NE(output.find(std::string("  File system: ") + (sshfs ? "sshfs (" : "GlusterFS (")), std::string::npos)
      << output;
  EXPECT_NE(output.find(" mounted at " + server.box.server + ")"), std::string::npos) << output;
  EXPECT_NE(output.find(sshfs ? "WARNING: an sshfs mount needs -o dir_cache=no"
                              : "WARNING: a GlusterFS mount needs -o entry-timeout=0,attribute-timeout=0,"
                                "negative-timeout=0"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("so this check cannot see whether"), std::string::npos) << output;
  EXPECT_NE(output.find(" found, 1 warning.\n"), std::string::npos) << output;
  const std::size_t tried = output.find("  Tried in the directory (.kovra-check-");
  ASSERT_NE(tried, std::string::npos) << output;
  std::string lines;  // the indented lines under it
  for (std::size_t at = output.find('\n', tried) + 1; output.compare(at, 4, "    ") == 0;) {
    const std::size_t end = output.find('\n', at) + 1;
    lines += output.substr(at, end - at);
    at = end;
  }
  EXPECT_EQ(lines.find("PROBLEM"), std::string::npos) << lines;
  std::size_t works = 0;
  for (std::size_t at = 0; (at = lines.find(": works\n", at)) != std::string::npos; ++at) ++works;
  EXPECT_EQ(works, 5u) << lines;
}

// WSTENDER.EXE is a copy on the share itself (the layout of a DOS
// network), and the server dies while the agent copies a large file from
// it. The agent must not need a page of its program from the share after
// that: the run ends, exit 0, and the copy reports a device error (the
// server gone), not a source that ended early.
TEST(SshfsServerTest, ServerKilledMidCopyOfTheProgramsOwnShare) {
  NetworkServer server(NetFs::Sshfs, 1);
  if (!server.ok) GTEST_SKIP() << "sshfs server directory not available: " << server.why;
  Sandbox& box = server.box;
  std::error_code ec;
  fs::remove(server.OnServer("KOVRA/WSTENDER.EXE"), ec);
  ASSERT_TRUE(fs::copy_file(KOVRA_WSTENDER_BIN, server.OnServer("KOVRA/WSTENDER.EXE"), ec)) << ec.message();
  fs::permissions(server.OnServer("KOVRA/WSTENDER.EXE"), fs::perms(0755), ec);
  const std::string master = server.OnServer("MASTER/BIG/BIG.DAT");
  WriteBigCopyConfiguration(box, master);
  if (HasFatalFailure()) return;

  RunOptions options;
  options.args = {"/S=PC01"};
  options.terminal = true;  // the error shows, and is blanked after its pause
  options.timeoutSeconds = 120;
  StartedRun run = box.Start(options);
  const std::string source = box.server + "/MASTER/BIG/BIG.DAT";
  bool copying = false;
  for (int i = 0; i < 60000 && !copying; ++i) {
    copying = OpenFilePosition(run.pid, source) > (1 << 20);
    if (!copying) usleep(1000);
  }
  // The pages of the program that the kernel holds but the agent has not
  // mapped are dropped with the server: a page the agent needs later has
  // to come from the share.
  int program = open((box.agentDir + "/WSTENDER.EXE").c_str(), O_RDONLY | O_CLOEXEC);
  server.sshfs->Kill();
  if (program >= 0) {
    posix_fadvise(program, 0, 0, POSIX_FADV_DONTNEED);
    close(program);
  }
  RunResult result = box.Finish(run);
  ASSERT_TRUE(copying) << "the copy was not seen under way\n" << result.output;
  ExpectCopyEndedByTheLostServer(result);
  EXPECT_FALSE(HostExists(box.driveC + "/BIG/BIG.DAT"));
}

INSTANTIATE_TEST_SUITE_P(Servers, NetworkFsTest, ::testing::Values(NetFs::Sshfs, NetFs::Gluster),
                         [](const ::testing::TestParamInfo<NetFs>& info) { return Named(info.param); });

}  // namespace
}  // namespace kovra::e2e
