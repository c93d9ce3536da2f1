// The DOS file services: existence tests, counts and listings, handle-based
// block input and output, attributes, date stamps, directories, the DOS
// version, the program's own path, two text searches and the screen
// rectangle services.
//
// Error model: no service stops the program or asks the user anything.
// Every service that touches the file system sets the last error number to
// 0 when it starts and to a library number when it fails; the caller reads
// it with FileErrorFlag or LastFileError right after the call. Truth values
// are -1 (true) and 0 (false).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dos/file_errors.h"
#include "platform/terminal/screen.h"

namespace kovra {

struct FileInfo {
  int year = 0;        // full year, 1980 upward; 0 when nothing was found
  int month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;  // second is even
  std::uint32_t size = 0;
  int attributes = 0;  // 0x01 read-only, 0x02 hidden, 0x04 system, 0x10 directory, 0x20 archive
};

enum : int {
  kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrSystem = 0x04,
  kAttrDirectory = 0x10, kAttrArchive = 0x20
};

int FileExists(const std::string& name);
int CountDirectories(const std::string& pattern);
int CountFiles(const std::string& pattern);
void ListFiles(std::vector<std::string>& names);  // element 0 holds the pattern
void OpenFile(const std::string& name, int& handle);
void CreateFile(const std::string& name);
void CloseFile(int handle);
void ReadBlock(int handle, std::string& buffer);
void WriteBlock(int handle, const std::string& buffer);
// WriteBlock at offset bytes from the file's start, the handle's position
// left where it was (an in-place edit of a few bytes).
void WriteBlockAt(int handle, std::int64_t offset, const std::string& buffer);
std::int64_t FileLength(int handle);
int AtEndOfFile(int handle);
// storedAttributes false: the attributes hold only the directory bit and
// read-only from the permissions, and no stored attribute is read (for a
// caller that uses only the directory bit, size and stamp).
void GetFileInfo(const std::string& name, FileInfo& info, bool storedAttributes = true);
int GetAttributes(const std::string& name);
void SetAttributes(const std::string& name, int attributes);
void SetFileStamp(const std::string& name, const std::string& timeText,
                  const std::string& dateText);
void MakeDirectory(const std::string& path);
void RemoveDirectory(const std::string& path);
void DeleteFile(const std::string& name);
int FileErrorFlag();
int LastFileError();
int DosVersion();
std::string ProgramPath();
int CountPattern(const std::string& text, const std::string& pattern);
int FindLastPattern(int start, const std::string& text, const std::string& pattern);
void SaveScreenRect(int top, int left, int bottom, int right,
                    std::vector<ScreenCell>& buffer);
void RestoreScreenRect(int top, int left, int bottom, int right,
                       const std::vector<ScreenCell>& buffer);

// Starts the error state afresh (tests).
void ResetFileServices();

// ---------------------------------------------------------------------------
// Services beyond the classic set, with the same error model. They give the
// agent whole-file reads, appends that land in one piece, exclusive creation
// and replacement by rename, so that no file is ever left half written.

// Current drive and directory. CurrentDirectoryPath gives drive letter,
// colon, backslash and path (C:\WORK); the host working directory follows.
std::string CurrentDirectoryPath();
void ChangeDrive(char drive);
void ChangeDirectory(const std::string& path);

// Opens an existing file for reading only (the source of a copy): its
// stored attributes are not read, and a file that could not be opened for
// writing opens all the same. Failures as OpenFile's.
void OpenFileToRead(const std::string& name, int& handle);

// The whole content of an existing file (opened for reading only).
void ReadWholeFile(const std::string& name, std::string& content);

// Appends data in one write, creating the file when missing (archive
// attribute). A file it creates holds headingIfNew + data from the moment
// its name appears (never empty, never without its heading). Used for the
// shared logs and the run log.
void AppendToFile(const std::string& name, const std::string& data,
                  const std::string& headingIfNew = {});

// Creates a new empty file; fails with 58 "File already exists" when a file
// of that name exists. Used for the lock files and the temporary logs.
void CreateNewFile(const std::string& name);

// Writes content to a temporary file in the same directory (a name that no
// DOS lookup sees), flushes it to the disk, gives it the attributes and
// renames it over name, so that name holds either its old or its new whole
// content at every moment.
void ReplaceFile(const std::string& name, const std::string& content, int attributes);

// Renames from over to (to is replaced when it exists and is not read-only).
void RenameFile(const std::string& from, const std::string& to);
// Renames from to to only where no file has that name: 75 "Access denied"
// when one has, which stays as it is, also when another workstation gives
// a file that name at the same moment.
void RenameFileWithoutReplacing(const std::string& from, const std::string& to);

// Moves up to length bytes from one open handle to another at their current
// positions in one host call where the kernel allows it; moved receives the
// count. A short move sets 61 (destination full) or 62 (source ended).
void CopyBlock(int fromHandle, int toHandle, std::int64_t length, std::int64_t& moved);

// Temporary files for copies that must never look current half-written.
// A temporary lives in the given directory under a name that no DOS lookup
// sees, open for writing on handle.
void CreateTemporary(const std::string& directory, int& handle);
// Reserves length bytes for a temporary about to be written from its start
// (a copy that knows the source's length): the writes then need not extend
// the file block by block. A hint that never fails for an open handle (52
// for a handle that is not open); space the writing does not reach is given
// back when the temporary is committed.
void ReserveSpace(int handle, std::int64_t length);
// Closes the temporary, gives it the stamp (texts as SetFileStamp takes
// them) and renames it over name. nameFree: the caller has just looked for
// name and found no file there; it is then not looked up again (a name
// taken meanwhile is still never lost: the temporary replaces it as
// without the hint).
void CommitTemporary(int handle, const std::string& name,
                     const std::string& timeText, const std::string& dateText,
                     bool nameFree = false);
// Closes and removes the temporary.
void DiscardTemporary(int handle);
// Removes temporaries that a stopped run left in directory.
void RemoveStaleTemporaries(const std::string& directory);
// A lock file of a shared log: created exclusively and empty, with nothing
// asked first and no attributes stored, so that holding a lock costs the
// fewest host operations; 58 while another workstation holds it.
void CreateLockFile(const std::string& name);
// Removes the lock file this run created (one host operation).
void RemoveLockFile(const std::string& name);
// Looks at a lock file held by another workstation with one host
// operation (the directory is not listed): its time in info, or 53 once it
// is gone.
void LookAtLockFile(const std::string& name, FileInfo& info);
// Names (a bare name or a DOS pattern) that other workstations change
// during a run: the existence tests, file information and every other
// lookup of them ask the host each time instead of the listing cache.
// Never fails; kept until the file services are reset.
void AlwaysAskHost(const std::string& pattern);
// The directory that other workstations change all through a run (the
// agent's server directory, where their temporary logs and lock files come
// and go): its listing is not read again for every change they make, and
// each lookup of a single name in it asks the host about that name.
// Never fails; kept until the file services are reset.
void MarkSharedDirectory(const std::string& directory);

// Test hook: after this many more bytes, every write fails as on a full
// disk; a negative count switches the fault off.
void SetWriteFaultAfter(std::int64_t bytes);

}  // namespace kovra
