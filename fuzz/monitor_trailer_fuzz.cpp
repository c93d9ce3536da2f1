// The monitor program's trailer and message area: MonitorMessage reading
// and writing C:\KOVRA\GUARDTSR.EXE, whose trailer is outside input. A
// write changes the 63 bytes of the area and nothing else, and never the
// file's length.
//
// Input: the message length byte, the message, then the program file.
#include <cstdint>
#include <string>

#include "core/text_helpers.h"
#include "fuzz_support.h"
#include "workstation/virus_monitor.h"

using namespace kovra;
using kovra::fuzz::Check;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const std::string message = in.Take(in.Byte());
  const std::string program = in.Rest();

  const long offset = MonitorAreaOffset(program);
  Check(offset == -1 || (offset >= 0 && static_cast<std::size_t>(offset) + 63 + 20 <= program.size()),
        "the area overlaps the trailer or the end", std::to_string(offset));
  const std::string area = MonitorMessageArea(message);
  Check(area.size() == 63, "area size");
  const std::string shown = MonitorMessageFromArea(area);
  Check(shown.size() <= 60, "message longer than the area holds");

  const fuzz::Drives& drives = fuzz::FreshRun();
  const fs::path file = drives.c / "KOVRA" / "GUARDTSR.EXE";
  fuzz::WriteHost(file, program);
  const std::string name = "C:\\KOVRA\\GUARDTSR.EXE";
  const std::string read = MonitorMessage(name, "", 0);
  if (offset < 0)
    Check(read.empty(), "a message read where there is no area");
  else
    Check(read == MonitorMessageFromArea(program.substr(static_cast<std::size_t>(offset), 63)),
          "read message");

  MonitorMessage(name, message, -1);
  std::string after;
  Check(fuzz::ReadHost(file, after), "the program is gone");
  Check(after.size() == program.size(), "the program changed its length",
        std::to_string(program.size()) + " -> " + std::to_string(after.size()));
  if (offset < 0) {
    Check(after == program, "a program without an area was written");
  } else {
    const auto at = static_cast<std::size_t>(offset);
    Check(after.compare(0, at, program, 0, at) == 0 &&
              after.compare(at + 63, std::string::npos, program, at + 63, std::string::npos) == 0,
          "bytes outside the area changed");
    Check(after.compare(at, 63, area) == 0, "the area is not the message");
    Check(MonitorMessage(name, "", 0) == shown, "the written message reads differently");
  }
  fuzz::CheckConfined();
  return 0;
}
