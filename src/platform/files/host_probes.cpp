// Partial listings and their probes: a large directory of which a sweep
// names only a few files is not read; each name is found by its own stat.
// The rules this file keeps (those that cross the listing cache are in
// docs/host-layer.md):
//  1. A directory not read yet that a sweep names (DirExpectLookups),
//     whose size as its entry in its parent tells suggests more than four
//     entries per name, and that is neither the shared directory nor being
//     read ahead, is not read: its listing starts empty and partial.
//  2. A probe gives the host name a reading would take (the capital form,
//     else the one in small letters): a stat of the capital form, then of
//     the form in small letters when that is missing. A sweep of n names in
//     a directory of any size costs about n stats (2n when the names are in
//     small letters).
//  3. A name neither stat finds (a mixed-case form may be there, or
//     nothing), and anything that needs the whole directory (a pattern
//     search, the stale temporaries, the shared directory's rule), read it
//     whole, and it is an ordinary listing from then on. The sweep goes on
//     with its names not asked for yet; a probe a helper took for one of
//     them serves only where it found the file the reading found.
//  4. Where a whole listing is read again, a partial one, for single
//     names, forgets what its probes found: the probed entries and the
//     stats taken ahead go, and each name is probed again when next asked.
//  5. A partial listing holds only what the probes found and what the agent
//     made: a name it does not hold is not known to be missing, nor is it
//     known whether temporaries are there.
// So an answer from a partial listing is never older than the one a whole
// listing would give.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/files/host_listing_internal.h"

namespace kovra::hostfs {

// The form in small letters of a capital DOS name.
std::string SmallForm(const std::string& capital) {
  std::string small = capital;
  for (char& ch : small) ch = Small(ch);
  return small;
}

// The host name that a reading of the whole directory takes for a capital
// DOS name (ReadEntries), found by at most two stats: the capital form when
// it is there, else the form in small letters (small tells which); st is
// that name's own stat (a link not followed). False when neither is there as
// something a reading lists (a file, a directory, a link) or a stat fails
// otherwise: then another form may be the one, and only the whole directory
// tells.
bool ProbeName(int dirFd, const std::string& capital, struct stat& st, bool& small) {
  const auto listed = [&st] { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode); };
  small = false;
  if (fstatat(dirFd, capital.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return listed();
  if (errno != ENOENT) return false;
  const std::string lower = SmallForm(capital);
  if (lower == capital || fstatat(dirFd, lower.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  small = true;
  return listed();
}

// What a probe found (ProbeName) becomes the entry's host name.
void FoundByProbe(Entry& e, const struct stat& st, bool small) {
  e.probe = false;
  if (small) e.hostName = SmallForm(e.hostName);
  e.readIno = st.st_ino;
  e.type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
}

// Makes a listing partial with nothing probed yet (st: its directory's
// state now): no stat taken ahead is used, each name is probed when asked.
void StartPartial(Listing& listing, const struct stat& st) {
  CancelAhead(listing);
  listing.entries.clear();
  listing.sweep.clear();
  listing.sweepNext = 0;
  listing.hasTemporaries = false;
  listing.partial = true;
  listing.loaded = true;
  RecordState(listing, st);
}

// Makes a partial listing whole: reads the directory.
bool ReadWhole(Listing& listing, int& condition) {
  struct stat st;
  if (fstat(listing.fd, &st) != 0) {
    condition = DosConditionFromErrno(errno, {.onTheWay = true});
    listing.loaded = false;
    return false;
  }
  // The sweep under way goes on with the names it has not asked for yet;
  // the probes the helpers take for them serve where they found the host
  // name the reading found (TakeEntries, TakeAhead).
  std::vector<std::string> rest;
  if (listing.partial) {
    for (std::size_t i = listing.sweepNext; i < listing.sweep.size(); ++i) rest.push_back(listing.sweep[i]->first);
  }
  ReadListing(listing, st, condition);
  if (!listing.loaded) return false;
  for (const std::string& name : rest) {
    auto it = listing.entries.find(name);
    if (it != listing.entries.end()) listing.sweep.push_back(&*it);
  }
  return true;
}

// A name of a partial listing whose host name a probe will find.
Entries::iterator AddProbe(Listing& listing, const std::string& name) {
  Entry e;
  e.hostName = name;
  e.probe = true;
  return listing.entries.emplace(name, std::move(e)).first;
}

// Probes pay where the directory is much larger than a sweep's names: its
// size suggests more than this many entries per name.
constexpr std::size_t kProbeWhenLarger = 4;

// The listing a sweep of this many names works in. A directory not read
// yet whose size (as its entry in its parent tells) suggests many more
// entries than the names (see RoomFor) is not read: its listing starts
// partial, and each name is found by its own probe, so the sweep costs what
// its names cost. Any other directory is read whole as usual, the shared
// one among them.
Listing* SweptListing(const std::string& dosDirectory, std::size_t names, int& condition) {
  Resolved r = Resolve(dosDirectory, false);
  if (r.condition == kDosOk && !r.isRoot() && r.exists && r.entry.isDirectory && !r.entry.isLink &&
      SuggestedEntries(r.entry.size) > kProbeWhenLarger * names && !FindListing(r.hostPath) &&
      !ReadingAhead(r.hostPath) && !IsSharedPath(r.hostPath)) {
    const int fd = openat(r.dirFd, r.entry.hostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      int ignored = kDosOk;  // what fails here fails again below, with its condition
      AdoptListing(r.hostPath, fd, ignored, true);
      NoteListingReplaced();  // a reference may lead to a listing that was closed
    }
  }
  return DirectoryNamed(dosDirectory, Check::Use, condition);
}

}  // namespace kovra::hostfs
