// End to end: group selection, workstation names and the shared logs, run
// with the real agent against a sandbox server.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/network_fs.h"

namespace kovra::e2e {
namespace {

constexpr const char* kWhen = "1995-03-14 08:02:51";
constexpr const char* kStamp = "03-14-1995 08:02:51";

// A sandbox whose server directory holds the programs the agent installs,
// so that only the events a test causes reach the logs.
struct CoreBox : Sandbox {
  CoreBox() { WriteAgentPrograms(); }
};

// One software item of the fixture: its program record, its file list
// (every file UpdateByDate, archive attribute) and its master files.
struct Item {
  int number;
  std::string title, source, dest;
  int logActivity = -1;
  std::vector<std::string> files = {"README.TXT"};
  bool sourceExists = true;
};

void WriteItems(const Sandbox& box, const std::vector<Item>& items) {
  std::vector<ProgramRecord> programs;
  for (const Item& item : items) {
    programs.push_back(MakeProgram(item.number, item.title, item.source, item.dest, -1, item.logActivity));
    std::vector<FileListEntry> entries;
    for (const std::string& file : item.files) {
      entries.push_back(MakeListEntry(file, UpdateByDate, 0x20));
      if (item.sourceExists) box.WriteFile(item.source + "\\" + file, "content of " + file + "\r\n");
    }
    box.WriteFileList(item.number, item.title, entries);
  }
  box.WriteProgramTitles(programs);
}

// Items 4 (SALES) and 5 (LAB), each installing one file.
void WriteSalesAndLab(const Sandbox& box, std::vector<GroupRecord> groups = {}) {
  WriteItems(box, {{4, "Word", "F:\\MASTER\\WORD", "C:\\WORD"},
                   {5, "Lab Tools", "F:\\MASTER\\LAB", "C:\\LAB"}});
  if (groups.empty())
    groups = {MakeGroup("Sales", "sales", 7, {4}), MakeGroup("Lab", "LAB", 8, {5})};
  box.WriteGroupFile(groups);
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The temporary logs left in the agent's directory (names like 174.LOG).
std::vector<std::string> TempLogs(const Sandbox& box) { return TempLogNames(box.agentDir); }

// The clock stands at kWhen, so that the station lines can be compared
// byte for byte.
RunOptions Options(std::vector<std::string> args) {
  RunOptions options;
  options.args = std::move(args);
  options.fakeTime = kWhen;
  options.freezeClock = true;
  return options;
}

// --- Group selection --------------------------------------------------------

// Whether the run went on past the group selection shows in C:\SCHED.CNF,
// which the schedule deployment creates; which group was selected shows in
// the item it installed.
struct GroupCase {
  const char* what;
  std::vector<std::string> args;
  bool salesInstalled, labInstalled, ranOn;
};

TEST(CoreGroups, SelectionByKey) {
  const GroupCase cases[] = {
      {"no /G= and no DEFAULT group ends the run", {"/Q"}, false, false, false},
      {"/G=sales matches the key in any case", {"/Q", "/G=sales"}, true, false, true},
      {"/G=SALES EXTRA takes only SALES", {"/G=SALES", "EXTRA", "/Q"}, true, false, true},
      {"/G=LAB", {"/G=LAB", "/Q"}, false, true, true},
      {"/G=NOSUCH ends the run", {"/G=NOSUCH", "/Q"}, false, false, false},
  };
  for (const GroupCase& c : cases) {
    CoreBox box;
    WriteSalesAndLab(box);
    RunResult run = box.Run(c.args);
    EXPECT_EQ(run.exitStatus, 0) << c.what;
    EXPECT_EQ(box.Exists("C:\\WORD\\README.TXT"), c.salesInstalled) << c.what << "\n" << run.output;
    EXPECT_EQ(box.Exists("C:\\LAB\\README.TXT"), c.labInstalled) << c.what;
    EXPECT_EQ(box.Exists("C:\\SCHED.CNF"), c.ranOn) << c.what;
    // Ended or not, the run went back to its start-up directory and left
    // nothing behind in the server directory.
    EXPECT_TRUE(TempLogs(box).empty()) << c.what;
  }
}

TEST(CoreGroups, HeaderOnlyFileAllowsOnlyTheDefaultGroup) {
  const GroupCase cases[] = {
      {"no /G=", {"/Q"}, false, false, true},
      {"/G=DEFAULT", {"/Q", "/G=DEFAULT"}, false, false, true},
      {"/G=SALES", {"/Q", "/G=SALES"}, false, false, false},
  };
  for (const GroupCase& c : cases) {
    CoreBox box;
    box.WriteGroupFile({});
    ASSERT_EQ(box.ReadFile("NETGROUP.CNF").size(), 250u);
    RunResult run = box.Run(c.args);
    EXPECT_EQ(box.Exists("C:\\SCHED.CNF"), c.ranOn) << c.what << "\n" << run.output;
    EXPECT_EQ(run.output.find("Corrupted"), std::string::npos) << c.what;
  }
}

TEST(CoreGroups, EmptyNameEndsTheListOfGroups) {
  const GroupCase cases[] = {
      {"before the gap", {"/Q", "/G=SALES"}, true, false, true},
      {"the nameless group", {"/Q", "/G=HIDDEN"}, false, false, false},
      {"behind the gap", {"/Q", "/G=LAB"}, false, false, false},
  };
  for (const GroupCase& c : cases) {
    CoreBox box;
    WriteSalesAndLab(box, {MakeGroup("Sales", "SALES", 7, {4}), MakeGroup("", "HIDDEN", 9, {5}),
                           MakeGroup("Lab", "LAB", 8, {5})});
    RunResult run = box.Run(c.args);
    EXPECT_EQ(box.Exists("C:\\WORD\\README.TXT"), c.salesInstalled) << c.what << "\n" << run.output;
    EXPECT_EQ(box.Exists("C:\\LAB\\README.TXT"), c.labInstalled) << c.what;
    EXPECT_EQ(box.Exists("C:\\SCHED.CNF"), c.ranOn) << c.what;
  }
}

TEST(CoreGroups, CorruptedFileIsReportedKeptAsBadAndLeftEmpty) {
  const std::string message = "Corrupted Network Group File!  Recreating File.";
  CoreBox box;
  WriteSalesAndLab(box);
  std::string bad = box.ReadFile("NETGROUP.CNF").substr(0, 250) + "x";
  box.WriteFile("F:\\KOVRA\\NETGROUP.CNF", bad);

  // Printed directly, so also in quiet mode; the second selection of the
  // run finds the empty file and is silent.
  RunResult first = box.Run({"/Q"});
  EXPECT_EQ(Count(first.output, message), 1u) << first.output;
  EXPECT_EQ(Count(first.screen, message), 1u) << first.screen;
  EXPECT_TRUE(box.Exists("NETGROUP.CNF"));
  EXPECT_EQ(box.ReadFile("NETGROUP.CNF"), "");
  EXPECT_EQ(box.ReadFile("NETGROUP.BAD"), bad);
  EXPECT_TRUE(box.Exists("C:\\SCHED.CNF")) << "DEFAULT was requested: the default group applies";

  RunResult second = box.Run({"/Q"});
  EXPECT_EQ(Count(second.output, "Corrupted"), 0u) << second.output;
  EXPECT_EQ(box.ReadFile("NETGROUP.CNF"), "");

  // A later bad copy does not replace the one kept; it is deleted.
  box.WriteFile("F:\\KOVRA\\NETGROUP.CNF", std::string(300, 'z'));
  RunResult third = box.Run({"/Q"});
  EXPECT_EQ(Count(third.output, message), 1u) << third.output;
  EXPECT_EQ(box.ReadFile("NETGROUP.CNF"), "");
  EXPECT_EQ(box.ReadFile("NETGROUP.BAD"), bad);

  // With the group file empty, another key ends the run.
  box.Remove("C:\\SCHED.CNF");
  box.Run({"/Q", "/G=SALES"});
  EXPECT_FALSE(box.Exists("C:\\SCHED.CNF"));
}

// Another workstation keeps its bad group file as NETGROUP.BAD and makes
// the empty group file after this agent found no NETGROUP.BAD, just before
// its own rename reaches the server. The kept copy must stay as it is:
// neither replaced by the empty group file nor deleted. On a client that
// cannot refuse to replace in a rename (sshfs) and on one that can (a disk).
TEST(CoreGroups, KeptCopyOfAnotherWorkstationIsNotReplacedByTheRename) {
  for (bool sshfsRename : {true, false}) {
    SCOPED_TRACE(sshfsRename ? "rename cannot refuse to replace" : "rename refuses to replace");
    CoreBox box;
    WriteSalesAndLab(box);
    const std::string bad = box.ReadFile("NETGROUP.CNF").substr(0, 250) + "x";
    box.WriteFile("F:\\KOVRA\\NETGROUP.CNF", bad);
    std::vector<std::string> faults = {"--rival-keeps=KOVRA/NETGROUP.CNF:KOVRA/NETGROUP.BAD"};
    if (sshfsRename) faults.push_back("--no-rename-flags");
    FaultFs fs(box.server, box.root + "/f-faults", faults);
    if (!fs.ok) GTEST_SKIP() << fs.why;
    RunOptions options;
    options.args = {"/Q"};
    options.drives['F'] = fs.point;
    RunResult run = box.Run(options);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(Count(run.output, "Corrupted Network Group File!  Recreating File."), 1u) << run.output;
    EXPECT_TRUE(box.ReadFile("NETGROUP.BAD") == bad) << box.ReadFile("NETGROUP.BAD").size() << " bytes";
    EXPECT_TRUE(box.Exists("NETGROUP.CNF"));
    EXPECT_EQ(box.ReadFile("NETGROUP.CNF"), "");
  }
}

TEST(CoreGroups, IncompatibleHeaderIsReportedByBothSelections) {
  CoreBox box;
  WriteItems(box, {{4, "Word", "F:\\MASTER\\WORD", "C:\\WORD"}});
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {4})}, "  Other Manager 2.0");
  RunResult run = box.Run({"/Q"});
  EXPECT_EQ(Count(run.output, "Incompatible file type! Other Manager 2.0"), 2u) << run.output;
  // Only the built-in default group (no items) could be selected.
  EXPECT_FALSE(box.Exists("C:\\WORD\\README.TXT"));
  EXPECT_TRUE(box.Exists("C:\\SCHED.CNF"));
}

TEST(CoreGroups, RecordsBeyondTheHundredthGroupAreIgnored) {
  CoreBox box;
  WriteSalesAndLab(box);
  std::vector<GroupRecord> groups;
  for (int i = 1; i <= 100; ++i) groups.push_back(MakeGroup("G" + std::to_string(i), "G" + std::to_string(i), i));
  groups.push_back(MakeGroup("Sales", "SALES", 7, {4}));
  box.WriteGroupFile(groups);
  RunResult run = box.Run({"/Q", "/G=SALES"});
  EXPECT_FALSE(box.Exists("C:\\SCHED.CNF")) << run.output;
  EXPECT_EQ(run.output.find("Corrupted"), std::string::npos);
}

// The administrator copies a new group file over the old one while the
// workstations log in: a copy (an editor, cp, a copy over SMB or sshfs)
// writes the file in place in pieces, so a login may read it half written.
// A writer rewrites a 15,250-byte group file in 1 KiB pieces, again and
// again, with a rest between copies; no login may lose its group, and the
// group file must end whole.
TEST(CoreGroups, AGroupFileRewrittenInPlaceDuringLoginsLosesNoGroup) {
  constexpr int kLogins = 20;
  CoreBox box;
  std::vector<GroupRecord> groups;
  for (int i = 1; i <= 58; ++i) groups.push_back(MakeGroup("G" + std::to_string(i), "G" + std::to_string(i), i));
  groups.push_back(MakeGroup("Sales", "SALES", 7, {4}));
  groups.push_back(MakeGroup("Lab", "LAB", 8, {5}));
  WriteSalesAndLab(box, groups);
  const std::string path = box.HostPath("F:\\KOVRA\\NETGROUP.CNF");
  const std::string whole = ReadHostFile(path);
  ASSERT_EQ(whole.size(), 15250u);

  std::atomic<bool> stop{false};
  std::atomic<int> copies{0};
  std::thread writer([&] {
    while (!stop) {
      int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) break;
      for (std::size_t at = 0; at < whole.size(); at += 1024) {  // a copy is finished
        std::size_t piece = std::min<std::size_t>(1024, whole.size() - at);
        if (write(fd, whole.data() + at, piece) != static_cast<ssize_t>(piece)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the pace of a network copy
      }
      close(fd);
      ++copies;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the next copy
    }
  });

  int lost = 0;
  std::string outputs;
  for (int i = 0; i < kLogins; ++i) {
    box.Remove("C:\\SCHED.CNF");
    RunResult run = box.Run({"/Q", "/G=SALES"});
    bool ranOn = box.Exists("C:\\SCHED.CNF");
    if (!ranOn || run.output.find("Corrupted") != std::string::npos) {
      ++lost;
      outputs += run.output;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(copies.load(), kLogins / 4) << "the writer hardly ran";
  EXPECT_EQ(lost, 0) << outputs;
  EXPECT_TRUE(ReadHostFile(path) == whole) << ReadHostFile(path).size() << " bytes";
  EXPECT_FALSE(box.Exists("F:\\KOVRA\\NETGROUP.BAD"));
}

// --- Workstation names, as the station line of the error log shows them ----

TEST(CoreStationNames, FromSwitchesAndEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string name;
  };
  const Case cases[] = {
      {"/S= in capitals", {"/S=pc12"}, {{"STATION", "ENV"}}, "PC12"},
      {"/S= empty", {"/S="}, {{"STATION", "ENV"}}, "Unknown"},
      {"STATION unchanged", {}, {{"STATION", "Desk 7"}}, "Desk 7"},
      {"nothing", {}, {}, "Unknown"},
      {"/E=USERID unset", {"/E=USERID"}, {{"STATION", "ENV"}}, "Unknown"},
      {"/E=USERID set", {"/E=userid"}, {{"STATION", "ENV"}, {"USERID", "alice"}}, "alice"},
  };
  for (const Case& c : cases) {
    CoreBox box;
    box.WriteFile("F:\\KOVRA\\PROTITLE.CNF", std::string(537, '\0'));  // an error event
    RunOptions options = Options(c.args);
    options.args.push_back("/Q");
    options.env = c.env;
    box.Run(options);
    std::string log = box.ReadFile("AGENTERR.LOG");
    EXPECT_NE(log.find("\r\nStation: " + c.name + "  " + kStamp + "\r\n"), std::string::npos)
        << c.what << "\n" << log;
  }
}

// A name holding a line break would write lines of its own into the shared
// log, passing for another station's block.
TEST(CoreStationNames, LineBreakEndsTheNameAndForgesNoLogLine) {
  const std::string forged = std::string("Station: FAKE  ") + kStamp + "\r\n" +
                             Event("C:\\FAKE\\EVIL.EXE", "Adding File");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"STATION with CR LF", {}, {{"STATION", "PC01\r\n" + forged}}},
      {"STATION with LF alone", {}, {{"STATION", "PC01\n" + forged}}},
      {"STATION with CR alone", {}, {{"STATION", "PC01\r" + forged}}},
      // The command line itself ends at its first CR, as a DOS command tail.
      {"/S= with LF", {"/S=pc01\nStation:FAKE"}, {{"STATION", "ENV"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CoreBox box;
    WriteSalesAndLab(box);
    RunOptions options = Options({"/G=SALES", "/Q"});
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    options.env = c.env;
    box.Run(options);
    EXPECT_EQ(box.ReadFile("AGENT.LOG"),
              LogHeading(false) + CrLfLines({std::string("Station: PC01  ") + kStamp,
                                            Event("Word", "Installing"),
                                            Event("C:\\WORD\\README.TXT", "Adding File")}));
  }
}

// --- The shared logs, byte for byte -----------------------------------------

TEST(CoreLogs, ErrorOnlyRunCreatesBothLogsWithTheirHeadings) {
  CoreBox box;
  box.WriteFile("F:\\KOVRA\\PROTITLE.CNF", std::string(1073, '\0'));
  RunResult run = box.Run(Options({"/S=PC12", "/Q"}));
  EXPECT_NE(run.output.find("Corrupted Program Title File!"), std::string::npos) << run.output;
  EXPECT_EQ(box.ReadFile("AGENTERR.LOG"),
            LogHeading(true) + CrLfLines({std::string("Station: PC12  ") + kStamp,
                                       Event("PROTITLE.CNF", "Corrupted Program Title File!!")}));
  EXPECT_EQ(box.ReadFile("AGENT.LOG"), LogHeading(false));
  EXPECT_TRUE(TempLogs(box).empty());
  EXPECT_FALSE(box.Exists("AGENT.LCK"));
  EXPECT_FALSE(box.Exists("AGENTERR.LCK"));

  // A second run appends its block without a heading.
  RunResult again = box.Run(Options({"/S=PC13", "/Q"}));
  EXPECT_EQ(box.ReadFile("AGENTERR.LOG"),
            LogHeading(true) + CrLfLines({std::string("Station: PC12  ") + kStamp,
                                       Event("PROTITLE.CNF", "Corrupted Program Title File!!"),
                                       std::string("Station: PC13  ") + kStamp,
                                       Event("PROTITLE.CNF", "Corrupted Program Title File!!")}));
  EXPECT_EQ(box.ReadFile("AGENT.LOG"), LogHeading(false));
}

TEST(CoreLogs, ActivityAndErrorBlocksOfADistribution) {
  CoreBox box;
  // Subject longer than 30 characters: only its last 30 are logged.
  const std::string longDest = "C:\\APPS\\WORDPROC\\LONGNAME";
  WriteItems(box, {{4, "Word Processor", "F:\\MASTER\\WP", longDest},
                   {5, "Quiet Tool", "F:\\MASTER\\QUIET", "C:\\QUIET", 0},
                   {6, "Missing Source", "F:\\NOPE", "C:\\NOPE", -1, {"A.TXT"}, false}});
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {4, 5, 6})});
  box.WriteFile("F:\\KOVRA\\AGENTERR.LOG", "Kept\r\n");
  RunResult run = box.Run(Options({"/S=PC12", "/Q"}));

  EXPECT_TRUE(box.Exists("C:\\QUIET\\README.TXT")) << "item 5 is installed, only not logged\n"
                                                    << run.output;
  EXPECT_EQ(box.ReadFile("AGENT.LOG"),
            LogHeading(false) + CrLfLines({std::string("Station: PC12  ") + kStamp,
                                        Event("Word Processor", "Installing"),
                                        Event(longDest + "\\README.TXT", "Adding File")}));
  // The error log existed: no heading; the station line names the item.
  EXPECT_EQ(box.ReadFile("AGENTERR.LOG"),
            "Kept\r\n" + CrLfLines({std::string("Station: PC12  Missing Source  ") + kStamp,
                                    Event("F:\\NOPE\\", "Source Directory Not Found!")}));
  EXPECT_TRUE(TempLogs(box).empty());
}

TEST(CoreLogs, RunWithoutEventsLeavesTheLogsUntouched) {
  CoreBox box;
  WriteItems(box, {{4, "Word", "F:\\MASTER\\WORD", "C:\\WORD", 0}});
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {4})});
  box.WriteFile("F:\\KOVRA\\AGENT.LOG", "old activity\r\n");
  RunResult run = box.Run(Options({"/Q"}));
  EXPECT_TRUE(box.Exists("C:\\WORD\\README.TXT")) << run.output;
  EXPECT_EQ(box.ReadFile("AGENT.LOG"), "old activity\r\n");
  EXPECT_FALSE(box.Exists("AGENTERR.LOG"));
  EXPECT_TRUE(TempLogs(box).empty());
}

// Workstations WS100, WS101, ... started at once, each on a C: of its own
// (root/ws0, root/ws1, ...).
// afterEach is given the runs started so far, after each start.
std::vector<StartedRun> StartWorkstations(
    Sandbox& box, int count,
    const std::function<void(const std::vector<StartedRun>&)>& afterEach = {}) {
  std::vector<StartedRun> started;
  for (int i = 0; i < count; ++i) {
    RunOptions options;
    options.args = {"/Q", "/S=WS" + std::to_string(100 + i)};
    options.drives['C'] = box.AddDrive("ws" + std::to_string(i));
    started.push_back(box.Start(options));
    if (afterEach) afterEach(started);
  }
  return started;
}

// The activity block of item 4 (Word) installing its files.
std::vector<std::string> WordInstallEvents(const std::vector<std::string>& files) {
  std::vector<std::string> events = {Event("Word", "Installing")};
  for (const std::string& f : files) events.push_back(Event("C:\\WORD\\" + f, "Adding File"));
  return events;
}

TEST(CoreLogs, ManyAgentsFinishingTogetherAppendWholeBlocks) {
  constexpr int kAgents = 24;
  CoreBox box;
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back("FILE" + std::to_string(i) + ".TXT");
  WriteItems(box, {{4, "Word", "F:\\MASTER\\WORD", "C:\\WORD", -1, files},
                   {5, "Gone", "F:\\GONE", "C:\\GONE", -1, {"A.TXT"}, false}});
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {4, 5})});

  std::vector<StartedRun> runs = StartWorkstations(box, kAgents);
  for (StartedRun& run : runs) EXPECT_EQ(box.Finish(run).exitStatus, 0);

  auto activity = LogBlocks(box.ReadFile("AGENT.LOG"), false);
  auto errors = LogBlocks(box.ReadFile("AGENTERR.LOG"), true);
  ASSERT_EQ(activity.size(), static_cast<std::size_t>(kAgents));
  ASSERT_EQ(errors.size(), static_cast<std::size_t>(kAgents));
  const std::vector<std::string> expected = WordInstallEvents(files);
  for (const auto& [station, lines] : activity) EXPECT_EQ(lines, expected) << station;
  for (const auto& [station, lines] : errors)
    EXPECT_EQ(lines, std::vector<std::string>{Event("F:\\GONE\\", "Source Directory Not Found!")})
        << station;
  EXPECT_TRUE(TempLogs(box).empty());
  EXPECT_FALSE(box.Exists("AGENT.LCK"));
  EXPECT_FALSE(box.Exists("AGENTERR.LCK"));
}

// Agents stopped by SIGTERM while many flush at once: each stopped run ends
// through its exit at its next safe point, so its block lands like every
// other one, once and whole (the events up to the stop), and no stop leaves
// a lock file, a temporary log or a log without its heading.
TEST(CoreLogs, AgentsStoppedBySignalsAmidTheStormStillLandTheirBlocks) {
  constexpr int kAgents = 60;
  constexpr int kStopped = 20;
  constexpr int kFiles = 40;
  CoreBox box;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back("FILE" + std::to_string(i) + ".TXT");
  // The error comes first, so that every run has its error block before
  // any stop can come; the stops fall amid the copies or after them.
  WriteItems(box, {{5, "Gone", "F:\\GONE", "C:\\GONE", -1, {"A.TXT"}, false},
                   {4, "Word", "F:\\MASTER\\WORD", "C:\\WORD", -1, files}});
  for (const std::string& f : files) box.WriteFile("F:\\MASTER\\WORD\\" + f, std::string(8 << 10, 'w'));
  box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {5, 4})});

  std::vector<std::string> destination;
  for (int i = 0; i < kAgents; ++i) destination.push_back(box.root + "/ws" + std::to_string(i) + "/WORD");
  // Every third agent is stopped a random moment after it has made the
  // destination of its copies (its error block is recorded by then). The
  // agents are watched from the moment they start, so the first ones
  // started are not missed while the later ones are being started.
  std::mt19937 random(std::random_device{}());
  std::map<int, double> stopAt;  // run index -> seconds on the steady clock, once known
  std::map<int, bool> sent;
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  auto watch = [&](const std::vector<StartedRun>& runs) {
    for (int i = 0; i < static_cast<int>(runs.size()); i += kAgents / kStopped) {
      if (sent.count(i)) continue;
      if (!stopAt.count(i) && std::filesystem::exists(destination[static_cast<std::size_t>(i)]))
        // Half of them within a few milliseconds (amid the copies), half
        // anywhere in the rest of the run (the later phases, the flush).
        stopAt[i] = now() + std::uniform_real_distribution<double>(0, i % 2 ? 0.3 : 0.004)(random);
      if (stopAt.count(i) && now() >= stopAt[i]) {
        kill(runs[static_cast<std::size_t>(i)].pid, SIGTERM);
        sent[i] = true;
      }
    }
  };
  std::vector<StartedRun> runs = StartWorkstations(box, kAgents, watch);
  const double deadline = now() + 30;
  while (static_cast<int>(sent.size()) < kStopped && now() < deadline) {
    watch(runs);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(static_cast<int>(sent.size()), kStopped) << "not every agent to stop came to its copies";
  for (StartedRun& run : runs) EXPECT_EQ(box.Finish(run).exitStatus, 0);

  auto activity = LogBlocks(box.ReadFile("AGENT.LOG"), false);
  auto errors = LogBlocks(box.ReadFile("AGENTERR.LOG"), true);
  ASSERT_EQ(activity.size(), static_cast<std::size_t>(kAgents));
  ASSERT_EQ(errors.size(), static_cast<std::size_t>(kAgents));
  const std::vector<std::string> expected = WordInstallEvents(files);
  int cut = 0;
  for (int i = 0; i < kAgents; ++i) {
    const std::vector<std::string>& lines = activity["WS" + std::to_string(100 + i)];
    if (!sent.count(i)) {
      EXPECT_EQ(lines, expected) << "WS" << 100 + i;
      continue;
    }
    // A stopped run's block: the events up to its stop, in order.
    ASSERT_GE(lines.size(), 1u) << "WS" << 100 + i;
    ASSERT_LE(lines.size(), expected.size()) << "WS" << 100 + i;
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), expected.begin())) << "WS" << 100 + i;
    if (lines.size() < expected.size()) ++cut;
  }
  std::printf("[          ] %d of %d stopped runs ended amid their copies\n", cut, kStopped);
  EXPECT_GE(cut, 1) << "no stop fell amid the copies: the stops came too late";
  for (const auto& [station, lines] : errors)
    EXPECT_EQ(lines, std::vector<std::string>{Event("F:\\GONE\\", "Source Directory Not Found!")})
        << station;
  EXPECT_TRUE(TempLogs(box).empty());
  EXPECT_FALSE(box.Exists("AGENT.LCK"));
  EXPECT_FALSE(box.Exists("AGENTERR.LCK"));
}

TEST(CoreLogs, LockHeldByAnotherWorkstationMakesTheRunGiveUpAfterTenSeconds) {
  CoreBox box;
  box.WriteFile("F:\\KOVRA\\PROTITLE.CNF", std::string(537, '\0'));
  box.WriteFile("F:\\KOVRA\\AGENT.LCK", "");
  auto start = std::chrono::steady_clock::now();
  RunOptions options;
  options.args = {"/Q", "/S=PC12"};
  options.timeoutSeconds = 30;
  box.Run(options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 9.0);
  EXPECT_LT(seconds, 20.0);
  // Neither log was touched, and both temporary logs stay: the activity
  // one empty, the error one holding the block.
  EXPECT_FALSE(box.Exists("AGENT.LOG"));
  EXPECT_FALSE(box.Exists("AGENTERR.LOG"));
  EXPECT_TRUE(box.Exists("AGENT.LCK"));
  EXPECT_FALSE(box.Exists("AGENTERR.LCK"));
  std::vector<std::string> temps = TempLogs(box);
  ASSERT_EQ(temps.size(), 2u);
  std::string contents = box.ReadFile(temps[0]) + box.ReadFile(temps[1]);
  EXPECT_NE(contents.find("Station: PC12  "), std::string::npos);
  EXPECT_NE(contents.find(Event("PROTITLE.CNF", "Corrupted Program Title File!!") + "\r\n"),
            std::string::npos);
}

// A lock file left by a workstation that stopped while appending would make
// every later run give up; one older than two minutes is broken.
TEST(CoreLogs, LockLeftByAStoppedWorkstationIsBrokenOnceStale) {
  CoreBox box;
  box.WriteFile("F:\\KOVRA\\PROTITLE.CNF", std::string(537, '\0'));
  box.WriteFile("F:\\KOVRA\\AGENTERR.LCK", "");
  std::filesystem::last_write_time(box.HostPath("F:\\KOVRA\\AGENTERR.LCK"),
                                   std::filesystem::file_time_type::clock::now() -
                                       std::chrono::minutes(10));
  auto start = std::chrono::steady_clock::now();
  RunOptions options;
  options.args = {"/Q", "/S=PC12"};
  box.Run(options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 8.0) << "a stale lock is not waited for";
  EXPECT_FALSE(box.Exists("AGENTERR.LCK"));
  EXPECT_NE(box.ReadFile("AGENTERR.LOG").find(Event("PROTITLE.CNF", "Corrupted Program Title File!!")),
            std::string::npos);
  EXPECT_TRUE(TempLogs(box).empty());
}

// Every run whose flush gives up leaves two temporary logs behind, so the
// agent's directory can come to hold most or all of the 3,000 names. The
// search for a free one is bounded: a single free name is still found, and
// with none the run goes on without its temporary logs and ends in
// seconds. The events it kept in memory still land in the shared logs.
TEST(CoreLogs, TakenTemporaryLogNamesNeitherHangTheRunNorStopIt) {
  struct Case {
    const char* what;
    int freeNumber;  // -1: every name taken
  };
  for (const Case& c : {Case{"all taken", -1}, Case{"one free", 1234}}) {
    SCOPED_TRACE(c.what);
    CoreBox box;
    WriteItems(box, {{4, "Word", "F:\\MASTER\\WORD", "C:\\WORD"},
                     {5, "Gone", "F:\\GONE", "C:\\GONE", -1, {"A.TXT"}, false}});
    box.WriteGroupFile({MakeGroup("Default", "DEFAULT", 7, {4, 5})});
    for (int n = 0; n < 3000; ++n)
      if (n != c.freeNumber) WriteHostFile(box.agentDir + "/" + std::to_string(n) + ".LOG", "");
    RunOptions options;
    options.args = {"/Q", "/S=PC12"};
    options.timeoutSeconds = 20;
    auto start = std::chrono::steady_clock::now();
    RunResult run = box.Run(options);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(box.ReadFile("C:\\WORD\\README.TXT"), "content of README.TXT\r\n") << "the run went on";
    EXPECT_TRUE(box.Exists("C:\\SCHED.CNF")) << "the run went on to the schedule phase";
    EXPECT_FALSE(box.Exists("AGENT.LCK"));
    EXPECT_FALSE(box.Exists("AGENTERR.LCK"));
    EXPECT_EQ(TempLogs(box).size(), c.freeNumber < 0 ? 3000u : 2999u);
    // The one free name holds the activity log and is flushed; a block
    // without a temporary log comes from what the run kept.
    auto activity = LogBlocks(box.ReadFile("AGENT.LOG"), false);
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity["PC12"], (std::vector<std::string>{Event("Word", "Installing"),
                                                         Event("C:\\WORD\\README.TXT", "Adding File")}));
    auto errors = LogBlocks(box.ReadFile("AGENTERR.LOG"), true);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors["PC12"], std::vector<std::string>{Event("F:\\GONE\\", "Source Directory Not Found!")});
    if (c.freeNumber >= 0) {
      EXPECT_FALSE(box.Exists("1234.LOG"));
    }
  }
}

}  // namespace
}  // namespace kovra::e2e
