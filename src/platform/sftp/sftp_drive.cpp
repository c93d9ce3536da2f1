// The SFTP drive's sessions, its listing cache and the operations on named
// files and directories. The rules it keeps (docs/sftp-drive.md has the
// requests each operation becomes):
//  1. A server directory is read with one READDIR run, whose entries carry
//     their attributes: no stat per entry. The listing is kept for the run;
//     the agent's own changes update it in place (an entry it changed is
//     asked of the server by one LSTAT when next used), and the agent is
//     done with it at HostForgetDirectory.
//  2. Names are those a host directory shows: capital 8.3 names
//     (DosNameOfHostEntry), entries without one invisible, of host names
//     differing only in case the capital one first, else the one in small
//     letters, else the smallest; a symbolic link is followed (STAT) only
//     when its target lies inside the drive's root.
//  3. A pattern search compares the directory first (its time by LSTAT):
//     moved by someone else, or changed within two seconds of the
//     reading, it is read again; the shared directory only when its time
//     moved.
//  4. The names always asked of the host (HostAlwaysAskHost) get an LSTAT
//     of their own at every lookup, of the form the listing holds and of
//     the capital form; so does every single name in the shared directory
//     (HostShareDirectory), which is never read again for single names.
//  5. A sweep's lookups (HostExpectLookups) in the shared directory, and
//     of entries the agent changed, are sent as LSTATs together; their
//     answers serve the lookups that follow within a second, until the
//     agent changes the name. The names always asked are never answered
//     ahead.
//  6. What the run says it will read (HostExpectReading: the items'
//     source directories and file lists) is fetched in flights: when the
//     first is needed, it and the next ones of its kind go out together,
//     up to 32. A directory's listing fetched so serves only when it is
//     used within two seconds of the reading (else it is read again); a
//     file's LSTAT answer serves as rule 5's do, its bytes only while a
//     lookup finds it as it was read.

#include "platform/sftp/sftp_drive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <sstream>
#include <unordered_map>

#include "platform/files/dos_names.h"
#include "platform/files/drive_kind.h"
#include "platform/sftp/sftp_drive_internal.h"
#include "platform/sftp/sftp_url.h"

namespace kovra::sftpdrive {

namespace {

struct DriveSession {
  std::string root;  // the URL the session was made for
  SftpTarget target;
  SftpSession* session = nullptr;
  bool tried = false;
  std::string problem;
  // The root with links resolved on the server: asked at the connection,
  // its answer taken when a link is first followed.
  std::string realRoot;
  std::uint32_t realRootAsked = 0;
};
DriveSession gDrives[26];

SftpDriveCounts gCounts;

// Listings by drive letter and server path ("F/srv/kovra").
std::unordered_map<std::string, Listing> gListings;
std::vector<std::string> gAskForms;  // eleven-character forms of the names always asked

// LSTATs sent ahead of a sweep's lookups, by drive letter and path.
struct Ahead {
  SftpStat stat;
  std::chrono::steady_clock::time_point at;
};
std::unordered_map<std::string, Ahead> gAhead;

// What the run said it will read soon (rule 6), in that order.
struct Expected {
  char letter = 0;
  std::string path;  // on the server
  bool directory = false;
};
std::deque<Expected> gExpected;
constexpr std::size_t kExpectedPerFlight = 32;
constexpr std::uint64_t kMostExpectedFile = std::uint64_t{1} << 20;
constexpr std::int64_t kFetchedLifeNs = 2000000000;

// The OPEN the open under way wants sent along (ResolveOpening).
OpenAlong gOpenAlong;

// The handle of an OPEN sent along, when it opened path; any other is
// closed (not waited for).
std::string TakeOpenAlong(OpenAlong& along, const std::string& path) {
  if (along.id == 0) return {};
  SftpReply reply;
  const int error = SftpAwait(*along.session, along.id, reply);
  if (error != 0 || reply.type != kSftpHandle) return {};
  if (along.path == path) return reply.handle;
  SftpCloseBehind(*along.session, reply.handle);
  return {};
}
constexpr auto kAheadLife = std::chrono::seconds(1);

unsigned gTempCounter = 0;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Key(char letter, const std::string& dir) { return std::string(1, letter) + dir; }

int Index(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  return letter >= 'A' && letter <= 'Z' ? letter - 'A' : -1;
}

// The words of KOVRA_SSH_OPTIONS, split at blanks.
std::vector<std::string> SshOptionsSetting() {
  std::vector<std::string> words;
  const char* value = std::getenv("KOVRA_SSH_OPTIONS");
  if (!value) return words;
  std::istringstream in(value);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

void DropListingsOf(char letter) {
  for (auto it = gListings.begin(); it != gListings.end();) {
    it = it->first[0] == letter ? gListings.erase(it) : std::next(it);
  }
  std::erase_if(gExpected, [&](const Expected& e) { return e.letter == letter; });
}

Listing* Held(char letter, const std::string& dir);

// Takes path out of the expected readings of its kind, with the ones of
// the same kind after it (a flight): their paths, none twice and no
// directory whose listing is held (a flight never replaces a listing in
// use); empty when path was not expected.
std::vector<std::string> TakeExpected(char letter, const std::string& path, bool directory) {
  auto same = [&](const Expected& e) { return e.letter == letter && e.directory == directory; };
  auto at = std::find_if(gExpected.begin(), gExpected.end(),
                         [&](const Expected& e) { return same(e) && e.path == path; });
  if (at == gExpected.end()) return {};
  ++gCounts.flights;
  std::vector<std::string> paths;
  for (auto it = at; it != gExpected.end() && paths.size() < kExpectedPerFlight;) {
    if (!same(*it)) {
      ++it;
      continue;
    }
    const bool taken = std::find(paths.begin(), paths.end(), it->path) != paths.end();
    if (!taken && (it->path == path || !directory || !Held(letter, it->path))) paths.push_back(it->path);
    it = gExpected.erase(it);
  }
  gCounts.fetched += paths.size();
  return paths;
}

const std::string& RootPath(char letter) { return gDrives[Index(letter)].target.path; }

bool AskedOfHost(const std::string& name) {
  if (gAskForms.empty()) return false;
  const std::string form = ElevenCharForm(name);
  for (const std::string& pattern : gAskForms) {
    if (ElevenCharMatch(pattern.data(), form.data())) return true;
  }
  return false;
}

std::string SmallForm(const std::string& capital) {
  std::string small = capital;
  for (char& ch : small) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return small;
}

// Which of several host names of one DOS name wins (rule 2): lower first.
int Rank(const std::string& hostName, const std::string& dosName) {
  if (hostName == dosName) return 0;
  return hostName == SmallForm(dosName) ? 1 : 2;
}

bool Better(const std::string& hostName, const std::string& over, const std::string& dosName) {
  const int a = Rank(hostName, dosName), b = Rank(over, dosName);
  return a != b ? a < b : hostName < over;
}

bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

void Fill(Entry& e, const SftpAttributes& a) {
  e.known = true;
  e.mode = a.permissions;
  e.isDirectory = S_ISDIR(a.permissions);
  e.size = e.isDirectory ? 0 : a.size;
  e.mtime = a.mtime;
}

bool Visible(std::uint32_t mode) { return S_ISDIR(mode) || S_ISREG(mode); }

const std::string& RealRoot(char letter) {
  DriveSession& d = gDrives[Index(letter)];
  if (d.realRootAsked != 0) {
    if (SftpTakeRealpath(*d.session, d.realRootAsked, d.realRoot) != 0) d.realRoot = d.target.path;
    d.realRootAsked = 0;
  }
  return d.realRoot;
}

// Follows the links among entries (by server path): visible only when
// the target is a file or directory inside the drive's root. Sends every
// STAT and REALPATH at once.
void FollowLinks(char letter, SftpSession& s, std::vector<std::pair<std::string, Entry*>>& links) {
  if (links.empty()) return;
  std::vector<SftpRequest> requests;
  for (const auto& [path, e] : links) {
    SftpRequest stat;
    stat.type = kSftpStat;
    stat.path = path;
    requests.push_back(stat);
    SftpRequest real;
    real.type = kSftpRealpath;
    real.path = path;
    requests.push_back(real);
  }
  std::vector<SftpReply> replies;
  std::vector<int> errors;
  SftpExchange(s, requests, replies, errors);
  gCounts.lookups += links.size();
  const std::string& root = RealRoot(letter);
  for (std::size_t i = 0; i < links.size(); ++i) {
    Entry& e = *links[i].second;
    const SftpReply& stat = replies[2 * i];
    const SftpReply& real = replies[2 * i + 1];
    const bool inside = errors[2 * i + 1] == 0 && real.type == kSftpName && real.names.size() == 1 &&
                        Within(real.names[0].name, root);
    if (errors[2 * i] == 0 && stat.type == kSftpAttrs && Visible(stat.attrs.permissions)) {
      Fill(e, stat.attrs);
      e.isLink = true;
      e.escapes = !inside;
    } else {
      e.known = false;
      e.mode = 0;  // not visible
    }
  }
}

// Whether the server's answer for path makes a visible entry of e.
int TakeAnswer(char letter, SftpSession& s, const std::string& path, const SftpStat& st, Entry& e,
               bool& visible) {
  visible = false;
  if (st.error == kSftpLost) return Dos(st.error);
  if (st.error != 0) return kDosOk;
  if (S_ISLNK(st.attrs.permissions)) {
    std::vector<std::pair<std::string, Entry*>> links{{path, &e}};
    FollowLinks(letter, s, links);
    if (SftpIsLost(s)) return kDosGeneralFailure;
    visible = e.known;
    return kDosOk;
  }
  Fill(e, st.attrs);
  e.isLink = false;
  visible = Visible(st.attrs.permissions);
  return kDosOk;
}

// Fetches the expected file at path with the next expected ones (rule 6):
// their LSTATs, OPENs and READs in flight together, the answers kept as
// rule 5's, the bytes of each regular file read whole kept ahead.
void FetchFiles(char letter, SftpSession& s, const std::string& path) {
  const std::vector<std::string> paths = TakeExpected(letter, path, false);
  if (paths.empty()) return;
  std::vector<std::uint32_t> lstats;
  for (const std::string& one : paths) {
    SftpRequest q;
    q.type = kSftpLstat;
    q.path = one;
    lstats.push_back(SftpSend(s, std::move(q)));
  }
  std::vector<SftpFileData> files = SftpReadFiles(s, paths);
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const SftpStat st = SftpTakeStat(s, lstats[i]);
    ++gCounts.lookups;
    gAhead[Key(letter, paths[i])] = {st, now};
    if (st.error == 0 && S_ISREG(st.attrs.permissions) && files[i].error == 0 &&
        files[i].data.size() == st.attrs.size)
      KeepReadAhead(letter, paths[i], std::move(files[i].data), st.attrs.size, st.attrs.mtime);
  }
}

SftpStat AheadOrLstat(char letter, SftpSession& s, const std::string& path) {
  const std::string key = Key(letter, path);
  auto it = gAhead.find(key);
  if (it == gAhead.end()) {
    FetchFiles(letter, s, path);
    it = gAhead.find(key);
  }
  if (it != gAhead.end()) {
    if (std::chrono::steady_clock::now() - it->second.at < kAheadLife) return it->second.stat;
    gAhead.erase(it);
  }
  ++gCounts.lookups;
  return SftpLstat(s, path);
}

// The answers ahead for a DOS name of dir go when the agent changes it.
void DropAhead(char letter, const std::string& dir, const std::string& dosName) {
  const std::string prefix = Key(letter, Join(dir, ""));
  std::erase_if(gAhead, [&](const auto& kv) {
    const std::string& key = kv.first;
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
           key.find('/', prefix.size()) == std::string::npos &&
           DosNameOfHostEntry(key.substr(prefix.size())) == dosName;
  });
}

// The listing of dir made of the entries its READDIRs gave (l keeps only
// whether it is shared).
bool TakeListing(char letter, SftpSession& s, const std::string& dir, const std::vector<SftpName>& names,
                 Listing& l, int& condition) {
  Listing fresh;
  fresh.shared = l.shared;
  std::vector<std::pair<std::string, Entry*>> links;
  for (const SftpName& n : names) {
    if (n.name == ".") {
      fresh.mtime = n.attrs.mtime;
      continue;
    }
    if (n.name == "..") continue;
    if (n.name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0) {
      fresh.temporaries.push_back(n.name);
      continue;
    }
    const std::uint32_t type = n.attrs.permissions & S_IFMT;
    if (!(n.attrs.flags & kSftpAttrPermissions) || !(Visible(type) || S_ISLNK(type))) continue;
    const std::string dos = DosNameOfHostEntry(n.name);
    if (dos.empty()) continue;
    auto [it, added] = fresh.entries.try_emplace(dos);
    if (!added) fresh.shadowing.insert(dos);
    if (!added && !Better(n.name, it->second.hostName, dos)) continue;
    it->second = Entry{};
    it->second.hostName = n.name;
    Fill(it->second, n.attrs);
  }
  for (auto& [dos, e] : fresh.entries) {
    if (S_ISLNK(e.mode)) links.emplace_back(Join(dir, e.hostName), &e);
  }
  FollowLinks(letter, s, links);
  if (SftpIsLost(s)) {
    condition = kDosGeneralFailure;
    return false;
  }
  for (auto it = fresh.entries.begin(); it != fresh.entries.end();) {
    it = it->second.known ? std::next(it) : fresh.entries.erase(it);
  }
  if (fresh.mtime < 0) {
    SftpStat st = SftpLstat(s, dir);
    ++gCounts.lookups;
    if (st.error == 0) fresh.mtime = st.attrs.mtime;
  }
  fresh.unsettled = fresh.mtime >= 0 && fresh.mtime + 2 > static_cast<std::int64_t>(std::time(nullptr));
  fresh.readAt = NowNs();
  l = std::move(fresh);
  return true;
}

bool ReadListing(char letter, SftpSession& s, const std::string& dir, Listing& l, int& condition) {
  std::vector<SftpName> names;
  ++gCounts.readings;
  const int error = SftpReadDirectory(s, dir, names);
  if (error != 0) {
    condition = Dos(error, {.onTheWay = true});
    return false;
  }
  return TakeListing(letter, s, dir, names, l, condition);
}

// Reads the directories of a flight together (rule 6) and keeps their
// listings: the first one's, or null with the condition when it cannot be
// read (a later one that cannot is read again when it is needed).
Listing* ReadFlight(char letter, SftpSession& s, const std::vector<std::string>& dirs, int& condition) {
  std::vector<std::vector<SftpName>> names;
  std::vector<int> errors;
  gCounts.readings += dirs.size();
  SftpReadDirectories(s, dirs, names, errors);
  Listing* first = nullptr;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    int c = kDosOk;
    Listing l;
    if (errors[i] != 0) c = Dos(errors[i], {.onTheWay = true});
    else if (TakeListing(letter, s, dirs[i], names[i], l, c)) l.fetched = i > 0;
    if (c != kDosOk) {
      if (i == 0) condition = c;
      continue;
    }
    Listing& kept = gListings.insert_or_assign(Key(letter, dirs[i]), std::move(l)).first->second;
    if (i == 0) first = &kept;
  }
  return first;
}

// A pattern search's comparison of the directory (rule 3); a reading less
// than 5 ms old stands for one.
int Compare(char letter, SftpSession& s, const std::string& dir, Listing& l) {
  if (NowNs() - l.readAt < 5000000) return kDosOk;
  ++gCounts.lookups;
  SftpStat st = SftpLstat(s, dir);
  if (st.error != 0) return Dos(st.error, {.onTheWay = true});
  const std::int64_t now = st.attrs.mtime;
  if (now == l.mtime && (l.shared || !l.unsettled)) return kDosOk;
  if (l.ownChange && now != l.mtime && !l.unsettled) {
    l.mtime = now;
    l.ownChange = false;
    return kDosOk;
  }
  int condition = kDosOk;
  ReadListing(letter, s, dir, l, condition);
  return condition;
}

// The entry of a capital DOS name in a listing, asked of the server where
// rule 4 says so or the agent changed it; null when DOS sees nothing there.
int Lookup(char letter, SftpSession& s, Listing& l, const std::string& dir, const std::string& name,
           Entry*& found) {
  found = nullptr;
  auto it = l.entries.find(name);
  const bool asked = AskedOfHost(name);
  if (asked || l.shared) {
    std::vector<std::string> forms;
    if (it != l.entries.end() && it->second.hostName != name) forms.push_back(it->second.hostName);
    forms.push_back(name);
    for (const std::string& form : forms) {
      const std::string path = Join(dir, form);
      if (!asked) FetchFiles(letter, s, path);
      // A name the agent itself made or changed counts as the file it was;
      // an exclusive create goes along only where no other host name of
      // the DOS name is known (the create's own answer then tells all).
      const bool opening = !gOpenAlong.creating && it != l.entries.end() &&
                           (!it->second.known || S_ISREG(it->second.mode)) && it->second.hostName == form &&
                           !HeldAhead(letter, path);
      const bool creating = gOpenAlong.creating && it == l.entries.end() && form == name;
      if (gOpenAlong.wanted && gOpenAlong.id == 0 && (opening || creating)) {
        SftpRequest q;
        q.type = kSftpOpen;
        q.path = path;
        q.pflags = gOpenAlong.pflags;
        if (creating) q.attrs = NewFileAttributes();
        gOpenAlong.session = &s;
        gOpenAlong.path = path;
        gOpenAlong.id = SftpSend(s, std::move(q));
      }
      SftpStat st = asked ? (++gCounts.lookups, SftpLstat(s, path)) : AheadOrLstat(letter, s, path);
      Entry e;
      e.hostName = form;
      bool visible = false;
      int condition = TakeAnswer(letter, s, path, st, e, visible);
      if (condition != kDosOk) return condition;
      if (st.error != 0) continue;
      Entry& kept = l.entries[name];
      kept = e;
      if (!visible) {
        l.entries.erase(name);
        return kDosOk;
      }
      found = &kept;
      return kDosOk;
    }
    if (it != l.entries.end()) l.entries.erase(it);
    return kDosOk;
  }
  if (it == l.entries.end()) return kDosOk;
  if (!it->second.known) {
    const std::string path = Join(dir, it->second.hostName);
    SftpStat st = AheadOrLstat(letter, s, path);
    bool visible = false;
    int condition = TakeAnswer(letter, s, path, st, it->second, visible);
    if (condition != kDosOk) return condition;
    if (!visible) {
      l.entries.erase(it);
      return kDosOk;
    }
  }
  found = &it->second;
  return kDosOk;
}

Place ResolveImpl(const std::string& dosPath, bool allowWildcards, bool lookUpLast) {
  Place p;
  int condition = HostNormalisePath(dosPath, allowWildcards, p.letter, p.components);
  if (condition != kDosOk) {
    p.condition = condition;
    return p;
  }
  p.session = SessionOf(p.letter, condition);
  if (!p.session) {
    p.condition = condition;
    return p;
  }
  SftpSession& s = *p.session;
  std::string dir = RootPath(p.letter);
  const std::size_t n = p.components.size();
  auto fail = [&](int c) {
    p.condition = PathCondition(c);
    return p;
  };
  for (std::size_t i = 0; i + 1 < n; ++i) {
    Listing* l = ListingOf(p.letter, s, dir, condition);
    if (!l) return fail(condition);
    Entry* e = nullptr;
    condition = Lookup(p.letter, s, *l, dir, p.components[i], e);
    if (condition != kDosOk) return fail(condition);
    if (!e || !e->isDirectory || e->escapes) return fail(kDosPathNotFound);
    dir = Join(dir, e->hostName);
  }
  p.dir = dir;
  p.listing = ListingOf(p.letter, s, dir, condition);
  if (!p.listing) return fail(condition);
  if (n == 0) {
    p.path = dir;
    return p;
  }
  p.name = p.components.back();
  p.wild = HasWildcards(p.name);
  p.path = Join(dir, p.name);
  if (p.wild || !lookUpLast) return p;
  Entry* e = nullptr;
  condition = Lookup(p.letter, s, *p.listing, dir, p.name, e);
  if (condition != kDosOk) {
    p.condition = condition;
    return p;
  }
  if (e && e->escapes) {
    p.condition = kDosAccessDenied;  // as the host directory refuses it
    return p;
  }
  if (e) {
    p.exists = true;
    p.entry = *e;
    p.path = Join(dir, e->hostName);
  }
  return p;
}

// The listing of a server directory, when it is held.
Listing* Held(char letter, const std::string& dir) {
  auto it = gListings.find(Key(letter, dir));
  return it == gListings.end() ? nullptr : &it->second;
}

}  // namespace

SftpDriveCounts& Counts() { return gCounts; }

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

int Dos(int error, ErrnoContext context) { return DosConditionFromErrno(error, context); }

SftpSession* SessionOf(char letter, int& condition) {
  const int index = Index(letter);
  if (index < 0) {
    condition = kDosInvalidDrive;
    return nullptr;
  }
  letter = static_cast<char>('A' + index);
  DriveSession& d = gDrives[index];
  const std::string root = HostDriveRoot(letter);
  if (d.root != root) {
    SftpDisconnect(d.session);
    d = DriveSession{};
    d.root = root;
    DropListingsOf(letter);
  }
  if (!d.tried) {
    d.tried = true;
    std::string why;
    if (!SftpParseUrl(root, d.target, why)) {
      d.problem = why;
    } else {
      SftpConnectOptions options;
      options.sshOptions = SshOptionsSetting();
      // The sources of a sweep read ahead go out as one flight: 512 files'
      // OPENs, then their FSTATs and READs, each kind in one round trip.
      options.window = 1024;
      d.session = SftpConnect(d.target, options, why);
      if (!d.session) d.problem = why;
      if (d.session) d.realRootAsked = SftpAskRealpath(*d.session, d.target.path);
    }
  }
  if (!d.session || SftpIsLost(*d.session)) {
    if (d.session && d.problem.empty()) d.problem = SftpLostReason(*d.session);
    condition = kDosGeneralFailure;
    return nullptr;
  }
  return d.session;
}

Listing* ListingOf(char letter, SftpSession& s, const std::string& dir, int& condition) {
  const std::string key = Key(letter, dir);
  auto it = gListings.find(key);
  if (it != gListings.end() && it->second.stale && !ReadListing(letter, s, dir, it->second, condition)) {
    gListings.erase(it);
    return nullptr;
  }
  if (it != gListings.end() && it->second.fetched) {
    // Fetched ahead in a flight (rule 6): it serves when it is young enough.
    it->second.fetched = false;
    if (NowNs() - it->second.readAt > kFetchedLifeNs && !ReadListing(letter, s, dir, it->second, condition)) {
      gListings.erase(it);
      return nullptr;
    }
  }
  if (it != gListings.end()) return &it->second;
  const std::vector<std::string> flight = TakeExpected(letter, dir, true);
  if (flight.size() > 1) return ReadFlight(letter, s, flight, condition);
  Listing l;
  if (!ReadListing(letter, s, dir, l, condition)) return nullptr;
  return &gListings.emplace(key, std::move(l)).first->second;
}

Place Resolve(const std::string& dosPath, bool allowWildcards) {
  return ResolveImpl(dosPath, allowWildcards, true);
}

Place ResolveOpening(const std::string& dosName, std::uint32_t pflags, OpenAlong& along) {
  gOpenAlong = {};
  gOpenAlong.wanted = true;
  gOpenAlong.pflags = pflags;
  gOpenAlong.creating = (pflags & kSftpOpenExclusive) != 0;
  Place p = Resolve(dosName, false);
  along = gOpenAlong;
  gOpenAlong = {};
  return p;
}

std::string TakeOpened(OpenAlong& along, const std::string& path, std::uint32_t pflags) {
  const std::string handle = TakeOpenAlong(along, along.pflags == pflags ? path : std::string());
  along = {};
  return handle;
}

Place Holder(const std::string& dosName) {
  Place p = ResolveImpl(dosName, false, false);
  if (p.condition == kDosOk && p.isRoot()) p.condition = kDosAccessDenied;
  return p;
}

Place DirectoryOf(const std::string& dosPath) {
  Place p = Resolve(dosPath, false);
  if (p.condition != kDosOk || p.isRoot()) return p;
  if (!p.exists || !p.entry.isDirectory) {
    p.condition = kDosPathNotFound;
    return p;
  }
  int condition = kDosOk;
  p.dir = p.path;
  p.listing = ListingOf(p.letter, *p.session, p.path, condition);
  if (!p.listing) p.condition = PathCondition(condition);
  return p;
}

int AttributesOf(const Entry& e) {
  int attr = 0;
  if (e.isDirectory) attr |= kDosDirectoryBit;
  else if (e.mode & S_IXUSR) attr |= kDosArchiveBit;
  if (!(e.mode & S_IWUSR)) attr |= kDosReadOnlyBit;
  return attr;
}

bool ReadOnlyFile(const Entry& e) { return !e.isDirectory && !(e.mode & S_IWUSR); }

void NoteCreated(char letter, const std::string& dir, const std::string& dosName, const std::string& hostName) {
  DropAhead(letter, dir, dosName);
  ForgetClosedLength(letter, dir);
  Listing* l = Held(letter, dir);
  if (!l) return;
  Entry& e = l->entries[dosName];
  e = Entry{};
  e.hostName = hostName;
  l->ownChange = true;
}

void NoteChanged(char letter, const std::string& dir, const std::string& dosName) {
  DropAhead(letter, dir, dosName);
  ForgetClosedLength(letter, dir);
  Listing* l = Held(letter, dir);
  if (!l) return;
  auto it = l->entries.find(dosName);
  if (it != l->entries.end()) it->second.known = false;
  l->ownChange = true;
}

void NoteRemoved(char letter, const std::string& dir, const std::string& dosName) {
  DropAhead(letter, dir, dosName);
  ForgetClosedLength(letter, dir);
  Listing* l = Held(letter, dir);
  if (!l) return;
  l->entries.erase(dosName);
  l->ownChange = true;
  // Another host name of the same DOS name shows from now on.
  if (l->shadowing.count(dosName)) l->stale = true;
}

void NoteTemporary(char letter, const std::string& dir, const std::string& tempName, bool present) {
  Listing* l = Held(letter, dir);
  if (!l) return;
  l->ownChange = true;
  auto& t = l->temporaries;
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (*it == tempName) {
      if (!present) t.erase(it);
      return;
    }
  }
  if (present) t.push_back(tempName);
}

void ForgetListingsUnder(char letter, const std::string& path) {
  const std::string key = Key(letter, path);
  for (auto it = gListings.begin(); it != gListings.end();) {
    const std::string& k = it->first;
    const bool under = k.compare(0, key.size(), key) == 0 &&
                       (k.size() == key.size() || k[key.size()] == '/' || key.back() == '/');
    it = under && !it->second.shared ? gListings.erase(it) : std::next(it);
  }
}

void ClearListings() {
  gListings.clear();
  gAhead.clear();
  gExpected.clear();
}

std::string TempName() {
  return std::string(kTempPrefix) + std::to_string(getpid()) + "." + std::to_string(++gTempCounter);
}

SftpAttributes NewFileAttributes() {
  SftpAttributes a;
  a.flags = kSftpAttrPermissions;
  a.permissions = 0766;  // the server's umask applies, as to a host file
  return a;
}

bool Offers(SftpSession& s, const char* extension) { return SftpHasExtension(s, extension); }

int LinkFresh(SftpSession& s, const std::string& temp, const std::string& target) {
  if (Offers(s, kSftpHardlink)) {
    int error = SftpHardlink(s, temp, target);
    if (error == EPERM && SftpLstat(s, target).error == 0) error = EEXIST;
    if (error == 0) SftpRemoveBehind(s, temp);
    if (error != ENOTSUP) return error;
  }
  int error = SftpRename(s, temp, target);
  if (error == EPERM && SftpLstat(s, target).error == 0) error = EEXIST;
  return error;
}

int RenameOver(SftpSession& s, const std::string& temp, const std::string& target) {
  if (Offers(s, kSftpPosixRename)) {
    int error = SftpPosixRename(s, temp, target);
    if (error != ENOTSUP) return error;
  }
  int error = SftpRemove(s, target);
  if (error != 0 && error != ENOENT) return error;
  return SftpRename(s, temp, target);
}

}  // namespace kovra::sftpdrive

namespace kovra {

using namespace sftpdrive;

std::string SftpDriveProblem(char letter) {
  const int index = Index(letter);
  if (index < 0) return {};
  DriveSession& d = gDrives[index];
  if (d.problem.empty() && d.session && SftpIsLost(*d.session)) d.problem = SftpLostReason(*d.session);
  return d.problem;
}

void SftpDriveDisconnectAll() {
  CloseAllFiles();
  for (DriveSession& d : gDrives) {
    SftpDisconnect(d.session);
    d = DriveSession{};
  }
  ClearListings();
}

SftpDriveCounts SftpDriveCounters() { return gCounts; }

namespace {

// --- Names ----------------------------------------------------------------------

int HostPathOf(const std::string& dosPath, std::string& hostPath) {
  SftpTraceAsker("HostPathOf");
  Place p = Resolve(dosPath, false);
  if (p.condition != kDosOk) return p.condition;
  if (!p.exists && !p.isRoot()) return kDosFileNotFound;
  // The drive's URL with the path on the server in place of its root's.
  const std::string& root = RootPath(p.letter);
  std::string rest = p.path.substr(root == "/" ? 0 : root.size());
  hostPath = HostDriveRoot(p.letter);
  if (hostPath.size() > 1 && hostPath.back() == '/') hostPath.pop_back();
  if (root == "/") hostPath = hostPath.substr(0, hostPath.size() - 1);
  hostPath += rest;
  return kDosOk;
}

int ChangeDirectory(const std::string& dosPath) {
  SftpTraceAsker("ChangeDirectory");
  if (dosPath.empty()) return kDosPathNotFound;
  Place p = Resolve(dosPath, false);
  if (p.condition != kDosOk) return PathCondition(p.condition);
  if (!p.isRoot() && (!p.exists || !p.entry.isDirectory)) return kDosPathNotFound;
  HostSetDriveDirectory(p.letter, p.components);
  return kDosOk;
}

int Find(const std::string& dosPattern, int searchAttributes, std::vector<HostEntryInfo>& found,
         HostDetail detail) {
  SftpTraceAsker("Find");
  found.clear();
  Place p = Resolve(dosPattern, true);
  if (p.condition != kDosOk) return p.condition;
  if (p.isRoot()) return kDosOk;
  // As the host directory answers each detail (host_listing.cpp), with no
  // stored attributes to read.
  const bool storedDecide = (DosSearchDecidingBits(searchAttributes) & (kDosHiddenBit | kDosSystemBit)) != 0;
  const bool brief = detail == HostDetail::TypeOnly && !storedDecide;
  const bool unstored = detail == HostDetail::NoStoredAttributes && !storedDecide;
  auto attributesOf = [&](const Entry& e) {
    if (brief) return e.isDirectory ? int{kDosDirectoryBit} : 0;
    if (unstored) return e.isDirectory ? int{kDosDirectoryBit} : (e.mode & S_IWUSR) ? 0 : int{kDosReadOnlyBit};
    return AttributesOf(e);
  };
  auto admit = [&](const std::string& name, const Entry& e, bool sizes) {
    const int attributes = attributesOf(e);
    if (!DosSearchAdmits(searchAttributes, attributes)) return;
    found.push_back({name, attributes, sizes ? e.size : 0, sizes ? e.mtime : 0});
  };
  if (!p.wild) {
    if (p.exists) admit(p.name, p.entry, true);
    return kDosOk;
  }
  SftpSession& s = *p.session;
  int condition = Compare(p.letter, s, p.dir, *p.listing);
  if (condition != kDosOk) return condition;
  Listing& l = *p.listing;
  char pattern[11];
  FillElevenCharForm(p.name, pattern);
  // The entries the agent changed are asked of the server together.
  std::vector<std::string> names, paths;
  for (auto& [name, e] : l.entries) {
    char form[11];
    FillElevenCharForm(name, form);
    if (!ElevenCharMatch(pattern, form)) continue;
    names.push_back(name);
    if (!e.known) paths.push_back(Join(p.dir, e.hostName));
  }
  if (!paths.empty()) {
    std::vector<SftpStat> stats = SftpStatMany(s, paths, false);
    gCounts.lookups += paths.size();
    std::size_t next = 0;
    for (const std::string& name : names) {
      Entry& e = l.entries[name];
      if (e.known) continue;
      bool visible = false;
      condition = TakeAnswer(p.letter, s, paths[next], stats[next], e, visible);
      ++next;
      if (condition != kDosOk) return condition;
      if (!visible) l.entries.erase(name);
    }
  }
  for (const std::string& name : names) {
    auto it = l.entries.find(name);
    if (it != l.entries.end() && !it->second.escapes) admit(name, it->second, !brief);
  }
  return kDosOk;
}

int GetAttributes(const std::string& dosName, int& attributes) {
  SftpTraceAsker("GetAttributes");
  Place p = Resolve(dosName, false);
  if (p.condition != kDosOk) return p.condition;
  if (!p.exists) return kDosFileNotFound;
  attributes = AttributesOf(p.entry);
  return kDosOk;
}

int SetAttributes(const std::string& dosName, int attributes) {
  SftpTraceAsker("SetAttributes");
  Place p = Resolve(dosName, false);
  if (p.condition != kDosOk) return p.condition;
  if (!p.exists) return kDosFileNotFound;
  if (attributes & 0x08) return kDosAccessDenied;  // no volume labels here
  SftpSession& s = *p.session;
  const std::uint32_t mode = p.entry.mode & 07777;
  const bool readOnly = attributes & kDosReadOnlyBit;
  auto setMode = [&](std::uint32_t wanted) -> int {
    if (wanted == mode) return kDosOk;
    SftpAttributes a;
    a.flags = kSftpAttrPermissions;
    a.permissions = wanted;
    NoteChanged(p.letter, p.dir, p.name);
    return Dos(SftpSetstat(s, p.path, a));
  };
  // As on a host file system without extended attributes: read-only in
  // the write bits, archive in the owner execute bit, hidden and system
  // nowhere (refused, after read-only was cleared as asked).
  if (p.entry.isDirectory) return attributes & (kDosHiddenBit | kDosSystemBit) ? kDosAccessDenied : kDosOk;
  std::uint32_t wanted = readOnly ? mode : (mode | S_IWUSR);
  if (attributes & (kDosHiddenBit | kDosSystemBit)) {
    int condition = setMode(wanted);
    return condition != kDosOk ? condition : kDosAccessDenied;
  }
  wanted = (attributes & kDosArchiveBit) ? (wanted | S_IXUSR) : (wanted & ~std::uint32_t{S_IXUSR});
  if (readOnly) wanted &= ~std::uint32_t{0222};
  return setMode(wanted);
}

int SetTime(const std::string& dosName, std::int64_t mtime) {
  SftpTraceAsker("SetTime");
  Place p = Resolve(dosName, false);
  if (p.condition != kDosOk) return p.condition;
  if (!p.exists) return kDosFileNotFound;
  if (p.entry.isDirectory || ReadOnlyFile(p.entry)) return kDosAccessDenied;
  SftpAttributes a;
  a.flags = kSftpAttrTimes;
  a.atime = a.mtime = static_cast<std::uint32_t>(mtime);
  const int error = SftpSetstat(*p.session, p.path, a);
  if (error == ENOENT) NoteRemoved(p.letter, p.dir, p.name);
  else NoteChanged(p.letter, p.dir, p.name);
  return Dos(error);
}

int MakeDirectory(const std::string& dosPath) {
  SftpTraceAsker("MakeDirectory");
  Place p = Resolve(dosPath, false);
  if (p.condition != kDosOk) return PathCondition(p.condition);
  if (p.isRoot() || p.exists) return kDosAccessDenied;
  SftpAttributes a;
  a.flags = kSftpAttrPermissions;
  a.permissions = 0777;
  const int error = SftpMkdir(*p.session, p.path, a);
  if (error != 0) return Dos(error, {.onTheWay = true});
  NoteCreated(p.letter, p.dir, p.name, p.name);
  return kDosOk;
}

int RemoveDirectory(const std::string& dosPath) {
  SftpTraceAsker("RemoveDirectory");
  Place p = Resolve(dosPath, false);
  if (p.condition != kDosOk) return PathCondition(p.condition);
  if (p.isRoot()) return kDosAccessDenied;
  if (!p.exists || !p.entry.isDirectory) return kDosPathNotFound;
  char letter = 0;
  std::vector<std::string> current;
  if (HostNormalisePath(std::string(1, p.letter) + ":.", false, letter, current) == kDosOk &&
      current == p.components)
    return kDosCurrentDirectory;
  if (p.entry.isLink) return kDosAccessDenied;
  const int error = SftpRmdir(*p.session, p.path);
  if (error != 0) return Dos(error, {.onTheWay = true});
  NoteRemoved(p.letter, p.dir, p.name);
  ForgetListingsUnder(p.letter, p.path);
  return kDosOk;
}

int DeleteFile(const std::string& dosName) {
  SftpTraceAsker("DeleteFile");
  Place p = Resolve(dosName, false);
  if (p.condition != kDosOk) return p.condition;
  if (!p.exists) return kDosFileNotFound;
  if (p.entry.isDirectory || ReadOnlyFile(p.entry)) return kDosAccessDenied;
  const int error = SftpRemove(*p.session, p.path);
  if (error == 0 || error == ENOENT) NoteRemoved(p.letter, p.dir, p.name);
  return Dos(error);
}

int RenameFile(const std::string& from, const std::string& to, bool replace) {
  SftpTraceAsker("RenameFile");
  Place source = Resolve(from, false);
  if (source.condition != kDosOk) return source.condition;
  if (!source.exists) return kDosFileNotFound;
  Place target = Resolve(to, false);
  if (target.condition != kDosOk) {
    return PathCondition(target.condition);
  }
  if (target.isRoot()) return kDosAccessDenied;
  if (source.letter != target.letter) return kDosNotSameDevice;
  SftpSession& s = *source.session;
  // A change of case only, or none: the host directory's rename keeps
  // the host name as it is.
  if (target.exists && target.path == source.path) return kDosOk;
  std::string targetName = target.exists ? target.entry.hostName : target.name;
  const std::string targetPath = Join(target.dir, targetName);
  int error = 0;
  if (target.exists) {
    if (!replace || target.entry.isDirectory || ReadOnlyFile(target.entry)) return kDosAccessDenied;
    if (source.entry.isDirectory) return kDosAccessDenied;
    error = RenameOver(s, source.path, targetPath);
  } else {
    // OpenSSH's rename refuses a name that exists, as DOS does.
    error = SftpRename(s, source.path, targetPath);
    if (error == EPERM && SftpLstat(s, targetPath).error == 0) error = EEXIST;
  }
  if (error != 0) {
    if (error == ENOENT) NoteRemoved(source.letter, source.dir, source.name);
    return Dos(error);
  }
  if (source.entry.isDirectory) ForgetListingsUnder(source.letter, source.path);
  NoteRemoved(source.letter, source.dir, source.name);
  NoteRemoved(target.letter, target.dir, target.name);
  NoteCreated(target.letter, target.dir, target.name, targetName);
  return kDosOk;
}

int ReadWholeFile(const std::string& dosName, std::string& content) {
  SftpTraceAsker("ReadWholeFile");
  content.clear();
  OpenAlong along;
  Place p = ResolveOpening(dosName, kSftpOpenRead, along);
  const bool file = p.condition == kDosOk && p.exists && !p.entry.isDirectory;
  if (file) FetchFiles(p.letter, *p.session, p.path);
  if (file && TakeReadAhead(p, content)) {
    TakeOpened(along, {}, 0);
    return kDosOk;
  }
  std::string handle = TakeOpened(along, file ? p.path : std::string(), kSftpOpenRead);
  if (!handle.empty()) {
    std::string read;
    const int error = SftpReadAll(*p.session, handle, read);
    SftpCloseBehind(*p.session, handle);
    if (error != 0) return Dos(error);
    content = std::move(read);
    return kDosOk;
  }
  if (p.condition != kDosOk) return p.condition;
  if (!p.exists) return kDosFileNotFound;
  if (p.entry.isDirectory) return kDosAccessDenied;
  std::vector<SftpFileData> files = SftpReadFiles(*p.session, {p.path});
  if (files[0].error == ENOENT) NoteRemoved(p.letter, p.dir, p.name);
  if (files[0].error != 0) return Dos(files[0].error);
  content = std::move(files[0].data);
  return kDosOk;
}

// --- Hints -----------------------------------------------------------------------

void ExpectLookups(const std::string& dosDirectory, const std::vector<std::string>& names, HostDetail) {
  SftpTraceAsker("ExpectLookups");
  Place p = DirectoryOf(dosDirectory);
  if (p.condition != kDosOk) return;
  Listing& l = *p.listing;
  // The names that a lookup asks of the server one by one (rule 5).
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    if (AskedOfHost(name)) continue;
    auto it = l.entries.find(name);
    if (l.shared) paths.push_back(Join(p.dir, it != l.entries.end() ? it->second.hostName : name));
    else if (it != l.entries.end() && !it->second.known) paths.push_back(Join(p.dir, it->second.hostName));
  }
  if (!paths.empty()) {
    std::vector<SftpStat> stats = SftpStatMany(*p.session, paths, false);
    gCounts.lookups += paths.size();
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < paths.size(); ++i) gAhead[Key(p.letter, paths[i])] = {stats[i], now};
  }
  if (!l.shared) NoteSweep(p.letter, p.dir, names);
}

void ExpectDirectory(const std::string&, std::size_t) {}
void ExpectLaterLookup(const std::string&) {}

void ExpectReading(const std::string& dosPath) {
  SftpTraceAsker("ExpectReading");
  // The holder's listing tells what the name is; the name itself is not
  // asked of the server here.
  Place p = Holder(dosPath);
  if (p.condition != kDosOk || p.wild || AskedOfHost(p.name)) return;
  auto it = p.listing->entries.find(p.name);
  // A name the shared directory's listing does not hold is asked of the
  // server at its lookup anyway: its LSTAT goes in the flight too.
  if (it == p.listing->entries.end() && p.listing->shared) {
    gExpected.push_back({p.letter, Join(p.dir, p.name), false});
    return;
  }
  if (it == p.listing->entries.end() || !it->second.known || it->second.escapes) return;
  const std::string path = Join(p.dir, it->second.hostName);
  if (it->second.isDirectory && Held(p.letter, path)) return;
  // Files: configuration files and lists, whose bytes are held until read.
  if (!it->second.isDirectory && it->second.size > kMostExpectedFile) return;
  gExpected.push_back({p.letter, path, it->second.isDirectory});
}

void ForgetDirectory(const std::string& dosDirectory) {
  SftpTraceAsker("ForgetDirectory");
  Place p = Resolve(dosDirectory, false);
  if (p.condition != kDosOk || (!p.isRoot() && !p.exists)) return;
  ForgetListingsUnder(p.letter, p.path);
}

void ShareDirectory(const std::string& dosDirectory) {
  SftpTraceAsker("ShareDirectory");
  Place p = DirectoryOf(dosDirectory);
  if (p.condition == kDosOk) p.listing->shared = true;
}

void AlwaysAskHost(const std::string& dosPattern) { gAskForms.push_back(ElevenCharForm(dosPattern)); }

void ResetFiles() {
  SftpTraceAsker("ResetFiles");
  CloseAllFiles();
  ClearListings();
  DropReadsAhead();
  gAskForms.clear();
}

}  // namespace

// The operations on open files, temporaries and the shared logs.
namespace sftpdrive {
void FillFileOperations(DriveKind& kind);
}

const DriveKind& SftpDriveKind() {
  static const DriveKind kind = [] {
    DriveKind k{};
    k.name = "sftp";
    k.hostPath = HostPathOf;
    k.changeDirectory = ChangeDirectory;
    k.find = Find;
    k.getAttributes = GetAttributes;
    k.setAttributes = SetAttributes;
    k.setTime = SetTime;
    k.makeDirectory = MakeDirectory;
    k.removeDirectory = RemoveDirectory;
    k.deleteFile = DeleteFile;
    k.renameFile = RenameFile;
    k.readWholeFile = ReadWholeFile;
    k.expectLookups = ExpectLookups;
    k.expectDirectory = ExpectDirectory;
    k.expectLaterLookup = ExpectLaterLookup;
    k.expectReading = ExpectReading;
    k.forgetDirectory = ForgetDirectory;
    k.shareDirectory = ShareDirectory;
    k.alwaysAskHost = AlwaysAskHost;
    k.resetFiles = ResetFiles;
    sftpdrive::FillFileOperations(k);
    return k;
  }();
  return kind;
}

}  // namespace kovra
