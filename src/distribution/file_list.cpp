// Not built yet: placeholder so that the agent links.
#include "distribution/file_list.h"
namespace kovra {
std::vector<FileListEntry> SoftwareFileList(kFileListSlots);
FileListEntry DecodeFileListEntry(std::string_view, bool) { return {}; }
std::string EncodeFileListEntry(const FileListEntry&, bool) { return std::string(kFileListEntrySize, '\0'); }
int FindSoftwareItem(int) { return 0; }
bool LoadSoftwareFileList(int) { return false; }
void ResetFileList() { SoftwareFileList.assign(kFileListSlots, FileListEntry{}); }
}  // namespace kovra
