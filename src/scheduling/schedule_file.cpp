#include "scheduling/schedule_file.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/console.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"

namespace kovra {

ScheduleTableData ScheduleTable;

namespace {

constexpr char kFileTypeText[] = "Velmorand Scheduler v1.0";
constexpr std::size_t kFileTypeWidth = 30;
constexpr std::size_t kTitleWidth = 30;
constexpr std::size_t kEventTextWidth = 128;
constexpr std::size_t kNoteWidth = 128;
constexpr std::size_t kCommandWidth = 128;
constexpr std::size_t kErrorLevelOffset = 198;
constexpr std::size_t kErrorLevelSize = 134;

// Field access over one record's bytes. A record shorter than 636 bytes
// reads as if the rest were zero bytes.
class RecordReader {
 public:
  explicit RecordReader(std::string_view bytes) : bytes_(kScheduleRecordSize, '\0') {
    std::memcpy(bytes_.data(), bytes.data(), std::min(bytes.size(), bytes_.size()));
  }
  std::int16_t Int16(std::size_t at) const {
    auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes_[at]));
    auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes_[at + 1]));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  double Real(std::size_t at) const {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i)
      bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[at + i])) << (8 * i);
    return std::bit_cast<double>(bits);
  }
  std::string Text(std::size_t at, std::size_t width) const { return bytes_.substr(at, width); }
  template <std::size_t N>
  std::array<std::uint8_t, N> Bytes(std::size_t at) const {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes_[at + i]);
    return out;
  }

 private:
  std::string bytes_;
};

class RecordWriter {
 public:
  RecordWriter() : bytes_(kScheduleRecordSize, '\0') {}
  void Int16(std::size_t at, std::int16_t value) {
    auto bits = static_cast<std::uint16_t>(value);
    bytes_[at] = static_cast<char>(bits & 0xFF);
    bytes_[at + 1] = static_cast<char>(bits >> 8);
  }
  void Real(std::size_t at, double value) {
    auto bits = std::bit_cast<std::uint64_t>(value);
    for (std::size_t i = 0; i < 8; ++i) bytes_[at + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  // A field of exactly width bytes: a longer text is cut, a shorter one
  // padded with blanks.
  void Text(std::size_t at, std::size_t width, const std::string& text) {
    bytes_.replace(at, width, PadField(text, width));
  }
  template <std::size_t N>
  void Bytes(std::size_t at, const std::array<std::uint8_t, N>& data) {
    for (std::size_t i = 0; i < N; ++i) bytes_[at + i] = static_cast<char>(data[i]);
  }
  std::string Take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// The scrambled text fields: plain in memory, padded with blanks.
std::string PlainField(const std::string& stored, std::size_t width) {
  return PadField(DecodeField(CutAtNul(stored)), width);
}
std::string StoredField(const std::string& plain, std::size_t width) {
  return PadField(EncodeField(CutAtNul(plain)), width);
}

}  // namespace

ScheduleHeader DecodeScheduleHeader(std::string_view bytes) {
  RecordReader r(bytes);
  ScheduleHeader h;
  h.fileType = r.Text(0, kFileTypeWidth);
  h.windowsSchedulerFlag = r.Int16(30);
  h.unused32 = r.Bytes<2>(32);
  h.runLogFlag = r.Int16(34);
  h.dosSchedulerFlag = r.Int16(36);
  h.unused38 = r.Bytes<166>(38);
  h.headerNote = r.Text(204, kNoteWidth);
  h.unused332 = r.Bytes<304>(332);
  return h;
}

std::string EncodeScheduleHeader(const ScheduleHeader& header) {
  RecordWriter w;
  w.Text(0, kFileTypeWidth, header.fileType);
  w.Int16(30, header.windowsSchedulerFlag);
  w.Bytes(32, header.unused32);
  w.Int16(34, header.runLogFlag);
  w.Int16(36, header.dosSchedulerFlag);
  w.Bytes(38, header.unused38);
  w.Text(204, kNoteWidth, header.headerNote);
  w.Bytes(332, header.unused332);
  return w.Take();
}

ScheduleRecord DecodeScheduleRecord(std::string_view bytes) {
  RecordReader r(bytes);
  ScheduleRecord e;
  e.title = PlainField(r.Text(0, kTitleWidth), kTitleWidth);
  e.eventKind = r.Int16(30);
  e.timeMode = r.Int16(32);
  e.dayParameter = r.Int16(34);
  e.unused36 = r.Int16(36);
  e.recurrence = r.Int16(38);
  e.eventText = PlainField(r.Text(40, kEventTextWidth), kEventTextWidth);
  e.nextRun = r.Real(168);
  e.lastRun = r.Real(176);
  e.runIfMissed = r.Int16(184);
  e.deployed = r.Int16(186);
  e.eventFlags = r.Int16(188);
  e.deploymentId = r.Real(190);
  for (std::size_t i = 0; i < e.errorLevels.size(); ++i) {
    std::size_t at = kErrorLevelOffset + kErrorLevelSize * i;
    ErrorLevelEntry& entry = e.errorLevels[i];
    entry.active = r.Int16(at);
    entry.exitCode = r.Int16(at + 2);
    entry.continueFlag = r.Int16(at + 4);
    entry.command = r.Text(at + 6, kCommandWidth);
  }
  e.unused600 = r.Bytes<36>(600);
  return e;
}

std::string EncodeScheduleRecord(const ScheduleRecord& record) {
  RecordWriter w;
  w.Text(0, kTitleWidth, StoredField(record.title, kTitleWidth));
  w.Int16(30, record.eventKind);
  w.Int16(32, record.timeMode);
  w.Int16(34, record.dayParameter);
  w.Int16(36, record.unused36);
  w.Int16(38, record.recurrence);
  w.Text(40, kEventTextWidth, StoredField(record.eventText, kEventTextWidth));
  w.Real(168, record.nextRun);
  w.Real(176, record.lastRun);
  w.Int16(184, record.runIfMissed);
  w.Int16(186, record.deployed);
  w.Int16(188, record.eventFlags);
  w.Real(190, record.deploymentId);
  for (std::size_t i = 0; i < record.errorLevels.size(); ++i) {
    std::size_t at = kErrorLevelOffset + kErrorLevelSize * i;
    const ErrorLevelEntry& entry = record.errorLevels[i];
    w.Int16(at, entry.active);
    w.Int16(at + 2, entry.exitCode);
    w.Int16(at + 4, entry.continueFlag);
    w.Text(at + 6, kCommandWidth, entry.command);
  }
  w.Bytes(600, record.unused600);
  return w.Take();
}

std::string ScheduleLocation() { return "C:\\SCHED.CNF"; }

void LoadSchedule(const std::string& path, bool headerOnly) {
  ScheduleTable = ScheduleTableData{};
  if (!FileExists(path)) return;
  // Read only: the workstation copy is hidden and may be read-only, and
  // loading never changes it. A file that cannot be read leaves the table
  // empty, as a missing one does.
  std::string content;
  ReadWholeFile(path, content);
  if (FileErrorFlag()) return;
  LoadScheduleBytes(content, headerOnly);
}

void LoadScheduleBytes(std::string_view content, bool headerOnly) {
  ScheduleTable = ScheduleTableData{};
  if (content.size() % kScheduleRecordSize != 0) {
    ShowText(0, 0, "Corrupted Schedule File!");
    return;
  }
  if (content.empty()) return;

  ScheduleHeader header = DecodeScheduleHeader(content.substr(0, kScheduleRecordSize));
  ScheduleTable.header = header;
  if (header.fileType.find(kFileTypeText) == std::string::npos) {
    ShowText(0, 0, "Incompatible file type! " + TrimBlanks(header.fileType));
    return;
  }
  if (headerOnly) return;
  // The table holds 100 events; records beyond file record 101 are not read.
  std::size_t records = content.size() / kScheduleRecordSize;
  std::size_t last = std::min(records - 1, static_cast<std::size_t>(kScheduleSlots - 1));
  for (std::size_t k = 1; k <= last; ++k)
    ScheduleTable.events[k] =
        DecodeScheduleRecord(content.substr(k * kScheduleRecordSize, kScheduleRecordSize));
}

void SaveSchedule() {
  ScheduleTableData& table = ScheduleTable;
  table.header.fileType = PadField(kFileTypeText, kFileTypeWidth);
  // The header note is kept as read: the administrator's tools may have put
  // a text there, and nothing here has a reason to wipe it.
  std::string content = EncodeScheduleHeader(table.header);
  for (int k = 1; k < kScheduleSlots; ++k) {
    ScheduleRecord& e = table.events[static_cast<std::size_t>(k)];
    if (EventSlotEmpty(e)) break;
    std::string stored = EncodeScheduleRecord(e);
    content += stored;
    // The table keeps the plain text in the form a reload gives it.
    ScheduleRecord written = DecodeScheduleRecord(stored);
    e.title = written.title;
    e.eventText = written.eventText;
  }
  // The new schedule is written beside the old one and renamed over it, so
  // that a failing write or a stop leaves the old schedule whole. The
  // content always holds the header, so the file is never left empty.
  ReplaceFile(ScheduleLocation(), content, kAttrHidden);
}

void RemoveScheduleEvent(ScheduleTableData& table, int index, int lastSlot) {
  if (index < 1 || lastSlot >= kScheduleSlots || index > lastSlot) return;
  auto slot = [&table](int s) -> ScheduleRecord& {
    return table.events[static_cast<std::size_t>(s)];
  };
  for (int s = index; s < lastSlot; ++s) slot(s) = slot(s + 1);
  // eventFlags, the continue flags and the unused tail stay as they were;
  // the emptied title ends the list in any case.
  ScheduleRecord& e = slot(lastSlot);
  e.title = std::string(kTitleWidth, ' ');
  e.eventText = std::string(kEventTextWidth, ' ');
  e.eventKind = 0;
  e.dayParameter = 0;
  e.recurrence = 0;
  e.unused36 = 0;
  e.runIfMissed = 0;
  e.deployed = 0;
  e.nextRun = 0;
  e.lastRun = 0;
  e.deploymentId = 0;
  e.timeMode = 1;
  for (ErrorLevelEntry& entry : e.errorLevels) {
    entry.active = 0;
    entry.exitCode = 0;
    entry.command = std::string(kCommandWidth, ' ');
  }
}

bool EventSlotEmpty(const ScheduleRecord& record) { return CutAtNul(record.title).empty(); }

void ResetScheduleTable() { ScheduleTable = ScheduleTableData{}; }

}  // namespace kovra
