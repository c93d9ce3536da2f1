// kovra-config report: what the shared logs of a server directory say about
// every workstation (the rows, the stations not seen lately, the items that
// fail, the temporary logs left behind, the lines not in the log format).
#pragma once

#include "tools/kovra_config/command_line.h"

namespace kovra::config {

Verb AddReportVerb(CLI::App& tool, ToolOptions& options);

}  // namespace kovra::config
