// The INI reader and writer: ReadIniValue and WriteIniValue on an INI file
// of the workstation drive, and the line-table functions under them.
//
// Input: a flag byte, the maximum length byte, then section, key and value
// separated by zero bytes, and the rest is the file. Flag bits: 1 names the
// file without its directory, 2 puts it in C:\WINDOWS, 4 has no file.
#include <cstdint>
#include <string>
#include <vector>

#include "core/text_helpers.h"
#include "fuzz_support.h"
#include "workstation/ini_file.h"

using namespace kovra;
using kovra::fuzz::Check;
namespace fs = std::filesystem;

namespace {

bool HasLineBreak(const std::string& text) {
  return text.find('\n') != std::string::npos || text.find('\r') != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const std::uint8_t flags = in.Byte();
  const int maxLength = in.Byte();
  const std::string section = in.Until('\0');
  const std::string key = in.Until('\0');
  const std::string value = in.Until('\0');
  const std::string content = in.Rest();

  // The line table: joining and splitting again gives the same table.
  const std::vector<std::string> lines = SplitDosLines(content);
  Check(SplitDosLines(JoinDosLines(lines)) == lines, "split/join not stable");
  const std::vector<std::string> set = SetIniValue(lines, section, key, value);
  Check(set.size() >= lines.size() && set.size() <= lines.size() + 2,
        "SetIniValue line count");
  bool found = false;
  if (!HasLineBreak(section) && !HasLineBreak(key) && !HasLineBreak(value) &&
      (key.empty() || key[0] != '[')) {
    std::string read = FindIniValue(set, section, key, found);
    Check(found && read == TrimBlanks(value), "a value set is not found",
          fuzz::Printable(read) + " for " + fuzz::Printable(value));
  }

  const fuzz::Drives& drives = fuzz::FreshRun();
  const fs::path hostDir = (flags & 2) ? drives.c / "WINDOWS" : drives.c;
  const std::string dosDir = (flags & 2) ? "C:\\WINDOWS\\" : "C:\\";
  if (flags & 2) fs::create_directories(hostDir);
  // Without a directory the name is looked up in the current directory.
  if ((flags & 1) && (flags & 2)) ChangeDirectory("C:\\WINDOWS");
  const std::string fileName = (flags & 1) ? "WIN.INI" : dosDir + "WIN.INI";
  if (!(flags & 4)) fuzz::WriteHost(hostDir / "WIN.INI", content);
  const std::string home = CurrentDirectoryPath();

  std::string got;
  int length = ReadIniValue(section, key, "DEFAULT", got, maxLength, fileName);
  Check(length == static_cast<int>(got.size()) && length <= maxLength, "read length");
  bool inFile = false;
  std::string expected =
      (flags & 4) ? std::string() : FindIniValue(lines, section, key, inFile);
  if (!inFile) expected = "DEFAULT";
  Check(got == expected.substr(0, static_cast<std::size_t>(maxLength)), "read value",
        fuzz::Printable(got));
  Check(CurrentDirectoryPath() == home, "reading moved the current directory");

  int wrote = WriteIniValue(section, key, value, fileName);
  Check(CurrentDirectoryPath() == home, "writing moved the current directory",
        CurrentDirectoryPath() + " from " + home);
  std::string after;
  const bool exists = fuzz::ReadHost(hostDir / "WIN.INI", after);
  if (flags & 4) {
    Check(wrote == 0 && !exists, "a missing INI file was written");
  } else {
    Check(wrote == -1, "writing an existing INI file failed");
    Check(after == JoinDosLines(set), "the file is not the table SetIniValue gives");
  }
  // The temporary of the write is gone.
  std::error_code ec;
  for (auto it = fs::directory_iterator(hostDir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    Check(name == "WIN.INI" || name == "WINDOWS" || name == "LINK", "left behind", name);
  }
  fuzz::CheckConfined();
  return 0;
}
