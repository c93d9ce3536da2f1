// kovra-config check, report and preview on a server directory reached over
// SFTP (an sshd of the test's own, sftp:// URLs as the agent's drives take
// them): the same directory exported by the server and named by its host
// path gives the same findings, the same report and the same preview;
// a server that cannot be reached is a clear message and exit status 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "e2e/left_logs.h"
#include "e2e/network_fs.h"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// text with every occurrence of from replaced by to.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// What check says from the group file on: the findings, without the lines
// about the directory itself and its file system.
std::string Findings(const std::string& out) {
  const std::size_t at = out.find("  NETGROUP.CNF");
  return at == std::string::npos ? out : out.substr(at);
}

// The demo's server directory exported by an sshd of the test's own: each
// way of naming it (a host path, a URL, a DOS path on a drive mapped to a
// URL) gives the same findings, also when something is broken.
TEST(KovraConfigSftp, CheckOverSftpFindsWhatTheHostPathFinds) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  ASSERT_EQ(LayOutDemoServer(box.root, server.exported, "2024-03-15 09:59:00"), "");
  const std::string url = server.SftpUrl();
  const std::map<std::string, std::string> overSftp = {{"KOVRA_DRIVE_F", url},
                                                       {"KOVRA_SSH_OPTIONS", server.SshOptionsSetting()}};
  struct Broken {
    const char* what;
    void (*breakIt)(const std::string& kovra);
    int status;
  };
  const Broken states[] = {
      {"as built", [](const std::string&) {}, 0},
      {"a source file and a list gone", [](const std::string& k) {
         fs::remove(k + "/../SOFTWARE/TOOLS/CALC.BAT");
         fs::remove(k + "/2.ACF");
       }, 1},
  };
  for (const Broken& state : states) {
    SCOPED_TRACE(state.what);
    state.breakIt(server.exported + "/KOVRA");
    ToolResult onHost = RunKovraConfig(box.root, {"check", server.exported + "/KOVRA"},
                                       {{"KOVRA_DRIVE_F", server.exported}});
    ASSERT_EQ(onHost.status, state.status) << onHost.out << onHost.err;
    struct Form {
      std::string dir;
      std::map<std::string, std::string> env;
      std::string head;  // what the check says of the directory
    };
    const std::string sftpHead = "  File system: SFTP (" + url + " as F:)\n"
                                 "  note: no mount options apply over SFTP";
    for (const Form& form : {Form{url + "/KOVRA", overSftp, sftpHead}, Form{"F:\\KOVRA", overSftp, sftpHead},
                             Form{"F:\\KOVRA", {{"KOVRA_DRIVE_F", server.exported}}, "  NETGROUP.CNF"}}) {
      ToolResult check = RunKovraConfig(box.root, {"check", form.dir}, form.env);
      EXPECT_EQ(check.status, state.status) << check.out << check.err;
      EXPECT_EQ(check.err, "");
      EXPECT_NE(check.out.find("Server directory " + form.dir + " (F:\\KOVRA)\n" + form.head), std::string::npos)
          << check.out;
      EXPECT_EQ(Findings(check.out), Findings(onHost.out));
    }
  }
  // A URL that no drive holds gets a free letter of its own; the program
  // records' F: is then not there.
  ToolResult alone = RunKovraConfig(box.root, {"check", url + "/KOVRA"},
                                    {{"KOVRA_SSH_OPTIONS", server.SshOptionsSetting()}});
  EXPECT_EQ(alone.status, 1) << alone.out << alone.err;
  EXPECT_NE(alone.out.find("Server directory " + url + "/KOVRA (Y:\\)\n"), std::string::npos) << alone.out;
  EXPECT_NE(alone.out.find("drive F: is not mapped (KOVRA_DRIVE_F)"), std::string::npos) << alone.out;

  // --try makes the agent's operations through the drive and leaves nothing.
  ToolResult tried = RunKovraConfig(box.root, {"check", "--try", url + "/KOVRA"}, overSftp);
  EXPECT_EQ(tried.status, 1) << tried.out << tried.err;  // the broken state above
  for (const char* line : {"    an exclusive create of a new name: works\n",
                           "    an exclusive create of a name that exists fails as \"exists\": works\n",
                           "    an append, the data at the end: works\n", "    a rename over a file: works\n",
                           "    a delete: works\n"})
    EXPECT_NE(tried.out.find(line), std::string::npos) << line << tried.out;
  EXPECT_EQ(tried.out.find("PROBLEM: an"), std::string::npos) << tried.out;
  for (const auto& entry : fs::directory_iterator(server.exported + "/KOVRA")) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("~KC") || name.starts_with("~kc") || name.starts_with(".~kv")) << name;
  }
}

// The logs of real runs, a temporary log left, a lock file left and a torn
// line, in one directory that the report reads by its host path and over
// SFTP: the same text and the same JSON (the ages aside, which the clock
// moves between the runs).
TEST(KovraConfigSftp, ReportOverSftpEqualsTheReportOfTheHostPath) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.server);
  if (!server.ok) GTEST_SKIP() << server.why;
  WriteWordAndMissingSource(box);
  for (const char* station : {"/S=PC01", "/S=PC02"}) {
    RunResult run = box.Run({station, "/Q"});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
  }
  const std::string kovra = box.agentDir;
  const std::string log = ReadHostFile(kovra + "/AGENT.LOG");
  // PC02's block, left as a temporary log too (its append landed); a
  // block of a run that never reached the log; a lock left long ago.
  WriteHostFile(kovra + "/17.LOG", log.substr(log.rfind("Station: PC02")));
  WriteHostFile(kovra + "/2041.LOG", "Station: PC03  03-15-2024 09:40:00\r\n" + EventCrLf("Word", "Checking"));
  WriteHostFile(kovra + "/AGENT.LCK", "");
  const timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (kovra + "/AGENT.LCK").c_str(), old, 0), 0);
  WriteHostFile(kovra + "/AGENT.LOG", log + "Station: PC09  03-15");

  const std::string url = server.SftpUrl() + "/KOVRA";
  const std::string ssh = server.SshOptionsSetting();
  struct Form {
    std::string dir;
    std::map<std::string, std::string> env;
  };
  const Form forms[] = {
      {kovra, {}},
      {url, {{"KOVRA_SSH_OPTIONS", ssh}}},
      {"F:\\KOVRA", {{"KOVRA_DRIVE_F", server.SftpUrl()}, {"KOVRA_SSH_OPTIONS", ssh}}},
  };
  std::string text[3];
  Json json[3];
  for (int k = 0; k < 3; ++k) {
    const Form& form = forms[k];
    ToolResult report = RunKovraConfig(box.root, {"report", form.dir}, form.env);
    ASSERT_EQ(report.status, 0) << form.dir << report.err;
    EXPECT_EQ(report.err, "");
    text[k] = Replaced(report.out, form.dir, "DIR");
    ToolResult asJson = RunKovraConfig(box.root, {"report", "--json", form.dir}, form.env);
    ASSERT_EQ(asJson.status, 0) << form.dir << asJson.err;
    json[k] = Json::parse(asJson.out, nullptr, false);
    ASSERT_FALSE(json[k].is_discarded()) << asJson.out;
    EXPECT_EQ(json[k]["clock"], "server");
    json[k]["directory"] = "DIR";
  }
  // The ages by the server's clock, seconds apart between the runs.
  for (const char* list : {"temporaryLogs", "locks"}) {
    for (int k = 2; k >= 0; --k) {
      ASSERT_EQ(json[k][list].size(), json[0][list].size()) << list;
      for (std::size_t i = 0; i < json[k][list].size(); ++i) {
        Json& age = json[k][list][i]["ageSeconds"];
        EXPECT_NEAR(age.get<double>(), json[0][list][i]["ageSeconds"].get<double>(), 10) << list;
        if (k > 0) age = nullptr;
      }
    }
    for (Json& entry : json[0][list]) entry["ageSeconds"] = nullptr;
  }
  // What the fixture must show for the comparison to mean anything.
  EXPECT_NE(text[0].find("Workstations: 2\n"), std::string::npos) << text[0];
  EXPECT_NE(text[0].find("Temporary logs left: 2\n  17.LOG    PC02"), std::string::npos) << text[0];
  EXPECT_NE(text[0].find("already appended"), std::string::npos) << text[0];
  EXPECT_NE(text[0].find("  2041.LOG  PC03  2024-03-15 09:40:00  activity, 1 event\n"), std::string::npos) << text[0];
  EXPECT_NE(text[0].find("Lock files left: 1 (ages by the server's clock)\n  AGENT.LCK  "), std::string::npos)
      << text[0];
  EXPECT_NE(text[0].find("AGENT.LOG:" ), std::string::npos) << text[0];
  for (int k = 1; k < 3; ++k) {
    EXPECT_EQ(text[k], text[0]) << forms[k].dir;
    EXPECT_EQ(json[k].dump(2), json[0].dump(2)) << forms[k].dir;
  }
  // The report's clock file is gone again, on both ways.
  for (const auto& entry : fs::directory_iterator(kovra))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

// A login previewed with F: on the SFTP server records what the same login
// previews with F: the same directory as a host path.
TEST(KovraConfigSftp, PreviewWithTheServerDriveOverSftpEqualsTheHostDirectorys) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.server);
  if (!server.ok) GTEST_SKIP() << server.why;
  WriteWordAndMissingSource(box);
  // The agent started from a local copy, outside every drive, as a
  // workstation whose server drive is on an SFTP server starts it.
  const std::string program = LocalProgram(box.root + "/local");
  Json reports[2];
  for (int k = 0; k < 2; ++k) {
    RunOptions options;
    options.args = {"/S=PC01"};
    options.program = program;
    options.wrapper = {KOVRA_CONFIG_BIN, "preview", "--json", "--"};
    options.env["KOVRA_AGENT_DIR"] = "F:\\KOVRA";
    if (k == 1) {
      options.env["KOVRA_DRIVE_F"] = server.SftpUrl();
      options.env["KOVRA_SSH_OPTIONS"] = server.SshOptionsSetting();
    }
    options.fakeTime = "2026-03-02 09:30:00";
    options.freezeClock = true;
    RunResult run = box.Run(options);
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    reports[k] = Json::parse(run.output.substr(std::min(run.output.find('{'), run.output.size())), nullptr, false);
    ASSERT_FALSE(reports[k].is_discarded()) << run.output;
  }
  EXPECT_FALSE(reports[0]["files"].empty()) << reports[0].dump(2);
  EXPECT_FALSE(reports[0]["logBlocks"].empty()) << reports[0].dump(2);
  EXPECT_EQ(reports[1].dump(2), reports[0].dump(2));
  EXPECT_FALSE(box.Exists("C:\\WORD\\README.TXT")) << "the preview changed a drive";
  EXPECT_FALSE(box.Exists("F:\\KOVRA\\AGENT.LOG")) << "the preview changed a drive";
}

// A server whose host key does not match the known one: ssh's reason, exit
// status 2, for each command and each way of naming the directory.
TEST(KovraConfigSftp, UnreachableServerIsSshsReasonAndExitStatus2) {
  Sandbox box;
  SshfsServer server(box.root + "/ssh", box.root + "/export");
  if (!server.ok) GTEST_SKIP() << server.why;
  fs::create_directories(server.exported + "/KOVRA");
  const std::string otherKey = box.root + "/other_key";
  ASSERT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -f " + otherKey + " >/dev/null").c_str()), 0);
  const std::string wrongHosts = box.root + "/wrong_known_hosts";
  WriteHostFile(wrongHosts, "[127.0.0.1]:" + std::to_string(server.port) + " " + ReadHostFile(otherKey + ".pub"));
  const std::string url = server.SftpUrl() + "/KOVRA";
  const std::map<std::string, std::string> env = {{"KOVRA_DRIVE_F", server.SftpUrl()},
                                                  {"KOVRA_SSH_OPTIONS", server.SshOptionsSetting(wrongHosts)}};
  for (const char* verb : {"check", "report"}) {
    for (const std::string& dir : {url, std::string("F:\\KOVRA")}) {
      ToolResult r = RunKovraConfig(box.root, {verb, dir}, env);
      EXPECT_EQ(r.status, 2) << verb << " " << dir << r.out;
      EXPECT_EQ(r.err, "kovra-config: " + dir + ": the SFTP server cannot be reached: Host key verification failed.\n")
          << verb;
    }
  }
  // A directory the server does not have, and a URL that is none.
  const std::map<std::string, std::string> good = {{"KOVRA_SSH_OPTIONS", server.SshOptionsSetting()}};
  ToolResult missing = RunKovraConfig(box.root, {"check", url + "/NONE"}, good);
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "kovra-config: " + url + "/NONE: no such directory on the SFTP server\n");
  ToolResult bad = RunKovraConfig(box.root, {"report", "sftp://-oProxyCommand=x/KOVRA"}, good);
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("kovra-config: sftp://-oProxyCommand=x/KOVRA: ")) << bad.err;
  // flush writes through host calls: it says so.
  ToolResult flush = RunKovraConfig(box.root, {"flush", url}, good);
  EXPECT_EQ(flush.status, 2);
  EXPECT_EQ(flush.err, "kovra-config: " + url +
                           ": a directory on an SFTP server; this command needs it as a host directory (a mount of it)\n");
}

}  // namespace
}  // namespace kovra::e2e
