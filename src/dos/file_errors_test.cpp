#include "dos/file_errors.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/files/host_fs.h"

namespace kovra {
namespace {

// What every DOS condition records and the message the caller then shows,
// as the services' error model states it.
TEST(FileErrorTable, EveryConditionItsNumberAndText) {
  struct Case {
    int condition;
    int number;
    const char* text;
  };
  const Case cases[] = {
      {kDosOk, 0, "Undefined error"},
      {kDosFileNotFound, 53, "File not found"},
      {18, 53, "File not found"},  // no more files
      {kDosPathNotFound, 76, "Path not found"},
      {kDosTooManyOpenFiles, 78, "Too many handles"},
      {kDosAccessDenied, 75, "Access denied"},
      {kDosCurrentDirectory, 75, "Access denied"},
      {kDosInvalidHandle, 52, "Bad file number"},
      {kDosInvalidDrive, 77, "Invalid drive spec"},
      {kDosNotSameDevice, 74, "Rename across disks"},
      {kDosInvalidFunction, 127, "Undefined error"},
      {7, 127, "Undefined error"},
      {14, 127, "Undefined error"},
      {33, 127, "Undefined error"},
      {79, 127, "Undefined error"},
      {81, 127, "Undefined error"},
      // The agent's own exclusive creates: the name is taken.
      {kDosFileExists, 58, "File already exists"},
      // Reported through the critical-error handler, mapped like the
      // library's own conditions.
      {19, 64, "Bad filename"},
      {20, 58, "File already exists"},
      {21, 61, "Disk is full"},
      {22, 67, "Directory is full"},
      {23, 62, "Input past end"},
      {24, 80, "Invalid time data"},
      {25, 81, "Invalid date data"},
      {26, 82, "Invalid parameter"},
      {27, 83, "Buffer too small"},
      {28, 84, "Current directory renamed"},
      {29, 73, "Network not installed"},
      {30, 85, "Locking conflict"},
      {31, 86, "Sharing conflict"},
      {32, 87, "Read-only conflict"},
      // Device errors by their device error code.
      {kDosWriteProtected, 70, "Write protect violation"},
      {kDosDeviceError + 1, 68, "Device unavailable"},
      {kDosDeviceError + 2, 71, "Drive not ready"},
      {kDosDeviceError + 3, 57, "Device I/O error"},
      {kDosDeviceError + 4, 57, "Device I/O error"},
      {kDosDeviceError + 5, 57, "Device I/O error"},
      {kDosDeviceError + 6, 57, "Device I/O error"},
      {kDosDeviceError + 7, 72, "Disk media error"},
      {kDosDeviceError + 8, 57, "Device I/O error"},
      {kDosDeviceError + 9, 27, "Out of paper"},
      {kDosDeviceError + 10, 25, "Device fault"},
      {kDosDeviceError + 11, 57, "Device I/O error"},
      {kDosGeneralFailure, 57, "Device I/O error"},
      {kDosDeviceError + 13, 127, "Undefined error"},
      {kDosDiskFull, 61, "Disk is full"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LibraryNumber(c.condition), c.number) << c.condition;
    EXPECT_EQ(FileErrorText(LibraryNumber(c.condition)), c.text) << c.condition;
  }
}

// Each number has one row and one text, and a condition records one number.
TEST(FileErrorTable, OneRowPerNumberAndPerCondition) {
  std::set<int> numbers, conditions;
  for (const FileErrorRow& row : FileErrorTable()) {
    EXPECT_TRUE(numbers.insert(row.number).second) << row.number;
    EXPECT_NE(row.number, kErrUndefined);
    EXPECT_EQ(FileErrorText(row.number), row.text);
    for (int c : row.conditions) {
      if (c != kDosOk) {
        EXPECT_TRUE(conditions.insert(c).second) << c;
      }
    }
  }
  EXPECT_EQ(numbers.size(), 32u);
}

}  // namespace
}  // namespace kovra
