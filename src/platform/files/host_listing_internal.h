// What the three files of the listing cache share among themselves, and no
// other part of the host layer uses:
//   host_listing.cpp  the whole reading of a directory and its comparisons
//   host_probes.cpp   partial listings and their probes
//   host_ahead.cpp    the helpers that take stats and readings ahead
// The rules that cross them are in docs/host-layer.md.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/files/host_fs_internal.h"

namespace kovra::hostfs {

using Entries = std::unordered_map<std::string, Entry>;

// --- The reading of a directory and its comparisons (host_listing.cpp) -----

bool SameTime(const timespec& a, const timespec& b);
std::int64_t MonotonicNs();
// The stat data of the file itself into the entry.
void FillStat(Entry& e, const struct stat& st);
// Records the directory's state st as the listing's, compared now (and
// whether it counts as unsettled).
void RecordState(Listing& listing, const struct stat& st);
// The entries a directory's size suggests (a few dozen bytes a name), and
// the room to reserve for a reading of it (at least before).
std::size_t SuggestedEntries(std::uint64_t directorySize);
std::size_t RoomFor(const struct stat& st, std::size_t before);
// Reads the directory open on dirFd into entries, fresh: the host names
// DOS sees, by their capital DOS names. It touches nothing else, so a
// helper may read a directory ahead with it. False (errno set) when the
// directory cannot be read.
bool ReadEntries(int dirFd, std::size_t room, Entries& entries, bool& hasTemporaries);
// Reads the directory open on listing.fd; st is its present state.
void ReadListing(Listing& listing, const struct stat& st, int& condition);
// Takes over fd, open on the directory at path, as that path's listing:
// read, or partial (nothing read: names probed one by one).
Listing* AdoptListing(const std::string& path, int fd, int& condition, bool partial = false);
// A directory other workstations change all through the run
// (HostShareDirectory).
bool IsSharedPath(const std::string& hostPath);
// A listing was closed or replaced: the directory references made before
// may lead to it.
void NoteListingReplaced();

// --- Partial listings and their probes (host_probes.cpp) -------------------

inline char Small(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }
// The form in small letters of a capital DOS name.
std::string SmallForm(const std::string& capital);
// The host name a reading would take for a capital DOS name, by at most
// two stats; false when neither form is there (see host_probes.cpp).
bool ProbeName(int dirFd, const std::string& capital, struct stat& st, bool& small);
// What a probe found becomes the entry's host name.
void FoundByProbe(Entry& e, const struct stat& st, bool small);
// Makes a listing partial with nothing probed yet (st: its directory's
// state now).
void StartPartial(Listing& listing, const struct stat& st);
// A name of a partial listing whose host name a probe will find.
Entries::iterator AddProbe(Listing& listing, const std::string& name);
// The listing a sweep of this many names works in: partial where the
// directory is much larger than the names, else read whole.
Listing* SweptListing(const std::string& dosDirectory, std::size_t names, int& condition);

// --- Stats and readings taken ahead (host_ahead.cpp) -----------------------

// An answer taken ahead (or the attributes a commit has just stored) is
// trusted without a new comparison of the directory while the last one
// lies less than this far back.
inline constexpr std::int64_t kAheadTrustNs = 5000000;

// A whole directory read ahead by a helper (HostExpectDirectory): its
// state as it was just before the reading, and the entries read.
struct AheadReading {
  std::int64_t comparedAt = 0;  // monotonic time of the state taken
  struct stat st {};
  Entries entries;
  bool hasTemporaries = false;
};

// The stat the helpers took for e, if they did; e no longer waits for it.
bool TakeAhead(Entry& e);
// The helpers' jobs for the listing's entries stop; what they took goes
// unused.
void CancelAhead(Listing& listing);
// The readings taken ahead of the directories at or under a host path go
// unused; DropReadingAhead: of that directory only.
void DropReadsAhead(const std::string& hostPath);
void DropReadingAhead(const std::string& hostPath);
// A helper reads the directory at hostPath ahead (or has read it).
bool ReadingAhead(const std::string& hostPath);
// The reading a helper took ahead of the directory at hostPath, when it
// serves as a reading of the directory now (st its present state); null
// otherwise. A reading the helper has not started is taken back.
std::unique_ptr<AheadReading> TakeReadingAhead(const std::string& hostPath, const struct stat& st);

}  // namespace kovra::hostfs
