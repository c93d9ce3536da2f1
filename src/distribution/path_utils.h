// Path and directory utilities over DOS path texts.
#pragma once

#include <string>
#include <vector>

namespace kovra {

extern std::string itemVerb;  // "Checking" or "Installing"

bool DirectoryExists(const std::string& path);
bool EnsureDirectory(const std::string& path);
std::vector<std::string> SplitPathPrefixes(const std::string& path, char separator = '\\');
int CountSeparators(const std::string& text, const std::string& separators);
// Pieces numbered from 1: element 0 of the result is unused (empty).
std::vector<std::string> SplitAtSeparators(const std::string& text, const std::string& separators);
std::string FindFileOnPathList(const std::string& list, const std::string& file);
std::string DirectoryOfPath(const std::string& path);
void ForceDeleteFile(const std::string& name);

}  // namespace kovra
