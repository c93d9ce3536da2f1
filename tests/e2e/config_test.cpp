// The workstation's start-up files changed by the real agent: the DOS
// scheduler and its AUTOEXEC.BAT line, the Windows scheduler's load= entry
// in WIN.INI, and the virus monitor with the group's settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text_helpers.h"
#include "e2e/harness.h"
#include "scheduling/schedule_file.h"

namespace kovra::e2e {
namespace {

// Runs the agent in a sandbox and compares the start-up files it leaves on C: byte for byte. The
// fixture puts the master programs and group settings on F:, then each test sets the scheduler
// flags or the monitor settings, runs the agent and reads the results back. Several tests run it
// again in the same sandbox, so later expectations build on what earlier runs left. The group
// number also appears literally in the names 7.SCH and 7.GRD, so these must change together.
constexpr int kGroupNumber = 7;

// A monitor program with its message area at offset 512.
std::string MonitorImage(std::size_t areaOffset = 512) {
  // The last 20 bytes start with the area's offset, low byte first: 512 is stored as 0, 2 and 4000
  // as 160, 15. An offset of 2000 or more gets no "\r\n$" mark, because the image is only 2048
  // bytes long.
  std::string bytes(2048, 'G');
  bytes.replace(areaOffset < 2000 ? areaOffset : 0, 3, areaOffset < 2000 ? "\r\n$" : "GGG");
  bytes[bytes.size() - 20] = static_cast<char>(areaOffset % 256);
  bytes[bytes.size() - 19] = static_cast<char>(areaOffset / 256);
  return bytes;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.WriteGroupFile({MakeGroup("Sales", "SALES", kGroupNumber)});
    box.WriteProgramTitles({});
    box.WriteFile("F:\\KOVRA\\PLANRUNR.EXE", "dos scheduler");
    box.WriteFile("F:\\KOVRA\\SCREEN.INI", "[screen]\r\n");
    box.WriteFile("F:\\KOVRA\\PLANRUNW.EXE", "windows scheduler");
    box.WriteFile("F:\\KOVRA\\GUARDTSR.EXE", MonitorImage());
  }
  // Rewrites the whole group schedule without events. The tests pass -1 for on and 0 for off, and
  // a second call switches a scheduler between two runs.
  void Flags(int dosScheduler, int windowsScheduler) {
    ScheduleHeader header;
    header.dosSchedulerFlag = static_cast<std::int16_t>(dosScheduler);
    header.windowsSchedulerFlag = static_cast<std::int16_t>(windowsScheduler);
    box.WriteSchedule("F:\\KOVRA\\7.SCH", header, {});
  }
  RunResult Run(const std::map<std::string, std::string>& env = {}) {
    RunOptions options;
    options.args = {"/G=SALES", "/S=WS1", "/Q"};
    options.env = env;
    RunResult result = box.Run(options);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result;
  }
  // Bit 0 of the DOS attribute byte is the read-only flag.
  bool ReadOnly(const std::string& dosPath) {
    return (HostDosAttributes(box.HostPath(dosPath)) & 0x01) != 0;
  }

  // googletest builds a new fixture for each test, so no files carry over between tests.
  Sandbox box;
};

TEST_F(ConfigTest, SchedulerIsInstalledReadOnlyAndStartedFromAutoexec) {
  Flags(-1, 0);
  ASSERT_FALSE(box.Exists("C:\\KOVRA"));
  Run();
  EXPECT_EQ(box.ReadFile("C:\\KOVRA\\PLANRUNR.EXE"), "dos scheduler");
  EXPECT_EQ(box.ReadFile("C:\\KOVRA\\SCREEN.INI"), "[screen]\r\n");
  EXPECT_TRUE(ReadOnly("C:\\KOVRA\\PLANRUNR.EXE"));
  EXPECT_TRUE(ReadOnly("C:\\KOVRA\\SCREEN.INI"));
  const std::string installed = CrLfLines({"C:\\KOVRA\\PLANRUNR.EXE /RUN", "echo off", "prompt $p$g"});
  EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.BAT"), installed);
  EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.VLM"), CrLfLines({"echo off", "prompt $p$g"}));

  // A repeated run must not add the scheduler line twice.
  Run();
  EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.BAT"), installed);

  // Switching the scheduler off takes out its line but leaves the installed files in place.
  Flags(0, 0);
  Run();
  EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.BAT"), CrLfLines({"echo off", "prompt $p$g"}));
  EXPECT_TRUE(box.Exists("C:\\KOVRA\\PLANRUNR.EXE"));
  EXPECT_TRUE(box.Exists("C:\\KOVRA\\SCREEN.INI"));
}

TEST_F(ConfigTest, SchedulerLineFollowsTheMouseDriver) {
  Flags(-1, 0);
  // The SET line also contains MOUSE, yet the scheduler goes after the line that starts MOUSE.COM.
  box.WriteFile("C:\\AUTOEXEC.BAT", CrLfLines({"@echo off", "SET MOUSE=C:\\MOUSE", "C:\\MOUSE\\MOUSE.COM", "PATH C:\\DOS"}));
  Run();
  EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.BAT"),
            CrLfLines({"@echo off", "SET MOUSE=C:\\MOUSE", "C:\\MOUSE\\MOUSE.COM",
                       "C:\\KOVRA\\PLANRUNR.EXE /RUN", "PATH C:\\DOS"}));
}

TEST_F(ConfigTest, LoadEntryIsAddedAndRemovedInWinIniBesideWinCom) {
  box.WriteFile("C:\\WINDOWS\\WIN.COM", "");
  box.WriteFile("C:\\WINDOWS\\WIN.INI",
                CrLfLines({"[windows]", "load=C:\\TOOLS\\CLOCK.EXE", "run=", "", "[desktop]", "Tile=1"}));
  const std::map<std::string, std::string> env = {{"PATH", "C:\\DOS;C:\\WINDOWS"}};
  Flags(0, -1);
  Run(env);
  EXPECT_EQ(box.ReadFile("C:\\WINDOWS\\WIN.INI"),
            CrLfLines({"[windows]", "load=C:\\TOOLS\\CLOCK.EXE F:\\KOVRA\\PLANRUNW.EXE", "run=", "",
                       "[desktop]", "Tile=1"}));

  box.WriteFile("C:\\WINDOWS\\WIN.INI",
                CrLfLines({"[windows]", "load=C:\\A.EXE F:\\KOVRA\\PLANRUNW.EXE C:\\B.EXE"}));
  Flags(0, 0);
  Run(env);
  // Only the entry's own text is cut out, so the blanks on both sides of it remain, giving two in
  // a row.
  EXPECT_EQ(box.ReadFile("C:\\WINDOWS\\WIN.INI"), CrLfLines({"[windows]", "load=C:\\A.EXE  C:\\B.EXE"}));

  // Small letters count as absent: the entry is added in capitals.
  box.WriteFile("C:\\WINDOWS\\WIN.INI", CrLfLines({"[windows]", "load=f:\\kovra\\planrunw.exe"}));
  Flags(0, -1);
  Run(env);
  EXPECT_EQ(box.ReadFile("C:\\WINDOWS\\WIN.INI"),
            CrLfLines({"[windows]", "load=f:\\kovra\\planrunw.exe F:\\KOVRA\\PLANRUNW.EXE"}));
  // No backup or temporary file may stay behind in the Windows directory.
  EXPECT_EQ(box.List("C:\\WINDOWS"), (std::vector<std::string>{"WIN.COM", "WIN.INI"}));
}

TEST_F(ConfigTest, VirusMonitorGetsItsSwitchesAndMessage) {
  Flags(0, 0);
  const std::string seventy =
      "Virus found! Leave the computer as it is and call 1234 at once, pls.";
  ASSERT_EQ(seventy.size(), 68u);
  // The later "VSINSTALL: 0", with no blank before its colon, does not cancel the install.
  box.WriteFile("F:\\KOVRA\\7.GRD",
                CrLfLines({"VSINSTALL : 1", "VSCOPY : 1", "VSWARM : 0", "VSIOPTION : 2",
                           "VSINSTALL: 0", "VSMSG : " + seventy + "!!"}));
  Run({{"KOVRA_DOS_VERSION", "6.22"}});
  EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.BAT"),
            CrLfLines({"LH C:\\KOVRA\\GUARDTSR.EXE /COPY ", "echo off", "prompt $p$g"}));
  const std::string installed = box.ReadFile("C:\\KOVRA\\GUARDTSR.EXE");
  ASSERT_EQ(installed.size(), 2048u);
  // The message is cut to 60 characters and closed with "\r\n$", filling 63 bytes from 512 to 574;
  // everything from 575 on, trailer included, must match the master.
  EXPECT_EQ(installed.substr(512, 63), seventy.substr(0, 60) + "\r\n$");
  EXPECT_TRUE(installed.substr(0, 512) == MonitorImage().substr(0, 512));
  EXPECT_TRUE(installed.substr(575) == MonitorImage().substr(575));
  EXPECT_TRUE(ReadOnly("C:\\KOVRA\\GUARDTSR.EXE"));

  // Under DOS 4 the monitor is not loaded high.
  Run({{"KOVRA_DOS_VERSION", "4.01"}});
  // The LH line from the first run is replaced, so the monitor is still started once.
  EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.BAT"),
            CrLfLines({"C:\\KOVRA\\GUARDTSR.EXE /COPY ", "echo off", "prompt $p$g"}));
}

TEST_F(ConfigTest, MonitorWithTrailerPastTheEndIsLeftUnchanged) {
  Flags(0, 0);
  // Offset 4000 lies beyond the 2048-byte image, so the program is installed without the message.
  box.WriteFile("F:\\KOVRA\\GUARDTSR.EXE", MonitorImage(4000));
  box.WriteFile("F:\\KOVRA\\7.GRD", CrLfLines({"VSINSTALL : 1", "VSMSG : Hello"}));
  Run();
  EXPECT_TRUE(box.ReadFile("C:\\KOVRA\\GUARDTSR.EXE") == MonitorImage(4000));
}

}  // namespace
}  // namespace kovra::e2e
