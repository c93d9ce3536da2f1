// The error model of the DOS file services in one table: each library
// number that a service records as the last error, its message text, and
// the DOS conditions (the host layer's answers, platform/host_fs.h) that
// record it. Two kinds of number meet here and must not be confused: a DOS
// condition is what the host layer answers (kDos..., 80 is "file exists"),
// a library number is what the caller reads with LastFileError (kErr...,
// 80 is "Invalid time data").
#pragma once

#include <span>
#include <string>

namespace kovra {

// Library numbers.
enum : int {
  kErrNone = 0,
  kErrOutOfMemory = 7,
  kErrOutOfStringSpace = 14,
  kErrDeviceFault = 25,
  kErrOutOfPaper = 27,
  kErrBadFileNumber = 52,
  kErrFileNotFound = 53,
  kErrDeviceIo = 57,
  kErrFileAlreadyExists = 58,
  kErrDiskFull = 61,
  kErrInputPastEnd = 62,
  kErrBadFilename = 64,
  kErrDirectoryFull = 67,
  kErrDeviceUnavailable = 68,
  kErrWriteProtect = 70,
  kErrDriveNotReady = 71,
  kErrDiskMedia = 72,
  kErrNetworkNotInstalled = 73,
  kErrRenameAcrossDisks = 74,
  kErrAccessDenied = 75,
  kErrPathNotFound = 76,
  kErrInvalidDrive = 77,
  kErrTooManyHandles = 78,
  kErrBadFatImage = 79,
  kErrInvalidTime = 80,
  kErrInvalidDate = 81,
  kErrInvalidParameter = 82,
  kErrBufferTooSmall = 83,
  kErrCurrentDirectoryRenamed = 84,
  kErrLockingConflict = 85,
  kErrSharingConflict = 86,
  kErrReadOnlyConflict = 87,
  kErrTooFewElements = 100,
  // Every DOS condition that no row of the table names records this one;
  // it has no text of its own ("Undefined error", like every number that
  // no row names).
  kErrUndefined = 127,
};

// One row: a library number, its message, and the DOS conditions that
// record it (up to eight, the rest 0; a number of the library's own
// conditions only has none).
struct FileErrorRow {
  int number;
  const char* text;
  int conditions[8];
};

// The whole table, in the order of the numbers.
std::span<const FileErrorRow> FileErrorTable();

// The library number a DOS condition records: 0 for kDosOk, the row that
// names the condition, else kErrUndefined.
int LibraryNumber(int condition);

// The message of a library number; "Undefined error" for every number that
// no row holds (0 and 127 included).
std::string FileErrorText(int number);

}  // namespace kovra
