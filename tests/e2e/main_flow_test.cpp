// The agent's run as a whole: the help text, the switches that end or hold
// the run, the agent's directory from the program link, the start-up
// directory given back, and what reaches standard output and the dump.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace kovra::e2e {
namespace {

const char* kBanner = "Kovra Agent v1.0";

std::string Lines(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

TEST(MainFlowRun, HelpTextStandsBelowTheBannerExactly) {
  Sandbox box;
  for (const char* help : {"/?", "/h", "/H"}) {
    RunResult run = box.Run({help});
    EXPECT_EQ(run.exitStatus, 0) << help;
    EXPECT_EQ(run.Row(1), kBanner) << help;
    for (std::size_t i = 0; i < kHelpRows.size(); ++i)
      EXPECT_EQ(run.Row(static_cast<int>(i) + 2), kHelpRows[i]) << help << " help line " << i + 1;
    // Plain output: the final screen without the blank rows at its bottom.
    std::vector<std::string> rows = {kBanner};
    rows.insert(rows.end(), kHelpRows.begin(), kHelpRows.end() - 1);
    EXPECT_EQ(run.output, Lines(rows)) << help;
  }
}

TEST(MainFlowRun, QuietHelpHasNoBannerAndRunsNoPhase) {
  Sandbox box;
  // A group file of a wrong length would be reported (and emptied) by the
  // group selection: the help ends the run before it.
  box.WriteFile("F:\\KOVRA\\NETGROUP.CNF", std::string(251, 'x'));
  RunResult run = box.Run({"/Q", "/?"});
  EXPECT_EQ(run.exitStatus, 0);
  for (std::size_t i = 0; i < kHelpRows.size(); ++i)
    EXPECT_EQ(run.Row(static_cast<int>(i) + 1), kHelpRows[i]) << "help line " << i + 1;
  EXPECT_EQ(run.output.find(kBanner), std::string::npos);
  EXPECT_EQ(box.ReadFile("F:\\KOVRA\\NETGROUP.CNF").size(), 251u);
}

TEST(MainFlowRun, ExitStatusIsZeroOnEveryPath) {
  Sandbox box;
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7)});
  const std::vector<std::vector<std::string>> commandLines = {
      {"/?"}, {"/Q", "/H"}, {}, {"/Q"}, {"/M"}, {"/G=NOSUCH"}, {"/G=SALES", "/T"}, {"/S=A/TEST"},
  };
  for (const auto& args : commandLines) {
    RunResult run = box.Run(args);
    std::string line;
    for (const std::string& a : args) line += a + " ";
    EXPECT_EQ(run.exitStatus, 0) << line;
    EXPECT_FALSE(run.timedOut) << line;
  }
}

TEST(MainFlowRun, FreeMemoryFigureIsShownAlsoInQuietMode) {
  Sandbox box;
  for (bool quiet : {false, true}) {
    RunResult run = quiet ? box.Run({"/M", "/Q"}) : box.Run({"/M"});
    EXPECT_EQ(run.exitStatus, 0);
    int row = quiet ? 1 : 2;
    EXPECT_TRUE(std::regex_match(run.Row(row), std::regex(R"(FRE\(-1\) =  [1-9][0-9]*)")))
        << "row " << row << ": '" << run.Row(row) << "'";
    EXPECT_EQ(run.Row(row + 1), "Press a key to continue...");
    EXPECT_NE(run.output.find("Press a key to continue..."), std::string::npos);
  }
}

// Runs the agent with a pipe as its keyboard that this test holds open, so
// that a wait for a key really waits until the test types one.
TEST(MainFlowRun, FreeMemoryDisplayWaitsForAKeyAndTakesIt) {
  Sandbox box;
  std::string dump = box.root + "/wait.screen";
  int keys[2], out[2];
  ASSERT_EQ(::pipe(keys), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string drive_c = "KOVRA_DRIVE_C=" + box.driveC, drive_f = "KOVRA_DRIVE_F=" + box.server,
              dumpVar = "KOVRA_SCREEN_DUMP=" + dump, work = box.HostPath("C:\\WORK");
  box.MakeDir("C:\\WORK");
  std::string program = box.agentDir + "/WSTENDER.EXE";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(keys[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(keys[1]);
    ::close(out[0]);
    if (::chdir(work.c_str()) != 0) ::_exit(127);
    char* argv[] = {program.data(), const_cast<char*>("/M"), const_cast<char*>("/Q"),
                    const_cast<char*>("/G=NOSUCH"), nullptr};
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0";
    char* envp[] = {drive_c.data(), drive_f.data(), dumpVar.data(), asan.data(),
                    const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(keys[0]);
  ::close(out[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);

  auto exited = [&](int waitMs) {
    for (int waited = 0; waited <= waitMs; waited += 10) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  };
  EXPECT_EQ(exited(700), -1) << "the agent went on without a key";
  ASSERT_EQ(::write(keys[1], "k", 1), 1);
  int status = exited(30000);
  if (status == -1) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(status, 0);
  ::close(keys[1]);
  std::string output;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  EXPECT_NE(output.find("Press a key to continue..."), std::string::npos) << output;
}

TEST(MainFlowRun, AgentDirectoryComesFromTheProgramLinkAndTheStartDirectoryIsRestored) {
  Sandbox box;
  // A group file of a wrong length in F:\KOVRA is reported and emptied; the
  // one in the start-up directory C:\WORK is not looked at.
  box.WriteFile("F:\\KOVRA\\NETGROUP.CNF", std::string(251, 'x'));
  box.WriteFile("C:\\WORK\\NETGROUP.CNF", std::string(251, 'x'));
  RunOptions options;
  options.args = {"/Q"};
  options.workingDir = "C:\\WORK";
  // A dump named without a folder lands in the directory that is current
  // when the agent ends.
  options.env["KOVRA_SCREEN_DUMP"] = "FINAL.TXT";
  RunResult run = box.Run(options);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.output.find("Corrupted Network Group File!  Recreating File."), std::string::npos)
      << run.output;
  EXPECT_EQ(box.ReadFile("F:\\KOVRA\\NETGROUP.CNF").size(), 0u);
  EXPECT_TRUE(box.Exists("F:\\KOVRA\\NETGROUP.CNF"));
  EXPECT_EQ(box.ReadFile("C:\\WORK\\NETGROUP.CNF").size(), 251u);
  EXPECT_TRUE(box.Exists("C:\\WORK\\FINAL.TXT")) << "the run did not end in C:\\WORK";
  EXPECT_FALSE(box.Exists("F:\\KOVRA\\FINAL.TXT"));
}

TEST(MainFlowRun, StartDirectoryIsRestoredWhenTheGroupIsMissing) {
  Sandbox box;
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, {4})});
  RunOptions options;
  options.args = {"/G=NOSUCH"};
  options.workingDir = "C:\\WORK\\DEEP";
  options.env["KOVRA_SCREEN_DUMP"] = "FINAL.TXT";
  RunResult run = box.Run(options);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(box.Exists("C:\\WORK\\DEEP\\FINAL.TXT"));
  EXPECT_EQ(run.output.rfind(kBanner, 0), 0u) << run.output;
}

TEST(MainFlowRun, PlainOutputHoldsNoEscapeBytesAndTheDumpHoldsTheFinalScreen) {
  Sandbox box;
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, {4, 9})}, "Not the right type");
  RunResult run = box.Run({"/M"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(run.output.empty());
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find('\a'), std::string::npos);
  // The dump: 25 lines, none with trailing blanks, the banner on top.
  ASSERT_EQ(run.screenLines.size(), 25u);
  std::size_t lines = 0;
  for (char c : run.screen) lines += c == '\n';
  EXPECT_EQ(lines, 25u);
  EXPECT_EQ(run.screen.find(" \n"), std::string::npos);
  EXPECT_EQ(run.Row(1), kBanner);
  EXPECT_NE(run.screen.find("Incompatible file type! Not the right type"), std::string::npos) << run.screen;
}

}  // namespace
}  // namespace kovra::e2e
