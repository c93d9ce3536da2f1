// Text routines of the configuration files: trimming, cutting at the first
// zero byte, and the field scrambling of stored records. They work on bytes.
#pragma once

#include <string>

namespace kovra {

std::string TrimBlanks(const std::string& text);   // spaces (byte 32) only
// The text up to its first zero byte, trimmed of blanks.
std::string CutAtNul(const std::string& text);
// The same, and the caller's copy is cut at the zero byte too. A separate
// name, so that a table field is never shortened by accident.
std::string CutAtNulInPlace(std::string& text);
// The plain text of a stored field: trimmed, then the nibbles of every byte
// exchanged.
std::string DecodeField(const std::string& stored);
std::string EncodeField(const std::string& plain);

// A text of exactly width bytes: cut, or padded with blanks.
std::string PadField(const std::string& text, std::size_t width);
// Letters a-z to capitals; other bytes unchanged.
std::string ToUpperAscii(std::string text);
// The number text of a signed integer: one blank then the digits for 0 and
// above, a minus sign then the digits below 0 (" 16", "-3").
std::string NumberText(long long value);

}  // namespace kovra
