// The keyboard over standard input. A terminal is put into non-canonical
// mode without echo and read without waiting; anything else (a file, a
// pipe, /dev/null) gives its bytes as keys, and its end closes the keyboard
// for good so that no wait for a key can hang a run without a user.
#include "platform/terminal/keyboard.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace kovra {

namespace {

int (*keySource)() = nullptr;
int inputFd = STDIN_FILENO;
bool closed = false;

// The terminal's modes as found at start-up. KeyboardRestore runs from the
// fatal-signal handler too, so what it touches is set up before and only
// read there (tcsetattr is async-signal-safe).
struct termios savedModes;
volatile std::sig_atomic_t modesSaved = 0;   // KeyboardStart found a terminal
volatile std::sig_atomic_t rawActive = 0;    // the terminal is in raw mode now

void ApplyRaw() {
  struct termios raw = savedModes;
  // Signals (Ctrl-C) stay on: the agent's handler restores the terminal.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(inputFd, TCSANOW, &raw) == 0) rawActive = 1;
}

// One byte from the host input without waiting: the byte, kNoKey, or
// kKeyboardClosed once the input has ended or failed.
int HostPoll() {
  if (closed) return kKeyboardClosed;
  struct pollfd p = {inputFd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0 || (p.revents & POLLNVAL)) {
    closed = true;
    return kKeyboardClosed;
  }
  if (ready == 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return kNoKey;
  unsigned char byte = 0;
  ssize_t n;
  do {
    n = ::read(inputFd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) return byte;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNoKey;
  // End of input (or a terminal that hung up): no key will ever come.
  closed = true;
  return kKeyboardClosed;
}

}  // namespace

int KeyPoll() {
  if (keySource != nullptr) return keySource();
  return HostPoll();
}

// A key is waiting when its byte can be read without waiting: on a
// terminal, what was typed ahead; from a file, everything that is left (so
// a pause after an error discards the rest of a key script, as it discards
// type-ahead); from a pipe, what its writer has written so far. The count
// is taken first so that a writer that never stops cannot keep this going.
void KeyDiscardWaiting() {
  if (keySource != nullptr) {
    int key;
    // An injected source that never runs dry is cut off after a screenful
    // of keys, as a BIOS keyboard buffer would be.
    for (int i = 0; i < 4096; ++i) {
      key = keySource();
      if (key == kNoKey || key == kKeyboardClosed) break;
    }
    return;
  }
  if (closed) return;
  if (::isatty(inputFd)) {
    ::tcflush(inputFd, TCIFLUSH);
    return;
  }
  int waiting = 0;
  if (::ioctl(inputFd, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 0;
  char buffer[4096];
  while (waiting > 0) {
    std::size_t want = waiting < static_cast<int>(sizeof buffer) ? static_cast<std::size_t>(waiting)
                                                                  : sizeof buffer;
    struct pollfd p = {inputFd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    ssize_t n = ::read(inputFd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the next KeyPoll sees the end of input
    waiting -= static_cast<int>(n);
  }
}

void KeyboardStart() {
  if (modesSaved || !::isatty(inputFd)) return;
  if (::tcgetattr(inputFd, &savedModes) != 0) return;
  modesSaved = 1;
  ApplyRaw();
}

void KeyboardSuspend() {
  if (rawActive && ::tcsetattr(inputFd, TCSANOW, &savedModes) == 0) rawActive = 0;
}

void KeyboardResume() {
  if (modesSaved && !rawActive) ApplyRaw();
}

void KeyboardRestore() {
  if (rawActive) {
    ::tcsetattr(inputFd, TCSANOW, &savedModes);
    rawActive = 0;
  }
}

void KeySetSource(int (*poll)()) { keySource = poll; }

void KeySetInputFd(int fd) {
  KeyboardRestore();
  modesSaved = 0;
  inputFd = fd < 0 ? STDIN_FILENO : fd;
  closed = false;
}

}  // namespace kovra
