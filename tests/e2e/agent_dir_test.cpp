// The agent's own directory named by KOVRA_AGENT_DIR, for a program started
// from a host path that no drive holds (as when the server drive is on an
// SFTP server): as a DOS path or as a host path inside a drive, the agent
// finds its files there as it does through a link in the server directory.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace kovra::e2e {
namespace {

TEST(AgentDirectorySetting, NamesTheDirectoryOfAProgramOutsideEveryDrive) {
  struct Case {
    const char* what;
    bool set;
    std::string value;  // relative to the sandbox for a host path
    bool found;
  };
  const Case cases[] = {
      {"a DOS path", true, "F:\\KOVRA", true},
      {"a DOS path with a final separator", true, "F:\\KOVRA\\", true},
      {"a host path inside a drive", true, "/server/KOVRA", true},
      {"not set: the program's own directory", false, "", false},
  };
  for (const Case& c : cases) {
    Sandbox box;
    const std::string local = box.root + "/local";
    std::filesystem::create_directories(local);
    ASSERT_EQ(symlink(KOVRA_WSTENDER_BIN, (local + "/WSTENDER.EXE").c_str()), 0);
    box.WriteFile("F:\\KOVRA\\NETGROUP.CNF", std::string(251, 'x'));
    RunOptions options;
    options.args = {"/Q"};
    options.program = local + "/WSTENDER.EXE";
    if (c.set) options.env["KOVRA_AGENT_DIR"] = c.value[0] == '/' ? box.root + c.value : c.value;
    RunResult run = box.Run(options);
    EXPECT_EQ(run.exitStatus, 0) << c.what << run.output;
    // The group file of a wrong length in the agent's directory is found
    // and emptied.
    EXPECT_EQ(box.ReadFile("F:\\KOVRA\\NETGROUP.CNF").size(), c.found ? 0u : 251u) << c.what << run.output;
  }
}

}  // namespace
}  // namespace kovra::e2e
