#include "scheduling/run_event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// What would have run: the command line and the directory current then.
struct Ran {
  std::string command;
  std::string directory;
};
std::vector<Ran> ran;
std::vector<SwapRunResult> answers;  // one per run, in order; then "ran, 0"

SwapRunResult RecordingRunner(const std::string& commandLine) {
  ran.push_back({commandLine, CurrentDirectoryPath()});
  if (answers.empty()) return {true, 0, 0, 0};
  SwapRunResult answer = answers.front();
  answers.erase(answers.begin());
  return answer;
}

int pendingKey = kNoKey;
int OneKey() {
  int key = pendingKey;
  pendingKey = kNoKey;
  return key;
}

LocalDateTime FixedClock() { return {1995, 5, 1, 9, 0, 12}; }

SwapRunResult Exit(int code) { return {true, code, 0, 0}; }
SwapRunResult NotRun(int error, int dosError) { return {false, 0, error, dosError}; }

class RunEventTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    MapDrive('C');
    fs::create_directories(root / "APPS");
    EnterDirectory("C:\\WORK");
    runLogPath = "C:\\SCHED.LOG";
    ran.clear();
    answers.clear();
    pendingKey = kNoKey;
    SystemSetCommandRunner(RecordingRunner);
    KeySetSource(OneKey);
    SystemSetClock(FixedClock);
    ScheduleRecord& event = ScheduleTable.events[1];
    event.title = PadField("Nightly backup", 30);
    event.eventKind = 1;
    event.eventFlags = 4;
  }

  ErrorLevelEntry& Level(int k) { return ScheduleTable.events[1].errorLevels[k]; }
  void SetLevel(int k, int exitCode, int continueFlag, const std::string& command) {
    Level(k).active = -1;
    Level(k).exitCode = static_cast<std::int16_t>(exitCode);
    Level(k).continueFlag = static_cast<std::int16_t>(continueFlag);
    Level(k).command = PadField(command, 128);
  }
  std::string RunLog() { return Read("SCHED.LOG"); }
};

TEST_F(RunEventTest, CommandRunsInItsOwnDirectoryAndTheOldOneComesBack) {
  struct Case {
    std::string command;
    std::string directoryWhileRunning;
  };
  const Case cases[] = {
      {"C:\\APPS\\TOOL.EXE /X", "C:\\APPS"},
      {"TOOL.EXE /X", "C:\\WORK"},                 // no directory: stays
      {"C:\\NOPE\\TOOL.EXE", "C:\\WORK"},          // missing directory: skipped
      {"C:\\TOOL.EXE", "C:\\"},
  };
  for (const Case& c : cases) {
    ran.clear();
    EXPECT_EQ(RunScheduledEvent(c.command, 1), -1) << c.command;
    ASSERT_EQ(ran.size(), 1u) << c.command;
    EXPECT_EQ(ran[0].command, c.command);
    EXPECT_EQ(ran[0].directory, c.directoryWhileRunning) << c.command;
    EXPECT_EQ(CurrentDirectoryPath(), "C:\\WORK") << c.command;
  }
}

TEST_F(RunEventTest, ShowsTheTitleOnAClearedScreen) {
  ScreenWrite("old text\r");
  eventLoopRow = 3;
  RunScheduledEvent("TOOL", 1);
  EXPECT_EQ(ScreenRowText(1), "Scheduled Event: Nightly backup");
  EXPECT_EQ(ScreenRowText(2), "");
  EXPECT_EQ(ScreenRowText(3), "");
  EXPECT_EQ(eventLoopRow, 25);
}

TEST_F(RunEventTest, RunLogStatusByteForByte) {
  ScheduleTable.header.runLogFlag = -1;
  struct Case {
    SwapRunResult answer;
    std::string status;
  };
  const Case cases[] = {
      {Exit(0), "       "}, {Exit(2), "Err: 2 "},  {Exit(255), "Err: 25"},
      {Exit(3), "Err: 3 "},  {NotRun(1, 2), "Failed!"},
  };
  std::string expected;
  for (const Case& c : cases) {
    answers = {c.answer};
    RunScheduledEvent("TOOL", 1);
    expected += "05/01/95\t09:00:12\t" + c.status + "\tRun: Nightly backup\r\n";
  }
  EXPECT_EQ(RunLog(), expected);
  EXPECT_EQ(GetAttributes("C:\\SCHED.LOG"), kAttrHidden);
}

TEST_F(RunEventTest, NoRunLogWhenTheScheduleDoesNotAskForIt) {
  ScheduleTable.header.runLogFlag = 0;
  answers = {Exit(2)};
  RunScheduledEvent("TOOL", 1);
  EXPECT_FALSE(fs::exists(root / "SCHED.LOG"));
}

TEST_F(RunEventTest, ErrorLevelEntriesAllThreeInOrder) {
  struct Case {
    std::string name;
    int exitCode;
    std::vector<std::string> commandsRun;  // after the event's own
    int result;
  };
  // Entry 1: code 3 continue; entry 2: code 4 stop, no command; entry 3:
  // code 3 stop with a command; entry for code 0 on none.
  const Case cases[] = {
      {"two entries match", 3, {"C:\\APPS\\FIRST.BAT", "C:\\APPS\\THIRD.BAT"}, 0},
      {"stop without a command", 4, {}, 0},
      {"nothing matches", 5, {}, -1},
      {"success with no entry", 0, {}, -1},
  };
  for (const Case& c : cases) {
    SetLevel(0, 3, -1, "C:\\APPS\\FIRST.BAT");
    SetLevel(1, 4, 0, "");
    SetLevel(2, 3, 0, "C:\\APPS\\THIRD.BAT");
    ran.clear();
    answers = {Exit(c.exitCode)};
    EXPECT_EQ(RunScheduledEvent("TOOL", 1), c.result) << c.name;
    ASSERT_EQ(ran.size(), 1 + c.commandsRun.size()) << c.name;
    for (std::size_t i = 0; i < c.commandsRun.size(); ++i) {
      EXPECT_EQ(ran[1 + i].command, c.commandsRun[i]) << c.name;
      EXPECT_EQ(ran[1 + i].directory, "C:\\APPS") << c.name;
    }
    EXPECT_EQ(CurrentDirectoryPath(), "C:\\WORK") << c.name;
  }
}

TEST_F(RunEventTest, InactiveEntryIsIgnoredAndEntryForZeroReactsToSuccess) {
  SetLevel(0, 0, -1, "AFTER.BAT");
  Level(1) = ErrorLevelEntry{};
  Level(1).exitCode = 0;  // inactive: no reaction
  Level(1).continueFlag = 0;
  answers = {Exit(0)};
  EXPECT_EQ(RunScheduledEvent("TOOL", 1), -1);
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1].command, "AFTER.BAT");
}

TEST_F(RunEventTest, ComspecUnsetScreen) {
  answers = {NotRun(16, 0)};
  EXPECT_EQ(RunScheduledEvent("TOOL", 1), -1);
  const std::string last =
      "Your COMSPEC variable is not set properly.  Cannot run the scheduled event!"
      "Swap Error: 16  DOS Error 0";
  EXPECT_EQ(ScreenRowText(3), "Cannot Run Scheduled Event!");
  EXPECT_EQ(ScreenRowText(4), "Event: Nightly backup");
  EXPECT_EQ(ScreenRowText(5), "");
  EXPECT_EQ(ScreenRowText(6), last.substr(0, 79)) << "the blank in column 80 is trailing";
  EXPECT_EQ(ScreenRowText(7), last.substr(80));
}

TEST_F(RunEventTest, CommandThatCannotStartScreen) {
  answers = {NotRun(1, 2)};
  RunScheduledEvent("C:\\APPS\\GONE.EXE", 1);
  EXPECT_EQ(ScreenRowText(3), "Cannot Run Scheduled Event!");
  EXPECT_EQ(ScreenRowText(4), "Event: Nightly backup");
  EXPECT_EQ(ScreenRowText(5), "");
  EXPECT_EQ(ScreenRowText(6), "Please check your Command to Run for this item.");
  EXPECT_EQ(ScreenRowText(7), "");
  EXPECT_EQ(ScreenRowText(8), "Swap Error: 1  DOS Error 2");
}

TEST_F(RunEventTest, ErrorLevelCommandThatCannotStartScreen) {
  SetLevel(1, 7, -1, "C:\\APPS\\MEND.BAT");
  answers = {Exit(7), NotRun(1, 2)};
  EXPECT_EQ(RunScheduledEvent("TOOL", 1), -1);
  EXPECT_EQ(ScreenRowText(3), "Cannot Run ErrorLevel Event");
  EXPECT_EQ(ScreenRowText(4),
            "C:\\APPS\\MEND.BATPlease check your Run command for ErrorLevel  7.");
  EXPECT_EQ(ScreenRowText(5), "");
  // The error line describes the event's own run, which went well.
  EXPECT_EQ(ScreenRowText(6), "Swap Error: 0  DOS Error 0");
}

TEST_F(RunEventTest, OtherPendingKeyIsConsumedAndTheCommandRuns) {
  pendingKey = 'x';
  RunScheduledEvent("TOOL", 1);
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(pendingKey, kNoKey);
}

SwapRunResult MustNotRun(const std::string&) { std::abort(); }

TEST_F(RunEventTest, TildeEndsTheAgentBeforeTheCommand) {
  EXPECT_EXIT(
      {
        SystemSetCommandRunner(MustNotRun);
        pendingKey = '~';
        RunScheduledEvent("C:\\APPS\\TOOL.EXE", 1);
        std::abort();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kovra
