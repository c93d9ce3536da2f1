// Real network file systems for the end-to-end tests: one server directory
// seen through several mounts, each mount standing for another
// workstation's kernel and client.
//
//   SshfsServer   an sshd of the test's own (its config file, host key and
//                 user key made for the test, a free port on 127.0.0.1,
//                 never the system's sshd) exporting one directory, and
//                 sshfs mounts of it, each sshfs process the fixture's child;
//   GlusterVolume a GlusterFS volume of its own (glusterd started when it
//                 is not running and stopped by the last volume to go, of
//                 whichever test; bricks under the test's folder) and FUSE
//                 client mounts of it, each client process the fixture's
//                 child;
//   SambaServer   an smbd of the test's own (its smb.conf and state under
//                 the test's folder, a free port on 127.0.0.1, no NetBIOS)
//                 sharing one directory to guests, and smbclient runs
//                 against it;
//   FaultFs       the tests' own FUSE file system (tests/faultfs): a host
//                 folder seen through a mount that fails in the ways named
//                 on its command line, to stand for an odd workstation
//                 drive or a misbehaving network client.
//
// Each fixture owns everything it started; its destructor unmounts the
// mounts and stops the processes in reverse order, also when the test
// failed. Only loopback addresses are used. A fixture that cannot start
// (not root, a program missing, the server refusing) leaves ok false and
// says why in why, for GTEST_SKIP.
#pragma once

#include <string>
#include <vector>

namespace kovra::e2e {

// The options of an sshfs mount that the agent needs: sshfs's own cache of
// directory entries would keep a lock file deleted through another mount
// visible for up to its cache time.
inline constexpr const char* kSshfsOptions = "dir_cache=no";
// The FUSE client's timeouts for a GlusterFS mount: with the defaults a
// file deleted through another mount stays visible for about a second.
inline constexpr const char* kGlusterOptions = "entry-timeout=0,attribute-timeout=0,negative-timeout=0";
// The volume's own settings: the client's metadata cache (md-cache) keeps a
// deleted file's attributes for a second whatever the FUSE timeouts say,
// unless the bricks tell the clients of every change.
inline const std::vector<std::string> kGlusterVolumeSettings = {
    "features.cache-invalidation", "on", "performance.cache-invalidation", "on"};

// A child process the fixture started: its pid, and what it was.
struct ChildProcess {
  int pid = -1;
  std::string what;
};

// A mount made by a fixture and the client process behind it.
struct NetworkMount {
  std::string point;
  ChildProcess client;
};

struct SshfsServer {
  bool ok = false;
  std::string why;
  std::string folder;     // keys, config, logs
  std::string exported;   // the directory the mounts show
  int port = 0;

  // Starts sshd for exported, with its files in folder (both created).
  SshfsServer(const std::string& folder, const std::string& exported);
  ~SshfsServer();
  SshfsServer(const SshfsServer&) = delete;
  SshfsServer& operator=(const SshfsServer&) = delete;

  // Mounts the exported directory on point (created) with the given sshfs
  // options ("" for sshfs's defaults); false with why on failure.
  bool Mount(const std::string& point, const std::string& options);

  // Kills sshd and every session it serves at once, as a server that
  // crashes: the mounts stay, their connections gone.
  void Kill();

  // The ssh options that reach this server as a client of its own would:
  // the test's user key, its known_hosts (the server's host key; another
  // file can be given) with strict checking, no user or system ssh
  // configuration.
  std::vector<std::string> SshOptions(const std::string& knownHosts = "") const;
  // The URL of the exported directory: sftp://user@127.0.0.1:port/path.
  std::string SftpUrl() const;
  // The same options as the setting KOVRA_SSH_OPTIONS takes them (words).
  std::string SshOptionsSetting(const std::string& knownHosts = "") const;

  std::vector<NetworkMount> mounts;

 private:
  ChildProcess sshd_;
};

// The agent's program as a workstation whose server drive is on an SFTP
// server starts it: a link in dir (created) outside every drive, to be
// run with KOVRA_AGENT_DIR naming its directory on the server drive.
std::string LocalProgram(const std::string& dir);

struct GlusterVolume {
  bool ok = false;
  std::string why;
  std::string folder;  // bricks and client logs
  std::string name;    // the volume's name
  std::string host;    // the bricks' host name (a loopback address)

  // Creates and starts a volume of `bricks` bricks under folder (created),
  // with settings as pairs of option name and value.
  GlusterVolume(const std::string& folder, int bricks, const std::vector<std::string>& settings = {});
  ~GlusterVolume();
  GlusterVolume(const GlusterVolume&) = delete;
  GlusterVolume& operator=(const GlusterVolume&) = delete;

  // Mounts the volume on point (created) through a FUSE client of its own,
  // with mount options in mount(8)'s form ("" for the defaults).
  bool Mount(const std::string& point, const std::string& options);

  std::vector<NetworkMount> mounts;

 private:
  bool created_ = false;
  ChildProcess glusterd_;  // only when the fixture had to start it
  int usersLock_ = -1;     // the shared hold on glusterd while the volume lives
};

struct SambaServer {
  bool ok = false;
  std::string why;
  std::string folder;  // smb.conf, state, logs
  std::string shared;  // the directory shared as \\127.0.0.1\ws
  int port = 0;

  // Starts smbd sharing shared (which must exist), with its files in
  // folder (created); shareSettings are further lines of the share's
  // section ("store dos attributes = no\n").
  SambaServer(const std::string& folder, const std::string& shared, const std::string& shareSettings = "");
  ~SambaServer();
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  // Runs smbclient as a guest on the share with the given commands
  // ("allinfo A.TXT; setmode A.TXT +h"); its output, and false when it
  // failed (the output says why).
  bool Client(const std::string& commands, std::string& output) const;
  // The attributes smbclient allinfo reports for a name in the share (a
  // file with none, which Samba reports as 0x80, is 0); -1 when it
  // reports none.
  int Attributes(const std::string& name) const;

 private:
  ChildProcess smbd_;
};

// A kovra-faultfs mount of backing (created) on point (created), with the
// faults as its command-line switches, e.g. {"--fat", "--close-stamps"};
// see tests/faultfs/faultfs.cpp for the list. To make it a drive of a
// Sandbox, take the drive's folder as the backing and a folder beside it
// as the mount point, and give the agent that as the drive:
//   FaultFs fs(box.driveC, box.root + "/c-faults", {"--fat"});
//   if (!fs.ok) GTEST_SKIP() << fs.why;
//   options.drives['C'] = fs.point;
// The sandbox's helpers (WriteFile, ReadFile, HostPath) then reach the
// files without the faults, and the agent meets them.
struct FaultFs {
  bool ok = false;
  std::string why;
  std::string backing;
  std::string point;

  FaultFs(const std::string& backing, const std::string& point,
          const std::vector<std::string>& faults);
  ~FaultFs();
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

 private:
  std::vector<NetworkMount> mounts_;
};

// A FAT image of its own (mkfs.vfat, in folder) mounted on point (which
// must exist), through fusefat or the kernel's FAT driver (a loop device,
// every file rwxr-xr-x); fusefat's mount type is fuse.<subtype>, fuse.fusefat
// unless given. Root only; unmounted when it goes.
struct FatImage {
  enum class Driver { FuseFat, Kernel };
  bool ok = false;
  std::string why;
  std::string point;

  FatImage(const std::string& folder, const std::string& point, Driver driver, const std::string& subtype = "");
  ~FatImage();
  FatImage(const FatImage&) = delete;
  FatImage& operator=(const FatImage&) = delete;

 private:
  Driver driver_;
  bool mounted_ = false;
};

// A headless chromium of the test's own (Debian's /usr/bin/chromium, a
// fresh profile in folder, no network of its own: no background or
// component updates, no sync, no QUIC) with its DevTools protocol on a
// port of 127.0.0.1 that it chose itself; the sandbox is off only when the
// test runs as root, where chromium refuses to start with it.
struct HeadlessChromium {
  bool ok = false;
  std::string why;
  std::string folder;  // the profile and chromium's log
  int port = 0;        // DevTools

  explicit HeadlessChromium(const std::string& folder);
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Runs a DevTools client (a program and its arguments, "--port PORT"
  // added) to its end; its exit status, its standard output and error in
  // output.
  int RunClient(std::vector<std::string> args, std::string& output) const;

 private:
  ChildProcess chromium_;
};

// The position of the descriptor through which process pid (any process
// when pid is 0) has hostPath open, the furthest when several; -1 while
// none has.
long long OpenFilePosition(int pid, const std::string& hostPath);

// Whether a directory is a mount point now (from /proc/self/mountinfo).
bool IsMountPoint(const std::string& point);

}  // namespace kovra::e2e
