// The SFTP client against a real sshd of the test's own (OpenSSH's
// internal-sftp): every request kind, requests in flight by the hundred,
// the lock protocol's calls (exclusive create, append, rename over a
// file), a server that dies or stops answering in the middle of a read,
// and connections ssh refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/network_fs.h"
#include "platform/sftp/sftp_session.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

// Byte i is (i * 7 + i / 4096) mod 256. The second term shifts each 4096-byte page by one: byte 0
// is 0, while byte 4096 is 28672 mod 256 + 1 = 1. Without it the content would repeat every 256
// bytes, and a block written to or read from the wrong offset would compare equal.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  return bytes;
}

// An sshd exporting a folder and a session with it.
struct SftpServer {
  // The order of these members matters: the server is built from the sandbox's root, so the
  // sandbox comes first. On the way out the destructor's body ends the session while the server
  // and its folder still exist.
  Sandbox box;
  SshfsServer server{box.root + "/ssh", box.root + "/export"};
  SftpSession* session = nullptr;
  std::string why;

  // On failure the constructor only leaves session null and a reason in why, since it can neither
  // skip nor fail the test itself. START_SERVER has to follow it in each test and act on both.
  explicit SftpServer(int window = 64) {
    if (!server.ok) {
      why = server.why;
      return;
    }
    session = Connect(server.SshOptions(), window, why);
  }
  // Runs with a null session too, when the server did not start or the connection failed.
  ~SftpServer() { SftpDisconnect(session); }

  // Opens one more session to the same server with ssh options of the caller's choice, so that a
  // test can try wrong keys beside the session that works. The caller owns the result and
  // disconnects it; on null, reason says why.
  SftpSession* Connect(const std::vector<std::string>& options, int window,
                       std::string& reason) const {
    SftpTarget target;
    // An EXPECT, because gtest's ASSERT macros return without a value and this function returns a
    // pointer.
    EXPECT_TRUE(SftpParseUrl(server.SftpUrl(), target, reason)) << reason;
    SftpConnectOptions connect;
    connect.sshOptions = options;
    connect.timeoutMs = 20000;
    connect.window = window;
    return SftpConnect(target, connect, reason);
  }

  // A name in the exported folder, as the server sees it and as the host does.
  std::string Remote(const std::string& name) const { return server.exported + "/" + name; }
};

// A macro and not a function, because GTEST_SKIP and ASSERT_NE must return from the test itself,
// and because it declares session in the test's scope. An sshd that cannot start skips the test,
// but an sshd that runs and gives no session fails it.
#define START_SERVER(s)                                 \
  if (!(s).server.ok) GTEST_SKIP() << (s).server.why;   \
  ASSERT_NE((s).session, nullptr) << (s).why;           \
  [[maybe_unused]] SftpSession& session = *(s).session

TEST(SftpOnSshd, EveryRequestKindOnce) {
  SftpServer s;
  START_SERVER(s);
  for (const char* extension : {kSftpPosixRename, kSftpHardlink, kSftpFsync, kSftpStatvfs})
    EXPECT_TRUE(SftpHasExtension(session, extension)) << extension;

  SftpAttributes dirMode;
  dirMode.flags = kSftpAttrPermissions;
  dirMode.permissions = 0750;
  ASSERT_EQ(SftpMkdir(session, s.Remote("D"), dirMode), 0);
  // SFTP version 3 has just a general failure status for this, so the caller gets EPERM where a
  // local mkdir would give EEXIST. The same holds below for a link or rename onto an existing name
  // and for removing a directory that is not empty.
  EXPECT_EQ(SftpMkdir(session, s.Remote("D"), dirMode), EPERM) << "a directory that exists";
  struct stat st {};
  ASSERT_EQ(stat(s.Remote("D").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  SftpAttributes fileMode;
  fileMode.flags = kSftpAttrPermissions;
  // A mode that a usual umask of 022 leaves whole (0640 & ~022 is still 0640), so the check below
  // can ask for exactly these bits.
  fileMode.permissions = 0640;
  SftpOpened file = SftpOpen(session, s.Remote("D/A.TXT"),
                             kSftpOpenWrite | kSftpOpenCreate | kSftpOpenTruncate, fileMode);
  ASSERT_EQ(file.error, 0);
  ASSERT_EQ(SftpWriteAll(session, file.handle, 0, "hello, world"), 0);
  EXPECT_EQ(SftpFsync(session, file.handle), 0);
  SftpStat open = SftpFstat(session, file.handle);
  ASSERT_EQ(open.error, 0);
  EXPECT_EQ(open.attrs.size, 12u);
  // The times are set through the handle after the last write, as a later write would move mtime
  // again. The value 1200000000 is then looked for three ways: by the host's stat, by a lookup by
  // name and in the directory listing.
  SftpAttributes stamp;
  stamp.flags = kSftpAttrTimes;
  stamp.atime = 1000000000;
  stamp.mtime = 1200000000;
  EXPECT_EQ(SftpFsetstat(session, file.handle, stamp), 0);
  EXPECT_EQ(SftpClose(session, file.handle), 0);
  // The stale handle gets an error as its answer and the session goes on; the requests below still
  // use it.
  EXPECT_EQ(SftpClose(session, file.handle), ENOENT) << "a handle closed before";
  ASSERT_EQ(stat(s.Remote("D/A.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtime, 1200000000);
  EXPECT_EQ(ReadHostFile(s.Remote("D/A.TXT")), "hello, world");

  SftpAttributes readOnly;
  readOnly.flags = kSftpAttrPermissions;
  readOnly.permissions = 0444;
  EXPECT_EQ(SftpSetstat(session, s.Remote("D/A.TXT"), readOnly), 0);
  ASSERT_EQ(stat(s.Remote("D/A.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  SftpStat named = SftpStatPath(session, s.Remote("D/A.TXT"));
  ASSERT_EQ(named.error, 0);
  EXPECT_EQ(named.attrs.size, 12u);
  EXPECT_EQ(named.attrs.mtime, 1200000000u);
  EXPECT_EQ(SftpLstat(session, s.Remote("D/NONE")).error, ENOENT);
  fs::create_symlink("A.TXT", s.Remote("D/LINK"));
  // Lstat describes the link itself, Stat the file it points to.
  EXPECT_TRUE(S_ISLNK(SftpLstat(session, s.Remote("D/LINK")).attrs.permissions));
  EXPECT_TRUE(S_ISREG(SftpStatPath(session, s.Remote("D/LINK")).attrs.permissions));

  std::string resolved;
  ASSERT_EQ(SftpRealpath(session, s.Remote("D/../D/./A.TXT"), resolved), 0);
  EXPECT_EQ(resolved, s.Remote("D/A.TXT"));

  std::string data;
  SftpOpened reading = SftpOpen(session, s.Remote("D/A.TXT"), kSftpOpenRead);
  ASSERT_EQ(reading.error, 0);
  // Fewer bytes than asked for is no error: from offset 7 of 12 bytes, a request for 100 gives the
  // 5 that are left.
  EXPECT_EQ(SftpRead(session, reading.handle, 7, 100, data), 0);
  EXPECT_EQ(data, "world");
  // Reading exactly at the end gives success with empty data, so a caller tells the end by the
  // length and not by an error.
  EXPECT_EQ(SftpRead(session, reading.handle, 12, 100, data), 0);
  EXPECT_EQ(data, "") << "at the end of the file";
  EXPECT_EQ(SftpClose(session, reading.handle), 0);

  EXPECT_EQ(SftpRename(session, s.Remote("D/A.TXT"), s.Remote("D/B.TXT")), 0);
  EXPECT_EQ(SftpHardlink(session, s.Remote("D/B.TXT"), s.Remote("D/C.TXT")), 0);
  ASSERT_EQ(stat(s.Remote("D/C.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(SftpHardlink(session, s.Remote("D/B.TXT"), s.Remote("D/C.TXT")), EPERM)
      << "a link onto a name that exists";

  std::vector<SftpName> entries;
  ASSERT_EQ(SftpReadDirectory(session, s.Remote("D"), entries), 0);
  std::vector<std::string> names;
  for (const SftpName& e : entries) {
    names.push_back(e.name);
    if (e.name == "B.TXT") {
      EXPECT_EQ(e.attrs.size, 12u) << "the listing carries the attributes";
      EXPECT_EQ(e.attrs.mtime, 1200000000u);
    }
  }
  // The server lists names in no promised order, so they are sorted before comparing. The entries
  // "." and ".." are passed on by the client, and callers have to step over them.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "B.TXT", "C.TXT", "LINK"}));
  EXPECT_EQ(SftpReadDirectory(session, s.Remote("NONE"), entries), ENOENT);

  SftpStatvfs space;
  ASSERT_EQ(SftpStatvfsOf(session, s.Remote("D"), space), 0);
  EXPECT_GT(space.blocks, 0u);
  EXPECT_GT(space.nameMax, 0u);

  EXPECT_EQ(SftpRmdir(session, s.Remote("D")), EPERM) << "a directory not empty";
  for (const char* name : {"D/B.TXT", "D/C.TXT", "D/LINK"})
    EXPECT_EQ(SftpRemove(session, s.Remote(name)), 0) << name;
  EXPECT_EQ(SftpRemove(session, s.Remote("D/B.TXT")), ENOENT);
  EXPECT_EQ(SftpRmdir(session, s.Remote("D")), 0);
  EXPECT_FALSE(HostExists(s.Remote("D")));
  // The refusals above were all answers to single requests; none of them may mark the connection
  // as lost.
  EXPECT_FALSE(SftpIsLost(session));
}

// 200 lookups in flight at once, found and missing names mixed, and each
// answer matched to its own name.
TEST(SftpOnSshd, TwoHundredLstatsInFlight) {
  // The window has to be above 200, or the peak checked at the end could not be reached; the
  // default of 64 would hold requests back.
  SftpServer s(256);
  START_SERVER(s);
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    std::string name = "F" + std::to_string(i);
    // Every fifth name is left missing, and file i is i bytes long, so the size alone shows whose
    // answer it is: F7 must report 7, F10 must report ENOENT. Answers given to the wrong name
    // would show up as a wrong size or error.
    if (i % 5 != 0) WriteHostFile(s.Remote(name), std::string(static_cast<std::size_t>(i), 'x'));
    paths.push_back(s.Remote(name));
  }
  std::vector<SftpStat> found = SftpStatMany(session, paths, false);
  ASSERT_EQ(found.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    if (i % 5 == 0) {
      EXPECT_EQ(found[static_cast<std::size_t>(i)].error, ENOENT) << paths[static_cast<std::size_t>(i)];
    } else {
      EXPECT_EQ(found[static_cast<std::size_t>(i)].error, 0) << paths[static_cast<std::size_t>(i)];
      EXPECT_EQ(found[static_cast<std::size_t>(i)].attrs.size, static_cast<std::uint64_t>(i));
    }
  }
  EXPECT_EQ(SftpMostInFlight(session), 200u);
}

TEST(SftpOnSshd, FourMebibytesWrittenAndReadBackInFlight) {
  SftpServer s;
  START_SERVER(s);
  // The extra 123 bytes make the last block a partial one.
  const std::string bytes = Pattern(4 * 1024 * 1024 + 123);
  SftpOpened out = SftpOpen(session, s.Remote("BIG"), kSftpOpenWrite | kSftpOpenCreate | kSftpOpenTruncate);
  ASSERT_EQ(out.error, 0);
  ASSERT_EQ(SftpWriteAll(session, out.handle, 0, bytes), 0);
  ASSERT_EQ(SftpClose(session, out.handle), 0);
  // Asked before anything is read back, so the peak is that of the writes.
  EXPECT_GE(SftpMostInFlight(session), 32u) << "the writes went out together";
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(ReadHostFile(s.Remote("BIG")) == bytes);

  SftpOpened in = SftpOpen(session, s.Remote("BIG"), kSftpOpenRead);
  ASSERT_EQ(in.error, 0);
  std::string back;
  ASSERT_EQ(SftpReadAll(session, in.handle, back), 0);
  EXPECT_EQ(SftpClose(session, in.handle), 0);
  ASSERT_EQ(back.size(), bytes.size());
  EXPECT_TRUE(back == bytes);
}

// Whole files by name, many at once: sizes around the size of one READ,
// an empty file and a missing one.
TEST(SftpOnSshd, ManyFilesReadWholeTogether) {
  SftpServer s;
  START_SERVER(s);
  // The sizes sit on both sides of one READ's limit, where an off-by-one would lose or repeat a
  // byte; the last needs four READs, the fourth for 5 bytes.
  const std::size_t sizes[] = {0, 1, 100, kSftpMaxData - 1, kSftpMaxData, kSftpMaxData + 1,
                               3 * kSftpMaxData + 5};
  std::vector<std::string> paths;
  for (std::size_t size : sizes) {
    paths.push_back(s.Remote("S" + std::to_string(size)));
    WriteHostFile(paths.back(), Pattern(size));
  }
  for (int i = 0; i < 100; ++i) {
    paths.push_back(s.Remote("N" + std::to_string(i)));
    WriteHostFile(paths.back(), "file " + std::to_string(i));
  }
  paths.push_back(s.Remote("MISSING"));
  std::vector<SftpFileData> files = SftpReadFiles(session, paths);
  ASSERT_EQ(files.size(), paths.size());
  // Stops one short of the end, as the last path is the missing file. Its ENOENT must stay its own
  // and leave the other files' data whole.
  for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
    EXPECT_EQ(files[i].error, 0) << paths[i];
    EXPECT_TRUE(files[i].data == ReadHostFile(paths[i])) << paths[i];
  }
  EXPECT_EQ(files.back().error, ENOENT);
  // The largest file needs only a few READs, so a peak of 64, the default window, is reached only
  // if requests for different files overlap.
  EXPECT_GE(SftpMostInFlight(session), 64u);
}

TEST(SftpOnSshd, ExclusiveCreateOfAnExistingNameFails) {
  SftpServer s;
  START_SERVER(s);
  // Create with exclusive is what makes a lock file work: of several openers only the one that
  // creates the name succeeds. The others need EEXIST to tell "held by someone" from other
  // failures, such as the ENOENT of a missing folder below.
  const std::uint32_t exclusive = kSftpOpenWrite | kSftpOpenCreate | kSftpOpenExclusive;
  SftpOpened first = SftpOpen(session, s.Remote("LOCK"), exclusive);
  ASSERT_EQ(first.error, 0);
  SftpOpened second = SftpOpen(session, s.Remote("LOCK"), exclusive);
  EXPECT_EQ(second.error, EEXIST);
  EXPECT_EQ(SftpClose(session, first.handle), 0);
  fs::create_symlink("NOWHERE", s.Remote("DANGLING"));
  EXPECT_EQ(SftpOpen(session, s.Remote("DANGLING"), exclusive).error, EEXIST)
      << "a link to nothing is a name that exists";
  EXPECT_EQ(SftpOpen(session, s.Remote("NODIR/LOCK"), exclusive).error, ENOENT);
  // The exclusive open must not have followed the dangling link and created its target.
  EXPECT_FALSE(HostExists(s.Remote("NOWHERE")));
}

// Blocks of two writers, each opened for appending, land one after the
// other at the end, none over another.
TEST(SftpOnSshd, AppendLandsAtTheEnd) {
  SftpServer s;
  START_SERVER(s);
  WriteHostFile(s.Remote("LOG"), "head\n");
  SftpOpened a = SftpOpen(session, s.Remote("LOG"), kSftpOpenWrite | kSftpOpenAppend);
  SftpOpened b = SftpOpen(session, s.Remote("LOG"), kSftpOpenWrite | kSftpOpenAppend);
  ASSERT_EQ(a.error, 0);
  ASSERT_EQ(b.error, 0);
  EXPECT_EQ(SftpAppend(session, a.handle, "a1\n"), 0);
  EXPECT_EQ(SftpAppend(session, b.handle, "b1\n"), 0);
  WriteHostFile(s.Remote("OTHER"), "");
  {
    // A writer on the host moves the end of the file by 2 bytes behind the session's back. The
    // next append through handle a must land after "x", which it would not if the client kept its
    // own idea of the end from "a1".
    int fd = open(s.Remote("LOG").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x\n", 2), 2);
    close(fd);
  }
  EXPECT_EQ(SftpAppend(session, a.handle, "a2\n"), 0);
  // A block above the limit is refused whole and not split, as pieces could be mixed with another
  // writer's; the final content shows that no "z" was written.
  EXPECT_EQ(SftpAppend(session, a.handle, std::string(kSftpMaxBlock + 1, 'z')), EFBIG);
  EXPECT_EQ(SftpClose(session, a.handle), 0);
  EXPECT_EQ(SftpClose(session, b.handle), 0);
  EXPECT_EQ(ReadHostFile(s.Remote("LOG")), "head\na1\nb1\nx\na2\n");
}

TEST(SftpOnSshd, PosixRenameReplacesAFile) {
  SftpServer s;
  START_SERVER(s);
  WriteHostFile(s.Remote("NEW"), "new");
  WriteHostFile(s.Remote("OLD"), "old");
  // A refused rename must leave both files as they were; only the posix-rename extension replaces
  // the target, in one step.
  EXPECT_EQ(SftpRename(session, s.Remote("NEW"), s.Remote("OLD")), EPERM)
      << "SFTP's own rename does not replace";
  EXPECT_EQ(ReadHostFile(s.Remote("OLD")), "old");
  EXPECT_EQ(SftpPosixRename(session, s.Remote("NEW"), s.Remote("OLD")), 0);
  EXPECT_EQ(ReadHostFile(s.Remote("OLD")), "new");
  EXPECT_FALSE(HostExists(s.Remote("NEW")));
  EXPECT_EQ(SftpPosixRename(session, s.Remote("NEW"), s.Remote("OLD")), ENOENT);
}

// The server's SFTP process (one request at a time) blocked in the open
// of a FIFO that has no writer, so that every request sent after it
// waits, surely in flight.
struct BlockedServer {
  std::string fifo;
  std::uint32_t blocked = 0;

  // Sends the open without waiting for its answer, which would never come; the id is kept in
  // blocked for the test to await. Declare the object after the SftpServer, so that it is
  // destroyed first and frees the server's process before the session is closed.
  bool Start(SftpServer& s, SftpSession& session) {
    fifo = s.Remote("FIFO");
    if (mkfifo(fifo.c_str(), 0644) != 0) return false;
    SftpRequest open;
    open.type = kSftpOpen;
    open.path = fifo;
    open.pflags = kSftpOpenRead;
    blocked = SftpSend(session, open);
    return true;
  }
  // A writer lets the open through, so that the server's process ends.
  ~BlockedServer() {
    // Without O_NONBLOCK this open would itself hang when no reader is left, as after the server
    // was killed; with it the call just fails. While the server still waits in its open, it counts
    // as the reader, and this open releases it.
    int writer = fifo.empty() ? -1 : open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
};

TEST(SftpOnSshd, ServerKilledMidReadGivesDeviceErrors) {
  SftpServer s;
  START_SERVER(s);
  const std::string bytes = Pattern(1024 * 1024);
  WriteHostFile(s.Remote("BIG"), bytes);
  SftpOpened big = SftpOpen(session, s.Remote("BIG"), kSftpOpenRead);
  ASSERT_EQ(big.error, 0);
  std::string first;
  // One read is answered before the block, which shows that the handle works and that the errors
  // below come from the kill alone.
  ASSERT_EQ(SftpRead(session, big.handle, 0, kSftpMaxData, first), 0);
  EXPECT_TRUE(first == bytes.substr(0, kSftpMaxData));
  BlockedServer stuck;
  ASSERT_TRUE(stuck.Start(s, session));
  // The blocked open goes in first, followed by a READ for each remaining piece of the file. The
  // server cannot have answered any of them when it is killed, so each one must end as lost.
  std::vector<std::uint32_t> pending = {stuck.blocked};
  for (std::uint64_t offset = kSftpMaxData; offset < bytes.size(); offset += kSftpMaxData) {
    SftpRequest read;
    read.type = kSftpRead;
    read.handle = big.handle;
    read.offset = offset;
    read.length = kSftpMaxData;
    pending.push_back(SftpSend(session, read));
  }
  double start = MonotonicSeconds();
  s.server.Kill();
  for (std::uint32_t id : pending) {
    SftpReply reply;
    EXPECT_EQ(SftpAwait(session, id, reply), kSftpLost) << "request " << id;
  }
  EXPECT_TRUE(SftpIsLost(session));
  EXPECT_FALSE(SftpLostReason(session).empty());
  // The reason is kept to one line, so that it can be shown as a single message.
  EXPECT_EQ(SftpLostReason(session).find('\n'), std::string::npos);
  std::string data;
  // Requests made after the loss must fail too, and soon: the time limit below covers them
  // together with the pending ones.
  EXPECT_EQ(SftpReadAll(session, big.handle, data), kSftpLost) << "a later read";
  EXPECT_EQ(SftpLstat(session, s.Remote("BIG")).error, kSftpLost) << "a later lookup";
  EXPECT_LT(MonotonicSeconds() - start, 5.0) << "no hang";
}

// A server that stops answering: the pending requests end as a lost
// connection after the session's timeout, not never.
TEST(SftpOnSshd, ServerThatStopsAnsweringTimesOut) {
  SftpServer s;
  START_SERVER(s);
  // Shortened only now, so that connecting still had its 20 seconds.
  SftpSetTimeout(session, 400);
  BlockedServer stuck;
  ASSERT_TRUE(stuck.Start(s, session));
  SftpRequest lstat;
  lstat.type = kSftpLstat;
  // An lstat of a FIFO does not block by itself; it waits only because the server is still busy
  // with the open before it.
  lstat.path = s.Remote("FIFO");
  std::uint32_t lookup = SftpSend(session, lstat);
  double start = MonotonicSeconds();
  SftpReply reply;
  EXPECT_EQ(SftpAwait(session, stuck.blocked, reply), kSftpLost);
  EXPECT_EQ(SftpAwait(session, lookup, reply), kSftpLost);
  double waited = MonotonicSeconds() - start;
  // The lower bound is under the 0.4 s timeout because the clock starts after the requests were
  // sent. It shows that the loss came from waiting and not from some immediate error.
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ(SftpLostReason(session), "the server did not answer within 0.4 s");
}

// What ssh says when it will not connect, in one line.
TEST(SftpOnSshd, RefusedConnectionsSayWhy) {
  // The working session is needed although no request uses it: it shows that this server accepts
  // the right options, so each refusal below comes from the one option changed.
  SftpServer s;
  START_SERVER(s);
  // Another host key for the server's name and port.
  std::string otherKey = s.box.root + "/other_key";
  ASSERT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -f " + otherKey + " >/dev/null").c_str()), 0);
  std::string wrongHosts = s.box.root + "/wrong_known_hosts";
  // A known_hosts line is the host, in brackets with its port when that is not 22, and then the
  // key type and key, which is how a .pub file begins.
  WriteHostFile(wrongHosts, "[127.0.0.1]:" + std::to_string(s.server.port) + " " +
                                ReadHostFile(otherKey + ".pub"));
  std::vector<std::string> wrongKey = s.server.SshOptions(wrongHosts);
  std::vector<std::string> noKey = s.server.SshOptions();
  // Replaced and not added, because ssh tries every IdentityFile it is given and would still get
  // in with the good key. The index relies on the order in which SshOptions lists its options.
  noKey[2] = "-oIdentityFile=" + otherKey;  // a user key the server does not know
  // An empty list of known hosts: a server never seen before must be refused as well, not accepted
  // on first use.
  std::vector<std::string> unknownHost = s.server.SshOptions("/dev/null");
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* reason;
  };
  const Case cases[] = {
      {"host key does not match", wrongKey, "Host key verification failed."},
      {"host key not known", unknownHost, "Host key verification failed."},
      {"user key refused", noKey, "Permission denied (publickey)."},
  };
  for (const Case& c : cases) {
    std::string why;
    double start = MonotonicSeconds();
    SftpSession* refused = s.Connect(c.options, 64, why);
    EXPECT_EQ(refused, nullptr) << c.what;
    SftpDisconnect(refused);
    // Searched for and not compared whole, since ssh may put other words, such as the user and
    // host, before the reason.
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << c.what << ": " << why;
    EXPECT_LT(MonotonicSeconds() - start, 5.0) << c.what;
  }
  std::string why;
  // Nothing is expected to listen on port 1, so the refusal comes from the system before any key
  // is exchanged.
  SftpTarget closed{"", "127.0.0.1", 1, "/"};
  SftpConnectOptions options;
  options.sshOptions = s.server.SshOptions();
  EXPECT_EQ(SftpConnect(closed, options, why), nullptr);
  EXPECT_NE(why.find("Connection refused"), std::string::npos) << why;
}

}  // namespace
}  // namespace kovra::e2e
