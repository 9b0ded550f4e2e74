// Placeholder until the self-update lands.
#include "self_update.h"

namespace zir {

void SelfUpdate() {}

}  // namespace zir
