#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/files/host_fs.h"
#include "platform/files/temp_drive.h"
#include "unit/hex_bytes.h"

namespace kovra {
namespace {

// Records smbd 4.17 wrote (setmode +rhs, setmode +h on a directory): every
// byte but attrib (the fourth group of four) must survive the agent's
// changes, the creation time in the last eight above all.
const char kSambaRhs[] = "00000500050000001100000027000000b8609d0eca93dd01";
const char kSambaDirHidden[] = "000005000500000011000000120000007fd59d0eca93dd01";

// The record kSambaRhs with another attrib.
std::string SambaRecordWith(const char* attribHex) {
  std::string hex = kSambaRhs;
  return hex.replace(24, 8, attribHex);
}

class HostAttributesTest : public ::testing::Test {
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

  // The stored value of a host file, as hex; empty when there is none.
  std::string StoredHex(const std::string& relative) const {
    char value[256];
    ssize_t n = getxattr(c().host(relative).c_str(), "user.DOSATTRIB", value, sizeof value);
    return n < 0 ? std::string() : HexOfBytes(std::string(value, static_cast<std::size_t>(n)));
  }
  std::string StoredText(const std::string& relative) const { return BytesOfHex(StoredHex(relative)); }
  void Store(const std::string& relative, const std::string& value) const {
    ASSERT_EQ(setxattr(c().host(relative).c_str(), "user.DOSATTRIB", value.data(), value.size(), 0), 0);
  }
  mode_t Mode(const std::string& relative) const {
    struct stat st {};
    stat(c().host(relative).c_str(), &st);
    return st.st_mode & 0777;
  }
  int Attributes(const std::string& dosName) const {
    int attributes = -1;
    EXPECT_EQ(HostGetAttributes(dosName, attributes), kDosOk) << dosName;
    return attributes;
  }

  std::unique_ptr<TempDrive> c_;
};

TEST_F(HostAttributesTest, ReadsTheFormsSambaAndTheEmulatorsWrite) {
  const struct {
    std::string value;
    bool directory;
    int attributes;
    const char* what;
  } kCases[] = {
      {BytesOfHex(kSambaRhs), false, 0x27, "Samba's record: read-only stored, the file writable"},
      {BytesOfHex(SambaRecordWith("06000000")), false, 0x06, "Samba's record, no archive"},
      {BytesOfHex(kSambaDirHidden), true, 0x12, "Samba's record of a directory"},
      {"0x22", false, 0x22, "the emulators' text"},
      {std::string("0x21", 5), false, 0x21, "text with its closing zero"},
      {BytesOfHex(kSambaRhs).substr(0, 20), false, 0x00, "a cut record: no stored attributes"},
      {BytesOfHex("00000200020000000000000006000000000000000500000000000000001000000000000"
                  "05cf6d2b9c993dd015cf6d2b9c993dd015cf6d2b9c993dd01") +
           std::string(300, 'n') + '\0',
       false, 0x06, "an old record with a long name, longer than a first reading takes"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string name = "F" + std::to_string(++n);
    if (c.directory) std::filesystem::create_directory(this->c().root() / name);
    else this->c().Write(name, "x");
    Store(name, c.value);
    EXPECT_EQ(Attributes("C:\\" + name), c.attributes) << c.what;
  }
}

TEST_F(HostAttributesTest, WithNothingStoredThePermissionBitsGiveOnlyReadOnly) {
  // As Samba reads a file without stored attributes on a file system that
  // keeps them: none, whatever execute bits it has.
  namespace fs = std::filesystem;
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  const struct {
    fs::perms mode;
    int attributes;
  } kModes[] = {
      {rw, 0x00},
      {rw | fs::perms::owner_exec, 0x00},
      {rw | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, 0x00},
      {fs::perms::owner_read | fs::perms::owner_exec, 0x01},
  };
  int n = 0;
  for (const auto& m : kModes) {
    const std::string name = "M" + std::to_string(++n);
    c().Write(name, "x");
    fs::permissions(c().root() / name, m.mode);
    EXPECT_EQ(Attributes("C:\\" + name), m.attributes) << static_cast<int>(m.mode);
  }
}

TEST_F(HostAttributesTest, ReadOnlyIsStoredAsWellAsShownByThePermissionBits) {
  c().Write("RO.TXT", "x");
  ASSERT_EQ(HostSetAttributes("C:\\RO.TXT", 0x21), kDosOk);
  EXPECT_EQ(StoredText("RO.TXT"), "0x21");
  EXPECT_EQ(Mode("RO.TXT") & 0222, 0u);
  ASSERT_EQ(HostSetAttributes("C:\\RO.TXT", 0x20), kDosOk);
  EXPECT_EQ(StoredText("RO.TXT"), "0x20");
  EXPECT_NE(Mode("RO.TXT") & 0200, 0u);
  // Read-only from the permission bits alone still shows.
  c().Write("PERM.TXT", "x");
  Store("PERM.TXT", "0x20");
  std::filesystem::permissions(c().root() / "PERM.TXT", std::filesystem::perms::owner_read);
  EXPECT_EQ(Attributes("C:\\PERM.TXT"), 0x21);
}

TEST_F(HostAttributesTest, StoredReadOnlyIsEnforcedAsTheOtherIs) {
  // Each operation that read-only refuses, on a file made read-only by the
  // permission bits and on one that Samba made read-only (its record says
  // so, its permissions do not).
  const struct {
    const char* what;
    std::function<int()> run;
  } kRefused[] = {
      {"open for writing", [] {
         int h = -1;
         if (int c = HostOpen("C:\\RO.TXT", HostOpenMode::ReadWrite, h); c != kDosOk) return c;
         std::size_t written = 0;
         int c = HostWrite(h, "y", 1, written);
         HostClose(h);
         return c;
       }},
      {"truncate", [] {
         int h = -1;
         int c = HostOpen("C:\\RO.TXT", HostOpenMode::CreateTruncate, h);
         if (c == kDosOk) HostClose(h);
         return c;
       }},
      {"delete", [] { return HostDeleteFile("C:\\RO.TXT"); }},
      {"rename over", [] { return HostRenameFile("C:\\OTHER.TXT", "C:\\RO.TXT"); }},
      {"stamp", [] { return HostSetTime("C:\\RO.TXT", 800000000); }},
      {"append", [] { return HostAppendToFile("C:\\RO.TXT", "more"); }},
      {"replace", [] { return HostReplaceFile("C:\\RO.TXT", "new", 0x20); }},
      {"commit a copy over it", [] {
         int h = -1;
         if (int c = HostCreateTemporary("C:\\", h); c != kDosOk) return c;
         return HostCommitTemporary(h, "C:\\RO.TXT");
       }},
  };
  for (bool byRecord : {false, true}) {
    for (const auto& op : kRefused) {
      HostResetFiles();
      c().Write("RO.TXT", "original");
      c().Write("OTHER.TXT", "other");
      std::filesystem::permissions(c().root() / "RO.TXT", std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
      if (byRecord) {
        Store("RO.TXT", BytesOfHex(SambaRecordWith("21000000")));
      } else {
        std::filesystem::permissions(c().root() / "RO.TXT", std::filesystem::perms::owner_read);
      }
      const std::string how = byRecord ? " (stored)" : " (permission bits)";
      EXPECT_EQ(op.run(), kDosAccessDenied) << op.what << how;
      EXPECT_EQ(c().Read("RO.TXT"), "original") << op.what << how;
      EXPECT_TRUE(c().Exists("OTHER.TXT")) << op.what << how;
    }
  }
}

TEST_F(HostAttributesTest, SambasRecordGetsOnlyItsAttribChanged) {
  c().Write("S.TXT", "x");
  Store("S.TXT", BytesOfHex(kSambaRhs));
  ASSERT_EQ(HostSetAttributes("C:\\S.TXT", 0x20), kDosOk);
  EXPECT_EQ(StoredHex("S.TXT"), SambaRecordWith("20000000"));
  ASSERT_EQ(HostSetAttributes("C:\\S.TXT", 0x07), kDosOk);
  EXPECT_EQ(StoredHex("S.TXT"), SambaRecordWith("07000000"));
  EXPECT_EQ(Mode("S.TXT") & 0222, 0u);
  ASSERT_EQ(HostSetAttributes("C:\\S.TXT", 0x00), kDosOk);
  EXPECT_EQ(StoredHex("S.TXT"), SambaRecordWith("00000000"));

  // A directory's record keeps Samba's directory bit.
  std::filesystem::create_directory(c().root() / "DIR");
  Store("DIR", BytesOfHex(kSambaDirHidden));
  ASSERT_EQ(HostSetAttributes("C:\\DIR", 0x04), kDosOk);
  EXPECT_EQ(StoredHex("DIR"), std::string(kSambaDirHidden).replace(24, 8, "14000000"));

  // Emptied and rewritten in place, or replaced whole: the same file to
  // DOS, so the record (and its creation time) stays.
  c().Write("T.TXT", "old");
  Store("T.TXT", BytesOfHex(SambaRecordWith("06000000")));
  int h = -1;
  ASSERT_EQ(HostOpen("C:\\T.TXT", HostOpenMode::CreateTruncate, h), kDosOk);
  HostClose(h);
  EXPECT_EQ(StoredHex("T.TXT"), SambaRecordWith("20000000"));
  c().Write("R.TXT", "old");
  Store("R.TXT", BytesOfHex(SambaRecordWith("20000000")));
  ASSERT_EQ(HostReplaceFile("C:\\R.TXT", "new", 0x22), kDosOk);
  EXPECT_EQ(c().Read("R.TXT"), "new");
  EXPECT_EQ(StoredHex("R.TXT"), SambaRecordWith("22000000"));
}

TEST_F(HostAttributesTest, FilesTheLayerMakesHaveStoredAttributes) {
  // Samba reads a file without stored attributes from its permission bits
  // (not archive): every file the layer makes has them stored.
  const struct {
    const char* name;
    std::function<int(const std::string&)> make;
  } kWays[] = {
      {"TRUNC.TXT", [](const std::string& dos) {
         int h = -1;
         int c = HostOpen(dos, HostOpenMode::CreateTruncate, h);
         if (c == kDosOk) HostClose(h);
         return c;
       }},
      {"EXCL.TXT", [](const std::string& dos) {
         int h = -1;
         int c = HostOpen(dos, HostOpenMode::CreateExclusive, h);
         if (c == kDosOk) HostClose(h);
         return c;
       }},
      {"LOG.TXT", [](const std::string& dos) { return HostAppendToFile(dos, "line\r\n", "head\r\n"); }},
      {"INI.TXT", [](const std::string& dos) { return HostReplaceFile(dos, "[a]\r\n", 0x20); }},
      {"COPY.TXT", [](const std::string& dos) {
         int h = -1;
         if (int c = HostCreateTemporary("C:\\", h); c != kDosOk) return c;
         std::size_t written = 0;
         HostWrite(h, "data", 4, written);
         return HostCommitTemporary(h, dos);
       }},
  };
  for (const auto& way : kWays) {
    ASSERT_EQ(way.make(std::string("C:\\") + way.name), kDosOk) << way.name;
    EXPECT_EQ(StoredText(way.name), "0x20") << way.name;
  }
}

// A ramfs mounted over the drive's (empty) directory for the test: a file
// system without extended attributes. Unmounted at the end, before the
// drive's directory goes.
struct RamfsOver {
  explicit RamfsOver(const std::string& point) : point(point) {
    if (mount("ramfs", point.c_str(), "ramfs", 0, "mode=0755") != 0) {
      why = std::string("mounting a ramfs needs root: ") + std::strerror(errno);
      return;
    }
    mounted = true;
    const std::string probe = point + "/PROBE";
    std::ofstream(probe) << "";
    if (setxattr(probe.c_str(), "user.DOSATTRIB", "0x2", 3, 0) == 0) why = "this kernel's ramfs keeps user extended attributes";
    unlink(probe.c_str());
  }
  ~RamfsOver() {
    if (mounted && umount2(point.c_str(), 0) != 0) umount2(point.c_str(), MNT_DETACH);
  }
  RamfsOver(const RamfsOver&) = delete;
  RamfsOver& operator=(const RamfsOver&) = delete;
  std::string point;
  bool mounted = false;
  std::string why;  // empty: ready
};

TEST_F(HostAttributesTest, WithoutExtendedAttributesArchiveIsTheFilesExecuteBitNeverADirectorys) {
  // Archive lives in the owner's execute bit of a file; a directory keeps
  // its execute bits (without them its owner could not enter it), so
  // archive is not kept there, and read-only on a directory is kept
  // nowhere (its write bits stay, as with extended attributes).
  RamfsOver ramfs(c().root().string());
  if (!ramfs.why.empty()) GTEST_SKIP() << ramfs.why;
  const struct {
    int attributes;
    mode_t fileMode;  // from 0644
    int fileReadBack;
  } kCases[] = {
      {0x00, 0644, 0x00},
      {0x20, 0744, 0x20},
      {0x01, 0444, 0x01},
      {0x21, 0544, 0x21},
  };
  int n = 0;
  for (const auto& k : kCases) {
    const std::string file = "F" + std::to_string(++n), dir = "D" + std::to_string(n);
    c().Write(file, "x");
    std::filesystem::create_directory(c().root() / dir);
    ASSERT_EQ(chmod(c().host(file).c_str(), 0644), 0);
    ASSERT_EQ(chmod(c().host(dir).c_str(), 0755), 0);
    EXPECT_EQ(HostSetAttributes("C:\\" + file, k.attributes), kDosOk) << k.attributes;
    EXPECT_EQ(HostSetAttributes("C:\\" + dir, k.attributes), kDosOk) << k.attributes;
    EXPECT_EQ(Mode(file), k.fileMode) << k.attributes;
    EXPECT_EQ(Mode(dir), 0755u) << k.attributes;
    EXPECT_EQ(Attributes("C:\\" + file), k.fileReadBack) << k.attributes;
    EXPECT_EQ(Attributes("C:\\" + dir), 0x10) << k.attributes;
  }
  // Hidden and system have no place on either.
  for (const char* name : {"F1", "D1"})
    for (int bits : {0x02, 0x04})
      EXPECT_EQ(HostSetAttributes(std::string("C:\\") + name, bits), kDosAccessDenied) << name << bits;
  EXPECT_EQ(Mode("D1"), 0755u);
}

}  // namespace
}  // namespace kovra
