#include "workstation/scheduler_install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"
#include "distribution/path_utils.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

const std::string kEntry = "F:\\KOVRA\\PLANRUNW.EXE";

// Any flag but 0 asks for the entry, hence both -1 and 1 among the cases. A value cut out of the
// middle leaves the blanks from both its sides, which is why two stand between A.EXE and B.EXE.
TEST(WindowsLoadValue, AddedRemovedOrLeftAsTheFlagSays) {
  struct Case {
    const char* name;
    std::string value;
    int flag;
    bool changed;
    std::string written;  // after the trimming WriteIniValue does
  };
  const Case cases[] = {
      {"added after another program", "C:\\TOOLS\\CLOCK.EXE", -1, true,
       "C:\\TOOLS\\CLOCK.EXE F:\\KOVRA\\PLANRUNW.EXE"},
      {"empty value gets the entry alone", "", 1, true, kEntry},
      {"present: nothing to add", "C:\\A.EXE F:\\KOVRA\\PLANRUNW.EXE", -1, false, ""},
      {"small letters count as absent", "c:\\kovra\\planrunw.exe", -1, true,
       "c:\\kovra\\planrunw.exe F:\\KOVRA\\PLANRUNW.EXE"},
      {"removed from between two programs", "C:\\A.EXE F:\\KOVRA\\PLANRUNW.EXE C:\\B.EXE", 0, true,
       "C:\\A.EXE  C:\\B.EXE"},
      {"removed at the end", "C:\\A.EXE F:\\KOVRA\\PLANRUNW.EXE", 0, true, "C:\\A.EXE"},
      {"another directory: only the name goes", "G:\\OLD\\PLANRUNW.EXE C:\\A.EXE", 0, true,
       "G:\\OLD\\ C:\\A.EXE"},
      {"absent and not wanted", "C:\\A.EXE", 0, false, ""},
      {"small letters are not removed", "c:\\kovra\\planrunw.exe", 0, false, ""},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of what is expected, so a call that forgets to set it fails the case.
    bool changed = !c.changed;
    std::string result = NewLoadValue(c.value, kEntry, c.flag, changed);
    EXPECT_EQ(changed, c.changed) << c.name;
    // The empty texts in the unchanged cases are only fillers and are not compared.
    if (c.changed) {
      EXPECT_EQ(TrimBlanks(result), c.written) << c.name;
    }
  }
}

class SchedulerInstallTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Copied into a string at once, since a later setenv may make the pointer from getenv invalid.
    // An unset PATH leaves savedPath empty, and TearDown then restores nothing.
    if (const char* path = std::getenv("PATH")) savedPath = path;
    ResetMainFlow("/Q");
    MapStationAndServer();
    fs::create_directories(root / "c" / "WINDOWS");
    EnterDirectory("F:\\KOVRA");
    writesRestartFileServices = true;
  }
  void TearDown() override {
    if (savedPath) setenv("PATH", savedPath->c_str(), 1);
    AgentTest::TearDown();
  }

  // The DOS read-only attribute is seen on the host as a missing write permission for the owner.
  bool WriteProtected(const std::string& relative) {
    return (fs::status(Host(relative)).permissions() & fs::perms::owner_write) == fs::perms::none;
  }
  // The entry the agent names: its own directory and PLANRUNW.EXE.
  std::string Entry() {
    std::string directory = DirectoryOfPath(ProgramPath());
    if (directory.empty() || directory.back() != '\\') directory += '\\';
    return directory + "PLANRUNW.EXE";
  }

  std::optional<std::string> savedPath;
};

// There is no AUTOEXEC.BAT at the start, so the echo and prompt lines come from the file made for
// the new line. Clearing the flag takes out that line alone; the copied programs stay.
TEST_F(SchedulerInstallTest, InstallMakesTheDirectoryCopiesReadOnlyAndAddsTheStartLine) {
  Write("f/KOVRA/PLANRUNR.EXE", "scheduler");
  Write("f/KOVRA/SCREEN.INI", "[screen]\r\n");
  InstallScheduler(-1);
  EXPECT_EQ(Read("c/KOVRA/PLANRUNR.EXE"), "scheduler");
  EXPECT_EQ(Read("c/KOVRA/SCREEN.INI"), "[screen]\r\n");
  EXPECT_TRUE(WriteProtected("c/KOVRA/PLANRUNR.EXE"));
  EXPECT_TRUE(WriteProtected("c/KOVRA/SCREEN.INI"));
  const std::string installed = "C:\\KOVRA\\PLANRUNR.EXE /RUN\r\necho off\r\nprompt $p$g\r\n";
  EXPECT_EQ(Read("c/AUTOEXEC.BAT"), installed);
  EXPECT_EQ(ProgramTable.size(), 4u);
  EXPECT_EQ(currentProgram, 1);
  EXPECT_EQ(CurrentDirectoryPath(), "F:\\KOVRA");

  InstallScheduler(-1);  // again: the same file
  EXPECT_EQ(Read("c/AUTOEXEC.BAT"), installed);

  InstallScheduler(0);
  EXPECT_EQ(Read("c/AUTOEXEC.BAT"), "echo off\r\nprompt $p$g\r\n");
  EXPECT_TRUE(fs::exists(Host("c/KOVRA/PLANRUNR.EXE")));
  EXPECT_TRUE(fs::exists(Host("c/KOVRA/SCREEN.INI")));
  EXPECT_EQ(Read("c/AUTOEXEC.VLM"), "echo off\r\nprompt $p$g\r\n");
}

// A plain file named KOVRA stands where the directory should go. The synchronisation fails and
// InstallScheduler returns before it reaches EditAutoexec.
TEST_F(SchedulerInstallTest, DirectoryThatCannotBeMadeLeavesAutoexecAlone) {
  Write("f/KOVRA/PLANRUNR.EXE", "scheduler");
  Write("c/KOVRA", "a file in the way");
  InstallScheduler(-1);
  EXPECT_FALSE(fs::exists(Host("c/AUTOEXEC.BAT")));
}

TEST_F(SchedulerInstallTest, LoadEntryFollowsTheFlagInWinIniBesideWinCom) {
  // An empty WIN.COM is enough, because only its place on the PATH counts. It lies in the second
  // directory, so the search has to go past C:\DOS.
  Write("c/WINDOWS/WIN.COM", "");
  Write("c/WINDOWS/WIN.INI", "[windows]\r\nload=C:\\TOOLS\\CLOCK.EXE\r\nrun=\r\n");
  setenv("PATH", "C:\\DOS;C:\\WINDOWS", 1);
  SetWindowsLoadEntry(-1);
  EXPECT_EQ(Read("c/WINDOWS/WIN.INI"),
            "[windows]\r\nload=C:\\TOOLS\\CLOCK.EXE " + Entry() + "\r\nrun=\r\n");
  SetWindowsLoadEntry(-1);  // present: unchanged
  EXPECT_EQ(Read("c/WINDOWS/WIN.INI"),
            "[windows]\r\nload=C:\\TOOLS\\CLOCK.EXE " + Entry() + "\r\nrun=\r\n");
  SetWindowsLoadEntry(0);
  EXPECT_EQ(Read("c/WINDOWS/WIN.INI"), "[windows]\r\nload=C:\\TOOLS\\CLOCK.EXE\r\nrun=\r\n");
  EXPECT_EQ(CurrentDirectoryPath(), "F:\\KOVRA");
}

// The two halves stop at different points. Without WIN.COM on the PATH the function returns before
// it reads anything, although a WIN.INI exists. With WIN.COM but no WIN.INI the value reads as
// empty and an entry is wanted, so the write is tried and must not create the file.
TEST_F(SchedulerInstallTest, WithoutWinComOrWinIniNothingIsWritten) {
  setenv("PATH", "C:\\DOS", 1);
  Write("c/WINDOWS/WIN.INI", "[windows]\r\n");
  SetWindowsLoadEntry(-1);
  EXPECT_EQ(Read("c/WINDOWS/WIN.INI"), "[windows]\r\n");

  fs::remove(Host("c/WINDOWS/WIN.INI"));
  Write("c/WINDOWS/WIN.COM", "");
  setenv("PATH", "C:\\WINDOWS", 1);
  SetWindowsLoadEntry(-1);
  EXPECT_FALSE(fs::exists(Host("c/WINDOWS/WIN.INI")));
}

}  // namespace
}  // namespace kovra
