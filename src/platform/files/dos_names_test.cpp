/*
 * Pins down the DOS name rules with tables of inputs and expected results, using text alone and no
 * host files. The cases follow a name's way through the code: one component normalised, host
 * entries filtered, patterns matched, attributes weighed, then whole paths split, applied to a
 * base and joined again. Each loop prints its input on failure in most tables, so a new rule is
 * usually best added as a row.
 */
#include "platform/files/dos_names.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

// Cutting can remove a wildcard: in "longname*.t?xt" the "*" is the ninth character and goes,
// leaving "LONGNAME.T?X". The last row is UTF-8, whose bytes above 127 are refused.
TEST(DosNames, NormaliseComponent) {
  struct Case {
    const char* in;
    bool wildcards;
    bool ok;
    const char* out;
  };
  const Case cases[] = {
      {"readme.txt", false, true, "README.TXT"},
      {"VeryLongName.Text", false, true, "VERYLONG.TEX"},
      {"ABC.", false, true, "ABC"},
      {"abc", false, true, "ABC"},
      {"A-B_C~1.$$$", false, true, "A-B_C~1.$$$"},
      {".TXT", false, false, ""},
      {"", false, false, ""},
      {"A.B.C", false, false, ""},
      {"A B.TXT", false, false, ""},
      {"A+B", false, false, ""},
      {"*.TXT", false, false, ""},
      {"*.TXT", true, true, "*.TXT"},
      {"longname*.t?xt", true, true, "LONGNAME.T?X"},
      {"caf\xc3\xa9", false, false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(NormaliseDosComponent(c.in, c.wildcards, out), c.ok) << c.in;
    // A refused name promises nothing about out, so the empty strings in those rows are only
    // fillers.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// An empty dos means the entry stays unseen. "a.html" shows the difference from a typed name: its
// extension is too long and is not cut to "HTM".
TEST(DosNames, HostEntriesSeenOnlyWithValidShortNames) {
  struct Case {
    const char* host;
    const char* dos;
  };
  const Case cases[] = {
      {"readme.txt", "README.TXT"}, {"ReadMe.Txt", "README.TXT"}, {"ABC", "ABC"},
      {"12345678.123", "12345678.123"}, {"123456789", ""}, {"a.html", ""},
      {".hidden", ""}, {"a.", ""}, {"a.b.c", ""}, {"with space", ""},
      {".~kv123.1", ""}, {"x;y", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DosNameOfHostEntry(c.host), c.dos) << c.host;
}

// "*" alone becomes eight "?" and three blanks, so it finds "ABC" but not "ABC.TXT"; "*.*" has "?"
// in all eleven places and finds both.
TEST(DosNames, WildcardsInElevenCharacterForm) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.*", "ABC", true},          {"*.*", "ABC.TXT", true},
      {"ABC.*", "ABC", true},        {"ABC.*", "ABC.TXT", true},
      {"ABC.*", "ABCD.TXT", false},  {"*", "ABC", true},
      {"*", "ABC.TXT", false},       {"A?C", "ABC", true},
      {"A?C", "AC", false},          {"AB??", "AB", true},  // "?" matches the padding
      {"*.T?T", "X.TXT", true},      {"*.T?T", "X.TX", false},
      {"AB*CD.TXT", "ABXYZ.TXT", true},  // "*" ends its part
      {"README.TXT", "README.TXT", true}, {"README.TXT", "README.TX", false},
      {"*.", "ABC", true},           {"*.", "ABC.T", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DosWildcardMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
  // Checked directly because the match results alone would not show where the blanks stand.
  EXPECT_EQ(ElevenCharForm("ABC.*"), "ABC     ???");
  EXPECT_EQ(ElevenCharForm("*"), "????????   ");
}

// Rows: the entry's attributes; columns: the search attributes of every
// file service (0x27 FileExists/CountFiles/ListFiles, 0x13
// CountDirectories, 0x16 GetFileInfo) and the two extremes.
TEST(DosNames, SearchAttributesSelectEntriesAsFindFirstDoes) {
  const int masks[] = {0x00, 0x27, 0x13, 0x16, 0x37};
  struct Case {
    int entry;
    // The order follows masks, and the loop below counts to 5 by itself, so another mask needs a
    // change in all three places.
    bool admitted[5];  // per mask above
  };
  const Case cases[] = {
      {0x00, {true, true, true, true, true}},      // plain file
      {0x01, {true, true, true, true, true}},      // read-only never hides
      {0x20, {true, true, true, true, true}},      // archive never hides
      {0x21, {true, true, true, true, true}},
      {0x02, {false, true, true, true, true}},     // hidden
      {0x04, {false, true, false, true, true}},    // system
      {0x06, {false, true, false, true, true}},    // hidden + system
      {0x10, {false, false, true, true, true}},    // directory
      {0x12, {false, false, true, true, true}},    // hidden directory
      {0x14, {false, false, false, true, true}},   // system directory
      {0x31, {false, false, true, true, true}},    // read-only archive directory
      {0x27, {false, true, false, true, true}},
  };
  for (const Case& c : cases) {
    for (int m = 0; m < 5; ++m) {
      EXPECT_EQ(DosSearchAdmits(masks[m], c.entry), c.admitted[m])
          << "entry 0x" << std::hex << c.entry << " mask 0x" << masks[m];
    }
  }
  // Each result is 0x16 without the search's own bits: 0x13 already admits hidden entries and
  // directories, which leaves 0x04, and 0x16 leaves nothing to ask.
  EXPECT_EQ(DosSearchDecidingBits(0x27), 0x10);
  EXPECT_EQ(DosSearchDecidingBits(0x13), 0x04);
  EXPECT_EQ(DosSearchDecidingBits(0x16), 0x00);
}

// Only the drive letter is capitalised; components stay raw, as "c:dos" shows, and ".." is passed
// through for ApplyDosComponents to resolve.
TEST(DosNames, SplitPath) {
  struct Case {
    const char* in;
    bool ok;
    char drive;
    bool absolute;
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"C:\\DOS\\EDIT.COM", true, 'C', true, {"DOS", "EDIT.COM"}},
      {"c:dos", true, 'C', false, {"dos"}},
      {"\\", true, 0, true, {}},
      {"C:", true, 'C', false, {}},
      {"C:\\DOS\\", true, 'C', true, {"DOS"}},
      {"a/b", true, 0, false, {"a", "b"}},
      {"..\\X", true, 0, false, {"..", "X"}},
      {"C:\\A\\\\B", false, 'C', true, {}},
      {"1:\\A", false, 0, false, {}},
  };
  for (const Case& c : cases) {
    DosPathParts parts = SplitDosPath(c.in);
    EXPECT_EQ(parts.ok, c.ok) << c.in;
    // The other fields of a refused path are not compared, as they depend on how far the splitting
    // got: the row with the empty component has already stored "A" when it fails, though its table
    // entry lists none.
    if (!c.ok) {
      continue;
    }
    EXPECT_EQ(parts.drive, c.drive) << c.in;
    EXPECT_EQ(parts.absolute, c.absolute) << c.in;
    EXPECT_EQ(parts.components, c.components) << c.in;
  }
}

// In the second row both ".." act on an empty list and change nothing, so "ETC" ends up directly
// below the root.
TEST(DosNames, DotAndDotDotNeverClimbAboveTheRoot) {
  struct Case {
    std::vector<std::string> base;
    std::vector<std::string> components;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"WORK"}, {".."}, {}},
      {{}, {"..", "..", "ETC"}, {"ETC"}},
      {{"A", "B"}, {".", "..", "c.txt"}, {"A", "C.TXT"}},
      {{"A"}, {"VeryLongName.Text"}, {"A", "VERYLONG.TEX"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    EXPECT_EQ(ApplyDosComponents(c.base, c.components, false, out), -1);
    EXPECT_EQ(out, c.out);
  }
  // Reused by the calls below without clearing, since ApplyDosComponents first overwrites it with
  // the base.
  std::vector<std::string> out;
  EXPECT_EQ(ApplyDosComponents({}, {"*", "X"}, true, out), 0);  // wildcards only last
  EXPECT_EQ(ApplyDosComponents({}, {"X", "*.*"}, true, out), -1);
  // The result is the index of the refused component, here 1 for "*.*", not a count or an error
  // code.
  EXPECT_EQ(ApplyDosComponents({}, {"X", "*.*"}, false, out), 1);
  EXPECT_EQ(JoinDosPath('C', {}), "C:\\");
  EXPECT_EQ(JoinDosPath('C', {"A", "B"}), "C:\\A\\B");
}

}  // namespace
}  // namespace kovra
