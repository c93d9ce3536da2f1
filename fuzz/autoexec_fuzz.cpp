// The start-up batch file editor EditAutoexec on C:\AUTOEXEC.BAT, and the
// plan it writes (PlanBatchEdit).
//
// Input: a flag byte, then the file. Flag bits: 1 installs (else removes),
// 2 gives the "LH " prefix, 4 adds switches, 8 has no batch file, 16 has a
// backup C:\AUTOEXEC.VLM already, 32 makes the batch file read-only.
#include <cstdint>
#include <string>
#include <vector>

#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "fuzz_support.h"
#include "workstation/autoexec.h"
#include "workstation/ini_file.h"

using namespace kovra;
using kovra::fuzz::Check;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "C:\\KOVRA\\GUARDTSR.EXE";
// Without the extension, so a line that starts the program as GUARDTSR or as GUARDTSR.EXE counts
// alike. It must stay in capitals, because StartLines raises each line to capitals before it
// searches.
constexpr const char* kStem = "C:\\KOVRA\\GUARDTSR";
const std::string kOldBackup = "old backup\r\n";

// Counts lines, not occurrences: a line that names the program twice adds one.
int StartLines(const std::vector<std::string>& lines) {
  int count = 0;
  for (const std::string& line : lines)
    if (ToUpperAscii(line).find(kStem) != std::string::npos) ++count;
  return count;
}

}  // namespace

// A flag byte of 19 (1 + 2 + 16), for example, installs with the "LH " prefix while an old backup
// is present.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const std::uint8_t flags = in.Byte();
  const std::string content = in.Rest();
  const int installFlag = (flags & 1) ? 1 : 0;
  const std::string prefix = (flags & 2) ? "LH " : "";
  const std::string arguments = (flags & 4) ? "/COPY /BOOT /DISK " : "";

  const std::vector<std::string> lines = SplitDosLines(content);
  // Planned from the same arguments that EditAutoexec gets below, so the plan can serve as the
  // expected file.
  const BatchEdit plan = PlanBatchEdit(lines, kProgram, prefix, arguments, installFlag);
  if (installFlag) {
    Check(plan.rewrite && StartLines(plan.lines) == 1, "not one start line after installing");
  } else if (plan.rewrite) {
    Check(plan.lines.size() + 1 == lines.size(), "removal took more than one line");
  } else {
    // A removal may leave the file alone only if no line names the program.
    Check(StartLines(lines) == 0, "a start line was not removed");
  }

  const fuzz::Drives& drives = fuzz::FreshRun();
  const fs::path batch = drives.c / "AUTOEXEC.BAT";
  const fs::path backup = drives.c / "AUTOEXEC.VLM";
  if (!(flags & 8)) fuzz::WriteHost(batch, content);
  if (flags & 16) fuzz::WriteHost(backup, kOldBackup);
  // Bit 8 overrides bit 32, as there is then no file to mark.
  if ((flags & 32) && !(flags & 8)) SetAttributes("C:\\AUTOEXEC.BAT", kAttrReadOnly);
  EditAutoexec("C:\\AUTOEXEC.BAT", kProgram, prefix, arguments, installFlag);

  std::string after, saved;
  const bool exists = fuzz::ReadHost(batch, after);
  const bool backedUp = fuzz::ReadHost(backup, saved);
  if (flags & 16) Check(backedUp && saved == kOldBackup, "an existing backup was replaced");
  if (flags & 8) {
    // A missing AUTOEXEC.BAT is made afresh; installing adds the start line.
    Check(exists, "no start-up file was made");
    // installFlag doubles as the expected count: 1 after installing, 0 after removing.
    Check(StartLines(SplitDosLines(after)) == installFlag, "start lines in a new file");
    fuzz::CheckConfined();
    // The content was never written to the drive here, so the comparisons below would not apply.
    return 0;
  }
  Check(exists, "the start-up file is gone");
  // Each of these three cases forbids a write, and the comparison is byte for byte, so even
  // changed line ends fail.
  if (lines.size() > kBatchLineLimit || (flags & 32) || !plan.rewrite) {
    Check(after == content, "a file that must stay was changed");
  } else {
    Check(after == JoinDosLines(plan.lines), "the file is not the plan");
    // With bit 16 the older backup has to survive instead, which is checked above.
    if (!(flags & 16)) Check(backedUp && saved == content, "the backup is not the old file");
  }
  std::error_code ec;
  // The error_code forms end the loop on a failed listing instead of throwing out of the fuzz
  // target.
  for (auto it = fs::directory_iterator(drives.c, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    Check(name == "AUTOEXEC.BAT" || name == "AUTOEXEC.VLM" || name == "LINK", "left behind", name);
  }
  fuzz::CheckConfined();
  return 0;
}
