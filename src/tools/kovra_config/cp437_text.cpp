/*
 * Converts record and log text between code page 437 bytes and UTF-8. Both directions rest on one
 * glyph function, Cp437ToUtf8: encoding asks it for a byte's glyph, decoding searches its results
 * for the character. The terminal form builds on the encoder and escapes control bytes itself.
 */
#include "tools/kovra_config/cp437_text.h"

#include <cstdint>
#include <cstdio>

#include "platform/terminal/screen.h"

namespace kovra::config {

std::string Utf8FromCp437(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // The lower half stays ASCII (control bytes included), so that a dump
    // names every byte; the upper half takes the screen's glyphs.
    if (b < 0x80)
      out += static_cast<char>(b);
    else
      out += Cp437ToUtf8(b);
  }
  return out;
}

bool Cp437FromUtf8(const std::string& utf8, std::string& bytes, std::string& bad) {
  bytes.clear();
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = 0;
    std::size_t length = 1;
    if (lead < 0x80) {
      // The code point is built up from here just to tell ASCII from the rest; the search below
      // compares the UTF-8 bytes. C3 A9, for example, gives 3, then 3 * 64 + 0x29 = 0xE9.
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F;
      length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F;
      length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07;
      length = 4;
    } else {
      bad = "invalid UTF-8";
      return false;
    }
    // Checked before the continuation bytes are read, so that a sequence cut off at the end of the
    // text is not read past it.
    if (i + length > utf8.size()) {
      bad = "invalid UTF-8";
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      auto cont = static_cast<unsigned char>(utf8[i + k]);
      if ((cont & 0xC0) != 0x80) {
        bad = "invalid UTF-8";
        return false;
      }
      cp = (cp << 6) | (cont & 0x3F);
    }
    std::string character = utf8.substr(i, length);
    i += length;
    if (cp < 0x80) {
      bytes += static_cast<char>(cp);
      continue;
    }
    bool found = false;
    for (unsigned b = 0x80; b <= 0xFF; ++b) {
      if (Cp437ToUtf8(static_cast<std::uint8_t>(b)) == character) {
        bytes += static_cast<char>(b);
        found = true;
        break;
      }
    }
    if (!found) {
      // The bytes converted up to here stay in the output on failure, so a caller must go by the
      // return value.
      bad = character;
      return false;
    }
  }
  return true;
}

std::string ShownCp437(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", b);
      out += escape;
    } else {
      out += Utf8FromCp437(std::string(1, c));
    }
  }
  return out;
}

}  // namespace kovra::config
