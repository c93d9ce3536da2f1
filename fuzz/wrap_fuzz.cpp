// The message box text: WrapMessage and CentreText over the input, and the
// whole ShowMessageBox on the virtual screen.
//
// Input: the width byte, then the title up to a zero byte, then the text.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/terminal/screen.h"
#include "scheduling/message_box.h"

using namespace kovra;
using kovra::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  // Widths from -8 up to 247; 50 is the one the box uses.
  const int width = static_cast<int>(in.Byte()) - 8;
  const std::string title = in.Until('\0');
  const std::string text = in.Rest();

  std::string wrapped = text;
  std::vector<std::string> lines;
  int count = -1;
  WrapMessage(wrapped, lines, count, width);
  Check(lines.size() >= static_cast<std::size_t>(kMessageLines), "line list too short");
  Check(count >= 2 && count <= kMessageLines - 3, "count", std::to_string(count));
  for (int i = 2; i < count; ++i)
    Check(width > 0 && lines[static_cast<std::size_t>(i)].size() <= static_cast<std::size_t>(width),
          "a wrapped line is wider than the width", std::to_string(i));
  // A text without line marks loses only the blanks where it was cut.
  if (width > 0 && text.find("\\n") == std::string::npos && count < kMessageLines - 3) {
    std::size_t kept = 0;
    for (int i = 2; i < count; ++i) kept += lines[static_cast<std::size_t>(i)].size();
    std::size_t blanks = 0;
    for (char c : text) blanks += c == ' ';
    Check(kept + blanks >= text.size(), "wrapping lost text");
  }

  for (int w : {width, 0, 50}) {
    std::string centred = title;
    CentreText(centred, w);
    Check(centred.size() == static_cast<std::size_t>(w < 0 ? 0 : w), "centred width");
  }

  // The box shows a schedule event: its title and text come from fields
  // of 30 and 128 characters, and the box is drawn for those.
  fuzz::FreshRun();
  ScreenMoveCursor(7, 9);
  const ScreenState before = Screen();
  ShowMessageBox(title.substr(0, 30), text.substr(0, 128));
  Check(Screen() == before, "the box did not give the screen back");
  return 0;
}
