// A pipelined SFTP client: what the SFTP drive (a drive named by an
// sftp:// URL) is built on. It offers that drive kind
//
//   - a session with a server through the system's ssh, so that the user's
//     ssh configuration, agent, keys and known_hosts apply (batch mode:
//     never a password or host key prompt), and a one-line reason from
//     ssh's own words when it cannot connect;
//   - every SFTP version 3 request the DOS view needs, and the OpenSSH
//     extensions (posix-rename, hardlink, fsync, statvfs) when the server
//     announces them (SftpHasExtension; without them the calls answer
//     ENOTSUP and the drive takes its fallback);
//   - many requests in flight at once: batches of lookups (SftpStatMany),
//     whole files read with several READs in flight (SftpReadFiles,
//     SftpReadAll), writes with several WRITEs in flight (SftpWriteAll),
//     listings from READDIR with each entry's attributes (no stat per
//     entry); a single call is a batch of one;
//   - a lost connection (ssh ended, end of stream, a broken pipe, a reply
//     that is malformed or answers nothing asked, no reply within the
//     session's timeout) answering every pending and every later request
//     with kSftpLost, at once and never a hang.
//
// Every result carries an errno value (0 when it went well) for the host
// layer to turn into a DOS condition as it does the host's own errors:
//   ENOENT    no such file (SSH_FX_NO_SUCH_FILE)
//   EACCES    permission denied
//   EEXIST    an exclusive create met a name that exists (the server says
//             only "failure"; the session confirms with an LSTAT)
//   EPERM     any other failure the server gives no reason for (a
//             directory not empty, a rename onto a name that exists, a
//             full disk: SFTP version 3 has no codes for those)
//   ENOTSUP   the server does not offer the request
//   EINVAL    the server found the request malformed
//   kSftpLost the connection is gone: a device error
// The session is not thread-safe: one caller at a time.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sftp/sftp_packet.h"
#include "platform/sftp/sftp_url.h"

namespace kovra {

// The connection is gone (the host layer's table reads ENOTCONN as a
// device error, general failure).
inline constexpr int kSftpLost = ENOTCONN;

struct SftpSession;

struct SftpConnectOptions {
  std::string ssh = "ssh";               // the program, found on PATH
  std::vector<std::string> sshOptions;   // further ssh options, e.g. "-oIdentityFile=..."
  int timeoutMs = 30000;                 // the longest wait for the server to answer anything
  int window = 64;                       // requests in flight at most
};

// Starts ssh and the SFTP handshake; nullptr with a one-line reason in
// why when the server cannot be reached or does not speak SFTP version 3.
SftpSession* SftpConnect(const SftpTarget& target, const SftpConnectOptions& options, std::string& why);
// Ends the session (ssh is asked to end, killed after a second) and frees
// it; nullptr is fine.
void SftpDisconnect(SftpSession* session);

bool SftpHasExtension(const SftpSession& session, std::string_view name);
// The longest wait for the server to answer anything from now on.
void SftpSetTimeout(SftpSession& session, int timeoutMs);
// Whether the connection is gone, and why (one line).
bool SftpIsLost(const SftpSession& session);
const std::string& SftpLostReason(const SftpSession& session);
// The most requests that were in flight at once so far (for the tests and
// the benchmark).
std::size_t SftpMostInFlight(const SftpSession& session);

// With KOVRA_SFTP_TRACE=<file> set, every request and every wait for a
// reply that had not come yet is counted by asker (the name given here
// last, e.g. the drive operation under way) and request kind, and the
// table appended to the file at the program's end: the serial round trips
// of a run, for the benchmark.
void SftpTraceAsker(const char* asker);

// The errno value of an SFTP status code (table above).
int SftpErrorOfStatus(std::uint32_t code);

// --- Requests in flight ----------------------------------------------------------

// Sends a request (its id is set here) and returns the id at once; when
// the window is full it first waits for earlier replies, which are kept
// until asked for. On a lost session nothing is sent.
std::uint32_t SftpSend(SftpSession& session, SftpRequest request);
// Waits for the reply to id. Its errno value: that of a STATUS reply, 0
// for any other kind, kSftpLost when the connection went before it came.
int SftpAwait(SftpSession& session, std::uint32_t id, SftpReply& reply);
// Whether the reply to id came already (or the connection went): an
// SftpAwait for it would not wait. Nothing is read here.
bool SftpAnswered(const SftpSession& session, std::uint32_t id);
// The reply to id is not wanted: it is dropped when it comes (its request
// still counts in the window until then).
void SftpForget(SftpSession& session, std::uint32_t id);
// Sends every request, at most the window in flight, and gives each one's
// reply and errno value in the requests' order.
void SftpExchange(SftpSession& session, const std::vector<SftpRequest>& requests,
                  std::vector<SftpReply>& replies, std::vector<int>& errors);

// --- Names -----------------------------------------------------------------------------

struct SftpStat {
  int error = 0;
  SftpAttributes attrs;
};

// STAT (follow links) or LSTAT of every path, all in flight at once.
std::vector<SftpStat> SftpStatMany(SftpSession& session, const std::vector<std::string>& paths,
                                   bool followLinks);
SftpStat SftpLstat(SftpSession& session, const std::string& path);
SftpStat SftpStatPath(SftpSession& session, const std::string& path);
// The answer to a STAT, LSTAT or FSTAT sent with SftpSend.
SftpStat SftpTakeStat(SftpSession& session, std::uint32_t id);

int SftpSetstat(SftpSession& session, const std::string& path, const SftpAttributes& attrs);
int SftpRemove(SftpSession& session, const std::string& path);
// A REMOVE whose answer nobody needs (a temporary already linked under its
// name): sent, not waited for; kSftpLost when the connection is gone.
int SftpRemoveBehind(SftpSession& session, const std::string& path);
int SftpMkdir(SftpSession& session, const std::string& path, const SftpAttributes& attrs);
int SftpRmdir(SftpSession& session, const std::string& path);
// SFTP's own rename: OpenSSH refuses it when the target exists.
int SftpRename(SftpSession& session, const std::string& from, const std::string& to);
// rename(2) on the server: replaces the target at once (posix-rename).
int SftpPosixRename(SftpSession& session, const std::string& from, const std::string& to);
// link(2) on the server (hardlink): fails when the target exists.
int SftpHardlink(SftpSession& session, const std::string& from, const std::string& to);
int SftpRealpath(SftpSession& session, const std::string& path, std::string& resolved);
// The same in two steps, the answer on its way meanwhile: the request's id,
// then its answer.
std::uint32_t SftpAskRealpath(SftpSession& session, const std::string& path);
int SftpTakeRealpath(SftpSession& session, std::uint32_t asked, std::string& resolved);
int SftpStatvfsOf(SftpSession& session, const std::string& path, SftpStatvfs& answer);
// The same in two steps, so that the answer can be on its way while the
// caller does other things: the request's id (0 when the server does not
// offer statvfs or the session is lost), then its answer.
std::uint32_t SftpAskStatvfs(SftpSession& session, const std::string& path);
int SftpTakeStatvfs(SftpSession& session, std::uint32_t asked, SftpStatvfs& answer);

// A directory's entries with their attributes ("." and ".." included, as
// the server gives them): OPENDIR, READDIR until the end (eight in flight),
// CLOSE (not waited for).
int SftpReadDirectory(SftpSession& session, const std::string& path, std::vector<SftpName>& entries);
// Several directories the same way, all in flight together: every OPENDIR,
// then every directory's READDIRs; each one's entries and errno value in
// the paths' order.
void SftpReadDirectories(SftpSession& session, const std::vector<std::string>& paths,
                         std::vector<std::vector<SftpName>>& entries, std::vector<int>& errors);

// --- Open files -------------------------------------------------------------------

struct SftpOpened {
  int error = 0;
  std::string handle;
};

// OPEN with kSftpOpen* flags; attrs (permissions) apply to a file created.
SftpOpened SftpOpen(SftpSession& session, const std::string& path, std::uint32_t pflags,
                    const SftpAttributes& attrs = {});
int SftpClose(SftpSession& session, const std::string& handle);
// A CLOSE whose answer nobody needs (a handle only read): sent, not waited
// for; kSftpLost when the connection is gone, else 0.
int SftpCloseBehind(SftpSession& session, const std::string& handle);
SftpStat SftpFstat(SftpSession& session, const std::string& handle);
int SftpFsetstat(SftpSession& session, const std::string& handle, const SftpAttributes& attrs);
int SftpFsync(SftpSession& session, const std::string& handle);

// One READ: data holds what came (empty at the end of the file).
int SftpRead(SftpSession& session, const std::string& handle, std::uint64_t offset,
             std::uint32_t length, std::string& data);
// The whole file from offset 0 to its end, several READs in flight.
int SftpReadAll(SftpSession& session, const std::string& handle, std::string& data);
// data at offset, in WRITEs of kSftpMaxData with several in flight.
int SftpWriteAll(SftpSession& session, const std::string& handle, std::uint64_t offset,
                 std::string_view data);
// One block added at the end of a file opened with kSftpOpenAppend, as one
// WRITE, so that blocks of several writers never interleave; a block
// larger than kSftpMaxBlock is refused (EFBIG) rather than split.
inline constexpr std::size_t kSftpMaxBlock = 128 * 1024;
int SftpAppend(SftpSession& session, const std::string& handle, std::string_view block);
// The same block appended, confirmed and the handle closed in one flight:
// FSTAT (the length before), the WRITE, fsync where the server offers it,
// FSTAT (the length after) and CLOSE, all in flight together (the server
// takes the requests of a handle in their order). error is the WRITE's or
// the fsync's; the handle is closed whatever came.
struct SftpAppended {
  SftpStat before;
  int error = 0;
  SftpStat after;
  int closeError = 0;
};
SftpAppended SftpAppendAndClose(SftpSession& session, const std::string& handle, std::string_view block);

struct SftpFileData {
  int error = 0;
  std::string data;
};

// Whole files by name: every OPEN in flight at once, then the READs of
// all of them, then every CLOSE (not waited for); the results in the paths' order.
std::vector<SftpFileData> SftpReadFiles(SftpSession& session, const std::vector<std::string>& paths);

}  // namespace kovra
