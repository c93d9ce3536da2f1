// Not built yet: placeholder so that the agent links.
#include "scheduling/schedule_file.h"
namespace kovra {
ScheduleTableData ScheduleTable;
ScheduleHeader DecodeScheduleHeader(std::string_view) { return {}; }
std::string EncodeScheduleHeader(const ScheduleHeader&) { return std::string(kScheduleRecordSize, '\0'); }
ScheduleRecord DecodeScheduleRecord(std::string_view) { return {}; }
std::string EncodeScheduleRecord(const ScheduleRecord&) { return std::string(kScheduleRecordSize, '\0'); }
std::string ScheduleLocation() { return "C:\\SCHED.CNF"; }
void LoadSchedule(const std::string&, bool) { ScheduleTable = ScheduleTableData{}; }
void SaveSchedule() {}
void RemoveScheduleEvent(ScheduleTableData&, int, int) {}
bool EventSlotEmpty(const ScheduleRecord&) { return true; }
void ResetScheduleTable() { ScheduleTable = ScheduleTableData{}; }
}  // namespace kovra
