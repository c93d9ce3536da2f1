// Paths from the configuration files stay inside the mapped drives: ".."
// stops at a drive's root, and a symbolic link inside a drive whose target
// lies outside that drive's root is not followed. Every run here maps Z: to
// an empty folder of the sandbox (by default Z: is the host's root), and
// the folders beside the drives, which a path that escaped would reach, are
// compared before and after the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_helpers.h"
#include "e2e/harness.h"
#include "scheduling/schedule_file.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kGroupNumber = 7;

// Every entry below a host folder with its type, mode, size, content,
// link target and DOS attribute text.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> shot;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string path = it->path().string();
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    char attr[64] = {};
    ssize_t n = lgetxattr(path.c_str(), "user.DOSATTRIB", attr, sizeof attr - 1);
    if (n > 0) state += " attr=" + std::string(attr, static_cast<std::size_t>(n));
    if (S_ISREG(st.st_mode)) state += " " + ReadHostFile(path);
    if (S_ISLNK(st.st_mode)) state += " -> " + fs::read_symlink(path, ec).string();
    shot[path.substr(root.size())] = state;
  }
  return shot;
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.WriteAgentPrograms();
    // Outside every drive: what an escaping path would find or harm.
    outside = box.root + "/outside";
    WriteHostFile(outside + "/SECRET.TXT", "secret\r\n");
    WriteHostFile(outside + "/VICTIM.TXT", "victim\r\n");
    WriteHostFile(outside + "/GONE.TXT", "gone\r\n");
    // F:\..\SRC would be this folder if ".." climbed out of F:.
    decoy = box.root + "/SRC";
    WriteHostFile(decoy + "/FILE.TXT", "decoy\r\n");
    // The real master, F:\SRC.
    box.WriteFile("F:\\SRC\\FILE.TXT", "real\r\n");
    box.WriteFile("F:\\SRC\\VICTIM.TXT", "new\r\n");
    zDrive = box.AddDrive("z");
  }

  RunResult Run(const std::string& comspec = "") {
    RunOptions options;
    options.args = {"/G=SALES", "/S=WS1", "/Q"};
    options.drives['Z'] = zDrive;
    options.comspec = comspec;
    before = Snapshot(box.root + "/outside");
    beforeDecoy = Snapshot(decoy);
    RunResult result = box.Run(options);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_EQ(Snapshot(box.root + "/outside"), before) << "a file outside the drives changed";
    EXPECT_EQ(Snapshot(decoy), beforeDecoy) << "a file outside the drives changed";
    EXPECT_EQ(Snapshot(zDrive), (std::map<std::string, std::string>{}));
    return result;
  }

  void Items(const std::vector<ProgramRecord>& programs,
             const std::map<int, std::vector<FileListEntry>>& lists) {
    std::vector<int> numbers;
    for (const ProgramRecord& p : programs) numbers.push_back(p.number);
    box.WriteGroupFile({MakeGroup("Sales", "SALES", kGroupNumber, numbers)});
    box.WriteProgramTitles(programs);
    for (const ProgramRecord& p : programs) {
      auto it = lists.find(p.number);
      if (it != lists.end()) box.WriteFileList(p.number, TrimBlanks(p.title), it->second);
    }
  }

  std::string Errors() const { return box.ReadFile("F:\\KOVRA\\AGENTERR.LOG"); }

  Sandbox box;
  std::string outside, decoy, zDrive;
  std::map<std::string, std::string> before, beforeDecoy;
};

TEST_F(ConfinementTest, DotDotStopsAtTheDriveRoot) {
  Items({MakeProgram(1, "Climber", "F:\\..\\..\\SRC", "C:\\..\\..\\..\\KVESCAPE"),
         MakeProgram(2, "Deep", "F:\\SRC\\..\\..\\..\\SRC\\.", "C:\\A\\..\\..\\B")},
        {{1, {MakeListEntry("FILE.TXT", UpdateByDate, 0x20)}},
         {2, {MakeListEntry("FILE.TXT", UpdateByDate, 0x20)}}});
  // Item 1's destination exists, so that only the resolution is asked;
  // item 2's is made level by level, and the level "C:\A\.." (the root)
  // cannot be made.
  box.MakeDir("C:\\KVESCAPE");
  // The batch file the virus monitor edits comes from the group's settings.
  box.WriteFile("F:\\KOVRA\\7.GRD", "VSINSTALL : 1\r\nVSPATH : C:\\..\\..\\..\\AUTOEXEC.BAT\r\n");

  RunResult result = Run();
  EXPECT_EQ(box.ReadFile("C:\\KVESCAPE\\FILE.TXT"), "real\r\n") << result.output << Errors();
  EXPECT_NE(Errors().find(EventCrLf("C:\\A\\..\\..\\B\\", "Cannot Make Destination Directory!")),
            std::string::npos)
      << Errors();
  EXPECT_NE(box.ReadFile("C:\\AUTOEXEC.BAT").find("C:\\KOVRA\\GUARDTSR.EXE"), std::string::npos)
      << box.ReadFile("C:\\AUTOEXEC.BAT");
  for (const std::string name : {"KVESCAPE", "B", "AUTOEXEC.BAT"}) {
    EXPECT_FALSE(HostExists(box.root + "/" + name)) << name;
    EXPECT_FALSE(HostExists(fs::path(box.root).parent_path().string() + "/" + name)) << name;
  }
}

TEST_F(ConfinementTest, LinksLeadingOutOfADriveAreNotFollowed) {
  ASSERT_EQ(symlink(outside.c_str(), box.HostPath("C:\\LINKOUT").c_str()), 0);
  ASSERT_EQ(symlink(decoy.c_str(), box.HostPath("F:\\SRCLINK").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/SECRET.TXT").c_str(), box.HostPath("F:\\SRC\\SECRET.TXT").c_str()), 0);
  box.MakeDir("C:\\DEST4");
  ASSERT_EQ(symlink((outside + "/VICTIM.TXT").c_str(), (box.HostPath("C:\\DEST4") + "/VICTIM.TXT").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/GONE.TXT").c_str(), (box.HostPath("C:\\DEST4") + "/GONE.TXT").c_str()), 0);
  // A link that stays inside its drive is followed.
  ASSERT_EQ(symlink(box.HostPath("F:\\SRC").c_str(), (box.server + "/ALIAS").c_str()), 0);

  Items({MakeProgram(1, "Into link", "F:\\SRC", "C:\\LINKOUT"),
         MakeProgram(2, "From link", "F:\\SRCLINK", "C:\\FROMLINK"),
         MakeProgram(3, "Linked file", "F:\\SRC", "C:\\DEST3"),
         MakeProgram(4, "Linked copy", "F:\\SRC", "C:\\DEST4"),
         MakeProgram(5, "Inner link", "F:\\ALIAS", "C:\\ALIASED")},
        {{1, {MakeListEntry("FILE.TXT", UpdateByDate, 0x20)}},
         {2, {MakeListEntry("FILE.TXT", UpdateByDate, 0x20)}},
         {3, {MakeListEntry("SECRET.TXT", UpdateByDate, 0x20)}},
         {4, {MakeListEntry("VICTIM.TXT", UpdateByDate, 0x21), MakeListEntry("GONE.TXT", RemoveFile, 0)}},
         {5, {MakeListEntry("FILE.TXT", UpdateByDate, 0x20)}}});
  box.WriteFile("F:\\KOVRA\\7.GRD", "VSINSTALL : 1\r\nVSPATH : C:\\LINKOUT\\AUTOEXEC.BAT\r\n");

  RunResult result = Run();
  const std::string errors = Errors();
  // Item 1: the destination behind the link cannot be used. Item 2: the
  // source behind the link is not there. Item 3: the linked master is
  // refused. Item 4: the linked copy is neither written through, stamped,
  // made read-only nor removed (the snapshot of the outside folder shows
  // it); renaming the new copy over the link is refused.
  EXPECT_NE(errors.find(EventCrLf("C:\\LINKOUT\\", "Cannot Make Destination Directory!") +
                        EventCrLf("F:\\SRCLINK\\", "Source Directory Not Found!") +
                        EventCrLf("F:\\SRC\\SECRET.TXT", "Copy Error #75: Access denied!") +
                        EventCrLf("C:\\DEST3\\SECRET.TXT", "Cannot Set Attribute!") +
                        EventCrLf("C:\\DEST4\\VICTIM.TXT", "Copy Error #75: Access denied!") +
                        EventCrLf("C:\\DEST4\\VICTIM.TXT", "Cannot Set Attribute!")),
            std::string::npos)
      << errors;
  EXPECT_FALSE(HostExists(box.HostPath("C:\\FROMLINK\\FILE.TXT")));
  EXPECT_FALSE(HostExists(box.HostPath("C:\\DEST3\\SECRET.TXT")));
  EXPECT_FALSE(HostExists(outside + "/AUTOEXEC.BAT"));
  // Item 5: a link within the drive works as the folder it names.
  EXPECT_EQ(box.ReadFile("C:\\ALIASED\\FILE.TXT"), "real\r\n") << errors;
}

// The type of a host entry, without following a link ("" when missing).
std::string TypeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISCHR(st.st_mode)) return "device";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

// Host objects that DOS does not see, named like a list entry in a
// destination directory or like a file the agent rewrites, are never
// replaced: they are refused as a dangling link is.
TEST_F(ConfinementTest, HostObjectsDosDoesNotSeeAreNeverReplaced) {
  box.MakeDir("C:\\DEST5");
  const std::string dest = box.HostPath("C:\\DEST5");
  std::map<std::string, std::string> objects;  // name -> type
  ASSERT_EQ(mkfifo((dest + "/PIPE.TXT").c_str(), 0644), 0);
  objects["PIPE.TXT"] = "fifo";
  {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dest + "/SOCK.TXT";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(s);
    objects["SOCK.TXT"] = "socket";
  }
  // The device is the null device's number; only root may make one.
  if (mknod((dest + "/DEV.TXT").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) objects["DEV.TXT"] = "device";
  ASSERT_EQ(symlink((box.root + "/nowhere/GONE.TXT").c_str(), (dest + "/GONE.TXT").c_str()), 0);
  objects["GONE.TXT"] = "link";
  ASSERT_EQ(mkfifo(box.HostPath("C:\\SCHED.CNF").c_str(), 0644), 0);

  std::vector<FileListEntry> entries;
  for (const auto& [name, type] : objects) {
    entries.push_back(MakeListEntry(name, UpdateByDate, 0x20));
    box.WriteFile("F:\\SRC\\" + name, "new\r\n");
  }
  Items({MakeProgram(1, "Odd names", "F:\\SRC", "C:\\DEST5")}, {{1, entries}});
  box.WriteSchedule("F:\\KOVRA\\7.SCH", ScheduleHeader{}, {});

  RunResult result = Run();
  const std::string errors = Errors();
  for (const auto& [name, type] : objects) {
    EXPECT_EQ(TypeOf(dest + "/" + name), type) << name << " was replaced";
    EXPECT_NE(errors.find(EventCrLf("C:\\DEST5\\" + name, "Copy Error #75: Access denied!")),
              std::string::npos)
        << name << "\n" << errors;
  }
  EXPECT_EQ(TypeOf(box.HostPath("C:\\SCHED.CNF")), "fifo") << result.output;
}

// A local user who may write C: swaps names between a file and a link to
// a file outside the drives, over and over, while the agent runs; it
// swaps the names of every kind of change the agent makes: a list entry
// that is compared, renewed and made read-only, one that is removed, the
// schedule, the run log, AUTOEXEC.BAT and the shared activity log. Runs
// for a few seconds: nothing outside the drives may change.
class LinkSwapper {
 public:
  struct Name {
    std::string dir, name, outsideTarget, content;
  };
  explicit LinkSwapper(const std::vector<Name>& names) {
    // Everything the child needs is laid out before the fork.
    struct Prepared {
      std::string link, file, target, spareLink, spareFile, content;
    };
    std::vector<Prepared> work;
    for (const Name& n : names)
      work.push_back({n.dir + "/" + n.name, n.dir + "/" + n.name, n.outsideTarget,
                      n.dir + "/.swl" + n.name, n.dir + "/.swf" + n.name, n.content});
    pid_ = fork();
    if (pid_ != 0) return;
    for (unsigned round = 0;; ++round) {
      for (const Prepared& w : work) {
        if (round % 2 == 0) {
          unlink(w.spareLink.c_str());
          if (symlink(w.target.c_str(), w.spareLink.c_str()) == 0) rename(w.spareLink.c_str(), w.link.c_str());
        } else {
          int fd = open(w.spareFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd >= 0) {
            ssize_t ignored = write(fd, w.content.data(), w.content.size());
            (void)ignored;
            close(fd);
            rename(w.spareFile.c_str(), w.file.c_str());
          }
        }
      }
    }
  }
  ~LinkSwapper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LinkSwapper(const LinkSwapper&) = delete;
  LinkSwapper& operator=(const LinkSwapper&) = delete;

 private:
  pid_t pid_ = -1;
};

TEST_F(ConfinementTest, NamesSwappedForLinksDuringTheRunChangeNothingOutside) {
  constexpr int kMoreVictims = 30;
  box.WriteAgentPrograms();
  box.WriteFile("F:\\SRC\\GONE.TXT", "master\r\n");
  // Many names widen the race: each list entry is one more chance per run.
  std::vector<FileListEntry> entries = {MakeListEntry("VICTIM.TXT", UpdateByContent, 0x21),
                                        MakeListEntry("GONE.TXT", RemoveFile, 0)};
  for (int i = 1; i <= kMoreVictims; ++i) {
    entries.push_back(MakeListEntry("VICTIM" + std::to_string(i) + ".TXT", UpdateByContent, 0x21));
    box.WriteFile("F:\\SRC\\VICTIM" + std::to_string(i) + ".TXT", "new\r\n");
  }
  Items({MakeProgram(1, "Swapped", "F:\\SRC", "C:\\DST")}, {{1, entries}});
  box.WriteFile("F:\\KOVRA\\7.GRD", "VSINSTALL : 1\r\nVSPATH : C:\\AUTOEXEC.BAT\r\n");
  box.WriteFile("C:\\APPS\\OK.SH", "#!/bin/sh\nexit 0\n");
  fs::permissions(box.HostPath("C:\\APPS\\OK.SH"), fs::perms::owner_all);
  // recurrence 2: at every run.
  const ScheduleRecord command = MakeEvent("Every run", 1, 2, 30000, "C:\\APPS\\OK.SH");
  ScheduleHeader header;
  header.runLogFlag = -1;
  box.WriteSchedule("C:\\SCHED.CNF", header, {command});
  const std::string schedule = box.ReadFile("C:\\SCHED.CNF");
  box.MakeDir("C:\\DST");
  box.WriteFile("C:\\AUTOEXEC.BAT", "@ECHO OFF\r\n");
  box.WriteFile("F:\\KOVRA\\AGENT.LOG", "Kovra Log\r\n");

  // One outside file per name, private (0600), each a different target.
  std::vector<LinkSwapper::Name> names = {
      {box.HostPath("C:\\DST"), "VICTIM.TXT", "", "old\r\n"},
      {box.HostPath("C:\\DST"), "GONE.TXT", "", "gone\r\n"},
      {box.driveC, "SCHED.CNF", "", schedule},
      {box.driveC, "SCHED.LOG", "", "log\r\n"},
      {box.driveC, "AUTOEXEC.BAT", "", "@ECHO OFF\r\n"},
      {box.agentDir, "AGENT.LOG", "", "Kovra Log\r\n"},
  };
  for (int i = 1; i <= kMoreVictims; ++i)
    names.push_back({box.HostPath("C:\\DST"), "VICTIM" + std::to_string(i) + ".TXT", "", "old\r\n"});
  for (LinkSwapper::Name& n : names) {
    n.outsideTarget = outside + "/T-" + n.name;
    WriteHostFile(n.outsideTarget, "private " + n.name + "\r\n");
    ASSERT_EQ(chmod(n.outsideTarget.c_str(), 0600), 0);
  }

  LinkSwapper swapper(names);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    Run(kShell);  // compares the folders outside the drives before and after
    ++runs;
    if (HasFailure()) break;
  }
  EXPECT_GT(runs, 0);
}

TEST_F(ConfinementTest, ScheduledCommandDirectoriesStayInTheDrive) {
  Items({}, {});
  ASSERT_EQ(symlink(outside.c_str(), box.HostPath("C:\\LINKOUT").c_str()), 0);
  // Each script notes the directory it was started in.
  const std::string marks = box.HostPath("C:\\MARKS.TXT");
  const std::string script = "#!/bin/sh\necho \"$1 $(pwd)\" >> '" + marks + "'\n";
  box.WriteFile("C:\\TOOLS\\MARK.SH", script);
  fs::permissions(box.HostPath("C:\\TOOLS\\MARK.SH"), fs::perms::owner_all);
  WriteHostFile(outside + "/MARK.SH", script);
  fs::permissions(outside + "/MARK.SH", fs::perms::owner_all);

  auto command = [](const std::string& title, const std::string& text) {
    return MakeEvent(title, 1, 2, 30000, text);  // every run
  };
  box.WriteSchedule("C:\\SCHED.CNF", ScheduleHeader{},
                    {command("Climb", "C:\\..\\..\\TOOLS\\MARK.SH CLIMB"),
                     command("Linked", "C:\\LINKOUT\\MARK.SH LINKED")});
  // The outside folder gains a file only if the linked script ran.
  RunResult result = Run(kShell);
  std::string text = box.ReadFile("C:\\MARKS.TXT");
  EXPECT_EQ(text, "CLIMB " + box.HostPath("C:\\TOOLS") + "\n") << result.output;
}

}  // namespace
}  // namespace kovra::e2e
