// The schedule phase end to end: the real agent under faketime, /bin/sh as
// COMSPEC, and small shell scripts as the scheduled commands. Each script
// appends "<name> <working directory>" to C:\MARKS.TXT, so the test sees
// what ran, in which order and where.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/dates.h"
#include "core/text_helpers.h"
#include "e2e/harness.h"
#include "scheduling/schedule_file.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

// The number given to the group record and also the name of its schedule file, F:\KOVRA\7.SCH,
// which the deployment test writes. Both come from this constant so that they stay in step.
constexpr int kGroupNumber = 7;
// Preloaded directly only by the run-log test, which skips itself where the library is not at this
// path.
constexpr const char* kLibFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Serial date of a local time in 1995, the year of most of the fake clocks here. One day is 1.0,
// so At(5, 2, 9, 0) is At(5, 1, 9, 0) plus 1. The tests compare these doubles for exact equality.
double At(int month, int day, int hour, int minute, int second = 0) {
  return SerialFromLocal({1995, month, day, hour, minute, second});
}

// "C:\APPS\MARK.SH <name> [<exit code>]"
std::string Mark(const std::string& name, int exitCode = 0) {
  // A zero exit code is left off the command and the script's ${2:-0} supplies it. Mark("B", 2)
  // gives "C:\APPS\MARK.SH B 2".
  return "C:\\APPS\\MARK.SH " + name + (exitCode ? " " + std::to_string(exitCode) : "");
}

// Each test gets a fixture, and so a sandbox, of its own. The usual order is Schedule, RunAt, then
// Marks and Saved. Within one test MARKS.TXT grows from run to run, since the script only appends;
// a test that wants a fresh count must remove it first.
class SchedulePhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.WriteGroupFile({MakeGroup("Sales", "SALES", kGroupNumber)});
    box.WriteProgramTitles({});
    box.MakeDir("C:\\APPS");
    // The script is run by a host shell that knows no drive C:, so the host path of MARKS.TXT is
    // written into it.
    box.WriteFile("C:\\APPS\\MARK.SH",
                  "#!/bin/sh\necho \"$1 $(pwd)\" >> '" + box.HostPath("C:\\MARKS.TXT") +
                      "'\nexit ${2:-0}\n");
    // The scheduled command names the script itself, so the file needs its execute permission.
    fs::permissions(box.HostPath("C:\\APPS\\MARK.SH"), fs::perms::owner_all);
  }

  // Writes the workstation's schedule anew. Scheduling the same records a second time therefore
  // undoes what an earlier run saved in them. A runLogFlag of -1 asks for C:\SCHED.LOG, 0 does
  // without it.
  void Schedule(const std::vector<ScheduleRecord>& events, int runLogFlag = 0) {
    ScheduleHeader header;
    header.runLogFlag = static_cast<std::int16_t>(runLogFlag);
    box.WriteSchedule("C:\\SCHED.CNF", header, events);
  }

  // A schedule that keeps the loop going ends in the timeout, which fails
  // the run.
  RunResult RunAt(const std::string& when, const std::string& input = "",
                  const std::string& comspec = kShell, int timeoutSeconds = 60) {
    RunOptions options;
    options.args = {"/G=SALES", "/S=WS1", "/Q"};
    options.fakeTime = when;
    options.input = input;
    options.comspec = comspec;
    options.timeoutSeconds = timeoutSeconds;
    RunResult result = box.Run(options);
    // EXPECT, since the ASSERT form cannot be used in a function that returns a value. The tests
    // where the agent stops early, by an error level or by a tilde, come through here too, so
    // those endings must also give status 0.
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result;
  }

  // What ran: the names, in order.
  std::vector<std::string> Marks() {
    // No MARKS.TXT means nothing ran, and gives an empty list.
    std::vector<std::string> names;
    std::string text = box.ReadFile("C:\\MARKS.TXT");
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      names.push_back(line.substr(0, line.find(' ')));
      // Without this, end + 1 would wrap round to 0 for a last line lacking its newline, and the
      // loop would start over.
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return names;
  }
  // The directory is all that follows the first blank, so it may hold blanks itself. The index
  // counts from 0 and must be below Marks().size(); beyond that the result is empty or wraps round
  // to an earlier line, so callers check the marks first.
  std::string MarkDirectory(std::size_t index) {
    std::string text = box.ReadFile("C:\\MARKS.TXT");
    std::size_t at = 0;
    for (std::size_t i = 0; i < index; ++i) at = text.find('\n', at) + 1;
    std::string line = text.substr(at, text.find('\n', at) - at);
    return line.substr(line.find(' ') + 1);
  }

  std::vector<ScheduleRecord> Saved() const { return ReadScheduleEvents(box); }
  std::vector<std::string> SavedTitles() {
    std::vector<std::string> titles;
    for (const ScheduleRecord& e : Saved()) titles.push_back(CutAtNul(e.title));
    return titles;
  }

  // The lines of C:\SCHED.LOG, without their line ends.
  std::vector<std::string> RunLogLines() {
    // Only lines ended by CR LF are returned. A line cut short is missing from the count, which
    // the size checks of the callers then show.
    std::vector<std::string> lines;
    std::string text = box.ReadFile("C:\\SCHED.LOG");
    for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

  Sandbox box;
};

// Well inside the harness's minute: a loop that keeps running one event
// shows as a failed, killed run.
constexpr int kEndsWithin = 20;

using Names = std::vector<std::string>;

TEST_F(SchedulePhaseTest, DailyEventDueWithinTheMinuteRunsAndIsWritten) {
  // The arguments are the title, the type (1 a command, 0 a message), the recurrence (1 once, 2
  // every run, 4 daily), the planned time and the command or message text.
  Schedule({MakeEvent("Daily", 1, 4, At(5, 1, 9, 0), Mark("A"))});
  RunAt("1995-05-01 09:00:40");
  EXPECT_EQ(Marks(), Names{"A"});
  std::vector<ScheduleRecord> saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  // The planned time is recorded, not the clock's 09:00:40, so the next occurrence stays at 09:00
  // sharp.
  EXPECT_EQ(saved[0].lastRun, At(5, 1, 9, 0));
  EXPECT_EQ(saved[0].nextRun, At(5, 2, 9, 0));
}

TEST_F(SchedulePhaseTest, DailyEventMissedByMoreThanTheWindowIsNotRunNorWritten) {
  Schedule({MakeEvent("Daily", 1, 4, At(5, 1, 9, 0), Mark("A"))});
  // 70 seconds late, against 40 in the test before: just past the minute's window.
  RunAt("1995-05-01 09:01:10");
  EXPECT_EQ(Marks(), Names{});
  std::vector<ScheduleRecord> saved = Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].nextRun, At(5, 1, 9, 0)) << "the file keeps its old values";
  EXPECT_EQ(saved[0].lastRun, 0);
}

TEST_F(SchedulePhaseTest, DailyEventMissedWithRunIfMissedRuns) {
  ScheduleRecord e = MakeEvent("Daily", 1, 4, At(5, 1, 9, 0), Mark("A"));
  // Flags in these records are -1 for true.
  e.runIfMissed = -1;
  Schedule({e});
  RunAt("1995-05-01 09:01:10");
  EXPECT_EQ(Marks(), Names{"A"});
  EXPECT_EQ(Saved()[0].nextRun, At(5, 2, 9, 0));
}

TEST_F(SchedulePhaseTest, WholeDayEventIsCaughtUpDuringTheDayOnly) {
  // Planned at midnight and without run if missed: 21 and a half hours late it still runs, because
  // the clock shows the same day.
  ScheduleRecord e = MakeEvent("Whole day", 1, 4, At(5, 1, 0, 0), Mark("A"));
  e.timeMode = 2;
  Schedule({e});
  RunAt("1995-05-01 21:30:00");
  EXPECT_EQ(Marks(), Names{"A"});

  // The script appends, so the first run's mark would be taken for one of the second run.
  box.Remove("C:\\MARKS.TXT");
  // Puts the occurrence back on May 1. The date saved by the first run would be due on May 2 and
  // hide what is tested.
  Schedule({e});
  RunAt("1995-05-02 10:00:00");
  EXPECT_EQ(Marks(), Names{}) << "a later day passes over the occurrence";
}

TEST_F(SchedulePhaseTest, OneTimeEventPassedOverIsRemoved) {
  // A day late and not run if missed, so it can never run again. The second event, not yet due at
  // 09:00:40, shows that only the passed one is dropped.
  Schedule({MakeEvent("Once missed", 1, 1, At(4, 30, 9, 0), Mark("A")),
            MakeEvent("Later", 1, 4, At(5, 1, 18, 0), Mark("B"))});
  RunAt("1995-05-01 09:00:40");
  EXPECT_EQ(Marks(), Names{});
  EXPECT_EQ(SavedTitles(), Names{"Later"});
}

TEST_F(SchedulePhaseTest, OneTimeCommandRemovedUnlessDeployedAndOneTimeMessageKept) {
  ScheduleRecord own = MakeEvent("Own once", 1, 1, At(5, 1, 9, 0), Mark("OWN"));
  ScheduleRecord deployed = MakeEvent("Deployed once", 1, 1, At(5, 1, 9, 0), Mark("DEP"));
  deployed.deployed = 1;
  deployed.deploymentId = 42;
  ScheduleRecord message = MakeEvent("Notice", 0, 1, At(5, 1, 9, 0), "Disk check tonight");
  ScheduleHeader header;
  // The group schedule carries the deployed event, so the deployment keeps
  // the workstation's copy.
  box.WriteSchedule("F:\\KOVRA\\" + std::to_string(kGroupNumber) + ".SCH", header, {deployed});
  // All three are due at the same second. The message leaves no mark, so only the two commands
  // show in the order of the run.
  Schedule({deployed, own, message});
  RunAt("1995-05-01 09:00:40");
  EXPECT_EQ(Marks(), (Names{"DEP", "OWN"}));
  EXPECT_EQ(SavedTitles(), (Names{"Deployed once", "Notice"}));
  std::vector<ScheduleRecord> saved = Saved();
  ASSERT_EQ(saved.size(), 2u);
  // Index 1 is the message, since the event between the two has been removed. With no later
  // occurrence to move to, equal dates mark it as done.
  EXPECT_EQ(saved[1].lastRun, saved[1].nextRun) << "the message is dealt with";
}

TEST_F(SchedulePhaseTest, TwoEventsDueAtTheSameSecondRunInSlotOrder) {
  ScheduleRecord b = MakeEvent("B", 1, 4, At(5, 1, 9, 0), Mark("B"));
  ScheduleRecord a = MakeEvent("A", 1, 4, At(5, 1, 9, 0), Mark("A"));
  // B is stored before A, so that slot order cannot be mistaken for order by title.
  Schedule({b, a});
  RunAt("1995-05-01 09:00:40");
  EXPECT_EQ(Marks(), (Names{"B", "A"}));
}

TEST_F(SchedulePhaseTest, EveryRunEventRunsFirstAndOnce) {
  // The every-run event stands in the second slot and is dated a month back, yet it must come
  // first.
  Schedule({MakeEvent("Daily", 1, 4, At(5, 1, 9, 0), Mark("DAILY")),
            MakeEvent("Every run", 1, 2, At(4, 1, 9, 0), Mark("EVERY"))});
  RunAt("1995-05-01 09:00:40");
  EXPECT_EQ(Marks(), (Names{"EVERY", "DAILY"}));
  // The schedule is not written again: the first run moved the daily event to May 2, so only the
  // every-run event adds a mark to the two already there.
  RunAt("1995-05-01 13:00:00");
  EXPECT_EQ(Marks(), (Names{"EVERY", "DAILY", "EVERY"}));
}

TEST_F(SchedulePhaseTest, DisabledEventIsUntouched) {
  // An every-run event, which would run at any clock if it were enabled. The daily event beside it
  // makes the agent write the file, so the checks below see the disabled record after a save.
  ScheduleRecord off = MakeEvent("Off", 1, 2, At(4, 1, 9, 0), Mark("OFF"));
  off.eventFlags = 0;
  Schedule({off, MakeEvent("Daily", 1, 4, At(5, 1, 9, 0), Mark("A"))});
  RunAt("1995-05-01 09:00:40");
  EXPECT_EQ(Marks(), Names{"A"});
  std::vector<ScheduleRecord> saved = Saved();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].nextRun, At(4, 1, 9, 0));
  EXPECT_EQ(saved[0].lastRun, 0);
  EXPECT_EQ(saved[0].runIfMissed, 0);
}

TEST_F(SchedulePhaseTest, MissingProgramIsNeverSelectedButWithoutABlankItIs) {
  // TOOL.EXE is never created. Followed by a blank and an argument, it keeps the event from being
  // selected: nothing is logged or saved.
  Schedule({MakeEvent("Tool", 1, 4, At(5, 1, 9, 0), "C:\\APPS\\TOOL.EXE /X")}, -1);
  RunResult missing = RunAt("1995-05-01 09:00:40");
  EXPECT_EQ(Saved()[0].lastRun, 0);
  EXPECT_EQ(Saved()[0].nextRun, At(5, 1, 9, 0));
  EXPECT_FALSE(box.Exists("C:\\SCHED.LOG"));

  // The same missing program without an argument is selected, and fails only in the interpreter.
  Schedule({MakeEvent("Tool", 1, 4, At(5, 1, 9, 0), "C:\\APPS\\TOOL.EXE")}, -1);
  RunResult run = RunAt("1995-05-01 09:00:40");
  EXPECT_EQ(run.Row(1), "Scheduled Event: Tool");
  EXPECT_EQ(Saved()[0].lastRun, At(5, 1, 9, 0));
  // The interpreter runs and finds no such command.
  std::string log = box.ReadFile("C:\\SCHED.LOG");
  // A shell answers 127 for a command it cannot find. The log's status field holds seven
  // characters, so "Err: 127" is cut to "Err: 12".
  EXPECT_NE(log.find("\tErr: 12\tRun: Tool\r\n"), std::string::npos) << log;
}

TEST_F(SchedulePhaseTest, RunLogLinesByteForByte) {
  if (!HostExists(kLibFaketime)) GTEST_SKIP() << "libfaketime not found at " << kLibFaketime;
  // Exit codes 0, 2 and 255, then a message: one case for each form of the status field.
  Schedule({MakeEvent("Nightly backup", 1, 4, At(5, 1, 9, 0), Mark("A")),
            MakeEvent("Sort", 1, 4, At(5, 1, 9, 0), Mark("B", 2)),
            MakeEvent("Wide", 1, 4, At(5, 1, 9, 0), Mark("C", 255)),
            MakeEvent("Notice", 0, 4, At(5, 1, 9, 0), "Disk check tonight")},
           -1);
  // A clock that stands still, so that every line has the same time.
  RunOptions options;
  options.args = {"/G=SALES", "/S=WS1", "/Q"};
  options.comspec = kShell;
  // This run sets up the fake clock itself instead of through fakeTime. File times and the
  // monotonic clock stay real, so that waits still pass while the time of day stands still.
  options.env = {{"LD_PRELOAD", kLibFaketime},
                 {"FAKETIME", "1995-05-01 09:00:40"},
                 {"NO_FAKE_STAT", "1"},
                 {"DONT_FAKE_MONOTONIC", "1"}};
  RunResult result = box.Run(options);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  // Date, time, a status of seven characters and the text, parted by tabs. Exit code 0 and the
  // message leave the status blank, 2 is padded to "Err: 2 " and 255 is cut to "Err: 25".
  EXPECT_EQ(box.ReadFile("C:\\SCHED.LOG"),
            CrLfLines({"05/01/95\t09:00:40\t       \tRun: Nightly backup",
                       "05/01/95\t09:00:40\tErr: 2 \tRun: Sort",
                       "05/01/95\t09:00:40\tErr: 25\tRun: Wide",
                       "05/01/95\t09:00:40\t       \tMsg: Notice"}));
  // Hidden, and nothing else: the archive bit is not set.
  EXPECT_EQ(HostDosAttributes(box.HostPath("C:\\SCHED.LOG")), 0x02);
}

TEST_F(SchedulePhaseTest, NoRunLogWhenTheScheduleDoesNotAskForIt) {
  // The command ends with exit code 2, so even a failure does not bring a log into being.
  Schedule({MakeEvent("Daily", 1, 4, At(5, 1, 9, 0), Mark("A", 2))}, 0);
  RunAt("1995-05-01 09:00:40");
  EXPECT_EQ(Marks(), Names{"A"});
  EXPECT_FALSE(box.Exists("C:\\SCHED.LOG"));
}

TEST_F(SchedulePhaseTest, ErrorLevelStopEndsTheAgentWithoutSaving) {
  ScheduleRecord stop = MakeEvent("Stopper", 1, 4, At(5, 1, 9, 0), Mark("A", 3));
  // Both entries match exit code 3. The first says stop, the second says continue and names a
  // command: that command still runs, but the stop holds and the next event is not reached.
  stop.errorLevels[0].active = -1;
  stop.errorLevels[0].exitCode = 3;
  stop.errorLevels[0].continueFlag = 0;
  stop.errorLevels[1].active = -1;
  stop.errorLevels[1].exitCode = 3;
  stop.errorLevels[1].continueFlag = -1;
  // The command field is 128 characters wide.
  stop.errorLevels[1].command = PadField(Mark("AFTER"), 128);
  Schedule({stop, MakeEvent("Next", 1, 4, At(5, 1, 9, 0), Mark("B"))});
  RunAt("1995-05-01 09:00:40");
  EXPECT_EQ(Marks(), (Names{"A", "AFTER"})) << "the second entry is examined too";
  std::vector<ScheduleRecord> saved = Saved();
  ASSERT_EQ(saved.size(), 2u);
  // The command did run, but the agent ended before it wrote the schedule.
  EXPECT_EQ(saved[0].lastRun, 0) << "the occurrence stays pending";
  EXPECT_EQ(saved[0].nextRun, At(5, 1, 9, 0));
}

TEST_F(SchedulePhaseTest, TildeOnStandardInputEndsTheAgentBeforeTheCommand) {
  Schedule({MakeEvent("Daily", 1, 4, At(5, 1, 9, 0), Mark("A"))});
  // The title is already on the screen when the tilde is read, but the command has not been
  // started.
  RunResult result = RunAt("1995-05-01 09:00:40", "~");
  EXPECT_EQ(Marks(), Names{});
  EXPECT_EQ(result.Row(1), "Scheduled Event: Daily");
  EXPECT_EQ(Saved()[0].lastRun, 0);
}

TEST_F(SchedulePhaseTest, ComspecUnsetShowsWhyTheEventCannotRun) {
  Schedule({MakeEvent("Daily", 1, 4, At(5, 1, 9, 0), Mark("A"))}, -1);
  RunResult result = RunAt("1995-05-01 09:00:40", "", "");
  // The two texts join without a blank and wrap at 80 columns. The first has 75 characters, so
  // "Swap" fills columns 76 to 79, the blank after it falls in column 80, and the next row begins
  // with "Error: 16".
  const std::string last =
      "Your COMSPEC variable is not set properly.  Cannot run the scheduled event!"
      "Swap Error: 16  DOS Error 0";
  EXPECT_EQ(result.Row(1), "Scheduled Event: Daily");
  EXPECT_EQ(result.Row(2), "");
  EXPECT_EQ(result.Row(3), "Cannot Run Scheduled Event!");
  EXPECT_EQ(result.Row(4), "Event: Daily");
  EXPECT_EQ(result.Row(5), "");
  EXPECT_EQ(result.Row(6), last.substr(0, 79)) << "the blank in column 80 is trailing";
  EXPECT_EQ(result.Row(7), last.substr(80));
  EXPECT_EQ(Marks(), Names{});
  EXPECT_NE(box.ReadFile("C:\\SCHED.LOG").find("\tFailed!\tRun: Daily\r\n"), std::string::npos);
  EXPECT_EQ(Saved()[0].lastRun, At(5, 1, 9, 0)) << "a command that cannot start counts as run";
}

TEST_F(SchedulePhaseTest, CommandRunsInItsDirectoryAndTheDirectoryBeforeComesBack) {
  // The second command names no directory: it runs where the agent stands,
  // which must be the agent's directory again after the first command.
  std::string marks = box.HostPath("C:\\MARKS.TXT");
  // The second event is a line of shell text that writes a mark in the same form as the script
  // does.
  Schedule({MakeEvent("In apps", 1, 4, At(5, 1, 9, 0), Mark("A")),
            MakeEvent("Where", 1, 4, At(5, 1, 9, 0), "echo B $(pwd) >> '" + marks + "'")});
  RunAt("1995-05-01 09:00:40");
  // Must stop the test on failure, since MarkDirectory(1) needs a second line.
  ASSERT_EQ(Marks(), (Names{"A", "B"}));
  // Canonical paths, because pwd and the sandbox may name one directory by different ways through
  // links.
  EXPECT_EQ(fs::canonical(MarkDirectory(0)), fs::canonical(box.HostPath("C:\\APPS")));
  EXPECT_EQ(fs::canonical(MarkDirectory(1)), fs::canonical(box.agentDir));
}

TEST_F(SchedulePhaseTest, DateThatIsNotANumberIsSkippedAndTheRunEnds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Run if missed and overdue as far as any date can be: each of these kept
  // the loop running its event, one run-log line each, for ever.
  ScheduleRecord monthly = MakeEvent("NaN monthly", 1, 7, nan, Mark("NAN"));
  monthly.dayParameter = 15;
  ScheduleRecord note = MakeEvent("NaN note", 0, 7, nan, "Never shown");
  ScheduleRecord daily = MakeEvent("Minus infinity", 1, 4, -inf, Mark("MINF"));
  ScheduleRecord once = MakeEvent("Infinity", 1, 1, inf, Mark("INF"));
  // Run if missed lifts the one-minute window, so lateness alone cannot be what keeps these events
  // from running. The pointers change the records themselves, not copies.
  for (ScheduleRecord* e : {&monthly, &note, &daily, &once}) e->runIfMissed = -1;
  Schedule({monthly, note, daily, once, MakeEvent("Daily", 1, 4, At(5, 1, 9, 0), Mark("A"))}, -1);
  // The short timeout turns an endless loop into a failed exit status.
  RunResult result = RunAt("1995-05-01 09:00:40", "", kShell, kEndsWithin);
  EXPECT_EQ(Marks(), Names{"A"});
  std::vector<std::string> log = RunLogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with("\t       \tRun: Daily")) << log[0];
  EXPECT_EQ(result.screen.find("NaN note"), std::string::npos) << result.screen;
  std::vector<ScheduleRecord> saved = Saved();
  ASSERT_EQ(saved.size(), 5u);
  // NaN is not equal even to itself, so it takes isnan. The infinities below compare as usual.
  EXPECT_TRUE(std::isnan(saved[0].nextRun)) << "a date that is not a number is left as it is";
  EXPECT_TRUE(std::isnan(saved[1].nextRun));
  EXPECT_EQ(saved[2].nextRun, -inf);
  EXPECT_EQ(saved[3].nextRun, inf);
  EXPECT_EQ(saved[4].nextRun, At(5, 2, 9, 0));
}

// Under clocks before the first serial day, at it and at the first day a
// date can be built: the demo's nightly backup (daily, the whole day, last
// placed in 1995) runs once and moves on to the day after the clock's; the
// other recurrences, run if missed, run at most once each.
TEST_F(SchedulePhaseTest, ClockBeforeTheFirstSerialDayRunsEachEventOnceAndEnds) {
  // The day is the midnight of the clock's date. The log shows its year in two digits, so 1850
  // appears as 50.
  struct Case {
    const char* clock;
    LocalDateTime day;
    const char* logDate;
  };
  const Case cases[] = {
      {"1850-06-01 12:00:00", {1850, 6, 1, 0, 0, 0}, "06/01/50"},
      {"1899-12-29 12:00:00", {1899, 12, 29, 0, 0, 0}, "12/29/99"},
      {"1753-01-01 00:00:30", {1753, 1, 1, 0, 0, 0}, "01/01/53"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    // All the clocks share one sandbox, and marks and log lines of the case before would count as
    // second runs.
    box.Remove("C:\\MARKS.TXT");
    box.Remove("C:\\SCHED.LOG");
    ScheduleRecord backup = MakeEvent("Nightly backup", 1, 4, At(5, 1, 0, 0), Mark("BACKUP"));
    backup.timeMode = 2;
    std::vector<ScheduleRecord> events = {backup};
    // The recurrences not covered by the backup (4), the one-time event (1) and the every-run
    // event (2).
    for (int recurrence : {3, 5, 6, 7}) {
      std::string name = "R" + std::to_string(recurrence);
      ScheduleRecord e = MakeEvent(name, 1, recurrence, At(5, 1, 9, 0), Mark(name));
      e.dayParameter = recurrence == 6 ? 2 : 15;
      e.runIfMissed = -1;
      events.push_back(e);
    }
    Schedule(events, -1);
    RunAt(c.clock, "", kShell, kEndsWithin);
    Names marks = Marks();
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks[0], "BACKUP");
    // Compares each mark with those before it. Which of the other recurrences run under such a
    // clock is left open; only a second run of one fails.
    for (std::size_t i = 0; i < marks.size(); ++i)
      for (std::size_t k = 0; k < i; ++k) EXPECT_NE(marks[i], marks[k]) << "ran twice";
    std::vector<std::string> log = RunLogLines();
    // One log line for each mark: a loop that logged without running the command would show here.
    ASSERT_EQ(log.size(), marks.size());
    EXPECT_TRUE(log[0].starts_with(std::string(c.logDate) + "\t")) << log[0];
    EXPECT_TRUE(log[0].ends_with("\t       \tRun: Nightly backup")) << log[0];
    std::vector<ScheduleRecord> saved = Saved();
    ASSERT_EQ(saved.size(), events.size());
    double day = SerialFromLocal(c.day);
    // The event was planned for 1995, far after the clock, yet the day recorded is the clock's
    // own. For the first case that is June 1, 1850, with June 2 as the next.
    EXPECT_EQ(saved[0].lastRun, day);
    EXPECT_EQ(saved[0].nextRun, day + 1) << "the next occurrence is the day after the clock's";
  }
}

}  // namespace
}  // namespace kovra::e2e
