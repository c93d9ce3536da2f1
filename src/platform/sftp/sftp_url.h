// Where an SFTP drive lives: the URL that names it and the ssh command
// line that reaches it. Pure functions, no I/O.
//
//   sftp://[user@]host[:port]/path
//
// host is a name (letters, digits, '-', '.', '_', not starting with '-' or
// '.') or an IPv6 address in brackets; user and path may carry
// percent-escapes (%40 for an '@' in a user name, %20 for a blank in a
// path); the path is absolute, "/" when the URL has none. Refused: anything
// ssh could read as an option (a host or user beginning with '-'), control
// bytes, an escaped NUL, a query or fragment, a port outside 1-65535.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovra {

struct SftpTarget {
  std::string user;  // empty: ssh's own choice (its configuration, then the login name)
  std::string host;  // an IPv6 address without its brackets
  int port = 0;      // 0: ssh's own choice
  std::string path;  // absolute, without a trailing '/' unless it is "/"
};

// Whether text is an sftp:// URL at all (its scheme), whatever follows.
bool SftpIsUrl(std::string_view text);

// The target a URL names; false with the reason in why when it is not a
// URL this accepts.
bool SftpParseUrl(std::string_view url, SftpTarget& target, std::string& why);

// The ssh command line for a session with the target's SFTP subsystem:
//   ssh -oBatchMode=yes [options...] [-p port] -s -- [user@]host sftp
// Batch mode: never a password or host key prompt. options are further
// ssh options ("-oIdentityFile=..."), placed before those the target
// gives so that they win where ssh takes the first value.
std::vector<std::string> SftpSshCommand(const std::string& ssh, const SftpTarget& target,
                                        const std::vector<std::string>& options);

}  // namespace kovra
