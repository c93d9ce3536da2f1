// Placeholder until the SFTP drive lands: a drive named by an sftp:// URL
// answers every operation as a drive that is not there.
#include "platform/files/drive_kind.h"

namespace kovra {

namespace {

// Fills a table of drive operations with fixed answers, so that a caller going through the table
// needs no special case for this kind of drive. The answer depends on what an operation is given:
// one that takes a name or path reports kDosInvalidDrive through NoDrive, one that takes a handle
// number reports kDosInvalidHandle, and handleOpen says false. The hints about coming lookups, the
// sharing calls and resetFiles return nothing and do nothing. No state is kept between calls, so
// they may come in any order.
int NoDrive() { return kDosInvalidDrive; }

}  // namespace

// Reference parameters are left unnamed and never written: after a failed open or length the
// caller's variable still holds its old value, so the condition must be looked at first. For
// example, open gives kDosInvalidDrive and no handle, and read on handle 5 gives kDosInvalidHandle
// without setting the count. The int{...} makes each lambda's deduced return type int, as
// NoDrive's declared type does. Designated initializers must stay in the order in which DriveKind
// declares its members, or this does not compile.
const DriveKind& SftpDriveKind() {
  static const DriveKind kind{
      .name = "sftp",
      .hostPath = [](const std::string&, std::string&) { return NoDrive(); },
      .changeDirectory = [](const std::string&) { return NoDrive(); },
      .find = [](const std::string&, int, std::vector<HostEntryInfo>&, HostDetail) { return NoDrive(); },
      .getAttributes = [](const std::string&, int&) { return NoDrive(); },
      .setAttributes = [](const std::string&, int) { return NoDrive(); },
      .setTime = [](const std::string&, std::int64_t) { return NoDrive(); },
      .makeDirectory = [](const std::string&) { return NoDrive(); },
      .removeDirectory = [](const std::string&) { return NoDrive(); },
      .deleteFile = [](const std::string&) { return NoDrive(); },
      .renameFile = [](const std::string&, const std::string&) { return NoDrive(); },
      .readWholeFile = [](const std::string&, std::string&) { return NoDrive(); },
      .appendToFile = [](const std::string&, const std::string&, const std::string&) { return NoDrive(); },
      .replaceFile = [](const std::string&, const std::string&, int) { return NoDrive(); },
      .createLockFile = [](const std::string&) { return NoDrive(); },
      .removeLockFile = [](const std::string&) { return NoDrive(); },
      .lookAtLock = [](const std::string&, HostLockStamp&) { return NoDrive(); },
      .breakStaleLock = [](const std::string&, const HostLockStamp&) { return NoDrive(); },
      .appendLogBlock = [](const std::string&, const std::string&, const std::string&) { return NoDrive(); },
      .serverLength = [](const std::string&, std::int64_t&) { return NoDrive(); },
      .open = [](const std::string&, HostOpenMode, int&) { return NoDrive(); },
      .close = [](int) { return int{kDosInvalidHandle}; },
      .read = [](int, char*, std::size_t, std::size_t&) { return int{kDosInvalidHandle}; },
      .write = [](int, const char*, std::size_t, std::size_t&) { return int{kDosInvalidHandle}; },
      .writeAt = [](int, std::int64_t, const char*, std::size_t, std::size_t&) { return int{kDosInvalidHandle}; },
      .length = [](int, std::int64_t&) { return int{kDosInvalidHandle}; },
      .seekCurrent = [](int, std::int64_t) { return int{kDosInvalidHandle}; },
      .handleTime = [](int, std::int64_t&) { return int{kDosInvalidHandle}; },
      .setHandleTime = [](int, std::int64_t) { return int{kDosInvalidHandle}; },
      .copy = [](int, int, std::int64_t, std::int64_t&, bool&) { return int{kDosInvalidHandle}; },
      .handleOpen = [](int) { return false; },
      .rewriteWhole = [](int, const std::string&) { return int{kDosInvalidHandle}; },
      .syncHandle = [](int) { return int{kDosInvalidHandle}; },
      .createTemporary = [](const std::string&, int&) { return NoDrive(); },
      .reserve = [](int, std::int64_t) { return int{kDosInvalidHandle}; },
      .commitTemporary = [](int, const std::string&, bool) { return int{kDosInvalidHandle}; },
      .discardTemporary = [](int) { return int{kDosInvalidHandle}; },
      .removeStaleTemporaries = [](const std::string&) { return NoDrive(); },
      .expectLookups = [](const std::string&, const std::vector<std::string>&, HostDetail) {},
      .expectDirectory = [](const std::string&, std::size_t) {},
      .expectLaterLookup = [](const std::string&) {},
      .forgetDirectory = [](const std::string&) {},
      .shareDirectory = [](const std::string&) {},
      .alwaysAskHost = [](const std::string&) {},
      .resetFiles = [] {},
  };
  // The table is a function-local static, built once at the first call, even with several threads,
  // so the reference stays valid after the return and each call gives the same object.
  return kind;
}

}  // namespace kovra
