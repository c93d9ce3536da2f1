// The DOS name rules as pure text functions: the 8.3 form of one path
// component, which host entries DOS can see, the 11-character wildcard form
// and the splitting of a DOS path into drive and components. They know
// nothing of the host; docs/dos-names.md has the tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra {

// A byte that may stand in an 8.3 name (letters of either case, digits and
// the punctuation DOS allows). Wildcards, separators and blanks may not.
bool IsDosNameChar(unsigned char ch);
bool HasWildcards(std::string_view text);

// One component as DOS normalises it before use: capitals, the name cut to
// 8 characters and the extension to 3 ("VeryLongName.Text" gives
// "VERYLONG.TEX", "ABC." gives "ABC"). Fails (false) for an empty name part,
// a second point, or a byte that no name holds; "*" and "?" are accepted
// only when allowWildcards is set. "." and ".." are not components here.
// out is written in place, so text must not lie in out's own storage.
bool NormaliseDosComponent(std::string_view text, bool allowWildcards, std::string& out);

// The DOS name of a host directory entry: its capital form when the host
// name already is a valid 8.3 name, else empty (the entry is not seen).
std::string DosNameOfHostEntry(std::string_view hostName);

// The 11-character form (8 + 3, blank-padded) of a name or pattern; "*"
// fills the rest of its part with "?".
std::string ElevenCharForm(std::string_view name);
// The same into out[0..10], for matching many names without a string each.
void FillElevenCharForm(std::string_view name, char* out);
// Whether a name matches a pattern, both in their 11-character form.
bool ElevenCharMatch(const char* pattern, const char* name);
// Whether a name matches a pattern, both in dotted form ("ABC.TXT", "*.*").
bool DosWildcardMatch(std::string_view pattern, std::string_view name);

// Whether a DOS search with these search attributes (find first / find
// next) returns an entry with these attributes: an entry that has the
// hidden (0x02), system (0x04) or directory (0x10) bit only when the
// search attributes have that bit too. Read-only (0x01) and archive (0x20)
// never hide an entry, so a search always returns the plain files.
bool DosSearchAdmits(int searchAttributes, int entryAttributes);
// The bits that a search with these attributes needs to know of an entry
// to decide (those that the search does not admit by itself).
int DosSearchDecidingBits(int searchAttributes);

// A DOS path split into its parts: the drive letter (0 when none is given),
// whether it starts at the root, and the raw components between the
// separators ("\" or "/"). One trailing separator is allowed ("C:\DOS\");
// an empty component inside the path makes ok false.
struct DosPathParts {
  bool ok = false;
  char drive = 0;
  bool absolute = false;
  std::vector<std::string> components;
};
DosPathParts SplitDosPath(std::string_view path);

// Applies the components of a path to a base directory (the drive's current
// directory for a relative path, the root for an absolute one): "." stays,
// ".." goes up but never above the root, every other component is
// normalised. Wildcards are allowed in the last component only when
// lastMayHoldWildcards. Returns -1, or the index of the first component
// that is not a valid name.
int ApplyDosComponents(const std::vector<std::string>& base,
                       const std::vector<std::string>& components,
                       bool lastMayHoldWildcards, std::vector<std::string>& out);

// "C:\A\B" from the drive letter and the components ("C:\" for the root).
std::string JoinDosPath(char drive, const std::vector<std::string>& components);

}  // namespace kovra
