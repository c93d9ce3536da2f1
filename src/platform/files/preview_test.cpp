/*
 * Checks that the preview answers file calls as a real run does while the host files stay as they
 * were. A test hands a list of steps to Compare, which runs them on drive P under the preview,
 * then on drive R for real, and compares the answers and the final trees. Compare also keeps the
 * preview's record in record_, where some tests then look for pieces of the JSON. The steps of one
 * list share the state of their drive, so their order matters. The last test needs no drive and
 * checks how the record escapes text.
 */
#include "platform/files/preview.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/temp_drive.h"
#include "unit/bytes_read.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// Everything about a host tree that a run could change: names, kinds,
// bytes, permissions, stored attributes and modification times.
std::string HostTree(const fs::path& root) {
  // Reads through the host's own calls and not the layer, so the overlay cannot colour the result.
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    char attr[64] = {};
    ssize_t n = getxattr(it->path().c_str(), "user.DOSATTRIB", attr, sizeof attr - 1);
    std::ostringstream line;
    // Directories get a line too, and their times count to the nanosecond, so a file created and
    // deleted again on the host would still show. Access times are left out because reading the
    // files here can move them.
    line << fs::relative(it->path(), root).string() << ' ' << std::oct << st.st_mode << std::dec << ' '
         << st.st_size << ' ' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' '
         << (n >= 0 ? std::string(attr, static_cast<std::size_t>(n)) : "-");
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      line << ' ' << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    lines.push_back(line.str());
  }
  // The directory iterator promises no order; without the sort two equal trees could give
  // different texts.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The drive as DOS sees it through the layer: every entry with its
// attributes and size, and the bytes of every file.
void DosTree(const std::string& dir, std::string& out) {
  std::vector<HostEntryInfo> found;
  // The condition goes into the text as well, so a failed search and an empty directory can be
  // told apart. Entries stay in the order HostFind gave them, which makes that order part of the
  // comparison. Modification times are left out, since P and R are written at different moments.
  int condition = HostFind(dir + "\\*.*", kDosHiddenBit | kDosSystemBit | kDosDirectoryBit, found);
  out += dir + " " + std::to_string(condition) + "\n";
  for (const HostEntryInfo& e : found) {
    out += "  " + e.name + " " + std::to_string(e.attributes);
    if (e.attributes & kDosDirectoryBit) {
      // A directory's size is the host file system's business.
      out += "\n";
      // The recursion ends only because HostFind lists no "." or ".." entry here.
      DosTree(dir + "\\" + e.name, out);
      continue;
    }
    std::string content;
    int read = HostReadWholeFile(dir + "\\" + e.name, content);
    out += " " + std::to_string(e.size) + " " + std::to_string(read) + " " + content + "\n";
  }
}

// One step of a run: what it answers (conditions, bytes, listings).
using Step = std::function<std::string(char drive)>;

// The braces matter: they build the two characters "P:", while parentheses would take 'P' as a
// count and give 80 colons.
std::string Path(char drive, const std::string& rest) { return std::string{drive, ':'} + rest; }

std::string WriteFile(char d, const std::string& name, HostOpenMode mode, const std::string& bytes) {
  int handle = -1;
  int opened = HostOpen(Path(d, name), mode, handle);
  std::string out = "open " + std::to_string(opened);
  // A refused open ends the answer here, as there is no handle to write to or close.
  if (opened != kDosOk) return out;
  std::size_t written = 0;
  out += " write " + std::to_string(HostWrite(handle, bytes.data(), bytes.size(), written));
  out += " " + std::to_string(written) + " close " + std::to_string(HostClose(handle));
  return out;
}

std::string Listing(char d, const std::string& pattern) {
  // Unlike DosTree, this search does not ask for hidden or system entries, so a listing also shows
  // how the layer filters them.
  std::vector<HostEntryInfo> found;
  std::string out = std::to_string(HostFind(Path(d, pattern), kDosDirectoryBit, found));
  for (const HostEntryInfo& e : found) out += " " + e.name + "/" + std::to_string(e.attributes);
  return out;
}

// Holds twin drives with the same files and the Compare routine that plays one list of steps on
// both. The drives are members, so they are unmapped and removed after the destructor's body has
// reset the layer.
class PreviewLayer : public ::testing::Test {
 protected:
  // The same tree on two drives: P for the preview, R for the real run.
  PreviewLayer() : preview_('P'), real_('R') {
    for (const TempDrive* d : {&preview_, &real_}) {
      d->Write("KEEP.TXT", "kept\r\n");
      d->Write("OLD/A.DAT", "aaaa");
      d->Write("OLD/B.DAT", "bbbbbb");
      d->Write("APPS/TOOL.EXE", "MZ tool version 1");
      d->Write("APPS/NOTES.TXT", "notes");
      d->Write("RO.TXT", "read only");
      // Read-only in DOS terms is the owner's missing write permission, so chmod sets it without
      // any stored attribute.
      chmod(d->host("RO.TXT").c_str(), 0444);
      d->Write("FULL/X.DAT", "x");
      // Fits no 8.3 name: 14 characters before the dot and 4 after it.
      d->Write("FULL/long-host-name.data", "not a DOS name");
      d->Write("AUTOEXEC.BAT", "@ECHO OFF\r\n");
    }
  }
  ~PreviewLayer() override {
    PreviewReset();
    HostResetFiles();
  }

  // Runs the steps in preview on P and for real on R: every answer, and
  // the drive as DOS sees it at the end, must be the same; P's host tree
  // must not have changed.
  void Compare(const std::vector<Step>& steps) {
    const std::string before = HostTree(preview_.root());
    // The snapshot above comes first, so whatever the mode does from its start is covered. The
    // empty path keeps the test from writing a record file.
    PreviewBegin("");
    std::vector<std::string> previewed;
    for (const Step& step : steps) previewed.push_back(step('P'));
    std::string previewTree;
    // Read while the overlay is still active; after the reset the same call would show the
    // untouched host files.
    DosTree("P:", previewTree);
    // Has to be taken before PreviewReset, which forgets the overlay. DosTree has read each listed
    // file by now, so a read that counted as a change would turn up in the record.
    record_ = PreviewRecord();
    // Without this reset the steps for R would go to the overlay too, and the comparison would set
    // the preview against itself.
    PreviewReset();
    HostResetFiles();
    EXPECT_EQ(HostTree(preview_.root()), before) << "the preview changed the host";

    std::vector<std::string> ran;
    for (const Step& step : steps) ran.push_back(step('R'));
    std::string realTree;
    DosTree("R:", realTree);
    // Answers are compared as they are, with no mapping of the drive letter, so a step must not
    // return its path, a handle number or the current time.
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(previewed[i], ran[i]) << "step " << i;
    std::string expected = realTree;
    // Turns "R:" into "P:" wherever it stands, file bytes included, so the contents written by
    // steps must not hold "R:". The search resumes at the changed place, which no longer matches,
    // and so moves on.
    for (std::size_t at = 0; (at = expected.find("R:", at)) != std::string::npos;) expected[at] = 'P';
    EXPECT_EQ(previewTree, expected);
  }

  TempDrive preview_, real_;
  std::string record_;
};

// Mixes calls that succeed with calls that must be refused, such as a missing parent, a taken name
// or a directory that still has entries. OLD is emptied, removed and made again: its listing must
// then be empty although A.DAT and B.DAT are still on P's host.
TEST_F(PreviewLayer, FileServicesAnswerAsTheRealRunWithoutChangingTheHost) {
  Compare({
      [](char d) { return std::to_string(HostMakeDirectory(Path(d, "\\NEW"))); },
      [](char d) { return std::to_string(HostMakeDirectory(Path(d, "\\NEW\\SUB"))); },
      [](char d) { return std::to_string(HostMakeDirectory(Path(d, "\\NONE\\SUB"))); },
      [](char d) { return std::to_string(HostMakeDirectory(Path(d, "\\NEW"))); },
      [](char d) { return WriteFile(d, "\\NEW\\SUB\\MADE.TXT", HostOpenMode::CreateTruncate, "made"); },
      [](char d) { return WriteFile(d, "\\NEW\\SUB\\MADE.TXT", HostOpenMode::CreateExclusive, "x"); },
      [](char d) { return WriteFile(d, "\\NONE\\X.TXT", HostOpenMode::CreateTruncate, "x"); },
      [](char d) { return std::to_string(HostAppendToFile(Path(d, "\\KEEP.TXT"), "more\r\n")); },
      [](char d) { return std::to_string(HostAppendToFile(Path(d, "\\NEW\\LOG.TXT"), "first\r\n")); },
      [](char d) { return std::to_string(HostAppendToFile(Path(d, "\\NEW\\LOG.TXT"), "second\r\n")); },
      [](char d) {
        return std::to_string(HostReplaceFile(Path(d, "\\AUTOEXEC.BAT"), "@ECHO ON\r\n", kDosArchiveBit));
      },
      [](char d) { return std::to_string(HostReplaceFile(Path(d, "\\HID.CNF"), "hidden", kDosHiddenBit)); },
      [](char d) { return std::to_string(HostReplaceFile(Path(d, "\\RO.TXT"), "no", kDosArchiveBit)); },
      [](char d) { return std::to_string(HostDeleteFile(Path(d, "\\RO.TXT"))); },
      [](char d) { return std::to_string(HostSetAttributes(Path(d, "\\APPS\\NOTES.TXT"), 0x03)); },
      [](char d) { return std::to_string(HostDeleteFile(Path(d, "\\APPS\\NOTES.TXT"))); },
      [](char d) { return std::to_string(HostSetTime(Path(d, "\\APPS\\TOOL.EXE"), 700000000)); },
      [](char d) {
        // DosTree leaves times out, so this step asks for the one set just before.
        std::vector<HostEntryInfo> found;
        HostFind(Path(d, "\\APPS\\TOOL.EXE"), 0, found);
        return found.size() == 1 ? std::to_string(found[0].mtime) : "none";
      },
      [](char d) { return std::to_string(HostRemoveDirectory(Path(d, "\\OLD"))); },
      [](char d) { return std::to_string(HostDeleteFile(Path(d, "\\OLD\\A.DAT"))); },
      [](char d) { return std::to_string(HostDeleteFile(Path(d, "\\OLD\\B.DAT"))); },
      [](char d) { return std::to_string(HostDeleteFile(Path(d, "\\OLD\\B.DAT"))); },
      [](char d) { return std::to_string(HostRemoveDirectory(Path(d, "\\OLD"))); },
      [](char d) { return Listing(d, "\\OLD\\*.*"); },
      [](char d) { return std::to_string(HostMakeDirectory(Path(d, "\\OLD"))); },
      [](char d) { return Listing(d, "\\OLD\\*.*"); },
      // An entry DOS cannot see keeps its directory from going.
      [](char d) { return std::to_string(HostDeleteFile(Path(d, "\\FULL\\X.DAT"))); },
      [](char d) { return std::to_string(HostRemoveDirectory(Path(d, "\\FULL"))); },
      [](char d) { return std::to_string(HostRenameFile(Path(d, "\\KEEP.TXT"), Path(d, "\\NEW\\KEPT.TXT"))); },
      [](char d) { return std::to_string(HostRenameFile(Path(d, "\\KEEP.TXT"), Path(d, "\\X.TXT"))); },
      [](char d) { return Listing(d, "\\*.*"); },
      [](char d) { return Listing(d, "\\NEW\\*.TXT"); },
      [](char d) {
        // The bytes should be "kept\r\nmore\r\n": the renamed file must carry the line appended
        // under its old name.
        std::string content;
        int c = HostReadWholeFile(Path(d, "\\NEW\\KEPT.TXT"), content);
        return std::to_string(c) + " " + content;
      },
      // Without replacing: a taken name refuses it, a free one takes it.
      [](char d) { return std::to_string(HostRenameFile(Path(d, "\\NEW\\KEPT.TXT"), Path(d, "\\APPS\\TOOL.EXE"), false)); },
      [](char d) { return std::to_string(HostRenameFile(Path(d, "\\NEW\\KEPT.TXT"), Path(d, "\\NEW\\FRESH.TXT"), false)); },
      [](char d) { return Listing(d, "\\NEW\\*.TXT"); },
  });
}

// Steps report conditions, counts and bytes but not the handle numbers, which may differ between
// the two runs.
TEST_F(PreviewLayer, HandlesAndTemporariesAnswerAsTheRealRun) {
  Compare({
      // A copy through a temporary over an existing file and into a new one.
      [](char d) {
        // Asks for 100 bytes of a 17-byte file, so the copy meets the end of its source. The
        // temporary is not closed separately: the commit finishes with it.
        int from = -1, to = -1;
        std::string out = std::to_string(HostOpen(Path(d, "\\APPS\\TOOL.EXE"), HostOpenMode::ReadOnly, from));
        out += " " + std::to_string(HostCreateTemporary(Path(d, "\\APPS"), to));
        std::int64_t moved = 0;
        bool ended = false;
        out += " " + std::to_string(HostCopy(from, to, 100, moved, ended)) + " " + std::to_string(moved) +
               (ended ? " ended" : "");
        out += " " + std::to_string(HostSetHandleTime(to, 800000000));
        out += " " + std::to_string(HostCommitTemporary(to, Path(d, "\\APPS\\COPY.EXE")));
        out += " " + std::to_string(HostClose(from));
        return out;
      },
      [](char d) {
        // Replaces the file that COPY.EXE was just copied from. COPY.EXE must keep the old 17
        // bytes, so the final tree shows whether a copy that refers to its source follows the
        // wrong version.
        int to = -1;
        std::string out = std::to_string(HostCreateTemporary(Path(d, "\\APPS"), to));
        std::size_t written = 0;
        out += " " + std::to_string(HostWrite(to, "new tool", 8, written));
        out += " " + std::to_string(HostCommitTemporary(to, Path(d, "\\APPS\\TOOL.EXE")));
        return out;
      },
      [](char d) {
        int to = -1;
        std::string out = std::to_string(HostCreateTemporary(Path(d, "\\APPS"), to));
        out += " " + std::to_string(HostDiscardTemporary(to));
        out += " " + std::to_string(HostCreateTemporary(Path(d, "\\NONE"), to));
        return out;
      },
      // Written in place in the middle, as the monitor's message area is.
      [](char d) {
        // Traced on the 11 bytes of "@ECHO OFF\r\n": reading 3 leaves the position at 3, "echo"
        // gives "@ECechoFF\r\n" and position 7, the seek goes back to 5, and "ECHO" gives
        // "@ECecECHO\r\n". The length stays 11.
        int h = -1;
        std::string out = std::to_string(HostOpen(Path(d, "\\AUTOEXEC.BAT"), HostOpenMode::ReadWrite, h));
        char head[4] = {};
        std::size_t got = 0;
        out += " " + std::to_string(HostRead(h, head, 3, got)) + " " + std::string(head, got);
        std::size_t written = 0;
        out += " " + std::to_string(HostWrite(h, "echo", 4, written));
        std::int64_t length = 0;
        out += " " + std::to_string(HostLength(h, length)) + " " + std::to_string(length);
        out += " " + std::to_string(HostSeekCurrent(h, -2));
        out += " " + std::to_string(HostWrite(h, "ECHO", 4, written));
        out += " " + std::to_string(HostClose(h));
        return out;
      },
      // A read-only file opens for reading only.
      [](char d) {
        int h = -1;
        std::string out = std::to_string(HostOpen(Path(d, "\\RO.TXT"), HostOpenMode::ReadWrite, h));
        std::size_t written = 0;
        out += " " + std::to_string(HostWrite(h, "x", 1, written));
        out += " " + std::to_string(HostClose(h)) + " " + std::to_string(HostClose(h));
        return out;
      },
      [](char d) { return std::to_string(HostRemoveStaleTemporaries(Path(d, "\\APPS"))); },
  });
}

TEST_F(PreviewLayer, RecordListsTheNetChangesWithTheirBytes) {
  Compare({
      [](char d) { return std::to_string(HostMakeDirectory(Path(d, "\\NEW"))); },
      [](char d) { return WriteFile(d, "\\NEW\\A.TXT", HostOpenMode::CreateTruncate, "made"); },
      // A lock file and a temporary log that come and go leave nothing.
      [](char d) { return WriteFile(d, "\\AGENT.LCK", HostOpenMode::CreateExclusive, ""); },
      [](char d) { return std::to_string(HostDeleteFile(Path(d, "\\AGENT.LCK"))); },
      [](char d) { return std::to_string(HostDeleteFile(Path(d, "\\OLD\\A.DAT"))); },
      [](char d) { return std::to_string(HostAppendToFile(Path(d, "\\KEEP.TXT"), "line\r\n")); },
      [](char d) { return std::to_string(HostSetAttributes(Path(d, "\\APPS\\NOTES.TXT"), 0x21)); },
  });
  EXPECT_NE(record_.find("\"path\": \"P:\\\\NEW\", \"host\": \"" + preview_.host("NEW") +
                         "\", \"kind\": \"directory\""),
            std::string::npos)
      << record_;
  // Only A.TXT can match: "made" is 4 bytes, and 32 is the archive bit, 0x20, which a new file
  // has.
  EXPECT_NE(record_.find("\"after\": {\"size\": 4, \"attributes\": 32"), std::string::npos) << record_;
  EXPECT_NE(record_.find("\"content\": \"kept\\u000d\\u000aline\\u000d\\u000a\""), std::string::npos) << record_;
  EXPECT_NE(record_.find("\"path\": \"P:\\\\OLD\\\\A.DAT\""), std::string::npos) << record_;
  // 33 is 0x21, archive plus read-only, as set on NOTES.TXT.
  EXPECT_NE(record_.find("\"attributes\": 33"), std::string::npos) << record_;
  EXPECT_EQ(record_.find("AGENT.LCK"), std::string::npos) << record_;
  // B.DAT lies beside the deleted A.DAT and was listed and read, but not changed, so it must stay
  // out.
  EXPECT_EQ(record_.find("B.DAT"), std::string::npos) << record_;
}

// A copy of a real file into a temporary: the preview's copy refers to its
// source instead of holding its bytes (a 2 GiB master costs no memory), and
// answers as the real copy does; a copy of only part of a file holds that
// part.
std::string CopyInto(char d, const std::string& source, const std::string& target, std::int64_t part) {
  int in = -1, temporary = -1;
  std::string out = "open " + std::to_string(HostOpen(Path(d, source), HostOpenMode::ReadOnly, in));
  out += " temp " + std::to_string(HostCreateTemporary(Path(d, "\\APPS"), temporary));
  std::int64_t length = 0;
  HostLength(in, length);
  // A part of 0 means the whole file. The length is then halved with the rest in the second span,
  // so an odd one loses nothing: 17 bytes go as 8 and 9, 1000 as 500 and 500.
  if (part > 0) length = part;
  // In two calls, as the copy moves its spans.
  for (std::int64_t span : {length / 2, length - length / 2}) {
    std::int64_t moved = 0;
    bool ended = false;
    out += " copy " + std::to_string(HostCopy(in, temporary, span, moved, ended)) + " " + std::to_string(moved) +
           (ended ? " ended" : "");
  }
  std::int64_t made = 0;
  HostLength(temporary, made);
  // The source is closed before the commit, so the finished copy must not depend on that handle.
  out += " length " + std::to_string(made) + " close " + std::to_string(HostClose(in));
  out += " commit " + std::to_string(HostCommitTemporary(temporary, Path(d, target)));
  return out;
}

TEST_F(PreviewLayer, ACopyOfARealFileRefersToItsSource) {
  // At least 4 MiB, above kPreviewContentLimit, so the record leaves its bytes out. The numbered
  // lines differ from each other, so a misplaced span would show in the tree.
  std::string master;
  for (int i = 0; master.size() < (4u << 20); ++i) master += "block " + std::to_string(i) + "\r\n";
  for (const TempDrive* d : {&preview_, &real_}) d->Write("BIG.DAT", master);
  // Static, so that the lambda can set it without a capture.
  static std::uint64_t previewRead = 0;
  Compare({
      [](char d) {
        // Measured around this one copy, because DosTree later reads the whole file on both
        // drives. The real run has to read the bytes, so its count is not kept.
        const std::uint64_t before = BytesReadSoFar();
        std::string out = CopyInto(d, "\\BIG.DAT", "\\APPS\\BIG.DAT", 0);
        if (d == 'P') previewRead = BytesReadSoFar() - before;
        return out;
      },
      [](char d) { return CopyInto(d, "\\BIG.DAT", "\\APPS\\HALF.DAT", 1000); },
      // A copy over a file the run copied before.
      [](char d) { return CopyInto(d, "\\APPS\\TOOL.EXE", "\\APPS\\BIG.DAT", 0); },
      [](char d) { return CopyInto(d, "\\BIG.DAT", "\\APPS\\COPY.DAT", 0); },
  });
  // The bound is 524288 bytes, an eighth of the master's 4 MiB, which leaves room for small reads
  // but not for the copy.
  EXPECT_LT(previewRead, 512u << 10) << "the preview read the master it copied";
  EXPECT_NE(record_.find("\"path\": \"P:\\\\APPS\\\\COPY.DAT\""), std::string::npos) << record_.substr(0, 2000);
  // Matches COPY.DAT alone: by the end APPS\BIG.DAT holds the 17 bytes of TOOL.EXE and HALF.DAT
  // has 1000.
  EXPECT_NE(record_.find("\"after\": {\"size\": " + std::to_string(master.size())), std::string::npos);
}

TEST(PreviewRecord, TextsAreByteStrings) {
  PreviewBegin("");
  // The subject has quotes and a backslash at its very end, where a missed escape would swallow
  // the closing quote. The message has one byte above ASCII and one control byte.
  PreviewNoteEvent("C:\\A \"B\"\\", std::string("\x81\x01 ok", 5), true);
  std::string record = PreviewRecord();
  PreviewReset();
  EXPECT_NE(record.find("{\"subject\": \"C:\\\\A \\\"B\\\"\\\\\", \"message\": \"\\u0081\\u0001 ok\", "
                        "\"error\": true}"),
            std::string::npos)
      << record;
}

}  // namespace
}  // namespace kovra
