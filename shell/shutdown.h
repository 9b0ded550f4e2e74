// The end of the installer: the windowed mode's shutdown (the main window's
// destruction handler) and the release that every mode ends with.
#pragma once

#include <windows.h>

namespace zir {

class InstallerState;

// The shutdown's pause after the worker ended, before the engine goes.
constexpr DWORD kShutdownPauseMs = 3000;

// The destruction handler of the main window: hides it, stops the run and
// waits for its worker, lets the web view go, then ReleaseServices.
void ShutDown(InstallerState& state);

// What every mode ends with, page or unattended: libcurl's global state
// cleaned up, the instance lock let go and, after an uninstallation, the
// removal that takes what was left once this process has ended.
void ReleaseServices(InstallerState& state);

}  // namespace zir
