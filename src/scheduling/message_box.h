// The framed message box of scheduled messages.
#pragma once

#include <string>
#include <vector>

namespace kovra {

void ShowMessageBox(const std::string& title, const std::string& text);
void WrapMessage(std::string& text, std::vector<std::string>& lines, int& count, int width);
void CentreText(std::string& text, int width);

}  // namespace kovra
