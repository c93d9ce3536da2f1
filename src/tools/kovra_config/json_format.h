// JSON for people: objects and lists of plain values stay on one line when
// they are short (dates, ErrorLevel entries, item lists), the rest is
// indented by two blanks per level.
#pragma once

#include <string>

#include "tools/kovra_config/record_json.h"

namespace kovra::config {

std::string FormatJson(const Json& value);

}  // namespace kovra::config
