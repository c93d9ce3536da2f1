#include "platform/sftp/sftp_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

extern char** environ;

namespace kovra {

namespace {

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A request sent and not yet asked for: its type (to check the kind of
// its reply) and, once it came, the reply.
struct Slot {
  std::uint8_t type = 0;
  bool answered = false;
  bool unwanted = false;  // nobody waits for it: dropped when it comes
  int error = 0;
  SftpReply reply;
};

// The kinds of reply a request can have besides STATUS.
bool ReplyFits(std::uint8_t request, std::uint8_t reply) {
  if (reply == kSftpStatus) return true;
  switch (request) {
    case kSftpOpen: case kSftpOpendir: return reply == kSftpHandle;
    case kSftpRead: return reply == kSftpData;
    case kSftpLstat: case kSftpStat: case kSftpFstat: return reply == kSftpAttrs;
    case kSftpReaddir: case kSftpRealpath: return reply == kSftpName;
    case kSftpExtended: return reply == kSftpExtendedReply;
    default: return false;
  }
}

// --- The trace (KOVRA_SFTP_TRACE=<file>) ---------------------------------------------
// Per asker and request kind: the requests sent, the times the caller
// waited for a reply that had not come yet (serial round trips) and the
// time spent waiting; written to the file at the program's end.

struct TraceCount {
  std::uint64_t sent = 0;
  std::uint64_t waits = 0;
  long long waitUs = 0;
};

const char* gAsker = "-";
std::map<std::string, TraceCount>* gTrace = nullptr;

long long NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The start of a session, traced as one wait: ssh's connection and login
// and the SFTP hello.
constexpr std::uint8_t kTraceConnect = 255;

const char* KindName(std::uint8_t type) {
  switch (type) {
    case 0: return "(window full)";
    case kTraceConnect: return "(ssh and hello)";
    case kSftpOpen: return "OPEN";
    case kSftpClose: return "CLOSE";
    case kSftpRead: return "READ";
    case kSftpWrite: return "WRITE";
    case kSftpLstat: return "LSTAT";
    case kSftpFstat: return "FSTAT";
    case kSftpSetstat: return "SETSTAT";
    case kSftpFsetstat: return "FSETSTAT";
    case kSftpOpendir: return "OPENDIR";
    case kSftpReaddir: return "READDIR";
    case kSftpRemove: return "REMOVE";
    case kSftpMkdir: return "MKDIR";
    case kSftpRmdir: return "RMDIR";
    case kSftpRealpath: return "REALPATH";
    case kSftpStat: return "STAT";
    case kSftpRename: return "RENAME";
    case kSftpExtended: return "EXTENDED";
    default: return "OTHER";
  }
}

void WriteTrace() {
  const char* file = std::getenv("KOVRA_SFTP_TRACE");
  if (!gTrace || !file) return;
  FILE* out = std::fopen(file, "a");
  if (!out) return;
  std::uint64_t sent = 0, waits = 0;
  long long us = 0;
  for (const auto& [key, c] : *gTrace) {
    std::fprintf(out, "%-32s sent %7llu  waits %6llu  %9.1f ms\n", key.c_str(),
                 static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.waits), c.waitUs / 1000.0);
    sent += c.sent;
    waits += c.waits;
    us += c.waitUs;
  }
  std::fprintf(out, "%-32s sent %7llu  waits %6llu  %9.1f ms\n\n", "all", static_cast<unsigned long long>(sent),
               static_cast<unsigned long long>(waits), us / 1000.0);
  std::fclose(out);
}

TraceCount* Traced(std::uint8_t type) {
  if (!gTrace) {
    static const bool wanted = std::getenv("KOVRA_SFTP_TRACE") != nullptr;
    if (!wanted) return nullptr;
    gTrace = new std::map<std::string, TraceCount>;
    std::atexit(WriteTrace);
  }
  return &(*gTrace)[std::string(gAsker) + " " + KindName(type)];
}

}  // namespace

void SftpTraceAsker(const char* asker) { gAsker = asker ? asker : "-"; }

struct SftpSession {
  pid_t pid = -1;
  int toServer = -1;    // ssh's standard input
  int fromServer = -1;  // ssh's standard output
  int sshErrors = -1;   // ssh's standard error
  int timeoutMs = 30000;
  std::size_t window = 64;
  std::uint32_t nextId = 1;
  std::string out;  // encoded requests not yet written
  std::size_t outAt = 0;
  std::string in;   // bytes read, not yet a whole packet
  std::string errorText;  // what ssh wrote on its standard error (the last 16 KiB)
  bool greeted = false;
  SftpHello hello;
  std::unordered_map<std::uint32_t, Slot> slots;
  std::size_t inFlight = 0;
  std::size_t mostInFlight = 0;
  bool lost = false;
  std::string lostReason;
};

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The last line ssh wrote that says something: ssh ends its complaints
// with the conclusion ("Host key verification failed.", "Permission
// denied (publickey).", "ssh: connect to host ... Connection refused").
std::string LastLine(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) return line;
    end = start == 0 ? 0 : start - 1;
  }
  return "";
}

void KeepErrors(SftpSession& s, const char* bytes, std::size_t n) {
  s.errorText.append(bytes, n);
  if (s.errorText.size() > 16384) s.errorText.erase(0, s.errorText.size() - 16384);
}

// Reads what ssh still writes on its standard error after it ended (or
// for at most waitMs), so that its last words are there for the reason.
void DrainErrors(SftpSession& s, int waitMs) {
  long long deadline = NowMs() + waitMs;
  while (s.sshErrors >= 0) {
    pollfd p{s.sshErrors, POLLIN, 0};
    int left = static_cast<int>(std::max(0LL, deadline - NowMs()));
    int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    char buffer[4096];
    ssize_t n = read(s.sshErrors, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      CloseFd(s.sshErrors);
      return;
    }
    KeepErrors(s, buffer, static_cast<std::size_t>(n));
  }
}

// The connection is gone: every request waiting is answered kSftpLost,
// and so is every later one. ssh is killed (nothing it could still send
// would be believed) and its last words kept for the reason.
void Lose(SftpSession& s, const std::string& reason, bool askSsh) {
  if (s.lost) return;
  s.lost = true;
  CloseFd(s.toServer);
  CloseFd(s.fromServer);
  if (s.pid > 0) {
    if (!askSsh) kill(s.pid, SIGKILL);
    DrainErrors(s, 1000);
  }
  std::string said = askSsh ? LastLine(s.errorText) : "";
  s.lostReason = said.empty() ? reason : said;
  for (auto it = s.slots.begin(); it != s.slots.end();) {
    if (it->second.unwanted) {
      it = s.slots.erase(it);
      continue;
    }
    if (!it->second.answered) {
      it->second.answered = true;
      it->second.error = kSftpLost;
    }
    ++it;
  }
  s.inFlight = 0;
  s.out.clear();
  s.outAt = 0;
}

// Takes the whole packets read so far; false when the stream broke.
bool TakePackets(SftpSession& s) {
  std::size_t at = 0;
  for (;;) {
    std::string_view rest = std::string_view(s.in).substr(at);
    long length = SftpFrameLength(rest);
    if (length < 0) {
      Lose(s, s.greeted ? "the server sent a malformed packet"
                        : "the server did not answer as an SFTP server", false);
      return false;
    }
    if (length == 0) break;
    std::string_view packet = rest.substr(0, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    if (!s.greeted) {
      if (!SftpDecodeHello(packet, kSftpVersion, s.hello)) {
        Lose(s, "the server did not answer as an SFTP server", false);
        return false;
      }
      s.greeted = true;
      continue;
    }
    SftpReply reply;
    if (!SftpDecodeReply(packet, reply)) {
      Lose(s, "the server sent a malformed reply", false);
      return false;
    }
    auto it = s.slots.find(reply.id);
    if (it == s.slots.end() || it->second.answered || !ReplyFits(it->second.type, reply.type)) {
      Lose(s, "the server sent a reply that fits no request", false);
      return false;
    }
    Slot& slot = it->second;
    if (slot.unwanted) {
      s.slots.erase(it);
      --s.inFlight;
      continue;
    }
    slot.answered = true;
    slot.error = reply.type == kSftpStatus ? SftpErrorOfStatus(reply.code) : 0;
    slot.reply = std::move(reply);
    --s.inFlight;
  }
  s.in.erase(0, at);
  return true;
}

// Writes what it can of the requests queued, without SIGPIPE: a closed
// pipe is EPIPE here and the session lost (the signal is blocked around
// the write and taken back when it was ours; its disposition stays as it
// is for the programs the agent runs).
void WriteQueued(SftpSession& s) {
  sigset_t pipeSignal, previous, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  bool wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  ssize_t n = write(s.toServer, s.out.data() + s.outAt, s.out.size() - s.outAt);
  int writeError = errno;
  if (n < 0 && writeError == EPIPE && !wasPending) {
    timespec now{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (n > 0) {
    s.outAt += static_cast<std::size_t>(n);
    if (s.outAt == s.out.size()) {
      s.out.clear();
      s.outAt = 0;
    }
    return;
  }
  if (n < 0 && (writeError == EAGAIN || writeError == EINTR)) return;
  Lose(s, "the connection to the server broke", true);
}

// One round of waiting: writes queued requests, reads replies and ssh's
// complaints, for at most the session's timeout since anything came.
// Returns false when the session is lost.
bool Pump(SftpSession& s, long long& lastHeard) {
  if (s.lost) return false;
  pollfd p[3];
  int count = 0;
  int outIndex = -1, inIndex = -1, errIndex = -1;
  if (s.outAt < s.out.size()) {
    outIndex = count;
    p[count++] = {s.toServer, POLLOUT, 0};
  }
  inIndex = count;
  p[count++] = {s.fromServer, POLLIN, 0};
  if (s.sshErrors >= 0) {
    errIndex = count;
    p[count++] = {s.sshErrors, POLLIN, 0};
  }
  long long left = lastHeard + s.timeoutMs - NowMs();
  if (left <= 0) {
    Lose(s, "the server did not answer within " + std::to_string(s.timeoutMs / 1000) + "." +
                std::to_string(s.timeoutMs % 1000 / 100) + " s", false);
    return false;
  }
  int ready = poll(p, static_cast<nfds_t>(count), static_cast<int>(left));
  if (ready < 0) {
    if (errno == EINTR) return true;
    Lose(s, std::string("cannot wait for the server: ") + std::strerror(errno), false);
    return false;
  }
  if (ready == 0) return true;
  if (errIndex >= 0 && p[errIndex].revents) {
    char buffer[4096];
    ssize_t n = read(s.sshErrors, buffer, sizeof buffer);
    if (n > 0) KeepErrors(s, buffer, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) CloseFd(s.sshErrors);
  }
  if (outIndex >= 0 && (p[outIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
    WriteQueued(s);
    if (s.lost) return false;
  }
  if (p[inIndex].revents) {
    char buffer[65536];
    ssize_t n = read(s.fromServer, buffer, sizeof buffer);
    if (n > 0) {
      lastHeard = NowMs();
      s.in.append(buffer, static_cast<std::size_t>(n));
      return TakePackets(s);
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    Lose(s, "the connection to the server ended", true);
    return false;
  }
  return true;
}

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Starts ssh in a session of its own (no terminal to prompt on, and the
// terminal's signals meant for the agent do not reach it) with the
// default signal dispositions and mask, its standard input, output and
// error on pipes and no other descriptor of the agent's.
bool StartSsh(SftpSession& s, std::vector<std::string> args, std::string& why) {
  int input[2] = {-1, -1}, output[2] = {-1, -1}, errors[2] = {-1, -1};
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
      pipe2(errors, O_CLOEXEC) != 0) {
    why = std::string("cannot make pipes for ssh: ") + std::strerror(errno);
    for (int* pair : {input, output, errors})
      for (int i = 0; i < 2; ++i)
        if (pair[i] >= 0) close(pair[i]);
    return false;
  }
  // Pipes of 1 MiB where the system allows it (the most an unprivileged
  // process may ask for by default): ssh goes on taking the server's data
  // while the caller writes out what it read, and writes sent behind fit
  // in without a wait.
  for (int fd : {input[1], output[0]}) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  // Nothing else of the agent's (an open log, a lock file, the terminal)
  // stays open in ssh and its proxies.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(input[0]);
  close(output[1]);
  close(errors[1]);
  if (spawned != 0) {
    why = "cannot run " + args[0] + ": " + std::strerror(spawned);
    close(input[1]);
    close(output[0]);
    close(errors[0]);
    return false;
  }
  s.pid = pid;
  s.toServer = input[1];
  s.fromServer = output[0];
  s.sshErrors = errors[0];
  SetNonBlocking(s.toServer);
  SetNonBlocking(s.fromServer);
  SetNonBlocking(s.sshErrors);
  return true;
}

// Waits for ssh to end, at most waitMs, then kills it. ssh closes its
// standard error as it ends: that is what is waited for, then its status.
void Reap(SftpSession& s, int waitMs) {
  if (s.pid <= 0) return;
  long long deadline = NowMs() + waitMs;
  DrainErrors(s, waitMs);
  while (waitpid(s.pid, nullptr, WNOHANG) != s.pid) {
    if (NowMs() >= deadline) {
      kill(s.pid, SIGKILL);
      waitpid(s.pid, nullptr, 0);
      break;
    }
    timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  s.pid = -1;
}

SftpRequest Request(std::uint8_t type) {
  SftpRequest q;
  q.type = type;
  return q;
}

SftpRequest PathRequest(std::uint8_t type, const std::string& path) {
  SftpRequest q = Request(type);
  q.path = path;
  return q;
}

SftpRequest HandleRequest(std::uint8_t type, const std::string& handle) {
  SftpRequest q = Request(type);
  q.handle = handle;
  return q;
}

SftpRequest ExtensionRequest(const char* extension) {
  SftpRequest q = Request(kSftpExtended);
  q.extension = extension;
  return q;
}

// One request whose answer is a status.
int Call(SftpSession& s, SftpRequest q) {
  SftpReply reply;
  return SftpAwait(s, SftpSend(s, std::move(q)), reply);
}

// An extension request, when the server offers it.
int CallExtension(SftpSession& s, SftpRequest q) {
  if (s.lost) return kSftpLost;
  if (!SftpHasExtension(s, q.extension)) return ENOTSUP;
  return Call(s, std::move(q));
}

SftpStat StatOf(int error, SftpReply& reply) {
  SftpStat st;
  st.error = error;
  if (error == 0 && reply.type != kSftpAttrs) st.error = EINVAL;
  if (st.error == 0) st.attrs = std::move(reply.attrs);
  return st;
}

// A file being read whole: the reads in flight for it and what came.
struct Reading {
  std::string handle;
  int error = 0;
  std::string data;
  std::uint64_t size = UINT64_MAX;   // FSTAT's size, until it comes: unknown
  std::uint64_t limit = kSftpMaxData;  // reads are sent for offsets below it
  std::uint64_t next = 0;              // the next offset to read
  std::uint64_t end = UINT64_MAX;      // where the file was seen to end
  std::uint64_t received = 0;          // bytes placed below end
  bool queued = false;                 // waiting for room in the window
};

struct Piece {
  std::size_t file;
  std::uint32_t id;
  bool isSize;  // the FSTAT
  std::uint64_t offset;
  std::uint32_t length;
};

// Reads every file whole with its reads in flight together. Each file
// starts with an FSTAT and a first READ at once; the FSTAT's size tells
// how far to read, so a small file costs one round trip. A read that
// comes back short before that size asks again for the rest; a file that
// grew is read on until a read finds its end.
void ReadWhole(SftpSession& s, std::vector<Reading>& files) {
  std::deque<Piece> pieces;
  std::deque<std::size_t> waiting;  // files that stopped for the window
  auto sendMore = [&](std::size_t index) {
    Reading& f = files[index];
    auto wants = [&] { return f.error == 0 && f.next < f.limit && f.next < f.end && !s.lost; };
    while (wants() && s.inFlight < s.window) {
      SftpRequest q = HandleRequest(kSftpRead, f.handle);
      q.offset = f.next;
      q.length = kSftpMaxData;
      pieces.push_back({index, SftpSend(s, q), false, f.next, kSftpMaxData});
      f.next += kSftpMaxData;
    }
    if (wants() && !f.queued) {
      f.queued = true;
      waiting.push_back(index);
    }
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].error != 0) continue;
    pieces.push_back({i, SftpSend(s, HandleRequest(kSftpFstat, files[i].handle)), true, 0, 0});
  }
  for (std::size_t i = 0; i < files.size(); ++i) sendMore(i);
  while (!pieces.empty()) {
    Piece piece = pieces.front();
    pieces.pop_front();
    Reading& f = files[piece.file];
    SftpReply reply;
    int error = SftpAwait(s, piece.id, reply);
    if (piece.isSize) {
      if (error == kSftpLost && f.error == 0) f.error = error;
      if (error == 0 && (reply.attrs.flags & kSftpAttrSize)) {
        f.size = reply.attrs.size;
        f.limit = std::max(f.limit, f.size + 1);
      }
    } else if (error == kSftpLost || (error != 0 && error != ENODATA)) {
      if (f.error == 0) f.error = error;
    } else if (error == ENODATA || reply.data.empty()) {
      f.end = std::min(f.end, piece.offset);
    } else {
      std::uint64_t got = std::min<std::uint64_t>(reply.data.size(), piece.length);
      std::uint64_t stop = piece.offset + got;
      if (f.data.size() < stop) f.data.resize(stop);
      std::memcpy(f.data.data() + piece.offset, reply.data.data(), got);
      f.received += got;
      if (got < piece.length) {
        if (f.size != UINT64_MAX && stop >= f.size) {
          f.end = std::min(f.end, stop);
        } else if (!s.lost) {
          SftpRequest q = HandleRequest(kSftpRead, f.handle);
          q.offset = stop;
          q.length = static_cast<std::uint32_t>(piece.length - got);
          pieces.push_back({piece.file, SftpSend(s, q), false, stop, q.length});
        }
      } else {
        f.limit = std::max(f.limit, stop + 1);
      }
    }
    sendMore(piece.file);
    // Files that found the window full have their turn as it frees.
    while (!waiting.empty() && s.inFlight < s.window) {
      std::size_t next = waiting.front();
      waiting.pop_front();
      files[next].queued = false;
      sendMore(next);
    }
  }
  for (Reading& f : files) {
    if (f.error != 0) continue;
    // The end never seen, or a hole the server never filled.
    if (f.end == UINT64_MAX || f.received < f.end) {
      f.error = s.lost ? kSftpLost : EIO;
      continue;
    }
    f.data.resize(f.end);
  }
}

}  // namespace

int SftpErrorOfStatus(std::uint32_t code) {
  switch (code) {
    case kSftpOk: return 0;
    case kSftpEof: return ENODATA;
    case kSftpNoSuchFile: return ENOENT;
    case kSftpPermissionDenied: return EACCES;
    case kSftpFailure: return EPERM;
    case kSftpBadMessage: return EINVAL;
    case kSftpNoConnection: case kSftpConnectionLost: return kSftpLost;
    case kSftpOpUnsupported: return ENOTSUP;
    default: return EIO;
  }
}

SftpSession* SftpConnect(const SftpTarget& target, const SftpConnectOptions& options,
                         std::string& why) {
  const long long started = NowUs();
  auto* s = new SftpSession;
  s->timeoutMs = std::max(1, options.timeoutMs);
  s->window = static_cast<std::size_t>(std::max(1, options.window));
  if (!StartSsh(*s, SftpSshCommand(options.ssh, target, options.sshOptions), why)) {
    delete s;
    return nullptr;
  }
  SftpHello init;
  SftpEncodeHello(kSftpInit, init, s->out);
  long long lastHeard = NowMs();
  while (!s->greeted && Pump(*s, lastHeard)) {
  }
  if (TraceCount* c = Traced(kTraceConnect)) {
    ++c->waits;
    c->waitUs += NowUs() - started;
  }
  if (!s->greeted) {
    why = s->lostReason;
    SftpDisconnect(s);
    return nullptr;
  }
  if (s->hello.version < 3) {
    why = "the server speaks SFTP version " + std::to_string(s->hello.version) + ", not 3";
    SftpDisconnect(s);
    return nullptr;
  }
  return s;
}

void SftpDisconnect(SftpSession* s) {
  if (s == nullptr) return;
  // The end of ssh's input ends the channel and ssh with it.
  CloseFd(s->toServer);
  CloseFd(s->fromServer);
  Reap(*s, 1000);
  CloseFd(s->sshErrors);
  delete s;
}

bool SftpHasExtension(const SftpSession& s, std::string_view name) {
  for (const auto& [extension, data] : s.hello.extensions)
    if (extension == name) return true;
  return false;
}

void SftpSetTimeout(SftpSession& s, int timeoutMs) { s.timeoutMs = std::max(1, timeoutMs); }

bool SftpIsLost(const SftpSession& s) { return s.lost; }
std::size_t SftpMostInFlight(const SftpSession& s) { return s.mostInFlight; }
const std::string& SftpLostReason(const SftpSession& s) { return s.lostReason; }

std::uint32_t SftpSend(SftpSession& s, SftpRequest request) {
  long long lastHeard = NowMs();
  if (!s.lost && s.inFlight >= s.window) {
    TraceCount* c = Traced(0);  // the window full
    const long long from = c ? NowUs() : 0;
    while (!s.lost && s.inFlight >= s.window) Pump(s, lastHeard);
    if (c) {
      ++c->waits;
      c->waitUs += NowUs() - from;
    }
  }
  std::uint32_t id = s.nextId++;
  if (s.nextId == 0) s.nextId = 1;
  Slot& slot = s.slots[id];
  slot.type = request.type;
  if (s.lost) {
    slot.answered = true;
    slot.error = kSftpLost;
    return id;
  }
  request.id = id;
  if (TraceCount* c = Traced(request.type)) ++c->sent;
  SftpEncodeRequest(request, s.out);
  ++s.inFlight;
  s.mostInFlight = std::max(s.mostInFlight, s.inFlight);
  // Written at once as far as the pipe takes it, so that the server works
  // while the caller sends more.
  WriteQueued(s);
  return id;
}

int SftpAwait(SftpSession& s, std::uint32_t id, SftpReply& reply) {
  auto it = s.slots.find(id);
  if (it == s.slots.end()) return EINVAL;
  long long lastHeard = NowMs();
  if (!it->second.answered) {
    TraceCount* c = Traced(it->second.type);
    const long long from = c ? NowUs() : 0;
    while (!it->second.answered) {
      if (!Pump(s, lastHeard)) break;
      it = s.slots.find(id);
    }
    if (c) {
      ++c->waits;
      c->waitUs += NowUs() - from;
    }
  }
  reply = std::move(it->second.reply);
  int error = it->second.answered ? it->second.error : kSftpLost;
  s.slots.erase(it);
  return error;
}

bool SftpAnswered(const SftpSession& s, std::uint32_t id) {
  auto it = s.slots.find(id);
  return it == s.slots.end() || it->second.answered || s.lost;
}

void SftpForget(SftpSession& s, std::uint32_t id) {
  auto it = s.slots.find(id);
  if (it == s.slots.end()) return;
  if (it->second.answered) s.slots.erase(it);
  else it->second.unwanted = true;
}

void SftpExchange(SftpSession& s, const std::vector<SftpRequest>& requests,
                  std::vector<SftpReply>& replies, std::vector<int>& errors) {
  std::vector<std::uint32_t> ids;
  ids.reserve(requests.size());
  for (const SftpRequest& q : requests) ids.push_back(SftpSend(s, q));
  replies.assign(requests.size(), {});
  errors.assign(requests.size(), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) errors[i] = SftpAwait(s, ids[i], replies[i]);
}

std::vector<SftpStat> SftpStatMany(SftpSession& s, const std::vector<std::string>& paths,
                                   bool followLinks) {
  std::vector<SftpRequest> requests;
  requests.reserve(paths.size());
  for (const std::string& path : paths)
    requests.push_back(PathRequest(followLinks ? kSftpStat : kSftpLstat, path));
  std::vector<SftpReply> replies;
  std::vector<int> errors;
  SftpExchange(s, requests, replies, errors);
  std::vector<SftpStat> out;
  out.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) out.push_back(StatOf(errors[i], replies[i]));
  return out;
}

SftpStat SftpLstat(SftpSession& s, const std::string& path) {
  return SftpStatMany(s, {path}, false)[0];
}

SftpStat SftpStatPath(SftpSession& s, const std::string& path) {
  return SftpStatMany(s, {path}, true)[0];
}

SftpStat SftpFstat(SftpSession& s, const std::string& handle) {
  return SftpTakeStat(s, SftpSend(s, HandleRequest(kSftpFstat, handle)));
}

SftpStat SftpTakeStat(SftpSession& s, std::uint32_t id) {
  SftpReply reply;
  const int error = SftpAwait(s, id, reply);
  return StatOf(error, reply);
}

int SftpSetstat(SftpSession& s, const std::string& path, const SftpAttributes& attrs) {
  SftpRequest q = PathRequest(kSftpSetstat, path);
  q.attrs = attrs;
  return Call(s, std::move(q));
}

int SftpFsetstat(SftpSession& s, const std::string& handle, const SftpAttributes& attrs) {
  SftpRequest q = HandleRequest(kSftpFsetstat, handle);
  q.attrs = attrs;
  return Call(s, std::move(q));
}

int SftpRemove(SftpSession& s, const std::string& path) { return Call(s, PathRequest(kSftpRemove, path)); }

int SftpMkdir(SftpSession& s, const std::string& path, const SftpAttributes& attrs) {
  SftpRequest q = PathRequest(kSftpMkdir, path);
  q.attrs = attrs;
  return Call(s, std::move(q));
}

int SftpRmdir(SftpSession& s, const std::string& path) { return Call(s, PathRequest(kSftpRmdir, path)); }

int SftpRename(SftpSession& s, const std::string& from, const std::string& to) {
  SftpRequest q = PathRequest(kSftpRename, from);
  q.target = to;
  return Call(s, std::move(q));
}

int SftpPosixRename(SftpSession& s, const std::string& from, const std::string& to) {
  SftpRequest q = ExtensionRequest(kSftpPosixRename);
  q.path = from;
  q.target = to;
  return CallExtension(s, std::move(q));
}

int SftpHardlink(SftpSession& s, const std::string& from, const std::string& to) {
  SftpRequest q = ExtensionRequest(kSftpHardlink);
  q.path = from;
  q.target = to;
  return CallExtension(s, std::move(q));
}

int SftpFsync(SftpSession& s, const std::string& handle) {
  SftpRequest q = ExtensionRequest(kSftpFsync);
  q.handle = handle;
  return CallExtension(s, std::move(q));
}

int SftpRealpath(SftpSession& s, const std::string& path, std::string& resolved) {
  return SftpTakeRealpath(s, SftpAskRealpath(s, path), resolved);
}

std::uint32_t SftpAskRealpath(SftpSession& s, const std::string& path) {
  return SftpSend(s, PathRequest(kSftpRealpath, path));
}

int SftpTakeRealpath(SftpSession& s, std::uint32_t asked, std::string& resolved) {
  SftpReply reply;
  const int error = SftpAwait(s, asked, reply);
  if (error != 0) return error;
  if (reply.type != kSftpName || reply.names.size() != 1) return EINVAL;
  resolved = reply.names[0].name;
  return 0;
}

int SftpStatvfsOf(SftpSession& s, const std::string& path, SftpStatvfs& answer) {
  return SftpTakeStatvfs(s, SftpAskStatvfs(s, path), answer);
}

std::uint32_t SftpAskStatvfs(SftpSession& s, const std::string& path) {
  if (s.lost || !SftpHasExtension(s, kSftpStatvfs)) return 0;
  SftpRequest q = ExtensionRequest(kSftpStatvfs);
  q.path = path;
  return SftpSend(s, std::move(q));
}

int SftpTakeStatvfs(SftpSession& s, std::uint32_t asked, SftpStatvfs& answer) {
  if (asked == 0) return s.lost ? kSftpLost : ENOTSUP;
  SftpReply reply;
  int error = SftpAwait(s, asked, reply);
  if (error != 0) return error;
  if (reply.type != kSftpExtendedReply || !SftpDecodeStatvfs(reply.data, answer)) return EINVAL;
  return 0;
}

int SftpReadDirectory(SftpSession& s, const std::string& path, std::vector<SftpName>& entries) {
  std::vector<std::vector<SftpName>> all;
  std::vector<int> errors;
  SftpReadDirectories(s, {path}, all, errors);
  entries = std::move(all[0]);
  return errors[0];
}

void SftpReadDirectories(SftpSession& s, const std::vector<std::string>& paths,
                         std::vector<std::vector<SftpName>>& entries, std::vector<int>& errors) {
  const std::size_t n = paths.size();
  entries.assign(n, {});
  errors.assign(n, 0);
  std::vector<std::uint32_t> opens(n);
  for (std::size_t i = 0; i < n; ++i) opens[i] = SftpSend(s, PathRequest(kSftpOpendir, paths[i]));
  // Up to eight READDIRs in flight for each directory (fewer when many
  // directories share the window, never fewer than four): the server
  // answers them in turn, so the entries of a directory of a few hundred
  // names (OpenSSH gives at most 100 a reply, fewer for long names) and
  // its end come in one round trip; a READDIR after the end is answered
  // with the end again. Every directory's READDIRs go out as soon as its
  // handle comes, before the first directory's entries are waited for.
  const std::size_t each = std::clamp<std::size_t>(s.window / (2 * std::max<std::size_t>(n, 1)), 4, 8);
  std::vector<std::string> handles(n);
  std::vector<std::deque<std::uint32_t>> reads(n);
  for (std::size_t i = 0; i < n; ++i) {
    SftpReply reply;
    errors[i] = SftpAwait(s, opens[i], reply);
    if (errors[i] == 0 && reply.type != kSftpHandle) errors[i] = EINVAL;
    if (errors[i] != 0) continue;
    handles[i] = reply.handle;
    for (std::size_t k = 0; k < each; ++k) reads[i].push_back(SftpSend(s, HandleRequest(kSftpReaddir, handles[i])));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (handles[i].empty()) continue;
    bool ended = false;
    while (!reads[i].empty()) {
      SftpReply reply;
      const std::uint32_t id = reads[i].front();
      reads[i].pop_front();
      // After the end, the READDIRs still out are not waited for: they
      // can only answer the end again.
      if (ended) {
        SftpForget(s, id);
        continue;
      }
      const int error = SftpAwait(s, id, reply);
      if (error == ENODATA) {
        ended = true;
      } else if (error != 0) {
        errors[i] = error;
        ended = true;
      } else {
        for (SftpName& name : reply.names) entries[i].push_back(std::move(name));
        reads[i].push_back(SftpSend(s, HandleRequest(kSftpReaddir, handles[i])));
      }
    }
    SftpCloseBehind(s, handles[i]);
    if (errors[i] == 0 && s.lost) errors[i] = kSftpLost;
  }
}

SftpOpened SftpOpen(SftpSession& s, const std::string& path, std::uint32_t pflags,
                    const SftpAttributes& attrs) {
  SftpRequest q = PathRequest(kSftpOpen, path);
  q.pflags = pflags;
  q.attrs = attrs;
  SftpReply reply;
  SftpOpened opened;
  opened.error = SftpAwait(s, SftpSend(s, std::move(q)), reply);
  if (opened.error == 0 && reply.type != kSftpHandle) opened.error = EINVAL;
  if (opened.error == 0) opened.handle = std::move(reply.handle);
  // Version 3 answers an exclusive create of a name that exists only with
  // "failure", as it does a full disk: a name that is there tells them
  // apart, as the lock protocol must (it waits only on a lock that exists).
  if (opened.error == EPERM && (pflags & kSftpOpenExclusive) && SftpLstat(s, path).error == 0)
    opened.error = EEXIST;
  return opened;
}

int SftpClose(SftpSession& s, const std::string& handle) {
  return Call(s, HandleRequest(kSftpClose, handle));
}

int SftpRemoveBehind(SftpSession& s, const std::string& path) {
  SftpForget(s, SftpSend(s, PathRequest(kSftpRemove, path)));
  return s.lost ? kSftpLost : 0;
}
int SftpCloseBehind(SftpSession& s, const std::string& handle) {
  SftpForget(s, SftpSend(s, HandleRequest(kSftpClose, handle)));
  return s.lost ? kSftpLost : 0;
}

int SftpRead(SftpSession& s, const std::string& handle, std::uint64_t offset, std::uint32_t length,
             std::string& data) {
  data.clear();
  SftpRequest q = HandleRequest(kSftpRead, handle);
  q.offset = offset;
  q.length = length;
  SftpReply reply;
  int error = SftpAwait(s, SftpSend(s, std::move(q)), reply);
  if (error == ENODATA) return 0;
  if (error == 0) data = std::move(reply.data);
  return error;
}

int SftpReadAll(SftpSession& s, const std::string& handle, std::string& data) {
  std::vector<Reading> files(1);
  files[0].handle = handle;
  ReadWhole(s, files);
  data = std::move(files[0].data);
  return files[0].error;
}

int SftpWriteAll(SftpSession& s, const std::string& handle, std::uint64_t offset,
                 std::string_view data) {
  std::deque<std::uint32_t> writes;
  int result = 0;
  auto collect = [&] {
    SftpReply reply;
    int error = SftpAwait(s, writes.front(), reply);
    writes.pop_front();
    if (result == 0) result = error;
  };
  for (std::size_t at = 0; at < data.size() && result == 0; at += kSftpMaxData) {
    SftpRequest q = HandleRequest(kSftpWrite, handle);
    q.offset = offset + at;
    q.data = std::string(data.substr(at, kSftpMaxData));
    writes.push_back(SftpSend(s, std::move(q)));
    while (writes.size() >= s.window) collect();
  }
  while (!writes.empty()) collect();
  return result;
}

SftpAppended SftpAppendAndClose(SftpSession& s, const std::string& handle, std::string_view block) {
  SftpAppended a;
  if (block.size() > kSftpMaxBlock) {
    a.error = EFBIG;
    a.closeError = SftpClose(s, handle);
    return a;
  }
  const std::uint32_t before = SftpSend(s, HandleRequest(kSftpFstat, handle));
  SftpRequest write = HandleRequest(kSftpWrite, handle);
  write.data = std::string(block);
  const std::uint32_t written = SftpSend(s, std::move(write));
  std::uint32_t synced = 0;
  if (SftpHasExtension(s, kSftpFsync)) {
    SftpRequest q = ExtensionRequest(kSftpFsync);
    q.handle = handle;
    synced = SftpSend(s, std::move(q));
  }
  const std::uint32_t after = SftpSend(s, HandleRequest(kSftpFstat, handle));
  const std::uint32_t closed = SftpSend(s, HandleRequest(kSftpClose, handle));
  SftpReply reply;
  a.before = StatOf(SftpAwait(s, before, reply), reply);
  a.error = SftpAwait(s, written, reply);
  if (synced != 0) {
    const int error = SftpAwait(s, synced, reply);
    if (a.error == 0 && error != ENOTSUP) a.error = error;
  }
  a.after = StatOf(SftpAwait(s, after, reply), reply);
  a.closeError = SftpAwait(s, closed, reply);
  return a;
}

int SftpAppend(SftpSession& s, const std::string& handle, std::string_view block) {
  if (block.size() > kSftpMaxBlock) return EFBIG;
  SftpRequest q = HandleRequest(kSftpWrite, handle);
  q.data = std::string(block);
  return Call(s, std::move(q));
}

std::vector<SftpFileData> SftpReadFiles(SftpSession& s, const std::vector<std::string>& paths) {
  std::vector<SftpRequest> opens;
  opens.reserve(paths.size());
  for (const std::string& path : paths) {
    SftpRequest q = PathRequest(kSftpOpen, path);
    q.pflags = kSftpOpenRead;
    opens.push_back(std::move(q));
  }
  std::vector<SftpReply> replies;
  std::vector<int> errors;
  SftpExchange(s, opens, replies, errors);
  std::vector<Reading> files(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    files[i].error = errors[i] == 0 && replies[i].type != kSftpHandle ? EINVAL : errors[i];
    if (files[i].error == 0) files[i].handle = replies[i].handle;
  }
  ReadWhole(s, files);
  for (const Reading& f : files)
    if (!f.handle.empty()) SftpCloseBehind(s, f.handle);
  std::vector<SftpFileData> out(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out[i].error = files[i].error;
    if (out[i].error == 0) out[i].data = std::move(files[i].data);
  }
  return out;
}

}  // namespace kovra
