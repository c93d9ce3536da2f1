// Not built yet: placeholder so that the agent links.
#include "distribution/path_utils.h"
namespace kovra {
std::string itemVerb;
bool DirectoryExists(const std::string&) { return false; }
bool EnsureDirectory(const std::string&) { return false; }
std::vector<std::string> SplitPathPrefixes(const std::string&, char) { return {}; }
int CountSeparators(const std::string&, const std::string&) { return 0; }
std::vector<std::string> SplitAtSeparators(const std::string&, const std::string&) { return {}; }
std::string FindFileOnPathList(const std::string&, const std::string&) { return {}; }
std::string DirectoryOfPath(const std::string& path) {
  // Interim: enough for the start-up to find the agent's directory.
  std::size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return {};
  std::string dir = path.substr(0, slash);
  if (!dir.empty() && dir.back() == ':') dir += '\\';
  return dir;
}
void ForceDeleteFile(const std::string&) {}
}  // namespace kovra
