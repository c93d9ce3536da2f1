// kovra-config flush on a server directory with temporary logs left
// behind: each old one delivered exactly once to the shared log of its
// kind, a fresh one left to its run, a held lock waited for and respected,
// a run that takes its own temporary log while the flush waits skipped.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/left_logs.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ToolResult RunFlush(const Sandbox& box, std::vector<std::string> args) {
  args.insert(args.begin(), "flush");
  return RunKovraConfig(box.root, args);
}

const std::string kActivityHeading = "Kovra Log\r\n" + std::string(32, '-') + "\r\n\r\n";
const std::string kErrorHeading = "Kovra Error Log\r\n" + std::string(38, '-') + "\r\n\r\n";

std::string Block(const std::string& station, const std::string& message) {
  return CrLfLines({"Station: " + station, Event("C:\\WORD\\A.TXT", message)});
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// How often text occurs in haystack.
int Count(const std::string& haystack, const std::string& text) {
  int n = 0;
  for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++n;
  return n;
}

std::vector<std::string> TemporaryLogsIn(const std::string& dir) {
  std::vector<std::string> names;
  const std::regex temporary("[0-9]+\\.LOG.*", std::regex::icase);
  for (const auto& entry : fs::directory_iterator(dir))
    if (std::regex_match(entry.path().filename().string(), temporary)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// AGENT.LOG with its heading alone, AGENT.LCK held, and 11.LOG holding
// PC02's block (returned).
std::string LeaveABlockBehindAHeldLock(const std::string& dir) {
  const std::string block = Block("PC02  03-15-2024 09:01:00", "Installing");
  WriteHostFile(dir + "/AGENT.LOG", kActivityHeading);
  WriteHostFile(dir + "/AGENT.LCK", "");
  WriteHostFile(dir + "/11.LOG", block);
  return block;
}

// A flush that could not deliver 11.LOG: status 2, the outcome on its
// line, AGENT.LOG as it was, the temporary log under its own name.
void ExpectNotDelivered(const ToolResult& flush, const std::string& dir, const std::string& outcome,
                        const std::string& log, const std::string& block) {
  EXPECT_EQ(flush.status, 2) << flush.out << flush.err;
  EXPECT_NE(flush.out.find("  11.LOG  PC02, 2024-03-15 09:01:00, 1 event: " + outcome), std::string::npos) << flush.out;
  EXPECT_EQ(ReadHostFile(dir + "/AGENT.LOG"), log);
  EXPECT_EQ(ReadHostFile(dir + "/11.LOG"), block);
  EXPECT_EQ(TemporaryLogsIn(dir), std::vector<std::string>{"11.LOG"});
}

// Each kind of left temporary log, and what the flush makes of it; a
// second flush finds nothing more to do.
TEST(KovraConfigFlush, LeftTemporaryLogsDeliveredExactlyOnce) {
  Sandbox box;
  const std::string dir = box.agentDir;
  const std::string landed = Block("PC01  03-15-2024 09:00:00", "Installing");
  WriteHostFile(dir + "/AGENT.LOG", kActivityHeading + landed);
  const std::time_t now = std::time(nullptr);
  const std::string oldClaim = ".flush-" + std::to_string(now - 7200) + "-1";
  const std::string newClaim = ".flush-" + std::to_string(now) + "-1";
  struct Case {
    std::string file, content;
    std::chrono::seconds age;
    std::string outcome;  // the end of its line
    bool stays;
  };
  const std::vector<Case> cases = {
      {"10.LOG", landed, 2h, "already appended to AGENT.LOG: removed", false},
      {"11.LOG", Block("PC02  03-15-2024 09:01:00", "Installing"), 2h, "appended to AGENT.LOG", false},
      {"12.LOG", Block("PC02  Word  03-15-2024 09:01:01", "Cannot Delete File!"), 2h, "appended to AGENTERR.LOG",
       false},
      {"13.LOG", "", 2h, "empty: removed", false},
      {"14.LOG", Block("PC03  03-15-2024 09:02:00", "Installing"), 10s, "", true},
      {"15.LOG", EventCrLf("C:\\WORD\\A.TXT", "Installing"), 2h,
       "left alone: not one whole block (no station line first, or a torn last line)", true},
      {"16.LOG" + oldClaim, Block("PC04  03-15-2024 09:03:00", "Installing"), 0s, "appended to AGENT.LOG", false},
      {"17.LOG" + newClaim, Block("PC05  03-15-2024 09:04:00", "Installing"), 2h, "", true},
  };
  for (const Case& c : cases) {
    WriteHostFile(dir + "/" + c.file, c.content);
    SetAge(dir + "/" + c.file, c.age);
  }

  ToolResult flush = RunFlush(box, {dir});
  EXPECT_EQ(flush.status, 0) << flush.out << flush.err;
  for (const Case& c : cases) {
    const std::regex line("\n  " + std::regex_replace(c.file, std::regex("[.]"), "\\.") + " +(.*)\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(flush.out, found, line)) << c.file << "\n" << flush.out;
    if (c.outcome.empty())
      EXPECT_NE(found[1].str().find("left alone: written "), std::string::npos) << found[1];
    else
      EXPECT_TRUE(found[1].str().ends_with(c.outcome)) << c.file << ": " << found[1];
  }
  EXPECT_NE(flush.out.find("\nAppended 3, removed 2 (already appended or empty), left alone 3, not delivered 0\n"),
            std::string::npos)
      << flush.out;

  const std::string activity = kActivityHeading + landed + cases[1].content + cases[6].content;
  const std::string errors = kErrorHeading + cases[2].content;
  EXPECT_EQ(ReadHostFile(dir + "/AGENT.LOG"), activity);
  EXPECT_EQ(ReadHostFile(dir + "/AGENTERR.LOG"), errors);
  std::vector<std::string> staying;
  for (const Case& c : cases)
    if (c.stays) staying.push_back(c.file);
  EXPECT_EQ(TemporaryLogsIn(dir), staying);
  EXPECT_FALSE(fs::exists(dir + "/AGENT.LCK") || fs::exists(dir + "/AGENTERR.LCK"));

  // Nothing is delivered twice.
  ToolResult again = RunFlush(box, {dir});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("\nAppended 0, removed 0"), std::string::npos) << again.out;
  EXPECT_EQ(ReadHostFile(dir + "/AGENT.LOG"), activity);
  EXPECT_EQ(ReadHostFile(dir + "/AGENTERR.LOG"), errors);
}

// Names of the files created in a directory watched by inotify, in order,
// as far as the events have come. The watch takes the removals too: the
// kernel folds an event into the same one just before it.
std::vector<std::string> CreatedNames(int watch) {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[1 << 16];
  for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len && (event->mask & IN_CREATE)) names.push_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  return names;
}

// Many left logs are delivered in several holds of the lock, 100 blocks at
// most each: the agents waiting meanwhile get the lock between them and do
// not give up or take the lock for one left behind.
// An age that is no whole number of seconds is refused with a plain
// message, before anything in DIR is looked at.
TEST(KovraConfigFlush, AnAgeThatIsNoNumberOfSecondsIsRefusedPlainly) {
  Sandbox box;
  const std::string dir = box.agentDir;
  WriteHostFile(dir + "/17.LOG", Block("PC01  03-15-2024 09:00:00", "Installing"));
  SetAge(dir + "/17.LOG", 2h);
  for (const std::string& age : std::vector<std::string>{"-5", "1.5", "99999999999", "1h"}) {
    SCOPED_TRACE(age);
    ToolResult r = RunFlush(box, {"--age", age, dir});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kovra-config: --age: \"" + age + "\" is not a number of seconds (a whole number from 0 to 9999999999)\n");
    EXPECT_TRUE(fs::exists(dir + "/17.LOG"));
  }
}

TEST(KovraConfigFlush, ManyLeftLogsGiveTheLockBackBetweenHolds) {
  Sandbox box;
  const std::string dir = box.agentDir;
  std::string activity = kActivityHeading;
  for (int n = 0; n < 250; ++n) {
    char station[48];
    std::snprintf(station, sizeof station, "PC%03d  03-15-2024 09:00:00", n);
    const std::string block = Block(station, "Installing");
    WriteHostFile(dir + "/" + std::to_string(100 + n) + ".LOG", block);
    SetAge(dir + "/" + std::to_string(100 + n) + ".LOG", 2h);
    activity += block;
  }
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_DELETE), 0);
  ToolResult flush = RunFlush(box, {dir});
  const std::vector<std::string> created = CreatedNames(watch);
  close(watch);
  EXPECT_EQ(flush.status, 0) << flush.out << flush.err;
  EXPECT_EQ(ReadHostFile(dir + "/AGENT.LOG"), activity);
  EXPECT_EQ(std::count(created.begin(), created.end(), "AGENT.LCK"), 3);
  EXPECT_EQ(TemporaryLogsIn(dir), std::vector<std::string>{});
}

// A lock another workstation holds is waited for, 10 seconds, and
// respected: nothing is appended, the temporary log keeps its name.
TEST(KovraConfigFlush, AHeldLockIsRespected) {
  Sandbox box;
  const std::string dir = box.agentDir;
  const std::string block = LeaveABlockBehindAHeldLock(dir);
  SetAge(dir + "/11.LOG", 2h);
  const auto start = std::chrono::steady_clock::now();
  ToolResult flush = RunFlush(box, {dir});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  ExpectNotDelivered(flush, dir, "left: AGENT.LCK held for 10 seconds\n", kActivityHeading, block);
  EXPECT_TRUE(fs::exists(dir + "/AGENT.LCK"));
}

// A server disk that fills during the append: the block is not counted
// as delivered, the shared log is cut back to its bytes before, the
// temporary log keeps its own name for the next flush.
TEST(KovraConfigFlush, AFullServerDiskCutsTheAppendBack) {
  Sandbox box;
  const std::string dir = box.agentDir;
  Mounts mounts;
  std::string why;
  if (!mounts.Tmpfs(dir, 64 << 10, why)) GTEST_SKIP() << why;
  // The log ends a few bytes before a page's end, the rest of the disk is
  // full: the block needs a page that is not there.
  std::string log = kActivityHeading;
  while (log.size() + 120 < 4096) log += Block("PC01  03-15-2024 09:00:00", "Installing");
  log += std::string(4090 - log.size() - 2, 'x') + "\r\n";
  WriteHostFile(dir + "/AGENT.LOG", log);
  const std::string block = Block("PC02  03-15-2024 09:01:00", "Installing");
  WriteHostFile(dir + "/11.LOG", block);
  SetAge(dir + "/11.LOG", 2h);
  {
    std::ofstream filler(dir + "/FILLER", std::ios::binary);
    const std::string page(4096, 'f');
    while (filler.write(page.data(), static_cast<std::streamsize>(page.size())) && filler.flush()) {
    }
  }
  ToolResult flush = RunFlush(box, {dir});
  ExpectNotDelivered(flush, dir, "left: AGENT.LOG append failed (", log, block);
  EXPECT_FALSE(fs::exists(dir + "/AGENT.LCK"));
}

// Waits until a process closes the named file of dir after reading it.
bool WaitForReadOf(int watch, const std::string& name, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len && name == event->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

// The run that owns a temporary log is the one appending while the flush
// waits for the lock: once the flush has read the log, the run appends it
// and removes it (or stops before its removal), then frees the lock. The
// flush skips the log it finds gone and removes the one whose block it
// finds appended: the block is in the shared log once.
TEST(KovraConfigFlush, ARacingOwnerIsSkipped) {
  struct Case {
    std::string what;
    bool ownerRemovesIt;
    std::string outcome;
  };
  for (const Case& c : std::vector<Case>{
           {"the run removed its log", true, "skipped: its run took it"},
           {"the run stopped before its removal", false, "already appended to AGENT.LOG: removed"},
       }) {
    Sandbox box;
    const std::string dir = box.agentDir;
    const std::string block = LeaveABlockBehindAHeldLock(dir);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CLOSE_NOWRITE), 0);
    ToolResult flush;
    std::thread flusher([&] { flush = RunFlush(box, {"--age", "0", dir}); });
    const bool read = WaitForReadOf(watch, "11.LOG", 20s);
    close(watch);
    // The owner's append, under the lock it holds.
    std::ofstream(dir + "/AGENT.LOG", std::ios::binary | std::ios::app) << block;
    if (c.ownerRemovesIt) fs::remove(dir + "/11.LOG");
    fs::remove(dir + "/AGENT.LCK");
    flusher.join();
    ASSERT_TRUE(read) << c.what << ": the flush never read 11.LOG";
    EXPECT_EQ(flush.status, 0) << c.what << "\n" << flush.out << flush.err;
    EXPECT_NE(flush.out.find("  11.LOG  PC02, 2024-03-15 09:01:00, 1 event: " + c.outcome + "\n"), std::string::npos)
        << c.what << "\n" << flush.out;
    EXPECT_EQ(Count(ReadHostFile(dir + "/AGENT.LOG"), "Station: PC02"), 1) << c.what;
    EXPECT_EQ(TemporaryLogsIn(dir), std::vector<std::string>{}) << c.what;
  }
}

// The temporary logs that a real run left behind a held lock are
// delivered once the lock is gone, and the report then counts the run's
// blocks once and lists no temporary log.
TEST(KovraConfigFlush, WhatARunLeftIsDeliveredAndReportedOnce) {
  Sandbox box;
  WriteWordAndMissingSource(box);
  box.WriteFile("F:\\KOVRA\\AGENT.LCK", "");
  RunOptions blocked;
  blocked.args = {"/Q", "/S=TEMPPC"};
  blocked.timeoutSeconds = 40;
  RunResult run = box.Run(blocked);
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  ASSERT_EQ(TemporaryLogsIn(box.agentDir).size(), 2u) << "the held lock left no temporary logs";
  box.Remove("F:\\KOVRA\\AGENT.LCK");

  // A DOS path, taken through KOVRA_DRIVE_F as the report takes it.
  ToolResult flush = RunKovraConfig(box.root, {"flush", "--age", "0", "F:\\KOVRA"}, {{"KOVRA_DRIVE_F", box.server}});
  EXPECT_EQ(flush.status, 0) << flush.out << flush.err;
  EXPECT_NE(flush.out.find("\nAppended 2, removed 0"), std::string::npos) << flush.out;
  EXPECT_EQ(TemporaryLogsIn(box.agentDir), std::vector<std::string>{});

  ToolResult report = RunKovraConfig(box.root, {"report", "--json", box.agentDir});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("\"temporaryLogs\": [],"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("\"name\": \"TEMPPC\""), std::string::npos) << report.out;
  EXPECT_EQ(Count(ReadHostFile(box.agentDir + "/AGENT.LOG"), "Station: TEMPPC"), 1);
  EXPECT_EQ(Count(ReadHostFile(box.agentDir + "/AGENTERR.LOG"), "Station: TEMPPC"), 1);
  EXPECT_NE(report.out.find("\"foreignLines\": {\n    \"count\": 0"), std::string::npos) << report.out;
}

}  // namespace
}  // namespace kovra::e2e
