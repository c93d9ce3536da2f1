// kovra-config report on logs that real agent runs wrote: several
// workstations with activity and errors, one seen only long ago, one whose
// name holds a blank and a byte above 127, a run whose temporary logs were
// left behind by a held lock, and a torn last line.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/activity_log.h"
#include "e2e/harness.h"
#include "e2e/left_logs.h"
#include "e2e/network_fs.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

ToolResult RunReport(const Sandbox& box, std::vector<std::string> args,
                     const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), "report");
  return RunKovraConfig(box.root, args, env);
}

// "Säle 7" in code page 437, as a DOS workstation's STATION holds it.
const std::string kSale7 = "S\x84le 7";

// The server directory after the runs; the left-over temporary logs are
// 17.LOG (activity) and 2041.LOG (errors), their station lines' stamps in
// activityStamp and errorStamp ("YYYY-MM-DD hh:mm:ss"; the run's clock runs,
// so the two may differ by a second).
struct FleetLogs {
  Sandbox box;
  std::string activityStamp, errorStamp;

  FleetLogs() {
    WriteWordAndMissingSource(box);
    // A run that meets a lock held for the whole run keeps its temporary
    // logs. It runs in a server of its own, beside the runs below, and its
    // logs are then moved here; its clock has to run for the lock wait to
    // end, so its stamp is read back from its log.
    Sandbox held;
    WriteWordAndMissingSource(held);
    held.WriteFile("F:\\KOVRA\\AGENT.LCK", "");
    RunOptions blocked;
    blocked.args = {"/Q", "/S=TEMPPC"};
    blocked.fakeTime = "2024-03-15 09:40:00";
    blocked.timeoutSeconds = 40;
    StartedRun started = held.Start(blocked);

    struct Login {
      std::string when, drive;
      std::vector<std::string> args;
      std::map<std::string, std::string> env;
    };
    for (const Login& login : std::vector<Login>{
             {"2024-01-02 08:00:00", "oldpc", {"/S=OLDPC"}, {}},
             {"2024-03-14 08:00:00", "pc01", {"/S=PC01"}, {}},
             {"2024-03-15 09:00:00", "pc01", {"/S=PC01"}, {}},
             {"2024-03-15 09:30:00", "sale7", {}, {{"STATION", kSale7}}},
         }) {
      RunOptions options;
      options.args = login.args;
      options.args.push_back("/Q");
      options.env = login.env;
      options.fakeTime = login.when;
      options.freezeClock = true;
      const std::string drive = box.root + "/" + login.drive;
      if (!fs::exists(drive)) box.AddDrive(login.drive);
      options.drives = {{'C', drive}};
      RunResult run = box.Run(options);
      EXPECT_EQ(run.exitStatus, 0) << run.output;
    }

    RunResult blockedRun = held.Finish(started);
    EXPECT_EQ(blockedRun.exitStatus, 0) << blockedRun.output;
    std::regex number("[0-9]+\\.LOG", std::regex::icase);
    for (const std::string& name : held.List("F:\\KOVRA")) {
      if (!std::regex_match(name, number)) continue;
      const std::string content = held.ReadFile("F:\\KOVRA\\" + name);
      const bool errors = content.find("Missing Source  ") != std::string::npos;
      WriteHostFile(box.agentDir + (errors ? "/2041.LOG" : "/17.LOG"), content);
      std::smatch stamp;
      if (std::regex_search(content, stamp, std::regex("(\\d\\d)-(\\d\\d)-(\\d{4}) (\\d\\d:\\d\\d:\\d\\d)")))
        (errors ? errorStamp : activityStamp) = stamp[3].str() + "-" + stamp[1].str() + "-" + stamp[2].str() + " " + stamp[4].str();
    }
    EXPECT_TRUE(box.Exists("F:\\KOVRA\\17.LOG") && box.Exists("F:\\KOVRA\\2041.LOG"))
        << "the held lock left no temporary logs";
    // A workstation stopped in the middle of its append: the block's first
    // bytes without a line end.
    WriteHostFile(box.agentDir + "/AGENT.LOG",
                  ReadHostFile(box.agentDir + "/AGENT.LOG") + "Station: PC02  03-15");
  }
};

TEST(KovraConfigReport, RowsOfAFleetAsText) {
  FleetLogs fleet;
  const std::string dir = fleet.box.agentDir;
  ToolResult report = RunReport(fleet.box, {dir});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.err, "");
  EXPECT_EQ(report.out,
            "Logs of " + dir + "\n"
            "  AGENT.LOG     15 lines, 4 blocks, 7 events\n"
            "  AGENTERR.LOG  11 lines, 4 blocks, 4 events\n"
            "  newest        2024-03-15 09:30:00\n"
            "\n"
            "Workstations: 3\n"
            "  Station  Last block           Activity  Errors  Error messages\n"
            "  OLDPC    2024-01-02 08:00:00         2       1               1\n"
            "                1  Source Directory Not Found!\n"
            "  PC01     2024-03-15 09:00:00         1       1               2\n"
            "                2  Source Directory Not Found!\n"
            "  Säle 7   2024-03-15 09:30:00         2       1               1\n"
            "                1  Source Directory Not Found!\n"
            "  (activity and errors: the events of the last login; error messages: all of the period)\n"
            "\n"
            "Not seen for 7 days before 2024-03-15 09:30:00: 1\n"
            "  OLDPC    2024-01-02 08:00:00  73 days\n"
            "\n"
            "Items with errors: 1\n"
            "  Missing Source\n"
            "    workstations: OLDPC (1), PC01 (2), Säle 7 (1)\n"
            "         4  Source Directory Not Found!\n"
            "\n"
            "Temporary logs left: 2\n"
            "  17.LOG    TEMPPC  " + fleet.activityStamp + "  activity, 2 events\n"
            "  2041.LOG  TEMPPC  " + fleet.errorStamp + "  errors of Missing Source, 1 event\n"
            "  (kovra-config flush " + dir + " appends those not written for an hour and removes those already appended)\n"
            "\n"
            "Lock files left: 0 (ages by the server's clock)\n"
            "\n"
            "Lines not in the log format: 1\n"
            "  AGENT.LOG:15 (torn, no line end): Station: PC02  03-15\n");
}

TEST(KovraConfigReport, JsonAndCsvOfTheSameFleet) {
  FleetLogs fleet;
  const std::string dir = fleet.box.agentDir;
  ToolResult csv = RunReport(fleet.box, {"--csv", dir});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "station,last_block,last_login_activity,last_login_errors,error_messages,stale\r\n"
            "OLDPC,2024-01-02 08:00:00,2,1,1,yes\r\n"
            "PC01,2024-03-15 09:00:00,1,1,2,no\r\n"
            "Säle 7,2024-03-15 09:30:00,2,1,1,no\r\n");

  ToolResult json = RunReport(fleet.box, {dir, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // The temporary logs' ages run with the clock.
  const std::regex age("\"ageSeconds\": [0-9]+");
  EXPECT_EQ(std::regex_replace(json.out, age, "\"ageSeconds\": AGE"), R"({
  "directory": ")" + dir + R"(",
  "since": null,
  "station": null,
  "staleDays": 7,
  "newestBlock": "2024-03-15 09:30:00",
  "logs": [
    {"file": "AGENT.LOG", "present": true, "lines": 15, "blocks": 4, "events": 7},
    {"file": "AGENTERR.LOG", "present": true, "lines": 11, "blocks": 4, "events": 4}
  ],
  "stations": [
    {
      "name": "OLDPC",
      "lastBlock": "2024-01-02 08:00:00",
      "lastLogin": {"activity": 2, "errors": 1},
      "errorMessages": {"Source Directory Not Found!": 1},
      "errorEvents": 1,
      "stale": true
    },
    {
      "name": "PC01",
      "lastBlock": "2024-03-15 09:00:00",
      "lastLogin": {"activity": 1, "errors": 1},
      "errorMessages": {"Source Directory Not Found!": 2},
      "errorEvents": 2,
      "stale": false
    },
    {
      "name": "Säle 7",
      "lastBlock": "2024-03-15 09:30:00",
      "lastLogin": {"activity": 2, "errors": 1},
      "errorMessages": {"Source Directory Not Found!": 1},
      "errorEvents": 1,
      "stale": false
    }
  ],
  "stale": [
    {"name": "OLDPC", "lastBlock": "2024-01-02 08:00:00", "days": 73}
  ],
  "items": [
    {
      "title": "Missing Source",
      "stations": {"OLDPC": 1, "PC01": 2, "Säle 7": 1},
      "messages": {"Source Directory Not Found!": 4}
    }
  ],
  "temporaryLogs": [
    {
      "file": "17.LOG",
      "lines": 3,
      "events": 2,
      "station": "TEMPPC",
      "title": null,
      "time": ")" + fleet.activityStamp + R"(",
      "kind": "activity",
      "ageSeconds": AGE,
      "alreadyAppended": false
    },
    {
      "file": "2041.LOG",
      "lines": 2,
      "events": 1,
      "station": "TEMPPC",
      "title": "Missing Source",
      "time": ")" + fleet.errorStamp + R"(",
      "kind": "errors",
      "ageSeconds": AGE,
      "alreadyAppended": false
    }
  ],
  "locks": [],
  "clock": "server",
  "foreignLines": {
    "count": 1,
    "shown": [
      {"file": "AGENT.LOG", "line": 15, "text": "Station: PC02  03-15", "torn": true}
    ]
  }
}
)");

  // A directory whose host name is not UTF-8 is named with U+FFFD.
  const std::string odd = fleet.box.root + "/logs-\xff";
  fs::copy(dir, odd);
  ToolResult oddJson = RunReport(fleet.box, {"--json", odd});
  EXPECT_EQ(oddJson.status, 0) << oddJson.err;
  EXPECT_NE(oddJson.out.find("\"directory\": \"" + fleet.box.root + "/logs-\xEF\xBF\xBD\""), std::string::npos);

  // The same directory as a DOS path through KOVRA_DRIVE_F.
  ToolResult dos = RunReport(fleet.box, {"--csv", "F:\\KOVRA"}, {{"KOVRA_DRIVE_F", fleet.box.server}});
  EXPECT_EQ(dos.status, 0) << dos.err;
  EXPECT_EQ(dos.out, csv.out);
}

// --since, --station and --stale narrow the same logs; the CSV shows it.
TEST(KovraConfigReport, SinceStationAndStaleNarrowTheRows) {
  FleetLogs fleet;
  const std::string dir = fleet.box.agentDir;
  const std::string header = "station,last_block,last_login_activity,last_login_errors,error_messages,stale\r\n";
  struct Case {
    std::vector<std::string> args;
    std::string rows;
  };
  for (const Case& c : std::vector<Case>{
           {{"--since", "2024-03-15"},
            "PC01,2024-03-15 09:00:00,1,1,1,no\r\nSäle 7,2024-03-15 09:30:00,2,1,1,no\r\n"},
           {{"--since", "03-14-2024"},
            "PC01,2024-03-15 09:00:00,1,1,2,no\r\nSäle 7,2024-03-15 09:30:00,2,1,1,no\r\n"},
           {{"--since", "2024-03-15 09:00:01"}, "Säle 7,2024-03-15 09:30:00,2,1,1,no\r\n"},
           {{"--station", "Säle 7"}, "Säle 7,2024-03-15 09:30:00,2,1,1,no\r\n"},
           {{"--station", "PC01"}, "PC01,2024-03-15 09:00:00,1,1,2,no\r\n"},
           {{"--station", "NOBODY"}, ""},
           {{"--stale", "100"},
            "OLDPC,2024-01-02 08:00:00,2,1,1,no\r\nPC01,2024-03-15 09:00:00,1,1,2,no\r\n"
            "Säle 7,2024-03-15 09:30:00,2,1,1,no\r\n"},
       }) {
    std::vector<std::string> args = c.args;
    args.push_back("--csv");
    args.push_back(dir);
    ToolResult r = RunReport(fleet.box, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, header + c.rows) << c.args[0] << " " << c.args[1];
  }

  struct Refused {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Refused& c : std::vector<Refused>{
           {{"--since", "2024-02-30", dir},
            "--since: \"2024-02-30\" is not a date (YYYY-MM-DD, YYYY-MM-DD hh:mm:ss or mm-dd-yyyy)"},
           {{dir + "/missing"}, dir + "/missing: not a directory"},
           {{"Q:\\KOVRA"}, "Q:\\KOVRA: no such DOS directory (drives come from KOVRA_DRIVE_<L>)"},
           {{}, "wrong number of arguments for report (see --help)"},
           {{"--stale", "-1", dir}, "--stale: \"-1\" is not a number of days (a whole number from 0 to 99999)"},
           {{"--stale", "99999999999999", dir},
            "--stale: \"99999999999999\" is not a number of days (a whole number from 0 to 99999)"},
           {{"--stale", "7.5", dir}, "--stale: \"7.5\" is not a number of days (a whole number from 0 to 99999)"},
       }) {
    ToolResult r = RunReport(fleet.box, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kovra-config: " + c.message + "\n");
  }
}

const std::string kActivityHeading = "Kovra Log\r\n" + std::string(32, '-') + "\r\n\r\n";
const std::string kErrorHeading = "Kovra Error Log\r\n" + std::string(38, '-') + "\r\n\r\n";

// Blocks as a run writes them into its temporary logs.
const std::string kBlockA = CrLfLines({"Station: PC01  03-15-2024 09:00:00", Event("C:\\WORD\\A.TXT", "Installing"),
                                       Event("C:\\WORD\\B.TXT", "Installing")});
const std::string kBlockB = CrLfLines({"Station: PC02  03-15-2024 09:05:00", Event("C:\\WORD\\A.TXT", "Installing")});
const std::string kBlockC =
    CrLfLines({"Station: PC01  Missing Source  03-15-2024 09:00:01", Event("F:\\NOPE", "Source Directory Not Found!")});

// A temporary log left beside the shared logs is "already appended" when its
// block is in the shared log of its kind whole: the same station line and
// the same lines. The report points to the flush.
TEST(KovraConfigReport, LeftTemporaryLogsMatchedAgainstLandedBlocks) {
  Sandbox box;
  const std::string dir = box.agentDir;
  WriteHostFile(dir + "/AGENT.LOG", kActivityHeading + kBlockA + kBlockB);
  WriteHostFile(dir + "/AGENTERR.LOG", kErrorHeading + kBlockC);
  struct Case {
    std::string file, content, shown;
    bool appended;
  };
  const std::vector<Case> cases = {
      {"10.LOG", kBlockA, "PC01  2024-03-15 09:00:00  activity, 2 events", true},
      {"11.LOG", kBlockA.substr(0, kBlockA.rfind("  C:")), "PC01  2024-03-15 09:00:00  activity, 1 event", false},
      {"12.LOG", kBlockC, "PC01  2024-03-15 09:00:01  errors of Missing Source, 1 event", true},
      {"13.LOG", CrLfLines({"Station: PC02  03-15-2024 09:05:01", Event("C:\\WORD\\A.TXT", "Installing")}),
       "PC02  2024-03-15 09:05:01  activity, 1 event", false},
      {"14.LOG", kBlockB.substr(0, kBlockB.size() - 2), "PC02  2024-03-15 09:05:00  activity, 0 events", false},
      {"15.LOG", kBlockC.substr(0, kBlockC.find("\r\n") + 2) + Event("F:\\NOPE", "Source Directory Not Found") + "!!\r\n",
       "PC01  2024-03-15 09:00:01  errors of Missing Source, 1 event", false},
  };
  std::string listed;
  for (const Case& c : cases) {
    WriteHostFile(dir + "/" + c.file, c.content);
    listed += "  " + c.file + "  " + c.shown + (c.appended ? ": already appended" : "") + "\n";
  }
  ToolResult text = RunReport(box, {dir});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\nTemporary logs left: " + std::to_string(cases.size()) + "\n" + listed +
                          "  (kovra-config flush " + dir +
                          " appends those not written for an hour and removes those already appended)\n\n"),
            std::string::npos)
      << text.out;
  ToolResult json = RunReport(box, {"--json", dir});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["temporaryLogs"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(doc["temporaryLogs"][i]["alreadyAppended"], cases[i].appended) << cases[i].file;
}

// Events under a station line that the agent cannot have written (a date
// of no calendar, a year 0000, a station line glued to a torn line) are
// not counted for the workstation before it.
TEST(KovraConfigReport, EventsUnderARejectedStationLineAreForeign) {
  Sandbox box;
  const std::string dir = box.agentDir;
  const std::string pc01 = CrLfLines({"Station: PC01  03-15-2024 09:00:00", Event("C:\\WORD\\A.TXT", "Installing")});
  const std::string event = EventCrLf("C:\\WORD\\B.TXT", "Installing");
  const std::string header = "station,last_block,last_login_activity,last_login_errors,error_messages,stale\r\n";
  const std::string pc01Row = "PC01,2024-03-15 09:00:00,1,0,0,no\r\n";
  struct Case {
    std::string what, log, rows;
    int foreign;
  };
  for (const Case& c : std::vector<Case>{
           {"a date of no calendar", pc01 + "Station: PC09  13-45-2024 25:61:61\r\n" + event + event, pc01Row, 3},
           {"a year 0000", pc01 + "Station: PC09  03-15-0000 09:10:00\r\n" + event, pc01Row, 2},
           {"a year before any workstation clock", pc01 + "Station: PC09  03-15-1969 09:10:00\r\n" + event, pc01Row, 2},
           {"a station line glued to a torn event",
            pc01 + Event("C:\\WORD\\C.TXT", "Insta") + "Station: PC03  03-15-2024 09:10:00\r\n" + event,
            pc01Row + "PC03,2024-03-15 09:10:00,1,0,0,no\r\n", 1},
       }) {
    WriteHostFile(dir + "/AGENT.LOG", kActivityHeading + c.log);
    ToolResult csv = RunReport(box, {"--csv", dir});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out, header + c.rows) << c.what;
    ToolResult json = RunReport(box, {"--json", dir});
    EXPECT_EQ(nlohmann::json::parse(json.out)["foreignLines"]["count"], c.foreign) << c.what;
  }
}

// The tool's own clock a day ahead of the server's, as a workstation's or
// an administrator's machine may be: libfaketime for the tool alone, file
// times left as the server gave them.
std::map<std::string, std::string> ClockADayAhead() {
  return {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"},
          {"FAKETIME", "+1d"},
          {"NO_FAKE_STAT", "1"},
          {"ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0"}};
}

std::string LocalTimeText(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Lock files left in the directory are listed with their age by the
// server's clock (the time it gives a file made there), not by the clock
// of the machine that runs the report; the report leaves nothing behind.
TEST(KovraConfigReport, LeftLocksAgedByTheServersClock) {
  if (!fs::exists("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")) GTEST_SKIP() << "libfaketime not installed";
  Sandbox box;
  const std::string dir = box.agentDir;
  struct Left {
    std::string file;
    std::chrono::seconds age;
    std::string shown;
  };
  using namespace std::chrono_literals;
  const std::vector<Left> left = {
      {"AGENT.LCK", 3h + 30min + 30s, "3 h 30 min old"},
      {"AGENTERR.LCK", 2 * 24h + 12h, "2 days old"},
  };
  const std::time_t now = std::time(nullptr);
  std::string listed;
  for (const Left& lock : left) {
    const std::string path = dir + "/" + lock.file;
    WriteHostFile(path, "");
    // The time is set from the same second the expected text is made of:
    // taken from the clock again, it may already stand in the next one.
    const std::time_t taken = now - static_cast<std::time_t>(lock.age.count());
    fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(taken)));
    listed += "  " + lock.file + std::string(14 - lock.file.size(), ' ') + lock.shown + ", taken " +
              LocalTimeText(taken) + "\n";
  }
  const std::vector<std::string> before = box.List("F:\\KOVRA");

  ToolResult text = RunReport(box, {dir}, ClockADayAhead());
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\nLock files left: 2 (ages by the server's clock)\n" + listed + "\n"), std::string::npos)
      << text.out;

  ToolResult json = RunReport(box, {"--json", dir}, ClockADayAhead());
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["clock"], "server");
  ASSERT_EQ(doc["locks"].size(), left.size()) << json.out;
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(doc["locks"][i]["file"], left[i].file);
    const std::int64_t age = doc["locks"][i]["ageSeconds"];
    EXPECT_GE(age, left[i].age.count()) << left[i].file;
    EXPECT_LE(age, left[i].age.count() + 60) << left[i].file;
  }
  EXPECT_EQ(box.List("F:\\KOVRA"), before);

  // A directory the report may only read gives no server clock: it says so.
  Mounts mounts;
  std::string why;
  if (mounts.ReadOnly(dir, why)) {
    ToolResult readOnly = RunReport(box, {dir});
    EXPECT_EQ(readOnly.status, 0) << readOnly.err;
    EXPECT_NE(readOnly.out.find("\nLock files left: 2 (ages by this machine's clock: no file can be made in the "
                                "directory)\n"),
              std::string::npos)
        << readOnly.out;
  }
}

// A station name is what a workstation's user put into STATION: in the CSV
// a name that a spreadsheet would run as a formula stays a text, and
// control bytes are shown as the text report shows them.
TEST(KovraConfigReport, CsvNamesThatLookLikeFormulasOrHoldControlBytesStayText) {
  Sandbox box;
  const struct {
    std::string station, field;
  } kNames[] = {
      {"+CMD", "\"'+CMD\""},
      {"-2+3", "\"'-2+3\""},
      {"=1+2", "\"'=1+2\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {std::string("A\0B\tC", 5), "A\\x00B\\x09C"},
      {"PC01", "PC01"},
  };
  std::string log = "Kovra Log\r\n" + std::string(32, '-') + "\r\n\r\n";
  std::string expected = "station,last_block,last_login_activity,last_login_errors,error_messages,stale\r\n";
  for (const auto& n : kNames) {
    log += "Station: " + n.station + "  03-15-2024 09:00:00\r\n" + EventCrLf("C:\\WORD\\A.TXT", "Adding File");
    expected += n.field + ",2024-03-15 09:00:00,1,0,0,no\r\n";
  }
  WriteHostFile(box.agentDir + "/AGENT.LOG", log);
  ToolResult csv = RunReport(box, {"--csv", box.agentDir});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, expected);
}

// --- The page and the metrics ------------------------------------------------

// promtool's verdict on a metrics file: its exit status and what it said;
// status -1 when promtool is missing.
struct Promtool {
  int status = -1;
  std::string said;
};

Promtool CheckMetrics(const std::string& file) {
  Promtool p;
  if (access("/usr/bin/promtool", X_OK) != 0) return p;
  const std::string said = file + ".promtool";
  p.status = WEXITSTATUS(std::system(("/usr/bin/promtool check metrics < '" + file + "' > '" + said + "' 2>&1").c_str()));
  p.said = ReadHostFile(said);
  return p;
}

// The label values of every sample of a metric, in the order of the file,
// read back as the format defines them (\\, \" and \n undone).
std::vector<std::string> LabelValues(const std::string& metrics, const std::string& metric, const std::string& label) {
  std::vector<std::string> values;
  const std::string start = metric + "{";
  for (std::size_t at = metrics.find("\n" + start); at != std::string::npos; at = metrics.find("\n" + start, at + 1)) {
    std::size_t i = metrics.find(label + "=\"", at + 1 + start.size());
    if (i == std::string::npos) continue;
    std::string value;
    for (i += label.size() + 2; i < metrics.size() && metrics[i] != '"'; ++i) {
      if (metrics[i] == '\\' && i + 1 < metrics.size()) {
        ++i;
        value += metrics[i] == 'n' ? '\n' : metrics[i];
      } else {
        value += metrics[i];
      }
    }
    values.push_back(value);
  }
  return values;
}

TEST(KovraConfigReport, PageAndMetricsOfTheSameFleet) {
  FleetLogs fleet;
  const std::string dir = fleet.box.agentDir;
  const std::string out = fleet.box.root + "/out";
  fs::create_directories(out);
  // The logs' local times are read in TZ.
  ToolResult r = RunReport(fleet.box, {dir, "--html", out + "/fleet.html", "--metrics", out + "/fleet.prom"},
                           {{"TZ", "UTC"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // Written beside and renamed: nothing else is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fleet.html", "fleet.prom"}));

  const std::string metrics = ReadHostFile(out + "/fleet.prom");
  EXPECT_EQ(metrics, R"(# HELP kovra_log_newest_block_timestamp_seconds Time of the newest block in the shared logs.
# TYPE kovra_log_newest_block_timestamp_seconds gauge
kovra_log_newest_block_timestamp_seconds 1710495000
# HELP kovra_log_lines Lines of each shared log.
# TYPE kovra_log_lines gauge
kovra_log_lines{log="AGENT.LOG"} 15
kovra_log_lines{log="AGENTERR.LOG"} 11
# HELP kovra_log_blocks Blocks (one run of one workstation) of each shared log.
# TYPE kovra_log_blocks gauge
kovra_log_blocks{log="AGENT.LOG"} 4
kovra_log_blocks{log="AGENTERR.LOG"} 4
# HELP kovra_station_last_login_timestamp_seconds Time of the workstation's newest block.
# TYPE kovra_station_last_login_timestamp_seconds gauge
kovra_station_last_login_timestamp_seconds{station="OLDPC"} 1704182400
kovra_station_last_login_timestamp_seconds{station="PC01"} 1710493200
kovra_station_last_login_timestamp_seconds{station="Säle 7"} 1710495000
# HELP kovra_station_last_login_events Events of the workstation's last login, by log (activity or error).
# TYPE kovra_station_last_login_events gauge
kovra_station_last_login_events{station="OLDPC",log="activity"} 2
kovra_station_last_login_events{station="OLDPC",log="error"} 1
kovra_station_last_login_events{station="PC01",log="activity"} 1
kovra_station_last_login_events{station="PC01",log="error"} 1
kovra_station_last_login_events{station="Säle 7",log="activity"} 2
kovra_station_last_login_events{station="Säle 7",log="error"} 1
# HELP kovra_station_error_messages_total Error messages of the workstation in the period of the report.
# TYPE kovra_station_error_messages_total counter
kovra_station_error_messages_total{station="OLDPC"} 1
kovra_station_error_messages_total{station="PC01"} 2
kovra_station_error_messages_total{station="Säle 7"} 1
# HELP kovra_station_stale 1 when the workstation's last block is the report's stale days or more before the newest block.
# TYPE kovra_station_stale gauge
kovra_station_stale{station="OLDPC"} 1
kovra_station_stale{station="PC01"} 0
kovra_station_stale{station="Säle 7"} 0
# HELP kovra_item_failed_stations Workstations where the item failed in the period of the report.
# TYPE kovra_item_failed_stations gauge
kovra_item_failed_stations{item="Missing Source"} 3
# HELP kovra_item_error_messages_total Error messages of the item in the period of the report, by workstation.
# TYPE kovra_item_error_messages_total counter
kovra_item_error_messages_total{item="Missing Source",station="OLDPC"} 1
kovra_item_error_messages_total{item="Missing Source",station="PC01"} 2
kovra_item_error_messages_total{item="Missing Source",station="Säle 7"} 1
# HELP kovra_temporary_logs_left Temporary logs in the server directory: runs whose blocks did not reach the shared logs.
# TYPE kovra_temporary_logs_left gauge
kovra_temporary_logs_left 2
# HELP kovra_lock_files_left Lock files in the server directory: held by an append this moment, or left by one that stopped.
# TYPE kovra_lock_files_left gauge
kovra_lock_files_left 0
# HELP kovra_log_foreign_lines Lines of the logs that are not in the log format.
# TYPE kovra_log_foreign_lines gauge
kovra_log_foreign_lines 1
)");

  // The page holds what the text report says, each text escaped.
  const std::string page = ReadHostFile(out + "/fleet.html");
  for (const std::string& piece : {
           std::string("<tr class=\"stale\"><td data-v=\"OLDPC\">"),
           std::string("<td data-v=\"Säle 7\">"),
           std::string("<span class=\"tag stale\">not seen for 73 days</span>"),
           std::string("<td class=\"mono\">17.LOG</td><td class=\"mono\">TEMPPC</td>"),
           std::string("<td class=\"mono\">2041.LOG</td>"),
           std::string("errors of Missing Source"),
           std::string("<code>AGENT.LOG:15</code><span class=\"tag torn\">"),
           std::string("Blocks per day, 2024-01-02 to 2024-03-15."),
       })
    EXPECT_NE(page.find(piece), std::string::npos) << piece;
  // Nothing the page needs comes from elsewhere.
  EXPECT_EQ(page.find("://"), std::string::npos);
  EXPECT_EQ(page.find(" src="), std::string::npos);

  const Promtool check = CheckMetrics(out + "/fleet.prom");
  if (check.status < 0) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  EXPECT_EQ(check.status, 0) << check.said;
}

// Station names and item titles with quotes, backslashes, a carriage
// return (a line break of another system), markup and a byte above 127:
// the metrics stay in the format (promtool) and give the names back
// unchanged; the page shows them as text.
TEST(KovraConfigReport, HostileNamesInMetricsAndPage) {
  Sandbox box;
  const std::vector<std::string> names = {"Q\"uote", "Back\\slash", "Two\rLines", "<b>x</b>&", "S\x84le", "a,b=\"c\"}"};
  const std::string title = "Ti\"tle\\";
  std::string activity = NewLogHeading(false), errors = NewLogHeading(true);
  int minute = 0;
  for (const std::string& name : names) {
    activity += StationLine(name, "", 3, 15, 2024, 9, minute, 0) + "\r\n" + EventLine("Word", "Checking") + "\r\n";
    errors += StationLine(name, title, 3, 15, 2024, 9, minute, 1) + "\r\n" +
              EventLine("F:\\NOPE", "Source Directory Not Found!") + "\r\n";
    ++minute;
  }
  WriteHostFile(box.agentDir + "/AGENT.LOG", activity);
  WriteHostFile(box.agentDir + "/AGENTERR.LOG", errors);
  const std::string prom = box.root + "/hostile.prom", html = box.root + "/hostile.html";
  ToolResult r = RunReport(box, {box.agentDir, "--metrics", prom, "--html", html});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string metrics = ReadHostFile(prom);
  // As UTF-8 (code page 437's 0x84 is ä), in the order of the bytes.
  const std::vector<std::string> utf8 = {"<b>x</b>&", "Back\\slash", "Q\"uote", "Säle", "Two\rLines", "a,b=\"c\"}"};
  EXPECT_EQ(LabelValues(metrics, "kovra_station_last_login_timestamp_seconds", "station"), utf8) << metrics;
  EXPECT_EQ(LabelValues(metrics, "kovra_item_error_messages_total", "station"), utf8) << metrics;
  EXPECT_EQ(LabelValues(metrics, "kovra_item_failed_stations", "item"), std::vector<std::string>{title}) << metrics;
  EXPECT_NE(metrics.find("{station=\"Q\\\"uote\"}"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("{station=\"Back\\\\slash\"}"), std::string::npos) << metrics;

  const std::string page = ReadHostFile(html);
  EXPECT_EQ(page.find("<b>x"), std::string::npos);
  for (const std::string& piece : {std::string("<td data-v=\"&lt;b&gt;x&lt;/b&gt;&amp;\">"),
                                   std::string("<td data-v=\"Q&quot;uote\">"), std::string("<td data-v=\"Two\\x0dLines\">"),
                                   std::string("Ti&quot;tle\\")})
    EXPECT_NE(page.find(piece), std::string::npos) << piece;

  const Promtool check = CheckMetrics(prom);
  if (check.status < 0) GTEST_SKIP() << "promtool is missing (Debian package prometheus)";
  EXPECT_EQ(check.status, 0) << check.said << metrics;
}

// Where the page and the metrics go, and what is refused; a directory
// without logs, with a lock file left two hours ago.
TEST(KovraConfigReport, PageAndMetricsFilesAndStandardOutput) {
  Sandbox box;
  const std::string dir = box.agentDir;
  WriteHostFile(dir + "/AGENT.LCK", "");
  fs::last_write_time(dir + "/AGENT.LCK", fs::file_time_type::clock::now() - std::chrono::hours(2));
  ToolResult page = RunReport(box, {dir, "--html", "-"});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.out.find("<p class=\"empty\">No block in the period.</p>"), std::string::npos);
  EXPECT_NE(page.out.find("<td class=\"mono\">AGENT.LCK</td><td class=\"num hot\">2 h 0 min old</td>"),
            std::string::npos);
  ToolResult metrics = RunReport(box, {dir, "--metrics", "-"});
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  const std::string lockAge = "kovra_lock_file_age_seconds{file=\"AGENT.LCK\"} ";
  const std::size_t age = metrics.out.find(lockAge);
  ASSERT_NE(age, std::string::npos) << metrics.out;
  const long seconds = std::stol(metrics.out.substr(age + lockAge.size()));
  EXPECT_GE(seconds, 7200);
  EXPECT_LT(seconds, 7260);
  EXPECT_EQ(metrics.out,
            "# HELP kovra_temporary_logs_left Temporary logs in the server directory: runs whose blocks did not "
            "reach the shared logs.\n# TYPE kovra_temporary_logs_left gauge\nkovra_temporary_logs_left 0\n"
            "# HELP kovra_lock_files_left Lock files in the server directory: held by an append this moment, or "
            "left by one that stopped.\n# TYPE kovra_lock_files_left gauge\nkovra_lock_files_left 1\n"
            "# HELP kovra_lock_file_age_seconds Age of each lock file in the server directory.\n"
            "# TYPE kovra_lock_file_age_seconds gauge\n" + lockAge + std::to_string(seconds) + "\n"
            "# HELP kovra_log_foreign_lines Lines of the logs that are not in the log format.\n"
            "# TYPE kovra_log_foreign_lines gauge\nkovra_log_foreign_lines 0\n");
  // With --csv the page goes to its file and the rows to standard output.
  ToolResult csv = RunReport(box, {dir, "--csv", "--html", box.root + "/page.html"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "station,last_block,last_login_activity,last_login_errors,error_messages,stale\r\n");
  EXPECT_TRUE(fs::exists(box.root + "/page.html"));

  struct Refused {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Refused& c : std::vector<Refused>{
           {{dir, "--html", "-", "--metrics", "-"},
            "--html -, --metrics -, --json, --csv: only one of them can go to standard output"},
           {{dir, "--json", "--metrics", "-"},
            "--html -, --metrics -, --json, --csv: only one of them can go to standard output"},
       }) {
    ToolResult r = RunReport(box, c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kovra-config: " + c.message + "\n");
  }
  ToolResult missing = RunReport(box, {dir, "--metrics", box.root + "/no/such/folder/m.prom"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot be created"), std::string::npos) << missing.err;
}

// The page in a real browser: a day of logins and one login five days
// before (charted per hour), two items with errors.
TEST(KovraConfigReport, PageInHeadlessChromium) {
  Sandbox box;
  std::string activity = NewLogHeading(false), errors = NewLogHeading(true);
  struct Login {
    std::string station;
    int day, hour, minute;
    std::string item;  // "" when nothing failed
  };
  // Activity in 4 hours, errors in 2; items: Lab Tools at 2 stations, Word at 1.
  for (const Login& l : std::vector<Login>{{"OLDPC", 10, 8, 0, "Lab Tools"},
                                            {"PC01", 15, 7, 5, ""},
                                            {"PC02", 15, 7, 40, ""},
                                            {"PC03", 15, 8, 10, "Lab Tools"},
                                            {"PC04", 15, 8, 30, "Word"},
                                            {"PC05", 15, 9, 0, ""}}) {
    activity += StationLine(l.station, "", 3, l.day, 2024, l.hour, l.minute, 0) + "\r\n" +
                EventLine("Word", "Checking") + "\r\n";
    if (!l.item.empty())
      errors += StationLine(l.station, l.item, 3, l.day, 2024, l.hour, l.minute, 2) + "\r\n" +
                EventLine("F:\\NOPE", "Source Directory Not Found!") + "\r\n" +
                (l.item == "Word" ? EventLine("C:\\WORD\\A.TXT", "Cannot Delete File!") + "\r\n" : "");
  }
  WriteHostFile(box.agentDir + "/AGENT.LOG", activity);
  WriteHostFile(box.agentDir + "/AGENTERR.LOG", errors);
  const std::string page = box.root + "/fleet.html";
  ToolResult r = RunReport(box, {box.agentDir, "--stale", "3", "--html", page});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string empty = box.root + "/empty.html";
  fs::create_directories(box.root + "/nothing");
  ASSERT_EQ(RunReport(box, {box.root + "/nothing", "--html", empty}).status, 0);

  HeadlessChromium chromium(box.root + "/chromium");
  if (!chromium.ok) GTEST_SKIP() << chromium.why;
  // The screenshots stay in the build tree for a reader.
  const std::string artefacts = std::string(KOVRA_ARTEFACTS_DIR) + "/report_page";
  const std::string helper = std::string(KOVRA_SOURCE_DIR) + "/tests/e2e/report_page_check.py";
  std::string output;
  ASSERT_EQ(chromium.RunClient({"/usr/bin/python3", helper, "--page", page, "--screenshot", artefacts + "/fleet.png",
                                "--click", "Errors", "--click", "Errors", "--click", "Station"},
                               output),
            0)
      << output;
  const nlohmann::json seen = nlohmann::json::parse(output, nullptr, false);
  ASSERT_FALSE(seen.is_discarded()) << output;
  EXPECT_EQ(seen["errors"], nlohmann::json::array()) << output;
  EXPECT_EQ(seen["bars"], nlohmann::json({{"activity", 4}, {"error", 2}, {"items", 2}})) << output;
  EXPECT_LE(seen["overflow"].get<int>(), 0) << "wider than a laptop's window";
  using Order = std::vector<std::string>;
  const Order byName = {"OLDPC", "PC01", "PC02", "PC03", "PC04", "PC05"};
  EXPECT_EQ(seen["stations"][0].get<Order>(), byName);
  // Errors of the last login: most first, ties in the order they had.
  EXPECT_EQ(seen["stations"][1].get<Order>(), (Order{"PC04", "OLDPC", "PC03", "PC01", "PC02", "PC05"}));
  EXPECT_EQ(seen["stations"][2].get<Order>(), (Order{"PC01", "PC02", "PC05", "OLDPC", "PC03", "PC04"}));
  EXPECT_EQ(seen["stations"][3].get<Order>(), byName);
  EXPECT_EQ(seen["sort"], nlohmann::json({"descending", "ascending", "ascending"}));
  EXPECT_GT(seen["pdf"].get<int>(), 0);
  EXPECT_TRUE(fs::exists(artefacts + "/fleet.png"));
  std::fprintf(stderr, "screenshot: %s/fleet.png\n", artefacts.c_str());

  ASSERT_EQ(chromium.RunClient({"/usr/bin/python3", helper, "--page", empty, "--screenshot", artefacts + "/empty.png"},
                               output),
            0)
      << output;
  const nlohmann::json none = nlohmann::json::parse(output, nullptr, false);
  ASSERT_FALSE(none.is_discarded()) << output;
  EXPECT_EQ(none["errors"], nlohmann::json::array()) << output;
  EXPECT_EQ(none["bars"], nlohmann::json({{"activity", 0}, {"error", 0}, {"items", 0}})) << output;
}

}  // namespace
}  // namespace kovra::e2e
