/*
 * Checks the record codec, the parser and the title lookup on bytes built in memory, so no title
 * file is needed. Program and HeaderBytes build records, EncodeProgramRecord turns them into file
 * content, and the tests decode or parse that content and compare fields. The lookup test works on
 * the global table and resets it before and after.
 */
#include "core/program_titles.h"

#include <gtest/gtest.h>

#include "core/text_helpers.h"

namespace kovra {
namespace {

// Texts are padded to their field width as the decoder pads them, so whole fields can be compared
// after a round trip.
ProgramRecord Program(int number, const std::string& title, const std::string& source,
                      const std::string& dest, int enabled = -1, int logActivity = -1) {
  ProgramRecord p;
  p.title = PadField(title, 60);
  p.number = static_cast<std::int16_t>(number);
  p.sourceDir = PadField(source, 128);
  p.destDir = PadField(dest, 128);
  p.enabled = static_cast<std::int16_t>(enabled);
  p.logActivity = static_cast<std::int16_t>(logActivity);
  return p;
}

std::string HeaderBytes(const std::string& text = "Velmorand LAN Manager 1.0") {
  ProgramRecord header;
  header.title = PadField(text, 60);
  return EncodeProgramRecord(header, true);
}

// Pins the stored offsets with literal numbers, because a round trip alone would not notice the
// encoder and decoder moving a field together.
TEST(ProgramRecordCodec, LayoutOfAnEncodedItem) {
  ProgramRecord p = Program(-4, "WP", "F:\\APPS", "C:\\APPS", 1, 0);
  p.unused[0] = 0xAB;
  p.unused[213] = 0xCD;
  std::string bytes = EncodeProgramRecord(p, false);
  ASSERT_EQ(bytes.size(), kProgramRecordSize);
  EXPECT_EQ(bytes.substr(0, 2), EncodeField("WP"));
  // The padding is added after scrambling, so it is stored as plain blanks: 2 bytes of text and 58
  // of padding fill the 60.
  EXPECT_EQ(bytes.substr(2, 58), std::string(58, ' '));
  // -4 is 0xFFFC as a 16-bit value, and the low byte comes first.
  EXPECT_EQ(bytes.substr(60, 2), "\xFC\xFF");
  EXPECT_EQ(bytes.substr(62, 7), EncodeField("F:\\APPS"));
  EXPECT_EQ(bytes.substr(190, 7), EncodeField("C:\\APPS"));
  EXPECT_EQ(bytes.substr(318, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(bytes.substr(320, 2), std::string("\x00\x00", 2));
  EXPECT_EQ(static_cast<unsigned char>(bytes[322]), 0xAB);
  // The last unused byte, index 213, lands at 322 + 213 = 535, the end of the record.
  EXPECT_EQ(static_cast<unsigned char>(bytes[535]), 0xCD);
}

TEST(ProgramRecordCodec, RoundTripOfRecordAndOfBytes) {
  ProgramRecord p = Program(12, "Word Processor 5.1", "F:\\MASTER\\WP", "C:\\WP51", -1, -1);
  for (std::size_t i = 0; i < p.unused.size(); ++i) p.unused[i] = static_cast<std::uint8_t>(i);
  std::string bytes = EncodeProgramRecord(p, false);
  ProgramRecord back = DecodeProgramRecord(bytes, false);
  EXPECT_EQ(back.title, p.title);
  EXPECT_EQ(back.number, p.number);
  EXPECT_EQ(back.sourceDir, p.sourceDir);
  EXPECT_EQ(back.destDir, p.destDir);
  EXPECT_EQ(back.enabled, p.enabled);
  EXPECT_EQ(back.logActivity, p.logActivity);
  EXPECT_EQ(back.unused, p.unused);
  // Byte equality holds for these texts because none contains a zero byte; an item text is cut at
  // the first one.
  EXPECT_EQ(EncodeProgramRecord(back, false), bytes);
}

TEST(ProgramRecordCodec, HeaderIsPlainAndKeptByteForByte) {
  std::string bytes(kProgramRecordSize, '\0');
  // The pattern puts zero bytes inside text fields, for example at offset 59, where 59 * 13 + 1 =
  // 768 is a multiple of 256. The header must keep them, unlike an item record.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + 1);
  std::string text = "Velmorand LAN Manager 1.0";
  bytes.replace(3, text.size(), text);
  ProgramRecord header = DecodeProgramRecord(bytes, true);
  EXPECT_EQ(header.title.substr(3, text.size()), text);
  EXPECT_EQ(EncodeProgramRecord(header, true), bytes);
}

TEST(ProgramRecordCodec, BadRecords) {
  std::string nul = EncodeProgramRecord(Program(1, "ABC", "S", "D"), false);
  // Offset 1 is the second letter of the title, so only "A" is left of "ABC".
  nul[1] = '\0';
  struct Case {
    const char* what;
    std::string bytes;
    std::string title;
    int number, enabled;
  };
  // Missing bytes read as zero. With 61 bytes the number still gets its low byte, 1, and a zero
  // high byte; with 318 the number is whole but enabled is gone. A text with no bytes decodes to
  // blanks, not to zero bytes.
  const Case cases[] = {
      {"empty span", "", "", 0, 0},
      {"cut in the number", nul.substr(0, 61), "A", 1, 0},  // low byte only
      {"cut before enabled", nul.substr(0, 318), "A", 1, 0},
      {"zero byte in the title", nul, "A", 1, -1},
  };
  for (const Case& c : cases) {
    ProgramRecord p = DecodeProgramRecord(c.bytes, false);
    EXPECT_EQ(p.title, PadField(c.title, 60)) << c.what;
    EXPECT_EQ(p.number, c.number) << c.what;
    EXPECT_EQ(p.enabled, c.enabled) << c.what;
  }
}

// Three records, 3 * 536 = 1608 bytes: the header, then items for slots 1 and 2.
std::string ValidTitleFile() {
  return HeaderBytes() + EncodeProgramRecord(Program(4, "Word", "F:\\W", "C:\\W"), false) +
         EncodeProgramRecord(Program(9, "Calc", "F:\\C", "C:\\C", 0, 0), false);
}

TEST(ProgramTitleParse, ValidFileCutAtEveryLength) {
  std::string file = ValidTitleFile();
  // Only the lengths 0, 536, 1072 and 1608 are whole records and load. "Word" appears from 1072 on
  // and number 9 only at 1608; a cut at 1500 leaves 428 bytes over and yields nothing.
  for (std::size_t length = 0; length <= file.size(); ++length) {
    std::vector<ProgramRecord> table;
    ProgramFileStatus status = ParseProgramTitles(std::string_view(file).substr(0, length), table);
    ASSERT_EQ(table.size(), 101u);
    std::size_t records = length / kProgramRecordSize;
    if (length % kProgramRecordSize != 0) {
      EXPECT_EQ(status, ProgramFileStatus::Corrupted) << length;
      records = 0;  // nothing is taken from a corrupted file
    } else {
      EXPECT_EQ(status, ProgramFileStatus::Loaded) << length;
    }
    EXPECT_EQ(CutAtNul(table[1].title), records >= 2 ? "Word" : "") << length;
    EXPECT_EQ(table[2].number, records >= 3 ? 9 : 0) << length;
  }
}

TEST(ProgramTitleParse, IncompatibleHeaderKeepsOnlyTheHeaderSlot) {
  std::string file = HeaderBytes("Something else") +
                     EncodeProgramRecord(Program(4, "Word", "F:\\W", "C:\\W"), false);
  std::vector<ProgramRecord> table;
  EXPECT_EQ(ParseProgramTitles(file, table), ProgramFileStatus::Incompatible);
  EXPECT_EQ(CutAtNul(table[0].title), "Something else");
  // The file does hold item 4, but parsing stops at the header and slot 1 stays zero.
  EXPECT_EQ(table[1].number, 0);
}

TEST(ProgramTitleParse, RecordsBeyondSlot100AreIgnored) {
  std::string file = HeaderBytes();
  // With the header this makes 104 records, three more than the table has slots; item 100 is the
  // last one kept.
  for (int i = 1; i <= 103; ++i) file += EncodeProgramRecord(Program(i, "T", "S", "D"), false);
  std::vector<ProgramRecord> table;
  EXPECT_EQ(ParseProgramTitles(file, table), ProgramFileStatus::Loaded);
  EXPECT_EQ(table.size(), 101u);
  EXPECT_EQ(table[100].number, 100);
}

TEST(ProgramTitles, CurrentTitleIsCutAndEmptyOutsideTheTable) {
  ResetProgramTitles();
  ProgramTable[3] = Program(3, "  Spread Sheet", "S", "D");
  currentProgram = 3;
  EXPECT_EQ(CurrentProgramTitle(), "Spread Sheet");
  // One past the last slot, 100.
  currentProgram = 101;
  EXPECT_EQ(CurrentProgramTitle(), "");
  currentProgram = -1;
  EXPECT_EQ(CurrentProgramTitle(), "");
  // The table and currentProgram are globals, so they are put back for whatever test runs next in
  // this process.
  ResetProgramTitles();
}

}  // namespace
}  // namespace kovra
