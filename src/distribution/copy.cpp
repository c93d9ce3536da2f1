// Not built yet: placeholder so that the agent links.
#include "distribution/copy.h"
namespace kovra {
double bytesTotal = 0;
double bytesDone = 0;
int progressRow = 0;
void CopyFiles(const std::string&, const std::string&, const FileInfo&, int) {}
void DrawProgressBar(int) {}
std::string ProgressBarText(double, double) { return {}; }
void FormatStampTexts(const FileInfo&, std::string&, std::string&) {}
}  // namespace kovra
