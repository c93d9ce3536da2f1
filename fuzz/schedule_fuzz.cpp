// Schedule files (<group>.SCH, C:\SCHED.CNF): the record codecs over every
// 636-byte record, LoadSchedule on the workstation drive against
// LoadScheduleBytes over the same bytes, and SaveSchedule, whose output
// must load and save again to the same bytes. Then one pass of the event
// loop over the loaded table: it must end, and it deals with each event at
// most once (commands through a runner that reports them as not started, so
// that no ErrorLevel entry ends the process). The first byte: bit 0 chooses
// a header-only load, bits 1-2 the clock of the pass (1995-03-14 08:02:51,
// or one before the first serial day: 1850-06-01 12:00:00, 1899-12-29
// 12:00:00, 1753-01-01 00:00:30); the rest is the file.
#include <cstdint>
#include <string>

#include "core/dates.h"
#include "core/text_helpers.h"
#include "fuzz_support.h"
#include "scheduling/event_loop.h"
#include "scheduling/run_log.h"
#include "scheduling/schedule_file.h"

using namespace kovra;
using kovra::fuzz::Check;

namespace {

std::string TableBytes(const ScheduleTableData& table) {
  std::string out = EncodeScheduleHeader(table.header);
  Check(table.events.size() == static_cast<std::size_t>(kScheduleSlots), "event slots");
  for (std::size_t k = 1; k < table.events.size(); ++k) out += EncodeScheduleRecord(table.events[k]);
  return out;
}

void CheckCodec(std::string_view record) {
  ScheduleHeader header = DecodeScheduleHeader(record);
  std::string stored = EncodeScheduleHeader(header);
  Check(stored.size() == kScheduleRecordSize, "header encoding size");
  if (record.size() == kScheduleRecordSize)
    Check(stored == record, "header round trip", fuzz::Printable(record));

  ScheduleRecord first = DecodeScheduleRecord(record);
  Check(first.title.size() == 30 && first.eventText.size() == 128, "field widths");
  std::string once = EncodeScheduleRecord(first);
  Check(once.size() == kScheduleRecordSize, "record encoding size");
  std::string twice = EncodeScheduleRecord(DecodeScheduleRecord(once));
  // Texts holding byte 2 are not held stably (see HoldsByteTwo).
  if (!fuzz::HoldsByteTwo(first.title) && !fuzz::HoldsByteTwo(first.eventText))
    Check(EncodeScheduleRecord(DecodeScheduleRecord(twice)) == twice, "record bytes not stable",
          fuzz::Printable(record));
  // Everything but the two scrambled texts is kept byte for byte.
  if (record.size() == kScheduleRecordSize) {
    Check(once.compare(30, 10, record.substr(30, 10)) == 0, "integers at 30 changed");
    Check(once.compare(168, kScheduleRecordSize - 168, record.substr(168)) == 0,
          "fields from 168 on changed");
  }
}

LocalDateTime passClock;
long clockReads = 0;
int commandsRun = 0;

// A pass selects at most once per event it deals with plus once more, and a
// selection reads the clock once per event: far fewer reads than this.
constexpr long kClockReadLimit = 200L * kScheduleSlots;

LocalDateTime CountingClock() {
  if (++clockReads > kClockReadLimit) fuzz::Fail("the event loop's pass does not end");
  return passClock;
}

SwapRunResult NotStarted(const std::string&) {
  ++commandsRun;
  return {false, 0, 1, 2};
}

void RunOnePass(int clockChoice) {
  static const LocalDateTime clocks[] = {
      {1995, 3, 14, 8, 2, 51}, {1850, 6, 1, 12, 0, 0}, {1899, 12, 29, 12, 0, 0}, {1753, 1, 1, 0, 0, 30}};
  passClock = clocks[clockChoice & 3];
  clockReads = 0;
  commandsRun = 0;
  int events = 0;
  while (events + 1 < kScheduleSlots && !CutAtNul(ScheduleTable.events[events + 1].title).empty()) ++events;
  SystemSetClock(&CountingClock);
  SystemSetCommandRunner(&NotStarted);
  runLogPath = "C:\\SCHED.LOG";
  phaseStart = CurrentDateTime();
  RunDueEvents();
  SystemSetCommandRunner(nullptr);
  SystemSetClock(&fuzz::FixedClock);
  Check(commandsRun <= events, "a pass ran a command more often than there are events",
        std::to_string(commandsRun) + " of " + std::to_string(events));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const int parameters = in.Byte();
  const bool headerOnly = (parameters & 1) != 0;
  const std::string content = in.Rest();
  for (std::size_t at = 0; at < content.size(); at += kScheduleRecordSize)
    CheckCodec(std::string_view(content).substr(at, kScheduleRecordSize));

  fuzz::FreshRun();
  LoadScheduleBytes(content, headerOnly);
  const std::string fromBytes = TableBytes(ScheduleTable);

  const fuzz::Drives& drives = fuzz::FreshRun();
  fuzz::WriteHost(drives.c / "SCHED.CNF", content);
  LoadSchedule(ScheduleLocation(), headerOnly);
  Check(TableBytes(ScheduleTable) == fromBytes, "LoadSchedule and LoadScheduleBytes differ");
  if (content.size() % kScheduleRecordSize != 0)
    Check(fromBytes == TableBytes(ScheduleTableData{}), "a cut file left something in the table");

  // Saving: whole records, the header first, at most 100 events; what was
  // saved once loads and saves to the same bytes.
  SaveSchedule();
  Check(FileErrorFlag() == 0, "SaveSchedule failed", std::to_string(LastFileError()));
  std::string first, second, third;
  Check(fuzz::ReadHost(drives.c / "SCHED.CNF", first), "no schedule after saving");
  Check(first.size() % kScheduleRecordSize == 0 && first.size() >= kScheduleRecordSize &&
            first.size() <= kScheduleRecordSize * kScheduleSlots,
        "saved schedule size", std::to_string(first.size()));
  Check(first.find("Velmorand Scheduler v1.0") == 0, "saved header type");
  LoadSchedule(ScheduleLocation(), false);
  SaveSchedule();
  fuzz::ReadHost(drives.c / "SCHED.CNF", second);
  Check(second.size() <= first.size(), "a reload grew the schedule");
  LoadSchedule(ScheduleLocation(), false);
  SaveSchedule();
  fuzz::ReadHost(drives.c / "SCHED.CNF", third);
  bool byteTwo = false;
  for (const ScheduleRecord& e : ScheduleTable.events)
    byteTwo = byteTwo || fuzz::HoldsByteTwo(e.title) || fuzz::HoldsByteTwo(e.eventText);
  if (!byteTwo) Check(second == third, "saved schedule not stable");

  RunOnePass(parameters >> 1);
  fuzz::CheckConfined();
  return 0;
}
