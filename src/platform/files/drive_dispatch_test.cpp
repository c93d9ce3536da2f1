// The seam between the DOS view and the kinds of drive: a kind of the
// test's own (a relay that counts every call and hands it on to the host
// directory, with handle numbers of its own) stands behind one letter.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/files/drive_kind.h"
#include "platform/files/preview.h"
#include "platform/files/temp_drive.h"

namespace kovra {
namespace {

// Checks read it with operator[], which makes a missing entry 0, so an operation never called
// compares as zero.
std::map<std::string, int> gCalls;  // by operation
std::map<int, int> gInner;          // the relay's handle -> the host directory's

// The relay must call the host directory's table directly. The Host functions would choose by the
// letter Q and come back to the relay without end.
const DriveKind& Host() { return HostDirectoryKind(); }
// Declared ahead because Adopt claims numbers for this kind, while the kind's own table calls
// Adopt.
const DriveKind& RelayKind();

// Gives 0 so that a relay operation can add it to the real condition without changing it, counting
// and forwarding in one expression.
int Count(const char* operation) {
  ++gCalls[operation];
  return 0;
}
// An unknown number becomes -1 and is still passed on, so the host directory decides how to answer
// for it.
int Inner(int handle) {
  auto it = gInner.find(handle);
  return it == gInner.end() ? -1 : it->second;
}
// A handle the host directory opened, under a number of the relay's own.
int Adopt(int condition, int& handle) {
  // A failed open claims no number and leaves nothing in gInner to release.
  if (condition != kDosOk) return condition;
  const int number = DriveClaimHandle(RelayKind());
  // The inner number must be saved before handle is overwritten, or the file could no longer be
  // reached. If the host directory holds 5 and the relay claims 6, gInner maps 6 to 5 and the
  // caller sees 6.
  gInner[number] = handle;
  handle = number;
  return condition;
}
// The condition is an argument, so the inner call has already looked up its number by the time the
// entry is erased. The number is given up even when that call failed.
int Release(int condition, int handle) {
  gInner.erase(handle);
  DriveReleaseHandle(handle);
  return condition;
}

using S = const std::string&;

// Kinds are compared by address, so this must return the same object each time, which the static
// ensures. In open and createTemporary the host's call runs before Adopt's body, and handle is a
// reference, so Adopt finds the inner number already in it.
const DriveKind& RelayKind() {
  static const DriveKind kind{
      .name = "relay",
      .hostPath = [](S p, std::string& h) { return Count("hostPath") + Host().hostPath(p, h); },
      .changeDirectory = [](S p) { return Count("changeDirectory") + Host().changeDirectory(p); },
      .find = [](S p, int a, std::vector<HostEntryInfo>& f, HostDetail d) { return Count("find") + Host().find(p, a, f, d); },
      .getAttributes = [](S p, int& a) { return Count("getAttributes") + Host().getAttributes(p, a); },
      .setAttributes = [](S p, int a) { return Count("setAttributes") + Host().setAttributes(p, a); },
      .setTime = [](S p, std::int64_t t) { return Count("setTime") + Host().setTime(p, t); },
      .makeDirectory = [](S p) { return Count("makeDirectory") + Host().makeDirectory(p); },
      .removeDirectory = [](S p) { return Count("removeDirectory") + Host().removeDirectory(p); },
      .deleteFile = [](S p) { return Count("deleteFile") + Host().deleteFile(p); },
      .renameFile = [](S a, S b, bool r) { return Count("renameFile") + Host().renameFile(a, b, r); },
      .readWholeFile = [](S p, std::string& c) { return Count("readWholeFile") + Host().readWholeFile(p, c); },
      .appendToFile = [](S p, S d, S h) { return Count("appendToFile") + Host().appendToFile(p, d, h); },
      .replaceFile = [](S p, S c, int a) { return Count("replaceFile") + Host().replaceFile(p, c, a); },
      .createLockFile = [](S p) { return Count("createLockFile") + Host().createLockFile(p); },
      .removeLockFile = [](S p) { return Count("removeLockFile") + Host().removeLockFile(p); },
      .lookAtLock = [](S p, HostLockStamp& s) { return Count("lookAtLock") + Host().lookAtLock(p, s); },
      .breakStaleLock = [](S p, const HostLockStamp& s) { return Count("breakStaleLock") + Host().breakStaleLock(p, s); },
      .appendLogBlock = [](S p, S d, S h) { return Count("appendLogBlock") + Host().appendLogBlock(p, d, h); },
      .serverLength = [](S p, std::int64_t& l) { return Count("serverLength") + Host().serverLength(p, l); },
      .open = [](S p, HostOpenMode m, int& h) { return Adopt(Count("open") + Host().open(p, m, h), h); },
      .close = [](int h) { return Release(Count("close") + Host().close(Inner(h)), h); },
      .read = [](int h, char* d, std::size_t s, std::size_t& g) { return Count("read") + Host().read(Inner(h), d, s, g); },
      .write = [](int h, const char* d, std::size_t s, std::size_t& w) { return Count("write") + Host().write(Inner(h), d, s, w); },
      .writeAt = [](int h, std::int64_t o, const char* d, std::size_t s, std::size_t& w) { return Count("writeAt") + Host().writeAt(Inner(h), o, d, s, w); },
      .length = [](int h, std::int64_t& l) { return Count("length") + Host().length(Inner(h), l); },
      .seekCurrent = [](int h, std::int64_t o) { return Count("seekCurrent") + Host().seekCurrent(Inner(h), o); },
      .handleTime = [](int h, std::int64_t& t) { return Count("handleTime") + Host().handleTime(Inner(h), t); },
      .setHandleTime = [](int h, std::int64_t t) { return Count("setHandleTime") + Host().setHandleTime(Inner(h), t); },
      .copy = [](int f, int t, std::int64_t l, std::int64_t& m, bool& e) { return Count("copy") + Host().copy(Inner(f), Inner(t), l, m, e); },
      .handleOpen = [](int h) { return Count("handleOpen") == 0 && Host().handleOpen(Inner(h)); },
      .rewriteWhole = [](int h, S c) { return Count("rewriteWhole") + Host().rewriteWhole(Inner(h), c); },
      .syncHandle = [](int h) { return Count("syncHandle") + Host().syncHandle(Inner(h)); },
      .createTemporary = [](S p, int& h) { return Adopt(Count("createTemporary") + Host().createTemporary(p, h), h); },
      .reserve = [](int h, std::int64_t l) { return Count("reserve") + Host().reserve(Inner(h), l); },
      .commitTemporary = [](int h, S p, bool f) { return Release(Count("commitTemporary") + Host().commitTemporary(Inner(h), p, f), h); },
      .discardTemporary = [](int h) { return Release(Count("discardTemporary") + Host().discardTemporary(Inner(h)), h); },
      .removeStaleTemporaries = [](S p) { return Count("removeStaleTemporaries") + Host().removeStaleTemporaries(p); },
      .expectLookups = [](S p, const std::vector<std::string>& n, HostDetail d) { Count("expectLookups"); Host().expectLookups(p, n, d); },
      .expectDirectory = [](S p, std::size_t n) { Count("expectDirectory"); Host().expectDirectory(p, n); },
      .expectLaterLookup = [](S p) { Count("expectLaterLookup"); Host().expectLaterLookup(p); },
      .expectReading = [](S p) { Count("expectReading"); Host().expectReading(p); },
      .forgetDirectory = [](S p) { Count("forgetDirectory"); Host().forgetDirectory(p); },
      .shareDirectory = [](S p) { Count("shareDirectory"); Host().shareDirectory(p); },
      .alwaysAskHost = [](S) { Count("alwaysAskHost"); },
      .resetFiles = [] {
        Count("resetFiles");
        // Only the relay's own mapping is dropped; the host directory is not asked to reset from
        // here.
        gInner.clear();
      },
  };
  return kind;
}

// Gives each test the drives C and Q, with C left to the host directory so that counts in gCalls
// come from Q alone. A test puts its files on Q first and then calls Relay.
class DriveKindsTest : public ::testing::Test {
 protected:
  // Both maps are globals that outlive the fixture object, so counts from an earlier test would
  // spoil the exact numbers checked here.
  void SetUp() override {
    gCalls.clear();
    gInner.clear();
  }
  // Runs before the members are destroyed, so handles are closed and the preview is gone while
  // both drives still exist. The first test leaves Q as the current drive, hence the change back
  // to C.
  void TearDown() override {
    PreviewReset();
    HostResetFiles();
    HostChangeDrive('C');
  }
  TempDrive c{'C'};
  TempDrive q{'Q'};
  // Changes only the kind behind Q. The root stays, so files written before are found through the
  // relay.
  void Relay() { HostSetDriveKind('Q', RelayKind()); }
};

TEST_F(DriveKindsTest, EachPathAndHandleGoesToTheKindOfItsDrive) {
  q.Write("A.TXT", "on the relay");
  c.Write("B.TXT", "on the host");
  Relay();
  std::vector<HostEntryInfo> found;
  ASSERT_EQ(HostFind("C:\\*.*", 0, found), kDosOk);
  // The search on C must not touch the relay.
  EXPECT_EQ(gCalls["find"], 0);
  ASSERT_EQ(HostFind("Q:\\*.*", 0, found), kDosOk);
  EXPECT_EQ(gCalls["find"], 1);
  // One entry, not two: the search on Q must replace what the search on C left in the vector.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, "A.TXT");

  int onC = -1, onQ = -1;
  ASSERT_EQ(HostOpen("C:\\B.TXT", HostOpenMode::ReadOnly, onC), kDosOk);
  ASSERT_EQ(HostOpen("Q:\\A.TXT", HostOpenMode::ReadOnly, onQ), kDosOk);
  EXPECT_NE(onC, onQ);  // one space of numbers for every kind
  // Shows that the number handed to the caller is the relay's own claim and not the host
  // directory's inner handle.
  EXPECT_EQ(&DriveKindOfHandle(onQ), &RelayKind());
  // Larger than both texts (12 and 11 bytes), so one read takes each whole. The bytes have no
  // closing zero, so the strings are built with got.
  char bytes[32];
  std::size_t got = 0;
  ASSERT_EQ(HostRead(onQ, bytes, sizeof bytes, got), kDosOk);
  EXPECT_EQ(std::string(bytes, got), "on the relay");
  ASSERT_EQ(HostRead(onC, bytes, sizeof bytes, got), kDosOk);
  EXPECT_EQ(std::string(bytes, got), "on the host");
  // Two reads were made, and only the one on Q passed through the relay.
  EXPECT_EQ(gCalls["read"], 1);
  EXPECT_EQ(HostClose(onQ), kDosOk);
  EXPECT_EQ(HostClose(onC), kDosOk);
  EXPECT_EQ(gCalls["close"], 1);
  // The closed number is in the table no longer, so the question goes to the host directory, not
  // to the relay.
  EXPECT_FALSE(HostHandleOpen(onQ));

  // A path without a letter goes to the current drive's kind.
  ASSERT_EQ(HostChangeDrive('Q'), kDosOk);
  ASSERT_EQ(HostFind("A.TXT", 0, found), kDosOk);
  // One more than the count after the search on Q above.
  EXPECT_EQ(gCalls["find"], 2);
}

TEST_F(DriveKindsTest, BetweenKindsARenameIsNotSameDeviceAndACopyMovesTheBytes) {
  // 3158073 bytes: more than three pieces of CopyBetweenKinds and no multiple of one, so the last
  // piece is a short one.
  std::string big(3 * (1 << 20) + 12345, '\0');
  // The division by 7 keeps the pattern from repeating at each piece: byte 0 is 0, while the byte
  // at 1 << 20 has the value 36. A piece written twice or out of order would show in the final
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);
  q.Write("BIG.DAT", big);
  Relay();
  EXPECT_EQ(HostRenameFile("Q:\\BIG.DAT", "C:\\BIG.DAT"), kDosNotSameDevice);
  EXPECT_TRUE(q.Exists("BIG.DAT"));
  // The refusal comes from HostRenameFile itself, before either kind is called.
  EXPECT_EQ(gCalls["renameFile"], 0);

  int from = -1, to = -1;
  ASSERT_EQ(HostOpen("Q:\\BIG.DAT", HostOpenMode::ReadOnly, from), kDosOk);
  ASSERT_EQ(HostOpen("C:\\BIG.DAT", HostOpenMode::CreateTruncate, to), kDosOk);
  std::int64_t moved = 0;
  bool ended = false;
  // Exactly one piece. The loop stops when the length is reached and makes no further read, so
  // ended stays false.
  ASSERT_EQ(HostCopy(from, to, 1 << 20, moved, ended), kDosOk);
  EXPECT_EQ(moved, 1 << 20);
  EXPECT_FALSE(ended);
  // Asks for the full size although 1 MiB has been read already. The remaining 2109497 bytes are
  // moved, and then an empty read reports the end.
  ASSERT_EQ(HostCopy(from, to, static_cast<std::int64_t>(big.size()), moved, ended), kDosOk);
  // moved starts at 0 in each call, so it holds this call's bytes and not the sum of both.
  EXPECT_EQ(moved, static_cast<std::int64_t>(big.size()) - (1 << 20));
  EXPECT_TRUE(ended);  // the source had no more
  EXPECT_EQ(gCalls["copy"], 0);  // not the relay's own copy: the bytes went through read
  EXPECT_GT(gCalls["read"], 0);
  EXPECT_EQ(HostClose(from), kDosOk);
  EXPECT_EQ(HostClose(to), kDosOk);
  // Compared after both handles are closed; the two copies together must give the whole file,
  // joined without a gap or overlap.
  EXPECT_EQ(c.Read("BIG.DAT"), big);
}

TEST_F(DriveKindsTest, ThePreviewLiesOverAnyKindAndReadsTheRealFilesOnlyThroughIt) {
  q.Write("DIR/A.TXT", "as it was");
  Relay();
  // From here the path and handle services go to the preview, so the relay is reached only by what
  // the preview asks of the drive below.
  PreviewBegin("");
  std::vector<HostEntryInfo> found;
  ASSERT_EQ(HostFind("Q:\\DIR\\A.TXT", 0, found), kDosOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_GT(gCalls["find"], 0);  // the real entry came from the relay

  ASSERT_EQ(HostReplaceFile("Q:\\DIR\\A.TXT", "changed", kDosArchiveBit), kDosOk);
  ASSERT_EQ(HostMakeDirectory("Q:\\NEW"), kDosOk);
  // Relies on the directory made just before, which exists only in the preview. The log is new, so
  // the heading goes in front of the line.
  ASSERT_EQ(HostAppendToFile("Q:\\NEW\\LOG.TXT", "line\r\n", "head\r\n"), kDosOk);
  std::string content;
  ASSERT_EQ(HostReadWholeFile("Q:\\DIR\\A.TXT", content), kDosOk);
  // The same path now gives the new content, although the file on the drive keeps the old one, as
  // checked at the end.
  EXPECT_EQ(content, "changed");
  ASSERT_EQ(HostReadWholeFile("Q:\\NEW\\LOG.TXT", content), kDosOk);
  EXPECT_EQ(content, "head\r\nline\r\n");
  // Nothing reached the drive below but reads.
  for (const char* change : {"replaceFile", "makeDirectory", "appendToFile", "write", "writeAt",
                             "createTemporary", "deleteFile", "renameFile", "setAttributes", "setTime"})
    EXPECT_EQ(gCalls[change], 0) << change;
  // Checked with the preview still on; it is taken off in TearDown.
  EXPECT_EQ(q.Read("DIR/A.TXT"), "as it was");
  EXPECT_FALSE(q.Exists("NEW"));
}

}  // namespace
}  // namespace kovra
