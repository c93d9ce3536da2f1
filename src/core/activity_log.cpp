// Not built yet: placeholder so that the agent links.
#include "core/activity_log.h"
namespace kovra {
std::string RecordEvent(const std::string&, const std::string& message, int errorFlag) { return errorFlag ? message + "!" : message; }
void AppendTempLog(const std::string&, int) {}
int UniqueFileNumber(const std::string&) { return 0; }
void CloseTempLogs() {}
void FlushLogs() {}
void ResetActivityLog() {}
}  // namespace kovra
