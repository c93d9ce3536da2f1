// Not built yet: placeholder so that the agent links.
#include "core/program_titles.h"
#include "core/text_helpers.h"
namespace kovra {
std::vector<ProgramRecord> ProgramTable(101);
int currentProgram = 0;
ProgramRecord DecodeProgramRecord(std::string_view, bool) { return {}; }
std::string EncodeProgramRecord(const ProgramRecord&, bool) { return std::string(kProgramRecordSize, '\0'); }
void LoadProgramTitles() {}
std::string CurrentProgramTitle() {
  if (currentProgram < 0 || currentProgram >= static_cast<int>(ProgramTable.size())) return {};
  return CutAtNul(ProgramTable[currentProgram].title);
}
void ResetProgramTitles() { ProgramTable.assign(101, ProgramRecord{}); currentProgram = 0; }
}  // namespace kovra
