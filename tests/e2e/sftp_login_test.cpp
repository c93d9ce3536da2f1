// End to end: the real agent with its server drive F: on an SFTP server
// (an sshd of the test's own exporting the sandbox's server folder), the
// program started from a copy outside every drive with KOVRA_AGENT_DIR,
// and C: a host directory: a distribution login leaves the same files and
// the same logs, byte for byte, as with F: a host directory of the same
// content.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/network_fs.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

constexpr const char* kWhen = "1995-03-14 08:02:51";

// The item "Word" (F:\MASTER\WORD to C:\WORD) in group SALES, with files to
// add, renew, leave, a missing source and a file to remove, a stale copy of
// a stopped run, and a group file of a wrong length to recreate.
void LayLogin(Sandbox& box) {
  box.WriteAgentPrograms();
  std::vector<FileListEntry> list = {MakeListEntry("NEW.TXT", 1, 0x21), MakeListEntry("BIG.DAT", 1, 0x20),
                                     MakeListEntry("SAME.TXT", 1, 0x20), MakeListEntry("GONE.TXT", 1, 0x20),
                                     MakeListEntry("OLD.TXT", 3, 0x20)};
  for (int i = 0; i < 40; ++i) list.push_back(MakeListEntry("F" + std::to_string(i) + ".TXT", 1, 0x20));
  box.WriteFileList(4, "Word", list);
  box.WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD", -1, 1)});
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, {4})});
  box.WriteFile("F:\\MASTER\\WORD\\NEW.TXT", "new file\r\n");
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  box.WriteFile("F:\\MASTER\\WORD\\BIG.DAT", big);
  box.WriteFile("F:\\MASTER\\WORD\\SAME.TXT", "same");
  box.WriteFile("C:\\WORD\\SAME.TXT", "same");
  box.WriteFile("C:\\WORD\\OLD.TXT", "old");
  for (int i = 0; i < 40; ++i) box.WriteFile("F:\\MASTER\\WORD\\F" + std::to_string(i) + ".TXT", std::string(100 + i, 'a' + i % 26));
  // One time for every file laid out, as an administrator's copy leaves
  // them: the two sandboxes are laid out seconds apart.
  const auto laid = fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1700000000));
  for (const std::string& top : {box.server, box.driveC}) {
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (!e.is_symlink()) fs::last_write_time(e.path(), laid);
    }
  }
}

// A run with F: straight on the server, the program started from a local
// copy outside every drive.
void OverSftp(RunOptions& options, const Sandbox& box, const SshfsServer& server,
              const std::string& knownHosts = "") {
  options.drives['F'] = server.SftpUrl();
  options.program = LocalProgram(box.root + "/local");
  options.env["KOVRA_AGENT_DIR"] = "F:\\KOVRA";
  options.env["KOVRA_SSH_OPTIONS"] = server.SshOptionsSetting(knownHosts);
}

// What a run leaves: every file under C:\ and F:\ with its content, by
// path, and the logs.
std::string Left(const Sandbox& box) {
  std::string out;
  for (const std::string& top : {box.driveC, box.server}) {
    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (e.is_symlink()) continue;
      paths.push_back(e.path().string());
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
      const std::string rest = path.substr(box.root.size());
      if (fs::is_directory(path)) {
        out += rest + "/\n";
        continue;
      }
      const std::string bytes = ReadHostFile(path);
      out += rest + " " + std::to_string(bytes.size()) + (bytes.size() < 400 ? " [" + bytes + "]" : "") + "\n";
    }
  }
  return out;
}

// The preview of the same login over SFTP records what it records over a
// host directory, and changes nothing on either drive.
TEST(SftpServerDrive, PreviewOfALoginRecordsWhatAHostDirectoryRecords) {
  std::string records[2], left[2], before[2];
  for (int way = 0; way < 2; ++way) {
    Sandbox box;
    SshfsServer server(box.root + "/ssh", box.server);
    if (!server.ok) GTEST_SKIP() << server.why;
    LayLogin(box);
    RunOptions options;
    options.args = {"/G=SALES"};
    options.fakeTime = kWhen;
    options.freezeClock = true;
    options.env["KOVRA_PREVIEW"] = box.root + "/preview.json";
    if (way == 1) {
      OverSftp(options, box, server);
    }
    box.MakeDir("C:\\WORK");
    before[way] = Left(box);
    RunResult run = box.Run(options);
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    // The record names each file's host path too: the URL's for F: over
    // SFTP, which names the same folder.
    records[way] = ReadHostFile(box.root + "/preview.json");
    const std::string url = server.SftpUrl().substr(0, server.SftpUrl().size() - box.server.size());
    for (const std::string& prefix : {url + box.root, box.root}) {
      for (std::size_t at; (at = records[way].find(prefix)) != std::string::npos;) {
        records[way].replace(at, prefix.size(), "ROOT");
      }
    }
    left[way] = Left(box);
  }
  EXPECT_NE(records[0].find("C:\\\\WORD\\\\BIG.DAT"), std::string::npos) << records[0];
  EXPECT_EQ(records[1], records[0]);
  EXPECT_EQ(left[0], before[0]);
  EXPECT_EQ(left[1], before[1]);
}

TEST(SftpServerDrive, DistributionLoginLeavesWhatAHostDirectoryLeaves) {
  Sandbox onHost;
  LayLogin(onHost);
  RunOptions options;
  options.args = {"/G=SALES"};
  options.fakeTime = kWhen;
  options.freezeClock = true;
  RunResult hostRun = onHost.Run(options);
  ASSERT_EQ(hostRun.exitStatus, 0) << hostRun.output;

  Sandbox onServer;
  SshfsServer server(onServer.root + "/ssh", onServer.server);
  if (!server.ok) GTEST_SKIP() << server.why;
  LayLogin(onServer);
  OverSftp(options, onServer, server);
  RunResult sftpRun = onServer.Run(options);
  ASSERT_EQ(sftpRun.exitStatus, 0) << sftpRun.output;

  EXPECT_EQ(sftpRun.screenLines, hostRun.screenLines) << sftpRun.screen;
  EXPECT_EQ(onServer.ReadFile("F:\\KOVRA\\AGENT.LOG"), onHost.ReadFile("F:\\KOVRA\\AGENT.LOG"));
  EXPECT_EQ(onServer.ReadFile("F:\\KOVRA\\AGENTERR.LOG"), onHost.ReadFile("F:\\KOVRA\\AGENTERR.LOG"));
  EXPECT_FALSE(onHost.ReadFile("F:\\KOVRA\\AGENT.LOG").empty());
  EXPECT_EQ(Left(onServer), Left(onHost));
  EXPECT_EQ(onServer.ReadFile("C:\\WORD\\BIG.DAT"), onHost.ReadFile("F:\\MASTER\\WORD\\BIG.DAT"));
}

// A server drive that cannot be reached is named on the screen with ssh's
// reason, once, and the run still ends as every run does.
TEST(SftpServerDrive, UnreachableServerIsNamedOnTheScreenWithSshsReason) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.server);
  if (!server.ok) GTEST_SKIP() << server.why;
  LayLogin(box);
  const std::string otherKey = box.root + "/other_key";
  ASSERT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -f " + otherKey + " >/dev/null").c_str()), 0);
  const std::string wrongHosts = box.root + "/wrong_known_hosts";
  WriteHostFile(wrongHosts, "[127.0.0.1]:" + std::to_string(server.port) + " " + ReadHostFile(otherKey + ".pub"));
  RunOptions options;
  options.args = {"/G=SALES"};
  OverSftp(options, box, server, wrongHosts);
  RunResult run = box.Run(options);
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(run.Row(1), "Kovra Agent v1.0");
  EXPECT_EQ(run.Row(2), "Cannot Reach Drive F:!  Host key verification failed.") << run.screen;
  std::size_t count = 0;
  for (const std::string& line : run.screenLines) count += line.starts_with("Cannot Reach Drive") ? 1 : 0;
  EXPECT_EQ(count, 1u) << run.screen;
  EXPECT_FALSE(box.Exists("C:\\WORD\\NEW.TXT"));
}

}  // namespace
}  // namespace kovra::e2e
