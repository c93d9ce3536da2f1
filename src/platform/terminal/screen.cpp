// The virtual text screen and the three ways it reaches the outside: the
// terminal (diff rendering), plain text (rows as they leave the screen) and
// the screen dump. The screen state itself is plain data; the renderers are
// pure functions of it, so that they can be tested without a terminal.
#include "platform/terminal/screen.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kovra {

namespace {

constexpr std::uint8_t kDefaultColour = MakeColour(kWhite, kBlack);
// Unchanged cells up to this many between two changes are sent again
// rather than jumped over with a cursor position.
constexpr int kShortGap = 4;

// Code page 437 as Unicode code points. The control range shows its glyphs
// (as text-mode video memory does); 0 shows as a blank.
constexpr char32_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// DOS colour numbers to ANSI colour numbers (DOS: blue is 1 and red 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

ScreenState screen;
ScreenOutput output = ScreenOutput::None;
int outputFd = -1;

// A write that filled column 80 leaves the cursor on that column with the
// line break still to come (as a VT terminal does), so that a full-width
// line ending at row 25 (a box border, a line of 80 blanks) does not scroll
// the screen before anything follows it. The next printable byte wraps.
bool wrapPending = false;

// Terminal output: what the terminal shows now, the bells waiting for the
// next flush, and whether a command owns the terminal.
//   Unknown: the agent has not drawn yet. It takes the terminal as blank and
//            clears it once, with its first draw that changes anything.
//   ClearNeeded: the next flush clears the terminal and draws from blank
//            (after a clear of a screen with text, after a command ran).
//   InSync: `sent` is what the terminal shows.
enum class TerminalState { Unknown, ClearNeeded, InSync };
TerminalState terminalState = TerminalState::Unknown;
ScreenState sent;
int bellsPending = 0;
bool suspended = false;
bool finished = false;

// Plain text around a command that runs: the command writes to the same
// output, so the rows the agent showed before it are written first (in
// order with the command's text); they count as written from then on, and
// later rewrites of those rows are not shown again.
int plainShownRows = 0;

bool IsBlank(std::uint8_t ch) { return ch == ' ' || ch == 0; }

ScreenCell& CellAt(ScreenState& s, int row, int column) {
  return s.cells[static_cast<std::size_t>((row - 1) * kScreenColumns + (column - 1))];
}
const ScreenCell& CellAt(const ScreenState& s, int row, int column) {
  return s.cells[static_cast<std::size_t>((row - 1) * kScreenColumns + (column - 1))];
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Writes everything, retrying short writes and interrupted calls. A failing
// output (a closed pipe, a full disk) loses the text; the run goes on. A
// reader that went away must not kill the agent with SIGPIPE before it has
// flushed its logs: the signal is blocked around the write and a pending one
// taken back (its disposition is left alone, so that commands the agent runs
// get the default).
void WriteAll(const std::string& bytes) {
  if (outputFd < 0 || bytes.empty()) return;
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  bool wasPending = false;
  sigset_t pending;
  if (sigpending(&pending) == 0) wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(outputFd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE && !wasPending) {
      struct timespec now = {0, 0};
      sigtimedwait(&pipeSignal, nullptr, &now);
    }
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::string CursorTo(int row, int column) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// The default colour (white on black) is the terminal's own default colours,
// so that the agent's text looks like the rest of the terminal; every other
// colour is set explicitly, foreground and background. Backgrounds 8-15 are
// the bright ones (the blink bit is taken as bright background).
std::string ColourSequence(std::uint8_t colour) {
  if (colour == kDefaultColour) return "\x1b[0m";
  int fg = colour & 0x0F;
  int bg = (colour >> 4) & 0x0F;
  int fgCode = (fg < 8 ? 30 : 90) + kAnsiColour[fg & 7];
  int bgCode = (bg < 8 ? 40 : 100) + kAnsiColour[bg & 7];
  return "\x1b[0;" + std::to_string(fgCode) + ";" + std::to_string(bgCode) + "m";
}

void PlainWrite(const std::string& text) {
  if (output == ScreenOutput::PlainText) WriteAll(text);
}

// Plain text: the rows from plainShownRows + 1 on, up to the last row that
// is not blank; the rows above were written already.
void PlainWriteRemainingRows() {
  std::string rows = PlainTextRows(screen);
  std::size_t at = 0;
  for (int i = 0; i < plainShownRows && at != std::string::npos; ++i) {
    at = rows.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at != std::string::npos && at < rows.size()) PlainWrite(rows.substr(at));
}

void ScrollUp() {
  if (plainShownRows > 0) {
    --plainShownRows;
  } else {
    PlainWrite(ScreenRowUtf8(screen, 1) + "\n");
  }
  for (int row = 1; row < kScreenRows; ++row)
    for (int column = 1; column <= kScreenColumns; ++column)
      CellAt(screen, row, column) = CellAt(screen, row + 1, column);
  // The new bottom row is blank in the default colour.
  for (int column = 1; column <= kScreenColumns; ++column)
    CellAt(screen, kScreenRows, column) = ScreenCell{};
}

void LineDown() {
  wrapPending = false;
  if (screen.row < kScreenRows) {
    ++screen.row;
  } else {
    ScrollUp();
  }
}

void PutPrintable(std::uint8_t ch) {
  if (wrapPending) {
    screen.column = 1;
    LineDown();
  }
  CellAt(screen, screen.row, screen.column) = ScreenCell{ch, screen.colour};
  if (screen.column < kScreenColumns) {
    ++screen.column;
  } else {
    wrapPending = true;
  }
}

std::string ClearSequence() { return "\x1b[0m\x1b[H\x1b[2J"; }

// The normal screen (not the alternate one), no scroll region, absolute
// cursor positions, line wrap, replace mode, the ASCII character set in
// use, a visible cursor.
std::string ModeResetSequence() {
  return "\x1b[?1049l\x1b[r\x1b[?6l\x1b[?7h\x1b[4l\x1b(B\x0f\x1b[?25h";
}

}  // namespace

void ScreenReset() {
  screen = ScreenState{};
  output = ScreenOutput::None;
  outputFd = -1;
  wrapPending = false;
  sent = ScreenState{};
  terminalState = TerminalState::Unknown;
  bellsPending = 0;
  suspended = false;
  finished = false;
  plainShownRows = 0;
}

void ScreenSetOutput(ScreenOutput mode, int fd) {
  output = mode;
  outputFd = mode == ScreenOutput::None ? -1 : fd;
  // The terminal is taken as showing a blank screen; it is cleared once,
  // when the agent first draws, so that rows and columns match.
  sent = ScreenState{};
  terminalState = TerminalState::Unknown;
  bellsPending = 0;
}

const ScreenState& Screen() { return screen; }

void ScreenClear() {
  // Plain text keeps what was on the screen before it goes.
  PlainWriteRemainingRows();
  plainShownRows = 0;
  // On the terminal one clear sequence is cheaper than blanking every cell.
  if (output == ScreenOutput::Terminal && terminalState == TerminalState::InSync &&
      sent.cells != ScreenState{}.cells)
    terminalState = TerminalState::ClearNeeded;
  screen.cells.fill(ScreenCell{});
  screen.row = 1;
  screen.column = 1;
  wrapPending = false;
}

void ScreenMoveCursor(int row, int column) {
  screen.row = row < 1 ? 1 : row > kScreenRows ? kScreenRows : row;
  screen.column = column < 1 ? 1 : column > kScreenColumns ? kScreenColumns : column;
  wrapPending = false;
}

int ScreenCursorRow() { return screen.row; }
int ScreenCursorColumn() { return screen.column; }
void ScreenSetColour(std::uint8_t colour) { screen.colour = colour; }
std::uint8_t ScreenColour() { return screen.colour; }

void ScreenWrite(std::string_view text) {
  for (char c : text) {
    auto ch = static_cast<std::uint8_t>(c);
    if (ch == 13) {
      screen.column = 1;
      LineDown();
    } else if (ch == 10) {
      LineDown();
    } else if (ch == 7) {
      ScreenBell();
    } else {
      PutPrintable(ch);
    }
  }
}

void ScreenNewLine() {
  screen.column = 1;
  LineDown();
}

// Plain text gets no bell: it is a transcript of what was shown, and a BEL
// byte in it only disturbs the logs and files it is collected in.
void ScreenBell() {
  if (output == ScreenOutput::Terminal) ++bellsPending;
}

ScreenCell ScreenGetCell(int row, int column) {
  if (row < 1 || row > kScreenRows || column < 1 || column > kScreenColumns) return {};
  return CellAt(screen, row, column);
}

void ScreenPutCell(int row, int column, ScreenCell cell) {
  if (row < 1 || row > kScreenRows || column < 1 || column > kScreenColumns) return;
  CellAt(screen, row, column) = cell;
}

std::string ScreenRowText(int row) {
  if (row < 1 || row > kScreenRows) return {};
  std::string text;
  for (int column = 1; column <= kScreenColumns; ++column)
    text += static_cast<char>(CellAt(screen, row, column).ch);
  std::size_t end = text.find_last_not_of(' ');
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

void ScreenFlush() {
  if (output != ScreenOutput::Terminal || suspended) return;
  bool inSync = terminalState == TerminalState::InSync;
  std::string bytes = TerminalDiff(inSync ? sent : ScreenState{}, screen);
  if (terminalState == TerminalState::ClearNeeded ||
      (terminalState == TerminalState::Unknown && !bytes.empty())) {
    bytes = ClearSequence() + bytes;
    terminalState = TerminalState::InSync;
  }
  bytes.append(static_cast<std::size_t>(bellsPending), '\a');
  bellsPending = 0;
  if (terminalState == TerminalState::InSync) sent = screen;
  WriteAll(bytes);
}

void ScreenSuspend() {
  if (output == ScreenOutput::PlainText) {
    PlainWriteRemainingRows();
    std::string rows = PlainTextRows(screen);
    plainShownRows = static_cast<int>(std::count(rows.begin(), rows.end(), '\n'));
    return;
  }
  if (output != ScreenOutput::Terminal || suspended) return;
  ScreenFlush();
  suspended = true;
}

void ScreenResume() {
  if (output != ScreenOutput::Terminal || !suspended) return;
  suspended = false;
  // The command has written over the terminal and may have left modes of
  // its own behind (a full-screen program stopped half-way): the modes the
  // drawing relies on are set again, then the terminal is cleared and the
  // whole screen drawn.
  WriteAll(ModeResetSequence());
  terminalState = TerminalState::ClearNeeded;
  ScreenFlush();
}

void ScreenFinish() {
  if (finished) return;
  finished = true;
  if (output == ScreenOutput::Terminal) {
    suspended = false;
    ScreenFlush();
  } else {
    PlainWriteRemainingRows();
  }
  const char* dumpPath = std::getenv("KOVRA_SCREEN_DUMP");
  if (dumpPath != nullptr && *dumpPath != '\0') {
    if (std::FILE* f = std::fopen(dumpPath, "wb")) {
      std::string text = ScreenDumpText(screen);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
}

std::string Cp437ToUtf8(std::uint8_t ch) {
  std::string out;
  AppendUtf8(out, kCp437[ch]);
  return out;
}

std::string ScreenRowUtf8(const ScreenState& s, int row) {
  if (row < 1 || row > kScreenRows) return {};
  int last = kScreenColumns;
  while (last >= 1 && IsBlank(CellAt(s, row, last).ch)) --last;
  std::string out;
  for (int column = 1; column <= last; ++column) AppendUtf8(out, kCp437[CellAt(s, row, column).ch]);
  return out;
}

std::string ScreenDumpText(const ScreenState& s) {
  std::string out;
  for (int row = 1; row <= kScreenRows; ++row) out += ScreenRowUtf8(s, row) + "\n";
  return out;
}

std::string PlainTextRows(const ScreenState& s) {
  int last = kScreenRows;
  while (last >= 1 && ScreenRowUtf8(s, last).empty()) --last;
  std::string out;
  for (int row = 1; row <= last; ++row) out += ScreenRowUtf8(s, row) + "\n";
  return out;
}

std::string TerminalDiff(const ScreenState& previous, const ScreenState& next) {
  std::string out;
  // Where the terminal's cursor stands; 0 when unknown (after column 80 the
  // terminal holds its own pending line break, so the next cell is always
  // positioned explicitly).
  int row = previous.row;
  int column = previous.column;
  std::uint8_t colour = kDefaultColour;
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenColumns; ++c) {
      const ScreenCell& cell = CellAt(next, r, c);
      if (cell == CellAt(previous, r, c)) continue;
      if (r == row && column > 0 && c > column && c - column <= kShortGap) {
        // A few unchanged cells (the blank between two words) are sent
        // again: shorter than a cursor position.
        for (int k = column; k < c; ++k) {
          const ScreenCell& same = CellAt(next, r, k);
          if (same.colour != colour) {
            out += ColourSequence(same.colour);
            colour = same.colour;
          }
          AppendUtf8(out, kCp437[same.ch]);
        }
      } else if (r != row || c != column) {
        out += CursorTo(r, c);
      }
      if (cell.colour != colour) {
        out += ColourSequence(cell.colour);
        colour = cell.colour;
      }
      AppendUtf8(out, kCp437[cell.ch]);
      row = r;
      column = c < kScreenColumns ? c + 1 : 0;
    }
  }
  if (colour != kDefaultColour) out += ColourSequence(kDefaultColour);
  if (next.row != row || next.column != column) out += CursorTo(next.row, next.column);
  return out;
}

}  // namespace kovra
