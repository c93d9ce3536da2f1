/*
 * Runs the agent as a child process in a temporary folder and gathers what it leaves behind for a
 * test to check. Start writes the input, builds the environment and argument list and forks;
 * Finish polls that child until it ends or its deadline passes, then reads the output and screen
 * files into a RunResult. The two share the run's numbered files under the sandbox root, so a
 * Sandbox has to outlive the runs it started. DOS paths are turned into host paths by HostPath,
 * and the record builders supply the contents of configuration files. Set-up and run failures are
 * mostly reported through gtest without stopping the caller, which then gets an empty or default
 * result.
 */
#include "e2e/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/text_helpers.h"

#ifndef KOVRA_WSTENDER_BIN
#error "KOVRA_WSTENDER_BIN must name the built agent"
#endif

namespace kovra::e2e {

namespace fs = std::filesystem;

// Setting the wall clock does not move this clock, so deadlines hold. 5 s and 250,000,000 ns give
// 5.25.
double MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

std::string Upper(std::string text) { return ToUpperAscii(std::move(text)); }

// The entry of dir whose name equals name without regard to case; name in
// capitals when there is none.
std::string MatchEntry(const std::string& dir, const std::string& name) {
  std::string wanted = Upper(name);
  // A directory that cannot be opened, such as one not yet created, counts as having no match, so
  // the name comes back in capitals.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // When several entries differ only in case, the first one readdir delivers wins, and that
      // order is not specified.
      if (Upper(e->d_name) == wanted) {
        // The name is copied before closedir, because the entry belongs to the directory stream.
        std::string found = e->d_name;
        closedir(d);
        return found;
      }
    }
    closedir(d);
  }
  return wanted;
}

// Errors go into ec and are dropped instead of thrown; a directory that already exists is not an
// error.
void MakeHostDirs(const std::string& hostPath) {
  std::error_code ec;
  fs::create_directories(hostPath, ec);
}

// "/tmp/a/b.txt" gives "/tmp/a", a bare "b.txt" gives ".", and "/x" gives an empty string, for
// which MakeHostDirs creates nothing.
std::string ParentOf(const std::string& hostPath) {
  std::size_t slash = hostPath.rfind('/');
  return slash == std::string::npos ? std::string(".") : hostPath.substr(0, slash);
}

// Gives every entry owner permissions back so that a read-only file or
// directory left by a test does not stop the clean-up.
void MakeRemovable(const std::string& hostPath) {
  std::error_code ec;
  // The permissions come before the listing, since a directory without read and search permission
  // cannot be walked.
  fs::permissions(hostPath, fs::perms::owner_all, fs::perm_options::add, ec);
  // symlink_status looks at a link itself, so a link to a directory is not followed out of the
  // tree.
  if (fs::is_directory(fs::symlink_status(hostPath, ec))) {
    for (const auto& entry : fs::directory_iterator(hostPath, ec))
      MakeRemovable(entry.path().string());
  }
}

std::vector<std::string> SplitScreen(const std::string& dump) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(dump);
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  // Cuts or fills up to 25 entries, so an empty or missing dump still yields 25 empty rows.
  lines.resize(25);
  return lines;
}

// The full path lets execve start the program directly; the bare name makes Start's child fall
// through to its search along PATH.
std::string FaketimeProgram() {
  if (access("/usr/bin/faketime", X_OK) == 0) return "/usr/bin/faketime";
  return "faketime";
}

}  // namespace

// Rows 0 and 26 give an empty string, as does every row of a result that was never filled.
std::string RunResult::Row(int r) const {
  if (r < 1 || r > static_cast<int>(screenLines.size())) return {};
  return screenLines[static_cast<std::size_t>(r - 1)];
}

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kovra-e2e-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a zero
  // byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
    // root stays empty here, which tells the destructor that there is nothing to remove.
    return;
  }
  root = buffer.data();
  server = root + "/server";
  agentDir = server + "/KOVRA";
  driveC = root + "/c";
  MakeHostDirs(driveC);
  LinkAgent();
}

// symlink does not replace an existing name, so calling this while the link is still in place
// fails the test.
void Sandbox::LinkAgent() const {
  MakeHostDirs(agentDir);
  std::string link = agentDir + "/WSTENDER.EXE";
  if (symlink(KOVRA_WSTENDER_BIN, link.c_str()) != 0)
    ADD_FAILURE() << "cannot link " << KOVRA_WSTENDER_BIN << " as " << link;
}

Sandbox::~Sandbox() {
  if (root.empty()) return;
  // A variable that is set but empty counts as not set, and the folder is removed.
  const char* keep = std::getenv("KOVRA_KEEP_E2E");
  if (keep && *keep) {
    std::fprintf(stderr, "kept %s\n", root.c_str());
    return;
  }
  MakeRemovable(root);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// This only creates the folder. A run sees the drive once the returned path is entered in
// RunOptions::drives.
std::string Sandbox::AddDrive(const std::string& name) {
  std::string path = root + "/" + name;
  MakeHostDirs(path);
  return path;
}

// Walks the path one component at a time, matching each against the directory reached so far. With
// only root/c/WORK on disk, "c:\Work\log.txt" becomes root/c/WORK/LOG.TXT. The drive letter is
// capitalised before the lookup, so keys in drives must be capitals.
std::string Sandbox::HostPath(const std::string& dosPath,
                              const std::map<char, std::string>& drives) const {
  std::string path = dosPath;
  std::string base;
  if (path.size() >= 2 && path[1] == ':') {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    path = path.substr(2);
    // The given drives are searched first, so an entry for C or F takes the place of the sandbox's
    // own folder.
    auto it = drives.find(letter);
    if (it != drives.end()) base = it->second;
    else if (letter == 'C') base = driveC;
    else if (letter == 'F') base = server;
    else {
      ADD_FAILURE() << "drive " << letter << ": is not mapped in this sandbox (" << dosPath << ")";
      // The path returned still lies inside the sandbox, so a write that follows the failure stays
      // there.
      return root + "/unmapped";
    }
  } else {
    base = agentDir;
  }
  std::string result = base;
  std::string component;
  std::istringstream in(path);
  while (std::getline(in, component, '\\')) {
    // Leading and doubled backslashes produce empty components. Skipping them also means that
    // "C:WORK" and "C:\WORK" name the same place.
    if (component.empty() || component == ".") continue;
    result += "/" + MatchEntry(result, component);
  }
  return result;
}

// This and the other helpers that take a DOS path use HostPath without extra drives, so they see
// the sandbox's own C: and F:, even when a run replaces them.
void Sandbox::WriteFile(const std::string& dosPath, const std::string& bytes) const {
  WriteHostFile(HostPath(dosPath), bytes);
}

std::string Sandbox::ReadFile(const std::string& dosPath) const {
  return ReadHostFile(HostPath(dosPath));
}

bool Sandbox::Exists(const std::string& dosPath) const {
  return HostExists(HostPath(dosPath));
}

void Sandbox::MakeDir(const std::string& dosPath) const {
  MakeHostDirs(HostPath(dosPath));
}

// Removes a whole directory tree as readily as one file; a path that does not exist is no error.
void Sandbox::Remove(const std::string& dosPath) const {
  std::error_code ec;
  fs::remove_all(HostPath(dosPath), ec);
}

// A missing directory gives an empty list. Sorting is needed because directory order is not
// specified.
std::vector<std::string> Sandbox::List(const std::string& dosPath) const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(HostPath(dosPath), ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void Sandbox::WriteAgentPrograms() const {
  for (const char* name : {"PLANRUNR.EXE", "SCREEN.INI", "PLANRUNW.EXE", "GUARDTSR.EXE"})
    WriteFile(std::string("F:\\KOVRA\\") + name, std::string("stand-in for ") + name + "\r\n");
}

void Sandbox::WriteGroupFile(const std::vector<GroupRecord>& groups,
                             const std::string& headerText) const {
  // The header is an ordinary GroupRecord with only its name filled in; the flag passed to the
  // encoder sets it apart from the records after it.
  GroupRecord header;
  header.name = PadField(headerText, 30);
  std::string bytes = EncodeGroupRecord(header, true);
  for (const GroupRecord& g : groups) bytes += EncodeGroupRecord(g, false);
  WriteFile("F:\\KOVRA\\NETGROUP.CNF", bytes);
}

void Sandbox::WriteProgramTitles(const std::vector<ProgramRecord>& programs,
                                 const std::string& headerText) const {
  ProgramRecord header;
  header.title = PadField(headerText, 60);
  std::string bytes = EncodeProgramRecord(header, true);
  for (const ProgramRecord& p : programs) bytes += EncodeProgramRecord(p, false);
  WriteFile("F:\\KOVRA\\PROTITLE.CNF", bytes);
}

void Sandbox::WriteFileList(int item, const std::string& title,
                            const std::vector<FileListEntry>& entries) const {
  FileListEntry header;
  header.name = PadField(title.substr(0, 13), 13);
  std::string bytes = EncodeFileListEntry(header, true);
  for (const FileListEntry& e : entries) bytes += EncodeFileListEntry(e, false);
  WriteFile("F:\\KOVRA\\" + std::to_string(item) + ".ACF", bytes);
}

// The header is taken by value, so filling in the default type does not change the caller's copy.
// Any other fileType is written as given, which lets a test produce a file of a foreign type.
void Sandbox::WriteSchedule(const std::string& dosPath, ScheduleHeader header,
                            const std::vector<ScheduleRecord>& events) const {
  if (header.fileType == std::string(30, '\0')) header.fileType = PadField(kScheduleFileType, 30);
  std::string bytes = EncodeScheduleHeader(header);
  for (const ScheduleRecord& e : events) bytes += EncodeScheduleRecord(e);
  WriteFile(dosPath, bytes);
}

RunResult Sandbox::Run(const std::vector<std::string>& args) {
  RunOptions options;
  options.args = args;
  return Run(options);
}

RunResult Sandbox::Run(const RunOptions& options) {
  StartedRun run = Start(options);
  return Finish(run);
}

StartedRun Sandbox::Start(const RunOptions& options) {
  StartedRun run;
  // The number goes into the file names, so runs started side by side do not overwrite each
  // other's files.
  run.number = ++runCount_;
  run.timeoutSeconds = options.timeoutSeconds;
  std::string prefix = root + "/run-" + std::to_string(run.number);
  std::string inputPath = prefix + ".in";
  run.outputPath = prefix + ".out";
  run.screenPath = prefix + ".screen";
  if (options.keyboardStaysOpen) {
    // A FIFO opened for reading and writing by the agent: no writer ever
    // closes it.
    unlink(inputPath.c_str());
    mkfifo(inputPath.c_str(), 0600);
  } else {
    WriteHostFile(inputPath, options.input);
  }

  // The run's own drives are used here, so the working directory may lie on an extra or replaced
  // drive. It must exist before the fork, as the child gives up when chdir fails.
  std::string workDir = HostPath(options.workingDir, options.drives);
  MakeHostDirs(workDir);

  // Later assignments replace earlier ones: the defaults come first, then the drives, and
  // options.env last. An F entry in drives thus replaces the KOVRA_DRIVE_F set from server.
  std::map<std::string, std::string> env;
  env["PATH"] = "/usr/bin:/bin";
  if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;
  if (const char* home = std::getenv("HOME")) env["HOME"] = home;
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
  env["UBSAN_OPTIONS"] = "print_stacktrace=1";
  env["KOVRA_DRIVE_C"] = driveC;
  env["KOVRA_DRIVE_F"] = server;
  // Finish reads the screen back from this same path.
  env["KOVRA_SCREEN_DUMP"] = run.screenPath;
  if (!options.comspec.empty()) env["COMSPEC"] = options.comspec;
  for (const auto& [letter, path] : options.drives)
    env[std::string("KOVRA_DRIVE_") + letter] = path;
  if (!options.fakeTime.empty()) {
    env["NO_FAKE_STAT"] = "1";
    // Leaves the monotonic clock real, so that only the wall clock is shifted.
    env["DONT_FAKE_MONOTONIC"] = "1";
  }
  for (const auto& [name, value] : options.env) env[name] = value;

  // The order matters, because each program starts the rest of the line as its command: faketime,
  // -f, the time, the wrapper's words, the agent, its arguments.
  std::vector<std::string> argv;
  if (!options.fakeTime.empty()) {
    argv.push_back(FaketimeProgram());
    // -f passes the time to libfaketime as it stands: an absolute time
    // without "@" is a clock that does not move.
    if (options.freezeClock) argv.push_back("-f");
    argv.push_back(options.fakeTime);
  }
  argv.insert(argv.end(), options.wrapper.begin(), options.wrapper.end());
  auto serverDrive = options.drives.find('F');
  if (!options.program.empty()) argv.push_back(options.program);
  else argv.push_back((serverDrive == options.drives.end() ? agentDir : serverDrive->second + "/KOVRA") +
                      "/WSTENDER.EXE");
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  // These arrays point into the strings of argv and envText, so both vectors must be complete
  // before this step and stay unchanged until the exec. Building them before the fork keeps memory
  // allocation out of the child.
  std::vector<char*> argp, envp;
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  int terminalSide = -1;
  if (options.terminal) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    if (openpty(&run.terminalFd, &terminalSide, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
      // pid is still -1, so Finish returns at once with a default result; the same holds when fork
      // fails.
      return run;
    }
  }

  // The deadline counts from here, not from the call to Finish, so a run left waiting uses up its
  // own time.
  run.startedAt = MonotonicSeconds();
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    // Own process group, so that a timeout kills the agent and whatever
    // command it started.
    setpgid(0, 0);
    // Opening a FIFO for reading alone would block until a writer came; opening it for both
    // returns at once.
    int in = open(inputPath.c_str(), options.keyboardStaysOpen ? O_RDWR : O_RDONLY);
    // An ignored signal stays ignored across exec, so the agent starts with it already ignored.
    for (int s : options.ignoredSignals) signal(s, SIG_IGN);
    int out = open(run.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 126 marks a failure in this set-up, before any output is connected; a failed exec
    // ends with 127 instead.
    if (in < 0 || out < 0 || chdir(workDir.c_str()) != 0) _exit(126);
    // On a terminal run the output file is created but not written by the child; Finish fills it
    // from the transcript.
    if (terminalSide >= 0) {
      close(run.terminalFd);
      close(out);
      out = terminalSide;
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close(in);
    close(out);
    execve(argp[0], argp.data(), envp.data());
    // execve does not search PATH, so a bare name such as "faketime" fails above and is looked up
    // here.
    if (argp[0][0] != '/') execvpe(argp[0], argp.data(), envp.data());
    // Why the agent did not start, into its output (only calls that are
    // safe in the child of a fork).
    const int failure = errno;
    // The digits are filled in from the end. For errno 13, '3' goes to index 15 and '1' to index
    // 14, so the write below sends 16 - 14 = 2 bytes.
    char number[16];
    int at = sizeof number;
    int rest = failure;
    do {
      number[--at] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest > 0 && at > 0);
    const char* what = "the agent did not start: execve failed with errno ";
    ssize_t ignored = write(1, what, std::strlen(what));
    ignored = write(1, number + at, sizeof number - static_cast<std::size_t>(at));
    ignored = write(1, "\n", 1);
    (void)ignored;
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever of them runs first. The kill of
  // the whole group in Finish depends on it.
  setpgid(pid, pid);
  run.pid = pid;
  if (terminalSide >= 0) {
    // While the parent held this side open, reading the other side could not report that the agent
    // had closed it.
    close(terminalSide);
    // Without this, DrainTerminal would block as soon as nothing was waiting, and the timeout
    // would not be checked.
    fcntl(run.terminalFd, F_SETFL, O_NONBLOCK);
  }
  return run;
}

namespace {

// Takes what waits on the run's pseudo-terminal; false once the agent's
// side is closed.
bool DrainTerminal(StartedRun& run) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(run.terminalFd, buffer, sizeof buffer);
    if (n > 0) {
      run.transcript.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means that the line is open but empty. An end of file or another error, such as EIO
    // once the other side is closed, counts as closed.
    return n < 0 && errno == EAGAIN;
  }
}

}  // namespace

// Polls instead of blocking in waitpid for two reasons: the deadline has to be checked, and the
// pseudo-terminal has to be emptied, as an agent writing to a full one would stop and not end.
RunResult Sandbox::Finish(StartedRun& run) {
  RunResult result;
  if (run.pid <= 0) return result;
  double deadline = run.startedAt + run.timeoutSeconds;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(run.pid, &status, WNOHANG);
    if (run.terminalFd >= 0) DrainTerminal(run);
    if (done == run.pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
      break;
    }
    if (MonotonicSeconds() > deadline) {
      // The negative number addresses the whole process group, so a command the agent started dies
      // with it. The second kill reaches the agent even if the group was not set up.
      kill(-run.pid, SIGKILL);
      kill(run.pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait collects the child and leaves no zombie.
      waitpid(run.pid, &status, 0);
      result.timedOut = true;
      break;
    }
    usleep(2000);
  }
  // Marks the run as collected: a second Finish returns a default result and does not wait on a
  // process number that may be in use again.
  run.pid = -1;
  if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (run.terminalFd >= 0) {
    // The agent has ended: what it wrote is all there to read.
    while (DrainTerminal(run) && !result.timedOut) {
      // A command the agent left running can still hold the terminal open, so 200 ms without
      // output ends the reading.
      pollfd wait{run.terminalFd, POLLIN, 0};
      if (poll(&wait, 1, 200) <= 0) break;
    }
    close(run.terminalFd);
    run.terminalFd = -1;
    // Terminal runs are stored in the same file as plain ones, so the reading below serves both.
    WriteHostFile(run.outputPath, run.transcript);
  }
  result.output = ReadHostFile(run.outputPath);
  result.screen = ReadHostFile(run.screenPath);
  result.screenLines = SplitScreen(result.screen);
  // The timeout is tested first, because a run killed for it also ended by a signal and would be
  // reported under the wrong cause.
  if (result.timedOut)
    ADD_FAILURE() << "the agent did not end within " << run.timeoutSeconds
                  << " seconds and was killed; its output:\n" << result.output;
  else if (!WIFEXITED(status))
    ADD_FAILURE() << "the agent ended by signal " << WTERMSIG(status) << "; its output:\n"
                  << result.output;
  return result;
}

// A later mount may lie inside an earlier one, so the last is undone first.
Mounts::~Mounts() {
  for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
    // A mount that is still in use refuses a plain unmount. Detaching takes it out of the tree at
    // once and frees it when its last user is gone.
    if (umount2(it->c_str(), 0) != 0) umount2(it->c_str(), MNT_DETACH);
  }
}

bool Mounts::Tmpfs(const std::string& point, std::size_t bytes, std::string& why) {
  // The mode is given because a tmpfs root is otherwise writable for everyone.
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", point.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    why = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
    return false;
  }
  points_.push_back(point);
  return true;
}

bool Mounts::Ramfs(const std::string& point, std::string& why) {
  if (mount("ramfs", point.c_str(), "ramfs", 0, "mode=0755") != 0) {
    why = std::string("mounting a ramfs failed: ") + std::strerror(errno);
    return false;
  }
  points_.push_back(point);
  return true;
}

// Takes two calls, because the kernel ignores the read-only flag while it creates a bind mount;
// only the remount applies it.
bool Mounts::ReadOnly(const std::string& point, std::string& why) {
  if (mount(point.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    why = std::string("bind mount failed: ") + std::strerror(errno);
    return false;
  }
  // Recorded before the remount, so that the destructor undoes the bind even when the second step
  // fails.
  points_.push_back(point);
  if (mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    why = std::string("read-only remount failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

GroupRecord MakeGroup(const std::string& name, const std::string& key, int number,
                      const std::vector<int>& items) {
  GroupRecord g;
  g.name = PadField(name, 30);
  g.key = PadField(key, 16);
  g.number = static_cast<std::int16_t>(number);
  // Items start at slot 1 and slot 0 keeps its default: {5, 7} sets items[1] to 5 and items[2] to
  // 7. Items beyond the hundredth are dropped.
  for (std::size_t p = 0; p < items.size() && p < 100; ++p)
    g.items[p + 1] = static_cast<std::int16_t>(items[p]);
  return g;
}

ProgramRecord MakeProgram(int number, const std::string& title, const std::string& sourceDir,
                          const std::string& destDir, int enabled, int logActivity) {
  ProgramRecord p;
  p.title = PadField(title, 60);
  p.number = static_cast<std::int16_t>(number);
  p.sourceDir = PadField(sourceDir, 128);
  p.destDir = PadField(destDir, 128);
  p.enabled = static_cast<std::int16_t>(enabled);
  p.logActivity = static_cast<std::int16_t>(logActivity);
  return p;
}

FileListEntry MakeListEntry(const std::string& name, int action, int attribute) {
  FileListEntry e;
  e.name = PadField(name, 13);
  e.action = static_cast<std::int16_t>(action);
  e.attribute = static_cast<std::int16_t>(attribute);
  return e;
}

ScheduleRecord MakeEvent(const std::string& title, int kind, int recurrence, double nextRun,
                         const std::string& text) {
  ScheduleRecord e;
  e.title = PadField(title, 30);
  e.eventKind = static_cast<std::int16_t>(kind);
  e.timeMode = 1;
  e.recurrence = static_cast<std::int16_t>(recurrence);
  e.eventText = PadField(text, 128);
  e.nextRun = nextRun;
  e.eventFlags = 4;
  for (ErrorLevelEntry& entry : e.errorLevels) entry.command = std::string(128, ' ');
  return e;
}

std::vector<ScheduleRecord> ReadScheduleEvents(const Sandbox& box, const std::string& dosPath) {
  std::vector<ScheduleRecord> events;
  const std::string bytes = box.ReadFile(dosPath);
  // The header takes up the length of one record, so reading starts one record in. With a record
  // size of N, a file of 3N + 10 bytes gives the records at N and 2N.
  for (std::size_t at = kScheduleRecordSize; at + kScheduleRecordSize <= bytes.size();
       at += kScheduleRecordSize) {
    events.push_back(DecodeScheduleRecord(std::string_view(bytes).substr(at, kScheduleRecordSize)));
  }
  return events;
}

// Sets the same fields as MakeEvent, and runIfMissed as well, which MakeEvent leaves at its
// default.
ScheduleRecord MakeDueEvent(const std::string& title, int kind, const std::string& text,
                            int recurrence, double nextRun) {
  ScheduleRecord e;
  e.title = PadField(title, 30);
  e.eventKind = static_cast<std::int16_t>(kind);
  e.timeMode = 1;
  e.recurrence = static_cast<std::int16_t>(recurrence);
  e.runIfMissed = -1;
  e.eventFlags = 4;
  e.nextRun = nextRun;
  e.eventText = PadField(text, 128);
  for (ErrorLevelEntry& entry : e.errorLevels) entry.command = std::string(128, ' ');
  return e;
}

void WriteHostFile(const std::string& hostPath, const std::string& bytes) {
  MakeHostDirs(ParentOf(hostPath));
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << hostPath;
}

std::string ReadHostFile(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  // An empty file sets the fail bit of content here; str() still returns the empty string.
  content << in.rdbuf();
  return content.str();
}

// lstat does not follow links, so a link whose target is missing still exists.
bool HostExists(const std::string& hostPath) {
  struct stat st {};
  return lstat(hostPath.c_str(), &st) == 0;
}

int HostDosAttributes(const std::string& hostPath) {
  struct stat st {};
  if (stat(hostPath.c_str(), &st) != 0) return -1;
  bool directory = S_ISDIR(st.st_mode);
  char value[64] = {};
  // One byte is held back for the zero that strtol needs at the end of the text.
  ssize_t n = getxattr(hostPath.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
  const bool noStorage = n < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP);
  // The starting value, which stands when no usable attribute text is stored. The execute bit
  // counts as archive only where the file system refuses extended attributes.
  int attributes = directory ? 0x10 : (noStorage && (st.st_mode & S_IXUSR)) ? 0x20 : 0x00;
  if (n > 0) {
    value[n] = '\0';
    if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
      int stored = static_cast<int>(std::strtol(value + 2, nullptr, 16));
      // Keeps hidden, system and archive and drops a stored read-only bit, which the mode decides
      // below. A stored "0x23" gives 0x22 on a writable file and 0x23 on one its owner cannot
      // write.
      attributes = (stored & 0x26) | (directory ? 0x10 : 0);
    }
  }
  if (!(st.st_mode & S_IWUSR)) attributes |= 0x01;
  return attributes;
}

void SetHostDosAttributes(const std::string& hostPath, int attributes) {
  char value[16];
  // The directory bit is not stored: 0x31 is written as "0x21".
  std::snprintf(value, sizeof value, "0x%x", attributes & 0x27);
  // The attribute is set before the mode changes, because writing a user attribute needs write
  // permission on the file.
  if (setxattr(hostPath.c_str(), "user.DOSATTRIB", value, std::strlen(value), 0) != 0)
    ADD_FAILURE() << "cannot set user.DOSATTRIB on " << hostPath << ": " << std::strerror(errno);
  struct stat st {};
  if (stat(hostPath.c_str(), &st) != 0) return;
  mode_t mode = st.st_mode & 07777;
  // Setting read-only takes write permission from everyone, but clearing it gives it back to the
  // owner alone: 0664 becomes 0444 and then 0644.
  if (attributes & 0x01) mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  else mode |= S_IWUSR;
  chmod(hostPath.c_str(), mode);
}

std::string LogHeading(bool errorLog) {
  return CrLfLines({errorLog ? "Kovra Error Log" : "Kovra Log", std::string(errorLog ? 38 : 32, '-'), ""});
}

std::map<std::string, std::vector<std::string>> LogBlocks(const std::string& log, bool errorLog) {
  std::map<std::string, std::vector<std::string>> blocks;
  std::string heading = LogHeading(errorLog);
  EXPECT_EQ(log.substr(0, heading.size()), heading);
  // substr throws when its start lies beyond the end, so the start is limited for a log shorter
  // than the heading.
  std::string rest = log.substr(std::min(heading.size(), log.size()));
  // The first nine characters are enough to tell a heading: "Kovra Log" or "Kovra Err".
  EXPECT_EQ(rest.find(heading.substr(0, 9)), std::string::npos) << "a second heading";
  std::string current;
  std::size_t at = 0;
  while (at < rest.size()) {
    std::size_t end = rest.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "a line without CR LF";
    // A failed EXPECT does not leave the function, so the loop has to be ended here.
    if (end == std::string::npos) break;
    std::string line = rest.substr(at, end - at);
    at = end + 2;
    if (line.rfind("Station: ", 0) == 0) {
      // The name runs from position 9 to the first double blank. In "Station: PC07  x" that blank
      // is at 13, which gives 4 characters, "PC07". Without a double blank the rest of the line is
      // taken.
      current = line.substr(9, line.find("  ") - 9);
      EXPECT_EQ(blocks.count(current), 0u) << "a second block of " << current;
      // Creates the entry even when no event follows, so a station with an empty block still
      // appears in the map.
      blocks[current];
    } else {
      EXPECT_FALSE(current.empty()) << "an event line before any station line: " << line;
      blocks[current].push_back(line);
    }
  }
  return blocks;
}

std::vector<std::string> TempLogNames(const std::string& hostDir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(hostDir, ec)) {
    std::string name = entry.path().filename().string();
    std::size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos || Upper(name.substr(dot)) != ".LOG") continue;
    // The first character that is not a digit must be the first dot: "174.LOG" passes, "A1.LOG"
    // does not.
    if (name.find_first_not_of("0123456789") == dot) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

namespace {
// Between single quotes the shell treats only the quote itself as special, so each one closes the
// text, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

ToolResult RunKovraConfig(const std::string& scratchDir, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env) {
  // Counts over the whole test process, so calls that share a scratch directory do not overwrite
  // each other's output.
  static int count = 0;
  const std::string base = scratchDir + "/tool-" + std::to_string(++count);
  // A tool that waits for ever (on a FIFO, say) fails the test instead.
  std::string line = "timeout -k 5 120 env -u KOVRA_DRIVE_C -u KOVRA_DRIVE_F ASAN_OPTIONS=detect_leaks=0";
  // These come after the removals and the default above, so env can set either again. Only the
  // values are quoted; the names must be plain variable names.
  for (const auto& [name, value] : env) line += " " + name + "=" + ShellQuoted(value);
  line += " " + ShellQuoted(KOVRA_CONFIG_BIN);
  for (const std::string& arg : args) line += " " + ShellQuoted(arg);
  line += " > " + ShellQuoted(base + ".out") + " 2> " + ShellQuoted(base + ".err") + " < /dev/null";
  const int status = std::system(line.c_str());
  ToolResult result;
  // The exit status is in the second byte of the wait status: 0x0200 gives 2. A tool stopped by
  // the time limit shows as timeout's own status, 124.
  result.status = status == -1 ? -1 : (status >> 8) & 0xFF;
  result.out = ReadHostFile(base + ".out");
  result.err = ReadHostFile(base + ".err");
  return result;
}

std::string LayOutDemoServer(const std::string& scratchDir, const std::string& serverRoot, const std::string& now) {
  namespace fs = std::filesystem;
  const fs::path source = fs::path(KOVRA_SOURCE_DIR) / "demo" / "server";
  fs::copy(source, serverRoot, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Walks the source directory, not the copy, because files are removed from the copy on the way.
  for (const auto& entry : fs::directory_iterator(source / "KOVRA")) {
    if (entry.path().extension() != ".json") continue;
    std::string json = ReadHostFile(entry.path().string());
    // Searches from the start after every replacement, so now must not itself contain "@NOW@", or
    // the loop would not end.
    for (std::size_t at; (at = json.find("@NOW@")) != std::string::npos;) json.replace(at, 5, now);
    // stem drops only the last extension, so "NETGROUP.CNF.json" is built into "NETGROUP.CNF".
    const std::string name = entry.path().stem().string();
    const std::string scratch = scratchDir + "/demo.json";
    WriteHostFile(scratch, json);
    ToolResult build = RunKovraConfig(scratchDir, {"build", scratch, serverRoot + "/KOVRA/" + name});
    if (build.status != 0) return name + ": " + build.err;
    // Takes away the copied JSON source, so that the server directory keeps only the built file.
    fs::remove(serverRoot + "/KOVRA/" + entry.path().filename().string());
  }
  return {};
}

std::string CrLfLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// A 12-character subject gets 20 blanks behind it, and one of 35 loses its first 5 characters.
// With at most 30 characters in a column of 32, at least two blanks stand before the message,
// which starts at offset 34.
std::string Event(const std::string& subject, const std::string& message) {
  std::string column = subject.size() > 30 ? subject.substr(subject.size() - 30) : subject;
  column.resize(32, ' ');
  return "  " + column + message;
}

std::string EventCrLf(const std::string& subject, const std::string& message) {
  return Event(subject, message) + "\r\n";
}

// The rows have no trailing blanks, just as SplitScreen leaves the rows of a screen. The extern
// declaration in the header makes this constant visible to other files.
const std::vector<std::string> kHelpRows = {
    "",
    "WSTENDER implements KOVRA settings on each workstation.",
    "It should be run when workstations log into the file server.",
    "",
    "Options:  /S=s  Set workstation name to 's'",
    "          /E=e  Get workstation name from environment variable 'e'",
    "                (Default: /E=STATION)",
    "          /G=g  Use KOVRA group 'g' (Default: /G=Default)",
    "          /Q    Quiet (No screen output)",
    "          /T    Pause 60 seconds after any errors and then continue",
    "",
};

}  // namespace kovra::e2e
