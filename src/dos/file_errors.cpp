#include "dos/file_errors.h"

#include <iterator>

#include "platform/files/host_fs.h"

namespace kovra {

namespace {

// A device error that DOS hands to its critical-error handler, by its
// device error code (0 write-protected disk ... 12 general failure); codes
// 13 and above name no row.
constexpr int Device(int code) { return kDosDeviceError + code; }

// DOS codes 19 to 32 reach the services through the critical-error handler
// rather than as a return code; they are mapped through the same table
// that serves the library's own conditions (19 Bad filename ... 32
// Read-only conflict), so their numbers stand as they are in the last
// column.
//
// DOS codes above 32 record kErrUndefined, with one exception: "file exists"
// (kDosFileExists, 80), which only the agent's own exclusive creates meet
// (a lock file, a temporary log, a new file appearing whole): the name is
// taken, "File already exists".
constexpr FileErrorRow kRows[] = {
    // number                     text                            DOS conditions
    {kErrOutOfMemory,             "Out of memory",                {}},
    {kErrOutOfStringSpace,        "Out of string space",          {}},
    {kErrDeviceFault,             "Device fault",                 {Device(10)}},  // write fault
    {kErrOutOfPaper,              "Out of paper",                 {Device(9)}},
    {kErrBadFileNumber,           "Bad file number",              {kDosInvalidHandle}},
    {kErrFileNotFound,            "File not found",               {kDosFileNotFound, 18}},  // 18 no more files
    {kErrDeviceIo,                "Device I/O error",
     // unknown command, data (CRC), bad request length, seek, sector not
     // found, read fault, general failure
     {Device(3), Device(4), Device(5), Device(6), Device(8), Device(11), Device(12)}},
    {kErrFileAlreadyExists,       "File already exists",          {20, kDosFileExists}},
    {kErrDiskFull,                "Disk is full",                 {21, kDosDiskFull}},
    {kErrInputPastEnd,            "Input past end",               {23}},
    {kErrBadFilename,             "Bad filename",                 {19}},
    {kErrDirectoryFull,           "Directory is full",            {22}},
    {kErrDeviceUnavailable,       "Device unavailable",           {Device(1)}},  // unknown unit
    {kErrWriteProtect,            "Write protect violation",      {Device(0)}},
    {kErrDriveNotReady,           "Drive not ready",              {Device(2)}},
    {kErrDiskMedia,               "Disk media error",             {Device(7)}},  // unknown medium
    {kErrNetworkNotInstalled,     "Network not installed",        {29}},
    {kErrRenameAcrossDisks,       "Rename across disks",          {kDosNotSameDevice}},
    {kErrAccessDenied,            "Access denied",                {kDosAccessDenied, kDosCurrentDirectory}},
    {kErrPathNotFound,            "Path not found",               {kDosPathNotFound}},
    {kErrInvalidDrive,            "Invalid drive spec",           {kDosInvalidDrive}},
    {kErrTooManyHandles,          "Too many handles",             {kDosTooManyOpenFiles}},
    {kErrBadFatImage,             "Bad FAT image",                {}},
    {kErrInvalidTime,             "Invalid time data",            {24}},
    {kErrInvalidDate,             "Invalid date data",            {25}},
    {kErrInvalidParameter,        "Invalid parameter",            {26}},
    {kErrBufferTooSmall,          "Buffer too small",             {27}},
    {kErrCurrentDirectoryRenamed, "Current directory renamed",    {28}},
    {kErrLockingConflict,         "Locking conflict",             {30}},
    {kErrSharingConflict,         "Sharing conflict",             {31}},
    {kErrReadOnlyConflict,        "Read-only conflict",           {32}},
    {kErrTooFewElements,          "Insufficient number of elements", {}},
};

}  // namespace

std::span<const FileErrorRow> FileErrorTable() { return kRows; }

int LibraryNumber(int condition) {
  if (condition == kDosOk) return kErrNone;
  for (const FileErrorRow& row : kRows) {
    for (int c : row.conditions) {
      if (c == condition) return row.number;
    }
  }
  return kErrUndefined;
}

std::string FileErrorText(int number) {
  for (const FileErrorRow& row : kRows) {
    if (row.number == number) return row.text;
  }
  return "Undefined error";
}

}  // namespace kovra
