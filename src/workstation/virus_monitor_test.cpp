#include "workstation/virus_monitor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"
#include "unit/bytes_read.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Only blanks are skipped at the front, so a tab gives 0. An E without digits after it is not part
// of the number: "1E" is 1. Numbers too large even for a double end at the limits of the 16-bit
// range, and one too small for it becomes 0.
TEST(MonitorSettingsText, NumbersAreDecimalRoundedHalfToEven) {
  struct Case {
    std::string text;
    int number;
  };
  const Case cases[] = {
      {"1", 1},      {"  2", 2},    {"2.5", 2},     {"3.5", 4},       {"-2.5", -2},
      {"1.5", 2},    {"0.4", 0},    {".5", 0},      {"+7", 7},        {"12abc", 12},
      {"7 8", 7},    {"abc", 0},    {"", 0},        {"-", 0},         {"1e2", 100},
      {"1E", 1},     {"2.5e1", 25}, {"99999", 32767}, {"-40000", -32768}, {"\t1", 0},
      {"1e400", 32767}, {"-1e400", -32768}, {"5.", 5}, {"1e-400", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SettingNumber(c.text), c.number) << "'" << c.text << "'";
}

// The value starts exactly two characters after the first colon and keeps its blanks from there
// on, so the message still ends in one. VSWARM with 0 adds no switch.
TEST(MonitorSettingsText, NameBeforeTheFirstBlankAndValueTwoAfterTheColon) {
  MonitorSettings s = ParseMonitorSettings({"VSINSTALL : 1", "VSCOPY : 1", "VSWARM : 0",
                                            "VSIOPTION : 2", "VSMSG : Call  the help desk ",
                                            "VSPATH : C:\\BOOT.BAT"});
  EXPECT_EQ(s.installFlag, 1);
  EXPECT_EQ(s.installOption, 2);
  EXPECT_EQ(s.switches, "/COPY ");
  EXPECT_EQ(s.message, "Call  the help desk ");  // not trimmed
  EXPECT_EQ(s.batchFile, "C:\\BOOT.BAT");

  struct Case {
    const char* name;
    std::string line;
    int installFlag;
  };
  // With "VSINSTALL :12" the 1 stands where a blank is expected and is skipped, which leaves 2. In
  // "VSINSTALL: 1" the first blank comes after the colon, so the whole line is passed over.
  const Case cases[] = {
      {"no blank before the colon", "VSINSTALL: 1", 0},
      {"no blank at all", "VSINSTALL:1", 0},
      {"no colon", "VSINSTALL 1", 0},
      {"small letters", "vsinstall : 1", 1},
      {"several blanks", "VSINSTALL   : 3", 3},
      {"value starts two after the colon", "VSINSTALL :12", 2},
      {"unknown name", "VSINSTAL : 1", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseMonitorSettings({c.line}).installFlag, c.installFlag) << c.name;
}

// Only single values are overridden by later lines: VSINSTALL ends as 0, but VSBOOT given twice
// adds its switch twice. A switch needs a number above 0, so -1 adds none. "/DISK " is not part of
// the parsed switches; MonitorStartOptions puts it at the end for option 1.
TEST(MonitorSettingsText, SwitchesInLineOrderDiskLastLaterLinesOverride) {
  MonitorSettings s = ParseMonitorSettings({"VSIOPTION : 1", "VSFREEZE : 1", "VSBOOT : 2",
                                            "VSCOPY : 1", "VSINSTALL : 1", "VSBOOT : 1",
                                            "VSWARM : -1", "VSINSTALL : 0"});
  std::string prefix, switches;
  MonitorStartOptions(s, 622, prefix, switches);
  EXPECT_EQ(s.installFlag, 0);
  EXPECT_EQ(prefix, "");
  EXPECT_EQ(switches, "/FREEZE /BOOT /COPY /BOOT /DISK ");
}

TEST(MonitorSettingsText, OnlyTheFirstFiftyLinesCount) {
  Lines lines(49, "REM");
  lines.push_back("VSCOPY : 1");
  lines.push_back("VSBOOT : 1");
  EXPECT_EQ(ParseMonitorSettings(lines).switches, "/COPY ");
}

TEST(MonitorSettingsText, LoadHighFromDosFive) {
  MonitorSettings s;
  s.installOption = 2;
  s.switches = "/COPY ";
  std::string prefix, switches;
  MonitorStartOptions(s, 622, prefix, switches);
  EXPECT_EQ(prefix + "C:\\KOVRA\\GUARDTSR.EXE " + switches, "LH C:\\KOVRA\\GUARDTSR.EXE /COPY ");
  // 500 and 499 are the two sides of the limit; below it the prefix from the call before must be
  // cleared again.
  MonitorStartOptions(s, 500, prefix, switches);
  EXPECT_EQ(prefix, "LH ");
  MonitorStartOptions(s, 499, prefix, switches);
  EXPECT_EQ(prefix, "");
}

// A program image: filler bytes, the area at offset, the 20-byte trailer.
std::string ProgramImage(std::size_t size, std::size_t trailerOffset, const std::string& area = {}) {
  std::string bytes(size, '\0');
  // The filler repeats only after 23 bytes, so a byte written in the wrong place or shifted shows
  // up when images are compared.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 23);
  if (!area.empty() && trailerOffset + area.size() <= size) bytes.replace(trailerOffset, area.size(), area);
  // The offset goes in with its low byte first: 700 is stored as 188 and 2, since 2 * 256 + 188 =
  // 700. The size must be at least 20, or these positions would lie before the start of the image.
  bytes[size - 20] = static_cast<char>(trailerOffset % 256);
  bytes[size - 19] = static_cast<char>(trailerOffset / 256);
  return bytes;
}

// The results are all 63 bytes long: 60 + 3 for the cut text, 2 + 3 + 58 for "Hi" and 3 + 60 for
// the empty one. Reading takes the first 60 bytes, so a full message is read without its ending,
// while a shorter one has the ending taken off.
TEST(MonitorArea, AreaHoldsSixtyCharactersAndTheEnding) {
  const std::string seventy(70, 'x');
  EXPECT_EQ(MonitorMessageArea(seventy), std::string(60, 'x') + "\r\n$");
  EXPECT_EQ(MonitorMessageArea("  Hi  "), "Hi\r\n$" + std::string(58, '\0'));
  EXPECT_EQ(MonitorMessageArea(""), "\r\n$" + std::string(60, '\0'));
  EXPECT_EQ(MonitorMessageFromArea(MonitorMessageArea("  Hi  ")), "Hi");
  EXPECT_EQ(MonitorMessageFromArea(MonitorMessageArea(seventy)), std::string(60, 'x'));
  EXPECT_EQ(MonitorMessageFromArea(MonitorMessageArea("")), "");
}

TEST(MonitorArea, TrailerOffsetMustLeaveRoomBeforeTheTrailer) {
  struct Case {
    std::size_t size, offset;
    long expected;
  };
  // In a file of 1000 bytes the trailer starts at 980. An area at 917 ends there exactly (917 + 63
  // = 980), and one at 918 would reach a byte into it. The smallest file with room for both has 63
  // + 20 = 83 bytes.
  const Case cases[] = {
      {1000, 100, 100}, {1000, 0, 0},     {1000, 917, 917},  // area ends right at the trailer
      {1000, 918, -1},  {1000, 980, -1},  {1000, 5000, -1}, {83, 0, 0}, {82, 0, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MonitorAreaOffset(ProgramImage(c.size, c.offset)), c.expected)
        << c.size << " " << c.offset;
  EXPECT_EQ(MonitorAreaOffset(std::string(19, '\0')), -1);
}

// The current directory is the server's, because InstallVirusMonitor looks for its settings file
// and the monitor by bare name. The group number 12345 makes that settings file 12345.GRD.
class MonitorFileTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ResetMainFlow("/Q");
    MapStationAndServer();
    EnterDirectory("C:\\WORK");
    EnterDirectory("F:\\KOVRA");
    groupNumberText = "12345";
    writesRestartFileServices = true;
  }

  // The server's monitor program, stamped in the past like a release.
  void ServerMonitor(const std::string& bytes) {
    // The stamp is moved ten days back so that it differs from the time of the test. A message
    // written into the copy would leave it with a current stamp, and only giving back the server's
    // makes the two equal again.
    Write("f/KOVRA/GUARDTSR.EXE", bytes);
    // Whole even seconds, as DOS stamps keep them.
    const auto past = fs::last_write_time(Host("f/KOVRA/GUARDTSR.EXE")) - std::chrono::hours(240);
    fs::last_write_time(Host("f/KOVRA/GUARDTSR.EXE"),
                        std::chrono::floor<std::chrono::duration<long long, std::ratio<2>>>(past));
    ResetFileServices();
  }
};

TEST_F(MonitorFileTest, WriteChangesOnlyTheSixtyThreeBytesAndReadGivesTheMessage) {
  const std::string image = ProgramImage(2000, 700);
  Write("c/GUARD.EXE", image);
  const std::string seventy = "Virus alert! Switch the computer off and call the help desk now.";
  // With the six digits the text has 70 characters, so it is cut at 60; the blanks around it are
  // removed before the cut and take up no room.
  EXPECT_EQ(MonitorMessage("C:\\GUARD.EXE", "  " + seventy + "123456  ", -1), "");
  std::string expected = image;
  expected.replace(700, 63, MonitorMessageArea(seventy + "123456"));
  EXPECT_TRUE(Read("c/GUARD.EXE") == expected);
  // Read back trimmed: the cut left a blank at the end.
  EXPECT_EQ(MonitorMessage("C:\\GUARD.EXE", "", 0), TrimBlanks((seventy + "123456").substr(0, 60)));

  EXPECT_EQ(MonitorMessage("C:\\GUARD.EXE", "Short", -1), "");
  EXPECT_EQ(MonitorMessage("C:\\GUARD.EXE", "ignored", 0), "Short");
  // The shorter message replaces the whole area, 5 + 3 + 55 = 63 bytes, so nothing of the long one
  // is left behind it.
  EXPECT_EQ(Read("c/GUARD.EXE").substr(700, 63), "Short\r\n$" + std::string(55, '\0'));
  EXPECT_EQ(Read("c/GUARD.EXE").size(), 2000u);
}

TEST_F(MonitorFileTest, MissingFileOrTrailerPointingNowhereReadsEmptyAndIsNeverWritten) {
  EXPECT_EQ(MonitorMessage("C:\\NONE.EXE", "x", -1), "");
  EXPECT_FALSE(fs::exists(Host("c/NONE.EXE")));
  // The trailer starts at 1980, so none of these areas fits; 1918 misses by a single byte. For the
  // first two offsets "Old" really stands in the image, and a check that was too loose would
  // return it.
  for (std::size_t offset : {1950u, 1918u, 65535u}) {
    const std::string image = ProgramImage(2000, offset, "Old\r\n$");
    Write("c/GUARD.EXE", image);
    EXPECT_EQ(MonitorMessage("C:\\GUARD.EXE", "", 0), "") << offset;
    MonitorMessage("C:\\GUARD.EXE", "New message", -1);
    EXPECT_TRUE(Read("c/GUARD.EXE") == image) << offset;
  }
}

// Covers the whole path in one run: copy, message, stamp, attributes and start line. Option 2
// gives the "LH " prefix, and the message of 70 characters arrives cut to 60.
TEST_F(MonitorFileTest, InstallCopiesWritesTheMessageAndAddsTheStartLine) {
  ServerMonitor(ProgramImage(3000, 1000));
  const std::string seventy(70, 'm');
  Write("f/KOVRA/12345.GRD", "VSINSTALL : 1\r\nVSCOPY : 1\r\nVSWARM : 0\r\nVSIOPTION : 2\r\nVSMSG : " +
                                 seventy + "\r\n");
  InstallVirusMonitor();
  EXPECT_EQ(Read("c/AUTOEXEC.BAT"), "LH C:\\KOVRA\\GUARDTSR.EXE /COPY \r\necho off\r\nprompt $p$g\r\n");
  const std::string installed = Read("c/KOVRA/GUARDTSR.EXE");
  ASSERT_EQ(installed.size(), 3000u) << "the synchronisation did not copy the monitor";
  EXPECT_EQ(installed.substr(1000, 63), std::string(60, 'm') + "\r\n$");
  // The copy keeps the server's stamp and its read-only attribute.
  EXPECT_EQ(fs::last_write_time(Host("c/KOVRA/GUARDTSR.EXE")),
            fs::last_write_time(Host("f/KOVRA/GUARDTSR.EXE")));
  EXPECT_EQ(GetAttributes("C:\\KOVRA\\GUARDTSR.EXE") & kAttrReadOnly, kAttrReadOnly);
  EXPECT_EQ(CurrentDirectoryPath(), "F:\\KOVRA");
}

// Only the first 50 lines of the settings count: the file is read no
// further than they go, and a long line among them is passed over (it
// still ends where its line end is).
TEST_F(MonitorFileTest, SettingsAreReadNoFurtherThanTheFiftyLinesUsed) {
  ServerMonitor(ProgramImage(3000, 1000));
  std::string settings = "VSINSTALL : 1\r\nVSCOPY : 1\r\nREM " + std::string(4 << 20, 'x') + "\r\nVSBOOT : 1\r\n";
  for (int line = 5; line <= 50; ++line) settings += "REM line " + std::to_string(line) + "\r\n";
  settings += "VSWARM : 1\r\n";  // line 51: not read
  for (int i = 0; i < 16 * 1024; ++i) settings += "REM " + std::string(1000, 'y') + "\r\n";
  Write("f/KOVRA/12345.GRD", settings);
  const std::uint64_t before = BytesReadSoFar();
  InstallVirusMonitor();
  EXPECT_LT(BytesReadSoFar() - before, 8u << 20) << "the settings were read past their 50 lines";
  EXPECT_EQ(Read("c/AUTOEXEC.BAT").substr(0, 40), "C:\\KOVRA\\GUARDTSR.EXE /COPY /BOOT \r\necho");
}

TEST_F(MonitorFileTest, SecondRunWithTheSameMessageLeavesTheCopyAlone) {
  ServerMonitor(ProgramImage(3000, 1000));
  // The message has a colon of its own. The value is taken after the first colon of the line, so
  // the second one stays in the text.
  Write("f/KOVRA/12345.GRD", "VSINSTALL : 1\r\nVSMSG : Call the help desk: 1234\r\n");
  InstallVirusMonitor();
  const std::string installed = Read("c/KOVRA/GUARDTSR.EXE");
  ASSERT_EQ(installed.size(), 3000u) << "the synchronisation did not copy the monitor";
  EXPECT_EQ(installed.substr(1000, 30), "Call the help desk: 1234\r\n$" + std::string(3, '\0'));
  // A stamp newer than the server's keeps the synchronisation from copying
  // again and shows whether the message step touched the file (it would
  // give it the server's stamp).
  const auto stamp = fs::last_write_time(Host("c/KOVRA/GUARDTSR.EXE")) + std::chrono::hours(2);
  fs::last_write_time(Host("c/KOVRA/GUARDTSR.EXE"), stamp);
  ResetFileServices();
  const auto status = fs::status(Host("c/KOVRA/GUARDTSR.EXE")).permissions();
  ResetProgramTitles();
  InstallVirusMonitor();
  EXPECT_EQ(Read("c/KOVRA/GUARDTSR.EXE"), installed);
  EXPECT_EQ(fs::last_write_time(Host("c/KOVRA/GUARDTSR.EXE")), stamp);
  EXPECT_EQ(fs::status(Host("c/KOVRA/GUARDTSR.EXE")).permissions(), status);
  // The line is there once after two runs. Without VSIOPTION it has no prefix, and with no
  // switches it ends in the blank after the program name.
  EXPECT_EQ(Read("c/AUTOEXEC.BAT"), "C:\\KOVRA\\GUARDTSR.EXE \r\necho off\r\nprompt $p$g\r\n");
}

// Offset 2990 lies beyond the trailer's start at 2980. The message reads as empty and so differs
// from "Hello"; it is the check for a message area that keeps the installer from touching the
// copy.
TEST_F(MonitorFileTest, TrailerPastTheEndLeavesTheInstalledCopyUnchanged) {
  const std::string image = ProgramImage(3000, 2990);
  ServerMonitor(image);
  Write("f/KOVRA/12345.GRD", "VSINSTALL : 1\r\nVSMSG : Hello\r\n");
  InstallVirusMonitor();
  ASSERT_TRUE(fs::exists(Host("c/KOVRA/GUARDTSR.EXE")));
  EXPECT_TRUE(Read("c/KOVRA/GUARDTSR.EXE") == image);
  EXPECT_EQ(fs::last_write_time(Host("c/KOVRA/GUARDTSR.EXE")),
            fs::last_write_time(Host("f/KOVRA/GUARDTSR.EXE")));
}

TEST_F(MonitorFileTest, InstallFlagClearRemovesTheLineAndKeepsTheProgram) {
  ServerMonitor(ProgramImage(3000, 1000));
  Write("f/KOVRA/12345.GRD", "VSINSTALL : 1\r\nVSPATH : C:\\BOOT.BAT\r\n");
  Write("c/BOOT.BAT", "echo off\r\n");
  InstallVirusMonitor();
  EXPECT_EQ(Read("c/BOOT.BAT"), "C:\\KOVRA\\GUARDTSR.EXE \r\necho off\r\n");
  ASSERT_EQ(Read("c/KOVRA/GUARDTSR.EXE").size(), 3000u);
  // Without VSMSG the stored message is the empty one.
  EXPECT_EQ(Read("c/KOVRA/GUARDTSR.EXE").substr(1000, 63), "\r\n$" + std::string(60, '\0'));

  // With the flag at 0 the synchronisation and the message step are skipped and only the batch
  // file named by VSPATH is edited, so the program stays in place.
  Write("f/KOVRA/12345.GRD", "VSINSTALL : 0\r\nVSPATH : C:\\BOOT.BAT\r\n");
  InstallVirusMonitor();
  EXPECT_EQ(Read("c/BOOT.BAT"), "echo off\r\n");
  EXPECT_TRUE(fs::exists(Host("c/KOVRA/GUARDTSR.EXE")));
  EXPECT_EQ(Read("c/BOOT.VLM"), "echo off\r\n");
}

// A missing settings file is not the same as VSINSTALL 0: the function returns before any edit,
// and a start line that is already there stays.
TEST_F(MonitorFileTest, NoSettingsFileTouchesNothing) {
  ServerMonitor(ProgramImage(3000, 1000));
  Write("c/AUTOEXEC.BAT", "C:\\KOVRA\\GUARDTSR.EXE\r\n");
  InstallVirusMonitor();
  EXPECT_FALSE(fs::exists(Host("c/KOVRA")));
  EXPECT_EQ(Read("c/AUTOEXEC.BAT"), "C:\\KOVRA\\GUARDTSR.EXE\r\n");
}

}  // namespace
}  // namespace kovra
