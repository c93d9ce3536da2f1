// kovra-config: the administrator's companion to the agent. It turns the
// agent's record files into JSON and back, and checks a server directory as
// a workstation would meet it. It works on host files directly: it is an
// ordinary Unix tool, not a DOS program.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tools/kovra_config/check.h"
#include "tools/kovra_config/json_format.h"
#include "tools/kovra_config/record_json.h"

namespace {

using kovra::config::Json;
using kovra::config::Kind;

constexpr const char* kUsage =
    "Usage: kovra-config [--kind KIND] dump FILE\n"
    "       kovra-config [--kind KIND] build JSON FILE\n"
    "       kovra-config check DIR\n"
    "       kovra-config --help\n"
    "\n"
    "The administrator's companion to the Kovra workstation agent (wstender).\n"
    "\n"
    "Commands:\n"
    "  dump FILE        print a record file as JSON on standard output\n"
    "  build JSON FILE  write the record file FILE from JSON (\"-\" reads standard\n"
    "                   input); FILE is replaced whole or not at all\n"
    "  check DIR        check a server directory as the agent reads it and report,\n"
    "                   per group, what a workstation of that group would meet;\n"
    "                   exit status 1 when a problem was found\n"
    "\n"
    "Options:\n"
    "  --kind KIND      group, programs, filelist or schedule; by default the kind\n"
    "                   comes from the file name (NETGROUP.CNF group, PROTITLE.CNF\n"
    "                   programs, *.ACF filelist, *.SCH and SCHED.CNF schedule)\n"
    "                   or, for build, from the JSON's \"kind\"\n"
    "  -h, --help       show this help\n"
    "\n"
    "JSON: texts are code page 437 shown as UTF-8, without their padding blanks;\n"
    "dates are {\"serial\": days since 1899-12-30, \"local\": \"YYYY-MM-DD hh:mm:ss\"}\n"
    "and may be given as either alone; bytes the agent does not use appear as\n"
    "\"unused...\" hex texts only when they are not zero; \"storedBytes\" keeps the\n"
    "exact bytes of a record whose fields cannot give them back. A dump builds\n"
    "back byte for byte identical.\n"
    "\n"
    "check resolves DOS paths through KOVRA_DRIVE_<L>, as the agent does.\n";

int Fail(const std::string& message) {
  std::cerr << "kovra-config: " << message << '\n';
  return 2;
}

bool ReadHostFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  content = buffer.str();
  return !in.bad();
}

// Writes beside the target and renames over it, so that the target holds
// its old or its new whole content at every moment.
bool WriteWholeFile(const std::string& path, const std::string& content, std::string& error) {
  std::random_device random;
  std::string temporary = path + ".tmp" + std::to_string(random() % 1000000);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = temporary + ": cannot be created";
      return false;
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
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
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    error = path + ": " + ec.message();
    return false;
  }
  return true;
}

int Dump(const std::string& path, bool kindGiven, Kind kind) {
  if (!kindGiven && !kovra::config::KindFromFileName(path, kind))
    return Fail(path + ": kind not known from the file name; give --kind");
  std::string content;
  if (!ReadHostFile(path, content)) return Fail(path + ": cannot be read");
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
  Json file = Json::parse(text, nullptr, false);
  if (file.is_discarded()) return Fail(jsonPath + ": not valid JSON");
  if (!kindGiven) {
    if (file.is_object() && file.contains("kind")) {
      if (!file["kind"].is_string() || !kovra::config::KindFromName(file["kind"].get<std::string>(), kind))
        return Fail(jsonPath + ": kind: unknown name " + file["kind"].dump());
    } else if (!kovra::config::KindFromFileName(path, kind)) {
      return Fail(path + ": kind not known from the JSON or the file name; give --kind");
    }
  }
  std::string bytes, error;
  if (!kovra::config::BuildFile(kind, file, bytes, error)) return Fail(jsonPath + ": " + error);
  if (!WriteWholeFile(path, bytes, error)) return Fail(error);
  return 0;
}

int Check(const std::string& dir) {
  std::string error;
  int problems = kovra::config::CheckServerDirectory(dir, std::cout, error);
  if (problems < 0) return Fail(error);
  return problems == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  bool kindGiven = false;
  Kind kind = Kind::Group;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--kind" || arg.rfind("--kind=", 0) == 0) {
      std::string value;
      if (arg == "--kind") {
        if (i + 1 >= argc) return Fail("--kind needs a value (group, programs, filelist, schedule)");
        value = argv[++i];
      } else {
        value = arg.substr(7);
      }
      if (!kovra::config::KindFromName(value, kind))
        return Fail("--kind: unknown kind \"" + value + "\" (group, programs, filelist, schedule)");
      kindGiven = true;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-' && arg != "-") return Fail("unknown option " + arg + " (see --help)");
    words.push_back(arg);
  }
  if (words.empty()) return Fail("no command given (see --help)");
  const std::string& command = words[0];
  if (command == "dump" && words.size() == 2) return Dump(words[1], kindGiven, kind);
  if (command == "build" && words.size() == 3) return Build(words[1], words[2], kindGiven, kind);
  if (command == "check" && words.size() == 2) return Check(words[1]);
  if (command == "dump" || command == "build" || command == "check")
    return Fail("wrong number of arguments for " + command + " (see --help)");
  return Fail("unknown command \"" + command + "\" (see --help)");
}
