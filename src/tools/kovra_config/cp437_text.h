// The texts of the record files are code page 437 bytes; JSON wants UTF-8.
// Bytes 0x00-0x7F stand for the Unicode code points of the same value (the
// control bytes come out as JSON escapes such as \u0000), bytes 0x80-0xFF
// for their code page 437 characters. The mapping is one to one, so every
// byte string survives the way through JSON.
#pragma once

#include <string>

namespace kovra::config {

std::string Utf8FromCp437(const std::string& bytes);
// false when the text holds a character that code page 437 does not have
// (or is not valid UTF-8); bad receives that character.
bool Cp437FromUtf8(const std::string& utf8, std::string& bytes, std::string& bad);
// The logs' text for a reader on a terminal: code page 437 as UTF-8,
// control bytes as \xNN, so that a foreign line cannot drive the terminal.
std::string ShownCp437(const std::string& bytes);

}  // namespace kovra::config
