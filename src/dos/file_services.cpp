/*
 * Answers the caller's file requests in the DOS manner: a service checks its arguments, asks the
 * host layer, and translates the DOS condition that comes back through LibraryNumber. The outcome
 * lives in the shared gLastError, which a service clears on entry and sets on failure, so
 * LastFileError or FileErrorFlag must be read before the next service runs. Whole files are built
 * by a sequence: CreateTemporary gives a handle, CopyBlock or WriteBlock fill it, and
 * CommitTemporary stamps and names it or DiscardTemporary drops it. Pattern search and screen
 * saving sit beside these and leave the error number alone.
 */
#include "dos/file_services.h"

#include <algorithm>

#include "platform/files/dos_names.h"
#include "platform/files/host_fs.h"
#include "platform/process/system.h"

namespace kovra {

namespace {

// The last error number: set to 0 when a service starts, to a library
// number when it fails.
int gLastError = 0;

// The search attributes of each service's DOS search: files of every kind
// (FileExists, CountFiles, ListFiles), directories and hidden entries but
// not system ones (CountDirectories, the directory-exists test), and
// hidden, system and directories (GetFileInfo).
constexpr int kSearchFiles = 0x27;
// A DOS search with the directory bit returns ordinary files as well, so CountDirectories still
// tests each entry for kAttrDirectory.
constexpr int kSearchDirectories = 0x13;
constexpr int kSearchEntryInfo = 0x16;

// The longest name (or pattern) a service takes: DOS's name buffer holds 80
// bytes. SetFileStamp takes no more than 64.
constexpr std::size_t kNameLimit = 78;
// Applies to SetFileStamp alone; CommitTemporary also stamps a file but accepts names up to
// kNameLimit.
constexpr std::size_t kStampNameLimit = 64;

// Belongs at the entry of a service only. Called later, it would wipe out a failure already
// recorded.
void Start() { gLastError = 0; }
void Fail(int number) { gLastError = number; }

// kDosOk leaves the number as it is, so a service can pass a host result straight in, and a later
// success cannot erase an earlier failure.
void FailWith(int condition) {
  if (condition != kDosOk) Fail(LibraryNumber(condition));
}

// A name of 1 to limit characters, else Bad filename and no host call.
bool NameOk(const std::string& name, std::size_t limit = kNameLimit) {
  // With the default limit a name of 78 characters passes and one of 79 fails. The error is
  // already recorded when this returns false, so the caller just returns.
  if (name.empty() || name.size() > limit) {
    Fail(kErrBadFilename);
    return false;
  }
  return true;
}

// Creating a file or directory was denied: why, as DOS tells it.
// A name that cannot even be looked at (a link out of its drive) stays
// plain access denied.
void FailDeniedCreate(const std::string& name) {
  // DOS gives one "access denied" for several causes, so the name itself is looked up to tell them
  // apart.
  int attributes = 0;
  int condition = HostGetAttributes(name, attributes);
  // Nothing bears the name, yet creating it was refused: that is reported as a full directory.
  if (condition == kDosFileNotFound || condition == kDosPathNotFound) Fail(kErrDirectoryFull);
  else if (condition != kDosOk) Fail(LibraryNumber(condition));
  else if (attributes & kAttrReadOnly) Fail(kErrReadOnlyConflict);
  else Fail(kErrAccessDenied);
}

// Only a denial needs the second look at the name; other conditions map directly through the
// table.
void FailCreate(const std::string& name, int condition) {
  if (condition == kDosAccessDenied) FailDeniedCreate(name);
  else FailWith(condition);
}

// Reads a number after optional blanks and tabs; it must begin with a digit.
bool ReadNumber(const std::string& text, std::size_t& pos, int& value) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  // On failure value is untouched, but pos may already have moved past the blanks.
  if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // The cap is applied at each digit, so the product never exceeds 1000009 and a long run of
    // digits cannot overflow an int. A capped value of 100000 is still far outside the ranges that
    // the time and date parsers accept.
    value = std::min(value * 10 + (text[pos] - '0'), 100000);
    ++pos;
  }
  return true;
}

// The time text of a stamp: hour, then optionally ":" or "." and minutes,
// then optionally a separator and seconds (whatever follows is ignored).
bool ParseStampTime(const std::string& text, LocalDateTime& when) {
  // Trailing text is tolerated only after the seconds: "9:05:33 pm" gives 9:05:32, while "9 pm"
  // fails because a blank is no separator. The result is written only after the range checks, so a
  // failed parse leaves when unchanged.
  std::size_t pos = 0;
  int hour = 0, minute = 0, second = 0;
  auto separator = [&]() { return pos < text.size() && (text[pos] == ':' || text[pos] == '.'); };
  if (!ReadNumber(text, pos, hour)) return false;
  if (pos < text.size()) {
    if (!separator()) return false;
    ++pos;
    if (!ReadNumber(text, pos, minute)) return false;
    if (pos < text.size()) {
      if (!separator()) return false;
      ++pos;
      if (!ReadNumber(text, pos, second)) return false;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return false;
  when.hour = hour;
  when.minute = minute;
  // DOS stamps count seconds in steps of two, so odd seconds round down: 33 becomes 32 and 59
  // becomes 58.
  when.second = second & ~1;
  return true;
}

// The date text: three numbers separated by "/", "-" or "." in the
// country's order, years 80-99 and 1980-2099.
bool ParseStampDate(const std::string& text, int format, LocalDateTime& when) {
  // Unlike the time text, nothing may follow the third number. Blanks are accepted before a
  // number, through ReadNumber, but not before a separator.
  std::size_t pos = 0;
  int n[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || (text[pos] != '/' && text[pos] != '-' && text[pos] != '.')) return false;
      ++pos;
    }
    if (!ReadNumber(text, pos, n[i])) return false;
  }
  if (pos != text.size()) return false;
  // Format 0 is month-day-year, 1 is day-month-year and 2 is year-month-day. "03/04/95" is
  // therefore 4 March in format 0 and 3 April in format 1.
  int month = n[0], day = n[1], year = n[2];
  if (format == 1) { day = n[0]; month = n[1]; year = n[2]; }
  if (format == 2) { year = n[0]; month = n[1]; day = n[2]; }
  // Turns both spellings of a year into years since 1980. 95 gives 15; 1995 gives 1915 and then
  // 15; 2099 gives 2019 and then 119, the last one accepted. A short 05 gives -75 and is refused,
  // so years from 2000 on need four digits.
  year -= 80;
  if (year >= 20) year -= 1900;
  if (year < 0 || year > 119) return false;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  // Since year counts from 1980, a leap year, divisibility by 4 is enough: 2000 is a leap year and
  // 2100 lies beyond the range.
  int length = kDays[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
  if (day < 1 || day > length) return false;
  when.year = 1980 + year;
  when.month = month;
  when.day = day;
  return true;
}

// The last pair of stamp texts read whole, with the date format it was
// read in and what it gave: the files of an item mostly share a stamp,
// and every copy hands its texts to the commit.
struct ReadStamp {
  // Stays false until a first pair of texts has parsed, so the empty initial texts cannot count as
  // a match.
  bool valid = false;
  std::string timeText, dateText;
  int format = 0;
  LocalDateTime when;
};
// Shared by SetFileStamp and CommitTemporary, and not cleared by ResetFileServices. The comparison
// covers both texts and the format, which are all that the parse depends on; anything new that
// affects parsing must join it.
ReadStamp gLastStamp;

// The new stamp from the texts over the present one; 0, kErrInvalidTime or
// kErrInvalidDate.
int StampFromTexts(const std::string& timeText, const std::string& dateText,
                   std::int64_t present, std::int64_t& stamp) {
  // The present stamp fills only what the texts leave out: with both
  // texts given, each field comes from them.
  const bool whole = !timeText.empty() && !dateText.empty();
  // "*" stands for the current moment and gives a different result each time, so such texts must
  // not be served from the remembered pair.
  if (whole && timeText != "*" && dateText != "*") {
    // The version is the major number times 100 plus the minor. With a major number of 0 the
    // country's format is not asked for and month-day-year is used.
    const int format = SystemDosVersion() / 100 != 0 ? SystemDateFormatCode() : 0;
    if (!gLastStamp.valid || gLastStamp.format != format || gLastStamp.timeText != timeText ||
        gLastStamp.dateText != dateText) {
      LocalDateTime when;
      if (!ParseStampTime(timeText, when)) return kErrInvalidTime;
      if (!ParseStampDate(dateText, format, when)) return kErrInvalidDate;
      // Reached only when both texts parsed, so a bad pair leaves the previous entry usable.
      gLastStamp = ReadStamp{true, timeText, dateText, format, when};
    }
    // Only the local fields are remembered; the conversion to host time is done afresh on each
    // call.
    stamp = HostEpochFromLocal(gLastStamp.when);
    return 0;
  }
  // If both texts are given here, at least one is "*" and all six fields get overwritten, so a
  // blank start will do. Otherwise the present stamp supplies the missing half: an empty time with
  // the date "01/02/95" changes the day and keeps the present hour, minute and second.
  LocalDateTime when = whole ? LocalDateTime{} : HostLocalTime(present);
  LocalDateTime now;
  // One reading of the clock serves both texts, so "*" for time and date cannot pair the two sides
  // of midnight.
  if (timeText == "*" || dateText == "*") now = SystemNow();
  if (timeText == "*") {
    when.hour = now.hour;
    when.minute = now.minute;
    when.second = now.second & ~1;
  } else if (!timeText.empty() && !ParseStampTime(timeText, when)) {
    return kErrInvalidTime;
  }
  int format = SystemDosVersion() / 100 != 0 ? SystemDateFormatCode() : 0;
  if (dateText == "*") {
    when.year = now.year;
    when.month = now.month;
    when.day = now.day;
  } else if (!dateText.empty() && !ParseStampDate(dateText, format, when)) {
    return kErrInvalidDate;
  }
  // With both texts empty the present stamp is returned as it is, without a trip through local
  // time that would drop an odd second.
  stamp = timeText.empty() && dateText.empty() ? present : HostEpochFromLocal(when);
  return 0;
}

// "?" stands for any one character; the rest must match exactly, including case. The caller must
// ensure that at + pattern.size() does not exceed text.size(), because the loop indexes text
// without checking.
bool PatternAt(const std::string& text, std::size_t at, const std::string& pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != text[at + i]) return false;
  }
  return true;
}

// DOS dates begin in 1980, so an older host time is shown as midnight on 1 January 1980. A filled
// FileInfo therefore never has year 0, which leaves that value free to mark failure.
void FillTime(std::int64_t mtime, FileInfo& info) {
  LocalDateTime when = HostLocalTime(mtime);
  if (when.year < 1980) when = LocalDateTime{1980, 1, 1, 0, 0, 0};
  info.year = when.year;
  info.month = when.month;
  info.day = when.day;
  info.hour = when.hour;
  info.minute = when.minute;
  info.second = when.second & ~1;
}

}  // namespace

// Returns -1 for true, as FileErrorFlag does. The answer comes from the entries found, so a 0 may
// mean either "not there" or a failed search; the error number tells which.
int FileExists(const std::string& name) {
  Start();
  if (!NameOk(name)) return 0;
  std::vector<HostEntryInfo> found;
  int condition = HostFind(name, kSearchFiles, found, HostDetail::TypeOnly);
  FailWith(condition);
  return found.empty() ? 0 : -1;
}

int CountDirectories(const std::string& pattern) {
  Start();
  if (!NameOk(pattern)) return 0;
  std::vector<HostEntryInfo> found;
  FailWith(HostFind(pattern, kSearchDirectories, found, HostDetail::TypeOnly));
  int count = 0;
  for (const HostEntryInfo& e : found) {
    // The dot test drops "." and "..", and with them any other directory whose name begins with a
    // dot.
    if ((e.attributes & kAttrDirectory) && e.name[0] != '.') ++count;
  }
  return count;
}

// A search that fails still returns the number of entries collected, so the error number has to be
// checked before a 0 is taken as "no files".
int CountFiles(const std::string& pattern) {
  Start();
  if (!NameOk(pattern)) return 0;
  std::vector<HostEntryInfo> found;
  FailWith(HostFind(pattern, kSearchFiles, found, HostDetail::TypeOnly));
  return static_cast<int>(found.size());
}

// The array works both ways: element 0 brings the pattern and is left alone, and the names found
// go into elements 1 onward. The caller sizes those beforehand, at least 12 characters each, the
// length of a full 8.3 name. With three matches and an array of three, two names are filled in and
// Buffer too small is recorded.
void ListFiles(std::vector<std::string>& names) {
  Start();
  if (names.empty()) {
    Fail(kErrBadFilename);
    return;
  }
  const std::string pattern = names[0];
  if (!NameOk(pattern)) return;
  std::vector<HostEntryInfo> found;
  int condition = HostFind(pattern, kSearchFiles, found, HostDetail::TypeOnly);
  if (condition != kDosOk) {
    FailWith(condition);
    return;
  }
  std::size_t slot = 1;
  for (const HostEntryInfo& e : found) {
    if (slot >= names.size() || names[slot].size() < 12) {
      Fail(kErrBufferTooSmall);
      return;
    }
    std::string& element = names[slot++];
    std::string filled = e.name;
    // The element keeps the width the caller gave it: "README.TXT" in a 12-character element gets
    // two trailing blanks.
    filled.resize(element.size(), ' ');
    element = filled;
  }
  if (slot == 1) Fail(kErrFileNotFound);
}

void OpenFile(const std::string& name, int& handle) {
  Start();
  // Set before the name check, so a refused name also leaves the caller with an invalid handle
  // rather than an old one.
  handle = -1;
  if (!NameOk(name)) return;
  // No sharing modes on the host: a denied open is plain access denied.
  FailWith(HostOpen(name, HostOpenMode::ReadWrite, handle));
}

void OpenFileToRead(const std::string& name, int& handle) {
  Start();
  handle = -1;
  if (!NameOk(name)) return;
  FailWith(HostOpen(name, HostOpenMode::ReadOnly, handle));
}

// Empties a file that already exists, unlike CreateNewFile. No handle is handed back; the caller
// opens the file separately to write to it.
void CreateFile(const std::string& name) {
  Start();
  if (!NameOk(name)) return;
  int handle = -1;
  int condition = HostOpen(name, HostOpenMode::CreateTruncate, handle);
  if (condition != kDosOk) {
    FailCreate(name, condition);
    return;
  }
  FailWith(HostClose(handle));
}

void CloseFile(int handle) {
  Start();
  // Handles 0 to 4 are refused here, before the host is asked.
  if (handle >= 0 && handle <= 4) {
    Fail(kErrBadFileNumber);  // the standard devices stay open
    return;
  }
  FailWith(HostClose(handle));
}

// The buffer's size is the number of bytes requested, and it does not change. If 10 bytes remain
// for a 16-byte buffer, the first 10 characters are replaced, the last 6 keep their old content,
// and Input past end is recorded.
void ReadBlock(int handle, std::string& buffer) {
  Start();
  if (buffer.empty()) {
    Fail(kErrBufferTooSmall);
    return;
  }
  std::string data(buffer.size(), '\0');
  std::size_t got = 0;
  int condition = HostRead(handle, data.data(), data.size(), got);
  // Done before the condition is examined, so bytes that arrived ahead of an error still reach the
  // caller.
  buffer.replace(0, got, data, 0, got);
  if (condition != kDosOk) FailWith(condition);
  else if (got < buffer.size()) Fail(kErrInputPastEnd);
}

void WriteBlock(int handle, const std::string& buffer) {
  Start();
  if (buffer.empty()) {
    Fail(kErrBufferTooSmall);
    return;
  }
  std::size_t written = 0;
  int condition = HostWrite(handle, buffer.data(), buffer.size(), written);
  if (condition != kDosOk) FailWith(condition);
  else if (written < buffer.size()) Fail(kErrDiskFull);
}

void WriteBlockAt(int handle, std::int64_t offset, const std::string& buffer) {
  Start();
  if (buffer.empty()) {
    Fail(kErrBufferTooSmall);
    return;
  }
  std::size_t written = 0;
  int condition = HostWriteAt(handle, offset, buffer.data(), buffer.size(), written);
  if (condition != kDosOk) FailWith(condition);
  else if (written < buffer.size()) Fail(kErrDiskFull);
}

// Failure gives -1, because 0 is the valid length of an empty file.
std::int64_t FileLength(int handle) {
  Start();
  std::int64_t length = -1;
  int condition = HostLength(handle, length);
  if (condition != kDosOk) {
    FailWith(condition);
    return -1;
  }
  return length;
}

// Tests for the end by reading one byte and stepping back over it, so the handle must be readable
// and seekable. Errors also return -1, which ends a loop that reads until the end; the error
// number distinguishes them from a true end.
int AtEndOfFile(int handle) {
  Start();
  char scratch = 0;
  std::size_t got = 0;
  int condition = HostRead(handle, &scratch, 1, got);
  if (condition != kDosOk) {
    FailWith(condition);
    return -1;
  }
  if (got == 0) return -1;
  condition = HostSeekCurrent(handle, -1);
  if (condition != kDosOk) {
    FailWith(condition);
    return -1;
  }
  return 0;
}

void GetFileInfo(const std::string& name, FileInfo& info, bool storedAttributes) {
  Start();
  if (!NameOk(name)) return;
  std::vector<HostEntryInfo> found;
  int condition = HostFind(name, kSearchEntryInfo, found,
                           storedAttributes ? HostDetail::All : HostDetail::NoStoredAttributes);
  if (condition != kDosOk || found.empty()) {
    if (condition != kDosOk) FailWith(condition);
    else Fail(kErrFileNotFound);
    // Year 0 is the mark of a failed lookup; the other fields keep what the caller had in them.
    info.year = 0;
    return;
  }
  const HostEntryInfo& e = found.front();
  FillTime(e.mtime, info);
  // Sizes beyond 32 bits are held at the maximum: a file of 5368709120 bytes reports 4294967295,
  // where a plain cast would wrap to 1073741824.
  info.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.size, 0xFFFFFFFFu));
  info.attributes = e.attributes;
}

// Failure gives -1, since 0 is a valid result for a file with no attributes set.
int GetAttributes(const std::string& name) {
  Start();
  if (!NameOk(name)) return -1;
  int attributes = 0;
  int condition = HostGetAttributes(name, attributes);
  if (condition != kDosOk) {
    FailWith(condition);
    return -1;
  }
  return attributes;
}

void SetAttributes(const std::string& name, int attributes) {
  Start();
  if (!NameOk(name)) return;
  FailWith(HostSetAttributes(name, attributes));
}

// The file is checked before the texts are read, so a missing file with a bad date reports File
// not found. An empty text keeps that half of the present stamp, and "*" takes it from the clock.
void SetFileStamp(const std::string& name, const std::string& timeText,
                  const std::string& dateText) {
  Start();
  if (!NameOk(name, kStampNameLimit)) return;
  // The file is opened for writing first, as DOS does before it reads the
  // present stamp: a missing, read-only or directory name fails here.
  int attributes = 0;
  // A pattern is turned away here because the search below takes wildcards and would supply the
  // stamp of some matching file.
  int condition = HasWildcards(name) ? kDosFileNotFound : HostGetAttributes(name, attributes);
  if (condition == kDosOk && (attributes & (kAttrReadOnly | kAttrDirectory))) {
    condition = kDosAccessDenied;
  }
  if (condition != kDosOk) {
    FailWith(condition);
    return;
  }
  std::vector<HostEntryInfo> found;
  condition = HostFind(name, kSearchEntryInfo, found);
  if (condition != kDosOk || found.empty()) {
    FailWith(condition != kDosOk ? condition : kDosFileNotFound);
    return;
  }
  std::int64_t stamp = 0;
  // The texts are read before the host is asked to change anything, so an invalid one leaves the
  // file's time as it was.
  int number = StampFromTexts(timeText, dateText, found.front().mtime, stamp);
  if (number != 0) {
    Fail(number);
    return;
  }
  FailWith(HostSetTime(name, stamp));
}

void MakeDirectory(const std::string& path) {
  Start();
  if (!NameOk(path)) return;
  int condition = HostMakeDirectory(path);
  // A denial goes through FailDeniedCreate: a path that already exists without the read-only
  // attribute reports Access denied, and one that does not exist reports Directory is full.
  if (condition != kDosOk) FailCreate(path, condition);
}

void RemoveDirectory(const std::string& path) {
  Start();
  if (!NameOk(path)) return;
  FailWith(HostRemoveDirectory(path));
}

void DeleteFile(const std::string& name) {
  Start();
  if (!NameOk(name)) return;
  FailWith(HostDeleteFile(name));
}

// Neither query calls Start, so both can be asked repeatedly about the same failure.
int FileErrorFlag() { return gLastError != 0 ? -1 : 0; }
int LastFileError() { return gLastError; }

// Clears the last error like a file service, which ProgramPath does not do.
int DosVersion() {
  Start();
  return SystemDosVersion();
}

std::string ProgramPath() {
  // DOS passes a program its own path only from version 3.00 on; below that the result is empty.
  if (SystemDosVersion() < 300) return {};
  return SystemProgramPath();
}

// Counts matches that do not overlap: "AA" occurs twice in "AAAA", because the scan resumes after
// each match. The loop condition also provides the bound that PatternAt relies on.
int CountPattern(const std::string& text, const std::string& pattern) {
  if (text.empty() || pattern.empty()) return 0;
  int count = 0;
  std::size_t at = 0;
  while (at + pattern.size() <= text.size()) {
    if (PatternAt(text, at, pattern)) {
      ++count;
      at += pattern.size();
    } else {
      ++at;
    }
  }
  return count;
}

// Positions count from 1, and 0 means not found. start is the last position where a match may
// begin, with -1 for no limit. For "BC" in "ABCABC", -1 gives 5; a start of 4 narrows the window
// to five characters and gives 2.
int FindLastPattern(int start, const std::string& text, const std::string& pattern) {
  if (pattern.empty() || pattern.size() > text.size()) return 0;
  long long windowEnd = static_cast<long long>(text.size());
  long long patternLength = static_cast<long long>(pattern.size());
  // A start too near the end for the pattern to fit is ignored, and the whole text is searched. A
  // start of 0 leaves a window shorter than the pattern, so the loop does not run and the result
  // is 0.
  if (start != -1 && start + patternLength - 1 <= windowEnd) windowEnd = start + patternLength - 1;
  for (long long at = windowEnd - patternLength; at >= 0; --at) {
    if (PatternAt(text, static_cast<std::size_t>(at), pattern)) return static_cast<int>(at + 1);
  }
  return 0;
}

// Both corners are included and cells are stored row by row, so rows 1 to 2 and columns 1 to 3
// give 6 cells. RestoreScreenRect needs the same rectangle, as the buffer does not record its
// shape.
void SaveScreenRect(int top, int left, int bottom, int right, std::vector<ScreenCell>& buffer) {
  buffer.clear();
  for (int row = top; row <= bottom; ++row) {
    for (int column = left; column <= right; ++column) buffer.push_back(ScreenGetCell(row, column));
  }
}

void RestoreScreenRect(int top, int left, int bottom, int right,
                       const std::vector<ScreenCell>& buffer) {
  std::size_t i = 0;
  for (int row = top; row <= bottom; ++row) {
    for (int column = left; column <= right; ++column) {
      // A buffer shorter than the rectangle ends the restore early and leaves the remaining cells
      // as they are.
      if (i >= buffer.size()) return;
      ScreenPutCell(row, column, buffer[i++]);
    }
  }
}

void ResetFileServices() {
  gLastError = 0;
  HostResetFiles();
}

std::string CurrentDirectoryPath() { return HostCurrentDirectory(); }

void ChangeDrive(char drive) {
  Start();
  FailWith(HostChangeDrive(drive));
}

void ChangeDirectory(const std::string& path) {
  Start();
  if (!NameOk(path)) return;
  FailWith(HostChangeDirectory(path));
}

void ReadWholeFile(const std::string& name, std::string& content) {
  Start();
  // Cleared ahead of the name check, so a refused name cannot leave an earlier file's content in
  // place.
  content.clear();
  if (!NameOk(name)) return;
  FailWith(HostReadWholeFile(name, content));
}

void AppendToFile(const std::string& name, const std::string& data,
                  const std::string& headingIfNew) {
  Start();
  if (!NameOk(name)) return;
  FailWith(HostAppendToFile(name, data, headingIfNew));
}

void CreateNewFile(const std::string& name) {
  Start();
  if (!NameOk(name)) return;
  int handle = -1;
  int condition = HostOpen(name, HostOpenMode::CreateExclusive, handle);
  if (condition != kDosOk) {
    FailCreate(name, condition);
    return;
  }
  FailWith(HostClose(handle));
}

void ReplaceFile(const std::string& name, const std::string& content, int attributes) {
  Start();
  if (!NameOk(name)) return;
  // A run stopped between writing the temporary and renaming it left the
  // temporary behind; the next replacement in that directory removes it.
  std::size_t slash = name.rfind('\\');
  // A name without a backslash skips the cleanup and goes straight to the replacement.
  if (slash != std::string::npos) {
    std::string directory = name.substr(0, slash);
    // Cutting "C:\A.TXT" at the backslash leaves "C:", which in DOS means the drive's current
    // directory; the backslash is put back so that the root is meant. "\A.TXT" leaves an empty
    // string and is treated the same way.
    if (directory.empty() || directory.back() == ':') directory += '\\';
    // The result is dropped on purpose: a cleanup that fails must not prevent the replacement.
    HostRemoveStaleTemporaries(directory);
  }
  FailWith(HostReplaceFile(name, content, attributes));
}

void RenameFile(const std::string& from, const std::string& to) {
  Start();
  if (!NameOk(from) || !NameOk(to)) return;
  FailWith(HostRenameFile(from, to));
}

void RenameFileWithoutReplacing(const std::string& from, const std::string& to) {
  Start();
  if (!NameOk(from) || !NameOk(to)) return;
  FailWith(HostRenameFile(from, to, false));
}

// moved is valid after a failure too and tells how far the copy came. A length of 0 or less
// succeeds without touching either handle.
void CopyBlock(int fromHandle, int toHandle, std::int64_t length, std::int64_t& moved) {
  Start();
  moved = 0;
  if (length <= 0) return;
  bool sourceEnded = false;
  int condition = HostCopy(fromHandle, toHandle, length, moved, sourceEnded);
  // If 60 of 100 bytes were moved, the cause decides the number: a source that ran out gives Input
  // past end, otherwise the target is taken to be full.
  if (condition != kDosOk) FailWith(condition);
  else if (moved < length) Fail(sourceEnded ? kErrInputPastEnd : kErrDiskFull);
}

// The caller owns the handle and finishes with CommitTemporary or DiscardTemporary. The final name
// is not needed until the commit.
void CreateTemporary(const std::string& directory, int& handle) {
  Start();
  handle = -1;
  if (!NameOk(directory)) return;
  FailWith(HostCreateTemporary(directory, handle));
}

void ReserveSpace(int handle, std::int64_t length) {
  Start();
  if (!HostHandleOpen(handle)) {
    Fail(kErrBadFileNumber);
    return;
  }
  // Only a hint: a failure to reserve is no error (the writes report a
  // full disk when it comes).
  HostReserve(handle, length);
}

// The stamp is set on the open handle before the file gets its name, so the name never appears
// with an unfinished time. When a step before the naming fails, the temporary is discarded and the
// caller must not use the handle again.
void CommitTemporary(int handle, const std::string& name, const std::string& timeText,
                     const std::string& dateText, bool nameFree) {
  Start();
  if (!HostHandleOpen(handle)) {
    Fail(kErrBadFileNumber);
    return;
  }
  int number = 0;
  std::int64_t present = 0, stamp = 0;
  // Tested here rather than with NameOk, because a bad name must still pass through the discard
  // below instead of returning at once.
  if (name.empty() || name.size() > kNameLimit) number = kErrBadFilename;
  // The present stamp only fills what the texts leave out; a copy gives
  // both, and then the file's time need not be read.
  const bool partial = timeText.empty() || dateText.empty();
  // Once number is set, the steps that follow are skipped, so the first failure is the one
  // reported.
  int condition = number || !partial ? kDosOk : HostHandleTime(handle, present);
  if (!number && condition == kDosOk) number = StampFromTexts(timeText, dateText, present, stamp);
  if (!number && condition == kDosOk) condition = HostSetHandleTime(handle, stamp);
  if (number || condition != kDosOk) {
    // A failed commit never leaves the half-made copy behind.
    HostDiscardTemporary(handle);
    // Recorded after the discard, whose own result is ignored, so the caller learns why the commit
    // failed.
    if (number) Fail(number);
    else FailWith(condition);
    return;
  }
  FailWith(HostCommitTemporary(handle, name, nameFree));
}

void DiscardTemporary(int handle) {
  Start();
  FailWith(HostDiscardTemporary(handle));
}

void RemoveStaleTemporaries(const std::string& directory) {
  Start();
  if (!NameOk(directory)) return;
  FailWith(HostRemoveStaleTemporaries(directory));
}

void AlwaysAskHost(const std::string& pattern) { HostAlwaysAskHost(pattern); }

// An empty directory is ignored. No error number is cleared or set, so a pending one survives the
// call.
void MarkSharedDirectory(const std::string& directory) {
  if (!directory.empty()) HostShareDirectory(directory);
}

void CreateLockFile(const std::string& name) {
  Start();
  if (!NameOk(name)) return;
  int condition = HostCreateLockFile(name);
  if (condition != kDosOk) FailCreate(name, condition);
}

void RemoveLockFile(const std::string& name) {
  Start();
  if (!NameOk(name)) return;
  FailWith(HostRemoveLockFile(name));
}

void LookAtLockFile(const std::string& name, FileInfo& info) {
  Start();
  // Set before the name check, so year 0 marks each kind of failure. On success only the date and
  // time fields are filled; size and attributes stay as the caller passed them.
  info.year = 0;
  if (!NameOk(name)) return;
  std::int64_t mtime = 0;
  int condition = HostLookAtLockFile(name, mtime);
  if (condition != kDosOk) {
    FailWith(condition);
    return;
  }
  FillTime(mtime, info);
}

void SetWriteFaultAfter(std::int64_t bytes) { HostSetWriteFaultAfter(bytes); }

}  // namespace kovra
