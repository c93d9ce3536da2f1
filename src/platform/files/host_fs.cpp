#include "platform/files/host_fs.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "platform/files/host_fs_internal.h"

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
    // A network or FUSE file system whose server went away (the sshfs
    // client answers "not connected" from then on): a device failure too.
    case ENOTCONN: case ECONNRESET: case ECONNABORTED: case ETIMEDOUT: case EHOSTDOWN:
    case EHOSTUNREACH: case ENETDOWN: case ENETUNREACH: case ESTALE:
      return kDosGeneralFailure;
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

namespace {

// The zone a conversion was made in: the value of TZ (unset apart from
// empty), which decides the answer together with the input.
struct ZoneOfCall {
  bool set = false;
  std::string value;
};

ZoneOfCall CurrentZone() {
  const char* tz = std::getenv("TZ");
  return tz ? ZoneOfCall{true, tz} : ZoneOfCall{};
}

bool SameZone(const ZoneOfCall& a) {
  const char* tz = std::getenv("TZ");
  return tz ? a.set && a.value == tz : !a.set;
}

// The last conversion each way. The files of one item mostly share a
// stamp, and every copy converts it back and forth: the C library's
// conversion (its zone rules walked, and mktime's search) costs more than
// the rest of the stamp's way. The answer of the last call with the same
// input in the same zone is the library's own: mktime starts from the
// offset of its last answer, which is that same answer while no other
// input came between, and localtime_r depends on the input and the zone
// alone.
struct LocalTimeMemo {
  bool valid = false;
  ZoneOfCall zone;
  std::int64_t seconds = 0;
  LocalDateTime when;
};
LocalTimeMemo gLocalTimeMemo;

struct MakeTimeMemo {
  bool valid = false;
  ZoneOfCall zone;
  std::tm in{};
  std::tm out{};
  std::int64_t t = 0;
};
MakeTimeMemo gMakeTimeMemo;

bool SameInput(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
         a.tm_isdst == b.tm_isdst;
}

}  // namespace

LocalDateTime HostLocalTime(std::int64_t seconds) {
  if (gLocalTimeMemo.valid && gLocalTimeMemo.seconds == seconds && SameZone(gLocalTimeMemo.zone)) {
    return gLocalTimeMemo.when;
  }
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
  gLocalTimeMemo = LocalTimeMemo{true, CurrentZone(), seconds, when};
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
  if (gMakeTimeMemo.valid && SameInput(gMakeTimeMemo.in, tm) && SameZone(gMakeTimeMemo.zone)) {
    tm = gMakeTimeMemo.out;
    return gMakeTimeMemo.t;
  }
  const std::tm in = tm;
  ZoneOfCall zone = CurrentZone();
  if (!zone.set) setenv("TZ", ":/etc/localtime", 1);
  const time_t t = mktime(&tm);
  if (!zone.set) unsetenv("TZ");
  gMakeTimeMemo = MakeTimeMemo{true, std::move(zone), in, tm, static_cast<std::int64_t>(t)};
  return static_cast<std::int64_t>(t);
}

std::int64_t HostEpochFromLocal(const LocalDateTime& when) {
  std::tm tm = HostTmOf(when);
  return HostMakeTime(tm);
}

}  // namespace kovra
