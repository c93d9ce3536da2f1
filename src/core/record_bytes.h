// Field access for the fixed-length configuration records: little-endian
// 16-bit integers, fixed-width text fields, and the scrambled text fields
// as the readers take them. A span shorter than the record reads as zero
// bytes beyond its end (a caller that checked the length never gets there).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/text_helpers.h"

namespace kovra {

inline std::uint8_t RecordByte(std::string_view bytes, std::size_t i) {
  return i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : 0;
}

inline std::int16_t RecordInt16(std::string_view bytes, std::size_t offset) {
  auto value = static_cast<std::uint16_t>(RecordByte(bytes, offset) |
                                          (RecordByte(bytes, offset + 1) << 8));
  return static_cast<std::int16_t>(value);
}

inline void PutRecordInt16(std::string& out, std::size_t offset, std::int16_t value) {
  auto bits = static_cast<std::uint16_t>(value);
  out[offset] = static_cast<char>(bits & 0xFF);
  out[offset + 1] = static_cast<char>(bits >> 8);
}

// The width bytes of a field as stored.
inline std::string RecordText(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::string text(width, '\0');
  for (std::size_t i = 0; i < width; ++i)
    text[i] = static_cast<char>(RecordByte(bytes, offset + i));
  return text;
}

// A stored scrambled field as the readers take it: cut at the first zero
// byte and trimmed, descrambled, stored back padded with blanks.
inline std::string RecordScrambled(std::string_view bytes, std::size_t offset, std::size_t width) {
  return PadField(DecodeField(CutAtNul(RecordText(bytes, offset, width))), width);
}

// The in-memory text up to its first zero byte without its padding; blanks
// at the front belong to the text (they are stored scrambled, as byte 2).
inline std::string FieldText(const std::string& field) {
  std::string text = field.substr(0, field.find('\0'));
  std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

inline void PutRecordPlain(std::string& out, std::size_t offset, std::size_t width,
                           const std::string& field) {
  out.replace(offset, width, PadField(field, width));
}

inline void PutRecordScrambled(std::string& out, std::size_t offset, std::size_t width,
                               const std::string& field) {
  out.replace(offset, width, PadField(EncodeField(FieldText(field)), width));
}

}  // namespace kovra
