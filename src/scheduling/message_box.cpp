// Not built yet: placeholder so that the agent links.
#include "scheduling/message_box.h"
namespace kovra {
void ShowMessageBox(const std::string&, const std::string&) {}
void WrapMessage(std::string&, std::vector<std::string>&, int& count, int) { count = 2; }
void CentreText(std::string&, int) {}
}  // namespace kovra
