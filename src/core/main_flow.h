// The agent's entry and spine: start-up state, the switches, the order of
// the phases and ExitAgent, through which every run ends.
#pragma once

#include <string>

namespace kovra {

// Module-level state of the run.
extern std::string startupDirectory;   // C:\WORK; restored by ExitAgent
extern std::string agentDirectory;     // F:\KOVRA
extern bool quietMode;                 // /Q
extern int dateFormatCode;             // 0 m-d-y, 1 d-m-y, 2 y-m-d
extern int distributionRow;
extern std::string groupNumberText;    // the selected group's number, "12345"
extern int eventLoopRow;               // 0 until the event loop starts

// Starts the run state afresh and takes the command line from rawLine
// (tests); AgentMain does this with the host's command line.
void ResetMainFlow(const std::string& rawLine);

// The command line: leading blanks removed, cut at the first zero byte or
// carriage return, a-z in capitals.
const std::string& CommandLine();
// Whether text occurs anywhere in the command line.
bool HasSwitch(const std::string& text);
// The value after the first occurrence of key (e.g. "/G=") up to the first
// blank, trimmed of spaces; found tells whether key occurs.
std::string SwitchValue(const std::string& key, bool* found = nullptr);

// Program entry: start-up, the phases in their fixed order, ExitAgent.
[[noreturn]] void AgentMain();

// A safe point: when a signal has asked the agent to stop, the run ends
// here through ExitAgent. Called between phases, items and files, in every
// wait for a key and countdown, and before and after a scheduled command;
// nothing is half done at these points. Does nothing once ExitAgent runs.
void EndIfStopRequested();

// Closes and flushes the logs, puts the cursor back, restores the start-up
// drive and directory and ends the program with status 0.
[[noreturn]] void ExitAgent();

}  // namespace kovra
