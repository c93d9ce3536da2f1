#include "scheduling/event_loop.h"

#include <array>
#include <cmath>
#include <string>

#include "core/dates.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "distribution/path_utils.h"
#include "dos/file_services.h"
#include "platform/terminal/screen.h"
#include "scheduling/message_box.h"
#include "scheduling/next_run.h"
#include "scheduling/run_event.h"
#include "scheduling/run_log.h"
#include "scheduling/schedule_file.h"

namespace kovra {

double phaseStart = 0;

namespace {

constexpr int kLastSlot = 100;
constexpr int kEnabledBit = 4;
constexpr int kCommandEvent = 1;
constexpr int kOnce = 1;
constexpr int kWholeDayMode = 2;

int LastUsableSlot() {
  int size = static_cast<int>(ScheduleTable.events.size()) - 1;
  return size < kLastSlot ? size : kLastSlot;
}

bool SlotEmpty(const ScheduleRecord& event) { return CutAtNul(event.title).empty(); }
bool Enabled(const ScheduleRecord& event) { return (event.eventFlags & kEnabledBit) != 0; }

// The slots dealt with in the current pass; follows the table when an event
// is removed and the ones behind it move up.
using DealtWith = std::array<bool, kLastSlot + 1>;

void RemoveFromPass(DealtWith& dealt, int slot) {
  for (int i = slot; i < kLastSlot; ++i) dealt[i] = dealt[i + 1];
  dealt[kLastSlot] = false;
}

int SelectFrom(const DealtWith& dealt, double& t) {
  double best = kSelectionStart;
  int slot = 0;
  for (int i = 1; i <= LastUsableSlot(); ++i) {
    ScheduleRecord& event = ScheduleTable.events[i];
    if (SlotEmpty(event)) break;
    if (!Enabled(event)) continue;
    if (event.eventKind == kCommandEvent && !ProgramPresent(event.eventText)) continue;
    double result = ComputeNextRun(i);
    const ScheduleRecord& placed = ScheduleTable.events[i];
    // A date that is not a finite number cannot be placed: the step fails
    // and the event is passed by. It could never be marked as dealt with
    // either, since a NaN equals nothing, not even itself.
    if (!std::isfinite(placed.nextRun) || std::isnan(result) || dealt[i]) continue;
    if (result < best && placed.nextRun != placed.lastRun) {
      best = result;
      slot = i;
    }
  }
  t = best;
  return slot;
}

}  // namespace

void RunScheduledEvents() {
  eventLoopRow = ScreenCursorRow();
  std::string directory = DirectoryOfPath(ScheduleLocation());
  if (directory.empty() || directory.back() != '\\') directory += '\\';
  runLogPath = directory + "SCHED.LOG";
  phaseStart = CurrentDateTime();

  // One pass per event: each pass passes over at most one missed
  // occurrence, so n events allow n of them in one run.
  for (int i = 1; i <= LastUsableSlot(); ++i) {
    if (SlotEmpty(ScheduleTable.events[i])) break;
    RunDueEvents();
  }
  ExitAgent();
}

void RunDueEvents() {
  DealtWith dealt{};
  for (;;) {
    EndIfStopRequested();
    double t = kSelectionStart;
    int slot = SelectFrom(dealt, t);
    if (slot == 0) return;
    if (!Enabled(ScheduleTable.events[slot])) return;
    if (t > 0) return;

    ScheduleRecord& event = ScheduleTable.events[slot];
    bool due = t >= -kCatchUpSeconds ||
               (event.timeMode == kWholeDayMode && t >= -kDayCatchUpSeconds);
    if (!due && event.runIfMissed == 0) {
      if (event.recurrence == kOnce) {
        RemoveScheduleEvent(ScheduleTable, slot, kLastSlot);
        SaveSchedule();
      } else {
        // Dealt with in memory only: written with the next save of the run.
        event.lastRun = event.nextRun;
      }
      return;
    }

    dealt[slot] = true;
    if (event.eventKind == kCommandEvent) {
      std::string command = CutAtNul(event.eventText);
      int result = RunScheduledEvent(command, slot);
      // Stopping leaves the file as it was, so the occurrence is still
      // pending at the next run of the agent.
      if (result == 0) ExitAgent();
      ScheduleRecord& ran = ScheduleTable.events[slot];
      ran.lastRun = ran.nextRun;
      ComputeNextRun(slot);
      if (ran.recurrence == kOnce && ran.deployed == 0) {
        RemoveScheduleEvent(ScheduleTable, slot, kLastSlot);
        RemoveFromPass(dealt, slot);
      }
      SaveSchedule();
      // The safe point after a command: its occurrence is written.
      EndIfStopRequested();
    } else {
      // A one-time message stays in the table, dealt with.
      event.lastRun = event.nextRun;
      std::string title = event.title;
      std::string text = event.eventText;
      ShowMessageBox(title, text);
      if (ScheduleTable.header.runLogFlag != 0) AppendRunLog(slot, "");
      SaveSchedule();
    }
  }
}

int SelectNextEvent(double& t) { return SelectFrom(DealtWith{}, t); }

// The first backslash is looked for in the stored field and the first blank
// in the cleaned text, as the schedule has always done: a command without a
// blank, or whose first blank comes before its first backslash, is taken as
// present (its program cannot be told from its arguments).
bool ProgramPresent(const std::string& commandText) {
  std::string text = CutAtNul(commandText);
  std::size_t backslash = commandText.find('\\');
  std::size_t blank = text.find(' ');
  std::size_t b = backslash == std::string::npos ? 0 : backslash + 1;
  std::size_t s = blank == std::string::npos ? 0 : blank + 1;
  if (s < b || b == 0) return true;
  if (s > 1) text = text.substr(0, s - 1);
  if (text.find('.') == std::string::npos) text += ".*";
  return FileExists(text) != 0;
}

}  // namespace kovra
