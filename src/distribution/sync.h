// Directory synchronisation of one software item.
#pragma once

namespace kovra {

// itemNumber > 0: an item of the group (header line and bar shown);
// -2: the installers' prepared ProgramRecord 1 and SoftwareFileList.
void SyncSoftwareItem(int itemNumber);

}  // namespace kovra
