/*
 * Runs the screen functions and the error pause against a scripted keyboard and a scripted clock,
 * so that the countdown follows listed times instead of real ones. The fixture hands both scripts
 * to the platform layer before each test; ErrorPause then uses them up poll by poll and reading by
 * reading. What is left in the key script, and how many polls and readings were made, shows where
 * the pause ended. The scripts are shared variables of the file, so a test sets its own after
 * SetUp has reset them.
 */
#include "core/console.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_state.h"
#include "platform/process/system.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

// The injected keyboard: a script of poll answers. kNoKey entries mark the
// moments at which nothing is waiting, so {' ', kNoKey, 'x'} is a space typed
// ahead, then (on a later poll) an x. An exhausted script has nothing waiting.
std::vector<int> keyScript;
int keyPolls = 0;
int ScriptedKey() {
  // Counted even when the script is used up, so that a test can prove the keyboard was not asked.
  // A script for an untimed pause must hold a later space or kKeyboardClosed, as kNoKey alone
  // keeps that loop waiting.
  ++keyPolls;
  if (keyScript.empty()) return kNoKey;
  int key = keyScript.front();
  keyScript.erase(keyScript.begin());
  return key;
}

// The injected clock: a list of seconds since midnight, one per reading; the
// last one repeats. Each reading also notes the text of the cursor's row, so
// that a test sees every line the countdown wrote in place.
std::vector<int> clockSeconds;
std::size_t clockReadings = 0;
std::vector<std::string> rowAtReading;
std::string FullRow(int row) {
  std::string text;
  for (int c = 1; c <= kScreenColumns; ++c) text += static_cast<char>(ScreenGetCell(row, c).ch);
  return text;
}
LocalDateTime ScriptedClock() {
  // clockSeconds must hold at least one entry, because the repeated last index is size() - 1.
  std::size_t i = clockReadings < clockSeconds.size() ? clockReadings : clockSeconds.size() - 1;
  ++clockReadings;
  // The row is noted before the caller can write again, so each reading sees the line left by the
  // round before it.
  rowAtReading.push_back(FullRow(ScreenCursorRow()));
  int s = clockSeconds[i];
  return LocalDateTime{2024, 3, 5, s / 3600, s / 60 % 60, s % 60};
}
// A clock that moves one second per reading from `from`.
void RunningClock(int from, int readings) {
  clockSeconds.clear();
  // A timed pause without keys needs at least 61 readings: with fewer, the last second repeats and
  // the difference never reaches 60.
  for (int i = 0; i < readings; ++i) clockSeconds.push_back(from + i);
}

class ConsoleTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    keyScript.clear();
    keyPolls = 0;
    clockSeconds = {8 * 3600};
    clockReadings = 0;
    rowAtReading.clear();
    KeySetSource(ScriptedKey);
    SystemSetClock(ScriptedClock);
  }
};

const std::string kPrompt = "Press the SPACE BAR to continue.";
const std::string kTimedPrompt = "Press the SPACE BAR to continue.  KOVRA will continue in";

TEST_F(ConsoleTest, ShowTextPlacesTextAsTheRowAndColumnSay) {
  ScreenMoveCursor(4, 30);
  // ShowText goes to column 1 first and moves on only when row and column are both above 0, so the
  // text lands on row 4.
  ShowText(5, 0, "in place");
  EXPECT_EQ(ScreenRowText(4), "in place") << "column 0: the current line, not row 5";
  EXPECT_EQ(ScreenRowText(5), "");

  ShowText(10, 7, "at 10,7");
  EXPECT_EQ(ScreenRowText(10), "      at 10,7");
  EXPECT_EQ(ScreenCursorColumn(), 14);

  // Four letters replace four of the six blanks before "at 10,7"; the rest of the row stays.
  ShowText(0, 0, "line\r");
  EXPECT_EQ(ScreenRowText(10), "line  at 10,7");
  EXPECT_EQ(ScreenCursorRow(), 11);
  EXPECT_EQ(ScreenCursorColumn(), 1);

  ShowText(20, 1, "");
  EXPECT_EQ(ScreenCursorRow(), 20) << "an empty text only moves the cursor";
}

TEST_F(ConsoleTest, ShowTextRowMinusTwoClearsAndWritesNothing) {
  ShowText(3, 1, "old");
  ShowText(-2, 1, "not shown");
  EXPECT_EQ(Screen().cells, ScreenState{}.cells);
  EXPECT_EQ(ScreenCursorRow(), 1);
  EXPECT_EQ(ScreenCursorColumn(), 1);
}

TEST_F(ConsoleTest, QuietModeShowsNothingButDirectPrintingStillAppears) {
  quietMode = true;
  ShowText(3, 1, "hidden");
  ShowText(-2, 1, "");
  EXPECT_EQ(Screen().cells, ScreenState{}.cells);
  PrintLine("printed directly");
  EXPECT_EQ(ScreenRowText(1), "printed directly");
  EXPECT_EQ(ScreenCursorRow(), 2);
}

TEST_F(ConsoleTest, DirectLineStandsOnALineOfItsOwn) {
  ShowText(0, 0, "status in place");
  PrintLine("message");
  EXPECT_EQ(ScreenRowText(1), "status in place");
  EXPECT_EQ(ScreenRowText(2), "message");
  EXPECT_EQ(ScreenCursorRow(), 3);
  // The cursor already stands in column 1, so only the closing line break is added, from row 3 to
  // row 4.
  PrintLine("");
  EXPECT_EQ(ScreenCursorRow(), 4) << "an empty line is a line";
}

TEST_F(ConsoleTest, QuietPauseReturnsAtOnceWithoutTouchingTheKeyboard) {
  ResetMainFlow("/Q");
  quietMode = true;
  keyScript = {'x'};
  // The quiet check comes before waiting keys are discarded, so even the 'x' stays in the script.
  ErrorPause(-1);
  EXPECT_EQ(keyPolls, 0);
  EXPECT_EQ(ScreenRowText(1), "");
}

TEST_F(ConsoleTest, PauseShowsThePromptInPlaceAndEndsOnTheSpaceBar) {
  ScreenWrite("error line\r");
  // The first kNoKey ends the discarding of typed-ahead keys; the pause itself then ignores 'x'
  // and stops at the space, leaving 'a'.
  keyScript = {kNoKey, 'x', kNoKey, ' ', 'a'};
  ErrorPause(-1);
  EXPECT_EQ(ScreenRowText(2), kPrompt);
  EXPECT_EQ(ScreenCursorRow(), 2) << "no line break after the prompt";
  EXPECT_EQ(keyScript, std::vector<int>{'a'});
}

TEST_F(ConsoleTest, KeysTypedBeforeThePauseDoNotEndIt) {
  keyScript = {' ', ' ', kNoKey, 'x', kNoKey, ' ', 'a'};
  ErrorPause(-1);
  EXPECT_EQ(keyScript, std::vector<int>{'a'});
}

TEST_F(ConsoleTest, PauseWithoutPromptWritesNothing) {
  keyScript = {kNoKey, ' '};
  ErrorPause(0);
  EXPECT_EQ(Screen().cells, ScreenState{}.cells);
  EXPECT_TRUE(keyScript.empty());
}

TEST_F(ConsoleTest, ClosedKeyboardEndsThePause) {
  keyScript = {kNoKey, kKeyboardClosed};
  ErrorPause(-1);
  EXPECT_TRUE(keyScript.empty());
}

TEST_F(ConsoleTest, TimedPauseCountsDownAndEndsAfterSixtySeconds) {
  ResetMainFlow("/T");
  RunningClock(8 * 3600, 200);
  ErrorPause(-1);
  // One reading at the start, then one per round up to d = 60.
  EXPECT_EQ(clockReadings, 61u);
  std::vector<std::string> lines;
  for (const std::string& row : rowAtReading)
    if (lines.empty() || lines.back() != row) lines.push_back(row);
  // Stops the test here on a wrong count, as the checks below index up to lines[58]. lines[n]
  // shows 60 - n seconds, so lines[51] shows 9.
  ASSERT_EQ(lines.size(), 60u) << "blank, then 59 down to 2 and 1";
  EXPECT_EQ(lines[0], std::string(80, ' '));
  EXPECT_EQ(lines[1].substr(0, kTimedPrompt.size() + 13), kTimedPrompt + " 59 seconds. ");
  EXPECT_EQ(lines[1].substr(kTimedPrompt.size() + 13), std::string(80 - kTimedPrompt.size() - 13, ' '));
  // The trailing blank matters: this text is one character shorter than the "10 seconds. " line
  // before it, and the blank wipes out the old full stop.
  EXPECT_EQ(lines[51].substr(0, kTimedPrompt.size() + 12), kTimedPrompt + " 9 seconds. ");
  EXPECT_EQ(lines[58].substr(0, kTimedPrompt.size() + 12), kTimedPrompt + " 2 seconds. ");
  // The last line shown, read after the pause: the singular.
  EXPECT_EQ(FullRow(1).substr(0, kTimedPrompt.size() + 11), kTimedPrompt + " 1 second. ");
  EXPECT_EQ(ScreenCursorRow(), 1);
}

TEST_F(ConsoleTest, TimedPauseEndsEarlyOnTheSpaceBarOnly) {
  ResetMainFlow("/T");
  RunningClock(8 * 3600, 200);
  // The start takes one reading, 'x' and 'y' one each (59, then 58 seconds left); the space
  // returns before a fourth.
  keyScript = {kNoKey, 'x', 'y', ' ', 'a'};
  ErrorPause(-1);
  EXPECT_EQ(keyScript, std::vector<int>{'a'});
  EXPECT_EQ(clockReadings, 3u);
  EXPECT_EQ(ScreenRowText(1), kTimedPrompt + " 58 seconds.");
}

TEST_F(ConsoleTest, TimedPauseIsTurnedOnByTAnywhereInTheCommandLine) {
  // HasSwitch("/T") also matches the start of "/TEST" inside the value of another switch.
  ResetMainFlow("/S=A/TEST");
  RunningClock(8 * 3600, 200);
  ErrorPause(0);
  EXPECT_EQ(clockReadings, 61u);
  EXPECT_EQ(Screen().cells, ScreenState{}.cells) << "showPrompt 0 writes nothing";
}

TEST_F(ConsoleTest, TimedPauseEndsAtOnceWhenMidnightPasses) {
  ResetMainFlow("/T");
  // The start is 86399 and the first round gives 0; the next gives 2 - 86399 = -86397, whose
  // absolute value is past 60.
  clockSeconds = {86399, 86399, 2};
  ErrorPause(-1);
  EXPECT_EQ(clockReadings, 3u);
}

TEST_F(ConsoleTest, TimedPauseEndsOnAClosedKeyboard) {
  ResetMainFlow("/T");
  RunningClock(8 * 3600, 200);
  keyScript = {kNoKey, kKeyboardClosed};
  ErrorPause(-1);
  EXPECT_LE(clockReadings, 3u);
}

}  // namespace
}  // namespace kovra
