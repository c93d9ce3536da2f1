// The harness itself: DOS paths to host paths, attributes, record files.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace kovra::e2e {
namespace {

TEST(CoreHarness, DosPathsFindHostEntriesWithoutRegardToCase) {
  Sandbox box;
  WriteHostFile(box.driveC + "/Apps/ReadMe.txt", "x");
  EXPECT_EQ(box.HostPath("C:\\APPS\\README.TXT"), box.driveC + "/Apps/ReadMe.txt");
  // No entry matches the last part, so it comes back in capitals, while the folder that exists
  // keeps the host's spelling: apps gives Apps, new.txt gives NEW.TXT.
  EXPECT_EQ(box.HostPath("c:\\apps\\new.txt"), box.driveC + "/Apps/NEW.TXT");
  // A name without a drive is looked up in the agent's folder.
  EXPECT_EQ(box.HostPath("NETGROUP.CNF"), box.agentDir + "/NETGROUP.CNF");
  box.WriteFile("F:\\KOVRA\\A\\B.TXT", "abc");
  EXPECT_EQ(box.ReadFile("f:\\kovra\\a\\b.txt"), "abc");
  EXPECT_TRUE(box.Exists("F:\\KOVRA\\WSTENDER.EXE"));
  EXPECT_FALSE(box.Exists("F:\\KOVRA\\NONE"));
}

TEST(CoreHarness, AttributesRoundTripThroughTheHost) {
  Sandbox box;
  box.WriteFile("C:\\F.TXT", "x");
  std::string path = box.HostPath("C:\\F.TXT");
  EXPECT_EQ(HostDosAttributes(path), 0x00);  // nothing stored
  EXPECT_EQ(HostDosAttributes(box.driveC), 0x10);
  SetHostDosAttributes(path, 0x23);
  EXPECT_EQ(HostDosAttributes(path), 0x23);
  // Setting replaces the whole word: going from 0x23 to 0x02 must clear read-only and archive
  // (0x21) and leave hidden alone.
  SetHostDosAttributes(path, 0x02);
  EXPECT_EQ(HostDosAttributes(path), 0x02);
  // A missing entry gives -1, which keeps it apart from a file with nothing stored, 0x00.
  EXPECT_EQ(HostDosAttributes(box.driveC + "/missing"), -1);
}

TEST(CoreHarness, ConfigurationFilesHaveWholeRecords) {
  Sandbox box;
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, {4})});
  box.WriteProgramTitles({MakeProgram(4, "Word", "F:\\W", "C:\\W")});
  std::string groups = box.ReadFile("NETGROUP.CNF");
  // One group makes two records, because the file starts with one that holds the type text.
  ASSERT_EQ(groups.size(), 2 * kGroupRecordSize);
  EXPECT_EQ(groups.substr(0, 25), kGroupFileType);
  EXPECT_EQ(box.ReadFile("PROTITLE.CNF").size(), 2 * kProgramRecordSize);
}

}  // namespace
}  // namespace kovra::e2e
