#include "workstation/installer_item.h"

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"
#include "distribution/path_utils.h"
#include "distribution/sync.h"
#include "dos/file_services.h"

namespace kovra {

bool SyncInstallerItem(const std::string& title, const std::vector<std::string>& files) {
  // The program-title records are done with after the distribution; the
  // installer's own item takes slot 1 of small fresh tables.
  ProgramTable.assign(4, ProgramRecord{});
  SoftwareFileList.assign(4, FileListEntry{});
  ProgramRecord& item = ProgramTable[1];
  item.title = PadField(title, item.title.size());
  item.sourceDir = PadField(CurrentDirectoryPath(), item.sourceDir.size());
  item.destDir = PadField(kWorkstationDirectory, item.destDir.size());
  // With four slots, files fill entries 1 and 2 only; entry 3 stays blank and further names are
  // not taken.
  for (std::size_t i = 0; i < files.size() && i + 1 < SoftwareFileList.size() - 1; ++i) {
    FileListEntry& entry = SoftwareFileList[i + 1];
    entry.name = PadField(files[i], entry.name.size());
    entry.action = UpdateByDate;
    entry.attribute = kAttrReadOnly;
  }
  currentProgram = 1;

  // On failure the tables have already been replaced.
  if (!EnsureDirectory(kWorkstationDirectory)) {
    RecordEvent("C:\\KOVRA\\", "Cannot Create Directory", -1);
    return false;
  }
  SyncSoftwareItem(-2);
  return true;
}

}  // namespace kovra
