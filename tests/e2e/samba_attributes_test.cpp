// End to end: the DOS attributes of the files the agent distributes, seen
// through a real Samba server that shares the workstation drive to DOS and
// Windows clients. Both must see the same attributes, whichever side set
// them.
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <string>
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
struct SambaBox : Sandbox {
  SambaServer samba;
  SambaBox() : samba(root + "/samba", driveC) { WriteAgentPrograms(); }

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
  if (!box.samba.ok) GTEST_SKIP() << box.samba.why;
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
  if (!box.samba.ok) GTEST_SKIP() << box.samba.why;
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

}  // namespace
}  // namespace kovra::e2e
