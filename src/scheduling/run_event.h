// Running one scheduled command event.
#pragma once

#include <string>

namespace kovra {

// Returns -1 to go on, 0 when the agent must stop after the event.
int RunScheduledEvent(const std::string& commandText, int eventIndex);

}  // namespace kovra
