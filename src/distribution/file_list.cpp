#include "distribution/file_list.h"

#include <string>

#include "core/activity_log.h"
#include "core/console.h"
#include "core/program_titles.h"
#include "core/record_bytes.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"

namespace kovra {

std::vector<FileListEntry> SoftwareFileList(kFileListSlots);

namespace {

constexpr std::size_t kNameWidth = 13;
constexpr std::size_t kActionOffset = 13;
constexpr std::size_t kAttributeOffset = 15;
constexpr int kProgramSlotsSearched = 100;

// The text up to its first zero byte (blanks kept).
std::string UpToNul(const std::string& text) { return text.substr(0, text.find('\0')); }

// What the header of an item's list must hold: the first 13 characters of
// its title, blank-padded when the title is shorter.
std::string ExpectedHeader(const ProgramRecord& record) {
  return PadField(UpToNul(record.title), kNameWidth);
}

}  // namespace

FileListEntry DecodeFileListEntry(std::string_view bytes, bool header) {
  FileListEntry entry;
  std::string stored(kNameWidth, '\0');
  for (std::size_t i = 0; i < kNameWidth; ++i) stored[i] = static_cast<char>(RecordByte(bytes, i));
  if (header) {
    entry.name = stored;
  } else {
    // Cut at the zero byte, trim, exchange the nibbles, trim again: blanks
    // around the plain name are not part of it.
    entry.name = PadField(TrimBlanks(DecodeField(CutAtNul(stored))), kNameWidth);
  }
  entry.action = RecordInt16(bytes, kActionOffset);
  entry.attribute = RecordInt16(bytes, kAttributeOffset);
  return entry;
}

std::string EncodeFileListEntry(const FileListEntry& entry, bool header) {
  std::string out(kFileListEntrySize, '\0');
  if (header) {
    out.replace(0, kNameWidth, PadField(entry.name, kNameWidth));
  } else {
    out.replace(0, kNameWidth, PadField(EncodeField(CutAtNul(entry.name)), kNameWidth));
  }
  PutRecordInt16(out, kActionOffset, entry.action);
  PutRecordInt16(out, kAttributeOffset, entry.attribute);
  return out;
}

int FindSoftwareItem(int itemNumber) {
  for (int i = 1; i <= kProgramSlotsSearched && i < static_cast<int>(ProgramTable.size()); ++i) {
    const ProgramRecord& record = ProgramTable[i];
    if (CutAtNul(record.title).empty()) return 0;
    if (record.number == itemNumber && record.enabled != 0) return i;
  }
  return 0;
}

std::string SoftwareFileListName(const ProgramRecord& record) {
  // The item number without sign: a negative number names the list of its
  // absolute value, as the unsigned decimal form of the name implies.
  const int number = record.number < 0 ? -record.number : record.number;
  return std::to_string(number) + ".ACF";
}

bool LoadSoftwareFileList(int programIndex) {
  ResetFileList();
  if (programIndex < 0 || programIndex >= static_cast<int>(ProgramTable.size())) return false;
  const ProgramRecord& record = ProgramTable[programIndex];
  const std::string fileName = SoftwareFileListName(record);
  if (!FileExists(fileName)) return false;

  std::string content;
  ReadWholeFile(fileName, content);
  // A list that exists but cannot be read is skipped like a missing one:
  // there is nothing to check it against and nothing to report but the
  // host's trouble, which the next run meets again.
  if (FileErrorFlag()) return false;

  if (content.size() % kFileListEntrySize != 0) {
    PrintLine("Corrupted Software File List!");
    RecordEvent(fileName, "Corrupted Software File List!", -1);
    return false;
  }
  std::size_t records = content.size() / kFileListEntrySize;
  // The table holds the header and 1,000 entries; records beyond them are
  // ignored (the walk never looks past entry 1,000 anyway).
  if (records > kFileListSlots) records = kFileListSlots;
  std::string_view bytes(content);
  for (std::size_t k = 0; k < records; ++k) {
    SoftwareFileList[k] =
        DecodeFileListEntry(bytes.substr(k * kFileListEntrySize, kFileListEntrySize), k == 0);
    if (k == 0 && SoftwareFileList[0].name != ExpectedHeader(record)) {
      PrintLine("Incompatible Software File List!");
      RecordEvent(CutAtNul(record.title), "Incompatible Software File List!", -1);
      return false;
    }
  }
  return true;
}

void ResetFileList() { SoftwareFileList.assign(kFileListSlots, FileListEntry{}); }

}  // namespace kovra
