#include "workstation/ini_file.h"

#include <algorithm>

#include "core/activity_log.h"
#include "core/text_helpers.h"
#include "distribution/path_utils.h"
#include "dos/file_services.h"

namespace kovra {

namespace {

char FoldLetter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string SectionHeader(const std::string& section) { return "[" + section + "]"; }

// The drive letter of a DOS path, or 0 when it names none.
char DriveOf(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return FoldLetter(path[0]);
  return 0;
}

// The current drive and directory, saved when an operation changes them and
// made current again on every way out. The INI file's own drive keeps its
// current directory too, since DOS remembers one per drive.
struct SavedPlace {
  std::string home;        // C:\WORK
  std::string otherDrive;  // the directory the INI file's drive had, when another drive
};

SavedPlace EnterDirectory(const std::string& directory, bool& entered) {
  SavedPlace saved;
  saved.home = CurrentDirectoryPath();
  entered = true;
  if (directory.empty()) return saved;
  char drive = DriveOf(directory);
  if (drive != 0 && drive != DriveOf(saved.home)) {
    ChangeDrive(drive);
    if (FileErrorFlag()) {
      entered = false;
      return saved;
    }
    saved.otherDrive = CurrentDirectoryPath();
  }
  ChangeDirectory(directory);
  if (FileErrorFlag()) entered = false;
  return saved;
}

void LeaveDirectory(const SavedPlace& saved) {
  if (!saved.otherDrive.empty()) ChangeDirectory(saved.otherDrive);
  char drive = DriveOf(saved.home);
  if (drive != 0) ChangeDrive(drive);
  if (!saved.home.empty()) ChangeDirectory(saved.home);
}

}  // namespace

std::vector<std::string> SplitDosLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    std::size_t stop = end;
    if (stop > start && content[stop - 1] == '\r') --stop;
    lines.push_back(content.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

namespace {

void EndLine(DosLineCutter& cutter, bool lineFeed) {
  std::size_t length = cutter.length;
  // A carriage return right before the line feed belongs to the line end.
  if (lineFeed && cutter.endsInReturn) --length;
  if (cutter.current.size() > length) cutter.current.resize(length);
  if (cutter.current.size() > cutter.maxLength) cutter.current.resize(cutter.maxLength);
  ++cutter.count;
  cutter.last = cutter.current;
  if (cutter.lines.size() < cutter.maxLines) cutter.lines.push_back(std::move(cutter.current));
  cutter.current.clear();
  cutter.length = 0;
  cutter.endsInReturn = false;
}

}  // namespace

void FeedDosLines(DosLineCutter& cutter, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    if (!part.empty()) {
      const std::size_t room = cutter.maxLength + 1 > cutter.current.size()
                                   ? cutter.maxLength + 1 - cutter.current.size() : 0;
      cutter.current.append(part.substr(0, room));
      cutter.length += part.size();
      cutter.endsInReturn = part.back() == '\r';
    }
    if (end == std::string_view::npos) return;
    EndLine(cutter, true);
    bytes.remove_prefix(end + 1);
  }
}

void EndDosLines(DosLineCutter& cutter) {
  if (cutter.length > 0) EndLine(cutter, false);
}

int ReadDosLines(const std::string& fileName, DosLineCutter& cutter,
                 const std::function<bool(DosLineCutter&)>& goOn) {
  constexpr std::int64_t kPiece = 64 * 1024;
  int handle = -1;
  OpenFileToRead(fileName, handle);
  if (FileErrorFlag()) return LastFileError();
  std::int64_t left = FileLength(handle);
  int error = FileErrorFlag() ? LastFileError() : 0;
  std::string piece;
  bool reading = true;
  while (error == 0 && left > 0 && reading) {
    piece.resize(static_cast<std::size_t>(std::min(left, kPiece)));
    ReadBlock(handle, piece);
    if (FileErrorFlag()) {
      error = LastFileError();
      break;
    }
    FeedDosLines(cutter, piece);
    left -= static_cast<std::int64_t>(piece.size());
    reading = goOn(cutter);
  }
  if (error == 0 && reading) {
    EndDosLines(cutter);
    goOn(cutter);
  }
  CloseFile(handle);
  return error;
}

std::string JoinDosLines(const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& line : lines) {
    content += line;
    content += "\r\n";
  }
  return content;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (FoldLetter(text[i]) != FoldLetter(prefix[i])) return false;
  return true;
}

namespace {

// The search for one key, a line at a time.
struct IniSearch {
  std::string header, keyStart;
  bool inSection = false, ended = false, found = false;
  std::string value;
};

IniSearch StartIniSearch(const std::string& section, const std::string& key) {
  IniSearch search;
  search.header = SectionHeader(section);
  search.keyStart = key + "=";
  return search;
}

// Takes the next line; false once the search has ended.
bool SearchIniLine(IniSearch& search, const std::string& line) {
  if (search.ended) return false;
  if (!search.inSection) {
    // Only the first header of the section is searched.
    if (StartsWithNoCase(line, search.header)) search.inSection = true;
  } else if (!line.empty() && line[0] == '[') {
    search.ended = true;
  } else if (StartsWithNoCase(line, search.keyStart)) {
    search.found = true;
    search.value = line.substr(search.keyStart.size());
    search.ended = true;
  }
  return !search.ended;
}

}  // namespace

std::string FindIniValue(const std::vector<std::string>& lines, const std::string& section,
                         const std::string& key, bool& found) {
  IniSearch search = StartIniSearch(section, key);
  for (const std::string& line : lines)
    if (!SearchIniLine(search, line)) break;
  found = search.found;
  return search.value;
}

std::vector<std::string> SetIniValue(const std::vector<std::string>& lines,
                                     const std::string& section, const std::string& key,
                                     const std::string& value) {
  const std::string header = SectionHeader(section);
  const std::string keyStart = key + "=";
  const std::string keyLine = key + "=" + TrimBlanks(value);
  std::vector<std::string> out;
  out.reserve(lines.size() + 3);
  bool found = false, inSection = false, written = false;
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '[') {
      if (inSection && !written) {
        out.push_back(keyLine);
        out.emplace_back();
        written = true;
      }
      inSection = StartsWithNoCase(line, header);
      if (inSection) found = true;
      out.push_back(line);
    } else if (inSection && StartsWithNoCase(line, keyStart)) {
      out.push_back(keyLine);
      written = true;
    } else {
      out.push_back(line);
    }
  }
  if (!found) {
    out.push_back(header);
    out.push_back(keyLine);
  } else if (!written) {
    out.push_back(keyLine);
  }
  return out;
}

int ReadIniValue(const std::string& section, const std::string& key,
                 const std::string& defaultValue, std::string& value,
                 int maxLength, const std::string& fileName) {
  const std::size_t limit = static_cast<std::size_t>(std::max(maxLength, 0));
  // The file is searched as it is read, line by line: only the lines of
  // one piece are held at a time, each cut well beyond any value given back,
  // and the reading stops once the search has ended.
  IniSearch search = StartIniSearch(section, key);
  DosLineCutter cutter;
  cutter.maxLength = std::max<std::size_t>({4096, search.header.size(), search.keyStart.size() + limit});
  const int error = ReadDosLines(fileName, cutter, [&search](DosLineCutter& read) {
    for (const std::string& line : read.lines)
      if (!SearchIniLine(search, line)) break;
    read.lines.clear();
    return !search.ended;
  });
  bool found = search.found && error == 0;
  value = search.value;
  if (!found) value = defaultValue;
  if (value.size() > limit) value.resize(limit);
  return static_cast<int>(value.size());
}

int WriteIniValue(const std::string& section, const std::string& key,
                  const std::string& value, const std::string& fileName) {
  const std::string directory = DirectoryOfPath(fileName);
  bool entered = false;
  const SavedPlace saved = EnterDirectory(directory, entered);
  if (!entered) {
    LeaveDirectory(saved);
    return 0;
  }

  // Without a directory part the temporary stays in the current directory
  // rather than going to the drive's root.
  // A directory where every temporary name is taken cannot be rewritten.
  const int number = UniqueFileNumber("TMP");
  if (number < 0) {
    LeaveDirectory(saved);
    return 0;
  }
  std::string tempName = directory;
  if (!tempName.empty() && tempName.back() != '\\') tempName += '\\';
  tempName += std::to_string(number) + ".TMP";

  std::string content;
  ReadWholeFile(fileName, content);
  if (FileErrorFlag()) {
    LeaveDirectory(saved);
    return 0;
  }
  const std::string rewritten =
      JoinDosLines(SetIniValue(SplitDosLines(content), section, key, value));

  // The copy is written whole and flushed, then renamed over the INI file in
  // one step, so the INI file holds its old or its new content at every
  // moment. A read-only INI file refuses the rename, as it refused deletion.
  ReplaceFile(tempName, rewritten, kAttrArchive);
  if (FileErrorFlag()) {
    LeaveDirectory(saved);
    return 0;
  }
  RenameFile(tempName, fileName);
  if (FileErrorFlag()) {
    DeleteFile(tempName);
    LeaveDirectory(saved);
    return 0;
  }
  LeaveDirectory(saved);
  return -1;
}

}  // namespace kovra
