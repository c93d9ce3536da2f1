// The value of the extended attribute user.DOSATTRIB, in which Samba (and
// the agent, and the DOS emulators) keep a file's DOS attributes. Pure
// functions over the bytes; the host layer reads and writes the value.
//
// Two forms, told apart by the first zero byte:
//
//   text    "0x" + hex digits ("0x22"), the whole value or followed by one
//           closing zero byte (the emulators write none). Upper-case "0X"
//           and anything after the digits are taken as Samba takes them.
//
//   binary  Samba's NDR record xattr_DOSATTRIB, little-endian, each field
//           aligned to its size counted from the start of the value:
//             attrib_hex  text up to a zero byte (Samba 4 leaves it empty)
//             version     uint16, 1 to 5          (aligned to 2)
//             level       uint16, equal to version
//             info        by version              (aligned to 4)
//               1: attrib u32, ea_size u32, size u64, alloc_size u64,
//                  create_time u64, change_time u64              40 bytes
//               2: flags u32, attrib u32, ea_size u32, size u64,
//                  alloc_size u64, create_time, change_time,
//                  write_time u64, name text (at least one byte) 52+ bytes
//               3: valid_flags u32, attrib u32, ea_size u32, size u64,
//                  alloc_size u64, create_time u64, change_time u64  44
//               4: valid_flags u32, attrib u32, itime u64, create_time 24
//               5: valid_flags u32, attrib u32, create_time u64       16
//           Bytes after the record are ignored. Samba 4.17 writes version
//           5 with an empty attrib_hex: 00 00 05 00 05 00 00 00, then
//           valid_flags 0x11 (attributes, creation time), attrib, time.
//           It reads attrib whatever valid_flags says, and so does this.
//
// A value that fits neither form holds no attributes (Samba then reads
// the file's permission bits instead).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra {

// The attribute word a user.DOSATTRIB value holds, as Samba reads it;
// false when it holds none.
bool DecodeDosAttrib(std::string_view value, std::uint32_t& attrib);

// The value that stores attrib where current is stored now: a binary
// record gets only its attrib field changed (every other byte, the
// creation time Samba keeps there among them, stays); anything else is
// replaced by the text form, without a closing zero byte.
std::string EncodeDosAttrib(std::string_view current, std::uint32_t attrib);

}  // namespace kovra
