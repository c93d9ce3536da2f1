// The program-title file PROTITLE.CNF: one record per software item.
//
// ProgramRecord, 536 bytes, integers little-endian:
//   0   60  title        scrambled in item records
//   60   2  number       signed 16-bit item number
//   62 128  sourceDir    scrambled
//   190 128 destDir      scrambled
//   318  2  enabled      non-zero: the record may be used
//   320  2  logActivity  non-zero: activity events are logged
//   322 214 unused       kept as read
// Record 0 is the header; its title holds "Velmorand LAN Manager 1.0", plain.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

constexpr std::size_t kProgramRecordSize = 536;

// In memory the texts are plain, padded with blanks to their field width.
struct ProgramRecord {
  std::string title = std::string(60, '\0');
  std::int16_t number = 0;
  std::string sourceDir = std::string(128, '\0');
  std::string destDir = std::string(128, '\0');
  std::int16_t enabled = 0;
  std::int16_t logActivity = 0;
  std::array<std::uint8_t, 214> unused{};
};

// header true: no field is scrambled.
ProgramRecord DecodeProgramRecord(std::string_view bytes, bool header);
std::string EncodeProgramRecord(const ProgramRecord& record, bool header);

extern std::vector<ProgramRecord> ProgramTable;  // slots 0..100 (0..3 after the installers)
extern int currentProgram;

void LoadProgramTitles();
// The title of ProgramTable[currentProgram], cut and trimmed; empty when
// currentProgram is outside the table.
std::string CurrentProgramTitle();
// Starts the table afresh: 101 all-zero slots, currentProgram 0 (tests).
void ResetProgramTitles();

// The reading step of LoadProgramTitles, without file access or messages:
// fills table (101 slots) from the bytes of a program-title file; records
// beyond slot 100 are ignored.
enum class ProgramFileStatus { Loaded, Corrupted, Incompatible };
ProgramFileStatus ParseProgramTitles(std::string_view bytes, std::vector<ProgramRecord>& table);

}  // namespace kovra
