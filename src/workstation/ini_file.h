// Reading and writing one value of a Windows-style INI file.
#pragma once

#include <string>

namespace kovra {

int ReadIniValue(const std::string& section, const std::string& key,
                 const std::string& defaultValue, std::string& value,
                 int maxLength, const std::string& fileName);
int WriteIniValue(const std::string& section, const std::string& key,
                  const std::string& value, const std::string& fileName);

}  // namespace kovra
