// The group file NETGROUP.CNF: the record codec over every 250-byte record
// of the input, the parser and the search, and SelectGroup itself on the
// workstation drive.
//
// SelectGroup ends the process (ExitAgent) when the requested group is not
// in the file, which libFuzzer would report as a crash. So the target first
// works out, with the pure pieces (ParseGroupFile, FindGroup), whether the
// group it is about to request will be found, and calls SelectGroup only
// then; the other inputs exercise the codec and the search alone. A
// difference between that forecast and SelectGroup shows as an exit or as
// a failed check.
#include <cstdint>
#include <string>
#include <vector>

#include "core/group_file.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "fuzz_support.h"

using namespace kovra;
using kovra::fuzz::Check;

namespace {

bool SameRecord(const GroupRecord& a, const GroupRecord& b) {
  return a.name == b.name && a.key == b.key && a.number == b.number && a.items == b.items;
}

void CheckCodec(std::string_view record) {
  // The header is stored plain: a whole record comes back byte for byte.
  GroupRecord header = DecodeGroupRecord(record, true);
  std::string stored = EncodeGroupRecord(header, true);
  Check(stored.size() == kGroupRecordSize, "header encoding size");
  if (record.size() == kGroupRecordSize)
    Check(stored == record, "header round trip", fuzz::Printable(record));

  // Scrambled records lose what the store cannot hold (a 255 byte is
  // stored as a zero byte that cuts the field, outer blanks go): a record
  // written once reads back the same ever after, and the bytes are stable
  // from the second write on; the integers survive from the first reading.
  // (Texts holding byte 2 are left out: see HoldsByteTwo.)
  GroupRecord first = DecodeGroupRecord(record, false);
  Check(first.name.size() == 30 && first.key.size() == 16, "field widths");
  std::string once = EncodeGroupRecord(first, false);
  GroupRecord second = DecodeGroupRecord(once, false);
  Check(second.number == first.number && second.items == first.items, "integers round trip");
  if (fuzz::HoldsByteTwo(first.name) || fuzz::HoldsByteTwo(first.key)) return;
  std::string twice = EncodeGroupRecord(second, false);
  GroupRecord third = DecodeGroupRecord(twice, false);
  Check(SameRecord(second, third), "scrambled record reads differently after a rewrite",
        fuzz::Printable(record));
  Check(EncodeGroupRecord(third, false) == twice, "scrambled record bytes not stable",
        fuzz::Printable(record));
}

std::vector<GroupRecord> FreshTable() {
  std::vector<GroupRecord> table(101);
  table[1] = DefaultGroup();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; at < size; at += kGroupRecordSize)
    CheckCodec(bytes.substr(at, kGroupRecordSize));

  // The forecast: what SelectGroup's table will hold.
  std::vector<GroupRecord> table = FreshTable();
  GroupFileStatus status = ParseGroupFile(bytes, table);
  Check(table.size() == 101, "table size");
  if (status == GroupFileStatus::Corrupted) {
    Check(size % kGroupRecordSize != 0, "corrupted although whole records");
    // SelectGroup recreates the file empty; the table keeps the default.
    table = FreshTable();
  } else {
    Check(size % kGroupRecordSize == 0, "loaded although cut");
  }

  // The candidates to ask for: nothing (the default group), the key of
  // slot 1, and the key of the last slot before the list ends.
  std::vector<std::string> candidates{""};
  candidates.push_back(CutAtNul(table[1].key));
  for (int i = 1; i <= 100 && !CutAtNul(table[static_cast<std::size_t>(i)].name).empty(); ++i)
    if (i == 100 || CutAtNul(table[static_cast<std::size_t>(i) + 1].name).empty())
      candidates.push_back(CutAtNul(table[static_cast<std::size_t>(i)].key));
  for (const std::string& key : candidates) {
    int slot = FindGroup(table, key);
    Check(slot >= 0 && slot <= 100, "slot out of range");
    if (slot != 0) Check(CutAtNul(table[static_cast<std::size_t>(slot)].key) == key, "wrong slot");
  }

  const std::string& chosen = candidates[size % candidates.size()];
  fuzz::FreshRun("/Q /G=" + chosen);
  // The command line as SelectGroup will see it (capitals, cut at a blank).
  std::string requested = SwitchValue("/G=");
  if (requested.empty()) requested = "DEFAULT";
  int expected = FindGroup(table, requested);
  if (expected == 0) {
    fuzz::CheckConfined();
    return 0;  // SelectGroup would end the run here.
  }

  fuzz::WriteHost(fuzz::TheDrives().c / "NETGROUP.CNF", bytes);
  std::string groupKey = SelectGroup();
  Check(currentGroup == expected, "SelectGroup chose another slot",
        std::to_string(currentGroup) + " for " + std::to_string(expected));
  Check(groupKey == GroupKeyText(table[static_cast<std::size_t>(expected)]), "group key",
        groupKey);
  Check(GroupTable.size() == 101, "GroupTable size");

  std::string kept, left;
  const bool hasBad = fuzz::ReadHost(fuzz::TheDrives().c / "NETGROUP.BAD", kept);
  fuzz::ReadHost(fuzz::TheDrives().c / "NETGROUP.CNF", left);
  if (status == GroupFileStatus::Corrupted) {
    Check(hasBad && kept == bytes, "the bad file is not kept whole");
    Check(left.empty(), "the group file is not recreated empty");
  } else {
    Check(!hasBad, "a good file was kept as bad");
    Check(left == bytes, "a good group file changed");
  }
  fuzz::CheckConfined();
  return 0;
}
