#include "distribution/sync.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/activity_log.h"
#include "core/console.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "distribution/copy.h"
#include "distribution/file_list.h"
#include "distribution/path_utils.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/terminal/screen.h"

namespace kovra {

namespace {

constexpr int kLastEntry = 1000;
constexpr std::size_t kCompareBlock = 1024;
constexpr int kBlankRowWidth = 79;
constexpr std::size_t kBarWidth = 48;

std::string WithFinalBackslash(const std::string& dir) {
  return !dir.empty() && dir.back() == '\\' ? dir : dir + '\\';
}

std::string WithoutFinalBackslash(const std::string& dir) {
  return !dir.empty() && dir.back() == '\\' ? dir.substr(0, dir.size() - 1) : dir;
}

// An entry names one file directly inside the item's two directories. A
// name that holds a separator, a drive colon or a wildcard, or that is "."
// or "..", would reach other files of the workstation: it is refused.
bool NameStaysInDirectory(const std::string& name) {
  if (name == "." || name == "..") return false;
  for (char ch : name) {
    if (ch == '\\' || ch == '/' || ch == ':' || ch == '*' || ch == '?') return false;
  }
  return true;
}

// The comparison text of a file: its first 1,024 bytes over 1,024 spaces,
// followed, when the file is longer, by its last 1,024 bytes. At most
// 2,048 bytes are read. A file that cannot be opened or read gives what was
// read so far (1,024 spaces at the least). This is plain file input with
// its own handle: it leaves the file services' error state alone.
std::string ComparisonText(const std::string& dosPath) {
  std::string text(kCompareBlock, ' ');
  int handle = -1;
  if (HostOpen(dosPath, HostOpenMode::ReadOnly, handle) != kDosOk) return text;
  std::int64_t length = 0;
  if (HostLength(handle, length) == kDosOk && length > 0) {
    const auto size = static_cast<std::size_t>(length);
    std::string head(size < 2 * kCompareBlock ? size : kCompareBlock, '\0');
    std::size_t got = 0;
    HostRead(handle, head.data(), head.size(), got);
    text.replace(0, std::min(got, kCompareBlock), head, 0, std::min(got, kCompareBlock));
    if (size > kCompareBlock) {
      std::string tail;
      if (head.size() == size) {
        // The whole file came in one read: its end is already here.
        tail = got == size ? head.substr(size - kCompareBlock) : std::string();
      } else if (HostSeekCurrent(handle, static_cast<std::int64_t>(size - kCompareBlock - got)) ==
                 kDosOk) {
        tail.assign(kCompareBlock, '\0');
        std::size_t tailGot = 0;
        HostRead(handle, tail.data(), tail.size(), tailGot);
        tail.resize(tailGot);
      }
      text += tail;
    }
  }
  HostClose(handle);
  return text;
}

bool SameDate(const FileInfo& a, const FileInfo& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

bool DateLater(const FileInfo& a, const FileInfo& b) {
  if (a.year != b.year) return a.year > b.year;
  if (a.month != b.month) return a.month > b.month;
  return a.day > b.day;
}

bool TimeLater(const FileInfo& a, const FileInfo& b) {
  if (a.hour != b.hour) return a.hour > b.hour;
  if (a.minute != b.minute) return a.minute > b.minute;
  return a.second > b.second;
}

// A source that the totals pass found, as a file.
bool SourceIsFile(const FileInfo& source) {
  return source.year != 0 && !(source.attributes & kAttrDirectory);
}

// The entries of the walk: 1 up to the first empty name.
int LastListedEntry() {
  int last = 0;
  for (int k = 1; k <= kLastEntry && k < static_cast<int>(SoftwareFileList.size()); ++k) {
    if (CutAtNul(SoftwareFileList[k].name).empty()) break;
    last = k;
  }
  return last;
}

// Start of an item: the item found and its list loaded (a positive number),
// or the installers' prepared record 1 (every other number); false when
// the item is skipped.
bool TakeItem(int itemNumber) {
  if (itemNumber > 0) {
    currentProgram = 0;
    int index = FindSoftwareItem(itemNumber);
    if (index == 0) return false;
    currentProgram = index;
    if (!LoadSoftwareFileList(currentProgram)) return false;
  } else {
    currentProgram = 1;
  }
  return currentProgram < static_cast<int>(ProgramTable.size());
}

// The source directory must be there and the destination is made; either
// failure is shown and recorded, and ends the item.
bool DirectoriesReady(const std::string& sourceDir, const std::string& destDir) {
  if (!DirectoryExists(sourceDir)) {
    ShowText(0, 0, "Source directory " + sourceDir + " does not exist!\r");
    RecordEvent(sourceDir, "Source Directory Not Found", -1);
    return false;
  }
  if (!EnsureDirectory(destDir)) {
    ShowText(0, 0, "Cannot make destination directory " + destDir + "!\r");
    RecordEvent(destDir, "Cannot Make Destination Directory", -1);
    return false;
  }
  return true;
}

// The entries of the walk, 1 up to the last listed: each one's name, and
// whether it stays in the directories, taken once for the three walks.
struct ItemNames {
  int last = 0;
  std::vector<std::string> names;  // by entry number
  std::vector<char> staysIn;
};

ItemNames TakeNames() {
  ItemNames n;
  n.last = LastListedEntry();
  n.names.resize(static_cast<std::size_t>(n.last) + 1);
  n.staysIn.assign(static_cast<std::size_t>(n.last) + 1, 0);
  for (int k = 1; k <= n.last; ++k) {
    const auto at = static_cast<std::size_t>(k);
    n.names[at] = CutAtNul(SoftwareFileList[at].name);
    n.staysIn[at] = NameStaysInDirectory(n.names[at]);
  }
  return n;
}

// Both passes name every listed file in turn: the host layer is told, so
// that it can look them up ahead (only the destination's stored attributes
// are wanted). Each side is told as soon as its directory is known, so
// that the destination is read and the names are looked up while this
// thread still reads the source directory and works through the sources.
void TellHostTheNames(const ItemNames& n, const std::string& sourceDir, const std::string& destDir) {
  std::vector<std::string> listed;
  listed.reserve(static_cast<std::size_t>(n.last));
  for (int k = 1; k <= n.last; ++k) {
    const auto at = static_cast<std::size_t>(k);
    if (n.staysIn[at]) listed.push_back(ToUpperAscii(n.names[at]));
  }
  HostExpectDirectory(destDir, listed.size());
  HostExpectLookups(sourceDir, listed, HostDetail::NoStoredAttributes);
  // A copy that a stopped run left half-made in a temporary goes now.
  RemoveStaleTemporaries(destDir);
  HostExpectLookups(destDir, listed, HostDetail::All);
}

// What the totals pass found of each source, by entry number, and the
// entry's contribution to the progress sums (its size, or nothing when the
// source is missing).
struct Sources {
  std::vector<FileInfo> info;
  std::vector<double> contribution;
};

// Totals pass: every action counts, removals included. A refused name is
// never looked up and counts nothing. What it finds of each source serves
// the main pass as well: nothing changes the server's files in between,
// and each file is looked at once per run, not once per question asked
// about it.
Sources TotalsPass(const ItemNames& n, const std::string& sourceDir) {
  Sources s;
  s.info.resize(static_cast<std::size_t>(n.last) + 1);
  s.contribution.assign(static_cast<std::size_t>(n.last) + 1, 0);
  for (int k = 1; k <= n.last; ++k) {
    const auto at = static_cast<std::size_t>(k);
    if (!n.staysIn[at]) continue;
    FileInfo& info = s.info[at];
    GetFileInfo(sourceDir + n.names[at], info, false);
    if (info.year != 0) s.contribution[at] = info.size;
    bytesTotal += s.contribution[at];
  }
  return s;
}

// A refused name is shown like the other entry errors: in place on the bar
// row until the next drawing of the bar covers it. Blanks to the bar's
// width clear a longer message of an entry before.
void ReportBadName(const std::string& name) {
  std::string recorded = RecordEvent(name, "Bad filename", -1);
  std::string text = name + " - " + recorded;
  if (text.size() < kBarWidth) text.resize(kBarWidth, ' ');
  ShowText(0, 0, text);
}

// A removal: the destination goes when it is there (recorded, and counted
// off the remaining files, also when the deletion failed); the directory
// goes once no file is left in it.
void RemoveEntry(const std::string& destPath, const std::string& destDir, bool destExists,
                 int& remaining) {
  if (destExists) {
    ForceDeleteFile(destPath);
    RecordEvent(destPath, "Removing File", 0);
    --remaining;
  }
  if (remaining == 0) {
    const std::string dir = WithoutFinalBackslash(destDir);
    RemoveDirectory(dir);
    if (!FileErrorFlag()) RecordEvent(dir, "Removing Directory", 0);
  }
}

// The destination is given the entry's attribute word when it has another.
void MatchAttributes(const std::string& destPath, int attributes, int wanted) {
  if (attributes != wanted) {
    SetAttributes(destPath, wanted);
    if (FileErrorFlag()) RecordEvent(destPath, "Cannot Set Attribute", -1);
  }
}

}  // namespace

EntryDecision DecideEntry(int action, const FileInfo& source, const FileInfo& dest,
                          bool contentsDiffer) {
  EntryDecision d;
  const bool destExists = dest.year != 0 && !(dest.attributes & kAttrDirectory);
  if (action != RemoveFile && !destExists) {
    d.adding = true;
    d.copy = true;
  }
  switch (action) {
    case UpdateByDate: {
      const bool sameDate = SameDate(source, dest);
      if (sameDate && dest.size < source.size) {
        d.sizeDiffers = true;
        d.copy = true;
      }
      if (!d.copy && (DateLater(source, dest) || (sameDate && TimeLater(source, dest)))) {
        d.updating = true;
        d.copy = true;
      }
      break;
    }
    case UpdateByContent:
      if (SourceIsFile(source)) {
        if (contentsDiffer) {
          d.contentsDiffer = true;
          d.copy = true;
        }
      } else {
        d.sourceMissing = true;
        d.copy = false;
      }
      break;
    case RemoveFile:
      d.remove = destExists;
      break;
    default:
      break;
  }
  return d;
}

void ExpectSoftwareItems(const std::vector<int>& itemNumbers) {
  for (int item : itemNumbers) {
    const int index = FindSoftwareItem(item);
    if (index == 0) continue;
    const ProgramRecord& record = ProgramTable[index];
    HostExpectReading(SoftwareFileListName(record));
    const std::string sourceDir = WithoutFinalBackslash(CutAtNul(record.sourceDir));
    if (!sourceDir.empty()) HostExpectReading(sourceDir);
  }
}

void SyncSoftwareItem(int itemNumber) {
  // Only a positive number names an item of the group; every other number
  // (the installers pass -2) works on the prepared record 1 and table.
  const bool display = itemNumber > 0;
  if (!TakeItem(itemNumber)) return;
  const ProgramRecord& record = ProgramTable[currentProgram];
  const std::string sourceDir = WithFinalBackslash(CutAtNul(record.sourceDir));
  const std::string destDir = WithFinalBackslash(CutAtNul(record.destDir));
  if (!DirectoriesReady(sourceDir, destDir)) return;

  const ItemNames n = TakeNames();
  TellHostTheNames(n, sourceDir, destDir);
  if (display) {
    if (n.last >= 1 && SoftwareFileList[1].action == RemoveFile) itemVerb = "Checking";
    ShowText(0, 0, itemVerb + ": " + CutAtNul(record.title) + std::string(30, ' ') + "\r");
  }

  bytesDone = 0;
  bytesTotal = 0;
  const Sources sources = TotalsPass(n, sourceDir);
  const int barRow = ScreenCursorRow();
  int remaining = CountFiles(destDir + "*.*");

  // Main pass: for each entry, what was found of it decides what is done.
  for (int k = 1; k <= n.last; ++k) {
    EndIfStopRequested();
    const auto at = static_cast<std::size_t>(k);
    const FileListEntry& entry = SoftwareFileList[at];
    const std::string& name = n.names[at];
    if (!n.staysIn[at]) {
      ReportBadName(name);
      continue;
    }
    const std::string sourcePath = sourceDir + name;
    const std::string destPath = destDir + name;
    const FileInfo& sourceInfo = sources.info[at];
    if (display) DrawProgressBar(barRow);

    // One look at the destination answers whether it exists (as a file:
    // a directory of that name does not count), its stamp and size, and
    // its attributes unless a copy changes them.
    FileInfo destInfo;
    GetFileInfo(destPath, destInfo);
    const bool destFound = destInfo.year != 0;
    const bool compare = entry.action == UpdateByContent && SourceIsFile(sourceInfo);
    const EntryDecision d =
        DecideEntry(entry.action, sourceInfo, destInfo,
                    compare && ComparisonText(sourcePath) != ComparisonText(destPath));

    if (d.adding) RecordEvent(destPath, "Adding File", 0);
    if (d.sizeDiffers) RecordEvent(destPath, "Date Matches, Size Does Not!", -1);
    if (d.updating) RecordEvent(destPath, "Updating File", 0);
    if (d.contentsDiffer) RecordEvent(destPath, "Updating File Mismatch", 0);
    if (d.sourceMissing) {
      RecordEvent(sourcePath, "Source File Does Not Exist!", -1);
      ShowText(0, 0, "Source File Does Not Exist!");
    }
    if (entry.action == RemoveFile) RemoveEntry(destPath, destDir, d.remove, remaining);

    if (d.copy) {
      CopyFiles(sourcePath, destDir, sourceInfo, itemNumber, !destFound);
    } else {
      bytesDone += sources.contribution[at];
    }
    if (entry.action != RemoveFile) {
      MatchAttributes(destPath, d.copy ? GetAttributes(destPath) : (destFound ? destInfo.attributes : -1),
                      entry.attribute);
    }
  }

  // End of the item.
  if (display) {
    DrawProgressBar(barRow);
    ShowText(barRow, 1, std::string(kBlankRowWidth, ' '));
  }
  MoveCursorDirect(barRow, 1);
  // What the host layer holds of the item's two directories goes with the
  // item: memory follows the lists of one item, not every directory seen.
  HostForgetDirectory(sourceDir);
  HostForgetDirectory(destDir);
}

}  // namespace kovra
