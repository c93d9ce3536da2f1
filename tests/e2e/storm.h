// The login storm of the end-to-end tests: many workstations run the agent
// at once against one server directory, each installing one item of three
// files, the DOS task scheduler and meeting a missing source directory;
// afterwards every workstation's block stands once and whole in each
// shared log, and nothing of the lock protocol is left behind. Also the
// large copy that a server lost in its middle interrupts.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "scheduling/schedule_file.h"

namespace kovra::e2e {

inline const std::vector<std::string> kStormFiles = {"A.TXT", "B.TXT", "C.TXT"};

// One item of three files from F:\MASTER\WORD, a missing source directory
// (an error event) and the DOS task scheduler installed from F:\KOVRA.
inline void WriteStormConfiguration(const Sandbox& box) {
  std::vector<FileListEntry> word;
  for (const std::string& f : kStormFiles) {
    word.push_back(MakeListEntry(f, UpdateByDate, 0x20));
    box.WriteFile("F:\\MASTER\\WORD\\" + f, "master copy of " + f + "\r\n");
  }
  box.WriteFileList(4, "Word", word);
  box.WriteFileList(5, "Gone", {MakeListEntry("X.TXT", UpdateByDate, 0x20)});
  box.WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD"),
                          MakeProgram(5, "Gone", "F:\\GONE", "C:\\GONE")});
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {4, 5})});
  ScheduleHeader header;
  header.dosSchedulerFlag = -1;
  box.WriteSchedule("F:\\KOVRA\\7.SCH", header, {});
}

// The agent's directory (a host path, as the server holds it) after a
// storm of `agents` runs: one whole block of each station in each log, no
// temporary log and no lock file left.
inline void ExpectStormLanded(const std::string& kovraDir, std::size_t agents) {
  auto activity = LogBlocks(ReadHostFile(kovraDir + "/AGENT.LOG"), false);
  auto errors = LogBlocks(ReadHostFile(kovraDir + "/AGENTERR.LOG"), true);
  EXPECT_EQ(activity.size(), agents);
  EXPECT_EQ(errors.size(), agents);
  std::vector<std::string> expected = {Event("Word", "Installing")};
  for (const std::string& f : kStormFiles) expected.push_back(Event("C:\\WORD\\" + f, "Adding File"));
  for (const auto& [station, lines] : activity) {
    ASSERT_GE(lines.size(), expected.size()) << station;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), expected) << station;
  }
  for (const auto& [station, lines] : errors)
    EXPECT_EQ(lines, std::vector<std::string>{Event("F:\\GONE\\", "Source Directory Not Found!")}) << station;
  EXPECT_EQ(TempLogNames(kovraDir), std::vector<std::string>{});
  EXPECT_FALSE(HostExists(kovraDir + "/AGENT.LCK"));
  EXPECT_FALSE(HostExists(kovraDir + "/AGENTERR.LCK"));
}

// What every workstation of a storm installed on its C: (root/ws<n>).
inline void ExpectStormInstalled(const std::string& root, int agents) {
  for (int i = 0; i < agents; ++i) {
    std::string c = root + "/ws" + std::to_string(i);
    for (const std::string& f : kStormFiles)
      EXPECT_EQ(ReadHostFile(c + "/WORD/" + f), "master copy of " + f + "\r\n") << "ws" << i;
    EXPECT_EQ(ReadHostFile(c + "/KOVRA/PLANRUNR.EXE"), "stand-in for PLANRUNR.EXE\r\n") << "ws" << i;
    EXPECT_EQ(ReadHostFile(c + "/KOVRA/SCREEN.INI"), "stand-in for SCREEN.INI\r\n") << "ws" << i;
  }
}

// One item of one large master at master (a host path on the server,
// mostly a hole on its disk, so that the copy takes long enough to be
// caught in the middle), installed to C:\BIG.
inline void WriteBigCopyConfiguration(const Sandbox& box, const std::string& master) {
  std::filesystem::create_directories(std::filesystem::path(master).parent_path());
  WriteHostFile(master, "start of a large file\r\n");
  ASSERT_EQ(truncate(master.c_str(), 512LL << 20), 0);
  box.WriteFileList(4, "Big", {MakeListEntry("BIG.DAT", UpdateByDate, 0x20)});
  box.WriteProgramTitles({MakeProgram(4, "Big", "F:\\MASTER\\BIG", "C:\\BIG")});
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {4})});
}

// The run the server was lost under ended as such a run ends: exit 0, and
// the copy reported a device error, not a source that ended early.
inline void ExpectCopyEndedByTheLostServer(const RunResult& result) {
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("C:\\BIG\\BIG.DAT - Copy Error #57: Device I/O error"), std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("Input past end"), std::string::npos) << result.output;
}

}  // namespace kovra::e2e
