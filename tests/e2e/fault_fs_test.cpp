// The tests' FUSE file system: each fault does what it says, and without
// faults the mount passes everything through. Plain host calls on the
// mount, no agent.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/network_fs.h"

namespace kovra::e2e {
namespace {

struct FaultFsTest : ::testing::Test {
  Sandbox box;
  std::string backing = box.root + "/disk";
  std::string point = box.root + "/mnt";

  std::string At(const char* name) const { return point + "/" + name; }
};

// Writes bytes at offset through a new descriptor; the errno of the first
// failing call, 0 when all went well.
int WriteAt(const std::string& path, int flags, off_t offset, const std::string& bytes) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int error = 0;
  if (pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
    error = errno ? errno : ENOSPC;
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

TEST_F(FaultFsTest, WithoutFaultsEverythingPassesThrough) {
  FaultFs fs(backing, point, {});
  if (!fs.ok) GTEST_SKIP() << fs.why;
  EXPECT_TRUE(IsMountPoint(point));
  ASSERT_EQ(WriteAt(At("A.TXT"), O_WRONLY | O_CREAT, 0, "hello"), 0);
  EXPECT_EQ(ReadHostFile(backing + "/A.TXT"), "hello");
  ASSERT_EQ(link(At("A.TXT").c_str(), At("B.TXT").c_str()), 0);
  ASSERT_EQ(rename(At("B.TXT").c_str(), At("C.TXT").c_str()), 0);
  EXPECT_EQ(ReadHostFile(backing + "/C.TXT"), "hello");
  ASSERT_EQ(setxattr(At("A.TXT").c_str(), "user.DOSATTRIB", "x", 1, 0), 0);
  char value[4] = {};
  EXPECT_EQ(getxattr(At("A.TXT").c_str(), "user.DOSATTRIB", value, sizeof value), 1);
  ASSERT_EQ(chmod(At("A.TXT").c_str(), 0755), 0);
  struct stat st {};
  ASSERT_EQ(stat(At("A.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FaultFsTest, UnmountsWhenItGoes) {
  {
    FaultFs fs(backing, point, {"--fat"});
    if (!fs.ok) GTEST_SKIP() << fs.why;
    EXPECT_TRUE(IsMountPoint(point));
  }
  EXPECT_FALSE(IsMountPoint(point));
}

TEST_F(FaultFsTest, FailedWritesAndClosesOnlyForMatchingNames) {
  FaultFs fs(backing, point, {"--fail-writes=*.LOG", "--fail-close=*.TMP:EPERM"});
  if (!fs.ok) GTEST_SKIP() << fs.why;
  EXPECT_EQ(WriteAt(At("SCHED.LOG"), O_WRONLY | O_CREAT, 0, "x"), EPERM);
  EXPECT_EQ(WriteAt(At("sched.log"), O_WRONLY | O_CREAT, 0, "x"), EPERM);
  EXPECT_EQ(WriteAt(At("A.TMP"), O_WRONLY | O_CREAT, 0, "kept"), EPERM);
  EXPECT_EQ(ReadHostFile(backing + "/A.TMP"), "kept");  // written, failed at close
  EXPECT_EQ(WriteAt(At("A.TXT"), O_WRONLY | O_CREAT, 0, "fine"), 0);
  int fd = open(At("A.TMP").c_str(), O_RDONLY | O_CLOEXEC);  // a reader's close is fine
  ASSERT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0);
}

TEST_F(FaultFsTest, SpaceRunsOutAfterTheGivenBytes) {
  FaultFs fs(backing, point, {"--space=10"});
  if (!fs.ok) GTEST_SKIP() << fs.why;
  ASSERT_EQ(WriteAt(At("A"), O_WRONLY | O_CREAT, 0, "123456"), 0);
  int fd = open(At("B").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "abcdef", 6), 4);  // cut short at the limit
  errno = 0;
  EXPECT_EQ(write(fd, "g", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
  EXPECT_EQ(ReadHostFile(backing + "/B"), "abcd");
}

TEST_F(FaultFsTest, AfterAReadWritesGoWhereTheHandleStands) {
  FaultFs fs(backing, point, {"--handle-position"});
  if (!fs.ok) GTEST_SKIP() << fs.why;
  const std::string original(100, '.');
  WriteHostFile(backing + "/F", original);
  // Read, then write at 10 on the same descriptor: the bytes land at the
  // end of what was read.
  int fd = open(At("F").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buffer[200];
  ASSERT_EQ(read(fd, buffer, sizeof buffer), 100);
  ASSERT_EQ(pwrite(fd, "XY", 2, 10), 2);
  close(fd);
  EXPECT_EQ(ReadHostFile(backing + "/F"), original + "XY");
  // A descriptor that did not read writes where it is asked to.
  WriteHostFile(backing + "/F", original);
  ASSERT_EQ(WriteAt(At("F"), O_WRONLY, 10, "XY"), 0);
  EXPECT_EQ(ReadHostFile(backing + "/F"), original.substr(0, 10) + "XY" + original.substr(12));
}

TEST_F(FaultFsTest, ClosingReplacesTheTimeSetOnAnOpenFile) {
  FaultFs fs(backing, point, {"--close-stamps"});
  if (!fs.ok) GTEST_SKIP() << fs.why;
  const timespec old[2] = {{100000000, 0}, {100000000, 0}};
  int fd = open(At("A").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  ASSERT_EQ(futimens(fd, old), 0);
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(At("A").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 100000000);
  // Set on the closed file, the time stays.
  ASSERT_EQ(utimensat(AT_FDCWD, At("A").c_str(), old, 0), 0);
  ASSERT_EQ(stat(At("A").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 100000000);
}

TEST_F(FaultFsTest, AReopenedFileCannotGrow) {
  FaultFs fs(backing, point, {"--no-extend-reopened"});
  if (!fs.ok) GTEST_SKIP() << fs.why;
  ASSERT_EQ(WriteAt(At("A"), O_WRONLY | O_CREAT | O_EXCL, 0, "first"), 0);
  EXPECT_EQ(WriteAt(At("A"), O_WRONLY | O_APPEND, 0, "more"), EPERM);
  EXPECT_EQ(WriteAt(At("A"), O_WRONLY, 0, "FIRST"), 0);  // within its length
  EXPECT_EQ(ReadHostFile(backing + "/A"), "FIRST");
}

TEST_F(FaultFsTest, FatHasNoExtendedAttributesAndNoExecuteBits) {
  FaultFs fs(backing, point, {"--fat"});
  if (!fs.ok) GTEST_SKIP() << fs.why;
  ASSERT_EQ(WriteAt(At("A"), O_WRONLY | O_CREAT, 0, "x"), 0);
  errno = 0;
  EXPECT_NE(setxattr(At("A").c_str(), "user.DOSATTRIB", "x", 1, 0), 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(chmod(At("A").c_str(), 0755), 0);  // said to be done
  struct stat st {};
  ASSERT_EQ(stat(At("A").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

}  // namespace
}  // namespace kovra::e2e
