// Not built yet: placeholder so that the agent links.
#include "scheduling/next_run.h"
namespace kovra {
double ComputeNextRun(int) { return 0; }
}  // namespace kovra
