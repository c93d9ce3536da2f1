// DOS path resolution: the pure name rules (SplitDosPath,
// NormaliseDosComponent, ApplyDosComponents, the wildcard forms) over the
// input's names, then the file services with those names on the drives.
// Every name the layer resolves must lie inside a drive's root, however
// many ".." it holds and whatever link (C:\LINK points outside) it passes.
//
// Input: an operation byte, then up to three names separated by zero bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "dos/file_services.h"
#include "fuzz_support.h"
#include "platform/files/dos_names.h"
#include "platform/files/host_fs.h"

using namespace kovra;
using kovra::fuzz::Check;
namespace fs = std::filesystem;

namespace {

// Runs one path component through normalisation with wildcards refused and then allowed. A refused
// component is skipped, since only accepted output has rules to keep.
void CheckComponent(const std::string& text) {
  for (bool wild : {false, true}) {
    std::string out;
    if (!NormaliseDosComponent(text, wild, out)) continue;
    const std::size_t dot = out.find('.');
    Check(!out.empty() && out.size() <= 12, "normalised length", out);
    // At most eight characters may precede the dot and three follow it, which gives the limit of
    // 12 above. For A.TXT the dot is at 1 and 5 - 1 - 1 = 3 characters follow. A leading dot or a
    // second one fails.
    Check(dot == std::string::npos || (dot <= 8 && out.size() - dot - 1 <= 3 && dot > 0 &&
                                       out.find('.', dot + 1) == std::string::npos),
          "normalised parts", out);
    // Without a dot the limit of 12 would be too loose, because the whole text is then the name
    // part.
    if (dot == std::string::npos) Check(out.size() <= 8, "normalised name", out);
    for (char c : out)
      Check(!(c >= 'a' && c <= 'z'), "small letter after normalising", out);
    // Normalising must be idempotent: a name already in normal form comes back unchanged.
    std::string again;
    Check(NormaliseDosComponent(out, wild, again) && again == out, "normalising twice", out);
    Check(ElevenCharForm(out).size() == 11, "eleven-character form");
    Check(DosWildcardMatch("*.*", out), "*.* does not match", out);
    // A pattern stands for many files, so only a plain name is compared with a host entry and with
    // itself.
    if (!HasWildcards(out)) {
      Check(DosNameOfHostEntry(out) == out, "a normalised name is not seen as a host entry", out);
      Check(DosWildcardMatch(out, out), "a name does not match itself", out);
    }
  }
}

void CheckPath(const std::string& path) {
  const DosPathParts parts = SplitDosPath(path);
  if (!parts.ok) return;
  for (const std::string& c : parts.components) {
    Check(!c.empty(), "an empty component in a split path");
    CheckComponent(c);
  }
  // Relative paths start two levels deep, so ".." has directories to climb out of; absolute ones
  // start from an empty list, the root.
  const std::vector<std::string> base{"WORK", "SUB"};
  for (bool wild : {false, true}) {
    std::vector<std::string> out;
    int bad = ApplyDosComponents(parts.absolute ? std::vector<std::string>{} : base,
                                 parts.components, wild, out);
    // -1 means that all components were applied; any other result must be the index of one of
    // them. With no components only -1 passes.
    Check(bad >= -1 && bad < static_cast<int>(parts.components.size()), "bad component index");
    if (bad != -1) continue;
    // The resolved path is a fixed point: split and applied again from
    // the root it gives itself.
    const std::string joined = JoinDosPath(parts.drive ? parts.drive : 'C', out);
    const DosPathParts again = SplitDosPath(joined);
    Check(again.ok && again.absolute, "the joined path does not split", joined);
    std::vector<std::string> twice;
    Check(ApplyDosComponents({}, again.components, wild, twice) == -1 && twice == out,
          "the joined path resolves elsewhere", joined);
  }
}

// Tells whether a host path, with its links followed, is the root of C: or F: or lies below it. A
// path that cannot be resolved counts as outside.
bool Inside(const std::string& hostPath) {
  const fuzz::Drives& d = fuzz::TheDrives();
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist yet, so names of files never
  // created can be judged too.
  const std::string real = fs::weakly_canonical(hostPath, ec).string();
  if (ec) return false;
  for (const fs::path& root : {d.c, d.f}) {
    const std::string r = root.string();
    // The slash is part of the comparison, so a sibling whose name merely begins like the root,
    // such as "cx" beside "c", does not pass.
    if (real == r || real.compare(0, r.size() + 1, r + "/") == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const std::uint8_t op = in.Byte();
  std::vector<std::string> names;
  // Names the input does not supply become X.TXT, so names[0] and names[1] below always exist. The
  // third name is used only by CheckPath.
  for (int i = 0; i < 3 && in.pos < in.size; ++i) names.push_back(in.Until('\0'));
  while (names.size() < 3) names.emplace_back("X.TXT");
  for (const std::string& n : names) CheckPath(n);

  fuzz::FreshRun("/Q", (op & 0x80) ? 'F' : 'C');
  // A small tree to resolve against.
  MakeDirectory("C:\\WORK");
  MakeDirectory("C:\\WORK\\SUB");
  CreateFile("C:\\WORK\\SUB\\A.TXT");
  if (op & 0x40) ChangeDirectory("C:\\WORK\\SUB");
  ResetFileServices();

  const std::string& a = names[0];
  const std::string& b = names[1];
  // The low four bits choose one of sixteen operations. Their results are ignored, as failure is a
  // normal outcome for arbitrary names; the checks after the switch judge the state left behind.
  switch (op & 0x0F) {
    case 0: FileExists(a); CountFiles(a); CountDirectories(a); break;
    case 1: CreateFile(a); break;
    case 2: MakeDirectory(a); break;
    // The handle is used only when opening raised no error; otherwise h may still be -1.
    case 3: { int h = -1; OpenFile(a, h); if (!FileErrorFlag()) { WriteBlock(h, "data"); CloseFile(h); } break; }
    case 4: DeleteFile(a); break;
    case 5: RemoveDirectory(a); break;
    case 6: RenameFile(a, b); break;
    case 7: ChangeDirectory(a); break;
    case 8: { std::vector<std::string> list{a}; ListFiles(list); break; }
    case 9: AppendToFile(a, "appended\r\n"); break;
    case 10: ReplaceFile(a, "replaced\r\n", kAttrArchive); break;
    case 11: SetAttributes(a, kAttrHidden | kAttrReadOnly); GetAttributes(a); break;
    case 12: { FileInfo info; GetFileInfo(a, info); SetFileStamp(a, "12:00", "1-1-1990"); break; }
    case 13: { std::string content; ReadWholeFile(a, content); break; }
    case 14: CreateNewFile(a); break;
    case 15: { int h = -1; CreateTemporary(a, h); if (!FileErrorFlag()) CommitTemporary(h, b, "", ""); break; }
  }
  const int number = LastFileError();
  Check(number >= 0 && number < 256, "error number", std::to_string(number));

  // Every name that resolves names a host file inside a drive.
  for (const std::string& n : {a, b, CurrentDirectoryPath()}) {
    // This runs after the operation, so relative names are resolved from whatever directory it
    // left current. Names that do not resolve are skipped.
    std::string host;
    if (HostHostPath(n, host) == kDosOk)
      Check(Inside(host), "a name resolves outside the drives", n + " -> " + host);
  }
  const std::string current = CurrentDirectoryPath();
  // The shortest valid result is a bare root such as C:\, three characters; testing the size first
  // keeps the indexing in range.
  Check(current.size() >= 3 && (current[0] == 'C' || current[0] == 'F') && current[1] == ':' &&
            current[2] == '\\',
        "the current directory is not on a drive", current);
  fuzz::CheckConfined();
  return 0;
}
