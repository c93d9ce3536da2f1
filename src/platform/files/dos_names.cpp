/*
 * Turns path text and host names into the forms DOS compares, and decides which entries a search
 * returns. A path is split into raw components first, and these are then applied to a base
 * directory, where each ordinary one is checked, cut and capitalised. Patterns and names meet in a
 * blank-padded form of 11 characters, so matching is a plain comparison byte by byte. One
 * character table, fixed at compile time, backs the validity checks; nothing here changes shared
 * state.
 */
#include "platform/files/dos_names.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kovra {

namespace {

// Letters, digits and the punctuation DOS takes in a name. Bytes above 127
// are left out: the host names are UTF-8, and a code page byte written as
// a host name would not be valid UTF-8. A table: every character of every
// name a path resolution normalises is looked up here.
constexpr std::array<bool, 256> DosNameChars() {
  // Starts all false, so the point, blank, wildcards and separators are refused simply by not
  // being listed.
  std::array<bool, 256> table{};
  for (int ch = 'A'; ch <= 'Z'; ++ch) table[static_cast<std::size_t>(ch)] = true;
  for (int ch = 'a'; ch <= 'z'; ++ch) table[static_cast<std::size_t>(ch)] = true;
  for (int ch = '0'; ch <= '9'; ++ch) table[static_cast<std::size_t>(ch)] = true;
  for (const char* p = "!#$%&'()-@^_`{}~"; *p; ++p) table[static_cast<unsigned char>(*p)] = true;
  return table;
}
constexpr std::array<bool, 256> kDosNameChars = DosNameChars();

}  // namespace

bool IsDosNameChar(unsigned char ch) { return kDosNameChars[ch]; }

bool HasWildcards(std::string_view text) {
  for (char ch : text) {
    if (ch == '*' || ch == '?') return true;
  }
  return false;
}

namespace {

// Changes ASCII letters only and does not depend on the locale.
char Upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; }

// An empty part passes, so callers must judge emptiness themselves: "ABC." is fine as a typed name
// but not as a host entry. A point is not in the table, which is how a second point in a host name
// is refused.
bool ValidPart(std::string_view part, bool allowWildcards) {
  for (char ch : part) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsDosNameChar(c)) continue;
    if (allowWildcards && (c == '*' || c == '?')) continue;
    return false;
  }
  return true;
}

std::string UpperText(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = Upper(ch);
  return out;
}

}  // namespace

// Both parts are checked at full length before they are cut, so a bad byte past the eighth
// character still refuses the name. On failure out is left as it was.
bool NormaliseDosComponent(std::string_view text, bool allowWildcards, std::string& out) {
  std::size_t dot = text.find('.');
  std::string_view name = text.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (name.empty() || ext.find('.') != std::string_view::npos) return false;
  if (!ValidPart(name, allowWildcards) || !ValidPart(ext, allowWildcards)) return false;
  // Built in place: a normalised name fits the string's own storage.
  name = name.substr(0, 8);
  ext = ext.substr(0, 3);
  // The size must be exact, as the copying below writes through a bare pointer:
  // "VeryLongName.Text" takes 8 + 1 + 3 = 12, "ABC." only 3. The parts still view text here, so
  // resizing a shared storage would spoil them.
  out.resize(name.size() + (ext.empty() ? 0 : 1 + ext.size()));
  char* to = out.data();
  for (char ch : name) *to++ = Upper(ch);
  if (!ext.empty()) {
    *to++ = '.';
    for (char ch : ext) *to++ = Upper(ch);
  }
  return true;
}

// Nothing is cut here, unlike in NormaliseDosComponent: a name that is too long is not seen at
// all. Host names that differ only in case give the same DOS name, and telling them apart is left
// to the caller.
std::string DosNameOfHostEntry(std::string_view hostName) {
  std::size_t dot = hostName.find('.');
  std::string_view name = hostName.substr(0, dot);
  if (name.empty() || name.size() > 8 || !ValidPart(name, false)) return {};
  if (dot != std::string_view::npos) {
    std::string_view ext = hostName.substr(dot + 1);
    if (ext.empty() || ext.size() > 3 || !ValidPart(ext, false)) return {};
  }
  return UpperText(hostName);
}

// Writes exactly 11 characters and no closing zero byte. Characters beyond a part's width are
// dropped.
void FillElevenCharForm(std::string_view name, char* out) {
  std::fill(out, out + 11, ' ');
  std::size_t dot = name.find('.');
  std::string_view parts[2] = {name.substr(0, dot),
                               dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1)};
  const std::size_t start[2] = {0, 8}, width[2] = {8, 3};
  for (int p = 0; p < 2; ++p) {
    for (std::size_t i = 0; i < parts[p].size() && i < width[p]; ++i) {
      if (parts[p][i] == '*') {
        for (std::size_t j = i; j < width[p]; ++j) out[start[p] + j] = '?';
        break;
      }
      out[start[p] + i] = Upper(parts[p][i]);
    }
  }
}

std::string ElevenCharForm(std::string_view name) {
  std::string out(11, ' ');
  FillElevenCharForm(name, out.data());
  return out;
}

bool ElevenCharMatch(const char* pattern, const char* name) {
  for (int i = 0; i < 11; ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}

bool DosWildcardMatch(std::string_view pattern, std::string_view name) {
  char p[11], n[11];
  FillElevenCharForm(pattern, p);
  FillElevenCharForm(name, n);
  return ElevenCharMatch(p, n);
}

namespace {
constexpr int kSearchSelectedBits = 0x02 | 0x04 | 0x10;  // hidden, system, directory
}  // namespace

// Any selecting bit the entry has and the search lacks refuses it. Entry 0x14 with search 0x13
// leaves 0x04, so it is not returned.
bool DosSearchAdmits(int searchAttributes, int entryAttributes) {
  return (entryAttributes & kSearchSelectedBits & ~searchAttributes) == 0;
}

// Zero means every entry is admitted, so its attributes need not be known. For 0x27 the result is
// 0x10: only the directory bit matters.
int DosSearchDecidingBits(int searchAttributes) {
  return kSearchSelectedBits & ~searchAttributes;
}

// ok turns true only at the very end, and an early return leaves the other fields partly filled,
// so check ok before using them.
DosPathParts SplitDosPath(std::string_view path) {
  DosPathParts parts;
  if (path.size() >= 2 && path[1] == ':') {
    char letter = Upper(path[0]);
    if (letter < 'A' || letter > 'Z') return parts;
    parts.drive = letter;
    path.remove_prefix(2);
  }
  auto isSep = [](char ch) { return ch == '\\' || ch == '/'; };
  if (!path.empty() && isSep(path.front())) {
    parts.absolute = true;
    path.remove_prefix(1);
  }
  if (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  while (true) {
    std::size_t sep = path.find_first_of("\\/");
    std::string_view component = path.substr(0, sep);
    if (component.empty()) {
      // Both conditions count: "A" with two separators behind it also ends in an empty rest, but a
      // component is already stored, so it is refused.
      if (path.empty() && parts.components.empty()) break;  // the directory itself
      return parts;  // an empty component: "C:\A\\B"
    }
    parts.components.emplace_back(component);
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  parts.ok = true;
  return parts;
}

// On failure out keeps the base with the components applied so far. out is overwritten first, so
// it must not be the same vector as components.
int ApplyDosComponents(const std::vector<std::string>& base,
                       const std::vector<std::string>& components,
                       bool lastMayHoldWildcards, std::vector<std::string>& out) {
  out = base;
  for (std::size_t i = 0; i < components.size(); ++i) {
    const std::string& c = components[i];
    // "." and ".." must be caught before NormaliseDosComponent, which refuses both for their empty
    // name part.
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();  // the root is its own parent
      continue;
    }
    std::string name;
    bool last = i + 1 == components.size();
    if (!NormaliseDosComponent(c, last && lastMayHoldWildcards, name)) return static_cast<int>(i);
    out.push_back(name);
  }
  return -1;
}

// The drive is written as given, so the 0 that SplitDosPath leaves for a path without one must be
// replaced by a letter first.
std::string JoinDosPath(char drive, const std::vector<std::string>& components) {
  std::string out{drive, ':', '\\'};
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i) out += '\\';
    out += components[i];
  }
  return out;
}

}  // namespace kovra
