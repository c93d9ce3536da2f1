/*
 * Runs the DOS file services against temporary host directories mapped as drives, and checks each
 * result from two sides: what the service and its error number report, and what really lies on the
 * host. Files are mostly put there directly through the host file system, so the services must
 * find entries they did not create and notice changes made without them. The error number is read
 * straight after the call it belongs to, because the next file service sets it afresh. Tests that
 * touch files share a fixture that maps drive C and clears the global state; the error texts, the
 * text searches and the screen rectangles need no drive and run without it.
 */
#include "dos/file_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/files/host_fs.h"
#include "platform/files/temp_drive.h"
#include "platform/process/system.h"
#include "platform/terminal/screen.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty drive C as the current drive. Drive mappings, service state and
// the clock are global to the process, so they are cleared on both sides of a test.
class FileServicesTest : public ::testing::Test {
 protected:
  // The order matters: old mappings go first, then the new drive is mapped, and only then can it
  // become current, since ChangeDrive refuses an unmapped letter with 77.
  void SetUp() override {
    HostResetDrives();
    ResetFileServices();
    c_ = std::make_unique<TempDrive>('C');
    ChangeDrive('C');
  }
  // Runs even when an ASSERT has ended the test body early, so the cleanup belongs here and not at
  // the end of a test. The services are reset while the drive's directory still exists, and the
  // mappings are cleared once it is gone.
  void TearDown() override {
    ResetFileServices();
    c_.reset();
    HostResetDrives();
    // Puts back the real clock after SetFileStampTexts, which installs a fixed one.
    SystemSetClock(nullptr);
  }
  // Direct access to the drive's host directory. Writing, reading and testing through it goes
  // round the services, which makes it an independent witness of what they did.
  const TempDrive& c() const { return *c_; }
  // Looks at the owner's write bit instead of trying to write, because root may write to a file
  // whatever its permissions say.
  static bool Writable(const fs::path& path) {
    return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
  }

  // Held by pointer so that the drive is created inside SetUp after the old mappings are cleared,
  // and destroyed inside TearDown at a chosen moment. A plain member would already exist before
  // SetUp runs.
  std::unique_ptr<TempDrive> c_;
};

// Numbers without a text of their own, among them 0, negative ones and those past the end of the
// range, must give the default text and not fail.
TEST(FileErrorTexts, Table) {
  struct Case {
    int number;
    const char* text;
  };
  const Case cases[] = {
      {0, "Undefined error"}, {1, "Undefined error"}, {200, "Undefined error"},
      {-5, "Undefined error"}, {128, "Undefined error"}, {127, "Undefined error"},
      {7, "Out of memory"}, {52, "Bad file number"}, {53, "File not found"},
      {58, "File already exists"}, {61, "Disk is full"}, {62, "Input past end"},
      {64, "Bad filename"}, {67, "Directory is full"}, {70, "Write protect violation"},
      {75, "Access denied"}, {76, "Path not found"}, {77, "Invalid drive spec"},
      {80, "Invalid time data"}, {81, "Invalid date data"}, {87, "Read-only conflict"},
      {100, "Insufficient number of elements"},
  };
  // The number is printed on a mismatch, since the texts alone would not tell the many "Undefined
  // error" rows apart.
  for (const Case& c : cases) EXPECT_EQ(FileErrorText(c.number), c.text) << c.number;
}

// Positions count from 1, so 0 is free to mean "not found". A question mark in the pattern stands
// for any one character.
TEST(FileTextSearch, CountPatternAndFindLastPattern) {
  EXPECT_EQ(CountPattern("A\\B\\C", "\\"), 2);
  // After a match the search goes on behind it: AAAA holds AA at 1 and 3. Overlapping matches
  // would give 3.
  EXPECT_EQ(CountPattern("AAAA", "AA"), 2);  // non-overlapping
  EXPECT_EQ(CountPattern("AXBYC", "?Y"), 1);
  EXPECT_EQ(CountPattern("", "A"), 0);
  // An empty pattern counts as no match; it must not match at every position.
  EXPECT_EQ(CountPattern("A", ""), 0);
  // A start of -1 searches the whole text. In C:\X\Y.EXE the backslashes stand at 3 and 5, so the
  // last is 5; from 4 backwards it is 3, and from 5 it is 5 again because the start position
  // itself is included.
  EXPECT_EQ(FindLastPattern(-1, "C:\\X\\Y.EXE", "\\"), 5);
  EXPECT_EQ(FindLastPattern(4, "C:\\X\\Y.EXE", "\\"), 3);
  EXPECT_EQ(FindLastPattern(5, "C:\\X\\Y.EXE", "\\"), 5);
  EXPECT_EQ(FindLastPattern(-1, "AB", "ABC"), 0);
  // The result is where the whole pattern begins, not its first fixed character: ?B last matches
  // the second AB, at 4, while the B is at 5.
  EXPECT_EQ(FindLastPattern(-1, "ABCABC", "?B"), 4);
  EXPECT_EQ(FindLastPattern(-1, "ABC", "X"), 0);
}

// A name that is empty or too long is refused with 64 before any lookup.
TEST_F(FileServicesTest, NamesOfEveryLengthLimit) {
  c().Write("A.TXT", "x");
  EXPECT_EQ(FileExists(""), 0);
  EXPECT_EQ(LastFileError(), 64);
  EXPECT_EQ(FileExists(std::string(79, 'A')), 0);
  EXPECT_EQ(LastFileError(), 64);
  // Three characters of drive and root plus 75 make 78, one less than the 79 refused above, so the
  // length is accepted and the file is merely not there.
  EXPECT_EQ(FileExists("C:\\" + std::string(75, 'A')), 0);
  EXPECT_NE(LastFileError(), 64);
  FileInfo info;
  // A year no file can have shows whether the structure was written to. A refused name leaves it
  // alone, whereas a file that is not found sets the year to 0.
  info.year = 1234;
  GetFileInfo("", info);
  EXPECT_EQ(LastFileError(), 64);
  EXPECT_EQ(info.year, 1234);  // not touched
  // This is 3 + 61 = 64 characters; the X added below makes 65, which SetFileStamp refuses. Its
  // limit is thus lower than that of FileExists, which accepted 78.
  std::string name64 = "C:\\" + std::string(61, 'B');
  SetFileStamp(name64 + "X", "", "");
  EXPECT_EQ(LastFileError(), 64);
  SetFileStamp("C:\\A.TXT", "", "");
  EXPECT_EQ(LastFileError(), 0);
}

// DOS names have no case but host names do, so a lookup must compare without case in every part of
// the path, directories included.
TEST_F(FileServicesTest, NamesFoundWhateverTheirHostCase) {
  c().Write("readme.txt", "lower");
  c().Write("Sub/MiXeD.Txt", "mixed");
  EXPECT_EQ(FileExists("C:\\README.TXT"), -1);
  EXPECT_EQ(FileExists("readme.TXT"), -1);
  EXPECT_EQ(FileExists("C:\\SUB\\MIXED.TXT"), -1);
  std::string content;
  ReadWholeFile("c:\\sub\\mixed.txt", content);
  EXPECT_EQ(content, "mixed");
  // Names are cut to 8.3 before they are looked up.
  c().Write("verylong.tex", "cut");
  // The base is cut to eight characters and the extension to three, giving VERYLONG.TEX, which
  // then matches the host's verylong.tex.
  ReadWholeFile("C:\\VeryLongName.Text", content);
  EXPECT_EQ(content, "cut");
  // Writing through a differently cased name keeps the host entry.
  CreateFile("C:\\README.TXT");
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_TRUE(c().Exists("readme.txt"));
  EXPECT_FALSE(c().Exists("README.TXT"));
  // New files get the capital normalised name.
  CreateFile("C:\\sub\\newfilename.text");
  EXPECT_TRUE(c().Exists("Sub/NEWFILEN.TEX"));
  MakeDirectory("C:\\newdir");
  EXPECT_TRUE(fs::is_directory(c().root() / "NEWDIR"));
}

// Only the name asked for is cut to 8.3; host entries are not. The long base, the four-letter
// extension and the empty base before .profile therefore hide these files, and a.html does not
// answer to A.HTM.
TEST_F(FileServicesTest, HostNamesThatAreNoShortNamesAreNotSeen) {
  c().Write("long-file-name.txt", "x");
  c().Write("a.html", "x");
  c().Write(".profile", "x");
  c().Write("OK.TXT", "x");
  EXPECT_EQ(CountFiles("C:\\*.*"), 1);
  EXPECT_EQ(FileExists("C:\\A.HTM"), 0);
}

// Covers the matching rules, and that counting leaves the directory DIR out while listing fills
// the caller's elements.
TEST_F(FileServicesTest, WildcardSearches) {
  for (const char* name : {"ABC", "ABC.TXT", "ABD.TXT", "X.BAT"}) c().Write(name, "x");
  fs::create_directory(c().root() / "DIR");
  struct Case {
    const char* pattern;
    int files;
  };
  // The pattern *.* also takes ABC, which has no extension, hence 4, but a lone * takes only names
  // without one, hence 1. The last row has no path and is searched in the current directory.
  const Case cases[] = {
      {"C:\\*.*", 4}, {"C:\\ABC.*", 2}, {"C:\\*", 1}, {"C:\\AB?.TXT", 2},
      {"C:\\*.TXT", 2}, {"C:\\Q*.*", 0}, {"*.BAT", 1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(CountFiles(k.pattern), k.files) << k.pattern;
    EXPECT_EQ(LastFileError(), 0) << k.pattern;
  }
  EXPECT_EQ(CountDirectories("C:\\*.*"), 1);
  EXPECT_EQ(CountDirectories("C:\\DIR"), 1);
  EXPECT_EQ(FileExists("C:\\DIR"), 0);  // directories are no files
  EXPECT_EQ(FileExists("C:\\*.BAT"), -1);

  // The elements must be made 12 characters wide by the caller, enough for 8 + 1 + 3. Names are
  // padded with blanks to that width, and elements past the last match keep what they held.
  std::vector<std::string> names(5, std::string(12, ' '));
  names[0] = "C:\\*.TXT";
  ListFiles(names);
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_EQ(names[1], "ABC.TXT     ");
  EXPECT_EQ(names[2], "ABD.TXT     ");
  EXPECT_EQ(names[3], std::string(12, ' '));

  // The second result element has only 5 characters, so the listing fails with 83 instead of
  // cutting a name.
  std::vector<std::string> shortElements = {"C:\\*.*", std::string(12, ' '), "short"};
  ListFiles(shortElements);
  EXPECT_EQ(LastFileError(), 83);
  std::vector<std::string> none = {"C:\\*.ZZZ", std::string(12, ' ')};
  ListFiles(none);
  // A listing that matches nothing is an error, unlike a count, which reports 0 files and error 0
  // for the same situation.
  EXPECT_EQ(LastFileError(), 53);
}

// Services that act on one file do not expand wildcards. DeleteFile with *.* in particular must
// not remove the file that happens to match.
TEST_F(FileServicesTest, WildcardsWhereOneNameIsWanted) {
  c().Write("A.TXT", "keep");
  DeleteFile("C:\\*.*");
  EXPECT_EQ(LastFileError(), 53);
  EXPECT_TRUE(c().Exists("A.TXT"));
  // Starting from 0 shows that a failed open really sets the handle to -1 and does not just leave
  // it.
  int handle = 0;
  OpenFile("C:\\*.TXT", handle);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(LastFileError(), 53);
  CreateFile("C:\\?.TXT");
  EXPECT_NE(LastFileError(), 0);
  EXPECT_EQ(CountFiles("C:\\*.*"), 1);
}

TEST_F(FileServicesTest, DotDotStaysInsideTheDrive) {
  fs::create_directories(c().root() / "WORK");
  c().Write("A.TXT", "root file");
  ChangeDirectory("C:\\WORK");
  EXPECT_EQ(CurrentDirectoryPath(), "C:\\WORK");
  // The host's working directory follows the DOS one. The expected path is made canonical because
  // the host reports its current directory with links resolved.
  EXPECT_EQ(fs::current_path(), fs::canonical(c().root() / "WORK"));
  // Steps above the root are dropped: from C:\WORK the first .. reaches the root and the other two
  // stay there, so A.TXT is found.
  EXPECT_EQ(FileExists("..\\..\\..\\A.TXT"), -1);
  // The host's /etc lies above the drive's root: never reached.
  EXPECT_EQ(FileExists("C:\\..\\..\\..\\..\\..\\ETC\\PASSWD"), 0);
  ChangeDirectory("..\\..\\..");
  EXPECT_EQ(CurrentDirectoryPath(), "C:\\");
  ChangeDirectory("C:\\MISSING");
  EXPECT_EQ(LastFileError(), 76);
  EXPECT_EQ(CurrentDirectoryPath(), "C:\\");
}

// A link is followed only while its target stays under the root of the drive it lies on. The
// target here is mapped as drive D, yet reaching it through C is still refused with 75.
TEST_F(FileServicesTest, SymbolicLinkOutOfTheDriveIsNotFollowed) {
  TempDrive outside('D');
  outside.Write("SECRET.TXT", "secret");
  fs::create_directory_symlink(outside.root(), c().root() / "OUT");
  fs::create_symlink(outside.root() / "SECRET.TXT", c().root() / "PW.TXT");
  fs::create_symlink(c().root() / "IN.TXT", c().root() / "LINK.TXT");
  c().Write("IN.TXT", "inside");

  std::string content;
  ReadWholeFile("C:\\OUT\\SECRET.TXT", content);
  EXPECT_EQ(LastFileError(), 75);
  EXPECT_EQ(content, "");
  int handle = 0;
  OpenFile("C:\\PW.TXT", handle);
  EXPECT_EQ(LastFileError(), 75);
  EXPECT_EQ(handle, -1);
  CreateFile("C:\\OUT\\NEW.TXT");
  EXPECT_EQ(LastFileError(), 75);
  EXPECT_FALSE(outside.Exists("NEW.TXT"));
  // PW.TXT points outside and is left out of the count; OUT is no plain file either.
  EXPECT_EQ(CountFiles("C:\\*.*"), 2);  // IN.TXT and LINK.TXT
  ReadWholeFile("C:\\LINK.TXT", content);
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_EQ(content, "inside");
}

// Tells three failures apart: 77 for a drive that is not mapped, 76 for a missing directory on the
// way, 53 for a missing file in a directory that exists.
TEST_F(FileServicesTest, UnmappedDriveAndMissingPaths) {
  EXPECT_EQ(FileExists("Q:\\A.TXT"), 0);
  EXPECT_EQ(LastFileError(), 77);
  int handle = 0;
  OpenFile("Q:\\A.TXT", handle);
  EXPECT_EQ(LastFileError(), 77);
  ChangeDrive('Q');
  EXPECT_EQ(LastFileError(), 77);
  // A refused change of drive leaves the old drive current.
  EXPECT_EQ(CurrentDirectoryPath(), "C:\\");
  OpenFile("C:\\MISSING.TXT", handle);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(LastFileError(), 53);
  OpenFile("C:\\NODIR\\A.TXT", handle);
  EXPECT_EQ(LastFileError(), 76);
  EXPECT_EQ(FileExists("C:\\MISSING.TXT"), 0);
  EXPECT_EQ(LastFileError(), 0);  // a search that matches nothing is no error
  FileInfo info;
  GetFileInfo("C:\\MISSING.TXT", info);
  EXPECT_EQ(info.year, 0);
  EXPECT_EQ(LastFileError(), 53);
}

// Root is not held back by host permissions, so the services have to check the read-only attribute
// themselves for these refusals to hold.
TEST_F(FileServicesTest, ReadOnlyIsRefusedEvenForRoot) {
  c().Write("RO.TXT", "original");
  c().Write("OTHER.TXT", "other");
  SetAttributes("C:\\RO.TXT", kAttrReadOnly | kAttrArchive);
  ASSERT_EQ(LastFileError(), 0);
  EXPECT_FALSE(Writable(c().root() / "RO.TXT"));
  EXPECT_EQ(GetAttributes("C:\\RO.TXT"), kAttrReadOnly | kAttrArchive);

  int handle = -1;
  OpenFile("C:\\RO.TXT", handle);  // opens for reading only
  ASSERT_EQ(LastFileError(), 0);
  std::string buffer(8, ' ');
  ReadBlock(handle, buffer);
  EXPECT_EQ(buffer, "original");
  // The open succeeded without write access, so the refusal comes only with the first write.
  WriteBlock(handle, "changed!");
  EXPECT_EQ(LastFileError(), 75);
  CloseFile(handle);

  CreateFile("C:\\RO.TXT");
  // Creating over a read-only file gives 87, while the other services here report 75; callers that
  // tell the two apart depend on it.
  EXPECT_EQ(LastFileError(), 87);
  DeleteFile("C:\\RO.TXT");
  EXPECT_EQ(LastFileError(), 75);
  RenameFile("C:\\OTHER.TXT", "C:\\RO.TXT");
  EXPECT_EQ(LastFileError(), 75);
  SetFileStamp("C:\\RO.TXT", "10:00", "1/1/1995");
  EXPECT_EQ(LastFileError(), 75);
  AppendToFile("C:\\RO.TXT", "more");
  EXPECT_EQ(LastFileError(), 75);
  ReplaceFile("C:\\RO.TXT", "new", kAttrArchive);
  EXPECT_EQ(LastFileError(), 75);
  EXPECT_EQ(c().Read("RO.TXT"), "original");
  EXPECT_TRUE(c().Exists("OTHER.TXT"));

  // Clearing the attribute also gives the host write permission back, after which the same delete
  // succeeds.
  SetAttributes("C:\\RO.TXT", 0);
  EXPECT_TRUE(Writable(c().root() / "RO.TXT"));
  DeleteFile("C:\\RO.TXT");
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_FALSE(c().Exists("RO.TXT"));
}

// Read-only shows in the host permissions, which have no place for hidden, system and archive;
// those are kept in an extended attribute. A file without one, such as PLAIN.TXT, reads as 0,
// while CreateFile stores the archive attribute.
TEST_F(FileServicesTest, AttributesInExtendedAttributeAndPermissions) {
  c().Write("PLAIN.TXT", "x");
  fs::create_directory(c().root() / "DIR");
  EXPECT_EQ(GetAttributes("C:\\PLAIN.TXT"), 0);  // no extended attribute
  EXPECT_EQ(GetAttributes("C:\\DIR"), kAttrDirectory);
  CreateFile("C:\\NEW.TXT");
  EXPECT_EQ(GetAttributes("C:\\NEW.TXT"), kAttrArchive);
  SetAttributes("C:\\NEW.TXT", kAttrHidden | kAttrSystem);
  ASSERT_EQ(LastFileError(), 0);
  EXPECT_EQ(GetAttributes("C:\\NEW.TXT"), kAttrHidden | kAttrSystem);
  EXPECT_EQ(CountFiles("C:\\*.*"), 2);  // hidden and system files are counted
  ResetFileServices();                  // read again from the host
  EXPECT_EQ(GetAttributes("C:\\NEW.TXT"), kAttrHidden | kAttrSystem);
  SetAttributes("C:\\MISSING.TXT", 0);
  EXPECT_EQ(LastFileError(), 53);
}

// The first lookups may fill the listing cache, so the services must still notice that the host
// has since lost or gained a file.
TEST_F(FileServicesTest, FileDeletedBehindTheAgentsBack) {
  c().Write("GONE.TXT", "x");
  EXPECT_EQ(FileExists("C:\\GONE.TXT"), -1);
  FileInfo info;
  GetFileInfo("C:\\GONE.TXT", info);
  EXPECT_EQ(info.size, 1u);
  fs::remove(c().root() / "GONE.TXT");
  int handle = 0;
  OpenFile("C:\\GONE.TXT", handle);
  EXPECT_EQ(LastFileError(), 53);
  EXPECT_EQ(FileExists("C:\\GONE.TXT"), 0);
  DeleteFile("C:\\GONE.TXT");
  EXPECT_EQ(LastFileError(), 53);
  c().Write("late.txt", "x");  // and one that came behind its back
  EXPECT_EQ(FileExists("C:\\LATE.TXT"), -1);
}

TEST_F(FileServicesTest, HandlesBlocksAndEndOfFile) {
  c().Write("EMPTY.TXT", "");
  c().Write("ONE.TXT", "1");
  int empty = 0, one = 0;
  OpenFile("C:\\EMPTY.TXT", empty);
  OpenFile("C:\\ONE.TXT", one);
  // DOS keeps handles 0 to 4 for the standard devices, so the first file gets 5 or more. That is
  // also why closing handle 2 below fails with 52.
  EXPECT_GE(empty, 5);
  EXPECT_NE(one, empty);
  // An empty file is at its end before anything is read; the one-byte file only after its byte is
  // read.
  EXPECT_EQ(AtEndOfFile(empty), -1);
  EXPECT_EQ(AtEndOfFile(one), 0);
  std::string byte(1, ' ');
  ReadBlock(one, byte);
  EXPECT_EQ(byte, "1");
  EXPECT_EQ(AtEndOfFile(one), -1);
  std::string nothing;
  // The buffer's length says how many bytes to move, so an empty one is refused with 83 for
  // reading and writing alike.
  ReadBlock(one, nothing);
  EXPECT_EQ(LastFileError(), 83);
  WriteBlock(one, nothing);
  EXPECT_EQ(LastFileError(), 83);
  CloseFile(empty);
  CloseFile(one);
  EXPECT_EQ(LastFileError(), 0);
  // A closed handle is no longer valid, and closing it twice gives 52.
  CloseFile(one);
  EXPECT_EQ(LastFileError(), 52);
  CloseFile(2);
  EXPECT_EQ(LastFileError(), 52);
  CloseFile(-1);
  EXPECT_EQ(LastFileError(), 52);
  EXPECT_EQ(FileLength(99), -1);
  EXPECT_EQ(LastFileError(), 52);
}

// Of 1000 bytes 900 are skipped, so a read of 16384 finds 100. Those are stored, error 62 reports
// the short read, and the remaining 16284 characters of the buffer stay as they were.
TEST_F(FileServicesTest, ShortReadKeepsTheRestOfTheBuffer) {
  std::string data(1000, 'd');
  c().Write("DATA.BIN", data);
  int handle = 0;
  OpenFile("C:\\DATA.BIN", handle);
  std::string skip(900, ' ');
  ReadBlock(handle, skip);
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_EQ(FileLength(handle), 1000);
  std::string buffer(16384, 'z');
  ReadBlock(handle, buffer);
  EXPECT_EQ(LastFileError(), 62);
  EXPECT_EQ(buffer.substr(0, 100), std::string(100, 'd'));
  EXPECT_EQ(buffer.substr(100), std::string(16284, 'z'));
  CloseFile(handle);
}

TEST_F(FileServicesTest, WritesCreatesAndFullDisk) {
  CreateFile("C:\\OUT.TXT");
  int handle = 0;
  OpenFile("C:\\OUT.TXT", handle);
  WriteBlock(handle, "hello");
  EXPECT_EQ(LastFileError(), 0);
  // The allowance runs over several writes: "world" uses up its 3 bytes as "wor" and fails, then
  // "again" writes nothing. The file holds 5 + 3 = 8 bytes, which the size below must show.
  SetWriteFaultAfter(3);
  WriteBlock(handle, "world");
  EXPECT_EQ(LastFileError(), 61);
  WriteBlock(handle, "again");
  EXPECT_EQ(LastFileError(), 61);
  SetWriteFaultAfter(-1);
  CloseFile(handle);
  EXPECT_EQ(c().Read("OUT.TXT"), "hellowor");
  FileInfo info;
  GetFileInfo("C:\\OUT.TXT", info);
  EXPECT_EQ(info.size, 8u);  // the cached size follows the agent's writes
  CreateFile("C:\\OUT.TXT");
  // CreateFile on an existing file empties it.
  EXPECT_EQ(c().Read("OUT.TXT"), "");
  CreateFile("C:\\NODIR\\X.TXT");
  EXPECT_EQ(LastFileError(), 76);
}

// An in-place edit names its offset; the handle's position stays, and the
// write fault cuts it short like any write.
TEST_F(FileServicesTest, WriteBlockAtWritesWhereItIsToldAndLeavesThePosition) {
  c().Write("PROG.EXE", "0123456789");
  int handle = 0;
  OpenFile("C:\\PROG.EXE", handle);
  WriteBlockAt(handle, 4, "ab");
  EXPECT_EQ(LastFileError(), 0);
  WriteBlock(handle, "X");  // the position is still at the start
  // Only one byte is let through, so y lands at offset 8 and the 9 behind it survives. With ab at
  // 4 and X at 0 the result is X123ab67y9.
  SetWriteFaultAfter(1);
  WriteBlockAt(handle, 8, "yz");
  EXPECT_EQ(LastFileError(), 61);
  SetWriteFaultAfter(-1);
  WriteBlockAt(handle, 0, "");
  EXPECT_EQ(LastFileError(), 83);
  CloseFile(handle);
  EXPECT_EQ(c().Read("PROG.EXE"), "X123ab67y9");
}

TEST_F(FileServicesTest, SetFileStampTexts) {
  c().Write("F.TXT", "x");
  SetFileStamp("C:\\F.TXT", "10:20:31", "1/1/1995");
  ASSERT_EQ(LastFileError(), 0);
  FileInfo info;
  GetFileInfo("C:\\F.TXT", info);
  EXPECT_EQ(info.year, 1995);
  EXPECT_EQ(info.hour, 10);
  EXPECT_EQ(info.minute, 20);
  // DOS stores seconds in steps of two, so 31 reads back as 30.
  EXPECT_EQ(info.second, 30);
  struct Case {
    const char* time;
    const char* date;
    int error;
  };
  // An empty text leaves its part unchanged. An hour alone is enough, but a colon needs a number
  // after it; text may follow a time after a blank, while a date allows nothing behind it, not
  // even a blank. Years run from 1980 to 2099, and days are checked against the month: 29 February
  // passes for 96 and fails for 97. A bad time gives 80, a bad date 81.
  const Case cases[] = {
      {"25:00", "", 80},       {"", "2/30/96", 81},    {"", "2/29/96", 0},
      {"", "1/1/79", 81},      {"", "1/1/1995", 0},    {"", "", 0},
      {"12", "", 0},           {"12.30", "", 0},       {" 7: 5: 9 xyz", "", 0},
      {"12:", "", 80},         {"12x", "", 80},        {"x", "", 80},
      {"23:60", "", 80},       {"", "1-2-2099", 0},    {"", "1.2.2100", 81},
      {"", "13/1/95", 81},     {"", "1/1/95 ", 81},    {"", "1/1", 81},
      {"", "2/29/97", 81},
      // Both texts given: read whole, the last pair read is kept.
      {"10:00", "1/1/1995", 0}, {"10:00", "2/30/96", 81}, {"25:00", "1/1/1995", 80},
      {"10:00", "1/1/1995", 0},
  };
  for (const Case& k : cases) {
    SetFileStamp("C:\\F.TXT", k.time, k.date);
    EXPECT_EQ(LastFileError(), k.error) << k.time << " | " << k.date;
  }
  // The two-digit year 96 is taken as 1996.
  SetFileStamp("C:\\F.TXT", "08:00:00", "2/29/96");
  GetFileInfo("C:\\F.TXT", info);
  EXPECT_EQ(info.year, 1996);
  EXPECT_EQ(info.month, 2);
  EXPECT_EQ(info.day, 29);
  SetFileStamp("C:\\F.TXT", "", "");  // keeps the stamp
  FileInfo again;
  GetFileInfo("C:\\F.TXT", again);
  EXPECT_EQ(again.hour, 8);
  EXPECT_EQ(again.day, 29);
  // A fixed clock makes the result of "*", which stands for the current time or date, predictable.
  // Its 15 seconds become 14 in the stamp.
  SystemSetClock([] { return LocalDateTime{2001, 5, 6, 13, 14, 15}; });
  SetFileStamp("C:\\F.TXT", "*", "*");
  GetFileInfo("C:\\F.TXT", info);
  EXPECT_EQ(info.year, 2001);
  EXPECT_EQ(info.hour, 13);
  EXPECT_EQ(info.second, 14);
  SetFileStamp("C:\\MISSING.TXT", "25:00", "");
  EXPECT_EQ(LastFileError(), 53);  // the file is opened before the texts are read
}

// DOS stamps begin at 1 January 1980, so an older host time is raised to that day at midnight. The
// file is set back 21,900 days, nearly 60 years.
TEST_F(FileServicesTest, TimesBefore1980ReadAs1980) {
  c().Write("OLD.TXT", "x");
  fs::last_write_time(c().root() / "OLD.TXT",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 60));
  FileInfo info;
  GetFileInfo("C:\\OLD.TXT", info);
  EXPECT_EQ(info.year, 1980);
  EXPECT_EQ(info.month, 1);
  EXPECT_EQ(info.day, 1);
  EXPECT_EQ(info.hour, 0);
}

// Error 75 means the directory is there but the request is refused (it exists already, is not
// empty or is current); 76 means that the path is missing.
TEST_F(FileServicesTest, Directories) {
  MakeDirectory("C:\\D1");
  EXPECT_EQ(LastFileError(), 0);
  MakeDirectory("C:\\D1");
  EXPECT_EQ(LastFileError(), 75);
  MakeDirectory("C:\\NO\\D2");
  EXPECT_EQ(LastFileError(), 76);
  CreateFile("C:\\D1\\F.TXT");
  RemoveDirectory("C:\\D1");
  EXPECT_EQ(LastFileError(), 75);
  DeleteFile("C:\\D1\\F.TXT");
  ChangeDirectory("C:\\D1");
  RemoveDirectory("C:\\D1");
  EXPECT_EQ(LastFileError(), 75);  // the current directory
  // The current directory has to be left before it can be removed.
  ChangeDirectory("\\");
  RemoveDirectory("C:\\D1");
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_FALSE(c().Exists("D1"));
  RemoveDirectory("C:\\D1");
  EXPECT_EQ(LastFileError(), 76);
  DeleteFile("C:\\");
  EXPECT_NE(LastFileError(), 0);
}

TEST_F(FileServicesTest, WholeFilesAppendsAndExclusiveCreation) {
  AppendToFile("C:\\LOG.TXT", "one\r\n");
  AppendToFile("C:\\LOG.TXT", "two\r\n");
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_EQ(c().Read("LOG.TXT"), "one\r\ntwo\r\n");
  EXPECT_EQ(GetAttributes("C:\\LOG.TXT"), kAttrArchive);
  CreateNewFile("C:\\LOCK.LCK");
  EXPECT_EQ(LastFileError(), 0);
  CreateNewFile("C:\\LOCK.LCK");
  EXPECT_EQ(LastFileError(), 58);
  c().Write("lower.lck", "");
  // The host would allow LOWER.LCK beside lower.lck, so exclusive creation must also look for the
  // name in other cases, or two holders could each have a lock.
  CreateNewFile("C:\\LOWER.LCK");
  EXPECT_EQ(LastFileError(), 58);
  fs::remove(c().root() / "LOCK.LCK");  // another workstation lets go
  CreateNewFile("C:\\LOCK.LCK");
  EXPECT_EQ(LastFileError(), 0);

  c().Write("conf.ini", "old");
  ReplaceFile("C:\\CONF.INI", "new content", kAttrArchive | kAttrHidden);
  EXPECT_EQ(LastFileError(), 0);
  // The replacement goes to the existing entry conf.ini, not to a new CONF.INI beside it.
  EXPECT_EQ(c().Read("conf.ini"), "new content");
  EXPECT_EQ(GetAttributes("C:\\CONF.INI"), kAttrArchive | kAttrHidden);
  ReplaceFile("C:\\FRESH.INI", "fresh", kAttrArchive);
  EXPECT_EQ(c().Read("FRESH.INI"), "fresh");
  int entries = 0;
  for (auto& e : fs::directory_iterator(c().root())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 5);  // LOG.TXT LOCK.LCK lower.lck conf.ini FRESH.INI: no temporary left
  // The fault strikes while the temporary is written, before the rename, so FRESH.INI keeps its
  // old content.
  SetWriteFaultAfter(2);
  ReplaceFile("C:\\FRESH.INI", "longer content", kAttrArchive);
  EXPECT_EQ(LastFileError(), 61);
  SetWriteFaultAfter(-1);
  EXPECT_EQ(c().Read("FRESH.INI"), "fresh");
  std::string content;
  ReadWholeFile("C:\\MISSING.INI", content);
  EXPECT_EQ(LastFileError(), 53);
}

// A log comes into being whole: its heading and first data in one piece,
// the heading only when this append makes the file. A first write that
// fails leaves no file at all, so that no later append finds an empty or
// headless log and takes it as one that already has its heading.
TEST_F(FileServicesTest, AppendedFileIsCreatedWithItsHeadingOrNotAtAll) {
  // Four bytes end inside the nine-byte heading, so the very first write is cut short.
  SetWriteFaultAfter(4);
  AppendToFile("C:\\AGENT.LOG", "block one\r\n", "Title\r\n\r\n");
  SetWriteFaultAfter(-1);
  EXPECT_EQ(LastFileError(), 61);
  EXPECT_FALSE(FileExists("C:\\AGENT.LOG"));
  int entries = 0;
  for (auto& e : fs::directory_iterator(c().root())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 0) << "the failed creation left a temporary";

  AppendToFile("C:\\AGENT.LOG", "block one\r\n", "Title\r\n\r\n");
  EXPECT_EQ(LastFileError(), 0);
  AppendToFile("C:\\AGENT.LOG", "block two\r\n", "Title\r\n\r\n");
  // With the log already there the heading is ignored, and with no data nothing is added. For a
  // missing log the same empty data still creates the file with its heading, as ERR.LOG shows.
  AppendToFile("C:\\AGENT.LOG", "", "Title\r\n\r\n");
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_EQ(c().Read("AGENT.LOG"), "Title\r\n\r\nblock one\r\nblock two\r\n");
  EXPECT_EQ(GetAttributes("C:\\AGENT.LOG"), kAttrArchive);
  AppendToFile("C:\\ERR.LOG", "", "Heading alone\r\n");
  EXPECT_EQ(c().Read("ERR.LOG"), "Heading alone\r\n");
}

// A run stopped between writing a replacement and renaming it leaves its
// hidden temporary; the next replacement in that directory removes it, but
// never a temporary of a process that still runs.
TEST_F(FileServicesTest, ReplacementRemovesTemporariesOfStoppedRuns) {
  // The first number in a temporary's name is the process that made it. This one is above the
  // highest process number Linux gives out, so it can only count as stopped.
  c().Write(".~kv999999999.1", "half");
  const std::string alive = ".~kv1.1";  // process 1 always runs
  c().Write(alive, "in progress");
  ReplaceFile("C:\\SCHED.CNF", "schedule", kAttrHidden);
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_FALSE(c().Exists(".~kv999999999.1"));
  EXPECT_TRUE(c().Exists(alive));
  EXPECT_EQ(c().Read("SCHED.CNF"), "schedule");
}

TEST_F(FileServicesTest, RenameReplacesAnUnprotectedTarget) {
  c().Write("A.TXT", "a");
  c().Write("b.txt", "b");
  // The target is found as b.txt and keeps that host spelling, with the content of A.TXT.
  RenameFile("C:\\A.TXT", "C:\\B.TXT");
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_EQ(c().Read("b.txt"), "a");
  EXPECT_EQ(FileExists("C:\\A.TXT"), 0);
  RenameFile("C:\\B.TXT", "C:\\C.TXT");
  EXPECT_EQ(c().Read("C.TXT"), "a");
  RenameFile("C:\\MISSING", "C:\\D.TXT");
  EXPECT_EQ(LastFileError(), 53);
  TempDrive d('D');
  RenameFile("C:\\C.TXT", "D:\\C.TXT");
  // A rename cannot move a file to another drive; the caller has to copy it instead.
  EXPECT_EQ(LastFileError(), 74);
}

// A taken name (in any case) refuses the rename without replacing, and
// both files stay as they were; a free one takes the file.
TEST_F(FileServicesTest, RenameWithoutReplacingLeavesATakenNameAlone) {
  c().Write("A.TXT", "a");
  c().Write("kept.bad", "kept");
  // The host entry is kept.bad, so the name counts as taken only because case is ignored.
  RenameFileWithoutReplacing("C:\\A.TXT", "C:\\KEPT.BAD");
  EXPECT_EQ(LastFileError(), 75);
  EXPECT_EQ(c().Read("A.TXT"), "a");
  EXPECT_EQ(c().Read("kept.bad"), "kept");
  RenameFileWithoutReplacing("C:\\A.TXT", "C:\\FREE.BAD");
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_EQ(FileExists("C:\\A.TXT"), 0);
  EXPECT_EQ(c().Read("FREE.BAD"), "a");
}

// Follows a copy from its hidden temporary to the finished name, then the ways it can end early:
// discarded, cut short by a full disk, or given a bad stamp.
TEST_F(FileServicesTest, CopyBlockAndTemporaries) {
  std::string data(200000, 'q');
  c().Write("SRC.BIN", data);
  fs::create_directory(c().root() / "DEST");
  c().Write("DEST/.~kv999999999.1", "stale");  // left by a stopped run
  int source = 0, temp = 0;
  OpenFile("C:\\SRC.BIN", source);
  CreateTemporary("C:\\DEST", temp);
  ASSERT_EQ(LastFileError(), 0);
  EXPECT_EQ(CountFiles("C:\\DEST\\*.*"), 0);  // invisible while written
  std::int64_t moved = 0;
  CopyBlock(source, temp, 150000, moved);
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_EQ(moved, 150000);
  // Each call goes on from where both handles stand. After 150000 of 200000 bytes only 50000 are
  // left, so the count is short and 62 says that the source ended.
  CopyBlock(source, temp, 150000, moved);
  EXPECT_EQ(LastFileError(), 62);
  EXPECT_EQ(moved, 50000);
  CloseFile(source);
  CommitTemporary(temp, "C:\\DEST\\COPY.BIN", "10:00", "3/4/1999");
  EXPECT_EQ(LastFileError(), 0);
  EXPECT_EQ(c().Read("DEST/COPY.BIN"), data);
  FileInfo info;
  GetFileInfo("C:\\DEST\\COPY.BIN", info);
  EXPECT_EQ(info.year, 1999);
  EXPECT_EQ(info.size, 200000u);

  CreateTemporary("C:\\DEST", temp);
  WriteBlock(temp, "partial");
  DiscardTemporary(temp);
  EXPECT_EQ(LastFileError(), 0);
  // By this point at the latest the stale temporary from the start must be gone, so that the loop
  // below finds only COPY.BIN.
  RemoveStaleTemporaries("C:\\DEST");
  EXPECT_EQ(LastFileError(), 0);
  int left = 0;
  for (auto& e : fs::directory_iterator(c().root() / "DEST")) {
    EXPECT_EQ(e.path().filename(), "COPY.BIN");
    ++left;
  }
  EXPECT_EQ(left, 1);

  OpenFile("C:\\SRC.BIN", source);
  CreateTemporary("C:\\DEST", temp);
  SetWriteFaultAfter(1000);
  CopyBlock(source, temp, 5000, moved);
  // The source has plenty left, so this short count is put down to the destination: 61, with moved
  // telling how much arrived.
  EXPECT_EQ(LastFileError(), 61);
  EXPECT_EQ(moved, 1000);
  SetWriteFaultAfter(-1);
  // An hour of 99 is refused with 80, and the copy must then not appear under its final name.
  CommitTemporary(temp, "C:\\DEST\\BAD.BIN", "99:00", "");
  EXPECT_EQ(LastFileError(), 80);
  EXPECT_FALSE(c().Exists("DEST/BAD.BIN"));
  CloseFile(source);
}

// Each drive remembers its own current directory. Setting the one on F has no visible effect until
// F becomes the current drive, and C is back at its root afterwards.
TEST_F(FileServicesTest, CurrentDriveAndDirectory) {
  TempDrive f('F');
  fs::create_directories(f.root() / "KOVRA");
  EXPECT_EQ(CurrentDirectoryPath(), "C:\\");
  ChangeDirectory("F:\\KOVRA");  // another drive's directory: the drive stays
  EXPECT_EQ(CurrentDirectoryPath(), "C:\\");
  ChangeDrive('F');
  EXPECT_EQ(CurrentDirectoryPath(), "F:\\KOVRA");
  EXPECT_EQ(fs::current_path(), fs::canonical(f.root() / "KOVRA"));
  CreateFile("NEW.TXT");
  EXPECT_TRUE(f.Exists("KOVRA/NEW.TXT"));
  ChangeDrive('c');
  EXPECT_EQ(CurrentDirectoryPath(), "C:\\");
}

// The version is given as major times 100 plus minor, so 5.0 gives 500 and 6.22 is the default.
// DOS passes a program its own path only from version 3 on, hence the empty path under 2.11.
TEST_F(FileServicesTest, DosVersionAndProgramPath) {
  setenv("KOVRA_DOS_VERSION", "5.0", 1);
  EXPECT_EQ(DosVersion(), 500);
  setenv("KOVRA_DOS_VERSION", "2.11", 1);
  EXPECT_EQ(ProgramPath(), "");
  // The environment belongs to the whole process, so the variable must go, both for the default
  // checked next and for later tests.
  unsetenv("KOVRA_DOS_VERSION");
  EXPECT_EQ(DosVersion(), 622);
}

// Uses the screen without the fixture and therefore resets it itself before and after.
TEST(FileServicesScreen, SaveAndRestoreRect) {
  ScreenReset();
  ScreenMoveCursor(2, 3);
  ScreenWrite("ABCD");
  std::vector<ScreenCell> saved;
  // The order is top, left, bottom, right, counted from 1 with both edges included: rows 2 to 3
  // and columns 3 to 4 make 4 cells, stored row by row. C and D lie outside and do not come back
  // after the clear.
  SaveScreenRect(2, 3, 3, 4, saved);
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[0].ch, 'A');
  EXPECT_EQ(saved[1].ch, 'B');
  ScreenClear();
  RestoreScreenRect(2, 3, 3, 4, saved);
  EXPECT_EQ(ScreenRowText(2), "  AB");
  ScreenReset();
}

}  // namespace
}  // namespace kovra
