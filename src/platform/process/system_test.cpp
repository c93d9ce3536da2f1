/*
 * Checks the host layer: DOS version, country texts, clock, free memory, PATH translation and
 * running a command line. Environment settings are planted through EnvGuard, which puts the old
 * value back when its scope ends. An injected clock or command runner outlives the test that set
 * it, so each such test hands back nullptr at its end. Tests that map a temporary directory as C:
 * use a fixture that resets the drives before and after.
 */
#include "platform/process/system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/files/host_fs.h"
#include "platform/files/temp_drive.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's span.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied at once, since setenv or unsetenv may invalidate the pointer getenv gave.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Guards on one name nest: the later one ends first and restores the earlier one's value, then
  // the earlier one restores the original.
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset, which has to be undone by unsetenv and not by setting an
  // empty text.
  std::optional<std::string> old_;
};

TEST(SystemDosVersion, ParsedFromTheSetting) {
  struct Case {
    const char* value;
    int version;
  };
  // A single minor digit counts as tens, so 3.3 and 3.30 both give 330; "6." falls back to 622
  // rather than reading as 600.
  const Case cases[] = {
      {nullptr, 622}, {"", 622}, {"6.22", 622}, {"5.0", 500}, {"5", 500},
      {"3.3", 330}, {"3.30", 330}, {"7.10", 710}, {"x", 622}, {"6.", 622}, {"6.22b", 622},
  };
  for (const Case& c : cases) {
    EnvGuard guard("KOVRA_DOS_VERSION", c.value);
    EXPECT_EQ(SystemDosVersion(), c.version) << (c.value ? c.value : "(unset)");
  }
}

TEST(SystemCountry, CLocaleIsMonthDayYear) {
  EXPECT_EQ(SystemDateFormatCode(), 0);
  LocalDateTime when{1996, 2, 29, 7, 5, 9};
  EXPECT_EQ(SystemShortDate(when), "02/29/96");
  EXPECT_EQ(SystemLongTime(when), "07:05:09");
}

TEST(SystemClock, Injected) {
  SystemSetClock([] { return LocalDateTime{2000, 1, 2, 1, 2, 3}; });
  EXPECT_EQ(SystemNow(), (LocalDateTime{2000, 1, 2, 1, 2, 3}));
  // 1 * 3600 + 2 * 60 + 3 = 3723.
  EXPECT_EQ(SystemTimeOfDay(), 3723.0);
  SystemSetClock(nullptr);
  EXPECT_GE(SystemNow().year, 2020);
}

TEST(SystemMemory, Capped) {
  std::int64_t memory = SystemFreeMemory();
  EXPECT_GT(memory, 0);
  EXPECT_LE(memory, 2147483647);
}

class SystemHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostResetDrives();
  }
  void TearDown() override {
    HostResetDrives();
  }
};

TEST_F(SystemHostTest, HostPathInDosForm) {
  TempDrive c('C');
  fs::create_directories(c.root() / "WINDOWS");
  // /usr/bin lies outside C: and comes out under Z:, while the relative element is left out.
  std::string path = "/usr/bin:" + (c.root() / "WINDOWS").string() + ":relative";
  EnvGuard guard("PATH", path.c_str());
  EXPECT_EQ(SystemGetEnv("PATH"), "Z:\\USR\\BIN;C:\\WINDOWS");
  EnvGuard dos("PATH", "C:\\DOS;C:\\WINDOWS");
  EXPECT_EQ(SystemGetEnv("PATH"), "C:\\DOS;C:\\WINDOWS");
  EnvGuard other("KOVRA_SOME", "a:b");
  EXPECT_EQ(SystemGetEnv("KOVRA_SOME"), "a:b");
  EXPECT_EQ(SystemGetEnv("KOVRA_UNSET_VARIABLE"), "");
}

// A directory of the host root named twice (through a link, as /bin and
// /usr/bin often are) is searched once; one of a mapped drive is kept as
// often as it is named.
TEST_F(SystemHostTest, HostPathNamesEachDirectoryOfTheHostRootOnce) {
  TempDrive c('C');
  fs::create_directories(c.root() / "WINDOWS");
  fs::create_directory_symlink(c.root() / "WINDOWS", c.root() / "WINLINK");
  std::string outside = (fs::temp_directory_path() / "kovra-path-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so outside names the real directory from
  // here on.
  ASSERT_NE(mkdtemp(outside.data()), nullptr);
  const fs::path dir = fs::path(outside) / "Bin";
  fs::create_directory(dir);
  fs::create_directory_symlink(dir, fs::path(outside) / "link");
  // link repeats Bin and drops out; WINLINK repeats WINDOWS but stays, being on C:; gone does not
  // exist and stays too.
  std::string path = dir.string() + ":" + (c.root() / "WINDOWS").string() + ":" + outside + "/link:" +
                     (c.root() / "WINLINK").string() + ":" + outside + "/gone";
  EnvGuard guard("PATH", path.c_str());
  const std::string dos = HostDosForm(outside);
  EXPECT_EQ(SystemGetEnv("PATH"),
            dos + "\\BIN;C:\\WINDOWS;C:\\WINLINK;" + dos + "\\GONE");
  fs::remove_all(outside);
}

TEST_F(SystemHostTest, SwapRunThroughComspec) {
  TempDrive c('C');
  fs::create_directories(c.root() / "BACKUP");
  fs::create_directories(c.root() / "WORK");
  // The script leaves its first argument and working directory in OUT.TXT beside itself, so both
  // can be checked after the run.
  c.Write("BACKUP/RUN.SH",
          "#!/bin/sh\necho \"$1 $(pwd)\" > \"$(dirname \"$0\")/OUT.TXT\"\nexit 7\n");
  fs::permissions(c.root() / "BACKUP/RUN.SH", fs::perms::owner_all, fs::perm_options::add);
  HostChangeDrive('C');
  HostChangeDirectory("C:\\WORK");
  {
    EnvGuard comspec("COMSPEC", "/bin/sh");
    SwapRunResult r = SystemSwapRun("C:\\BACKUP\\RUN.SH /F");
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_EQ(r.errorCode, 0);
    EXPECT_EQ(c.Read("BACKUP/OUT.TXT"), "/F " + fs::canonical(c.root() / "WORK").string() + "\n");
    // $$ is the shell's own process id, so the interpreter itself dies by signal 9, giving 137.
    r = SystemSwapRun("kill -9 $$");
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.exitCode, 128 + 9);
    r = SystemSwapRun("exit 300");
    EXPECT_EQ(r.exitCode, 300 % 256);
  }
  {
    // A DOS path for COMSPEC names the host file behind it.
    fs::copy_file("/bin/sh", c.root() / "SH");
    EnvGuard comspec("COMSPEC", "C:\\SH");
    SwapRunResult r = SystemSwapRun("exit 3");
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(r.exitCode, 3);
  }
  // Unset, empty, missing, and present but not executable: each counts as no interpreter. The cast
  // gives the list one element type.
  for (const char* bad : {static_cast<const char*>(nullptr), "", "/nonexistent/sh", "/etc/passwd"}) {
    EnvGuard comspec("COMSPEC", bad);
    SwapRunResult r = SystemSwapRun("exit 0");
    EXPECT_FALSE(r.ran) << (bad ? bad : "(unset)");
    EXPECT_EQ(r.errorCode, 16);
    EXPECT_EQ(r.dosErrorCode, 0);
  }
}

TEST(SystemRunner, InjectedRunnerRecordsTheLine) {
  // Static because a lambda turned into a plain function pointer cannot capture.
  static std::string seen;
  SystemSetCommandRunner([](const std::string& line) {
    seen = line;
    SwapRunResult r;
    r.ran = true;
    r.exitCode = 4;
    return r;
  });
  EXPECT_EQ(SystemSwapRun("BACKUP /ALL").exitCode, 4);
  EXPECT_EQ(seen, "BACKUP /ALL");
  SystemSetCommandRunner(nullptr);
}

}  // namespace
}  // namespace kovra
