#include "core/console.h"

#include <cmath>
#include <string>

#include "core/run_state.h"
#include "platform/process/system.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"

namespace kovra {

namespace {

constexpr int kSpaceBar = ' ';
// Waiting loops poll the keyboard and the clock; a short sleep keeps them
// from burning a processor while nothing happens.
constexpr int kPollSleepMs = 20;

// Time of day rounded to the nearest whole second, as the pause counts it.
double RoundedTimeOfDay() { return std::nearbyint(SystemTimeOfDay()); }

}  // namespace

void ShowText(int row, int column, const std::string& text) {
  if (quietMode) return;
  ScreenMoveCursor(ScreenCursorRow(), 1);
  if (row == -2) {
    ScreenClear();
    ScreenFlush();
    return;
  }
  if (row > 0 && column > 0) ScreenMoveCursor(row, column);
  if (!text.empty()) ScreenWrite(text);
  ScreenFlush();
}

void ErrorPause(int showPrompt) {
  if (quietMode) return;
  KeyDiscardWaiting();
  std::string prompt = "Press the SPACE BAR to continue.";
  if (HasSwitch("/T")) {
    prompt += "  KOVRA will continue in";
    double start = RoundedTimeOfDay();
    long last = 0;
    for (;;) {
      int key = KeyPoll();
      if (key == kSpaceBar || key == kKeyboardClosed) return;
      EndIfStopRequested();
      double d = SystemTimeOfDay() - start;
      if (std::fabs(d) >= 60) return;
      long e = std::labs(static_cast<long>(std::floor(d)));
      if (e != last) {
        long left = 60 - e;
        std::string line = prompt + " " + std::to_string(left) + " " +
                           (left > 1 ? "seconds. " : "second. ");
        if (showPrompt == -1) ShowText(0, 0, line);
        last = e;
      }
      if (key == kNoKey) SystemSleepMs(kPollSleepMs);
    }
  }
  if (showPrompt == -1) ShowText(0, 0, prompt);
  for (;;) {
    int key = KeyPoll();
    if (key == kSpaceBar || key == kKeyboardClosed) return;
    EndIfStopRequested();
    if (key == kNoKey) SystemSleepMs(kPollSleepMs);
  }
}

void PrintText(const std::string& text) {
  ScreenWrite(text);
  ScreenFlush();
}

// A message printed directly stands on a line of its own: when an in-place
// status line has left the cursor inside a line, the message starts on the
// next one instead of being appended to the status text.
void PrintLine(const std::string& text) {
  if (ScreenCursorColumn() > 1) ScreenNewLine();
  ScreenWrite(text);
  ScreenNewLine();
  ScreenFlush();
}

void MoveCursorDirect(int row, int column) {
  ScreenMoveCursor(row, column);
  ScreenFlush();
}

}  // namespace kovra
