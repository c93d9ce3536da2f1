// The agent's entry: the order of the phases, from the start-up to
// ExitAgent (core/run_state.h), through which every run ends.
#pragma once

namespace kovra {

// Program entry: start-up, the phases in their fixed order, ExitAgent.
[[noreturn]] void AgentMain();

}  // namespace kovra
