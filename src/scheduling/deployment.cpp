#include "scheduling/deployment.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string_view>

#include "core/console.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"

namespace kovra {

namespace {

constexpr const char* kScheduleFileType = "Velmorand Scheduler v1.0";
constexpr int kEventLimit = kScheduleSlots - 1;  // 100
constexpr std::int64_t kRecord = static_cast<std::int64_t>(kScheduleRecordSize);

enum DeploymentStatus { kCorruptedSource = 2, kWrongFileType = 3, kCorruptedDestination = 4 };

void ReportStatus(int status, const std::string& fileType) {
  PrintLine("Schedule Deployment Error");
  if (status == kCorruptedSource) PrintLine("Corrupted Source Schedule File!");
  if (status == kWrongFileType) PrintLine("Incompatible file type! " + fileType);
  if (status == kCorruptedDestination) PrintLine("Corrupted Destination Schedule File!");
}

// A file that could not be opened, created or read: its error number and
// the platform's text for it.
void ReportFileError(int number) {
  PrintLine("Schedule Deployment Error");
  PrintLine("Error" + NumberText(number) + " - " + FileErrorText(number));
}

bool HasScheduleFileType(const ScheduleHeader& header) {
  return header.fileType.find(kScheduleFileType) != std::string::npos;
}

std::string_view RecordAt(const std::string& bytes, int index) {
  return std::string_view(bytes).substr(static_cast<std::size_t>(index) * kScheduleRecordSize,
                                        kScheduleRecordSize);
}

// Exact equality of the stored 64-bit values, so that no two different
// identities compare equal and every identity equals itself.
bool SameDeployment(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Event records beyond the table's 100 slots are not read.
int EventRecordCount(std::int64_t length) {
  return static_cast<int>(std::min<std::int64_t>(length / kRecord - 1, kEventLimit));
}

}  // namespace

int MergeGroupSchedule(ScheduleTableData& table, int workstationCount,
                       ScheduleTableData& group, int groupCount, bool hadGroupEvents) {
  int kept = std::clamp(workstationCount, 0, kEventLimit);
  groupCount = std::clamp(groupCount, 0, kEventLimit);
  int j = 1;
  while (j <= kept) {
    const ScheduleRecord& event = table.events[static_cast<std::size_t>(j)];
    if (event.deployed == 0) {
      ++j;
      continue;
    }
    int match = 0;
    for (int k = 1; k <= groupCount && match == 0; ++k)
      if (SameDeployment(group.events[static_cast<std::size_t>(k)].deploymentId, event.deploymentId))
        match = k;
    if (match != 0) {
      RemoveScheduleEvent(group, match, groupCount);
      --groupCount;
      ++j;
    } else {
      RemoveScheduleEvent(table, j, kept);
      --kept;
    }
  }

  // New group events first; the kept workstation events behind them, as
  // many as still fit in the 100 slots.
  for (int s = kept; s >= 1; --s)
    if (s + groupCount <= kEventLimit)
      table.events[static_cast<std::size_t>(s + groupCount)] = table.events[static_cast<std::size_t>(s)];
  if (groupCount > 0) {
    table.header = group.header;
    for (int k = 1; k <= groupCount; ++k)
      table.events[static_cast<std::size_t>(k)] = group.events[static_cast<std::size_t>(k)];
  } else if (hadGroupEvents) {
    table.header = group.header;
  }
  return std::min(groupCount + kept, kEventLimit);
}

void DeploySchedule(const std::string& groupNumberText, const std::string& destination) {
  // The group schedule: read only (it is never changed), so a server file
  // that the workstation may not write is still deployed.
  const std::string groupFile = groupNumberText + ".SCH";
  ScheduleTableData group;
  int groupCount = 0;
  bool hadGroupEvents = false;
  if (FileExists(groupFile)) {
    std::string bytes;
    ReadWholeFile(groupFile, bytes);
    if (FileErrorFlag()) {
      ReportFileError(LastFileError());
      return;
    }
    const std::int64_t length = static_cast<std::int64_t>(bytes.size());
    if (length % kRecord != 0) {
      ReportStatus(kCorruptedSource, {});
      return;
    }
    if (length > 0) {
      groupCount = EventRecordCount(length);
      group.header = DecodeScheduleHeader(RecordAt(bytes, 0));
      if (!HasScheduleFileType(group.header)) {
        ReportStatus(kWrongFileType, group.header.fileType);
        return;
      }
      for (int k = 1; k <= groupCount; ++k) {
        group.events[static_cast<std::size_t>(k)] = DecodeScheduleRecord(RecordAt(bytes, k));
        hadGroupEvents = true;
      }
    }
  }

  // The workstation schedule, opened for reading and writing as it is
  // rewritten afterwards; a missing one is created empty.
  if (!FileExists(destination)) {
    CreateFile(destination);
    if (FileErrorFlag()) {
      ReportFileError(LastFileError());
      return;
    }
  }
  int handle = -1;
  OpenFile(destination, handle);
  if (FileErrorFlag()) {
    ReportFileError(LastFileError());
    return;
  }
  std::int64_t length = FileLength(handle);
  if (length < 0 || length % kRecord != 0) {
    // A workstation file of a wrong length is replaced by an empty one and
    // the deployment goes on without workstation events.
    CloseFile(handle);
    SetAttributes(destination, 0);
    DeleteFile(destination);
    CreateFile(destination);
    OpenFile(destination, handle);
    if (FileErrorFlag()) {
      ReportFileError(LastFileError());
      return;
    }
    length = FileLength(handle);
    if (length < 0 || length % kRecord != 0) {
      CloseFile(handle);
      ReportStatus(kCorruptedDestination, {});
      return;
    }
  }
  int workstationCount = length > 0 ? EventRecordCount(length) : 0;
  if (workstationCount > 0) {
    std::string bytes(static_cast<std::size_t>(workstationCount + 1) * kScheduleRecordSize, '\0');
    ReadBlock(handle, bytes);
    if (FileErrorFlag()) {
      const int number = LastFileError();
      CloseFile(handle);
      ReportFileError(number);
      return;
    }
    ScheduleTable.header = DecodeScheduleHeader(RecordAt(bytes, 0));
    if (!HasScheduleFileType(ScheduleTable.header)) {
      CloseFile(handle);
      ReportStatus(kWrongFileType, ScheduleTable.header.fileType);
      return;
    }
    // Every event slot is taken from the file, so nothing left in the table
    // from before can slip into the merged schedule.
    ScheduleTable.events.assign(kScheduleSlots, ScheduleRecord{});
    for (int r = 1; r <= workstationCount; ++r)
      ScheduleTable.events[static_cast<std::size_t>(r)] = DecodeScheduleRecord(RecordAt(bytes, r));
  } else {
    // Nothing is read: slot 0 keeps the header loaded from the group file
    // before the deployment (or zeros when there is none).
    workstationCount = 0;
    ScheduleTable.events.assign(kScheduleSlots, ScheduleRecord{});
  }
  CloseFile(handle);

  MergeGroupSchedule(ScheduleTable, workstationCount, group, groupCount, hadGroupEvents);
  // The write's failure is the caller's to handle: a schedule that cannot
  // be rewritten (a read-only C:\SCHED.CNF opens for reading only) is
  // reported like a schedule that cannot be opened, and keeps its content.
  SaveSchedule();
  if (FileErrorFlag()) ReportFileError(LastFileError());
}

}  // namespace kovra
