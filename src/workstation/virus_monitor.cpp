#include "workstation/virus_monitor.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "distribution/copy.h"
#include "distribution/file_list.h"
#include "distribution/path_utils.h"
#include "distribution/sync.h"
#include "dos/file_services.h"
#include "workstation/autoexec.h"
#include "workstation/ini_file.h"
#include "workstation/installer_item.h"

namespace kovra {

namespace {

constexpr const char* kMonitorFile = "GUARDTSR.EXE";
constexpr const char* kInstalledMonitor = "C:\\KOVRA\\GUARDTSR.EXE";

// The program file ends in a 20-byte trailer whose first two bytes give the
// offset of the 63-byte message area (16-bit little-endian). The area holds
// up to 60 characters, carriage return, line feed, "$" and zero bytes.
constexpr std::size_t kTrailerSize = 20;
constexpr std::size_t kAreaSize = 63;
constexpr std::size_t kMessageLimit = 60;
const std::string kAreaEnd = "\r\n$";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasMessageArea(const std::string& programFile) {
  std::string content;
  ReadWholeFile(programFile, content);
  return !FileErrorFlag() && MonitorAreaOffset(content) >= 0;
}

}  // namespace

std::int16_t SettingNumber(const std::string& value) {
  std::size_t i = value.find_first_not_of(' ');
  if (i == std::string::npos) return 0;
  bool negative = false;
  if (value[i] == '+' || value[i] == '-') {
    negative = value[i] == '-';
    ++i;
  }
  // The longest decimal number at i: digits, a point and digits, and an
  // exponent only when digits follow it.
  std::size_t start = i, end = i;
  while (end < value.size() && IsDigit(value[end])) ++end;
  if (end < value.size() && value[end] == '.') {
    ++end;
    while (end < value.size() && IsDigit(value[end])) ++end;
  }
  std::string digits = value.substr(start, end - start);
  if (digits.find_first_of("0123456789") == std::string::npos) return 0;
  if (end < value.size() && (value[end] == 'E' || value[end] == 'e' ||
                             value[end] == 'D' || value[end] == 'd')) {
    std::size_t e = end + 1;
    if (e < value.size() && (value[e] == '+' || value[e] == '-')) ++e;
    if (e < value.size() && IsDigit(value[e])) {
      std::size_t stop = e;
      while (stop < value.size() && IsDigit(value[stop])) ++stop;
      digits += "e" + value.substr(end + 1, stop - end - 1);
    }
  }
  if (digits[0] == '.') digits.insert(0, "0");
  double number = 0;
  auto [rest, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  (void)rest;
  if (error == std::errc::result_out_of_range) {
    // Too small to hold is 0; too large runs to the end of the range below.
    const std::size_t e = digits.find('e');
    number = e != std::string::npos && e + 1 < digits.size() && digits[e + 1] == '-' ? 0 : HUGE_VAL;
  }
  if (negative) number = -number;
  // Half to the even neighbour (the default rounding mode); a value beyond
  // the 16-bit range is held at its end rather than wrapped.
  double rounded = std::nearbyint(number);
  rounded = std::clamp(rounded, -32768.0, 32767.0);
  return static_cast<std::int16_t>(rounded);
}

MonitorSettings ParseMonitorSettings(const std::vector<std::string>& lines) {
  MonitorSettings settings;
  const std::size_t count = std::min(lines.size(), kMonitorSettingsLines);
  for (std::size_t n = 0; n < count; ++n) {
    const std::string& line = lines[n];
    const std::size_t blank = line.find(' ');
    const std::size_t colon = line.find(':');
    // A line without a colon names no setting, like one whose first blank
    // comes after its colon.
    if (blank == std::string::npos || colon == std::string::npos || blank > colon) continue;
    const std::string name = ToUpperAscii(line.substr(0, blank));
    const std::string value = colon + 2 < line.size() ? line.substr(colon + 2) : std::string();
    if (name == "VSINSTALL") {
      settings.installFlag = SettingNumber(value);
    } else if (name == "VSIOPTION") {
      settings.installOption = SettingNumber(value);
    } else if (name == "VSCOPY") {
      if (SettingNumber(value) > 0) settings.switches += "/COPY ";
    } else if (name == "VSBOOT") {
      if (SettingNumber(value) > 0) settings.switches += "/BOOT ";
    } else if (name == "VSWARM") {
      if (SettingNumber(value) > 0) settings.switches += "/WARM ";
    } else if (name == "VSFREEZE") {
      if (SettingNumber(value) > 0) settings.switches += "/FREEZE ";
    } else if (name == "VSPATH") {
      settings.batchFile = value;
    } else if (name == "VSMSG") {
      settings.message = value;
    }
  }
  return settings;
}

void MonitorStartOptions(const MonitorSettings& settings, int dosVersion,
                         std::string& prefix, std::string& switches) {
  prefix.clear();
  switches = settings.switches;
  if (settings.installOption == 1) switches += "/DISK ";
  if (settings.installOption == 2 && dosVersion > 499) prefix = "LH ";
}

std::string MonitorMessageArea(const std::string& message) {
  std::string area = TrimBlanks(message).substr(0, kMessageLimit) + kAreaEnd;
  area.resize(kAreaSize, '\0');
  return area;
}

long MonitorAreaOffset(const std::string& content) {
  if (content.size() < kTrailerSize) return -1;
  return MonitorAreaOffset(std::string_view(content).substr(content.size() - kTrailerSize), content.size());
}

long MonitorAreaOffset(std::string_view trailer, std::uint64_t fileSize) {
  if (trailer.size() < kTrailerSize || fileSize < kTrailerSize) return -1;
  const std::uint64_t trailerAt = fileSize - kTrailerSize;
  const std::uint64_t offset = static_cast<unsigned char>(trailer[0]) +
                               256u * static_cast<unsigned char>(trailer[1]);
  // The trailer is outside input: an area that would run into the trailer
  // or past the end is no area at all, so nothing is read there and
  // nothing is ever written there.
  if (offset + kAreaSize > trailerAt) return -1;
  return static_cast<long>(offset);
}

std::string MonitorMessageFromArea(const std::string& area) {
  std::string text = CutAtNul(area.substr(0, kMessageLimit));
  if (text.size() >= kAreaEnd.size() && text.compare(text.size() - kAreaEnd.size(), kAreaEnd.size(), kAreaEnd) == 0)
    text.resize(text.size() - kAreaEnd.size());
  return text;
}

std::string MonitorMessage(const std::string& programFile, const std::string& message, int mode) {
  if (!FileExists(programFile)) return {};
  std::string content;
  ReadWholeFile(programFile, content);
  if (FileErrorFlag()) return {};
  const long offset = MonitorAreaOffset(content);
  if (offset < 0) return {};
  if (mode != -1)
    return MonitorMessageFromArea(content.substr(static_cast<std::size_t>(offset), kAreaSize));

  // The 63 bytes are written in place, so every other byte of the program
  // stays as it is, at the area's offset named with the write, on a handle
  // that read nothing: a FAT driver that keeps a position of its own puts
  // a write after a read where the read ended.
  int handle = -1;
  OpenFile(programFile, handle);
  if (FileErrorFlag()) return {};
  WriteBlockAt(handle, offset, MonitorMessageArea(message));
  CloseFile(handle);
  return {};
}

void InstallVirusMonitor() {
  const std::string settingsFile = groupNumberText + ".GRD";
  if (!FileExists(settingsFile)) return;
  // Only the first 50 lines count, each cut to its first bytes: the file is
  // read no further than they go, and a line of any length costs no memory.
  DosLineCutter cutter;
  cutter.maxLength = kMonitorSettingsLineLimit;
  cutter.maxLines = kMonitorSettingsLines;
  // Settings that could not be read are not acted on: a missing VSINSTALL
  // line would otherwise remove the monitor's start-up line.
  if (ReadDosLines(settingsFile, cutter,
                   [](DosLineCutter& read) { return read.lines.size() < read.maxLines; }) != 0)
    return;
  const MonitorSettings settings = ParseMonitorSettings(cutter.lines);

  std::string prefix, switches;
  if (settings.installFlag != 0) {
    if (!SyncInstallerItem("Virus Monitor", {kMonitorFile})) return;

    FileInfo installedInfo, sourceInfo;
    GetFileInfo(kInstalledMonitor, installedInfo);
    GetFileInfo(kMonitorFile, sourceInfo);
    MonitorStartOptions(settings, DosVersion(), prefix, switches);

    // Exact comparison (a kept quirk): a message that is stored shortened
    // (over 60 characters, or with outer blanks) is written again at every
    // run, and the stamp given back keeps the copy current for the sync.
    // A copy whose trailer points nowhere has no message area: it is left
    // alone rather than touched for a write that cannot happen.
    if (MonitorMessage(kInstalledMonitor, "", 0) != settings.message &&
        HasMessageArea(kInstalledMonitor)) {
      SetAttributes(kInstalledMonitor, 0);
      MonitorMessage(kInstalledMonitor, settings.message, -1);
      RecordEvent(kInstalledMonitor, "Updating File", 0);
      std::string timeText, dateText;
      FormatStampTexts(sourceInfo, timeText, dateText);
      SetFileStamp(kInstalledMonitor, timeText, dateText);
      SetAttributes(kInstalledMonitor,
                    installedInfo.attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive));
    }
  }
  const std::string batchFile = settings.batchFile.empty() ? "C:\\AUTOEXEC.BAT" : settings.batchFile;
  EditAutoexec(batchFile, kInstalledMonitor, prefix, switches, settings.installFlag);
}

}  // namespace kovra
