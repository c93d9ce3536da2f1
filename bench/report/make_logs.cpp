// Writes the shared logs of a large fleet for the report benchmark, with
// the agent's own station and event line builders: AGENT.LOG of about
// MEGABYTES, AGENTERR.LOG of about a tenth of it, blocks of STATIONS
// workstations logging in day after day from 1995-01-02 on.
//
// Usage: make_logs DIR MEGABYTES STATIONS
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/activity_log.h"

using namespace kovra;

namespace {

constexpr const char* kTitles[] = {"Word Processor", "Spreadsheet", "Lab Tools", "Virus Monitor"};
constexpr const char* kErrors[] = {"Source Directory Not Found!", "Cannot Delete File!",
                                   "Date Matches, Size Does Not!"};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_logs DIR MEGABYTES STATIONS\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long long target = std::atoll(argv[2]) * 1024 * 1024;
  const int stations = std::atoi(argv[3]);
  std::FILE* activity = std::fopen((dir + "/AGENT.LOG").c_str(), "wb");
  std::FILE* errors = std::fopen((dir + "/AGENTERR.LOG").c_str(), "wb");
  if (!activity || !errors) return 1;
  std::string a = NewLogHeading(false), e = NewLogHeading(true);
  long long written = 0;
  int day = 0;
  while (written < target) {
    // One day of logins: every station, one block each; every tenth an
    // error block.
    const int month = 1 + day / 28 % 12, dayOfMonth = 1 + day % 28, year = 1995 + day / 336;
    for (int s = 0; s < stations && written < target; ++s) {
      const std::string name = "PC" + std::to_string(1000 + s);
      const int hour = 7 + s % 3, minute = s % 60;
      a += StationLine(name, "", month, dayOfMonth, year, hour, minute, s % 60) + "\r\n";
      a += EventLine(kTitles[s % 4], "Checking") + "\r\n";
      for (int f = 0; f < 12; ++f)
        a += EventLine("C:\\APPS\\WP\\F" + std::to_string(f) + ".DAT", f % 2 ? "Updating File" : "Adding File") +
             "\r\n";
      if ((s + day) % 10 == 0) {
        e += StationLine(name, kTitles[(s + day) % 4], month, dayOfMonth, year, hour, minute, s % 60) + "\r\n";
        e += EventLine("C:\\APPS\\WP\\F1.DAT", kErrors[(s + day) % 3]) + "\r\n";
      }
      if (a.size() > (1 << 20)) {
        std::fwrite(a.data(), 1, a.size(), activity);
        std::fwrite(e.data(), 1, e.size(), errors);
        written += static_cast<long long>(a.size());
        a.clear();
        e.clear();
      }
    }
    ++day;
  }
  std::fwrite(a.data(), 1, a.size(), activity);
  std::fwrite(e.data(), 1, e.size(), errors);
  return std::fclose(activity) == 0 && std::fclose(errors) == 0 ? 0 : 1;
}
