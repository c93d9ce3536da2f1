// Merging the group schedule into the workstation schedule.
#pragma once

#include <string>

namespace kovra {

void DeploySchedule(const std::string& groupNumberText, const std::string& destination);

}  // namespace kovra
