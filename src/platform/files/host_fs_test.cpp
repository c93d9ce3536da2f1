#include "platform/files/host_fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/temp_drive.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

TEST(HostErrno, ConditionTable) {
  struct Case {
    int error;
    ErrnoContext context;
    int condition;
  };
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
      {ENOTCONN, {}, kDosGeneralFailure},
      {ECONNRESET, {}, kDosGeneralFailure},
      {ESTALE, {}, kDosGeneralFailure},
      {EINVAL, {}, kDosInvalidFunction},
      {ELOOP, {}, kDosInvalidFunction},
  };
  for (const Case& c : cases) {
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
  EXPECT_EQ(HostLocalTime(HostEpochFromLocal(when)), when);
}

// The conversion of a local time is the C library's mktime, also at the
// changes of daylight saving (an hour that does not exist, one that comes
// twice), with the host's zone (TZ unset) and with one that TZ names; the
// environment stays as it was.
TEST_F(HostDrivesTest, MakeTimeIsTheLibrarysAtTheDaylightSavingEdges) {
  const char* had = std::getenv("TZ");
  const std::string saved = had ? had : "";
  const LocalDateTime times[] = {
      {2026, 3, 29, 1, 59, 58}, {2026, 3, 29, 2, 30, 0}, {2026, 3, 29, 3, 0, 0},
      {2026, 10, 25, 1, 59, 58}, {2026, 10, 25, 2, 30, 0}, {2026, 10, 25, 3, 0, 0},
      {2026, 3, 8, 2, 30, 0},   {2026, 11, 1, 1, 30, 0},  {2026, 7, 1, 12, 0, 0},
  };
  for (const char* zone : {static_cast<const char*>(nullptr), "CET-1CEST,M3.5.0,M10.5.0/3",
                           "EST5EDT,M3.2.0,M11.1.0"}) {
    if (zone) setenv("TZ", zone, 1);
    else unsetenv("TZ");
    tzset();
    for (const LocalDateTime& when : times) {
      std::tm expected = HostTmOf(when), got = HostTmOf(when);
      const time_t t = mktime(&expected);
      EXPECT_EQ(HostMakeTime(got), static_cast<std::int64_t>(t)) << (zone ? zone : "host") << " "
                                                                  << when.month << "-" << when.day
                                                                  << " " << when.hour;
      EXPECT_EQ(got.tm_isdst, expected.tm_isdst);
      EXPECT_EQ(got.tm_hour, expected.tm_hour);
      EXPECT_EQ(HostEpochFromLocal(when), static_cast<std::int64_t>(t));
      const char* now = std::getenv("TZ");
      EXPECT_EQ(now ? std::string(now) : std::string("(unset)"), zone ? zone : "(unset)");
    }
  }
  if (had) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The same input converted again after TZ changed is converted in the new
// zone, both ways (the last conversion is kept, with its zone).
TEST_F(HostDrivesTest, TimeConvertedAgainAfterTheZoneChangedFollowsTheZone) {
  const char* had = std::getenv("TZ");
  const std::string saved = had ? had : "";
  const LocalDateTime when{2026, 7, 1, 12, 0, 0};
  const std::int64_t seconds = 1782900000;
  for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "UTC0"}) {
    setenv("TZ", zone, 1);
    tzset();
    std::tm expected = HostTmOf(when);
    const time_t t = mktime(&expected);
    EXPECT_EQ(HostEpochFromLocal(when), static_cast<std::int64_t>(t)) << zone;
    const time_t at = static_cast<time_t>(seconds);
    std::tm local{};
    localtime_r(&at, &local);
    const LocalDateTime got = HostLocalTime(seconds);
    EXPECT_EQ(got.hour, local.tm_hour) << zone;
    EXPECT_EQ(got.day, local.tm_mday) << zone;
  }
  if (had) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}


// The listing cache against changes made behind the agent's back.
class HostCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostResetDrives();
    c_ = std::make_unique<TempDrive>('C');
  }
  void TearDown() override {
    c_.reset();
    HostResetDrives();
  }
  const TempDrive& c() const { return *c_; }
  // What one lookup of a single name answers: -1 when nothing is found.
  static long long SizeOf(const std::string& dosName, int* attributes = nullptr) {
    std::vector<HostEntryInfo> found;
    if (HostFind(dosName, 0x16, found) != kDosOk || found.empty()) return -1;
    if (attributes) *attributes = found.front().attributes;
    return static_cast<long long>(found.front().size);
  }
  // Replaces a host file by a rename, as other writers do.
  void ReplaceOnHost(const std::string& relative, const std::string& content) const {
    c().Write(relative + ".new", content);
    fs::rename(c().root() / (relative + ".new"), c().root() / relative);
  }

  std::unique_ptr<TempDrive> c_;
};

TEST_F(HostCacheTest, FileReplacedBehindTheAgentsBackIsLookedAtAfresh) {
  c().Write("DIR/a.txt", "1");
  EXPECT_EQ(SizeOf("C:\\DIR\\A.TXT"), 1);
  EXPECT_EQ(SizeOf("C:\\DIR\\A.TXT"), 1);  // from the cache
  ReplaceOnHost("DIR/a.txt", "12345");
  ASSERT_EQ(setxattr(c().host("DIR/a.txt").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
  int attributes = 0;
  EXPECT_EQ(SizeOf("C:\\DIR\\A.TXT", &attributes), 5);
  EXPECT_EQ(attributes, kDosHiddenBit | kDosArchiveBit);
}

// Host names that differ only in case are one DOS name: the capital form
// wins, else the one in small letters, else the smallest, whatever order
// the directory lists them in, when first read and when read again after a
// change.
TEST_F(HostCacheTest, NamesDifferingOnlyInCaseResolveToTheCapitalElseTheSmallLettersElseTheSmallest) {
  struct Case {
    std::vector<std::string> names;  // each written with its index + 1 bytes
    std::string wins;
  };
  const Case cases[] = {
      {{"abc.txt", "ABC.TXT"}, "ABC.TXT"},
      {{"ABC.TXT", "abc.txt", "Abc.Txt"}, "ABC.TXT"},
      {{"Abc.txt", "abc.txt"}, "abc.txt"},
      {{"aBC.txt", "abc.txt", "abC.TXT"}, "abc.txt"},
      {{"abC.TXT", "aBC.txt", "Abc.txt"}, "Abc.txt"},
      {{"abC.TXT", "aBC.txt"}, "aBC.txt"},
      {{"readme", "README", "ReadMe"}, "README"},
      {{"ReadMe", "readme"}, "readme"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.wins);
    fs::remove_all(c().root() / "DIR");
    HostResetFiles();
    std::size_t wins = 0;
    for (std::size_t i = 0; i < k.names.size(); ++i) {
      c().Write("DIR/" + k.names[i], std::string(i + 1, 'x'));
      if (k.names[i] == k.wins) wins = i + 1;
    }
    std::string dos = "C:\\DIR\\" + k.wins;
    for (char& ch : dos) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string hostPath;
    ASSERT_EQ(HostHostPath(dos, hostPath), kDosOk);
    EXPECT_EQ(fs::path(hostPath).filename(), k.wins);
    EXPECT_EQ(SizeOf(dos), static_cast<long long>(wins));
    // Read again after another name came: the same one answers.
    c().Write("DIR/other.txt", "o");
    std::vector<HostEntryInfo> found;
    ASSERT_EQ(HostFind("C:\\DIR\\*.*", 0x16, found), kDosOk);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(SizeOf(dos), static_cast<long long>(wins));
    ASSERT_EQ(HostHostPath(dos, hostPath), kDosOk);
    EXPECT_EQ(fs::path(hostPath).filename(), k.wins);
  }
}

// A directory whose last change lies an hour back: settled, so lookups in
// it are not confirmed one by one.
void Age(const fs::path& dir) {
  fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST_F(HostCacheTest, FilesGoneOrComeBehindTheAgentsBack) {
  for (bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled" : "just changed");
    fs::remove_all(c().root() / "DIR");
    HostResetFiles();
    c().Write("DIR/keep.txt", "k");
    c().Write("DIR/gone.txt", "g");
    if (settled) Age(c().root() / "DIR");
    EXPECT_EQ(SizeOf("C:\\DIR\\KEEP.TXT"), 1);
    EXPECT_EQ(SizeOf("C:\\DIR\\KEEP.TXT"), 1);
    EXPECT_EQ(SizeOf("C:\\DIR\\GONE.TXT"), 1);
    EXPECT_EQ(SizeOf("C:\\DIR\\LATE.TXT"), -1);
    fs::remove(c().root() / "DIR/gone.txt");
    c().Write("DIR/late.txt", "ll");
    EXPECT_EQ(SizeOf("C:\\DIR\\GONE.TXT"), -1);
    EXPECT_EQ(SizeOf("C:\\DIR\\LATE.TXT"), 2);
    std::vector<HostEntryInfo> found;
    ASSERT_EQ(HostFind("C:\\DIR\\*.*", 0x37, found, HostDetail::TypeOnly), kDosOk);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "KEEP.TXT");
    EXPECT_EQ(found[1].name, "LATE.TXT");
  }
}

// The server directory, which other workstations change all through a
// run: their temporary logs coming and going must not make every lookup
// read the whole directory again, yet each single name is still answered
// as the host has it now.
TEST_F(HostCacheTest, SharedDirectoryIsNotReadAgainForOthersChanges) {
  c().Write("SRV/netgroup.cnf", "1");
  c().Write("SRV/7.SCH", "77");
  HostShareDirectory("C:\\SRV");
  EXPECT_EQ(SizeOf("C:\\SRV\\NETGROUP.CNF"), 1);
  const std::uint64_t readings = HostDirectoryReadings();
  for (int i = 0; i < 4; ++i) {
    // Another workstation's temporary log comes and goes between lookups.
    c().Write("SRV/" + std::to_string(1000 + i) + ".LOG", "x");
    EXPECT_EQ(SizeOf("C:\\SRV\\NETGROUP.CNF"), 1);
    EXPECT_EQ(SizeOf("C:\\SRV\\7.SCH"), 2);
    fs::remove(c().root() / ("SRV/" + std::to_string(1000 + i) + ".LOG"));
    EXPECT_EQ(SizeOf("C:\\SRV\\7.GRD"), -1);
  }
  // The administrator renews one file, removes another, adds a third.
  ReplaceOnHost("SRV/netgroup.cnf", "123");
  fs::remove(c().root() / "SRV/7.SCH");
  c().Write("SRV/7.GRD", "gggg");
  EXPECT_EQ(SizeOf("C:\\SRV\\NETGROUP.CNF"), 3);
  EXPECT_EQ(SizeOf("C:\\SRV\\7.SCH"), -1);
  EXPECT_EQ(SizeOf("C:\\SRV\\7.GRD"), 4);
  // A synchronisation that copied from it is done with it: it stays.
  HostForgetDirectory("C:\\SRV");
  EXPECT_EQ(SizeOf("C:\\SRV\\7.GRD"), 4);
  EXPECT_EQ(HostDirectoryReadings(), readings);
  // A pattern search wants the whole directory: it reads it again.
  c().Write("SRV/late.acf", "l");
  std::vector<HostEntryInfo> found;
  ASSERT_EQ(HostFind("C:\\SRV\\*.*", 0x37, found, HostDetail::TypeOnly), kDosOk);
  std::vector<std::string> names;
  for (const HostEntryInfo& f : found) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"7.GRD", "LATE.ACF", "NETGROUP.CNF"}));
  EXPECT_GT(HostDirectoryReadings(), readings);
  // In a directory that is not shared the same changes are read again.
  c().Write("OWN/a.txt", "a");
  EXPECT_EQ(SizeOf("C:\\OWN\\A.TXT"), 1);
  const std::uint64_t own = HostDirectoryReadings();
  c().Write("OWN/1000.LOG", "x");
  EXPECT_EQ(SizeOf("C:\\OWN\\A.TXT"), 1);
  EXPECT_GT(HostDirectoryReadings(), own);
}

TEST_F(HostCacheTest, DirectoryMovedOrRemovedBehindTheAgentsBack) {
  c().Write("APP/old.txt", "o");
  c().Write("APP/SUB/deep.txt", "d");
  Age(c().root() / "APP/SUB");
  Age(c().root() / "APP");
  Age(c().root());
  EXPECT_EQ(SizeOf("C:\\APP\\OLD.TXT"), 1);
  EXPECT_EQ(SizeOf("C:\\APP\\SUB\\DEEP.TXT"), 1);
  // The directory in use is moved away and another made in its place: the
  // cached descriptor still names the moved one, its change time tells.
  fs::rename(c().root() / "APP", c().root() / "APP.OLD");
  c().Write("APP/new.txt", "nn");
  EXPECT_EQ(SizeOf("C:\\APP\\OLD.TXT"), -1);
  EXPECT_EQ(SizeOf("C:\\APP\\NEW.TXT"), 2);
  fs::remove_all(c().root() / "APP.OLD");
  std::vector<HostEntryInfo> found;
  EXPECT_EQ(HostFind("C:\\APP\\SUB\\DEEP.TXT", 0x16, found), kDosPathNotFound);
  c().Write("APP/SUB/deep.txt", "ddd");
  EXPECT_EQ(SizeOf("C:\\APP\\SUB\\DEEP.TXT"), 3);
  fs::remove_all(c().root() / "APP");
  EXPECT_EQ(HostFind("C:\\APP\\SUB\\DEEP.TXT", 0x16, found), kDosPathNotFound);
  EXPECT_EQ(HostFind("C:\\APP\\*.*", 0x16, found), kDosPathNotFound);
}

TEST_F(HostCacheTest, OpenDirectoriesStayBoundedAndDroppedOnesAreReadAgain) {
  auto openDescriptors = [] {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 300; ++i) c().Write("D" + std::to_string(i) + "/f.txt", "x");
  for (int i = 0; i < 300; ++i) EXPECT_EQ(SizeOf("C:\\D" + std::to_string(i) + "\\F.TXT"), 1) << i;
  EXPECT_LE(openDescriptors(), before + 130);
  fs::remove(c().root() / "D0/f.txt");
  c().Write("D1/f.txt", "yy");
  EXPECT_EQ(SizeOf("C:\\D0\\F.TXT"), -1);
  EXPECT_EQ(SizeOf("C:\\D1\\F.TXT"), 2);
  HostResetFiles();
  EXPECT_LE(openDescriptors(), before);
}

// A directory named like the directory part of a path looked up just
// before is that same directory, except a drive alone: "C:" is the
// drive's current directory, not the root that "C:\\F.TXT" starts from.
TEST_F(HostCacheTest, DirectoriesNamedLikeTheLastPathsDirectories) {
  c().Write("SUB/.~kv999999999.1", "stale");
  c().Write(".~kv999999999.2", "stale");
  c().Write("SUB/IN.TXT", "in");
  int attributes = 0;
  ASSERT_EQ(HostChangeDirectory("C:\\SUB"), kDosOk);
  EXPECT_EQ(HostGetAttributes("C:\\F.TXT", attributes), kDosFileNotFound);
  EXPECT_EQ(HostGetAttributes("C:\\SUB\\IN.TXT", attributes), kDosOk);
  EXPECT_EQ(HostRemoveStaleTemporaries("C:"), kDosOk);
  EXPECT_FALSE(c().Exists("SUB/.~kv999999999.1"));
  EXPECT_TRUE(c().Exists(".~kv999999999.2"));
  EXPECT_EQ(HostRemoveStaleTemporaries("C:\\SUB\\IN.TXT"), kDosPathNotFound);
  EXPECT_EQ(HostRemoveStaleTemporaries("C:\\SUB\\IN.TXT\\"), kDosPathNotFound);
  EXPECT_EQ(HostRemoveStaleTemporaries("C:\\"), kDosOk);
  EXPECT_FALSE(c().Exists(".~kv999999999.2"));
}

// A directory named right after a name beside it (its parent's part of
// the path taken from the last paths) becomes the current directory whole,
// and is refused for removal as the current directory.
TEST_F(HostCacheTest, DirectoryBesideTheLastNameIsEnteredAndKeptWhole) {
  c().Write("A/B/IN.TXT", "in");
  c().Write("A/X.TXT", "x");
  int attributes = 0;
  ASSERT_EQ(HostChangeDrive('C'), kDosOk);
  ASSERT_EQ(HostGetAttributes("C:\\A\\X.TXT", attributes), kDosOk);
  ASSERT_EQ(HostChangeDirectory("C:\\A\\B"), kDosOk);
  EXPECT_EQ(HostCurrentDirectory(), "C:\\A\\B");
  EXPECT_EQ(HostGetAttributes("IN.TXT", attributes), kDosOk);
  ASSERT_EQ(HostGetAttributes("C:\\A\\X.TXT", attributes), kDosOk);
  EXPECT_EQ(HostRemoveDirectory("C:\\A\\B"), kDosCurrentDirectory);
  EXPECT_TRUE(c().Exists("A/B/IN.TXT"));
}

TEST_F(HostCacheTest, TemporariesMadeBehindTheAgentsBackAreFoundAndRemoved) {
  c().Write("DEST/a.txt", "a");
  EXPECT_EQ(HostRemoveStaleTemporaries("C:\\DEST"), kDosOk);  // none: nothing read
  c().Write("DEST/.~kv999999999.1", "stale");
  EXPECT_EQ(HostRemoveStaleTemporaries("C:\\DEST"), kDosOk);
  EXPECT_FALSE(c().Exists("DEST/.~kv999999999.1"));
  EXPECT_TRUE(c().Exists("DEST/a.txt"));
  EXPECT_EQ(HostRemoveStaleTemporaries("C:\\NONE"), kDosPathNotFound);
  EXPECT_EQ(HostRemoveStaleTemporaries("C:\\DEST\\A.TXT"), kDosPathNotFound);
}

TEST_F(HostCacheTest, ReservedSpaceTheCopyDoesNotReachIsGivenBack) {
  c().Write("src.bin", std::string(100000, 's'));
  fs::create_directory(c().root() / "DEST");
  struct Case {
    std::int64_t reserve;
    std::int64_t copy;
  };
  const Case cases[] = {{100000, 100000}, {1000000, 70000}, {100, 50000}};
  for (const Case& k : cases) {
    int from = -1, temp = -1;
    ASSERT_EQ(HostOpen("C:\\SRC.BIN", HostOpenMode::ReadOnly, from), kDosOk);
    ASSERT_EQ(HostCreateTemporary("C:\\DEST", temp), kDosOk);
    EXPECT_EQ(HostReserve(temp, k.reserve), kDosOk);
    std::int64_t moved = 0;
    bool ended = false;
    ASSERT_EQ(HostCopy(from, temp, k.copy, moved, ended), kDosOk);
    EXPECT_EQ(moved, k.copy);
    HostClose(from);
    ASSERT_EQ(HostCommitTemporary(temp, "C:\\DEST\\COPY.BIN"), kDosOk);
    EXPECT_EQ(fs::file_size(c().root() / "DEST/COPY.BIN"), static_cast<std::uintmax_t>(k.copy))
        << k.reserve;
    int attributes = 0;
    EXPECT_EQ(SizeOf("C:\\DEST\\COPY.BIN", &attributes), k.copy);
    EXPECT_EQ(attributes, kDosArchiveBit);
  }
  EXPECT_EQ(HostReserve(99, 100000), kDosInvalidHandle);
}

// The attributes of a file a commit has just made are known without a
// lookup for a few milliseconds; every change the agent makes to it (or
// to the names' meaning) must still show at once, and a change by another
// process once that time is over.
TEST_F(HostCacheTest, AttributesOfAFileJustCommittedFollowEveryChange) {
  fs::create_directory(c().root() / "DEST");
  c().Write("OTHER.TXT", "o");
  struct Case {
    const char* what;
    std::function<void()> change;
    int condition;
    int attributes;
  };
  const Case cases[] = {
      {"nothing", [] {}, kDosOk, kDosArchiveBit},
      {"made read-only", [] { HostSetAttributes("C:\\DEST\\NEW.TXT", kDosReadOnlyBit); }, kDosOk,
       kDosReadOnlyBit},
      {"deleted", [] { HostDeleteFile("C:\\DEST\\NEW.TXT"); }, kDosFileNotFound, 0},
      {"replaced by a rename",
       [] {
         HostDeleteFile("C:\\DEST\\NEW.TXT");
         HostRenameFile("C:\\OTHER.TXT", "C:\\DEST\\NEW.TXT");
       },
       kDosOk, kDosArchiveBit | kDosHiddenBit},
      {"the current directory moved", [] { HostChangeDirectory("C:\\DEST"); }, kDosPathNotFound, 0},
      {"made read-only by another process",
       [this] {
         fs::permissions(c().root() / "DEST/NEW.TXT", fs::perms::owner_write | fs::perms::group_write |
                                                          fs::perms::others_write,
                         fs::perm_options::remove);
         std::this_thread::sleep_for(std::chrono::milliseconds(10));
       },
       kDosOk, kDosArchiveBit | kDosReadOnlyBit},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(c().root() / "DEST/NEW.TXT");
    if (!c().Exists("OTHER.TXT")) c().Write("OTHER.TXT", "o");
    ASSERT_EQ(setxattr(c().host("OTHER.TXT").c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
    HostResetFiles();
    ASSERT_EQ(HostChangeDrive('C'), kDosOk);
    ASSERT_EQ(HostChangeDirectory("C:\\"), kDosOk);
    // The copy's look at the free name, then the commit that takes it.
    ASSERT_EQ(SizeOf("C:\\DEST\\NEW.TXT"), -1);
    int temp = -1;
    std::size_t written = 0;
    ASSERT_EQ(HostCreateTemporary("C:\\DEST", temp), kDosOk);
    ASSERT_EQ(HostWrite(temp, "new", 3, written), kDosOk);
    ASSERT_EQ(HostCommitTemporary(temp, "DEST\\NEW.TXT", true), kDosOk);
    k.change();
    int attributes = 0;
    EXPECT_EQ(HostGetAttributes("DEST\\NEW.TXT", attributes), k.condition);
    if (k.condition == kDosOk) {
      EXPECT_EQ(attributes, k.attributes);
    }
  }
  HostChangeDirectory("C:\\");
}

TEST_F(HostCacheTest, TypeOnlySearchesTellFilesFromDirectories) {
  c().Write("T/file.txt", "f");
  fs::create_directories(c().root() / "T/SUB");
  fs::create_symlink(c().root() / "T/file.txt", c().root() / "T/link.txt");
  fs::create_symlink("/etc/hostname", c().root() / "T/out.txt");
  std::vector<HostEntryInfo> found;
  ASSERT_EQ(HostFind("C:\\T\\*.*", 0x37, found, HostDetail::TypeOnly), kDosOk);
  ASSERT_EQ(found.size(), 3u);  // the link out of the drive is not seen
  EXPECT_EQ(found[0].name, "FILE.TXT");
  EXPECT_EQ(found[0].attributes, 0);
  EXPECT_EQ(found[1].name, "LINK.TXT");
  EXPECT_EQ(found[1].attributes, 0);
  EXPECT_EQ(found[2].name, "SUB");
  EXPECT_EQ(found[2].attributes, kDosDirectoryBit);
  ASSERT_EQ(HostFind("C:\\T\\FILE.TXT", 0x16, found), kDosOk);
  EXPECT_EQ(found.at(0).attributes, 0);  // nothing stored
  EXPECT_EQ(found.at(0).size, 1u);
}

TEST_F(HostCacheTest, SweepOfALargeDirectoryTakenAheadStaysRight) {
  // Enough entries for the helpers to stat the rest ahead of the lookups.
  const int files = 300;
  auto name = [](int i) { return "f" + std::to_string(1000 + i) + ".txt"; };
  auto dos = [](int i) { return "C:\\BIG\\F" + std::to_string(1000 + i) + ".TXT"; };
  for (int i = 0; i < files; ++i) c().Write("BIG/" + name(i), std::string(static_cast<std::size_t>(i), 'x'));
  ASSERT_EQ(setxattr(c().host("BIG/" + name(200)).c_str(), "user.DOSATTRIB", "0x22", 4, 0), 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(SizeOf(dos(i)), i) << i;
  // Behind the agent's back while the sweep goes on: one gone, one
  // replaced, one new.
  fs::remove(c().root() / ("BIG/" + name(150)));
  ReplaceOnHost("BIG/" + name(151), "replaced");
  c().Write("BIG/" + name(files), "new");
  // Answers taken ahead are trusted for a few milliseconds after the
  // directory was last compared; past that the change is seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(SizeOf(dos(150)), -1);
  EXPECT_EQ(SizeOf(dos(151)), 8);
  EXPECT_EQ(SizeOf(dos(files)), 3);
  for (int i = 100; i < files; ++i) {
    if (i == 150 || i == 151) continue;
    int attributes = 0;
    EXPECT_EQ(SizeOf(dos(i), &attributes), i) << i;
    EXPECT_EQ(attributes, i == 200 ? kDosHiddenBit | kDosArchiveBit : 0) << i;
  }
  HostResetFiles();  // the helpers' work is dropped with the cache
  EXPECT_EQ(SizeOf(dos(7)), 7);
}

// A synchronisation asks about its listed names twice, in the same order
// (the totals pass, then the main pass): the second pass answers as the
// host has the files then, with the first pass's sweep taken up again.
TEST_F(HostCacheTest, SweepAskedAgainFromItsFirstNameAnswersAsTheHostHasIt) {
  const int files = 100;
  auto name = [](int i) { return "f" + std::to_string(1000 + i) + ".txt"; };
  auto dos = [](int i) { return "F" + std::to_string(1000 + i) + ".TXT"; };
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) {
    c().Write("SWEEP/" + name(i), std::string(static_cast<std::size_t>(i), 'x'));
    names.push_back(dos(i));
  }
  HostExpectLookups("C:\\SWEEP", names, HostDetail::All);
  for (int i = 0; i < files; ++i) EXPECT_EQ(SizeOf("C:\\SWEEP\\" + dos(i)), i) << i;
  fs::remove(c().root() / ("SWEEP/" + name(0)));
  ReplaceOnHost("SWEEP/" + name(50), "replaced");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < files; ++i) {
    EXPECT_EQ(SizeOf("C:\\SWEEP\\" + dos(i)), i == 0 ? -1 : i == 50 ? 8 : i) << i;
  }
  // Asked once more without a change on the host: the same answers.
  for (int i = 0; i < files; ++i) {
    EXPECT_EQ(SizeOf("C:\\SWEEP\\" + dos(i)), i == 0 ? -1 : i == 50 ? 8 : i) << i;
  }
}

// A large directory of which a sweep names a few files. The names are laid
// out (host name, then size in bytes): every case form a lookup may meet.
class HostProbeTest : public HostCacheTest {
 protected:
  static constexpr int kPlain = 70;  // enough for the helpers to stat ahead
  struct Named {
    const char* dos;
    const char* wins;  // the host name that answers, null: none
  };
  // Found by the capital or the small form alone.
  static constexpr Named kByProbes[] = {
      {"CAPITAL.DAT", "CAPITAL.DAT"}, {"SMALL.DAT", "small.dat"}, {"BOTH.DAT", "BOTH.DAT"},
      {"THREE.DAT", "THREE.DAT"},     {"MIXED.DAT", "mixed.dat"}, {"SUB", "sub"},
  };
  // Only the whole directory tells.
  static constexpr Named kByReading[] = {{"ONLY.MIX", "Only.Mix"}, {"MISSING.DAT", nullptr}};

  static std::string Plain(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d.dat", i);
    return name;
  }
  // The directory BIG: the plain names, the cases above, and many names no
  // sweep asks for, so that it looks much larger than the sweep.
  void MakeBig(bool settled) const {
    fs::remove_all(c().root() / "BIG");
    fs::remove_all(c().root() / "OLD");
    for (int i = 0; i < kPlain; ++i) c().Write("BIG/" + Plain(i), std::string(static_cast<std::size_t>(i), 'p'));
    std::size_t size = 1;
    for (const char* host : {"CAPITAL.DAT", "small.dat", "both.dat", "BOTH.DAT", "three.dat", "Three.dat",
                             "THREE.DAT", "Mixed.dat", "mixed.dat", "Only.Mix"}) {
      c().Write(std::string("BIG/") + host, std::string(size++, 'c'));
    }
    fs::create_directory(c().root() / "BIG/sub");
    for (int i = 0; i < 1000; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "u%07d.dat", i);
      c().Write(std::string("BIG/") + name, "");
    }
    if (settled) Age(c().root() / "BIG");
  }
  // The plain names, the cases found by probes, and with byReading those
  // only a reading finds in the middle (the sweep goes on after them).
  static std::vector<std::string> Names(bool byReading) {
    std::vector<std::string> names;
    for (int i = 0; i < kPlain; ++i) {
      if (byReading && i == 3) {
        for (const Named& n : kByReading) names.push_back(n.dos);
      }
      names.push_back(ToUpper(Plain(i)));
    }
    for (const Named& n : kByProbes) names.push_back(n.dos);
    return names;
  }
  static std::string ToUpper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  }
  static std::string ToLower(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  }
  // What the lookups of these names answer: the host name and the size, or
  // "-" when nothing is found. Each name is asked twice (by its host path,
  // then by a search of it), as a synchronisation asks.
  static std::vector<std::string> Answers(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
      std::string hostPath;
      const std::string dos = "C:\\BIG\\" + name;
      if (HostHostPath(dos, hostPath) != kDosOk) {
        out.push_back("-");
        continue;
      }
      out.push_back(fs::path(hostPath).filename().string() + " " + std::to_string(SizeOf(dos)));
    }
    return out;
  }
  // The same from a cache that reads the whole directory.
  static std::vector<std::string> AnswersOfAWholeReading(const std::vector<std::string>& names) {
    HostResetFiles();
    return Answers(names);
  }
  // A cache that knows the drive's root but not BIG yet.
  static void FreshCache() {
    HostResetFiles();
    int attributes = 0;
    ASSERT_EQ(HostGetAttributes("C:\\BIG", attributes), kDosOk);
  }
};

// Every name is found by at most two stats of its own: the directory is
// not read at all, and the answers are those of a whole reading. A name
// neither stat finds reads it once.
TEST_F(HostProbeTest, LargeDirectorySweptByProbesAnswersAsAWholeReadingWithoutReadingIt) {
  MakeBig(true);
  struct stat st {};
  ASSERT_EQ(stat(c().host("BIG").c_str(), &st), 0);
  ASSERT_GT(static_cast<std::size_t>(st.st_size) / 32, 4 * Names(true).size())
      << "the file system reports directory sizes this test does not expect";
  for (bool byReading : {false, true}) {
    SCOPED_TRACE(byReading ? "names only a reading finds" : "names found by their stats");
    const std::vector<std::string> names = Names(byReading);
    FreshCache();
    const std::uint64_t readings = HostDirectoryReadings();
    HostExpectLookups("C:\\BIG", names, HostDetail::All);
    const std::vector<std::string> probed = Answers(names);
    EXPECT_EQ(HostDirectoryReadings() - readings, byReading ? 1u : 0u);
    EXPECT_EQ(probed, AnswersOfAWholeReading(names));
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Named* named = nullptr;
      for (const Named& n : kByProbes) named = names[i] == n.dos ? &n : named;
      for (const Named& n : kByReading) named = names[i] == n.dos ? &n : named;
      const std::string wins = named ? (named->wins ? named->wins : "-") : ToLower(names[i]);
      EXPECT_EQ(probed[i].substr(0, probed[i].find(' ')), wins) << names[i];
    }
  }
}

// Names always asked of the host are asked in every form a reading could
// answer with, also where the directory was not read.
TEST_F(HostProbeTest, NamesAlwaysAskedOfTheHostAreFoundWhereTheDirectoryWasNotRead) {
  MakeBig(true);
  c().Write("BIG/abcd.log", "small");
  c().Write("BIG/EFGH.LOG", "capital");
  c().Write("BIG/Ijkl.Log", "mixed");
  const std::vector<std::string> asked = {"ABCD.LOG", "EFGH.LOG", "IJKL.LOG", "MNOP.LOG"};
  FreshCache();
  HostAlwaysAskHost("????.LOG");
  HostExpectLookups("C:\\BIG", Names(false), HostDetail::All);
  const std::vector<std::string> probed = Answers(asked);
  HostResetFiles();
  HostAlwaysAskHost("????.LOG");
  EXPECT_EQ(probed, Answers(asked));
  EXPECT_EQ(probed, (std::vector<std::string>{"abcd.log 5", "EFGH.LOG 7", "Ijkl.Log 5", "-"}));
}

// Changes by another process between the lookups of a sweep by probes (some
// names looked up before the change, the rest stat'ed ahead by then) are
// seen as a whole reading after the change sees them, whether the
// directory was settled or had just changed.
TEST_F(HostProbeTest, ChangesBehindTheAgentsBackBetweenProbesAreSeen) {
  enum class Change { CapitalAdded, Removed, Replaced, NameAdded, DirectoryReplaced };
  const std::vector<std::string> names = Names(false);
  // First a name the sweep did not name: a partial listing holds nothing
  // of it.
  std::vector<std::string> asked = {"U0000001.DAT"};
  asked.insert(asked.end(), names.begin(), names.end());
  asked.push_back("LATE.DAT");
  for (bool settled : {false, true}) {
    for (Change change : {Change::CapitalAdded, Change::Removed, Change::Replaced, Change::NameAdded,
                          Change::DirectoryReplaced}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(change)) + (settled ? " settled" : " just changed"));
      MakeBig(settled);
      FreshCache();
      HostExpectLookups("C:\\BIG", names, HostDetail::All);
      Answers(std::vector<std::string>(names.begin(), names.begin() + kPlain / 2));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the rest stat'ed ahead
      switch (change) {
        case Change::CapitalAdded:
          c().Write("BIG/P006.DAT", std::string(50, 'n'));
          c().Write("BIG/P060.DAT", std::string(51, 'n'));
          c().Write("BIG/SMALL.DAT", std::string(52, 'n'));
          break;
        case Change::Removed:
          fs::remove(c().root() / "BIG/p007.dat");
          fs::remove(c().root() / "BIG/p061.dat");
          fs::remove(c().root() / "BIG/BOTH.DAT");  // its small form answers now
          break;
        case Change::Replaced:
          ReplaceOnHost("BIG/p005.dat", "replaced");
          ReplaceOnHost("BIG/p062.dat", "replaced too");
          break;
        case Change::NameAdded:
          c().Write("BIG/late.dat", "late");
          break;
        case Change::DirectoryReplaced:
          fs::rename(c().root() / "BIG", c().root() / "OLD");
          c().Write("BIG/P005.DAT", "new");
          c().Write("BIG/p063.dat", "new too");
          c().Write("BIG/late.dat", "late");
          break;
      }
      // Past the few milliseconds an answer taken ahead is trusted for.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::vector<std::string> after = Answers(asked);
      EXPECT_EQ(after, AnswersOfAWholeReading(asked));
    }
  }
}

// A directory that a helper reads ahead answers as the host has it when
// it is used: changes made behind the agent's back after the reading, the
// agent's own changes, and the directory replaced by another are all seen.
// The directories of the search along PATH are read at the start of a
// run and looked in at its end: what the host has by then is what answers,
// a name made meanwhile in another case included.
TEST_F(HostCacheTest, DirectoryReadForALaterLookupAnswersAsTheHostHasItThen) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed meanwhile" : "unchanged");
    fs::remove_all(c().root() / "WINDOWS");
    HostResetFiles();
    c().Write("WINDOWS/win.ini", "i");
    c().Write("WINDOWS/system.ini", "s");
    if (changed) Age(c().root() / "WINDOWS");
    HostExpectLaterLookup("C:\\WINDOWS");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // read by now
    if (changed) {
      c().Write("WINDOWS/Win.Com", "com");
      fs::remove(c().root() / "WINDOWS/system.ini");
    }
    EXPECT_EQ(SizeOf("C:\\WINDOWS\\WIN.COM"), changed ? 3 : -1);
    EXPECT_EQ(SizeOf("C:\\WINDOWS\\SYSTEM.INI"), changed ? -1 : 1);
    EXPECT_EQ(SizeOf("C:\\WINDOWS\\WIN.INI"), 1);
  }
}

TEST_F(HostCacheTest, DirectoryReadAheadAnswersAsTheHostHasItWhenUsed) {
  const int files = 100;
  auto name = [](int i) { return "f" + std::to_string(1000 + i) + ".txt"; };
  auto dos = [](int i) { return "C:\\BIG\\F" + std::to_string(1000 + i) + ".TXT"; };
  auto count = [] {
    std::vector<HostEntryInfo> found;
    EXPECT_EQ(HostFind("C:\\BIG\\*.*", 0x16, found, HostDetail::TypeOnly), kDosOk);
    return found.size();
  };
  enum class Change { BehindTheBack, Own, DirectoryReplaced };
  for (Change change : {Change::BehindTheBack, Change::Own, Change::DirectoryReplaced}) {
    SCOPED_TRACE(static_cast<int>(change));
    fs::remove_all(c().root() / "BIG");
    fs::remove_all(c().root() / "OLD");
    HostResetFiles();
    for (int i = 0; i < files; ++i) c().Write("BIG/" + name(i), std::string(static_cast<std::size_t>(i), 'x'));
    HostExpectDirectory("C:\\BIG", files);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // read by now
    std::size_t expected = files;
    switch (change) {
      case Change::BehindTheBack:
        fs::remove(c().root() / ("BIG/" + name(5)));
        c().Write("BIG/" + name(files), "new");
        break;
      case Change::Own:
        EXPECT_EQ(HostDeleteFile(dos(5)), kDosOk);
        expected = files - 1;
        break;
      case Change::DirectoryReplaced:
        fs::rename(c().root() / "BIG", c().root() / "OLD");
        c().Write("BIG/" + name(files), "new");
        expected = 1;
        break;
    }
    EXPECT_EQ(count(), expected);
    EXPECT_EQ(SizeOf(dos(5)), -1);
    EXPECT_EQ(SizeOf(dos(files)), change == Change::Own ? -1 : 3);
    EXPECT_EQ(SizeOf(dos(7)), change == Change::DirectoryReplaced ? -1 : 7);
  }
}

}  // namespace
}  // namespace kovra
