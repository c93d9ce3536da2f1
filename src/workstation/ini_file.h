// Reading and writing one value of a Windows-style INI file.
#pragma once

#include <string>
#include <vector>

namespace kovra {

int ReadIniValue(const std::string& section, const std::string& key,
                 const std::string& defaultValue, std::string& value,
                 int maxLength, const std::string& fileName);
int WriteIniValue(const std::string& section, const std::string& key,
                  const std::string& value, const std::string& fileName);

// DOS text files as line tables (shared with the batch-file editor and the
// virus-monitor settings). A line ends at a line feed; a carriage return
// right before it belongs to the line end. A last line without a line end
// counts; the empty text after a final line end does not.
std::vector<std::string> SplitDosLines(const std::string& content);
// Every line followed by carriage return and line feed.
std::string JoinDosLines(const std::vector<std::string>& lines);

// Whether text begins with prefix, letters a-z and A-Z compared without
// regard to case and every other byte exactly.
bool StartsWithNoCase(const std::string& text, const std::string& prefix);

// The value of key in the first [section] of lines; found tells whether the
// key line was there (the value is then not cut).
std::string FindIniValue(const std::vector<std::string>& lines, const std::string& section,
                         const std::string& key, bool& found);
// The line table that WriteIniValue writes: lines with key=value set in every
// occurrence of section (value trimmed of blanks), or inserted at the end of
// its first occurrence, or appended with a new section header.
std::vector<std::string> SetIniValue(const std::vector<std::string>& lines,
                                     const std::string& section, const std::string& key,
                                     const std::string& value);

}  // namespace kovra
