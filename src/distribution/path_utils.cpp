#include "distribution/path_utils.h"

#include <cstddef>

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"

namespace kovra {

std::string itemVerb;

namespace {

// A drive root such as C: or C:\ (or any path that short) counts as present
// although CountDirectories finds no entry for a bare drive.
constexpr std::size_t kRootLength = 3;

std::string WithoutFinalBackslash(const std::string& path) {
  if (!path.empty() && path.back() == '\\') return path.substr(0, path.size() - 1);
  return path;
}

std::string WithoutTrailingSpaces(const std::string& text) {
  std::size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The n characters of text that start at the 1-based position (fewer at the
// end of the text).
std::string Mid(const std::string& text, std::size_t position, std::size_t n) {
  if (position < 1 || position > text.size()) return {};
  return text.substr(position - 1, n);
}

}  // namespace

bool DirectoryExists(const std::string& path) {
  std::string p = WithoutFinalBackslash(path);
  if (CountDirectories(p) > 0) return true;
  return p.size() <= kRootLength;
}

bool EnsureDirectory(const std::string& path) {
  std::string p = WithoutFinalBackslash(path);
  if (CountDirectories(p) > 0 || p.size() <= kRootLength) {
    itemVerb = "Checking";
  } else {
    itemVerb = "Installing";
    int n = CountSeparators(p, "\\");
    std::vector<std::string> prefixes = SplitPathPrefixes(p, '\\');
    // Prefix 0 is the drive root or the first component of a relative
    // path: it is never made.
    for (int k = 1; k <= n && k < static_cast<int>(prefixes.size()); ++k) {
      if (CountDirectories(prefixes[k]) == 0) MakeDirectory(prefixes[k]);
      if (FileErrorFlag()) return false;
    }
  }
  RecordEvent(CurrentProgramTitle(), itemVerb, 0);
  return true;
}

// The positions are kept in a list that grows with the path, so a path may
// hold any number of separators.
std::vector<std::string> SplitPathPrefixes(const std::string& path, char separator) {
  std::vector<std::string> prefix;
  std::vector<std::size_t> pos;
  std::size_t k = 0;
  const std::size_t length = path.size();
  for (std::size_t i = 1; i <= length; ++i) {
    if (pos.size() <= k) pos.resize(k + 1, 0);
    pos[k] = i;
    if (path[i - 1] != separator) continue;
    std::string s = path.substr(0, i);
    if (!s.empty() && s.back() == separator && s.size() > kRootLength) s.pop_back();
    if (k > 1 && s.size() > prefix[k - 1].size() + 9) {
      // A component longer than 8 characters keeps its first 8.
      s = WithoutTrailingSpaces(s.substr(0, prefix[k - 1].size()) + Mid(s, pos[k - 1], 9));
    } else if (k <= 1 && s.size() > 11) {
      s = s.substr(0, 11);
    }
    prefix.push_back(s);
    pos[k] = i;
    ++k;
  }
  std::string whole = path;
  std::string last = k > 0 ? prefix[k - 1] : std::string();
  if (last.size() > kRootLength) {
    if (whole.size() > last.size() + 9) {
      whole = WithoutTrailingSpaces(last + Mid(whole, pos[k - 1], 9));
    }
  } else {
    whole = WithoutTrailingSpaces(whole.substr(0, 11));
  }
  prefix.push_back(whole);
  return prefix;
}

int CountSeparators(const std::string& text, const std::string& separators) {
  int count = 0;
  for (char c : separators) count += CountPattern(text, std::string(1, c));
  return count;
}

std::vector<std::string> SplitAtSeparators(const std::string& text, const std::string& separators) {
  std::vector<std::string> pieces(1);  // element 0 is not used
  std::string piece;
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  return pieces;
}

std::string FindFileOnPathList(const std::string& list, const std::string& file) {
  int n = CountSeparators(list, ";");
  std::vector<std::string> pieces = SplitAtSeparators(list, ";");
  for (int i = 1; i <= n + 1 && i < static_cast<int>(pieces.size()); ++i) {
    std::string candidate = pieces[i];
    if (candidate.empty() || candidate.back() != '\\') candidate += '\\';
    candidate += file;
    if (FileExists(candidate)) return candidate;
  }
  return {};
}

std::string DirectoryOfPath(const std::string& path) {
  if (path.find('\\') == std::string::npos && path.find(':') == std::string::npos) return {};
  std::string p = path;
  std::size_t space = p.find(' ');
  if (space != std::string::npos) p = TrimBlanks(p.substr(0, space));
  std::size_t backslash = p.rfind('\\');
  if (backslash != std::string::npos) {
    p = p.substr(0, backslash);
  } else {
    std::size_t colon = p.find(':');
    p = colon == std::string::npos ? std::string() : p.substr(0, colon + 1);
  }
  if (!p.empty() && p.back() == ':') p += '\\';
  return p;
}

void ForceDeleteFile(const std::string& name) {
  if (!FileExists(name)) return;
  SetAttributes(name, 0);
  DeleteFile(name);
  if (FileErrorFlag()) RecordEvent(name, "Cannot Delete File", -1);
}

}  // namespace kovra
