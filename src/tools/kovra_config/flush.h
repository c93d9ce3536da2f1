// kovra-config flush: the temporary logs that runs left in the server
// directory (their flush met a held lock, or they stopped) appended to the
// shared logs, under the agent's own lock protocol, each exactly once.
#pragma once

#include "tools/kovra_config/command_line.h"

namespace kovra::config {

Verb AddFlushVerb(CLI::App& tool, ToolOptions& options);

}  // namespace kovra::config
