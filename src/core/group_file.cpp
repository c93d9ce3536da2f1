#include "core/group_file.h"

#include "core/console.h"
#include "core/main_flow.h"
#include "core/text_helpers.h"
#include "platform/system.h"
#include "workstation/file_services.h"

namespace kovra {

std::vector<GroupRecord> GroupTable(101);
int currentGroup = 1;

namespace {

constexpr const char* kGroupFile = "NETGROUP.CNF";
constexpr const char* kBadGroupFile = "NETGROUP.BAD";
constexpr const char* kFileType = "Velmorand LAN Manager 1.0";
constexpr std::size_t kGroupSlots = 101;

// Byte i of the record, zero beyond a short span (a caller that checked the
// length never reaches it).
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

// A stored scrambled field as the readers take it: cut at the first zero
// byte and trimmed, then descrambled, stored back padded with blanks.
std::string ReadScrambled(std::string_view bytes, std::size_t offset, std::size_t width) {
  return PadField(DecodeField(CutAtNul(TextAt(bytes, offset, width))), width);
}

// The in-memory text up to its first zero byte without its padding; blanks
// at the front are part of the text (they are stored scrambled, as byte 2).
std::string PlainText(const std::string& field) {
  std::string text = field.substr(0, field.find('\0'));
  std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

void PutText(std::string& out, std::size_t offset, std::size_t width, const std::string& text) {
  std::string field = PadField(text, width);
  out.replace(offset, width, field);
}

}  // namespace

GroupRecord DecodeGroupRecord(std::string_view bytes, bool header) {
  GroupRecord record;
  if (header) {
    record.name = TextAt(bytes, 0, 30);
    record.key = TextAt(bytes, 30, 16);
  } else {
    record.name = ReadScrambled(bytes, 0, 30);
    // Keys are held in capitals, as the command line is.
    record.key = PadField(ToUpperAscii(DecodeField(CutAtNul(TextAt(bytes, 30, 16)))), 16);
  }
  record.number = Int16At(bytes, 46);
  for (std::size_t p = 0; p < record.items.size(); ++p)
    record.items[p] = Int16At(bytes, 48 + 2 * p);
  return record;
}

std::string EncodeGroupRecord(const GroupRecord& record, bool header) {
  std::string out(kGroupRecordSize, '\0');
  if (header) {
    out.replace(0, 30, PadField(record.name, 30));
    out.replace(30, 16, PadField(record.key, 16));
  } else {
    PutText(out, 0, 30, EncodeField(PlainText(record.name)));
    PutText(out, 30, 16, EncodeField(PlainText(record.key)));
  }
  PutInt16(out, 46, record.number);
  for (std::size_t p = 0; p < record.items.size(); ++p)
    PutInt16(out, 48 + 2 * p, record.items[p]);
  return out;
}

GroupRecord DefaultGroup() {
  GroupRecord record;
  record.name = PadField("DEFAULT", 30);
  record.key = PadField("DEFAULT", 16);
  record.number = 12345;
  return record;
}

std::string GroupKeyText(const GroupRecord& record) {
  return CutAtNul(record.key) + "," + std::to_string(record.number);
}

GroupFileStatus ParseGroupFile(std::string_view bytes, std::vector<GroupRecord>& table) {
  if (bytes.size() % kGroupRecordSize != 0) return GroupFileStatus::Corrupted;
  std::size_t records = bytes.size() / kGroupRecordSize;
  // The table has room for the header and 100 groups; records beyond that
  // are ignored (the search never looks past slot 100 anyway).
  if (records > kGroupSlots) records = kGroupSlots;
  table.resize(kGroupSlots);
  for (std::size_t k = 0; k < records; ++k) {
    std::string_view record = bytes.substr(k * kGroupRecordSize, kGroupRecordSize);
    table[k] = DecodeGroupRecord(record, k == 0);
    if (k == 0 && table[0].name.find(kFileType) == std::string::npos)
      return GroupFileStatus::Incompatible;
  }
  return GroupFileStatus::Loaded;
}

int FindGroup(const std::vector<GroupRecord>& table, const std::string& key) {
  for (std::size_t i = 1; i < table.size() && i <= 100; ++i) {
    if (CutAtNul(table[i].name).empty()) return 0;
    if (CutAtNul(table[i].key) == key) return static_cast<int>(i);
  }
  return 0;
}

std::string SelectGroup() {
  GroupTable.assign(kGroupSlots, GroupRecord{});
  currentGroup = 1;
  GroupTable[1] = DefaultGroup();
  std::string groupKey = GroupKeyText(GroupTable[currentGroup]);

  std::string requested = SwitchValue("/G=");
  if (requested.empty()) requested = "DEFAULT";

  if (!FileExists(kGroupFile)) return groupKey;

  std::string content;
  ReadWholeFile(kGroupFile, content);
  if (FileErrorFlag()) content.clear();

  GroupFileStatus status = ParseGroupFile(content, GroupTable);
  if (status == GroupFileStatus::Corrupted) {
    PrintLine("Corrupted Network Group File!  Recreating File.");
    // The bad copy is the administrator's configuration: the first one is
    // kept as NETGROUP.BAD. The name is claimed by an exclusive create, so
    // agents that find the same bad file at the same moment never replace
    // a kept copy; a later bad file is simply deleted.
    // A claim whose copy could not be written is given up again, so that
    // a later run can keep its copy.
    CreateNewFile(kBadGroupFile);
    if (!FileErrorFlag()) {
      AppendToFile(kBadGroupFile, content);
      if (FileErrorFlag()) DeleteFile(kBadGroupFile);
    }
    DeleteFile(kGroupFile);
    CreateFile(kGroupFile);
    content.clear();
    status = ParseGroupFile(content, GroupTable);
  }
  if (status == GroupFileStatus::Incompatible) {
    // Only the header was taken; slot 1 keeps the default group.
    PrintLine("Incompatible file type! " + TrimBlanks(GroupTable[0].name));
  }

  int found = FindGroup(GroupTable, requested);
  if (found == 0) ExitAgent();
  currentGroup = found;
  return GroupKeyText(GroupTable[currentGroup]);
}

std::string WorkstationName() {
  std::string name;
  bool named = false;
  std::string fromSwitch = SwitchValue("/S=", &named);
  if (named) {
    name = fromSwitch;
  } else {
    std::string variable = "STATION";
    std::string chosen = SwitchValue("/E=");
    if (!chosen.empty()) variable = chosen;
    name = SystemGetEnv(variable);
  }
  return name.empty() ? "Unknown" : name;
}

void ResetGroupFile() {
  GroupTable.assign(kGroupSlots, GroupRecord{});
  currentGroup = 1;
}

}  // namespace kovra
