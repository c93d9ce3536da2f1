// Software file lists <item>.ACF: the entry codec over every 17-byte
// record, and LoadSoftwareFileList on the workstation drive for an item
// whose number comes from the first two bytes (a negative number names the
// list of its absolute value). The rest of the input is the list.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"
#include "fuzz_support.h"

using namespace kovra;
using kovra::fuzz::Check;

namespace {

constexpr const char* kTitle = "Fuzzed Software Item";

bool SameEntry(const FileListEntry& a, const FileListEntry& b) {
  return a.name == b.name && a.action == b.action && a.attribute == b.attribute;
}

void CheckCodec(std::string_view record) {
  FileListEntry header = DecodeFileListEntry(record, true);
  std::string stored = EncodeFileListEntry(header, true);
  Check(stored.size() == kFileListEntrySize, "header encoding size");
  if (record.size() == kFileListEntrySize)
    Check(stored == record, "header round trip", fuzz::Printable(record));

  FileListEntry first = DecodeFileListEntry(record, false);
  Check(first.name.size() == 13, "name width");
  std::string once = EncodeFileListEntry(first, false);
  FileListEntry second = DecodeFileListEntry(once, false);
  Check(second.action == first.action && second.attribute == first.attribute,
        "integers round trip");
  // A written entry reads back the same ever after, except for names
  // holding byte 2 (see HoldsByteTwo).
  if (!fuzz::HoldsByteTwo(first.name)) {
    std::string twice = EncodeFileListEntry(second, false);
    FileListEntry third = DecodeFileListEntry(twice, false);
    Check(SameEntry(second, third), "entry reads differently after a rewrite",
          fuzz::Printable(record));
    Check(EncodeFileListEntry(third, false) == twice, "entry bytes not stable",
          fuzz::Printable(record));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const auto number = static_cast<std::int16_t>(in.Word());
  const std::string list = in.Rest();
  for (std::size_t at = 0; at < list.size(); at += kFileListEntrySize)
    CheckCodec(std::string_view(list).substr(at, kFileListEntrySize));

  const fuzz::Drives& drives = fuzz::FreshRun();
  ProgramRecord& record = ProgramTable[1];
  record.title = PadField(kTitle, record.title.size());
  record.number = number;
  record.enabled = 1;
  const std::string fileName = std::to_string(std::abs(static_cast<int>(number))) + ".ACF";
  fuzz::WriteHost(drives.c / fileName, list);

  Check(!LoadSoftwareFileList(-1) && !LoadSoftwareFileList(101), "a slot outside the table loaded");
  const bool loaded = LoadSoftwareFileList(1);
  Check(SoftwareFileList.size() == kFileListSlots, "list size");
  if (loaded) {
    Check(list.size() % kFileListEntrySize == 0, "a cut list loaded");
    // An empty list loads with nothing in it (there is no header to check).
    if (!list.empty())
      Check(SoftwareFileList[0].name == PadField(kTitle, 13), "loaded with a foreign header",
          fuzz::Printable(SoftwareFileList[0].name));
    const std::size_t records = std::min(list.size() / kFileListEntrySize, kFileListSlots);
    for (std::size_t k = 1; k < records; ++k)
      Check(SameEntry(SoftwareFileList[k],
                      DecodeFileListEntry(std::string_view(list).substr(k * kFileListEntrySize,
                                                                        kFileListEntrySize),
                                          false)),
            "loaded entry differs from its record", std::to_string(k));
  }
  fuzz::CheckConfined();
  return 0;
}
