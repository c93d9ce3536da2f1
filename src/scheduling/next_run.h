// Placing an event's current occurrence.
#pragma once

namespace kovra {

constexpr double kEveryRunResult = -9999999999.0;
// The answer for a slot number outside 1..100: no occurrence, never due.
constexpr double kNoOccurrence = 9999999999.0;

// Seconds from now to the event's current occurrence (negative: overdue).
// NaN when the event's date is not a finite number (a damaged or foreign
// schedule): no occurrence can be placed from it, the event is left as it
// is, and the event loop skips it as a step that failed. A clock before 30
// December 1899 places occurrences on negative serial days like any other.
double ComputeNextRun(int index);

}  // namespace kovra
