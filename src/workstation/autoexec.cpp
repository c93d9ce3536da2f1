// Not built yet: placeholder so that the agent links.
#include "workstation/autoexec.h"
namespace kovra {
void EditAutoexec(const std::string&, const std::string&, const std::string&, const std::string&, int) {}
}  // namespace kovra
