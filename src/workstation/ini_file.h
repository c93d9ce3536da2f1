// Reading and writing one value of a Windows-style INI file.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kovra {

int ReadIniValue(const std::string& section, const std::string& key,
                 const std::string& defaultValue, std::string& value,
                 int maxLength, const std::string& fileName);
int WriteIniValue(const std::string& section, const std::string& key,
                  const std::string& value, const std::string& fileName);

// DOS text files as line tables (shared with the batch-file editor and the
// virus-monitor settings). A line ends at a line feed; a carriage return
// right before it belongs to the line end. A last line without a line end
// counts; the empty text after a final line end does not.
std::vector<std::string> SplitDosLines(const std::string& content);
// The same lines taken as the file's bytes come, piece by piece, so that a
// file is never held whole: each line is kept up to maxLength bytes (the
// rest of a longer line is passed over), and lines are kept until maxLines
// are there (the later ones are only counted). A reader that handles the
// lines as they come may take them out of lines between the pieces.
struct DosLineCutter {
  std::size_t maxLength = 4096;
  std::size_t maxLines = std::numeric_limits<std::size_t>::max();
  std::vector<std::string> lines;  // the lines kept, each cut to maxLength
  std::size_t count = 0;           // every line so far
  std::string last;                // the latest line, cut to maxLength
  // Inside the line being read:
  std::string current;             // its first maxLength + 1 bytes
  std::size_t length = 0;          // its length so far
  bool endsInReturn = false;       // its last byte so far is a carriage return
};
void FeedDosLines(DosLineCutter& cutter, std::string_view bytes);
// The end of the file: a last line without a line end counts.
void EndDosLines(DosLineCutter& cutter);
// Reads a DOS text file through cutter in pieces of 64 KiB; after each
// piece, and once more after the end, goOn is asked whether to read on (it
// may take the lines out of cutter.lines). Returns the file services' error
// number of the reading (0 when it went well), whatever the close that
// follows gives.
int ReadDosLines(const std::string& fileName, DosLineCutter& cutter,
                 const std::function<bool(DosLineCutter&)>& goOn);
// Every line followed by carriage return and line feed.
std::string JoinDosLines(const std::vector<std::string>& lines);

// Whether text begins with prefix, letters a-z and A-Z compared without
// regard to case and every other byte exactly.
bool StartsWithNoCase(const std::string& text, const std::string& prefix);

// The value of key in the first [section] of lines; found tells whether the
// key line was there (the value is then not cut).
std::string FindIniValue(const std::vector<std::string>& lines, const std::string& section,
                         const std::string& key, bool& found);
// The line table that WriteIniValue writes: lines with key=value set in every
// occurrence of section (value trimmed of blanks), or inserted at the end of
// its first occurrence, or appended with a new section header.
std::vector<std::string> SetIniValue(const std::vector<std::string>& lines,
                                     const std::string& section, const std::string& key,
                                     const std::string& value);

}  // namespace kovra
