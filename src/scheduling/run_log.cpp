// Not built yet: placeholder so that the agent links.
#include "scheduling/run_log.h"
namespace kovra {
std::string runLogPath;
void AppendRunLog(int, const std::string&) {}
}  // namespace kovra
