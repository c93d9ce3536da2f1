// The report's log reader on lines made by the agent's own line builders:
// which lines are in the log format, where a station name ends and an item
// title begins, the dates it takes, and a log cut at every length.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/activity_log.h"
#include "tools/kovra_config/log_reader.h"

namespace kovra::config {
namespace {

LogSummary Read(LogSource source, const std::string& bytes, LogFilter filter = {}) {
  LogSummary summary;
  summary.filter = filter;
  LogReader reader = StartLog(summary, source, "AGENTERR.LOG");
  FeedLog(reader, bytes);
  FinishLog(reader);
  return summary;
}

std::string CrLf(const std::string& line) { return line + "\r\n"; }

TEST(ReportLogReader, WhichLinesAreInTheLogFormat) {
  const std::string station = StationLine("PC01", "Word", 3, 14, 1995, 8, 2, 51);
  const std::string event = EventLine("C:\\WORD\\A.TXT", "Cannot Delete File!");
  struct Case {
    std::string line;
    bool inFormat;
  };
  for (const Case& c : std::vector<Case>{
           {station, true},
           {event, true},
           {EventLine("SUBJECT", ""), true},
           {NewLogHeading(true).substr(0, 15), true},
           {"", true},
           {"Station: PC01  Word  13-14-1995 08:02:51", false},   // month 13
           {"Station: PC01  Word  02-30-1995 08:02:51", false},   // 30 February
           {"Station: PC01  Word  02-29-1996 24:00:00", false},   // hour 24
           {"Station: PC01 Word 03-14-1995 08:02:51", false},     // one blank before the date
           {"Station: PC01  Word  03-14-95 08:02:51", false},     // two-digit year
           {"Station: PC01  Word  03-14-0000 08:02:51", false},   // a year no clock gives
           {"station: PC01  03-14-1995 08:02:51", false},
           {event.substr(0, 33), false},                          // cut inside the subject column
           {"  " + std::string(31, 'X') + "  Adding File", false},  // a subject of 31
           {std::string(39, '-'), false},
       }) {
    const LogSummary s = Read(LogSource::Error, CrLf(station) + CrLf(c.line));
    EXPECT_EQ(s.foreignCount, c.inFormat ? 0 : 1) << "[" << c.line << "]";
  }
  // An event line without a station line before it belongs to no block.
  EXPECT_EQ(Read(LogSource::Error, CrLf(event)).foreignCount, 1);
}

TEST(ReportLogReader, StationNameEndsAtAKnownNameElseAtTheFirstTwoBlanks) {
  struct Case {
    std::string who;
    std::set<std::string> known;
    std::string name, title;
  };
  for (const Case& c : std::vector<Case>{
           {"PC01  Word", {}, "PC01", "Word"},
           {"PC01", {}, "PC01", ""},
           {"Desk 7  Lab  Tools", {}, "Desk 7", "Lab  Tools"},
           {"Desk  7  Lab Tools", {"Desk  7"}, "Desk  7", "Lab Tools"},
           {"Desk  7", {"Desk  7"}, "Desk  7", ""},
           {"A  B  C", {"A", "A  B"}, "A  B", "C"},
       }) {
    std::string name, title;
    SplitStationAndTitle(c.who, c.known, name, title);
    EXPECT_EQ(name, c.name) << c.who;
    EXPECT_EQ(title, c.title) << c.who;
  }
}

TEST(ReportLogReader, DatesInEachFormAndRefused) {
  struct Case {
    std::string text;
    bool valid;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{
           {"2024-03-15", true, "2024-03-15 00:00:00"},
           {"2024-03-15 09:30:05", true, "2024-03-15 09:30:05"},
           {"03-15-2024", true, "2024-03-15 00:00:00"},
           {"2024-02-29", true, "2024-02-29 00:00:00"},
           {"2023-02-29", false, ""},
           {"2024-13-01", false, ""},
           {"15.03.2024", false, ""},
           {"2024-03-15 9:30:05", false, ""},
           {"", false, ""},
       }) {
    LogStamp stamp = 0;
    ASSERT_EQ(StampFromText(c.text, stamp), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(StampText(stamp), c.shown) << c.text;
    }
  }
  LogStamp a = 0, b = 0;
  ASSERT_TRUE(StampFromText("2023-12-31 23:00:00", a) && StampFromText("2024-03-01 22:59:59", b));
  EXPECT_EQ(DaysBetween(a, b), 60);  // 61 days less a second, over a leap day
}

// A log cut at every length, as a workstation stopped mid-append leaves it:
// whole lines are read as before, the rest is one torn line, never more.
TEST(ReportLogReader, LogCutAtEveryLengthKeepsItsWholeLinesAndOneTornLine) {
  const std::string log = NewLogHeading(true) + CrLf(StationLine("PC01", "Word", 3, 14, 1995, 8, 2, 51)) +
                          CrLf(EventLine("C:\\WORD\\A.TXT", "Cannot Delete File!")) +
                          CrLf(StationLine("Säle 7", "", 3, 15, 1995, 9, 0, 0)) +
                          CrLf(EventLine("F:\\NOPE\\", "Source Directory Not Found!"));
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    const std::string part = log.substr(0, cut);
    const LogSummary s = Read(LogSource::Error, part);
    std::int64_t wholeLines = 0, events = 0;
    for (std::size_t at = 0, end; (end = part.find("\r\n", at)) != std::string::npos; at = end + 2) {
      ++wholeLines;
      if (part.compare(at, 2, "  ") == 0) ++events;
    }
    const std::size_t lastEnd = part.rfind('\n');
    const bool torn = !part.empty() && lastEnd != part.size() - 1;
    EXPECT_EQ(s.files[1].events, events) << "cut at " << cut;
    EXPECT_EQ(s.foreignCount, torn ? 1 : 0) << "cut at " << cut;
    if (torn) {
      ASSERT_EQ(s.foreign.size(), 1u);
      EXPECT_TRUE(s.foreign[0].torn);
      EXPECT_EQ(s.foreign[0].number, wholeLines + 1);
      EXPECT_EQ(s.foreign[0].text, part.substr(lastEnd == std::string::npos ? 0 : lastEnd + 1));
    }
  }
}

TEST(ReportLogReader, OverlongLineIsForeignAndKeptShortAndTheNextLineIsRead) {
  const std::string station = CrLf(StationLine("PC01", "Word", 3, 14, 1995, 8, 2, 51));
  const std::string log = station + std::string(kLongestLogLine * 3, 'x') + "\r\n" + station +
                          CrLf(EventLine("A.TXT", "Cannot Delete File!"));
  const LogSummary s = Read(LogSource::Error, log);
  ASSERT_EQ(s.foreignCount, 1);
  EXPECT_EQ(s.foreign[0].number, 2);
  EXPECT_EQ(s.foreign[0].text, std::string(kShownLineBytes, 'x'));
  EXPECT_EQ(s.files[1].blocks, 2);
  EXPECT_EQ(s.stations.at("PC01").errorMessages.at("Cannot Delete File!"), 1);
}

// The flush reads a shared log once without its lock and again, under the
// lock, from where the last block it saw began: cut at every length
// (another workstation's append half-way), the block is found whole after
// the restart, and a block is found only when it is all there.
TEST(ReportLogReader, BlocksFoundWholeAcrossARestartAtEveryCut) {
  const std::string a = CrLf(StationLine("PC01", "", 3, 14, 1995, 8, 2, 51)) + CrLf(EventLine("A.TXT", "Installing"));
  const std::string b = CrLf(StationLine("PC02", "", 3, 14, 1995, 8, 3, 0)) + CrLf(EventLine("A.TXT", "Installing")) +
                        CrLf(EventLine("B.TXT", "Installing"));
  const std::string log = NewLogHeading(false) + a + b;
  BlockPrint printA, printB, shortB;
  ASSERT_TRUE(PrintOfBlock(a, printA) && PrintOfBlock(b, printB));
  ASSERT_TRUE(PrintOfBlock(b.substr(0, b.rfind("  B.TXT")), shortB));
  for (std::size_t cut = 0; cut <= log.size(); ++cut) {
    BlockFinder finder;
    WantBlock(finder, printA);
    WantBlock(finder, printB);
    WantBlock(finder, shortB);
    FeedFinder(finder, log.substr(0, cut));
    const std::int64_t from = RestartFinder(finder);
    ASSERT_LE(from, static_cast<std::int64_t>(cut));
    FeedFinder(finder, std::string_view(log).substr(static_cast<std::size_t>(from)));
    FinishFinder(finder);
    EXPECT_TRUE(finder.found[0] && finder.found[1]) << "cut at " << cut;
    EXPECT_FALSE(finder.found[2]) << "cut at " << cut;
  }
  // A block cut short at the end of the log, or followed by a torn line of
  // its own, is not the block.
  for (const std::string& tail : {b.substr(0, b.size() - 1), b + "  B.T"}) {
    BlockFinder finder;
    WantBlock(finder, printB);
    FeedFinder(finder, tail);
    FinishFinder(finder);
    EXPECT_FALSE(finder.found[0]) << tail;
  }
  // Not one block: a torn last line, two station lines, a heading inside.
  BlockPrint none;
  for (const std::string& content : {a.substr(0, a.size() - 2), a + b, a + "\r\n", std::string("  A.TXT\r\n")})
    EXPECT_FALSE(PrintOfBlock(content, none)) << content;
}

}  // namespace
}  // namespace kovra::config
