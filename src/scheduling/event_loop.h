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
void RunDueEvents();
// Slot 0 when nothing is selectable; t receives the smallest result.
int SelectNextEvent(double& t);
bool ProgramPresent(const std::string& commandText);

}  // namespace kovra
