// The start-up batch file editor.
#pragma once

#include <string>
#include <vector>

namespace kovra {

void EditAutoexec(const std::string& batchFile, const std::string& programPath,
                  const std::string& prefix, const std::string& arguments,
                  int installFlag);

constexpr std::size_t kBatchLineLimit = 150;

// The program path up to its first "."; the whole path when it has none or
// begins with one.
std::string ProgramStem(const std::string& programPath);
// The backup name: the batch file's name up to its first "." and ".VLM".
std::string BatchBackupName(const std::string& batchFile);

// What the editor makes of a line table: whether the file is rewritten, and
// the lines it then holds.
struct BatchEdit {
  bool rewrite = false;
  std::vector<std::string> lines;
};
BatchEdit PlanBatchEdit(const std::vector<std::string>& lines, const std::string& programPath,
                        const std::string& prefix, const std::string& arguments,
                        int installFlag);

}  // namespace kovra
