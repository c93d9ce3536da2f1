// Merging the group schedule into the workstation schedule.
#pragma once

#include <string>

#include "scheduling/schedule_file.h"

namespace kovra {

void DeploySchedule(const std::string& groupNumberText, const std::string& destination);

// The merge over in-memory tables. table holds the workstation header and
// its events as read in slots 1..workstationCount; group holds the group
// header and its events in slots 1..groupCount. Deployed workstation events
// whose deploymentId the group has keep their copy (the group's is dropped),
// the other deployed ones are removed; the group events left come first,
// then the kept workstation events, at most 100 in all. The group header
// takes the place of the workstation header when a group event is added or
// the group file held events. Returns the number of events in table.
int MergeGroupSchedule(ScheduleTableData& table, int workstationCount,
                       ScheduleTableData& group, int groupCount, bool hadGroupEvents);

}  // namespace kovra
