// The program-title file PROTITLE.CNF: the record codec over every
// 536-byte record, and LoadProgramTitles on the workstation drive, whose
// table must be what the parser makes of the same bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "distribution/file_list.h"
#include "fuzz_support.h"

using namespace kovra;
using kovra::fuzz::Check;

namespace {

// Texts are compared at full width, padding and whatever follows a zero byte included. That is
// stricter than the title comparison between loader and parser, which stops at the first zero.
bool SameRecord(const ProgramRecord& a, const ProgramRecord& b) {
  return a.title == b.title && a.number == b.number && a.sourceDir == b.sourceDir &&
         a.destDir == b.destDir && a.enabled == b.enabled && a.logActivity == b.logActivity &&
         a.unused == b.unused;
}

// Each piece is decoded both as a header and as an ordinary record, whatever slot it came from. It
// may be shorter than a record when it is the tail of a cut file; the encoding still has full
// size, so only a whole record is compared with its own bytes.
void CheckCodec(std::string_view record) {
  ProgramRecord header = DecodeProgramRecord(record, true);
  std::string stored = EncodeProgramRecord(header, true);
  Check(stored.size() == kProgramRecordSize, "header encoding size");
  if (record.size() == kProgramRecordSize)
    Check(stored == record, "header round trip", fuzz::Printable(record));

  ProgramRecord first = DecodeProgramRecord(record, false);
  Check(first.title.size() == 60 && first.sourceDir.size() == 128 && first.destDir.size() == 128,
        "field widths");
  // The first rewrite brings arbitrary bytes into the codec's own form, so only the integers must
  // already match here; the texts are held to stability from the second rewrite on.
  std::string once = EncodeProgramRecord(first, false);
  ProgramRecord second = DecodeProgramRecord(once, false);
  Check(second.number == first.number && second.enabled == first.enabled &&
            second.logActivity == first.logActivity && second.unused == first.unused,
        "integers round trip");
  // Texts holding byte 2 are not held stably (see HoldsByteTwo).
  if (fuzz::HoldsByteTwo(first.title) || fuzz::HoldsByteTwo(first.sourceDir) ||
      fuzz::HoldsByteTwo(first.destDir))
    return;
  std::string twice = EncodeProgramRecord(second, false);
  ProgramRecord third = DecodeProgramRecord(twice, false);
  Check(SameRecord(second, third), "record reads differently after a rewrite",
        fuzz::Printable(record));
  Check(EncodeProgramRecord(third, false) == twice, "record bytes not stable",
        fuzz::Printable(record));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The last piece is clipped: 600 bytes give records of 536 and 64. Empty input skips the codec
  // but still goes through parser and loader.
  for (std::size_t at = 0; at < size; at += kProgramRecordSize)
    CheckCodec(bytes.substr(at, kProgramRecordSize));

  std::vector<ProgramRecord> parsed;
  ProgramFileStatus status = ParseProgramTitles(bytes, parsed);
  Check(parsed.size() == 101, "parsed table size");
  // 1072 bytes are two whole records and must not be reported as corrupted; 1000 bytes leave 464
  // over and must be. Size 0 counts as uncut.
  Check((status == ProgramFileStatus::Corrupted) == (size % kProgramRecordSize != 0),
        "corrupted exactly when cut");

  const fuzz::Drives& drives = fuzz::FreshRun();
  fuzz::WriteHost(drives.c / "PROTITLE.CNF", bytes);
  LoadProgramTitles();
  Check(ProgramTable.size() == 101, "ProgramTable size");
  for (std::size_t i = 0; i < ProgramTable.size(); ++i) {
    const ProgramRecord& loaded = ProgramTable[i];
    // In memory every text keeps its field width; the loader's messages
    // must not cut the table's fields in place.
    if (!fuzz::Skipped("title-width"))
      Check(loaded.title.size() == 60 && loaded.sourceDir.size() == 128 &&
                loaded.destDir.size() == 128,
            "a text field of the table lost its width at slot",
            std::to_string(i) + " title " + fuzz::Printable(loaded.title));
    Check(CutAtNul(loaded.title) == CutAtNul(parsed[i].title) &&
              loaded.sourceDir == parsed[i].sourceDir && loaded.destDir == parsed[i].destDir &&
              loaded.number == parsed[i].number && loaded.enabled == parsed[i].enabled &&
              loaded.logActivity == parsed[i].logActivity && loaded.unused == parsed[i].unused,
          "loader and parser differ at slot", std::to_string(i));
  }

  // The readers of the table: the title of any slot, and the item search.
  for (int slot : {-1, 0, 1, 100, 101}) {
    // Slots -1 and 101 lie just outside the table's 0 to 100 and must still give a title of at
    // most 60 characters.
    currentProgram = slot;
    std::string title = CurrentProgramTitle();
    Check(title.size() <= 60, "title too long");
  }
  for (std::size_t i = 1; i < ProgramTable.size(); ++i) {
    // A result of 0 means no item was found, which is why the search starts at slot 1.
    int found = FindSoftwareItem(ProgramTable[i].number);
    Check(found >= 0 && found <= 100, "item slot out of range");
    // With duplicate numbers another slot than i may be found, so number and enabled flag are
    // compared, not the index. A number held only by disabled slots has to give 0.
    if (found != 0)
      Check(ProgramTable[static_cast<std::size_t>(found)].number == ProgramTable[i].number &&
                ProgramTable[static_cast<std::size_t>(found)].enabled != 0,
            "item search found the wrong slot");
    // Tested after the search, so the first slot with an empty title is still looked up.
    if (CutAtNul(ProgramTable[i].title).empty()) break;
  }
  fuzz::CheckConfined();
  return 0;
}
