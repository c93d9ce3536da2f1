#include "distribution/copy.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/activity_log.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "core/text_helpers.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "unit/agent_fixture.h"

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

// A new copy is linked in under a name the synchronisation has just found
// free; a file made under that name meanwhile is replaced whole, as any
// old copy is, and nothing else is left beside it.
TEST_F(CopyTest, ANameTakenAfterItWasFoundFreeIsReplacedWhole) {
  Write(root / "f" / "SRC" / "A.TXT", "new");
  EXPECT_EQ(Info("C:\\DEST\\A.TXT").year, 0);
  Write(root / "c" / "DEST" / "A.TXT", "made meanwhile");
  CopyFiles("F:\\SRC\\A.TXT", "C:\\DEST\\", Info("F:\\SRC\\A.TXT"), 1, true);
  EXPECT_EQ(Read(root / "c" / "DEST" / "A.TXT"), "new");
  EXPECT_EQ(DestEntries(), Texts{"A.TXT"});
  EXPECT_EQ(GetAttributes("C:\\DEST\\A.TXT"), kAttrArchive);
  EXPECT_EQ(Events(1), Texts{});
}

// A source looked at just before and then swapped for a link to another
// file of the drive is copied through the link, as a fresh look finds it.
TEST_F(CopyTest, ASourceSwappedForALinkInsideTheDriveIsCopiedThroughIt) {
  Write(root / "f" / "SRC" / "A.TXT", "old");
  Write(root / "f" / "SRC" / "B.TXT", "target");
  // A directory that has not changed for a while: its listing is trusted.
  const fs::path src = root / "f" / "SRC";
  fs::last_write_time(src, fs::last_write_time(src) - std::chrono::hours(1));
  const FileInfo info = Info("F:\\SRC\\A.TXT");
  fs::remove(root / "f" / "SRC" / "A.TXT");
  fs::create_symlink("B.TXT", root / "f" / "SRC" / "A.TXT");
  CopyFiles("F:\\SRC\\A.TXT", "C:\\DEST\\", info, 1);
  EXPECT_EQ(Events(1), Texts{});
  EXPECT_EQ(Read(root / "c" / "DEST" / "A.TXT"), "target");
}

// The source is only read: a program that is running (which the host will
// not open for writing) is copied like any file.
TEST_F(CopyTest, CopiesAProgramThatIsRunning) {
  const fs::path tool = root / "f" / "SRC" / "TOOL.EXE";
  fs::copy_file("/bin/sleep", tool);
  fs::permissions(tool, fs::perms::owner_all);
  struct Running {
    pid_t pid = -1;
    ~Running() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } running;
  running.pid = fork();
  ASSERT_GE(running.pid, 0);
  if (running.pid == 0) {
    execl(tool.c_str(), "TOOL.EXE", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Running once the host refuses to open it for writing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int fd = open(tool.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ETXTBSY) break;
    if (fd >= 0) close(fd);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  CopyFiles("F:\\SRC\\TOOL.EXE", "C:\\DEST\\", Info("F:\\SRC\\TOOL.EXE"), 1);
  EXPECT_EQ(Events(1), Texts{});
  EXPECT_EQ(Read(root / "c" / "DEST" / "TOOL.EXE"), Read(tool));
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

// A source that shrinks while it is copied, at a known moment: the screen
// goes to a pipe whose reading end signals the copying thread itself when
// the first bar arrives (after the copy took the source's length), and the
// handler cuts the source to half before the copy goes on.
volatile std::sig_atomic_t shrinkFd = -1;
off_t shrinkTo = 0;
void CutSource(int) {
  const int fd = shrinkFd;
  if (fd < 0) return;
  shrinkFd = -1;
  if (ftruncate(fd, shrinkTo) != 0) std::abort();
}

class ShrinkOnFirstBar {
 public:
  ShrinkOnFirstBar(const std::string& hostPath, off_t to) {
    fd_ = open(hostPath.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << hostPath;
    EXPECT_EQ(pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
    struct sigaction cut {};
    cut.sa_handler = CutSource;
    sigemptyset(&cut.sa_mask);
    sigaction(SIGIO, &cut, &previous_);
    f_owner_ex owner{F_OWNER_TID, gettid()};
    EXPECT_EQ(fcntl(pipe_[0], F_SETOWN_EX, &owner), 0);
    EXPECT_EQ(fcntl(pipe_[0], F_SETFL, O_NONBLOCK | O_ASYNC), 0);
    shrinkTo = to;
    shrinkFd = fd_;
    ScreenSetOutput(ScreenOutput::Terminal, pipe_[1]);
  }
  ~ShrinkOnFirstBar() {
    ScreenSetOutput(ScreenOutput::None, -1);
    shrinkFd = -1;
    fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    sigaction(SIGIO, &previous_, nullptr);
    close(pipe_[0]);
    close(pipe_[1]);
    if (fd_ >= 0) close(fd_);
  }
  ShrinkOnFirstBar(const ShrinkOnFirstBar&) = delete;
  ShrinkOnFirstBar& operator=(const ShrinkOnFirstBar&) = delete;

 private:
  int fd_ = -1;
  int pipe_[2] = {-1, -1};
  struct sigaction previous_ {};
};

// A copy that fails half-way leaves no temporary; a copy that was there
// before stays whole, with its attributes and its stamp (a working older
// program is worth more than none). The message and pause rows are
// blanked afterwards.
TEST_F(CopyTest, FailedCopyKeepsTheOldCopyAndBlanksTheRows) {
  struct Case {
    const char* name;
    bool fullDisk;  // else the source shrinks to half during the copy
    bool oldCopy;
    std::string screen;
  };
  const Case cases[] = {
      {"full disk, renewal", true, true, "C:\\DEST\\BIG.BIN - Copy Error #61: Disk is full!"},
      {"full disk, new file", true, false, "C:\\DEST\\BIG.BIN - Copy Error #61: Disk is full!"},
      {"source shrinks, renewal", false, true,
       "F:\\SRC\\BIG.BIN - Copy Error #62: Input past end!"},
      {"source shrinks, new file", false, false,
       "F:\\SRC\\BIG.BIN - Copy Error #62: Input past end!"},
  };
  KeySetSource(CapturingKeyboard);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : DestEntries()) fs::remove(root / "c" / "DEST" / name);
    const std::string master = Bytes(70000, 1);
    Write(root / "f" / "SRC" / "BIG.BIN", master);
    FileInfo old;
    if (c.oldCopy) {
      Write(root / "c" / "DEST" / "BIG.BIN", "the old copy");
      fs::last_write_time(root / "c" / "DEST" / "BIG.BIN",
                          fs::last_write_time(root / "c" / "DEST" / "BIG.BIN") - std::chrono::hours(50));
      SetAttributes("C:\\DEST\\BIG.BIN", kAttrReadOnly | kAttrHidden);
      old = Info("C:\\DEST\\BIG.BIN");
    }
    ScreenClear();
    bytesDone = 0;
    bytesTotal = static_cast<double>(master.size());
    ScreenMoveCursor(10, 1);
    DrawProgressBar(10);
    pauseScreen.clear();
    {
      std::optional<ShrinkOnFirstBar> shrink;
      if (c.fullDisk) SetWriteFaultAfter(20000);
      else shrink.emplace((root / "f" / "SRC" / "BIG.BIN").string(), 35000);
      CopyFiles("F:\\SRC\\BIG.BIN", "C:\\DEST\\", Info("F:\\SRC\\BIG.BIN"), 1);
      SetWriteFaultAfter(-1);
    }
    if (c.oldCopy) {
      EXPECT_EQ(DestEntries(), Texts{"BIG.BIN"});  // and no temporary beside it
      EXPECT_EQ(Read(root / "c" / "DEST" / "BIG.BIN"), "the old copy");
      FileInfo now = Info("C:\\DEST\\BIG.BIN");
      EXPECT_EQ(std::vector<int>({now.year, now.month, now.day, now.hour, now.minute, now.second,
                                  now.attributes}),
                std::vector<int>({old.year, old.month, old.day, old.hour, old.minute, old.second,
                                  old.attributes}));
    } else {
      EXPECT_EQ(DestEntries(), Texts{});
    }
    // The fault takes every write of the process, the error log's included:
    // what was recorded shows on the screen. The cursor stood behind the
    // bar of row 10 when the error came: the message ends that line and
    // takes the next ones, and all are blanked.
    ASSERT_EQ(pauseScreen.size(), 25u);
    EXPECT_EQ(pauseScreen[10], c.screen);
    EXPECT_EQ(pauseScreen[12], "Press the SPACE BAR to continue.");
    for (int r = 10; r <= 13; ++r) EXPECT_EQ(ScreenRowText(r), "") << r;
    EXPECT_EQ(ScreenCursorRow(), 10);
    if (c.fullDisk) {
      EXPECT_EQ(bytesDone, 16384.0);  // the first block only
    }
  }
  EXPECT_EQ(Events(1).back(), EventLine("C:\\DEST\\BIG.BIN", "Copy Error #62: Input past end!"));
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
