#include "distribution/path_utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

TEST(SplitPathPrefixes, CutsAfterEachSeparatorAndShortensLongComponents) {
  struct Case {
    std::string path;
    Texts prefixes;
  };
  const Case cases[] = {
      {"C:\\KOVRA\\SUB", {"C:\\", "C:\\KOVRA", "C:\\KOVRA\\SUB"}},
      {"C:\\APPS\\VERYLONGNAME\\X",
       {"C:\\", "C:\\APPS", "C:\\APPS\\VERYLONG", "C:\\APPS\\VERYLONGNAME\\X"}},
      // The last element is shortened only when its own component is long.
      {"C:\\APPS\\VERYLONGNAME", {"C:\\", "C:\\APPS", "C:\\APPS\\VERYLONG"}},
      // The first component is held to 8 characters by the 11-character cut.
      {"C:\\VERYLONGNAME\\X", {"C:\\", "C:\\VERYLONG", "C:\\VERYLONGNAME\\X"}},
      {"C:\\VERYLONGNAME", {"C:\\", "C:\\VERYLONG"}},
      {"C:\\", {"C:\\", "C:\\"}},
      {"C:", {"C:"}},
      {"KOVRA\\SUB", {"KOVRA", "KOVRA\\SUB"}},
      {"ABCDEFGHIJKLMN", {"ABCDEFGHIJK"}},
      {"", {""}},
      // One trailing separator: the last prefix is the path without it.
      {"C:\\KOVRA\\", {"C:\\", "C:\\KOVRA", "C:\\KOVRA\\"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitPathPrefixes(c.path, '\\'), c.prefixes) << c.path;
  }
}

TEST(SplitPathPrefixes, HandlesAnyNumberOfSeparators) {
  std::string path = "C:";
  Texts expected = {"C:\\"};
  for (int i = 0; i < 25; ++i) {
    path += "\\D" + std::to_string(i);
    if (i < 24) expected.push_back(path);
  }
  expected.push_back(path);
  Texts prefixes = SplitPathPrefixes(path, '\\');
  ASSERT_EQ(prefixes.size(), 26u);
  EXPECT_EQ(prefixes, expected);
}

TEST(SeparatorSplitting, CountsAndNumbersThePiecesFromOne) {
  struct Case {
    std::string text;
    std::string set;
    int count;
    Texts pieces;  // element 0 unused
  };
  const Case cases[] = {
      {"C:\\DOS;C:\\WINDOWS\\", ";", 1, {"", "C:\\DOS", "C:\\WINDOWS\\"}},
      {"", ";", 0, {"", ""}},
      {";", ";", 1, {"", "", ""}},
      {"A;;B;", ";", 3, {"", "A", "", "B", ""}},
      {"A\\B/C", "\\/", 2, {"", "A", "B", "C"}},
      {"ABC", ";", 0, {"", "ABC"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountSeparators(c.text, c.set), c.count) << c.text;
    EXPECT_EQ(SplitAtSeparators(c.text, c.set), c.pieces) << c.text;
  }
}

TEST(DirectoryOfPath, TakesTheDirectoryPartOfAPathOrCommandLine) {
  struct Case {
    std::string path;
    std::string directory;
  };
  const Case cases[] = {
      {"C:\\WINDOWS\\WIN.COM /S", "C:\\WINDOWS"},
      {"C:\\WIN.COM", "C:\\"},
      {"A:SETUP", "A:\\"},
      {"SETUP.EXE", ""},
      {"F:\\KOVRA\\WSTENDER.EXE", "F:\\KOVRA"},
      {"C:", "C:\\"},
      {"C:\\", "C:\\"},
      {"\\BIN\\RUN.BAT", "\\BIN"},
      // Arguments are dropped before the directory is looked for.
      {"SETUP.EXE C:\\X\\Y", ""},
      {"RUN.BAT A:", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DirectoryOfPath(c.path), c.directory) << c.path;
}

// A temp dir mapped as drive C:, with the logs written in C:\ as well.
class PathUtilsTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    quietMode = true;
    MapDrive('C');
    EnterDirectory("C:\\");
    ProgramTable[1].title = PadField("Word Processor", 60);
    ProgramTable[1].logActivity = -1;
    currentProgram = 1;
  }

  void Touch(const fs::path& path) { Write(path, "x"); }
};

TEST_F(PathUtilsTest, DirectoryExistsForRootsAndRealDirectoriesOnly) {
  fs::create_directories(root / "APPS");
  Touch(root / "FILE.TXT");
  EXPECT_TRUE(DirectoryExists("C:\\"));
  EXPECT_TRUE(DirectoryExists("C:"));
  EXPECT_TRUE(DirectoryExists("C:\\APPS"));
  EXPECT_TRUE(DirectoryExists("C:\\apps\\"));
  EXPECT_FALSE(DirectoryExists("C:\\ABCD"));
  EXPECT_FALSE(DirectoryExists("C:\\FILE.TXT"));
}

TEST_F(PathUtilsTest, EnsureDirectoryOnAnExistingDirectoryIsChecking) {
  fs::create_directories(root / "APPS" / "WP");
  itemVerb.clear();
  EXPECT_TRUE(EnsureDirectory("C:\\APPS\\WP\\"));
  EXPECT_EQ(itemVerb, "Checking");
  EXPECT_EQ(Events(0), Texts{EventLine("Word Processor", "Checking")});
  EXPECT_EQ(Log(1), "");
}

TEST_F(PathUtilsTest, EnsureDirectoryMakesEveryMissingLevel) {
  EXPECT_TRUE(EnsureDirectory("C:\\KOVRA\\SUB"));
  EXPECT_EQ(itemVerb, "Installing");
  EXPECT_TRUE(fs::is_directory(root / "KOVRA" / "SUB"));
  EXPECT_EQ(Events(0), Texts{EventLine("Word Processor", "Installing")});
}

TEST_F(PathUtilsTest, EnsureDirectoryMakesDeepPathsAndCutsLongNames) {
  std::string path = "C:";
  fs::path host = root;
  for (int i = 0; i < 14; ++i) {
    path += "\\L" + std::to_string(i);
    host /= "L" + std::to_string(i);
  }
  EXPECT_TRUE(EnsureDirectory(path));
  EXPECT_TRUE(fs::is_directory(host));
  EXPECT_TRUE(EnsureDirectory("C:\\APPS\\VERYLONGNAME\\X"));
  EXPECT_TRUE(fs::is_directory(root / "APPS" / "VERYLONG" / "X"));
}

TEST_F(PathUtilsTest, EnsureDirectoryThatCannotBeMadeRecordsNothing) {
  // A level that is a file cannot be made, whoever runs the test; nor can a
  // level on a drive that does not exist.
  Touch(root / "FILE.TXT");
  EXPECT_FALSE(EnsureDirectory("C:\\FILE.TXT\\SUB"));
  EXPECT_EQ(itemVerb, "Installing");
  EXPECT_FALSE(EnsureDirectory("Q:\\APPS\\WP"));
  EXPECT_FALSE(fs::exists(root / "FILE.TXT" / "SUB"));
  EXPECT_EQ(TempLogName(0), "");
}

TEST_F(PathUtilsTest, FindFileOnPathListReturnsTheFirstMatch) {
  fs::create_directories(root / "DOS");
  fs::create_directories(root / "WINDOWS");
  Touch(root / "WINDOWS" / "WIN.COM");
  Touch(root / "ROOT.COM");
  EXPECT_EQ(FindFileOnPathList("C:\\DOS;C:\\WINDOWS\\", "WIN.COM"), "C:\\WINDOWS\\WIN.COM");
  EXPECT_EQ(FindFileOnPathList("C:\\DOS;C:\\WINDOWS", "WIN.COM"), "C:\\WINDOWS\\WIN.COM");
  EXPECT_EQ(FindFileOnPathList("C:\\DOS", "WIN.COM"), "");
  // An empty piece looks in the root of the current drive.
  EXPECT_EQ(FindFileOnPathList("C:\\DOS;", "ROOT.COM"), "\\ROOT.COM");
}

TEST_F(PathUtilsTest, ForceDeleteFileDeletesReadOnlyFilesAndIgnoresMissingOnes) {
  Touch(root / "RO.TXT");
  SetAttributes("C:\\RO.TXT", kAttrReadOnly);
  ASSERT_EQ(GetAttributes("C:\\RO.TXT") & kAttrReadOnly, kAttrReadOnly);
  ForceDeleteFile("C:\\RO.TXT");
  EXPECT_FALSE(fs::exists(root / "RO.TXT"));
  ForceDeleteFile("C:\\NONE.TXT");
  EXPECT_EQ(TempLogName(1), "");
}

// Sets or clears the immutable flag of a file (root may set it; an
// immutable file cannot be unlinked, by root either). False when the file
// system or the user cannot.
bool SetImmutable(const fs::path& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

TEST_F(PathUtilsTest, ForceDeleteFileReportsAFileThatCannotBeDeleted) {
  // A file in a directory that refuses changes. Root deletes in any
  // directory, which the probe finds out; for root the file is made
  // immutable instead.
  fs::create_directories(root / "LOCKED");
  Touch(root / "LOCKED" / "A.TXT");
  fs::permissions(root / "LOCKED", fs::perms::owner_read | fs::perms::owner_exec);
  bool immutable = false;
  if (std::ofstream(root / "LOCKED" / "PROBE")) {
    fs::remove(root / "LOCKED" / "PROBE");
    fs::permissions(root / "LOCKED", fs::perms::owner_all);
    immutable = SetImmutable(root / "LOCKED" / "A.TXT", true);
    if (!immutable) GTEST_SKIP() << "neither directory permissions nor the immutable flag bind this user";
  }
  ForceDeleteFile("C:\\LOCKED\\A.TXT");
  if (immutable) {
    EXPECT_TRUE(SetImmutable(root / "LOCKED" / "A.TXT", false));
  }
  fs::permissions(root / "LOCKED", fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(root / "LOCKED" / "A.TXT"));
  EXPECT_EQ(Events(1), Texts{EventLine("C:\\LOCKED\\A.TXT", "Cannot Delete File!")});
}

}  // namespace
}  // namespace kovra
