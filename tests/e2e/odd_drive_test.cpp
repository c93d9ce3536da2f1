// A workstation drive that is not ext4: C: on the tests' FUSE file system
// with the faults that FAT drivers show (fusefat, the kernel's FAT driver
// through guestmount). The agent's own edits, stamps and logs must come
// out right on it, or fail where the agent says so.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/network_fs.h"
#include "platform/files/host_fs.h"

namespace kovra::e2e {
namespace {

constexpr int kGroupNumber = 7;

struct OddDriveTest : ::testing::Test {
  Sandbox box;

  // C: seen through the faults; the sandbox's helpers reach its files
  // directly.
  RunResult RunOn(const FaultFs& fs) {
    RunOptions options;
    options.args = {"/S=PC01", "/Q"};
    options.drives['C'] = fs.point;
    RunResult result = box.Run(options);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result;
  }

  std::vector<std::string> ErrorEvents() const {
    auto blocks = LogBlocks(box.ReadFile("F:\\KOVRA\\AGENTERR.LOG"), true);
    return blocks["PC01"];
  }
};

std::int64_t ModificationTime(const std::string& hostPath) {
  struct stat st {};
  return stat(hostPath.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// The monitor's message area is written in place after the copy was read:
// on a driver that writes where its handle's last read ended, a write that
// does not name its offset lands behind the program's end.
TEST_F(OddDriveTest, MonitorMessageLandsInItsAreaWhenWritesFollowTheHandle) {
  FaultFs fs(box.driveC, box.root + "/c-faults", {"--handle-position"});
  if (!fs.ok) GTEST_SKIP() << fs.why;
  // 64 bytes of code, the 63-byte area at 64, 33 bytes more, the trailer.
  std::string program = std::string(64, 'C') + std::string(63, '\0') + std::string(33, 'D');
  std::string trailer(20, 'T');
  trailer[0] = 64;
  trailer[1] = 0;
  program += trailer;
  box.WriteFile("F:\\KOVRA\\GUARDTSR.EXE", program);
  box.WriteFile("F:\\KOVRA\\7.GRD", "VSINSTALL : 1\r\nVSMSG : Virus found, call 4711\r\n");
  box.WriteProgramTitles({});
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", kGroupNumber)});

  RunOn(fs);

  std::string area = "Virus found, call 4711\r\n$";
  area.resize(63, '\0');
  const std::string expected = program.substr(0, 64) + area + program.substr(127);
  EXPECT_EQ(box.ReadFile("C:\\KOVRA\\GUARDTSR.EXE"), expected);
}

// A copy's stamp set on the open temporary is replaced by the time of its
// close on a FAT driver; the copy must still carry the master's stamp.
TEST_F(OddDriveTest, CopyKeepsTheMastersStampWhenCloseSetsTheTime) {
  FaultFs fs(box.driveC, box.root + "/c-faults", {"--close-stamps"});
  if (!fs.ok) GTEST_SKIP() << fs.why;
  box.WriteAgentPrograms();
  box.WriteFile("F:\\MASTER\\WORD\\A.TXT", "master copy\r\n");
  const std::int64_t stamp = HostEpochFromLocal({1995, 3, 5, 14, 7, 30});
  const timespec times[2] = {{static_cast<time_t>(stamp), 0}, {static_cast<time_t>(stamp), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, box.HostPath("F:\\MASTER\\WORD\\A.TXT").c_str(), times, 0), 0);
  box.WriteFileList(4, "Word", {MakeListEntry("A.TXT", UpdateByDate, 0x20)});
  box.WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD")});
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", kGroupNumber, {4})});

  RunOn(fs);

  EXPECT_EQ(box.ReadFile("C:\\WORD\\A.TXT"), "master copy\r\n");
  EXPECT_EQ(ModificationTime(box.HostPath("C:\\WORD\\A.TXT")), stamp);
  EXPECT_EQ(ErrorEvents(), std::vector<std::string>{});
}

// The run log on drives that refuse an append (writes past the end of a
// file opened again) or cannot keep the hidden bit (no extended
// attributes): the line is kept by rewriting the log whole, and what
// cannot be done is reported in the error log.
TEST_F(OddDriveTest, RunLogLineIsKeptOrItsFailureReported) {
  struct Case {
    std::vector<std::string> faults;
    bool lineKept;
    bool hidden;
    std::vector<std::string> errors;
  };
  const std::string earlier = "04/30/95\t09:00:00\t       \tMsg: Earlier\r\n";
  const Case cases[] = {
      {{"--no-extend-reopened"}, true, true, {}},
      {{"--fat"}, true, false, {Event("C:\\SCHED.LOG", "Cannot Set Attribute!")}},
      {{"--fat", "--no-extend-reopened"}, true, false, {Event("C:\\SCHED.LOG", "Cannot Set Attribute!")}},
      {{"--fail-writes=*"}, false, true, {Event("C:\\SCHED.LOG", "Run Log Error #75: Access denied!")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.faults));
    Sandbox& b = box;
    b.Remove("F:\\KOVRA\\AGENTERR.LOG");
    b.WriteProgramTitles({});
    b.WriteGroupFile({MakeGroup("Default", "DEFAULT", kGroupNumber)});
    ScheduleHeader header;
    header.runLogFlag = -1;
    b.WriteSchedule("C:\\SCHED.CNF", header, {MakeDueEvent("Reminder", 2, "Coffee")});
    b.Remove("C:\\SCHED.LOG");  // with the attributes of the case before
    b.WriteFile("C:\\SCHED.LOG", earlier);
    FaultFs fs(b.driveC, b.root + "/c-faults", c.faults);
    if (!fs.ok) GTEST_SKIP() << fs.why;

    RunOn(fs);

    const std::string log = b.ReadFile("C:\\SCHED.LOG");
    const std::string line = "\t       \tMsg: Reminder\r\n";
    if (c.lineKept) {
      EXPECT_EQ(log.rfind(earlier, 0), 0u) << log;
      EXPECT_EQ(log.find(line), log.size() - line.size()) << log;
      EXPECT_EQ(log.find("\r\n", earlier.size()), log.size() - 2) << "one line added: " << log;
    } else {
      EXPECT_EQ(log, earlier);
    }
    EXPECT_EQ((HostDosAttributes(b.HostPath("C:\\SCHED.LOG")) & 0x02) != 0, c.hidden);
    std::vector<std::string> logged;
    for (const std::string& event : ErrorEvents())
      if (event.find("C:\\SCHED.LOG") != std::string::npos) logged.push_back(event);
    EXPECT_EQ(logged, c.errors);
  }
}

}  // namespace
}  // namespace kovra::e2e
