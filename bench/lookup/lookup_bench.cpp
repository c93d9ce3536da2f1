// Lookup benchmark: 1,000 names looked up in capitals in a host directory
// of files named in small letters, for directories of 1,000 and 10,000
// files. The cost per lookup must not grow with the directory.
//
// Passes per directory size:
//   cold      the first 1,000 lookups (the listing is read, each file stat'ed)
//   warm      the same 1,000 lookups again (cache only)
//   settled   warm, with the directory's time two minutes in the past (no
//             confirming lstat per lookup)
//   scan      reference: one readdir + case-insensitive compare per lookup,
//             what the cache avoids
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dos/file_services.h"
#include "platform/files/host_fs.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLookups = 1000;

std::string HostName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%07d.txt", i);
  return name;
}

std::string DosName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "C:\\F%07d.TXT", i);
  return name;
}

double NsPerLookup(Clock::duration d) {
  return std::chrono::duration<double, std::nano>(d).count() / kLookups;
}

// Spread over the whole directory.
int Pick(int i, int files) { return static_cast<int>((static_cast<long long>(i) * 7919) % files); }

bool LookupAll(int files) {
  bool ok = true;
  for (int i = 0; i < kLookups; ++i) {
    ok = kovra::FileExists(DosName(Pick(i, files))) == -1 && ok;
  }
  return ok;
}

bool ScanAll(const fs::path& dir, int files) {
  bool ok = true;
  for (int i = 0; i < kLookups; ++i) {
    std::string wanted = DosName(Pick(i, files)).substr(3);
    DIR* d = opendir(dir.c_str());
    bool found = false;
    while (dirent* e = readdir(d)) {
      if (strcasecmp(e->d_name, wanted.c_str()) == 0) {
        struct stat st;
        found = stat((dir / e->d_name).c_str(), &st) == 0;
        break;
      }
    }
    closedir(d);
    ok = ok && found;
  }
  return ok;
}

}  // namespace

int main() {
  std::printf("%-8s %12s %12s %12s %12s   (ns per lookup)\n", "files", "cold", "warm", "settled", "scan");
  for (int files : {1000, 10000}) {
    std::string pattern = (fs::temp_directory_path() / "kovra-lookup-XXXXXX").string();
    fs::path dir = mkdtemp(pattern.data());
    for (int i = 0; i < files; ++i) std::ofstream(dir / HostName(i)) << "x";
    kovra::HostResetDrives();
    kovra::ResetFileServices();
    kovra::HostSetDrive('C', dir.string());

    auto t0 = Clock::now();
    bool ok = LookupAll(files);
    auto t1 = Clock::now();
    ok = LookupAll(files) && ok;
    auto t2 = Clock::now();
    // The directory's time well in the past: lookups trust the listing.
    struct timespec old[2];
    clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 120;
    old[1] = old[0];
    utimensat(AT_FDCWD, dir.c_str(), old, 0);
    LookupAll(files);  // reads the listing again once (the time changed)
    auto t3 = Clock::now();
    ok = LookupAll(files) && ok;
    auto t4 = Clock::now();
    ok = ScanAll(dir, files) && ok;
    auto t5 = Clock::now();

    std::printf("%-8d %12.0f %12.0f %12.0f %12.0f\n", files, NsPerLookup(t1 - t0), NsPerLookup(t2 - t1),
                NsPerLookup(t4 - t3), NsPerLookup(t5 - t4));
    kovra::HostResetDrives();
    fs::remove_all(dir);
    if (!ok) {
      std::fprintf(stderr, "a lookup failed\n");
      return 1;
    }
  }
  return 0;
}
