// The preview overlay: the host layer's file services answered from an
// overlay in memory laid over the real files, which are only read (the
// mode, its switches and the record's form are in preview.h).
//
// What it records. By DOS path (gNodes), each entry the run created,
// changed or removed: a file, whose bytes are those of a real file it
// refers to (its own path, the one it was renamed from, or the real file
// it is a whole copy of) until the run reads or changes them, and then
// held here; a directory, where one the run made is opaque (nothing real
// below it shows); or an absent entry, hiding a real one the run removed.
// Beside the entries: the open handles (a real handle, read-only, on a
// file the run left alone; for a temporary, its bytes, or the span of a
// real file it was filled with by copying from its start), the bytes the
// run wrote on each real file system, and the agent's events, its
// commands and its messages, for the record written at exit.
//
// What it answers. A path with no entry of the overlay on its way is
// asked of the drive below (for a host directory the listing cache, with
// its rules), through DriveBelow and never through the file services the
// overlay answers itself; an entry
// answers for itself and, as a directory, for the way below it. A search
// merges the real directory's entries with the overlay's. Every change
// lands in the overlay; lock files and temporary logs made and removed
// leave nothing. The refusals a real run would meet are given where they
// can be known without writing: a read-only file or a directory in the
// way denies, a read-only file system is write-protected, a directory
// without write permission denies, and writing beyond the free space of
// the real file system (less what the run wrote there, plus what it
// removed) comes out short, as on a full disk. A command is not run: its
// answer is exit code 0. The clock runs from KOVRA_PREVIEW_AT where given.
//
// Its limits. An entry keeps the size, attributes and time it had when the
// run first touched it, while the bytes of one that refers to a real file
// are read from there when wanted (a change of that file during the run
// shows in them); a path the run has not touched shows the real file as it
// is now, others' changes included. A directory the run made has no host
// directory, so it cannot become the current one. Failures only the
// writing itself would meet (a device error, a file system that cannot
// store the attributes, a network client's refusals) are not foreseen; the
// temporaries a stopped run left stay; the commands' other exit codes (and
// the ErrorLevel entries for them) are never taken; the record holds the
// contents of files up to kPreviewContentLimit bytes only; and what the
// run writes, except whole copies of real files, is held in memory until
// it ends.

#include "platform/files/preview.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "platform/files/dos_names.h"
#include "platform/files/drive_kind.h"

namespace kovra {

namespace {

// One entry of the overlay, by its DOS path ("C:\APPS\X.EXE"). Absent
// hides a real entry that the run removed. A directory the run made is
// opaque: nothing real below it shows (a real directory of that name that
// the run removed first is gone with everything in it).
enum class NodeKind { Absent, File, Directory };

struct Node {
  NodeKind kind = NodeKind::Absent;
  bool opaque = false;
  // The bytes: in content once loaded; until then those of the real file
  // realSource (the node's own path, or the one it was renamed from).
  bool loaded = false;
  std::string content;
  std::string realSource;
  std::uint64_t size = 0;
  int attributes = 0;  // with the directory bit for directories
  std::int64_t mtime = 0;
};

struct PreviewHandle {
  std::string key;       // the file's node; empty for a temporary
  int real = -1;         // a real handle reading a file the run left alone
  std::string realPath;  // the real file it reads (DOS path)
  bool readOnly = false;
  bool temporary = false;
  std::string dirKey;    // a temporary's directory
  // A temporary's bytes: held in content, or, while it was only filled by
  // copying a real file from its start, the first copiedLength bytes of
  // copiedFrom, which stay on the host (a copy of a large master costs no
  // memory). Any other write takes those bytes into content first.
  std::string content;
  std::string copiedFrom;
  std::uint64_t copiedLength = 0;
  std::int64_t mtime = 0;
  std::uint64_t position = 0;  // also of a real handle, followed here
};

struct Event {
  std::string subject, message, key;
  bool error = false;
};

struct Command {
  std::string line, directory;
};

struct Message {
  std::string title, text;
};

bool gOn = false;
bool gFinished = false;
std::string gRecordPath;
std::int64_t gClockOffset = 0;
bool gClockSet = false;
std::string gStartedAt;
std::map<std::string, Node> gNodes;
std::map<int, PreviewHandle> gHandles;
std::map<unsigned long, std::int64_t> gGrowth;  // bytes written per file system
std::vector<Event> gEvents;
std::vector<Command> gCommands;
std::vector<Message> gMessages;

// The real layer, for the overlay's own reads.
// The drive below the overlay: the real files are read only through it,
// whatever kind of drive it is.
int RealFind(const std::string& dosPattern, int searchAttributes, std::vector<HostEntryInfo>& found) {
  return DriveBelow(dosPattern).find(dosPattern, searchAttributes, found, HostDetail::All);
}
int RealReadWholeFile(const std::string& dosName, std::string& content) {
  return DriveBelow(dosName).readWholeFile(dosName, content);
}
int RealHostPath(const std::string& dosPath, std::string& hostPath) {
  return DriveBelow(dosPath).hostPath(dosPath, hostPath);
}
int RealChangeDirectory(const std::string& dosPath) { return DriveBelow(dosPath).changeDirectory(dosPath); }
int RealOpen(const std::string& dosName, int& handle) {
  return DriveBelow(dosName).open(dosName, HostOpenMode::ReadOnly, handle);
}
int RealRead(int handle, char* data, std::size_t size, std::size_t& got) {
  return DriveKindOfHandle(handle).read(handle, data, size, got);
}
int RealClose(int handle) { return DriveKindOfHandle(handle).close(handle); }
int RealLength(int handle, std::int64_t& length) { return DriveKindOfHandle(handle).length(handle, length); }
int RealSeekCurrent(int handle, std::int64_t offset) {
  return DriveKindOfHandle(handle).seekCurrent(handle, offset);
}
int RealHandleTime(int handle, std::int64_t& mtime) { return DriveKindOfHandle(handle).handleTime(handle, mtime); }

std::int64_t NowEpoch() { return static_cast<std::int64_t>(std::time(nullptr)) + gClockOffset; }

// The search attributes that return every entry.
constexpr int kEverything = kDosHiddenBit | kDosSystemBit | kDosDirectoryBit;

// A DOS path as the layer takes it apart: drive, normalised components,
// and its overlay key.
struct Target {
  int condition = kDosOk;
  char drive = 0;
  std::vector<std::string> components;
  std::string key;
  bool isRoot() const { return components.empty(); }
};

Target Normalise(const std::string& dosPath, bool allowWildcards) {
  Target t;
  t.condition = HostNormalisePath(dosPath, allowWildcards, t.drive, t.components);
  if (t.condition == kDosOk) t.key = JoinDosPath(t.drive, t.components);
  return t;
}

std::string ParentKey(const Target& t) {
  return JoinDosPath(t.drive, std::vector<std::string>(t.components.begin(), t.components.end() - 1));
}

std::string ChildPath(const std::string& dirKey, const std::string& name) {
  return dirKey.back() == '\\' ? dirKey + name : dirKey + "\\" + name;
}

Node* NodeAt(const std::string& key) {
  auto it = gNodes.find(key);
  return it == gNodes.end() ? nullptr : &it->second;
}

// What a path names with the overlay laid over the real files.
struct View {
  int condition = kDosOk;  // of the way to it (3, 15, ...)
  bool exists = false;
  bool directory = false;
  Node* node = nullptr;    // null: the real entry, in real
  HostEntryInfo real;
  bool realBelow = true;   // real entries below it show
};

View Look(const Target& t) {
  View v;
  if (!HostDriveMapped(t.drive)) {
    v.condition = kDosInvalidDrive;
    return v;
  }
  bool realBelow = true;
  std::vector<std::string> prefix;
  for (std::size_t i = 1; i <= t.components.size(); ++i) {
    prefix.push_back(t.components[i - 1]);
    const bool last = i == t.components.size();
    Node* n = NodeAt(last ? t.key : JoinDosPath(t.drive, prefix));
    if (n) {
      const bool directory = n->kind == NodeKind::Directory;
      if (!last) {
        if (!directory) {
          v.condition = kDosPathNotFound;
          return v;
        }
        if (n->opaque) realBelow = false;
        continue;
      }
      v.node = n;
      v.exists = n->kind != NodeKind::Absent;
      v.directory = directory;
      v.realBelow = realBelow && !n->opaque;
      return v;
    }
    if (!realBelow) {
      if (!last) v.condition = kDosPathNotFound;
      return v;
    }
  }
  v.realBelow = realBelow;
  if (t.isRoot()) {
    v.exists = v.directory = true;
    return v;
  }
  if (!realBelow) return v;
  // Every level without an entry of its own is real: the real layer
  // answers for the whole way at once.
  std::vector<HostEntryInfo> found;
  v.condition = RealFind(t.key, kEverything, found);
  if (v.condition == kDosOk && !found.empty()) {
    v.exists = true;
    v.real = found.front();
    v.directory = (v.real.attributes & kDosDirectoryBit) != 0;
  }
  return v;
}

bool ReadOnlyEntry(const View& v) {
  if (v.directory) return false;
  const int attributes = v.node ? v.node->attributes : v.real.attributes;
  return (attributes & kDosReadOnlyBit) != 0;
}

HostEntryInfo InfoOf(const View& v, const std::string& name) {
  if (!v.node) return {name, v.real.attributes, v.real.size, v.real.mtime};
  return {name, v.node->attributes, v.node->size, v.node->mtime};
}

// The overlay's entry for an existing path, made from the real one when
// the run touches it first.
Node& Materialise(const Target& t, View& v) {
  if (v.node) return *v.node;
  Node& n = gNodes[t.key];
  n.kind = v.directory ? NodeKind::Directory : NodeKind::File;
  n.realSource = t.key;
  n.size = v.real.size;
  n.attributes = v.real.attributes;
  n.mtime = v.real.mtime;
  v.node = &n;
  return n;
}

int Load(Node& n) {
  if (n.loaded) return kDosOk;
  std::string content;
  int condition = kDosOk;
  {
    condition = RealReadWholeFile(n.realSource, content);
  }
  if (condition != kDosOk) return condition;
  n.content = std::move(content);
  n.size = n.content.size();
  n.loaded = true;
  n.realSource.clear();
  return kDosOk;
}

Node& NewFile(const std::string& key, int attributes) {
  Node& n = gNodes[key];
  n = Node{};
  n.kind = NodeKind::File;
  n.loaded = true;
  n.attributes = attributes;
  n.mtime = NowEpoch();
  return n;
}

// The host directory that the real run would write in for dirKey: the
// nearest real one on the way, with the number of its components.
bool NearestRealDirectory(const std::string& dirKey, std::string& hostPath, std::size_t& depth,
                          std::vector<std::string>& components) {
  Target t = Normalise(dirKey, false);
  if (t.condition != kDosOk) return false;
  components = t.components;
  while (true) {
    std::string key = JoinDosPath(t.drive, t.components);
    Node* n = NodeAt(key);
    if (!n || (n->kind == NodeKind::Directory && !n->opaque)) {
      if (RealHostPath(key, hostPath) == kDosOk) {
        depth = t.components.size();
        return true;
      }
    }
    if (t.components.empty()) return false;
    t.components.pop_back();
  }
}

bool NearestRealDirectory(const std::string& dirKey, std::string& hostPath, bool& itself) {
  std::size_t depth = 0;
  std::vector<std::string> components;
  if (!NearestRealDirectory(dirKey, hostPath, depth, components)) return false;
  itself = depth == components.size();
  return true;
}

// Whether the real run could write in the directory: a read-only file
// system is write-protected, a directory without write permission denies.
int WriteCondition(const std::string& dirKey) {
  std::string hostPath;
  bool itself = false;
  if (!NearestRealDirectory(dirKey, hostPath, itself)) return kDosOk;
  struct statvfs fs {};
  if (statvfs(hostPath.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) return kDosWriteProtected;
  if (itself && access(hostPath.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
    return kDosAccessDenied;
  }
  return kDosOk;
}

// How many of size more bytes the file system of dirKey still has room
// for, counting what the run wrote there before; the bytes are taken.
std::size_t TakeRoom(const std::string& dirKey, std::size_t size) {
  std::string hostPath;
  bool itself = false;
  struct statvfs fs {};
  if (!NearestRealDirectory(dirKey, hostPath, itself) || statvfs(hostPath.c_str(), &fs) != 0) {
    return size;
  }
  std::int64_t& used = gGrowth[fs.f_fsid];
  const std::int64_t free = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
  const std::int64_t room = std::max<std::int64_t>(0, free - used);
  const std::size_t allowed = static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(size)));
  used += static_cast<std::int64_t>(allowed);
  return allowed;
}

// Space given back when the run removes or replaces a file.
void GiveRoom(const std::string& dirKey, std::uint64_t size) {
  std::string hostPath;
  bool itself = false;
  struct statvfs fs {};
  if (!NearestRealDirectory(dirKey, hostPath, itself) || statvfs(hostPath.c_str(), &fs) != 0) return;
  gGrowth[fs.f_fsid] -= static_cast<std::int64_t>(size);
}

std::string DirectoryKeyOf(const std::string& key) {
  std::size_t cut = key.rfind('\\');
  return cut <= 2 ? key.substr(0, 3) : key.substr(0, cut);
}

// The parent of a path to create in: it must be an existing directory.
int ParentCondition(const Target& t) {
  Target parent = t;
  parent.components.pop_back();
  parent.key = JoinDosPath(parent.drive, parent.components);
  View p = Look(parent);
  if (p.condition != kDosOk) return PathCondition(p.condition);
  if (!p.exists || !p.directory) return kDosPathNotFound;
  return kDosOk;
}

// An existing entry named by a DOS path: the condition of the way, or
// file not found.
int LookExisting(const std::string& dosName, Target& t, View& v) {
  t = Normalise(dosName, false);
  if (t.condition != kDosOk) return t.condition;
  v = Look(t);
  if (v.condition != kDosOk) return v.condition;
  if (!v.exists || t.isRoot()) return kDosFileNotFound;
  return kDosOk;
}

// A name to create or write in an existing directory; v tells whether it
// exists already.
int LookToWrite(const std::string& dosName, Target& t, View& v) {
  t = Normalise(dosName, false);
  if (t.condition != kDosOk) return PathCondition(t.condition);
  if (t.isRoot()) return kDosAccessDenied;
  if (int c = ParentCondition(t); c != kDosOk) return c;
  v = Look(t);
  return kDosOk;
}

int NewHandle(PreviewHandle h) {
  int number = 5;
  while (gHandles.count(number)) ++number;
  gHandles[number] = std::move(h);
  return number;
}

PreviewHandle* FindHandle(int handle) {
  auto it = gHandles.find(handle);
  return it == gHandles.end() ? nullptr : &it->second;
}

// The size of a temporary, wherever its bytes are.
std::uint64_t TemporarySize(const PreviewHandle& h) {
  return h.copiedFrom.empty() ? h.content.size() : h.copiedLength;
}

// A temporary's copied bytes read into memory (before any other write).
int TakeCopiedBytes(PreviewHandle& h) {
  if (h.copiedFrom.empty()) return kDosOk;
  int fd = -1;
  int condition = RealOpen(h.copiedFrom, fd);
  if (condition != kDosOk) return condition;
  std::string bytes(static_cast<std::size_t>(h.copiedLength), '\0');
  std::size_t at = 0;
  while (condition == kDosOk && at < bytes.size()) {
    std::size_t got = 0;
    condition = RealRead(fd, bytes.data() + at, bytes.size() - at, got);
    if (got == 0) break;
    at += got;
  }
  RealClose(fd);
  if (condition == kDosOk && at < bytes.size()) condition = kDosGeneralFailure;
  if (condition != kDosOk) return condition;
  h.content = std::move(bytes);
  h.copiedFrom.clear();
  h.copiedLength = 0;
  return kDosOk;
}

// The bytes a memory handle reads and writes.
std::string* BytesOf(PreviewHandle& h) {
  if (h.temporary) return TakeCopiedBytes(h) == kDosOk ? &h.content : nullptr;
  Node* n = NodeAt(h.key);
  if (!n || n->kind != NodeKind::File || !n->loaded) return nullptr;
  return &n->content;
}

// --- The record -------------------------------------------------------------

std::string JsonText(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char ch : bytes) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", ch);
      out += escape;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

struct State {
  bool exists = false;
  bool directory = false;
  std::uint64_t size = 0;
  int attributes = 0;
  std::int64_t mtime = 0;
  bool hasContent = false;
  std::string content;
};

std::string StateJson(const State& s) {
  if (!s.exists) return "null";
  std::string out = "{\"size\": " + std::to_string(s.size) + ", \"attributes\": " +
                    std::to_string(s.attributes) + ", \"mtime\": " + std::to_string(s.mtime);
  if (s.hasContent) out += ", \"content\": " + JsonText(s.content);
  return out + "}";
}

State RealState(const std::string& key) {
  State s;
  Target t = Normalise(key, false);
  if (t.condition != kDosOk || t.isRoot()) return s;
  std::vector<HostEntryInfo> found;
  if (RealFind(key, kEverything, found) != kDosOk || found.empty()) return s;
  s.exists = true;
  s.directory = (found.front().attributes & kDosDirectoryBit) != 0;
  s.size = found.front().size;
  s.attributes = found.front().attributes;
  s.mtime = found.front().mtime;
  if (!s.directory && s.size <= kPreviewContentLimit) {
    s.hasContent = RealReadWholeFile(key, s.content) == kDosOk;
  }
  return s;
}

// The state the run leaves at key (its node, or what shows through it).
State FinalState(const std::string& key) {
  State s;
  Target t = Normalise(key, false);
  if (t.condition != kDosOk) return s;
  View v = Look(t);
  if (!v.exists) return s;
  s.exists = true;
  s.directory = v.directory;
  HostEntryInfo info = InfoOf(v, "");
  s.size = info.size;
  s.attributes = info.attributes;
  s.mtime = info.mtime;
  if (!s.directory && s.size <= kPreviewContentLimit) {
    if (v.node && v.node->loaded) {
      s.hasContent = true;
      s.content = v.node->content;
    } else {
      s.hasContent = RealReadWholeFile(v.node ? v.node->realSource : key, s.content) == kDosOk;
    }
  }
  return s;
}

bool SameContent(const std::string& key, const State& before, const State& after) {
  if (before.size != after.size) return false;
  if (before.hasContent && after.hasContent) return before.content == after.content;
  Node* n = NodeAt(key);
  return n && !n->loaded && n->realSource == key;
}

void AddChange(std::string& out, bool& first, const std::string& key, const std::string& kind,
               const State& before, const State& after, bool contentChanged) {
  std::string host;
  bool known = false;
  {
    known = RealHostPath(key, host) == kDosOk;
  }
  std::size_t depth = 0;
  std::vector<std::string> components;
  if (!known && NearestRealDirectory(DirectoryKeyOf(key), host, depth, components)) {
    // Not there yet: below the nearest real directory, in capitals.
    Target t = Normalise(key, false);
    for (std::size_t i = depth; i < t.components.size(); ++i) {
      host += (host == "/" ? "" : "/") + t.components[i];
    }
  }
  out += first ? "\n    " : ",\n    ";
  first = false;
  out += "{\"path\": " + JsonText(key) + ", \"host\": " + JsonText(host) + ", \"kind\": \"" + kind +
         "\",\n     \"before\": " + StateJson(before) + ",\n     \"after\": " + StateJson(after) +
         ",\n     \"contentChanged\": " + (contentChanged ? "true" : "false") + ", \"reasons\": [";
  bool firstReason = true;
  for (const Event& e : gEvents) {
    if (e.key != key) continue;
    out += (firstReason ? "" : ", ") + JsonText(e.message);
    firstReason = false;
  }
  out += "]}";
}

}  // namespace

// --- The mode -----------------------------------------------------------------

bool PreviewActive() { return gOn; }

void PreviewStart() {
  const char* path = std::getenv("KOVRA_PREVIEW");
  if (!path || !*path) return;
  PreviewBegin(path);
  const char* at = std::getenv("KOVRA_PREVIEW_AT");
  LocalDateTime when;
  if (at && std::sscanf(at, "%d-%d-%d %d:%d:%d", &when.year, &when.month, &when.day, &when.hour,
                        &when.minute, &when.second) == 6) {
    gClockOffset = HostEpochFromLocal(when) - static_cast<std::int64_t>(std::time(nullptr));
    gClockSet = true;
  }
  LocalDateTime now = HostLocalTime(NowEpoch());
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day,
                now.hour, now.minute, now.second);
  gStartedAt = text;
}

void PreviewBegin(const std::string& recordPath) {
  PreviewReset();
  gOn = true;
  gRecordPath = recordPath;
}

void PreviewReset() {
  for (auto& [number, h] : gHandles) {
    if (h.real >= 0) {
      RealClose(h.real);
    }
  }
  gHandles.clear();
  gNodes.clear();
  gGrowth.clear();
  gEvents.clear();
  gCommands.clear();
  gMessages.clear();
  gOn = false;
  gFinished = false;
  gRecordPath.clear();
  gClockOffset = 0;
  gClockSet = false;
  gStartedAt.clear();
}

std::string PreviewRecord() {
  std::string out = "{\"preview\": 1, \"at\": " + JsonText(gStartedAt) + ",\n  \"changes\": [";
  bool first = true;
  std::vector<std::string> keys;
  for (const auto& [key, node] : gNodes) keys.push_back(key);
  for (const std::string& key : keys) {
    State before = RealState(key);
    State after = FinalState(key);
    if (!before.exists && !after.exists) continue;
    if (before.exists && after.exists && before.directory != after.directory) {
      // Replaced by the other kind: removed, then made.
      AddChange(out, first, key, before.directory ? "directory" : "file", before, State{}, false);
      AddChange(out, first, key, after.directory ? "directory" : "file", State{}, after, false);
      continue;
    }
    const bool directory = before.exists ? before.directory : after.directory;
    bool contentChanged = false;
    if (!directory && before.exists && after.exists) contentChanged = !SameContent(key, before, after);
    if (before.exists && after.exists && !contentChanged && before.attributes == after.attributes &&
        before.mtime == after.mtime && (directory || before.size == after.size)) {
      continue;
    }
    AddChange(out, first, key, directory ? "directory" : "file", before, after, contentChanged);
  }
  out += "],\n  \"commands\": [";
  for (std::size_t i = 0; i < gCommands.size(); ++i) {
    out += (i ? ",\n    " : "\n    ") + std::string("{\"line\": ") + JsonText(gCommands[i].line) +
           ", \"directory\": " + JsonText(gCommands[i].directory) + "}";
  }
  out += "],\n  \"messages\": [";
  for (std::size_t i = 0; i < gMessages.size(); ++i) {
    out += (i ? ",\n    " : "\n    ") + std::string("{\"title\": ") + JsonText(gMessages[i].title) +
           ", \"text\": " + JsonText(gMessages[i].text) + "}";
  }
  out += "],\n  \"events\": [";
  for (std::size_t i = 0; i < gEvents.size(); ++i) {
    out += (i ? ",\n    " : "\n    ") + std::string("{\"subject\": ") + JsonText(gEvents[i].subject) +
           ", \"message\": " + JsonText(gEvents[i].message) +
           ", \"error\": " + (gEvents[i].error ? "true" : "false") + "}";
  }
  out += "]}\n";
  return out;
}

void PreviewFinish() {
  if (!gOn || gFinished) return;
  gFinished = true;
  if (gRecordPath.empty()) return;
  std::string record = PreviewRecord();
  // The record is the preview's own output, not a change of the run.
  std::FILE* out = std::fopen(gRecordPath.c_str(), "wb");
  if (!out) return;
  std::fwrite(record.data(), 1, record.size(), out);
  std::fclose(out);
}

bool PreviewClock(LocalDateTime& now) {
  if (!gOn || !gClockSet) return false;
  now = HostLocalTime(NowEpoch());
  return true;
}

SwapRunResult PreviewCommand(const std::string& commandLine) {
  gCommands.push_back({commandLine, HostCurrentDirectory()});
  SwapRunResult result;
  result.ran = true;
  result.exitCode = 0;
  return result;
}

void PreviewNoteEvent(const std::string& subject, const std::string& message, bool error) {
  if (!gOn) return;
  Event e{subject, message, {}, error};
  Target t = Normalise(subject, false);
  if (t.condition == kDosOk && !t.isRoot()) e.key = t.key;
  gEvents.push_back(std::move(e));
}

void PreviewNoteMessage(const std::string& title, const std::string& text) {
  if (gOn) gMessages.push_back({title, text});
}

// --- The file services, answered from the overlay --------------------------------

namespace {

// --- Paths and entries -----------------------------------------------------------

int PreviewHostPath(const std::string& dosPath, std::string& hostPath) {
  Target t = Normalise(dosPath, false);
  if (t.condition != kDosOk) return t.condition;
  View v = Look(t);
  if (v.condition != kDosOk) return v.condition;
  if (!v.exists) return kDosFileNotFound;
  return RealHostPath(v.node && !v.node->loaded ? v.node->realSource : t.key, hostPath);
}

int PreviewChangeDirectory(const std::string& dosPath) {
  if (dosPath.empty()) return kDosPathNotFound;
  Target t = Normalise(dosPath, false);
  if (t.condition != kDosOk) return PathCondition(t.condition);
  View v = Look(t);
  if (v.condition != kDosOk) return v.condition;
  if (!v.exists || !v.directory) return kDosPathNotFound;
  // A directory the run made has no host directory to go to.
  return RealChangeDirectory(t.key);
}

int PreviewFind(const std::string& dosPattern, int searchAttributes, std::vector<HostEntryInfo>& found,
                HostDetail detail) {
  found.clear();
  Target t = Normalise(dosPattern, true);
  if (t.condition != kDosOk) return t.condition;
  if (t.isRoot()) return kDosOk;
  const std::string& name = t.components.back();
  // As the real search: only the type, unless hidden or system decide.
  const bool storedDecide = (DosSearchDecidingBits(searchAttributes) & (kDosHiddenBit | kDosSystemBit)) != 0;
  const bool brief = detail == HostDetail::TypeOnly && !storedDecide;
  const bool unstored = detail == HostDetail::NoStoredAttributes && !storedDecide;
  auto shown = [brief, unstored](HostEntryInfo info) {
    if (unstored) info.attributes &= kDosDirectoryBit | (info.attributes & kDosDirectoryBit ? 0 : kDosReadOnlyBit);
    if (brief) {
      info.attributes &= kDosDirectoryBit;
      info.size = 0;
      info.mtime = 0;
    }
    return info;
  };
  if (!HasWildcards(name)) {
    View v = Look(t);
    if (v.condition != kDosOk) return v.condition;
    if (v.exists && DosSearchAdmits(searchAttributes, InfoOf(v, name).attributes)) {
      found.push_back(shown(InfoOf(v, name)));
    }
    return kDosOk;
  }
  Target dir = t;
  dir.components.pop_back();
  dir.key = JoinDosPath(dir.drive, dir.components);
  View d = Look(dir);
  if (d.condition != kDosOk) return PathCondition(d.condition);
  if (!d.exists || !d.directory) return kDosPathNotFound;
  std::map<std::string, HostEntryInfo> entries;
  if (d.realBelow) {
    std::vector<HostEntryInfo> realFound;
    int condition = RealFind(ChildPath(dir.key, name), kEverything, realFound);
    if (condition != kDosOk) return condition;
    for (HostEntryInfo& info : realFound) entries[info.name] = std::move(info);
  }
  const std::string prefix = ChildPath(dir.key, "");
  for (auto it = gNodes.lower_bound(prefix); it != gNodes.end() && it->first.starts_with(prefix); ++it) {
    std::string child = it->first.substr(prefix.size());
    if (child.find('\\') != std::string::npos || !DosWildcardMatch(name, child)) continue;
    const Node& n = it->second;
    if (n.kind == NodeKind::Absent) {
      entries.erase(child);
    } else {
      entries[child] = {child, n.attributes, n.size, n.mtime};
    }
  }
  for (auto& [key, info] : entries) {
    if (DosSearchAdmits(searchAttributes, info.attributes)) found.push_back(shown(std::move(info)));
  }
  return kDosOk;
}

int PreviewGetAttributes(const std::string& dosName, int& attributes) {
  Target t;
  View v;
  if (int c = LookExisting(dosName, t, v); c != kDosOk) return c;
  attributes = InfoOf(v, "").attributes;
  return kDosOk;
}

int PreviewSetAttributes(const std::string& dosName, int attributes) {
  Target t;
  View v;
  if (int c = LookExisting(dosName, t, v); c != kDosOk) return c;
  if (attributes & 0x08) return kDosAccessDenied;
  if (int c = WriteCondition(DirectoryKeyOf(t.key)); c == kDosWriteProtected) return c;
  Node& n = Materialise(t, v);
  const int stored = attributes & (kDosHiddenBit | kDosSystemBit | kDosArchiveBit);
  if (v.directory) {
    // A directory's read-only bit comes from its permissions, which stay.
    n.attributes = stored | kDosDirectoryBit | (n.attributes & kDosReadOnlyBit);
  } else {
    n.attributes = stored | (attributes & kDosReadOnlyBit);
  }
  return kDosOk;
}

int PreviewSetTime(const std::string& dosName, std::int64_t mtime) {
  Target t;
  View v;
  if (int c = LookExisting(dosName, t, v); c != kDosOk) return c;
  if (v.directory || ReadOnlyEntry(v)) return kDosAccessDenied;
  if (int c = WriteCondition(DirectoryKeyOf(t.key)); c == kDosWriteProtected) return c;
  Materialise(t, v).mtime = mtime;
  return kDosOk;
}

int PreviewMakeDirectory(const std::string& dosPath) {
  Target t;
  View v;
  if (int c = LookToWrite(dosPath, t, v); c != kDosOk) return c;
  if (v.exists) return kDosAccessDenied;
  if (int c = WriteCondition(ParentKey(t)); c != kDosOk) return c;
  Node& n = gNodes[t.key];
  n = Node{};
  n.kind = NodeKind::Directory;
  // A directory that was there before and that the run removed keeps its
  // place among the changes: what showed of it is gone.
  n.opaque = true;
  n.attributes = kDosDirectoryBit;
  n.mtime = NowEpoch();
  return kDosOk;
}

int PreviewRemoveDirectory(const std::string& dosPath) {
  Target t = Normalise(dosPath, false);
  if (t.condition != kDosOk) return PathCondition(t.condition);
  if (t.isRoot()) return kDosAccessDenied;
  View v = Look(t);
  if (v.condition != kDosOk) return PathCondition(v.condition);
  if (!v.exists || !v.directory) return kDosPathNotFound;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (!HostDriveMapped(letter)) continue;
    char drive = 0;
    std::vector<std::string> current;
    if (HostNormalisePath(std::string{letter, ':', '.'}, false, drive, current) == kDosOk &&
        drive == t.drive && current == t.components) {
      return kDosCurrentDirectory;
    }
  }
  // Empty as the host sees it: every entry it holds (DOS names or not,
  // another agent's temporaries too) must be one the run removed.
  const std::string prefix = ChildPath(t.key, "");
  for (auto it = gNodes.lower_bound(prefix); it != gNodes.end() && it->first.starts_with(prefix); ++it) {
    if (it->second.kind != NodeKind::Absent && it->first.find('\\', prefix.size()) == std::string::npos) {
      return kDosAccessDenied;
    }
  }
  if (v.realBelow) {
    std::string hostPath;
    {
      if (RealHostPath(t.key, hostPath) != kDosOk) return kDosPathNotFound;
    }
    if (DIR* d = opendir(hostPath.c_str())) {
      bool empty = true;
      while (dirent* de = readdir(d)) {
        std::string hostName = de->d_name;
        if (hostName == "." || hostName == "..") continue;
        std::string dosName = DosNameOfHostEntry(hostName);
        Node* n = dosName.empty() ? nullptr : NodeAt(prefix + dosName);
        if (!n || n->kind != NodeKind::Absent) empty = false;
      }
      closedir(d);
      if (!empty) return kDosAccessDenied;
    }
  }
  if (int c = WriteCondition(ParentKey(t)); c != kDosOk) return c;
  // What was removed below stays noted: the record lists it.
  gNodes[t.key] = Node{};
  return kDosOk;
}

int PreviewDeleteFile(const std::string& dosName) {
  Target t;
  View v;
  if (int c = LookExisting(dosName, t, v); c != kDosOk) return c;
  if (v.directory || ReadOnlyEntry(v)) return kDosAccessDenied;
  if (int c = WriteCondition(DirectoryKeyOf(t.key)); c != kDosOk) return c;
  GiveRoom(DirectoryKeyOf(t.key), InfoOf(v, "").size);
  Node& n = gNodes[t.key];
  n = Node{};
  return kDosOk;
}

int PreviewCreateLockFile(const std::string& dosName) {
  Target t;
  View v;
  if (int c = LookToWrite(dosName, t, v); c != kDosOk) return c;
  if (v.exists) return kDosFileExists;  // another workstation holds it
  if (int c = WriteCondition(ParentKey(t)); c != kDosOk) return c;
  // Made without stored attributes: archive, as DOS reads such a file.
  NewFile(t.key, kDosArchiveBit);
  return kDosOk;
}

int PreviewRemoveLockFile(const std::string& dosName) {
  Target t = Normalise(dosName, false);
  if (t.condition != kDosOk) return t.condition;
  View v = Look(t);
  if (v.condition != kDosOk) return v.condition;
  if (!v.exists) return kDosFileNotFound;
  if (v.directory) return kDosAccessDenied;
  gNodes[t.key] = Node{};
  return kDosOk;
}

int PreviewRenameFile(const std::string& from, const std::string& to, bool replace) {
  Target source = Normalise(from, false);
  if (source.condition != kDosOk) return source.condition;
  View s = Look(source);
  if (s.condition != kDosOk) return s.condition;
  if (!s.exists || source.isRoot()) return kDosFileNotFound;
  Target target = Normalise(to, false);
  if (target.condition != kDosOk) {
    return PathCondition(target.condition);
  }
  if (target.isRoot()) return kDosAccessDenied;
  if (int c = ParentCondition(target); c != kDosOk) return c;
  if (source.drive != target.drive) return kDosNotSameDevice;
  View d = Look(target);
  if (d.exists) {
    if (target.key == source.key) return kDosOk;  // the names are the same
    if (!replace || d.directory || ReadOnlyEntry(d) || s.directory) return kDosAccessDenied;
  }
  // Directories are not moved in the overlay: nothing in the agent asks it.
  if (s.directory) return kDosAccessDenied;
  if (int c = WriteCondition(ParentKey(target)); c != kDosOk) return c;
  if (d.exists) GiveRoom(ParentKey(target), InfoOf(d, "").size);
  Node moved = Materialise(source, s);
  gNodes[target.key] = std::move(moved);
  gNodes[source.key] = Node{};
  return kDosOk;
}

int PreviewReadWholeFile(const std::string& dosName, std::string& content) {
  content.clear();
  Target t;
  View v;
  if (int c = LookExisting(dosName, t, v); c != kDosOk) return c;
  if (v.directory) return kDosAccessDenied;
  if (v.node && v.node->loaded) {
    content = v.node->content;
    return kDosOk;
  }
  return RealReadWholeFile(v.node ? v.node->realSource : t.key, content);
}

int PreviewAppendToFile(const std::string& dosName, const std::string& data,
                        const std::string& headingIfNew) {
  Target t;
  View v;
  if (int c = LookToWrite(dosName, t, v); c != kDosOk) return c;
  if (v.exists && (v.directory || ReadOnlyEntry(v))) return kDosAccessDenied;
  if (int c = WriteCondition(ParentKey(t)); c != kDosOk) return c;
  Node* n = nullptr;
  if (v.exists) {
    n = &Materialise(t, v);
    if (int c = Load(*n); c != kDosOk) return c;
  } else {
    // A new file appears whole, its heading and the data together.
    const std::string whole = headingIfNew + data;
    if (TakeRoom(ParentKey(t), whole.size()) < whole.size()) return kDosDiskFull;
    n = &NewFile(t.key, kDosArchiveBit);
    n->content = whole;
    n->size = whole.size();
    return kDosOk;
  }
  if (data.empty()) return kDosOk;  // nothing written: the stamp stays
  const std::size_t allowed = TakeRoom(ParentKey(t), data.size());
  n->content.append(data, 0, allowed);
  n->size = n->content.size();
  n->mtime = NowEpoch();
  return allowed < data.size() ? kDosDiskFull : kDosOk;
}

int PreviewReplaceFile(const std::string& dosName, const std::string& content, int attributes) {
  Target t;
  View v;
  if (int c = LookToWrite(dosName, t, v); c != kDosOk) return c;
  if (v.exists && (v.directory || ReadOnlyEntry(v))) return kDosAccessDenied;
  if (int c = WriteCondition(ParentKey(t)); c != kDosOk) return c;
  // Written beside the old file first: the room for both is needed.
  if (TakeRoom(ParentKey(t), content.size()) < content.size()) return kDosDiskFull;
  if (v.exists) GiveRoom(ParentKey(t), InfoOf(v, "").size);
  Node& n = NewFile(t.key, (attributes & (kDosHiddenBit | kDosSystemBit | kDosArchiveBit)) |
                               (attributes & kDosReadOnlyBit));
  n.content = content;
  n.size = content.size();
  return kDosOk;
}

// --- Handles -----------------------------------------------------------------

int PreviewOpen(const std::string& dosName, HostOpenMode mode, int& handle) {
  handle = -1;
  const bool creating = mode == HostOpenMode::CreateTruncate || mode == HostOpenMode::CreateExclusive;
  Target t = Normalise(dosName, false);
  if (t.condition != kDosOk) {
    return creating ? PathCondition(t.condition) : t.condition;
  }
  if (t.isRoot()) return creating ? kDosAccessDenied : kDosFileNotFound;
  View v = Look(t);
  if (v.condition != kDosOk) {
    return creating ? PathCondition(v.condition) : v.condition;
  }
  PreviewHandle h;
  h.key = t.key;
  if (!creating) {
    if (!v.exists) return kDosFileNotFound;
    if (v.directory) return kDosAccessDenied;
    h.readOnly = mode == HostOpenMode::ReadOnly || ReadOnlyEntry(v);
    if (h.readOnly && (!v.node || !v.node->loaded)) {
      // The bytes are on the host: read there.
      h.realPath = v.node ? v.node->realSource : t.key;
      int condition = RealOpen(h.realPath, h.real);
      if (condition != kDosOk) return condition;
    } else if (!h.readOnly) {
      if (WriteCondition(DirectoryKeyOf(t.key)) == kDosWriteProtected) return kDosWriteProtected;
      if (int c = Load(Materialise(t, v)); c != kDosOk) return c;
    }
    handle = NewHandle(std::move(h));
    return kDosOk;
  }
  if (mode == HostOpenMode::CreateExclusive && v.exists) return kDosFileExists;
  if (v.exists && (v.directory || ReadOnlyEntry(v))) return kDosAccessDenied;
  if (int c = ParentCondition(t); c != kDosOk) return c;
  if (int c = WriteCondition(ParentKey(t)); c != kDosOk) return c;
  if (v.exists) GiveRoom(ParentKey(t), InfoOf(v, "").size);
  NewFile(t.key, kDosArchiveBit);
  handle = NewHandle(std::move(h));
  return kDosOk;
}

int PreviewClose(int handle) {
  PreviewHandle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  int condition = kDosOk;
  if (h->real >= 0) {
    condition = RealClose(h->real);
  }
  gHandles.erase(handle);
  return condition;
}

int PreviewRead(int handle, char* data, std::size_t size, std::size_t& got) {
  got = 0;
  PreviewHandle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->real >= 0) {
    int condition = RealRead(h->real, data, size, got);
    h->position += got;
    return condition;
  }
  const std::string* bytes = BytesOf(*h);
  if (!bytes) return kDosInvalidHandle;
  if (h->position < bytes->size()) {
    got = std::min<std::size_t>(size, bytes->size() - static_cast<std::size_t>(h->position));
    std::copy_n(bytes->data() + h->position, got, data);
    h->position += got;
  }
  return kDosOk;
}

int PreviewWrite(int handle, const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  PreviewHandle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->readOnly || h->real >= 0) return kDosAccessDenied;
  std::string* bytes = BytesOf(*h);
  if (!bytes) return kDosInvalidHandle;
  const std::string dirKey = h->temporary ? h->dirKey : DirectoryKeyOf(h->key);
  const std::size_t end = static_cast<std::size_t>(h->position) + size;
  const std::size_t growth = end > bytes->size() ? end - bytes->size() : 0;
  const std::size_t room = TakeRoom(dirKey, growth);
  written = size - (growth - room);
  if (bytes->size() < h->position + written) bytes->resize(static_cast<std::size_t>(h->position) + written, '\0');
  std::copy_n(data, written, bytes->data() + h->position);
  h->position += written;
  if (h->temporary) {
    h->mtime = NowEpoch();
  } else if (Node* n = NodeAt(h->key)) {
    n->size = bytes->size();
    n->mtime = NowEpoch();
  }
  return kDosOk;
}

int PreviewWriteAt(int handle, std::int64_t offset, const char* data, std::size_t size,
                   std::size_t& written) {
  written = 0;
  PreviewHandle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (offset < 0) return kDosInvalidFunction;
  const std::uint64_t position = h->position;
  h->position = static_cast<std::uint64_t>(offset);
  const int condition = PreviewWrite(handle, data, size, written);
  h->position = position;
  return condition;
}

int PreviewLength(int handle, std::int64_t& length) {
  PreviewHandle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->real >= 0) {
    return RealLength(h->real, length);
  }
  if (h->temporary) {
    length = static_cast<std::int64_t>(TemporarySize(*h));
    return kDosOk;
  }
  const std::string* bytes = BytesOf(*h);
  if (!bytes) return kDosInvalidHandle;
  length = static_cast<std::int64_t>(bytes->size());
  return kDosOk;
}

int PreviewSeekCurrent(int handle, std::int64_t offset) {
  PreviewHandle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->real >= 0) {
    int condition = RealSeekCurrent(h->real, offset);
    if (condition == kDosOk) h->position = static_cast<std::uint64_t>(static_cast<std::int64_t>(h->position) + offset);
    return condition;
  }
  const std::int64_t to = static_cast<std::int64_t>(h->position) + offset;
  if (to < 0) return kDosInvalidFunction;
  h->position = static_cast<std::uint64_t>(to);
  return kDosOk;
}

int PreviewHandleTime(int handle, std::int64_t& mtime) {
  PreviewHandle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->real >= 0) {
    return RealHandleTime(h->real, mtime);
  }
  if (h->temporary) {
    mtime = h->mtime;
    return kDosOk;
  }
  Node* n = NodeAt(h->key);
  if (!n) return kDosInvalidHandle;
  mtime = n->mtime;
  return kDosOk;
}

int PreviewSetHandleTime(int handle, std::int64_t mtime) {
  PreviewHandle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  if (h->readOnly || h->real >= 0) return kDosAccessDenied;
  if (h->temporary) {
    h->mtime = mtime;
    return kDosOk;
  }
  Node* n = NodeAt(h->key);
  if (!n) return kDosInvalidHandle;
  n->mtime = mtime;
  return kDosOk;
}

int PreviewCopy(int from, int to, std::int64_t length, std::int64_t& moved, bool& sourceEnded) {
  moved = 0;
  sourceEnded = false;
  PreviewHandle* in = FindHandle(from);
  PreviewHandle* out = FindHandle(to);
  if (!in || !out) return kDosInvalidHandle;
  if (out->readOnly || out->real >= 0) return kDosAccessDenied;
  // A real file copied into a temporary from its start, at the same place
  // on both sides: the temporary refers to the real bytes instead of
  // holding them.
  if (in->real >= 0 && out->temporary && in->position == out->position &&
      ((out->copiedFrom.empty() && out->content.empty() && out->position == 0) ||
       (out->copiedFrom == in->realPath && out->copiedLength == out->position))) {
    std::int64_t sourceLength = 0;
    if (int c = RealLength(in->real, sourceLength); c != kDosOk) return c;
    const std::int64_t left = std::max<std::int64_t>(0, sourceLength - static_cast<std::int64_t>(in->position));
    std::int64_t span = std::min(length, left);
    span = static_cast<std::int64_t>(TakeRoom(out->dirKey, static_cast<std::size_t>(span)));
    if (int c = RealSeekCurrent(in->real, span); c != kDosOk) {
      GiveRoom(out->dirKey, static_cast<std::uint64_t>(span));
      return c;
    }
    in->position += static_cast<std::uint64_t>(span);
    out->copiedFrom = in->realPath;
    out->copiedLength += static_cast<std::uint64_t>(span);
    out->position += static_cast<std::uint64_t>(span);
    out->mtime = NowEpoch();
    moved = span;
    sourceEnded = span < length && span == left;
    return kDosOk;
  }
  std::vector<char> buffer(65536);
  while (moved < length) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(length - moved, static_cast<std::int64_t>(buffer.size())));
    std::size_t got = 0;
    if (int c = PreviewRead(from, buffer.data(), want, got); c != kDosOk) return c;
    if (got == 0) {
      sourceEnded = true;
      return kDosOk;
    }
    std::size_t written = 0;
    if (int c = PreviewWrite(to, buffer.data(), got, written); c != kDosOk) return c;
    moved += static_cast<std::int64_t>(written);
    if (written < got) {
      PreviewSeekCurrent(from, -static_cast<std::int64_t>(got - written));
      return kDosOk;
    }
    if (got < want) {
      sourceEnded = true;
      return kDosOk;
    }
  }
  return kDosOk;
}

bool PreviewHandleOpen(int handle) { return FindHandle(handle) != nullptr; }

int PreviewCreateTemporary(const std::string& dosDirectory, int& handle) {
  handle = -1;
  Target t = Normalise(dosDirectory, false);
  if (t.condition != kDosOk) return PathCondition(t.condition);
  View v = Look(t);
  if (v.condition != kDosOk) return PathCondition(v.condition);
  if (!v.exists || !v.directory) return kDosPathNotFound;
  if (int c = WriteCondition(t.key); c != kDosOk) return c;
  PreviewHandle h;
  h.temporary = true;
  h.dirKey = t.key;
  h.mtime = NowEpoch();
  handle = NewHandle(std::move(h));
  return kDosOk;
}

int PreviewReserve(int handle, std::int64_t) {
  PreviewHandle* h = FindHandle(handle);
  if (!h) return kDosInvalidHandle;
  return h->readOnly ? kDosAccessDenied : kDosOk;
}

int PreviewCommitTemporary(int handle, const std::string& dosName) {
  PreviewHandle* h = FindHandle(handle);
  if (!h || !h->temporary) return kDosInvalidHandle;
  PreviewHandle temporary = std::move(*h);
  gHandles.erase(handle);
  Target t = Normalise(dosName, false);
  if (t.condition != kDosOk) {
    GiveRoom(temporary.dirKey, TemporarySize(temporary));
    return PathCondition(t.condition);
  }
  int condition = t.isRoot() ? kDosAccessDenied : ParentCondition(t);
  View v;
  if (condition == kDosOk) {
    v = Look(t);
    if (v.exists && (v.directory || ReadOnlyEntry(v))) condition = kDosAccessDenied;
  }
  if (condition != kDosOk) {
    GiveRoom(temporary.dirKey, TemporarySize(temporary));
    return condition;
  }
  // A copy of a whole real file refers to it: the bytes stay on the host,
  // as for a renamed file. A copy of only part of one is taken into memory.
  if (!temporary.copiedFrom.empty()) {
    std::vector<HostEntryInfo> found;
    {
      if (RealFind(temporary.copiedFrom, kEverything, found) != kDosOk) found.clear();
    }
    if (found.size() != 1 || found.front().size != temporary.copiedLength) {
      if (int c = TakeCopiedBytes(temporary); c != kDosOk) {
        GiveRoom(temporary.dirKey, TemporarySize(temporary));
        return c;
      }
    }
  }
  if (v.exists) GiveRoom(ParentKey(t), InfoOf(v, "").size);
  Node& n = NewFile(t.key, kDosArchiveBit);
  n.size = TemporarySize(temporary);
  if (!temporary.copiedFrom.empty()) {
    n.loaded = false;
    n.realSource = temporary.copiedFrom;
  } else {
    n.content = std::move(temporary.content);
  }
  n.mtime = temporary.mtime;
  return kDosOk;
}

int PreviewDiscardTemporary(int handle) {
  PreviewHandle* h = FindHandle(handle);
  if (!h || !h->temporary) return kDosInvalidHandle;
  GiveRoom(h->dirKey, TemporarySize(*h));
  gHandles.erase(handle);
  return kDosOk;
}

int PreviewRemoveStaleTemporaries(const std::string& dosDirectory) {
  // The leftovers of stopped runs stay: DOS sees none of them.
  Target t = Normalise(dosDirectory, false);
  if (t.condition != kDosOk) return PathCondition(t.condition);
  View v = Look(t);
  if (v.condition != kDosOk) return PathCondition(v.condition);
  if (!v.exists || !v.directory) return kDosPathNotFound;
  return kDosOk;
}

int PreviewCommitTemporaryKind(int handle, const std::string& dosName, bool) {
  return PreviewCommitTemporary(handle, dosName);
}

// A lock file another holds, as the overlay shows it (no server to ask).
int PreviewLookAtLock(const std::string& dosName, HostLockStamp& stamp) {
  stamp = {};
  std::vector<HostEntryInfo> found;
  int condition = PreviewFind(dosName, kDosHiddenBit | kDosSystemBit, found, HostDetail::NoStoredAttributes);
  if (condition != kDosOk) return condition;
  if (found.empty()) return kDosFileNotFound;
  stamp.mtime = found.front().mtime;
  stamp.mtimeNs = stamp.mtime * 1000000000;
  return kDosOk;
}

// A stale lock is removed from the overlay as any file is.
int PreviewBreakStaleLock(const std::string& dosName, const HostLockStamp&) {
  return PreviewDeleteFile(dosName);
}

// The overlay's appends are whole by nature.
int PreviewAppendLogBlock(const std::string& dosName, const std::string& data, const std::string& headingIfNew) {
  return PreviewAppendToFile(dosName, data, headingIfNew);
}

// No server has the overlay's files: -1, as the layer answers there.
int PreviewServerLength(const std::string&, std::int64_t& length) {
  length = -1;
  return kDosOk;
}

// Nothing is written to a host, so nothing is rewritten or synced there.
int PreviewRewriteWhole(int, const std::string&) { return kDosOk; }
int PreviewSyncHandle(int) { return kDosOk; }

// The hints are for the drive below's caches: the overlay answers from its
// own record, and its reads below are few.
void PreviewExpectLookups(const std::string&, const std::vector<std::string>&, HostDetail) {}
void PreviewExpectDirectory(const std::string&, std::size_t) {}
void PreviewPath(const std::string&) {}
void PreviewResetFiles() {}

}  // namespace

const DriveKind& PreviewKind() {
  static const DriveKind kind{
      .name = "preview",
      .hostPath = PreviewHostPath,
      .changeDirectory = PreviewChangeDirectory,
      .find = PreviewFind,
      .getAttributes = PreviewGetAttributes,
      .setAttributes = PreviewSetAttributes,
      .setTime = PreviewSetTime,
      .makeDirectory = PreviewMakeDirectory,
      .removeDirectory = PreviewRemoveDirectory,
      .deleteFile = PreviewDeleteFile,
      .renameFile = PreviewRenameFile,
      .readWholeFile = PreviewReadWholeFile,
      .appendToFile = PreviewAppendToFile,
      .replaceFile = PreviewReplaceFile,
      .createLockFile = PreviewCreateLockFile,
      .removeLockFile = PreviewRemoveLockFile,
      .lookAtLock = PreviewLookAtLock,
      .breakStaleLock = PreviewBreakStaleLock,
      .appendLogBlock = PreviewAppendLogBlock,
      .serverLength = PreviewServerLength,
      .open = PreviewOpen,
      .close = PreviewClose,
      .read = PreviewRead,
      .write = PreviewWrite,
      .writeAt = PreviewWriteAt,
      .length = PreviewLength,
      .seekCurrent = PreviewSeekCurrent,
      .handleTime = PreviewHandleTime,
      .setHandleTime = PreviewSetHandleTime,
      .copy = PreviewCopy,
      .handleOpen = PreviewHandleOpen,
      .rewriteWhole = PreviewRewriteWhole,
      .syncHandle = PreviewSyncHandle,
      .createTemporary = PreviewCreateTemporary,
      .reserve = PreviewReserve,
      .commitTemporary = PreviewCommitTemporaryKind,
      .discardTemporary = PreviewDiscardTemporary,
      .removeStaleTemporaries = PreviewRemoveStaleTemporaries,
      .expectLookups = PreviewExpectLookups,
      .expectDirectory = PreviewExpectDirectory,
      .expectLaterLookup = PreviewPath,
      .expectReading = PreviewPath,
      .forgetDirectory = PreviewPath,
      .shareDirectory = PreviewPath,
      .alwaysAskHost = PreviewPath,
      .resetFiles = PreviewResetFiles,
  };
  return kind;
}

}  // namespace kovra
