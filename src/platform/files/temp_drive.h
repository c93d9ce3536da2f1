// Test fixture: a fresh temporary host directory mapped as a drive, removed
// again (and the drive forgotten) when the fixture ends. Read-only files
// and directories inside are made writable before the removal.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/files/host_fs.h"

namespace kovra {

class TempDrive {
 public:
  explicit TempDrive(char letter) : letter_(letter) {
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("kovra-drive-" + std::string(1, letter) + "-XXXXXX")).string();
    char* made = mkdtemp(pattern.data());
    root_ = made ? std::filesystem::path(made) : std::filesystem::path(pattern);
    HostSetDrive(letter_, root_.string());
  }
  ~TempDrive() {
    HostSetDrive(letter_, "");
    std::error_code ec;
    // Changing the agent's directory moves the process into the drive; it
    // must not stay in a directory that is about to go.
    std::error_code cwdError, realError;
    std::string cwd = std::filesystem::current_path(cwdError).string();
    std::string real = std::filesystem::canonical(root_, realError).string();
    if (cwdError || (!realError && cwd.compare(0, real.size(), real) == 0)) {
      std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    }
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add |
                                       std::filesystem::perm_options::nofollow, ec);
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempDrive(const TempDrive&) = delete;
  TempDrive& operator=(const TempDrive&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string host(const std::string& relative) const { return (root_ / relative).string(); }

  // Writes a host file (relative path with '/'), making its directories.
  void Write(const std::string& relative, const std::string& content) const {
    std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& relative) const {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(root_ / relative, ec));
  }

 private:
  char letter_;
  std::filesystem::path root_;
};

}  // namespace kovra
