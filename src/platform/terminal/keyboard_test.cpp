/*
 * Runs the keyboard against pipes, files, /dev/null, a closed descriptor, an injected source and a
 * pseudo-terminal. The keyboard keeps its descriptor, key source and end-of-input flag in state
 * shared by the whole process, so tests point it at their own input first and put standard input
 * back before the next test. The fixture does this for the pipe tests, and the terminal test does
 * it by hand.
 */
#include "platform/terminal/keyboard.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeySetSource(nullptr);
    ASSERT_EQ(::pipe(pipe_), 0);
  }
  // The keyboard leaves the pipe before the pipe is closed, so it never holds a descriptor number
  // that the system may hand out again.
  void TearDown() override {
    KeySetInputFd(-1);
    KeySetSource(nullptr);
    ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }
  void Type(const std::string& bytes) {
    ASSERT_EQ(::write(pipe_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter() {
    ::close(pipe_[1]);
    // Marks the write end as closed, so that TearDown does not close the same number twice.
    pipe_[1] = -1;
  }
  int pipe_[2] = {-1, -1};
};

TEST_F(KeyboardTest, EachByteIsOneKeyAndAnEmptyPipeDoesNotWait) {
  KeySetInputFd(pipe_[0]);
  EXPECT_EQ(KeyPoll(), kNoKey);
  // The length is given because the text holds a NUL, at which a plain string literal would end.
  // Byte 0xFF must come back as 255 and not as -1, which is kNoKey.
  Type(std::string("a\xff\0 ", 4));
  EXPECT_EQ(KeyPoll(), 'a');
  EXPECT_EQ(KeyPoll(), 255);
  EXPECT_EQ(KeyPoll(), 0);
  EXPECT_EQ(KeyPoll(), ' ');
  EXPECT_EQ(KeyPoll(), kNoKey);
}

TEST_F(KeyboardTest, EndOfInputClosesTheKeyboardForGood) {
  KeySetInputFd(pipe_[0]);
  Type("x");
  CloseWriter();
  EXPECT_EQ(KeyPoll(), 'x');
  // The first call reads the end of the pipe and sets the closed flag, and the later ones answer
  // from the flag.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(KeyPoll(), kKeyboardClosed);
  KeyDiscardWaiting();
  EXPECT_EQ(KeyPoll(), kKeyboardClosed);
}

TEST_F(KeyboardTest, DiscardTakesWhatIsWaitingButNotWhatComesLater) {
  KeySetInputFd(pipe_[0]);
  Type("typed ahead");
  KeyDiscardWaiting();
  EXPECT_EQ(KeyPoll(), kNoKey);
  Type(" ");
  EXPECT_EQ(KeyPoll(), ' ');
}

TEST_F(KeyboardTest, FilesAndDevNullEndEveryWait) {
  char path[] = "/tmp/kovra-keys-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "ab", 2), 2);
  ::lseek(fd, 0, SEEK_SET);
  KeySetInputFd(fd);
  EXPECT_EQ(KeyPoll(), 'a');
  EXPECT_EQ(KeyPoll(), 'b');
  EXPECT_EQ(KeyPoll(), kKeyboardClosed);
  ::lseek(fd, 0, SEEK_SET);
  // Setting the descriptor again clears the closed flag. Rewinding the file alone would not do, as
  // the keyboard would still answer that it is closed.
  KeySetInputFd(fd);
  KeyDiscardWaiting();
  EXPECT_EQ(KeyPoll(), kKeyboardClosed) << "the rest of a file is waiting";
  ::close(fd);
  ::unlink(path);

  int null = ::open("/dev/null", O_RDONLY);
  KeySetInputFd(null);
  EXPECT_EQ(KeyPoll(), kKeyboardClosed);
  ::close(null);
}

TEST_F(KeyboardTest, ClosedDescriptorIsAClosedKeyboard) {
  // Duplicating and closing gives a number that was valid and now is not open, which poll reports
  // as POLLNVAL.
  int fd = ::dup(pipe_[0]);
  ::close(fd);
  KeySetInputFd(fd);
  EXPECT_EQ(KeyPoll(), kKeyboardClosed);
}

// Kept outside the test because a key source is a plain function pointer and cannot capture a
// local variable.
std::vector<int> injected;
int InjectedPoll() {
  if (injected.empty()) return kNoKey;
  int key = injected.front();
  injected.erase(injected.begin());
  return key;
}

TEST_F(KeyboardTest, InjectedSourceIsAskedAndDrainedByDiscard) {
  KeySetSource(InjectedPoll);
  injected = {'q', ' ', 'z'};
  EXPECT_EQ(KeyPoll(), 'q');
  // Discard asks the source until it answers kNoKey, here after ' ' and 'z'.
  KeyDiscardWaiting();
  EXPECT_TRUE(injected.empty());
  EXPECT_EQ(KeyPoll(), kNoKey);
}

TEST(KeyboardTerminalTest, RawWhileRunningNormalWhileSuspendedAndRestored) {
  // What is written to the master arrives as typed input on the slave. O_NOCTTY keeps the pair
  // from becoming the test's controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Asks the terminal itself, so the checks see the modes really in force and not the keyboard's
  // own record.
  auto modes = [&] {
    struct termios t {};
    ::tcgetattr(slave, &t);
    return t.c_lflag & (ICANON | ECHO);
  };
  const tcflag_t normal = modes();
  ASSERT_EQ(normal, static_cast<tcflag_t>(ICANON | ECHO));

  KeySetInputFd(slave);
  KeyboardStart();
  EXPECT_EQ(modes(), 0u);
  EXPECT_EQ(KeyPoll(), kNoKey);
  ASSERT_EQ(::write(master, "k", 1), 1);
  int key = kNoKey;
  // The byte may take a moment to cross the terminal, so it is polled for up to 200 times, a
  // millisecond apart, before the test fails.
  for (int i = 0; i < 200 && key == kNoKey; ++i) {
    key = KeyPoll();
    if (key == kNoKey) ::usleep(1000);
  }
  EXPECT_EQ(key, 'k') << "a key comes without Enter";

  KeyboardSuspend();
  EXPECT_EQ(modes(), normal);
  KeyboardResume();
  EXPECT_EQ(modes(), 0u);
  KeyboardRestore();
  EXPECT_EQ(modes(), normal);
  // A second restore must change nothing, since exit and a signal handler may both call it.
  KeyboardRestore();
  EXPECT_EQ(modes(), normal);

  // Done while the slave is still open, because changing the descriptor also restores the modes of
  // the old one if they are raw.
  KeySetInputFd(-1);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace kovra
