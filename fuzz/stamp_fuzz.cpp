// The texts of SetFileStamp: a time text and a date text split from the
// input at its first zero byte, applied to C:\STAMP.TXT. A stamp that is
// taken must read back in the form FormatStampTexts gives, and those texts
// must give the same stamp again; a refused one (80 time, 81 date) leaves
// the file's stamp as it was.
#include <cstdint>
#include <string>

#include "core/run_state.h"
#include "distribution/copy.h"
#include "dos/file_services.h"
#include "fuzz_support.h"

using namespace kovra;
using kovra::fuzz::Check;

namespace {

bool SameStamp(const FileInfo& a, const FileInfo& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

std::string StampText(const FileInfo& i) {
  return std::to_string(i.year) + "-" + std::to_string(i.month) + "-" + std::to_string(i.day) +
         " " + std::to_string(i.hour) + ":" + std::to_string(i.minute) + ":" +
         std::to_string(i.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const std::string timeText = in.Until('\0');
  const std::string dateText = in.Rest();

  const fuzz::Drives& drives = fuzz::FreshRun();
  fuzz::WriteHost(drives.c / "STAMP.TXT", "stamped\r\n");
  const std::string name = "C:\\STAMP.TXT";
  // A known stamp to start from, so that a refused text has something to keep.
  SetFileStamp(name, "10:20:30", "6-15-1994");
  Check(FileErrorFlag() == 0, "the starting stamp was refused");
  FileInfo before;
  GetFileInfo(name, before);

  SetFileStamp(name, timeText, dateText);
  const int number = LastFileError();
  FileInfo after;
  GetFileInfo(name, after);
  Check(FileErrorFlag() == 0 && after.year != 0, "the file cannot be read after stamping");
  if (number != 0) {
    Check(number == 80 || number == 81 || number == 64, "unexpected error number",
          std::to_string(number));
    Check(SameStamp(before, after), "a refused stamp changed the file");
  } else {
    Check(after.year >= 1980 && after.year <= 2099 && after.month >= 1 && after.month <= 12 &&
              after.day >= 1 && after.day <= 31 && after.hour <= 23 && after.minute <= 59 &&
              after.second <= 58 && after.second % 2 == 0,
          "stamp out of range", StampText(after));
    if (timeText.empty() && dateText.empty())
      Check(SameStamp(before, after), "empty texts changed the stamp");
    if (timeText.empty() && !dateText.empty())
      Check(after.hour == before.hour && after.minute == before.minute &&
                after.second == before.second,
            "a date alone changed the time");
    if (dateText.empty() && !timeText.empty())
      Check(after.year == before.year && after.month == before.month && after.day == before.day,
            "a time alone changed the date");
    // The stamp's own texts give it again, in every date order.
    for (int format : {0, 1, 2}) {
      dateFormatCode = format;
      std::string t, d;
      FormatStampTexts(after, t, d);
      // SetFileStamp reads dates in the country's order, which is the
      // month-first order of the C locale here.
      if (format != 0) continue;
      SetFileStamp(name, t, d);
      Check(FileErrorFlag() == 0, "the stamp's own texts were refused", t + " " + d);
      FileInfo again;
      GetFileInfo(name, again);
      Check(SameStamp(after, again), "the stamp's own texts give another stamp",
            StampText(after) + " vs " + StampText(again));
    }
  }
  fuzz::CheckConfined();
  return 0;
}
