// Stand-ins for the seam's handle numbers and drive directories until the
// dispatch lands (weak: the seam's own definitions win).
#include <set>

#include "platform/files/drive_kind.h"
#include "platform/files/host_fs_internal.h"

namespace kovra {

namespace {
std::set<int> gClaimed;
}

__attribute__((weak)) int DriveClaimHandle(const DriveKind&) {
  int n = 1000;
  while (gClaimed.count(n)) ++n;
  gClaimed.insert(n);
  return n;
}

__attribute__((weak)) void DriveReleaseHandle(int handle) { gClaimed.erase(handle); }

__attribute__((weak)) void HostSetDriveDirectory(char letter, std::vector<std::string> components) {
  if (hostfs::Drive* d = hostfs::DriveOf(letter)) d->cwd = std::move(components);
}

}  // namespace kovra
