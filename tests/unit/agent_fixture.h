// Unit-test fixture shared by the module tests: every module's state reset
// before and after each case, a fresh temporary folder whose sub-folders are
// mapped as drives, and helpers for host files, the temporary logs and the
// screen.
//
// A typical layout (C: the workstation, F: the server, F:\KOVRA current):
//
//   class SomeTest : public AgentTest {
//    protected:
//     void SetUp() override {
//       AgentTest::SetUp();
//       MapStationAndServer();
//       EnterDirectory("F:\\KOVRA");
//     }
//   };
//
// A fixture that overrides TearDown calls AgentTest::TearDown() last.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/activity_log.h"
#include "core/group_file.h"
#include "core/program_titles.h"
#include "core/run_state.h"
#include "distribution/copy.h"
#include "distribution/file_list.h"
#include "distribution/path_utils.h"
#include "dos/file_services.h"
#include "platform/files/host_fs.h"
#include "platform/files/temp_drive.h"
#include "platform/process/system.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "scheduling/event_loop.h"
#include "scheduling/run_log.h"
#include "scheduling/schedule_file.h"

namespace kovra {

// Every module's state as a fresh process holds it: the injected clock, key
// source and command runner back to the host's, the screen blank, no drive
// but Z:, no open handle or write fault, the run state, the logs and the
// tables empty. The temporary logs are closed while their drive is still
// there, before the file services forget the handles.
inline void ResetAgentState() {
  SystemSetClock(nullptr);
  SystemSetSleep(nullptr);
  SystemSetCommandRunner(nullptr);
  KeySetSource(nullptr);
  KeySetInputFd(-1);
  ResetActivityLog();
  ResetFileServices();
  HostResetDrives();
  ScreenReset();
  ResetMainFlow("");
  ResetGroupFile();
  ResetProgramTitles();
  ResetFileList();
  itemVerb.clear();
  bytesTotal = 0;
  bytesDone = 0;
  progressRow = 0;
  ResetScheduleTable();
  ResetRunLog();
  phaseStart = 0;
}

class AgentTest : public ::testing::Test {
 protected:
  using Texts = std::vector<std::string>;

  void SetUp() override {
    // Changing the agent's directory moves the host working directory too;
    // it goes back before the folder is removed. (A test that failed midway
    // may have left it in a folder that is gone.)
    std::error_code error;
    startDirectory_ = std::filesystem::current_path(error);
    if (error) startDirectory_ = std::filesystem::temp_directory_path();
    ResetAgentState();
  }
  void TearDown() override {
    ResetAgentState();
    std::error_code error;
    std::filesystem::current_path(startDirectory_, error);
    if (drive_) {
      // The entries inside are made writable by the removal; the folder
      // itself may have been locked as a drive root.
      std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, error);
      drive_.reset();
    }
  }

  // Maps letter to root/folder, made when missing ("" maps root itself).
  // The first drive mapped brings the fresh temporary folder.
  void MapDrive(char letter, const std::string& folder = "") {
    if (!drive_) {
      drive_.emplace(letter);
      root = drive_->root();
    }
    std::filesystem::path host = folder.empty() ? root : root / folder;
    std::filesystem::create_directories(host);
    HostSetDrive(letter, host.string());
  }
  // C: the workstation in root/c, F: the server in root/f.
  void MapStationAndServer() {
    MapDrive('C', "c");
    MapDrive('F', "f");
  }
  // Makes the drive of dosPath ("C:\\WORK") current and dosPath, made when
  // missing, its current directory.
  void EnterDirectory(const std::string& dosPath) {
    std::string rest = dosPath.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::filesystem::create_directories(std::filesystem::path(HostDriveRoot(dosPath[0])) /
                                        std::filesystem::path(rest).relative_path());
    ChangeDrive(dosPath[0]);
    ChangeDirectory(dosPath);
    ASSERT_EQ(CurrentDirectoryPath(), dosPath) << "cannot enter " << dosPath;
  }

  // Host files by path below root ("c/WORK/A.TXT"), once a drive is
  // mapped; an absolute path stands for itself. Writing makes the
  // directories on the way.
  std::filesystem::path Host(const std::filesystem::path& relative) const { return root / relative; }
  void Write(const std::filesystem::path& path, const std::string& bytes) const {
    drive_->Write(Host(path).string(), bytes);
    if (writesRestartFileServices) ResetFileServices();
  }
  std::string Read(const std::filesystem::path& path) const { return drive_->Read(Host(path).string()); }
  bool Exists(const std::filesystem::path& path) const { return drive_->Exists(Host(path).string()); }

  // A temporary log's text through the file services ("" when the log was
  // never opened).
  static std::string Log(int errorFlag) {
    std::string name = TempLogName(errorFlag);
    std::string content;
    if (!name.empty()) ReadWholeFile(name, content);
    return content;
  }
  // The event lines of a temporary log (the station line left out).
  static Texts Events(int errorFlag) {
    Texts lines;
    std::string content = Log(errorFlag);
    std::size_t at = 0;
    while (at < content.size()) {
      std::size_t end = content.find("\r\n", at);
      if (end == std::string::npos) end = content.size();
      std::string line = content.substr(at, end - at);
      if (line.rfind("  ", 0) == 0) lines.push_back(line);
      at = end + 2;
    }
    return lines;
  }
  // The 25 screen rows, trailing blanks removed.
  static Texts Rows() {
    Texts rows;
    for (int r = 1; r <= kScreenRows; ++r) rows.push_back(ScreenRowText(r));
    return rows;
  }

  std::filesystem::path root;  // the temporary folder, once a drive is mapped
  // Set by fixtures whose cases change files between the agent's calls:
  // each Write then starts the file services afresh, so that the listing
  // cache learns of the change made behind the agent's back.
  bool writesRestartFileServices = false;

 private:
  std::optional<TempDrive> drive_;
  std::filesystem::path startDirectory_;
};

}  // namespace kovra
