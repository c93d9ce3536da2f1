// Not built yet: placeholder so that the agent links.
#include "workstation/ini_file.h"
namespace kovra {
int ReadIniValue(const std::string&, const std::string&, const std::string& d, std::string& v, int, const std::string&) { v = d; return static_cast<int>(v.size()); }
int WriteIniValue(const std::string&, const std::string&, const std::string&, const std::string&) { return 0; }
}  // namespace kovra
