// kovra-config: the administrator's companion to the agent. It turns the
// agent's record files into JSON and back, checks a server directory as a
// workstation would meet it, and reports what the shared logs say. It
// works on host files directly: it is an ordinary Unix tool, not a DOS
// program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/kovra_config/check.h"
#include "tools/kovra_config/command_line.h"
#include "tools/kovra_config/flush.h"
#include "tools/kovra_config/json_format.h"
#include "tools/kovra_config/preview.h"
#include "tools/kovra_config/record_json.h"
#include "tools/kovra_config/report.h"

namespace kovra::config {

// Returns 2 so that a command can end with "return Fail(...)"; Check uses 1 for problems found, so
// scripts can tell the two apart.
int Fail(const std::string& message) {
  std::cerr << "kovra-config: " << message << '\n';
  return 2;
}

// Writes beside the target and renames over it, so that the target holds
// its old or its new whole content at every moment.
bool WriteWholeFile(const std::string& path, const std::string& content, std::string& error) {
  // The temporary file lies in the target's own directory, so the rename normally stays within one
  // file system and replaces the target in a single step. The random suffix makes it unlikely that
  // two runs use the same name.
  std::random_device random;
  std::string temporary = path + ".tmp" + std::to_string(random() % 1000000);
  {
    // The enclosing block ends before the rename, so that the stream is closed by then.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = temporary + ": cannot be created";
      return false;
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushed before the test, so that an error on still buffered bytes, such as a full disk, is
    // seen before the rename.
    out.flush();
    if (!out) {
      out.close();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      error = path + ": write failed";
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    // A separate code, so that removing the temporary file does not overwrite the rename's error,
    // which is reported below.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    error = path + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace kovra::config

namespace {

using kovra::config::AddVerb;
using kovra::config::Fail;
using kovra::config::Json;
using kovra::config::ToolOptions;
using kovra::config::Verb;
using kovra::config::WriteWholeFile;
using kovra::config::Kind;

constexpr const char* kDescription =
    "The administrator's companion to the Kovra workstation agent (wstender).\n"
    "Each command has its own help: kovra-config COMMAND --help.";

constexpr const char* kFooter =
    "check, report and flush resolve DOS paths through KOVRA_DRIVE_<L>, as the agent does;\n"
    "check and report also take DIR as sftp://[user@]host[:port]/path (ssh options from\n"
    "KOVRA_SSH_OPTIONS), or a DOS path on a drive mapped to such a URL.";

constexpr const char* kRecordFooter =
    "The kind comes from --kind, else from the file name: NETGROUP.CNF group,\n"
    "PROTITLE.CNF programs, *.ACF filelist, *.SCH and SCHED.CNF schedule (for\n"
    "build first from the JSON's \"kind\").\n"
    "\n"
    "JSON: texts are code page 437 shown as UTF-8, without their padding blanks;\n"
    "dates are {\"serial\": days since 1899-12-30, \"local\": \"YYYY-MM-DD hh:mm:ss\"}\n"
    "and may be given as either alone; bytes the agent does not use appear as\n"
    "\"unused...\" hex texts only when they are not zero; \"storedBytes\" keeps the\n"
    "exact bytes of a record whose fields cannot give them back. A dump builds\n"
    "back byte for byte identical. dump reads only a regular file, of at most 16\n"
    "times the bytes the agent reads of a file of its kind.";

constexpr const char* kKindHelp = "group, programs, filelist or schedule";

bool ReadHostFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // An empty file inserts nothing and sets failbit on buffer, not on in, so it is still read as an
  // empty string.
  std::ostringstream buffer;
  buffer << in.rdbuf();
  content = buffer.str();
  return !in.bad();
}

// How many times the bytes the agent reads of a record file dump still
// takes: records past the agent's slots are shown, a file far longer than
// any record file is refused before it is read.
constexpr std::size_t kDumpRoom = 16;

// Reads a record file for dump: only a regular file (a FIFO or a device
// would block or never end; the open does not wait for a FIFO's writer),
// and only up to limit bytes.
bool ReadRecordFile(const std::string& path, std::size_t limit, std::string& content, std::string& error) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = path + ": cannot be read";
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok) error = path + ": cannot be read";
  else if (!S_ISREG(st.st_mode)) error = path + ": not a regular file", ok = false;
  char buffer[65536];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": read failed";
      ok = false;
    } else if (n == 0) {
      break;
    } else if (content.size() + static_cast<std::size_t>(n) > limit) {
      error = path + ": more than " + std::to_string(limit) + " bytes, far more than a record file of its kind holds";
      ok = false;
    } else {
      content.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return ok;
}

int Dump(const std::string& path, bool kindGiven, Kind kind) {
  if (!kindGiven && !kovra::config::KindFromFileName(path, kind))
    return Fail(path + ": kind not known from the file name; give --kind");
  std::string content, error;
  const std::size_t limit = kDumpRoom * kovra::config::RecordsRead(kind) * kovra::config::RecordSize(kind);
  if (!ReadRecordFile(path, limit, content, error)) return Fail(error);
  std::cout << kovra::config::FormatJson(kovra::config::DumpFile(kind, content)) << '\n';
  return 0;
}

int Build(const std::string& jsonPath, const std::string& path, bool kindGiven, Kind kind) {
  std::string text;
  if (jsonPath == "-") {
    std::ostringstream buffer;
    buffer << std::cin.rdbuf();
    text = buffer.str();
  } else if (!ReadHostFile(jsonPath, text)) {
    return Fail(jsonPath + ": cannot be read");
  }
  // The last argument turns exceptions off: broken text gives a discarded value, tested next.
  Json file = Json::parse(text, nullptr, false);
  if (file.is_discarded()) return Fail(jsonPath + ": not valid JSON");
  // The kind is settled in the order --kind, the JSON's "kind", the name of the target file. A
  // "kind" that is there but unknown or no string ends the build instead of falling back to the
  // file name, which could pick a kind the document does not mean.
  if (!kindGiven) {
    if (file.is_object() && file.contains("kind")) {
      if (!file["kind"].is_string() || !kovra::config::KindFromName(file["kind"].get<std::string>(), kind))
        return Fail(jsonPath + ": kind: unknown name " + file["kind"].dump());
    } else if (!kovra::config::KindFromFileName(path, kind)) {
      return Fail(path + ": kind not known from the JSON or the file name; give --kind");
    }
  }
  std::string bytes, error;
  // The whole file is built in memory first, so a document that BuildFile rejects leaves the
  // target as it was.
  if (!kovra::config::BuildFile(kind, file, bytes, error)) return Fail(jsonPath + ": " + error);
  if (!WriteWholeFile(path, bytes, error)) return Fail(error);
  return 0;
}

// The exit status of check: 0 nothing found, 1 a problem, 3 no problem
// but warnings (what the check cannot see for itself); 2 it could not run.
int Check(const std::string& dir, bool tryOperations) {
  std::string error;
  kovra::config::CheckFindings findings;
  if (!kovra::config::CheckServerDirectory(dir, tryOperations, std::cout, findings, error)) return Fail(error);
  return findings.problems > 0 ? 1 : findings.warnings > 0 ? 3 : 0;
}

// The kind the line names, if any; false (after the message) for a name
// that is no kind.
bool TakeKind(const ToolOptions& options, bool& kindGiven, Kind& kind) {
  // An empty --kind value counts as not given, and the file name or the JSON then decides.
  kindGiven = !options.kindName.empty();
  if (kindGiven && !kovra::config::KindFromName(options.kindName, kind)) {
    // Fail's 2 is dropped here; the callers return 2 themselves.
    Fail("--kind: unknown kind \"" + options.kindName + "\" (group, programs, filelist, schedule)");
    return false;
  }
  return true;
}

Verb AddDump(CLI::App& tool, ToolOptions& options) {
  CLI::App* command = tool.add_subcommand("dump", "print a record file as JSON on standard output");
  // CLI11 stores the argument during parse, after AddDump has returned, so the string lives in a
  // shared_ptr that the run function keeps too. options is held by reference and must outlive the
  // verb, as it does in main.
  auto file = std::make_shared<std::string>();
  command->add_option("FILE", *file, "the record file")->required();
  // The same string is bound here and on the tool itself, so --kind is accepted before and after
  // the command word.
  command->add_option("--kind", options.kindName, kKindHelp);
  command->footer(kRecordFooter);
  return {command, [file, &options] {
            bool kindGiven;
            Kind kind = Kind::Group;
            if (!TakeKind(options, kindGiven, kind)) return 2;
            return Dump(*file, kindGiven, kind);
          }};
}

Verb AddBuild(CLI::App& tool, ToolOptions& options) {
  CLI::App* command = tool.add_subcommand("build", "write a record file from JSON, whole or not at all");
  auto json = std::make_shared<std::string>();
  auto file = std::make_shared<std::string>();
  command->add_option("JSON", *json, "the JSON document (\"-\" reads standard input)")->required();
  command->add_option("FILE", *file, "the record file to write")->required();
  command->add_option("--kind", options.kindName, kKindHelp);
  command->footer(kRecordFooter);
  return {command, [json, file, &options] {
            bool kindGiven;
            Kind kind = Kind::Group;
            if (!TakeKind(options, kindGiven, kind)) return 2;
            return Build(*json, *file, kindGiven, kind);
          }};
}

Verb AddCheck(CLI::App& tool, ToolOptions&) {
  CLI::App* command = tool.add_subcommand("check", "check a server directory as a workstation meets it");
  command->footer(
      "Reports, per group, what a workstation of that group would meet, and the file\n"
      "system that holds DIR: a host directory, a DOS path, or a directory on an SFTP\n"
      "server (sftp://[user@]host[:port]/path, read through the agent's own SFTP drive;\n"
      "mount options do not apply there). It ends with the number of problems and\n"
      "warnings (what it cannot see for itself, such as a mount's own options).\n"
      "--try also makes the operations the agent needs in DIR (an exclusive create, an\n"
      "append, a rename over a file, an unlink) under names of its own, .kovra-check-*\n"
      "(over SFTP ~KC<pid>.CHK, through the drive), and removes them; each that fails is\n"
      "a problem.\n"
      "Exit status: 0 no problem and no warning, 1 at least one problem, 3 warnings but\n"
      "no problem, 2 the check could not be made.");
  auto dir = std::make_shared<std::string>();
  auto tryOperations = std::make_shared<bool>(false);
  command->add_option("DIR", *dir, "the agent's server directory: a host path, a DOS path or an sftp:// URL")
      ->required();
  command->add_flag("--try", *tryOperations, "make the operations the agent needs in DIR, and remove them");
  return {command, [dir, tryOperations] { return Check(*dir, *tryOperations); }};
}

// The verbs in the order --help lists them.
constexpr AddVerb kVerbs[] = {AddDump, AddBuild, AddCheck, kovra::config::AddReportVerb,
                               kovra::config::AddFlushVerb, kovra::config::AddPreview};

// The first word of a line that CLI11 left over: an unknown option, or a
// word too many.
std::string LeftOver(const std::vector<std::string>& words, const std::string& verb) {
  // Options are looked for first, so a misspelt option is named even when it follows a surplus
  // word. A lone "-" counts as a word. words must not be empty because of front() below.
  for (const std::string& word : words)
    if (word.size() > 1 && word[0] == '-') return "unknown option " + word + " (see --help)";
  if (verb.empty()) return "unknown command \"" + words.front() + "\" (see --help)";
  return "wrong number of arguments for " + verb + " (see --help)";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App tool{kDescription, "kovra-config"};
  // Set before the verbs are added, since a CLI11 subcommand copies this setting from its parent
  // when it is made.
  tool.allow_extras();  // left-over words get the tool's own messages below
  ToolOptions options;
  tool.add_option("--kind", options.kindName, kKindHelp);
  std::vector<Verb> verbs;
  for (AddVerb add : kVerbs) verbs.push_back(add(tool, options));
  tool.footer(kFooter);  // after the verbs: a subcommand takes its parent's footer when it is made

  const Verb* chosen = nullptr;
  try {
    tool.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // CallForHelp derives from ParseError, so it has to be caught first; otherwise --help would be
    // reported as an error.
    return tool.exit(help);
  } catch (const CLI::ParseError& error) {
    // A verb can be marked as parsed although the parse failed, which lets the message name the
    // right command.
    for (const Verb& verb : verbs)
      if (verb.command->parsed()) chosen = &verb;
    if (chosen && dynamic_cast<const CLI::RequiredError*>(&error))
      return Fail("wrong number of arguments for " + chosen->command->get_name() + " (see --help)");
    std::string see = chosen ? "kovra-config " + chosen->command->get_name() + " --help" : "--help";
    return Fail(std::string(error.what()) + " (see " + see + ")");
  }
  for (const Verb& verb : verbs)
    if (verb.command->parsed()) chosen = &verb;
  // Checked before chosen, so that a misspelt command is named instead of reported as missing.
  if (!tool.remaining().empty()) return Fail(LeftOver(tool.remaining(), ""));
  if (!chosen) return Fail("no command given (see --help)");
  // CLI11 keeps the "--" that ends a verb's options among the left-over words.
  std::vector<std::string> leftOver = chosen->command->remaining();
  // Otherwise LeftOver would call the "--" an unknown option.
  std::erase(leftOver, "--");
  if (!leftOver.empty()) return Fail(LeftOver(leftOver, chosen->command->get_name()));
  return chosen->run();
}
