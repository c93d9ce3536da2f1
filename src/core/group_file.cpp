// Not built yet: placeholder so that the agent links.
#include "core/group_file.h"
namespace kovra {
std::vector<GroupRecord> GroupTable(101);
int currentGroup = 1;
GroupRecord DecodeGroupRecord(std::string_view, bool) { return {}; }
std::string EncodeGroupRecord(const GroupRecord&, bool) { return std::string(kGroupRecordSize, '\0'); }
std::string SelectGroup() { GroupTable.assign(101, GroupRecord{}); currentGroup = 1; GroupTable[1].number = 12345; return "DEFAULT,12345"; }
std::string WorkstationName() { return "Unknown"; }
void ResetGroupFile() { GroupTable.assign(101, GroupRecord{}); currentGroup = 1; }
}  // namespace kovra
