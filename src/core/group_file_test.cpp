#include "core/group_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "core/run_state.h"
#include "core/text_helpers.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

// The list starts at position 1, because items[0] is the unused slot: {4, 9} fills items[1] and
// items[2]. It may hold at most 100 numbers.
GroupRecord Group(const std::string& name, const std::string& key, int number,
                  std::vector<int> items = {}) {
  GroupRecord g;
  g.name = PadField(name, 30);
  g.key = PadField(key, 16);
  g.number = static_cast<std::int16_t>(number);
  for (std::size_t p = 0; p < items.size(); ++p) g.items[p + 1] = static_cast<std::int16_t>(items[p]);
  return g;
}

std::string HeaderBytes(const std::string& text = "Velmorand LAN Manager 1.0") {
  GroupRecord header;
  header.name = PadField(text, 30);
  return EncodeGroupRecord(header, true);
}

TEST(GroupRecordCodec, LayoutOfAnEncodedGroup) {
  GroupRecord g = Group("ABC", "SALES", -2, {4, 9});
  // Two different bytes in each value make a swapped byte order visible.
  g.items[0] = 0x1234;
  g.items[100] = 0x0102;
  std::string bytes = EncodeGroupRecord(g, false);
  ASSERT_EQ(bytes.size(), kGroupRecordSize);
  EXPECT_EQ(bytes.substr(0, 3), "\x14\x24\x34");  // nibbles exchanged
  EXPECT_EQ(bytes.substr(3, 27), std::string(27, ' '));  // padding not scrambled
  EXPECT_EQ(bytes.substr(30, 5), EncodeField("SALES"));
  EXPECT_EQ(bytes.substr(35, 11), std::string(11, ' '));
  EXPECT_EQ(bytes.substr(46, 2), "\xFE\xFF");  // -2, little-endian
  EXPECT_EQ(bytes.substr(48, 2), "\x34\x12");  // slot 0 kept
  // The length is given because a plain literal would end at its zero byte.
  EXPECT_EQ(bytes.substr(50, 2), std::string("\x04\x00", 2));
  EXPECT_EQ(bytes.substr(52, 2), std::string("\x09\x00", 2));
  EXPECT_EQ(bytes.substr(248, 2), std::string("\x02\x01", 2));  // position 100
}

TEST(GroupRecordCodec, RoundTripOfRecordAndOfBytes) {
  GroupRecord g = Group(" Sales Team", "SALES", 7, {1, 2, 3, -1});
  g.items[0] = -5;
  GroupRecord back = DecodeGroupRecord(EncodeGroupRecord(g, false), false);
  EXPECT_EQ(back.name, g.name);  // a leading blank survives (stored as byte 2)
  EXPECT_EQ(back.key, g.key);
  EXPECT_EQ(back.number, g.number);
  EXPECT_EQ(back.items, g.items);

  // The other direction: a record that is read and written back unchanged must give the same
  // bytes, including the unused slot 0.
  std::string bytes = EncodeGroupRecord(g, false);
  EXPECT_EQ(EncodeGroupRecord(DecodeGroupRecord(bytes, false), false), bytes);
}

TEST(GroupRecordCodec, HeaderIsPlainAndKeptByteForByte) {
  std::string bytes(kGroupRecordSize, '\0');
  std::string text = "xxVelmorand LAN Manager 1.0\0\x07z";
  bytes.replace(0, text.size(), text);
  // Neighbouring bytes differ, so a header field written at the wrong offset shows up. The key is
  // covered too, as a header's key is not descrambled.
  for (std::size_t i = 30; i < kGroupRecordSize; ++i) bytes[i] = static_cast<char>(i * 7);
  GroupRecord header = DecodeGroupRecord(bytes, true);
  EXPECT_NE(header.name.find("Velmorand LAN Manager 1.0"), std::string::npos);
  EXPECT_EQ(EncodeGroupRecord(header, true), bytes);
}

// EncodeGroupRecord leaves the case alone and DecodeGroupRecord raises it, so a key in mixed case
// does not survive a round trip as it was.
TEST(GroupRecordCodec, KeyIsDecodedInCapitals) {
  std::string bytes = EncodeGroupRecord(Group("x", "sAlEs", 1), false);
  EXPECT_EQ(DecodeGroupRecord(bytes, false).key, PadField("SALES", 16));
}

// Decoding has no failure result: bytes past the end count as zero and the texts are padded as
// usual. The record cut at 47 bytes still has the low byte of its number, 3, and a high byte of 0
// completes it.
TEST(GroupRecordCodec, BadRecords) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string name, key;
    int number;
  };
  std::string nulInside = EncodeGroupRecord(Group("AB", "K", 3), false);
  nulInside[1] = '\0';  // the name ends at the zero byte
  std::string blankName = EncodeGroupRecord(Group("", "K", 3), false);
  std::string ff = EncodeGroupRecord(Group("A", "K", 3), false);
  ff[0] = '\xFF';  // descrambles to FF: any byte value may occur
  const Case cases[] = {
      {"empty span", "", "", "", 0},
      {"one byte", "\x14", "A", "", 0},
      {"cut inside the number", nulInside.substr(0, 47), "A", "K", 3},
      {"zero byte inside the name", nulInside, "A", "K", 3},
      {"blank name", blankName, "", "K", 3},
      {"byte FF", ff, "\xFF", "K", 3},
  };
  for (const Case& c : cases) {
    GroupRecord g = DecodeGroupRecord(c.bytes, false);
    EXPECT_EQ(g.name, PadField(c.name, 30)) << c.what;
    EXPECT_EQ(g.key, PadField(c.key, 16)) << c.what;
    EXPECT_EQ(g.number, c.number) << c.what;
  }
}

std::string ValidGroupFile() {
  return HeaderBytes() + EncodeGroupRecord(Group("Sales", "SALES", 7, {4, 9}), false) +
         EncodeGroupRecord(Group("Lab", "LAB", 8, {1}), false);
}

// Of the 751 lengths only 0, 250, 500 and 750 are whole records.
TEST(GroupFileParse, ValidFileCutAtEveryLength) {
  std::string file = ValidGroupFile();
  for (std::size_t length = 0; length <= file.size(); ++length) {
    std::vector<GroupRecord> table(101);
    table[1] = DefaultGroup();
    GroupFileStatus status = ParseGroupFile(std::string_view(file).substr(0, length), table);
    if (length % kGroupRecordSize != 0) {
      EXPECT_EQ(status, GroupFileStatus::Corrupted) << length;
      // The size is checked before anything is decoded, so a refused file leaves the table as it
      // was.
      EXPECT_EQ(table[1].key, DefaultGroup().key) << length;
      continue;
    }
    EXPECT_EQ(status, GroupFileStatus::Loaded) << length;
    std::size_t records = length / kGroupRecordSize;
    // An empty file or a lone header leaves the default in slot 1. From 500 bytes on the first
    // group replaces it, and DEFAULT is no longer found.
    EXPECT_EQ(FindGroup(table, "DEFAULT"), records <= 1 ? 1 : 0) << length;
    EXPECT_EQ(FindGroup(table, "SALES"), records >= 2 ? 1 : 0) << length;
    EXPECT_EQ(FindGroup(table, "LAB"), records >= 3 ? 2 : 0) << length;
  }
}

TEST(GroupFileParse, IncompatibleHeaderStopsReadingAndKeepsTheDefault) {
  std::string file = HeaderBytes("Other Manager 2.0") +
                     EncodeGroupRecord(Group("Sales", "SALES", 7), false);
  std::vector<GroupRecord> table(101);
  table[1] = DefaultGroup();
  EXPECT_EQ(ParseGroupFile(file, table), GroupFileStatus::Incompatible);
  // The header is decoded before its type is checked, which is why its text is there for the
  // message while slot 1 is untouched.
  EXPECT_EQ(TrimBlanks(table[0].name), "Other Manager 2.0");
  EXPECT_EQ(FindGroup(table, "DEFAULT"), 1);
  EXPECT_EQ(FindGroup(table, "SALES"), 0);
}

// The file holds a header and 102 groups. The table has 101 slots, so K100 fills the last one and
// the two groups after it are dropped without an error.
TEST(GroupFileParse, RecordsBeyondSlot100AreIgnored) {
  std::string file = HeaderBytes();
  for (int i = 1; i <= 102; ++i)
    file += EncodeGroupRecord(Group("G" + std::to_string(i), "K" + std::to_string(i), i), false);
  std::vector<GroupRecord> table(101);
  EXPECT_EQ(ParseGroupFile(file, table), GroupFileStatus::Loaded);
  EXPECT_EQ(table.size(), 101u);
  EXPECT_EQ(FindGroup(table, "K100"), 100);
  EXPECT_EQ(FindGroup(table, "K101"), 0);
}

TEST(GroupSearch, Cases) {
  std::vector<GroupRecord> table(101);
  table[1] = Group("One", "ONE", 1);
  table[2] = Group("Two", "TWO", 2);
  table[3] = Group("", "HIDDEN", 3);  // an empty name ends the list
  table[4] = Group("Four", "FOUR", 4);
  struct Case { const char* key; int slot; };
  // HIDDEN fails although its key matches, because the empty name is tested first; FOUR lies
  // behind that end. Keys are compared whole and by case, so "ON" and "one" find nothing.
  const Case cases[] = {{"ONE", 1}, {"TWO", 2}, {"HIDDEN", 0}, {"FOUR", 0}, {"ON", 0}, {"one", 0}};
  for (const Case& c : cases) EXPECT_EQ(FindGroup(table, c.key), c.slot) << c.key;
}

TEST(GroupSearch, KeyTextOfDefaultAndNegativeGroups) {
  EXPECT_EQ(GroupKeyText(DefaultGroup()), "DEFAULT,12345");
  EXPECT_EQ(GroupKeyText(Group("n", "LAB", -3)), "LAB,-3");
}

TEST(WorkstationName, FromSwitchesAndEnvironment) {
  struct Case {
    const char* line;
    const char* station;  // nullptr: unset
    const char* userid;
    const char* name;
  };
  // A given /S= decides even when it is empty: the result is Unknown, not the environment's value.
  // An empty /E= falls back to STATION. Switch values arrive in capitals, environment values keep
  // their case.
  const Case cases[] = {
      {"/S=pc12 /Q", "ENV", nullptr, "PC12"},
      {"/S= /Q", "ENV", nullptr, "Unknown"},
      {"", "Desk 7", nullptr, "Desk 7"},
      {"", nullptr, nullptr, "Unknown"},
      {"/E=USERID", "ENV", nullptr, "Unknown"},
      {"/E=USERID", "ENV", "alice", "alice"},
      {"/E=", "ENV", "alice", "ENV"},
      // A line break ends the name: the rest never reaches the logs.
      {"", "PC01\r\nStation: FAKE", nullptr, "PC01"},
      {"", "PC01\nX", nullptr, "PC01"},
      {"", "PC01\rX", nullptr, "PC01"},
      {"", "\r\nStation: FAKE", nullptr, "Unknown"},
      {"/S=pc01\nStation:FAKE", "ENV", nullptr, "PC01"},
      {"/E=USERID", "ENV", "bob\n  forged", "bob"},
  };
  for (const Case& c : cases) {
    ResetMainFlow(c.line);
    // Both variables are set or removed for each row, so no row sees a value from the one before.
    if (c.station) setenv("STATION", c.station, 1); else unsetenv("STATION");
    if (c.userid) setenv("USERID", c.userid, 1); else unsetenv("USERID");
    EXPECT_EQ(WorkstationName(), c.name) << c.line;
  }
  // The environment belongs to the whole process, so later tests would otherwise see the last
  // row's values.
  unsetenv("STATION");
  unsetenv("USERID");
  ResetMainFlow("");
}

struct Pauses {
  int count = 0;
  int totalMs = 0;
};

// The group file while something else writes it: each pause of the agent
// stands for the time in which the writer goes on. The pauses are counted
// and summed, so that the bound on the wait shows.
class GroupFileBeingWritten : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    MapStationAndServer();
    EnterDirectory("F:\\KOVRA");
    gPauses = {};
    gWriter = nullptr;
    SystemSetSleep([](int ms) {
      ++gPauses.count;
      gPauses.totalMs += ms;
      if (gWriter) gWriter();
    });
  }
  static ino_t Inode(const std::filesystem::path& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::string ScreenText() const {
    std::string text;
    for (const std::string& row : Rows()) text += row + "\n";
    return text;
  }
  static inline Pauses gPauses;
  static inline std::function<void()> gWriter;
};

TEST_F(GroupFileBeingWritten, ACopyWrittenInPiecesIsWaitedFor) {
  const std::string whole = ValidGroupFile();  // 750 bytes
  // The reader comes in after 300 bytes; the writer adds 150 bytes during
  // each pause, so the file is whole after the third.
  Write("f/KOVRA/NETGROUP.CNF", whole.substr(0, 300));
  gWriter = [this, whole] {
    std::string now = Read("f/KOVRA/NETGROUP.CNF");
    Write("f/KOVRA/NETGROUP.CNF", whole.substr(0, std::min(whole.size(), now.size() + 150)));
  };
  std::string content;
  EXPECT_EQ(ReadSettledGroupFile(content), GroupFileStatus::Loaded);
  EXPECT_TRUE(content == whole) << content.size() << " bytes";
  EXPECT_EQ(FindGroup(GroupTable, "LAB"), 2);
  EXPECT_EQ(gPauses.count, 3);  // 450 bytes, 600, then whole
  EXPECT_FALSE(Exists("f/KOVRA/NETGROUP.BAD"));
}

// A copy of whole records cuts the file to nothing first, and may stand at
// the end of a record: a reading then has the right length but not the
// group asked for. It is waited for like a wrong length; a group that is
// missing from a file that stands still costs one pause.
TEST_F(GroupFileBeingWritten, AFileWithoutTheRequestedGroupIsWaitedForWhileItChanges) {
  const std::string whole = ValidGroupFile();  // 750 bytes: the header, DEFAULT... and LAB second
  struct Case {
    const char* what;
    std::size_t first;
    bool grows;
    const char* group;
    int found, pauses;
  };
  const Case cases[] = {
      {"cut to nothing, then written", 0, true, "LAB", 2, 3},
      {"standing at a record's end", 250, true, "LAB", 2, 2},
      {"whole, the group missing", whole.size(), false, "NONE", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gPauses = {};
    Write("f/KOVRA/NETGROUP.CNF", whole.substr(0, c.first));
    gWriter = [this, whole, grows = c.grows] {
      if (!grows) return;
      std::string now = Read("f/KOVRA/NETGROUP.CNF");
      Write("f/KOVRA/NETGROUP.CNF", whole.substr(0, std::min(whole.size(), now.size() + 250)));
    };
    std::string content;
    const std::string requested = c.group;
    EXPECT_EQ(ReadSettledGroupFile(content, &requested), GroupFileStatus::Loaded);
    EXPECT_EQ(FindGroup(GroupTable, c.group), c.found);
    EXPECT_EQ(gPauses.count, c.pauses);
  }
  gWriter = nullptr;
}

TEST_F(GroupFileBeingWritten, CorruptedOnlyWhenItStoodStillOrTheWaitRanOut) {
  struct Case {
    const char* what;
    bool keepsGrowing;
    int pauses;
  };
  const Case cases[] = {
      {"a file that stays as it is: one pause", false, 1},
      {"a file that never ends changing: up to the bound", true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetMainFlow("");
    gPauses = {};
    Write("f/KOVRA/NETGROUP.CNF", ValidGroupFile().substr(0, 251));
    ino_t original = Inode(Host("f/KOVRA/NETGROUP.CNF"));
    gWriter = nullptr;
    if (c.keepsGrowing) {
      // One byte more each time: never a whole number of records, and
      // every look finds it changed.
      gWriter = [this] {
        std::string now = Read("f/KOVRA/NETGROUP.CNF");
        now += "x";
        Write("f/KOVRA/NETGROUP.CNF", now);
      };
    }
    EXPECT_EQ(SelectGroup(), "DEFAULT,12345");
    EXPECT_EQ(gPauses.count, c.pauses);
    EXPECT_LE(gPauses.totalMs, 2000);
    EXPECT_NE(ScreenText().find("Corrupted Network Group File!  Recreating File."), std::string::npos);
    // The file itself was put aside whole, not a copy of what was read, and
    // the group file made again empty.
    EXPECT_EQ(Inode(Host("f/KOVRA/NETGROUP.BAD")), original);
    EXPECT_EQ(Read("f/KOVRA/NETGROUP.BAD").size(),
              251u + (c.keepsGrowing ? static_cast<std::size_t>(c.pauses) : 0u));
    EXPECT_TRUE(Exists("f/KOVRA/NETGROUP.CNF"));
    EXPECT_EQ(Read("f/KOVRA/NETGROUP.CNF"), "");
    std::filesystem::remove(Host("f/KOVRA/NETGROUP.BAD"));
    ScreenReset();
  }
}

TEST_F(GroupFileBeingWritten, AGroupFileReplacedMeanwhileIsLeftAlone) {
  // Between the last look and the recreation another workstation made the
  // file anew (or the administrator put a whole one there): it stays.
  Write("f/KOVRA/NETGROUP.CNF", ValidGroupFile());
  SetAsideBadGroupFile();
  EXPECT_EQ(Read("f/KOVRA/NETGROUP.CNF"), ValidGroupFile());
  EXPECT_FALSE(Exists("f/KOVRA/NETGROUP.BAD"));
}

}  // namespace
}  // namespace kovra
