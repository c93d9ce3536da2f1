#include "core/activity_log.h"

#include <chrono>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/process/system.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// Each search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The numbers go in as month, day, year, hour, minute, second, while LocalDateTime puts the year
// first. An empty title also drops the two blanks that would set it off.
TEST(ActivityLogText, StationLines) {
  EXPECT_EQ(StationLine("PC12", "", 3, 14, 1995, 8, 2, 51), "Station: PC12  03-14-1995 08:02:51");
  EXPECT_EQ(StationLine("PC12", "Word 5.1", 12, 1, 2024, 23, 59, 5),
            "Station: PC12  Word 5.1  12-01-2024 23:59:05");
  EXPECT_EQ(StationLine("Unknown", "", 1, 2, 2000, 0, 0, 0), "Station: Unknown  01-02-2000 00:00:00");
}

// A subject keeps at most 30 characters and is then filled up to 32, so at least two blanks part
// it from the message. The long path has 37 characters and loses its first seven.
TEST(ActivityLogText, EventLinesHaveA32CharacterSubjectColumn) {
  struct Case { std::string subject, message, line; };
  const Case cases[] = {
      {"C:\\APPS\\WP\\", "Installing", "  C:\\APPS\\WP\\" + std::string(21, ' ') + "Installing"},
      {"", "x", "  " + std::string(32, ' ') + "x"},
      {std::string(30, 'a'), "m", "  " + std::string(30, 'a') + "  m"},
      // Only the last 30 characters stay, so the file-name end is kept.
      {"C:\\LONGDIR\\SUBDIR\\DEEPER\\FILENAME.EXE", "Copied",
       "  DIR\\SUBDIR\\DEEPER\\FILENAME.EXE  Copied"},
  };
  for (const Case& c : cases) {
    std::string line = EventLine(c.subject, c.message);
    EXPECT_EQ(line, c.line) << c.subject;
    EXPECT_EQ(line.size(), 2 + 32 + c.message.size()) << c.subject;
  }
}

// Waiting for a held lock: the pause doubles from 2 ms with each failed
// try up to 100 ms, drawn between half the ceiling and the ceiling.
TEST(ActivityLogLockWait, ExponentialBackOffWithJitterAndACap) {
  struct Case { int failures; double uniform; int ms; };
  const Case cases[] = {
      {0, 0.0, 1},  {0, 0.999, 1},  {1, 0.0, 2},     {1, 0.999, 3},  {3, 0.0, 8},
      {3, 0.5, 12}, {5, 0.999, 63}, {6, 0.0, 50},    {6, 0.999, 99}, {7, 0.0, 50},
      {40, 0.5, 75}, {1000, 0.999, 99},
  };
  // Three failures put the ceiling at 16 ms, so a draw of 0.5 gives 8 + 0.5 * 8 = 12. Six would
  // give 128, which the cap turns into 100: a draw of 0.999 makes 50 + 49.95, cut to 99. The rows
  // with 40 and 1000 failures check that the cap still holds where plain doubling would overflow a
  // 32-bit integer.
  for (const Case& c : cases)
    EXPECT_EQ(LockBackOffMs(c.failures, c.uniform), c.ms) << c.failures << " failures, " << c.uniform;
}

// The row of dashes is 23 longer than the title in both headings: 9 + 23 = 32 and 15 + 23 = 38.
TEST(ActivityLogText, NewLogHeadings) {
  EXPECT_EQ(NewLogHeading(false), "Kovra Log\r\n" + std::string(32, '-') + "\r\n\r\n");
  EXPECT_EQ(NewLogHeading(true), "Kovra Error Log\r\n" + std::string(38, '-') + "\r\n\r\n");
}

// The stamps in kStation and kErrorStation repeat this time, so the three change together.
LocalDateTime FixedClock() { return {1995, 3, 14, 8, 2, 51}; }

// Each reading is one second later: a wait measured on the clock ends after
// a few readings instead of ten real seconds.
int tick = 0;
// Counts from 08:02:00: tick 59 gives 08:02:59 and tick 60 gives 08:03:00. Nothing carries into
// the hour, so the time stays valid up to tick 3479.
LocalDateTime RunningClock() {
  ++tick;
  return {1995, 3, 14, 8, 2 + tick / 60, tick % 60};
}

// The server directory F:\KOVRA in a fresh temporary folder, current, with
// the run state of a workstation PC12 processing item 1.
class ActivityLogTest : public AgentTest {
 protected:
  // Drive F has to be mapped before its directory can be entered. The fixed clock is the default
  // for each test; those that need time to pass replace it after recording their events.
  void SetUp() override {
    AgentTest::SetUp();
    MapDrive('F');
    EnterDirectory("F:\\KOVRA");
    ResetMainFlow("/S=PC12");
    agentDirectory = "F:\\KOVRA";
    ProgramTable[1].title = PadField("Word", 60);
    // -1 means yes. Item 2 gets a title but no such flag, which the test of dropped activity
    // relies on.
    ProgramTable[1].logActivity = -1;
    ProgramTable[2].title = PadField("Quiet", 60);
    currentProgram = 1;
    SystemSetClock(FixedClock);
  }

  // Files of the agent's directory by name.
  std::string Read(const std::string& name) { return AgentTest::Read(fs::path("KOVRA") / name); }
  void Write(const std::string& name, const std::string& text) {
    AgentTest::Write(fs::path("KOVRA") / name, text);
  }
  bool Exists(const std::string& name) { return AgentTest::Exists(fs::path("KOVRA") / name); }
  // The host name of a temporary log (F:\KOVRA\174.LOG gives 174.LOG).
  static std::string Base(const std::string& dosName) {
    // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back
    // whole.
    return dosName.substr(dosName.rfind('\\') + 1);
  }
  std::size_t EntryCount() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root / "KOVRA"), {}));
  }
};

// Activity blocks name only the station; error blocks add the item's title, without the blanks
// that pad it to 60.
const std::string kStation = "Station: PC12  03-14-1995 08:02:51";
const std::string kErrorStation = "Station: PC12  Word  03-14-1995 08:02:51";

TEST_F(ActivityLogTest, FirstEventCreatesBothTempLogsAndWritesTheStationLine) {
  EXPECT_EQ(TempLogName(0), "");
  EXPECT_EQ(RecordEvent("C:\\WORD\\A.TXT", "Adding File", 0), "Adding File");
  ASSERT_NE(TempLogName(0), "");
  ASSERT_NE(TempLogName(1), "");
  EXPECT_NE(TempLogName(0), TempLogName(1));
  EXPECT_EQ(Read(Base(TempLogName(0))), kStation + "\r\n" + EventLine("C:\\WORD\\A.TXT", "Adding File") + "\r\n");
  EXPECT_EQ(Read(Base(TempLogName(1))), "");

  // The station line heads the block once; a second event of the same kind adds only its own line.
  RecordEvent("C:\\WORD\\B.TXT", "Adding File", 0);
  EXPECT_EQ(Count(Read(Base(TempLogName(0))), "Station:"), 1u);
}

// The mark is added even to a message that already ends in one, hence the double "!!". The
// returned text is the one that was logged.
TEST_F(ActivityLogTest, ErrorEventsGetTheExclamationMarkAndTheItemTitle) {
  EXPECT_EQ(RecordEvent("C:\\WORD\\A.TXT", "Cannot Delete File", -1), "Cannot Delete File!");
  EXPECT_EQ(RecordEvent("C:\\WORD\\B.TXT", "Date Matches, Size Does Not!", -1),
            "Date Matches, Size Does Not!!");
  EXPECT_EQ(Read(Base(TempLogName(1))),
            kErrorStation + "\r\n" + EventLine("C:\\WORD\\A.TXT", "Cannot Delete File!") + "\r\n" +
                EventLine("C:\\WORD\\B.TXT", "Date Matches, Size Does Not!!") + "\r\n");
  EXPECT_EQ(Read(Base(TempLogName(0))), "");
}

TEST_F(ActivityLogTest, ActivityOfAnItemWithoutLogActivityIsDropped) {
  currentProgram = 2;
  EXPECT_EQ(RecordEvent("C:\\Q\\A.TXT", "Adding File", 0), "Adding File");
  EXPECT_EQ(TempLogName(0), "");
  EXPECT_EQ(EntryCount(), 0u);
  // The flag governs activity only: an error of the same item is still written, and only now do
  // the temporary logs come into being.
  RecordEvent("C:\\Q\\A.TXT", "Cannot Set Attribute", -1);
  EXPECT_EQ(Read(Base(TempLogName(1))),
            "Station: PC12  Quiet  03-14-1995 08:02:51\r\n" +
                EventLine("C:\\Q\\A.TXT", "Cannot Set Attribute!") + "\r\n");
}

TEST_F(ActivityLogTest, FlushAppendsWholeBlocksAndRemovesTempLogsAndLocks) {
  Write("AGENT.LOG", "earlier\r\n");
  RecordEvent("C:\\WORD\\A.TXT", "Adding File", 0);
  RecordEvent("PROTITLE.CNF", "Corrupted Program Title File!", -1);
  // Other tests flush without this call, so closing first is allowed but not required.
  CloseTempLogs();
  FlushLogs();
  EXPECT_EQ(Read("AGENT.LOG"),
            "earlier\r\n" + kStation + "\r\n" + EventLine("C:\\WORD\\A.TXT", "Adding File") + "\r\n");
  EXPECT_EQ(Read("AGENTERR.LOG"), NewLogHeading(true) + kErrorStation + "\r\n" +
                                      EventLine("PROTITLE.CNF", "Corrupted Program Title File!!") + "\r\n");
  EXPECT_EQ(EntryCount(), 2u);  // only the two server logs
  for (const LockMeasure& lock : LastLockMeasures()) {
    EXPECT_TRUE(lock.taken);
    EXPECT_EQ(lock.tries, 1) << "a free lock is taken at the first try";
  }
}

TEST_F(ActivityLogTest, RunWithoutEventsTouchesNothing) {
  FlushLogs();
  EXPECT_EQ(EntryCount(), 0u);
}

// The kinds are flushed independently: the missing activity log creates no AGENT.LOG, while the
// error log, present but empty, still leads to an AGENTERR.LOG that holds just its heading.
TEST_F(ActivityLogTest, VanishedTempLogIsSkippedAndTheLockStillReleased) {
  RecordEvent("C:\\WORD\\A.TXT", "Adding File", 0);
  fs::remove(root / "KOVRA" / Base(TempLogName(0)));
  FlushLogs();
  EXPECT_FALSE(Exists("AGENT.LOG"));
  EXPECT_FALSE(Exists("AGENT.LCK"));
  EXPECT_EQ(Read("AGENTERR.LOG"), NewLogHeading(true));
}

TEST_F(ActivityLogTest, UnwritableServerLogKeepsTheTempLog) {
  Write("AGENT.LOG", "earlier\r\n");
  SetAttributes("AGENT.LOG", kAttrReadOnly);
  RecordEvent("C:\\WORD\\A.TXT", "Adding File", 0);
  // Name and content are taken before the flush, as the comparison needs the state from before it.
  std::string temp = Base(TempLogName(0));
  std::string block = Read(temp);
  FlushLogs();
  EXPECT_EQ(Read("AGENT.LOG"), "earlier\r\n");
  EXPECT_EQ(Read(temp), block);
  EXPECT_FALSE(Exists("AGENT.LCK"));
  SetAttributes("AGENT.LOG", kAttrArchive);
}

TEST_F(ActivityLogTest, HeldLockMakesTheFlushGiveUpAndKeepBothTempLogs) {
  Write("AGENT.LCK", "");
  RecordEvent("PROTITLE.CNF", "Corrupted Program Title File!", -1);
  std::string activity = Base(TempLogName(0)), error = Base(TempLogName(1));
  tick = 0;
  // Swapped in after RecordEvent, so that the ticks counted below come from the flush alone.
  SystemSetClock(RunningClock);
  FlushLogs();
  EXPECT_GE(tick, 10);
  EXPECT_TRUE(Exists(activity));
  EXPECT_TRUE(Exists(error));
  // The lock belongs to another workstation, so giving up must leave it in place.
  EXPECT_TRUE(Exists("AGENT.LCK"));
  EXPECT_FALSE(Exists("AGENTERR.LOG"));
  EXPECT_FALSE(Exists("AGENTERR.LCK"));
  EXPECT_FALSE(LastLockMeasures()[0].taken);
  EXPECT_EQ(LastLockMeasures()[0].tries, 1) << "a lock still there is looked at, not created again";
  EXPECT_GT(LastLockMeasures()[0].looks, 1);
  EXPECT_EQ(LastLockMeasures()[1].tries, 0) << "the error kind is not tried after giving up";
}

// Another workstation releases the activity lock while this one waits: the
// clock's fifth reading removes the lock file behind the agent's back.
fs::path releasedLock;
// Needs releasedLock set and tick at zero beforehand. The test for equality makes the removal
// happen once, so a lock created later by the flush is not taken away.
LocalDateTime ReleasingClock() {
  if (++tick == 5) fs::remove(releasedLock);
  return {1995, 3, 14, 8, 2 + tick / 60, tick % 60};
}

TEST_F(ActivityLogTest, LockReleasedByAnotherWorkstationIsTakenAtTheNextCreate) {
  Write("AGENT.LCK", "");
  releasedLock = root / "KOVRA" / "AGENT.LCK";
  RecordEvent("C:\\WORD\\A.TXT", "Adding File", 0);
  std::string block = Read(Base(TempLogName(0)));
  tick = 0;
  SystemSetClock(ReleasingClock);
  FlushLogs();
  EXPECT_EQ(Read("AGENT.LOG"), NewLogHeading(false) + block);
  EXPECT_FALSE(Exists("AGENT.LCK"));
  EXPECT_TRUE(LastLockMeasures()[0].taken);
  EXPECT_EQ(LastLockMeasures()[0].tries, 2) << "one create that fails, one once the lock is seen gone";
  EXPECT_GE(LastLockMeasures()[0].looks, 1);
}

// A lock's age is told by the server's clock (the time the host gave the
// run's first temporary log when it was made), never by the workstation's:
// with the workstation's clock decades behind, a lock left ten minutes ago
// is broken at once; with it decades ahead, a lock taken a moment ago is
// waited for and the flush gives up.
int yearOffset = 0;
LocalDateTime SkewedClock() {
  ++tick;
  return {1995 + yearOffset, 3, 14, 8, 2 + tick / 60, tick % 60};
}

TEST_F(ActivityLogTest, LockAgeIsToldByTheServersClockNotTheWorkstations) {
  struct Case {
    const char* what;
    int yearOffset;      // the workstation's clock against 1995
    int lockAgeSeconds;  // by the host's clock
    bool broken;
  };
  for (const Case& c : {Case{"left lock, clock far behind", 0, 600, true},
                        Case{"fresh lock, clock far ahead", 100, 0, false}}) {
    SCOPED_TRACE(c.what);
    ResetActivityLog();
    fs::remove(root / "KOVRA" / "AGENT.LOG");
    Write("AGENT.LCK", "");
    fs::last_write_time(root / "KOVRA" / "AGENT.LCK",
                        fs::file_time_type::clock::now() - std::chrono::seconds(c.lockAgeSeconds));
    RecordEvent("C:\\WORD\\A.TXT", "Adding File", 0);
    std::string temp = Base(TempLogName(0));
    tick = 0;
    yearOffset = c.yearOffset;
    SystemSetClock(SkewedClock);
    FlushLogs();
    EXPECT_EQ(LastLockMeasures()[0].taken, c.broken);
    EXPECT_EQ(Exists("AGENT.LCK"), !c.broken);
    EXPECT_EQ(Exists(temp), !c.broken);
    EXPECT_EQ(Exists("AGENT.LOG"), c.broken);
    fs::remove(root / "KOVRA" / "AGENT.LCK");
    for (const auto& entry : fs::directory_iterator(root / "KOVRA")) fs::remove(entry.path());
  }
}

// The removal of the run's own lock fails (the hook plays a device error):
// it is tried again after growing pauses; one that fails every time is
// shown on the screen, also in quiet mode, and the lock stays.
TEST_F(ActivityLogTest, FailedLockRemovalIsTriedAgainAndShownWhenItKeepsFailing) {
  struct Case {
    int faults;
    bool removed;
  };
  for (const Case& c : {Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE("faults " + std::to_string(c.faults));
    ResetActivityLog();
    ScreenReset();
    quietMode = true;
    for (const auto& entry : fs::directory_iterator(root / "KOVRA")) fs::remove(entry.path());
    RecordEvent("C:\\WORD\\A.TXT", "Adding File", 0);
    HostSetLockRemovalFaults(c.faults);
    FlushLogs();
    HostSetLockRemovalFaults(0);
    EXPECT_NE(Read("AGENT.LOG").find(EventLine("C:\\WORD\\A.TXT", "Adding File")), std::string::npos);
    EXPECT_EQ(Exists("AGENT.LCK"), !c.removed);
    std::string screen;
    for (const std::string& row : Rows()) screen += row + "\n";
    EXPECT_EQ(screen.find("Cannot Remove Lock File AGENT.LCK!") != std::string::npos, !c.removed) << screen;
    EXPECT_FALSE(Exists("AGENTERR.LCK"));
    quietMode = false;
  }
}

// What the run knows is what the flush appends: a temporary log whose
// writes failed (the hook plays a full disk from its first write on) is
// rewritten whole, station line first, at the next event once the disk has
// room, and the block lands whole; one that is changed behind the run's
// back does not change the block.
TEST_F(ActivityLogTest, BlockComesFromWhatTheRunKeptAndAFailedTempLogIsRewrittenWhole) {
  HostSetWriteFaultAfter(0);
  RecordEvent("C:\\WORD\\A.TXT", "Adding File", 0);
  std::string temp = Base(TempLogName(0));
  EXPECT_EQ(Read(temp), "");
  HostSetWriteFaultAfter(-1);
  RecordEvent("C:\\WORD\\B.TXT", "Adding File", 0);
  const std::string block = kStation + "\r\n" + EventLine("C:\\WORD\\A.TXT", "Adding File") + "\r\n" +
                            EventLine("C:\\WORD\\B.TXT", "Adding File") + "\r\n";
  EXPECT_EQ(Read(temp), block);
  RecordEvent("PROTITLE.CNF", "Corrupted Program Title File!", -1);
  CloseTempLogs();
  Write(Base(TempLogName(1)), "something else\r\n");
  FlushLogs();
  EXPECT_EQ(Read("AGENT.LOG"), NewLogHeading(false) + block);
  EXPECT_EQ(Read("AGENTERR.LOG"), NewLogHeading(true) + kErrorStation + "\r\n" +
                                      EventLine("PROTITLE.CNF", "Corrupted Program Title File!!") + "\r\n");
  EXPECT_EQ(EntryCount(), 2u);
}

// Every even number from 0 to 2998 is in use, half of the range. A draw that ignored existing
// names could pass once by luck, but hardly 300 times. The loop creates no files, so the same
// number may come up again.
TEST_F(ActivityLogTest, UniqueFileNumberFollowsTheDigitRuleAndAvoidsExistingNames) {
  std::set<int> taken;
  for (int n = 0; n < 3000; n += 2) {
    Write(std::to_string(n) + ".TMP", "");
    taken.insert(n);
  }
  for (int i = 0; i < 300; ++i) {
    int n = UniqueFileNumber("TMP");
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 2999);
    EXPECT_EQ(taken.count(n), 0u) << n;
  }
}

}  // namespace
}  // namespace kovra
