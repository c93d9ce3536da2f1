#include "e2e/network_fs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace kovra::e2e {

namespace {

namespace fs = std::filesystem;

// Polls until done() holds or the deadline passes.
bool WaitFor(double seconds, const std::function<bool()>& done) {
  double deadline = MonotonicSeconds() + seconds;
  for (;;) {
    if (done()) return true;
    if (MonotonicSeconds() > deadline) return false;
    usleep(10000);
  }
}

bool Executable(const char* path) { return access(path, X_OK) == 0; }

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs a program to its end (killed after timeout seconds); its standard
// output and error together in output. The exit status, -1 when it did not
// end by itself.
int RunProgram(std::vector<std::string> args, std::string& output, double timeout = 60) {
  output.clear();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv = Argv(args);
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  double deadline = MonotonicSeconds() + timeout;
  bool killed = false;
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    int left = static_cast<int>((deadline - MonotonicSeconds()) * 1000);
    if (left <= 0) {
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(&p, 1, left) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Starts a program in a process group of its own, its standard output and
// error going to logPath.
ChildProcess StartChild(std::vector<std::string> args, const std::string& logPath) {
  ChildProcess child;
  child.what = args[0];
  std::vector<char*> argv = Argv(args);
  pid_t pid = fork();
  if (pid < 0) return child;
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDONLY);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (null >= 0) dup2(null, 0);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  child.pid = pid;
  return child;
}

bool Exited(ChildProcess& child) {
  if (child.pid <= 0) return true;
  int status = 0;
  if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
    child.pid = -1;
    return true;
  }
  return false;
}

// Asks the process group to end, and kills it after a few seconds.
void StopChild(ChildProcess& child) {
  if (child.pid <= 0) return;
  if (Exited(child)) return;
  kill(-child.pid, SIGTERM);
  if (WaitFor(5, [&] { return Exited(child); })) return;
  kill(-child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  child.pid = -1;
}

// Unmounts and waits for the client to end (a FUSE client ends by itself
// once its mount is gone).
void Unmount(NetworkMount& mount) {
  if (IsMountPoint(mount.point)) {
    bool done = WaitFor(3, [&] { return umount2(mount.point.c_str(), 0) == 0 || errno != EBUSY; });
    if (!done || IsMountPoint(mount.point)) umount2(mount.point.c_str(), MNT_DETACH);
  }
  if (!WaitFor(5, [&] { return Exited(mount.client); })) StopChild(mount.client);
}

void UnmountAll(std::vector<NetworkMount>& mounts) {
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) Unmount(*it);
  mounts.clear();
}

// A mount point whose client has started: it shows up in the mount table
// and answers a stat of its root, or the client ended (and the reason is
// in its log).
bool AwaitMount(NetworkMount& mount, const std::string& logPath, std::string& why) {
  bool up = WaitFor(20, [&] {
    if (Exited(mount.client)) return true;
    struct stat st {};
    return IsMountPoint(mount.point) && stat(mount.point.c_str(), &st) == 0;
  });
  if (up && mount.client.pid > 0) return true;
  why = mount.client.what + " did not mount " + mount.point + ": " + ReadHostFile(logPath);
  return false;
}

int FreeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

bool Accepts(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return ok;
}

std::string UserName() {
  passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

// mountinfo escapes blanks and a few other bytes as \ooo.
std::string Unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

namespace {

// The position of the descriptor through which process pid has hostPath
// open; -1 while it has none.
long long PositionIn(const std::string& pid, const std::string& hostPath) {
  const std::string fds = "/proc/" + pid + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (!dir) return -1;
  long long position = -1;
  while (dirent* entry = readdir(dir)) {
    char target[4096];
    ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != hostPath) continue;
    std::string info = ReadHostFile("/proc/" + pid + "/fdinfo/" + entry->d_name);
    if (info.rfind("pos:", 0) == 0) position = std::max(position, std::atoll(info.c_str() + 4));
  }
  closedir(dir);
  return position;
}

}  // namespace

long long OpenFilePosition(int pid, const std::string& hostPath) {
  if (pid > 0) return PositionIn(std::to_string(pid), hostPath);
  long long position = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos)
      position = std::max(position, PositionIn(name, hostPath));
  }
  return position;
}

bool IsMountPoint(const std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::error_code ec;
  std::string wanted = fs::weakly_canonical(point, ec).string();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    if (Unescaped(mountPoint) == wanted) return true;
  }
  return false;
}

namespace {

// Why a real server cannot be started here, or empty: root (which the
// servers and the FUSE mounts need), the programs and, for the mounts,
// /dev/fuse.
std::string MissingForServer(const char* rootReason,
                             std::initializer_list<const char*> programs, bool needsFuse) {
  if (geteuid() != 0) return rootReason;
  for (const char* program : programs) {
    if (!Executable(program)) return std::string(program) + " is not installed";
  }
  if (needsFuse && access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not usable";
  return "";
}

// Starts a server that listens on a loopback port and waits, at most
// seconds, until it accepts there; the reason when it does not, else empty.
std::string StartListening(const char* name, std::vector<std::string> args,
                           const std::string& log, int port, double seconds, ChildProcess& child) {
  child = StartChild(std::move(args), log);
  if (child.pid <= 0) return std::string("cannot start ") + name;
  bool up = WaitFor(seconds, [&] { return Exited(child) || Accepts(port); });
  if (!up || child.pid <= 0) return std::string(name) + " did not start: " + ReadHostFile(log);
  return "";
}

}  // namespace

// --- sshd and sshfs ----------------------------------------------------------

SshfsServer::SshfsServer(const std::string& folderPath, const std::string& exportedPath)
    : folder(folderPath), exported(exportedPath) {
  why = MissingForServer("needs root to mount with FUSE and to run an sshd",
                         {"/usr/sbin/sshd", "/usr/bin/sshfs", "/usr/bin/ssh-keygen"}, true);
  if (!why.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::create_directories(exported, ec);
  std::string output;
  for (const char* key : {"host_key", "user_key"}) {
    if (RunProgram({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kovra-test",
                    "-f", folder + "/" + key},
                   output) != 0) {
      why = "ssh-keygen failed: " + output;
      return;
    }
  }
  WriteHostFile(folder + "/authorized_keys", ReadHostFile(folder + "/user_key.pub"));
  port = FreeLoopbackPort();
  if (port == 0) {
    why = "no free port on 127.0.0.1";
    return;
  }
  WriteHostFile(folder + "/known_hosts",
                "[127.0.0.1]:" + std::to_string(port) + " " + ReadHostFile(folder + "/host_key.pub"));
  // sshd insists on its privilege-separation directory, even when every
  // other path is the test's own. It is left in place: the sshd of a test
  // running beside this one needs it for every connection it accepts, and
  // removing it at the end of this test failed theirs.
  if (!fs::exists("/run/sshd", ec)) {
    fs::create_directory("/run/sshd", ec);
    fs::permissions("/run/sshd", fs::perms(0755), ec);
  }
  std::string config = folder + "/sshd_config";
  WriteHostFile(config, "Port " + std::to_string(port) +
                            "\n"
                            "ListenAddress 127.0.0.1\n"
                            "HostKey " + folder + "/host_key\n"
                            "PidFile none\n"
                            "AuthorizedKeysFile " + folder + "/authorized_keys\n"
                            "PermitRootLogin prohibit-password\n"
                            "PubkeyAuthentication yes\n"
                            "PasswordAuthentication no\n"
                            "KbdInteractiveAuthentication no\n"
                            "UsePAM no\n"
                            "StrictModes no\n"
                            "UseDNS no\n"
                            "MaxStartups 100\n"
                            "MaxSessions 100\n"
                            "Subsystem sftp internal-sftp\n");
  std::string log = folder + "/sshd.log";
  why = StartListening("sshd", {"/usr/sbin/sshd", "-D", "-e", "-f", config}, log, port, 10,
                       sshd_);
  ok = why.empty();
}

bool SshfsServer::Mount(const std::string& point, const std::string& options) {
  std::error_code ec;
  fs::create_directories(point, ec);
  std::string all = "port=" + std::to_string(port) + ",IdentityFile=" + folder +
                    "/user_key,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                    "BatchMode=yes,LogLevel=ERROR";
  if (!options.empty()) all += "," + options;
  std::string log = folder + "/sshfs-" + std::to_string(mounts.size()) + ".log";
  NetworkMount mount;
  mount.point = point;
  mount.client = StartChild(
      {"/usr/bin/sshfs", "-f", "-o", all, UserName() + "@127.0.0.1:" + exported, point}, log);
  if (!AwaitMount(mount, log, why)) {
    Unmount(mount);
    return false;
  }
  mounts.push_back(mount);
  return true;
}

namespace {

// The processes below pid (children first found, then theirs), from the
// parent ids in /proc.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (process, parent)
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadHostFile(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    parents.emplace_back(static_cast<pid_t>(std::atoi(name.c_str())), parent);
  }
  std::vector<pid_t> found = {pid};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& [process, parent] : parents)
      if (parent == found[i]) found.push_back(process);
  found.erase(found.begin());
  return found;
}

}  // namespace

void SshfsServer::Kill() {
  if (sshd_.pid <= 0) return;
  // The sessions (sshd's children start sessions of their own) first, so
  // that none is left serving.
  for (pid_t session : Descendants(sshd_.pid)) kill(session, SIGKILL);
  kill(-sshd_.pid, SIGKILL);
  waitpid(sshd_.pid, nullptr, 0);
  sshd_.pid = -1;
}

std::vector<std::string> SshfsServer::SshOptions(const std::string& knownHosts) const {
  return {"-F", "/dev/null",
          "-oIdentityFile=" + folder + "/user_key",
          "-oIdentitiesOnly=yes",
          "-oUserKnownHostsFile=" + (knownHosts.empty() ? folder + "/known_hosts" : knownHosts),
          "-oGlobalKnownHostsFile=/dev/null",
          "-oStrictHostKeyChecking=yes"};
}

std::string SshfsServer::SftpUrl() const {
  return "sftp://" + UserName() + "@127.0.0.1:" + std::to_string(port) + exported;
}

std::string SshfsServer::SshOptionsSetting(const std::string& knownHosts) const {
  std::string words;
  for (const std::string& o : SshOptions(knownHosts)) words += (words.empty() ? "" : " ") + o;
  return words;
}

std::string LocalProgram(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string program = dir + "/WSTENDER.EXE";
  if (symlink(KOVRA_WSTENDER_BIN, program.c_str()) != 0) ADD_FAILURE() << "cannot link " << program;
  return program;
}

SshfsServer::~SshfsServer() {
  UnmountAll(mounts);
  StopChild(sshd_);
}

// --- GlusterFS -----------------------------------------------------------------

namespace {

// glusterd runs one transaction at a time: a command that meets another
// (a test beside this one creating or stopping its own volume) is refused
// and tried again.
int Gluster(std::vector<std::string> args, std::string& output) {
  args.insert(args.begin(), {"/usr/sbin/gluster", "--mode=script"});
  double deadline = MonotonicSeconds() + 60;
  for (;;) {
    int status = RunProgram(args, output, 120);
    bool busy = output.find("Another transaction is in progress") != std::string::npos ||
                output.find("Locking failed") != std::string::npos;
    if (status == 0 || !busy || MonotonicSeconds() > deadline) return status;
    usleep(200000);
  }
}

bool GlusterdAnswers() {
  std::string output;
  return Gluster({"volume", "list"}, output) == 0;
}

int gVolumeCount = 0;

// One glusterd serves every volume on the machine (it has one state
// directory and one port), also those of tests running beside this one in
// other processes. A test that finds none answering starts it, and the last
// volume to go stops it, whichever test started it: a test that stopped the
// glusterd it started while another test's volume lived would leave that
// volume and its brick processes behind, and make that test's next gluster
// command fail. Each volume holds kGlusterdUsers shared while it lives; a
// start is done holding kGlusterdStart, and kGlusterdPid names a glusterd a
// test started (a glusterd the machine runs of its own is left alone).
constexpr const char* kGlusterdUsers = "/run/kovra-e2e-glusterd.users";
constexpr const char* kGlusterdStart = "/run/kovra-e2e-glusterd.start";
constexpr const char* kGlusterdPid = "/run/kovra-e2e-glusterd.pid";

// An open descriptor of path holding the flock operation, -1 on failure.
int LockFile(const char* path, int operation) {
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Whether pid is a live glusterd (not a zombie, whose command line is
// empty, and not another program that got the number of one that ended).
bool IsGlusterd(pid_t pid) {
  std::string command = ReadHostFile("/proc/" + std::to_string(pid) + "/cmdline");
  command = command.substr(0, command.find('\0'));
  const std::string program = "glusterd";
  return command.size() >= program.size() &&
         command.compare(command.size() - program.size(), program.size(), program) == 0;
}

// Stops the glusterd a test started, if any; own is the fixture's child
// when this fixture started it (reaped here).
void StopTestGlusterd(ChildProcess& own) {
  const pid_t pid = static_cast<pid_t>(std::atoi(ReadHostFile(kGlusterdPid).c_str()));
  if (pid > 0 && IsGlusterd(pid)) {
    kill(-pid, SIGTERM);
    if (!WaitFor(10, [&] { return !IsGlusterd(pid); })) {
      kill(-pid, SIGKILL);
      WaitFor(5, [&] { return !IsGlusterd(pid); });
    }
  }
  unlink(kGlusterdPid);
  if (own.pid == pid) StopChild(own);
}

}  // namespace

GlusterVolume::GlusterVolume(const std::string& folderPath, int bricks,
                             const std::vector<std::string>& settings)
    : folder(folderPath) {
  why = MissingForServer("needs root to run glusterd and to mount with FUSE",
                         {"/usr/sbin/glusterd", "/usr/sbin/gluster", "/usr/sbin/glusterfs"}, true);
  if (!why.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  usersLock_ = LockFile(kGlusterdUsers, LOCK_SH);
  const int starting = LockFile(kGlusterdStart, LOCK_EX);
  if (usersLock_ < 0 || starting < 0) {
    why = std::string("cannot lock ") + kGlusterdUsers + " or " + kGlusterdStart + ": " + std::strerror(errno);
    if (starting >= 0) close(starting);
    return;
  }
  if (!GlusterdAnswers()) {
    glusterd_ = StartChild({"/usr/sbin/glusterd", "-N"}, folder + "/glusterd.log");
    if (!WaitFor(20, [&] { return Exited(glusterd_) || GlusterdAnswers(); }) || glusterd_.pid <= 0) {
      why = "glusterd did not start: " + ReadHostFile(folder + "/glusterd.log");
      StopChild(glusterd_);
      close(starting);
      return;
    }
    WriteHostFile(kGlusterdPid, std::to_string(glusterd_.pid));
  }
  close(starting);
  name = "kovra" + std::to_string(getpid()) + "n" + std::to_string(++gVolumeCount);
  // glusterd refuses "localhost" and 127.0.0.1 as a brick's host, but takes
  // any other loopback address as itself; the machine's own name serves
  // where it resolves to a loopback address.
  std::vector<std::string> hosts = {"127.0.0.2"};
  char own[256] = {};
  if (gethostname(own, sizeof own - 1) == 0 && own[0]) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(own, nullptr, &hints, &found) == 0) {
      auto* in = reinterpret_cast<sockaddr_in*>(found->ai_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) hosts.push_back(own);
      freeaddrinfo(found);
    }
  }
  std::string output, refusals;
  for (const std::string& candidate : hosts) {
    std::vector<std::string> args = {"volume", "create", name};
    for (int b = 1; b <= bricks; ++b) {
      std::string brick = folder + "/brick" + std::to_string(b);
      fs::create_directories(brick, ec);
      args.push_back(candidate + ":" + brick);
    }
    args.push_back("force");
    if (Gluster(args, output) == 0) {
      host = candidate;
      break;
    }
    refusals += candidate + ": " + output;
  }
  if (host.empty()) {
    why = "glusterd created no volume on a loopback address: " + refusals;
    return;
  }
  created_ = true;
  for (std::size_t i = 0; i + 1 < settings.size(); i += 2) {
    if (Gluster({"volume", "set", name, settings[i], settings[i + 1]}, output) != 0) {
      why = "glusterd refused " + settings[i] + " " + settings[i + 1] + ": " + output;
      return;
    }
  }
  if (Gluster({"volume", "start", name}, output) != 0) {
    why = "the volume did not start: " + output;
    return;
  }
  ok = true;
}

bool GlusterVolume::Mount(const std::string& point, const std::string& options) {
  std::error_code ec;
  fs::create_directories(point, ec);
  std::string log = folder + "/client-" + std::to_string(mounts.size()) + ".log";
  std::vector<std::string> args = {"/usr/sbin/glusterfs", "-N", "--volfile-server=" + host,
                                   "--volfile-id=" + name, "--log-file=" + log};
  // mount.glusterfs passes each of its options on as the client's switch.
  std::istringstream in(options);
  std::string option;
  while (std::getline(in, option, ','))
    if (!option.empty()) args.push_back("--" + option);
  args.push_back(point);
  NetworkMount mount;
  mount.point = point;
  mount.client = StartChild(args, folder + "/client-" + std::to_string(mounts.size()) + ".out");
  if (!AwaitMount(mount, log, why)) {
    Unmount(mount);
    return false;
  }
  mounts.push_back(mount);
  return true;
}

GlusterVolume::~GlusterVolume() {
  UnmountAll(mounts);
  std::string output;
  if (created_) {
    Gluster({"volume", "stop", name, "force"}, output);
    Gluster({"volume", "delete", name}, output);
  }
  if (usersLock_ >= 0) {
    // Exclusive only when no other volume holds it; new volumes wait for
    // the stop and then start a glusterd of their own.
    if (flock(usersLock_, LOCK_EX | LOCK_NB) == 0) StopTestGlusterd(glusterd_);
    close(usersLock_);
  }
  // A glusterd this fixture started that another test stopped is reaped.
  Exited(glusterd_);
}

// --- Samba ---------------------------------------------------------------------

SambaServer::SambaServer(const std::string& folderPath, const std::string& sharedPath,
                         const std::string& shareSettings)
    : folder(folderPath), shared(sharedPath) {
  why = MissingForServer("needs root to run an smbd that writes the shared files as their owner",
                         {"/usr/sbin/smbd", "/usr/bin/smbclient"}, false);
  if (!why.empty()) return;
  std::error_code ec;
  for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log"}) {
    fs::create_directories(folder + "/" + sub, ec);
  }
  port = FreeLoopbackPort();
  if (port == 0) {
    why = "no free port on 127.0.0.1";
    return;
  }
  // Every path smbd keeps state in is the test's own; Samba's defaults
  // otherwise (store dos attributes, map readonly = no, map archive = no).
  const std::string& f = folder;
  WriteHostFile(f + "/smb.conf",
                "[global]\n"
                "  server role = standalone server\n"
                "  workgroup = KOVRA\n"
                "  disable netbios = yes\n"
                "  smb ports = " + std::to_string(port) + "\n"
                "  interfaces = 127.0.0.1\n"
                "  bind interfaces only = yes\n"
                "  private dir = " + f + "/private\n"
                "  lock directory = " + f + "/lock\n"
                "  state directory = " + f + "/state\n"
                "  cache directory = " + f + "/cache\n"
                "  pid directory = " + f + "/pid\n"
                "  ncalrpc dir = " + f + "/ncalrpc\n"
                "  log file = " + f + "/log/log.%m\n"
                "  passdb backend = tdbsam:" + f + "/private/passdb.tdb\n"
                "  map to guest = Bad User\n"
                "  load printers = no\n"
                "  printcap name = /dev/null\n"
                "  disable spoolss = yes\n"
                "  server min protocol = SMB2\n"
                "[ws]\n"
                "  path = " + shared + "\n"
                "  guest ok = yes\n"
                "  guest only = yes\n"
                "  read only = no\n"
                "  force user = root\n" + shareSettings);
  WriteHostFile(f + "/client.conf",
                "[global]\n"
                "  client min protocol = SMB2\n"
                "  disable netbios = yes\n"
                "  state directory = " + f + "/state\n"
                "  cache directory = " + f + "/cache\n"
                "  lock directory = " + f + "/lock\n");
  const std::string log = f + "/smbd.log";
  why = StartListening("smbd",
                       {"/usr/sbin/smbd", "--foreground", "--no-process-group", "--debug-stdout",
                        "--debuglevel=1", "--configfile=" + f + "/smb.conf"},
                       log, port, 20, smbd_);
  ok = why.empty();
}

bool SambaServer::Client(const std::string& commands, std::string& output) const {
  int status = RunProgram({"/usr/bin/smbclient", "--no-pass", "--port=" + std::to_string(port),
                           "--configfile=" + folder + "/client.conf", "//127.0.0.1/ws",
                           "--command=" + commands},
                          output, 30);
  // smbclient ends well even when a command failed; the failure is said.
  return status == 0 && output.find("NT_STATUS_") == std::string::npos;
}

int SambaServer::Attributes(const std::string& name) const {
  std::string output;
  if (!Client("allinfo \"" + name + "\"", output)) return -1;
  // "attributes: RHSA (27)"
  std::size_t at = output.find("attributes:");
  std::size_t open = at == std::string::npos ? at : output.find('(', at);
  if (open == std::string::npos) return -1;
  int attributes = static_cast<int>(std::strtol(output.c_str() + open + 1, nullptr, 16));
  return attributes == 0x80 ? 0 : attributes;
}

SambaServer::~SambaServer() { StopChild(smbd_); }

// --- The tests' FUSE file system with faults ----------------------------------------

FaultFs::FaultFs(const std::string& backingPath, const std::string& pointPath,
                 const std::vector<std::string>& faults)
    : backing(backingPath), point(pointPath) {
#ifndef KOVRA_FAULTFS_BIN
  why = "kovra-faultfs was not built (libfuse3 development files missing)";
  (void)faults;
#else
  why = MissingForServer("needs root to mount with FUSE", {KOVRA_FAULTFS_BIN}, true);
  if (!why.empty()) return;
  std::error_code ec;
  fs::create_directories(backing, ec);
  fs::create_directories(point, ec);
  std::vector<std::string> args = {KOVRA_FAULTFS_BIN};
  args.insert(args.end(), faults.begin(), faults.end());
  args.push_back(backing);
  args.push_back(point);
  std::string log = backing + ".faultfs.log";
  NetworkMount mount;
  mount.point = point;
  mount.client = StartChild(args, log);
  if (!AwaitMount(mount, log, why)) {
    Unmount(mount);
    return;
  }
  mounts_.push_back(mount);
  ok = true;
#endif
}

FaultFs::~FaultFs() { UnmountAll(mounts_); }

// --- FAT images ------------------------------------------------------------------

namespace {

bool Quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

FatImage::FatImage(const std::string& folder, const std::string& pointPath, Driver driver,
                   const std::string& subtype)
    : point(pointPath), driver_(driver) {
  if (geteuid() != 0) {
    why = "mounting a FAT image needs root";
    return;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string image = folder + "/fat.img";
  if (!Quietly("mkfs.vfat -C '" + image + "' 4096")) {
    why = "mkfs.vfat (dosfstools) cannot make a FAT image";
    return;
  }
  if (driver == Driver::FuseFat) {
    mounted_ = Quietly("fusefat -o rw+" + (subtype.empty() ? "" : ",subtype=" + subtype) + " '" + image + "' '" +
                       point + "'");
    if (!mounted_) why = "fusefat cannot mount the image (package fusefat)";
  } else {
    mounted_ = Quietly("mount -t vfat -o loop,fmask=0022,dmask=0022 '" + image + "' '" + point + "'");
    if (!mounted_) why = "the kernel cannot mount a FAT image here (no vfat driver, or no loop device)";
  }
  // fusefat answers before its mount is in place.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mounted_ && !IsMountPoint(point) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ok = mounted_ && IsMountPoint(point);
  if (mounted_ && !ok) why = "the FAT mount did not appear";
}

FatImage::~FatImage() {
  if (!mounted_) return;
  if (driver_ == Driver::FuseFat && Quietly("fusermount -u '" + point + "'")) return;
  if (umount2(point.c_str(), 0) != 0) umount2(point.c_str(), MNT_DETACH);
}

// --- Headless chromium ---------------------------------------------------------

HeadlessChromium::HeadlessChromium(const std::string& folderPath) : folder(folderPath) {
  const char* program = "/usr/bin/chromium";
  if (!Executable(program)) {
    why = std::string(program) + " is missing (Debian package chromium)";
    return;
  }
  std::error_code ec;
  fs::create_directories(folder + "/profile", ec);
  std::vector<std::string> args = {program,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + folder + "/profile",
                                   "--remote-debugging-port=0"};
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  const std::string log = folder + "/chromium.log";
  chromium_ = StartChild(args, log);
  if (chromium_.pid <= 0) {
    why = "chromium could not be started";
    return;
  }
  // Chromium writes the port it chose into the profile once it listens.
  const std::string portFile = folder + "/profile/DevToolsActivePort";
  const bool listening = WaitFor(30, [&] {
    if (Exited(chromium_)) return true;
    std::ifstream in(portFile);
    return static_cast<bool>(in >> port) && port > 0;
  });
  if (!listening || port <= 0) {
    std::string tail = ReadHostFile(log);
    if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
    why = std::string(listening ? "chromium ended at start" : "chromium did not open its DevTools port in 30 s") +
          ": " + tail;
    port = 0;
    return;
  }
  ok = true;
}

int HeadlessChromium::RunClient(std::vector<std::string> args, std::string& output) const {
  args.push_back("--port");
  args.push_back(std::to_string(port));
  return RunProgram(args, output, 60);
}

HeadlessChromium::~HeadlessChromium() { StopChild(chromium_); }

}  // namespace kovra::e2e
