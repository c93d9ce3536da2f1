// The agent on real file systems that fail: a workstation drive that fills
// up (a small tmpfs), one that is write-protected (a read-only bind mount),
// read-only files on the server and the workstation, and directories the
// agent may not enter (run as an unprivileged user). Mounting needs root
// with CAP_SYS_ADMIN; without it these tests are skipped with a message.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_helpers.h"
#include "e2e/harness.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kGroupNumber = 7;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

#define SKIP_UNLESS(ok, why) \
  if (!(ok)) GTEST_SKIP() << "needs root with mount rights (CAP_SYS_ADMIN): " << (why)

// Every file and directory below a host directory: relative path -> mode,
// size, modification time and content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> shot;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    std::string path = it->path().string();
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) state += " " + ReadHostFile(path);
    shot[path.substr(root.size())] = state;
  }
  return shot;
}

// Names in the agent's directory that a finished run must not leave: the
// temporary logs (digits.LOG) and the lock files.
std::vector<std::string> Leftovers(const Sandbox& box) {
  std::vector<std::string> found;
  for (const std::string& name : box.List("F:\\KOVRA")) {
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    bool digits = upper.size() > 4 && upper.compare(upper.size() - 4, 4, ".LOG") == 0 &&
                  upper.find_first_not_of("0123456789") == upper.size() - 4;
    if (digits || upper == "AGENT.LCK" || upper == "AGENTERR.LCK") found.push_back(name);
  }
  return found;
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.WriteAgentPrograms();
    box.WriteGroupFile({MakeGroup("Sales", "SALES", kGroupNumber, {1, 2})});
    box.WriteProgramTitles({MakeProgram(1, "Big", "F:\\SRC\\BIG", "C:\\APP"),
                            MakeProgram(2, "Tools", "F:\\SRC\\TOOLS", "C:\\TOOLS")});
    // Archive is what a new copy has, so no attribute step runs for it.
    box.WriteFileList(1, "Big", {MakeListEntry("SMALL1.TXT", UpdateByDate, 0x20),
                                 MakeListEntry("BIG.DAT", UpdateByDate, 0x20),
                                 MakeListEntry("SMALL2.TXT", UpdateByDate, 0x20)});
    box.WriteFileList(2, "Tools", {MakeListEntry("TOOL.TXT", UpdateByDate, 0x20)});
    box.WriteFile("F:\\SRC\\BIG\\SMALL1.TXT", std::string(1000, '1'));
    box.WriteFile("F:\\SRC\\BIG\\BIG.DAT", std::string(3 << 20, 'B'));
    box.WriteFile("F:\\SRC\\BIG\\SMALL2.TXT", std::string(1000, '2'));
    box.WriteFile("F:\\SRC\\TOOLS\\TOOL.TXT", "tool\r\n");
  }

  RunResult Run(bool quiet = false) {
    RunOptions options;
    options.args = {"/G=SALES", "/S=WS1"};
    if (quiet) options.args.push_back("/Q");
    RunResult result = box.Run(options);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result;
  }

  // The group schedule asks for both scheduler entries, so that the run
  // writes C:\SCHED.CNF, C:\AUTOEXEC.BAT and WIN.INI.
  void WantStartupFiles() {
    ScheduleHeader header;
    header.dosSchedulerFlag = -1;
    header.windowsSchedulerFlag = -1;
    header.headerNote = PadField("group", 128);
    box.WriteSchedule("F:\\KOVRA\\7.SCH", header, {});
  }

  Sandbox box;
  Mounts mounts;  // after box: unmounted before the sandbox is removed
};

TEST_F(FaultsTest, FullWorkstationDiskFailsTheCopyRemovesItAndTheRunGoesOn) {
  std::string why;
  SKIP_UNLESS(mounts.Tmpfs(box.driveC, 1 << 20, why), why);

  RunResult result = Run();
  const std::string errors = box.ReadFile("F:\\KOVRA\\AGENTERR.LOG");
  EXPECT_TRUE(Contains(errors, EventCrLf("C:\\APP\\BIG.DAT", "Copy Error #61: Disk is full!") +
                                   EventCrLf("C:\\APP\\BIG.DAT", "Cannot Set Attribute!")))
      << errors;
  EXPECT_TRUE(Contains(errors, "Station: WS1  Big  ")) << errors;

  // No partial copy, under its own name or a temporary one; the files
  // before and after it arrived whole, and so did the next item.
  EXPECT_EQ(box.List("C:\\APP"), (std::vector<std::string>{"SMALL1.TXT", "SMALL2.TXT"}));
  EXPECT_EQ(box.ReadFile("C:\\APP\\SMALL2.TXT"), std::string(1000, '2'));
  EXPECT_EQ(box.ReadFile("C:\\TOOLS\\TOOL.TXT"), "tool\r\n");

  // The message and the pause rows were blanked again.
  EXPECT_FALSE(Contains(result.screen, "Copy Error")) << result.screen;
  EXPECT_FALSE(Contains(result.screen, "Press the SPACE BAR")) << result.screen;
  EXPECT_TRUE(Contains(result.screen, "Installing: Tools")) << result.screen;

  // The whole activity block landed, and nothing was left behind.
  const std::string activity = box.ReadFile("F:\\KOVRA\\AGENT.LOG");
  EXPECT_TRUE(Contains(activity, EventCrLf("Big", "Installing") + EventCrLf("C:\\APP\\SMALL1.TXT", "Adding File") +
                                     EventCrLf("C:\\APP\\BIG.DAT", "Adding File") +
                                     EventCrLf("C:\\APP\\SMALL2.TXT", "Adding File") +
                                     EventCrLf("Tools", "Installing") +
                                     EventCrLf("C:\\TOOLS\\TOOL.TXT", "Adding File")))
      << activity;
  EXPECT_EQ(Leftovers(box), std::vector<std::string>{});
}

// A renewal that does not fit keeps the older copy that was there: it
// still works, and the error tells the administrator what is missing.
TEST_F(FaultsTest, FullWorkstationDiskKeepsTheOlderCopyOfAFailedRenewal) {
  std::string why;
  SKIP_UNLESS(mounts.Tmpfs(box.driveC, 1 << 20, why), why);
  box.WriteFile("C:\\APP\\BIG.DAT", "old program");
  fs::last_write_time(box.HostPath("C:\\APP\\BIG.DAT"),
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  const auto before = Snapshot(box.HostPath("C:\\APP"));

  Run(true);
  const std::string errors = box.ReadFile("F:\\KOVRA\\AGENTERR.LOG");
  EXPECT_TRUE(Contains(errors, EventCrLf("C:\\APP\\BIG.DAT", "Copy Error #61: Disk is full!")))
      << errors;
  EXPECT_FALSE(Contains(errors, "Cannot Set Attribute")) << errors;
  EXPECT_EQ(box.List("C:\\APP"), (std::vector<std::string>{"BIG.DAT", "SMALL1.TXT", "SMALL2.TXT"}));
  EXPECT_EQ(Snapshot(box.HostPath("C:\\APP"))["/BIG.DAT"], before.at("/BIG.DAT"));
  EXPECT_EQ(box.ReadFile("C:\\TOOLS\\TOOL.TXT"), "tool\r\n");
  EXPECT_EQ(Leftovers(box), std::vector<std::string>{});
}

TEST_F(FaultsTest, FullWorkstationDiskKeepsTheStartupFilesWhole) {
  std::string why;
  SKIP_UNLESS(mounts.Tmpfs(box.driveC, 1 << 20, why), why);
  box.WriteProgramTitles({});
  WantStartupFiles();
  const std::string schedule = [&] {
    ScheduleHeader header;
    header.headerNote = PadField("workstation", 128);
    box.WriteSchedule("C:\\SCHED.CNF", header, {});
    return box.ReadFile("C:\\SCHED.CNF");
  }();
  const std::string autoexec = "@ECHO OFF\r\nPROMPT $P$G\r\n";
  const std::string winIni = "[windows]\r\nload=C:\\TOOLS\\CLOCK.EXE\r\n";
  box.WriteFile("C:\\AUTOEXEC.BAT", autoexec);
  box.WriteFile("C:\\WINDOWS\\WIN.COM", "win");
  box.WriteFile("C:\\WINDOWS\\WIN.INI", winIni);
  // Fill the drive to the last byte.
  {
    std::string filler = box.driveC + "/FILLER.DAT";
    FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }

  RunOptions options;
  options.args = {"/G=SALES", "/S=WS1", "/Q"};
  options.env["PATH"] = "/usr/bin:/bin:" + box.HostPath("C:\\WINDOWS");
  RunResult result = box.Run(options);
  EXPECT_EQ(result.exitStatus, 0) << result.output;

  EXPECT_TRUE(box.ReadFile("C:\\SCHED.CNF") == schedule);
  EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.BAT"), autoexec);
  EXPECT_EQ(box.ReadFile("C:\\WINDOWS\\WIN.INI"), winIni);
  // Nothing half-written beside them.
  for (const char* dir : {"C:\\", "C:\\WINDOWS"})
    for (const std::string& name : box.List(dir))
      EXPECT_TRUE(name == "FILLER.DAT" || name == "SCHED.CNF" || name == "AUTOEXEC.BAT" ||
                  name == "WINDOWS" || name == "WORK" || name == "KOVRA" || name == "WIN.COM" ||
                  name == "WIN.INI")
          << dir << " holds " << name;
  EXPECT_TRUE(Contains(box.ReadFile("F:\\KOVRA\\AGENTERR.LOG"),
                       EventCrLf("C:\\KOVRA\\PLANRUNR.EXE", "Copy Error #61: Disk is full!")))
      << box.ReadFile("F:\\KOVRA\\AGENTERR.LOG");
  EXPECT_TRUE(Contains(result.output, "Schedule Deployment Error\nError 61 - Disk is full\n"))
      << result.output;
  EXPECT_EQ(Leftovers(box), std::vector<std::string>{});
}

// A workstation drive that keeps no extended attributes: what it can hold
// (archive, read-only in the permissions) is set and reported as done;
// only hidden and system fail, and a file whose hidden attribute cannot be
// set is still written.
TEST_F(FaultsTest, WorkstationWithoutExtendedAttributes) {
  std::string why;
  SKIP_UNLESS(mounts.Ramfs(box.driveC, why), why);
  WriteHostFile(box.driveC + "/PROBE", "");
  if (setxattr((box.driveC + "/PROBE").c_str(), "user.DOSATTRIB", "0x2", 3, 0) == 0)
    GTEST_SKIP() << "this kernel's ramfs keeps user extended attributes";
  unlink((box.driveC + "/PROBE").c_str());
  box.WriteGroupFile({MakeGroup("Sales", "SALES", kGroupNumber, {2})});
  box.WriteFileList(2, "Tools", {MakeListEntry("TOOL.TXT", UpdateByDate, 0x21),
                                 MakeListEntry("PLAIN.TXT", UpdateByDate, 0x01),
                                 MakeListEntry("HIDDEN.TXT", UpdateByDate, 0x22)});
  for (const char* name : {"PLAIN.TXT", "HIDDEN.TXT"})
    box.WriteFile(std::string("F:\\SRC\\TOOLS\\") + name, "data\r\n");
  WantStartupFiles();

  RunResult result = Run(true);
  const std::string errors = box.ReadFile("F:\\KOVRA\\AGENTERR.LOG");
  EXPECT_TRUE(Contains(errors, EventCrLf("C:\\TOOLS\\HIDDEN.TXT", "Cannot Set Attribute!"))) << errors;
  EXPECT_FALSE(Contains(errors, EventCrLf("C:\\TOOLS\\TOOL.TXT", "Cannot Set Attribute!"))) << errors;
  EXPECT_FALSE(Contains(errors, EventCrLf("C:\\TOOLS\\PLAIN.TXT", "Cannot Set Attribute!"))) << errors;
  struct stat st {};
  ASSERT_EQ(stat(box.HostPath("C:\\TOOLS\\TOOL.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only lives in the permissions";
  EXPECT_EQ(box.ReadFile("C:\\TOOLS\\HIDDEN.TXT"), "data\r\n");

  // The schedule is written although it cannot be hidden, and nothing
  // half-made stays beside it.
  const std::string schedule = box.ReadFile("C:\\SCHED.CNF");
  EXPECT_EQ(schedule.size(), 636u) << result.output;
  EXPECT_EQ(schedule.rfind(kScheduleFileType, 0), 0u);
  for (const std::string& name : box.List("C:\\"))
    EXPECT_NE(name.rfind(".~", 0), 0u) << "a temporary was left: " << name;
  EXPECT_EQ(Leftovers(box), std::vector<std::string>{});
}

TEST_F(FaultsTest, WriteProtectedWorkstationChangesNothingThere) {
  // An older copy of every file, so that the agent wants to renew them, and
  // the start-up files it wants to change.
  WantStartupFiles();
  box.WriteFile("C:\\APP\\SMALL1.TXT", "old");
  box.WriteFile("C:\\TOOLS\\TOOL.TXT", "old");
  for (const char* file : {"C:\\APP\\SMALL1.TXT", "C:\\TOOLS\\TOOL.TXT"})
    fs::last_write_time(box.HostPath(file), fs::file_time_type::clock::now() - std::chrono::hours(48));
  box.WriteFile("C:\\AUTOEXEC.BAT", "@ECHO OFF\r\n");
  box.WriteFile("C:\\WINDOWS\\WIN.COM", "win");
  box.WriteFile("C:\\WINDOWS\\WIN.INI", "[windows]\r\nload=\r\n");
  box.MakeDir("C:\\WORK");
  std::string why;
  SKIP_UNLESS(mounts.ReadOnly(box.driveC, why), why);
  const auto before = Snapshot(box.driveC);

  RunOptions options;
  options.args = {"/G=SALES", "/S=WS1", "/Q"};
  options.env["PATH"] = "/usr/bin:/bin:" + box.HostPath("C:\\WINDOWS");
  RunResult result = box.Run(options);
  EXPECT_EQ(result.exitStatus, 0) << result.output;

  EXPECT_EQ(Snapshot(box.driveC), before);
  const std::string errors = box.ReadFile("F:\\KOVRA\\AGENTERR.LOG");
  EXPECT_TRUE(Contains(errors, EventCrLf("C:\\APP\\SMALL1.TXT", "Copy Error #70: Write protect violation!")))
      << errors;
  EXPECT_TRUE(Contains(errors, EventCrLf("C:\\TOOLS\\TOOL.TXT", "Copy Error #70: Write protect violation!")))
      << errors;
  EXPECT_TRUE(Contains(errors, EventCrLf("C:\\KOVRA\\", "Cannot Create Directory!"))) << errors;
  EXPECT_TRUE(Contains(result.output, "Schedule Deployment Error\nError 70 - Write protect violation\n"))
      << result.output;
  EXPECT_EQ(Leftovers(box), std::vector<std::string>{});
}

// Masters on a server share mounted read-only (as a software share often
// is): the copies only read them.
TEST_F(FaultsTest, MastersOnAReadOnlyMountAreCopied) {
  std::string why;
  SKIP_UNLESS(mounts.ReadOnly(box.HostPath("F:\\SRC"), why), why);
  RunResult result = Run(true);
  EXPECT_TRUE(box.ReadFile("C:\\APP\\BIG.DAT") == std::string(3 << 20, 'B'));
  EXPECT_TRUE(box.ReadFile("C:\\APP\\SMALL2.TXT") == std::string(1000, '2'));
  EXPECT_EQ(box.ReadFile("C:\\TOOLS\\TOOL.TXT"), "tool\r\n");
  const std::string errors = box.ReadFile("F:\\KOVRA\\AGENTERR.LOG");
  EXPECT_FALSE(Contains(errors, "Station: ")) << errors;
  EXPECT_TRUE(Contains(box.ReadFile("F:\\KOVRA\\AGENT.LOG"), EventCrLf("C:\\TOOLS\\TOOL.TXT", "Adding File")));
  EXPECT_EQ(Leftovers(box), std::vector<std::string>{});
}

TEST_F(FaultsTest, ReadOnlyServerLogKeepsTheTemporaryLog) {
  box.WriteProgramTitles({MakeProgram(1, "Big", "F:\\MISSING", "C:\\APP")});
  box.WriteFile("F:\\KOVRA\\AGENTERR.LOG", "Kovra Error Log\r\n");
  SetHostDosAttributes(box.HostPath("F:\\KOVRA\\AGENTERR.LOG"), 0x01);

  Run(true);
  EXPECT_EQ(box.ReadFile("F:\\KOVRA\\AGENTERR.LOG"), "Kovra Error Log\r\n");
  // The error block waits in its temporary log; the activity log is written.
  std::vector<std::string> kept = Leftovers(box);
  ASSERT_EQ(kept.size(), 1u) << ::testing::PrintToString(kept);
  EXPECT_TRUE(Contains(box.ReadFile("F:\\KOVRA\\" + kept[0]),
                       EventCrLf("F:\\MISSING\\", "Source Directory Not Found!")))
      << box.ReadFile("F:\\KOVRA\\" + kept[0]);
  EXPECT_TRUE(Contains(box.ReadFile("F:\\KOVRA\\AGENT.LOG"), "Kovra Log\r\n"));
}

TEST_F(FaultsTest, ReadOnlyFilesOnServerAndWorkstation) {
  // A read-only master is only read; a read-only, older workstation copy is
  // renewed and made read-only again as its list entry says.
  box.WriteFileList(2, "Tools", {MakeListEntry("TOOL.TXT", UpdateByDate, 0x21)});
  SetHostDosAttributes(box.HostPath("F:\\SRC\\TOOLS\\TOOL.TXT"), 0x21);
  box.WriteFile("C:\\TOOLS\\TOOL.TXT", "old");
  fs::last_write_time(box.HostPath("C:\\TOOLS\\TOOL.TXT"),
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  SetHostDosAttributes(box.HostPath("C:\\TOOLS\\TOOL.TXT"), 0x21);
  // Start-up files that are read-only are left as they are.
  WantStartupFiles();
  box.WriteFile("C:\\AUTOEXEC.BAT", "@ECHO OFF\r\n");
  SetHostDosAttributes(box.HostPath("C:\\AUTOEXEC.BAT"), 0x21);
  box.WriteFile("C:\\WINDOWS\\WIN.COM", "win");
  box.WriteFile("C:\\WINDOWS\\WIN.INI", "[windows]\r\nload=\r\n");
  SetHostDosAttributes(box.HostPath("C:\\WINDOWS\\WIN.INI"), 0x21);

  RunOptions options;
  options.args = {"/G=SALES", "/S=WS1", "/Q"};
  options.env["PATH"] = "/usr/bin:/bin:" + box.HostPath("C:\\WINDOWS");
  RunResult result = box.Run(options);
  EXPECT_EQ(result.exitStatus, 0) << result.output;

  EXPECT_EQ(box.ReadFile("C:\\TOOLS\\TOOL.TXT"), "tool\r\n");
  EXPECT_EQ(HostDosAttributes(box.HostPath("C:\\TOOLS\\TOOL.TXT")), 0x21);
  EXPECT_EQ(HostDosAttributes(box.HostPath("F:\\SRC\\TOOLS\\TOOL.TXT")), 0x21);
  EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.BAT"), "@ECHO OFF\r\n");
  EXPECT_EQ(box.ReadFile("C:\\WINDOWS\\WIN.INI"), "[windows]\r\nload=\r\n");
  EXPECT_EQ(box.List("C:\\WINDOWS"), (std::vector<std::string>{"WIN.COM", "WIN.INI"}));
  EXPECT_FALSE(Contains(box.ReadFile("F:\\KOVRA\\AGENTERR.LOG"), "TOOL.TXT"))
      << box.ReadFile("F:\\KOVRA\\AGENTERR.LOG");
}

// --- Directories without permission, as an unprivileged user -----------------

struct Unprivileged {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string why;  // empty when usable
};

// The user nobody, when it exists and can run the built agent.
Unprivileged FindUnprivileged() {
  Unprivileged user;
  const passwd* pw = getpwnam("nobody");
  if (!pw) {
    user.why = "the machine has no user nobody";
    return user;
  }
  user.uid = pw->pw_uid;
  user.gid = pw->pw_gid;
  if (access("/usr/bin/setpriv", X_OK) != 0) {
    user.why = "setpriv is not installed";
    return user;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(2);
    _exit(access(KOVRA_WSTENDER_BIN, X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    user.why = std::string("nobody cannot reach the agent at ") + KOVRA_WSTENDER_BIN;
  return user;
}

// The agent runs as the user through a wrapper in its own place; its real
// link sits beside it, so that its directory is still F:\KOVRA. The whole
// sandbox is handed to the user.
bool HandOver(const Sandbox& box, const Unprivileged& user) {
  const std::string wrapper = box.agentDir + "/WSTENDER.EXE";
  const std::string real = box.agentDir + "/WSTENDER.BIN";
  if (unlink(wrapper.c_str()) != 0 || symlink(KOVRA_WSTENDER_BIN, real.c_str()) != 0) return false;
  WriteHostFile(wrapper, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" + std::to_string(user.uid) +
                             " --regid=" + std::to_string(user.gid) + " --clear-groups -- '" +
                             real + "' \"$@\"\n");
  chmod(wrapper.c_str(), 0755);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(box.root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    lchown(it->path().c_str(), user.uid, user.gid);
  return chown(box.root.c_str(), user.uid, user.gid) == 0;
}

TEST_F(FaultsTest, DirectoriesWithoutPermissionAsAnUnprivilegedUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to hand the sandbox to another user";
  Unprivileged user = FindUnprivileged();
  if (!user.why.empty()) GTEST_SKIP() << "no unprivileged user to run the agent as: " << user.why;

  // Item 1's destination exists but may not be written; item 2's source may
  // not be read. A third item proves that the run goes on.
  box.WriteGroupFile({MakeGroup("Sales", "SALES", kGroupNumber, {1, 2, 3})});
  box.WriteProgramTitles({MakeProgram(1, "Locked Dest", "F:\\SRC\\TOOLS", "C:\\LOCKED"),
                          MakeProgram(2, "Locked Source", "F:\\SECRET", "C:\\SECRET"),
                          MakeProgram(3, "Tools", "F:\\SRC\\TOOLS", "C:\\TOOLS")});
  box.WriteFileList(1, "Locked Dest", {MakeListEntry("TOOL.TXT", UpdateByDate, 0x20)});
  box.WriteFileList(2, "Locked Source", {MakeListEntry("KEY.TXT", UpdateByContent, 0x20)});
  box.WriteFileList(3, "Tools", {MakeListEntry("TOOL.TXT", UpdateByDate, 0x20)});
  box.WriteFile("F:\\SECRET\\KEY.TXT", "secret");
  box.MakeDir("C:\\LOCKED");
  box.MakeDir("C:\\WORK");

  ASSERT_TRUE(HandOver(box, user));
  // Owned by root and closed to everyone else.
  chown(box.HostPath("C:\\LOCKED").c_str(), 0, 0);
  chmod(box.HostPath("C:\\LOCKED").c_str(), 0555);
  chown(box.HostPath("F:\\SECRET").c_str(), 0, 0);
  chmod(box.HostPath("F:\\SECRET").c_str(), 0);

  RunResult result = Run(true);
  EXPECT_FALSE(Contains(result.output, "ERROR: AddressSanitizer")) << result.output;
  EXPECT_EQ(box.List("C:\\LOCKED"), std::vector<std::string>{});
  EXPECT_FALSE(HostExists(box.HostPath("C:\\SECRET\\KEY.TXT")));
  EXPECT_EQ(box.ReadFile("C:\\TOOLS\\TOOL.TXT"), "tool\r\n");

  const std::string errors = box.ReadFile("F:\\KOVRA\\AGENTERR.LOG");
  EXPECT_TRUE(Contains(errors, "Station: WS1  Locked Dest  ")) << errors;
  EXPECT_TRUE(Contains(errors, EventCrLf("C:\\LOCKED\\TOOL.TXT", "Copy Error #75: Access denied!")))
      << errors;
  // The closed source directory is listed in its parent but cannot be read.
  EXPECT_TRUE(Contains(errors, EventCrLf("F:\\SECRET\\KEY.TXT", "Source File Does Not Exist!!"))) << errors;
  EXPECT_EQ(Leftovers(box), std::vector<std::string>{});
}

// A server directory this user may not write is no lock held by another
// workstation: waiting cannot make the lock file possible, so the flush
// gives up at once. The run's events came while the directory was still
// writable (its temporary logs exist); a scheduled command then takes the
// write permission away, as an administrator might during the run.
TEST_F(FaultsTest, UnwritableServerDirectoryGivesUpTheFlushAtOnce) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to hand the sandbox to another user";
  Unprivileged user = FindUnprivileged();
  if (!user.why.empty()) GTEST_SKIP() << "no unprivileged user to run the agent as: " << user.why;
  ScheduleRecord close = MakeDueEvent("Close the server", 1, "chmod 0555 " + box.agentDir, 1);
  box.WriteSchedule("C:\\SCHED.CNF", ScheduleHeader{}, {close});
  box.MakeDir("C:\\WORK");
  ASSERT_TRUE(HandOver(box, user));

  RunOptions options;
  options.args = {"/G=SALES", "/S=WS1", "/Q"};
  options.comspec = kShell;
  options.timeoutSeconds = 30;
  auto start = std::chrono::steady_clock::now();
  RunResult result = box.Run(options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  chmod(box.agentDir.c_str(), 0755);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(box.ReadFile("C:\\TOOLS\\TOOL.TXT"), "tool\r\n");
  EXPECT_LT(seconds, 5.0) << "the flush waited for a lock that could never be made";
  // Nothing reached the server logs, the events stay in the temporary logs.
  EXPECT_FALSE(box.Exists("F:\\KOVRA\\AGENT.LOG"));
  EXPECT_FALSE(box.Exists("F:\\KOVRA\\AGENTERR.LOG"));
  std::vector<std::string> left = Leftovers(box);
  ASSERT_EQ(left.size(), 2u) << "two temporary logs and no lock file";
  EXPECT_TRUE(Contains(box.ReadFile("F:\\KOVRA\\" + left[0]) + box.ReadFile("F:\\KOVRA\\" + left[1]),
                       EventCrLf("C:\\TOOLS\\TOOL.TXT", "Adding File")));
}

}  // namespace
}  // namespace kovra::e2e
