// File copy with the item's progress bar.
#pragma once

#include <string>

#include "workstation/file_services.h"

namespace kovra {

extern double bytesTotal;
extern double bytesDone;
extern int progressRow;

void CopyFiles(const std::string& source, const std::string& destination,
               const FileInfo& sourceInfo, int itemNumber);
void DrawProgressBar(int row);
// The 48-character bar text for done of total (pure).
std::string ProgressBarText(double done, double total);
void FormatStampTexts(const FileInfo& info, std::string& timeText, std::string& dateText);

}  // namespace kovra
