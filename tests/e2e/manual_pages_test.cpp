// The manual pages (packaging/man/*.scd) and the bash completion of
// kovra-config (packaging/completion/kovra-config) against what the built
// programs list in their own help: an option added to a program and not to
// its page or its completion, or the other way round, fails here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

#ifndef KOVRA_SOURCE_DIR
#error "KOVRA_SOURCE_DIR must name the source tree"
#endif

namespace kovra {
namespace {

using e2e::ReadHostFile;
using Names = std::set<std::string>;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string SourceFile(const std::string& relative) {
  std::string text = ReadHostFile(std::string(KOVRA_SOURCE_DIR) + "/" + relative);
  EXPECT_FALSE(text.empty()) << relative << " is missing or empty";
  return text;
}

std::string Page(const std::string& name) { return SourceFile("packaging/man/" + name + ".scd"); }

// The lines under a heading of an scdoc page ("# OPTIONS", "## dump"), up to
// the next heading of the same or a higher level.
std::vector<std::string> Part(const std::string& page, const std::string& heading) {
  const std::string level = heading.substr(0, heading.find(' ') + 1);
  std::vector<std::string> part;
  bool inside = false;
  for (const std::string& line : Lines(page)) {
    if (line == heading) {
      inside = true;
      continue;
    }
    bool ends = line.rfind("# ", 0) == 0 || (level == "## " && line.rfind("## ", 0) == 0);
    if (inside && ends) break;
    if (inside) part.push_back(line);
  }
  EXPECT_FALSE(part.empty()) << "no part \"" << heading << "\" in the page";
  return part;
}

// The names that the entries of a part define: an entry opens in the first
// column with a bold name that begins with one of `starts`, and every bold
// name of that line counts (*-h*, *--help* gives -h and --help; */S=*_name_
// gives /S=). A synopsis line (*kovra-config report* [*--json*]) opens none.
Names Defined(const std::vector<std::string>& part, const std::string& starts) {
  static const std::regex kBold(R"(\*([^*]+)\*)");
  Names names;
  for (const std::string& line : part) {
    if (line.size() < 2 || line[0] != '*' || starts.find(line[1]) == std::string::npos) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), kBold), end; it != end; ++it) {
      std::string word = (*it)[1];
      if (starts.find(word[0]) != std::string::npos) names.insert(word);
    }
  }
  return names;
}

// The lines of a CLI11 help block ("Options:", "Subcommands:") up to the
// blank line that ends it.
std::vector<std::string> HelpBlock(const std::string& help, const std::string& title) {
  std::vector<std::string> block;
  bool inside = false;
  for (const std::string& line : Lines(help)) {
    if (line == title) {
      inside = true;
    } else if (inside && line.empty()) {
      break;
    } else if (inside) {
      block.push_back(line);
    }
  }
  return block;
}

// The first word of each line of a help block, split at commas
// ("-h,--help" gives -h and --help).
Names FirstWords(const std::vector<std::string>& block) {
  Names names;
  for (const std::string& line : block) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::istringstream parts(word);
    for (std::string part; std::getline(parts, part, ',');)
      if (!part.empty()) names.insert(part);
  }
  return names;
}

Names LongOnly(const Names& options) {
  Names names;
  for (const std::string& option : options)
    if (option.rfind("--", 0) == 0) names.insert(option);
  return names;
}

std::string Listed(const Names& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return "{" + text + "}";
}

class ManualPagesTest : public ::testing::Test {
 protected:
  e2e::Sandbox box;

  std::string ConfigHelp(const std::vector<std::string>& command) {
    std::vector<std::string> args = command;
    args.push_back("--help");
    e2e::ToolResult result = e2e::RunKovraConfig(box.root, args);
    EXPECT_EQ(result.status, 0) << "kovra-config " << Listed(Names(command.begin(), command.end()))
                                << " --help: " << result.err;
    return result.out;
  }

  Names Commands() { return FirstWords(HelpBlock(ConfigHelp({}), "Subcommands:")); }
  Names ConfigOptions(const std::vector<std::string>& command) {
    return FirstWords(HelpBlock(ConfigHelp(command), "Options:"));
  }
};

TEST_F(ManualPagesTest, WstenderSwitchesMatchTheHelpText) {
  e2e::RunResult run = box.Run({"/?"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const std::string help = run.output.substr(run.output.find("Options:"));
  static const std::regex kSwitch(R"(/[A-Z?]=?)");
  Names listed;
  for (std::sregex_iterator it(help.begin(), help.end(), kSwitch), end; it != end; ++it) listed.insert(it->str());
  ASSERT_EQ(listed, (Names{"/E=", "/G=", "/Q", "/S=", "/T"})) << help;

  // The agent's help text is its own fixed text and names neither itself
  // (/? and /H) nor /M; the page names them too.
  Names expected = listed;
  expected.insert({"/?", "/H", "/M"});
  EXPECT_EQ(Defined(Part(Page("wstender.1"), "# OPTIONS"), "/"), expected);
}

TEST_F(ManualPagesTest, KovraConfigOptionsMatchTheHelp) {
  const std::string page = Page("kovra-config.1");
  const Names commands = Commands();
  ASSERT_FALSE(commands.empty());

  Names described;
  for (const std::string& line : Part(page, "# COMMANDS"))
    if (line.rfind("## ", 0) == 0) described.insert(line.substr(3));
  EXPECT_EQ(described, commands) << "the commands under COMMANDS and those of kovra-config --help";

  EXPECT_EQ(Defined(Part(page, "# OPTIONS"), "-"), ConfigOptions({})) << "the options before a command";

  // -h and --help are on the page once, under OPTIONS, for every command.
  for (const std::string& command : commands) {
    Names options = ConfigOptions({command});
    options.erase("-h");
    options.erase("--help");
    EXPECT_EQ(Defined(Part(page, "## " + command), "-"), options) << "the options of " << command;
  }
}

TEST_F(ManualPagesTest, WstenderEnvironmentHasTheReadmeSettings) {
  const std::vector<std::string> readme = Lines(SourceFile("README.md"));
  Names settings;
  bool inside = false;
  static const std::regex kQuoted("`([^`]+)`");
  for (const std::string& line : readme) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Settings";
    if (!inside || line.rfind("| `", 0) != 0) continue;
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    for (std::sregex_iterator it(cell.begin(), cell.end(), kQuoted), end; it != end; ++it) settings.insert((*it)[1]);
  }
  ASSERT_TRUE(settings.count("KOVRA_DRIVE_<L>")) << Listed(settings);
  EXPECT_EQ(Defined(Part(Page("wstender.1"), "# ENVIRONMENT"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), settings);
}

// What the completion offers for a command line that ends where the cursor
// is, one word a line; bash-completion's own functions loaded first, as
// bash-completion loads a completion.
std::string Completed(e2e::Sandbox& box, const std::string& line) {
  const std::string script = box.root + "/complete.sh";
  const std::string out = box.root + "/complete.out";
  e2e::WriteHostFile(script,
                     "source /usr/share/bash-completion/bash_completion || exit 3\n"
                     "source '" KOVRA_SOURCE_DIR "/packaging/completion/kovra-config' || exit 3\n"
                     "spec=$(complete -p kovra-config) || exit 3\n"
                     "function=${spec#*-F }; function=${function%% *}\n"
                     "COMP_LINE=$1; COMP_POINT=${#COMP_LINE}\n"
                     "read -r -a COMP_WORDS <<<\"$COMP_LINE\"\n"
                     "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                     "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                     "\"$function\" kovra-config \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
                     "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  const std::string command = "cd '" + box.root + "' && bash --norc --noprofile '" + script + "' '" + line + "' > '" +
                              out + "' 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << line << ": " << ReadHostFile(out);
  return ReadHostFile(out);
}

Names CompletedNames(e2e::Sandbox& box, const std::string& line) {
  Names names;
  for (const std::string& word : Lines(Completed(box, line)))
    if (!word.empty() && word != "--") names.insert(word);  // "--" ends preview's options
  return names;
}

TEST_F(ManualPagesTest, KovraConfigCompletionOffersWhatTheHelpLists) {
  if (system("bash -c 'test -r /usr/share/bash-completion/bash_completion'") != 0)
    GTEST_SKIP() << "bash-completion is not installed";
  const Names commands = Commands();
  EXPECT_EQ(CompletedNames(box, "kovra-config "), commands);
  EXPECT_EQ(Completed(box, "kovra-config rep"), "report\n");
  EXPECT_EQ(CompletedNames(box, "kovra-config --"), LongOnly(ConfigOptions({})));
  for (const std::string& command : commands)
    EXPECT_EQ(CompletedNames(box, "kovra-config " + command + " --"), LongOnly(ConfigOptions({command})))
        << "the options of " << command;

  // The kinds, as the help of --kind names them ("group, programs, ... or
  // schedule"), after --kind before a command and after one.
  std::string kindLine;
  for (const std::string& line : HelpBlock(ConfigHelp({"dump"}), "Options:"))
    if (line.find("--kind") != std::string::npos) kindLine = line;
  static const std::regex kWord(R"(([a-z]+)(,| or |$))");
  Names kinds;
  const std::string text = kindLine.substr(kindLine.find("TEXT") + 4);
  for (std::sregex_iterator it(text.begin(), text.end(), kWord), end; it != end; ++it) kinds.insert((*it)[1]);
  ASSERT_EQ(kinds.size(), 4u) << kindLine;
  EXPECT_EQ(CompletedNames(box, "kovra-config dump --kind "), kinds);
  EXPECT_EQ(CompletedNames(box, "kovra-config --kind "), kinds);
  EXPECT_EQ(Completed(box, "kovra-config build --kind fi"), "filelist\n");
}

}  // namespace
}  // namespace kovra
