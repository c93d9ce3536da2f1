// The agent stopped dead (SIGKILL) at random moments of runs that copy many
// files, deploy the schedule, rewrite AUTOEXEC.BAT and WIN.INI and flush the
// shared logs. Four configurations take turns; each changes every one of
// those files, so every run has something to tear. After every stop:
// each start-up file holds its content from before the run or the content
// the run would have given it, whole; each copied file is its old or its new
// master copy, whole; the shared logs hold only whole blocks. A last run
// without a stop brings everything into line.
//
// KOVRA_KILL_SEED=<n> repeats a sequence of stop moments.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/text_helpers.h"
#include "e2e/harness.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kGroupNumber = 7;
constexpr int kFiles = 64;                 // files of the payload item
constexpr std::size_t kFileSize = 256 << 10;
constexpr int kStops = 50;
constexpr const char* kStation = "WS1";

std::string FileName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "F%03d.DAT", i);
  return name;
}

// Master copy i of version v ('A' or 'B'): differs between the versions in
// its first bytes, so that renewing by content sees it.
std::string Master(int i, char version) {
  std::string bytes(kFileSize, static_cast<char>(version + (i % 20)));
  std::string tag = std::string(1, version) + std::to_string(i) + "\r\n";
  bytes.replace(0, tag.size(), tag);
  return bytes;
}

std::vector<std::string> SplitCrLf(const std::string& text, bool& whole) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      whole = false;
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Checks a shared log: its heading once, then blocks, each a station line
// and the event lines that isBlock accepts as one whole run. Returns what
// is wrong (empty when the log is sound); blocks receives the count.
std::string CheckLog(const std::string& text, const std::string& title, std::size_t dashes,
                     bool errorLog, int& blocks) {
  blocks = 0;
  if (text.empty()) return {};
  bool whole = true;
  std::vector<std::string> lines = SplitCrLf(text, whole);
  if (!whole) return "the log ends in the middle of a line";
  if (lines.size() < 3 || lines[0] != title || lines[1] != std::string(dashes, '-') ||
      !lines[2].empty())
    return "the log does not begin with its title, underline and empty line";
  static const std::regex station(
      "Station: WS1  (Missing  )?[0-9]{2}-[0-9]{2}-[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  std::size_t at = 3;
  while (at < lines.size()) {
    if (!std::regex_match(lines[at], station))
      return "line " + std::to_string(at + 1) + " should start a block: " + lines[at];
    std::size_t end = at + 1;
    while (end < lines.size() && lines[end].compare(0, 9, "Station: ") != 0) ++end;
    std::vector<std::string> events(lines.begin() + static_cast<long>(at) + 1,
                                    lines.begin() + static_cast<long>(end));
    std::string where = "block at line " + std::to_string(at + 1);
    if (errorLog) {
      // Every run meets exactly one error: item 3's missing source.
      if (events != std::vector<std::string>{Event("F:\\NOSUCH\\", "Source Directory Not Found!")})
        return where + " is not one whole error block (" + std::to_string(events.size()) + " events)";
    } else {
      // A run's activity begins with the payload item and ends with the
      // marker item, with the payload's file events between them.
      if (events.size() < 2) return where + " holds " + std::to_string(events.size()) + " events";
      if (events.front() != Event("Payload", "Checking") &&
          events.front() != Event("Payload", "Installing"))
        return where + " does not begin with the payload item: " + events.front();
      if (events.back() != Event("Marker", "Checking"))
        return where + " does not end with the marker item: " + events.back();
      for (std::size_t k = 1; k + 1 < events.size(); ++k) {
        const std::string& e = events[k];
        bool ok = e.compare(0, 9, "  C:\\APP\\") == 0 &&
                  (e.size() > 34 && (e.substr(34) == "Updating File Mismatch" ||
                                     e.substr(34) == "Adding File"));
        if (!ok) return where + " holds a stray line: " + e;
      }
    }
    ++blocks;
    at = end;
  }
  return {};
}

struct Config {
  char version;  // which master set the payload item takes
  bool schedulers;
  std::string note;
};

// Four configurations in turn. Each step changes the master set, the
// scheduler flags and the schedule's note, so that every run has all of the
// files to write again, also after a run stopped half-way through the
// previous configuration.
const Config kConfigs[] = {{'A', true, "configuration A"},
                           {'B', false, "configuration B"},
                           {'C', true, "configuration C"},
                           {'D', false, "configuration D"}};
constexpr int kConfigCount = 4;

ScheduleRecord DisabledEvent(const std::string& title, double id) {
  ScheduleRecord e;
  e.title = PadField(title, 30);
  e.eventKind = 2;
  e.timeMode = 1;
  e.recurrence = 1;
  e.eventText = PadField("Message " + title, 128);
  e.nextRun = 35000 + id;
  e.deployed = -1;
  e.deploymentId = id;
  for (ErrorLevelEntry& entry : e.errorLevels) entry.command = std::string(128, ' ');
  return e;
}

// The three start-up files, by DOS path.
const std::vector<std::string> kStartupFiles = {"C:\\SCHED.CNF", "C:\\AUTOEXEC.BAT",
                                                "C:\\WINDOWS\\WIN.INI"};

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.WriteAgentPrograms();
    box.WriteGroupFile({MakeGroup("Sales", "SALES", kGroupNumber, {1, 2, 3})});
    std::vector<FileListEntry> payload;
    for (int i = 0; i < kFiles; ++i) {
      payload.push_back(MakeListEntry(FileName(i), UpdateByContent, 0x20));
      for (const Config& c : kConfigs)
        box.WriteFile(std::string("F:\\SRC\\") + c.version + "\\" + FileName(i), Master(i, c.version));
    }
    box.WriteFileList(1, "Payload", payload);
    // The marker item is current from the start: it logs only "Checking".
    box.WriteFileList(2, "Marker", {MakeListEntry("KEEP.TXT", UpdateByDate, 0x20)});
    box.WriteFile("F:\\SRC\\MARK\\KEEP.TXT", "keep\r\n");
    box.WriteFile("C:\\MARK\\KEEP.TXT", "keep\r\n");
    auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(box.HostPath("F:\\SRC\\MARK\\KEEP.TXT"), stamp);
    fs::last_write_time(box.HostPath("C:\\MARK\\KEEP.TXT"), stamp);
    box.WriteFileList(3, "Missing", {MakeListEntry("NONE.TXT", UpdateByDate, 0x20)});

    box.WriteFile("C:\\AUTOEXEC.BAT", "@ECHO OFF\r\nPROMPT $P$G\r\nPATH C:\\DOS;C:\\WINDOWS\r\n");
    box.WriteFile("C:\\WINDOWS\\WIN.COM", "win");
    std::string ini = "[windows]\r\nload=C:\\TOOLS\\CLOCK.EXE\r\nrun=\r\n\r\n";
    for (int s = 0; s < 40; ++s) {
      ini += "[Section" + std::to_string(s) + "]\r\n";
      for (int k = 0; k < 10; ++k) ini += "Key" + std::to_string(k) + "=value " + std::to_string(s * k) + "\r\n";
    }
    box.WriteFile("C:\\WINDOWS\\WIN.INI", ini);
    originalAutoexec = box.ReadFile("C:\\AUTOEXEC.BAT");
  }

  void Configure(const Config& c) {
    box.WriteProgramTitles({MakeProgram(1, "Payload", std::string("F:\\SRC\\") + c.version, "C:\\APP"),
                            MakeProgram(2, "Marker", "F:\\SRC\\MARK", "C:\\MARK"),
                            MakeProgram(3, "Missing", "F:\\NOSUCH", "C:\\NOSUCH")});
    ScheduleHeader header;
    header.dosSchedulerFlag = c.schedulers ? -1 : 0;
    header.windowsSchedulerFlag = c.schedulers ? -1 : 0;
    header.headerNote = PadField(c.note, 128);
    std::vector<ScheduleRecord> events;
    for (int i = 1; i <= 12; ++i) events.push_back(DisabledEvent("Event " + std::to_string(i), i));
    box.WriteSchedule("F:\\KOVRA\\7.SCH", header, events);
  }

  RunOptions Options() const {
    RunOptions options;
    options.args = {"/G=SALES", std::string("/S=") + kStation, "/Q"};
    options.env["PATH"] = "/usr/bin:/bin:" + box.HostPath("C:\\WINDOWS");
    return options;
  }

  std::map<std::string, std::string> StartupFiles() const {
    std::map<std::string, std::string> files;
    for (const std::string& f : kStartupFiles) files[f] = box.ReadFile(f);
    return files;
  }

  // A run that is not disturbed; returns its duration in seconds.
  double RunWhole(const Config& c) {
    Configure(c);
    double start = MonotonicSeconds();
    RunResult result = box.Run(Options());
    double took = MonotonicSeconds() - start;
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return took;
  }

  // The payload files are exactly the masters of one version.
  void ExpectPayload(char version) {
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
      names.push_back(FileName(i));
      EXPECT_TRUE(box.ReadFile("C:\\APP\\" + FileName(i)) == Master(i, version))
          << FileName(i) << " is not master " << version;
    }
    EXPECT_EQ(box.List("C:\\APP"), names) << "the destination holds more than the listed files";
  }

  void ExpectSoundLogs(const char* when, int* activityBlocks = nullptr, int* errorBlocks = nullptr) {
    int a = 0, e = 0;
    std::string problem = CheckLog(box.ReadFile("F:\\KOVRA\\AGENT.LOG"), "Kovra Log", 32, false, a);
    EXPECT_EQ(problem, "") << "AGENT.LOG " << when;
    problem = CheckLog(box.ReadFile("F:\\KOVRA\\AGENTERR.LOG"), "Kovra Error Log", 38, true, e);
    EXPECT_EQ(problem, "") << "AGENTERR.LOG " << when;
    if (activityBlocks) *activityBlocks = a;
    if (errorBlocks) *errorBlocks = e;
  }

  Sandbox box;
  std::string originalAutoexec;
};

TEST_F(KillTest, StopsAtAnyMomentLeaveWholeFilesAndTheNextRunMends) {
  // The content each configuration gives the start-up files, and proof that
  // the runs are idempotent (so that a stopped run has only two outcomes).
  // The content each configuration gives the start-up files, and proof that
  // the runs are idempotent (so that a stopped run has only two outcomes).
  // The first run installs everything and takes longer than the runs that
  // follow; the stops are spread over the length of the later ones.
  std::vector<std::map<std::string, std::string>> files;
  double longest = 0;
  for (int k = 0; k < kConfigCount; ++k) {
    double took = RunWhole(kConfigs[k]);
    if (k > 0) longest = std::max(longest, took);
    files.push_back(StartupFiles());
    ExpectPayload(kConfigs[k].version);
    for (const std::string& f : kStartupFiles) {
      ASSERT_FALSE(files[k].at(f).empty()) << f;
      if (k > 0) {
        ASSERT_NE(files[k].at(f), files[k - 1].at(f)) << f << " did not change in step " << k;
      }
    }
  }
  longest = std::max(longest, RunWhole(kConfigs[0]));
  ASSERT_EQ(StartupFiles(), files[0]) << "a second run of the first configuration changed the start-up files";
  const std::string backup = box.ReadFile("C:\\AUTOEXEC.VLM");
  EXPECT_EQ(backup, originalAutoexec);
  ExpectSoundLogs("after the undisturbed runs");

  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("KOVRA_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  SCOPED_TRACE("KOVRA_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::printf("[          ] run %.3f s, %d stops, seed %u\n", longest, kStops, seed);

  const std::string lockFiles[] = {"F:\\KOVRA\\AGENT.LCK", "F:\\KOVRA\\AGENTERR.LCK"};
  int killed = 0, finished = 0, locksLeft = 0;
  // Stops that fell between two of the run's writes: some payload files or
  // start-up files new and others still old (evidence that the stops reach
  // into the middle of the work, not only before or after it).
  int payloadBetween = 0, startupBetween = 0;
  const double testStart = MonotonicSeconds();
  // The stops are spread over the length of a run, which the undisturbed
  // runs measured; later runs are often quicker (warm caches), so each run
  // that ends before its stop shortens the span.
  double span = longest;
  for (int stop = 0; stop < kStops && !HasFatalFailure(); ++stop) {
    const int k = (stop + 1) % kConfigCount;
    const Config& c = kConfigs[k];
    const auto before = StartupFiles();
    std::vector<std::string> payloadBefore;
    for (int i = 0; i < kFiles; ++i) payloadBefore.push_back(box.ReadFile("C:\\APP\\" + FileName(i)));
    Configure(c);

    // Half of the stops fall anywhere in the run, half in its last part,
    // where the start-up files and the logs are written.
    double delay = (stop % 4 < 2) ? std::uniform_real_distribution<double>(0, span)(random)
                                  : std::uniform_real_distribution<double>(0.5 * span, span)(random);
    SCOPED_TRACE("stop " + std::to_string(stop) + " after " + std::to_string(delay) + " s");
    StartedRun run = box.Start(Options());
    ASSERT_GT(run.pid, 0);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    kill(-run.pid, SIGKILL);
    kill(run.pid, SIGKILL);
    int status = 0;
    waitpid(run.pid, &status, 0);
    run.pid = -1;
    if (WIFSIGNALED(status)) ++killed;
    else {
      ++finished;
      span = std::max(0.005, span * 0.8);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadHostFile(run.outputPath);
    }

    for (const std::string& f : kStartupFiles) {
      const std::string now = box.ReadFile(f);
      const std::string& wanted = files[static_cast<std::size_t>(k)].at(f);
      EXPECT_TRUE(now == before.at(f) || now == wanted)
          << f << " is neither its old nor its new whole content (" << now.size() << " bytes)";
    }
    EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.VLM"), backup);
    int startupNew = 0, payloadNew = 0;
    for (const std::string& f : kStartupFiles)
      if (box.ReadFile(f) != before.at(f)) ++startupNew;
    for (int i = 0; i < kFiles; ++i) {
      const std::string now = box.ReadFile("C:\\APP\\" + FileName(i));
      EXPECT_TRUE(now == payloadBefore[static_cast<std::size_t>(i)] || now == Master(i, c.version))
          << "C:\\APP\\" << FileName(i) << " is torn or missing (" << now.size() << " bytes)";
      if (now != payloadBefore[static_cast<std::size_t>(i)]) ++payloadNew;
    }
    if (WIFSIGNALED(status) && payloadNew > 0 && payloadNew < kFiles) ++payloadBetween;
    if (WIFSIGNALED(status) && startupNew > 0 && startupNew < static_cast<int>(kStartupFiles.size()))
      ++startupBetween;
    ExpectSoundLogs(("after stop " + std::to_string(stop)).c_str());

    // A stop while a lock was held leaves the lock file; the agent breaks
    // one only once it is two minutes old, so the next runs here would wait
    // for it and give up.
    for (const std::string& lock : lockFiles) {
      if (box.Exists(lock)) {
        ++locksLeft;
        std::printf("[          ] stop %d left %s behind; removed by hand\n", stop, lock.c_str());
        box.Remove(lock);
      }
    }
  }
  std::printf("[          ] %d runs stopped (%d amid the copies, %d amid the start-up files), "
              "%d ended before their stop, %d lock files left, %.1f s\n",
              killed, payloadBetween, startupBetween, finished, locksLeft, MonotonicSeconds() - testStart);
  EXPECT_GE(killed, kStops / 3) << "too few runs were really stopped: the stops came too late";

  // The undisturbed run brings everything into line.
  int activityBefore = 0, errorBefore = 0;
  ExpectSoundLogs("before the last run", &activityBefore, &errorBefore);
  const int last = kStops % kConfigCount;
  RunWhole(kConfigs[last]);
  EXPECT_EQ(StartupFiles(), files[static_cast<std::size_t>(last)]);
  EXPECT_EQ(box.ReadFile("C:\\AUTOEXEC.VLM"), backup);
  ExpectPayload(kConfigs[last].version);
  int activityAfter = 0, errorAfter = 0;
  ExpectSoundLogs("after the last run", &activityAfter, &errorAfter);
  EXPECT_EQ(activityAfter, activityBefore + 1);
  EXPECT_EQ(errorAfter, errorBefore + 1);
  for (const std::string& lock : lockFiles) EXPECT_FALSE(box.Exists(lock)) << lock;

  // What stopped runs leave outside the synchronised directories: files
  // that no later run removes (reported, not a failure of the run).
  static const std::regex tempLog("[0-9]+\\.LOG");
  for (const std::string& dir : {std::string("C:\\"), std::string("C:\\WINDOWS"), std::string("F:\\KOVRA")}) {
    std::string stale;
    for (const std::string& name : box.List(dir))
      if (name.compare(0, 4, ".~kv") == 0 || name.find(".TMP") != std::string::npos ||
          std::regex_match(name, tempLog))
        stale += " " + name;
    if (!stale.empty())
      std::printf("[          ] %s keeps files of stopped runs:%s\n", dir.c_str(),
                  stale.size() > 200 ? (stale.substr(0, 200) + " ...").c_str() : stale.c_str());
  }
}

}  // namespace
}  // namespace kovra::e2e
