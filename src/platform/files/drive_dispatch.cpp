// The file services of host_fs.h: each goes to the kind of drive it
// concerns (drive_kind.h), or to the preview while it is on.
#include <map>

#include "platform/files/drive_kind.h"
#include "platform/files/preview.h"
#include "platform/sftp/sftp_drive.h"

namespace kovra {

namespace {

// Which kind holds each handle number in use.
std::map<int, const DriveKind*> gHandleKinds;

// The choice is made anew on every call. The preview reaches the real files through DriveBelow,
// not through here: while it is on, Top would hand it back to itself without end.
const DriveKind& Top(const std::string& dosPath) {
  return PreviewActive() ? PreviewKind() : DriveBelow(dosPath);
}

// While the preview is on, the handle table is not consulted, so a handle opened before the
// preview began goes to the preview as well.
const DriveKind& Top(int handle) {
  return PreviewActive() ? PreviewKind() : DriveKindOfHandle(handle);
}

// A copy between handles of two kinds: the source read and the
// destination written in pieces of the size the host directory's own
// fallback uses.
int CopyBetweenKinds(const DriveKind& source, const DriveKind& target, int from, int to,
                     std::int64_t length, std::int64_t& moved, bool& sourceEnded) {
  // One buffer of 1 MiB serves the whole copy: with full reads, a length of 3 MiB and 12345 bytes
  // takes four rounds, the last of 12345 bytes.
  constexpr std::size_t kPiece = 1 << 20;
  std::string buffer(kPiece, '\0');
  // Both results are set before anything can fail, so after an error moved still tells how much
  // the earlier rounds wrote.
  moved = 0;
  sourceEnded = false;
  // A length of zero or less reads nothing and returns kDosOk with moved at 0.
  while (moved < length) {
    // The smaller value is chosen in 64 bits and narrowed afterwards, so a length beyond the range
    // of size_t is not cut off first.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - moved, kPiece));
    std::size_t got = 0;
    if (int c = source.read(from, buffer.data(), want, got); c != kDosOk) return c;
    // Only a read that brings nothing counts as the end. A short read is written out and the loop
    // asks again for the rest.
    if (got == 0) {
      sourceEnded = true;
      return kDosOk;
    }
    std::size_t written = 0;
    // Writes got bytes, not want: after a short read the rest of the buffer still holds zeros or
    // an earlier piece.
    if (int c = target.write(to, buffer.data(), got, written); c != kDosOk) return c;
    // Counted before the check for a short write, so that return includes the part that fitted.
    // With 1000 bytes read and 600 written, moved grows by 600 and the source goes back by 400.
    moved += static_cast<std::int64_t>(written);
    // The destination filled: the bytes read past it are the caller's to
    // find again (it stops the copy at a short count).
    if (written < got) return source.seekCurrent(from, static_cast<std::int64_t>(written) -
                                                           static_cast<std::int64_t>(got));
  }
  // Reached once length bytes have been moved. sourceEnded stays false even if the source ends
  // exactly there, since no further read was made to find out.
  return kDosOk;
}

}  // namespace

// A path shorter than two characters, the empty one included, names no drive and falls to the
// current one. The letter is passed on in the case it was written.
const DriveKind& DriveBelow(const std::string& dosPath) {
  const bool named = dosPath.size() >= 2 && dosPath[1] == ':';
  return DriveKindOf(named ? dosPath[0] : HostCurrentDrive());
}

const DriveKind& DriveKindOfHandle(int handle) {
  auto it = gHandleKinds.find(handle);
  return it == gHandleKinds.end() ? HostDirectoryKind() : *it->second;
}

int DriveClaimHandle(const DriveKind& kind) {
  int number = 5;
  // The map is ordered, so walking up from 5 while the keys follow each other stops at the first
  // gap: with 5, 6 and 8 held the answer is 7.
  for (auto it = gHandleKinds.lower_bound(number); it != gHandleKinds.end() && it->first == number; ++it) {
    ++number;
  }
  // Only the address is stored, so the kind must live at least as long as the handle.
  gHandleKinds.emplace(number, &kind);
  return number;
}

// A number not held is ignored. A released one may be handed out again by the next claim, so a
// caller must not keep using it.
void DriveReleaseHandle(int handle) { gHandleKinds.erase(handle); }

// Asks for the drive's own kind and not Top, so the answer is the same while the preview is on.
// Any kind but SFTP gives an empty string.
std::string HostDriveProblem(char letter) {
  return &DriveKindOf(letter) == &SftpDriveKind() ? SftpDriveProblem(letter) : std::string{};
}

int HostHostPath(const std::string& dosPath, std::string& hostPath) {
  return Top(dosPath).hostPath(dosPath, hostPath);
}
int HostChangeDirectory(const std::string& dosPath) { return Top(dosPath).changeDirectory(dosPath); }
int HostFind(const std::string& dosPattern, int searchAttributes, std::vector<HostEntryInfo>& found,
             HostDetail detail) {
  return Top(dosPattern).find(dosPattern, searchAttributes, found, detail);
}
int HostGetAttributes(const std::string& dosName, int& attributes) {
  return Top(dosName).getAttributes(dosName, attributes);
}
int HostSetAttributes(const std::string& dosName, int attributes) {
  return Top(dosName).setAttributes(dosName, attributes);
}
int HostSetTime(const std::string& dosName, std::int64_t mtime) {
  return Top(dosName).setTime(dosName, mtime);
}
int HostMakeDirectory(const std::string& dosPath) { return Top(dosPath).makeDirectory(dosPath); }
int HostRemoveDirectory(const std::string& dosPath) { return Top(dosPath).removeDirectory(dosPath); }
int HostDeleteFile(const std::string& dosName) { return Top(dosName).deleteFile(dosName); }
int HostReadWholeFile(const std::string& dosName, std::string& content) {
  return Top(dosName).readWholeFile(dosName, content);
}
int HostAppendToFile(const std::string& dosName, const std::string& data, const std::string& headingIfNew) {
  return Top(dosName).appendToFile(dosName, data, headingIfNew);
}
int HostReplaceFile(const std::string& dosName, const std::string& content, int attributes) {
  return Top(dosName).replaceFile(dosName, content, attributes);
}
int HostCreateLockFile(const std::string& dosName) { return Top(dosName).createLockFile(dosName); }
int HostRemoveLockFile(const std::string& dosName) { return Top(dosName).removeLockFile(dosName); }
int HostLookAtLock(const std::string& dosName, HostLockStamp& stamp) {
  return Top(dosName).lookAtLock(dosName, stamp);
}
int HostBreakStaleLock(const std::string& dosName, const HostLockStamp& stale) {
  return Top(dosName).breakStaleLock(dosName, stale);
}
int HostAppendLogBlock(const std::string& dosName, const std::string& data, const std::string& headingIfNew) {
  return Top(dosName).appendLogBlock(dosName, data, headingIfNew);
}
int HostServerLength(const std::string& dosName, std::int64_t& length) {
  return Top(dosName).serverLength(dosName, length);
}
// Nothing is entered in the handle table here. The kind that opens the file must claim the number
// itself, or later calls with it go to the host directory.
int HostOpen(const std::string& dosName, HostOpenMode mode, int& handle) {
  return Top(dosName).open(dosName, mode, handle);
}
int HostClose(int handle) { return Top(handle).close(handle); }
int HostRead(int handle, char* data, std::size_t size, std::size_t& got) {
  return Top(handle).read(handle, data, size, got);
}
int HostWrite(int handle, const char* data, std::size_t size, std::size_t& written) {
  return Top(handle).write(handle, data, size, written);
}
int HostWriteAt(int handle, std::int64_t offset, const char* data, std::size_t size, std::size_t& written) {
  return Top(handle).writeAt(handle, offset, data, size, written);
}
int HostLength(int handle, std::int64_t& length) { return Top(handle).length(handle, length); }
int HostSeekCurrent(int handle, std::int64_t offset) { return Top(handle).seekCurrent(handle, offset); }
int HostHandleTime(int handle, std::int64_t& mtime) { return Top(handle).handleTime(handle, mtime); }
int HostSetHandleTime(int handle, std::int64_t mtime) { return Top(handle).setHandleTime(handle, mtime); }
bool HostHandleOpen(int handle) { return Top(handle).handleOpen(handle); }
int HostRewriteWhole(int handle, const std::string& content) {
  return Top(handle).rewriteWhole(handle, content);
}
int HostSyncHandle(int handle) { return Top(handle).syncHandle(handle); }
int HostCreateTemporary(const std::string& dosDirectory, int& handle) {
  return Top(dosDirectory).createTemporary(dosDirectory, handle);
}
int HostReserve(int handle, std::int64_t length) { return Top(handle).reserve(handle, length); }
// The handle picks the kind, not dosName, so the commit goes to the kind that holds the temporary.
int HostCommitTemporary(int handle, const std::string& dosName, bool nameFree) {
  return Top(handle).commitTemporary(handle, dosName, nameFree);
}
int HostDiscardTemporary(int handle) { return Top(handle).discardTemporary(handle); }
int HostRemoveStaleTemporaries(const std::string& dosDirectory) {
  return Top(dosDirectory).removeStaleTemporaries(dosDirectory);
}
void HostExpectLookups(const std::string& dosDirectory, const std::vector<std::string>& names,
                       HostDetail detail) {
  Top(dosDirectory).expectLookups(dosDirectory, names, detail);
}
void HostExpectDirectory(const std::string& dosDirectory, std::size_t lookups) {
  Top(dosDirectory).expectDirectory(dosDirectory, lookups);
}
void HostExpectLaterLookup(const std::string& dosDirectory) {
  Top(dosDirectory).expectLaterLookup(dosDirectory);
}
void HostExpectReading(const std::string& dosPath) { Top(dosPath).expectReading(dosPath); }
void HostForgetDirectory(const std::string& dosDirectory) { Top(dosDirectory).forgetDirectory(dosDirectory); }
void HostShareDirectory(const std::string& dosDirectory) { Top(dosDirectory).shareDirectory(dosDirectory); }

int HostRenameFile(const std::string& from, const std::string& to, bool replace) {
  const DriveKind& kind = Top(from);
  // With the preview on, kind is the preview while DriveBelow gives the drive under it, so the two
  // would never match; hence the first test. Kinds are compared, not letters: a rename between two
  // drives of one kind is left to that kind.
  if (!PreviewActive() && &DriveBelow(to) != &kind) return kDosNotSameDevice;
  return kind.renameFile(from, to, replace);
}

int HostCopy(int from, int to, std::int64_t length, std::int64_t& moved, bool& sourceEnded) {
  const DriveKind& source = Top(from);
  const DriveKind& target = Top(to);
  // With the preview on both sides are the preview, so its own copy is used whatever drives lie
  // below.
  if (&source == &target) return source.copy(from, to, length, moved, sourceEnded);
  return CopyBetweenKinds(source, target, from, to, length, moved, sourceEnded);
}

int HostLookAtLockFile(const std::string& dosName, std::int64_t& mtime) {
  HostLockStamp stamp;
  int condition = HostLookAtLock(dosName, stamp);
  // On any other condition mtime keeps the caller's value.
  if (condition == kDosOk) mtime = stamp.mtime;
  return condition;
}

// Every kind hears which names are always asked of the host, and each
// forgets its own files at a reset.
void HostAlwaysAskHost(const std::string& dosPattern) {
  // Called on the kinds directly, so the pattern reaches both of them even while the preview is
  // on.
  HostDirectoryKind().alwaysAskHost(dosPattern);
  SftpDriveKind().alwaysAskHost(dosPattern);
}

void HostResetFiles() {
  HostDirectoryKind().resetFiles();
  SftpDriveKind().resetFiles();
}

}  // namespace kovra
