#include "platform/terminal/screen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// The screen's rows as plain lines (trailing blanks removed) for compact
// expectations: only rows up to the last non-blank one are given.
std::vector<std::string> Rows() {
  std::vector<std::string> rows;
  for (int r = 1; r <= kScreenRows; ++r) rows.push_back(ScreenRowText(r));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// Captures what the screen sends to its output through a pipe.
class OutputPipe {
 public:
  OutputPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~OutputPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int WriteEnd() const { return fds_[1]; }
  std::string Take() {
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
  }

 private:
  int fds_[2] = {-1, -1};
};

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { ScreenReset(); }
  void TearDown() override { ScreenReset(); }
};

struct WriteCase {
  const char* name;
  std::string text;
  std::vector<std::string> rows;
  int row, column;
};

TEST_F(ScreenTest, WriteFollowsTheControlCharacterRules) {
  const std::vector<WriteCase> cases = {
      {"plain text", "Hello", {"Hello"}, 1, 6},
      {"carriage return ends the line", "AB\rC", {"AB", "C"}, 2, 2},
      {"line feed keeps the column", "AB\nC", {"AB", "  C"}, 2, 4},
      {"bell is not shown", "A\aB", {"AB"}, 1, 3},
      {"text ending in CR leaves the cursor at the next line", "Kovra\r", {"Kovra"}, 2, 1},
      {"wrap past column 80", std::string(80, 'x') + "y", {std::string(80, 'x'), "y"}, 2, 2},
      {"a full line then CR gives no empty line", std::string(80, 'x') + "\rz",
       {std::string(80, 'x'), "z"}, 2, 2},
      {"zero and escape bytes are glyphs, not controls", std::string("A\0\x1b", 3), {std::string("A\0\x1b", 3)}, 1, 4},
  };
  for (const WriteCase& c : cases) {
    ScreenReset();
    ScreenWrite(c.text);
    EXPECT_EQ(Rows(), c.rows) << c.name;
    EXPECT_EQ(ScreenCursorRow(), c.row) << c.name;
    EXPECT_EQ(ScreenCursorColumn(), c.column) << c.name;
  }
}

TEST_F(ScreenTest, WritingPastRow25ScrollsUp) {
  for (int i = 1; i <= 26; ++i) ScreenWrite("L" + std::to_string(i) + "\r");
  EXPECT_EQ(ScreenRowText(1), "L3");
  EXPECT_EQ(ScreenRowText(24), "L26");
  EXPECT_EQ(ScreenRowText(25), "");
  EXPECT_EQ(ScreenCursorRow(), 25);
  EXPECT_EQ(ScreenCursorColumn(), 1);
}

TEST_F(ScreenTest, FullLastRowDoesNotScrollUntilMoreFollows) {
  ScreenWrite("top");
  ScreenMoveCursor(25, 1);
  ScreenWrite(std::string(80, '='));
  EXPECT_EQ(ScreenRowText(1), "top");
  EXPECT_EQ(ScreenCursorRow(), 25);
  EXPECT_EQ(ScreenCursorColumn(), 80);
  ScreenWrite("!");
  EXPECT_EQ(ScreenRowText(1), "");
  EXPECT_EQ(ScreenRowText(24), std::string(80, '='));
  EXPECT_EQ(ScreenRowText(25), "!");
}

TEST_F(ScreenTest, CursorIsClampedAndCellsOutsideAreIgnored) {
  ScreenMoveCursor(0, 99);
  EXPECT_EQ(ScreenCursorRow(), 1);
  EXPECT_EQ(ScreenCursorColumn(), 80);
  ScreenMoveCursor(40, -3);
  EXPECT_EQ(ScreenCursorRow(), 25);
  EXPECT_EQ(ScreenCursorColumn(), 1);
  ScreenPutCell(26, 1, ScreenCell{'X', 7});
  ScreenPutCell(1, 81, ScreenCell{'X', 7});
  EXPECT_EQ(Screen().cells, ScreenState{}.cells);
  EXPECT_EQ(ScreenGetCell(0, 0), ScreenCell{});
}

TEST_F(ScreenTest, WriteUsesTheCurrentColourAndClearKeepsIt) {
  ScreenSetColour(MakeColour(kBrightWhite, kBlue));
  ScreenWrite("A");
  EXPECT_EQ(ScreenGetCell(1, 1), (ScreenCell{'A', 0x1F}));
  ScreenClear();
  EXPECT_EQ(ScreenGetCell(1, 1), ScreenCell{});
  EXPECT_EQ(ScreenColour(), 0x1F);
  EXPECT_EQ(ScreenCursorRow(), 1);
}

TEST(Cp437Test, GlyphsAsUtf8) {
  const std::vector<std::pair<int, std::string>> cases = {
      {'A', "A"},      {' ', " "},      {0, " "},        {201, "╔"}, {205, "═"}, {187, "╗"},
      {186, "║"},      {200, "╚"},      {188, "╝"},      {219, "█"}, {223, "▀"}, {254, "■"},
      {255, "\u00A0"}, {176, "░"},      {196, "─"},      {179, "│"}, {130, "é"}, {225, "ß"},
      {27, "←"},       {1, "☺"},        {127, "⌂"},      {156, "£"}, {248, "°"}, {171, "½"},
  };
  for (const auto& [code, glyph] : cases) EXPECT_EQ(Cp437ToUtf8(static_cast<std::uint8_t>(code)), glyph) << code;
}

TEST(Cp437Test, EveryCodeGivesOneCharacterWithoutControlBytes) {
  for (int code = 0; code < 256; ++code) {
    std::string s = Cp437ToUtf8(static_cast<std::uint8_t>(code));
    ASSERT_FALSE(s.empty()) << code;
    for (unsigned char b : s) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << code;
    // Exactly one code point: one lead byte, the rest continuation bytes.
    int leads = 0;
    for (unsigned char b : s) leads += (b & 0xC0) != 0x80;
    EXPECT_EQ(leads, 1) << code;
  }
}

TEST_F(ScreenTest, DumpHasTwentyFiveLinesWithoutTrailingBlanks) {
  ScreenWrite("Kovra Agent v1.0   \r\r");
  ScreenPutCell(3, 2, ScreenCell{201, 7});
  std::string dump = ScreenDumpText(Screen());
  EXPECT_EQ(dump, "Kovra Agent v1.0\n\n ╔\n" + std::string(22, '\n'));
}

TEST_F(ScreenTest, PlainRowsLeaveOutTheBlankBottom) {
  EXPECT_EQ(PlainTextRows(Screen()), "");
  ScreenWrite("one\r\rthree  \r");
  EXPECT_EQ(PlainTextRows(Screen()), "one\n\nthree\n");
}

TEST_F(ScreenTest, TerminalDiffOfEqualScreensIsEmpty) {
  ScreenWrite("same");
  EXPECT_EQ(TerminalDiff(Screen(), Screen()), "");
}

TEST_F(ScreenTest, TerminalDiffSendsOnlyWhatChanged) {
  ScreenState before = Screen();
  ScreenMoveCursor(3, 5);
  ScreenWrite("Hi");
  // Two neighbouring cells need one positioning; the cursor then stands
  // behind them already.
  EXPECT_EQ(TerminalDiff(before, Screen()), "\x1b[3;5HHi");

  before = Screen();
  ScreenMoveCursor(3, 6);
  ScreenWrite("o");
  ScreenMoveCursor(10, 1);
  EXPECT_EQ(TerminalDiff(before, Screen()), "\x1b[3;6Ho\x1b[10;1H");

  before = Screen();
  ScreenMoveCursor(1, 1);
  EXPECT_EQ(TerminalDiff(before, Screen()), "\x1b[1;1H");
}

TEST_F(ScreenTest, TerminalDiffSetsColoursAndPutsThemBack) {
  ScreenState before = Screen();
  ScreenSetColour(MakeColour(kBrightWhite, kBlue));
  ScreenWrite("\xC9\xCD");
  ScreenSetColour(MakeColour(kRed, kBlack));
  ScreenWrite("!");
  EXPECT_EQ(TerminalDiff(before, Screen()),
            "\x1b[0;97;44m╔═"
            "\x1b[0;31;40m!"
            "\x1b[0m");
}

TEST_F(ScreenTest, TerminalDiffPositionsAfterTheLastColumn) {
  ScreenState before = Screen();
  ScreenMoveCursor(1, 80);
  ScreenWrite("ab");
  // The terminal holds its own pending line break after column 80; the
  // next cell is placed explicitly.
  EXPECT_EQ(TerminalDiff(before, Screen()), "\x1b[1;80Ha\x1b[2;1Hb");
}

TEST_F(ScreenTest, TerminalOutputClearsOnceAndSendsNothingWhenNothingChanged) {
  OutputPipe pipe;
  ScreenSetOutput(ScreenOutput::Terminal, pipe.WriteEnd());
  ScreenClear();
  ScreenFlush();
  EXPECT_EQ(pipe.Take(), "") << "a clear of a blank screen draws nothing yet";

  ScreenWrite("Kovra Agent v1.0\r");
  ScreenFlush();
  std::string first = pipe.Take();
  EXPECT_EQ(first.rfind("\x1b[0m\x1b[H\x1b[2J", 0), 0u) << first;
  EXPECT_NE(first.find("Kovra Agent v1.0"), std::string::npos);
  EXPECT_EQ(first.find("\x1b[?1049"), std::string::npos) << "no alternate screen";

  ScreenFlush();
  ScreenWrite("");
  ScreenFlush();
  EXPECT_EQ(pipe.Take(), "");

  ScreenWrite("x");
  ScreenFlush();
  EXPECT_EQ(pipe.Take(), "x");

  ScreenBell();
  ScreenFlush();
  EXPECT_EQ(pipe.Take(), "\a");
}

TEST_F(ScreenTest, TerminalClearOfTextIsOneSequence) {
  OutputPipe pipe;
  ScreenSetOutput(ScreenOutput::Terminal, pipe.WriteEnd());
  ScreenWrite("text");
  ScreenFlush();
  pipe.Take();
  ScreenClear();
  ScreenFlush();
  EXPECT_EQ(pipe.Take(), "\x1b[0m\x1b[H\x1b[2J");
}

TEST_F(ScreenTest, TerminalResumeRedrawsEverything) {
  OutputPipe pipe;
  ScreenSetOutput(ScreenOutput::Terminal, pipe.WriteEnd());
  ScreenWrite("keep me");
  ScreenFlush();
  pipe.Take();
  ScreenSuspend();
  ScreenWrite("!");
  ScreenFlush();
  EXPECT_EQ(pipe.Take(), "") << "nothing is drawn while a command owns the terminal";
  ScreenResume();
  // The modes a command may have left are set back before the redraw.
  EXPECT_EQ(pipe.Take(), "\x1b[?1049l\x1b[r\x1b[?6l\x1b[?7h\x1b[4l\x1b(B\x0f\x1b[?25h"
                         "\x1b[0m\x1b[H\x1b[2Jkeep me!");
}

TEST_F(ScreenTest, PlainOutputHasRowsThatLeaveAndTheFinalScreenWithoutEscapes) {
  OutputPipe pipe;
  ScreenSetOutput(ScreenOutput::PlainText, pipe.WriteEnd());
  ScreenWrite("Kovra Agent v1.0\r");
  ScreenSetColour(MakeColour(kBrightWhite, kBlue));
  ScreenWrite("\xC9\xCD\xBB\a\r");
  // An in-place status line rewritten: only its last state shows.
  ScreenWrite("Copying  10%");
  ScreenMoveCursor(ScreenCursorRow(), 1);
  ScreenWrite("Copying 100%\r");
  ScreenFlush();
  EXPECT_EQ(pipe.Take(), "") << "plain text is written when rows leave the screen";

  ScreenClear();
  EXPECT_EQ(pipe.Take(), "Kovra Agent v1.0\n╔═╗\nCopying 100%\n");

  for (int i = 1; i <= 26; ++i) ScreenWrite("L" + std::to_string(i) + "\r");
  EXPECT_EQ(pipe.Take(), "L1\nL2\n");

  ScreenFinish();
  std::string rest = pipe.Take();
  std::string expected;
  for (int i = 3; i <= 26; ++i) expected += "L" + std::to_string(i) + "\n";
  EXPECT_EQ(rest, expected);
  ScreenFinish();
  EXPECT_EQ(pipe.Take(), "") << "the final screen is written once";
}

TEST_F(ScreenTest, PlainOutputWritesTheRowsShownBeforeACommandRunsOnce) {
  OutputPipe pipe;
  ScreenSetOutput(ScreenOutput::PlainText, pipe.WriteEnd());
  ScreenWrite("Scheduled Event: Backup\r\r");
  ScreenSuspend();
  EXPECT_EQ(pipe.Take(), "Scheduled Event: Backup\n");
  ScreenResume();
  ScreenWrite("after the command\r");
  for (int i = 0; i < 22; ++i) ScreenWrite("\r");
  EXPECT_EQ(pipe.Take(), "") << "a row written before the command does not come again when it scrolls";
  ScreenWrite("\r");
  EXPECT_EQ(pipe.Take(), "\n");
  ScreenFinish();
  EXPECT_EQ(pipe.Take(), "after the command\n");
}

TEST_F(ScreenTest, PlainOutputNeverHoldsEscapeOrBellBytes) {
  OutputPipe pipe;
  ScreenSetOutput(ScreenOutput::PlainText, pipe.WriteEnd());
  ScreenSetColour(MakeColour(kRed, kBlue));
  ScreenWrite("\x1b[2J\a\x07 all 256:");
  for (int c = 0; c < 256; ++c) ScreenWrite(std::string(1, static_cast<char>(c)));
  ScreenFinish();
  std::string out = pipe.Take();
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\a'), std::string::npos);
}

TEST_F(ScreenTest, FinishWritesTheDumpFile) {
  char dir[] = "/tmp/kovra-screen-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/dump.txt";
  ::setenv("KOVRA_SCREEN_DUMP", path.c_str(), 1);
  ScreenWrite("\xC9\xCD\xBB  \r");
  ScreenMoveCursor(25, 1);
  ScreenWrite("last");
  ScreenFinish();
  ::unsetenv("KOVRA_SCREEN_DUMP");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "╔═╗\n" + std::string(23, '\n') + "last\n");
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace kovra
