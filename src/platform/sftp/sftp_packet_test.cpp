/*
 * Checks the SFTP packet encoder and decoder against each other and against fixed bytes. Sample
 * requests and replies are built in memory, encoded, measured with SftpFrameLength, decoded into a
 * fresh object and compared field by field. Literal hex then pins the wire layout, which a round
 * trip alone cannot do, since a mistake shared by both directions would cancel out. The remaining
 * tests feed in damaged, truncated or mistyped packets and expect a refusal. The same sample lists
 * serve the round trips and the truncation test, so a sample added there is covered by both.
 */
#include "platform/sftp/sftp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

// The loop variable is unsigned so that a byte such as 0xff gives the indexes 15 and 15; as a
// signed char it could be negative and index before the table.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Writing the bound as i + 1 < size keeps an empty string from wrapping below zero and drops an
// odd last digit. std::stoi throws if a pair does not start with a hex digit, so a typing error in
// a case tends to fail loudly.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The same packet with its body cut to n bytes and a length field that
// says so: a packet that is framed well but whose fields end early.
std::string Reframed(const std::string& packet, std::size_t n) {
  // Skips the old four-byte length field. For a 9-byte packet and n = 2 the result is 00000002,
  // then the type byte and the first byte of the id.
  std::string body = packet.substr(4, n);
  std::string out;
  // Most significant byte first, the order SFTP uses for its integers.
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((body.size() >> shift) & 0xFF);
  return out + body;
}

SftpAttributes AllAttributes() {
  SftpAttributes a;
  // The extended bit is left out although a.extended is filled below: the encoder is expected to
  // set it from the list, and ExpectSameAttributes allows for that.
  a.flags = kSftpAttrSize | kSftpAttrUidGid | kSftpAttrPermissions | kSftpAttrTimes;
  // Eight different bytes, so that a swapped or lost byte changes the value; the two times below
  // differ for the same reason.
  a.size = 0x0102030405060708ull;
  a.uid = 1000;
  a.gid = 100;
  a.permissions = 0100644;
  a.atime = 1700000000;
  a.mtime = 1700000001;
  a.extended = {{"x@example.org", "v"}};
  return a;
}

// The order of the arguments matters: a is what was encoded, b what was decoded. Only a's flags
// get the extended bit added, and only when a has extended pairs.
void ExpectSameAttributes(const SftpAttributes& a, const SftpAttributes& b, const std::string& what) {
  EXPECT_EQ(a.flags | (a.extended.empty() ? 0u : std::uint32_t{kSftpAttrExtended}), b.flags) << what;
  EXPECT_EQ(a.size, b.size) << what;
  EXPECT_EQ(a.uid, b.uid) << what;
  EXPECT_EQ(a.gid, b.gid) << what;
  EXPECT_EQ(a.permissions, b.permissions) << what;
  EXPECT_EQ(a.atime, b.atime) << what;
  EXPECT_EQ(a.mtime, b.mtime) << what;
  EXPECT_EQ(a.extended, b.extended) << what;
}

// One request of every kind the client sends.
std::vector<SftpRequest> EveryRequest() {
  std::vector<SftpRequest> all;
  // The reference points into the vector and may dangle after the next add, which can reallocate.
  // Each request is therefore filled in completely before another is added.
  auto add = [&](std::uint8_t type) -> SftpRequest& {
    SftpRequest& q = all.emplace_back();
    q.type = type;
    // The size is read after the insertion, so the ids run from 0x01000001. The first and last
    // bytes of that id are set, but only the second-last request onwards would look different if a
    // middle byte were used.
    q.id = 0x01000000u + static_cast<std::uint32_t>(all.size());
    return q;
  };
  SftpRequest& open = add(kSftpOpen);
  open.path = "/srv/F/KOVRA/LOCK";
  open.pflags = kSftpOpenWrite | kSftpOpenCreate | kSftpOpenExclusive;
  open.attrs.flags = kSftpAttrPermissions;
  open.attrs.permissions = 0644;
  // The explicit length 3 keeps the zero byte inside the handle; built from the bare literal, the
  // string would end after "h". Handles are opaque bytes, not text.
  for (std::uint8_t t : {kSftpClose, kSftpReaddir, kSftpFstat}) add(t).handle = std::string("h\0\1", 3);
  SftpRequest& read = add(kSftpRead);
  read.handle = "7";
  // Needs more than 32 bits, so an offset cut to 32 bits would come back as 0.
  read.offset = 1ull << 40;
  read.length = 65536;
  SftpRequest& write = add(kSftpWrite);
  write.handle = "7";
  write.offset = 12;
  write.data = std::string("block\0\xff", 7);
  for (std::uint8_t t : {kSftpLstat, kSftpStat, kSftpOpendir, kSftpRemove, kSftpRmdir, kSftpRealpath})
    add(t).path = "/a b/c";
  SftpRequest& setstat = add(kSftpSetstat);
  setstat.path = "/x";
  setstat.attrs = AllAttributes();
  SftpRequest& mkdir = add(kSftpMkdir);
  mkdir.path = "/d";
  SftpRequest& fsetstat = add(kSftpFsetstat);
  fsetstat.handle = "9";
  fsetstat.attrs.flags = kSftpAttrTimes;
  fsetstat.attrs.atime = 1;
  fsetstat.attrs.mtime = 2;
  SftpRequest& rename = add(kSftpRename);
  rename.path = "/old";
  rename.target = "/new";
  // The extension's name decides which fields follow it: two paths for these, a handle for fsync,
  // one path for statvfs.
  for (const char* ext : {kSftpPosixRename, kSftpHardlink}) {
    SftpRequest& q = add(kSftpExtended);
    q.extension = ext;
    q.path = "/from";
    q.target = "/to";
  }
  SftpRequest& fsync = add(kSftpExtended);
  fsync.extension = kSftpFsync;
  fsync.handle = "h";
  SftpRequest& statvfs = add(kSftpExtended);
  statvfs.extension = kSftpStatvfs;
  statvfs.path = "/";
  return all;
}

// One reply of every kind the server sends.
std::vector<SftpReply> EveryReply() {
  std::vector<SftpReply> all;
  // As in EveryRequest, the returned reference holds only until the next add.
  auto add = [&](std::uint8_t type) -> SftpReply& {
    SftpReply& p = all.emplace_back();
    p.type = type;
    // Ids from 0xFFFFFF01 up have the top bit set, which a signed or narrower id would not carry
    // unchanged.
    p.id = 0xFFFFFF00u + static_cast<std::uint32_t>(all.size());
    return p;
  };
  SftpReply& status = add(kSftpStatus);
  status.code = kSftpNoSuchFile;
  status.message = "No such file";
  status.language = "en";
  add(kSftpHandle).handle = std::string("\0\0\0\1", 4);
  // 300 is 0x012c, so the string's length takes more than one byte on the wire.
  add(kSftpData).data = std::string(300, '\x5a');
  SftpReply& name = add(kSftpName);
  name.names.push_back({"A.TXT", "-rw-r--r-- 1 u g 3 Jan 1 A.TXT", AllAttributes()});
  name.names.push_back({"SUB", "", {}});
  add(kSftpName);  // an empty listing
  add(kSftpAttrs).attrs = AllAttributes();
  SftpStatvfs fs;
  fs.blockSize = 4096;
  fs.fragmentSize = 4096;
  fs.blocks = 1000;
  fs.nameMax = 255;
  // This reply has to stay last: RepliesRoundTrip takes the statvfs data from EveryReply().back().
  SftpEncodeStatvfs(fs, add(kSftpExtendedReply).data);
  return all;
}

// Fields that a request kind does not carry are compared too, so the decoder must leave them at
// their defaults.
TEST(SftpPacket, RequestsRoundTrip) {
  for (const SftpRequest& q : EveryRequest()) {
    std::string bytes;
    SftpEncodeRequest(q, bytes);
    std::string what = "type " + std::to_string(q.type) + " " + q.extension + ": " + Hex(bytes);
    // ASSERT ends the whole test here, since comparing the fields of a packet that was not framed
    // or decoded would say nothing.
    ASSERT_EQ(SftpFrameLength(bytes), static_cast<long>(bytes.size())) << what;
    SftpRequest back;
    ASSERT_TRUE(SftpDecodeRequest(bytes, back)) << what;
    EXPECT_EQ(back.type, q.type) << what;
    EXPECT_EQ(back.id, q.id) << what;
    EXPECT_EQ(back.path, q.path) << what;
    EXPECT_EQ(back.target, q.target) << what;
    EXPECT_EQ(back.handle, q.handle) << what;
    EXPECT_EQ(back.pflags, q.pflags) << what;
    EXPECT_EQ(back.offset, q.offset) << what;
    EXPECT_EQ(back.length, q.length) << what;
    EXPECT_EQ(back.data, q.data) << what;
    EXPECT_EQ(back.extension, q.extension) << what;
    ExpectSameAttributes(q.attrs, back.attrs, what);
  }
}

TEST(SftpPacket, RepliesRoundTrip) {
  for (const SftpReply& p : EveryReply()) {
    std::string bytes;
    SftpEncodeReply(p, bytes);
    std::string what = "type " + std::to_string(p.type) + ": " + Hex(bytes);
    ASSERT_EQ(SftpFrameLength(bytes), static_cast<long>(bytes.size())) << what;
    SftpReply back;
    ASSERT_TRUE(SftpDecodeReply(bytes, back)) << what;
    EXPECT_EQ(back.type, p.type) << what;
    EXPECT_EQ(back.id, p.id) << what;
    EXPECT_EQ(back.code, p.code) << what;
    EXPECT_EQ(back.message, p.message) << what;
    EXPECT_EQ(back.language, p.language) << what;
    EXPECT_EQ(back.handle, p.handle) << what;
    EXPECT_EQ(back.data, p.data) << what;
    ExpectSameAttributes(p.attrs, back.attrs, what);
    // Must stop the test on a mismatch, because the loop below indexes back.names by the size of
    // p.names.
    ASSERT_EQ(back.names.size(), p.names.size()) << what;
    for (std::size_t i = 0; i < p.names.size(); ++i) {
      EXPECT_EQ(back.names[i].name, p.names[i].name) << what;
      EXPECT_EQ(back.names[i].longname, p.names[i].longname) << what;
      ExpectSameAttributes(p.names[i].attrs, back.names[i].attrs, what);
    }
  }
  SftpStatvfs fs;
  ASSERT_TRUE(SftpDecodeStatvfs(EveryReply().back().data, fs));
  EXPECT_EQ(fs.fragmentSize, 4096u);
  EXPECT_EQ(fs.blocks, 1000u);
  EXPECT_EQ(fs.nameMax, 255u);
}

// The bytes on the wire, field by field, as OpenSSH sends and takes them.
TEST(SftpPacket, KnownBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string hex;
  };
  std::vector<Case> cases;
  {
    std::string out;
    // Length 5 is one type byte and four version bytes; the empty hello stands for version 3
    // without extensions.
    SftpEncodeHello(kSftpInit, {}, out);
    cases.push_back({"INIT version 3", out, "000000050100000003"});
  }
  {
    SftpRequest q;
    q.type = kSftpOpen;
    q.id = 1;
    q.path = "/a";
    q.pflags = kSftpOpenWrite | kSftpOpenCreate | kSftpOpenExclusive;
    std::string out;
    SftpEncodeRequest(q, out);
    // Length 0x13 is 19: type 1, id 4, path 4 + 2, open flags 4, attribute flags 4. The open flags
    // are 0x02 | 0x08 | 0x20 = 0x2a.
    cases.push_back({"OPEN /a write|creat|excl, no attributes", out,
                     "00000013" "03" "00000001" "000000022f61" "0000002a" "00000000"});
  }
  {
    SftpRequest q;
    q.type = kSftpRead;
    q.id = 2;
    q.handle = "h";
    q.offset = 0x100000000ull;
    q.length = 0x8000;
    std::string out;
    SftpEncodeRequest(q, out);
    // Length 0x16 is 22: type 1, id 4, handle 4 + 1, offset 8, length 4.
    cases.push_back({"READ h at 4 GiB, 32 KiB", out,
                     "00000016" "05" "00000002" "0000000168" "0000000100000000" "00008000"});
  }
  {
    SftpRequest q;
    q.type = kSftpExtended;
    q.id = 3;
    q.extension = kSftpFsync;
    q.handle = "h";
    std::string out;
    SftpEncodeRequest(q, out);
    // Length 0x1f is 31: type 1, id 4, name 4 + 17, handle 4 + 1.
    cases.push_back({"fsync@openssh.com h", out,
                     std::string("0000001f" "c8" "00000003" "00000011") + Hex("fsync@openssh.com") +
                         "0000000168"});
  }
  for (const Case& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.what;
}

TEST(SftpPacket, BadPacketsRefused) {
  struct Case {
    const char* what;
    std::string hex;
  };
  // The first cases break the framing itself. From the unknown type on, the length field matches
  // the bytes, so the refusal has to come from the type or the fields. The leftover-byte STATUS,
  // for instance, declares 0x12 = 18 bytes, while its fields use 1 + 4 + 4 + 4 + 4 = 17.
  const Case cases[] = {
      {"empty", ""},
      {"length 0", "00000000"},
      {"length says more than there is", "0000000a6500000001"},
      {"length says less than there is", "00000001650000000100"},
      {"unknown reply type", "0000000563" "00000001"},
      {"a request type as a reply", "0000000907" "00000001" "00000000"},
      {"STATUS without its texts", "0000000965" "00000001" "00000000"},
      {"STATUS with a byte left over", "000000126500000001000000000000000000000000" "00"},
      {"HANDLE string longer than the packet", "0000000966" "00000001" "000000ff"},
      {"NAME count beyond what the bytes hold", "0000000968" "00000001" "7fffffff"},
      {"ATTRS with flags naming a size that is not there", "0000000969" "00000001" "00000001"},
      {"ATTRS with an extended count beyond the bytes", "0000000d69" "00000001" "80000000" "ffffffff"},
  };
  for (const Case& c : cases) {
    SftpReply p;
    EXPECT_FALSE(SftpDecodeReply(Unhex(c.hex), p)) << c.what;
  }
  SftpHello hello;
  EXPECT_FALSE(SftpDecodeHello(Unhex("0000000502" "00000003"), kSftpInit, hello)) << "VERSION taken as INIT";
  // The body is 11 bytes: type, version, the name "A" with its length, and a single byte where the
  // four-byte length of the data string should start.
  EXPECT_FALSE(SftpDecodeHello(Unhex("0000000b02" "00000003" "00000001" "41" "00"), kSftpVersion, hello))
      << "an extension without its data string";
  SftpRequest q;
  EXPECT_FALSE(SftpDecodeRequest(Unhex("0000000565" "00000001"), q)) << "a reply type as a request";
  SftpStatvfs fs;
  EXPECT_FALSE(SftpDecodeStatvfs(std::string(87, '\0'), fs)) << "statvfs answer one byte short";
}

// Three kinds of result: 0 asks for more bytes, a positive number is the packet's size including
// its length field, and -1 means the stream cannot be a packet. TakePackets in the session acts on
// these three.
TEST(SftpPacket, FrameLength) {
  struct Case {
    const char* what;
    std::string hex;
    long expected;
  };
  // 0x000403fc is 263164; with the four length bytes that makes 263168, or 257 KiB. The last case
  // shows that an excessive length is refused from the length field alone, before a body arrives.
  const Case cases[] = {
      {"nothing yet", "", 0},
      {"part of the length", "000000", 0},
      {"length, body not yet complete", "0000000565000000", 0},
      {"one whole packet", "0000000165", 5},
      {"a packet and the start of the next", "000000016500000001", 5},
      {"zero length", "00000000", -1},
      {"longer than any packet", "7fffffff", -1},
      {"just the largest packet", "000403fc", 0},
      {"one byte beyond the largest packet", "000403fd", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(SftpFrameLength(Unhex(c.hex)), c.expected) << c.what;
}

// Every valid packet cut at every length is refused: as it is (its length
// field no longer matches) and framed again around the shorter body (its
// fields end early). A framed cut can be valid only where a record ends in
// a list or in bytes of its own (the extensions of VERSION, the body of an
// unknown EXTENDED request or of an EXTENDED_REPLY); those kinds are cut
// only as they are.
TEST(SftpPacket, EveryCutOfAValidPacketRefused) {
  std::vector<std::string> requests, replies;
  // Encodes straight into the new element through the reference emplace_back returns.
  for (const SftpRequest& q : EveryRequest()) SftpEncodeRequest(q, requests.emplace_back());
  for (const SftpReply& p : EveryReply()) SftpEncodeReply(p, replies.emplace_back());
  std::string version;
  SftpEncodeHello(kSftpVersion, {3, {{kSftpPosixRename, "1"}, {kSftpFsync, "1"}}}, version);
  for (const std::string& packet : requests) {
    for (std::size_t n = 0; n < packet.size(); ++n) {
      SftpRequest q;
      EXPECT_FALSE(SftpDecodeRequest(packet.substr(0, n), q)) << Hex(packet) << " cut at " << n;
      // The body is packet.size() - 4 bytes long, so n at that value would rebuild the valid
      // packet. A 9-byte packet is framed again for n from 0 to 4.
      if (n < packet.size() - 4) {
        EXPECT_FALSE(SftpDecodeRequest(Reframed(packet, n), q)) << Hex(packet) << " body cut at " << n;
      }
    }
  }
  for (const std::string& packet : replies) {
    // Byte 4 is the type, right after the length field.
    bool endsFree = static_cast<std::uint8_t>(packet[4]) == kSftpExtendedReply;
    for (std::size_t n = 0; n < packet.size(); ++n) {
      SftpReply p;
      EXPECT_FALSE(SftpDecodeReply(packet.substr(0, n), p)) << Hex(packet) << " cut at " << n;
      if (!endsFree && n < packet.size() - 4) {
        EXPECT_FALSE(SftpDecodeReply(Reframed(packet, n), p)) << Hex(packet) << " body cut at " << n;
      }
    }
  }
  // Framed again after 5 body bytes, this packet would be a valid VERSION without extensions,
  // which is why only plain cuts are tried.
  for (std::size_t n = 0; n < version.size(); ++n) {
    SftpHello hello;
    EXPECT_FALSE(SftpDecodeHello(version.substr(0, n), kSftpVersion, hello)) << "VERSION cut at " << n;
  }
}

}  // namespace
}  // namespace kovra
