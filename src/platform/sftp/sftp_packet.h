// The packets of SFTP version 3, the file transfer protocol that OpenSSH's
// sftp-server speaks over an ssh channel, with the OpenSSH extensions the
// SFTP drive uses. Pure functions over byte spans: one encoder and one
// decoder per record, no I/O.
//
// Every packet is framed the same way; numbers are big-endian (network
// order, as everything in SSH), unlike the agent's own files:
//
//   uint32 length     the bytes that follow (type and body)
//   byte   type
//   ...    body       for every request and reply but INIT and VERSION,
//                     first a uint32 request id
//
// A string is a uint32 byte count and the bytes (no terminator). The
// bodies of the records are written above their decoders in
// sftp_packet.cpp. The client sends requests (INIT, then the kinds in
// SftpType below 100 and EXTENDED) and decodes replies (VERSION, STATUS,
// HANDLE, DATA, NAME, ATTRS, EXTENDED_REPLY); the other direction of each
// exists for the tests, which play the server's part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

enum SftpType : std::uint8_t {
  kSftpInit = 1,
  kSftpVersion = 2,
  kSftpOpen = 3,
  kSftpClose = 4,
  kSftpRead = 5,
  kSftpWrite = 6,
  kSftpLstat = 7,
  kSftpFstat = 8,
  kSftpSetstat = 9,
  kSftpFsetstat = 10,
  kSftpOpendir = 11,
  kSftpReaddir = 12,
  kSftpRemove = 13,
  kSftpMkdir = 14,
  kSftpRmdir = 15,
  kSftpRealpath = 16,
  kSftpStat = 17,
  kSftpRename = 18,
  kSftpStatus = 101,
  kSftpHandle = 102,
  kSftpData = 103,
  kSftpName = 104,
  kSftpAttrs = 105,
  kSftpExtended = 200,
  kSftpExtendedReply = 201,
};

// The open flags (SSH_FXF_*).
enum : std::uint32_t {
  kSftpOpenRead = 0x01,
  kSftpOpenWrite = 0x02,
  kSftpOpenAppend = 0x04,
  kSftpOpenCreate = 0x08,
  kSftpOpenTruncate = 0x10,
  kSftpOpenExclusive = 0x20,
};

// The status codes (SSH_FX_*). Version 3 has no code for "exists" or
// "not empty": OpenSSH answers those, and every other errno it has no code
// for, with kSftpFailure.
enum : std::uint32_t {
  kSftpOk = 0,
  kSftpEof = 1,
  kSftpNoSuchFile = 2,
  kSftpPermissionDenied = 3,
  kSftpFailure = 4,
  kSftpBadMessage = 5,
  kSftpNoConnection = 6,
  kSftpConnectionLost = 7,
  kSftpOpUnsupported = 8,
};

// Which fields of the attributes are present (SSH_FILEXFER_ATTR_*).
enum : std::uint32_t {
  kSftpAttrSize = 0x01,
  kSftpAttrUidGid = 0x02,
  kSftpAttrPermissions = 0x04,
  kSftpAttrTimes = 0x08,
  kSftpAttrExtended = 0x80000000u,
};

// The extensions' names, as the server announces them in VERSION and the
// client names them in EXTENDED.
inline constexpr const char* kSftpPosixRename = "posix-rename@openssh.com";
inline constexpr const char* kSftpHardlink = "hardlink@openssh.com";
inline constexpr const char* kSftpFsync = "fsync@openssh.com";
inline constexpr const char* kSftpStatvfs = "statvfs@openssh.com";

// The largest packet either side accepts (length field included). OpenSSH
// takes 256 KiB; the client never sends more than a READ or WRITE of
// kSftpMaxData plus its header.
inline constexpr std::size_t kSftpMaxPacket = 256 * 1024 + 1024;
inline constexpr std::uint32_t kSftpMaxData = 64 * 1024;

struct SftpAttributes {
  std::uint32_t flags = 0;  // kSftpAttr*: which of the fields below count
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t permissions = 0;  // st_mode: the file type and the mode bits
  std::uint32_t atime = 0;        // seconds since 1970, UTC
  std::uint32_t mtime = 0;
  std::vector<std::pair<std::string, std::string>> extended;
};

// One request. Which fields count depends on the type:
//   OPEN        path, pflags, attrs
//   CLOSE, READDIR, FSTAT   handle
//   READ        handle, offset, length
//   WRITE       handle, offset, data
//   LSTAT, STAT, OPENDIR, REMOVE, RMDIR, REALPATH   path
//   SETSTAT, MKDIR   path, attrs
//   FSETSTAT    handle, attrs
//   RENAME      path, target
//   EXTENDED    extension, then by extension:
//     posix-rename, hardlink   path, target
//     fsync                    handle
//     statvfs                  path
//     any other                data (the body after the name, as is)
struct SftpRequest {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::string path;
  std::string target;
  std::string handle;
  std::uint32_t pflags = 0;
  SftpAttributes attrs;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::string data;
  std::string extension;
};

// A name of a NAME reply: a READDIR's entry or a REALPATH's answer.
struct SftpName {
  std::string name;
  std::string longname;  // ls -l's line, which the drive does not use
  SftpAttributes attrs;
};

// One reply. Which fields count depends on the type:
//   STATUS          code, message, language
//   HANDLE          handle
//   DATA            data
//   NAME            names
//   ATTRS           attrs
//   EXTENDED_REPLY  data (the body after the id, as is)
struct SftpReply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t code = 0;
  std::string message;
  std::string language;
  std::string handle;
  std::string data;
  std::vector<SftpName> names;
  SftpAttributes attrs;
};

// The VERSION the server answers INIT with (and INIT itself, whose
// extensions are empty): the version and the extensions as (name, data).
struct SftpHello {
  std::uint32_t version = 3;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// statvfs@openssh.com's answer: statvfs(3)'s fields.
struct SftpStatvfs {
  std::uint64_t blockSize = 0;     // f_bsize
  std::uint64_t fragmentSize = 0;  // f_frsize: the unit of the counts
  std::uint64_t blocks = 0;
  std::uint64_t freeBlocks = 0;
  std::uint64_t availableBlocks = 0;  // free for an unprivileged user
  std::uint64_t files = 0;
  std::uint64_t freeFiles = 0;
  std::uint64_t availableFiles = 0;
  std::uint64_t fsid = 0;
  std::uint64_t flags = 0;  // 1 read-only, 2 no set-uid
  std::uint64_t nameMax = 0;
};

// The bytes of a packet or of a stream of packets.
using SftpBytes = std::string_view;

// The whole packet's length (length field included) when bytes begin with
// a complete packet; 0 when more bytes are needed. A length field beyond
// kSftpMaxPacket, or below the type byte, is a malformed stream: -1.
long SftpFrameLength(SftpBytes bytes);

// Encoders append one whole packet (length field included) to out.
void SftpEncodeHello(std::uint8_t type, const SftpHello& hello, std::string& out);
void SftpEncodeRequest(const SftpRequest& request, std::string& out);
void SftpEncodeReply(const SftpReply& reply, std::string& out);
void SftpEncodeStatvfs(const SftpStatvfs& answer, std::string& out);  // the EXTENDED_REPLY body

// Decoders take exactly one whole packet (length field included) and
// answer false when it is cut short, has bytes left over, has a length
// field that does not match, or is not of a kind they know.
bool SftpDecodeHello(SftpBytes packet, std::uint8_t type, SftpHello& hello);
bool SftpDecodeRequest(SftpBytes packet, SftpRequest& request);
bool SftpDecodeReply(SftpBytes packet, SftpReply& reply);
// The body of an EXTENDED_REPLY to statvfs@openssh.com.
bool SftpDecodeStatvfs(SftpBytes body, SftpStatvfs& answer);

}  // namespace kovra
