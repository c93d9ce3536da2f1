#include "distribution/copy.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/activity_log.h"
#include "core/console.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "distribution/path_utils.h"
#include "platform/terminal/screen.h"

namespace kovra {

double bytesTotal = 0;
double bytesDone = 0;
int progressRow = 0;

namespace {

constexpr std::int64_t kBlockSize = 16384;
// The most one host call moves: the blocks between two changes of the bar
// (a fortieth of the item) may be many, and a call that long would keep a
// stop waiting.
constexpr std::int64_t kMostPerCall = 64 * kBlockSize;
constexpr int kBarCells = 40;
constexpr char kFilledCell = '\xFE';  // the filled square of code page 437
constexpr int kBlankRowWidth = 79;

// The number of filled cells for done of total, or -1 when no bar is drawn.
int FilledCells(double done, double total) {
  if (total == 0) return -1;
  double n = std::nearbyint(done / total * kBarCells);
  if (!(n >= 0)) n = 0;  // also a NaN
  if (n > kBarCells) n = kBarCells;
  return static_cast<int>(n);
}

// Whether the cells of row hold text from column 1 on, in the present
// colour, as ShowText would write it there.
bool RowShows(int row, const std::string& text) {
  if (row < 1 || row > kScreenRows || text.size() > static_cast<std::size_t>(kScreenColumns)) {
    return false;
  }
  const std::uint8_t colour = ScreenColour();
  const ScreenCell* cells = &Screen().cells[static_cast<std::size_t>((row - 1) * kScreenColumns)];
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (cells[i].ch != static_cast<std::uint8_t>(text[i]) || cells[i].colour != colour) return false;
  }
  return true;
}

// Whether the screen already shows text at row, column 1, with the cursor
// behind it, exactly as ShowText would leave it.
bool ScreenShows(int row, const std::string& text) {
  return ScreenCursorRow() == row && ScreenCursorColumn() == static_cast<int>(text.size()) + 1 &&
         RowShows(row, text);
}

// The bar's text for done of total, built again only when its filled cells
// change (the bar is drawn for every file and every block).
const std::string& BarText(double done, double total) {
  static int cells = -2;
  static std::string text;
  const int n = FilledCells(done, total);
  if (n != cells) {
    text = ProgressBarText(done, total);
    cells = n;
  }
  return text;
}

// Whether drawing the bar with done bytes copied would change the screen
// (the drawing shows only then).
bool BarWouldChange(double done) {
  if (bytesTotal == 0 || quietMode) return false;
  return !ScreenShows(progressRow, BarText(done, bytesTotal));
}

bool HasWildcard(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// The drive and directory part of a pattern, ready to take a bare name
// (C:\SRC\ of C:\SRC\*.EXE, A: of A:*.EXE, nothing of *.EXE).
std::string PatternDirectory(const std::string& pattern) {
  std::size_t cut = pattern.find_last_of("\\:");
  return cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
}

// The bare file name of a path: the text after its last backslash, or
// after the drive's colon, or the whole name.
std::string BareName(const std::string& path) {
  int at = FindLastPattern(-1, path, "\\");
  std::size_t cut = at > 0 ? static_cast<std::size_t>(at) : 0;
  if (cut == 0) {
    std::size_t colon = path.find(':');
    if (colon != std::string::npos) cut = colon + 1;
  }
  return path.substr(cut);
}

// The directory a destination file lives in, as a path the temporary can
// be made in (a root keeps its backslash).
std::string DirectoryOfFile(const std::string& file) {
  std::size_t backslash = file.rfind('\\');
  if (backslash != std::string::npos) {
    std::string dir = file.substr(0, backslash);
    if (dir.empty() || dir.back() == ':') dir += '\\';
    return dir;
  }
  std::size_t colon = file.find(':');
  if (colon != std::string::npos) return file.substr(0, colon + 1);
  return ".";
}

// A stamp that the stamp service takes: the texts of a FileInfo that holds a
// real DOS date and time. Anything else (a record of a file that was not
// found) keeps the copy's own time, as a failing stamp would.
bool StampUsable(const FileInfo& info) {
  static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return info.year >= 1980 && info.year <= 2099 && info.month >= 1 && info.month <= 12 &&
         info.day >= 1 && info.day <= kDays[info.month - 1] && info.hour >= 0 && info.hour <= 23 &&
         info.minute >= 0 && info.minute <= 59 && info.second >= 0 && info.second <= 59;
}

// One copy in progress: the handles that must be closed on every path.
struct CopyState {
  std::string destinationFile;  // empty until built
  int sourceHandle = -1;
  int temporaryHandle = -1;
};

// The error path: the first failure ends the whole operation. number is the
// last error number of the failing step.
void CopyError(CopyState& state, const std::string& failingName, int number) {
  const int row = ScreenCursorRow();
  if (state.sourceHandle >= 0) CloseFile(state.sourceHandle);
  if (state.temporaryHandle >= 0) DiscardTemporary(state.temporaryHandle);
  state.sourceHandle = state.temporaryHandle = -1;

  std::string message = "Copy Error #" + std::to_string(number) + ": " + FileErrorText(number);
  const std::string& subject = state.destinationFile.empty() ? failingName : state.destinationFile;
  std::string recorded = RecordEvent(subject, message, -1);
  ShowText(0, 0, "\r" + failingName + " - " + recorded + "\r");
  // The copy went to a temporary, which is gone now; a destination that
  // was there before is still whole (an older program that works beats
  // none), so it stays as it was.
  ShowText(0, 0, "\r");
  ScreenBell();
  ErrorPause(-1);
  const int last = ScreenCursorRow();
  for (int r = row; r <= last; ++r) ShowText(r, 1, std::string(kBlankRowWidth, ' '));
  MoveCursorDirect(row, 1);
}

// The destination file: a directory (final backslash or colon) takes the
// source's own name.
std::string DestinationFile(const std::string& source, const std::string& destination) {
  const bool toDirectory = destination.back() == '\\' || destination.back() == ':';
  return toDirectory ? destination + BareName(source) : destination;
}

// Copies one file; false when the error path was taken.
bool CopyOneFile(const std::string& source, const std::string& destination,
                 const FileInfo& sourceInfo, int itemNumber, bool destinationMissing) {
  CopyState state;
  // The source is opened first: its open answers the existence question
  // too, and only a failing open asks it again. A missing source is the
  // error with the number the existence test leaves (0) and no destination
  // named; a source that exists but cannot be opened fails with the
  // destination named, as it would after the destination was made. It is
  // only read: opened for reading, whatever its attributes.
  OpenFileToRead(source, state.sourceHandle);
  if (FileErrorFlag()) {
    const int number = LastFileError();
    state.sourceHandle = -1;
    if (!FileExists(source)) {
      CopyError(state, source, LastFileError());
      return false;
    }
    state.destinationFile = DestinationFile(source, destination);
    CopyError(state, source, number);
    return false;
  }
  state.destinationFile = DestinationFile(source, destination);

  // The data goes into a temporary beside the destination that is stamped
  // and then renamed over it: a copy stopped half-way never looks current.
  CreateTemporary(DirectoryOfFile(state.destinationFile), state.temporaryHandle);
  if (FileErrorFlag()) {
    state.temporaryHandle = -1;
    CopyError(state, state.destinationFile, LastFileError());
    return false;
  }
  const std::int64_t length = FileLength(state.sourceHandle);
  if (FileErrorFlag()) {
    CopyError(state, source, LastFileError());
    return false;
  }
  ReserveSpace(state.temporaryHandle, length);
  MoveCursorDirect(std::max(1, ScreenCursorRow() - 1), 1);

  // The length taken once decides the last block, so no read runs past the
  // end. A source that shrinks meanwhile ends the move short ("Input past
  // end") instead of leaving a cut copy that looks whole.
  // The bar is drawn after every block, but only a drawing that changes the
  // screen shows: the blocks up to the next such drawing move in one host
  // call, and the bar is drawn once after it, as it would show then.
  std::int64_t copied = 0;
  while (copied < length) {
    std::int64_t span = 0;
    do {
      span += std::min(kBlockSize, length - copied - span);
    } while (copied + span < length && span < kMostPerCall &&
             !(itemNumber >= 0 && BarWouldChange(bytesDone + static_cast<double>(span))));
    std::int64_t moved = 0;
    CopyBlock(state.sourceHandle, state.temporaryHandle, span, moved);
    if (FileErrorFlag()) {
      // The whole blocks moved before the failing one count, as they did
      // when they were moved one by one: the bars that follow are the same.
      bytesDone += static_cast<double>(moved / kBlockSize * kBlockSize);
      // Input past end: the source gave out; anything else is laid to the
      // writing side.
      const int number = LastFileError();
      CopyError(state, number == kErrInputPastEnd ? source : state.destinationFile, number);
      return false;
    }
    copied += moved;
    bytesDone += static_cast<double>(moved);
    if (itemNumber >= 0) DrawProgressBar(0);
  }

  CloseFile(state.sourceHandle);
  if (FileErrorFlag()) {
    CopyError(state, source, LastFileError());
    return false;
  }
  state.sourceHandle = -1;

  std::string timeText, dateText;
  if (StampUsable(sourceInfo)) FormatStampTexts(sourceInfo, timeText, dateText);
  // Renaming over a read-only copy needs its attribute cleared, and only
  // now: until the new copy is whole the old one keeps everything it had,
  // and a commit that fails gives the attribute back.
  const int before = destinationMissing ? -1 : GetAttributes(state.destinationFile);
  const bool cleared = before > 0 && (before & kAttrReadOnly) && !(before & kAttrDirectory);
  if (cleared) SetAttributes(state.destinationFile, 0);
  const int temporary = state.temporaryHandle;
  state.temporaryHandle = -1;  // the commit closes it on every path
  CommitTemporary(temporary, state.destinationFile, timeText, dateText, destinationMissing);
  if (FileErrorFlag()) {
    const int number = LastFileError();
    if (cleared) SetAttributes(state.destinationFile, before);
    CopyError(state, state.destinationFile, number);
    return false;
  }
  return true;
}

}  // namespace

std::string ProgressBarText(double done, double total) {
  int n = FilledCells(done, total);
  if (n < 0) return {};
  return "0% " + std::string(static_cast<std::size_t>(n), kFilledCell) +
         std::string(static_cast<std::size_t>(kBarCells - n), ' ') + " 100%";
}

void DrawProgressBar(int row) {
  if (row != 0) progressRow = row;
  if (bytesTotal == 0) return;
  const std::string& text = BarText(bytesDone, bytesTotal);
  // The bar is drawn after every block; the screen (and so the terminal)
  // is only touched when what it shows would change.
  if (quietMode || ScreenShows(progressRow, text)) return;
  // The copy moves the cursor off the bar for each file: where the row
  // still holds the bar, writing it again would change only the cursor.
  if (text.size() < static_cast<std::size_t>(kScreenColumns) && RowShows(progressRow, text)) {
    MoveCursorDirect(progressRow, static_cast<int>(text.size()) + 1);
    return;
  }
  ShowText(progressRow, 1, text);
}

namespace {

void AppendNumber(std::string& text, int n) {
  char digits[16];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// Three numbers in decimal with a separator between them, as one text
// (built in place: every copied file's stamp goes through here).
void ThreeNumbers(std::string& text, int a, int b, int c, char separator) {
  text.clear();
  AppendNumber(text, a);
  text += separator;
  AppendNumber(text, b);
  text += separator;
  AppendNumber(text, c);
}

}  // namespace

void FormatStampTexts(const FileInfo& info, std::string& timeText, std::string& dateText) {
  ThreeNumbers(timeText, info.hour, info.minute, info.second, ':');
  switch (dateFormatCode) {
    case 0: ThreeNumbers(dateText, info.month, info.day, info.year, '-'); break;
    case 1: ThreeNumbers(dateText, info.day, info.month, info.year, '.'); break;
    case 2: ThreeNumbers(dateText, info.year, info.month, info.day, '.'); break;
    default: dateText.clear(); break;  // keeps the present date
  }
}

void CopyFiles(const std::string& source, const std::string& destination,
               const FileInfo& sourceInfo, int itemNumber, bool destinationMissing) {
  if (source.empty() || destination.empty()) return;
  // A plain name is one file (the count of a plain name is 0 or 1, and the
  // copy itself finds out which).
  if (!HasWildcard(source)) {
    CopyOneFile(source, destination, sourceInfo, itemNumber, destinationMissing);
    return;
  }
  const int count = CountFiles(source);
  if (count == 0) {
    FileExists(source);  // the number the error shows is the existence test's
    CopyState state;
    CopyError(state, source, LastFileError());
    return;
  }
  // A pattern: every match in turn, in the order of the listing, each with
  // the stamp of the one record passed in.
  std::vector<std::string> names(static_cast<std::size_t>(count) + 1, std::string(12, ' '));
  names[0] = source;
  ListFiles(names);
  const std::string directory = PatternDirectory(source);
  for (std::size_t i = 1; i < names.size(); ++i) {
    std::string name = TrimBlanks(names[i]);
    if (name.empty()) break;
    if (!CopyOneFile(directory + name, destination, sourceInfo, itemNumber, false)) return;
  }
}

}  // namespace kovra
