#include "tools/kovra_config/server_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

#include "platform/files/host_fs.h"

namespace kovra::config {

namespace fs = std::filesystem;

bool HostDirectory(const std::string& dir, std::string& host, std::string& error) {
  host = dir;
  if (dir.size() >= 2 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':') {
    HostLoadDrivesFromEnvironment();
    if (HostHostPath(dir, host) != kDosOk) {
      error = dir + ": no such DOS directory (drives come from KOVRA_DRIVE_<L>)";
      return false;
    }
  }
  std::error_code ec;
  if (!fs::is_directory(host, ec)) {
    error = dir + ": not a directory";
    return false;
  }
  return true;
}

std::string UpperName(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool TemporaryNumber(const std::string& upperName, int& number) {
  const std::size_t dot = upperName.find('.');
  if (dot == 0 || dot > 4 || upperName.substr(dot) != ".LOG") return false;
  number = 0;
  for (std::size_t i = 0; i < dot; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(upperName[i]))) return false;
    number = number * 10 + (upperName[i] - '0');
  }
  return number <= 2999;
}

namespace {

constexpr std::string_view kClaimMark = ".flush-";

}  // namespace

std::string ClaimedName(const std::string& name, std::int64_t claimedAt, long processId) {
  return name + std::string(kClaimMark) + std::to_string(claimedAt) + "-" + std::to_string(processId);
}

bool ParseClaimedName(const std::string& name, std::string& original, std::int64_t& claimedAt) {
  const std::size_t mark = name.find(kClaimMark);
  if (mark == std::string::npos) return false;
  original = name.substr(0, mark);
  int number;
  if (!TemporaryNumber(UpperName(original), number)) return false;
  const std::string rest = name.substr(mark + kClaimMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 18 || dash + 1 == rest.size()) return false;
  claimedAt = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i == dash) continue;
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    if (i < dash) claimedAt = claimedAt * 10 + (rest[i] - '0');
  }
  return true;
}

bool FindLogs(const std::string& hostDir, ServerLogs& logs, std::string& error) {
  logs.hostDir = hostDir;
  std::error_code ec;
  for (fs::directory_iterator it(hostDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = it->path().filename().string();
    const std::string upper = UpperName(name);
    int number;
    struct stat info {};
    // A file removed since the listing (a run's lock released, its
    // temporary log appended) is not there any more.
    auto timeOf = [&](std::int64_t& modified) {
      if (::stat(it->path().c_str(), &info) != 0) return false;
      modified = static_cast<std::int64_t>(info.st_mtime);
      return true;
    };
    ServerFile file{name, 0};
    if (upper == "AGENT.LOG") {
      logs.activityName = name;
      logs.activityPath = it->path().string();
    } else if (upper == "AGENTERR.LOG") {
      logs.errorName = name;
      logs.errorPath = it->path().string();
    } else if (upper == "AGENT.LCK" || upper == "AGENTERR.LCK") {
      if (timeOf(file.modified)) logs.locks.push_back(file);
    } else if (TemporaryNumber(upper, number)) {
      if (timeOf(file.modified)) logs.temporary.emplace_back(number, file);
    } else if (std::string original; ParseClaimedName(name, original, file.claimedAt)) {
      TemporaryNumber(UpperName(original), number);
      if (timeOf(file.modified)) logs.temporary.emplace_back(number, file);
    }
  }
  if (ec) {
    error = hostDir + ": " + ec.message();
    return false;
  }
  std::sort(logs.temporary.begin(), logs.temporary.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second.name < b.second.name; });
  // AGENT.LCK before AGENTERR.LCK, as the logs are listed.
  std::sort(logs.locks.begin(), logs.locks.end(), [](const ServerFile& a, const ServerFile& b) {
    const std::string ua = UpperName(a.name), ub = UpperName(b.name);
    return ua != ub ? ua < ub : a.name < b.name;
  });
  return true;
}

bool ReadHostBytes(const std::string& path, std::string& content) {
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      return got == 0;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

bool ServerNow(const std::string& hostDir, std::int64_t& now, std::string& error) {
  std::random_device random;
  // A name no DOS lookup sees (it begins with a point), of this process.
  const std::string path =
      hostDir + "/.kovra-clock-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = hostDir + ": no file can be made there to read the server's clock (" + std::strerror(errno) + ")";
    return false;
  }
  const bool closed = ::close(fd) == 0;
  struct stat info {};
  const bool looked = ::stat(path.c_str(), &info) == 0;
  const int lookError = errno;
  ::unlink(path.c_str());
  if (!closed || !looked) {
    error = hostDir + ": the server gave no time to a file made there (" +
            std::strerror(closed ? lookError : EIO) + ")";
    return false;
  }
  now = static_cast<std::int64_t>(info.st_mtime);
  return true;
}

}  // namespace kovra::config
