/*
 * Turns the bytes of the program-title file into a table of 101 records, and a single record back
 * into bytes. LoadProgramTitles reads the file whole and passes it to ParseProgramTitles, which
 * decodes it record by record and returns a status; the load turns a bad status into a screen line
 * and a logged event. The table and the current index are shared globals that CurrentProgramTitle
 * combines.
 */
#include "core/program_titles.h"

#include "core/activity_log.h"
#include "core/console.h"
#include "core/record_bytes.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"

namespace kovra {

// The size repeats kProgramSlots, which is declared only further down; change both together.
std::vector<ProgramRecord> ProgramTable(101);
int currentProgram = 0;

namespace {

constexpr const char* kTitleFile = "PROTITLE.CNF";
constexpr const char* kFileType = "Velmorand LAN Manager 1.0";
constexpr std::size_t kProgramSlots = 101;

}  // namespace

// Header texts are kept byte for byte, zero bytes included; item texts come out descrambled and
// padded with blanks.
ProgramRecord DecodeProgramRecord(std::string_view bytes, bool header) {
  ProgramRecord record;
  if (header) {
    record.title = RecordText(bytes, 0, 60);
    record.sourceDir = RecordText(bytes, 62, 128);
    record.destDir = RecordText(bytes, 190, 128);
  } else {
    record.title = RecordScrambled(bytes, 0, 60);
    record.sourceDir = RecordScrambled(bytes, 62, 128);
    record.destDir = RecordScrambled(bytes, 190, 128);
  }
  record.number = RecordInt16(bytes, 60);
  record.enabled = RecordInt16(bytes, 318);
  record.logActivity = RecordInt16(bytes, 320);
  for (std::size_t i = 0; i < record.unused.size(); ++i) record.unused[i] = RecordByte(bytes, 322 + i);
  return record;
}

std::string EncodeProgramRecord(const ProgramRecord& record, bool header) {
  std::string out(kProgramRecordSize, '\0');
  if (header) {
    PutRecordPlain(out, 0, 60, record.title);
    PutRecordPlain(out, 62, 128, record.sourceDir);
    PutRecordPlain(out, 190, 128, record.destDir);
  } else {
    PutRecordScrambled(out, 0, 60, record.title);
    PutRecordScrambled(out, 62, 128, record.sourceDir);
    PutRecordScrambled(out, 190, 128, record.destDir);
  }
  PutRecordInt16(out, 60, record.number);
  PutRecordInt16(out, 318, record.enabled);
  PutRecordInt16(out, 320, record.logActivity);
  // Bytes 322 to 535 go back as they were read, which fills the record exactly: 322 + 214 = 536.
  for (std::size_t i = 0; i < record.unused.size(); ++i)
    out[322 + i] = static_cast<char>(record.unused[i]);
  return out;
}

ProgramFileStatus ParseProgramTitles(std::string_view bytes, std::vector<ProgramRecord>& table) {
  table.assign(kProgramSlots, ProgramRecord{});
  // Checked before any decoding, so a file of 1000 bytes (464 left over) leaves every slot blank.
  // An empty file passes and counts as loaded with no records.
  if (bytes.size() % kProgramRecordSize != 0) return ProgramFileStatus::Corrupted;
  std::size_t records = bytes.size() / kProgramRecordSize;
  // Room for the header and 100 items; the excess records are ignored (the
  // item search never looks beyond slot 100).
  if (records > kProgramSlots) records = kProgramSlots;
  for (std::size_t k = 0; k < records; ++k) {
    table[k] = DecodeProgramRecord(bytes.substr(k * kProgramRecordSize, kProgramRecordSize), k == 0);
    // Slot 0 is filled before this check, so on a mismatch the header's title stays there for
    // LoadProgramTitles to name in its event.
    if (k == 0 && table[0].title.find(kFileType) == std::string::npos)
      return ProgramFileStatus::Incompatible;
  }
  return ProgramFileStatus::Loaded;
}

void LoadProgramTitles() {
  // Cleared first, so a missing or unreadable file leaves no earlier titles behind.
  ProgramTable.assign(kProgramSlots, ProgramRecord{});
  // Looked up, then read whole: a drive far away fetches it for both.
  HostExpectReading(kTitleFile);
  if (!FileExists(kTitleFile)) return;
  std::string content;
  ReadWholeFile(kTitleFile, content);
  if (FileErrorFlag()) return;
  switch (ParseProgramTitles(content, ProgramTable)) {
    case ProgramFileStatus::Corrupted:
      PrintLine("Corrupted Program Title File!");
      RecordEvent(kTitleFile, "Corrupted Program Title File!", -1);
      break;
    case ProgramFileStatus::Incompatible:
      PrintLine("Incompatible file type!");
      RecordEvent(CutAtNul(ProgramTable[0].title), "Incompatible file type!", -1);
      break;
    case ProgramFileStatus::Loaded:
      break;
  }
}

std::string CurrentProgramTitle() {
  // Measured against the table's present size, which can be smaller than 101.
  if (currentProgram < 0 || currentProgram >= static_cast<int>(ProgramTable.size())) return {};
  return CutAtNul(ProgramTable[static_cast<std::size_t>(currentProgram)].title);
}

void ResetProgramTitles() {
  ProgramTable.assign(kProgramSlots, ProgramRecord{});
  currentProgram = 0;
}

}  // namespace kovra
