/*
 * Pins down the 636-byte schedule record layout, the removal of an event from a table, and loading
 * and saving through the global ScheduleTable. The codec tests compare decoded fields and
 * re-encoded bytes with records built by hand; the removal tests work on a local table. The
 * ScheduleFileTest cases go through files on a mapped drive C or hand bytes to the loader, then
 * look at the table, screen row 1 and, where it matters, the bytes left on disk. Table and screen
 * outlive a single load, so loops that expect a message in one round and none in another reset the
 * screen first.
 */
#include "scheduling/schedule_file.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <random>
#include <string>

#include "core/run_state.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSize = kScheduleRecordSize;
// The text has 24 characters, so six blanks follow it. A saved file must begin with exactly these
// 30 bytes, even when the table's own fileType was zeros.
const std::string kFileType = PadField("Velmorand Scheduler v1.0", 30);

// The output of mt19937 is fixed by the C++ standard, so a seed named in a failure message gives
// the same bytes again on any platform.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Low byte first: 0xBEEF is stored as EF BE. The parameter is unsigned so that a caller can write
// -1 as 0xFFFF.
void Put16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Shifting the bit pattern, instead of copying the double's memory, gives little-endian bytes
// whatever the host's byte order is.
void PutReal(std::string& bytes, std::size_t at, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

// The two flags that are set differ from each other and from the zero windowsSchedulerFlag, so a
// mix-up of the three would show after a load.
ScheduleHeader GoodHeader() {
  ScheduleHeader h;
  h.fileType = kFileType;
  h.runLogFlag = -1;
  h.dosSchedulerFlag = 1;
  h.headerNote = PadField("note of the administrator", 128);
  return h;
}

// The number n goes into the text, the dates, the id and the exit code, so records landing in the
// wrong slot can be told apart. The fractions .375 and .5 are exact in binary, which allows
// comparing with equality. An empty title gives a record that ends the list although its other
// fields are filled.
ScheduleRecord MakeEvent(const std::string& title, int n) {
  ScheduleRecord e;
  e.title = PadField(title, 30);
  e.eventKind = 1;
  e.timeMode = 1;
  e.recurrence = 4;
  e.eventText = PadField("C:\\BACKUP\\RUN.BAT /" + std::to_string(n), 128);
  e.nextRun = 34700.375 + n;
  e.lastRun = 34699.375 + n;
  e.eventFlags = 4;
  e.deploymentId = 1000.5 + n;
  e.errorLevels[0].active = -1;
  e.errorLevels[0].exitCode = static_cast<std::int16_t>(n);
  e.errorLevels[0].command = PadField("ECHO FAILED", 128);
  return e;
}

// --- Codec ------------------------------------------------------------------

TEST(ScheduleCodec, DecodesEveryFieldAtItsOffset) {
  std::string bytes(kSize, '\0');
  // The text is scrambled first and padded afterwards, so the blanks behind it are plain. Padding
  // before scrambling would give other bytes than the encoder writes.
  bytes.replace(0, 30, PadField(EncodeField("Nightly backup"), 30));
  Put16(bytes, 30, 1);
  Put16(bytes, 32, 2);
  Put16(bytes, 34, 31);
  // The high bit is set, so the signed field must read -16657. This catches a decoder that widens
  // or clamps the value.
  Put16(bytes, 36, 0xBEEF);
  Put16(bytes, 38, 7);
  bytes.replace(40, 128, PadField(EncodeField("C:\\DOS\\BACKUP.EXE C: A:"), 128));
  PutReal(bytes, 168, 34700.375);
  // A negative value puts the sign into the last of the eight bytes (C0), which shows that the
  // byte order is not reversed.
  PutReal(bytes, 176, -2.5);
  Put16(bytes, 184, 0xFFFF);
  Put16(bytes, 186, 1);
  Put16(bytes, 188, 4);
  PutReal(bytes, 190, 123456.789);
  for (int i = 0; i < 3; ++i) {
    // An entry is three 16-bit integers and 128 characters, 134 bytes. The entries start at 198,
    // 332 and 466, and the third ends at 600, where the unused tail begins.
    std::size_t at = 198 + 134 * static_cast<std::size_t>(i);
    Put16(bytes, at, static_cast<std::uint16_t>(i + 1));
    Put16(bytes, at + 2, static_cast<std::uint16_t>(100 + i));
    Put16(bytes, at + 4, static_cast<std::uint16_t>(i));
    bytes.replace(at + 6, 128, PadField("CMD" + std::to_string(i), 128));
  }
  // The first and the last byte of the 36-byte tail: a tail that is shifted or one byte short
  // loses one of them.
  bytes[600] = 'x';
  bytes[635] = 'y';

  ScheduleRecord e = DecodeScheduleRecord(bytes);
  EXPECT_EQ(e.title, PadField("Nightly backup", 30));
  EXPECT_EQ(e.eventKind, 1);
  EXPECT_EQ(e.timeMode, 2);
  EXPECT_EQ(e.dayParameter, 31);
  EXPECT_EQ(e.unused36, static_cast<std::int16_t>(0xBEEF));
  EXPECT_EQ(e.recurrence, 7);
  EXPECT_EQ(e.eventText, PadField("C:\\DOS\\BACKUP.EXE C: A:", 128));
  EXPECT_EQ(e.nextRun, 34700.375);
  EXPECT_EQ(e.lastRun, -2.5);
  EXPECT_EQ(e.runIfMissed, -1);
  EXPECT_EQ(e.deployed, 1);
  EXPECT_EQ(e.eventFlags, 4);
  EXPECT_EQ(e.deploymentId, 123456.789);
  for (int i = 0; i < 3; ++i) {
    const ErrorLevelEntry& entry = e.errorLevels[static_cast<std::size_t>(i)];
    EXPECT_EQ(entry.active, i + 1);
    EXPECT_EQ(entry.exitCode, 100 + i);
    EXPECT_EQ(entry.continueFlag, i);
    EXPECT_EQ(entry.command, PadField("CMD" + std::to_string(i), 128));
  }
  EXPECT_EQ(e.unused600[0], 'x');
  EXPECT_EQ(e.unused600[35], 'y');
  // Written by the encoder's rules, the record comes back byte for byte.
  EXPECT_EQ(EncodeScheduleRecord(e), bytes);
}

TEST(ScheduleCodec, HeaderIsNeverScrambledAndKeepsEveryByte) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // Random bytes also fill the unused ranges, so the comparison of the whole record fails if a
    // single one is dropped. The fileType is not a valid one here: decoding does not judge it.
    std::string bytes = RandomBytes(kSize, seed);
    ScheduleHeader h = DecodeScheduleHeader(bytes);
    EXPECT_EQ(h.fileType, bytes.substr(0, 30));
    EXPECT_EQ(h.headerNote, bytes.substr(204, 128));
    EXPECT_EQ(EncodeScheduleHeader(h), bytes) << "seed " << seed;
  }
  std::string bytes(kSize, '\0');
  Put16(bytes, 30, 1);
  Put16(bytes, 34, 0xFFFF);
  Put16(bytes, 36, 2);
  ScheduleHeader h = DecodeScheduleHeader(bytes);
  EXPECT_EQ(h.windowsSchedulerFlag, 1);
  EXPECT_EQ(h.runLogFlag, -1);
  EXPECT_EQ(h.dosSchedulerFlag, 2);
}

TEST(ScheduleCodec, EveryByteOutsideTheScrambledTextsIsKept) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::string bytes = RandomBytes(kSize, seed);
    std::string again = EncodeScheduleRecord(DecodeScheduleRecord(bytes));
    ASSERT_EQ(again.size(), kSize);
    // Bytes 30 to 39 are the five integers between the two texts. The text areas are left out
    // because the encoder writes them in its own trimmed and padded form, which random bytes need
    // not have.
    EXPECT_EQ(again.substr(30, 10), bytes.substr(30, 10)) << "seed " << seed;
    EXPECT_EQ(again.substr(168), bytes.substr(168)) << "seed " << seed;
  }
}

TEST(ScheduleCodec, TextsAreStoredScrambledAndPaddedWithBlanks) {
  ScheduleRecord e;  // a fresh record: zero bytes
  e.title.replace(0, 5, "Hello");
  e.eventText.replace(0, 9, "  C:\\X.EXE");
  std::string bytes = EncodeScheduleRecord(e);
  EXPECT_EQ(bytes.substr(0, 30), PadField(EncodeField("Hello"), 30));
  // The two leading blanks are gone: the encoder trims the text before it scrambles it. What comes
  // back from a decode is therefore the trimmed, padded text and not the field as it was set.
  EXPECT_EQ(bytes.substr(40, 128), PadField(EncodeField("C:\\X.EXE"), 128));
  // ErrorLevel commands are plain, as they stand.
  EXPECT_EQ(bytes.substr(204, 128), std::string(128, '\0'));
  ScheduleRecord back = DecodeScheduleRecord(bytes);
  EXPECT_EQ(back.title, PadField("Hello", 30));
  EXPECT_EQ(back.eventText, PadField("C:\\X.EXE", 128));
}

TEST(ScheduleCodec, ShortInputReadsAsZeros) {
  // Three bytes end inside the title, so eventKind and nextRun lie wholly behind the input and
  // must come out as zero instead of being read past its end.
  ScheduleRecord e = DecodeScheduleRecord(std::string("\x01\x02\x03", 3));
  EXPECT_EQ(e.eventKind, 0);
  EXPECT_EQ(e.nextRun, 0);
  ScheduleHeader h = DecodeScheduleHeader("");
  EXPECT_EQ(h.fileType, std::string(30, '\0'));
}

// --- Removing an event ------------------------------------------------------

TEST(ScheduleRemove, MovesLaterEventsDownAndClearsTheLastSlot) {
  // With 5 the last used slot is itself cleared; with 100 the empty slot 6 moves down into slot 5
  // and slot 100 is cleared. Both must leave the same list E1, E2, E4, E5.
  for (int lastSlot : {5, 100}) {
    SCOPED_TRACE(lastSlot);
    ScheduleTableData table;
    for (int k = 1; k <= 5; ++k) table.events[static_cast<std::size_t>(k)] = MakeEvent("E" + std::to_string(k), k);
    ScheduleRecord& fifth = table.events[5];
    // Two marks on the fifth event: the continue flag must travel with it to slot 4, while
    // unused36 must be zero in the slot it leaves.
    fifth.errorLevels[1].continueFlag = 7;
    fifth.unused36 = 9;
    RemoveScheduleEvent(table, 3, lastSlot);
    EXPECT_EQ(CutAtNul(table.events[1].title), "E1");
    EXPECT_EQ(CutAtNul(table.events[2].title), "E2");
    EXPECT_EQ(CutAtNul(table.events[3].title), "E4");
    EXPECT_EQ(CutAtNul(table.events[4].title), "E5");
    EXPECT_EQ(table.events[4].errorLevels[1].continueFlag, 7);
    EXPECT_TRUE(EventSlotEmpty(table.events[5]));
    EXPECT_TRUE(EventSlotEmpty(table.events[6]));
    const ScheduleRecord& cleared = table.events[static_cast<std::size_t>(lastSlot)];
    EXPECT_EQ(CutAtNul(cleared.eventText), "");
    // A cleared slot gets timeMode 1, not 0. With lastSlot 100 the slot was fresh and held 0, so
    // the 1 comes from the removal.
    EXPECT_EQ(cleared.timeMode, 1);
    EXPECT_EQ(cleared.recurrence, 0);
    EXPECT_EQ(cleared.unused36, 0);
    EXPECT_EQ(cleared.nextRun, 0);
    EXPECT_EQ(cleared.lastRun, 0);
    EXPECT_EQ(cleared.deploymentId, 0);
    EXPECT_EQ(cleared.errorLevels[0].active, 0);
    EXPECT_EQ(cleared.errorLevels[0].exitCode, 0);
    EXPECT_EQ(CutAtNul(cleared.errorLevels[0].command), "");
    if (lastSlot == 5) {
      // eventFlags and the continue flags are left as they were.
      EXPECT_EQ(cleared.eventFlags, 4);
      EXPECT_EQ(cleared.errorLevels[1].continueFlag, 7);
    }
  }
}

// Slot 0 belongs to the header, 101 is one past the table's last slot, and an index behind
// lastSlot has nothing to move. Each such call must return before it touches the vector.
TEST(ScheduleRemove, SlotNumbersOutsideTheTableChangeNothing) {
  ScheduleTableData table;
  table.events[1] = MakeEvent("E1", 1);
  RemoveScheduleEvent(table, 0, 5);
  RemoveScheduleEvent(table, 1, 101);
  RemoveScheduleEvent(table, 3, 2);
  EXPECT_EQ(CutAtNul(table.events[1].title), "E1");
}

// --- Loading and saving -----------------------------------------------------

class ScheduleFileTest : public AgentTest {
 protected:
  // Drive C is mapped to the directory c under the fixture's root, so ScheduleLocation and the
  // helpers Write and Read mean the same file.
  void SetUp() override {
    AgentTest::SetUp();
    MapDrive('C', "c");
    ChangeDrive('C');
  }
  void Write(const std::string& bytes) { AgentTest::Write("c/SCHED.CNF", bytes); }
  std::string Read() const { return AgentTest::Read("c/SCHED.CNF"); }
  // Gives 636 bytes for the header and for each event. More than 100 events may be asked for, to
  // build a file longer than the table.
  static std::string FileOf(const ScheduleHeader& header, int events) {
    std::string bytes = EncodeScheduleHeader(header);
    for (int k = 1; k <= events; ++k) bytes += EncodeScheduleRecord(MakeEvent("Event " + std::to_string(k), k));
    return bytes;
  }
  // Stops at the first empty title, so events behind a gap are not counted. The bound on n + 1
  // keeps the index within slot 100.
  static int EventCount() {
    int n = 0;
    while (n + 1 < kScheduleSlots && !EventSlotEmpty(ScheduleTable.events[static_cast<std::size_t>(n + 1)])) ++n;
    return n;
  }
  // Compares encoded bytes, so a text of zero bytes and one of blanks both count as empty. Slot 0
  // is skipped because the header is kept apart from the events.
  static bool TableEmpty() {
    ScheduleTableData fresh;
    if (EncodeScheduleHeader(ScheduleTable.header) != EncodeScheduleHeader(fresh.header)) return false;
    for (std::size_t k = 1; k < ScheduleTable.events.size(); ++k)
      if (EncodeScheduleRecord(ScheduleTable.events[k]) != EncodeScheduleRecord(fresh.events[k])) return false;
    return true;
  }
};

TEST_F(ScheduleFileTest, AMissingFileGivesAnEmptyTableSilently) {
  // The stale event shows that a load replaces the table even when there is no file to read.
  ScheduleTable.events[1] = MakeEvent("stale", 1);
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_TRUE(TableEmpty());
  EXPECT_EQ(ScreenRowText(1), "");
}

TEST_F(ScheduleFileTest, AnEmptyFileGivesAnEmptyTableSilentlyInBothModes) {
  for (bool headerOnly : {false, true}) {
    Write("");
    LoadSchedule(ScheduleLocation(), headerOnly);
    EXPECT_TRUE(TableEmpty()) << headerOnly;
    EXPECT_EQ(ScreenRowText(1), "") << headerOnly;
  }
}

TEST_F(ScheduleFileTest, AHeaderOnlyFileGivesTheHeaderAndNoEvents) {
  Write(FileOf(GoodHeader(), 0));
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_EQ(EventCount(), 0);
  EXPECT_EQ(ScheduleTable.header.runLogFlag, -1);
  EXPECT_EQ(ScheduleTable.header.dosSchedulerFlag, 1);
  EXPECT_EQ(ScreenRowText(1), "");
}

TEST_F(ScheduleFileTest, ALengthOffTheRecordSizeIsCorruptedAndLeftAlone) {
  for (bool headerOnly : {false, true}) {
    SCOPED_TRACE(headerOnly);
    ScreenReset();
    // The header and two events take 1908 bytes, so this file has 1909. The header record is
    // whole, yet header-only mode must refuse the file too, and the refusal must not rewrite it.
    std::string bytes = FileOf(GoodHeader(), 2) + "x";
    Write(bytes);
    LoadSchedule(ScheduleLocation(), headerOnly);
    EXPECT_TRUE(TableEmpty());
    EXPECT_EQ(ScreenRowText(1), "Corrupted Schedule File!");
    EXPECT_EQ(Read(), bytes);
  }
}

TEST_F(ScheduleFileTest, SixHundredThirtySevenBytesAreCorrupted) {
  // The single character is appended as a 637th byte; the literal "\0" in its place would add
  // nothing.
  std::string bytes = FileOf(GoodHeader(), 0) + '\0';
  Write(bytes);
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_TRUE(TableEmpty());
  EXPECT_EQ(ScreenRowText(1), "Corrupted Schedule File!");
  EXPECT_EQ(Read(), bytes);
}

TEST_F(ScheduleFileTest, QuietModeShowsNothing) {
  quietMode = true;
  Write(std::string(637, '\0'));
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_EQ(ScreenRowText(1), "");
}

TEST_F(ScheduleFileTest, HeaderOnlyReadsOnlyTheFirstRecord) {
  Write(FileOf(GoodHeader(), 3));
  LoadSchedule(ScheduleLocation(), true);
  EXPECT_EQ(ScheduleTable.header.headerNote, GoodHeader().headerNote);
  EXPECT_EQ(EventCount(), 0);
  // The same file read again in full gives three events, so the count of zero before came from the
  // mode and not from the file.
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_EQ(EventCount(), 3);
  EXPECT_EQ(CutAtNul(ScheduleTable.events[2].title), "Event 2");
  EXPECT_EQ(CutAtNul(ScheduleTable.events[3].eventText), "C:\\BACKUP\\RUN.BAT /3");
}

TEST_F(ScheduleFileTest, AForeignHeaderIsIncompatibleAndOnlyTheHeaderIsKept) {
  ScheduleHeader h = GoodHeader();
  // The message shows the type without its leading blanks, while the table keeps the field as it
  // was read.
  h.fileType = PadField("  Other Planner 2.0", 30);
  Write(FileOf(h, 2));
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_EQ(ScreenRowText(1), "Incompatible file type! Other Planner 2.0");
  EXPECT_EQ(ScheduleTable.header.fileType, h.fileType);
  EXPECT_EQ(EventCount(), 0);
}

TEST_F(ScheduleFileTest, TheFileTypeTextMayStandAnywhereInItsField) {
  ScheduleHeader h = GoodHeader();
  h.fileType = PadField("**Velmorand Scheduler v1.0", 30);
  Write(FileOf(h, 1));
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_EQ(ScreenRowText(1), "");
  EXPECT_EQ(EventCount(), 1);
}

TEST_F(ScheduleFileTest, AnEmptyTitleInTheMiddleEndsTheListAndIsNotSavedBeyond) {
  std::string bytes = EncodeScheduleHeader(GoodHeader());
  bytes += EncodeScheduleRecord(MakeEvent("First", 1));
  bytes += EncodeScheduleRecord(MakeEvent("Second", 2));
  bytes += EncodeScheduleRecord(MakeEvent("", 3));
  bytes += EncodeScheduleRecord(MakeEvent("Fourth", 4));
  Write(bytes);
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_EQ(EventCount(), 2);
  // The save writes up to the first empty title: 3 x 636 = 1908 of the file's 3180 bytes. The
  // event "Fourth" is lost from the file at this point.
  SaveSchedule();
  EXPECT_FALSE(FileErrorFlag());
  EXPECT_EQ(Read(), bytes.substr(0, 3 * kSize));
}

TEST_F(ScheduleFileTest, SavedFileIsTheHeaderAndTheEventsHiddenAndReadsBackEqual) {
  ScheduleTable.header = GoodHeader();
  ScheduleTable.header.fileType = std::string(30, '\0');
  for (int k = 1; k <= 4; ++k) ScheduleTable.events[static_cast<std::size_t>(k)] = MakeEvent("Event " + std::to_string(k), k);
  // A fresh record's texts hold zero bytes: written, they come back padded.
  ScheduleTable.events[4].title = std::string(30, '\0');
  ScheduleTable.events[4].title.replace(0, 4, "Last");
  SaveSchedule();
  ASSERT_FALSE(FileErrorFlag());
  std::string bytes = Read();
  EXPECT_EQ(bytes.size(), kSize * 5);
  EXPECT_EQ(bytes.substr(0, 30), kFileType);
  EXPECT_EQ(GetAttributes(ScheduleLocation()), kAttrHidden);
  EXPECT_EQ(CutAtNul(ScheduleTable.events[4].title), "Last");

  // The copy is taken after the save because the save changes the table as well: it fills in the
  // file type and pads the texts. A copy taken before would not equal what is loaded.
  ScheduleTableData saved = ScheduleTable;
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_EQ(EncodeScheduleHeader(ScheduleTable.header), EncodeScheduleHeader(saved.header));
  for (std::size_t k = 1; k < saved.events.size(); ++k) {
    EXPECT_EQ(ScheduleTable.events[k].title, saved.events[k].title) << k;
    EXPECT_EQ(ScheduleTable.events[k].eventText, saved.events[k].eventText) << k;
    EXPECT_EQ(EncodeScheduleRecord(ScheduleTable.events[k]), EncodeScheduleRecord(saved.events[k])) << k;
  }
  // The directory holds the schedule and nothing else (no temporary left).
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "c"), fs::directory_iterator()), 1);
}

TEST_F(ScheduleFileTest, UnusedBytesAndTheHeaderNoteSurviveALoadAndASave) {
  std::string header = RandomBytes(kSize, 7);
  header.replace(0, 30, kFileType);
  std::string bytes = header;
  for (unsigned k = 1; k <= 3; ++k) {
    std::string record = RandomBytes(kSize, 100 + k);
    // Title and text must have the encoder's own form. Random bytes there could come back changed,
    // and the comparison of the whole file would fail for a reason this test is not about.
    record.replace(0, 30, PadField(EncodeField("Event " + std::to_string(k)), 30));
    record.replace(40, 128, PadField(EncodeField("RUN " + std::to_string(k)), 128));
    bytes += record;
  }
  Write(bytes);
  LoadSchedule(ScheduleLocation(), false);
  ASSERT_EQ(EventCount(), 3);
  SaveSchedule();
  ASSERT_FALSE(FileErrorFlag());
  EXPECT_EQ(Read(), bytes);
}

TEST_F(ScheduleFileTest, OnlyTheFirstHundredAndOneRecordsAreRead) {
  // 104 records against a table of 101. The save after it shortens the file to 64236 bytes, so the
  // events 101 to 103 are gone.
  Write(FileOf(GoodHeader(), 103));
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_EQ(EventCount(), 100);
  EXPECT_EQ(CutAtNul(ScheduleTable.events[100].title), "Event 100");
  SaveSchedule();
  EXPECT_EQ(Read().size(), kSize * 101);
}

TEST_F(ScheduleFileTest, AReadOnlyHiddenScheduleLoads) {
  Write(FileOf(GoodHeader(), 2));
  // The save hides the file, so a load must cope with that attribute, and it must not need write
  // access.
  SetAttributes(ScheduleLocation(), kAttrHidden | kAttrReadOnly);
  ASSERT_FALSE(FileErrorFlag());
  LoadSchedule(ScheduleLocation(), false);
  EXPECT_EQ(EventCount(), 2);
}

TEST_F(ScheduleFileTest, AFailingWriteLeavesTheOldScheduleWhole) {
  std::string old = FileOf(GoodHeader(), 3);
  Write(old);
  LoadSchedule(ScheduleLocation(), false);
  ScheduleTable.events[4] = MakeEvent("New", 4);
  SetWriteFaultAfter(1000);
  SaveSchedule();
  EXPECT_TRUE(FileErrorFlag());
  SetWriteFaultAfter(-1);
  // The old bytes must still stand after the failure, so a save may not write into the schedule in
  // place. The entry count then shows that no half-written file stays behind.
  EXPECT_EQ(Read(), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "c"), fs::directory_iterator()), 1);
}

TEST_F(ScheduleFileTest, AValidScheduleCutAtEveryLengthNeverFaults) {
  std::string bytes = FileOf(GoodHeader(), 2);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    for (bool headerOnly : {false, true}) {
      ScreenReset();
      // Handing the bytes straight to the loader avoids a file for each of the 1909 lengths in two
      // modes.
      LoadScheduleBytes(std::string_view(bytes).substr(0, length), headerOnly);
      if (length % kSize != 0) {
        // Cheaper than TableEmpty, which would make this loop slow.
        ASSERT_EQ(ScheduleTable.header.fileType, std::string(30, '\0')) << length;
        ASSERT_TRUE(EventSlotEmpty(ScheduleTable.events[1])) << length;
        ASSERT_EQ(ScreenRowText(1), "Corrupted Schedule File!") << length;
      } else {
        // The header takes one record: 636 bytes give 0 events, 1272 give 1 and 1908 give 2.
        // Length 0 is set apart because the formula would give -1.
        int expected = headerOnly || length == 0 ? 0 : static_cast<int>(length / kSize) - 1;
        ASSERT_EQ(EventCount(), expected) << length;
        ASSERT_EQ(ScreenRowText(1), "") << length;
      }
    }
  }
}

TEST_F(ScheduleFileTest, FilesCutAtTheRecordBoundariesLoadAsTheirBytesSay) {
  std::string bytes = FileOf(GoodHeader(), 2);
  for (std::size_t length : {std::size_t{1}, kSize - 1, kSize, kSize + 1, 2 * kSize - 1, 2 * kSize,
                             3 * kSize - 1, 3 * kSize}) {
    // Without the reset a message from the round before would still stand in row 1 when a whole
    // file is checked.
    ScreenReset();
    Write(bytes.substr(0, length));
    LoadSchedule(ScheduleLocation(), false);
    bool whole = length % kSize == 0;
    EXPECT_EQ(ScreenRowText(1), whole ? "" : "Corrupted Schedule File!") << length;
    EXPECT_EQ(EventCount(), whole ? static_cast<int>(length / kSize) - 1 : 0) << length;
    EXPECT_EQ(Read(), bytes.substr(0, length)) << length;
  }
}

}  // namespace
}  // namespace kovra
