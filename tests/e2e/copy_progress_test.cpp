// End to end: what copies show and leave, held against recorded runs.
// The way the data moves (how many bytes per host call) is the agent's own
// business; what a user, an administrator or Samba sees is not: the
// terminal transcript byte for byte, the plain output, the screen dump,
// both server logs and every file of the workstation drive (content,
// stamp, attributes). Each case runs on a frozen clock, once with plain
// output and once on a pseudo-terminal, and is compared with its record in
// tests/e2e/golden/copy_progress/.
//
// To record anew after a deliberate change of what copies show: run with
// KOVRA_GOLDEN_OUT=<folder>, look at the differences, copy the files over.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWhen = "1995-03-14 08:02:51";

struct MasterFile {
  std::string name;
  std::int64_t size;
  int action = UpdateByDate;
  int attribute = 0x20;
  // A copy already on the workstation: older (renewed) or current (kept).
  enum { None, Older, Current } present = None;
};

struct Item {
  int number;
  std::string title, folder;
  std::vector<MasterFile> files;
};

struct CopyCase {
  std::string name;
  std::vector<Item> items;
  std::size_t workstationBytes = 0;  // C: a tmpfs of this size (0: none)
};

// Bytes that differ from file to file and from offset to offset, so that a
// block landing in the wrong place changes the content's digest.
std::string Content(std::int64_t size, unsigned seed) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

std::uint64_t Digest(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

void SetStamp(const std::string& hostPath, int dayOfMonth, int minute) {
  std::tm when{};
  when.tm_year = 1994 - 1900;
  when.tm_mon = 5;
  when.tm_mday = dayOfMonth;
  when.tm_hour = 10;
  when.tm_min = minute;
  when.tm_isdst = -1;
  std::time_t t = std::mktime(&when);
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, hostPath.c_str(), times, 0), 0) << hostPath;
}

// Control bytes (the escape sequences of a transcript) in a readable form;
// line ends stay.
std::string Visible(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch == '\n' || ch >= 0x20) {
      out += static_cast<char>(ch);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02x", ch);
      out += code;
    }
  }
  return out;
}

// Every entry below a host directory: directories by name, files with
// size, modification time, DOS attributes and a digest of the content. The
// files the agent writes itself at the drive's root (AUTOEXEC.BAT,
// SCHED.CNF) carry the host's time of the run: theirs is left out.
std::string Tree(const std::string& root) {
  std::map<std::string, std::string> lines;
  for (const auto& it : fs::recursive_directory_iterator(root)) {
    const std::string path = it.path().string();
    const std::string relative = path.substr(root.size());
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream line;
    if (S_ISDIR(st.st_mode)) {
      line << "dir";
    } else {
      char digest[20];
      std::snprintf(digest, sizeof digest, "%016llx",
                    static_cast<unsigned long long>(Digest(ReadHostFile(path))));
      line << st.st_size << " ";
      if (relative.find('/', 1) == std::string::npos) line << "(written)";
      else line << st.st_mtim.tv_sec;
      line << " attr 0x" << std::hex
           << HostDosAttributes(path) << " " << digest;
    }
    lines[relative] = line.str();
  }
  std::string out;
  for (const auto& [path, line] : lines) out += path + " " + line + "\n";
  return out;
}

// Lays the case out in a fresh sandbox and runs the agent once.
std::string RunCase(const CopyCase& c, bool terminal) {
  Sandbox box;
  Mounts mounts;
  if (c.workstationBytes) {
    std::string why;
    if (!mounts.Tmpfs(box.driveC, c.workstationBytes, why)) return "skip: " + why;
  }
  box.WriteAgentPrograms();
  int minute = 0;
  for (const char* program : {"PLANRUNR.EXE", "SCREEN.INI", "PLANRUNW.EXE", "GUARDTSR.EXE"}) {
    SetStamp(box.HostPath(std::string("F:\\KOVRA\\") + program), 2, ++minute);
  }
  std::vector<ProgramRecord> programs;
  std::vector<int> numbers;
  unsigned seed = 1;
  for (const Item& item : c.items) {
    const std::string source = "F:\\SRC\\" + item.folder, dest = "C:\\" + item.folder;
    programs.push_back(MakeProgram(item.number, item.title, source, dest));
    numbers.push_back(item.number);
    std::vector<FileListEntry> list;
    minute = 0;
    for (const MasterFile& f : item.files) {
      list.push_back(MakeListEntry(f.name, f.action, f.attribute));
      const std::string content = Content(f.size, seed++);
      box.WriteFile(source + "\\" + f.name, content);
      SetStamp(box.HostPath(source + "\\" + f.name), 1, ++minute);
      if (f.present == MasterFile::None) continue;
      box.WriteFile(dest + "\\" + f.name, f.present == MasterFile::Older ? content.substr(7) : content);
      SetStamp(box.HostPath(dest + "\\" + f.name), 1,
               f.present == MasterFile::Older ? minute - 1 : minute);
    }
    box.WriteFileList(item.number, item.title, list);
  }
  box.WriteProgramTitles(programs);
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, numbers)});

  RunOptions options;
  options.args = {"/G=SALES", "/S=WS1"};
  options.fakeTime = kWhen;
  options.freezeClock = true;
  options.terminal = terminal;
  RunResult result = box.Run(options);
  std::string record;
  record += "=== exit status " + std::to_string(result.exitStatus) + "\n";
  record += "=== output\n" + Visible(result.output) + "\n";
  record += "=== screen\n" + result.screen;
  record += "=== AGENT.LOG\n" + Visible(box.ReadFile("F:\\KOVRA\\AGENT.LOG")) + "\n";
  record += "=== AGENTERR.LOG\n" + Visible(box.ReadFile("F:\\KOVRA\\AGENTERR.LOG")) + "\n";
  record += "=== C:\n" + Tree(box.driveC);
  return record;
}

// The first line where two records part, with its neighbours.
std::string FirstDifference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool moreA = static_cast<bool>(std::getline(a, la));
    const bool moreB = static_cast<bool>(std::getline(b, lb));
    if (!moreA && !moreB) return "the same";
    if (!moreA || !moreB || la != lb) {
      return "line " + std::to_string(line) + ":\n  recorded: " + (moreA ? la : "(end)") +
             "\n  now:      " + (moreB ? lb : "(end)");
    }
  }
}

const std::vector<CopyCase>& Cases() {
  static const std::vector<CopyCase> cases = {
      // Sizes around the block, files that fill a fraction of a bar cell
      // and files that span many cells, a renewal, a kept file (its size
      // counts without a copy), a content comparison, attributes set after
      // the copy; then one file whose bar cell is more than a megabyte.
      {"steps",
       {{1, "Mixed", "MIXED",
         {{"EMPTY.DAT", 0},
          {"ONE.DAT", 1, UpdateByDate, 0x21},
          {"EDGE1.DAT", 16383},
          {"EDGE2.DAT", 16384},
          {"EDGE3.DAT", 16385, UpdateByDate, 0x22},
          {"MID.DAT", 200000, UpdateByContent},
          {"OLD.DAT", 700001, UpdateByDate, 0x20, MasterFile::Older},
          {"SAME.DAT", 50000, UpdateByDate, 0x20, MasterFile::Current},
          {"HALF.DAT", 1000000},
          {"BIG.DAT", 2500000, UpdateByDate, 0x01}}},
        {2, "Large", "LARGE", {{"HUGE.DAT", (42 << 20) + 12345}}}}},
      // The workstation fills during the second file, far into a bar cell
      // of more than a megabyte: its whole blocks moved before the failing
      // write still count for the bars that follow; the file after it fits
      // again.
      {"full_disk",
       {{1, "Tight", "TIGHT",
         {{"A.DAT", 300000}, {"B.DAT", 41 << 20}, {"C.DAT", 1000000}}}},
       2 << 20},
  };
  return cases;
}

class CopyProgressTest : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(CopyProgressTest, ShowsAndLeavesWhatWasRecorded) {
  const CopyCase& c = Cases()[std::get<0>(GetParam())];
  const bool terminal = std::get<1>(GetParam());
  const std::string name = c.name + (terminal ? "_terminal" : "_plain");
  const std::string got = RunCase(c, terminal);
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << "needs root with mount rights: " << got;
  if (const char* out = std::getenv("KOVRA_GOLDEN_OUT")) {
    fs::create_directories(out);
    WriteHostFile(std::string(out) + "/" + name + ".txt", got);
  }
  const std::string path =
      std::string(KOVRA_SOURCE_DIR) + "/tests/e2e/golden/copy_progress/" + name + ".txt";
  const std::string want = ReadHostFile(path);
  ASSERT_FALSE(want.empty()) << "no record at " << path;
  EXPECT_TRUE(want == got) << name << " differs from its record at "
                           << FirstDifference(want, got);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyProgressTest,
                         ::testing::Combine(::testing::Values(std::size_t{0}, std::size_t{1}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return Cases()[std::get<0>(info.param)].name +
                                  (std::get<1>(info.param) ? "_terminal" : "_plain");
                         });

}  // namespace
}  // namespace kovra::e2e
