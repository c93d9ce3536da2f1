// The SFTP drive against a real sshd of the test's own: one table of DOS
// operations run against a directory on the server (SftpDriveKind) and
// against a host directory of the same content (on a ramfs: a file system
// without extended attributes, where attributes live as the SFTP drive
// keeps them), expecting the same answer from both; the lock protocol's
// break of a stale lock among them. Then a server killed in the middle of
// a read (device errors, no hang, the reason kept) and a host key that does
// not match (refused, ssh's reason kept).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/network_fs.h"
#include "platform/files/drive_kind.h"
#include "platform/sftp/sftp_drive.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kOld = 1500000000;  // the time of the files laid out

void Lay(const std::string& dir, const std::string& name, const std::string& bytes, mode_t mode) {
  const std::string path = dir + "/" + name;
  fs::create_directories(fs::path(path).parent_path());
  WriteHostFile(path, bytes);
  chmod(path.c_str(), mode);
}

// The same content in a host folder: names in both cases, names DOS cannot
// see, read-only and archive (owner execute) files, directories.
void LayContent(const std::string& dir) {
  Lay(dir, "A.TXT", "alpha", 0644);
  Lay(dir, "lower.txt", "small letters", 0644);
  Lay(dir, "DUP.TXT", "capital", 0644);
  Lay(dir, "dup.txt", "small", 0644);
  Lay(dir, "Case.Dat", "mixed", 0644);
  Lay(dir, "case.dat", "small case", 0644);
  Lay(dir, "a very long name.text", "unseen", 0644);
  Lay(dir, "RO.TXT", "read only", 0444);
  Lay(dir, "EXEC.BAT", "archive", 0744);
  Lay(dir, "SUB/INNER.TXT", "inner", 0644);
  Lay(dir, "SHARED/CONFIG.DAT", "config", 0644);
  fs::create_directories(dir + "/EMPTY");
  fs::create_symlink("RO.TXT", dir + "/LINK.TXT");
  fs::create_symlink("/etc/hostname", dir + "/OUT.TXT");
  fs::create_symlink("SUB", dir + "/SUBLINK");
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    timespec times[2] = {{kOld, 0}, {kOld, 0}};
    utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  timespec times[2] = {{kOld, 0}, {kOld, 0}};
  utimensat(AT_FDCWD, dir.c_str(), times, 0);
}

// One operation of the table: its answer as text, with the drive letter
// given (every DOS path below is written for "X:").
using Operation = std::function<std::string(const DriveKind&, const std::string& drive)>;

std::string Entries(int condition, const std::vector<HostEntryInfo>& found) {
  std::ostringstream out;
  out << condition << ":";
  for (const HostEntryInfo& e : found) {
    // Times of files made by the table differ between the two runs; those
    // of directories move with what the table does inside them, which a
    // listing holding them may or may not have seen yet.
    const bool settled = e.mtime == 0 || e.mtime == kOld || e.mtime == 1600000000;
    out << " " << e.name << "/" << std::hex << e.attributes << std::dec << "/" << e.size << "/"
        << ((e.attributes & kDosDirectoryBit) ? "dir" : settled ? std::to_string(e.mtime) : "new");
  }
  return out.str();
}

struct Row {
  const char* what;
  Operation run;
};

std::string P(const std::string& drive, const std::string& rest) { return drive + rest; }

Operation FindOp(std::string pattern, int search, HostDetail detail = HostDetail::All) {
  return [=](const DriveKind& k, const std::string& d) {
    std::vector<HostEntryInfo> found;
    int c = k.find(P(d, pattern), search, found, detail);
    return Entries(c, found);
  };
}

Operation AttrOp(std::string name) {
  return [=](const DriveKind& k, const std::string& d) {
    int attributes = -1;
    int c = k.getAttributes(P(d, name), attributes);
    return std::to_string(c) + ":" + std::to_string(c == 0 ? attributes : -1);
  };
}

Operation ReadOp(std::string name) {
  return [=](const DriveKind& k, const std::string& d) {
    std::string content;
    int c = k.readWholeFile(P(d, name), content);
    return std::to_string(c) + ":" + content;
  };
}

Operation Plain(std::function<int(const DriveKind&, const std::string&)> f) {
  return [=](const DriveKind& k, const std::string& d) { return std::to_string(f(k, d)); };
}

// A file written through a handle: open, write, its length, close.
Operation WriteOp(std::string name, HostOpenMode mode, std::string bytes) {
  return [=](const DriveKind& k, const std::string& d) {
    int h = -1;
    int c = k.open(P(d, name), mode, h);
    if (c != 0) return "open " + std::to_string(c);
    std::size_t written = 0;
    int w = k.write(h, bytes.data(), bytes.size(), written);
    std::int64_t length = -1;
    int l = k.length(h, length);
    int closed = k.close(h);
    return "write " + std::to_string(w) + "/" + std::to_string(written) + " length " + std::to_string(l) + "/" +
           std::to_string(length) + " close " + std::to_string(closed);
  };
}

// A file read through a handle in small pieces, with a seek.
Operation HandleReadOp(std::string name, HostOpenMode mode) {
  return [=](const DriveKind& k, const std::string& d) {
    int h = -1;
    int c = k.open(P(d, name), mode, h);
    if (c != 0) return "open " + std::to_string(c);
    std::string out;
    char buffer[3];
    std::size_t got = 0;
    int r = k.read(h, buffer, sizeof buffer, got);
    out += std::to_string(r) + "[" + std::string(buffer, got) + "]";
    k.seekCurrent(h, 1);
    r = k.read(h, buffer, sizeof buffer, got);
    out += std::to_string(r) + "[" + std::string(buffer, got) + "]";
    std::int64_t length = -1, mtime = -1;
    k.length(h, length);
    k.handleTime(h, mtime);
    std::size_t written = 0;
    int w = k.write(h, "x", 1, written);
    out += " length " + std::to_string(length) + " time " + std::to_string(mtime) + " write " + std::to_string(w);
    return out + " close " + std::to_string(k.close(h));
  };
}

// A temporary in dir committed under name.
Operation TemporaryOp(std::string dir, std::string name, std::string bytes, bool nameFree) {
  return [=](const DriveKind& k, const std::string& d) {
    int h = -1;
    int c = k.createTemporary(P(d, dir), h);
    if (c != 0) return "create " + std::to_string(c);
    std::size_t written = 0;
    k.write(h, bytes.data(), bytes.size(), written);
    k.setHandleTime(h, 1600000000);
    return "commit " + std::to_string(k.commitTemporary(h, P(d, name), nameFree));
  };
}

Operation CopyOp(std::string from, std::string to) {
  return [=](const DriveKind& k, const std::string& d) {
    int in = -1, out = -1;
    int c = k.open(P(d, from), HostOpenMode::ReadOnly, in);
    if (c != 0) return "open " + std::to_string(c);
    c = k.open(P(d, to), HostOpenMode::CreateTruncate, out);
    if (c != 0) return "create " + std::to_string(c);
    std::int64_t moved = 0;
    bool ended = false;
    c = k.copy(in, out, 1 << 30, moved, ended);
    k.close(in);
    k.close(out);
    return std::to_string(c) + " moved " + std::to_string(moved) + " ended " + std::to_string(ended);
  };
}

Operation LockStampOp(std::string name) {
  return [=](const DriveKind& k, const std::string& d) {
    HostLockStamp stamp;
    int c = k.lookAtLock(P(d, name), stamp);
    return std::to_string(c) + " size " + std::to_string(stamp.size);
  };
}

// Breaks the lock with a stamp as looked at now, moved by skew seconds.
Operation BreakOp(std::string name, std::int64_t skew) {
  return [=](const DriveKind& k, const std::string& d) {
    HostLockStamp stamp;
    k.lookAtLock(P(d, name), stamp);
    stamp.mtime += skew;
    return std::to_string(k.breakStaleLock(P(d, name), stamp));
  };
}

const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      {"every name", FindOp("\\*.*", 0x16)},
      {"every name, types only", FindOp("\\*.*", 0x10, HostDetail::TypeOnly)},
      {"files without stored attributes", FindOp("\\*.TXT", 0, HostDetail::NoStoredAttributes)},
      {"a pattern in a directory", FindOp("\\SUB\\*.*", 0x10)},
      {"a pattern in a missing directory", FindOp("\\NODIR\\*.*", 0)},
      {"a directory left out of the search", FindOp("\\SUB", 0)},
      {"a single name", FindOp("\\DUP.TXT", 0)},
      {"a name with a wildcard in the way", FindOp("\\S*\\INNER.TXT", 0)},
      {"attributes of a file", AttrOp("\\A.TXT")},
      {"attributes of a read-only file", AttrOp("\\RO.TXT")},
      {"attributes of an archive file", AttrOp("\\EXEC.BAT")},
      {"attributes of a directory", AttrOp("\\SUB")},
      {"attributes of the root", AttrOp("\\")},
      {"attributes of a missing file", AttrOp("\\MISSING")},
      {"attributes on a missing way", AttrOp("\\NODIR\\X")},
      {"attributes through a file", AttrOp("\\A.TXT\\X")},
      {"a link inside the drive", ReadOp("\\LINK.TXT")},
      {"a link out of the drive", AttrOp("\\OUT.TXT")},
      {"a link out of the drive read", ReadOp("\\OUT.TXT")},
      {"a link to a directory inside", ReadOp("\\SUBLINK\\INNER.TXT")},
      {"capital before small letters", ReadOp("\\DUP.TXT")},
      {"small letters before mixed", ReadOp("\\CASE.DAT")},
      {"a name in small letters", ReadOp("\\lower.txt")},
      {"a long name unseen", ReadOp("\\A VERY LONG NAME.TEXT")},
      {"a directory read", ReadOp("\\SUB")},
      {"relative to the root", ReadOp("SUB\\..\\SUB\\INNER.TXT")},
      {"read-only set", Plain([](const DriveKind& k, const std::string& d) {
         return k.setAttributes(P(d, "\\A.TXT"), kDosReadOnlyBit | kDosArchiveBit);
       })},
      {"after read-only set", AttrOp("\\A.TXT")},
      {"a read-only file stamped", Plain([](const DriveKind& k, const std::string& d) {
         return k.setTime(P(d, "\\A.TXT"), 1600000000);
       })},
      {"hidden cannot be kept", Plain([](const DriveKind& k, const std::string& d) {
         return k.setAttributes(P(d, "\\A.TXT"), kDosHiddenBit);
       })},
      {"after hidden refused", AttrOp("\\A.TXT")},
      {"a volume label refused", Plain([](const DriveKind& k, const std::string& d) {
         return k.setAttributes(P(d, "\\A.TXT"), 0x08);
       })},
      {"archive cleared", Plain([](const DriveKind& k, const std::string& d) {
         return k.setAttributes(P(d, "\\EXEC.BAT"), 0);
       })},
      {"after archive cleared", AttrOp("\\EXEC.BAT")},
      {"a file stamped", Plain([](const DriveKind& k, const std::string& d) {
         return k.setTime(P(d, "\\EXEC.BAT"), 1600000000);
       })},
      {"after stamping", FindOp("\\EXEC.BAT", 0)},
      {"a directory stamped", Plain([](const DriveKind& k, const std::string& d) {
         return k.setTime(P(d, "\\SUB"), 1600000000);
       })},
      {"a read-only file deleted", Plain([](const DriveKind& k, const std::string& d) {
         return k.deleteFile(P(d, "\\RO.TXT"));
       })},
      {"a directory deleted as a file", Plain([](const DriveKind& k, const std::string& d) {
         return k.deleteFile(P(d, "\\SUB"));
       })},
      {"a missing file deleted", Plain([](const DriveKind& k, const std::string& d) {
         return k.deleteFile(P(d, "\\MISSING"));
       })},
      {"a file deleted", Plain([](const DriveKind& k, const std::string& d) {
         return k.deleteFile(P(d, "\\LOWER.TXT"));
       })},
      {"after the deletion", FindOp("\\L*.*", 0)},
      {"a directory made", Plain([](const DriveKind& k, const std::string& d) {
         return k.makeDirectory(P(d, "\\NEW"));
       })},
      {"a directory made twice", Plain([](const DriveKind& k, const std::string& d) {
         return k.makeDirectory(P(d, "\\NEW"));
       })},
      {"a directory made on a missing way", Plain([](const DriveKind& k, const std::string& d) {
         return k.makeDirectory(P(d, "\\NODIR\\X"));
       })},
      {"a directory not empty removed", Plain([](const DriveKind& k, const std::string& d) {
         return k.removeDirectory(P(d, "\\SUB"));
       })},
      {"an empty directory removed", Plain([](const DriveKind& k, const std::string& d) {
         return k.removeDirectory(P(d, "\\EMPTY"));
       })},
      {"a missing directory removed", Plain([](const DriveKind& k, const std::string& d) {
         return k.removeDirectory(P(d, "\\EMPTY"));
       })},
      {"a file removed as a directory", Plain([](const DriveKind& k, const std::string& d) {
         return k.removeDirectory(P(d, "\\EXEC.BAT"));
       })},
      {"the current directory changed", Plain([](const DriveKind& k, const std::string& d) {
         return k.changeDirectory(P(d, "\\SUB"));
       })},
      {"a name in the current directory", ReadOp("INNER.TXT")},
      {"the current directory removed", Plain([](const DriveKind& k, const std::string& d) {
         return k.removeDirectory(P(d, "\\SUB"));
       })},
      {"a file as the current directory", Plain([](const DriveKind& k, const std::string& d) {
         return k.changeDirectory(P(d, "\\EXEC.BAT"));
       })},
      {"back to the root", Plain([](const DriveKind& k, const std::string& d) {
         return k.changeDirectory(P(d, "\\"));
       })},
      {"a rename to a free name", Plain([](const DriveKind& k, const std::string& d) {
         return k.renameFile(P(d, "\\DUP.TXT"), P(d, "\\B.TXT"), true);
       })},
      {"a missing file renamed", Plain([](const DriveKind& k, const std::string& d) {
         return k.renameFile(P(d, "\\MISSING"), P(d, "\\C.TXT"), true);
       })},
      {"a rename onto a missing way", Plain([](const DriveKind& k, const std::string& d) {
         return k.renameFile(P(d, "\\B.TXT"), P(d, "\\NODIR\\B.TXT"), true);
       })},
      {"a rename over a read-only file", Plain([](const DriveKind& k, const std::string& d) {
         return k.renameFile(P(d, "\\B.TXT"), P(d, "\\RO.TXT"), true);
       })},
      {"a rename over a file", Plain([](const DriveKind& k, const std::string& d) {
         return k.renameFile(P(d, "\\B.TXT"), P(d, "\\EXEC.BAT"), true);
       })},
      {"after the rename over", ReadOp("\\EXEC.BAT")},
      {"a rename into a directory", Plain([](const DriveKind& k, const std::string& d) {
         return k.renameFile(P(d, "\\EXEC.BAT"), P(d, "\\NEW\\MOVED.BAT"), true);
       })},
      {"after the move", FindOp("\\NEW\\*.*", 0)},
      {"a rename without replacing onto a taken name", Plain([](const DriveKind& k, const std::string& d) {
         return k.renameFile(P(d, "\\NEW\\MOVED.BAT"), P(d, "\\CASE.DAT"), false);
       })},
      {"the taken name after it", ReadOp("\\CASE.DAT")},
      {"a rename without replacing to a free name", Plain([](const DriveKind& k, const std::string& d) {
         return k.renameFile(P(d, "\\NEW\\MOVED.BAT"), P(d, "\\KEPT.BAD"), false);
       })},
      {"after the renames without replacing", FindOp("\\*.BAD", 0)},
      {"an exclusive create of a name that exists", WriteOp("\\RO.TXT", HostOpenMode::CreateExclusive, "x")},
      {"an exclusive create of a small-letter name", WriteOp("\\CASE.DAT", HostOpenMode::CreateExclusive, "x")},
      {"an exclusive create", WriteOp("\\EXCL.DAT", HostOpenMode::CreateExclusive, "exclusive")},
      {"a create", WriteOp("\\NEW.DAT", HostOpenMode::CreateTruncate, "hello")},
      {"a create over a file", WriteOp("\\NEW.DAT", HostOpenMode::CreateTruncate, "hi")},
      {"a create over a read-only file", WriteOp("\\RO.TXT", HostOpenMode::CreateTruncate, "x")},
      {"a create on a missing way", WriteOp("\\NODIR\\X", HostOpenMode::CreateTruncate, "x")},
      {"a create of the root", WriteOp("\\", HostOpenMode::CreateTruncate, "x")},
      {"after the creates", FindOp("\\*.DAT", 0)},
      {"a read-write open of a read-only file", HandleReadOp("\\RO.TXT", HostOpenMode::ReadWrite)},
      {"a read-only open", HandleReadOp("\\A.TXT", HostOpenMode::ReadOnly)},
      {"a read-write open", HandleReadOp("\\CASE.DAT", HostOpenMode::ReadWrite)},
      {"after the read-write open", ReadOp("\\CASE.DAT")},
      {"a missing file opened", HandleReadOp("\\MISSING", HostOpenMode::ReadOnly)},
      {"a directory opened", HandleReadOp("\\SUB", HostOpenMode::ReadOnly)},
      {"a copy between handles", CopyOp("\\RO.TXT", "\\COPY.TXT")},
      {"after the copy", ReadOp("\\COPY.TXT")},
      {"an append to a new file", Plain([](const DriveKind& k, const std::string& d) {
         return k.appendToFile(P(d, "\\RUN.LOG"), "first\n", "heading\n");
       })},
      {"an append to it", Plain([](const DriveKind& k, const std::string& d) {
         return k.appendToFile(P(d, "\\RUN.LOG"), "second\n", "heading\n");
       })},
      {"after the appends", ReadOp("\\RUN.LOG")},
      {"an append to a read-only file", Plain([](const DriveKind& k, const std::string& d) {
         return k.appendToFile(P(d, "\\RO.TXT"), "x", "");
       })},
      {"a log block to a new log", Plain([](const DriveKind& k, const std::string& d) {
         return k.appendLogBlock(P(d, "\\SHARED\\GROUP.LOG"), "block 1\n", "log\n");
       })},
      {"a log block", Plain([](const DriveKind& k, const std::string& d) {
         return k.appendLogBlock(P(d, "\\SHARED\\GROUP.LOG"), "block 2\n", "log\n");
       })},
      {"a log block on a missing way", Plain([](const DriveKind& k, const std::string& d) {
         return k.appendLogBlock(P(d, "\\NODIR\\GROUP.LOG"), "x", "");
       })},
      {"after the blocks", ReadOp("\\SHARED\\GROUP.LOG")},
      {"the log's length on the server", [](const DriveKind& k, const std::string& d) {
         std::int64_t length = -1;
         int c = k.serverLength(P(d, "\\SHARED\\GROUP.LOG"), length);
         return std::to_string(c) + ":" + std::to_string(length);
       }},
      {"a new file replaced in", Plain([](const DriveKind& k, const std::string& d) {
         return k.replaceFile(P(d, "\\REP.TXT"), "first", kDosArchiveBit);
       })},
      {"a file replaced, read-only", Plain([](const DriveKind& k, const std::string& d) {
         return k.replaceFile(P(d, "\\REP.TXT"), "second", kDosArchiveBit | kDosReadOnlyBit);
       })},
      {"after the replacement", AttrOp("\\REP.TXT")},
      {"the replaced content", ReadOp("\\REP.TXT")},
      {"a read-only file replaced", Plain([](const DriveKind& k, const std::string& d) {
         return k.replaceFile(P(d, "\\REP.TXT"), "third", 0);
       })},
      {"a replacement that cannot keep hidden", Plain([](const DriveKind& k, const std::string& d) {
         return k.replaceFile(P(d, "\\HID.TXT"), "hidden", kDosHiddenBit);
       })},
      {"after it", ReadOp("\\HID.TXT")},
      {"a lock taken", Plain([](const DriveKind& k, const std::string& d) {
         return k.createLockFile(P(d, "\\SHARED\\GROUP.LCK"));
       })},
      {"a lock taken twice", Plain([](const DriveKind& k, const std::string& d) {
         return k.createLockFile(P(d, "\\SHARED\\GROUP.LCK"));
       })},
      {"a lock on a missing way", Plain([](const DriveKind& k, const std::string& d) {
         return k.createLockFile(P(d, "\\NODIR\\GROUP.LCK"));
       })},
      {"a lock looked at", LockStampOp("\\SHARED\\GROUP.LCK")},
      {"a lock made without archive", AttrOp("\\SHARED\\GROUP.LCK")},
      {"a lock taken again meanwhile is not broken", BreakOp("\\SHARED\\GROUP.LCK", -5)},
      {"still there", LockStampOp("\\SHARED\\GROUP.LCK")},
      {"a stale lock broken", BreakOp("\\SHARED\\GROUP.LCK", 0)},
      {"gone", LockStampOp("\\SHARED\\GROUP.LCK")},
      {"a lock gone broken", BreakOp("\\SHARED\\GROUP.LCK", 0)},
      {"a lock taken after the break", Plain([](const DriveKind& k, const std::string& d) {
         return k.createLockFile(P(d, "\\SHARED\\GROUP.LCK"));
       })},
      {"a lock released", Plain([](const DriveKind& k, const std::string& d) {
         return k.removeLockFile(P(d, "\\SHARED\\GROUP.LCK"));
       })},
      {"a lock released twice", Plain([](const DriveKind& k, const std::string& d) {
         return k.removeLockFile(P(d, "\\SHARED\\GROUP.LCK"));
       })},
      {"a temporary to a free name", TemporaryOp("\\", "\\TEMP.NEW", "made whole", true)},
      {"after it", ReadOp("\\TEMP.NEW")},
      {"a temporary over a file", TemporaryOp("\\", "\\NEW.DAT", "replaced", false)},
      {"after it", FindOp("\\NEW.DAT", 0)},
      {"a temporary over a read-only file", TemporaryOp("\\", "\\RO.TXT", "x", false)},
      {"a temporary in another directory", TemporaryOp("\\NEW", "\\NEW\\T.DAT", "elsewhere", false)},
      {"a temporary on a missing way", TemporaryOp("\\NODIR", "\\X", "", false)},
      {"a temporary discarded", [](const DriveKind& k, const std::string& d) {
         int h = -1;
         const int created = k.createTemporary(P(d, "\\"), h);
         const int discarded = k.discardTemporary(h);
         const int again = k.discardTemporary(h);
         return std::to_string(created) + " " + std::to_string(discarded) + " " + std::to_string(again);
       }},
      {"no stale temporaries", Plain([](const DriveKind& k, const std::string& d) {
         return k.removeStaleTemporaries(P(d, "\\"));
       })},
      {"at the end", FindOp("\\*.*", 0x16)},
      {"the shared directory at the end", FindOp("\\SHARED\\*.*", 0x16)},
  };
  return rows;
}

// The drive's own session settings: the test server's ssh options.
void UseSshOptions(const std::vector<std::string>& options) {
  std::string words;
  for (const std::string& o : options) words += (words.empty() ? "" : " ") + o;
  setenv("KOVRA_SSH_OPTIONS", words.c_str(), 1);
}

// No temporary of either kind of drive (".~kv" names) is left in dir.
void ExpectNoTemporaryIn(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_NE(e.path().filename().string().rfind(".~kv", 0), 0u) << e.path();
  }
}

struct Drives {
  Drives(char a, const std::string& ra, char b, const std::string& rb) : a_(a), b_(b) {
    HostSetDrive(a, ra);
    HostSetDrive(b, rb);
  }
  ~Drives() {
    SftpDriveDisconnectAll();
    HostResetDrives();
    unsetenv("KOVRA_SSH_OPTIONS");
  }
  char a_, b_;
};

TEST(SftpDrive, AnswersAsAHostDirectoryOfTheSameContent) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  Mounts mounts;
  const std::string hostDir = box.root + "/host";
  fs::create_directories(hostDir);
  std::string why;
  if (!mounts.Ramfs(hostDir, why)) GTEST_SKIP() << why;
  LayContent(server.exported);
  LayContent(hostDir);
  UseSshOptions(server.SshOptions());
  Drives drives('F', server.SftpUrl(), 'H', hostDir);
  const DriveKind& host = HostDirectoryKind();
  const DriveKind& sftp = SftpDriveKind();
  // The shared directory's rules on both: single names by their own stat,
  // the logs and locks always asked.
  sftp.shareDirectory("F:\\SHARED");
  host.shareDirectory("H:\\SHARED");
  for (const char* pattern : {"*.LCK", "*.LOG"}) {
    sftp.alwaysAskHost(pattern);
    host.alwaysAskHost(pattern);
  }
  for (const Row& row : Table()) {
    const std::string onHost = row.run(host, "H:");
    const std::string onServer = row.run(sftp, "F:");
    EXPECT_EQ(onServer, onHost) << row.what;
    if (getenv("KOVRA_SHOW_TABLE")) printf("%-45s %s\n", row.what, onHost.c_str());
  }
  EXPECT_EQ(SftpDriveProblem('F'), "");
  // The table's directories were each read once (and the two the table
  // changes the way to, again after the change is not foreseen): no
  // stat per file.
  EXPECT_LE(SftpDriveCounters().readings, 10u);
}

// What other workstations change in the shared directory, and the names
// always asked, are seen as a host directory sees them, without the
// directory being read again: one table of changes made on the server's
// side (by another client) and the lookups after each, on both kinds.
TEST(SftpDrive, ForeignChangesSeenAsAHostDirectorySeesThem) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  Mounts mounts;
  const std::string hostDir = box.root + "/host";
  fs::create_directories(hostDir);
  std::string why;
  if (!mounts.Ramfs(hostDir, why)) GTEST_SKIP() << why;
  for (const std::string& dir : {server.exported, hostDir}) {
    Lay(dir, "SHARED/CONFIG.DAT", "config", 0644);
    Lay(dir, "SHARED/OTHER.TXT", "other", 0644);
    Lay(dir, "WORK/A.TXT", "a", 0644);
  }
  UseSshOptions(server.SshOptions());
  Drives drives('F', server.SftpUrl(), 'H', hostDir);
  const DriveKind& host = HostDirectoryKind();
  const DriveKind& sftp = SftpDriveKind();
  struct Step {
    const char* what;
    std::function<void(const std::string& dir)> change;  // on the backing folder
    Operation look;
  };
  auto write = [](std::string name, std::string bytes) {
    return [=](const std::string& dir) { WriteHostFile(dir + "/" + name, bytes); };
  };
  auto remove = [](std::string name) {
    return [=](const std::string& dir) { fs::remove(dir + "/" + name); };
  };
  auto nothing = [](const std::string&) {};
  const Step steps[] = {
      {"the shared directory read", nothing, FindOp("\\SHARED\\*.*", 0)},
      {"a lock another workstation took", write("SHARED/GROUP.LCK", ""), LockStampOp("\\SHARED\\GROUP.LCK")},
      {"the lock by a single-name search", nothing, FindOp("\\SHARED\\GROUP.LCK", 0)},
      {"its lock released", remove("SHARED/GROUP.LCK"), FindOp("\\SHARED\\GROUP.LCK", 0)},
      {"a temporary log another made", write("SHARED/0042.LOG", "block\r\n"), ReadOp("\\SHARED\\0042.LOG")},
      {"a configuration file renewed", write("SHARED/CONFIG.DAT", "renewed config"), FindOp("\\SHARED\\CONFIG.DAT", 0)},
      {"a file removed", remove("SHARED/OTHER.TXT"), AttrOp("\\SHARED\\OTHER.TXT")},
      {"a new file in capitals", write("SHARED/NEW.DAT", "new"), ReadOp("\\SHARED\\NEW.DAT")},
      {"a lock in a directory not shared", write("WORK/W.LCK", ""), AttrOp("\\WORK\\W.LCK")},
      {"a log there removed", remove("WORK/W.LCK"), AttrOp("\\WORK\\W.LCK")},
  };
  for (const auto& [kind, letter] : {std::pair{&host, "H:"}, std::pair{&sftp, "F:"}}) {
    kind->shareDirectory(std::string(letter) + "\\SHARED");
    kind->alwaysAskHost("*.LCK");
    kind->alwaysAskHost("????.LOG");
  }
  const std::uint64_t readings = SftpDriveCounters().readings;
  for (const Step& step : steps) {
    step.change(hostDir);
    step.change(server.exported);
    const std::string onHost = step.look(host, "H:");
    EXPECT_EQ(step.look(sftp, "F:"), onHost) << step.what;
    if (getenv("KOVRA_SHOW_TABLE")) printf("%-45s %s\n", step.what, onHost.c_str());
  }
  // The shared directory and WORK were each read once, before the table
  // (the shares), or at their first use.
  EXPECT_LE(SftpDriveCounters().readings - readings, 1u);
}

// A full server disk, as a full host disk: a shared log's block that does
// not fit leaves the log as it was, a new log is not made, a write comes
// out short, a replacement keeps the old content, and nothing is left.
TEST(SftpDrive, FullDiskAsAFullHostDisk) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  Mounts mounts;
  const std::string hostDir = box.root + "/host";
  const std::string serverDir = server.exported + "/FULL";
  std::string why;
  for (const std::string& dir : {hostDir + "/FULL", serverDir}) {
    fs::create_directories(dir);
    if (!mounts.Tmpfs(dir, 256 * 1024, why)) GTEST_SKIP() << why;
    WriteHostFile(dir + "/GROUP.LOG", "log\r\n");
    WriteHostFile(dir + "/CONFIG.DAT", "config");
    WriteHostFile(dir + "/FILL.DAT", std::string(240 * 1024, 'f'));
  }
  UseSshOptions(server.SshOptions());
  Drives drives('F', server.SftpUrl(), 'H', hostDir);
  const std::string block(64 * 1024, 'b');
  struct Step {
    const char* what;
    Operation run;
  };
  const Step steps[] = {
      {"a block that does not fit", Plain([&](const DriveKind& k, const std::string& d) {
         return k.appendLogBlock(P(d, "\\FULL\\GROUP.LOG"), block, "log\r\n");
       })},
      {"the log as it was", ReadOp("\\FULL\\GROUP.LOG")},
      {"a new log that does not fit", Plain([&](const DriveKind& k, const std::string& d) {
         return k.appendLogBlock(P(d, "\\FULL\\NEW.LOG"), block, "log\r\n");
       })},
      {"not made", AttrOp("\\FULL\\NEW.LOG")},
      {"a write that does not fit", [&](const DriveKind& k, const std::string& d) {
         int h = -1;
         int c = k.open(P(d, "\\FULL\\BIG.DAT"), HostOpenMode::CreateTruncate, h);
         std::size_t written = 0;
         int w = k.write(h, block.data(), block.size(), written);
         k.close(h);
         k.deleteFile(P(d, "\\FULL\\BIG.DAT"));
         return std::to_string(c) + " " + std::to_string(w) + " short " + std::to_string(written < block.size());
       }},
      {"a replacement that does not fit", Plain([&](const DriveKind& k, const std::string& d) {
         return k.replaceFile(P(d, "\\FULL\\CONFIG.DAT"), block, kDosArchiveBit);
       })},
      {"the old content kept", ReadOp("\\FULL\\CONFIG.DAT")},
      {"nothing left", FindOp("\\FULL\\*.*", 0x16)},
  };
  for (const Step& step : steps) {
    const std::string onHost = step.run(HostDirectoryKind(), "H:");
    EXPECT_EQ(step.run(SftpDriveKind(), "F:"), onHost) << step.what;
  }
  for (const std::string& dir : {hostDir + "/FULL", serverDir}) ExpectNoTemporaryIn(dir);
}

// Writes through a handle go behind (not waited for one by one) while the
// server's disk has room; a WRITE refused later, here because the disk
// filled behind the drive's back, is reported where the writes are taken:
// at the close, and at the commit of a temporary, which then makes no
// name, as a host directory on a network file system reports a late
// write error.
TEST(SftpDrive, WriteBehindFailureReportedAtTheClose) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  Mounts mounts;
  const std::string dir = server.exported + "/LATE";
  fs::create_directories(dir);
  std::string why;
  if (!mounts.Tmpfs(dir, 24 << 20, why)) GTEST_SKIP() << why;
  UseSshOptions(server.SshOptions());
  Drives drives('F', server.SftpUrl(), 'G', "");
  const DriveKind& k = SftpDriveKind();
  const std::string line = "an event\r\n";
  std::string lines;
  int h = -1;
  ASSERT_EQ(k.open("F:\\LATE\\EVENTS.LOG", HostOpenMode::CreateTruncate, h), kDosOk);
  for (int i = 0; i < 50; ++i) {
    std::size_t written = 0;
    ASSERT_EQ(k.write(h, line.data(), line.size(), written), kDosOk);
    ASSERT_EQ(written, line.size());
    lines += line;
  }
  ASSERT_EQ(k.close(h), kDosOk);
  EXPECT_EQ(ReadHostFile(dir + "/EVENTS.LOG"), lines);

  struct Case {
    const char* what;
    bool temporary;
  };
  const Case cases[] = {{"a file closed", false}, {"a temporary committed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h = -1;
    if (c.temporary) ASSERT_EQ(k.createTemporary("F:\\LATE", h), kDosOk);
    else ASSERT_EQ(k.open("F:\\LATE\\EVENTS.LOG", HostOpenMode::ReadWrite, h), kDosOk);
    // The disk fills.
    const int fd = open((dir + "/FILL").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 20, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    close(fd);
    const std::string block(64 * 1024, 'b');
    std::size_t written = 0;
    EXPECT_EQ(k.write(h, block.data(), block.size(), written), kDosOk);
    EXPECT_EQ(written, block.size()) << "sent behind";
    if (c.temporary) {
      EXPECT_EQ(k.commitTemporary(h, "F:\\LATE\\NEW.DAT", false), kDosDiskFull);
      int attributes = 0;
      EXPECT_EQ(k.getAttributes("F:\\LATE\\NEW.DAT", attributes), kDosFileNotFound);
    } else {
      EXPECT_EQ(k.close(h), kDosDiskFull);
    }
    fs::remove(dir + "/FILL");
  }
  ExpectNoTemporaryIn(dir);
}

// The sources a sweep names are read ahead together when the first is
// opened for reading, within the bound; each still reads as itself.
TEST(SftpDrive, ReadsTheSourcesOfASweepAhead) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  std::vector<std::string> names;
  auto content = [](int i) { return std::string(static_cast<std::size_t>(i) << 16, static_cast<char>('a' + i % 26)); };
  for (int i = 0; i < 40; ++i) {
    names.push_back("F" + std::to_string(i) + ".DAT");
    WriteHostFile(server.exported + "/SRC/" + names.back(), content(i));
  }
  UseSshOptions(server.SshOptions());
  Drives drives('F', server.SftpUrl(), 'G', "");
  const DriveKind& k = SftpDriveKind();
  k.expectLookups("F:\\SRC", names, HostDetail::All);
  const SftpDriveCounts before = SftpDriveCounters();
  for (int i = 0; i < 40; ++i) {
    int h = -1;
    ASSERT_EQ(k.open("F:\\SRC\\" + names[i], HostOpenMode::ReadOnly, h), kDosOk);
    std::int64_t length = -1;
    ASSERT_EQ(k.length(h, length), kDosOk);
    std::string read(static_cast<std::size_t>(length) + 10, '\0');
    std::size_t got = 0;
    ASSERT_EQ(k.read(h, read.data(), read.size(), got), kDosOk);
    read.resize(got);
    EXPECT_TRUE(read == content(i)) << names[i] << " read " << got << " bytes";
    EXPECT_EQ(k.close(h), kDosOk);
  }
  const SftpDriveCounts after = SftpDriveCounters();
  // 64 KiB to 2.5 MiB: most of them come ahead, in batches of at most 8 MiB.
  EXPECT_GE(after.filesReadAhead - before.filesReadAhead, 30u);
  EXPECT_EQ(after.readings, before.readings);
}

// What the run says it will read (the items' file lists in the shared
// directory and their source directories) is fetched in flights of 32 at
// the first need, and answers as read one by one: a file changed on the
// server before its flight is read as it is then, a listing fetched more
// than two seconds before its use is read again.
TEST(SftpDrive, FetchesWhatTheRunWillReadInFlights) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  constexpr int kItems = 40;
  auto list = [](int n) { return "list of item " + std::to_string(n) + std::string(static_cast<std::size_t>(n), '.'); };
  for (int n = 1; n <= kItems; ++n) {
    Lay(server.exported, "SHARED/" + std::to_string(n) + ".ACF", list(n), 0644);
    Lay(server.exported, "SRC/D" + std::to_string(n) + "/A.TXT", "a", 0644);
    // Settled long ago: a pattern search takes the listing as read.
    const timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    utimensat(AT_FDCWD, (server.exported + "/SRC/D" + std::to_string(n)).c_str(), old, 0);
  }
  UseSshOptions(server.SshOptions());
  Drives drives('F', server.SftpUrl(), 'G', "");
  const DriveKind& k = SftpDriveKind();
  k.shareDirectory("F:\\SHARED");
  for (int n = 1; n <= kItems; ++n) {
    k.expectReading("F:\\SHARED\\" + std::to_string(n) + ".ACF");
    k.expectReading("F:\\SRC\\D" + std::to_string(n));
  }
  k.expectReading("F:\\SHARED\\NONE.ACF");  // not there: only its LSTAT goes in a flight
  // Gone from the server after the hints: the flight reads the others.
  fs::remove_all(server.exported + "/SRC/D5");
  const SftpDriveCounts before = SftpDriveCounters();
  auto names = [&](const std::string& pattern) {
    std::vector<HostEntryInfo> found;
    EXPECT_EQ(k.find(pattern, 0, found, HostDetail::All), kDosOk) << pattern;
    std::string all;
    for (const HostEntryInfo& e : found) all += e.name + " ";
    return all;
  };
  for (int n = 1; n <= kItems; ++n) {
    SCOPED_TRACE("item " + std::to_string(n));
    const std::string acf = "F:\\SHARED\\" + std::to_string(n) + ".ACF";
    EXPECT_EQ(names(acf), std::to_string(n) + ".ACF ");
    std::string content;
    EXPECT_EQ(k.readWholeFile(acf, content), kDosOk);
    EXPECT_EQ(content, n == 36 ? "renewed" : list(n));
    if (n == 5) {
      std::vector<HostEntryInfo> found;
      EXPECT_EQ(k.find("F:\\SRC\\D5\\*.*", 0, found, HostDetail::All), kDosPathNotFound);
      continue;
    }
    EXPECT_EQ(names("F:\\SRC\\D" + std::to_string(n) + "\\*.*"), n == 32 ? "A.TXT B.TXT " : "A.TXT ");
    if (n == 1) {
      // After the first flights: item 36's list comes in the second one;
      // item 32's directory came in the first and is used too late.
      WriteHostFile(server.exported + "/SHARED/36.ACF", "renewed");
      WriteHostFile(server.exported + "/SRC/D32/B.TXT", "b");
    }
    if (n == 31) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  EXPECT_EQ(names("F:\\SHARED\\NONE.ACF"), "");
  const SftpDriveCounts after = SftpDriveCounters();
  EXPECT_EQ(after.flights - before.flights, 4u);
  EXPECT_EQ(after.fetched - before.fetched, 2u * kItems + 1);
  // The source directories (their parent was read at the hints), and
  // item 32's and the gone one's again.
  EXPECT_EQ(after.readings - before.readings, kItems + 2u);
}

// A long file read on through the pieces asked for ahead gives its bytes
// in order, also after a seek back and after a write through the handle
// (which forget the pieces in flight).
TEST(SftpDrive, ReadsALongFileThroughThePiecesAhead) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  std::string content((9 << 20) + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  WriteHostFile(server.exported + "/LONG.DAT", content);
  UseSshOptions(server.SshOptions());
  Drives drives('F', server.SftpUrl(), 'G', "");
  const DriveKind& k = SftpDriveKind();
  int h = -1;
  ASSERT_EQ(k.open("F:\\LONG.DAT", HostOpenMode::ReadWrite, h), kDosOk);
  auto readAll = [&](std::size_t from) {
    std::string read;
    std::vector<char> buffer(60000);
    std::size_t got = 0;
    do {
      EXPECT_EQ(k.read(h, buffer.data(), buffer.size(), got), kDosOk);
      read.append(buffer.data(), got);
    } while (got > 0);
    return read == content.substr(from);
  };
  EXPECT_TRUE(readAll(0)) << "read on from the start";
  ASSERT_EQ(k.seekCurrent(h, -static_cast<std::int64_t>(content.size() - (3 << 20))), kDosOk);
  EXPECT_TRUE(readAll(3 << 20)) << "after a seek back";
  ASSERT_EQ(k.seekCurrent(h, -static_cast<std::int64_t>(content.size() - 100)), kDosOk);
  std::vector<char> some(5 << 20);
  std::size_t got = 0;
  ASSERT_EQ(k.read(h, some.data(), 1000, got), kDosOk);
  std::size_t written = 0;
  ASSERT_EQ(k.write(h, "XY", 2, written), kDosOk);
  content.replace(1100, 2, "XY");
  ASSERT_EQ(k.seekCurrent(h, -1102), kDosOk);
  EXPECT_TRUE(readAll(0)) << "after a write";
  EXPECT_EQ(k.close(h), kDosOk);
}

// A server killed in the middle of a read: device errors, at once, and
// the reason kept.
TEST(SftpDrive, LostConnectionIsADeviceErrorNeverAHang) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  std::string big(16 << 20, 'x');
  WriteHostFile(server.exported + "/BIG.DAT", big);
  WriteHostFile(server.exported + "/SUB/A.TXT", "a");
  WriteHostFile(server.exported + "/SUB/LIST.ACF", "list");
  WriteHostFile(server.exported + "/OTHER/B.TXT", "b");
  UseSshOptions(server.SshOptions());
  Drives drives('F', server.SftpUrl(), 'G', "");
  const DriveKind& k = SftpDriveKind();
  // Named ahead before the loss, needed only after it: device errors too.
  k.expectReading("F:\\SUB\\LIST.ACF");
  k.expectReading("F:\\OTHER");
  int h = -1;
  ASSERT_EQ(k.open("F:\\BIG.DAT", HostOpenMode::ReadOnly, h), kDosOk);
  std::vector<char> buffer(64 * 1024);
  std::size_t got = 0;
  ASSERT_EQ(k.read(h, buffer.data(), buffer.size(), got), kDosOk);
  ASSERT_EQ(got, buffer.size());
  const double start = MonotonicSeconds();
  server.Kill();
  int condition = kDosOk;
  // What was read ahead may still come; then the next piece fails.
  for (int i = 0; i < 1000 && condition == kDosOk && got > 0; ++i) {
    condition = k.read(h, buffer.data(), buffer.size(), got);
  }
  EXPECT_EQ(condition, kDosGeneralFailure);
  std::vector<HostEntryInfo> found;
  EXPECT_EQ(k.find("F:\\*.*", 0, found, HostDetail::All), kDosGeneralFailure);
  std::string content;
  EXPECT_EQ(k.readWholeFile("F:\\SUB\\LIST.ACF", content), kDosGeneralFailure);
  EXPECT_EQ(k.find("F:\\OTHER\\*.*", 0, found, HostDetail::All), kDosGeneralFailure);
  int attributes = 0;
  EXPECT_EQ(k.getAttributes("F:\\BIG.DAT", attributes), kDosGeneralFailure);
  EXPECT_EQ(k.createLockFile("F:\\GROUP.LCK"), kDosGeneralFailure);
  EXPECT_EQ(k.close(h), kDosGeneralFailure);
  EXPECT_LT(MonotonicSeconds() - start, 5.0) << "no hang";
  const std::string problem = SftpDriveProblem('F');
  EXPECT_FALSE(problem.empty());
  EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
}

TEST(SftpDrive, HostKeyThatDoesNotMatchIsRefusedWithTheReason) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  WriteHostFile(server.exported + "/A.TXT", "a");
  const std::string otherKey = box.root + "/other_key";
  ASSERT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -f " + otherKey + " >/dev/null").c_str()), 0);
  const std::string wrongHosts = box.root + "/wrong_known_hosts";
  WriteHostFile(wrongHosts, "[127.0.0.1]:" + std::to_string(server.port) + " " + ReadHostFile(otherKey + ".pub"));
  UseSshOptions(server.SshOptions(wrongHosts));
  Drives drives('F', server.SftpUrl(), 'G', "");
  const DriveKind& k = SftpDriveKind();
  const double start = MonotonicSeconds();
  std::string content;
  EXPECT_EQ(k.readWholeFile("F:\\A.TXT", content), kDosGeneralFailure);
  EXPECT_EQ(SftpDriveProblem('F'), "Host key verification failed.");
  // Every later operation answers at once, without a second try.
  int h = -1;
  EXPECT_EQ(k.open("F:\\A.TXT", HostOpenMode::ReadOnly, h), kDosGeneralFailure);
  EXPECT_EQ(k.changeDirectory("F:\\"), kDosGeneralFailure);
  EXPECT_LT(MonotonicSeconds() - start, 5.0);
  EXPECT_EQ(content, "");
}

}  // namespace
}  // namespace kovra::e2e
