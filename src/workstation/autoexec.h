// The start-up batch file editor.
#pragma once

#include <string>

namespace kovra {

void EditAutoexec(const std::string& batchFile, const std::string& programPath,
                  const std::string& prefix, const std::string& arguments,
                  int installFlag);

}  // namespace kovra
