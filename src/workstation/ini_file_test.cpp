/*
 * Checks the INI functions at two levels. The line-table functions run on literal tables, where
 * each expected result is spelled out in full. ReadIniValue and WriteIniValue then run on a
 * WIN.INI under the fixture's root, reached through mapped DOS drives. The file tests also check
 * what a write leaves around it: no extra directory entry and unchanged current directories. A
 * write reports -1 for success and 0 for failure.
 */
#include "workstation/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/activity_log.h"
#include "platform/host_fs.h"
#include "unit/agent_fixture.h"
#include "workstation/file_services.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

TEST(IniLines, SplitAndJoinUseCarriageReturnAndLineFeed) {
  EXPECT_EQ(SplitDosLines("a\r\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(SplitDosLines("a\r\n\r\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(SplitDosLines("a\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(SplitDosLines(""), Lines{});
  // A lone line end gives one empty line, while empty content above gives no line at all, since
  // the split loop never starts.
  EXPECT_EQ(SplitDosLines("\r\n"), Lines{""});
  EXPECT_EQ(JoinDosLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

TEST(IniLines, NamesCompareWithoutCaseForLettersOnly) {
  EXPECT_TRUE(StartsWithNoCase("[Windows] x", "[windows]"));
  EXPECT_TRUE(StartsWithNoCase("LOAD=x", "load="));
  EXPECT_FALSE(StartsWithNoCase("load =x", "load="));
  // A text shorter than the prefix is refused before any byte is compared.
  EXPECT_FALSE(StartsWithNoCase("lo", "load="));
  // Only a-z and A-Z fold: "@" (0x40) is not the capital of "`" (0x60).
  EXPECT_FALSE(StartsWithNoCase("@", "`"));
  // These two bytes differ by 0x20, as the two cases of a letter do, but both lie outside a-z and
  // A-Z.
  EXPECT_FALSE(StartsWithNoCase("\xe4", "\xc4"));
}

TEST(IniRead, FindsTheKeyOnlyInTheFirstOccurrenceOfTheSection) {
  struct Case {
    const char* name;
    Lines lines;
    bool found;
    std::string value;
  };
  // Headers and keys match as prefixes of the line. That allows text after the closing bracket,
  // while a blank before the key or before the equals sign makes the line a different one.
  const Case cases[] = {
      {"section and key in other case", {"[Windows]", "LOAD=x"}, true, "x"},
      {"text after the header is ignored", {"[windows] ; main", "load=C:\\A.EXE"}, true, "C:\\A.EXE"},
      {"blank before the key", {"[windows]", " load=x"}, false, ""},
      {"blanks around the equals sign", {"[windows]", "load = x"}, false, ""},
      {"value keeps its blanks", {"[windows]", "load=  x  "}, true, "  x  "},
      {"empty value is found", {"[windows]", "load="}, true, ""},
      {"key only in a later section", {"[windows]", "run=y", "[other]", "load=x"}, false, ""},
      {"key before the section", {"load=x", "[windows]"}, false, ""},
      {"second occurrence is not searched", {"[windows]", "[windows]", "load=x"}, false, ""},
      {"first key line wins", {"[windows]", "load=1", "load=2"}, true, "1"},
      {"longer key name is another key", {"[windows]", "loader=1"}, false, ""},
  };
  for (const Case& c : cases) {
    // Starts as true so that a miss passes only if FindIniValue clears it.
    bool found = true;
    std::string value = FindIniValue(c.lines, "windows", "load", found);
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
}

TEST(IniWrite, SetsInsertsOrAppendsTheKeyLine) {
  struct Case {
    const char* name;
    Lines lines;
    Lines expected;
  };
  // A missing key is inserted when the header after the section is reached, followed by an empty
  // line. At the end of the table it is appended without one. Once a key line has been written,
  // later occurrences of the section only have existing keys replaced, so the key is never
  // inserted twice.
  const Case cases[] = {
      {"replaced in place, other lines kept",
       {"; comment", "[windows]", "run=", "", "LOAD=old", "[desktop]", "load=other"},
       {"; comment", "[windows]", "run=", "", "load=new", "[desktop]", "load=other"}},
      {"inserted with an empty line before the next section",
       {"[windows]", "run=", "[desktop]", "Wallpaper=x"},
       {"[windows]", "run=", "load=new", "", "[desktop]", "Wallpaper=x"}},
      {"appended when the section is the last one", {"[desktop]", "a=1", "[Windows]", "run="},
       {"[desktop]", "a=1", "[Windows]", "run=", "load=new"}},
      {"missing section appended with the key", {"[desktop]", "a=1"},
       {"[desktop]", "a=1", "[windows]", "load=new"}},
      {"empty file", {}, {"[windows]", "load=new"}},
      {"replaced in every occurrence, inserted only once",
       {"[windows]", "load=1", "[windows]", "load=2", "[x]"},
       {"[windows]", "load=new", "[windows]", "load=new", "[x]"}},
      {"missing key inserted at the end of the first occurrence",
       {"[windows]", "run=", "[x]", "[windows]", "run="},
       {"[windows]", "run=", "load=new", "", "[x]", "[windows]", "run="}},
      {"non-matching key lines are copied", {"[windows]", " load=1", "load = 2"},
       {"[windows]", " load=1", "load = 2", "load=new"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SetIniValue(c.lines, "windows", "load", "new"), c.expected) << c.name;
}

TEST(IniWrite, ValueIsTrimmedAndTheKeySpelledAsGiven) {
  // The key line is rebuilt from the arguments, so the old spelling LOAD is lost.
  EXPECT_EQ(SetIniValue({"[windows]", "LOAD=x"}, "windows", "Load", "  C:\\A.EXE  "),
            (Lines{"[windows]", "Load=C:\\A.EXE"}));
}

// Each test starts with the WINDOWS directory present and WIN.INI absent.
class IniFileTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    MapDrive('C', "c");
    MapDrive('D', "d");
    fs::create_directories(root / "c" / "WINDOWS");
    EnterDirectory("D:\\DATA");
    // Entered last so that C: is the current drive, while D: remembers its own directory.
    EnterDirectory("C:\\WORK");
  }

  void Write(const std::string& bytes) { AgentTest::Write("c/WINDOWS/WIN.INI", bytes); }
  std::string Read() { return AgentTest::Read("c/WINDOWS/WIN.INI"); }
  // The iteration order is unspecified, so comparing the result with a list is reliable only for
  // at most one entry.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "c" / "WINDOWS"))
      names.push_back(e.path().filename().string());
    return names;
  }
  // Visits D: to see the directory it remembers, then returns to C: for the steps that follow.
  void ExpectPlaceKept() {
    EXPECT_EQ(CurrentDirectoryPath(), "C:\\WORK");
    ChangeDrive('D');
    EXPECT_EQ(CurrentDirectoryPath(), "D:\\DATA");
    ChangeDrive('C');
  }

  const std::string ini = "C:\\WINDOWS\\WIN.INI";
};

TEST_F(IniFileTest, ReadGivesTheValueOrTheDefaultCutToTheLimit) {
  std::string value;
  // No WIN.INI exists yet, so the default is used, and the limit cuts it as it would a stored
  // value.
  EXPECT_EQ(ReadIniValue("windows", "load", "DEFAULTVALUE", value, 7, ini), 7);
  EXPECT_EQ(value, "DEFAULT");
  Write("[Windows]\r\nLOAD=C:\\TOOLS\\CLOCK.EXE\r\n");
  EXPECT_EQ(ReadIniValue("windows", "load", "", value, 128, ini), 18);
  EXPECT_EQ(value, "C:\\TOOLS\\CLOCK.EXE");
  EXPECT_EQ(ReadIniValue("windows", "load", "", value, 5, ini), 5);
  EXPECT_EQ(value, "C:\\TO");
  EXPECT_EQ(ReadIniValue("windows", "run", "none", value, 128, ini), 4);
  EXPECT_EQ(value, "none");
}

TEST_F(IniFileTest, WriteRewritesTheFileWithCarriageReturnsAndKeepsThePlace) {
  Write("; Windows\r\n[windows]\r\nrun=\r\n\r\n[desktop]\r\nTile=1\r\n");
  // The empty line before [desktop] belongs to [windows], so the key lands after it and brings a
  // second empty line.
  EXPECT_EQ(WriteIniValue("windows", "load", " C:\\A.EXE ", ini), -1);
  EXPECT_EQ(Read(), "; Windows\r\n[windows]\r\nrun=\r\n\r\nload=C:\\A.EXE\r\n\r\n[desktop]\r\nTile=1\r\n");
  ExpectPlaceKept();
  // No temporary is left behind.
  EXPECT_EQ(Entries(), std::vector<std::string>{"WIN.INI"});

  // The key now exists and is replaced in place, so no further empty line appears.
  EXPECT_EQ(WriteIniValue("windows", "load", "", ini), -1);
  EXPECT_EQ(Read(), "; Windows\r\n[windows]\r\nrun=\r\n\r\nload=\r\n\r\n[desktop]\r\nTile=1\r\n");
}

TEST_F(IniFileTest, WriteFromAnotherDriveKeepsBothDrivesDirectories) {
  Write("[windows]\r\n");
  // The INI file is now on the drive that is not current, so the write must restore C:\WORK on C:
  // before going back to D:.
  ChangeDrive('D');
  EXPECT_EQ(WriteIniValue("windows", "load", "X", ini), -1);
  EXPECT_EQ(Read(), "[windows]\r\nload=X\r\n");
  EXPECT_EQ(CurrentDirectoryPath(), "D:\\DATA");
  ChangeDrive('C');
  EXPECT_EQ(CurrentDirectoryPath(), "C:\\WORK");
}

TEST_F(IniFileTest, WriteTakesLineFeedOnlyFilesAndEndsEveryLineWithCarriageReturn) {
  // Tile=1 has no line end but still counts as a line, so the new header starts on its own line.
  Write("[desktop]\nTile=1");
  EXPECT_EQ(WriteIniValue("windows", "load", "X", ini), -1);
  EXPECT_EQ(Read(), "[desktop]\r\nTile=1\r\n[windows]\r\nload=X\r\n");
}

TEST_F(IniFileTest, FailedWriteReturnsZeroChangesNothingAndKeepsThePlace) {
  // WINDOWS exists but the INI file does not: reading fails before the temporary is written.
  EXPECT_EQ(WriteIniValue("windows", "load", "X", ini), 0);  // missing
  ExpectPlaceKept();
  EXPECT_TRUE(Entries().empty());

  Write("[windows]\r\nload=old\r\n");
  SetAttributes(ini, kAttrReadOnly);
  // Here the temporary is written, the rename is refused, and the temporary is deleted again.
  EXPECT_EQ(WriteIniValue("windows", "load", "X", ini), 0);
  EXPECT_EQ(Read(), "[windows]\r\nload=old\r\n");
  ExpectPlaceKept();
  EXPECT_EQ(Entries(), std::vector<std::string>{"WIN.INI"});

  // Fails earlier still, on entering the directory.
  EXPECT_EQ(WriteIniValue("windows", "load", "X", "C:\\NOSUCH\\WIN.INI"), 0);
  ExpectPlaceKept();
}

}  // namespace
}  // namespace kovra
