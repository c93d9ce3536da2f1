// The verbs of kovra-config's command line. Each verb adds its own
// subcommand (its arguments, its options, its --help) to the tool's line
// and hands back what runs it once the line is parsed; main keeps the list
// of verbs and nothing else about them.
#pragma once

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

namespace kovra::config {

// Options the tool takes before its verb as well as inside it.
struct ToolOptions {
  std::string kindName;  // --kind, empty when not given
};

// Runs a parsed verb; returns the exit status: 0, 1 when the verb found
// problems, 2 when it failed.
using VerbRun = std::function<int()>;

// The verb's subcommand and its runner. The verb's arguments are required
// positionals: main answers a line with too few or too many of them with
// "wrong number of arguments for <verb>", and an unknown option with
// "unknown option <option>".
struct Verb {
  CLI::App* command = nullptr;
  VerbRun run;
};

using AddVerb = Verb (*)(CLI::App& tool, ToolOptions& options);

// "kovra-config: <message>" on standard error; returns 2.
int Fail(const std::string& message);

// Writes beside the target (the target's name and ".tmp" and a number) and
// renames over it, so that the target holds its old or its new whole
// content at every moment; false with error on failure.
bool WriteWholeFile(const std::string& path, const std::string& content, std::string& error);

}  // namespace kovra::config
