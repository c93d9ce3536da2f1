#include "workstation/autoexec.h"

#include "core/console.h"
#include "core/text_helpers.h"
#include "distribution/copy.h"
#include "dos/file_services.h"
#include "workstation/ini_file.h"

namespace kovra {

namespace {

// A line contains a text when the line in capitals contains the text as
// given; the callers give capital texts.
bool LineContains(const std::string& line, const std::string& text) {
  return ToUpperAscii(line).find(text) != std::string::npos;
}

std::vector<std::string> NewAutoexecLines() { return {"echo off", "prompt $p$g"}; }

// The one-time backup is a copy of the batch file as it stood before the
// first change (its bytes and its stamp); the batch file itself never goes
// away, so there is no moment without a start-up file.
void MakeBackupOnce(const std::string& batchFile, bool batchExists, const std::string& content) {
  const std::string backup = BatchBackupName(batchFile);
  if (FileExists(backup) || !batchExists) return;
  FileInfo info;
  GetFileInfo(batchFile, info);
  ReplaceFile(backup, content, kAttrArchive);
  if (FileErrorFlag() || info.year == 0) return;
  std::string timeText, dateText;
  FormatStampTexts(info, timeText, dateText);
  SetFileStamp(backup, timeText, dateText);
}

}  // namespace

std::string ProgramStem(const std::string& programPath) {
  std::size_t point = programPath.find('.');
  if (point == std::string::npos || point == 0) return programPath;
  return programPath.substr(0, point);
}

std::string BatchBackupName(const std::string& batchFile) {
  // A kept quirk: a name without any "." has the empty text before it.
  std::size_t point = batchFile.find('.');
  if (point == std::string::npos) return ".VLM";
  return batchFile.substr(0, point) + ".VLM";
}

BatchEdit PlanBatchEdit(const std::vector<std::string>& lines, const std::string& programPath,
                        const std::string& prefix, const std::string& arguments,
                        int installFlag) {
  const std::string stem = ProgramStem(programPath);
  const std::string startLine = prefix + ToUpperAscii(programPath) + " " + arguments;
  std::size_t mouseLine = lines.size();  // none
  std::size_t removalLine = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (installFlag == 0 && removalLine == lines.size() && LineContains(lines[i], stem))
      removalLine = i;
    if (LineContains(lines[i], "MOUSE") && !LineContains(lines[i], "SET ")) mouseLine = i;
  }

  BatchEdit edit;
  if (installFlag != 0) {
    edit.rewrite = true;
    if (mouseLine == lines.size()) edit.lines.push_back(startLine);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!LineContains(lines[i], stem)) edit.lines.push_back(lines[i]);
      if (i == mouseLine) edit.lines.push_back(startLine);
    }
    return edit;
  }
  if (removalLine == lines.size()) return edit;
  edit.rewrite = true;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (i != removalLine) edit.lines.push_back(lines[i]);
  return edit;
}

void EditAutoexec(const std::string& batchFile, const std::string& programPath,
                  const std::string& prefix, const std::string& arguments,
                  int installFlag) {
  std::vector<std::string> lines;
  std::string content;
  int attributes = kAttrArchive;
  bool onDisk = FileExists(batchFile) != 0;
  if (onDisk) {
    // A read that fails part-way leaves the file as it is: it is never
    // rewritten from an incomplete line table.
    ReadWholeFile(batchFile, content);
    if (FileErrorFlag()) return;
    lines = SplitDosLines(content);
    if (lines.size() > kBatchLineLimit) {
      PrintLine(batchFile + " too large to process!");
      return;
    }
    // The file keeps the hidden and system bits it had; a read-only batch
    // file refuses the rewrite, as DOS refuses to create over it.
    int present = GetAttributes(batchFile);
    if (present >= 0) attributes = present & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  } else if (ToUpperAscii(batchFile).find("AUTOEXEC.BAT") != std::string::npos) {
    lines = NewAutoexecLines();
    content = JoinDosLines(lines);
    ReplaceFile(batchFile, content, kAttrArchive);
    onDisk = !FileErrorFlag();
  }

  BatchEdit edit = PlanBatchEdit(lines, programPath, prefix, arguments, installFlag);
  if (!edit.rewrite) return;
  MakeBackupOnce(batchFile, onDisk, content);
  // Written whole to a temporary and renamed over the batch file, so a
  // failure never leaves a half-written start-up file.
  ReplaceFile(batchFile, JoinDosLines(edit.lines), attributes);
}

}  // namespace kovra
