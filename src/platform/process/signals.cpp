#include "platform/process/signals.h"

#include <signal.h>

#include <array>
#include <csignal>

#include "platform/terminal/keyboard.h"

namespace kovra {

namespace {

volatile std::sig_atomic_t stopSignal = 0;

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// What each signal did before SignalsStart, for ResetSignals.
struct Saved {
  int signal;
  struct sigaction action;
  bool replaced;
};
std::array<Saved, 9> saved{};
std::size_t savedCount = 0;

void StopRequested(int signal) {
  if (stopSignal == 0) stopSignal = signal;
}

// The terminal is given back before the process dies of a fault.
void FatalSignal(int signal) {
  KeyboardRestore();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void Install(int signal, void (*handler)(int), int flags) {
  Saved& slot = saved[savedCount++];
  slot.signal = signal;
  slot.replaced = false;
  if (sigaction(signal, nullptr, &slot.action) != 0) return;
  // Checked before installing: a signal the caller ignores is not ours to
  // take, and the commands the agent runs inherit it ignored.
  if (slot.action.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Every stop signal waits while the handler notes one: the first wins.
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = flags;
  if (sigaction(signal, &action, nullptr) == 0) slot.replaced = true;
}

}  // namespace

void SignalsStart() {
  ResetSignals();
  // SA_RESTART: a stop request does not break the host call in progress;
  // the request is looked at when that step is done.
  for (int s : kStopSignals) Install(s, StopRequested, SA_RESTART);
  Install(SIGQUIT, FatalSignal, SA_RESETHAND);
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer its own handlers report these; ours would hide
  // the report.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) Install(s, FatalSignal, SA_RESETHAND);
#endif
}

int SignalStopRequested() { return stopSignal; }

void ResetSignals() {
  for (std::size_t i = 0; i < savedCount; ++i)
    if (saved[i].replaced) sigaction(saved[i].signal, &saved[i].action, nullptr);
  savedCount = 0;
  stopSignal = 0;
}

}  // namespace kovra
