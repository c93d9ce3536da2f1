/*
 * Checks three parts of the host layer through its public functions: errno translation, the
 * mapping between drive letters and host directories, and local time conversion. The drive tests
 * share process-wide mappings, so their fixture resets these around each test. Paths are checked
 * in both directions, host to DOS and DOS to host.
 */
#include "platform/host_fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/temp_drive.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

TEST(HostErrno, ConditionTable) {
  struct Case {
    int error;
    ErrnoContext context;
    int condition;
  };
  // ENOENT and EEXIST appear twice because the context decides their result: ENOENT means path not
  // found only when onTheWay is set. EINVAL and ELOOP have no case of their own and reach the
  // default.
  const Case cases[] = {
      {0, {}, kDosOk},
      {ENOENT, {}, kDosFileNotFound},
      {ENOENT, {.onTheWay = true}, kDosPathNotFound},
      {ENOTDIR, {}, kDosPathNotFound},
      {EMFILE, {}, kDosTooManyOpenFiles},
      {ENFILE, {}, kDosTooManyOpenFiles},
      {EACCES, {}, kDosAccessDenied},
      {EPERM, {}, kDosAccessDenied},
      {EEXIST, {}, kDosAccessDenied},
      {EEXIST, {.exclusiveCreate = true}, kDosFileExists},
      {ENOTEMPTY, {}, kDosAccessDenied},
      {EBUSY, {}, kDosAccessDenied},
      {EISDIR, {}, kDosAccessDenied},
      {EBADF, {}, kDosInvalidHandle},
      {EXDEV, {}, kDosNotSameDevice},
      {EROFS, {}, kDosWriteProtected},
      {ENOSPC, {}, kDosDiskFull},
      {EDQUOT, {}, kDosDiskFull},
      {EIO, {}, kDosGeneralFailure},
      {EINVAL, {}, kDosInvalidFunction},
      {ELOOP, {}, kDosInvalidFunction},
  };
  for (const Case& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so the errno is printed to identify the row.
    EXPECT_EQ(DosConditionFromErrno(c.error, c.context), c.condition) << "errno " << c.error;
  }
}

class HostDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override { HostResetDrives(); }
  void TearDown() override { HostResetDrives(); }
};

TEST_F(HostDrivesTest, DosFormTakesTheLongestMappedRoot) {
  HostSetDrive('F', "/srv/server");
  HostSetDrive('G', "/srv/server/kovra/");
  struct Case {
    const char* host;
    const char* dos;
  };
  // /srv/serverx/a shares the characters of F:'s root but not a whole component, so it falls to
  // Z:. The dotted path reduces to /srv/server/kovra/y, where G:'s longer root wins over F:'s.
  const Case cases[] = {
      {"/srv/server/data/File.txt", "F:\\DATA\\FILE.TXT"},
      {"/srv/server/kovra/WSTENDER", "G:\\WSTENDER"},
      {"/srv/server", "F:\\"},
      {"/srv/serverx/a", "Z:\\SRV\\SERVERX\\A"},
      {"/srv/server/./x/../kovra/y", "G:\\Y"},
      {"/usr/bin", "Z:\\USR\\BIN"},
      {"relative/path", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostDosForm(c.host), c.dos) << c.host;
  HostSetDrive('Z', "");
  EXPECT_EQ(HostDosForm("/usr/bin"), "");
  EXPECT_FALSE(HostDriveMapped('Z'));
}

TEST_F(HostDrivesTest, DrivesFromTheEnvironmentAndTheWorkingDirectory) {
  TempDrive scratch('Y');
  fs::create_directories(scratch.root() / "WORK");
  fs::current_path(scratch.root() / "WORK");
  setenv("KOVRA_DRIVE_C", scratch.root().c_str(), 1);
  HostLoadDrivesFromEnvironment();
  // Removed right after loading so later tests don't inherit it; the checks below rely on the
  // mapping already made.
  unsetenv("KOVRA_DRIVE_C");
  EXPECT_TRUE(HostDriveMapped('C'));
  EXPECT_FALSE(HostDriveMapped('Y'));
  EXPECT_TRUE(HostDriveMapped('Z'));
  EXPECT_EQ(HostCurrentDirectory(), "C:\\WORK");
  std::string host;
  EXPECT_EQ(HostHostPath("C:\\WORK", host), kDosOk);
  EXPECT_EQ(host, (scratch.root() / "WORK").string());
  EXPECT_EQ(HostHostPath("C:\\NONE", host), kDosFileNotFound);
  EXPECT_EQ(HostHostPath("Q:\\NONE", host), kDosInvalidDrive);
}

TEST_F(HostDrivesTest, LocalTimeRoundTrip) {
  LocalDateTime when{1999, 12, 31, 23, 59, 58};
  // Comparing fields rather than an epoch value keeps this independent of the machine's time zone.
  // December 1999 passes through tm_mon 11 and tm_year 99 and must come back unchanged.
  EXPECT_EQ(HostLocalTime(HostEpochFromLocal(when)), when);
}

}  // namespace
}  // namespace kovra
