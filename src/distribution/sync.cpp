// Not built yet: placeholder so that the agent links.
#include "distribution/sync.h"
namespace kovra {
void SyncSoftwareItem(int) {}
}  // namespace kovra
