#include "platform/host_fs.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/host_fs_internal.h"

namespace kovra {

int DosConditionFromErrno(int error, ErrnoContext context) {
  switch (error) {
    case 0: return kDosOk;
    case ENOENT: return context.onTheWay ? kDosPathNotFound : kDosFileNotFound;
    case ENOTDIR: return kDosPathNotFound;
    case EMFILE: case ENFILE: return kDosTooManyOpenFiles;
    case EEXIST: return context.exclusiveCreate ? kDosFileExists : kDosAccessDenied;
    case EACCES: case EPERM: case ENOTEMPTY: case EBUSY: case EISDIR: return kDosAccessDenied;
    case EBADF: return kDosInvalidHandle;
    case EXDEV: return kDosNotSameDevice;
    case EROFS: return kDosWriteProtected;
    // A full disk is reported as such wherever it happens (also when a
    // directory or a file could not be made for want of space).
    case ENOSPC: case EDQUOT: return kDosDiskFull;
    case EIO: return kDosGeneralFailure;
    default: return kDosInvalidFunction;
  }
}

namespace hostfs {

std::string Join(const std::string& dir, const std::string& name) {
  std::string path;
  const bool root = dir == "/";
  path.reserve((root ? 0 : dir.size()) + 1 + name.size());
  if (!root) path = dir;
  path += '/';
  path += name;
  return path;
}

bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace hostfs

// --- Time -----------------------------------------------------------------------

LocalDateTime HostLocalTime(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  LocalDateTime when;
  when.year = tm.tm_year + 1900;
  when.month = tm.tm_mon + 1;
  when.day = tm.tm_mday;
  when.hour = tm.tm_hour;
  when.minute = tm.tm_min;
  when.second = tm.tm_sec;
  return when;
}

std::tm HostTmOf(const LocalDateTime& when) {
  std::tm tm{};
  tm.tm_year = when.year - 1900;
  tm.tm_mon = when.month - 1;
  tm.tm_mday = when.day;
  tm.tm_hour = when.hour;
  tm.tm_min = when.minute;
  tm.tm_sec = when.second;
  tm.tm_isdst = -1;
  return tm;
}

// With TZ unset the C library's mktime looks at /etc/localtime again on
// every call (a stat, to notice a new zone file); with TZ naming that same
// file, as read before, it uses the zone it has. So TZ names it for the
// call and goes again: the results are mktime's own (its daylight-saving
// guesses at the edges included) and the environment is as it was. A
// zone file replaced during a run is not seen. Only the agent's own
// thread reads or changes the environment.
std::int64_t HostMakeTime(std::tm& tm) {
  const bool unset = std::getenv("TZ") == nullptr;
  if (unset) setenv("TZ", ":/etc/localtime", 1);
  const time_t t = mktime(&tm);
  if (unset) unsetenv("TZ");
  return static_cast<std::int64_t>(t);
}

std::int64_t HostEpochFromLocal(const LocalDateTime& when) {
  std::tm tm = HostTmOf(when);
  return HostMakeTime(tm);
}

}  // namespace kovra
