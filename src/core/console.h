// Console output and the pause after errors. ShowText and ErrorPause do
// nothing in quiet mode; text "printed directly" (PrintLine, PrintText)
// appears also in quiet mode.
#pragma once

#include <string>

namespace kovra {

// Row -2 clears the screen; a row or column of 0 or less writes in place on
// the current line (from column 1). A carriage return in text ends the line.
void ShowText(int row, int column, const std::string& text);

// Holds the run until the space bar (or, with /T, at most 60 seconds).
// showPrompt -1 shows the prompt line; any other value waits silently.
void ErrorPause(int showPrompt);

// Printed directly: text at the cursor, then a line break (PrintLine) or
// nothing (PrintText). Also in quiet mode.
void PrintLine(const std::string& text);
void PrintText(const std::string& text);
// Moves the cursor directly (also in quiet mode).
void MoveCursorDirect(int row, int column);

}  // namespace kovra
