#include "platform/files/dos_attrib.h"

#include <cstddef>

namespace kovra {

namespace {

// Whether value has the shape of a binary record: a zero byte with more
// after it (else it is the text form).
bool BinaryShape(std::string_view value) {
  const std::size_t zero = value.find('\0');
  return zero != std::string_view::npos && zero + 1 < value.size();
}

// Where the attrib field of a binary record lies; false when value is no
// binary record Samba would read.
bool BinaryAttribAt(std::string_view value, std::size_t& at) {
  if (!BinaryShape(value)) return false;
  const std::size_t zero = value.find('\0');
  std::size_t pos = zero + 1;
  pos += pos % 2;
  if (value.size() < pos + 4) return false;
  auto u16 = [&](std::size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(value[i])) |
           static_cast<unsigned>(static_cast<unsigned char>(value[i + 1])) << 8;
  };
  const unsigned version = u16(pos);
  if (u16(pos + 2) != version) return false;
  pos += 4;
  pos = (pos + 3) / 4 * 4;
  std::size_t length = 0;  // of the fixed part of the version's fields
  std::size_t attrib = 4;  // where attrib lies in them
  switch (version) {
    case 1: length = 40; attrib = 0; break;
    case 2: length = 52 + 1; break;  // the name has at least one byte
    case 3: length = 44; break;
    case 4: length = 24; break;
    case 5: length = 16; break;
    default: return false;
  }
  if (pos > value.size() || value.size() - pos < length) return false;
  at = pos + attrib;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool DecodeDosAttrib(std::string_view value, std::uint32_t& attrib) {
  if (BinaryShape(value)) {
    std::size_t at = 0;
    if (!BinaryAttribAt(value, at)) return false;
    attrib = 0;
    for (int i = 3; i >= 0; --i) attrib = attrib << 8 | static_cast<unsigned char>(value[at + i]);
    return true;
  }
  const std::string_view text = value.substr(0, value.find('\0'));
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') ||
      HexDigit(text[2]) < 0) {
    return false;
  }
  // Samba reads the number whole; one too big for the word has every bit.
  std::uint64_t v = 0;
  for (std::size_t i = 2; i < text.size() && HexDigit(text[i]) >= 0; ++i) {
    v = v * 16 + static_cast<std::uint64_t>(HexDigit(text[i]));
    if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu + std::uint64_t{1};
  }
  attrib = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
  return true;
}

std::string EncodeDosAttrib(std::string_view current, std::uint32_t attrib) {
  std::size_t at = 0;
  if (BinaryAttribAt(current, at)) {
    std::string out(current);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(attrib >> (8 * i) & 0xFF);
    return out;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[attrib & 0xF]);
    attrib >>= 4;
  } while (attrib != 0);
  return "0x" + digits;
}

}  // namespace kovra
