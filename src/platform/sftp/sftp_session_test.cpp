// The session against stand-ins for ssh: small shell scripts that answer
// as a broken server would (a complaint and an exit, a wrong greeting, a
// malformed reply, a reply to nothing asked, an end in the middle). Each
// must end the session at once with its reason, never a hang. The real
// server's tests are in tests/e2e/sftp_session_test.cpp.
#include "platform/sftp/sftp_session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace kovra {
namespace {

double Seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct ScriptFolder {
  std::string root;
  ScriptFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-sftp-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    root = made ? made : "";
  }
  ~ScriptFolder() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  std::string Script(const std::string& name, const std::string& body) const {
    std::string path = root + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
};

// The shell's words for the packets: read the client's INIT (9 bytes),
// greet, take the first four bytes of the next request.
const char* kTakeInit = "dd bs=1 count=9 of=/dev/null 2>/dev/null\n";
const char* kVersion3 = "printf '\\000\\000\\000\\005\\002\\000\\000\\000\\003'\n";
const char* kTakeRequest = "dd bs=1 count=4 of=/dev/null 2>/dev/null\n";

TEST(SftpSession, BrokenServersEndTheSessionWithTheirReason) {
  ScriptFolder folder;
  ASSERT_FALSE(folder.root.empty());
  struct Case {
    const char* what;
    std::string script;
    bool connects;
    const char* reason;
  };
  const std::string greeted = std::string(kTakeInit) + kVersion3 + kTakeRequest;
  std::string zeros;  // a STATUS's code and two empty strings
  for (int i = 0; i < 12; ++i) zeros += "\\000";
  const Case cases[] = {
      {"ssh gives up", "echo 'ssh: Could not resolve hostname nowhere: Name or service not known' >&2\nexit 255",
       false, "ssh: Could not resolve hostname nowhere: Name or service not known"},
      {"a shell's greeting, not SFTP", "echo 'Welcome to the shell'\nexec sleep 10", false,
       "the server did not answer as an SFTP server"},
      {"SFTP version 2", std::string(kTakeInit) + "printf '\\000\\000\\000\\005\\002\\000\\000\\000\\002'\nexec sleep 10",
       false, "the server speaks SFTP version 2, not 3"},
      {"no greeting at all", "exec sleep 10", false, "the server did not answer within 0.5 s"},
      {"a length beyond any packet", greeted + "printf '\\377\\377\\377\\377'\nexec sleep 10", true,
       "the server sent a malformed packet"},
      {"a STATUS cut short", greeted + "printf '\\000\\000\\000\\005\\145\\000\\000\\000\\001'\nexec sleep 10",
       true, "the server sent a malformed reply"},
      {"a reply to a request never sent",
       greeted + "printf '\\000\\000\\000\\021\\145\\000\\000\\003\\347" + zeros + "'\nexec sleep 10",
       true, "the server sent a reply that fits no request"},
      {"a HANDLE for a lookup",
       greeted + "printf '\\000\\000\\000\\011\\146\\000\\000\\000\\001\\000\\000\\000\\000'\nexec sleep 10",
       true, "the server sent a reply that fits no request"},
      {"ssh ends in the middle", greeted + "echo 'Connection to h closed by remote host.' >&2\nexit 255",
       true, "Connection to h closed by remote host."},
      {"ssh ends without a word", greeted + "exit 0", true, "the connection to the server ended"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SftpConnectOptions options;
    options.ssh = folder.Script("ssh" + std::to_string(n++), c.script);
    // Long enough for a loaded machine to start the script; only the
    // silent one waits for it.
    options.timeoutMs = c.connects || std::string(c.reason).find("did not answer") == std::string::npos
                            ? 5000 : 500;
    std::string why;
    double start = Seconds();
    SftpSession* s = SftpConnect({"", "h", 0, "/"}, options, why);
    if (!c.connects) {
      EXPECT_EQ(s, nullptr) << c.what;
      EXPECT_EQ(why, c.reason) << c.what;
    } else {
      ASSERT_NE(s, nullptr) << c.what << ": " << why;
      SftpStat first = SftpLstat(*s, "/x");
      EXPECT_EQ(first.error, kSftpLost) << c.what;
      EXPECT_EQ(SftpLostReason(*s), c.reason) << c.what;
      EXPECT_EQ(SftpLstat(*s, "/y").error, kSftpLost) << c.what << ": a later request";
      EXPECT_TRUE(SftpIsLost(*s)) << c.what;
    }
    SftpDisconnect(s);
    EXPECT_LT(Seconds() - start, 3.0) << c.what;
  }
  std::string why;
  SftpConnectOptions missing;
  missing.ssh = folder.root + "/no-such-ssh";
  EXPECT_EQ(SftpConnect({"", "h", 0, "/"}, missing, why), nullptr);
  EXPECT_EQ(why, "cannot run " + missing.ssh + ": No such file or directory");
}

// ssh and its proxies hold nothing of the agent's open: a lock file left
// open in a proxy would outlive the run.
TEST(SftpSession, SshGetsNoDescriptorOfTheAgents) {
  ScriptFolder folder;
  ASSERT_FALSE(folder.root.empty());
  int held = open((folder.root + "/held").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(dup2(held, 57), 57);  // without close-on-exec
  SftpConnectOptions options;
  options.ssh = folder.Script("ssh", "if [ -e /proc/$$/fd/57 ]; then echo 'fd 57 open' >&2; "
                                     "else echo 'fd 57 closed' >&2; fi\nexit 255");
  std::string why;
  EXPECT_EQ(SftpConnect({"", "h", 0, "/"}, options, why), nullptr);
  EXPECT_EQ(why, "fd 57 closed");
  close(57);
  close(held);
}

TEST(SftpSession, StatusCodesAsErrnoValues) {
  struct Case {
    std::uint32_t code;
    int error;
  };
  const Case cases[] = {
      {kSftpOk, 0},
      {kSftpEof, ENODATA},
      {kSftpNoSuchFile, ENOENT},
      {kSftpPermissionDenied, EACCES},
      {kSftpFailure, EPERM},
      {kSftpBadMessage, EINVAL},
      {kSftpNoConnection, kSftpLost},
      {kSftpConnectionLost, kSftpLost},
      {kSftpOpUnsupported, ENOTSUP},
      {9, EIO},
  };
  for (const Case& c : cases) EXPECT_EQ(SftpErrorOfStatus(c.code), c.error) << c.code;
}

}  // namespace
}  // namespace kovra
