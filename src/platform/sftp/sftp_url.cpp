#include "platform/sftp/sftp_url.h"

namespace kovra {

namespace {

// lower must be a lowercase letter, since the capital is found by arithmetic that means nothing
// for other characters.
bool Lower(char c, char lower) { return c == lower || c == lower - 'a' + 'A'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent-escapes; false on a broken escape or on a byte that a
// name must not hold (NUL and the other control bytes, escaped or not).
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the '%' is at 1 and 1 + 2 reaches the size
      // 3, so the escape is refused before in[3] is read.
      if (i + 2 >= in.size()) return false;
      int high = HexValue(in[i + 1]);
      int low = HexValue(in[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20, so
    // UTF-8 names would be refused without the cast.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    out += c;
  }
  return true;
}

// '%' is not in the set, so a host with an escape such as "ho%73t" is refused rather than decoded.
bool HostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool UserCharacter(char c) {
  return HostCharacter(c) || c == '@' || c == '\\' || c == '$';
}

}  // namespace

bool SftpIsUrl(std::string_view text) {
  static constexpr std::string_view scheme = "sftp://";
  if (text.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char want = scheme[i];
    // Letters match in either case, while ':' and '/' must match exactly.
    if (want >= 'a' && want <= 'z' ? !Lower(text[i], want) : text[i] != want) return false;
  }
  return true;
}

bool SftpParseUrl(std::string_view url, SftpTarget& target, std::string& why) {
  // Nothing of an earlier parse survives. After a refusal target may still hold the parts read
  // before the error, so it is meaningful only when the result is true.
  target = {};
  if (!SftpIsUrl(url)) {
    why = "not an sftp:// URL";
    return false;
  }
  std::string_view rest = url.substr(7);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    why = "a query or fragment has no meaning here";
    return false;
  }
  std::size_t slash = rest.find('/');
  // Without a slash the count is npos and the authority is all of the rest. Cutting here first
  // keeps an '@' or ':' in the path, as in "h/a@b:c", out of the user and port.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  // The last '@' divides, so a user name may hold one itself, plain or as %40.
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!Unescape(authority.substr(0, at), target.user) || target.user.empty()) {
      why = "the user name is empty or badly escaped";
      return false;
    }
    for (char c : target.user) {
      if (!UserCharacter(c)) {
        why = "the user name holds a character ssh would not take";
        return false;
      }
    }
    // Tested after decoding, so "%2Doops" is caught as "-oops". The user comes first in ssh's
    // destination argument, where a leading '-' matters.
    if (target.user[0] == '-') {
      why = "the user name begins with '-'";
      return false;
    }
    authority = authority.substr(at + 1);
  }

  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      why = "the IPv6 address has no closing ']'";
      return false;
    }
    std::string_view address = authority.substr(1, close - 1);
    // At least one colon is required, which refuses "[host]". A zone such as "%25eth0" fails on
    // its '%'.
    if (address.empty() || address.find(':') == std::string_view::npos ||
        address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      why = "the address in brackets is not an IPv6 address";
      return false;
    }
    target.host = std::string(address);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        why = "characters after the IPv6 address";
        return false;
      }
      port = after.substr(1);
      if (port.empty()) {
        why = "the port is empty";
        return false;
      }
    }
  } else {
    std::size_t colon = authority.find(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      // A colon promises a port, so "host:" is an error, while a URL without the colon leaves port
      // at 0.
      if (port.empty()) {
        why = "the port is empty";
        return false;
      }
    }
    if (target.host.empty()) {
      why = "the host is missing";
      return false;
    }
    for (char c : target.host) {
      if (!HostCharacter(c)) {
        why = "the host holds a character a host name cannot";
        return false;
      }
    }
    if (target.host[0] == '-' || target.host[0] == '.') {
      why = "the host begins with '-' or '.'";
      return false;
    }
  }
  if (!port.empty()) {
    long value = 0;
    for (char c : port) {
      // The range is tested before each further digit, so a long run of digits cannot overflow
      // value: 99999 is already too large when the sixth digit comes. A last digit that goes over,
      // as in 65536, is left to the test after the loop.
      if (c < '0' || c > '9' || value > 65535) {
        why = "the port is not a number from 1 to 65535";
        return false;
      }
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
      why = "the port is not a number from 1 to 65535";
      return false;
    }
    target.port = static_cast<int>(value);
  }

  if (!Unescape(path, target.path)) {
    why = "the path holds a control byte or a broken escape";
    return false;
  }
  if (target.path.empty()) target.path = "/";
  while (target.path.size() > 1 && target.path.back() == '/') target.path.pop_back();
  return true;
}

std::vector<std::string> SftpSshCommand(const std::string& ssh, const SftpTarget& target,
                                        const std::vector<std::string>& options) {
  std::vector<std::string> args = {ssh, "-oBatchMode=yes"};
  args.insert(args.end(), options.begin(), options.end());
  if (target.port != 0) {
    args.push_back("-p");
    args.push_back(std::to_string(target.port));
  }
  // With -s ssh takes the final word, sftp, as a subsystem name and not as a remote command. The
  // "--" ends the options, so the destination after it is not read as one.
  args.push_back("-s");
  args.push_back("--");
  args.push_back(target.user.empty() ? target.host : target.user + "@" + target.host);
  args.push_back("sftp");
  return args;
}

}  // namespace kovra
