// Placing an event's current occurrence.
#pragma once

namespace kovra {

constexpr double kEveryRunResult = -9999999999.0;

// Seconds from now to the event's current occurrence (negative: overdue).
double ComputeNextRun(int index);

}  // namespace kovra
