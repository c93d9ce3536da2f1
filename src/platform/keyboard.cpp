// Not built yet: placeholder so that the agent links.
#include "platform/keyboard.h"
#include <cstdlib>
namespace kovra {
int KeyPoll() { return kKeyboardClosed; }
void KeyDiscardWaiting() {}
void KeySetSource(int (*)()) {}
}  // namespace kovra
