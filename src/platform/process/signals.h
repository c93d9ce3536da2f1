// The signals that end a run. SIGINT (Ctrl-C), SIGTERM and SIGHUP ask the
// agent to stop: the handler only notes the request, and the agent ends
// through its exit routine at its next safe point, so that its logs are
// flushed, no lock file is left and the terminal and the start-up
// directory are given back. A stop signal that the caller ignores (a
// login script's `trap '' INT`) stays ignored. Faults (SIGSEGV and its
// kind) and SIGQUIT end the process at once, with the terminal restored.
#pragma once

namespace kovra {

// Installs the handlers (start-up, once).
void SignalsStart();

// The signal that asked the agent to stop (the first one), 0 when none.
int SignalStopRequested();

// Tests: every disposition back to what SignalsStart found, no request.
void ResetSignals();

}  // namespace kovra
