// Shared harness of the fuzz targets: the drives of one fuzzing process,
// the module state put back before every input, and the checks that every
// target makes after it.
//
// Each process maps two fresh host directories as C: (the workstation) and
// F: (the server), both inside one private parent directory that also holds
// a directory "outside" that no drive maps. Z: (the host root by default)
// is removed, so no path the input spells can name a host file outside the
// parent. A symbolic link C:\LINK points at "outside"; after every input the
// parent must still hold exactly the two drive roots and "outside", and
// "outside" exactly its one file with its content, so a path that escaped
// a drive's root (by "..", or through the link) is caught as a crash.
//
// libFuzzer writes crash files into the working directory, and the agent
// changes the working directory into the drives (which are emptied before
// every input): run the targets with -artifact_prefix=<absolute dir>/.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "core/activity_log.h"
#include "core/group_file.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "distribution/file_list.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/process/system.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "scheduling/schedule_file.h"

namespace kovra::fuzz {

namespace fs = std::filesystem;

inline void RemoveTree(const fs::path& root);
// The private parent directory of this process's drives, once made.
inline fs::path& MadeParent() {
  static fs::path parent;
  return parent;
}

// A broken expectation: printed with what was expected, then abort() so
// that libFuzzer keeps the input as a crash. The drives go first: nothing
// else removes them when the process ends this way.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
  std::fflush(stderr);
  if (!MadeParent().empty()) {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    RemoveTree(MadeParent());
  }
  std::abort();
}
inline void Check(bool condition, const char* what, const std::string& detail = {}) {
  if (!condition) Fail(what, detail);
}

inline std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return "\"" + out + "\"";
}

// A check that found a fault still open in the code under test can be
// switched off for a long run, so that the run explores past it:
// KOVRA_FUZZ_SKIP holds the names of such checks, separated by commas.
// The smoke script never sets it.
inline bool Skipped(const char* name) {
  static const std::string list = [] {
    const char* value = std::getenv("KOVRA_FUZZ_SKIP");
    return "," + std::string(value ? value : "") + ",";
  }();
  return list.find("," + std::string(name) + ",") != std::string::npos;
}

// The stored texts are scrambled by exchanging nibbles, so a stored blank
// is a plain byte 2 and a plain blank a stored byte 2. Readers trim stored
// blanks, writers trim plain blanks: a text with byte 2 at an end loses
// another layer at each rewrite. No text an administrator types holds that
// control byte, so the rewrite checks leave such texts out.
inline bool HoldsByteTwo(const std::string& text) { return text.find('\x02') != std::string::npos; }

struct Drives {
  fs::path parent;
  fs::path c;        // C:, the workstation
  fs::path f;        // F:, the server
  fs::path outside;  // mapped by no drive
};

constexpr const char* kOutsideFile = "SECRET.TXT";
constexpr const char* kOutsideContent = "outside every drive\r\n";

inline LocalDateTime FixedClock() { return LocalDateTime{1995, 3, 14, 8, 2, 51}; }
inline int ClosedKeyboard() { return kKeyboardClosed; }

inline void RemoveTree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all,
                    fs::perm_options::add | fs::perm_options::nofollow, ec);
  }
  fs::remove_all(root, ec);
}

inline void Empty(const fs::path& directory) {
  std::error_code ec;
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::directory_iterator(directory, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      RemoveTree(it->path());
    } else {
      std::error_code removal;
      fs::remove(it->path(), removal);
    }
  }
}

inline const Drives& TheDrives() {
  static Drives drives = [] {
    Drives d;
    // File stamps are compared after a round trip through local time; a
    // zone without summer time has no gaps or doubled hours.
    setenv("TZ", "UTC", 1);
    tzset();
    std::string pattern = (fs::temp_directory_path() / "kovra-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) Fail("mkdtemp", pattern);
    d.parent = fs::canonical(pattern);
    d.c = d.parent / "c";
    d.f = d.parent / "f";
    d.outside = d.parent / "outside";
    fs::create_directories(d.c);
    fs::create_directories(d.f);
    fs::create_directories(d.outside);
    std::ofstream(d.outside / kOutsideFile, std::ios::binary) << kOutsideContent;
    MadeParent() = d.parent;
    std::atexit([] { RemoveTree(MadeParent()); });

    HostResetDrives();
    HostSetDrive('Z', "");
    HostSetDrive('C', d.c.string());
    HostSetDrive('F', d.f.string());
    KeySetSource(&ClosedKeyboard);
    SystemSetClock(&FixedClock);
    return d;
  }();
  return drives;
}

// Everything a previous input left behind goes: the files of both drives,
// the open handles and caches, the error state, the logs and the run state;
// the command line is commandLine and quiet mode is on. The current
// directory afterwards is the root of drive current.
inline const Drives& FreshRun(const std::string& commandLine = "/Q", char current = 'C') {
  const Drives& d = TheDrives();
  ResetActivityLog();
  ResetFileServices();
  HostResetFiles();
  // The host working directory may be inside a drive that is emptied next.
  std::error_code ec;
  fs::current_path(d.parent, ec);
  Empty(d.c);
  Empty(d.f);
  fs::create_directory_symlink(d.outside, d.c / "LINK", ec);
  HostSetDrive('C', d.c.string());
  HostSetDrive('F', d.f.string());
  HostSetDrive('Z', "");
  ResetMainFlow(commandLine);
  quietMode = true;
  ScreenReset();
  ResetProgramTitles();
  ResetFileList();
  ResetScheduleTable();
  ResetGroupFile();
  HostChangeDrive(current);
  HostChangeDirectory(std::string(1, current) + ":\\");
  ResetFileServices();
  return d;
}

inline void WriteHost(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail("cannot write fixture file", path.string());
}

inline bool ReadHost(const fs::path& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Nothing outside the drives changed: the parent holds the two roots and
// "outside", and "outside" holds its one file as it was written.
inline void CheckConfined() {
  const Drives& d = TheDrives();
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(d.parent, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    names.insert(it->path().filename().string());
  std::string list;
  for (const std::string& n : names) list += n + " ";
  Check(names == std::set<std::string>{"c", "f", "outside"}, "escaped the drives: parent holds", list);
  names.clear();
  for (auto it = fs::directory_iterator(d.outside, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    names.insert(it->path().filename().string());
  list.clear();
  for (const std::string& n : names) list += n + " ";
  Check(names == std::set<std::string>{kOutsideFile}, "escaped the drives: outside holds", list);
  std::string content;
  Check(ReadHost(d.outside / kOutsideFile, content) && content == kOutsideContent,
        "escaped the drives: the outside file changed");
}

// A little reader over the fuzz input for the targets that take several
// parameters from it.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;

  std::uint8_t Byte() { return pos < size ? data[pos++] : 0; }
  std::uint16_t Word() {
    std::uint16_t lo = Byte();
    return static_cast<std::uint16_t>(lo | (Byte() << 8));
  }
  // Up to n bytes.
  std::string Take(std::size_t n) {
    std::size_t k = std::min(n, size - pos);
    std::string out(reinterpret_cast<const char*>(data + pos), k);
    pos += k;
    return out;
  }
  // The text up to the next separator byte (dropped) or the end.
  std::string Until(char separator) {
    std::string out;
    while (pos < size && data[pos] != static_cast<std::uint8_t>(separator))
      out += static_cast<char>(data[pos++]);
    if (pos < size) ++pos;
    return out;
  }
  std::string Rest() { return Take(size - pos); }
};

}  // namespace kovra::fuzz
