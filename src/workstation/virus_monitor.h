// The resident virus monitor and its alert message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

void InstallVirusMonitor();
// mode -1 writes message; any other value reads the stored message.
std::string MonitorMessage(const std::string& programFile, const std::string& message, int mode);

// The group's settings as read from <group>.GRD.
struct MonitorSettings {
  std::int16_t installFlag = 0;  // VSINSTALL
  std::int16_t installOption = 0;  // VSIOPTION
  std::string switches;          // "/COPY " etc. in line order, without "/DISK "
  std::string batchFile;         // VSPATH as read
  std::string message;           // VSMSG as read
};

constexpr std::size_t kMonitorSettingsLines = 50;
// A settings line is read up to this many bytes (a path or a message of 60
// characters is far shorter); the rest of a longer line is passed over.
constexpr std::size_t kMonitorSettingsLineLimit = 1024;

// Reads at most the first 50 lines; later lines override earlier ones.
MonitorSettings ParseMonitorSettings(const std::vector<std::string>& lines);
// A numeric setting: decimal, leading blanks skipped, read up to the first
// character that cannot continue the number, rounded half to even and
// held to the 16-bit range.
std::int16_t SettingNumber(const std::string& value);
// The start-up line's prefix and switches for an installed monitor.
void MonitorStartOptions(const MonitorSettings& settings, int dosVersion,
                         std::string& prefix, std::string& switches);

// The message area: its 63 bytes for a message, and where it lies in a
// program file of the given content (-1 when the trailer points nowhere the
// area fits before the trailer).
std::string MonitorMessageArea(const std::string& message);
long MonitorAreaOffset(const std::string& content);
// The same from the file's size and its last 20 bytes alone (fewer bytes:
// no area).
long MonitorAreaOffset(std::string_view trailer, std::uint64_t fileSize);
std::string MonitorMessageFromArea(const std::string& area);

}  // namespace kovra
