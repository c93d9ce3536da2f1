/*
 * Runs whole item synchronisations between two mapped drives and checks the screen rows, the
 * logged events and the files left behind. The fixture prepares ProgramTable record 1 with item
 * number 4. A test then either writes the item's list file and syncs item 4, or fills
 * SoftwareFileList in memory and syncs -2, which loads no list and shows neither header nor bar.
 * Both ways work through global state, so the base SetUp has to run before the fixture touches any
 * of it. The choice made for a single entry is tested apart, by calling DecideEntry on hand-made
 * FileInfo values without touching a disk.
 */
#include "distribution/sync.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "distribution/copy.h"
#include "distribution/file_list.h"
#include "distribution/path_utils.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Key source for SetUp: it answers kKeyboardClosed on each call, so a run under test does not
// depend on a real keyboard.
int ClosedKeyboard() { return kKeyboardClosed; }

// C: is the workstation, F: the server with the agent's directory F:\.
class SyncTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    MapStationAndServer();
    fs::create_directories(root / "f" / "SRC");
    // Item 4's list is looked for in the agent's directory, which is why ListFile writes 4.ACF to
    // the root of F:.
    EnterDirectory("F:\\");
    KeySetSource(ClosedKeyboard);
    ProgramRecord& p = ProgramTable[1];
    p.title = PadField("Word Processor", 60);
    // This number links SyncSoftwareItem(4) to record 1 and to the file 4.ACF; any other positive
    // number finds no item here.
    p.number = 4;
    p.sourceDir = PadField("F:\\SRC", 128);
    // The destination is deliberately not created. A first sync has to make it and reports
    // "Installing"; a test that writes files there beforehand gets "Checking".
    p.destDir = PadField("C:\\APPS\\WP", 128);
    p.enabled = -1;
    p.logActivity = -1;
  }

  // Entries start at slot 1, as the sync walks from 1 to the first empty name. Slots past the
  // given entries are not cleared, so they must already be empty or the walk would run on into
  // them.
  void List(const std::vector<FileListEntry>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) SoftwareFileList[i + 1] = entries[i];
  }
  // Item 4's list file in the agent's directory.
  void ListFile(const std::vector<FileListEntry>& entries) {
    // The list file opens with one header record carrying the title; the entries follow it in
    // order and become slots 1, 2 and so on.
    FileListEntry header;
    header.name = PadField("Word Processor", 13);
    std::string bytes = EncodeFileListEntry(header, true);
    for (const FileListEntry& e : entries) bytes += EncodeFileListEntry(e, false);
    Write(root / "f" / "4.ACF", bytes);
  }
  // The attribute counts even when nothing is copied: after an entry that is not a removal, the
  // sync gives the destination this word if it has another.
  static FileListEntry Entry(const std::string& name, int action, int attribute = kAttrArchive) {
    FileListEntry e;
    e.name = PadField(name, 13);
    e.action = static_cast<std::int16_t>(action);
    e.attribute = static_cast<std::int16_t>(attribute);
    return e;
  }
};

// The cursor starts on row 3, so the item line lands there (index 2 of the rows) and its final
// return leaves the bar on row 4. That row is blanked at the end and the cursor parked in its
// first column.
TEST_F(SyncTest, ItemLineShowsTheVerbAndTitleAndTheBarIsBlankedAtTheEnd) {
  ListFile({Entry("A.TXT", UpdateByDate)});
  Write(root / "f" / "SRC" / "A.TXT", std::string(40000, 'a'));
  ScreenMoveCursor(3, 1);
  SyncSoftwareItem(4);
  Texts expected(25, "");
  expected[2] = "Installing: Word Processor";
  EXPECT_EQ(Rows(), expected);
  EXPECT_EQ(ScreenCursorRow(), 4);
  EXPECT_EQ(ScreenCursorColumn(), 1);
  // The sync itself adds only entries it does not copy to bytesDone, so for this one copied file
  // the 40,000 must come from the copy.
  EXPECT_EQ(bytesDone, 40000.0);
  EXPECT_EQ(bytesTotal, 40000.0);
  EXPECT_EQ(currentProgram, 1);
}

// The sources read ahead by helpers, as on a network mount: the terminal
// gets the same bytes (item line, every drawing of the bar), the log the
// same events in the same order, and the copies are the same files with
// the same stamps as without them.
TEST_F(SyncTest, SourcesReadAheadLeaveTheScreenTheEventsAndTheCopiesAsTheyWere) {
  std::vector<FileListEntry> entries;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "F" + std::to_string(100 + i) + ".DAT";
    // Sizes run from 0 bytes (i = 0) to 28,913 (i = 29), with one file of 1,053,576 bytes at i =
    // 12, so empty, small and large sources are all read. Files 26 apart share a fill letter but
    // differ in size, so mixed-up contents would show.
    const std::size_t size = i == 12 ? (std::size_t{1} << 20) + 5000 : static_cast<std::size_t>(i) * 997;
    Write(root / "f" / "SRC" / name, std::string(size, static_cast<char>('a' + i % 26)));
    entries.push_back(Entry(name, UpdateByDate));
  }
  ListFile(entries);
  struct Run {
    std::string terminal;
    Texts events;
    Texts rows;
  };
  // Both runs must start alike: no destination, empty logs, fresh file services and a reset
  // screen. Anything left from the first run would make the second record other events.
  auto run = [&](bool ahead) {
    fs::remove_all(root / "c" / "APPS");
    ResetActivityLog();
    ResetFileServices();
    ScreenReset();
    const fs::path out = root / (ahead ? "terminal-ahead" : "terminal");
    FILE* file = std::fopen(out.c_str(), "w+");
    ScreenSetOutput(ScreenOutput::Terminal, fileno(file));
    HostReadAheadEverywhere(ahead);
    // The counts run on across syncs, so only the difference over this run is meaningful.
    const HostReadAheadCounts before = HostReadsAhead();
    SyncSoftwareItem(4);
    // Pending output has to reach the file before it is read back, and the screen must let go of
    // the descriptor before fclose ends it.
    ScreenFlush();
    ScreenSetOutput(ScreenOutput::None, -1);
    std::fclose(file);
    if (ahead) {
      // Without this check the comparison would also pass if nothing had been read ahead.
      EXPECT_GE(HostReadsAhead().served - before.served, 20u);
    }
    HostReadAheadEverywhere(false);
    Run r;
    r.terminal = Read(out);
    r.events = Events(0);
    r.rows = Rows();
    // Moving the whole tree away keeps the copies and their stamps for the comparison below and
    // leaves the next run without a destination.
    fs::rename(root / "c" / "APPS", root / (ahead ? "copied-ahead" : "copied"));
    return r;
  };
  const Run without = run(false);
  const Run with = run(true);
  // One "Installing" event for the directory plus one "Adding File" for each of the 30 files.
  EXPECT_EQ(without.events.size(), 31u);
  EXPECT_EQ(with.events, without.events);
  EXPECT_EQ(with.rows, without.rows);
  // Compared as a plain truth value, so a failure does not print the whole terminal stream.
  EXPECT_TRUE(with.terminal == without.terminal);
  EXPECT_FALSE(without.terminal.empty());
  for (const FileListEntry& e : entries) {
    const std::string name = CutAtNul(e.name);
    const fs::path a = root / "copied" / "WP" / name, b = root / "copied-ahead" / "WP" / name;
    EXPECT_TRUE(Read(a) == Read(root / "f" / "SRC" / name)) << name;
    EXPECT_TRUE(Read(b) == Read(a)) << name;
    EXPECT_EQ(fs::last_write_time(b), fs::last_write_time(a)) << name;
  }
}

TEST_F(SyncTest, UnknownItemAndMissingListAreSkippedSilently) {
  SyncSoftwareItem(5);
  // TakeItem sets currentProgram to 0 before it searches, and an unknown number leaves it so.
  EXPECT_EQ(currentProgram, 0);
  SyncSoftwareItem(4);  // no 4.ACF
  // Here the item is found and made current before its list fails to load, so the index stays at
  // 1.
  EXPECT_EQ(currentProgram, 1);
  EXPECT_EQ(Rows(), Texts(25, ""));
  EXPECT_FALSE(fs::exists(root / "c" / "APPS"));
  EXPECT_EQ(TempLogName(1), "");
}

// The source is checked before the destination is made, so a missing source must leave no APPS
// directory behind.
TEST_F(SyncTest, MissingSourceDirectoryEndsTheItem) {
  ProgramTable[1].sourceDir = PadField("F:\\NOSUCH", 128);
  ListFile({Entry("A.TXT", UpdateByDate)});
  SyncSoftwareItem(4);
  EXPECT_EQ(ScreenRowText(1), "Source directory F:\\NOSUCH\\ does not exist!");
  // The recorded path ends in a backslash because the sync adds one to both directories before
  // using them. An event recorded with -1 lands in log 1 with an exclamation mark added.
  EXPECT_EQ(Events(1), Texts{EventLine("F:\\NOSUCH\\", "Source Directory Not Found!")});
  EXPECT_FALSE(fs::exists(root / "c" / "APPS"));
}

TEST_F(SyncTest, InstallerItemShowsNoHeaderNorBarButItsFailures) {
  List({Entry("A.TXT", UpdateByDate, kAttrReadOnly)});
  Write(root / "f" / "SRC" / "A.TXT", std::string(40000, 'a'));
  ScreenMoveCursor(5, 1);
  SyncSoftwareItem(-2);
  EXPECT_EQ(Rows(), Texts(25, ""));
  // The list asks for read-only alone, so the attributes are matched after the copy, once the new
  // file is in place.
  EXPECT_EQ(GetAttributes("C:\\APPS\\WP\\A.TXT"), kAttrReadOnly);
  EXPECT_EQ(ScreenCursorRow(), 5);

  // A destination that cannot be made is still reported on the screen.
  Write(root / "c" / "FILE", "x");
  // C:\FILE is an ordinary file, so no directory can be made below it. The list from the first run
  // still stands, as -2 does not reload it.
  ProgramTable[1].destDir = PadField("C:\\FILE\\SUB", 128);
  ScreenMoveCursor(5, 1);
  SyncSoftwareItem(-2);
  EXPECT_EQ(ScreenRowText(5), "Cannot make destination directory C:\\FILE\\SUB\\!");
  EXPECT_EQ(Events(1),
            Texts{EventLine("C:\\FILE\\SUB\\", "Cannot Make Destination Directory!")});
}

TEST_F(SyncTest, RemovalFirstShowsCheckingForADirectoryItHadToMake) {
  ListFile({Entry("OLD.TXT", RemoveFile), Entry("OLD2.TXT", RemoveFile)});
  SyncSoftwareItem(4);
  // Making the directory set the verb to "Installing" and recorded it; the header then switches to
  // "Checking" because the first entry is a removal. Screen and log therefore differ on purpose.
  EXPECT_EQ(ScreenRowText(1), "Checking: Word Processor");
  EXPECT_FALSE(fs::exists(root / "c" / "APPS" / "WP"));
  // Every removal entry tries to remove the empty directory; only the
  // first success is recorded.
  EXPECT_EQ(Events(0), (Texts{EventLine("Word Processor", "Installing"),
                              EventLine("C:\\APPS\\WP", "Removing Directory")}));
}

// Two files are counted before the main pass; removing OLD.TXT leaves one, so the directory
// removal is not tried. MINE.TXT is in no list and must survive.
TEST_F(SyncTest, RemainingFilesKeepTheDirectory) {
  Write(root / "c" / "APPS" / "WP" / "OLD.TXT", "old");
  Write(root / "c" / "APPS" / "WP" / "MINE.TXT", "mine");
  ListFile({Entry("OLD.TXT", RemoveFile)});
  SyncSoftwareItem(4);
  EXPECT_EQ(Events(0), (Texts{EventLine("Word Processor", "Checking"),
                              EventLine("C:\\APPS\\WP\\OLD.TXT", "Removing File")}));
  EXPECT_TRUE(fs::exists(root / "c" / "APPS" / "WP" / "MINE.TXT"));
}

TEST_F(SyncTest, BadNamesAreReportedAndSkipped) {
  // This is the file that "..\CONFIG.SYS" would reach from C:\APPS\WP, so its survival shows that
  // the name was refused before any removal.
  Write(root / "c" / "APPS" / "CONFIG.SYS", "keep");
  Write(root / "f" / "SRC" / "OK.TXT", "ok");
  List({Entry("..\\CONFIG.SYS", RemoveFile), Entry("A/B", UpdateByDate), Entry("?.TXT", RemoveFile),
        Entry(".", UpdateByContent), Entry("OK.TXT", UpdateByDate)});
  SyncSoftwareItem(-2);
  EXPECT_EQ(Events(1), (Texts{EventLine("..\\CONFIG.SYS", "Bad filename!"),
                              EventLine("A/B", "Bad filename!"), EventLine("?.TXT", "Bad filename!"),
                              EventLine(".", "Bad filename!")}));
  EXPECT_TRUE(fs::exists(root / "c" / "APPS" / "CONFIG.SYS"));
  // Each message is written over the one before and padded to 48 characters, so this short last
  // one leaves no remains of the longer ones.
  EXPECT_EQ(ScreenRowText(1), ". - Bad filename!");
  Texts names;
  for (const auto& e : fs::directory_iterator(root / "c" / "APPS" / "WP")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, Texts{"OK.TXT"});
}

TEST_F(SyncTest, StaleTemporariesOfTheDestinationGo) {
  Write(root / "c" / "APPS" / "WP" / ".~kv0.7", "half a copy");
  Write(root / "c" / "APPS" / "WP" / "A.TXT", "a");
  Write(root / "f" / "SRC" / "A.TXT", "a");
  // With equal stamps and sizes A.TXT needs no copy, so the log holds only the directory check and
  // the temporary's removal is seen to record nothing.
  fs::last_write_time(root / "c" / "APPS" / "WP" / "A.TXT",
                      fs::last_write_time(root / "f" / "SRC" / "A.TXT"));
  List({Entry("A.TXT", UpdateByDate)});
  SyncSoftwareItem(-2);
  EXPECT_FALSE(fs::exists(root / "c" / "APPS" / "WP" / ".~kv0.7"));
  EXPECT_EQ(Events(0), Texts{EventLine("Word Processor", "Checking")});
}

TEST_F(SyncTest, ContentComparisonOfShortFilesPadsWithSpaces) {
  // A file shorter than 1,024 bytes compares as if filled with spaces, so
  // trailing spaces make no difference (a kept quirk).
  Write(root / "f" / "SRC" / "A.TXT", "abc   ");
  Write(root / "c" / "APPS" / "WP" / "A.TXT", "abc");
  Write(root / "f" / "SRC" / "B.TXT", std::string(1500, 'b'));
  // The files differ only in their last byte, at offset 1499, beyond the first 1,024 bytes. The
  // compared tail covers offsets 476 to 1499, so it is the tail that finds the difference.
  Write(root / "c" / "APPS" / "WP" / "B.TXT", std::string(1499, 'b') + "c");
  List({Entry("A.TXT", UpdateByContent), Entry("B.TXT", UpdateByContent)});
  SyncSoftwareItem(-2);
  EXPECT_EQ(Events(0), (Texts{EventLine("Word Processor", "Checking"),
                              EventLine("C:\\APPS\\WP\\B.TXT", "Updating File Mismatch")}));
  // The shorter text proves that A.TXT was not copied: both versions compare as "abc" followed by
  // 1,021 spaces.
  std::ifstream in(root / "c" / "APPS" / "WP" / "A.TXT");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
}

// The decision for one entry from what was found of source and destination,
// as a table: the events it records (a letter each, in order) and whether
// it copies. A adding, S size differs, U updating, M content mismatch, N
// source missing, R removing.
TEST(SyncDecision, EachEntryFromWhatWasFound) {
  auto file = [](int year, int day, int hour, int minute, int second, std::uint32_t size) {
    FileInfo f;
    f.year = year;
    f.month = 6;
    f.day = day;
    f.hour = hour;
    f.minute = minute;
    f.second = second;
    f.size = size;
    f.attributes = kAttrArchive;
    return f;
  };
  // A default FileInfo stands for a file that was not found; DecideEntry knows it by year 0.
  const FileInfo missing;
  // The year is set, so only the directory attribute keeps this from counting as an existing file.
  FileInfo directory = file(1996, 1, 0, 0, 0, 0);
  directory.attributes = kAttrDirectory;
  const FileInfo src = file(1996, 10, 10, 0, 0, 500);
  struct Case {
    const char* what;
    int action;
    FileInfo source, dest;
    bool differ;
    const char* events;
    bool copy;
  };
  // Rows worth tracing: "smaller and older" gives S alone, because the size test has already
  // chosen the copy when the time test is reached. "Both missing" gives AN without a copy: the
  // absent destination asks for one, then the absent source takes it back. "A year older" has day
  // 30 against 10, yet the year decides first. Action 7 matches no case, so only a missing
  // destination leads to a copy.
  const Case cases[] = {
      {"date: destination missing", UpdateByDate, src, missing, false, "A", true},
      {"date: a directory of the name", UpdateByDate, src, directory, false, "A", true},
      {"date: same stamp and size", UpdateByDate, src, file(1996, 10, 10, 0, 0, 500), false, "", false},
      {"date: same day, 2 s older", UpdateByDate, src, file(1996, 10, 9, 59, 58, 500), false, "U", true},
      {"date: same day, smaller", UpdateByDate, src, file(1996, 10, 10, 0, 0, 400), false, "S", true},
      {"date: same day, smaller and older", UpdateByDate, src, file(1996, 10, 9, 0, 0, 400), false, "S",
       true},
      {"date: same day, larger", UpdateByDate, src, file(1996, 10, 10, 0, 0, 600), false, "", false},
      {"date: a day older", UpdateByDate, src, file(1996, 9, 23, 0, 0, 900), false, "U", true},
      {"date: a year older", UpdateByDate, src, file(1995, 30, 23, 0, 0, 500), false, "U", true},
      {"date: newer", UpdateByDate, src, file(1996, 11, 0, 0, 0, 10), false, "", false},
      {"date: source missing", UpdateByDate, missing, file(1996, 11, 0, 0, 0, 10), false, "", false},
      {"content: destination missing", UpdateByContent, src, missing, true, "AM", true},
      {"content: same", UpdateByContent, src, file(1990, 1, 0, 0, 0, 1), false, "", false},
      {"content: differs", UpdateByContent, src, file(1990, 1, 0, 0, 0, 1), true, "M", true},
      {"content: source missing", UpdateByContent, missing, file(1990, 1, 0, 0, 0, 1), false, "N", false},
      {"content: source a directory", UpdateByContent, directory, file(1990, 1, 0, 0, 0, 1), false, "N",
       false},
      {"content: both missing", UpdateByContent, missing, missing, false, "AN", false},
      {"remove: destination there", RemoveFile, src, file(1990, 1, 0, 0, 0, 1), false, "R", false},
      {"remove: destination missing", RemoveFile, src, missing, false, "", false},
      {"remove: a directory of the name", RemoveFile, missing, directory, false, "", false},
      {"unknown action: destination missing", 7, src, missing, false, "A", true},
      {"unknown action: destination there", 7, src, file(1990, 1, 0, 0, 0, 1), false, "", false},
  };
  for (const Case& c : cases) {
    const EntryDecision d = DecideEntry(c.action, c.source, c.dest, c.differ);
    std::string events;
    // Letters are appended in the order in which the sync records the events, so "AM" also fixes
    // that adding comes before the mismatch.
    if (d.adding) events += 'A';
    if (d.sizeDiffers) events += 'S';
    if (d.updating) events += 'U';
    if (d.contentsDiffer) events += 'M';
    if (d.sourceMissing) events += 'N';
    if (d.remove) events += 'R';
    EXPECT_EQ(events, c.events) << c.what;
    EXPECT_EQ(d.copy, c.copy) << c.what;
  }
}

}  // namespace
}  // namespace kovra
