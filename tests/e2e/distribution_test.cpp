// End to end: the software distribution of a group's items, run with the
// real agent against a sandbox server and workstation.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Lays out a master directory on F: and a workstation directory on C:, runs the agent once for
// group SALES and compares files, attributes, both logs and the screen with what is expected.
// DistBox writes the item's list, title and group records and starts the run; a test adds the
// files, with stamps where dates decide. The log helpers then cut the logs down to the lines about
// the item under test. The clock is frozen at this moment, so that whole logs can be compared.
constexpr const char* kWhen = "1995-03-14 08:02:51";
// The same moment as kWhen in the form the logs print; the two must change together.
constexpr const char* kStamp = "03-14-1995 08:02:51";

// The action decides how a file is treated: 1 renews by date and size, 2 by comparing content, 3
// removes it. The attribute is the DOS attribute value the workstation copy is to have after an
// update action.
struct Entry {
  std::string name;
  int action;
  int attribute;
};

// A sandbox with the programs the installers copy, so that the distribution
// of the test's own items is what the test looks at.
struct DistBox : Sandbox {
  DistBox() { WriteAgentPrograms(); }

  // Item 4 "Word", F:\MASTER\WORD to C:\WORD, in group SALES.
  void WordItem(const std::vector<Entry>& entries, int logActivity = -1) {
    // The number 4 ties the three files together: the list, the title record and the group's item
    // list must all name it, or the item would not be found.
    std::vector<FileListEntry> list;
    for (const Entry& e : entries) list.push_back(MakeListEntry(e.name, e.action, e.attribute));
    WriteFileList(4, "Word", list);
    WriteProgramTitles({MakeProgram(4, "Word", "F:\\MASTER\\WORD", "C:\\WORD", -1, logActivity)});
    WriteGroupFile({MakeGroup("Sales", "SALES", 7, {4})});
  }

  // No station is named on the command line, which is why the logs are expected to say "Station:
  // Unknown".
  RunResult RunSales() {
    RunOptions options;
    options.args = {"/G=SALES"};
    options.fakeTime = kWhen;
    // The station lines carry the time: a loaded machine must not move it.
    options.freezeClock = true;
    return Run(options);
  }

  std::string Log(bool errors) const {
    return ReadFile(errors ? "F:\\KOVRA\\AGENTERR.LOG" : "F:\\KOVRA\\AGENT.LOG");
  }
};

// The modification time of a host file, as local date and time.
void SetStamp(const std::string& hostPath, int year, int month, int day, int hour, int minute,
              int second) {
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  // With -1 mktime works out for itself whether daylight saving time applies on that date.
  when.tm_isdst = -1;
  std::time_t t = std::mktime(&when);
  auto sys = std::chrono::system_clock::from_time_t(t);
  fs::last_write_time(hostPath, std::chrono::file_clock::from_sys(sys));
}

// The event lines of a log, station lines and headings left out.
Texts Events(const std::string& log) {
  // Event lines are told from the rest by their two leading blanks. A last line without CR LF is
  // still taken: end becomes the log's size, and the step of two then ends the loop.
  Texts lines;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find("\r\n", at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.rfind("  ", 0) == 0) lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

// Only the lines about C:\WORD (the installers add their own items).
Texts WordEvents(const std::string& log) {
  Texts lines;
  // The title test looks at the subject after the two blanks and wants a blank behind "Word", so a
  // longer title that begins the same way does not pass. Lines naming F:\MASTER are kept because a
  // missing source is reported under its server path.
  for (const std::string& line : Events(log)) {
    if (line.find("C:\\WORD") != std::string::npos || line.find("F:\\MASTER") != std::string::npos ||
        line.substr(2, 30).find("Word ") == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// As 31 and 97 have no common factor, 97 bytes in a row are all different before the pattern
// repeats.
std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31) % 97);
  return s;
}

TEST(Distribution, AddsAndRenewsByDate) {
  DistBox box;
  box.WordItem({{"NEW.TXT", 1, 0x21},
                {"TIME.TXT", 1, 0x20},
                {"SMALL.TXT", 1, 0x20},
                {"NEWER.TXT", 1, 0x22},
                {"LARGER.TXT", 1, 0x20}});
  const std::string src = "F:\\MASTER\\WORD\\", dst = "C:\\WORD\\";
  box.WriteFile(src + "NEW.TXT", "new file");
  box.WriteFile(src + "TIME.TXT", "ten o'clock");
  box.WriteFile(dst + "TIME.TXT", "two seconds");
  // Both texts are 11 bytes long, so the stamp alone can cause the renewal. The copy is two
  // seconds older, the smallest step a DOS file time can hold.
  SetStamp(box.HostPath(src + "TIME.TXT"), 1995, 3, 1, 10, 0, 0);
  SetStamp(box.HostPath(dst + "TIME.TXT"), 1995, 3, 1, 9, 59, 58);
  box.WriteFile(src + "SMALL.TXT", std::string(300, 's'));
  box.WriteFile(dst + "SMALL.TXT", std::string(200, 'd'));
  // The workstation copy is three hours newer but has 200 bytes against 300, and being smaller is
  // enough to have it replaced. This renewal is expected in the error log and not in the activity
  // log.
  SetStamp(box.HostPath(src + "SMALL.TXT"), 1995, 3, 1, 8, 0, 0);
  SetStamp(box.HostPath(dst + "SMALL.TXT"), 1995, 3, 1, 11, 0, 0);
  box.WriteFile(src + "NEWER.TXT", "master");
  box.WriteFile(dst + "NEWER.TXT", "local edit");
  // A newer copy that is not smaller is kept with its local content, yet the listed attribute 0x22
  // is still set on it.
  SetStamp(box.HostPath(src + "NEWER.TXT"), 1995, 3, 1, 12, 0, 0);
  SetStamp(box.HostPath(dst + "NEWER.TXT"), 1995, 3, 2, 1, 0, 0);
  box.WriteFile(src + "LARGER.TXT", "short");
  box.WriteFile(dst + "LARGER.TXT", "longer local copy");
  // With equal stamps a larger copy, 17 bytes against 5, is left alone without any event.
  SetStamp(box.HostPath(src + "LARGER.TXT"), 1995, 3, 1, 12, 0, 0);
  SetStamp(box.HostPath(dst + "LARGER.TXT"), 1995, 3, 1, 12, 0, 0);
  // A copy that a stopped run left half-made.
  WriteHostFile(box.HostPath("C:\\WORD") + "/.~kv0.1", "half");

  RunResult run = box.RunSales();
  ASSERT_EQ(run.exitStatus, 0) << run.output;

  EXPECT_EQ(WordEvents(box.Log(false)),
            (Texts{Event("Word", "Checking"), Event(dst + "NEW.TXT", "Adding File"),
                   Event(dst + "TIME.TXT", "Updating File")}));
  EXPECT_EQ(WordEvents(box.Log(true)),
            (Texts{Event(dst + "SMALL.TXT", "Date Matches, Size Does Not!!")}));
  EXPECT_EQ(box.ReadFile(dst + "NEW.TXT"), "new file");
  EXPECT_EQ(HostDosAttributes(box.HostPath(dst + "NEW.TXT")), 0x21);
  EXPECT_EQ(box.ReadFile(dst + "TIME.TXT"), "ten o'clock");
  EXPECT_EQ(fs::last_write_time(box.HostPath(dst + "TIME.TXT")),
            fs::last_write_time(box.HostPath(src + "TIME.TXT")));
  EXPECT_EQ(box.ReadFile(dst + "SMALL.TXT"), std::string(300, 's'));
  EXPECT_EQ(box.ReadFile(dst + "NEWER.TXT"), "local edit");
  EXPECT_EQ(HostDosAttributes(box.HostPath(dst + "NEWER.TXT")), 0x22);
  EXPECT_EQ(box.ReadFile(dst + "LARGER.TXT"), "longer local copy");
  // The half-made ".~kv0.1" must not be in the list: the run clears it away.
  EXPECT_EQ(box.List("C:\\WORD"),
            (Texts{"LARGER.TXT", "NEW.TXT", "NEWER.TXT", "SMALL.TXT", "TIME.TXT"}));
}

TEST(Distribution, RenewsByContentOfTheFirstAndLastKilobyte) {
  DistBox box;
  box.WordItem({{"MID.BIN", 2, 0x20},
                {"HEAD.BIN", 2, 0x20},
                {"TAIL.BIN", 2, 0x20},
                {"ADD.BIN", 2, 0x20},
                {"GONE.BIN", 2, 0x20},
                {"AFTER.TXT", 1, 0x20}});
  const std::string src = "F:\\MASTER\\WORD\\", dst = "C:\\WORD\\";
  const std::string master = Pattern(5000, 'a');
  for (const char* name : {"MID.BIN", "HEAD.BIN", "TAIL.BIN", "ADD.BIN"}) {
    box.WriteFile(src + name, master);
  }
  std::string mid = master, head = master, tail = master;
  // Each copy differs from the master in one bit, placed at the edges of what is compared. In 5000
  // bytes the first kilobyte ends at offset 1023 and the last begins at 3976. Offset 2500 lies
  // between them, so the change in MID.BIN goes unnoticed and that copy stays as it is.
  mid[2500] ^= 1;
  head[1023] ^= 1;
  tail[5000 - 1024] ^= 1;
  box.WriteFile(dst + "MID.BIN", mid);
  box.WriteFile(dst + "HEAD.BIN", head);
  box.WriteFile(dst + "TAIL.BIN", tail);
  box.WriteFile(src + "AFTER.TXT", "after");

  RunResult run = box.RunSales();
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  // ADD.BIN has two events because a file that is not there is announced as added and then also
  // counts as a mismatch. GONE.BIN is announced before its source is found missing, so its "Adding
  // File" does not mean that a file arrived. AFTER.TXT shows that the walk goes on behind the
  // failure.
  EXPECT_EQ(WordEvents(box.Log(false)),
            (Texts{Event("Word", "Checking"), Event(dst + "HEAD.BIN", "Updating File Mismatch"),
                   Event(dst + "TAIL.BIN", "Updating File Mismatch"),
                   Event(dst + "ADD.BIN", "Adding File"),
                   Event(dst + "ADD.BIN", "Updating File Mismatch"),
                   Event(dst + "GONE.BIN", "Adding File"),
                   Event(dst + "AFTER.TXT", "Adding File")}));
  EXPECT_EQ(WordEvents(box.Log(true)),
            (Texts{Event(src + "GONE.BIN", "Source File Does Not Exist!!"),
                   Event(dst + "GONE.BIN", "Cannot Set Attribute!")}));
  EXPECT_EQ(box.ReadFile(dst + "MID.BIN"), mid);
  EXPECT_EQ(box.ReadFile(dst + "HEAD.BIN"), master);
  EXPECT_EQ(box.ReadFile(dst + "TAIL.BIN"), master);
  EXPECT_EQ(box.ReadFile(dst + "ADD.BIN"), master);
  EXPECT_FALSE(box.Exists(dst + "GONE.BIN"));
  EXPECT_EQ(box.ReadFile(dst + "AFTER.TXT"), "after");
}

TEST(Distribution, RemovesEveryListedFileAndThenTheDirectory) {
  DistBox box;
  box.WordItem({{"A.TXT", 3, 0}, {"B.TXT", 3, 0}});
  // No file comes from the server here, but the directory is made all the same, since a source
  // directory that is not found is an error of its own.
  box.MakeDir("F:\\MASTER\\WORD");
  box.WriteFile("C:\\WORD\\A.TXT", "a");
  box.WriteFile("C:\\WORD\\B.TXT", "b");
  // A read-only file has to go as well; if it stayed, the directory could not be removed after it.
  SetHostDosAttributes(box.HostPath("C:\\WORD\\B.TXT"), 0x01);

  RunResult run = box.RunSales();
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(WordEvents(box.Log(false)),
            (Texts{Event("Word", "Checking"), Event("C:\\WORD\\A.TXT", "Removing File"),
                   Event("C:\\WORD\\B.TXT", "Removing File"),
                   Event("C:\\WORD", "Removing Directory")}));
  EXPECT_EQ(WordEvents(box.Log(true)), Texts{});
  EXPECT_FALSE(box.Exists("C:\\WORD"));
}

// The directory-exists test searches with the attributes 0x13, which take
// hidden directories but not system ones: a system directory does not
// exist for it, on the server as on the workstation, while a hidden one
// does.
TEST(Distribution, DirectoryExistsTestSeesHiddenButNotSystemDirectories) {
  struct Case {
    const char* dir;       // the directory given the attributes
    int attributes;
    bool synchronised;
    const char* screen;    // the item's line on the screen
    const char* subject;   // the error event's subject
    const char* message;
  };
  // The value 0x14 is a directory (0x10) with the system bit 0x04, which is not among the search
  // attributes 0x13, so the search passes it over. In 0x12 the extra bit is hidden (0x02), which
  // 0x13 includes. For C:\WORD the agent then tries to make a directory that is already there,
  // hence the message about making it.
  const Case cases[] = {
      {"F:\\MASTER\\WORD", 0x14, false, "Source directory F:\\MASTER\\WORD\\ does not exist!",
       "F:\\MASTER\\WORD\\", "Source Directory Not Found!"},
      {"C:\\WORD", 0x14, false, "Cannot make destination directory C:\\WORD\\!", "C:\\WORD\\",
       "Cannot Make Destination Directory!"},
      {"F:\\MASTER\\WORD", 0x12, true, "", "", ""},
      {"C:\\WORD", 0x12, true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " with attributes " + std::to_string(c.attributes));
    DistBox box;
    box.WordItem({{"A.TXT", 1, 0x20}});
    box.WriteFile("F:\\MASTER\\WORD\\A.TXT", "a");
    box.MakeDir("C:\\WORD");
    // The attributes are set last, when the file and both directories are in place, so they affect
    // the agent's run and not the setup.
    SetHostDosAttributes(box.HostPath(c.dir), c.attributes);
    RunResult run = box.RunSales();
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    // Where the item is not synchronised, reading A.TXT from the workstation must give nothing.
    EXPECT_EQ(box.ReadFile("C:\\WORD\\A.TXT"), c.synchronised ? "a" : "");
    if (c.synchronised) {
      EXPECT_EQ(WordEvents(box.Log(true)), Texts{});
    } else {
      EXPECT_EQ(WordEvents(box.Log(true)), Texts{Event(c.subject, c.message)});
      EXPECT_NE(run.output.find(c.screen), std::string::npos) << run.output;
    }
  }
}

TEST(Distribution, FailingCopyIsReportedAndTheWalkGoesOn) {
  DistBox box;
  // NONE.TXT is listed but missing on the server: its copy fails with the
  // number the file services hold (0), then its attribute cannot be set.
  box.WordItem({{"NONE.TXT", 1, 0x20}, {"OK.TXT", 1, 0x20}});
  box.WriteFile("F:\\MASTER\\WORD\\OK.TXT", "ok");
  RunResult run = box.RunSales();
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(WordEvents(box.Log(true)),
            (Texts{Event("F:\\MASTER\\WORD\\NONE.TXT", "Copy Error #0: Undefined error!"),
                   Event("C:\\WORD\\NONE.TXT", "Cannot Set Attribute!")}));
  EXPECT_EQ(box.ReadFile("C:\\WORD\\OK.TXT"), "ok");
  // The failed copy must not leave an empty or partial NONE.TXT behind.
  EXPECT_EQ(box.List("C:\\WORD"), Texts{"OK.TXT"});
}

TEST(Distribution, EmptyNameEndsTheList) {
  DistBox box;
  // The entry behind the empty name is valid and its file exists on the server, so nothing but the
  // empty name can keep B.TXT away.
  box.WordItem({{"A.TXT", 1, 0x20}, {"", 1, 0x20}, {"B.TXT", 1, 0x20}});
  box.WriteFile("F:\\MASTER\\WORD\\A.TXT", "a");
  box.WriteFile("F:\\MASTER\\WORD\\B.TXT", "b");
  RunResult run = box.RunSales();
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(box.List("C:\\WORD"), Texts{"A.TXT"});
}

TEST(Distribution, BadEntryNamesTouchNothingOutsideTheItem) {
  DistBox box;
  box.WordItem({{"..\\CONFIG.SYS", 3, 0},
                {"C:X", 1, 0x20},
                {"*.*", 3, 0},
                {"..", 3, 0},
                {"KEEP.TXT", 1, 0x20}});
  // These files are what the bad names would reach if they were used as they stand.
  // C:\WORD\..\CONFIG.SYS is C:\CONFIG.SYS, and C:X means X in the current directory of drive C:.
  // OTHER.TXT would fall to a removal of *.*, while KEEP.TXT must still arrive after the four
  // refused entries.
  box.WriteFile("C:\\CONFIG.SYS", "FILES=30\r\n");
  box.WriteFile("C:\\WORK\\X", "x in the working directory");
  box.WriteFile("F:\\MASTER\\CONFIG.SYS", "server config");
  box.WriteFile("F:\\MASTER\\WORD\\KEEP.TXT", "keep");
  box.WriteFile("C:\\WORD\\OTHER.TXT", "not listed");
  RunResult run = box.RunSales();
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(box.ReadFile("C:\\CONFIG.SYS"), "FILES=30\r\n");
  EXPECT_EQ(box.ReadFile("C:\\WORK\\X"), "x in the working directory");
  EXPECT_EQ(box.List("C:\\WORD"), (Texts{"KEEP.TXT", "OTHER.TXT"}));
  // Refused names are logged as they stand in the list, without the C:\WORD path, so WordEvents
  // does not pick them up. The loop below searches all events for them instead.
  EXPECT_EQ(WordEvents(box.Log(true)), Texts{});
  Texts bad;
  for (const std::string& line : Events(box.Log(true))) {
    if (line.find("Bad filename!") != std::string::npos) bad.push_back(line);
  }
  EXPECT_EQ(bad, (Texts{Event("..\\CONFIG.SYS", "Bad filename!"), Event("C:X", "Bad filename!"),
                        Event("*.*", "Bad filename!"), Event("..", "Bad filename!")}));
}

TEST(Distribution, GroupListStopsAtTheFirstZero) {
  DistBox box;
  std::vector<ProgramRecord> programs;
  // Item 7 gets a title, a list and a master file like the other two, so the zero before it in the
  // group's list is the one thing that holds it back.
  for (int item : {4, 9, 7}) {
    std::string title = "Item " + std::to_string(item);
    std::string src = "F:\\MASTER\\I" + std::to_string(item);
    std::string dst = "C:\\I" + std::to_string(item);
    programs.push_back(MakeProgram(item, title, src, dst));
    box.WriteFileList(item, title, {MakeListEntry("F.TXT", 1, 0x20)});
    box.WriteFile(src + "\\F.TXT", title);
  }
  box.WriteProgramTitles(programs);
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, {4, 9, 0, 7})});
  RunResult run = box.RunSales();
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(box.ReadFile("C:\\I4\\F.TXT"), "Item 4");
  EXPECT_EQ(box.ReadFile("C:\\I9\\F.TXT"), "Item 9");
  EXPECT_FALSE(box.Exists("C:\\I7"));
  // One line per item below the banner; the bar line is blanked.
  int first = 0;
  // Rows count from 1, so 0 can stand for "not found", and the assertion after the loop stops the
  // test in that case.
  for (int r = 1; r <= 25 && first == 0; ++r) {
    if (run.Row(r).rfind("Installing: Item 4", 0) == 0) first = r;
  }
  ASSERT_GT(first, 0) << run.screen;
  EXPECT_EQ(run.Row(first), "Installing: Item 4");
  EXPECT_EQ(run.Row(first + 1), "Installing: Item 9");
  EXPECT_EQ(run.screen.find("Item 7"), std::string::npos);
  EXPECT_EQ(run.screen.find("0% "), std::string::npos) << run.screen;
}

TEST(Distribution, LogsOfASmallScenarioByteForByte) {
  DistBox box;
  box.WordItem({{"README.TXT", 1, 0x20}, {"GONE.TXT", 2, 0x20}});
  box.WriteFile("F:\\MASTER\\WORD\\README.TXT", "read me\r\n");
  RunResult run = box.RunSales();
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  // C:\WORD does not exist before this run and the item's line says "Installing"; the tests that
  // start with the directory in place expect "Checking".
  EXPECT_EQ(box.Log(false),
            CrLfLines({"Kovra Log", std::string(32, '-'), "",
                       std::string("Station: Unknown  ") + kStamp, Event("Word", "Installing"),
                       Event("C:\\WORD\\README.TXT", "Adding File"),
                       Event("C:\\WORD\\GONE.TXT", "Adding File")}));
  // GONE.TXT is compared by content (action 2), so its missing source is reported in words; the
  // same lack under action 1 gives "Copy Error #0" in FailingCopyIsReportedAndTheWalkGoesOn.
  EXPECT_EQ(box.Log(true),
            CrLfLines({"Kovra Error Log", std::string(38, '-'), "",
                       std::string("Station: Unknown  Word  ") + kStamp,
                       Event("F:\\MASTER\\WORD\\GONE.TXT", "Source File Does Not Exist!!"),
                       Event("C:\\WORD\\GONE.TXT", "Cannot Set Attribute!")}));
  // The banner, the item line below the start row, the bar line blanked.
  Texts expected(25, "");
  // The indexes count from 0, so the banner is on screen row 1 and the item on row 3. The other 23
  // rows must be empty, which includes the one where the bar was.
  expected[0] = "Kovra Agent v1.0";
  expected[2] = "Installing: Word";
  EXPECT_EQ(run.screenLines, expected) << run.screen;
  EXPECT_EQ(box.ReadFile("C:\\WORD\\README.TXT"), "read me\r\n");
}

}  // namespace
}  // namespace kovra::e2e
