// Deploying a group schedule (F:\<group>.SCH) into the workstation schedule
// (C:\SCHED.CNF) with DeploySchedule, and the merge itself.
//
// Input: a flag byte, the two record counts, a split byte, then the record
// bytes of both files (each filled up with zero bytes to its count).
// Flags: 1 the group file exists, 2 the workstation file exists, 4 and 8
// give the group and workstation headers the right file type, 16 and 32
// cut the last byte off the group and workstation files.
#include <cstdint>
#include <set>
#include <string>

#include "core/text_helpers.h"
#include "fuzz_support.h"
#include "scheduling/deployment.h"
#include "scheduling/schedule_file.h"

using namespace kovra;
using kovra::fuzz::Check;
namespace fs = std::filesystem;

namespace {

constexpr char kType[] = "Velmorand Scheduler v1.0";

std::string MakeFile(std::string bytes, std::size_t records, bool typed, bool cut) {
  bytes.resize(records * kScheduleRecordSize, '\0');
  if (typed && records > 0) bytes.replace(0, sizeof kType - 1, kType);
  if (cut && !bytes.empty()) bytes.pop_back();
  return bytes;
}

int LoadedEvents(const std::string& bytes, ScheduleTableData& table) {
  table = ScheduleTableData{};
  if (bytes.empty() || bytes.size() % kScheduleRecordSize != 0) return 0;
  table.header = DecodeScheduleHeader(std::string_view(bytes).substr(0, kScheduleRecordSize));
  int count = static_cast<int>(std::min<std::size_t>(bytes.size() / kScheduleRecordSize - 1, 100));
  for (int k = 1; k <= count; ++k)
    table.events[static_cast<std::size_t>(k)] = DecodeScheduleRecord(
        std::string_view(bytes).substr(static_cast<std::size_t>(k) * kScheduleRecordSize,
                                       kScheduleRecordSize));
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const std::uint8_t flags = in.Byte();
  const std::size_t groupRecords = in.Byte() % 104;
  const std::size_t workstationRecords = in.Byte() % 104;
  const std::uint8_t split = in.Byte();
  const std::string rest = in.Rest();
  const std::size_t at = rest.size() * split / 256;
  const std::string group =
      MakeFile(rest.substr(0, at), groupRecords, flags & 4, flags & 16);
  const std::string workstation =
      MakeFile(rest.substr(at), workstationRecords, flags & 8, flags & 32);

  // The merge over the tables as read.
  {
    ScheduleTableData table, groupTable;
    int w = LoadedEvents(workstation, table);
    int g = LoadedEvents(group, groupTable);
    int merged = MergeGroupSchedule(table, w, groupTable, g, g > 0);
    Check(merged >= 0 && merged <= 100, "merged count", std::to_string(merged));
    Check(table.events.size() == static_cast<std::size_t>(kScheduleSlots) &&
              groupTable.events.size() == static_cast<std::size_t>(kScheduleSlots),
          "tables resized by the merge");
  }

  const fuzz::Drives& drives = fuzz::FreshRun("/Q", 'F');
  if (flags & 1) fuzz::WriteHost(drives.f / "12345.SCH", group);
  if (flags & 2) fuzz::WriteHost(drives.c / "SCHED.CNF", workstation);
  LoadSchedule("12345.SCH", true);
  DeploySchedule("12345", ScheduleLocation());

  std::string after;
  if (flags & 1) {
    Check(fuzz::ReadHost(drives.f / "12345.SCH", after) && after == group,
          "the group schedule changed");
  }
  if (fuzz::ReadHost(drives.c / "SCHED.CNF", after)) {
    Check(after.size() % kScheduleRecordSize == 0 ||
              ((flags & 2) && after == workstation),
          "the workstation schedule was left cut", std::to_string(after.size()));
    // A schedule the deployment rewrote holds the header and at most 100
    // events, under the right type.
    if (after != workstation && !after.empty()) {
      Check(after.size() <= kScheduleRecordSize * kScheduleSlots, "more than 100 events",
            std::to_string(after.size()));
      Check(after.find(kType) == 0, "a rewritten schedule without its type");
    }
  }
  // Nothing but the two schedules (and the fixture's link) is left behind.
  for (const fs::path& root : {drives.c, drives.f}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      Check(name == "SCHED.CNF" || name == "12345.SCH" || name == "LINK", "left behind", name);
    }
  }
  fuzz::CheckConfined();
  return 0;
}
