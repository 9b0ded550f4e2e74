// Placeholder until the uninstaller lands.
#include "uninstaller.h"

namespace zir {

bool RunUninstall() { return false; }
void StartDeferredRemoval() {}

}  // namespace zir
