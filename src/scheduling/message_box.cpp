#include "scheduling/message_box.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/preview.h"
#include "platform/terminal/screen.h"

namespace kovra {

namespace {

// Code page 437 frame and shadow characters.
constexpr char kTopLeft = static_cast<char>(201);
constexpr char kHorizontal = static_cast<char>(205);
constexpr char kTopRight = static_cast<char>(187);
constexpr char kVertical = static_cast<char>(186);
constexpr char kBottomLeft = static_cast<char>(200);
constexpr char kBottomRight = static_cast<char>(188);
constexpr char kFullBlock = static_cast<char>(219);
constexpr char kUpperHalf = static_cast<char>(223);

// Code 255 looks like a blank but survives trimming, so the prompt keeps
// its one-column margins when the entries are trimmed.
const std::string kPrompt = "\xffPress the SPACE BAR to continue...\xff";
const std::string kLineBreak = "\\n";

constexpr int kSavedTop = 1, kSavedLeft = 1, kSavedBottom = 25, kSavedRight = 55;
constexpr int kMinimumLongest = 30;

// The list holds entries 0..25 and three are needed after the message (two
// empty, the prompt): at most entries 2..22 carry message lines.
constexpr int kLastMessageEntry = kMessageLines - 4;
// The box takes rows 2 to last + 5 with last = n + 2, and the line ended
// after the shadow row must not scroll the screen: last + 5 <= 24, so n is
// at most 17 and entries 2..16 carry message lines on the screen.
constexpr int kMaxCountOnScreen = kScreenRows - 8;

const std::uint8_t kBoxColour = MakeColour(kWhite, kBlue);
const std::uint8_t kShadowColour = MakeColour(kWhite, kBlack);

bool IsBlankAt(const std::string& text, std::size_t position) {  // 1-based
  return position >= 1 && position <= text.size() && text[position - 1] == ' ';
}

}  // namespace

// A message longer than the list or the screen keeps its first lines: the
// rest would overwrite the separator entries and the prompt, or push the
// top of the box off the screen.
void WrapMessage(std::string& text, std::vector<std::string>& lines, int& count, int width) {
  if (lines.size() < static_cast<std::size_t>(kMessageLines)) lines.resize(kMessageLines);
  count = 2;
  if (width < 1) return;

  for (std::size_t at = text.find(kLineBreak); at != std::string::npos;
       at = text.find(kLineBreak)) {
    std::size_t p = at + 1;
    std::size_t r = p % static_cast<std::size_t>(width);
    text = text.substr(0, p - 1) + std::string(width - r, ' ') + text.substr(at + 2);
  }

  std::size_t length = text.size();
  std::size_t start = 1;
  std::size_t w = static_cast<std::size_t>(width);
  while (start <= length && count <= kLastMessageEntry) {
    std::size_t cut = 0;
    for (std::size_t j = start + w; j >= start; --j) {
      if (j == length + 1 || IsBlankAt(text, j)) {
        cut = j;
        break;
      }
    }
    if (cut != 0) {
      lines[count] = text.substr(start - 1, cut - start);
      start = cut + 1;
    } else {
      // A run of more than width characters without a blank: no place to
      // cut, so it is cut at the wrap width and goes on in the next entry.
      lines[count] = text.substr(start - 1, w);
      start += w;
    }
    ++count;
  }
}

// A text that fills its field (or more) starts at the first column and is
// cut at the field's end: the field never grows.
void CentreText(std::string& text, int width) {
  if (width < 0) width = 0;
  std::string buffer(static_cast<std::size_t>(width), ' ');
  int position = (width - static_cast<int>(text.size())) / 2;
  if (position < 1) position = 1;
  std::size_t from = static_cast<std::size_t>(position - 1);
  if (from < buffer.size()) {
    std::size_t take = std::min(text.size(), buffer.size() - from);
    buffer.replace(from, take, text.substr(0, take));
  }
  text = buffer;
}

void ShowMessageBox(const std::string& title, const std::string& text) {
  PreviewNoteMessage(title, text);
  std::vector<ScreenCell> saved;
  SaveScreenRect(kSavedTop, kSavedLeft, kSavedBottom, kSavedRight, saved);
  int savedRow = ScreenCursorRow();
  int savedColumn = ScreenCursorColumn();
  std::uint8_t savedColour = ScreenColour();
  ScreenClear();

  // A field of a record that was never filled holds zero bytes; they stand
  // for the blank padding of a stored field.
  std::string message = text;
  std::size_t nul = message.find('\0');
  if (nul != std::string::npos) message.replace(nul, std::string::npos, message.size() - nul, ' ');

  std::vector<std::string> lines(kMessageLines);
  int n = 2;
  WrapMessage(message, lines, n, kMessageWrapWidth);
  if (n > kMaxCountOnScreen) n = kMaxCountOnScreen;
  for (int i = n; i < kMessageLines; ++i) lines[i].clear();

  std::string heading = title;
  nul = heading.find('\0');
  if (nul != std::string::npos) heading.resize(nul);
  lines[0] = heading;
  lines[1] = std::string(TrimBlanks(heading).size(), '-');
  lines[n + 1].clear();
  lines[n + 2] = kPrompt;

  std::size_t longest = 0;
  for (int i = 0; i <= n + 2; ++i) {
    lines[i] = TrimBlanks(lines[i]);
    longest = std::max(longest, lines[i].size());
  }
  if (longest < static_cast<std::size_t>(kMinimumLongest)) longest = kMinimumLongest;
  int w = static_cast<int>(longest) + 4;
  std::size_t inner = static_cast<std::size_t>(w - 2);

  CentreText(lines[0], w - 2);
  CentreText(lines[1], w - 2);
  CentreText(lines[n + 2], w - 2);
  int last = n + 2;

  ScreenBell();
  ScreenNewLine();

  ScreenSetColour(kBoxColour);
  ScreenWrite(std::string(1, kTopLeft) + std::string(inner, kHorizontal) + kTopRight);
  ScreenSetColour(kShadowColour);
  ScreenNewLine();

  for (int i = 0; i <= last; ++i) {
    ScreenSetColour(kBoxColour);
    ScreenWrite(std::string(1, kVertical));
    const std::string& entry = lines[i];
    if (entry.size() < inner)
      ScreenWrite(" " + entry + std::string(inner - 1 - entry.size(), ' '));
    else
      ScreenWrite(entry);
    ScreenSetColour(kBoxColour);
    ScreenWrite(std::string(1, kVertical));
    ScreenSetColour(kShadowColour);
    ScreenWrite(std::string(1, kFullBlock));
    ScreenNewLine();
  }

  ScreenSetColour(kBoxColour);
  ScreenWrite(std::string(1, kBottomLeft) + std::string(inner, kHorizontal) + kBottomRight);
  ScreenSetColour(kShadowColour);
  ScreenWrite(std::string(1, kFullBlock));
  ScreenNewLine();

  ScreenSetColour(kShadowColour);
  ScreenWrite(" " + std::string(static_cast<std::size_t>(w), kUpperHalf));
  ScreenNewLine();
  ScreenFlush();

  ErrorPause(0);

  // The cursor and colour go back with the screen area, so that what the
  // agent prints next continues where it stood before the box.
  RestoreScreenRect(kSavedTop, kSavedLeft, kSavedBottom, kSavedRight, saved);
  ScreenSetColour(savedColour);
  ScreenMoveCursor(savedRow, savedColumn);
  ScreenFlush();
}

}  // namespace kovra
