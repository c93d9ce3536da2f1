#include "scheduling/event_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/dates.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/process/system.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "scheduling/run_log.h"
#include "scheduling/schedule_file.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ran;
// Taken from the front, one per command; once the list is empty a command counts as started with
// exit code 0.
std::vector<SwapRunResult> answers;
// Forty seconds past nine: an event placed at 9:00 is overdue but still inside the 59-second
// window.
LocalDateTime now{1995, 5, 1, 9, 0, 40};
int commandHours = 0;  // how long each command takes, on the clock
long clockReads = 0;

SwapRunResult RecordingRunner(const std::string& commandLine) {
  ran.push_back(commandLine);
  // Serial dates count in days, so two hours add 2 / 24 and 9:00:40 becomes 11:00:40 before the
  // command returns.
  now = LocalFromSerial(SerialFromLocal(now) + commandHours / 24.0);
  if (answers.empty()) return {true, 0, 0, 0};
  SwapRunResult answer = answers.front();
  answers.erase(answers.begin());
  return answer;
}

// A pass that never ends reads the clock without end; the test process
// stops with a message rather than wait for the test's timeout.
LocalDateTime Clock() {
  if (++clockReads > 100000) {
    std::fputs("the pass does not end: the clock was read 100000 times\n", stderr);
    std::_Exit(3);
  }
  return now;
}
int Closed() { return kKeyboardClosed; }

double At(int day, int hour, int minute, int second = 0) {
  return SerialFromLocal({1995, 5, day, hour, minute, second});
}

// Repeats the bit that event_loop.cpp keeps in its unnamed namespace; the two must stay equal or
// the selection skips these events.
constexpr int kEnabled = 4;

// Fields not set here keep the record's defaults; the tests rely on lastRun, runIfMissed and
// deployed starting at 0. The default text has no backslash, so ProgramPresent accepts it without
// looking for a file.
ScheduleRecord Event(const std::string& title, int kind, int recurrence, double nextRun,
                     const std::string& text = "TOOL") {
  ScheduleRecord e;
  e.title = PadField(title, 30);
  e.eventKind = static_cast<std::int16_t>(kind);
  e.timeMode = 1;
  e.recurrence = static_cast<std::int16_t>(recurrence);
  e.eventText = PadField(text, 128);
  e.nextRun = nextRun;
  e.eventFlags = kEnabled;
  return e;
}

class EventLoopTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    MapDrive('C');
    Write("APPS/TOOL.EXE", "x");
    quietMode = true;  // message boxes do not wait
    EnterDirectory("C:\\");
    runLogPath = "C:\\SCHED.LOG";
    ran.clear();
    answers.clear();
    now = {1995, 5, 1, 9, 0, 40};
    commandHours = 0;
    clockReads = 0;
    SystemSetClock(Clock);
    SystemSetCommandRunner(RecordingRunner);
    KeySetSource(Closed);
    // Has to follow SystemSetClock, so that the phase starts on the fake clock. RunDueEvents does
    // not set phaseStart itself, so tests that call it directly depend on this line.
    phaseStart = CurrentDateTime();
  }

  // Refers to the live table: after a removal the same number names the event that moved up.
  ScheduleRecord& Slot(int i) { return ScheduleTable.events[i]; }
  bool Saved() { return Exists("SCHED.CNF"); }
  std::string SavedTitle(int slot) {  // "" when the file has no such record
    std::string bytes = Read("SCHED.CNF");
    // Slot 1 begins one whole record into the file, so the slot number is the multiplier as it
    // stands.
    std::size_t at = static_cast<std::size_t>(slot) * kScheduleRecordSize;
    if (bytes.size() < at + kScheduleRecordSize) return "";
    return CutAtNul(DecodeScheduleRecord(bytes.substr(at, kScheduleRecordSize)).title);
  }
};

TEST_F(EventLoopTest, ProgramPresentTable) {
  struct Case {
    std::string command;
    bool present;
  };
  // The last two rows sit on either side of the comparison s < b. In the trimmed text the blank
  // after MISSING.EXE is at index 19, so s is 20. With 18 leading blanks the first backslash of
  // the stored field is at index 20, b is 21, and 20 < 21 skips the file check; with 17 blanks b
  // is 20 and the file is looked for. The row with the NUL passes its length, 25, because a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"C:\\APPS\\TOOL.EXE /X", true},
      {"C:\\APPS\\MISSING.EXE /X", false},
      {"C:\\APPS\\MISSING.EXE", true},        // no blank: taken as present
      {"MISSING /X", true},                   // no backslash
      {"RUN C:\\APPS\\MISSING.EXE", true},    // first blank before first backslash
      {"C:\\APPS\\TOOL /X", true},            // no dot: TOOL.* finds TOOL.EXE
      {"C:\\APPS\\NONE /X", false},
      {"Q:\\APPS\\TOOL.EXE /X", false},       // no such drive
      {PadField("C:\\APPS\\MISSING.EXE /X", 128), false},
      {std::string("C:\\APPS\\TOOL.EXE /X\0 junk", 25), true},
      // Kept: the backslash is counted in the stored field, the blank in
      // the trimmed text, so enough leading blanks make a missing program
      // look present.
      {std::string(18, ' ') + "C:\\APPS\\MISSING.EXE /X", true},
      {std::string(17, ' ') + "C:\\APPS\\MISSING.EXE /X", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgramPresent(c.command), c.present) << "'" << CutAtNul(c.command) << "'";
}

TEST_F(EventLoopTest, SelectionTakesTheSmallestAndTheLowerSlotOnTies) {
  Slot(1) = Event("Later", 1, 1, At(1, 9, 30));
  Slot(2) = Event("First A", 1, 1, At(1, 9, 0));
  Slot(3) = Event("First B", 1, 1, At(1, 9, 0));
  double t = 0;
  EXPECT_EQ(SelectNextEvent(t), 2);
  // From 9:00:40 back to 9:00 is -40 seconds. Slot 3 gives the same result, but the comparison is
  // a strict less-than, so the first one found stays.
  EXPECT_NEAR(t, -40, 1e-3);
}

TEST_F(EventLoopTest, SelectionSkipsDealtWithDisabledAndMissingPrograms) {
  // Slots 1 to 3 are placed earlier than slot 4, so one that was not skipped would be expected to
  // win with a smaller result.
  Slot(1) = Event("Dealt with", 1, 1, At(1, 8, 0));
  Slot(1).lastRun = Slot(1).nextRun;
  Slot(2) = Event("Disabled", 1, 2, At(1, 1, 0));
  Slot(2).eventFlags = 0;
  Slot(3) = Event("Missing", 1, 1, At(1, 7, 0), "C:\\APPS\\MISSING.EXE /X");
  Slot(4) = Event("Chosen", 1, 1, At(1, 9, 30));
  double t = 0;
  EXPECT_EQ(SelectNextEvent(t), 4);
  EXPECT_NEAR(t, 29 * 60 + 20, 1e-3);
  // A disabled event is not brought up to date (every-run events would be
  // moved to the phase start).
  EXPECT_EQ(Slot(2).nextRun, At(1, 1, 0));
  EXPECT_EQ(Slot(2).runIfMissed, 0);
}

TEST_F(EventLoopTest, NothingSelectableGivesTheStartValue) {
  double t = 0;
  EXPECT_EQ(SelectNextEvent(t), 0);
  EXPECT_EQ(t, 999999995904.0);
}

TEST_F(EventLoopTest, TwoEventsDueAtTheSameSecondRunInSlotOrder) {
  Slot(1) = Event("Run A", 1, 1, At(1, 9, 0), "RUNA");
  Slot(2) = Event("Run B", 1, 1, At(1, 9, 0), "RUNB");
  // A one-time command with deployed at 0 would be removed after its run, and Slot(2) would no
  // longer name Run B.
  Slot(1).deployed = Slot(2).deployed = -1;  // kept after running
  RunDueEvents();
  EXPECT_EQ(ran, (std::vector<std::string>{"RUNA", "RUNB"}));
  EXPECT_EQ(Slot(1).lastRun, At(1, 9, 0));
  EXPECT_EQ(Slot(2).lastRun, At(1, 9, 0));
  EXPECT_TRUE(Saved());
}

TEST_F(EventLoopTest, DueWindowsAndPassedOverOccurrences) {
  struct Case {
    std::string name;
    LocalDateTime at;
    int timeMode;
    int runIfMissed;
    bool runs;
  };
  const Case cases[] = {
      {"59 seconds late", {1995, 5, 1, 9, 0, 59}, 1, 0, true},
      {"60 seconds late", {1995, 5, 1, 9, 1, 0}, 1, 0, false},
      {"late with runIfMissed", {1995, 5, 1, 9, 1, 10}, 1, -1, true},
      {"whole-day mode in the evening", {1995, 5, 1, 21, 0, 0}, 2, 0, true},
  };
  // Lateness against the limits: -59 seconds still meets -59, -60 does not, -70 is due only
  // through runIfMissed, and 21:00 is -75600 from midnight, inside the -86400 of whole-day mode.
  for (const Case& c : cases) {
    ResetScheduleTable();
    fs::remove(root / "SCHED.CNF");
    ran.clear();
    now = c.at;
    double occurrence = c.timeMode == 2 ? At(1, 0, 0) : At(1, 9, 0);
    Slot(1) = Event("Once", 1, 1, occurrence);
    Slot(1).timeMode = static_cast<std::int16_t>(c.timeMode);
    Slot(1).runIfMissed = static_cast<std::int16_t>(c.runIfMissed);
    // Keeps the event in its slot after a run. The passed-over branch does not look at deployed,
    // so the 60-second case is removed all the same.
    Slot(1).deployed = -1;
    Slot(2) = Event("Keep", 0, 4, At(2, 9, 0));  // a later message stays put
    RunDueEvents();
    EXPECT_EQ(ran.size(), c.runs ? 1u : 0u) << c.name;
    if (c.runs) {
      EXPECT_EQ(Slot(1).lastRun, occurrence) << c.name;
    } else {
      // A one-time event passed over is removed and the file written.
      EXPECT_EQ(CutAtNul(Slot(1).title), "Keep") << c.name;
      EXPECT_EQ(SavedTitle(1), "Keep") << c.name;
    }
  }
}

// Each of these kept one pass running its event for ever: a date that is
// not a number can never be marked as dealt with, and a command that takes
// two hours finds its hourly event placed again, due, each time it ends.
TEST_F(EventLoopTest, APassDealsWithAnEventAtMostOnce) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    int kind;
    int recurrence;
    double nextRun;
    int hours;  // per command
    std::size_t runs;
  };
  // In the last row the command starts at 9:00:40 and ends at 11:00:40, when its next hourly
  // occurrence can be due already; the dealt-with mark of the pass holds it back. The daily event
  // is then 7240 seconds late without runIfMissed, so it is passed over and ends the pass.
  const Case cases[] = {
      {"monthly command, NaN", 1, 7, nan, 0, 0},
      {"monthly message, NaN", 0, 7, nan, 0, 0},
      {"daily command, minus infinity", 1, 4, -INFINITY, 0, 0},
      {"once command, infinity", 1, 1, INFINITY, 0, 0},
      {"hourly command that takes two hours", 1, 3, At(1, 9, 0), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetScheduleTable();
    fs::remove(root / "SCHED.LOG");
    ScheduleTable.header.runLogFlag = -1;
    ran.clear();
    now = {1995, 5, 1, 9, 0, 40};
    commandHours = c.hours;
    Slot(1) = Event("Event", c.kind, c.recurrence, c.nextRun);
    Slot(1).dayParameter = 15;
    // With runIfMissed set, lateness cannot be what stops this event; that leaves the check for
    // finite dates and the dealt-with mark.
    Slot(1).runIfMissed = -1;
    Slot(1).deployed = -1;
    Slot(2) = Event("Daily", 1, 4, At(1, 9, 0), "DAILY");
    RunDueEvents();
    std::vector<std::string> expected(c.runs, "TOOL");
    // The other event's turn comes after the slow command, which ran till
    // 11:00:40: the daily occurrence is then passed over.
    if (c.hours == 0) expected.push_back("DAILY");
    EXPECT_EQ(ran, expected);
    std::size_t lines = 0;
    for (char ch : Read("SCHED.LOG")) lines += ch == '\n';
    EXPECT_EQ(lines, ran.size()) << "one run-log line per run, none for the message";
    if (c.runs == 0) {
      EXPECT_EQ(Slot(1).lastRun, 0) << "never dealt with";
    }
  }
}

TEST_F(EventLoopTest, RepeatingEventPassedOverIsDealtWithInMemoryOnly) {
  now = {1995, 5, 1, 9, 1, 10};
  Slot(1) = Event("Daily", 1, 4, At(1, 9, 0));
  RunDueEvents();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(Slot(1).lastRun, At(1, 9, 0));
  EXPECT_FALSE(Saved()) << "nothing else changed, so nothing is written";
  // The next selection moves it to tomorrow.
  double t = 0;
  // The selection is not read-only: it calls ComputeNextRun for each enabled event whose program
  // is taken as present, and that rewrites nextRun in the table.
  EXPECT_EQ(SelectNextEvent(t), 1);
  EXPECT_EQ(Slot(1).nextRun, At(2, 9, 0));
}

TEST_F(EventLoopTest, DailyEventRunsAndMovesToTomorrow) {
  Slot(1) = Event("Daily", 1, 4, At(1, 9, 0));
  RunDueEvents();
  EXPECT_EQ(ran, (std::vector<std::string>{"TOOL"}));
  // lastRun takes the old nextRun before ComputeNextRun moves it on; in the other order tomorrow's
  // occurrence would be marked as run.
  EXPECT_EQ(Slot(1).lastRun, At(1, 9, 0));
  EXPECT_EQ(Slot(1).nextRun, At(2, 9, 0));
  EXPECT_EQ(SavedTitle(1), "Daily");
}

TEST_F(EventLoopTest, OneTimeCommandRemovedUnlessDeployedAndOneTimeMessageKept) {
  Slot(1) = Event("Own once", 1, 1, At(1, 9, 0), "OWN");
  Slot(2) = Event("Deployed once", 1, 1, At(1, 9, 0), "DEPLOYED");
  Slot(2).deployed = -1;
  Slot(3) = Event("Message once", 0, 1, At(1, 9, 0), "Disk check tonight");
  // Removing slot 1 moves the other two up, and the dealt-with marks have to move with them: the
  // mark left on slot 1 would otherwise make the pass skip the deployed event that now sits there.
  RunDueEvents();
  EXPECT_EQ(ran, (std::vector<std::string>{"OWN", "DEPLOYED"}));
  EXPECT_EQ(CutAtNul(Slot(1).title), "Deployed once");
  EXPECT_EQ(CutAtNul(Slot(2).title), "Message once");
  EXPECT_EQ(Slot(2).lastRun, Slot(2).nextRun);
  EXPECT_EQ(CutAtNul(Slot(3).title), "");
  EXPECT_EQ(SavedTitle(1), "Deployed once");
  EXPECT_EQ(SavedTitle(2), "Message once");
  EXPECT_EQ(SavedTitle(3), "");
}

TEST_F(EventLoopTest, EveryRunEventRunsFirstAndOnce) {
  Slot(1) = Event("Daily", 1, 4, At(1, 9, 0), "DAILY");
  Slot(2) = Event("Every run", 1, 2, At(1, 1, 0), "EVERY");
  RunDueEvents();
  // The second pass starts with no dealt-with marks, so only the dates in the table keep both
  // events from running again.
  RunDueEvents();
  EXPECT_EQ(ran, (std::vector<std::string>{"EVERY", "DAILY"}));
}

TEST_F(EventLoopTest, MessageIsLoggedWithAnEmptyStatus) {
  ScheduleTable.header.runLogFlag = -1;
  // Earlier than the phaseStart that SetUp took at 9:00:40, so the logged 09:00:12 shows that the
  // line carries the clock's time and not the start of the phase.
  now = {1995, 5, 1, 9, 0, 12};
  Slot(1) = Event("Notice", 0, 1, At(1, 9, 0), "Disk check tonight");
  RunDueEvents();
  std::ifstream in(root / "SCHED.LOG", std::ios::binary);
  std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(log, "05/01/95\t09:00:12\t       \tMsg: Notice\r\n");
}

TEST_F(EventLoopTest, CommandThatCannotStartCountsAsRun) {
  // Without a blank in the command ProgramPresent does not look for the file, so the event is
  // selected and the failure first shows in the runner's answer.
  Slot(1) = Event("Daily", 1, 4, At(1, 9, 0), "C:\\APPS\\MISSING.EXE");
  answers = {{false, 0, 1, 2}};
  RunDueEvents();
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(Slot(1).lastRun, At(1, 9, 0));
  EXPECT_EQ(Slot(1).nextRun, At(2, 9, 0));
}

TEST_F(EventLoopTest, StopEntryEndsTheAgentWithoutSaving) {
  Slot(1) = Event("Daily", 1, 4, At(1, 9, 0));
  // An active entry for exit code 3 with continueFlag 0 makes RunScheduledEvent return 0, on which
  // the pass ends the agent before it sets lastRun or saves.
  Slot(1).errorLevels[0].active = -1;
  Slot(1).errorLevels[0].exitCode = 3;
  Slot(1).errorLevels[0].continueFlag = 0;
  answers = {{true, 3, 0, 0}};
  // The statement runs in a child process, so the table and ran stay unchanged here; the file on
  // disk is what can tell the outcome.
  EXPECT_EXIT(RunDueEvents(), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(Saved());
}

TEST_F(EventLoopTest, RunScheduledEventsEndsTheAgent) {
  Slot(1) = Event("Daily", 1, 4, At(1, 9, 0));
  EXPECT_EXIT(RunScheduledEvents(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(SavedTitle(1), "Daily") << "the run happened in the ended process";
}

}  // namespace
}  // namespace kovra
