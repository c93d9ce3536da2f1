#include "workstation/autoexec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"
#include "workstation/ini_file.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string kScheduler = "C:\\KOVRA\\PLANRUNR.EXE";
// This is the text PlanBatchEdit builds from kScheduler with an empty prefix and the arguments
// "/RUN", so a change to the path must be made in both constants.
const std::string kSchedulerLine = "C:\\KOVRA\\PLANRUNR.EXE /RUN";

TEST(AutoexecNames, StemAndBackupName) {
  EXPECT_EQ(ProgramStem("C:\\KOVRA\\PLANRUNR.EXE"), "C:\\KOVRA\\PLANRUNR");
  EXPECT_EQ(ProgramStem("C:\\KOVRA\\TOOL"), "C:\\KOVRA\\TOOL");
  // A point at the very start does not cut the name. An empty stem would be found in any line, and
  // an install would then drop the whole table.
  EXPECT_EQ(ProgramStem(".EXE"), ".EXE");
  EXPECT_EQ(ProgramStem("A.B.C"), "A");
  EXPECT_EQ(BatchBackupName("C:\\AUTOEXEC.BAT"), "C:\\AUTOEXEC.VLM");
  EXPECT_EQ(BatchBackupName("D:\\BOOT\\START.BAT"), "D:\\BOOT\\START.VLM");
}

// A kept quirk: a batch file name without any "." gives ".VLM" alone.
TEST(AutoexecNames, KeptQuirkNameWithoutPointGivesBareVlm) {
  EXPECT_EQ(BatchBackupName("C:\\START"), ".VLM");
}

// An install drops the lines that contain the program's stem and puts one new line after the last
// mouse line, or first when there is none.
TEST(AutoexecPlan, InstallPlacesTheLineAfterTheMouseDriverOrFirst) {
  struct Case {
    const char* name;
    Lines lines;
    Lines expected;
  };
  const Case cases[] = {
      {"no mouse line: first", {"echo off", "prompt $p$g"},
       {kSchedulerLine, "echo off", "prompt $p$g"}},
      {"after the mouse line", {"echo off", "C:\\MOUSE\\MOUSE.COM", "path c:\\dos"},
       {"echo off", "C:\\MOUSE\\MOUSE.COM", kSchedulerLine, "path c:\\dos"}},
      {"small letters count as mouse line", {"lh c:\\mouse.com", "echo off"},
       {"lh c:\\mouse.com", kSchedulerLine, "echo off"}},
      {"SET MOUSE is no mouse line", {"SET MOUSE=C:\\MOUSE", "echo off"},
       {kSchedulerLine, "SET MOUSE=C:\\MOUSE", "echo off"}},
      {"the last of several mouse lines", {"MOUSE.COM", "x", "C:\\DRV\\MOUSE.SYS", "y"},
       {"MOUSE.COM", "x", "C:\\DRV\\MOUSE.SYS", kSchedulerLine, "y"}},
      {"an old line of the program is replaced", {"echo off", "c:\\kovra\\planrunr.exe /OLD", "x"},
       {kSchedulerLine, "echo off", "x"}},
      {"every old line goes", {"C:\\KOVRA\\PLANRUNR.EXE", "MOUSE", "C:\\KOVRA\\PLANRUNR.EXE /RUN"},
       {"MOUSE", kSchedulerLine}},
      {"empty table", {}, {kSchedulerLine}},
  };
  for (const Case& c : cases) {
    // The flag is -1 here and 1 in the repeat below, as any value but 0 means install.
    BatchEdit edit = PlanBatchEdit(c.lines, kScheduler, "", "/RUN", -1);
    EXPECT_TRUE(edit.rewrite) << c.name;
    EXPECT_EQ(edit.lines, c.expected) << c.name;
    // Installing again gives the same lines.
    EXPECT_EQ(PlanBatchEdit(edit.lines, kScheduler, "", "/RUN", 1).lines, c.expected) << c.name;
  }
}

// The blank after the path is added even when the arguments are empty, so the second line ends in
// a blank. Only the path is put in capitals; prefix and arguments go in as given.
TEST(AutoexecPlan, StartLineHasPrefixCapitalPathBlankAndArguments) {
  BatchEdit edit = PlanBatchEdit({}, "c:\\kovra\\guardtsr.exe", "LH ", "/COPY ", 1);
  EXPECT_EQ(edit.lines, Lines{"LH C:\\KOVRA\\GUARDTSR.EXE /COPY "});
  edit = PlanBatchEdit({}, "C:\\KOVRA\\GUARDTSR.EXE", "", "", 1);
  EXPECT_EQ(edit.lines, Lines{"C:\\KOVRA\\GUARDTSR.EXE "});
}

// Removal stops at the first match, whatever its case, so the second PLANRUNR line stays. An
// install would drop both.
TEST(AutoexecPlan, RemoveTakesOnlyTheFirstLineNamingTheProgram) {
  BatchEdit edit = PlanBatchEdit({"echo off", "c:\\kovra\\planrunr.exe /run", "MOUSE",
                                  "C:\\KOVRA\\PLANRUNR.EXE /RUN"},
                                 kScheduler, "", "/RUN", 0);
  EXPECT_TRUE(edit.rewrite);
  EXPECT_EQ(edit.lines, (Lines{"echo off", "MOUSE", "C:\\KOVRA\\PLANRUNR.EXE /RUN"}));

  // GUARDTSR does not contain the stem C:\KOVRA\PLANRUNR, so no rewrite is asked for and
  // EditAutoexec would leave the file alone.
  edit = PlanBatchEdit({"echo off", "C:\\KOVRA\\GUARDTSR.EXE"}, kScheduler, "", "/RUN", 0);
  EXPECT_FALSE(edit.rewrite);
}

class AutoexecFileTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ResetMainFlow("/Q");
    quietMode = true;  // the size message is printed all the same
    MapDrive('C');
    EnterDirectory("C:\\WORK");
  }

  void Install(int flag, const std::string& batch = "C:\\AUTOEXEC.BAT") {
    EditAutoexec(batch, kScheduler, "", "/RUN", flag);
  }
};

// The two default lines are written to disk before the plan is made, so they count as the content
// before the first change and go into the backup.
TEST_F(AutoexecFileTest, NewAutoexecGetsEchoAndPromptAndTheBackupHoldsThem) {
  Install(-1);
  EXPECT_EQ(Read("AUTOEXEC.BAT"), "C:\\KOVRA\\PLANRUNR.EXE /RUN\r\necho off\r\nprompt $p$g\r\n");
  EXPECT_EQ(Read("AUTOEXEC.VLM"), "echo off\r\nprompt $p$g\r\n");
}

// The default file is created before the flag is looked at. The plan then finds nothing to remove,
// and the editor returns before it reaches the backup.
TEST_F(AutoexecFileTest, RemovingWithoutAutoexecLeavesTheTwoLinesAndNoBackup) {
  Install(0);
  EXPECT_EQ(Read("AUTOEXEC.BAT"), "echo off\r\nprompt $p$g\r\n");
  EXPECT_FALSE(Exists("AUTOEXEC.VLM"));
}

// Only a name containing AUTOEXEC.BAT gets the default lines. Another missing file starts from an
// empty table, which a removal leaves alone and an install turns into one line.
TEST_F(AutoexecFileTest, OtherMissingBatchFileGetsTheSingleLineOrStaysAbsent) {
  Install(0, "C:\\START.BAT");
  EXPECT_FALSE(Exists("START.BAT"));
  Install(-1, "C:\\START.BAT");
  EXPECT_EQ(Read("START.BAT"), kSchedulerLine + "\r\n");
  EXPECT_FALSE(Exists("START.VLM"));  // there was nothing to back up
}

TEST_F(AutoexecFileTest, BackupHoldsTheFileAsItWasBeforeTheFirstChange) {
  // The second line ends in a bare line feed on purpose: the rewritten file gets a full line end
  // there, while the backup must keep the original bytes.
  const std::string original = "@ECHO OFF\r\nC:\\MOUSE\\MOUSE.COM\nPATH C:\\DOS\r\n";
  Write("AUTOEXEC.BAT", original);
  Install(-1);
  const std::string installed =
      "@ECHO OFF\r\nC:\\MOUSE\\MOUSE.COM\r\nC:\\KOVRA\\PLANRUNR.EXE /RUN\r\nPATH C:\\DOS\r\n";
  EXPECT_EQ(Read("AUTOEXEC.BAT"), installed);
  EXPECT_EQ(Read("AUTOEXEC.VLM"), original);
  Install(-1);  // the same again
  EXPECT_EQ(Read("AUTOEXEC.BAT"), installed);
  Install(0);
  EXPECT_EQ(Read("AUTOEXEC.BAT"), "@ECHO OFF\r\nC:\\MOUSE\\MOUSE.COM\r\nPATH C:\\DOS\r\n");
  EXPECT_EQ(Read("AUTOEXEC.VLM"), original);
}

// The limit applies to the lines read, not to those written: 150 lines pass and the result holds
// 151.
TEST_F(AutoexecFileTest, HundredFiftyLinesAreProcessedOneMoreIsTooLarge) {
  std::string lines;
  for (int i = 1; i <= 150; ++i) lines += "REM " + std::to_string(i) + "\r\n";
  Write("AUTOEXEC.BAT", lines);
  Install(-1);
  EXPECT_EQ(Read("AUTOEXEC.BAT"), kSchedulerLine + "\r\n" + lines);
  EXPECT_EQ(ScreenRowText(1), "");

  const std::string tooMany = lines + "REM 151\r\n";
  Write("AUTOEXEC.BAT", tooMany);
  // The backup of the first install is deleted, so that the check below shows the refused run made
  // none.
  fs::remove(root / "AUTOEXEC.VLM");
  Install(-1);  // quiet mode: the message is printed all the same
  EXPECT_EQ(Read("AUTOEXEC.BAT"), tooMany);
  EXPECT_FALSE(Exists("AUTOEXEC.VLM"));
  EXPECT_EQ(ScreenRowText(1), "C:\\AUTOEXEC.BAT too large to process!");
}

}  // namespace
}  // namespace kovra
