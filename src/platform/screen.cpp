// Not built yet: placeholder so that the agent links.
#include "platform/screen.h"
#include <cstdlib>
namespace kovra {
namespace { ScreenState screen; }
// Replaces the whole state, so the cursor and colour go back to their defaults too; ScreenClear
// has the same effect.
void ScreenReset() { screen = ScreenState{}; }
void ScreenSetOutput(ScreenOutput, int) {}
// A reference to the live state, not a copy: later calls change what the holder sees.
const ScreenState& Screen() { return screen; }
void ScreenClear() { screen = ScreenState{}; }
// Row and column are kept exactly as given and read back by the two cursor getters.
void ScreenMoveCursor(int row, int column) { screen.row = row; screen.column = column; }
int ScreenCursorRow() { return screen.row; }
int ScreenCursorColumn() { return screen.column; }
void ScreenSetColour(std::uint8_t c) { screen.colour = c; }
std::uint8_t ScreenColour() { return screen.colour; }
void ScreenWrite(std::string_view) {}
void ScreenNewLine() {}
void ScreenBell() {}
ScreenCell ScreenGetCell(int, int) { return {}; }
void ScreenPutCell(int, int, ScreenCell) {}
std::string ScreenRowText(int) { return {}; }
void ScreenFlush() {}
void ScreenFinish() {}
void ScreenSuspend() {}
void ScreenResume() {}
std::string Cp437ToUtf8(std::uint8_t) { return {}; }
std::string ScreenDumpText(const ScreenState&) { return {}; }
}  // namespace kovra
