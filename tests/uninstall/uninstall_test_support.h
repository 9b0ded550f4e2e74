// Fixtures of the uninstaller and self-update tests beyond the shared ones
// (test_support.h, stand_in_window.h): the waiting program, small file
// helpers and the wait for the removal commands.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "handles.h"
#include "test_support.h"

namespace zir::test {

// Copies the waiting program to `path`.
bool PlaceWaiter(const std::string& path);
bool WriteText(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// Waits until every command interpreter this process started (the removal
// commands) has ended, whether or not one runs: a check that a removal did
// or did not happen follows the end of its command, never a guessed pause.
// False when one still runs after `timeoutMs`.
bool WaitForStartedCommands(DWORD timeoutMs);

}  // namespace zir::test
