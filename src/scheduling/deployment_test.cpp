#include "scheduling/deployment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/terminal/screen.h"
#include "scheduling/schedule_file.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// An event named title with identity id; nextRun stands for the run state.
ScheduleRecord Event(const std::string& title, double id, int deployed = -1, double nextRun = 0) {
  ScheduleRecord e;
  e.title = PadField(title, 30);
  e.eventText = PadField("ECHO " + title, 128);
  e.deploymentId = id;
  // The merge tests only for 0, so -1 and 1 both make a deployed event; 0 makes the workstation's
  // own, which is not matched against the group.
  e.deployed = static_cast<std::int16_t>(deployed);
  e.nextRun = nextRun;
  e.timeMode = 1;
  for (ErrorLevelEntry& entry : e.errorLevels) entry.command = std::string(128, ' ');
  return e;
}

ScheduleHeader Header(const std::string& note, int dosFlag = 0) {
  ScheduleHeader h;
  // Has to contain the type text DeploySchedule searches for; the note and the flag serve to tell
  // which header survived a merge.
  h.fileType = PadField("Velmorand Scheduler v1.0", 30);
  h.headerNote = PadField(note, 128);
  h.dosSchedulerFlag = static_cast<std::int16_t>(dosFlag);
  return h;
}

ScheduleTableData Table(const ScheduleHeader& header, const std::vector<ScheduleRecord>& events) {
  ScheduleTableData table;
  table.header = header;
  for (std::size_t i = 0; i < events.size(); ++i) table.events[i + 1] = events[i];
  return table;
}

// Title and nextRun of each event up to the first empty slot.
std::vector<std::string> Titles(const ScheduleTableData& table) {
  std::vector<std::string> titles;
  // The count returned by the merge is not used here, so an event left standing behind the last
  // one would show up as an extra title.
  for (int k = 1; k < kScheduleSlots && !EventSlotEmpty(table.events[static_cast<std::size_t>(k)]); ++k) {
    const ScheduleRecord& e = table.events[static_cast<std::size_t>(k)];
    titles.push_back(CutAtNul(e.title) + "@" + std::to_string(static_cast<int>(e.nextRun)));
  }
  return titles;
}

using Names = std::vector<std::string>;

// In the row with three new events, W2copy and W4copy match and leave the group, so groupCount
// falls from 5 to 3 and the kept events move from slots 1..4 to 4..7, last one first so that none
// is overwritten before it is copied. An event with deployed 0 is not looked up in the group,
// which is why A can appear twice.
TEST(DeploymentMerge, NewGroupEventsFirstMatchedKeepTheirRunStateWithdrawnRemoved) {
  struct Case {
    const char* name;
    std::vector<ScheduleRecord> workstation;
    std::vector<ScheduleRecord> group;
    bool groupHeader;  // the header that results
    Names expected;
  };
  const Case cases[] = {
      {"first deployment", {}, {Event("A", 1), Event("B", 2), Event("C", 3)}, true,
       {"A@0", "B@0", "C@0"}},
      {"all present: workstation copies and run state stay",
       {Event("A", 1, -1, 50), Event("B", 2, 1, 60)}, {Event("A2", 1, -1, 5), Event("B2", 2, -1, 6)},
       true, {"A@50", "B@60"}},
      {"withdrawn event removed, own event kept",
       {Event("Own", 9, 0, 10), Event("Gone", 7, -1, 11), Event("A", 1, -1, 12)},
       {Event("A", 1)}, true, {"Own@10", "A@12"}},
      {"group event with deployed 0 comes in again",
       {Event("A", 1, 0, 40)}, {Event("A", 1, 0, 0)}, true, {"A@0", "A@40"}},
      {"header-only group: deployed events dropped, own header stays",
       {Event("Own", 0, 0, 1), Event("Dep", 4, -1, 2)}, {}, false, {"Own@1"}},
      {"three new, four kept: kept ones move to 4 to 7",
       {Event("W1", 0, 0, 1), Event("W2", 11, -1, 2), Event("W3", 0, 0, 3), Event("W4", 12, -1, 4)},
       {Event("G1", 21), Event("W2copy", 11), Event("G2", 22), Event("W4copy", 12), Event("G3", 23)},
       true, {"G1@0", "G2@0", "G3@0", "W1@1", "W2@2", "W3@3", "W4@4"}},
      {"matching is by the identity only", {Event("X", 1.5, -1, 3)}, {Event("Y", 1.25)}, true,
       {"Y@0"}},
  };
  for (const Case& c : cases) {
    // Built anew for each row, since the merge changes both tables: matched events are taken out
    // of the group too.
    ScheduleTableData table = Table(Header("workstation"), c.workstation);
    ScheduleTableData group = Table(Header("group", -1), c.group);
    int count = MergeGroupSchedule(table, static_cast<int>(c.workstation.size()), group,
                                   static_cast<int>(c.group.size()), !c.group.empty());
    EXPECT_EQ(Titles(table), c.expected) << c.name;
    EXPECT_EQ(count, static_cast<int>(c.expected.size())) << c.name;
    EXPECT_EQ(CutAtNul(table.header.headerNote), c.groupHeader ? "group" : "workstation") << c.name;
  }
}

// The match takes groupCount down to 0, so the header changes through hadGroupEvents alone. The
// flag, -1 for the group and 0 for the workstation, shows which one is there.
TEST(DeploymentMerge, GroupHeaderReplacesTheWorkstationHeaderWhenTheGroupHadEvents) {
  // Every group event already present: nothing is added, the header still
  // becomes the group's.
  ScheduleTableData table = Table(Header("workstation"), {Event("A", 1, -1, 3)});
  ScheduleTableData group = Table(Header("group", -1), {Event("A", 1)});
  MergeGroupSchedule(table, 1, group, 1, true);
  EXPECT_EQ(table.header.dosSchedulerFlag, -1);
  // No group events at all: the workstation header stays.
  table = Table(Header("workstation"), {Event("A", 1, 0, 3)});
  group = Table(Header("group", -1), {});
  MergeGroupSchedule(table, 1, group, 0, false);
  EXPECT_EQ(table.header.dosSchedulerFlag, 0);
}

// 40 group events leave room for 60: W60 moves to slot 100, while W61 to W70 would pass it and are
// dropped. Index i of the titles is slot i + 1.
TEST(DeploymentMerge, MoreThanHundredEventsKeepTheFirstHundredOfTheMergedOrder) {
  std::vector<ScheduleRecord> workstation, group;
  for (int i = 1; i <= 70; ++i) workstation.push_back(Event("W" + std::to_string(i), 0, 0, i));
  for (int i = 1; i <= 40; ++i) group.push_back(Event("G" + std::to_string(i), 1000 + i));
  ScheduleTableData table = Table(Header("workstation"), workstation);
  ScheduleTableData groupTable = Table(Header("group"), group);
  EXPECT_EQ(MergeGroupSchedule(table, 70, groupTable, 40, true), 100);
  Names titles = Titles(table);
  ASSERT_EQ(titles.size(), 100u);
  EXPECT_EQ(titles[0], "G1@0");
  EXPECT_EQ(titles[39], "G40@0");
  EXPECT_EQ(titles[40], "W1@1");
  EXPECT_EQ(titles[99], "W60@60");
}

class DeploymentFileTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ResetMainFlow("/Q");
    quietMode = true;  // the deployment's lines are printed all the same
    MapStationAndServer();
    // DeploySchedule opens 12345.SCH by its bare name, so the group file is found only with its
    // directory as the current one.
    EnterDirectory("F:\\KOVRA");
    writesRestartFileServices = true;
  }

  static std::string Bytes(const ScheduleHeader& header, const std::vector<ScheduleRecord>& events) {
    std::string bytes = EncodeScheduleHeader(header);
    for (const ScheduleRecord& e : events) bytes += EncodeScheduleRecord(e);
    return bytes;
  }
  // The run's order: the group header is loaded before the deployment.
  void Deploy() {
    LoadSchedule("12345.SCH", true);
    DeploySchedule("12345", "C:\\SCHED.CNF");
  }
  // An error report takes two rows; the third must stay blank, which shows that no further line
  // followed.
  std::vector<std::string> Screen() {
    std::vector<std::string> rows;
    for (int r = 1; r <= 3; ++r) rows.push_back(ScreenRowText(r));
    return rows;
  }
};

TEST_F(DeploymentFileTest, FirstDeploymentCreatesTheScheduleWithTheGroupEvents) {
  Write("f/KOVRA/12345.SCH", Bytes(Header("group", -1), {Event("A", 1), Event("B", 2)}));
  Deploy();
  EXPECT_EQ(Read("c/SCHED.CNF"), Bytes(Header("group", -1), {Event("A", 1), Event("B", 2)}));
  EXPECT_EQ(GetAttributes("C:\\SCHED.CNF"), kAttrHidden);
  EXPECT_EQ(Titles(ScheduleTable), (Names{"A@0", "B@0"}));
  EXPECT_EQ(Screen(), (std::vector<std::string>{"", "", ""}));
}

// Without a group file groupCount is 0 and hadGroupEvents false: Dep finds no match and goes, Own
// has deployed 0 and stays, and the ws header stays too.
TEST_F(DeploymentFileTest, MissingGroupFileDropsDeployedEventsAndKeepsOwnOnes) {
  Write("c/SCHED.CNF", Bytes(Header("ws"), {Event("Dep", 3, -1, 1), Event("Own", 0, 0, 2)}));
  Deploy();
  EXPECT_EQ(Read("c/SCHED.CNF"), Bytes(Header("ws"), {Event("Own", 0, 0, 2)}));
}

// The length alone decides: a file that is no whole number of records is deleted unread, an empty
// one is created, and the merge starts without workstation events and without a message.
TEST_F(DeploymentFileTest, WorkstationFileOfWrongLengthIsReplacedAndTheDeploymentGoesOn) {
  Write("f/KOVRA/12345.SCH", Bytes(Header("group"), {Event("A", 1)}));
  Write("c/SCHED.CNF", std::string(700, 'x'));
  Deploy();
  EXPECT_EQ(Read("c/SCHED.CNF"), Bytes(Header("group"), {Event("A", 1)}));
  EXPECT_EQ(Screen(), (std::vector<std::string>{"", "", ""}));
}

// The two group cases return before the workstation file is opened, the third after its header is
// decoded; SaveSchedule is not reached in any of them.
TEST_F(DeploymentFileTest, ErrorsArePrintedAndNothingIsWritten) {
  const std::string workstation = Bytes(Header("ws"), {Event("Own", 0, 0, 2)});
  ScheduleHeader wrong = Header("x");
  wrong.fileType = PadField("  Other Tool 2.0", 30);
  struct Case {
    const char* name;
    std::string group;
    std::string workstation;
    std::vector<std::string> screen;
  };
  const Case cases[] = {
      {"group file of a wrong length", Bytes(Header("g"), {Event("A", 1)}) + "x", workstation,
       {"Schedule Deployment Error", "Corrupted Source Schedule File!", ""}},
      {"group file of another type", Bytes(wrong, {Event("A", 1)}), workstation,
       {"Schedule Deployment Error", "Incompatible file type!   Other Tool 2.0", ""}},
      {"workstation file of another type", Bytes(Header("g"), {Event("A", 1)}),
       Bytes(wrong, {Event("Own", 0, 0, 2)}),
       {"Schedule Deployment Error", "Incompatible file type!   Other Tool 2.0", ""}},
  };
  for (const Case& c : cases) {
    ScreenReset();
    Write("f/KOVRA/12345.SCH", c.group);
    Write("c/SCHED.CNF", c.workstation);
    Deploy();
    EXPECT_EQ(Read("c/SCHED.CNF"), c.workstation) << c.name;
    EXPECT_EQ(Screen(), c.screen) << c.name;
  }
}

TEST_F(DeploymentFileTest, ScheduleThatCannotBeOpenedIsReportedAndLeftAlone) {
  Write("f/KOVRA/12345.SCH", Bytes(Header("group"), {Event("A", 1)}));
  const std::string workstation = Bytes(Header("ws"), {Event("Own", 0, 0, 2)});
  Write("c/SCHED.CNF", workstation);
  SetAttributes("C:\\SCHED.CNF", kAttrReadOnly | kAttrHidden);
  Deploy();
  EXPECT_EQ(Read("c/SCHED.CNF"), workstation);
  // DeploySchedule reports a failed open and a failed save in the same two lines, so this holds
  // whichever of them meets the read-only attribute.
  EXPECT_EQ(Screen(), (std::vector<std::string>{"Schedule Deployment Error", "Error 75 - Access denied", ""}));
}

TEST_F(DeploymentFileTest, ScheduleThatCannotBeCreatedIsReported) {
  Write("f/KOVRA/12345.SCH", Bytes(Header("group"), {Event("A", 1)}));
  fs::remove_all(Host("c"));
  ResetFileServices();
  Deploy();
  EXPECT_EQ(ScreenRowText(1), "Schedule Deployment Error");
  // Only the fixed start is compared, so the error number for a missing drive directory stays
  // open. The blank after the word comes from NumberText.
  EXPECT_EQ(ScreenRowText(2).substr(0, 6), "Error ");
  EXPECT_FALSE(fs::exists(Host("c")));
}

}  // namespace
}  // namespace kovra
