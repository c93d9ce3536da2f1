// What the two parts of the SFTP drive share: the sessions, the listing
// cache and the resolution of a DOS path to a path on the server
// (sftp_drive.cpp), used by the handles, temporaries and shared logs
// (sftp_drive_files.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/files/host_fs.h"
#include "platform/sftp/sftp_drive.h"
#include "platform/sftp/sftp_session.h"

namespace kovra::sftpdrive {

inline constexpr char kTempPrefix[] = ".~kv";  // starts with '.': no DOS name

// One visible entry of a server directory, under its capital DOS name.
struct Entry {
  std::string hostName;
  bool known = false;  // the attributes below are the server's (else: LSTAT first)
  bool isDirectory = false;
  bool isLink = false;
  bool escapes = false;  // a link whose target lies outside the drive's root
  std::uint32_t mode = 0;  // the permission bits and the file type
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// A server directory read with READDIR, once per run: the agent's own
// changes keep it up to date; a pattern search compares its time first.
struct Listing {
  std::map<std::string, Entry> entries;  // by capital DOS name: name order
  std::vector<std::string> temporaries;  // ".~kv" names seen or made
  std::set<std::string> shadowing;       // DOS names of more than one host name
  bool stale = false;                    // to be read again at its next use
  std::int64_t mtime = -1;               // the directory's time at the reading; -1 unknown
  bool unsettled = false;                // it had changed within 2 s of the reading
  bool shared = false;                   // HostShareDirectory
  bool ownChange = false;                // changed by the agent since mtime was taken
  std::int64_t readAt = 0;               // steady-clock nanoseconds of the reading
  bool fetched = false;                  // read in a flight ahead of its first use
};

// A DOS path resolved on its drive's server.
struct Place {
  int condition = kDosOk;
  char letter = 0;
  SftpSession* session = nullptr;
  std::vector<std::string> components;  // normalised
  std::string dir;                      // server path of the directory holding name
  Listing* listing = nullptr;
  std::string name;  // last component, capital; empty for the drive's root
  bool wild = false;
  bool exists = false;
  Entry entry;       // a copy
  std::string path;  // the existing entry's server path, or the one a creation takes
  bool isRoot() const { return name.empty(); }
};

std::string Join(const std::string& dir, const std::string& name);
// The session of a drive, connected at its first use; null with the
// condition set (a device error) when it cannot be had.
SftpSession* SessionOf(char letter, int& condition);
// The condition of an SFTP result (the host layer's one errno table; a
// lost connection is a device error).
int Dos(int error, ErrnoContext context = {});

Place Resolve(const std::string& dosPath, bool allowWildcards);

// An open by name (ReadWholeFile, an open of an existing file, an append)
// has an OPEN sent together with the lookup's own LSTAT, where the lookup
// asks the server (the shared directory, the names always asked) and the
// listing holds the name as a regular file: the file is open when the
// lookup is answered. The opener takes the handle when the lookup found
// what it needs (TakeOpened), else it is closed.
struct OpenAlong {
  bool wanted = false;
  bool creating = false;  // an exclusive create (pflags hold kSftpOpenExclusive)
  std::uint32_t pflags = kSftpOpenRead;
  SftpSession* session = nullptr;
  std::string path;
  std::uint32_t id = 0;  // 0: none sent
};
Place ResolveOpening(const std::string& dosName, std::uint32_t pflags, OpenAlong& along);
// The handle of the OPEN sent along, when it opened path with pflags; an
// empty path (or other flags) closes it. along is spent either way.
std::string TakeOpened(OpenAlong& along, const std::string& path, std::uint32_t pflags);
// The listing of the directory holding a DOS name (which is not looked
// up), with the name's capital form in place.name and place.path.
Place Holder(const std::string& dosName);
// The directory a DOS path names, its listing in place.listing.
Place DirectoryOf(const std::string& dosPath);
// The listing of a server directory, read when it is not held.
Listing* ListingOf(char letter, SftpSession& s, const std::string& dir, int& condition);

// The DOS attributes of an entry: directory from the type, read-only from
// the owner write bit, archive from the owner execute bit (as a host
// directory keeps them without extended attributes).
int AttributesOf(const Entry& e);
bool ReadOnlyFile(const Entry& e);

// The agent's own changes.
// Each names a server directory by its drive and path.
void NoteCreated(char letter, const std::string& dir, const std::string& dosName, const std::string& hostName);
void NoteChanged(char letter, const std::string& dir, const std::string& dosName);
void NoteRemoved(char letter, const std::string& dir, const std::string& dosName);
void NoteTemporary(char letter, const std::string& dir, const std::string& tempName, bool present);
void ForgetListingsUnder(char letter, const std::string& path);
void ClearListings();

// A name no DOS lookup sees: ".~kv<pid>.<n>".
std::string TempName();
// The permissions of a file the drive makes: archive kept in the owner
// execute bit.
SftpAttributes NewFileAttributes();
// Whether the drive's server offers an extension.
bool Offers(SftpSession& s, const char* extension);

// Gives the written file temp the name target only where target is free
// (hardlink and remove, else SFTP's rename, which refuses a name that
// exists): 0, EEXIST, or the errno.
int LinkFresh(SftpSession& s, const std::string& temp, const std::string& target);
// Renames temp over target at once (posix-rename, else remove and rename).
int RenameOver(SftpSession& s, const std::string& temp, const std::string& target);

// Bytes read ahead of the copies, by server path (sftp_drive_files.cpp).
bool TakeReadAhead(const Place& p, std::string& data);
void NoteSweep(char letter, const std::string& dir, const std::vector<std::string>& names);
// Keeps a file read whole ahead (as long as the drive has room for it).
void KeepReadAhead(char letter, const std::string& path, std::string data, std::uint64_t size,
                   std::int64_t mtime);
bool HeldAhead(char letter, const std::string& path);
// The agent changes something in dir: a length kept from a close there
// is not answered any more (ServerLength).
void ForgetClosedLength(char letter, const std::string& dir);
void DropReadsAhead();

void CloseAllFiles();

// What the drives asked of their servers so far (SftpDriveCounters).
kovra::SftpDriveCounts& Counts();

}  // namespace kovra::sftpdrive
