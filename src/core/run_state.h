// The run's own state: the start-up values every phase reads, the switches
// of the command line, the safe points where a stop request ends the run,
// and ExitAgent, through which every run ends. The order of the phases is
// the agent's (core/run_state.h); what every phase needs of the run is here,
// below the phases.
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

// Makes the drive and then the directory of a DOS path such as F:\KOVRA
// current. A drive or directory that does not exist is skipped (the run
// goes on in whatever directory is current); nothing is reported.
void MakeCurrent(const std::string& path);

// A safe point: when a signal has asked the agent to stop, the run ends
// here through ExitAgent. Called between phases, items and files, in every
// wait for a key and countdown, and before and after a scheduled command;
// nothing is half done at these points. Does nothing once ExitAgent runs.
void EndIfStopRequested();

// A server drive that cannot be reached is named on the screen with its
// client's reason, once per drive and reason ("Cannot Reach Drive F:!
// Host key verification failed."): every later failure on it is only a
// device error.
void ShowDriveProblems();

// Closes and flushes the logs, puts the cursor back, restores the start-up
// drive and directory and ends the program with status 0.
[[noreturn]] void ExitAgent();

}  // namespace kovra
