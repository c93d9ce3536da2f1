// The schedule phase: runs what is due, shows due messages, passes over
// missed occurrences, and ends the agent.
#pragma once

#include <string>

namespace kovra {

extern double phaseStart;

// How far overdue an occurrence may be and still count as due: a minute's
// grace for timed events, the whole day for events of timeMode 2.
constexpr double kCatchUpSeconds = 59;
constexpr double kDayCatchUpSeconds = 86400;
// The selection's start value: 1E12 as a 32-bit real, widened.
constexpr double kSelectionStart = 999999995904.0;

[[noreturn]] void RunScheduledEvents();
// One pass. It deals with an event at most once: an occurrence placed again
// during the pass (a command that ran past the next hour) waits for the next
// pass or run, so that no date, however damaged, can hold the pass.
void RunDueEvents();
// Slot 0 when nothing is selectable; t receives the smallest result. An
// event whose date is not a finite number is never selected.
int SelectNextEvent(double& t);
bool ProgramPresent(const std::string& commandText);

}  // namespace kovra
