// kovra-config preview: the agent's own login run in the host layer's
// preview mode (see platform/preview.h), and what it would change, as text
// or as one JSON document.
#pragma once

#include <string>
#include <vector>

#include "tools/kovra_config/command_line.h"
#include "tools/kovra_config/record_json.h"

namespace kovra::config {

Verb AddPreview(CLI::App& tool, ToolOptions& options);

// The report of a preview from the agent's screen transcript and its
// record (the JSON the agent wrote, byte strings as platform/preview.h
// describes them). false with error when the record cannot be read.
bool PreviewReport(const std::string& transcript, const std::string& recordText, Json& report,
                   std::string& error);
// The report as text: the transcript, then every change.
std::string PreviewText(const Json& report);

// A unified diff of two texts (CR LF or LF lines), 3 lines of context;
// empty when they are the same.
std::string UnifiedDiff(const std::string& before, const std::string& after,
                        const std::string& name);

}  // namespace kovra::config
