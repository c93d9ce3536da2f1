#include "core/activity_log.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(ActivityLogText, StationLines) {
  EXPECT_EQ(StationLine("PC12", "", 3, 14, 1995, 8, 2, 51), "Station: PC12  03-14-1995 08:02:51");
  EXPECT_EQ(StationLine("PC12", "Word 5.1", 12, 1, 2024, 23, 59, 5),
            "Station: PC12  Word 5.1  12-01-2024 23:59:05");
  EXPECT_EQ(StationLine("Unknown", "", 1, 2, 2000, 0, 0, 0), "Station: Unknown  01-02-2000 00:00:00");
}

TEST(ActivityLogText, EventLinesHaveA32CharacterSubjectColumn) {
  struct Case { std::string subject, message, line; };
  const Case cases[] = {
      {"C:\\APPS\\WP\\", "Installing", "  C:\\APPS\\WP\\" + std::string(21, ' ') + "Installing"},
      {"", "x", "  " + std::string(32, ' ') + "x"},
      {std::string(30, 'a'), "m", "  " + std::string(30, 'a') + "  m"},
      // Only the last 30 characters stay, so the file-name end is kept.
      {"C:\\LONGDIR\\SUBDIR\\DEEPER\\FILENAME.EXE", "Copied",
       "  DIR\\SUBDIR\\DEEPER\\FILENAME.EXE  Copied"},
  };
  for (const Case& c : cases) {
    std::string line = EventLine(c.subject, c.message);
    EXPECT_EQ(line, c.line) << c.subject;
    EXPECT_EQ(line.size(), 2 + 32 + c.message.size()) << c.subject;
  }
}

TEST(ActivityLogText, NewLogHeadings) {
  EXPECT_EQ(NewLogHeading(false), "Kovra Log\r\n" + std::string(32, '-') + "\r\n\r\n");
  EXPECT_EQ(NewLogHeading(true), "Kovra Error Log\r\n" + std::string(38, '-') + "\r\n\r\n");
}

}  // namespace
}  // namespace kovra
