#include "platform/sftp/sftp_packet.h"

namespace kovra {

namespace {

// --- Writing -------------------------------------------------------------------

void PutU8(std::string& out, std::uint8_t v) { out += static_cast<char>(v); }

void PutU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void PutU64(std::string& out, std::uint64_t v) {
  PutU32(out, static_cast<std::uint32_t>(v >> 32));
  PutU32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
}

void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

void PutAttributes(std::string& out, const SftpAttributes& a) {
  std::uint32_t flags = a.flags & ~kSftpAttrExtended;
  if (!a.extended.empty()) flags |= kSftpAttrExtended;
  PutU32(out, flags);
  if (flags & kSftpAttrSize) PutU64(out, a.size);
  if (flags & kSftpAttrUidGid) {
    PutU32(out, a.uid);
    PutU32(out, a.gid);
  }
  if (flags & kSftpAttrPermissions) PutU32(out, a.permissions);
  if (flags & kSftpAttrTimes) {
    PutU32(out, a.atime);
    PutU32(out, a.mtime);
  }
  if (flags & kSftpAttrExtended) {
    PutU32(out, static_cast<std::uint32_t>(a.extended.size()));
    for (const auto& [name, value] : a.extended) {
      PutString(out, name);
      PutString(out, value);
    }
  }
}

// Starts a packet: a length field to be filled in by EndPacket, the type.
std::size_t BeginPacket(std::string& out, std::uint8_t type) {
  std::size_t start = out.size();
  PutU32(out, 0);
  PutU8(out, type);
  return start;
}

void EndPacket(std::string& out, std::size_t start) {
  std::uint32_t length = static_cast<std::uint32_t>(out.size() - start - 4);
  for (int i = 0; i < 4; ++i)
    out[start + static_cast<std::size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
}

// --- Reading -------------------------------------------------------------------

// Reads fields in order; the first that does not fit makes ok false, and
// every read after it gives zeros.
struct Reader {
  SftpBytes bytes;
  std::size_t at = 0;
  bool ok = true;

  bool Has(std::size_t n) {
    if (ok && bytes.size() - at >= n) return true;
    ok = false;
    return false;
  }
  std::uint8_t U8() {
    if (!Has(1)) return 0;
    return static_cast<std::uint8_t>(bytes[at++]);
  }
  std::uint32_t U32() {
    if (!Has(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at++]);
    return v;
  }
  std::uint64_t U64() {
    std::uint64_t high = U32();
    return (high << 32) | U32();
  }
  std::string String() {
    std::uint32_t n = U32();
    if (!Has(n)) return {};
    std::string s(bytes.substr(at, n));
    at += n;
    return s;
  }
  std::string Rest() {
    if (!ok) return {};
    std::string s(bytes.substr(at));
    at = bytes.size();
    return s;
  }
  bool AtEnd() const { return ok && at == bytes.size(); }
};

// Attributes:
//   uint32 flags
//   uint64 size                 if flags & SIZE
//   uint32 uid, uint32 gid      if flags & UIDGID
//   uint32 permissions          if flags & PERMISSIONS
//   uint32 atime, uint32 mtime  if flags & ACMODTIME
//   uint32 count, then count x (string name, string data)   if flags & EXTENDED
// A count larger than the bytes left could hold is refused before anything
// is reserved for it.
SftpAttributes GetAttributes(Reader& r) {
  SftpAttributes a;
  a.flags = r.U32();
  if (a.flags & kSftpAttrSize) a.size = r.U64();
  if (a.flags & kSftpAttrUidGid) {
    a.uid = r.U32();
    a.gid = r.U32();
  }
  if (a.flags & kSftpAttrPermissions) a.permissions = r.U32();
  if (a.flags & kSftpAttrTimes) {
    a.atime = r.U32();
    a.mtime = r.U32();
  }
  if (a.flags & kSftpAttrExtended) {
    std::uint32_t count = r.U32();
    if (count > (r.bytes.size() - r.at) / 8) r.ok = false;
    for (std::uint32_t i = 0; r.ok && i < count; ++i) {
      std::string name = r.String();
      std::string value = r.String();
      a.extended.emplace_back(std::move(name), std::move(value));
    }
  }
  return a;
}

// Opens a packet: the length field must match the bytes given exactly.
bool OpenPacket(SftpBytes packet, Reader& r, std::uint8_t& type) {
  r.bytes = packet;
  std::uint32_t length = r.U32();
  if (!r.ok || length != packet.size() - 4 || length < 1) return false;
  type = r.U8();
  return r.ok;
}

}  // namespace

long SftpFrameLength(SftpBytes bytes) {
  if (bytes.size() < 4) return 0;
  Reader r{bytes};
  std::uint32_t length = r.U32();
  if (length < 1 || length > kSftpMaxPacket - 4) return -1;
  if (bytes.size() - 4 < length) return 0;
  return static_cast<long>(length) + 4;
}

// INIT and VERSION:
//   uint32 version
//   then to the end of the packet: (string name, string data) per extension
void SftpEncodeHello(std::uint8_t type, const SftpHello& hello, std::string& out) {
  std::size_t start = BeginPacket(out, type);
  PutU32(out, hello.version);
  for (const auto& [name, data] : hello.extensions) {
    PutString(out, name);
    PutString(out, data);
  }
  EndPacket(out, start);
}

bool SftpDecodeHello(SftpBytes packet, std::uint8_t type, SftpHello& hello) {
  Reader r;
  std::uint8_t got = 0;
  if (!OpenPacket(packet, r, got) || got != type) return false;
  hello = {};
  hello.version = r.U32();
  while (r.ok && !r.AtEnd()) {
    std::string name = r.String();
    std::string data = r.String();
    if (r.ok) hello.extensions.emplace_back(std::move(name), std::move(data));
  }
  return r.AtEnd();
}

// Requests, after the type and the uint32 id:
//   OPEN      string path, uint32 pflags, attrs
//   CLOSE, READDIR, FSTAT    string handle
//   READ      string handle, uint64 offset, uint32 length
//   WRITE     string handle, uint64 offset, string data
//   LSTAT, STAT, OPENDIR, REMOVE, RMDIR, REALPATH   string path
//   SETSTAT, MKDIR   string path, attrs
//   FSETSTAT  string handle, attrs
//   RENAME    string old path, string new path
//   EXTENDED  string extension name, then
//             posix-rename, hardlink: string old path, string new path
//             fsync: string handle;  statvfs: string path
//             others: their own bytes to the end
void SftpEncodeRequest(const SftpRequest& q, std::string& out) {
  std::size_t start = BeginPacket(out, q.type);
  PutU32(out, q.id);
  switch (q.type) {
    case kSftpOpen:
      PutString(out, q.path);
      PutU32(out, q.pflags);
      PutAttributes(out, q.attrs);
      break;
    case kSftpClose: case kSftpReaddir: case kSftpFstat:
      PutString(out, q.handle);
      break;
    case kSftpRead:
      PutString(out, q.handle);
      PutU64(out, q.offset);
      PutU32(out, q.length);
      break;
    case kSftpWrite:
      PutString(out, q.handle);
      PutU64(out, q.offset);
      PutString(out, q.data);
      break;
    case kSftpLstat: case kSftpStat: case kSftpOpendir: case kSftpRemove: case kSftpRmdir:
    case kSftpRealpath:
      PutString(out, q.path);
      break;
    case kSftpSetstat: case kSftpMkdir:
      PutString(out, q.path);
      PutAttributes(out, q.attrs);
      break;
    case kSftpFsetstat:
      PutString(out, q.handle);
      PutAttributes(out, q.attrs);
      break;
    case kSftpRename:
      PutString(out, q.path);
      PutString(out, q.target);
      break;
    case kSftpExtended:
      PutString(out, q.extension);
      if (q.extension == kSftpPosixRename || q.extension == kSftpHardlink) {
        PutString(out, q.path);
        PutString(out, q.target);
      } else if (q.extension == kSftpFsync) {
        PutString(out, q.handle);
      } else if (q.extension == kSftpStatvfs) {
        PutString(out, q.path);
      } else {
        out += q.data;
      }
      break;
    default:
      break;
  }
  EndPacket(out, start);
}

bool SftpDecodeRequest(SftpBytes packet, SftpRequest& q) {
  Reader r;
  q = {};
  if (!OpenPacket(packet, r, q.type)) return false;
  q.id = r.U32();
  switch (q.type) {
    case kSftpOpen:
      q.path = r.String();
      q.pflags = r.U32();
      q.attrs = GetAttributes(r);
      break;
    case kSftpClose: case kSftpReaddir: case kSftpFstat:
      q.handle = r.String();
      break;
    case kSftpRead:
      q.handle = r.String();
      q.offset = r.U64();
      q.length = r.U32();
      break;
    case kSftpWrite:
      q.handle = r.String();
      q.offset = r.U64();
      q.data = r.String();
      break;
    case kSftpLstat: case kSftpStat: case kSftpOpendir: case kSftpRemove: case kSftpRmdir:
    case kSftpRealpath:
      q.path = r.String();
      break;
    case kSftpSetstat: case kSftpMkdir:
      q.path = r.String();
      q.attrs = GetAttributes(r);
      break;
    case kSftpFsetstat:
      q.handle = r.String();
      q.attrs = GetAttributes(r);
      break;
    case kSftpRename:
      q.path = r.String();
      q.target = r.String();
      break;
    case kSftpExtended:
      q.extension = r.String();
      if (q.extension == kSftpPosixRename || q.extension == kSftpHardlink) {
        q.path = r.String();
        q.target = r.String();
      } else if (q.extension == kSftpFsync) {
        q.handle = r.String();
      } else if (q.extension == kSftpStatvfs) {
        q.path = r.String();
      } else {
        q.data = r.Rest();
      }
      break;
    default:
      return false;
  }
  return r.AtEnd();
}

// Replies, after the type and the uint32 id:
//   STATUS          uint32 code, string message, string language tag
//   HANDLE          string handle
//   DATA            string data
//   NAME            uint32 count, then count x (string name, string
//                   longname, attrs)
//   ATTRS           attrs
//   EXTENDED_REPLY  the extension's own bytes to the end
// A NAME count larger than the bytes left could hold is refused before
// anything is reserved for it (each name takes at least 12 bytes).
void SftpEncodeReply(const SftpReply& p, std::string& out) {
  std::size_t start = BeginPacket(out, p.type);
  PutU32(out, p.id);
  switch (p.type) {
    case kSftpStatus:
      PutU32(out, p.code);
      PutString(out, p.message);
      PutString(out, p.language);
      break;
    case kSftpHandle:
      PutString(out, p.handle);
      break;
    case kSftpData:
      PutString(out, p.data);
      break;
    case kSftpName:
      PutU32(out, static_cast<std::uint32_t>(p.names.size()));
      for (const SftpName& n : p.names) {
        PutString(out, n.name);
        PutString(out, n.longname);
        PutAttributes(out, n.attrs);
      }
      break;
    case kSftpAttrs:
      PutAttributes(out, p.attrs);
      break;
    case kSftpExtendedReply:
      out += p.data;
      break;
    default:
      break;
  }
  EndPacket(out, start);
}

bool SftpDecodeReply(SftpBytes packet, SftpReply& p) {
  Reader r;
  p = {};
  if (!OpenPacket(packet, r, p.type)) return false;
  p.id = r.U32();
  switch (p.type) {
    case kSftpStatus:
      p.code = r.U32();
      p.message = r.String();
      p.language = r.String();
      break;
    case kSftpHandle:
      p.handle = r.String();
      break;
    case kSftpData:
      p.data = r.String();
      break;
    case kSftpName: {
      std::uint32_t count = r.U32();
      if (count > (r.bytes.size() - r.at) / 12) r.ok = false;
      for (std::uint32_t i = 0; r.ok && i < count; ++i) {
        SftpName n;
        n.name = r.String();
        n.longname = r.String();
        n.attrs = GetAttributes(r);
        p.names.push_back(std::move(n));
      }
      break;
    }
    case kSftpAttrs:
      p.attrs = GetAttributes(r);
      break;
    case kSftpExtendedReply:
      p.data = r.Rest();
      break;
    default:
      return false;
  }
  return r.AtEnd();
}

// statvfs@openssh.com's answer: eleven uint64, statvfs(3)'s f_bsize,
// f_frsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_favail,
// f_fsid, f_flag, f_namemax in this order.
void SftpEncodeStatvfs(const SftpStatvfs& s, std::string& out) {
  for (std::uint64_t v : {s.blockSize, s.fragmentSize, s.blocks, s.freeBlocks, s.availableBlocks,
                          s.files, s.freeFiles, s.availableFiles, s.fsid, s.flags, s.nameMax})
    PutU64(out, v);
}

bool SftpDecodeStatvfs(SftpBytes body, SftpStatvfs& s) {
  Reader r{body};
  s = {};
  for (std::uint64_t* v : {&s.blockSize, &s.fragmentSize, &s.blocks, &s.freeBlocks,
                           &s.availableBlocks, &s.files, &s.freeFiles, &s.availableFiles, &s.fsid,
                           &s.flags, &s.nameMax})
    *v = r.U64();
  return r.AtEnd();
}

}  // namespace kovra
