// Text routines of the configuration files: trimming, cutting at the first
// zero byte, and the field scrambling of stored records. They work on bytes.
#pragma once

#include <string>

namespace kovra {

std::string TrimBlanks(const std::string& text);   // spaces (byte 32) only
std::string CutAtNul(std::string& text);            // the caller's copy is cut too
std::string CutAtNul(const std::string& text);
std::string DecodeField(std::string& stored);       // the caller's copy is trimmed too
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
