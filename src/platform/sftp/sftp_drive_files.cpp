// The SFTP drive's open files, temporaries, lock files and shared logs
// (docs/sftp-drive.md, "Files" and "Renames and links"):
//  - a handle keeps its own position; reads come from pieces of up to
//    2 MiB read with their READs in flight together, so that a copy pays
//    one round trip per piece, not per 64 KiB; writes go out as WRITEs in
//    flight together (SftpWriteAll) and are answered before the call ends,
//    except where they may go behind (below);
//  - write-behind: a write through a handle is sent without waiting for
//    its answers while the server's free space in the file's directory
//    (STATVFS, asked once and again when the room is spent) holds twice
//    what went behind; the answers are taken as they come and all of them
//    before the next read of that file, its length, its time, its close,
//    a sync, a commit or the session's end, and a WRITE that failed is
//    reported there, as a host directory on a network file system reports
//    a late write error. A nearly full disk is written as before: a write
//    that does not fit ends short at once;
//  - the sources a sweep named (HostExpectLookups) are read ahead whole,
//    several files at once (SftpReadFiles), when the first of them is
//    opened for reading, holding at most 8 MiB: such a source opens
//    without a request at all;
//  - a temporary is a hidden ".~kv<pid>.<n>" file, committed over an old
//    file by posix-rename, to a free name by hardlink (or SFTP's rename,
//    which refuses a name that exists): never over a name that appeared
//    meanwhile;
//  - lock files are created with EXCL, appends use the APPEND flag with
//    one WRITE per block, and a shared log's block that failed is cut back
//    with SETSTAT's size, as HostAppendLogBlock says; a block's length
//    before, WRITE, fsync, length after and CLOSE go in one flight;
//  - an open by name in the shared directory has its OPEN sent with the
//    lookup's LSTAT (ResolveOpening), and a CLOSE whose answer could refuse
//    nothing (nothing written since the server confirmed the file) is not
//    waited for.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "platform/files/drive_kind.h"
#include "platform/sftp/sftp_drive.h"
#include "platform/sftp/sftp_drive_internal.h"

namespace kovra::sftpdrive {

namespace {

struct OpenFile {
  char letter = 0;
  SftpSession* session = nullptr;
  std::string handle;  // the server's; empty for a source read ahead whole
  std::string path;
  std::string dir;
  std::string dosName;
  bool readOnly = false;
  bool written = false;
  // Nothing went through the handle since the server confirmed it (an
  // empty file just made, an fsync): its CLOSE has nothing to refuse.
  bool settled = false;
  std::int64_t syncedLength = -1;  // the server's length at the last fsync, while settled
  bool temporary = false;
  std::string tempName;
  std::int64_t pos = 0;
  std::int64_t openedLength = -1;  // the length at the open, while nothing was written
  std::int64_t openedMtime = -1;
  // Bytes read ahead from bufferAt; whole: the file ends where they end.
  std::string buffer;
  std::int64_t bufferAt = 0;
  bool whole = false;
  // WRITEs sent behind and not yet answered, oldest first, and the errno
  // of the first sent behind that failed (0: none).
  std::deque<std::uint32_t> behind;
  int late = 0;
  // The READs of the pieces after the buffer, in flight while the caller
  // works through the buffer, in the file's order.
  struct Ahead {
    std::int64_t at = 0;
    std::size_t length = 0;
    std::deque<std::uint32_t> ids;
  };
  std::deque<Ahead> next;
};

std::map<int, OpenFile> gFiles;

// What may still go behind in a server directory, by drive letter and
// path; a directory with little free space is written without write-behind.
struct Room {
  std::uint64_t bytes = 0;
  bool scarce = false;
  // A STATVFS on its way (AskRoom). Dropped with the rooms, its answer
  // is kept by the session unread: one small reply.
  std::uint32_t asked = 0;
};
std::map<std::string, Room> gRoomBehind;
constexpr std::uint64_t kLeastRoomBehind = std::uint64_t{16} << 20;
constexpr std::size_t kMostBehind = 64;  // WRITEs per file not yet answered

constexpr std::size_t kPiece = std::size_t{2} << 20;
constexpr std::size_t kMostAhead = std::size_t{8} << 20;
constexpr std::size_t kPiecesAhead = 2;  // of a file read on: 4 MiB in flight
constexpr std::size_t kMostFilesAhead = 512;

OpenFile* FindFile(int handle) {
  auto it = gFiles.find(handle);
  return it == gFiles.end() ? nullptr : &it->second;
}

int Claim(OpenFile f) {
  const int number = DriveClaimHandle(SftpDriveKind());
  gFiles.emplace(number, std::move(f));
  return number;
}

void Release(int handle) {
  gFiles.erase(handle);
  DriveReleaseHandle(handle);
}

int Fsync(SftpSession& s, const std::string& handle) {
  if (!Offers(s, kSftpFsync)) return kDosOk;  // the CLOSE is all there is
  const int error = SftpFsync(s, handle);
  return error == ENOTSUP ? kDosOk : Dos(error);
}

// An fsync of f's handle, with an FSTAT behind it in the same flight; one
// the server did confirms everything written, at that length.
int SyncSettling(OpenFile& f) {
  f.settled = false;
  f.syncedLength = -1;
  if (!Offers(*f.session, kSftpFsync)) return kDosOk;  // the CLOSE is all there is
  SftpRequest length;
  length.type = kSftpFstat;
  length.handle = f.handle;
  const std::uint32_t asked = SftpSend(*f.session, std::move(length));
  // The FSTAT goes out first: the fsync's own call sends and waits.
  const int condition = Fsync(*f.session, f.handle);
  const SftpStat st = SftpTakeStat(*f.session, asked);
  f.settled = condition == kDosOk;
  if (f.settled && st.error == 0 && (st.attrs.flags & kSftpAttrSize))
    f.syncedLength = static_cast<std::int64_t>(st.attrs.size);
  return condition;
}

// The length the server gave at the fsync of a file closed just now
// (ServerLength's answer within a second of the close, until the agent
// changes the file).
struct ClosedLength {
  char letter = 0;
  std::string path;
  std::int64_t length = -1;
  std::chrono::steady_clock::time_point at;
};
ClosedLength gClosedLength;

// A file just opened for writing will be written: the free space of its
// directory is asked now, its answer taken at the first write.
void AskRoom(const OpenFile& f) {
  if (f.handle.empty() || f.readOnly || !Offers(*f.session, kSftpStatvfs)) return;
  Room& room = gRoomBehind[std::string(1, f.letter) + f.dir];
  if (room.scarce || room.bytes > 0 || room.asked != 0) return;
  room.asked = SftpAskStatvfs(*f.session, f.dir);
}

// Whether size bytes may be written to f without waiting for the answers.
bool RoomBehind(OpenFile& f, std::size_t size) {
  if (f.handle.empty() || !Offers(*f.session, kSftpStatvfs)) return false;
  Room& room = gRoomBehind[std::string(1, f.letter) + f.dir];
  if (room.scarce) return false;
  if (room.bytes < size) {
    SftpStatvfs v;
    room.bytes = 0;
    const std::uint32_t asked = room.asked != 0 ? room.asked : SftpAskStatvfs(*f.session, f.dir);
    room.asked = 0;
    if (SftpTakeStatvfs(*f.session, asked, v) == 0) room.bytes = v.availableBlocks * v.fragmentSize / 2;
    if (room.bytes < kLeastRoomBehind / 2) {
      room.scarce = true;
      return false;
    }
  }
  if (room.bytes < size) return false;
  room.bytes -= size;
  return true;
}

// Takes the answers to f's writes sent behind that came, waiting for the
// oldest while more than most are open.
void TakeAnswered(OpenFile& f, std::size_t most) {
  while (!f.behind.empty() && (f.behind.size() > most || SftpAnswered(*f.session, f.behind.front()))) {
    SftpReply reply;
    const int error = SftpAwait(*f.session, f.behind.front(), reply);
    f.behind.pop_front();
    if (f.late == 0) f.late = error;
  }
}

// Sends data at offset as WRITEs without waiting for them.
void SendBehind(OpenFile& f, std::uint64_t offset, std::string_view data) {
  for (std::size_t at = 0; at < data.size(); at += kSftpMaxData) {
    SftpRequest q;
    q.type = kSftpWrite;
    q.handle = f.handle;
    q.offset = offset + at;
    q.data = std::string(data.substr(at, kSftpMaxData));
    f.behind.push_back(SftpSend(*f.session, std::move(q)));
  }
  TakeAnswered(f, kMostBehind);
}

// Forgets the piece read ahead of the buffer.
void DropNext(OpenFile& f) {
  for (const OpenFile::Ahead& piece : f.next)
    for (std::uint32_t id : piece.ids) SftpForget(*f.session, id);
  f.next.clear();
}

int WriteCondition(int error);

// Waits for every write of f sent behind: the condition of the first that
// failed, reported once.
int Settle(OpenFile& f) {
  TakeAnswered(f, 0);
  const int error = f.late;
  f.late = 0;
  return error == 0 ? kDosOk : WriteCondition(error);
}

// The condition of a WRITE: one the server refused without a reason
// ("failure", EPERM, after the open had passed the permissions) is a full
// disk, a quota or a file too large, which SFTP version 3 cannot tell apart.
int WriteCondition(int error) { return error == EPERM ? kDosDiskFull : Dos(error); }

// Sends the READs of length bytes from offset, all in flight together.
std::deque<std::uint32_t> SendPiece(SftpSession& s, const std::string& handle, std::int64_t offset,
                                    std::size_t length) {
  std::deque<std::uint32_t> ids;
  for (std::size_t at = 0; at < length; at += kSftpMaxData) {
    SftpRequest q;
    q.type = kSftpRead;
    q.handle = handle;
    q.offset = static_cast<std::uint64_t>(offset) + at;
    q.length = static_cast<std::uint32_t>(std::min<std::size_t>(kSftpMaxData, length - at));
    ids.push_back(SftpSend(s, std::move(q)));
  }
  return ids;
}

// The data of a piece's READs (SendPiece); shorter at the end of the file.
int TakePiece(SftpSession& s, std::deque<std::uint32_t>& ids, std::size_t length, std::string& data) {
  data.clear();
  int result = 0;
  bool ended = false;
  std::size_t at = 0;
  while (!ids.empty()) {
    SftpReply reply;
    const int error = SftpAwait(s, ids.front(), reply);
    ids.pop_front();
    const std::size_t asked = std::min<std::size_t>(kSftpMaxData, length - at);
    at += asked;
    if (result != 0 || ended) continue;
    if (error == ENODATA) {
      ended = true;
    } else if (error != 0) {
      result = error;
    } else {
      data += reply.data;
      if (reply.data.size() < asked) ended = true;  // the rest, if any, comes at the next read
    }
  }
  return result;
}

// --- Sources read ahead -------------------------------------------------------

struct Sweep {
  char letter = 0;
  std::string dir;
  std::vector<std::string> names;
  std::unordered_map<std::string, std::size_t> at;  // each name's place in names
  std::size_t next = 0;  // the first name not yet looked at for reading ahead
};
std::deque<Sweep> gSweeps;  // the last few, newest last

struct AheadFile {
  std::string data;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};
std::unordered_map<std::string, AheadFile> gReadAhead;  // by drive letter and path
std::size_t gHeld = 0;

std::string AheadKey(char letter, const std::string& path) { return std::string(1, letter) + path; }

// Reads ahead the sources that follow name in its directory's sweep.
void ReadNext(const Place& p) {
  if (gHeld >= kMostAhead / 2) return;
  Sweep* sweep = nullptr;
  for (Sweep& s : gSweeps)
    if (s.letter == p.letter && s.dir == p.dir) sweep = &s;
  if (!sweep) return;
  auto found = sweep->at.find(p.name);
  if (found == sweep->at.end()) return;
  // The names up to sweep->next were looked at already: each name is
  // looked at once, however long the sweep.
  std::size_t next = std::max(found->second + 1, sweep->next);
  std::vector<std::string> paths;
  std::vector<Entry> entries;
  std::size_t room = kMostAhead - gHeld;
  for (; next < sweep->names.size() && paths.size() < kMostFilesAhead; ++next) {
    auto e = p.listing->entries.find(sweep->names[next]);
    if (e == p.listing->entries.end() || !e->second.known || e->second.isDirectory) continue;
    if (e->second.size > room) break;
    const std::string path = Join(p.dir, e->second.hostName);
    if (gReadAhead.count(AheadKey(p.letter, path))) continue;
    room -= e->second.size;
    paths.push_back(path);
    entries.push_back(e->second);
  }
  if (paths.size() < 2) return;  // one file is read as well when it is opened
  sweep->next = next;
  std::vector<SftpFileData> files = SftpReadFiles(*p.session, paths);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (files[i].error != 0 || files[i].data.size() != entries[i].size) continue;
    gHeld += files[i].data.size();
    ++Counts().filesReadAhead;
    gReadAhead[AheadKey(p.letter, paths[i])] = {std::move(files[i].data), entries[i].size, entries[i].mtime};
  }
}

}  // namespace

bool TakeReadAhead(const Place& p, std::string& data) {
  auto it = gReadAhead.find(AheadKey(p.letter, p.path));
  bool taken = false;
  if (it != gReadAhead.end()) {
    // Served only while the listing says the file is as it was read.
    taken = it->second.size == p.entry.size && it->second.mtime == p.entry.mtime && p.entry.known;
    gHeld -= it->second.data.size();
    if (taken) data = std::move(it->second.data);
    gReadAhead.erase(it);
  }
  ReadNext(p);
  return taken;
}

void KeepReadAhead(char letter, const std::string& path, std::string data, std::uint64_t size,
                   std::int64_t mtime) {
  const std::string key = AheadKey(letter, path);
  if (gReadAhead.count(key) || gHeld + data.size() > kMostAhead) return;
  gHeld += data.size();
  ++Counts().filesReadAhead;
  gReadAhead[key] = {std::move(data), size, mtime};
}

void ForgetClosedLength(char letter, const std::string& dir) {
  const std::string& path = gClosedLength.path;
  if (gClosedLength.letter == letter && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
      path[dir.size()] == '/')
    gClosedLength = {};
}

bool HeldAhead(char letter, const std::string& path) { return gReadAhead.count(AheadKey(letter, path)) != 0; }

void NoteSweep(char letter, const std::string& dir, const std::vector<std::string>& names) {
  for (auto it = gSweeps.begin(); it != gSweeps.end(); ++it) {
    if (it->letter == letter && it->dir == dir) {
      gSweeps.erase(it);
      break;
    }
  }
  Sweep sweep{letter, dir, names, {}, 0};
  for (std::size_t i = 0; i < names.size(); ++i) sweep.at.emplace(names[i], i);
  gSweeps.push_back(std::move(sweep));
  if (gSweeps.size() > 4) gSweeps.pop_front();
}

void DropReadsAhead() {
  gReadAhead.clear();
  gSweeps.clear();
  gHeld = 0;
}

void CloseAllFiles() {
  gRoomBehind.clear();
  gClosedLength = {};
  while (!gFiles.empty()) {
    auto it = gFiles.begin();
    OpenFile& f = it->second;
    if (f.session && !SftpIsLost(*f.session)) {
      Settle(f);
      DropNext(f);
      if (!f.handle.empty()) SftpClose(*f.session, f.handle);
      if (f.temporary) SftpRemove(*f.session, f.path);
    }
    Release(it->first);
  }
}

namespace {

// --- Handles ---------------------------------------------------------------------

int Open(const std::string& dosName, HostOpenMode mode, int& handle) {
  SftpTraceAsker("Open");
  handle = -1;
  const bool creating = mode == HostOpenMode::CreateTruncate || mode == HostOpenMode::CreateExclusive;
  const std::uint32_t readWrite = kSftpOpenRead | kSftpOpenWrite;
  const std::uint32_t createNew = readWrite | kSftpOpenCreate | kSftpOpenExclusive;
  OpenAlong along;
  Place p = mode == HostOpenMode::CreateTruncate ? Resolve(dosName, false)
            : ResolveOpening(dosName,
                             mode == HostOpenMode::ReadOnly          ? kSftpOpenRead
                             : mode == HostOpenMode::CreateExclusive ? createNew
                                                                     : readWrite,
                             along);
  if (p.condition != kDosOk || p.isRoot()) TakeOpened(along, {}, 0);
  if (p.condition != kDosOk) return creating ? PathCondition(p.condition) : p.condition;
  if (p.isRoot()) return creating ? kDosAccessDenied : kDosFileNotFound;
  SftpSession& s = *p.session;
  OpenFile f;
  f.letter = p.letter;
  f.session = p.session;
  f.dir = p.dir;
  f.dosName = p.name;
  f.path = p.path;
  SftpOpened opened;
  switch (mode) {
    case HostOpenMode::ReadWrite:
    case HostOpenMode::ReadOnly: {
      const bool file = p.exists && !p.entry.isDirectory;
      f.readOnly = mode == HostOpenMode::ReadOnly || ReadOnlyFile(p.entry);
      const std::uint32_t pflags = f.readOnly ? kSftpOpenRead : readWrite;
      if (file && f.readOnly && TakeReadAhead(p, f.buffer)) {
        TakeOpened(along, {}, 0);
        f.whole = true;
        f.openedLength = static_cast<std::int64_t>(f.buffer.size());
        f.openedMtime = p.entry.mtime;
        handle = Claim(std::move(f));
        return kDosOk;
      }
      opened.handle = TakeOpened(along, file ? p.path : std::string(), pflags);
      if (!p.exists) return kDosFileNotFound;
      if (p.entry.isDirectory) return kDosAccessDenied;
      f.openedLength = static_cast<std::int64_t>(p.entry.size);
      f.openedMtime = p.entry.mtime;
      if (!opened.handle.empty()) break;
      opened = SftpOpen(s, p.path, pflags);
      if (!f.readOnly && (opened.error == EACCES || opened.error == EPERM)) {
        f.readOnly = true;
        opened = SftpOpen(s, p.path, kSftpOpenRead);
      }
      if (opened.error == ENOENT) NoteRemoved(p.letter, p.dir, p.name);
      break;
    }
    case HostOpenMode::CreateTruncate: {
      if (p.exists && (p.entry.isDirectory || ReadOnlyFile(p.entry))) return kDosAccessDenied;
      const std::uint32_t flags = kSftpOpenRead | kSftpOpenWrite;
      if (p.exists) {
        opened = SftpOpen(s, p.path, flags | kSftpOpenTruncate);
        // Written: archive, kept in the owner execute bit.
        if (opened.error == 0 && !(p.entry.mode & S_IXUSR)) {
          SftpAttributes a;
          a.flags = kSftpAttrPermissions;
          a.permissions = (p.entry.mode & 07777) | S_IXUSR;
          SftpFsetstat(s, opened.handle, a);
        }
      } else {
        opened = SftpOpen(s, p.path, flags | kSftpOpenCreate | kSftpOpenExclusive, NewFileAttributes());
        if (opened.error == EEXIST) {
          SftpStat st = SftpLstat(s, p.path);
          opened.error = st.error == 0 && S_ISREG(st.attrs.permissions) ? 0 : EACCES;
          if (opened.error == 0) opened = SftpOpen(s, p.path, flags | kSftpOpenTruncate);
        }
      }
      if (opened.error == 0) {
        if (p.exists) NoteChanged(p.letter, p.dir, p.name);
        else NoteCreated(p.letter, p.dir, p.name, p.name);
      }
      f.written = true;
      f.settled = true;  // empty, as the server confirmed at the OPEN
      break;
    }
    case HostOpenMode::CreateExclusive: {
      f.path = Join(p.dir, p.name);
      // The create sent along with the lookup made the file, or nothing.
      opened.handle = TakeOpened(along, f.path, createNew);
      if (opened.handle.empty()) {
        if (p.exists && p.entry.hostName != p.name) return kDosFileExists;
        opened = SftpOpen(s, f.path, createNew, NewFileAttributes());
      }
      if (opened.error == 0) NoteCreated(p.letter, p.dir, p.name, p.name);
      f.written = true;
      f.settled = true;
      break;
    }
  }
  if (opened.error != 0) {
    return Dos(opened.error, {.exclusiveCreate = creating});
  }
  f.handle = std::move(opened.handle);
  AskRoom(f);
  handle = Claim(std::move(f));
  return kDosOk;
}

int Close(int handle) {
  SftpTraceAsker("Close");
  OpenFile* f = FindFile(handle);
  if (!f) return kDosInvalidHandle;
  int condition = Settle(*f);
  DropNext(*f);
  if (!f->handle.empty()) {
    // A handle nothing was written through, or nothing since the server
    // confirmed it, has nothing the CLOSE could still refuse: it is not
    // waited for.
    const bool onlyRead = (!f->written || f->settled) && !f->temporary;
    const int closed = Dos(onlyRead ? SftpCloseBehind(*f->session, f->handle) : SftpClose(*f->session, f->handle));
    if (condition == kDosOk) condition = closed;
  }
  if (f->written) NoteChanged(f->letter, f->dir, f->dosName);
  if (f->settled && f->syncedLength >= 0 && !f->temporary)
    gClosedLength = {f->letter, f->path, f->syncedLength, std::chrono::steady_clock::now()};
  if (f->temporary) {
    SftpRemove(*f->session, f->path);
    NoteTemporary(f->letter, f->dir, f->tempName, false);
  }
  Release(handle);
  return condition;
}

int Read(int handle, char* data, std::size_t size, std::size_t& got) {
  SftpTraceAsker("Read");
  got = 0;
  OpenFile* f = FindFile(handle);
  if (!f) return kDosInvalidHandle;
  if (const int late = Settle(*f); late != kDosOk) return late;
  while (got < size) {
    const std::int64_t end = f->bufferAt + static_cast<std::int64_t>(f->buffer.size());
    if (f->pos >= f->bufferAt && f->pos < end) {
      const std::size_t n = std::min<std::size_t>(size - got, static_cast<std::size_t>(end - f->pos));
      std::memcpy(data + got, f->buffer.data() + (f->pos - f->bufferAt), n);
      got += n;
      f->pos += static_cast<std::int64_t>(n);
      continue;
    }
    if (f->whole || f->handle.empty()) break;
    // A piece ahead: what is asked, or up to the end the listing told (one
    // byte past it, so that the end is seen), within 2 MiB.
    std::size_t want = size - got;
    if (f->openedLength >= f->pos) {
      want = std::max(want, std::min(kPiece, static_cast<std::size_t>(f->openedLength - f->pos) + 1));
    } else {
      want = std::max(want, kPiece);
    }
    std::string piece;
    std::deque<std::uint32_t> ids;
    std::size_t length = want;
    if (!f->next.empty() && f->next.front().at == f->pos && f->next.front().length >= std::min(want, kPiece)) {
      ids = std::move(f->next.front().ids);
      length = f->next.front().length;
      f->next.pop_front();
    } else {
      DropNext(*f);
      ids = SendPiece(*f->session, f->handle, f->pos, want);
    }
    const int error = TakePiece(*f->session, ids, length, piece);
    if (error != 0) return Dos(error);
    f->buffer = std::move(piece);
    f->bufferAt = f->pos;
    if (f->buffer.empty()) break;
    // A file read on through whole pieces: the next pieces are asked for
    // now, so that they come while the caller works through this one.
    if (f->buffer.size() < kPiece) continue;
    std::int64_t after = f->next.empty() ? f->bufferAt + static_cast<std::int64_t>(f->buffer.size())
                                         : f->next.back().at + static_cast<std::int64_t>(f->next.back().length);
    while (f->next.size() < kPiecesAhead && f->openedLength > after) {
      OpenFile::Ahead piece;
      piece.at = after;
      piece.length = std::min(kPiece, static_cast<std::size_t>(f->openedLength - after) + 1);
      piece.ids = SendPiece(*f->session, f->handle, after, piece.length);
      after += static_cast<std::int64_t>(piece.length);
      f->next.push_back(std::move(piece));
    }
  }
  return kDosOk;
}

void DropBuffer(OpenFile& f) {
  f.buffer.clear();
  f.bufferAt = 0;
  DropNext(f);
}

int Write(int handle, const char* data, std::size_t size, std::size_t& written) {
  SftpTraceAsker("Write");
  written = 0;
  OpenFile* f = FindFile(handle);
  if (!f) return kDosInvalidHandle;
  if (f->readOnly) return kDosAccessDenied;
  f->written = true;
  f->settled = false;
  DropBuffer(*f);
  // A write sent behind that failed ends this one at once, as a full disk
  // ends it short.
  TakeAnswered(*f, kMostBehind);
  if (f->late != 0) {
    const int late = Settle(*f);
    return late == kDosDiskFull ? kDosOk : late;
  }
  if (RoomBehind(*f, size)) {
    SendBehind(*f, static_cast<std::uint64_t>(f->pos), {data, size});
    if (SftpIsLost(*f->session)) return Settle(*f);  // a device error at once
    written = size;
    f->pos += static_cast<std::int64_t>(size);
    return kDosOk;
  }
  if (const int late = Settle(*f); late != kDosOk) return late == kDosDiskFull ? kDosOk : late;
  const int error = SftpWriteAll(*f->session, f->handle, static_cast<std::uint64_t>(f->pos), {data, size});
  // A full disk ends the write short (what of it landed is not told).
  if (WriteCondition(error) == kDosDiskFull) return kDosOk;
  if (error != 0) return Dos(error);
  written = size;
  f->pos += static_cast<std::int64_t>(size);
  return kDosOk;
}

int WriteAt(int handle, std::int64_t offset, const char* data, std::size_t size, std::size_t& written) {
  SftpTraceAsker("WriteAt");
  written = 0;
  OpenFile* f = FindFile(handle);
  if (!f) return kDosInvalidHandle;
  if (f->readOnly) return kDosAccessDenied;
  if (offset < 0) return kDosInvalidFunction;
  f->written = true;
  f->settled = false;
  DropBuffer(*f);
  if (const int late = Settle(*f); late != kDosOk) return late == kDosDiskFull ? kDosOk : late;
  const int error = SftpWriteAll(*f->session, f->handle, static_cast<std::uint64_t>(offset), {data, size});
  if (WriteCondition(error) == kDosDiskFull) return kDosOk;
  if (error != 0) return Dos(error);
  written = size;
  return kDosOk;
}

// What the open found (while nothing was written through the handle), else
// the server's FSTAT: length and time.
int Attributes(int handle, std::int64_t& length, std::int64_t& mtime) {
  OpenFile* f = FindFile(handle);
  if (!f) return kDosInvalidHandle;
  if ((!f->written && f->openedLength >= 0) || f->handle.empty()) {
    length = f->openedLength;
    mtime = f->openedMtime;
    return kDosOk;
  }
  if (const int late = Settle(*f); late != kDosOk) return late;
  SftpStat st = SftpFstat(*f->session, f->handle);
  if (st.error != 0) return Dos(st.error);
  length = static_cast<std::int64_t>(st.attrs.size);
  mtime = st.attrs.mtime;
  return kDosOk;
}

int Length(int handle, std::int64_t& length) {
  SftpTraceAsker("Length");
  std::int64_t mtime = 0;
  return Attributes(handle, length, mtime);
}

int SeekCurrent(int handle, std::int64_t offset) {
  SftpTraceAsker("SeekCurrent");
  OpenFile* f = FindFile(handle);
  if (!f) return kDosInvalidHandle;
  if (f->pos + offset < 0) return kDosInvalidFunction;
  f->pos += offset;
  return kDosOk;
}

int HandleTime(int handle, std::int64_t& mtime) {
  SftpTraceAsker("HandleTime");
  std::int64_t length = 0;
  return Attributes(handle, length, mtime);
}

int SetHandleTime(int handle, std::int64_t mtime) {
  SftpTraceAsker("SetHandleTime");
  OpenFile* f = FindFile(handle);
  if (!f) return kDosInvalidHandle;
  if (f->readOnly) return kDosAccessDenied;
  // After every write, which would change the time again.
  if (const int late = Settle(*f); late != kDosOk) return late;
  SftpAttributes a;
  a.flags = kSftpAttrTimes;
  a.atime = a.mtime = static_cast<std::uint32_t>(mtime);
  f->settled = false;
  const int error = SftpFsetstat(*f->session, f->handle, a);
  if (error != 0) return Dos(error);
  f->written = true;
  return kDosOk;
}

int Copy(int from, int to, std::int64_t length, std::int64_t& moved, bool& sourceEnded) {
  SftpTraceAsker("Copy");
  moved = 0;
  sourceEnded = false;
  OpenFile* in = FindFile(from);
  OpenFile* out = FindFile(to);
  if (!in || !out) return kDosInvalidHandle;
  if (out->readOnly) return kDosAccessDenied;
  out->written = true;
  DropBuffer(*out);
  if (const int late = Settle(*out); late != kDosOk) return late == kDosDiskFull ? kDosOk : late;
  std::string piece;
  while (moved < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - moved, kPiece));
    piece.resize(want);
    std::size_t got = 0;
    int condition = Read(from, piece.data(), want, got);
    if (condition != kDosOk) return condition;
    if (got == 0) {
      sourceEnded = true;
      return kDosOk;
    }
    const int error =
        SftpWriteAll(*out->session, out->handle, static_cast<std::uint64_t>(out->pos), {piece.data(), got});
    if (WriteCondition(error) == kDosDiskFull) {
      // The destination filled: the source stands where the copy stopped.
      in->pos -= static_cast<std::int64_t>(got);
      return kDosOk;
    }
    if (error != 0) return Dos(error);
    out->pos += static_cast<std::int64_t>(got);
    moved += static_cast<std::int64_t>(got);
    if (got < want) {
      sourceEnded = true;
      return kDosOk;
    }
  }
  return kDosOk;
}

bool HandleOpen(int handle) { return FindFile(handle) != nullptr; }

int RewriteWhole(int handle, const std::string& content) {
  SftpTraceAsker("RewriteWhole");
  OpenFile* f = FindFile(handle);
  if (!f) return kDosInvalidHandle;
  if (f->readOnly) return kDosAccessDenied;
  f->written = true;
  f->settled = false;
  DropBuffer(*f);
  Settle(*f);  // the whole content is written again
  SftpAttributes a;
  a.flags = kSftpAttrSize;
  a.size = 0;
  int error = SftpFsetstat(*f->session, f->handle, a);
  if (error == 0) error = SftpWriteAll(*f->session, f->handle, 0, content);
  if (error != 0) return WriteCondition(error);
  f->pos = static_cast<std::int64_t>(content.size());
  return SyncSettling(*f);
}

int SyncHandle(int handle) {
  SftpTraceAsker("SyncHandle");
  OpenFile* f = FindFile(handle);
  if (!f) return kDosInvalidHandle;
  if (f->handle.empty()) return kDosOk;
  if (const int late = Settle(*f); late != kDosOk) return late;
  return SyncSettling(*f);
}

// --- Temporaries ---------------------------------------------------------------

int CreateTemporary(const std::string& dosDirectory, int& handle) {
  SftpTraceAsker("CreateTemporary");
  handle = -1;
  Place p = DirectoryOf(dosDirectory);
  if (p.condition != kDosOk) return p.condition;
  OpenFile f;
  f.letter = p.letter;
  f.session = p.session;
  f.dir = p.dir;
  f.temporary = true;
  f.written = false;
  f.tempName = TempName();
  f.path = Join(p.dir, f.tempName);
  SftpOpened opened = SftpOpen(*p.session, f.path,
                               kSftpOpenRead | kSftpOpenWrite | kSftpOpenCreate | kSftpOpenExclusive,
                               NewFileAttributes());
  if (opened.error == ENOENT) return kDosPathNotFound;  // the directory went
  if (opened.error != 0) return Dos(opened.error, {.exclusiveCreate = true});
  f.handle = std::move(opened.handle);
  NoteTemporary(p.letter, p.dir, f.tempName, true);
  handle = Claim(std::move(f));
  return kDosOk;
}

int Reserve(int handle, std::int64_t) {
  SftpTraceAsker("Reserve");
  OpenFile* f = FindFile(handle);
  if (!f) return kDosInvalidHandle;
  return f->readOnly ? kDosAccessDenied : kDosOk;
}

int CommitTemporary(int handle, const std::string& dosName, bool) {
  SftpTraceAsker("CommitTemporary");
  OpenFile* found = FindFile(handle);
  if (!found || !found->temporary) return kDosInvalidHandle;
  OpenFile f = std::move(*found);
  Release(handle);
  SftpSession& s = *f.session;
  int condition = Settle(f);
  const int closed = Dos(SftpClose(s, f.handle));
  if (condition == kDosOk) condition = closed;
  Place p;
  if (condition == kDosOk) {
    p = Resolve(dosName, false);
    condition = PathCondition(p.condition);
    if (condition == kDosOk && p.isRoot()) condition = kDosAccessDenied;
    if (condition == kDosOk && p.exists && (p.entry.isDirectory || ReadOnlyFile(p.entry))) {
      condition = kDosAccessDenied;
    }
    if (condition == kDosOk && p.letter != f.letter) condition = kDosNotSameDevice;
  }
  if (condition == kDosOk) {
    // Over the old file at once; to a free name only while it is free.
    const int error = p.exists ? RenameOver(s, f.path, p.path) : LinkFresh(s, f.path, p.path);
    if (error == EEXIST) condition = kDosAccessDenied;
    else if (error != 0) condition = Dos(error);
  }
  if (condition != kDosOk) {
    if (!SftpIsLost(s)) SftpRemove(s, f.path);
    NoteTemporary(f.letter, f.dir, f.tempName, false);
    return condition;
  }
  NoteTemporary(f.letter, f.dir, f.tempName, false);
  if (p.exists) NoteChanged(p.letter, p.dir, p.name);
  else NoteCreated(p.letter, p.dir, p.name, p.name);
  return kDosOk;
}

int DiscardTemporary(int handle) {
  SftpTraceAsker("DiscardTemporary");
  OpenFile* f = FindFile(handle);
  if (!f || !f->temporary) return kDosInvalidHandle;
  return Close(handle);
}

int RemoveStaleTemporaries(const std::string& dosDirectory) {
  SftpTraceAsker("RemoveStaleTemporaries");
  Place p = DirectoryOf(dosDirectory);
  if (p.condition != kDosOk) return p.condition;
  std::vector<std::string>& temporaries = p.listing->temporaries;
  if (temporaries.empty()) return kDosOk;
  std::vector<std::string> kept;
  std::vector<SftpRequest> removals;
  const std::size_t prefix = std::strlen(kTempPrefix);
  for (const std::string& name : temporaries) {
    const long pid = std::strtol(name.c_str() + prefix, nullptr, 10);
    const std::string path = Join(p.dir, name);
    bool open = false;
    for (const auto& [number, f] : gFiles) open = open || (f.temporary && f.path == path);
    if ((pid == getpid() && open) || (pid != getpid() && pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0)) {
      kept.push_back(name);  // in use, here or by another agent
      continue;
    }
    SftpRequest q;
    q.type = kSftpRemove;
    q.path = path;
    removals.push_back(std::move(q));
  }
  std::vector<SftpReply> replies;
  std::vector<int> errors;
  SftpExchange(*p.session, removals, replies, errors);
  if (SftpIsLost(*p.session)) return kDosGeneralFailure;
  temporaries = std::move(kept);
  return kDosOk;
}

// --- Locks and the shared logs ----------------------------------------------------

int CreateLockFile(const std::string& dosName) {
  SftpTraceAsker("CreateLockFile");
  Place p = Holder(dosName);
  if (p.condition != kDosOk) return p.condition;
  SftpAttributes plain;
  plain.flags = kSftpAttrPermissions;
  plain.permissions = 0666;  // no stored attributes: archive stays off
  SftpOpened opened =
      SftpOpen(*p.session, p.path, kSftpOpenWrite | kSftpOpenCreate | kSftpOpenExclusive, plain);
  if (opened.error != 0) return Dos(opened.error, {.exclusiveCreate = true});
  // The lock is there once the OPEN is answered; the empty file's CLOSE
  // has nothing to refuse.
  const int condition = Dos(SftpCloseBehind(*p.session, opened.handle));
  NoteCreated(p.letter, p.dir, p.name, p.name);
  return condition;
}

int RemoveLockFile(const std::string& dosName) {
  SftpTraceAsker("RemoveLockFile");
  Place p = Holder(dosName);
  if (p.condition != kDosOk) return p.condition;
  if (HostLockRemovalFault()) return kDosGeneralFailure;
  const int condition = Dos(SftpRemove(*p.session, p.path));
  NoteRemoved(p.letter, p.dir, p.name);
  return condition;
}

int LookAtLock(const std::string& dosName, HostLockStamp& stamp) {
  SftpTraceAsker("LookAtLock");
  stamp = {};
  Place p = Holder(dosName);
  if (p.condition != kDosOk) return p.condition;
  SftpStat st = SftpLstat(*p.session, p.path);
  if (st.error != 0) return Dos(st.error);
  stamp.mtime = st.attrs.mtime;
  stamp.mtimeNs = stamp.mtime * 1000000000;
  stamp.size = st.attrs.size;  // no inode numbers over SFTP: time and length decide
  return kDosOk;
}

int BreakStaleLock(const std::string& dosName, const HostLockStamp& stale) {
  SftpTraceAsker("BreakStaleLock");
  Place p = Holder(dosName);
  if (p.condition != kDosOk) return p.condition;
  SftpSession& s = *p.session;
  const std::string breakPath = Join(p.dir, ".kvbrk-" + p.name + "-" + std::to_string(stale.mtime));
  // The second name only one breaker can take: a hardlink, else a rename
  // (OpenSSH's refuses a name that exists), put back when not the stale lock.
  bool linked = Offers(s, kSftpHardlink);
  int error = linked ? SftpHardlink(s, p.path, breakPath) : ENOTSUP;
  if (error == ENOTSUP) {
    linked = false;
    error = SftpRename(s, p.path, breakPath);
  }
  if (error == EPERM && SftpLstat(s, breakPath).error == 0) return kDosFileExists;
  if (error == ENOENT || (error == EPERM && SftpLstat(s, p.path).error == ENOENT)) return kDosFileNotFound;
  if (error != 0) return Dos(error);
  if (!linked) NoteRemoved(p.letter, p.dir, p.name);
  SftpStat st = SftpLstat(s, breakPath);
  const bool same = st.error == 0 && st.attrs.mtime == stale.mtime && st.attrs.size == stale.size;
  if (!same) {
    if (!linked && SftpRename(s, breakPath, p.path) == 0) {
      NoteCreated(p.letter, p.dir, p.name, p.name);
      return kDosFileExists;
    }
    SftpRemove(s, breakPath);
    return SftpIsLost(s) ? kDosGeneralFailure : kDosFileExists;
  }
  int condition = kDosOk;
  if (linked) condition = Dos(SftpRemove(s, p.path));
  NoteRemoved(p.letter, p.dir, p.name);
  SftpRemove(s, breakPath);
  return condition;
}

// Makes a file holding content from the moment its name appears: written
// under a temporary name, then linked in only where the name is free.
int CreateWhole(SftpSession& s, const std::string& dir, const std::string& name, const std::string& content) {
  const std::string temp = Join(dir, TempName());
  SftpOpened opened = SftpOpen(s, temp, kSftpOpenWrite | kSftpOpenCreate | kSftpOpenExclusive, NewFileAttributes());
  if (opened.error != 0) return Dos(opened.error, {.exclusiveCreate = true});
  int condition = kDosOk;
  if (content.size() <= kSftpMaxBlock) {
    // The content, its fsync, the length and the CLOSE in one flight.
    const SftpAppended a = SftpAppendAndClose(s, opened.handle, content);
    condition = WriteCondition(a.error);
    if (condition == kDosOk && a.after.error == 0 && a.after.attrs.size < content.size()) condition = kDosDiskFull;
    if (condition == kDosOk) condition = Dos(a.closeError);
  } else {
    condition = WriteCondition(SftpWriteAll(s, opened.handle, 0, content));
    if (condition == kDosOk) condition = Fsync(s, opened.handle);
    const int closed = Dos(SftpClose(s, opened.handle));
    if (condition == kDosOk) condition = closed;
  }
  int error = condition == kDosOk ? LinkFresh(s, temp, Join(dir, name)) : -1;
  if (error != 0 && !SftpIsLost(s)) SftpRemove(s, temp);
  if (condition != kDosOk) return condition;
  if (error == EEXIST) return kDosFileExists;
  return Dos(error);
}

// The open for one append: the file opened with APPEND, or, where it is
// missing, made whole from headingIfNew and data at once (created).
int OpenForAppend(const std::string& dosName, const std::string& data, const std::string& headingIfNew, Place& p,
                  std::string& handle, bool& created) {
  created = false;
  const std::uint32_t pflags = kSftpOpenWrite | kSftpOpenAppend;
  OpenAlong along;
  p = ResolveOpening(dosName, pflags, along);
  const bool writable = p.condition == kDosOk && !p.isRoot() && p.exists && !p.entry.isDirectory &&
                        !ReadOnlyFile(p.entry);
  handle = TakeOpened(along, writable ? p.path : std::string(), pflags);
  if (!handle.empty()) return kDosOk;
  if (p.condition != kDosOk) return PathCondition(p.condition);
  if (p.isRoot()) return kDosAccessDenied;
  if (p.exists && (p.entry.isDirectory || ReadOnlyFile(p.entry))) return kDosAccessDenied;
  SftpSession& s = *p.session;
  if (p.exists) {
    SftpOpened opened = SftpOpen(s, p.path, pflags);
    if (opened.error != ENOENT) {
      handle = std::move(opened.handle);
      return Dos(opened.error);
    }
  }
  int condition = CreateWhole(s, p.dir, p.name, headingIfNew + data);
  if (condition == kDosOk) {
    NoteCreated(p.letter, p.dir, p.name, p.name);
    created = true;
    return kDosOk;
  }
  if (condition != kDosFileExists) return condition;
  p.path = Join(p.dir, p.name);
  SftpOpened opened = SftpOpen(s, p.path, kSftpOpenWrite | kSftpOpenAppend);
  handle = std::move(opened.handle);
  return Dos(opened.error);
}

int AppendToFile(const std::string& dosName, const std::string& data, const std::string& headingIfNew) {
  SftpTraceAsker("AppendToFile");
  Place p;
  std::string handle;
  bool created = false;
  int condition = OpenForAppend(dosName, data, headingIfNew, p, handle, created);
  if (condition != kDosOk || created) return condition;
  SftpSession& s = *p.session;
  if (!data.empty()) condition = WriteCondition(SftpAppend(s, handle, data));
  SftpClose(s, handle);
  NoteChanged(p.letter, p.dir, p.name);
  return condition;
}

int AppendLogBlock(const std::string& dosName, const std::string& data, const std::string& headingIfNew) {
  SftpTraceAsker("AppendLogBlock");
  Place p;
  std::string handle;
  bool created = false;
  int condition = OpenForAppend(dosName, data, headingIfNew, p, handle, created);
  if (condition != kDosOk || created) return condition;
  SftpSession& s = *p.session;
  NoteChanged(p.letter, p.dir, p.name);
  if (data.empty()) {
    SftpClose(s, handle);
    return kDosOk;
  }
  // The length before, the block, its fsync, the length after and the
  // CLOSE in one flight: the lock is held for one round trip of it.
  const SftpAppended a = SftpAppendAndClose(s, handle, data);
  condition = a.before.error != 0 ? Dos(a.before.error) : WriteCondition(a.error);
  if (condition == kDosOk && a.after.error == 0 && a.after.attrs.size < a.before.attrs.size + data.size())
    condition = kDosDiskFull;
  if (condition == kDosOk) condition = Dos(a.closeError);
  if (condition == kDosOk || SftpIsLost(s)) return condition;
  // Whatever failed, no part of the block stays: the file is cut back to
  // its length before (known from the length after when the first FSTAT
  // failed), through a handle of its own so that the cut is synced.
  SftpAttributes cut;
  cut.flags = kSftpAttrSize;
  if (a.before.error == 0) cut.size = a.before.attrs.size;
  else if (a.error == 0 && a.after.error == 0 && a.after.attrs.size >= data.size())
    cut.size = a.after.attrs.size - data.size();
  else return condition;
  SftpOpened again = SftpOpen(s, p.path, kSftpOpenWrite);
  const bool wasCut = again.error == 0 && SftpFsetstat(s, again.handle, cut) == 0 && Fsync(s, again.handle) == kDosOk;
  if (again.error == 0) SftpClose(s, again.handle);
  if (!wasCut && !SftpIsLost(s)) SftpSetstat(s, p.path, cut);
  return condition;
}

int ServerLength(const std::string& dosName, std::int64_t& length) {
  SftpTraceAsker("ServerLength");
  Place p = Holder(dosName);
  if (p.condition != kDosOk) return p.condition;
  const ClosedLength& c = gClosedLength;
  if (c.letter == p.letter && c.path == p.path && std::chrono::steady_clock::now() - c.at < std::chrono::seconds(1)) {
    length = c.length;
    return kDosOk;
  }
  SftpStat st = SftpLstat(*p.session, p.path);
  if (st.error != 0) return Dos(st.error);
  length = static_cast<std::int64_t>(st.attrs.size);
  return kDosOk;
}

int ReplaceFile(const std::string& dosName, const std::string& content, int attributes) {
  SftpTraceAsker("ReplaceFile");
  Place p = Resolve(dosName, false);
  if (p.condition != kDosOk) return PathCondition(p.condition);
  if (p.isRoot()) return kDosAccessDenied;
  if (p.exists && (p.entry.isDirectory || ReadOnlyFile(p.entry))) return kDosAccessDenied;
  SftpSession& s = *p.session;
  const std::string temp = Join(p.dir, TempName());
  // The permissions of the file replaced (or a new file's), with archive
  // in the owner execute bit and read-only in the write bits.
  SftpAttributes a = NewFileAttributes();
  if (p.exists) a.permissions = p.entry.mode & 07777;
  a.permissions = (attributes & kDosArchiveBit) ? (a.permissions | S_IXUSR) : (a.permissions & ~std::uint32_t{S_IXUSR});
  SftpOpened opened = SftpOpen(s, temp, kSftpOpenWrite | kSftpOpenCreate | kSftpOpenExclusive, a);
  if (opened.error != 0) return Dos(opened.error, {.exclusiveCreate = true});
  int condition = WriteCondition(SftpWriteAll(s, opened.handle, 0, content));
  if (condition == kDosOk) condition = Fsync(s, opened.handle);
  // Hidden and system cannot be kept: the content still replaces the old,
  // and the failure is what the call reports.
  const int attrCondition = (attributes & (kDosHiddenBit | kDosSystemBit)) ? kDosAccessDenied : kDosOk;
  if (condition == kDosOk && (p.exists || (attributes & kDosReadOnlyBit))) {
    SftpAttributes mode;
    mode.flags = kSftpAttrPermissions;
    mode.permissions = a.permissions;
    if (attributes & kDosReadOnlyBit) mode.permissions &= ~std::uint32_t{0222};
    // A new file's permissions after the server's umask: asked once.
    if (!p.exists) {
      SftpStat st = SftpFstat(s, opened.handle);
      if (st.error == 0) mode.permissions = st.attrs.permissions & 07777 & ~std::uint32_t{0222};
    }
    condition = Dos(SftpFsetstat(s, opened.handle, mode));
  }
  const int closed = Dos(SftpClose(s, opened.handle));
  if (condition == kDosOk) condition = closed;
  if (condition == kDosOk) {
    const int error = p.exists ? RenameOver(s, temp, p.path) : LinkFresh(s, temp, p.path);
    condition = error == EEXIST ? kDosAccessDenied : Dos(error);
  }
  if (condition != kDosOk) {
    if (!SftpIsLost(s)) SftpRemove(s, temp);
    return condition;
  }
  if (p.exists) NoteChanged(p.letter, p.dir, p.name);
  else NoteCreated(p.letter, p.dir, p.name, p.name);
  return attrCondition;
}

}  // namespace

void FillFileOperations(DriveKind& k) {
  k.appendToFile = AppendToFile;
  k.replaceFile = ReplaceFile;
  k.createLockFile = CreateLockFile;
  k.removeLockFile = RemoveLockFile;
  k.lookAtLock = LookAtLock;
  k.breakStaleLock = BreakStaleLock;
  k.appendLogBlock = AppendLogBlock;
  k.serverLength = ServerLength;
  k.open = Open;
  k.close = Close;
  k.read = Read;
  k.write = Write;
  k.writeAt = WriteAt;
  k.length = Length;
  k.seekCurrent = SeekCurrent;
  k.handleTime = HandleTime;
  k.setHandleTime = SetHandleTime;
  k.copy = Copy;
  k.handleOpen = HandleOpen;
  k.rewriteWhole = RewriteWhole;
  k.syncHandle = SyncHandle;
  k.createTemporary = CreateTemporary;
  k.reserve = Reserve;
  k.commitTemporary = CommitTemporary;
  k.discardTemporary = DiscardTemporary;
  k.removeStaleTemporaries = RemoveStaleTemporaries;
}

}  // namespace kovra::sftpdrive
