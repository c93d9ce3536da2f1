// Directory synchronisation of one software item.
#pragma once

#include <vector>

#include "dos/file_services.h"

namespace kovra {

// itemNumber > 0: an item of the group (header line and bar shown);
// -2: the installers' prepared ProgramRecord 1 and SoftwareFileList.
void SyncSoftwareItem(int itemNumber);

// The items of the group about to be brought into line, in their order:
// each one's file list and source directory are named to the host layer
// ahead (a hint: a drive far away fetches them in flights).
void ExpectSoftwareItems(const std::vector<int>& itemNumbers);

// What the main pass does for one entry, decided from what was found of
// it; each flag set is one event recorded, in this order.
struct EntryDecision {
  bool adding = false;          // "Adding File": the destination is missing
  bool sizeDiffers = false;     // "Date Matches, Size Does Not!"
  bool updating = false;        // "Updating File": the source is newer
  bool contentsDiffer = false;  // "Updating File Mismatch"
  bool sourceMissing = false;   // "Source File Does Not Exist!", shown too
  bool remove = false;          // the destination file is removed
  bool copy = false;            // the source is copied over the destination
};

// The decision for an entry of the given action: source and dest as
// GetFileInfo found them (year 0: missing); contentsDiffer, for
// UpdateByContent with the source there, whether the comparison texts of
// the two files differ.
EntryDecision DecideEntry(int action, const FileInfo& source, const FileInfo& dest,
                          bool contentsDiffer);

}  // namespace kovra
