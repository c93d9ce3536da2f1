// End to end: the DOS attributes of the files the agent distributes, seen
// through a real Samba server that shares the workstation drive to DOS and
// Windows clients. Both must see the same attributes, whichever side set
// them.
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/network_fs.h"

namespace kovra::e2e {
namespace {

struct Wanted {
  std::string name;
  int attribute;
};

// A sandbox whose drive C: an smbd of its own shares as \\127.0.0.1\ws.
// Asked for, C: is a ramfs (no extended attributes), shared as Samba must
// share such a file system to keep attributes there: without storing
// them, archive in the owner's execute bit (map archive is on by default).
struct SambaBox : Sandbox {
  Mounts mounts;  // before the server, which goes first
  std::unique_ptr<SambaServer> server;
  SambaServer& samba;
  bool ok = false;
  std::string why;
  explicit SambaBox(bool withoutExtendedAttributes = false)
      : server(MakeServer(withoutExtendedAttributes)), samba(*server) {
    WriteAgentPrograms();
    ok = server->ok && why.empty();
    if (why.empty()) why = server->why;
  }
  std::unique_ptr<SambaServer> MakeServer(bool withoutExtendedAttributes) {
    if (withoutExtendedAttributes) mounts.Ramfs(driveC, why);
    return std::make_unique<SambaServer>(root + "/samba", driveC,
                                         withoutExtendedAttributes ? "  store dos attributes = no\n" : "");
  }

  // Item 4 "Word", F:\MASTER\WORD to C:\WORD, by date, in group SALES;
  // each master file holds its own name.
  void WordItem(const std::vector<Wanted>& files) {
    std::vector<FileListEntry> list;
    for (const Wanted& w : files) {
      list.push_back(MakeListEntry(w.name, 1, w.attribute));
      if (!Exists("F:\\MASTER\\WORD\\" + w.name)) WriteFile("F:\\MASTER\\WORD\\" + w.name, w.name);
    }
    WriteFileList(4, "Word", list);
    WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD")});
    WriteGroupFile({MakeGroup("Sales", "SALES", 7, {4})});
  }
  void RunSales() {
    RunResult run = Run({"/G=SALES"});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(ReadFile("F:\\KOVRA\\AGENTERR.LOG").find("Cannot Set Attribute"), std::string::npos)
        << ReadFile("F:\\KOVRA\\AGENTERR.LOG");
  }
  // Copies on the workstation that are newer than their master copies, so
  // that a run only looks at their attributes: C:\WORD\<name> holding
  // its name with the given permission bits and nothing stored.
  void CurrentCopies(const std::vector<std::pair<std::string, std::filesystem::perms>>& files) {
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
    for (const auto& [name, perms] : files) {
      WriteFile("F:\\MASTER\\WORD\\" + name, name);
      std::filesystem::last_write_time(HostPath("F:\\MASTER\\WORD\\" + name), old);
      WriteFile("C:\\WORD\\" + name, name);
      std::filesystem::permissions(HostPath("C:\\WORD\\" + name), perms);
    }
  }
  std::filesystem::perms Perms(const std::string& name) const {
    return std::filesystem::status(HostPath("C:\\WORD\\" + name)).permissions();
  }
  // The stored value of C:\WORD\<name> as it is on the host.
  std::string Record(const std::string& name) const {
    char value[256];
    ssize_t n = getxattr(HostPath("C:\\WORD\\" + name).c_str(), "user.DOSATTRIB", value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
  }
};

// A record smbd 4.17 writes: 24 bytes, attrib at 12 to 15, the creation
// time in the last eight.
std::string OutsideAttrib(const std::string& record) {
  return record.size() == 24 ? record.substr(0, 12) + record.substr(16) : "not Samba's record";
}

TEST(SambaAttributes, WhatTheAgentSetsIsWhatSambaReports) {
  SambaBox box;
  if (!box.ok) GTEST_SKIP() << box.why;
  const std::vector<Wanted> files = {
      {"A00.TXT", 0x00}, {"A01.TXT", 0x01}, {"A02.TXT", 0x02}, {"A04.TXT", 0x04},
      {"A20.TXT", 0x20}, {"A21.TXT", 0x21}, {"A22.TXT", 0x22}, {"A23.TXT", 0x23},
      {"A26.TXT", 0x26}, {"A27.TXT", 0x27}, {"A07.TXT", 0x07}, {"OLD.TXT", 0x21},
  };
  // One of them renewed over an older copy the workstation has.
  box.WriteFile("C:\\WORD\\OLD.TXT", "an older copy");
  std::filesystem::last_write_time(box.HostPath("C:\\WORD\\OLD.TXT"),
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  box.WordItem(files);
  box.RunSales();
  for (const Wanted& w : files) {
    EXPECT_EQ(box.ReadFile("C:\\WORD\\" + w.name), w.name);
    EXPECT_EQ(box.samba.Attributes("WORD\\" + w.name), w.attribute) << w.name;
  }
}

TEST(SambaAttributes, WhatSambaSetsIsWhatTheAgentReads) {
  SambaBox box;
  if (!box.ok) GTEST_SKIP() << box.why;
  const struct {
    const char* name;
    const char* setmode;  // through Samba, after the first run
    int samba;            // what Samba then reports
    int asked;            // what the list asks for in the second run
  } kFiles[] = {
      {"HS.TXT", "+hs", 0x26, 0x20},   // left hidden and system when misread
      {"RO.TXT", "+r", 0x21, 0x21},    // made not read-only when misread
      {"NOARC.TXT", "-a", 0x00, 0x20},
      {"ALL.TXT", "+rhs", 0x27, 0x01},
      {"HID.TXT", "+h", 0x22, 0x23},
      {"SYS.TXT", "+s", 0x24, 0x24},
  };
  std::vector<Wanted> first, second;
  for (const auto& f : kFiles) {
    first.push_back({f.name, 0x20});
    second.push_back({f.name, f.asked});
  }
  box.WordItem(first);
  box.RunSales();
  std::vector<std::string> records;
  for (const auto& f : kFiles) {
    std::string output;
    ASSERT_TRUE(box.samba.Client(std::string("setmode WORD\\") + f.name + " " + f.setmode, output))
        << output;
    ASSERT_EQ(box.samba.Attributes(std::string("WORD\\") + f.name), f.samba) << f.name;
    records.push_back(box.Record(f.name));
  }

  // The copies are current: only their attributes are looked at.
  box.WordItem(second);
  box.RunSales();
  for (std::size_t i = 0; i < std::size(kFiles); ++i) {
    const auto& f = kFiles[i];
    EXPECT_EQ(box.samba.Attributes(std::string("WORD\\") + f.name), f.asked) << f.name;
    const std::string record = box.Record(f.name);
    // Samba's record keeps every field but attrib (its creation time).
    EXPECT_EQ(OutsideAttrib(record), OutsideAttrib(records[i])) << f.name;
    if (f.samba == f.asked) {
      EXPECT_EQ(record, records[i]) << f.name << " was written again";
    }
  }
}

using std::filesystem::perms;

// A file nobody stored attributes for (copied in by hand, made by another
// program) has none to Samba, whatever its permission bits say, and so
// none to the agent: a list that asks for none leaves such files alone,
// one that asks for archive makes Samba show it.
TEST(SambaAttributes, AFileWithoutStoredAttributesReadsAsSambaReadsIt) {
  SambaBox box;
  if (!box.ok) GTEST_SKIP() << box.why;
  const perms plain = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const struct {
    const char* name;
    perms mode;
  } kFiles[] = {
      {"PLAIN.TXT", plain},
      {"OWNERX.TXT", plain | perms::owner_exec},
      {"ALLX.TXT", plain | perms::owner_exec | perms::group_exec | perms::others_exec},
  };
  std::vector<std::pair<std::string, perms>> copies;
  std::vector<Wanted> none, archive;
  for (const auto& f : kFiles) {
    copies.emplace_back(f.name, f.mode);
    none.push_back({f.name, 0x00});
    archive.push_back({f.name, 0x20});
  }
  box.CurrentCopies(copies);
  for (const auto& f : kFiles) ASSERT_EQ(box.samba.Attributes(std::string("WORD\\") + f.name), 0x00) << f.name;

  box.WordItem(none);
  box.RunSales();
  for (const auto& f : kFiles) {
    EXPECT_EQ(box.Record(f.name), "") << f.name << " was given attributes it had";
    EXPECT_EQ(box.samba.Attributes(std::string("WORD\\") + f.name), 0x00) << f.name;
  }

  box.WordItem(archive);
  box.RunSales();
  for (const auto& f : kFiles) EXPECT_EQ(box.samba.Attributes(std::string("WORD\\") + f.name), 0x20) << f.name;
}

// Where the workstation drive keeps no extended attributes, archive lives
// in the owner's execute bit, for the agent as for Samba sharing it, both
// ways; what cannot be kept at all (hidden, system) fails as "Cannot Set
// Attribute".
TEST(SambaAttributes, WithoutExtendedAttributesArchiveIsTheOwnersExecuteBit) {
  SambaBox box(true);
  if (!box.ok) GTEST_SKIP() << box.why;
  const perms plain = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const perms executable = plain | perms::owner_exec;
  const struct {
    const char* name;
    perms mode;
    int asked;   // by the list
    int samba;   // what Samba reports after the run
    bool fails;  // "Cannot Set Attribute"
  } kFiles[] = {
      {"CLEAR.TXT", executable, 0x00, 0x00, false},
      {"SET.TXT", plain, 0x20, 0x20, false},
      {"KEEP.TXT", executable, 0x20, 0x20, false},
      {"RO.TXT", plain, 0x21, 0x20, false},  // Samba keeps read-only in what it stores only
      {"HIDDEN.TXT", plain, 0x22, 0x00, true},
  };
  std::vector<std::pair<std::string, perms>> copies;
  std::vector<Wanted> list;
  for (const auto& f : kFiles) {
    copies.emplace_back(f.name, f.mode);
    list.push_back({f.name, f.asked});
  }
  box.CurrentCopies(copies);
  box.WordItem(list);
  RunResult run = box.Run({"/G=SALES"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const std::string errors = box.ReadFile("F:\\KOVRA\\AGENTERR.LOG");
  for (const auto& f : kFiles) {
    EXPECT_EQ(box.samba.Attributes(std::string("WORD\\") + f.name), f.samba) << f.name;
    EXPECT_EQ(errors.find(EventCrLf(std::string("C:\\WORD\\") + f.name, "Cannot Set Attribute!")) !=
                  std::string::npos,
              f.fails)
        << f.name << "\n" << errors;
  }
  EXPECT_EQ(box.Perms("RO.TXT") & perms::owner_write, perms::none);

  // Samba's changes the other way: the agent reads them and puts back what
  // the list asks for.
  for (const char* change : {"setmode CLEAR.TXT +a", "setmode SET.TXT -a"}) {
    std::string output;
    ASSERT_TRUE(box.samba.Client(std::string("cd WORD; ") + change, output)) << output;
  }
  ASSERT_EQ(box.samba.Attributes("WORD\\CLEAR.TXT"), 0x20);
  ASSERT_EQ(box.samba.Attributes("WORD\\SET.TXT"), 0x00);
  run = box.Run({"/G=SALES"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(box.samba.Attributes("WORD\\CLEAR.TXT"), 0x00);
  EXPECT_EQ(box.samba.Attributes("WORD\\SET.TXT"), 0x20);
}

}  // namespace
}  // namespace kovra::e2e
