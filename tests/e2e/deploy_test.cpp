// The group schedule merged into C:\SCHED.CNF by the real agent. Every event
// here is disabled, so the schedule phase runs none of them and the file
// shows what the deployment made of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text_helpers.h"
#include "e2e/harness.h"
#include "scheduling/schedule_file.h"

namespace kovra::e2e {
namespace {

// Runs the agent on a group schedule and a workstation schedule, then looks at what is left in the
// workstation file. The fixture sets up group SALES with no items; a test writes one or both
// schedules, calls Run and compares the outcome through Read or byte for byte. Titles tell which
// side an event came from and nextRun whether its run state survived. The group's number has to
// agree with the name of 7.SCH, or the agent would look for another file.
constexpr int kGroupNumber = 7;
constexpr const char* kGroupSchedule = "F:\\KOVRA\\7.SCH";
constexpr const char* kWorkstationSchedule = "C:\\SCHED.CNF";

// A disabled event; nextRun stands for the run state.
ScheduleRecord Event(const std::string& title, double id, int deployed, double nextRun = 0) {
  ScheduleRecord e;
  e.title = PadField(title, 30);
  e.eventKind = 2;
  e.timeMode = 1;
  e.recurrence = 1;
  e.eventText = PadField("Message " + title, 128);
  e.nextRun = nextRun;
  e.deployed = static_cast<std::int16_t>(deployed);
  e.deploymentId = id;
  // The commands are given their full width in blanks, as the other text fields are by PadField.
  for (ErrorLevelEntry& entry : e.errorLevels) entry.command = std::string(128, ' ');
  return e;
}

// The note is the mark that shows whose header ended up in the merged file, the group's or the
// workstation's.
ScheduleHeader Header(const std::string& note) {
  ScheduleHeader h;
  h.headerNote = PadField(note, 128);
  return h;
}

struct Saved {
  std::string note;                 // the header's note, trimmed
  std::vector<std::string> events;  // "title@nextRun"
  std::size_t length = 0;
};

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.WriteGroupFile({MakeGroup("Sales", "SALES", kGroupNumber)});
    box.WriteProgramTitles({});
  }
  // Exit status 0 is expected here for the error cases too: a failed deployment shows in the
  // output, not in the status.
  RunResult Run() {
    RunResult result = box.Run({"/G=SALES", "/S=WS1", "/Q"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result;
  }
  // A file shorter than one record gives an empty note and no events, with just the length filled
  // in. The loop takes whole records, so a torn tail would show up in length and not in events.
  Saved Read() {
    Saved saved;
    std::string bytes = box.ReadFile(kWorkstationSchedule);
    saved.length = bytes.size();
    if (bytes.size() < kScheduleRecordSize) return saved;
    saved.note = CutAtNul(DecodeScheduleHeader(std::string_view(bytes).substr(0, kScheduleRecordSize)).headerNote);
    for (std::size_t at = kScheduleRecordSize; at + kScheduleRecordSize <= bytes.size(); at += kScheduleRecordSize) {
      ScheduleRecord e = DecodeScheduleRecord(std::string_view(bytes).substr(at, kScheduleRecordSize));
      saved.events.push_back(CutAtNul(e.title) + "@" + std::to_string(static_cast<int>(e.nextRun)));
    }
    return saved;
  }

  Sandbox box;
};

TEST_F(DeployTest, FirstDeploymentCreatesTheScheduleInGroupOrder) {
  box.WriteSchedule(kGroupSchedule, Header("group"),
                    {Event("Backup", 1, -1, 100), Event("Notice", 2, -1, 200)});
  Run();
  Saved saved = Read();
  EXPECT_EQ(saved.note, "group");
  EXPECT_EQ(saved.events, (std::vector<std::string>{"Backup@100", "Notice@200"}));
  // One header and two events make three records.
  EXPECT_EQ(saved.length, 3 * kScheduleRecordSize);
  EXPECT_EQ(HostDosAttributes(box.HostPath(kWorkstationSchedule)) & 0x02, 0x02);
}

// The ids 21, 22 and 23 are new and go to the front in group order. Dep11 and Dep12 are matched by
// id and keep the workstation's title and nextRun, so "Dep11 changed" and its 51 must not appear.
// Gone has an id the group no longer lists and is dropped. Own3 shares id 11 but has deployed 0,
// so it counts as the workstation's own and stays. Dep12 shows that a deployed value of 1 works
// like -1.
TEST_F(DeployTest, NewEventsFirstPresentOnesKeepTheirStateWithdrawnOnesGo) {
  box.WriteSchedule(kWorkstationSchedule, Header("workstation"),
                    {Event("Own1", 0, 0, 1), Event("Dep11", 11, -1, 2), Event("Gone", 99, -1, 3),
                     Event("Own3", 11, 0, 4), Event("Dep12", 12, 1, 5)});
  box.WriteSchedule(kGroupSchedule, Header("group"),
                    {Event("New21", 21, -1, 50), Event("Dep11 changed", 11, -1, 51),
                     Event("New22", 22, -1, 52), Event("Dep12 changed", 12, -1, 53),
                     Event("New23", 23, -1, 54)});
  Run();
  Saved saved = Read();
  EXPECT_EQ(saved.note, "group");
  EXPECT_EQ(saved.events, (std::vector<std::string>{"New21@50", "New22@52", "New23@54", "Own1@1",
                                                    "Dep11@2", "Own3@4", "Dep12@5"}));

  // Everything present now: the next run changes nothing.
  Run();
  EXPECT_EQ(Read().events, saved.events);
}

// The copy keeps its deployed value of 0, so the next run takes it for the workstation's own
// event, finds no match for id 5 and adds the event again.
TEST_F(DeployTest, GroupEventWithDeployedZeroIsCopiedInEveryTime) {
  box.WriteSchedule(kGroupSchedule, Header("group"), {Event("Loose", 5, 0, 9)});
  Run();
  EXPECT_EQ(Read().events, (std::vector<std::string>{"Loose@9"}));
  Run();
  EXPECT_EQ(Read().events, (std::vector<std::string>{"Loose@9", "Loose@9"}));
}

// With no group events the workstation keeps its own note, whereas a group file with events brings
// its header along. Dep still goes, since its id 4 is not in the group file.
TEST_F(DeployTest, HeaderOnlyGroupScheduleDropsDeployedEventsAndKeepsTheWorkstationHeader) {
  box.WriteSchedule(kWorkstationSchedule, Header("workstation"),
                    {Event("Own", 0, 0, 1), Event("Dep", 4, -1, 2)});
  box.WriteSchedule(kGroupSchedule, Header("group"), {});
  Run();
  Saved saved = Read();
  EXPECT_EQ(saved.note, "workstation");
  EXPECT_EQ(saved.events, std::vector<std::string>{"Own@1"});
}

TEST_F(DeployTest, ErrorsPrintTheirLinesAndWriteNothing) {
  ScheduleHeader wrong;
  wrong.fileType = PadField("Other Scheduler 2.0", 30);
  struct Case {
    const char* name;
    std::string group;        // bytes of 7.SCH
    std::string workstation;  // bytes of C:\SCHED.CNF
    std::string lines;
  };
  // Builds a file image in memory, so that a case can damage it before it is written. A header
  // whose type is still thirty NULs gets the proper type; the one in wrong has its type set and
  // passes through unchanged.
  auto bytes = [](const ScheduleHeader& header, const std::vector<ScheduleRecord>& events) {
    ScheduleHeader h = header;
    if (h.fileType == std::string(30, '\0')) h.fileType = PadField(kScheduleFileType, 30);
    std::string out = EncodeScheduleHeader(h);
    for (const ScheduleRecord& e : events) out += EncodeScheduleRecord(e);
    return out;
  };
  const std::string workstation = bytes(Header("workstation"), {Event("Own", 0, 0, 1)});
  const Case cases[] = {
      {"group file of a wrong length", bytes(Header("g"), {Event("A", 1, -1)}) + "xyz", workstation,
       "Schedule Deployment Error\nCorrupted Source Schedule File!\n"},
      {"group file of another type", bytes(wrong, {Event("A", 1, -1)}), workstation,
       "Schedule Deployment Error\nIncompatible file type! Other Scheduler 2.0\n"},
      {"workstation file of another type", bytes(Header("g"), {Event("A", 1, -1)}),
       bytes(wrong, {Event("Own", 0, 0, 1)}),
       "Schedule Deployment Error\nIncompatible file type! Other Scheduler 2.0\n"},
  };
  // The cases share one sandbox, so both files are written anew before each run.
  for (const Case& c : cases) {
    box.WriteFile(kGroupSchedule, c.group);
    box.WriteFile(kWorkstationSchedule, c.workstation);
    RunResult result = Run();
    EXPECT_NE(result.output.find(c.lines), std::string::npos) << c.name << "\n" << result.output;
    // Comparing inside EXPECT_TRUE keeps the binary records out of the failure message.
    EXPECT_TRUE(box.ReadFile(kWorkstationSchedule) == c.workstation) << c.name;
  }
}

// A wrong length is an error in the group file, but on the workstation the file is simply
// replaced, without an error line.
TEST_F(DeployTest, WorkstationScheduleOfWrongLengthIsReplaced) {
  box.WriteFile(kWorkstationSchedule, std::string(1000, 'x'));
  box.WriteSchedule(kGroupSchedule, Header("group"), {Event("A", 1, -1, 3)});
  RunResult result = Run();
  EXPECT_EQ(result.output.find("Schedule Deployment Error"), std::string::npos) << result.output;
  EXPECT_EQ(Read().events, std::vector<std::string>{"A@3"});
}

TEST_F(DeployTest, ReadOnlyWorkstationScheduleIsReportedAndKept) {
  const std::string workstation = [&] {
    box.WriteSchedule(kWorkstationSchedule, Header("workstation"), {Event("Own", 0, 0, 1)});
    return box.ReadFile(kWorkstationSchedule);
  }();
  // The attributes come after the write and the read-back, so the file is complete before it turns
  // read-only (0x01) and hidden (0x02).
  SetHostDosAttributes(box.HostPath(kWorkstationSchedule), 0x01 | 0x02);
  box.WriteSchedule(kGroupSchedule, Header("group"), {Event("A", 1, -1, 3)});
  RunResult result = Run();
  EXPECT_NE(result.output.find("Schedule Deployment Error\nError 75 - Access denied\n"),
            std::string::npos)
      << result.output;
  EXPECT_TRUE(box.ReadFile(kWorkstationSchedule) == workstation);
}

}  // namespace
}  // namespace kovra::e2e
