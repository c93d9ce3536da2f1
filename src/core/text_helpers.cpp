/*
 * Small string routines behind the command line, the stored record fields and printed numbers.
 * Blank here means the space character only, and letters change case only within a-z, whatever the
 * locale.
 */
#include "core/text_helpers.h"

namespace kovra {

std::string TrimBlanks(const std::string& text) {
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

// The caller's text is cut but keeps its blanks; only the returned copy is trimmed.
std::string CutAtNulInPlace(std::string& text) {
  std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return TrimBlanks(text);
}

std::string CutAtNul(const std::string& text) {
  std::string copy = text;
  return CutAtNulInPlace(copy);
}

// Swaps the two halves of each byte, so 0x75 becomes 0x57, 'W'. Trimming comes first, while
// padding is still a plain blank; a scrambled blank is byte 2 and survives.
std::string DecodeField(const std::string& stored) {
  std::string plain = TrimBlanks(stored);
  for (char& c : plain) {
    unsigned b = static_cast<unsigned char>(c);
    c = static_cast<char>((b % 16) * 16 + b / 16);
  }
  return plain;
}

std::string EncodeField(const std::string& plain) {
  // (b * 16) mod 255 swaps the nibbles of 1..254; 0 stays 0 and 255 becomes 0.
  std::string stored = plain;
  for (char& c : stored) {
    unsigned b = static_cast<unsigned char>(c);
    c = static_cast<char>((b * 16) % 255);
  }
  return stored;
}

// Longer text is cut to width, so the result has exactly that length.
std::string PadField(const std::string& text, std::size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, ' ');
  return field;
}

std::string ToUpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string NumberText(long long value) {
  std::string text = std::to_string(value);
  if (value >= 0) text.insert(text.begin(), ' ');
  return text;
}

}  // namespace kovra
