// The keyboard: a test whether a key is waiting, read without echo and
// without waiting. When standard input is not a terminal each byte of it is
// one key, and at its end no key will ever come.
#pragma once

namespace kovra {

constexpr int kNoKey = -1;           // no key waiting now
constexpr int kKeyboardClosed = -2;  // no key will ever come (end of input)

// Takes one waiting key (0-255), or answers kNoKey / kKeyboardClosed.
int KeyPoll();

// Takes every key already waiting (keys typed before a pause do not end it).
void KeyDiscardWaiting();

// Terminal modes: Start at start-up (raw, no echo, when standard input is a
// terminal), Suspend and Resume around a command that runs, Restore at exit
// and on fatal signals.
void KeyboardStart();
void KeyboardSuspend();
void KeyboardResume();
void KeyboardRestore();

// Tests inject a key source; nullptr restores the host keyboard.
void KeySetSource(int (*poll)());

// Tests point the host keyboard at another descriptor (a pipe, a file) in
// place of standard input, with the end-of-input state afresh; -1 gives
// standard input back.
void KeySetInputFd(int fd);

}  // namespace kovra
