// Registration of the installed platform with the system: the uninstall entry
// in the installed-programs list, the desktop and uninstall shortcuts, and the
// small system wrappers used for them (file versions, shortcuts, shell opens).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace zir {

// The uninstall entry, under HKEY_CURRENT_USER.
constexpr char kUninstallKeyPath[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\tavrin";
// Its six REG_SZ values, in the order they are written (and removed).
constexpr const char* kUninstallValueNames[] = {
    "DisplayIcon", "DisplayName", "InstallLocation", "DisplayVersion", "UninstallString", "Publisher",
};
constexpr char kInstallLocationValue[] = "InstallLocation";

// Shortcut file names (UTF-8; convert with Utf8ToLocal before use).
constexpr char kServerShortcutUtf8[] = "Velmora服务端.lnk";    // on the desktop
constexpr char kConsoleShortcutUtf8[] = "Velmora控制台.lnk";   // on the desktop
constexpr char kUninstallShortcutName[] = "Uninstall.lnk";     // in the installation
// Where the console shortcut's icon is kept: inside the installation, so the
// shortcut keeps its icon after the run removes the download cache.
constexpr char kConsoleIconUtf8[] = "控制台\\ico_console.ico";

// Writes the six values of the uninstall entry for State().installFolder,
// each on its own (a failing value does not stop the others).
void WriteUninstallEntry();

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

// The shortcut set made on the UI thread when a worker sends message 9998:
// the server and console shortcuts on the desktop (when State().createShortcuts)
// and "Uninstall.lnk" in the installation (always).
void CreateInstallShortcuts();

// ShellExecuteA; returns its result (above 32 on success).
intptr_t OpenWithShell(const std::string& file, const std::string& parameters = std::string(),
                       int showState = SW_SHOWNORMAL, HWND owner = nullptr,
                       const std::string& verb = "open",
                       const std::string& workingFolder = std::string());

}  // namespace zir
