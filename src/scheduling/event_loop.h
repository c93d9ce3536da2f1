// The schedule phase: runs what is due, shows due messages, passes over
// missed occurrences, and ends the agent.
#pragma once

#include <string>

namespace kovra {

extern double phaseStart;

[[noreturn]] void RunScheduledEvents();
void RunDueEvents();
// Slot 0 when nothing is selectable; t receives the smallest result.
int SelectNextEvent(double& t);
bool ProgramPresent(const std::string& commandText);

}  // namespace kovra
