// kovra-config report on logs that real agent runs wrote: several
// workstations with activity and errors, one seen only long ago, one whose
// name holds a blank and a byte above 127, a run whose temporary logs were
// left behind by a held lock, and a torn last line.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/left_logs.h"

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
    fs::last_write_time(path, fs::file_time_type::clock::now() - lock.age);
    listed += "  " + lock.file + std::string(14 - lock.file.size(), ' ') + lock.shown + ", taken " +
              LocalTimeText(now - static_cast<std::time_t>(lock.age.count())) + "\n";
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

}  // namespace
}  // namespace kovra::e2e
