// The host directory as a kind of drive: its table of operations.
#include "platform/files/drive_kind.h"
#include "platform/files/host_fs_internal.h"

namespace kovra {

const DriveKind& HostDirectoryKind() {
  // Built once, on the first call. ChdirToCurrent compares a drive's kind with this address, so a
  // copy of the table would count as another kind and the process would not follow that drive's
  // directory. The initialisers must keep the order in which DriveKind declares its members.
  static const DriveKind kind{
      .name = "host directory",
      .hostPath = DirHostPath,
      .changeDirectory = DirChangeDirectory,
      .find = DirFind,
      .getAttributes = DirGetAttributes,
      .setAttributes = DirSetAttributes,
      .setTime = DirSetTime,
      .makeDirectory = DirMakeDirectory,
      .removeDirectory = DirRemoveDirectory,
      .deleteFile = DirDeleteFile,
      .renameFile = DirRenameFile,
      .readWholeFile = DirReadWholeFile,
      .appendToFile = DirAppendToFile,
      .replaceFile = DirReplaceFile,
      .createLockFile = DirCreateLockFile,
      .removeLockFile = DirRemoveLockFile,
      .lookAtLock = DirLookAtLock,
      .breakStaleLock = DirBreakStaleLock,
      .appendLogBlock = DirAppendLogBlock,
      .serverLength = DirServerLength,
      .open = DirOpen,
      .close = DirClose,
      .read = DirRead,
      .write = DirWrite,
      .writeAt = DirWriteAt,
      .length = DirLength,
      .seekCurrent = DirSeekCurrent,
      .handleTime = DirHandleTime,
      .setHandleTime = DirSetHandleTime,
      .copy = DirCopy,
      .handleOpen = DirHandleOpen,
      .rewriteWhole = DirRewriteWhole,
      .syncHandle = DirSyncHandle,
      .createTemporary = DirCreateTemporary,
      .reserve = DirReserve,
      .commitTemporary = DirCommitTemporary,
      .discardTemporary = DirDiscardTemporary,
      .removeStaleTemporaries = DirRemoveStaleTemporaries,
      .expectLookups = DirExpectLookups,
      .expectDirectory = DirExpectDirectory,
      .expectLaterLookup = DirExpectLaterLookup,
      // The host's own listings and reads are near enough, and sshfs and
      // other mounts take their reads ahead from the sweeps' hints.
      .expectReading = [](const std::string&) {},
      .forgetDirectory = DirForgetDirectory,
      .shareDirectory = DirShareDirectory,
      .alwaysAskHost = DirAlwaysAskHost,
      .resetFiles = DirResetFiles,
  };
  // Drives keep this address, which a static object makes valid after the return.
  return kind;
}

}  // namespace kovra
