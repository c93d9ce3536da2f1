// End to end: a workstation drive that keeps no extended attributes and no
// (or only fixed) execute bits, as FAT does. Archive lives in the owner's
// execute bit there and hidden and system nowhere; an attribute the drive
// cannot keep is reported as "Cannot Set Attribute", never taken as set.
// Three drives: the tests' FUSE file system in its FAT mode (execute bits
// dropped without a word), fusefat on a FAT image (every file executable,
// no chmod at all) and the kernel's FAT driver on a loop-mounted image
// (every file executable, a chmod of an execute bit refused).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/network_fs.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

enum class Fat { FaultFs, FuseFat, Kernel };

std::string Named(Fat kind) {
  return kind == Fat::FaultFs ? "FaultFs" : kind == Fat::FuseFat ? "FuseFat" : "KernelVfat";
}
void PrintTo(Fat kind, std::ostream* out) { *out << Named(kind); }

// A FAT drive mounted on a sandbox's C: folder, unmounted when it goes.
struct FatDrive {
  std::unique_ptr<FaultFs> faultFs;
  std::unique_ptr<FatImage> image;
  bool ok = false;
  std::string why;

  FatDrive(Fat kind, const std::string& folder, const std::string& drive) {
    if (kind == Fat::FaultFs) {
      faultFs = std::make_unique<FaultFs>(folder + "/fat-backing", drive, std::vector<std::string>{"--fat"});
      ok = faultFs->ok;
      why = faultFs->why;
    } else {
      image = std::make_unique<FatImage>(folder + "/fat", drive,
                                         kind == Fat::FuseFat ? FatImage::Driver::FuseFat : FatImage::Driver::Kernel);
      ok = image->ok;
      why = image->why;
    }
  }
};

class FatAttributesTest : public ::testing::TestWithParam<Fat> {};

// Copies already current on the drive, so that the run only sets their
// attributes: the list asks each for another attribute word; the drive
// decides which of them it can keep.
TEST_P(FatAttributesTest, WhatTheDriveCannotKeepIsReportedNotTakenAsSet) {
  Sandbox box;
  FatDrive drive(GetParam(), box.root, box.driveC);
  if (!drive.ok) GTEST_SKIP() << Named(GetParam()) << ": " << drive.why;
  box.WriteAgentPrograms();
  const std::vector<int> asked = {0x00, 0x20, 0x01, 0x21, 0x22};
  // Those the drive cannot keep: without execute bits archive cannot be
  // set; with fixed ones it cannot be cleared; without a chmod read-only
  // cannot be set either; hidden never.
  const std::set<int> refused = GetParam() == Fat::FaultFs   ? std::set<int>{0x20, 0x21, 0x22}
                                : GetParam() == Fat::FuseFat ? std::set<int>{0x00, 0x01, 0x21, 0x22}
                                                             : std::set<int>{0x00, 0x01, 0x22};
  std::vector<FileListEntry> list;
  auto name = [](int a) {
    char text[16];
    std::snprintf(text, sizeof text, "A%02X.TXT", a);
    return std::string(text);
  };
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (int a : asked) {
    list.push_back(MakeListEntry(name(a), UpdateByDate, a));
    box.WriteFile("F:\\MASTER\\WORD\\" + name(a), name(a));
    fs::last_write_time(box.HostPath("F:\\MASTER\\WORD\\" + name(a)), old);
    box.WriteFile("C:\\WORD\\" + name(a), name(a));
  }
  box.WriteFileList(4, "Word", list);
  box.WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD")});
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, {4})});

  RunResult run = box.Run({"/G=SALES"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const std::string errors = box.ReadFile("F:\\KOVRA\\AGENTERR.LOG");
  for (int a : asked) {
    const std::string path = "C:\\WORD\\" + name(a);
    const bool reported = errors.find(EventCrLf(path, "Cannot Set Attribute!")) != std::string::npos;
    EXPECT_EQ(reported, refused.count(a) == 1) << path << "\n" << errors;
    if (!reported) {
      EXPECT_EQ(HostDosAttributes(box.HostPath(path)), a) << path << " reported as set";
    }
    EXPECT_EQ(box.ReadFile(path), name(a));
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, FatAttributesTest, ::testing::Values(Fat::FaultFs, Fat::FuseFat, Fat::Kernel),
                         [](const ::testing::TestParamInfo<Fat>& info) { return Named(info.param); });

}  // namespace
}  // namespace kovra::e2e
