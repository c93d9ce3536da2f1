// The framed message box of scheduled messages.
#pragma once

#include <string>
#include <vector>

namespace kovra {

// Line list entries 0..25: title, underline, the wrapped message, two empty
// entries and the prompt.
constexpr int kMessageLines = 26;
constexpr int kMessageWrapWidth = 50;

void ShowMessageBox(const std::string& title, const std::string& text);
// Writes entries 2, 3, ... of lines (grown to kMessageLines when shorter);
// count receives the number of the entry after the last one written.
void WrapMessage(std::string& text, std::vector<std::string>& lines, int& count, int width);
void CentreText(std::string& text, int width);

}  // namespace kovra
