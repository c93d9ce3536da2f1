#include "core/program_titles.h"

#include "core/activity_log.h"
#include "core/console.h"
#include "core/text_helpers.h"
#include "workstation/file_services.h"

namespace kovra {

std::vector<ProgramRecord> ProgramTable(101);
int currentProgram = 0;

namespace {

constexpr const char* kTitleFile = "PROTITLE.CNF";
constexpr const char* kFileType = "Velmorand LAN Manager 1.0";
constexpr std::size_t kProgramSlots = 101;

std::uint8_t ByteAt(std::string_view bytes, std::size_t i) {
  return i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : 0;
}

std::int16_t Int16At(std::string_view bytes, std::size_t offset) {
  auto value = static_cast<std::uint16_t>(ByteAt(bytes, offset) | (ByteAt(bytes, offset + 1) << 8));
  return static_cast<std::int16_t>(value);
}

void PutInt16(std::string& out, std::size_t offset, std::int16_t value) {
  auto bits = static_cast<std::uint16_t>(value);
  out[offset] = static_cast<char>(bits & 0xFF);
  out[offset + 1] = static_cast<char>(bits >> 8);
}

std::string TextAt(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::string text(width, '\0');
  for (std::size_t i = 0; i < width; ++i) text[i] = static_cast<char>(ByteAt(bytes, offset + i));
  return text;
}

std::string ReadScrambled(std::string_view bytes, std::size_t offset, std::size_t width) {
  return PadField(DecodeField(CutAtNul(TextAt(bytes, offset, width))), width);
}

// The in-memory text up to its first zero byte without its padding; blanks
// at the front belong to the text (stored scrambled, as byte 2).
std::string PlainText(const std::string& field) {
  std::string text = field.substr(0, field.find('\0'));
  std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

void PutScrambled(std::string& out, std::size_t offset, std::size_t width, const std::string& field) {
  out.replace(offset, width, PadField(EncodeField(PlainText(field)), width));
}

void PutPlain(std::string& out, std::size_t offset, std::size_t width, const std::string& field) {
  out.replace(offset, width, PadField(field, width));
}

}  // namespace

ProgramRecord DecodeProgramRecord(std::string_view bytes, bool header) {
  ProgramRecord record;
  if (header) {
    record.title = TextAt(bytes, 0, 60);
    record.sourceDir = TextAt(bytes, 62, 128);
    record.destDir = TextAt(bytes, 190, 128);
  } else {
    record.title = ReadScrambled(bytes, 0, 60);
    record.sourceDir = ReadScrambled(bytes, 62, 128);
    record.destDir = ReadScrambled(bytes, 190, 128);
  }
  record.number = Int16At(bytes, 60);
  record.enabled = Int16At(bytes, 318);
  record.logActivity = Int16At(bytes, 320);
  for (std::size_t i = 0; i < record.unused.size(); ++i) record.unused[i] = ByteAt(bytes, 322 + i);
  return record;
}

std::string EncodeProgramRecord(const ProgramRecord& record, bool header) {
  std::string out(kProgramRecordSize, '\0');
  if (header) {
    PutPlain(out, 0, 60, record.title);
    PutPlain(out, 62, 128, record.sourceDir);
    PutPlain(out, 190, 128, record.destDir);
  } else {
    PutScrambled(out, 0, 60, record.title);
    PutScrambled(out, 62, 128, record.sourceDir);
    PutScrambled(out, 190, 128, record.destDir);
  }
  PutInt16(out, 60, record.number);
  PutInt16(out, 318, record.enabled);
  PutInt16(out, 320, record.logActivity);
  for (std::size_t i = 0; i < record.unused.size(); ++i)
    out[322 + i] = static_cast<char>(record.unused[i]);
  return out;
}

ProgramFileStatus ParseProgramTitles(std::string_view bytes, std::vector<ProgramRecord>& table) {
  table.assign(kProgramSlots, ProgramRecord{});
  if (bytes.size() % kProgramRecordSize != 0) return ProgramFileStatus::Corrupted;
  std::size_t records = bytes.size() / kProgramRecordSize;
  // Room for the header and 100 items; the excess records are ignored (the
  // item search never looks beyond slot 100).
  if (records > kProgramSlots) records = kProgramSlots;
  for (std::size_t k = 0; k < records; ++k) {
    table[k] = DecodeProgramRecord(bytes.substr(k * kProgramRecordSize, kProgramRecordSize), k == 0);
    if (k == 0 && table[0].title.find(kFileType) == std::string::npos)
      return ProgramFileStatus::Incompatible;
  }
  return ProgramFileStatus::Loaded;
}

void LoadProgramTitles() {
  ProgramTable.assign(kProgramSlots, ProgramRecord{});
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
  if (currentProgram < 0 || currentProgram >= static_cast<int>(ProgramTable.size())) return {};
  return CutAtNul(ProgramTable[static_cast<std::size_t>(currentProgram)].title);
}

void ResetProgramTitles() {
  ProgramTable.assign(kProgramSlots, ProgramRecord{});
  currentProgram = 0;
}

}  // namespace kovra
