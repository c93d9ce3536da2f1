// The virtual 80 x 25 text screen: the one truth for everything the agent
// shows. Console output, direct printing, the progress bar, the message box
// and the screen rectangle services all act on it; the terminal, the plain
// text output and the screen dump are derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;

// Colours of the 16-colour text palette.
enum : std::uint8_t {
  kBlack = 0, kBlue = 1, kGreen = 2, kCyan = 3, kRed = 4, kMagenta = 5,
  kBrown = 6, kWhite = 7, kGrey = 8, kBrightWhite = 15
};

constexpr std::uint8_t MakeColour(std::uint8_t foreground, std::uint8_t background) {
  return static_cast<std::uint8_t>((background << 4) | (foreground & 0x0F));
}

struct ScreenCell {
  std::uint8_t ch = ' ';                        // code page 437 byte
  std::uint8_t colour = MakeColour(kWhite, kBlack);
  bool operator==(const ScreenCell&) const = default;
};

struct ScreenState {
  std::array<ScreenCell, kScreenRows * kScreenColumns> cells{};
  int row = 1;      // cursor, 1-based
  int column = 1;
  std::uint8_t colour = MakeColour(kWhite, kBlack);
  bool operator==(const ScreenState&) const = default;
};

// How the screen reaches the user; decided once at start-up.
enum class ScreenOutput { None, Terminal, PlainText };

// Module state: the screen. ScreenReset blanks it (white on black, cursor at
// 1,1) and detaches any output; tests call it before each case.
void ScreenReset();
void ScreenSetOutput(ScreenOutput mode, int fd);
const ScreenState& Screen();

void ScreenClear();                              // cursor to 1,1
void ScreenMoveCursor(int row, int column);      // clamped into the screen
int ScreenCursorRow();
int ScreenCursorColumn();
void ScreenSetColour(std::uint8_t colour);
std::uint8_t ScreenColour();

// Writes bytes at the cursor in the current colour. A carriage return (13)
// ends the line: the cursor goes to column 1 of the next row. A line feed
// (10) moves down one row. A bell (7) sounds the bell and is not shown.
// Writing past column 80 continues on the next row; past row 25 the screen
// scrolls up by one row.
void ScreenWrite(std::string_view text);
void ScreenNewLine();                            // column 1 of the next row
void ScreenBell();

ScreenCell ScreenGetCell(int row, int column);
void ScreenPutCell(int row, int column, ScreenCell cell);

// The characters of a row as code page 437 bytes, trailing blanks removed.
std::string ScreenRowText(int row);

// Sends what changed to the terminal (terminal output only). The console
// routines call it after each change; it sends nothing when nothing changed.
void ScreenFlush();

// Around a command that runs: Suspend leaves the terminal to it; Resume
// takes the screen back and redraws it whole. With plain-text output,
// Suspend writes the rows shown so far, so that they come before the
// command's own output (and are not written again).
void ScreenSuspend();
void ScreenResume();

// At exit: the final screen to plain-text output and to KOVRA_SCREEN_DUMP.
void ScreenFinish();

// Pure helpers.
std::string Cp437ToUtf8(std::uint8_t ch);
// 25 lines of UTF-8 text without trailing blanks, each ending in '\n'.
std::string ScreenDumpText(const ScreenState& screen);

// The bytes that bring a terminal showing `previous` (its cursor where
// previous has it, colours at their defaults) to `next`: cursor positions,
// colours and glyphs of the cells that differ, then the cursor. Empty when
// nothing differs. The colours are back at their defaults at the end.
std::string TerminalDiff(const ScreenState& previous, const ScreenState& next);
// The rows of the screen as plain UTF-8 lines without trailing blanks, from
// row 1 to the last row that is not blank (nothing for a blank screen).
std::string PlainTextRows(const ScreenState& screen);
// One row as UTF-8 text without trailing blanks (no line end).
std::string ScreenRowUtf8(const ScreenState& screen, int row);

}  // namespace kovra
