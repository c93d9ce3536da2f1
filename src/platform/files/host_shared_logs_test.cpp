#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/files/host_fs.h"
#include "platform/files/temp_drive.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

ino_t Inode(const fs::path& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A lock file left ten minutes ago (by the server's clock: the file times
// are the host's), looked at; then what other workstations did before the
// break, and what the break must do.
TEST(HostBreakStaleLock, RemovesOnlyTheStaleLockItLookedAt) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir, const HostLockStamp& seen)> meanwhile;
    int condition;
    bool lockStays;  // the lock there after the "meanwhile" is still there
  };
  const Case cases[] = {
      {"still the stale one", [](const fs::path&, const HostLockStamp&) {}, kDosOk, false},
      {"broken and taken again by others",
       [](const fs::path& dir, const HostLockStamp&) {
         fs::remove(dir / "AGENT.LCK");
         close(open((dir / "AGENT.LCK").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
       },
       kDosFileExists, true},
      {"being broken by another workstation",
       [](const fs::path& dir, const HostLockStamp& seen) {
         fs::create_hard_link(dir / "AGENT.LCK", dir / (".kvbrk-AGENT.LCK-" + std::to_string(seen.mtime)));
       },
       kDosFileExists, true},
      {"released", [](const fs::path& dir, const HostLockStamp&) { fs::remove(dir / "AGENT.LCK"); },
       kDosFileNotFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDrive drive('F');
    const fs::path lock = drive.root() / "AGENT.LCK";
    drive.Write("AGENT.LCK", "");
    timespec times[2] = {{std::time(nullptr) - 600, 0}, {std::time(nullptr) - 600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
    HostLockStamp seen;
    ASSERT_EQ(HostLookAtLock("F:\\AGENT.LCK", seen), kDosOk);
    EXPECT_EQ(seen.mtime, times[1].tv_sec);
    EXPECT_EQ(seen.inode, Inode(lock));
    c.meanwhile(drive.root(), seen);
    const std::set<std::string> before = Names(drive.root());
    const ino_t there = Inode(lock);
    EXPECT_EQ(HostBreakStaleLock("F:\\AGENT.LCK", seen), c.condition);
    if (c.lockStays) {
      EXPECT_EQ(Inode(lock), there) << "a lock that is not the stale one was touched";
      EXPECT_EQ(Names(drive.root()), before);
    } else {
      EXPECT_FALSE(fs::exists(lock));
      EXPECT_EQ(Names(drive.root()), std::set<std::string>{}) << "the break left a name behind";
    }
  }
}

// A block appended to a shared log lands whole or is cut back: after a
// write that ends short (the test hook of a full disk), the log is as it
// was; a new log that cannot be written whole is not made.
TEST(HostAppendLogBlock, ShortWriteIsCutBackAndANewLogIsNotMade) {
  TempDrive drive('F');
  drive.Write("AGENT.LOG", "heading\r\nearlier block\r\n");
  HostSetWriteFaultAfter(5);
  EXPECT_EQ(HostAppendLogBlock("F:\\AGENT.LOG", "Station: PC01\r\n  event\r\n", "heading\r\n"), kDosDiskFull);
  EXPECT_EQ(drive.Read("AGENT.LOG"), "heading\r\nearlier block\r\n");
  HostSetWriteFaultAfter(5);
  EXPECT_EQ(HostAppendLogBlock("F:\\NEW.LOG", "Station: PC01\r\n", "heading\r\n"), kDosDiskFull);
  EXPECT_EQ(Names(drive.root()), std::set<std::string>{"AGENT.LOG"});
  HostSetWriteFaultAfter(-1);
  EXPECT_EQ(HostAppendLogBlock("F:\\AGENT.LOG", "Station: PC01\r\n", "heading\r\n"), kDosOk);
  EXPECT_EQ(drive.Read("AGENT.LOG"), "heading\r\nearlier block\r\nStation: PC01\r\n");
  HostResetFiles();
}

}  // namespace
}  // namespace kovra
