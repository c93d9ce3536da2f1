// Not built yet: placeholder so that the agent links.
#include "platform/keyboard.h"
#include <cstdlib>
namespace kovra {
int KeyPoll() { return kKeyboardClosed; }
void KeyDiscardWaiting() {}
void KeyboardStart() {}
void KeyboardSuspend() {}
void KeyboardResume() {}
void KeyboardRestore() {}
void KeySetSource(int (*)()) {}
}  // namespace kovra
