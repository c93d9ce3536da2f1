// File copy with the item's progress bar.
#pragma once

#include <string>

#include "dos/file_services.h"

namespace kovra {

extern double bytesTotal;
extern double bytesDone;
extern int progressRow;

// destinationMissing: the caller looked at the destination just now and
// found no file there, so its attributes need not be asked for again.
void CopyFiles(const std::string& source, const std::string& destination,
               const FileInfo& sourceInfo, int itemNumber, bool destinationMissing = false);
void DrawProgressBar(int row);
// The 48-character bar text for done of total (pure).
std::string ProgressBarText(double done, double total);
void FormatStampTexts(const FileInfo& info, std::string& timeText, std::string& dateText);

}  // namespace kovra
