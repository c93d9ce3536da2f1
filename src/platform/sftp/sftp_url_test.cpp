/*
 * Checks the URL parser against a table of accepted and refused URLs, and the ssh command builder
 * against whole argument lists. Both are called directly, without ssh or a network. A new parsing
 * rule is tested by adding a row to the table.
 */
#include "platform/sftp/sftp_url.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(SftpUrl, GoodAndBadUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* user;
    const char* host;
    int port;
    const char* path;
  };
  // Refused rows carry fillers after the flag, which are not compared. Accepted rows give the
  // decoded values: "%5C" becomes one backslash, and the trailing slash of "/srv/F/" is gone. The
  // two ports 65535 and 65536 stand on either side of the upper limit, and the twenty-digit port
  // would overflow a plain conversion.
  const Case cases[] = {
      {"sftp://files.example.org/srv/kovra", true, "", "files.example.org", 0, "/srv/kovra"},
      {"SFTP://Files/srv", true, "", "Files", 0, "/srv"},
      {"sftp://kovra@10.0.0.5:2222/srv/F/", true, "kovra", "10.0.0.5", 2222, "/srv/F"},
      {"sftp://host", true, "", "host", 0, "/"},
      {"sftp://host/", true, "", "host", 0, "/"},
      {"sftp://host:22", true, "", "host", 22, "/"},
      {"sftp://[::1]/srv", true, "", "::1", 0, "/srv"},
      {"sftp://u@[fe80::1:2]:65535/x", true, "u", "fe80::1:2", 65535, "/x"},
      {"sftp://dom%5Cuser@h/x", true, "dom\\user", "h", 0, "/x"},
      {"sftp://a%40b.org@h/x", true, "a@b.org", "h", 0, "/x"},
      {"sftp://h/My%20Files/%41", true, "", "h", 0, "/My Files/A"},
      {"sftp://h/a@b:c", true, "", "h", 0, "/a@b:c"},
      {"sftp://host_1.lan/x", true, "", "host_1.lan", 0, "/x"},
      // Read by ssh as an option, or a way to one.
      {"sftp://-oProxyCommand=touch%20x/p", false, "", "", 0, ""},
      {"sftp://-p/x", false, "", "", 0, ""},
      {"sftp://-oProxyCommand=x@host/p", false, "", "", 0, ""},
      {"sftp://%2Doops@host/p", false, "", "", 0, ""},
      {"sftp://.host/p", false, "", "", 0, ""},
      {"sftp://ho%73t/p", false, "", "", 0, ""},
      {"sftp://ho st/p", false, "", "", 0, ""},
      {"sftp://us er@host/p", false, "", "", 0, ""},
      // Not well formed.
      {"sftp:/host/p", false, "", "", 0, ""},
      {"ftp://host/p", false, "", "", 0, ""},
      {"sftp://", false, "", "", 0, ""},
      {"sftp:///p", false, "", "", 0, ""},
      {"sftp://@host/p", false, "", "", 0, ""},
      {"sftp://host:/p", false, "", "", 0, ""},
      {"sftp://host:0/p", false, "", "", 0, ""},
      {"sftp://host:65536/p", false, "", "", 0, ""},
      {"sftp://host:99999999999999999999/p", false, "", "", 0, ""},
      {"sftp://host:22a/p", false, "", "", 0, ""},
      {"sftp://host:-22/p", false, "", "", 0, ""},
      {"sftp://[::1/p", false, "", "", 0, ""},
      {"sftp://[]/p", false, "", "", 0, ""},
      {"sftp://[host]/p", false, "", "", 0, ""},
      {"sftp://[::1]x/p", false, "", "", 0, ""},
      {"sftp://[::1]:/p", false, "", "", 0, ""},
      {"sftp://[fe80::1%25eth0]/p", false, "", "", 0, ""},
      {"sftp://host/p?x=1", false, "", "", 0, ""},
      {"sftp://host/p#top", false, "", "", 0, ""},
      {"sftp://host/a%00b", false, "", "", 0, ""},
      {"sftp://host/a%0Ab", false, "", "", 0, ""},
      {"sftp://host/a\tb", false, "", "", 0, ""},
      {"sftp://host/a%4", false, "", "", 0, ""},
      {"sftp://host/a%zz", false, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    // A fresh target and reason for each row, so that a why left by one refusal cannot pass for
    // the reason of the next.
    SftpTarget t;
    std::string why;
    // A wrong verdict ends the whole test at this row, since the fields below mean something only
    // when the verdict is right. The URL and reason are printed to tell which row it was.
    ASSERT_EQ(SftpParseUrl(c.url, t, why), c.ok) << c.url << ": " << why;
    if (!c.ok) {
      // Only the presence of a reason is checked, so the wording can change without touching the
      // table.
      EXPECT_FALSE(why.empty()) << c.url;
      continue;
    }
    EXPECT_EQ(t.user, c.user) << c.url;
    EXPECT_EQ(t.host, c.host) << c.url;
    EXPECT_EQ(t.port, c.port) << c.url;
    EXPECT_EQ(t.path, c.path) << c.url;
  }
}

TEST(SftpUrl, SshCommandLine) {
  // The IPv6 address goes to ssh without brackets, as "kovra@::1", because the port travels
  // separately in -p. The caller's option must come before that -p.
  SftpTarget t{"kovra", "::1", 2222, "/srv"};
  std::vector<std::string> expected = {"ssh", "-oBatchMode=yes", "-oIdentityFile=/k", "-p", "2222",
                                       "-s", "--", "kovra@::1", "sftp"};
  EXPECT_EQ(SftpSshCommand("ssh", t, {"-oIdentityFile=/k"}), expected);
  // With no user and port 0 both are left out altogether, with no empty argument or "-p 0" in
  // their place. The path appears in neither list, as it is not part of the command line.
  SftpTarget plain{"", "files", 0, "/"};
  expected = {"/usr/bin/ssh", "-oBatchMode=yes", "-s", "--", "files", "sftp"};
  EXPECT_EQ(SftpSshCommand("/usr/bin/ssh", plain, {}), expected);
}

}  // namespace
}  // namespace kovra
