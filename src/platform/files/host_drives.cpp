#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "platform/files/dos_names.h"
#include "platform/files/drive_kind.h"
#include "platform/files/host_fs_internal.h"

namespace kovra::hostfs {

namespace {

Drive gDrives[26];
char gCurrentDrive = 'Z';

}  // namespace

Drive* DriveOf(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return nullptr;
  Drive& d = gDrives[letter - 'A'];
  return d.mapped ? &d : nullptr;
}

namespace {

// The directory parts of the last paths resolved: a synchronisation asks
// about every file of one directory in turn, on both sides (a copy goes
// from the one to the other), so the next path usually starts with the
// same text as one of the last two, and that text normalises the same way
// while no drive and no current directory changed.
struct PrefixMemo {
  bool valid = false;
  std::string raw;  // the path up to and including its last separator
  char currentDrive = 0;
  std::uint64_t generation = 0;
  char drive = 0;
  std::vector<std::string> components;  // of the directory, normalised
  std::string key;                      // its DirectoryKey
};
PrefixMemo gPrefixes[2];
int gRecentPrefix = 0;              // the slot used last
std::uint64_t gPathGeneration = 0;  // moves with every drive or directory change

// The memo of the directory text of dosPath up to its last separator at
// cut, if one of the two holds it.
PrefixMemo* FindPrefix(const std::string& dosPath, std::size_t cut) {
  for (int i = 0; i < 2; ++i) {
    PrefixMemo& m = gPrefixes[i];
    if (m.valid && m.currentDrive == gCurrentDrive && m.generation == gPathGeneration &&
        cut + 1 == m.raw.size() && dosPath.size() > m.raw.size() &&
        dosPath.compare(0, cut + 1, m.raw) == 0) {
      gRecentPrefix = i;
      return &m;
    }
  }
  return nullptr;
}

// The memo of the directory dosPath names itself: its text with a final
// separator is the memo's. Not for a drive alone ("C:" is that drive's
// current directory, "C:\\" its root) nor a text ending in a separator.
PrefixMemo* FindDirectory(const std::string& dosPath) {
  if (dosPath.empty() || dosPath.back() == ':' || dosPath.back() == '\\' || dosPath.back() == '/') {
    return nullptr;
  }
  for (int i = 0; i < 2; ++i) {
    PrefixMemo& m = gPrefixes[i];
    if (m.valid && m.currentDrive == gCurrentDrive && m.generation == gPathGeneration &&
        m.raw.size() == dosPath.size() + 1 && m.raw.compare(0, dosPath.size(), dosPath) == 0) {
      gRecentPrefix = i;
      return &m;
    }
  }
  return nullptr;
}

// Remembers the directory of a path just normalised into r (cut: its last
// separator) in the slot used least recently.
PrefixMemo& StorePrefix(const std::string& dosPath, std::size_t cut, const Resolved& r) {
  gRecentPrefix = 1 - gRecentPrefix;
  PrefixMemo& m = gPrefixes[gRecentPrefix];
  m.valid = true;
  m.raw.assign(dosPath, 0, cut + 1);
  m.currentDrive = gCurrentDrive;
  m.generation = gPathGeneration;
  m.drive = r.drive;
  m.components.assign(r.components.begin(), r.components.end() - 1);
  m.key = DirectoryKey(r.drive, m.components, m.components.size());
  return m;
}

// Splits and normalises a DOS path; false with the condition set when it
// cannot name anything.
bool NormalisePath(const std::string& dosPath, bool allowWildcards, Resolved& r, Drive*& drive) {
  DosPathParts parts = SplitDosPath(dosPath);
  if (!parts.ok) {
    r.condition = kDosPathNotFound;
    return false;
  }
  r.drive = parts.drive ? parts.drive : gCurrentDrive;
  drive = DriveOf(r.drive);
  if (!drive) {
    r.condition = kDosInvalidDrive;
    return false;
  }
  static const std::vector<std::string> kRoot;
  int bad = ApplyDosComponents(parts.absolute ? kRoot : drive->cwd, parts.components,
                               allowWildcards, r.components);
  if (bad >= 0) {
    bool last = static_cast<std::size_t>(bad) + 1 == parts.components.size();
    // A wildcard where one name is wanted finds no file; any other bad
    // name is a path that cannot exist.
    r.condition = last && HasWildcards(parts.components[bad]) ? kDosFileNotFound : kDosPathNotFound;
    return false;
  }
  return true;
}

// The last component of a path after its last separator, when it is an
// ordinary name (not "." or ".."): the rest of the path is its directory.
bool SplitLast(const std::string& dosPath, std::size_t& cut) {
  cut = dosPath.size();
  while (cut > 0 && dosPath[cut - 1] != '\\' && dosPath[cut - 1] != '/') --cut;
  if (cut == 0 || cut >= dosPath.size()) return false;
  --cut;
  std::string_view last(dosPath.data() + cut + 1, dosPath.size() - cut - 1);
  return last != "." && last != "..";
}

}  // namespace

Resolved Resolve(const std::string& dosPath, bool allowWildcards, bool hostConfirms) {
  TrimListings();
  Resolved r;
  Drive* drive = nullptr;
  std::size_t cut = 0;
  const bool split = SplitLast(dosPath, cut);
  PrefixMemo* memo = split ? FindPrefix(dosPath, cut) : nullptr;
  // The components of the directory that holds the name: the memo's own
  // where it describes the directory (nothing is copied), else the first
  // ones of the path normalised whole.
  const std::vector<std::string>* directory = nullptr;
  if (memo) {
    std::string_view last(dosPath.data() + cut + 1, dosPath.size() - cut - 1);
    drive = DriveOf(memo->drive);
    if (drive && NormaliseDosComponent(last, allowWildcards, r.name)) {
      r.drive = memo->drive;
      directory = &memo->components;
    } else {
      memo = nullptr;
      r.name.clear();
    }
  }
  if (!memo) {
    if (!NormalisePath(dosPath, allowWildcards, r, drive)) return r;
    if (split && !r.components.empty()) memo = &StorePrefix(dosPath, cut, r);
  }
  bool checked = false;
  int condition = kDosOk;
  if (!directory && r.components.empty()) {
    r.hostDir = drive->root;
    r.hostPath = drive->root;
    Listing* listing = DirectoryListing(*drive, r.drive, r.components, 0, Check::Use, checked, condition);
    if (!listing) {
      r.condition = condition;
      return r;
    }
    r.listing = listing;
    r.dirFd = listing->fd;
    return r;
  }
  if (!directory) {
    r.name = r.components.back();
    directory = &r.components;
  }
  const std::vector<std::string>& components = *directory;
  const bool wild = r.wild = HasWildcards(r.name);
  const std::size_t count = directory == &r.components ? r.components.size() - 1 : components.size();
  // The memo holds the key of the directory whenever it describes it.
  const std::string* key = memo ? &memo->key : nullptr;
  // A name other workstations change is asked of the host by its own stat,
  // relative to the directory's open descriptor: the directory (on a
  // network server changing all the time) is not read again for it.
  const bool asked = !wild && AskedOfHost(r.name);
  Listing* listing = DirectoryListing(*drive, r.drive, components, count,
                                      wild ? Check::Scan : asked ? Check::Descriptor : Check::None,
                                      checked, condition, key);
  if (!listing) {
    r.condition = PathCondition(condition);
    return r;
  }
  Entry* e = nullptr;
  bool decided = false;
  // An entry not looked at yet is confirmed by its own stat: the
  // directory need not be compared for it.
  if (asked) {
    e = LookupOnHost(*listing, r.name);
    decided = true;
  } else if (!wild) {
    decided = LookupByOwnStat(*listing, r.name, e);
  }
  const bool trusted = hostConfirms && !wild && ComparedJustNow(*listing);
  if (!decided && !checked && !trusted) {
    listing = DirectoryListing(*drive, r.drive, components, count, wild ? Check::Scan : Check::Use,
                               checked, condition, key);
    if (!listing) {
      r.condition = PathCondition(condition);
      return r;
    }
  }
  if (!decided && !wild) e = Lookup(*listing, r.name);
  r.listing = listing;
  r.dirFd = listing->fd;
  r.hostDir = listing->path;
  if (e && Escapes(*drive, *e)) {
    r.hostPath = Join(r.hostDir, r.name);
    r.condition = kDosAccessDenied;
    return r;
  }
  // The existing host name, or the capital one a creation takes.
  r.hostPath = Join(r.hostDir, e ? e->hostName : r.name);
  if (wild) return r;
  if (e) {
    r.exists = true;
    r.entry = *e;
    r.live = e;
  }
  return r;
}

std::uint64_t PathGeneration() { return gPathGeneration; }

std::vector<std::string> ComponentsOf(const Resolved& r, const std::string& dosPath) {
  if (!r.components.empty() || r.isRoot()) return r.components;
  Resolved whole;
  Drive* drive = nullptr;
  NormalisePath(dosPath, false, whole, drive);
  return whole.components;
}

// The listing of the directory a DOS path names (its own entries, not the
// entry of it in its parent).
Listing* DirectoryNamed(const std::string& dosPath, Check check, int& condition) {
  TrimListings();
  if (PrefixMemo* memo = FindDirectory(dosPath)) {
    if (Drive* drive = DriveOf(memo->drive)) {
      bool checked = false;
      condition = kDosOk;
      Listing* listing = DirectoryListing(*drive, memo->drive, memo->components,
                                          memo->components.size(), check, checked, condition,
                                          &memo->key);
      if (!listing && condition == kDosFileNotFound) condition = kDosPathNotFound;
      return listing;
    }
  }
  Resolved r;
  Drive* drive = nullptr;
  if (!NormalisePath(dosPath, false, r, drive)) {
    condition = PathCondition(r.condition);
    return nullptr;
  }
  bool checked = false;
  condition = kDosOk;
  Listing* listing = DirectoryListing(*drive, r.drive, r.components, r.components.size(), check,
                                      checked, condition);
  if (!listing && condition == kDosFileNotFound) condition = kDosPathNotFound;
  return listing;
}

// The listing of the directory that holds a DOS name, and the name's
// capital form; the name itself is not looked up.
Listing* HolderListing(const std::string& dosName, std::string& name, int& condition) {
  TrimListings();
  condition = kDosOk;
  std::size_t cut = 0;
  PrefixMemo* memo = SplitLast(dosName, cut) ? FindPrefix(dosName, cut) : nullptr;
  Drive* drive = memo ? DriveOf(memo->drive) : nullptr;
  if (drive && NormaliseDosComponent(std::string_view(dosName).substr(cut + 1), false, name)) {
    bool checked = false;
    Listing* listing = DirectoryListing(*drive, memo->drive, memo->components, memo->components.size(),
                                        Check::Descriptor, checked, condition, &memo->key);
    if (!listing && condition == kDosFileNotFound) condition = kDosPathNotFound;
    return listing;
  }
  Resolved r;
  if (!NormalisePath(dosName, false, r, drive)) {
    condition = r.condition;
    return nullptr;
  }
  if (r.components.empty()) {
    condition = kDosAccessDenied;
    return nullptr;
  }
  name = r.components.back();
  bool checked = false;
  Listing* listing = DirectoryListing(*drive, r.drive, r.components, r.components.size() - 1,
                                      Check::Descriptor, checked, condition);
  if (!listing && condition == kDosFileNotFound) condition = kDosPathNotFound;
  return listing;
}

}  // namespace kovra::hostfs

namespace kovra {

using namespace hostfs;

// --- Drives -------------------------------------------------------------------

void HostSetDrive(char letter, const std::string& hostRoot) {
  ++gPathGeneration;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return;
  Drive& d = gDrives[letter - 'A'];
  d = Drive{};
  if (hostRoot.empty()) return;
  d.mapped = true;
  // A root named by an sftp:// URL is a directory on an SFTP server,
  // kept as given: it has no host path.
  if (hostRoot.starts_with("sftp://")) {
    d.kind = &SftpDriveKind();
    d.root = d.realRoot = hostRoot;
    return;
  }
  std::string root = hostRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  d.kind = &HostDirectoryKind();
  d.root = root;
  d.realRoot = RealPath(root);
  if (d.realRoot.empty()) d.realRoot = root;
  ClearListings();
}

const DriveKind& DriveKindOf(char letter) {
  Drive* d = DriveOf(letter);
  return d && d->kind ? *d->kind : HostDirectoryKind();
}

void HostSetDriveKind(char letter, const DriveKind& kind) {
  if (Drive* d = DriveOf(letter)) d->kind = &kind;
}

void HostSetDriveDirectory(char letter, std::vector<std::string> components) {
  Drive* d = DriveOf(letter);
  if (!d) return;
  d->cwd = std::move(components);
  ++gPathGeneration;
}

void HostResetDrives() {
  HostResetFiles();
  // A test may have left the process in a directory that is gone.
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd) && chdir("/") != 0) {
  }
  for (Drive& d : gDrives) d = Drive{};
  HostSetDrive('Z', "/");
  gCurrentDrive = 'Z';
}

void HostLoadDrivesFromEnvironment() {
  HostResetDrives();
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string name = std::string("KOVRA_DRIVE_") + letter;
    const char* value = std::getenv(name.c_str());
    if (value && *value) HostSetDrive(letter, value);
  }
  HostTakeWorkingDirectory();
}

bool HostDriveMapped(char letter) { return DriveOf(letter) != nullptr; }

std::string HostDriveRoot(char letter) {
  Drive* d = DriveOf(letter);
  return d ? d->root : std::string();
}

std::string HostDosForm(const std::string& hostPath) {
  if (hostPath.empty() || hostPath[0] != '/') return {};
  // The path taken apart lexically: no link is resolved.
  std::vector<std::string> parts;
  std::size_t pos = 1;
  while (pos <= hostPath.size()) {
    std::size_t slash = hostPath.find('/', pos);
    if (slash == std::string::npos) slash = hostPath.size();
    std::string part = hostPath.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string clean = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) clean += (i ? "/" : "") + parts[i];
  int best = -1;
  std::size_t bestLength = 0;
  std::string rest;
  for (int i = 0; i < 26; ++i) {
    const Drive& d = gDrives[i];
    if (!d.mapped) continue;
    for (const std::string* root : {&d.root, &d.realRoot}) {
      if (!Within(clean, *root)) continue;
      std::size_t length = *root == "/" ? 0 : root->size();
      if (best < 0 || length > bestLength) {
        best = i;
        bestLength = length;
        rest = clean.substr(length);
      }
    }
  }
  if (best < 0) return {};
  std::string out{static_cast<char>('A' + best), ':', '\\'};
  for (char ch : rest.empty() ? rest : rest.substr(1)) {
    if (ch == '/') out += '\\';
    else out += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  return out;
}

int HostNormalisePath(const std::string& dosPath, bool allowWildcards, char& drive,
                      std::vector<std::string>& components) {
  Resolved r;
  Drive* mapped = nullptr;
  if (!NormalisePath(dosPath, allowWildcards, r, mapped)) return r.condition;
  drive = r.drive;
  components = std::move(r.components);
  return kDosOk;
}

int DirHostPath(const std::string& dosPath, std::string& hostPath) {
  Resolved r = Resolve(dosPath, false);
  if (r.condition != kDosOk) return r.condition;
  if (!r.exists && !r.isRoot()) return kDosFileNotFound;
  hostPath = r.hostPath;
  return kDosOk;
}

// --- Current drive and directory --------------------------------------------

char HostCurrentDrive() { return gCurrentDrive; }

std::string HostCurrentDirectory() {
  Drive* d = DriveOf(gCurrentDrive);
  return JoinDosPath(gCurrentDrive, d ? d->cwd : std::vector<std::string>{});
}

namespace {

int ChdirToCurrent() {
  Drive* d = DriveOf(gCurrentDrive);
  if (!d) return kDosInvalidDrive;
  // A drive of another kind has no host directory to go to: the process
  // stays where it is (commands run from the host's working directory).
  if (d->kind != &HostDirectoryKind()) return kDosOk;
  std::string hostPath;
  int condition = HostHostPath(JoinDosPath(gCurrentDrive, d->cwd), hostPath);
  if (condition != kDosOk) return condition;
  if (chdir(hostPath.c_str()) != 0) return DosConditionFromErrno(errno, {.onTheWay = true});
  return kDosOk;
}

}  // namespace

int HostChangeDrive(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  Drive* d = DriveOf(letter);
  if (!d) return kDosInvalidDrive;
  gCurrentDrive = letter;
  ++gPathGeneration;
  if (ChdirToCurrent() != kDosOk) {
    // The drive's directory went away behind our back: its root then.
    d->cwd.clear();
    ++gPathGeneration;
    ChdirToCurrent();
  }
  return kDosOk;
}

int DirChangeDirectory(const std::string& dosPath) {
  if (dosPath.empty()) return kDosPathNotFound;
  Resolved r = Resolve(dosPath, false);
  if (r.condition != kDosOk) return PathCondition(r.condition);
  if (!r.isRoot() && (!r.exists || !r.entry.isDirectory)) return kDosPathNotFound;
  DriveOf(r.drive)->cwd = ComponentsOf(r, dosPath);
  ++gPathGeneration;
  if (r.drive == gCurrentDrive && chdir(r.hostPath.c_str()) != 0) {
    return DosConditionFromErrno(errno, {.onTheWay = true});
  }
  return kDosOk;
}

void HostTakeWorkingDirectory() {
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof buffer)) return;
  std::string dos = HostDosForm(buffer);
  if (dos.empty()) return;
  gCurrentDrive = dos[0];
  ++gPathGeneration;
  DosPathParts parts = SplitDosPath(dos);
  DriveOf(gCurrentDrive)->cwd = parts.components;
}

}  // namespace kovra
