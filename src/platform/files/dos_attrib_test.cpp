/*
 * Holds the reading and writing of stored DOS attributes to tables of byte values given in hex. A
 * row is turned into bytes by BytesOfHex and goes through DecodeDosAttrib or EncodeDosAttrib; what
 * the encoder writes is also decoded again, so both must agree on the layout. Refusals are covered
 * as well as readable values, down to records cut at every length. The tests share no changing
 * state and need no order.
 */
#include "platform/files/dos_attrib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "unit/hex_bytes.h"

namespace kovra {
namespace {

// One readable value, the word it must give and a label for failure messages. The first row traces
// as: zero byte at offset 0, version at 2, level at 4, fields from 8, attrib at 12, where 21 00 00
// 00 gives 0x21.
struct Readable {
  const char* hex;
  std::uint32_t attrib;
  const char* what;
};

// Every value here was read back through smbd 4.17 (smbclient allinfo),
// which reported the same attributes.
const Readable kReadable[] = {
    // Written by smbd 4.17 itself (setmode, put, mkdir).
    {"000005000500000011000000210000008cfb9c0eca93dd01", 0x21, "setmode +r"},
    {"00000500050000001100000027000000b8609d0eca93dd01", 0x27, "setmode +rhs"},
    {"000005000500000011000000060000004200fa68c993dd01", 0x06, "setmode +hs, no archive"},
    {"00000500050000001100000000000000f59c9d0eca93dd01", 0x00, "setmode -a"},
    {"000005000500000011000000220000005cf6d2b9c993dd01", 0x22, "put, setmode +h"},
    {"000005000500000011000000120000007fd59d0eca93dd01", 0x12, "mkdir, setmode +h"},
    {"000005000500000011000000100000009e099e0eca93dd01", 0x10, "mkdir"},
    // The text form, as the emulators and older servers write it.
    {"30783237", 0x27, "0x27"},
    {"3078323700", 0x27, "0x27 with a closing zero"},
    {"30583237", 0x27, "0X27"},
    {"3078323720", 0x27, "0x27 and a blank"},
    {"3078323741", 0x27a, "0x27A: the number whole"},
    {"3078666666666666666666", 0xffffffff, "too big: every bit"},
    // Older versions of the record, after Samba's published layout.
    {"00000100010000000200000000000000050000000000000000100000000000005cf6d2b9c993dd01"
     "5cf6d2b9c993dd01", 0x02, "version 1"},
    {"00000200020000000000000002000000000000000500000000000000001000000000000"
     "05cf6d2b9c993dd015cf6d2b9c993dd015cf6d2b9c993dd0100", 0x02, "version 2, empty name"},
    {"00000200020000000000000002000000000000000500000000000000001000000000000"
     "05cf6d2b9c993dd015cf6d2b9c993dd015cf6d2b9c993dd01616263", 0x02, "version 2, name unended"},
    {"0000030003000000010000000200000000000000050000000000000000100000000000005cf6d2b9c993dd01"
     "5cf6d2b9c993dd01", 0x02, "version 3"},
    {"0000030003000000000000000200000000000000050000000000000000100000000000005cf6d2b9c993dd01"
     "5cf6d2b9c993dd01", 0x02, "version 3, valid_flags without attrib"},
    {"000004000400000001000000020000005cf6d2b9c993dd015cf6d2b9c993dd01", 0x02, "version 4"},
    {"000005000500000010000000020000005cf6d2b9c993dd01", 0x02, "version 5, valid_flags 0x10"},
    {"30783230000005000500000011000000020000005cf6d2b9c993dd01", 0x02, "text 0x20, then a record"},
    {"307834000500050011000000020000005cf6d2b9c993dd01", 0x02, "text 0x4, then a record"},
    {"7a7a00000500050011000000020000005cf6d2b9c993dd01", 0x02, "no number, then a record"},
    {"000005000500000011000000020000005cf6d2b9c993dd01010203", 0x02, "bytes after the record"},
    {"000005000500000011000000022000005cf6d2b9c993dd01", 0x2002, "bits DOS has not"},
};

// DecodeDosAttrib itself tells the forms apart: a zero byte with more behind it makes a record,
// anything else is text. So "0x27" with one closing zero is still text, while 0x20 in front of a
// record yields to the record's 0x02.
TEST(DosAttrib, ReadsEveryFormSambaReads) {
  for (const Readable& c : kReadable) {
    // No row expects 0xdead, so a decoder that returns true without storing a word fails below.
    std::uint32_t attrib = 0xdead;
    EXPECT_TRUE(DecodeDosAttrib(BytesOfHex(c.hex), attrib)) << c.what << ": " << c.hex;
    EXPECT_EQ(attrib, c.attrib) << c.what << ": " << c.hex;
  }
}

// A value shaped like a record never falls back to text: in 30 78 32 37 00 00 a byte follows the
// first zero, the version would start at offset 6, where the value ends, and the 0x27 in front
// does not count. The unaligned row is refused because offset 2 gives version 0x0500 and level
// 0x1100.
TEST(DosAttrib, HoldsNothingWhereSambaReadsNothing) {
  // smbd 4.17 reads each of these as no stored attributes.
  const struct {
    const char* hex;
    const char* what;
  } kBad[] = {
      {"", "empty"},
      {"00", "a zero byte"},
      {"0000", "two zero bytes"},
      {"3078", "0x alone"},
      {"307800", "0x and a zero"},
      {"30787a", "0xz"},
      {"303078323720", "00x27"},
      {"307832370000", "text and one byte more"},
      {"3078323700000000", "text and three bytes more"},
      {"000005000500", "version, nothing else"},
      {"000005000500000011000000020000005cf6d2b9", "version 5 cut in its time"},
      {"00000500050000001100000002000000", "version 5 without its time"},
      {"000004000400000001000000020000005cf6d2b9c993dd01", "version 4 short"},
      {"00000100010000000200000000000000050000000000000000100000000000005cf6d2b9c993dd01",
       "version 1 short"},
      {"00000200020000000000000002000000000000000500000000000000001000000000000"
       "05cf6d2b9c993dd015cf6d2b9c993dd015cf6d2b9c993dd01", "version 2 without its name"},
      {"000005000400000011000000020000005cf6d2b9c993dd01", "level not the version"},
      {"000006000600000011000000020000005cf6d2b9c993dd01", "version 6"},
      {"0000ffffffff000002000000", "version 0xFFFF"},
      {"000500050011000000020000005cf6d2b9c993dd01", "fields not aligned"},
  };
  for (const auto& c : kBad) {
    std::uint32_t attrib = 0;
    EXPECT_FALSE(DecodeDosAttrib(BytesOfHex(c.hex), attrib)) << c.what << ": " << c.hex;
  }
}

// The version 1 row stores 0x01020304, four different bytes, so a wrong byte order shows: offset 8
// must hold 04 03 02 01. In the third row the text in front stays "0x4" although the record now
// says 0x21.
TEST(DosAttrib, RecordGetsOnlyItsAttribChanged) {
  const struct {
    const char* before;
    std::uint32_t attrib;
    const char* after;
  } kCases[] = {
      {"00000500050000001100000027000000b8609d0eca93dd01", 0x20,
       "00000500050000001100000020000000b8609d0eca93dd01"},
      {"000005000500000011000000140000008205d3b9c993dd01", 0x12,
       "000005000500000011000000120000008205d3b9c993dd01"},
      {"307834000500050011000000020000005cf6d2b9c993dd01", 0x21,
       "307834000500050011000000210000005cf6d2b9c993dd01"},
      {"00000100010000000200000000000000050000000000000000100000000000005cf6d2b9c993dd01"
       "5cf6d2b9c993dd01", 0x01020304,
       "00000100010000000403020100000000050000000000000000100000000000005cf6d2b9c993dd01"
       "5cf6d2b9c993dd01"},
      {"000005000500000011000000020000005cf6d2b9c993dd01010203", 0x06,
       "000005000500000011000000060000005cf6d2b9c993dd01010203"},
  };
  for (const auto& c : kCases) {
    const std::string written = EncodeDosAttrib(BytesOfHex(c.before), c.attrib);
    // Comparing the whole value catches a changed time or a lost trailing byte. It also catches a
    // wrong field offset, which decoding again cannot, since both functions take the offset from
    // BinaryAttribAt.
    EXPECT_EQ(HexOfBytes(written), c.after) << c.before;
    std::uint32_t attrib = 0;
    EXPECT_TRUE(DecodeDosAttrib(written, attrib));
    EXPECT_EQ(attrib, c.attrib) << c.before;
  }
}

// Nothing of the old value survives, not even its closing zero byte. Word 0 must come out as
// "0x0", because DecodeDosAttrib wants at least one digit after the "0x".
TEST(DosAttrib, TextWhereNoRecordIs) {
  const struct {
    const char* before;
    std::uint32_t attrib;
    const char* text;
  } kCases[] = {
      {"", 0x20, "0x20"},
      {"", 0x00, "0x0"},
      {"30783237", 0x21, "0x21"},
      {"3078323700", 0x06, "0x6"},
      {"000005000500", 0x27, "0x27"},  // a broken record is not kept
  };
  for (const auto& c : kCases) {
    const std::string written = EncodeDosAttrib(BytesOfHex(c.before), c.attrib);
    EXPECT_EQ(written, c.text) << c.before;
    // If this started at 0, the row that stores 0x00 would pass even with no word stored.
    std::uint32_t attrib = 0xdead;
    EXPECT_TRUE(DecodeDosAttrib(written, attrib));
    EXPECT_EQ(attrib, c.attrib);
  }
}

// Both records have exactly the least length of their version, 8 + 16 bytes for version 5 and 8 +
// 53 for version 2, so every shorter prefix has to be refused.
TEST(DosAttrib, RecordCutAtEveryLengthHoldsNothing) {
  for (const char* hex : {"00000500050000001100000027000000b8609d0eca93dd01",
                          "00000200020000000000000002000000000000000500000000000000001000000000000"
                          "05cf6d2b9c993dd015cf6d2b9c993dd015cf6d2b9c993dd0100"}) {
    const std::string whole = BytesOfHex(hex);
    for (std::size_t length = 0; length < whole.size(); ++length) {
      std::uint32_t attrib = 0;
      EXPECT_FALSE(DecodeDosAttrib(whole.substr(0, length), attrib)) << hex << " cut at " << length;
    }
  }
}

}  // namespace
}  // namespace kovra
