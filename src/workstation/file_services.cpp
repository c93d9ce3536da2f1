// Not built yet: placeholder so that the agent links.
#include "workstation/file_services.h"
#include <cstdlib>
namespace kovra {
int FileExists(const std::string&) { return 0; }
int CountDirectories(const std::string&) { return 0; }
int CountFiles(const std::string&) { return 0; }
void ListFiles(std::vector<std::string>&) {}
void OpenFile(const std::string&, int& handle) { handle = -1; }
void CreateFile(const std::string&) {}
void CloseFile(int) {}
void ReadBlock(int, std::string&) {}
void WriteBlock(int, const std::string&) {}
std::int64_t FileLength(int) { return -1; }
int AtEndOfFile(int) { return -1; }
void GetFileInfo(const std::string&, FileInfo& info) { info.year = 0; }
int GetAttributes(const std::string&) { return -1; }
void SetAttributes(const std::string&, int) {}
void SetFileStamp(const std::string&, const std::string&, const std::string&) {}
void MakeDirectory(const std::string&) {}
void RemoveDirectory(const std::string&) {}
void DeleteFile(const std::string&) {}
int FileErrorFlag() { return 0; }
int LastFileError() { return 0; }
std::string FileErrorText(int) { return "Undefined error"; }
int DosVersion() { return 622; }
std::string ProgramPath() { return {}; }
int CountPattern(const std::string&, const std::string&) { return 0; }
int FindLastPattern(int, const std::string&, const std::string&) { return 0; }
void SaveScreenRect(int, int, int, int, std::vector<ScreenCell>&) {}
void RestoreScreenRect(int, int, int, int, const std::vector<ScreenCell>&) {}
void ResetFileServices() {}
std::string CurrentDirectoryPath() { return {}; }
void ChangeDrive(char) {}
void ChangeDirectory(const std::string&) {}
void ReadWholeFile(const std::string&, std::string&) {}
void AppendToFile(const std::string&, const std::string&) {}
void CreateNewFile(const std::string&) {}
void ReplaceFile(const std::string&, const std::string&, int) {}
void RenameFile(const std::string&, const std::string&) {}
void CopyBlock(int, int, std::int64_t, std::int64_t& moved) { moved = 0; }
void CreateTemporary(const std::string&, int& handle) { handle = -1; }
void CommitTemporary(int, const std::string&, const std::string&, const std::string&) {}
void DiscardTemporary(int) {}
void RemoveStaleTemporaries(const std::string&) {}
void SetWriteFaultAfter(std::int64_t) {}
}  // namespace kovra
