// Workstation identity and the group file NETGROUP.CNF.
//
// GroupRecord, 250 bytes, integers little-endian:
//   0  30  name    scrambled in group records
//   30 16  key     scrambled; matched against /G=
//   46  2  number  signed 16-bit group number (names number.SCH, number.GRD)
//   48  2  item slot 0, unused (kept as read)
//   50 200 items   100 signed 16-bit item numbers, position p at 48 + 2p
// Record 0 is the header; its name holds "Velmorand LAN Manager 1.0", plain.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

constexpr std::size_t kGroupRecordSize = 250;

// In memory the texts are plain, padded with blanks (key in capitals).
struct GroupRecord {
  std::string name = std::string(30, '\0');
  std::string key = std::string(16, '\0');
  std::int16_t number = 0;
  std::array<std::int16_t, 101> items{};  // items[0] is the unused slot 0
};

GroupRecord DecodeGroupRecord(std::string_view bytes, bool header);
std::string EncodeGroupRecord(const GroupRecord& record, bool header);

extern std::vector<GroupRecord> GroupTable;  // slots 0..100
extern int currentGroup;

// Returns groupKey ("DEFAULT,12345"); calls ExitAgent when the requested
// group does not exist.
std::string SelectGroup();
// Cut at its first CR, LF or zero byte, which no DOS value can hold.
std::string WorkstationName();
void ResetGroupFile();

// The pieces of SelectGroup, without file access or printing.
enum class GroupFileStatus { Loaded, Corrupted, Incompatible };
// Fills table (101 slots, slot 1 holding the default group beforehand) from
// the bytes of a group file; records beyond slot 100 are ignored.
GroupFileStatus ParseGroupFile(std::string_view bytes, std::vector<GroupRecord>& table);
// Reads NETGROUP.CNF into GroupTable. A file of a wrong length, or one
// without the requested group (when requested is given), is looked at
// again after a pause while its size or time goes on changing (a copy
// written over it in pieces), for a bounded total; Corrupted only when it
// stood still and is still of a wrong length. A group that is missing from
// a file that stands still costs one pause.
GroupFileStatus ReadSettledGroupFile(std::string& content, const std::string* requested = nullptr);
// Puts a corrupted NETGROUP.CNF aside (renamed to NETGROUP.BAD unless that
// exists, else deleted) and creates it empty, exclusively.
void SetAsideBadGroupFile();
// The default group: DEFAULT, key DEFAULT, number 12345, no items.
GroupRecord DefaultGroup();
// The slot (1-100) whose key equals key, searched up to the first slot with
// an empty name; 0 when there is none.
int FindGroup(const std::vector<GroupRecord>& table, const std::string& key);
// groupKey of a record: key cut and trimmed, a comma, the number ("SALES,7").
std::string GroupKeyText(const GroupRecord& record);

}  // namespace kovra
