// The agent in a real terminal: tmux runs it in an 80 x 25 pane, and the
// pane's text is read back with capture-pane. What the virtual screen holds
// must stand on the same rows, stay there after the agent ends (no
// alternate screen), and the terminal must be back in its normal mode.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_helpers.h"
#include "e2e/harness.h"
#include "scheduling/schedule_file.h"

namespace kovra::e2e {
namespace {

std::string RunCommand(const std::string& command) {
  std::string output;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

bool HaveTmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// One tmux server on a socket of its own, one 80 x 25 session in it.
class TmuxPane {
 public:
  explicit TmuxPane(const std::string& command) {
    static int count = 0;
    socket_ = "kovra-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    Tmux("new-session -d -s agent -x 80 -y 25 " + Quoted(command));
  }
  ~TmuxPane() { Tmux("kill-server"); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  std::string Tmux(const std::string& arguments) const {
    // TMUX unset: the test may itself run inside tmux.
    return RunCommand("env -u TMUX tmux -L " + socket_ + " " + arguments + " 2>/dev/null");
  }
  // The 25 rows of the pane, trailing blanks removed.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    std::istringstream text(Tmux("capture-pane -p -t agent"));
    std::string line;
    while (std::getline(text, line)) {
      std::size_t end = line.find_last_not_of(' ');
      rows.push_back(end == std::string::npos ? "" : line.substr(0, end + 1));
    }
    rows.resize(25);
    return rows;
  }
  std::string Show(const std::string& format) const {
    std::string value = Tmux("display-message -p -t agent " + Quoted(format));
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

 private:
  std::string socket_;
};

// Waits up to `seconds` for a condition, checking every 20 ms.
template <typename Condition>
bool WaitFor(Condition condition, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A script for the pane: runs the agent from C:\WORK, then notes its exit
// status and the terminal's modes, and keeps the pane open for reading. The
// script outlives a Ctrl-C meant for the agent: it catches SIGINT (the
// agent starts with it at its default, as a caught signal is not passed on).
std::string WritePaneScript(const Sandbox& box, const std::string& arguments,
                            const std::string& comspec = "") {
  std::string script = box.root + "/pane.sh";
  box.MakeDir("C:\\WORK");
  WriteHostFile(script,
                "trap : INT\n"
                "cd " + Quoted(box.HostPath("C:\\WORK")) + "\n" +
                    "KOVRA_DRIVE_C=" + Quoted(box.driveC) + " KOVRA_DRIVE_F=" + Quoted(box.server) +
                    " KOVRA_SCREEN_DUMP=" + Quoted(box.root + "/dump") +
                    (comspec.empty() ? std::string() : " COMSPEC=" + Quoted(comspec)) +
                    " ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 " +
                    Quoted(box.agentDir + "/WSTENDER.EXE") + " " + arguments + "\n" +
                    "echo $? > " + Quoted(box.root + "/status") + "\n" +
                    "stty -a > " + Quoted(box.root + "/stty") + "\n" +
                    "touch " + Quoted(box.root + "/done") + "\n" +
                    "exec sleep 120\n");
  return script;
}

bool HasWord(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    if (!w.empty() && w.back() == ';') w.pop_back();
    if (w == word) return true;
  }
  return false;
}

// The banner, then the help text up to its last non-empty line.
const std::vector<std::string> kScreenAfterHelp = [] {
  std::vector<std::string> rows = {"Kovra Agent v1.0"};
  rows.insert(rows.end(), kHelpRows.begin(), kHelpRows.end() - 1);
  return rows;
}();

TEST(TerminalRun, HelpStandsOnItsRowsAndStaysAfterTheAgentEnds) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed: the terminal test cannot run";
  Sandbox box;
  TmuxPane pane("sh " + Quoted(WritePaneScript(box, "/?")));
  ASSERT_TRUE(WaitFor([&] { return HostExists(box.root + "/done"); }, 30)) << "the agent did not end";

  std::vector<std::string> rows = pane.Rows();
  for (std::size_t i = 0; i < kScreenAfterHelp.size(); ++i)
    EXPECT_EQ(rows[i], kScreenAfterHelp[i]) << "row " << i + 1;
  for (std::size_t i = kScreenAfterHelp.size(); i < rows.size(); ++i)
    EXPECT_EQ(rows[i], "") << "row " << i + 1;
  // Row for row what the virtual screen holds at the end.
  std::istringstream dump(ReadHostFile(box.root + "/dump"));
  std::string line;
  for (std::size_t i = 0; i < rows.size() && std::getline(dump, line); ++i)
    EXPECT_EQ(rows[i], line) << "row " << i + 1 << " differs from the virtual screen";
  EXPECT_EQ(pane.Show("#{alternate_on}"), "0");
  // The cursor stands where the virtual screen left it: row 13, column 1.
  EXPECT_EQ(pane.Show("#{cursor_y} #{cursor_x}"), "12 0");

  EXPECT_EQ(ReadHostFile(box.root + "/status"), "0\n");
  std::string modes = ReadHostFile(box.root + "/stty");
  EXPECT_TRUE(HasWord(modes, "icanon")) << modes;
  EXPECT_TRUE(HasWord(modes, "echo")) << modes;
}

TEST(TerminalRun, KeyboardIsRawWhileTheAgentWaitsAndNormalAfterwards) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed: the terminal test cannot run";
  Sandbox box;
  // The requested group is missing: the run ends right after the group
  // selection, so that no later phase holds the run in a pause of its own.
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7)});
  TmuxPane pane("sh " + Quoted(WritePaneScript(box, "/M /G=NOSUCH")));
  ASSERT_TRUE(WaitFor([&] { return pane.Rows()[2] == "Press a key to continue..."; }, 30))
      << "the free-memory display did not appear";
  std::vector<std::string> rows = pane.Rows();
  EXPECT_EQ(rows[0], "Kovra Agent v1.0");
  EXPECT_EQ(rows[1].rfind("FRE(-1) =  ", 0), 0u) << rows[1];

  // While the agent waits: non-canonical, no echo; a typed key is not shown.
  std::string tty = pane.Show("#{pane_tty}");
  std::string during = RunCommand("stty -a -F " + Quoted(tty));
  EXPECT_TRUE(HasWord(during, "-icanon")) << during;
  EXPECT_TRUE(HasWord(during, "-echo")) << during;
  EXPECT_FALSE(HostExists(box.root + "/done")) << "the agent did not wait for a key";

  pane.Tmux("send-keys -t agent %");
  ASSERT_TRUE(WaitFor([&] { return HostExists(box.root + "/done"); }, 30)) << "the key did not end the wait";
  rows = pane.Rows();
  EXPECT_EQ(rows[0], "Kovra Agent v1.0");
  EXPECT_EQ(rows[2], "Press a key to continue...");
  std::istringstream dump(ReadHostFile(box.root + "/dump"));
  std::string line;
  for (std::size_t i = 0; i < rows.size() && std::getline(dump, line); ++i)
    EXPECT_EQ(rows[i], line) << "row " << i + 1 << " differs from the virtual screen";
  for (const std::string& row : rows) EXPECT_EQ(row.find('%'), std::string::npos) << "echoed: " << row;
  EXPECT_EQ(ReadHostFile(box.root + "/status"), "0\n");
  std::string after = ReadHostFile(box.root + "/stty");
  EXPECT_TRUE(HasWord(after, "icanon")) << after;
  EXPECT_TRUE(HasWord(after, "echo")) << after;
}

// The pane's rows against the virtual screen the agent left.
void ExpectPaneShowsTheDump(const TmuxPane& pane, const Sandbox& box) {
  std::vector<std::string> rows = pane.Rows();
  std::istringstream dump(ReadHostFile(box.root + "/dump"));
  std::string line;
  for (std::size_t i = 0; i < rows.size() && std::getline(dump, line); ++i)
    EXPECT_EQ(rows[i], line) << "row " << i + 1 << " differs from the virtual screen";
}

// A command owns the terminal while it runs: its output scrolls the
// agent's screen away, and it may leave modes behind (the alternate
// screen, a scroll region, a hidden cursor).
// When it returns, the terminal shows the agent's screen again, and so
// does the area a message box covered afterwards.
TEST(TerminalRun, ScreenComesBackAfterAScheduledCommand) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed: the terminal test cannot run";
  struct Case {
    const char* name;
    const char* command;  // the body of the scheduled shell script
    bool messageAfter;
  };
  const Case cases[] = {
      {"output that scrolls", "seq 1 60", false},
      {"output that scrolls, then a message box", "seq 1 60", true},
      {"alternate screen left on", "printf '\\033[?1049h'; seq 1 60", false},
      {"scroll region and origin mode left set", "seq 1 60; printf '\\033[5;10r\\033[?6h'", true},
      {"cursor left hidden", "seq 1 60; printf '\\033[?25l'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.WriteAgentPrograms();
    box.WriteGroupFile({MakeGroup("Sales", "SALES", 7)});
    box.WriteProgramTitles({});
    box.WriteFile("C:\\APPS\\NOISE.SH", std::string("#!/bin/sh\n") + c.command + "\n");
    std::filesystem::permissions(box.HostPath("C:\\APPS\\NOISE.SH"),
                                 std::filesystem::perms::owner_all);
    std::vector<ScheduleRecord> events = {MakeEvent("Noise", 1, 2, 30000, "C:\\APPS\\NOISE.SH")};
    if (c.messageAfter) events.push_back(MakeEvent("Notice", 0, 2, 30000, "Disk check tonight"));
    box.WriteSchedule("C:\\SCHED.CNF", ScheduleHeader{}, events);
    TmuxPane pane("sh " + Quoted(WritePaneScript(box, "/G=SALES /S=WS1", kShell)));
    if (c.messageAfter) {
      ASSERT_TRUE(WaitFor([&] {
        for (const std::string& row : pane.Rows())
          if (row.find("Press the SPACE BAR to continue...") != std::string::npos) return true;
        return false;
      }, 30)) << "no message box appeared: " << ::testing::PrintToString(pane.Rows());
      pane.Tmux("send-keys -t agent Space");
    }
    ASSERT_TRUE(WaitFor([&] { return HostExists(box.root + "/done"); }, 30))
        << "the agent did not end: " << ::testing::PrintToString(pane.Rows());
    EXPECT_EQ(pane.Rows()[0], "Scheduled Event: Noise") << ::testing::PrintToString(pane.Rows());
    ExpectPaneShowsTheDump(pane, box);
    EXPECT_EQ(pane.Show("#{alternate_on} #{cursor_flag}"), "0 1");
  }
}

// Ctrl-C at "Press the SPACE BAR to continue." (a copy failed) ends the
// run through its exit: the logs are flushed, the terminal is back in its
// normal mode and the screen stays as the agent left it; the walk does not
// go on.
TEST(TerminalRun, CtrlCAtTheErrorPauseEndsTheRunThroughItsExit) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed: the terminal test cannot run";
  Sandbox box;
  box.WriteAgentPrograms();
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, {4})});
  box.WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD")});
  box.WriteFileList(4, "Word", {MakeListEntry("NONE.TXT", UpdateByDate, 0x20),
                                MakeListEntry("LATER.TXT", UpdateByDate, 0x20)});
  box.WriteFile("F:\\MASTER\\WORD\\LATER.TXT", "later");
  TmuxPane pane("sh " + Quoted(WritePaneScript(box, "/G=SALES /S=WS1")));
  auto prompt = [&] {
    for (const std::string& row : pane.Rows())
      if (row.find("Press the SPACE BAR to continue.") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(prompt, 30)) << "the error pause did not appear";
  pane.Tmux("send-keys -t agent C-c");
  ASSERT_TRUE(WaitFor([&] { return HostExists(box.root + "/done"); }, 30)) << "Ctrl-C did not end the run";

  EXPECT_EQ(ReadHostFile(box.root + "/status"), "0\n");
  std::string after = ReadHostFile(box.root + "/stty");
  EXPECT_TRUE(HasWord(after, "icanon")) << after;
  EXPECT_TRUE(HasWord(after, "echo")) << after;
  EXPECT_TRUE(prompt()) << "the screen did not stay as the agent left it";
  EXPECT_FALSE(box.Exists("C:\\WORD\\LATER.TXT")) << "the walk went on after Ctrl-C";
  EXPECT_NE(box.ReadFile("F:\\KOVRA\\AGENTERR.LOG")
                .find(EventCrLf("F:\\MASTER\\WORD\\NONE.TXT", "Copy Error #0: Undefined error!")),
            std::string::npos);
  EXPECT_EQ(TempLogNames(box.agentDir), std::vector<std::string>{});
  EXPECT_FALSE(box.Exists("F:\\KOVRA\\AGENT.LCK"));
  EXPECT_FALSE(box.Exists("F:\\KOVRA\\AGENTERR.LCK"));
}

}  // namespace
}  // namespace kovra::e2e
