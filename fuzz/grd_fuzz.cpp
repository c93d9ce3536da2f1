// The virus-monitor settings <group>.GRD: the line parser and the number
// reader over the input's lines, and InstallVirusMonitor on the drives
// with the input as F:\12345.GRD, the monitor program F:\GUARDTSR.EXE
// beside it and a start-up file C:\AUTOEXEC.BAT. Whatever VSPATH names
// (any path on any drive) must stay inside the drives.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/text_helpers.h"
#include "fuzz_support.h"
#include "workstation/ini_file.h"
#include "workstation/virus_monitor.h"

using namespace kovra;
using kovra::fuzz::Check;

namespace {

// A monitor program: some code bytes, the 63-byte message area, and the
// 20-byte trailer whose first two bytes give the area's offset.
std::string MonitorProgram() {
  std::string program(40, '\x90');
  program += MonitorMessageArea("Virus found: call the help desk");
  std::string trailer(20, '\0');
  trailer[0] = 40;
  return program + trailer;
}

const std::string kAutoexec = "@echo off\r\nprompt $p$g\r\nC:\\DOS\\MOUSE.COM\r\npath C:\\DOS\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = SplitDosLines(content);
  const MonitorSettings settings = ParseMonitorSettings(lines);

  // The switches are whole known words, each followed by a blank.
  std::string switches = settings.switches;
  for (const char* word : {"/COPY ", "/BOOT ", "/WARM ", "/FREEZE "}) {
    std::size_t at;
    while ((at = switches.find(word)) != std::string::npos) switches.erase(at, std::strlen(word));
  }
  Check(switches.empty(), "unknown switches", settings.switches);
  for (int version : {330, 500, 622}) {
    std::string prefix, options;
    MonitorStartOptions(settings, version, prefix, options);
    Check(prefix.empty() || (prefix == "LH " && version > 499), "prefix", prefix);
  }
  for (const std::string& line : lines) {
    std::int16_t number = SettingNumber(line);
    // The number of a text that is a plain small integer is that integer.
    if (!line.empty() && line.size() <= 4 &&
        line.find_first_not_of("0123456789") == std::string::npos)
      Check(number == std::stoi(line), "integer setting", line);
  }

  const fuzz::Drives& drives = fuzz::FreshRun("/Q", 'F');
  groupNumberText = "12345";
  const std::string program = MonitorProgram();
  fuzz::WriteHost(drives.f / "12345.GRD", content);
  fuzz::WriteHost(drives.f / "GUARDTSR.EXE", program);
  fuzz::WriteHost(drives.c / "AUTOEXEC.BAT", kAutoexec);
  InstallVirusMonitor();

  std::string after;
  if (settings.batchFile.empty()) {
    // Nothing on the server is written when no setting points there.
    Check(fuzz::ReadHost(drives.f / "12345.GRD", after) && after == content,
          "the settings file changed");
    Check(fuzz::ReadHost(drives.f / "GUARDTSR.EXE", after) && after == program,
          "the monitor program on the server changed");
    Check(fuzz::ReadHost(drives.c / "AUTOEXEC.BAT", after), "the start-up file is gone");
    const std::vector<std::string> batch = SplitDosLines(after);
    int startLines = 0;
    for (const std::string& line : batch)
      if (ToUpperAscii(line).find("C:\\KOVRA\\GUARDTSR") != std::string::npos) ++startLines;
    if (settings.installFlag != 0)
      Check(startLines == 1, "start lines after installing", std::to_string(startLines));
    else
      Check(startLines == 0, "start lines after removing", std::to_string(startLines));
  }
  if (settings.installFlag != 0 &&
      fuzz::ReadHost(drives.c / "KOVRA" / "GUARDTSR.EXE", after)) {
    Check(after.size() == program.size(), "the installed monitor changed its length");
    Check(after.compare(0, 40, program, 0, 40) == 0 &&
              after.compare(103, std::string::npos, program, 103, std::string::npos) == 0,
          "bytes outside the message area changed");
  }
  fuzz::CheckConfined();
  return 0;
}
