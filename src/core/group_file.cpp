#include "core/group_file.h"

#include "core/console.h"
#include "core/record_bytes.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/process/system.h"

namespace kovra {

std::vector<GroupRecord> GroupTable(101);
int currentGroup = 1;

namespace {

constexpr const char* kGroupFile = "NETGROUP.CNF";
constexpr const char* kBadGroupFile = "NETGROUP.BAD";
constexpr const char* kFileType = "Velmorand LAN Manager 1.0";
constexpr std::size_t kGroupSlots = 101;

}  // namespace

GroupRecord DecodeGroupRecord(std::string_view bytes, bool header) {
  GroupRecord record;
  if (header) {
    record.name = RecordText(bytes, 0, 30);
    record.key = RecordText(bytes, 30, 16);
  } else {
    record.name = RecordScrambled(bytes, 0, 30);
    // Keys are held in capitals, as the command line is.
    record.key = PadField(ToUpperAscii(DecodeField(CutAtNul(RecordText(bytes, 30, 16)))), 16);
  }
  record.number = RecordInt16(bytes, 46);
  for (std::size_t p = 0; p < record.items.size(); ++p)
    record.items[p] = RecordInt16(bytes, 48 + 2 * p);
  return record;
}

std::string EncodeGroupRecord(const GroupRecord& record, bool header) {
  std::string out(kGroupRecordSize, '\0');
  if (header) {
    out.replace(0, 30, PadField(record.name, 30));
    out.replace(30, 16, PadField(record.key, 16));
  } else {
    PutRecordScrambled(out, 0, 30, record.name);
    PutRecordScrambled(out, 30, 16, record.key);
  }
  PutRecordInt16(out, 46, record.number);
  for (std::size_t p = 0; p < record.items.size(); ++p)
    PutRecordInt16(out, 48 + 2 * p, record.items[p]);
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

namespace {

// A group file of a wrong length may be one that is being written in place
// at this moment (an editor, cp, a copy over SMB or sshfs write it in
// pieces). It is looked at again after a pause, and again while its size
// or time goes on changing, up to a bounded total; only a file that stayed
// as it was across a pause and is still of a wrong length is corrupted.
constexpr int kSettlePauseMs = 250;
constexpr int kSettleTotalMs = 2000;

// What a look at the group file found. Its time is also taken to the
// nanosecond where the host gives it (the file under its capital name, as
// the administrator's tools write it): a writer that starts the file again
// within the same second, and happens to stand at the same length, still
// counts as changing it.
struct FileLook {
  bool present = false;
  FileInfo info;
  HostLockStamp stamp;  // all zero where the host gave no finer look
  bool operator==(const FileLook& other) const {
    return present == other.present && info.size == other.info.size &&
           info.year == other.info.year && info.month == other.info.month &&
           info.day == other.info.day && info.hour == other.info.hour &&
           info.minute == other.info.minute && info.second == other.info.second &&
           stamp.mtimeNs == other.stamp.mtimeNs && stamp.inode == other.stamp.inode &&
           stamp.size == other.stamp.size;
  }
};

FileLook LookAtGroupFile() {
  FileLook look;
  GetFileInfo(kGroupFile, look.info, false);
  look.present = !FileErrorFlag();
  if (look.present && HostLookAtLock(kGroupFile, look.stamp) != kDosOk) look.stamp = {};
  return look;
}

GroupFileStatus ReadGroupFile(std::string& content) {
  ReadWholeFile(kGroupFile, content);
  if (FileErrorFlag()) content.clear();
  // Each reading starts from the default table: a later, shorter reading
  // keeps nothing of an earlier one.
  GroupTable.assign(kGroupSlots, GroupRecord{});
  GroupTable[1] = DefaultGroup();
  return ParseGroupFile(content, GroupTable);
}

// A reading that may be one of a file being written in place: a wrong
// length, or (for a login that asks for a group) a table without that
// group, which is also what the first pieces of a copy of whole records
// give (the file just cut to nothing, or cut at a record's end).
bool Unsettled(GroupFileStatus status, const std::string* requested) {
  return status == GroupFileStatus::Corrupted || (requested && FindGroup(GroupTable, *requested) == 0);
}

}  // namespace

GroupFileStatus ReadSettledGroupFile(std::string& content, const std::string* requested) {
  GroupFileStatus status = ReadGroupFile(content);
  if (!Unsettled(status, requested)) return status;
  // Other workstations and the administrator change the file during a run:
  // its size and time are asked of the host, never of the listing cache.
  AlwaysAskHost(kGroupFile);
  FileLook before = LookAtGroupFile();
  for (int waited = 0; waited < kSettleTotalMs; waited += kSettlePauseMs) {
    SystemSleepMs(kSettlePauseMs);
    status = ReadGroupFile(content);
    if (!Unsettled(status, requested)) return status;
    FileLook now = LookAtGroupFile();
    if (now == before) break;  // it stood still, and is still wrong
    before = now;
  }
  return status;
}

void SetAsideBadGroupFile() {
  // The bad file is the administrator's configuration: the first one is
  // kept whole as NETGROUP.BAD by a rename (the file itself, with whatever
  // a writer still adds to it, never a copy of what this run read). A rename
  // that finds NETGROUP.BAD there does not replace it, so agents that find
  // bad files at the same moment never lose a kept one; a later bad file is
  // deleted. The rename itself is the question whether NETGROUP.BAD is
  // there: a look first and a rename after it would let another
  // workstation keep its copy in between, which the rename would then
  // replace (with the empty group file that workstation made meanwhile).
  // Another workstation may keep its copy at this moment: the name is asked
  // of the host, never of the listing cache.
  // Only a file that is still of a wrong length is put aside: one that
  // another workstation already recreated, or that the administrator
  // replaced meanwhile, stays as it is.
  AlwaysAskHost(kBadGroupFile);
  FileLook now = LookAtGroupFile();
  if (now.present && now.info.size % kGroupRecordSize != 0) {
    RenameFileWithoutReplacing(kGroupFile, kBadGroupFile);
    if (FileErrorFlag()) DeleteFile(kGroupFile);
  }
  // The empty group file is made by an exclusive create: when another
  // workstation (or the administrator) put a group file there meanwhile,
  // that one stays. Nothing is written into it, so the group file is never
  // a half-written one.
  CreateNewFile(kGroupFile);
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
  GroupFileStatus status = ReadSettledGroupFile(content, &requested);
  if (status == GroupFileStatus::Corrupted) {
    PrintLine("Corrupted Network Group File!  Recreating File.");
    SetAsideBadGroupFile();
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

namespace {

// A DOS environment value or command tail ends at the first carriage
// return; a host value may go on past one, and what follows a line break in
// the name would be written into the shared logs as lines of their own.
std::string CutAtLineBreak(std::string text) {
  std::size_t end = text.find_first_of(std::string("\r\n\0", 3));
  if (end != std::string::npos) text.resize(end);
  return text;
}

}  // namespace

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
  name = CutAtLineBreak(name);
  return name.empty() ? "Unknown" : name;
}

void ResetGroupFile() {
  GroupTable.assign(kGroupSlots, GroupRecord{});
  currentGroup = 1;
}

}  // namespace kovra
