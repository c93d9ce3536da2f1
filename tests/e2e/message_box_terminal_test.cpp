// The message box in a real terminal: the agent runs inside tmux at 80x25
// and the pane is read back with its colours while the box waits for the
// space bar, and again after the key.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "core/text_helpers.h"
#include "e2e/harness.h"
#include "scheduling/schedule_file.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

// Makes text one word for the shell. Inside single quotes nothing can be escaped, so each quote in
// the text closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Owns a tmux server of its own, reached through a socket in dir. The destructor kills that
// server, which also ends whatever still runs in the pane, even when an assertion leaves the test
// early.
class TmuxPane {
 public:
  explicit TmuxPane(const std::string& dir) : dir_(dir), socket_(dir + "/tmux.sock") {}
  ~TmuxPane() { Tmux("kill-server"); }

  // The result is the raw std::system status, 0 on success. args reaches the shell as it stands,
  // so callers must quote it themselves.
  int Tmux(const std::string& args) {
    return std::system(("tmux -u -f /dev/null -S " + Quote(socket_) + " " + args +
                        " >/dev/null 2>&1").c_str());
  }
  // The -e switch keeps the colour sequences that the test searches for. The shell empties
  // pane.txt before tmux writes it, so a failed capture reads as no text and a polling caller
  // simply tries again.
  std::string Capture() {
    std::string file = dir_ + "/pane.txt";
    std::system(("tmux -u -f /dev/null -S " + Quote(socket_) +
                 " capture-pane -p -e -t kovra > " + Quote(file) + " 2>/dev/null").c_str());
    return ReadHostFile(file);
  }

 private:
  std::string dir_, socket_;
};

const std::string kTopLeft = "\u2554", kHorizontal = "\u2550", kTopRight = "\u2557",
                  kVertical = "\u2551", kBottomLeft = "\u255a", kBottomRight = "\u255d",
                  kFullBlock = "\u2588", kUpperHalf = "\u2580";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(MessageBoxTerminal, FrameShadowAndColoursWhileWaitingAndScreenBackAfter) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "tmux is not installed: the terminal test of the message box is skipped";

  Sandbox box;
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7)});
  box.WriteProgramTitles({});
  ScheduleRecord message;
  message.title = PadField("Notice", 30);
  message.eventKind = 0;
  message.timeMode = 1;
  message.recurrence = 2;  // at every run
  message.eventText = PadField("Disk check tonight", 128);
  message.eventFlags = 4;
  for (ErrorLevelEntry& entry : message.errorLevels) entry.command = std::string(128, ' ');
  box.WriteSchedule("C:\\SCHED.CNF", ScheduleHeader{}, {message});
  box.MakeDir("C:\\WORK");

  std::string script = box.root + "/run.sh";
  // env -i leaves the agent only the variables listed here. The echo puts the agent's exit status
  // on the screen, and the sleep keeps the session alive so that the pane can still be captured
  // after the agent has ended.
  WriteHostFile(script,
                "cd " + Quote(box.HostPath("C:\\WORK")) + " || exit 1\n" +
                    "env -i PATH=/usr/bin:/bin TERM=\"$TERM\" " +
                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " +
                    "KOVRA_DRIVE_C=" + Quote(box.driveC) + " KOVRA_DRIVE_F=" + Quote(box.server) +
                    " " + Quote(box.agentDir + "/WSTENDER.EXE") + " /G=SALES /S=WS1\n" +
                    "echo AGENT-DONE $?\nsleep 60\n");

  // Declared after box, so it is destroyed first: the tmux server is gone before the sandbox is.
  TmuxPane pane(box.root);
  // Quoted twice because two shells read it: the one of std::system strips the outer quotes, the
  // one in the pane the inner.
  ASSERT_EQ(pane.Tmux("new-session -d -s kovra -x 80 -y 25 " + Quote("sh " + Quote(script))), 0);

  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string waiting;
  for (;;) {
    waiting = pane.Capture();
    // Looked for before any key is sent, since a space would close the box. The box's own prompt
    // ends in "continue..." and so also contains "continue.", which is why the check below
    // excludes the longer form.
    if (Has(waiting, kTopLeft)) break;
    // An error pause of an earlier phase waits for the space bar as well.
    if (Has(waiting, "Press the SPACE BAR to continue.") && !Has(waiting, "continue..."))
      pane.Tmux("send-keys -t kovra Space");
    ASSERT_LT(Clock::now(), deadline) << "no message box appeared:\n" << waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The box is drawn in one go; give the last rows a moment to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The capture that ended the loop may show a half-drawn box, so the checks use a new one.
  waiting = pane.Capture();

  for (const std::string& glyph : {kTopLeft, kHorizontal, kTopRight, kVertical, kBottomLeft,
                                   kBottomRight, kFullBlock, kUpperHalf})
    EXPECT_TRUE(Has(waiting, glyph)) << "missing " << glyph << " in\n" << waiting;
  EXPECT_TRUE(Has(waiting, "Notice"));
  EXPECT_TRUE(Has(waiting, "Disk check tonight"));
  EXPECT_TRUE(Has(waiting, "Press the SPACE BAR to continue..."));
  EXPECT_FALSE(Has(waiting, "AGENT-DONE")) << "the box waits for the key";
  // White (37) on blue (44), in whichever form tmux writes the attributes.
  std::regex blue("\x1b\\[([0-9;]*;)?44(;[0-9;]*)?m");
  // The number must be a whole parameter: 37 is found in ESC[37;44m and ESC[0;37m, but not in
  // ESC[137m.
  std::regex white("\x1b\\[([0-9;]*;)?37(;[0-9;]*)?m");
  EXPECT_TRUE(std::regex_search(waiting, blue)) << waiting;
  EXPECT_TRUE(std::regex_search(waiting, white)) << waiting;

  ASSERT_EQ(pane.Tmux("send-keys -t kovra Space"), 0);
  std::string after;
  // The agent gets a full 30 seconds from the key press, whatever the first wait used up.
  deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    after = pane.Capture();
    if (Has(after, "AGENT-DONE")) break;
    ASSERT_LT(Clock::now(), deadline) << "the agent did not end after the space bar:\n" << after;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The loop accepts any exit status, so a failing agent is reported here at once and not as a
  // timeout.
  EXPECT_TRUE(Has(after, "AGENT-DONE 0")) << after;
  for (const std::string& glyph : {kTopLeft, kTopRight, kBottomLeft, kBottomRight, kFullBlock,
                                   kUpperHalf})
    EXPECT_FALSE(Has(after, glyph)) << "left on the screen: " << glyph << "\n" << after;
  EXPECT_FALSE(std::regex_search(after, blue)) << after;
  EXPECT_TRUE(Has(after, "Kovra Agent v1.0")) << "what the box covered is back:\n" << after;
}

}  // namespace
}  // namespace kovra::e2e
