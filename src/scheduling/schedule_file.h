// Schedule files: the group schedules <group>.SCH on the server and the
// workstation schedule C:\SCHED.CNF. 636-byte records, integers signed
// 16-bit little-endian, reals IEEE 754 64-bit little-endian (serial days).
//
// Header record (file record 1, table slot 0):
//   0   30  fileType              holds "Velmorand Scheduler v1.0"
//   30   2  windowsSchedulerFlag
//   32   2  unused (kept)
//   34   2  runLogFlag
//   36   2  dosSchedulerFlag
//   38 166  unused (kept)
//   204 128 headerNote            not interpreted; kept as read
//   332 304 unused (kept)
// Event record (file record k + 1, table slot k):
//   0   30  title        scrambled
//   30   2  eventKind    1 command, otherwise message
//   32   2  timeMode
//   34   2  dayParameter
//   36   2  unused36     kept; 0 when a slot is vacated
//   38   2  recurrence   1 once .. 7 monthly
//   40 128  eventText    scrambled
//   168  8  nextRun
//   176  8  lastRun
//   184  2  runIfMissed
//   186  2  deployed
//   188  2  eventFlags   bit value 4: enabled
//   190  8  deploymentId
//   198 3 x 134 ErrorLevel entries: active, exitCode, continueFlag (16-bit
//               each), command (128 characters, plain)
//   600 36  unused (kept)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

constexpr std::size_t kScheduleRecordSize = 636;
constexpr int kScheduleSlots = 101;  // slot 0 the header, 1..100 events

struct ErrorLevelEntry {
  std::int16_t active = 0;
  std::int16_t exitCode = 0;
  std::int16_t continueFlag = 0;
  std::string command = std::string(128, '\0');
};

// In memory the title and eventText are plain, padded with blanks.
struct ScheduleRecord {
  std::string title = std::string(30, '\0');
  std::int16_t eventKind = 0;
  std::int16_t timeMode = 0;
  std::int16_t dayParameter = 0;
  std::int16_t unused36 = 0;
  std::int16_t recurrence = 0;
  std::string eventText = std::string(128, '\0');
  double nextRun = 0;
  double lastRun = 0;
  std::int16_t runIfMissed = 0;
  std::int16_t deployed = 0;
  std::int16_t eventFlags = 0;
  double deploymentId = 0;
  std::array<ErrorLevelEntry, 3> errorLevels{};
  std::array<std::uint8_t, 36> unused600{};
};

struct ScheduleHeader {
  std::string fileType = std::string(30, '\0');
  std::int16_t windowsSchedulerFlag = 0;
  std::array<std::uint8_t, 2> unused32{};
  std::int16_t runLogFlag = 0;
  std::int16_t dosSchedulerFlag = 0;
  std::array<std::uint8_t, 166> unused38{};
  std::string headerNote = std::string(128, '\0');
  std::array<std::uint8_t, 304> unused332{};
};

struct ScheduleTableData {
  ScheduleHeader header;
  std::vector<ScheduleRecord> events = std::vector<ScheduleRecord>(kScheduleSlots);  // [0] unused
};

ScheduleHeader DecodeScheduleHeader(std::string_view bytes);
std::string EncodeScheduleHeader(const ScheduleHeader& header);
ScheduleRecord DecodeScheduleRecord(std::string_view bytes);   // descrambles
std::string EncodeScheduleRecord(const ScheduleRecord& record);  // scrambles

extern ScheduleTableData ScheduleTable;

std::string ScheduleLocation();  // "C:\SCHED.CNF"
void LoadSchedule(const std::string& path, bool headerOnly);
// The loader after the file has been read: replaces ScheduleTable with what
// the bytes hold and shows the corrupted and incompatible messages.
void LoadScheduleBytes(std::string_view content, bool headerOnly);
void SaveSchedule();
void RemoveScheduleEvent(ScheduleTableData& table, int index, int lastSlot);
// The event's title, cut and trimmed, is empty: it ends the list.
bool EventSlotEmpty(const ScheduleRecord& record);
void ResetScheduleTable();

}  // namespace kovra
