// Start-up of the installer: everything the main window's creation handler
// does before the message loop delivers the first user input (mode, caption,
// companion libraries, libcurl, config.ini, self-update, web view, page).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "install_names.h"
#include "result.h"

namespace zir {

class DigestService;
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
// config.ini [local] num stops the self-update check after this many starts.
constexpr int32_t kSelfUpdateStarts = 3;

// True when the first argument (the program's own path excluded) is "-un".
bool IsUninstallCommandLine(const std::vector<std::u16string>& arguments);
// The arguments of this process, the program's own path excluded.
std::vector<std::u16string> ProcessArguments();

// What start-up takes from config.ini (and writes into it).
struct StartupConfig {
  bool debugMode = false;
  int32_t runCount = 0;
  bool runSelfUpdate = false;  // install mode and "num" was below 3
  std::string baseUrl;         // [local] url when present, else the default
};

// Reads config.ini at `configPath`: creates it with [server] v=r when it is
// missing; reads [local] debug; in install mode reads [local] num and, when
// below 3, stores it plus one; reads [local] url over `defaultBaseUrl`.
StartupConfig ApplyStartupConfig(const std::string& configPath, bool uninstallMode,
                                 const std::string& defaultBaseUrl);

// How a carried library beside the program is kept up to date.
enum class CompanionPolicy {
  ReplaceWhenDifferent,  // rewrite unless its MD5 equals the carried image's
  KeepExisting,          // write only when the file is missing
};

// Puts the carried `image` at `path` as the policy says (PlaceCarriedLibrary
// of base/files.h, comparing by MD5). True when the file now holds what the
// policy wants (written, or left as it was).
bool PlaceCompanionLibrary(const std::string& path, std::string_view image, CompanionPolicy policy,
                           const DigestService* digests);

// Puts the carried `image` at `path` and loads it from there, its imports
// from System32 only; the file is held unchangeable from its check until it
// is loaded. Ok when the library is loaded (and stays so for the process);
// the reason names the step that failed.
Result LoadCompanionLibrary(const std::string& path, std::string_view image);

// Ends a program that cannot go on without a part it carries: a line in the
// log, the damaged-program message box naming the part and the problem
// (unless `tellUser` is false: an unattended run shows nothing), then exit
// code kExitDamagedProgram.
[[noreturn]] void EndDamagedProgram(const char* part, const std::string& problem, bool tellUser);

// The message box of a damaged program: `part` cannot be used, `problem`
// says why (UTF-8).
void ShowDamagedProgramMessage(const char* part, const std::string& problem);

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
