/*
 * Checks the message box at three levels: the wrapping of text into list entries, the centring of
 * one line, and the finished box as cells of the virtual screen. The first two are called directly
 * with tables of input and expected strings. ShowMessageBox puts the screen back before it
 * returns, so the box tests replace the key source and copy the screen at the first key poll,
 * while the box is still drawn. That copy is compared by row and by colour, and the live screen
 * afterwards with the one kept before the call.
 */
#include "scheduling/message_box.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/text_helpers.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

std::string Blanks(std::size_t n) { return std::string(n, ' '); }
std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

struct WrapCase {
  std::string name;
  std::string text;
  int width;
  std::vector<std::string> entries;  // entries 2, 3, ... as written
};

// The padding of a field is wrapped like text: 128 characters give 50, a dropped blank, 50, a
// dropped blank and the last 26. In the marker row the backslash is character 11, so 50 - 11 = 39
// blanks replace the marker and the second line begins at character 50. The nearest blank at or
// before character 51 is then character 49, which leaves 48 characters in the first entry.
TEST(WrapMessage, Table) {
  const std::string disk = "Disk check tonight";
  const std::string breakText = "First line\\nSecond line";
  const WrapCase cases[] = {
      {"padded field", disk + Blanks(128 - disk.size()), 50,
       {disk + Blanks(32), Blanks(50), Blanks(26)}},
      {"line-break marker", breakText + Blanks(128 - breakText.size()), 50,
       {"First line" + Blanks(38), "Second line" + Blanks(39), Blanks(50), Blanks(14)}},
      {"cut at the last blank within the width", "aaaa bbbb cccc", 9,
       {"aaaa bbbb", "cccc"}},
      {"blank dropped at the cut", "aaaa bbbb", 4, {"aaaa", "bbbb"}},
      {"rest taken whole when it fits", "ab cd", 10, {"ab cd"}},
      {"exactly the width without a blank", Repeat('B', 50), 50, {Repeat('B', 50)}},
      {"run longer than the width is cut at the width", Repeat('A', 60), 50,
       {Repeat('A', 50), Repeat('A', 10)}},
      {"long run after a word", "go " + Repeat('P', 23), 10,
       {"go", Repeat('P', 10), Repeat('P', 10), Repeat('P', 3)}},
      {"marker at a multiple of the width inserts a whole line", "012345678\\nX", 10,
       {"012345678 ", Blanks(8) + "X"}},
      {"marker inside a line", "0123456789\\nX", 10, {"0123456789", Blanks(8) + "X"}},
      // Kept: the marker pads to the width, but a line holds width
      // characters plus the blank it is cut at, so a one-character word
      // after the marker still fits on the marker's line.
      {"kept: a one-character word after a marker stays on its line", "\\nX", 10,
       {Blanks(9) + "X"}},
      {"empty text", "", 50, {}},
  };
  for (const WrapCase& c : cases) {
    std::string text = c.text;
    std::vector<std::string> lines(kMessageLines);
    // WrapMessage counts from 2 upward, so -1 can only be left over from a count that was not set.
    int count = -1;
    WrapMessage(text, lines, count, c.width);
    // Must hold before the loop below compares entry by entry. Empty text writes no entry and
    // gives 2.
    ASSERT_EQ(count, 2 + static_cast<int>(c.entries.size())) << c.name;
    for (std::size_t i = 0; i < c.entries.size(); ++i)
      EXPECT_EQ(lines[2 + i], c.entries[i]) << c.name << ", entry " << 2 + i;
    // The markers are expanded in the caller's string, so text itself changes and not only lines.
    EXPECT_EQ(text.find("\\n"), std::string::npos) << c.name << ": markers replaced";
  }
}

// After the markers are expanded each source line fills one entry, so line i lands in entry i + 2.
// Writing stops after entry 22 with line20, and entry 23 keeps the empty string it had before the
// call.
TEST(WrapMessage, KeepsTheFirstLinesThatFitTheList) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line" + std::string(i < 10 ? "0" : "") +
                                       std::to_string(i) + "\\n";
  std::vector<std::string> lines(kMessageLines);
  int count = 0;
  WrapMessage(text, lines, count, 50);
  EXPECT_EQ(count, 23);  // entries 2..22; three more are needed after them
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kMessageLines));
  EXPECT_EQ(lines[2].substr(0, 6), "line00");
  EXPECT_EQ(lines[22].substr(0, 6), "line20");
  EXPECT_EQ(lines[23], "");
}

struct CentreCase {
  std::string text;
  int width;
  std::string expected;
};

// The start column is half the spare width, rounded down and raised to at least 1. ABCDE in 40 has
// 35 to spare and starts at column 17, with 16 blanks before it and 19 after. ABCD in 5 has 1 to
// spare, which gives 0 and so column 1; a text longer than the field starts there too and loses
// its end.
TEST(CentreText, SlightlyLeftOfTheCentre) {
  const std::string prompt = "\xffPress the SPACE BAR to continue...\xff";
  const CentreCase cases[] = {
      {"ABCDE", 40, Blanks(16) + "ABCDE" + Blanks(19)},
      {prompt, 38, prompt + Blanks(2)},
      {"Notice", 38, Blanks(15) + "Notice" + Blanks(17)},
      {"------", 38, Blanks(15) + "------" + Blanks(17)},
      {"", 4, Blanks(4)},
      {"ABCD", 5, "ABCD "},
      {"ABCDE", 5, "ABCDE"},
      {"ABCDEFGH", 6, "ABCDEF"},
  };
  for (const CentreCase& c : cases) {
    std::string text = c.text;
    CentreText(text, c.width);
    EXPECT_EQ(text, c.expected) << "'" << c.text << "' in " << c.width;
  }
}

// ---------------------------------------------------------------------------
// The box on the virtual screen.

ScreenState duringBox;
int polls = 0;

// The first poll (the discard of waiting keys) finds nothing, every later
// one finds the space bar; each poll keeps the screen as it is then.
int SpaceAfterOnePoll() {
  // The copy is made while the count is still 0, before a key is handed over, because the accepted
  // space bar lets ShowMessageBox go on to restore the screen.
  if (polls == 0) duringBox = Screen();
  ++polls;
  return polls == 1 ? kNoKey : ' ';
}

class MessageBoxTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // Both globals outlive a test. A count left above 0 would keep the next box from being copied.
    polls = 0;
    duringBox = ScreenState{};
    KeySetSource(SpaceAfterOnePoll);
    // Something on every cell, so that the restore can be seen.
    ScreenSetColour(MakeColour(kGreen, kBlack));
    // Neighbouring cells hold different letters, so an area put back one row or column out of
    // place does not match.
    for (int r = 1; r <= kScreenRows; ++r)
      for (int c = 1; c <= kScreenColumns; ++c)
        ScreenPutCell(r, c, {static_cast<std::uint8_t>('A' + (r + c) % 26), MakeColour(kGreen, kBlack)});
    // A position away from the corner shows whether the cursor really goes back. The copy of the
    // screen is taken last, when everything is set up.
    ScreenMoveCursor(7, 9);
    before = Screen();
  }

  // Rows and columns count from 1 and the cells from 0. Blanks at the end are dropped, so an empty
  // row gives an empty string; code 255 is kept, and with it the margins of the prompt.
  static std::string Row(const ScreenState& s, int row) {
    std::string text;
    for (int c = 1; c <= kScreenColumns; ++c)
      text += static_cast<char>(s.cells[(row - 1) * kScreenColumns + c - 1].ch);
    std::size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
  }
  static std::uint8_t Colour(const ScreenState& s, int row, int column) {
    return s.cells[(row - 1) * kScreenColumns + column - 1].colour;
  }

  ScreenState before;
};

const std::string kPromptLine = "\xffPress the SPACE BAR to continue...\xff";

// The width w counts both corners, which leaves w - 2 bars between them.
std::string Edge(char left, char right, int w) {
  return std::string(1, left) + std::string(w - 2, '\xcd') + std::string(1, right);
}
// The inner part must be w - 2 characters long for the shadow block to fall in column w + 1.
std::string Body(const std::string& inner) { return "\xba" + inner + "\xba\xdb"; }
// One blank, the entry and the filling make up w - 2 characters. An entry may have at most w - 3
// characters, since the unsigned subtraction would otherwise wrap to a huge count.
std::string Left(const std::string& entry, int w) {
  return " " + entry + Blanks(w - 3 - entry.size());
}

// Takes the row of the bottom edge. An ASSERT here ends only this helper, and the calling test
// goes on.
void ExpectBoxColours(const ScreenState& s, int w, int bottomRow) {
  const std::uint8_t box = MakeColour(kWhite, kBlue);
  const std::uint8_t shadow = MakeColour(kWhite, kBlack);
  for (int r = 2; r <= bottomRow; ++r)
    for (int c = 1; c <= w; ++c)
      ASSERT_EQ(s.cells[(r - 1) * kScreenColumns + c - 1].colour, box) << r << "," << c;
  // Without the usual minus 1 the index means column w + 1. The top edge on row 2 has no shadow
  // block, so the check starts at row 3.
  for (int r = 3; r <= bottomRow; ++r)
    ASSERT_EQ(s.cells[(r - 1) * kScreenColumns + w].colour, shadow) << "shadow row " << r;
  // Here bottomRow serves as a zero-based row and so means the row below the edge. Column 1 holds
  // a blank, but it is written in the shadow colour as well.
  for (int c = 1; c <= w + 1; ++c)
    ASSERT_EQ(s.cells[bottomRow * kScreenColumns + c - 1].colour, shadow) << "shadow col " << c;
}

// The padded text wraps into entries 2 to 4, two empty entries follow and the prompt is entry 7.
// Entry i is drawn on screen row i + 3, so the prompt is on row 10 and the bottom edge on row 11.
// The prompt's 36 characters are the longest entry and give the width 36 + 4 = 40.
TEST_F(MessageBoxTest, NoticeDiskCheckTonightCellByCell) {
  ShowMessageBox(PadField("Notice", 30), PadField("Disk check tonight", 128));
  // The first poll reports no key, so only a box that goes on asking reaches a second one.
  ASSERT_GE(polls, 2) << "the box waits for the space bar";

  const int w = 40;
  const std::vector<std::string> expected = {
      "",
      Edge('\xc9', '\xbb', w),
      Body(Blanks(15) + "Notice" + Blanks(17)),
      Body(Blanks(15) + "------" + Blanks(17)),
      Body(Left("Disk check tonight", w)),
      Body(Left("", w)),
      Body(Left("", w)),
      Body(Left("", w)),
      Body(Left("", w)),
      Body(kPromptLine + Blanks(2)),
      Edge('\xc8', '\xbc', w) + "\xdb",
      " " + std::string(w, '\xdf'),
      "",
  };
  // Index 0 is screen row 1, which stays empty because the box begins after a new line on the
  // cleared screen.
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(Row(duringBox, static_cast<int>(i) + 1), expected[i]) << "row " << i + 1;
  ExpectBoxColours(duringBox, w, 11);

  // Afterwards columns 1-55 are back; 56-80 stay cleared.
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenColumns; ++c) {
      ScreenCell now = ScreenGetCell(r, c);
      ScreenCell expect = c <= 55 ? before.cells[(r - 1) * kScreenColumns + c - 1] : ScreenCell{};
      ASSERT_EQ(now, expect) << "row " << r << " column " << c;
    }
  }
}

// Expanding the marker makes the 128 characters 165, which wrap into four entries instead of
// three, so the prompt and the edges lie one row lower than in the plain notice.
TEST_F(MessageBoxTest, LineBreakMarkerStartsANewRow) {
  ShowMessageBox(PadField("Backup", 30), PadField("First line\\nSecond line", 128));
  const int w = 40;
  EXPECT_EQ(Row(duringBox, 3), Body(Blanks(15) + "Backup" + Blanks(17)));
  EXPECT_EQ(Row(duringBox, 4), Body(Blanks(15) + "------" + Blanks(17)));
  EXPECT_EQ(Row(duringBox, 5), Body(Left("First line", w)));
  EXPECT_EQ(Row(duringBox, 6), Body(Left("Second line", w)));
  for (int r = 7; r <= 10; ++r) EXPECT_EQ(Row(duringBox, r), Body(Left("", w))) << r;
  EXPECT_EQ(Row(duringBox, 11), Body(kPromptLine + Blanks(2)));
  EXPECT_EQ(Row(duringBox, 12), Edge('\xc8', '\xbc', w) + "\xdb");
  EXPECT_EQ(Row(duringBox, 13), " " + std::string(w, '\xdf'));
}

// The 45 letters are longer than the prompt, so the width is 45 + 4 = 49. The number of wrapped
// entries is still three, which keeps the bottom edge on row 11.
TEST_F(MessageBoxTest, WideMessageWidensTheBox) {
  std::string text = Repeat('x', 45);
  ShowMessageBox(PadField("T", 30), PadField(text, 128));
  const int w = 49;
  EXPECT_EQ(Row(duringBox, 2), Edge('\xc9', '\xbb', w));
  EXPECT_EQ(Row(duringBox, 5), Body(Left(text, w)));
  ExpectBoxColours(duringBox, w, 11);
}

// The 30 lines are cut to entries 2 to 16, L0 to L14. The prompt is then entry 19 on row 22, the
// bottom edge is on row 23 and the shadow on row 24, so the last new line reaches row 25 without
// scrolling.
TEST_F(MessageBoxTest, ManyLinesKeepTheBoxOnTheScreen) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "L" + std::to_string(i) + "\\n";
  ShowMessageBox(PadField("Many", 30), text);
  EXPECT_EQ(Row(duringBox, 2).substr(0, 1), "\xc9") << "the top edge is still on row 2";
  EXPECT_EQ(Row(duringBox, 5).substr(0, 4), "\xba L0");
  EXPECT_EQ(Row(duringBox, 24).substr(0, 1), " ");
  EXPECT_EQ(Row(duringBox, 24).substr(1, 1), "\xdf") << "the shadow row is row 24";
  EXPECT_EQ(Row(duringBox, 25), "");
}

// No key is polled here, so duringBox is not filled, and the test looks only at the screen that is
// left.
TEST_F(MessageBoxTest, QuietModeDrawsAndRemovesAtOnce) {
  quietMode = true;
  ShowMessageBox(PadField("Notice", 30), PadField("Disk check tonight", 128));
  EXPECT_EQ(polls, 0) << "no wait in quiet mode";
  for (int r = 1; r <= kScreenRows; ++r)
    for (int c = 1; c <= 55; ++c)
      ASSERT_EQ(ScreenGetCell(r, c), before.cells[(r - 1) * kScreenColumns + c - 1]) << r << "," << c;
  // Drawing moves the cursor, and ShowMessageBox sets it back in a step of its own after the saved
  // area.
  EXPECT_EQ(ScreenCursorRow(), 7);
  EXPECT_EQ(ScreenCursorColumn(), 9);
}

}  // namespace
}  // namespace kovra
