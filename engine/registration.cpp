// Placeholder until registration lands.
#include "registration.h"

namespace zir {

void CreateInstallShortcuts() {}

}  // namespace zir
