// The agent asked to stop by a signal (SIGINT, SIGTERM, SIGHUP) while it
// waits or works: it ends through its exit at the next safe point, with
// status 0, its logs flushed, no lock file or temporary log left and the
// final screen written, and it runs no phase and no command after the stop.
// The keyboard stays open, so that every wait for a key would last for ever.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_helpers.h"
#include "e2e/harness.h"
#include "scheduling/schedule_file.h"

namespace kovra::e2e {
namespace {

constexpr int kGroupNumber = 7;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

template <typename Condition>
bool WaitFor(Condition condition, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Whether the run has not ended yet (it is left to be waited for).
bool Alive(int pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// The text of the temporary logs (digits.LOG) and the names of what a run
// must not leave in the agent's directory.
std::string TempLogText(const Sandbox& box, std::vector<std::string>* leftovers = nullptr) {
  std::string text;
  for (const std::string& name : TempLogNames(box.agentDir)) {
    text += box.ReadFile("F:\\KOVRA\\" + name);
    if (leftovers) leftovers->push_back(name);
  }
  if (leftovers) {
    for (const char* lock : {"AGENT.LCK", "AGENTERR.LCK"})
      if (box.Exists(std::string("F:\\KOVRA\\") + lock)) leftovers->push_back(lock);
  }
  return text;
}

// Item 4 (Word) installs its files, in list order; a file missing on the
// server fails its copy and holds the run in the error pause.
struct StopBox : Sandbox {
  StopBox() {
    WriteAgentPrograms();
    WriteGroupFile({MakeGroup("Sales", "SALES", kGroupNumber, {4})});
    WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD")});
    MakeDir("C:\\APPS");
    // "<name>" notes the name in C:\MARKS.TXT; "<name> slow" first notes
    // it and then takes a second.
    WriteFile("C:\\APPS\\MARK.SH", "#!/bin/sh\necho \"$1\" >> '" + HostPath("C:\\MARKS.TXT") +
                                       "'\n[ \"$2\" = slow ] && sleep 1\nexit 0\n");
    chmod(HostPath("C:\\APPS\\MARK.SH").c_str(), 0755);
  }
  void Files(const std::vector<std::string>& names) {
    std::vector<FileListEntry> entries;
    for (const std::string& n : names) entries.push_back(MakeListEntry(n, UpdateByDate, 0x20));
    WriteFileList(4, "Word", entries);
  }
};

struct StopCase {
  const char* where;
  int signal;
  std::vector<std::string> args;
  std::function<void(StopBox&)> setUp;
  // True once the run stands where the signal is to reach it.
  std::function<bool(StopBox&, const StartedRun&)> ready;
  std::function<void(StopBox&)> check;
};

TEST(StopSignals, EachStopSignalEndsTheRunThroughItsExitAtTheNextSafePoint) {
  auto standsStill = [](StopBox&, const StartedRun& run) {
    // Every wait lasts for ever here: a run still there after a second
    // waits (a stop that comes earlier ends it at an earlier safe point,
    // which the checks allow).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return Alive(run.pid);
  };
  const std::vector<StopCase> cases = {
      {"Ctrl-C at the error pause", SIGINT, {"/G=SALES", "/S=WS1"},
       [](StopBox& box) {
         box.Files({"NONE.TXT", "LATER.TXT"});
         box.WriteFile("F:\\MASTER\\WORD\\LATER.TXT", "later");
       },
       [](StopBox& box, const StartedRun&) { return Contains(TempLogText(box), "Copy Error #"); },
       [](StopBox& box) {
         EXPECT_TRUE(Contains(box.ReadFile("F:\\KOVRA\\AGENTERR.LOG"),
                              EventCrLf("F:\\MASTER\\WORD\\NONE.TXT", "Copy Error #0: Undefined error!")));
         EXPECT_TRUE(Contains(box.ReadFile("F:\\KOVRA\\AGENT.LOG"), EventCrLf("C:\\WORD\\NONE.TXT", "Adding File")));
         EXPECT_FALSE(box.Exists("C:\\WORD\\LATER.TXT")) << "the walk went on after the stop";
         EXPECT_FALSE(box.Exists("C:\\SCHED.CNF")) << "a later phase ran after the stop";
       }},
      {"SIGHUP in the free-memory wait", SIGHUP, {"/G=SALES", "/S=WS1", "/M"},
       [](StopBox& box) { box.Files({"README.TXT"}); },
       standsStill,
       [](StopBox& box) {
         EXPECT_FALSE(box.Exists("C:\\WORD\\README.TXT")) << "a phase ran after the stop";
         EXPECT_FALSE(box.Exists("F:\\KOVRA\\AGENT.LOG"));
       }},
      {"SIGTERM in the message box", SIGTERM, {"/G=SALES", "/S=WS1"},
       [](StopBox& box) {
         box.Files({"README.TXT"});
         box.WriteFile("F:\\MASTER\\WORD\\README.TXT", "read me");
         box.WriteSchedule("C:\\SCHED.CNF", ScheduleHeader{}, {MakeDueEvent("Notice", 2, "Read this.")});
       },
       standsStill,
       [](StopBox& box) {
         EXPECT_TRUE(Contains(box.ReadFile("F:\\KOVRA\\AGENT.LOG"), EventCrLf("C:\\WORD\\README.TXT", "Adding File")));
         // Not acknowledged: the message is still pending for the next run.
         std::vector<ScheduleRecord> saved = ReadScheduleEvents(box);
         ASSERT_EQ(saved.size(), 1u);
         EXPECT_EQ(saved[0].lastRun, 0);
       }},
      {"SIGTERM while a command runs", SIGTERM, {"/G=SALES", "/S=WS1", "/Q"},
       [](StopBox& box) {
         box.Files({"README.TXT"});
         box.WriteFile("F:\\MASTER\\WORD\\README.TXT", "read me");
         ScheduleRecord slow = MakeDueEvent("Slow", 1, "C:\\APPS\\MARK.SH SLOW slow");
         slow.errorLevels[0].active = -1;
         slow.errorLevels[0].exitCode = 0;
         slow.errorLevels[0].continueFlag = -1;
         slow.errorLevels[0].command = PadField("C:\\APPS\\MARK.SH LEVEL", 128);
         ScheduleHeader header;
         header.runLogFlag = -1;
         box.WriteSchedule("C:\\SCHED.CNF", header,
                           {slow, MakeDueEvent("Next", 1, "C:\\APPS\\MARK.SH NEXT", 4, 35001)});
       },
       [](StopBox& box, const StartedRun&) { return Contains(box.ReadFile("C:\\MARKS.TXT"), "SLOW"); },
       [](StopBox& box) {
         // The command that ran counts as run; nothing starts after it.
         EXPECT_EQ(box.ReadFile("C:\\MARKS.TXT"), "SLOW\n");
         std::vector<ScheduleRecord> saved = ReadScheduleEvents(box);
         ASSERT_EQ(saved.size(), 2u);
         EXPECT_EQ(saved[0].lastRun, 35000);
         EXPECT_EQ(saved[1].lastRun, 0);
         std::string runLog = box.ReadFile("C:\\SCHED.LOG");
         EXPECT_TRUE(Contains(runLog, "Slow")) << runLog;
         EXPECT_FALSE(Contains(runLog, "Next")) << runLog;
       }},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.where);
    StopBox box;
    c.setUp(box);
    RunOptions options;
    options.args = c.args;
    options.keyboardStaysOpen = true;
    options.comspec = kShell;
    options.timeoutSeconds = 30;
    StartedRun run = box.Start(options);
    ASSERT_TRUE(WaitFor([&] { return c.ready(box, run); }, 20)) << "the run did not get there";
    ASSERT_TRUE(Alive(run.pid)) << "the run ended before the signal";
    // To the agent alone: a command it runs is not told.
    kill(run.pid, c.signal);
    RunResult result = box.Finish(run);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    EXPECT_FALSE(result.screen.empty()) << "the exit wrote no final screen";
    std::vector<std::string> left;
    TempLogText(box, &left);
    EXPECT_EQ(left, std::vector<std::string>{}) << "the logs were not flushed";
    c.check(box);
  }
}

// A login script that ignores Ctrl-C (trap '' INT) keeps it ignored for the
// agent: the wait goes on, and a signal the caller did not ignore still
// stops the run.
TEST(StopSignals, SignalIgnoredByTheCallerStaysIgnored) {
  StopBox box;
  box.Files({"README.TXT"});
  RunOptions options;
  options.args = {"/G=SALES", "/S=WS1", "/M"};
  options.keyboardStaysOpen = true;
  options.ignoredSignals = {SIGINT};
  options.timeoutSeconds = 30;
  StartedRun run = box.Start(options);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(run.pid, SIGINT);
  EXPECT_FALSE(WaitFor([&] { return !Alive(run.pid); }, 1.0)) << "the ignored SIGINT ended the run";
  kill(run.pid, SIGTERM);
  RunResult result = box.Finish(run);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_FALSE(result.screen.empty());
}

}  // namespace
}  // namespace kovra::e2e
