// Placing an event's current occurrence.
#pragma once

namespace kovra {

constexpr double kEveryRunResult = -9999999999.0;
// The answer for a slot number outside 1..100: no occurrence, never due.
constexpr double kNoOccurrence = 9999999999.0;

// Seconds from now to the event's current occurrence (negative: overdue).
double ComputeNextRun(int index);

}  // namespace kovra
