// kovra-config preview against real runs: the preview of a login lists,
// item by item, what the real login then changes on a copy of the same
// drives, and changes nothing itself, also when the login meets errors.
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/dates.h"
#include "core/text_helpers.h"
#include "e2e/harness.h"

#ifndef KOVRA_CONFIG_BIN
#error "KOVRA_CONFIG_BIN must name the built kovra-config"
#endif

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The preview compares stamps as text, so this must keep the layout YYYY-MM-DD hh:mm:ss that the
// report prints. LoginOptions freezes the agent's clock at it, and LayOutDemo puts it in place of
// @NOW@ in the demo's JSON files.
constexpr const char* kLoginTime = "2026-03-02 09:30:00";
constexpr std::time_t kOldStamp = 1767607200;  // 2026-01-05, well before every run

// One file or directory as Walk found it. A directory keeps empty bytes, and RealChanges looks at
// nothing else of it than whether it is there.
struct Item {
  bool directory = false;
  std::string bytes;
  int attributes = 0;
  std::int64_t mtime = 0;
  long mtimeNs = 0;  // a rewrite within the same second still shows
  bool operator==(const Item&) const = default;
};
// Both drives by DOS path ("C:\DOCS\X.TXT"), the agent's link left out.
using Tree = std::map<std::string, Item>;

// Adds what lies below root to tree. The prefix dos must end in a backslash because the relative
// path has none in front. Host names that differ in case alone would fall on one key, and the
// later one would win. An iteration error ends the walk without a report, leaving what was
// gathered so far.
void Walk(const std::string& root, const std::string& dos, Tree& tree) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) continue;
    std::string rel = fs::relative(it->path(), root).string();
    std::string key = dos;
    // The cast to unsigned char comes first because toupper is undefined for negative values,
    // which a plain char holds for bytes above 127.
    for (char ch : rel) key += ch == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct stat st {};
    stat(it->path().c_str(), &st);
    Item item;
    item.directory = S_ISDIR(st.st_mode);
    item.attributes = HostDosAttributes(it->path().string());
    item.mtime = st.st_mtim.tv_sec;
    item.mtimeNs = st.st_mtim.tv_nsec;
    if (!item.directory) item.bytes = ReadHostFile(it->path().string());
    tree[key] = item;
  }
}

// The two walks can share one map because their keys differ in the drive letter.
Tree TreeOf(const Sandbox& box) {
  Tree tree;
  Walk(box.driveC, "C:\\", tree);
  Walk(box.server, "F:\\", tree);
  return tree;
}

// The host state below a folder down to the nanosecond and the stored
// attributes: what "nothing changed" means.
std::string ExactState(const std::string& root) {
  std::string out;
  std::error_code ec;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    // lstat describes a link itself and not its target, so a link that was replaced or removed
    // shows up too. With stat the S_ISLNK test below would not match a link that resolves.
    lstat(it->path().c_str(), &st);
    // The mode covers type and permissions. Directories get a line as well, so a file made and
    // removed again inside a listed directory still shows through that directory's changed stamp.
    // The access time is left out, since reading the files here may move it.
    std::string line = it->path().string() + " " + std::to_string(st.st_mode) + " " +
                       std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " " +
                       std::to_string(S_ISLNK(st.st_mode) ? 0 : HostDosAttributes(it->path().string()));
    if (S_ISREG(st.st_mode)) line += " " + ReadHostFile(it->path().string());
    lines.push_back(line);
  }
  // Directory iteration has no fixed order. Sorting makes two states of the same files compare
  // equal as strings.
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Writes the attribute bits in the form the report uses, so that both sides compare as text: 0x21
// gives "R--A" and 0x00 gives "----". Bits other than these four are dropped.
std::string AttributeText(int a) {
  std::string out;
  out += (a & 0x01) ? 'R' : '-';
  out += (a & 0x02) ? 'H' : '-';
  out += (a & 0x04) ? 'S' : '-';
  out += (a & 0x20) ? 'A' : '-';
  return out;
}

// Gives local time in the same layout as kLoginTime, because the result is compared with stamps
// that the report prints as text.
std::string Stamp(std::int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// What a real run changed, in the preview's terms: a stamp inside the
// run's own span is "now" (a file the run wrote), any other stays a time.
std::map<std::string, std::string> RealChanges(const Tree& before, const Tree& after, std::int64_t from,
                                               std::int64_t to) {
  // DOS stamps are even seconds: a stamp copied from a file the run wrote
  // may lie a second before the run began.
  auto stamp = [&](std::int64_t t) { return t >= from - 1 && t <= to ? std::string("now") : Stamp(t); };
  // Each file gets one entry, and the first difference found decides it: new path, then bytes,
  // then attributes, then stamp. A file that went from 10 to 12 bytes and also changed its
  // attributes is just "renewed 10 12 ---A now", with the new attributes in the text.
  std::map<std::string, std::string> changes;
  for (const auto& [path, now] : after) {
    auto was = before.find(path);
    // A directory's own stamp moves whenever something is created or removed in it, so an existing
    // directory is passed over and just a new one counts.
    if (now.directory) {
      if (was == before.end()) changes[path] = "made";
      continue;
    }
    if (was == before.end()) {
      changes[path] = "added " + std::to_string(now.bytes.size()) + " " + AttributeText(now.attributes) + " " +
                      stamp(now.mtime);
    } else if (was->second.bytes != now.bytes) {
      changes[path] = "renewed " + std::to_string(was->second.bytes.size()) + " " +
                      std::to_string(now.bytes.size()) + " " + AttributeText(now.attributes) + " " +
                      stamp(now.mtime);
    } else if (was->second.attributes != now.attributes) {
      changes[path] = "attributes " + AttributeText(was->second.attributes) + " " + AttributeText(now.attributes);
    } else if (was->second.mtime != now.mtime || was->second.mtimeNs != now.mtimeNs) {
      // Reached when bytes and attributes are equal. The nanoseconds decide whether there is an
      // entry, but the text shows whole seconds or "now".
      changes[path] = "stamp " + stamp(now.mtime);
    }
  }
  // The loop above goes over the later tree and cannot see what has disappeared, so removed paths
  // need this second pass over the earlier one.
  for (const auto& [path, was] : before) {
    if (after.count(path)) continue;
    changes[path] = was.directory ? "removed directory" : "removed " + std::to_string(was.bytes.size());
  }
  return changes;
}

// The same from the preview's report: a stamp at the login's own moment
// is "now".
std::map<std::string, std::string> ReportedChanges(const Json& report) {
  // Equality with kLoginTime is enough because the previewed login runs on a frozen clock: what it
  // would write carries exactly that moment. In a real run the same file falls into the from-to
  // span of RealChanges, and both become "now".
  auto stamp = [](const Json& t) { return t == kLoginTime ? std::string("now") : t.get<std::string>(); };
  std::map<std::string, std::string> changes;
  for (const Json& f : report["files"]) {
    const std::string change = f["change"];
    const std::string path = f["path"];
    // The texts must match those of RealChanges character for character. Sizes are numbers, so
    // dump gives bare digits; strings go through get, since dump would put quotes around them.
    if (change == "added") {
      changes[path] = "added " + f["sizeAfter"].dump() + " " + f["attributesAfter"].get<std::string>() + " " +
                      stamp(f["stampAfter"]);
    } else if (change == "renewed" || change == "appended") {
      // An append counts as a renewal here, because RealChanges sees just two states of the bytes
      // and cannot tell an append from a rewrite.
      changes[path] = "renewed " + f["sizeBefore"].dump() + " " + f["sizeAfter"].dump() + " " +
                      f["attributesAfter"].get<std::string>() + " " + stamp(f["stampAfter"]);
    } else if (change == "removed") {
      changes[path] = "removed " + f["sizeBefore"].dump();
    } else if (change == "attributes") {
      changes[path] = "attributes " + f["attributesBefore"].get<std::string>() + " " +
                      f["attributesAfter"].get<std::string>();
    } else {
      // Any other kind of change lands here and is read as a changed stamp, so a new kind in the
      // report needs its own branch above.
      changes[path] = "stamp " + stamp(f["stampAfter"]);
    }
  }
  for (const Json& d : report["directories"]) {
    changes[d["path"].get<std::string>()] = d["change"] == "made" ? "made" : "removed directory";
  }
  return changes;
}

// The record's byte strings back to bytes.
std::string Bytes(const Json& text) {
  // The record holds each byte as the character of the same number, so bytes from 0x80 up arrive
  // as two UTF-8 bytes. Byte 0x84 is stored as C2 84: (0xC2 & 0x1F) << 6 is 0x80, and 0x84 & 0x3F
  // adds 0x04, which gives 0x84 again. Characters above U+00FF do not fit this scheme.
  std::string out;
  const std::string utf8 = text.get<std::string>();
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    }
  }
  return out;
}

// Copies the contents of both drives into the existing folders of to. Modes, stamps and extended
// attributes must come along, since the login's choices and the comparison depend on them. A
// failed ASSERT leaves this function but not its caller, which goes on with the failure recorded.
void CopyDrives(const Sandbox& from, const Sandbox& to) {
  for (const auto& [src, dst] : {std::pair{from.driveC, to.driveC}, std::pair{from.server, to.server}}) {
    std::string command = "cp -a --preserve=all '" + src + "/.' '" + dst + "/'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
}

void SetOldStamps(const std::string& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are skipped because stat, chmod and utimes would all act on their target. Directories
    // keep their stamps, which RealChanges does not compare.
    if (it->is_symlink() || it->is_directory()) continue;
    timeval times[2] = {{kOldStamp, 0}, {kOldStamp, 0}};
    struct stat st {};
    stat(it->path().c_str(), &st);
    // The owner's write bit is added for the moment of the change and the old mode is put back
    // afterwards, so a read-only file stays read-only. The last chmod does not touch the
    // modification time just set.
    chmod(it->path().c_str(), st.st_mode | S_IWUSR);
    utimes(it->path().c_str(), times);
    chmod(it->path().c_str(), st.st_mode);
  }
}

struct Login {
  std::vector<std::string> args;
  std::string comspec;
};

// The preview, the recording run and the real run all take their options from here, so they differ
// just in the wrapper or KOVRA_PREVIEW. A setting added for one of them alone would make the
// comparison meaningless.
RunOptions LoginOptions(const Sandbox& box, const Login& login) {
  RunOptions options;
  // WIN.COM is found through PATH, as on a workstation.
  options.env["PATH"] = "/usr/bin:/bin:" + box.driveC + "/WINDOWS";
  options.args = login.args;
  options.comspec = login.comspec;
  options.workingDir = "C:\\";
  options.fakeTime = kLoginTime;
  // The clock has to stand still: if it ran on, a file written a second into the login would get a
  // stamp other than kLoginTime, and ReportedChanges would not take it for "now".
  options.freezeClock = true;
  return options;
}

// The preview's report (kovra-config preview --json) and the layer's own
// record (the same login with KOVRA_PREVIEW set), with both drives
// checked to be exactly as they were.
struct Preview {
  Json report, record;
  std::string output;
};

// Runs the login twice in preview mode, once through kovra-config and once directly, and compares
// the drives with the state before after each run. It uses EXPECT and not ASSERT because it
// returns a value, so callers may get a discarded report or record.
Preview RunPreview(Sandbox& box, const Login& login) {
  Preview p;
  const std::string before = ExactState(box.root + "/c") + ExactState(box.server);
  RunOptions options = LoginOptions(box, login);
  options.wrapper = {KOVRA_CONFIG_BIN, "preview", "--json", "--"};
  RunResult result = box.Run(options);
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  p.output = result.output;
  // Parsing starts at the first brace, so text printed before the JSON does no harm. Without a
  // brace find gives npos, and min turns it into the output's length: substr then yields an empty
  // text where npos would make it throw. With exceptions off, a bad text becomes a discarded
  // value.
  p.report = Json::parse(result.output.substr(std::min(result.output.find('{'), result.output.size())), nullptr,
                         false);
  EXPECT_FALSE(p.report.is_discarded()) << result.output;
  EXPECT_EQ(ExactState(box.root + "/c") + ExactState(box.server), before) << "kovra-config preview changed a drive";

  const std::string recordPath = box.root + "/record.json";
  RunOptions direct = LoginOptions(box, login);
  direct.env["KOVRA_PREVIEW"] = recordPath;
  RunResult run = box.Run(direct);
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  p.record = Json::parse(ReadHostFile(recordPath), nullptr, false);
  EXPECT_FALSE(p.record.is_discarded());
  // The record is taken away again, so the box is left as it was found and a later preview on it
  // cannot read an old record.
  fs::remove(recordPath);
  EXPECT_EQ(ExactState(box.root + "/c") + ExactState(box.server), before) << "the preview mode changed a drive";
  return p;
}

// Previews the login on box, runs it for real on a copy, and holds the
// two against each other: the same changes, the same bytes. The copy is
// left as the real run made it.
void PreviewMatchesRealRun(Sandbox& box, Sandbox& copy, const Login& login, const std::string& what) {
  SCOPED_TRACE(what);
  Preview preview = RunPreview(box, login);
  // RunPreview has already recorded the failure, and there is nothing to compare with.
  if (preview.report.is_discarded() || preview.record.is_discarded()) return;
  CopyDrives(box, copy);
  // The earlier state is read from the copy and not from box, so a difference made by the copying
  // is not taken for a change of the login.
  const Tree before = TreeOf(copy);
  // The agent's clock is frozen, but files it writes get their stamps from the host's clock. The
  // span is therefore measured here with the test's own time, and the copying has to be finished
  // before it begins.
  const std::int64_t from = std::time(nullptr);
  RunResult real = copy.Run(LoginOptions(copy, login));
  const std::int64_t to = std::time(nullptr);
  ASSERT_EQ(real.exitStatus, 0) << real.output;
  const Tree after = TreeOf(copy);

  // The maps must be equal both ways: a change the preview left out fails as much as one it
  // announced and the real run did not make.
  EXPECT_EQ(ReportedChanges(preview.report), RealChanges(before, after, from, to)) << preview.output;
  // Every renewal of a listed file carries the agent's own reason.
  for (const Json& f : preview.report["files"]) {
    const std::string path = f["path"];
    if (f["change"] != "renewed" || !path.starts_with("C:\\APP")) continue;
    // A missing reason becomes an empty text, which is none of the accepted ones, so a renewal
    // without a reason fails too.
    const std::string reason = f.value("reason", "");
    EXPECT_TRUE(reason == "date" || reason == "content" || reason == "Date Matches, Size Does Not!" ||
                reason == "Date Matches, Size Does Not!, date")
        << path << ": " << reason;
  }
  // The edited and copied files byte for byte.
  for (const Json& change : preview.record["changes"]) {
    const std::string path = Bytes(change["path"]);
    // Entries without content after the login, such as those that have no "after" object, are
    // skipped. For the others the bytes are compared here, because the change lists above hold
    // sizes alone and would not notice different text of equal length.
    if (!change["after"].is_object() || !change["after"].contains("content")) continue;
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    EXPECT_EQ(Bytes(change["after"]["content"]), it->second.bytes) << path;
  }
  // The screen is the agent's own, as a real run shows it.
  EXPECT_EQ(preview.report["transcript"].get<std::string>().substr(0, 40), real.output.substr(0, 40));
}

// Fills the box from the demo folder and builds each agent data file from its JSON source with
// kovra-config itself.
void LayOutDemo(Sandbox& box) {
  const std::string demo = std::string(KOVRA_SOURCE_DIR) + "/demo";
  ASSERT_EQ(std::system(("cp -r '" + demo + "/server/.' '" + box.server + "/'").c_str()), 0);
  ASSERT_EQ(std::system(("cp -r '" + demo + "/workstation/.' '" + box.driveC + "/'").c_str()), 0);
  for (const auto& entry : fs::directory_iterator(box.agentDir)) {
    std::string path = entry.path().string();
    if (entry.path().extension() != ".json") continue;
    std::string json = ReadHostFile(path);
    // Each turn replaces one mark of five characters. The loop ends because the inserted time does
    // not contain the mark.
    for (std::size_t at; (at = json.find("@NOW@")) != std::string::npos;) json.replace(at, 5, kLoginTime);
    WriteHostFile(path, json);
    // Drops the five characters of ".json", so a source named X.DAT.json is built into X.DAT
    // beside it. The result does not end in .json, so the loop skips it should the iterator come
    // across it.
    std::string target = path.substr(0, path.size() - 5);
    std::string command = "'" + std::string(KOVRA_CONFIG_BIN) + "' build '" + path + "' '" + target + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    fs::remove(path);
  }
  // This has to come last: copying and building give files fresh stamps, which would replace old
  // ones set earlier.
  SetOldStamps(box.driveC);
  SetOldStamps(box.server);
}

const Login kDemoLogin{{"/S=PC01", "/G=SALES", "/T"}, ""};

TEST(PreviewTest, DemoLoginPreviewEqualsTheRealRunAndASecondPreviewItsFollowUp) {
  Sandbox box, first, second;
  LayOutDemo(box);
  // The real login runs on first and leaves it updated. That state is then previewed and copied to
  // second, so first itself is unchanged when the last preview below looks at it.
  PreviewMatchesRealRun(box, first, kDemoLogin, "first login");
  // After the real login the workstation is up to date: the next preview
  // has no software left to change, only the logs and the schedule.
  PreviewMatchesRealRun(first, second, kDemoLogin, "second login");
  Preview again = RunPreview(first, kDemoLogin);
  for (const Json& f : again.report["files"]) {
    const std::string path = f["path"];
    EXPECT_TRUE(f["change"] == "stamp" || path == "F:\\KOVRA\\AGENT.LOG" ||
                path == "F:\\KOVRA\\AGENTERR.LOG" || path == "C:\\SCHED.CNF" || path == "C:\\SCHED.LOG")
        << path << " " << f.dump();
  }
  EXPECT_TRUE(again.report["directories"].empty()) << again.report["directories"].dump();
}

TEST(PreviewTest, TextReportShowsDiffsScheduleMonitorCommandsMessagesAndLogs) {
  Sandbox box;
  LayOutDemo(box);
  const std::string before = ExactState(box.root + "/c") + ExactState(box.server);
  // The demo's arguments are used with a shell as command processor, so the scheduled command
  // could really run if the preview did not hold it back.
  RunOptions options = LoginOptions(box, {kDemoLogin.args, kShell});
  options.wrapper = {KOVRA_CONFIG_BIN, "preview", "--"};
  RunResult result = box.Run(options);
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_EQ(ExactState(box.root + "/c") + ExactState(box.server), before);
  const std::string& out = result.output;
  // Each part is searched for on its own, so their order in the report is not checked.
  for (const std::string& part : {
           std::string("== Preview of this login at ") + kLoginTime + " (nothing was changed) ==",
           std::string("  removed    C:\\OLDORDER\\ORDERS.EXE"),
           std::string("  made       C:\\DOCS\\SALES\n"),
           std::string("--- C:\\AUTOEXEC.BAT\n+++ C:\\AUTOEXEC.BAT (after the login)\n@@ -3,4 +3,6 @@\n"),
           std::string("+C:\\KOVRA\\PLANRUNR.EXE /RUN\n"),
           std::string("--- C:\\WINDOWS\\WIN.INI\n"),
           std::string("-load=C:\\WINDOWS\\CLOCK.EXE\n+load=C:\\WINDOWS\\CLOCK.EXE F:\\KOVRA\\PLANRUNW.EXE\n"),
           std::string("C:\\SCHED.CNF (events, as kovra-config dump shows them):\n  added   \"Nightly backup\""),
           std::string("Virus monitor message area (C:\\KOVRA\\GUARDTSR.EXE):\n  before: (no monitor installed)\n"
                       "  after:  \"Virus found! Switch off and call the help desk, 555-0100\""),
           std::string("Commands that would run (not run: the preview takes exit code 0 for each):\n"
                       "  F:\\KOVRA> F:\\KOVRA\\BACKUP.SH\n"),
           std::string("Messages that would be shown:\n  Server maintenance\n"),
           std::string("Appended to F:\\KOVRA\\AGENT.LOG:\n  Kovra Log\n"),
           std::string("    C:\\DOCS\\SALES\\HANDBOOK.TXT      Adding File\n"),
       }) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n---\n" << out;
  }
  // The command did not run: its backup folder is not there.
  EXPECT_FALSE(box.Exists("C:\\BACKUP"));
}

// A scenario drawn from a seed: items with every action, attribute and
// stamp relation; start-up files with and without the agent's lines; a
// schedule with due, missed, future and one-time events.
void LayOutScenario(Sandbox& box, unsigned seed) {
  // The standard fixes the numbers mt19937 gives for a seed, and pick takes a plain remainder
  // because the library's distributions may differ between implementations. The draws form one
  // sequence: adding or removing a pick changes everything drawn after it, and with it what each
  // seed covers.
  std::mt19937 random(seed);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  box.WriteAgentPrograms();
  const std::string demo = std::string(KOVRA_SOURCE_DIR) + "/demo/server/KOVRA/";
  if (pick(2)) {
    WriteHostFile(box.agentDir + "/GUARDTSR.EXE", ReadHostFile(demo + "GUARDTSR.EXE"));
    WriteHostFile(box.agentDir + "/7.GRD", ReadHostFile(demo + "7.GRD"));
  }
  const int items = 2 + pick(2);
  std::vector<int> numbers;
  std::vector<ProgramRecord> programs;
  for (int item = 1; item <= items; ++item) {
    numbers.push_back(item);
    const std::string source = "F:\\SRC\\ITEM" + std::to_string(item);
    const std::string dest = "C:\\APP" + std::to_string(item);
    programs.push_back(MakeProgram(item, "Item " + std::to_string(item), source, dest, -1, pick(2) ? -1 : 0));
    std::vector<FileListEntry> list;
    const int files = 3 + pick(5);
    const bool removing = pick(3) == 0;
    for (int f = 0; f < files; ++f) {
      const std::string name = "F" + std::to_string(f) + ".DAT";
      // An item either removes all its files, in about one case of three, or mixes the actions 1
      // and 2.
      const int action = removing ? RemoveFile : 1 + pick(2);
      const int attributes[] = {0x20, 0x21, 0x22, 0x00, 0x01, 0x24};
      list.push_back(MakeListEntry(name, action, attributes[pick(6)]));
      const std::string content = "file " + name + " of item " + std::to_string(item) + std::string(pick(50), 'x');
      // About one source file in eight is left out although the list names it, so the login also
      // meets missing sources.
      if (pick(8) != 0) box.WriteFile(source + "\\" + name, content);
      const std::string destPath = dest + "\\" + name;
      // Draws what the workstation already has. Case 4 has the source's length but other bytes, so
      // size alone cannot tell them apart; cases 2 and 5 are longer and case 3 is half as long.
      // Case 1 and the default are both an equal file, which makes that state twice as likely as
      // the others.
      switch (pick(7)) {
        case 0: break;  // missing
        case 1: box.WriteFile(destPath, content); break;
        case 2: box.WriteFile(destPath, content + "older"); break;
        case 3: box.WriteFile(destPath, content.substr(0, content.size() / 2)); break;
        case 4: box.WriteFile(destPath, std::string(content.size(), 'd')); break;
        case 5: box.WriteFile(destPath, content + "longer one"); break;
        default: box.WriteFile(destPath, content); break;
      }
    }
    // A file the list does not name keeps the item's directory from being empty after all listed
    // files are removed.
    if (pick(2) && !list.empty()) box.WriteFile(dest + "\\EXTRA.TXT", "not in the list");
    box.WriteFileList(item, "Item " + std::to_string(item), list);
  }
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, numbers)});
  box.WriteProgramTitles(programs);
  // Start-up files, with and without the agent's lines.
  std::string autoexec = "@ECHO OFF\r\nPATH C:\\WINDOWS\r\n";
  if (pick(2)) autoexec += "C:\\KOVRA\\PLANRUNR.EXE /RUN\r\n";
  // Gives three states: no AUTOEXEC.BAT at all, one without the agent's line and one that already
  // has it.
  if (pick(2)) box.WriteFile("C:\\AUTOEXEC.BAT", autoexec);
  box.WriteFile("C:\\WINDOWS\\WIN.COM", "MZ");
  box.WriteFile("C:\\WINDOWS\\WIN.INI",
                pick(2) ? "[windows]\r\nload=F:\\KOVRA\\PLANRUNW.EXE\r\n" : "[windows]\r\nrun=\r\n");
  ScheduleHeader header;
  header.dosSchedulerFlag = pick(2) ? -1 : 0;
  header.windowsSchedulerFlag = pick(2) ? -1 : 0;
  header.runLogFlag = pick(2) ? -1 : 0;
  header.headerNote = PadField("scenario", 128);
  std::vector<ScheduleRecord> events;
  events.push_back(MakeDueEvent("Daily check", 1, "true", 4));
  ScheduleRecord once = MakeDueEvent("One-time note", 2, "Read this once.", 1);
  events.push_back(once);
  ScheduleRecord missed = MakeDueEvent("Missed weekly", 1, "true", 4);
  missed.runIfMissed = 0;
  events.push_back(missed);
  ScheduleRecord future = MakeDueEvent("Future", 2, "Not yet.", 4, 60000);
  events.push_back(future);
  for (std::size_t i = 0; i < events.size(); ++i) events[i].deploymentId = 2000 + static_cast<double>(i);
  box.WriteSchedule("F:\\KOVRA\\7.SCH", header, events);
  if (pick(2)) {
    std::vector<ScheduleRecord> own = {MakeDueEvent("Old local", 2, "From before.", 4)};
    // This is the id the loop above gave to the first server event, "Daily check" (2000 + 0), so
    // the local schedule already holds that id under another title and with another text.
    own[0].deploymentId = 2000;
    box.WriteSchedule("C:\\SCHED.CNF", header, own);
  }
  // Stamps: sources and destinations at old times, some of them apart.
  SetOldStamps(box.driveC);
  SetOldStamps(box.server);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(box.root + "/c", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || pick(3) != 0) continue;
    // Moves a file on drive C by 1 to 30 days back, or by 1 to 3 days and an hour forward, at most
    // 262800 seconds. Sources keep kOldStamp, so a destination can be older, equal or newer, and
    // all of these stay well before the login. Which file gets which draw follows the directory
    // order of the host.
    const std::time_t shift = pick(2) ? -86400 * (1 + pick(30)) : 86400 * (1 + pick(3)) + 3600;
    timeval times[2] = {{kOldStamp + shift, 0}, {kOldStamp + shift, 0}};
    utimes(it->path().c_str(), times);
  }
  for (auto it = fs::recursive_directory_iterator(box.root + "/c", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // About a quarter of the files on drive C, start-up files included, become read-only (0x01) or
    // hidden with the archive bit (0x22).
    if (it->is_regular_file() && pick(4) == 0) SetHostDosAttributes(it->path().string(), pick(2) ? 0x01 : 0x22);
  }
}

TEST(PreviewTest, RandomScenariosPreviewEqualsTheRealRun) {
  for (unsigned seed : {11u, 23u, 37u, 41u}) {
    Sandbox box, copy, next;
    LayOutScenario(box, seed);
    const Login login{{"/S=WS" + std::to_string(seed), "/G=SALES"}, kShell};
    PreviewMatchesRealRun(box, copy, login, "seed " + std::to_string(seed));
    // The second round starts from what the first real login left in copy, so it also covers
    // destinations that the agent itself has just written.
    PreviewMatchesRealRun(copy, next, login, "seed " + std::to_string(seed) + ", next login");
  }
}

TEST(PreviewTest, LoginThatMeetsErrorsPreviewsThemAndChangesNothing) {
  Sandbox box, copy;
  // The scenario supplies a complete set first; the writes below then replace its titles, group,
  // one file list and the schedule.
  LayOutScenario(box, 5);
  // A missing source directory, a corrupted file list and group schedule.
  box.WriteProgramTitles({MakeProgram(1, "Item 1", "F:\\NOWHERE", "C:\\APP1"),
                          MakeProgram(2, "Item 2", "F:\\SRC\\ITEM2", "C:\\APP2"),
                          MakeProgram(3, "Item 3", "F:\\SRC\\ITEM3", "C:\\APP3")});
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, {1, 2, 3})});
  WriteHostFile(box.agentDir + "/2.ACF", "cut short");
  WriteHostFile(box.agentDir + "/7.SCH", std::string(100, 'z'));
  // Both runs must still end with exit status 0 here: the login reports its errors and goes on.
  PreviewMatchesRealRun(box, copy, {{"/S=WS5", "/G=SALES"}, kShell}, "errors");
}

TEST(PreviewTest, FullAndReadOnlyWorkstationDrivesPreviewAsTheyFail) {
  for (bool full : {true, false}) {
    Sandbox box, copy;
    // Declared after the sandboxes, so it is destroyed before them; keep this order, since the
    // mounts lie on folders that belong to the sandboxes.
    Mounts mounts;
    std::string why;
    // The drive is mounted before the scenario is laid out, because a mount made later would hide
    // the files. It holds 64 KiB.
    const bool mounted = full ? mounts.Tmpfs(box.driveC, 64 << 10, why) : true;
    if (!mounted) GTEST_SKIP() << "needs root with mount rights (CAP_SYS_ADMIN): " << why;
    Mounts copyMounts;
    if (full && !copyMounts.Tmpfs(copy.driveC, 64 << 10, why)) GTEST_SKIP() << why;
    LayOutScenario(box, 7);
    // At 204800 bytes this source cannot fit on the 65536-byte drive, whatever else the seed put
    // there.
    box.WriteFile("F:\\SRC\\ITEM1\\F0.DAT", std::string(200 << 10, 'B'));
    // The write above gave the source a fresh stamp, so the server's files are set back once more.
    SetOldStamps(box.server);
    if (!full) {
      // Write protection comes after the layout, which has to write to drive C.
      if (!mounts.ReadOnly(box.driveC, why)) GTEST_SKIP() << "needs root with mount rights: " << why;
    }
    // The copy is made before its own drive is write-protected.
    SCOPED_TRACE(full ? "full drive" : "read-only drive");
    // The steps of PreviewMatchesRealRun are spelled out here because the copy must be
    // write-protected between the copying and the real run.
    Preview preview = RunPreview(box, {{"/S=WS7", "/G=SALES"}, kShell});
    CopyDrives(box, copy);
    if (!full && !copyMounts.ReadOnly(copy.driveC, why)) GTEST_SKIP() << why;
    const Tree before = TreeOf(copy);
    const std::int64_t from = std::time(nullptr);
    RunResult real = copy.Run(LoginOptions(copy, {{"/S=WS7", "/G=SALES"}, kShell}));
    const std::int64_t to = std::time(nullptr);
    ASSERT_EQ(real.exitStatus, 0);
    EXPECT_EQ(ReportedChanges(preview.report), RealChanges(before, TreeOf(copy), from, to)) << preview.output;
  }
}

TEST(PreviewTest, AtSetsTheMomentOfTheLoginForTheSchedule) {
  Sandbox box;
  box.WriteAgentPrograms();
  box.WriteGroupFile({MakeGroup("Sales", "SALES", 7, {})});
  box.WriteProgramTitles({});
  ScheduleHeader header;
  header.runLogFlag = -1;
  header.headerNote = PadField("later", 128);
  LocalDateTime when{2030, 1, 2, 8, 0, 0};
  // The event is due at 08:00:00 and the preview below is set to 08:00:05, so it has just become
  // due at that moment.
  ScheduleRecord later = MakeDueEvent("New year job", 1, "true", 4, SerialFromLocal(when));
  later.deploymentId = 3000;
  box.WriteSchedule("F:\\KOVRA\\7.SCH", header, {later});
  // No fake time is given to the run: the moment comes from the --at option, which must stand
  // before the "--" that ends the tool's own options.
  auto preview = [&](const std::vector<std::string>& at) {
    RunOptions options;
    options.args = {"/S=WS1", "/G=SALES"};
    options.comspec = kShell;
    options.wrapper = {KOVRA_CONFIG_BIN, "preview", "--json"};
    options.wrapper.insert(options.wrapper.end(), at.begin(), at.end());
    options.wrapper.push_back("--");
    RunResult result = box.Run(options);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    Json report = Json::parse(result.output, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << result.output;
    return report;
  };
  Json then = preview({"--at", "2030-01-02 08:00:05"});
  EXPECT_EQ(then["at"], "2030-01-02 08:00:05");
  ASSERT_EQ(then["commands"].size(), 1u) << then.dump();
  EXPECT_EQ(then["commands"][0]["line"], "true");
  EXPECT_EQ(then["commands"][0]["directory"], "F:\\KOVRA");
  // The run log line and the event's next run carry the moment.
  bool logged = false;
  for (const Json& d : then["diffs"]) {
    // The plus sign marks a line the diff adds. The last digit of the seconds is left open, so any
    // time from 08:00:00 to 08:00:09 is accepted.
    logged = logged || (d["path"] == "C:\\SCHED.LOG" &&
                        d["diff"].get<std::string>().find("+01/02/30\t08:00:0") != std::string::npos);
  }
  EXPECT_TRUE(logged) << then["diffs"].dump();
  ASSERT_EQ(then["schedule"]["added"].size(), 1u) << then.dump();
  // The next run is a day after the planned 08:00:00, not a day after the moment of the login.
  EXPECT_EQ(then["schedule"]["added"][0]["nextRun"]["local"], "2030-01-03 08:00:00") << then.dump();
  EXPECT_FALSE(box.Exists("C:\\SCHED.LOG"));
}

// Only the agent is started: anything else would make its changes for real.
// A program is known by the agent's own ELF note in the file the link
// resolves to, which no script or other program carries by accident; a
// text holding the agent's words and note bytes is still refused before it
// runs (it would write one file and remove another).
TEST(PreviewTest, RefusesAProgramWithoutAPreviewMode) {
  struct Case {
    const char* what;
    std::string script;     // written to the program file; empty: the program is given
    std::string program;    // given program (when script is empty)
    bool throughLink;       // started through a link in the agent's directory
  };
  // These lines begin with a hash sign, so the shell passes over them as comments and the script's
  // behaviour stays the same.
  const std::string marks =
      "# KOVRA_PREVIEW_AT KOVRA_PREVIEW wstender preview 1 Kovra .note.kovra.agent\n"
      "# \x7F" "ELF \x06\x00\x00\x00\x13\x00\x00\x00\x01\x00\x56\x4B Kovra\n";
  // The script's traces: run under its own path it would create the .ran file and delete the
  // .victim file, and the checks at the end look for both.
  const std::string acts = "touch \"$0.ran\"\nrm -f \"$0.victim\"\n";
  const Case cases[] = {
      {"a script", "#!/bin/sh\n" + acts, "", false},
      {"a script that names the agent in a comment", "#!/bin/sh\n" + marks + acts, "", false},
      {"a link to that script", "#!/bin/sh\n" + marks + acts, "", true},
      {"another ELF program holding the agent's words", "", KOVRA_CONFIG_BIN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    std::string program = c.program;
    if (!c.script.empty()) {
      program = box.root + "/OTHER.EXE";
      WriteHostFile(program, c.script);
      // The script is made executable, so a refusal cannot come from missing permission.
      chmod(program.c_str(), 0755);
      WriteHostFile(program + ".victim", "still here");
    }
    std::string started = program;
    if (c.throughLink) {
      started = box.agentDir + "/OTHER.EXE";
      fs::create_symlink(program, started);
    }
    // The error output is joined to the standard output because popen reads just the latter and
    // the refusal is looked for in the text.
    std::string command = "'" + std::string(KOVRA_CONFIG_BIN) + "' preview -- '" + started + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512] = {};
    std::string out(buffer, std::fread(buffer, 1, sizeof buffer - 1, pipe));
    int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(out.find("not a wstender agent with a preview mode"), std::string::npos) << out;
    if (!c.script.empty()) {
      EXPECT_FALSE(HostExists(program + ".ran"));
      EXPECT_TRUE(HostExists(program + ".victim"));
    }
  }
}

}  // namespace
}  // namespace kovra::e2e
