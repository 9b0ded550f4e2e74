// Start-up of the installer: everything the main window's creation handler
// does before the message loop delivers the first user input (mode, caption,
// companion libraries, libcurl, config.ini, self-update, web view, page).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "carried_libraries.h"
#include "install_names.h"
#include "result.h"
#include "startup_config.h"

namespace zir {

class InstallerState;

// The first command-line argument that selects uninstall mode (exact case).
constexpr char16_t kUninstallArgument[] = u"-un";
using names::kChannel;
constexpr const char* kConfigFileName = names::kConfigFile;
constexpr const char* kCurlFileName = names::kCurlLibrary;
constexpr const char* kEngineLibraryName = names::kEngineLibrary;
// The hidden window waits this long for the page's first finished load (the
// engine starts a browser first; under load that has taken half a minute)
// before the program gives up and says so. Timer id on the main window.
constexpr UINT kPageLoadTimeoutMs = 90 * 1000;
constexpr UINT_PTR kPageLoadTimerId = 0x5A1;
// Caption of the message boxes that replace a window that cannot be shown.
constexpr wchar_t kMessageBoxCaption[] = L"Velmora";

// True when the first argument (the program's own path excluded) is "-un".
bool IsUninstallCommandLine(const std::vector<std::u16string>& arguments);
// The arguments of this process, the program's own path excluded.
std::vector<std::u16string> ProcessArguments();

// Turns on SeDebugPrivilege for this process (the install's process clean-up
// needs it to end other users' programs). The result is only informative.
bool EnableDebugPrivilege();

// The current user's desktop folder, ending in a backslash; empty on failure.
std::string DesktopFolder();

// What every run starts with once the instance lock is held and the mode is
// known: the program's own names, a fresh log in the temporary folder,
// libcurl beside the program, config.ini, all into `state`'s settings, and
// the choice among the download servers. `countStart` false leaves the
// self-update's start counter alone (and runSelfUpdate false).
// A libcurl that cannot be put in place and loaded ends the program
// (EndDamagedProgram; `tellUser` false in an unattended run).
StartupConfig StartServices(InstallerState& state, bool countStart, bool tellUser = true);

// The creation handler of the main window. Ends the process (code 0) when
// another installer runs; false (after a message box) when the web view
// cannot be made, and the window must then be destroyed. Starts the page
// load timer (kPageLoadTimerId).
bool RunStartup(HWND window);

}  // namespace zir
