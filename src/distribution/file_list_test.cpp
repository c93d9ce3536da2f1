#include "distribution/file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

using Texts = std::vector<std::string>;

// Pads the name to 13 characters because decoded names come back padded; without it the direct
// comparisons after a round trip would fail.
FileListEntry Entry(const std::string& name, int action, int attribute) {
  FileListEntry e;
  e.name = PadField(name, 13);
  e.action = static_cast<std::int16_t>(action);
  e.attribute = static_cast<std::int16_t>(attribute);
  return e;
}

TEST(FileListCodec, DecodesTheStoredExampleName) {
  // Each byte holds a character with its nibbles exchanged: 0x14 is 0x41, "A", and 0xE2 is 0x2E,
  // the dot.
  std::string bytes("\x14\x24\x34\xE2\x54\x85\x54", 7);
  // The filler is plain blanks, not exchanged ones, so the decoder has to trim before it
  // exchanges; otherwise 0x20 would turn into 0x02 inside the name.
  bytes.resize(13, ' ');
  bytes += std::string("\x02\x00\xFF\xFF", 4);
  FileListEntry e = DecodeFileListEntry(bytes, false);
  EXPECT_EQ(e.name, PadField("ABC.EXE", 13));
  EXPECT_EQ(e.action, 2);
  EXPECT_EQ(e.attribute, -1);
}

TEST(FileListCodec, EncodesFieldByFieldLittleEndian) {
  std::string bytes = EncodeFileListEntry(Entry("ABC.EXE", 1, 0x0123), false);
  ASSERT_EQ(bytes.size(), kFileListEntrySize);
  EXPECT_EQ(bytes.substr(0, 7), std::string("\x14\x24\x34\xE2\x54\x85\x54", 7));
  // The low byte comes first, so 0x0123 is stored as 23 01.
  EXPECT_EQ(bytes.substr(13), std::string("\x01\x00\x23\x01", 4));
  // The header is plain text.
  FileListEntry header;
  header.name = PadField("Word", 13);
  std::string h = EncodeFileListEntry(header, true);
  EXPECT_EQ(h.substr(0, 13), "Word         ");
  EXPECT_EQ(DecodeFileListEntry(h, true).name, "Word         ");
}

TEST(FileListCodec, RoundTripsEntriesAndCutsStoredNames) {
  // "12345678.123" is the longest 8.3 name, 12 characters, and leaves one blank of padding. The
  // values -1 and 32767 check that both words keep their sign and range.
  const FileListEntry entries[] = {Entry("A", 3, 0), Entry("README.TXT", 2, 33),
                                   Entry("12345678.123", -1, 32767)};
  for (const FileListEntry& e : entries) {
    FileListEntry back = DecodeFileListEntry(EncodeFileListEntry(e, false), false);
    EXPECT_EQ(back.name, e.name) << e.name;
    EXPECT_EQ(back.action, e.action) << e.name;
    EXPECT_EQ(back.attribute, e.attribute) << e.name;
  }
  // Blanks around the stored bytes and after the exchanged ones are not
  // part of the name; a zero byte ends it.
  std::string stored = std::string("  \x14\x24", 4) + std::string("\x02", 1) + std::string("\0\x34", 2) +
                       std::string(6, ' ') + std::string(4, '\0');
  // The zero byte drops 0x34 and all after it, the first trim removes the leading blanks, and 14
  // 24 02 becomes "AB" plus a blank, which the second trim takes off.
  EXPECT_EQ(DecodeFileListEntry(stored, false).name, PadField("AB", 13));
  // An all-zero record decodes to an empty name: the end of the list.
  EXPECT_EQ(CutAtNul(DecodeFileListEntry(std::string(17, '\0'), false).name), "");
}

// A temp dir mapped as F:, the agent's directory F:\ current.
class FileListTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    MapDrive('F');
    EnterDirectory("F:\\");
    Program(1, 12, "Word Processor for everyone", -1);
  }

  void Program(int slot, int number, const std::string& title, int enabled) {
    ProgramTable[slot].title = PadField(title, 60);
    ProgramTable[slot].number = static_cast<std::int16_t>(number);
    ProgramTable[slot].enabled = static_cast<std::int16_t>(enabled);
  }
  // Adds no end marker: the list is exactly 17 bytes for the header plus 17 for each entry.
  std::string ListBytes(const std::string& header, const std::vector<FileListEntry>& entries) {
    FileListEntry h;
    h.name = header;
    std::string bytes = EncodeFileListEntry(h, true);
    for (const FileListEntry& e : entries) bytes += EncodeFileListEntry(e, false);
    return bytes;
  }
};

TEST_F(FileListTest, FindSoftwareItemTakesTheFirstEnabledRecordUpToTheFirstEmptyTitle) {
  Program(1, 7, "Disabled seven", 0);
  Program(2, 7, "Enabled seven", -1);
  Program(3, 9, "Nine", 1);
  // Slot 4 stays empty, so the search ends there and item 4 in slot 5 is not found.
  Program(5, 4, "Behind the gap", -1);
  EXPECT_EQ(FindSoftwareItem(7), 2);
  EXPECT_EQ(FindSoftwareItem(9), 3);
  EXPECT_EQ(FindSoftwareItem(4), 0);
  EXPECT_EQ(FindSoftwareItem(8), 0);
}

TEST_F(FileListTest, MissingListIsSkippedSilently) {
  EXPECT_FALSE(LoadSoftwareFileList(1));
  EXPECT_EQ(ScreenRowText(1), "");
  EXPECT_EQ(TempLogName(1), "");
}

TEST_F(FileListTest, LoadsEntriesBehindAMatchingHeader) {
  Write("12.ACF", ListBytes("Word Processo", {Entry("WP.EXE", 1, 33), Entry("", 0, 0),
                                                  Entry("LATE.TXT", 3, 0)}));
  // Three entries fill slots 1 to 3 only, so slot 5 comes out zeroed only if the loader resets the
  // table first.
  SoftwareFileList[5].name = PadField("STALE", 13);
  ASSERT_TRUE(LoadSoftwareFileList(1));
  EXPECT_EQ(SoftwareFileList.size(), kFileListSlots);
  EXPECT_EQ(SoftwareFileList[0].name, "Word Processo");
  EXPECT_EQ(SoftwareFileList[1].name, PadField("WP.EXE", 13));
  EXPECT_EQ(SoftwareFileList[1].action, 1);
  EXPECT_EQ(SoftwareFileList[1].attribute, 33);
  EXPECT_EQ(CutAtNul(SoftwareFileList[2].name), "");
  // An empty name does not stop the loader; records behind it are still stored, and the walk over
  // the list is what ends there.
  EXPECT_EQ(SoftwareFileList[3].name, PadField("LATE.TXT", 13));
  EXPECT_EQ(SoftwareFileList[5].name, std::string(13, '\0'));
}

TEST_F(FileListTest, ShortTitleNeedsBlankPaddedHeader) {
  Program(1, 12, "WP", -1);
  Write("12.ACF", ListBytes("WP           ", {Entry("WP.EXE", 1, 0)}));
  EXPECT_TRUE(LoadSoftwareFileList(1));
  // Header bytes are compared exactly as stored, so zero padding does not match a blank-padded
  // title.
  Write("12.ACF", ListBytes(std::string("WP\0\0\0\0\0\0\0\0\0\0\0", 13), {Entry("WP.EXE", 1, 0)}));
  EXPECT_FALSE(LoadSoftwareFileList(1));
}

TEST_F(FileListTest, EmptyFileIsAnEmptyList) {
  Write("12.ACF", "");
  // Zero is a multiple of 17, and with no records the header check never runs, so the load
  // succeeds with a cleared table.
  EXPECT_TRUE(LoadSoftwareFileList(1));
  EXPECT_EQ(CutAtNul(SoftwareFileList[1].name), "");
}

TEST_F(FileListTest, WrongLengthIsCorrupted) {
  Write("12.ACF", ListBytes("Word Processo", {Entry("WP.EXE", 1, 0)}) + "x");
  EXPECT_FALSE(LoadSoftwareFileList(1));
  EXPECT_EQ(ScreenRowText(1), "Corrupted Software File List!");
  // The message already ends in an exclamation mark and the log adds its own, hence two here and
  // one on the screen.
  EXPECT_NE(Log(1).find(EventLine("12.ACF", "Corrupted Software File List!!")),
            std::string::npos)
      << Log(1);
}

TEST_F(FileListTest, ForeignHeaderIsIncompatible) {
  quietMode = true;  // printed directly: shown also in quiet mode
  Write("12.ACF", ListBytes("Spreadsheet  ", {Entry("WP.EXE", 1, 0)}));
  EXPECT_FALSE(LoadSoftwareFileList(1));
  EXPECT_EQ(ScreenRowText(1), "Incompatible Software File List!");
  // This event is logged under the item's full title, whereas a corrupted list is logged under its
  // file name.
  EXPECT_NE(Log(1).find(EventLine("Word Processor for everyone",
                                      "Incompatible Software File List!!")),
            std::string::npos)
      << Log(1);
}

TEST_F(FileListTest, ValidListCutAtEveryLength) {
  const std::string whole =
      ListBytes("Word Processo", {Entry("WP.EXE", 1, 33), Entry("WP.HLP", 2, 32)});
  // The whole list is 51 bytes, so only lengths 0, 17, 34 and 51 load.
  for (std::size_t length = 0; length <= whole.size(); ++length) {
    // Log and screen are cleared each round so that row 1 can only show the message of the current
    // length.
    ResetActivityLog();
    ScreenReset();
    Write("12.ACF", whole.substr(0, length));
    bool whole_records = length % kFileListEntrySize == 0;
    EXPECT_EQ(LoadSoftwareFileList(1), whole_records) << length;
    // At 17 bytes only the header is present; slot 1 is filled from 34 bytes on.
    if (whole_records && length >= 2 * kFileListEntrySize) {
      EXPECT_EQ(SoftwareFileList[1].name, PadField("WP.EXE", 13)) << length;
    }
    if (!whole_records) {
      EXPECT_EQ(ScreenRowText(1), "Corrupted Software File List!") << length;
    }
  }
}

TEST_F(FileListTest, RecordsBeyondTheTableAreIgnored) {
  std::vector<FileListEntry> entries;
  // With the header this makes 1,006 records for 1,001 slots: F1000.TXT lands in the last one and
  // the five after it are dropped.
  for (int i = 1; i <= 1005; ++i) entries.push_back(Entry("F" + std::to_string(i) + ".TXT", 1, 0));
  Write("12.ACF", ListBytes("Word Processo", entries));
  ASSERT_TRUE(LoadSoftwareFileList(1));
  EXPECT_EQ(SoftwareFileList.size(), kFileListSlots);
  EXPECT_EQ(SoftwareFileList[1000].name, PadField("F1000.TXT", 13));
}

}  // namespace
}  // namespace kovra
