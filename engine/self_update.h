// The installer's self-update check, run by start-up in install mode.
#pragma once

namespace zir {

// May replace the installer, start the new copy and end this process.
void SelfUpdate();

}  // namespace zir
