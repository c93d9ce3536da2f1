#include "distribution/copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/activity_log.h"
#include "core/main_flow.h"
#include "core/program_titles.h"
#include "core/text_helpers.h"
#include "platform/host_fs.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "unit/agent_fixture.h"
#include "workstation/file_services.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

const std::string kFilled = "\xFE";

std::string Cells(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFilled;
  return s;
}

TEST(ProgressBarText, FillsFortyCellsInProportion) {
  struct Case {
    double done, total;
    int filled;  // -1: no bar
  };
  const Case cases[] = {
      {50, 100, 20}, {0, 100, 0},   {100, 100, 40}, {250, 100, 40}, {5, 0, -1},
      {0, 0, -1},    {1, 80, 0},    {1, 79, 1},     {3, 4, 30},     {-5, 100, 0},
  };
  for (const Case& c : cases) {
    std::string text = ProgressBarText(c.done, c.total);
    if (c.filled < 0) {
      EXPECT_EQ(text, "") << c.done << "/" << c.total;
      continue;
    }
    EXPECT_EQ(text.size(), 48u);
    EXPECT_EQ(text, "0% " + Cells(c.filled) + std::string(40 - c.filled, ' ') + " 100%")
        << c.done << "/" << c.total;
  }
}

TEST(FormatStampTexts, WritesNumbersWithoutLeadingZerosInTheCountryOrder) {
  struct Case {
    int code;
    FileInfo info;
    std::string time, date;
  };
  const Case cases[] = {
      {0, {1994, 12, 31, 9, 5, 0, 0, 0}, "9:5:0", "12-31-1994"},
      {1, {1994, 12, 31, 9, 5, 0, 0, 0}, "9:5:0", "31.12.1994"},
      {2, {1994, 12, 31, 9, 5, 0, 0, 0}, "9:5:0", "1994.12.31"},
      {1, {1994, 3, 5, 14, 7, 30, 0, 0}, "14:7:30", "5.3.1994"},
      {3, {1994, 3, 5, 14, 7, 30, 0, 0}, "14:7:30", ""},
      {-1, {2001, 1, 2, 0, 0, 58, 0, 0}, "0:0:58", ""},
  };
  for (const Case& c : cases) {
    dateFormatCode = c.code;
    std::string time = "old", date = "old";
    FormatStampTexts(c.info, time, date);
    EXPECT_EQ(time, c.time) << c.code;
    EXPECT_EQ(date, c.date) << c.code;
  }
  dateFormatCode = 0;
}

int ClosedKeyboard() { return kKeyboardClosed; }

// The screen rows as the error pause last found them.
Texts pauseScreen;
int CapturingKeyboard() {
  pauseScreen.clear();
  for (int r = 1; r <= kScreenRows; ++r) pauseScreen.push_back(ScreenRowText(r));
  return kKeyboardClosed;
}

// C: is the workstation, F: the server; the logs go to F:\.
class CopyTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    MapStationAndServer();
    fs::create_directories(root / "f" / "SRC");
    EnterDirectory("C:\\DEST");
    EnterDirectory("F:\\");
    ProgramTable[1].title = PadField("Word Processor", 60);
    ProgramTable[1].logActivity = -1;
    currentProgram = 1;
    KeySetSource(ClosedKeyboard);
    pauseScreen.clear();
  }

  std::string Bytes(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
  }
  FileInfo Info(const std::string& dosName) {
    FileInfo info;
    GetFileInfo(dosName, info);
    return info;
  }
  // Host names in the destination directory (a temporary would show here).
  Texts DestEntries() {
    Texts names;
    for (const auto& e : fs::directory_iterator(root / "c" / "DEST")) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CopyTest, CopiesInBlocksAndGivesTheSourceStamp) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16384}, std::size_t{16385},
                           std::size_t{50000}}) {
    const std::string data = Bytes(size, static_cast<char>(size % 13));
    Write(root / "f" / "SRC" / "DATA.BIN", data);
    fs::last_write_time(root / "f" / "SRC" / "DATA.BIN",
                        fs::last_write_time(root / "f" / "SRC" / "DATA.BIN") - std::chrono::hours(50));
    FileInfo source = Info("F:\\SRC\\DATA.BIN");
    bytesDone = 0;
    CopyFiles("F:\\SRC\\DATA.BIN", "C:\\DEST\\", source, 1);
    EXPECT_EQ(Read(root / "c" / "DEST" / "DATA.BIN"), data) << size;
    EXPECT_EQ(bytesDone, static_cast<double>(size)) << size;
    FileInfo copy = Info("C:\\DEST\\DATA.BIN");
    EXPECT_EQ(std::vector<int>({copy.year, copy.month, copy.day, copy.hour, copy.minute, copy.second}),
              std::vector<int>({source.year, source.month, source.day, source.hour, source.minute,
                                source.second}))
        << size;
    EXPECT_EQ(copy.attributes, kAttrArchive) << size;
  }
  EXPECT_EQ(DestEntries(), Texts{"DATA.BIN"});
  EXPECT_EQ(TempLogName(1), "");
}

TEST_F(CopyTest, DestinationForms) {
  Write(root / "f" / "SRC" / "A.TXT", "alpha");
  FileInfo source = Info("F:\\SRC\\A.TXT");
  CopyFiles("F:\\SRC\\A.TXT", "C:", source, -1);  // the drive's current directory
  EXPECT_EQ(Read(root / "c" / "DEST" / "A.TXT"), "alpha");
  CopyFiles("F:\\SRC\\A.TXT", "C:\\DEST\\B.TXT", source, -1);
  EXPECT_EQ(Read(root / "c" / "DEST" / "B.TXT"), "alpha");
  CopyFiles("", "C:\\DEST\\", source, -1);
  CopyFiles("F:\\SRC\\A.TXT", "", source, -1);
  EXPECT_EQ(DestEntries(), (Texts{"A.TXT", "B.TXT"}));
}

TEST_F(CopyTest, OverwritesAReadOnlyDestination) {
  Write(root / "f" / "SRC" / "A.TXT", "new");
  Write(root / "c" / "DEST" / "A.TXT", "old contents");
  SetAttributes("C:\\DEST\\A.TXT", kAttrReadOnly | kAttrHidden);
  CopyFiles("F:\\SRC\\A.TXT", "C:\\DEST\\", Info("F:\\SRC\\A.TXT"), 1);
  EXPECT_EQ(Read(root / "c" / "DEST" / "A.TXT"), "new");
  EXPECT_EQ(GetAttributes("C:\\DEST\\A.TXT"), kAttrArchive);
}

TEST_F(CopyTest, WildcardSourceCopiesEveryMatch) {
  Write(root / "f" / "SRC" / "ONE.TXT", "1");
  Write(root / "f" / "SRC" / "TWO.TXT", "2");
  Write(root / "f" / "SRC" / "SKIP.DAT", "3");
  CopyFiles("F:\\SRC\\*.TXT", "C:\\DEST\\", Info("F:\\SRC\\ONE.TXT"), 1);
  EXPECT_EQ(DestEntries(), (Texts{"ONE.TXT", "TWO.TXT"}));
  EXPECT_EQ(Read(root / "c" / "DEST" / "TWO.TXT"), "2");
  // A pattern that matches one file copies that file under its own name.
  CopyFiles("F:\\SRC\\*.DAT", "C:\\DEST\\", Info("F:\\SRC\\SKIP.DAT"), 1);
  EXPECT_EQ(Read(root / "c" / "DEST" / "SKIP.DAT"), "3");
}

TEST_F(CopyTest, MissingSourceIsCopyErrorZero) {
  KeySetSource(CapturingKeyboard);
  ScreenMoveCursor(6, 1);
  CopyFiles("F:\\SRC\\NONE.TXT", "C:\\DEST\\", FileInfo{}, 1);
  EXPECT_EQ(Events(1), Texts{EventLine("F:\\SRC\\NONE.TXT", "Copy Error #0: Undefined error!")});
  ASSERT_EQ(pauseScreen.size(), 25u);
  EXPECT_EQ(pauseScreen[6], "F:\\SRC\\NONE.TXT - Copy Error #0: Undefined error!");
  EXPECT_EQ(pauseScreen[8], "Press the SPACE BAR to continue.");
  for (int r = 6; r <= 9; ++r) EXPECT_EQ(ScreenRowText(r), "") << r;
  EXPECT_EQ(ScreenCursorRow(), 6);
  EXPECT_EQ(DestEntries(), Texts{});
}

TEST_F(CopyTest, FailingWriteDeletesTheDestinationAndBlanksTheRows) {
  KeySetSource(CapturingKeyboard);
  Write(root / "f" / "SRC" / "BIG.BIN", Bytes(40000, 1));
  Write(root / "c" / "DEST" / "BIG.BIN", "the old copy");
  bytesTotal = 40000;
  ScreenMoveCursor(10, 1);
  DrawProgressBar(10);
  SetWriteFaultAfter(20000);
  CopyFiles("F:\\SRC\\BIG.BIN", "C:\\DEST\\", Info("F:\\SRC\\BIG.BIN"), 1);
  SetWriteFaultAfter(-1);
  // The fault takes every write of the process, the error log's included:
  // what was recorded shows on the screen.
  EXPECT_EQ(DestEntries(), Texts{});  // neither the temporary nor the old copy
  ASSERT_EQ(pauseScreen.size(), 25u);
  // The cursor stood behind the bar of row 10 when the error came: the
  // message ends that line and takes the next ones, and all are blanked.
  EXPECT_EQ(pauseScreen[10], "C:\\DEST\\BIG.BIN - Copy Error #61: Disk is full!");
  EXPECT_EQ(pauseScreen[12], "Press the SPACE BAR to continue.");
  for (int r = 10; r <= 13; ++r) EXPECT_EQ(ScreenRowText(r), "") << r;
  EXPECT_EQ(ScreenCursorRow(), 10);
  EXPECT_EQ(bytesDone, 16384.0);  // the first block only
}

TEST_F(CopyTest, QuietModeStillRingsAndPausesSilently) {
  quietMode = true;
  CopyFiles("F:\\SRC\\NONE.TXT", "C:\\DEST\\", FileInfo{}, 1);
  EXPECT_EQ(Events(1), Texts{EventLine("F:\\SRC\\NONE.TXT", "Copy Error #0: Undefined error!")});
  for (int r = 1; r <= kScreenRows; ++r) EXPECT_EQ(ScreenRowText(r), "") << r;
}

TEST_F(CopyTest, ProgressBarDrawsAtItsRowAndRepairsWhatCoveredIt) {
  bytesTotal = 0;
  DrawProgressBar(4);
  EXPECT_EQ(progressRow, 4);
  EXPECT_EQ(ScreenRowText(4), "");
  bytesTotal = 100;
  bytesDone = 50;
  DrawProgressBar(0);
  EXPECT_EQ(ScreenRowText(4), "0% " + Cells(20) + std::string(20, ' ') + " 100%");
  EXPECT_EQ(ScreenCursorColumn(), 49);
  ScreenMoveCursor(4, 1);
  ScreenWrite("Source File Does Not Exist!");
  DrawProgressBar(0);
  EXPECT_EQ(ScreenRowText(4), "0% " + Cells(20) + std::string(20, ' ') + " 100%");
  quietMode = true;
  bytesDone = 100;
  DrawProgressBar(0);
  EXPECT_EQ(ScreenRowText(4), "0% " + Cells(20) + std::string(20, ' ') + " 100%");
}

}  // namespace
}  // namespace kovra
