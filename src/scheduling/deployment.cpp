// Not built yet: placeholder so that the agent links.
#include "scheduling/deployment.h"
namespace kovra {
void DeploySchedule(const std::string&, const std::string&) {}
}  // namespace kovra
