// Registration of the installed platform with the system: the uninstall entry
// in the installed-programs list, the desktop and uninstall shortcuts, and the
// small system wrappers used for them (file versions, shortcuts, shell opens).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/install/install_context.h"
#include "install_names.h"
#include "result.h"

namespace zir {

// The uninstall entry, under HKEY_CURRENT_USER, and the shortcut names
// (UTF-8; convert with Utf8ToLocal before use).
using names::kConsoleIconUtf8;
using names::kConsoleShortcutUtf8;
using names::kInstallLocationValue;
using names::kServerShortcutUtf8;
using names::kUninstallKeyPath;
// The entry's six REG_SZ values, in the order they are written (and removed).
constexpr const char* kUninstallValueNames[] = {
    "DisplayIcon", "DisplayName", "InstallLocation", "DisplayVersion", "UninstallString", "Publisher",
};

// The values WriteUninstallEntry writes for context.installFolder, in the
// table's order.
std::vector<std::string> UninstallEntryValues(const InstallContext& context);
// Writes the six values of the uninstall entry for context.installFolder,
// each on its own (a failing value does not stop the others), and beside
// them QuietUninstallString ("<installer>" -un /S), InstallDate (yyyymmdd),
// EstimatedSize (KiB of the installation), NoModify and NoRepair (1); the
// reason names the first value that failed and its Win32 error.
Result WriteUninstallEntry(const InstallContext& context);

// The uninstall entry's six values as they are now, in the table's order
// (a missing value as empty text); false when there is no entry.
bool ReadUninstallEntry(std::vector<std::string>& values);
// Puts the entry back as ReadUninstallEntry saw it: the six values, or with
// none given no entry at all. The reason names the first step that failed.
Result RestoreUninstallEntry(const std::vector<std::string>& values);

// The version string of a file, over Scripting.FileSystemObject; empty when
// the path is empty or the file carries no version.
std::string FileVersion(const std::string& path);

// Writes a .lnk over WScript.Shell. Optional texts that are empty take the
// defaults: working folder = the target's folder, icon = target + ",0" (or
// "SHELL32.dll,4" for a target without extension). False when the shortcut
// object cannot be made or its target cannot be set.
bool CreateShortcut(const std::string& linkPath, const std::string& targetPath,
                    const std::string& workingFolder = std::string(),
                    const std::string& arguments = std::string(),
                    const std::string& iconLocation = std::string(),
                    int windowStyle = SW_SHOWNORMAL,
                    const std::string& description = std::string(),
                    const std::string& hotkey = std::string());

// The shortcut set made on the UI thread when a worker asks the window for it:
// the server and console shortcuts on the desktop (when createShortcuts)
// and "Uninstall.lnk" in the installation (always). The console icon is
// kept inside the installation, so the shortcut keeps it after the run
// removes the download cache.
void CreateInstallShortcuts(const InstallContext& context);

// ShellExecuteA; returns its result (above 32 on success).
intptr_t OpenWithShell(const std::string& file, const std::string& parameters = std::string(),
                       int showState = SW_SHOWNORMAL, HWND owner = nullptr,
                       const std::string& verb = "open",
                       const std::string& workingFolder = std::string());

}  // namespace zir
