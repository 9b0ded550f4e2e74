// The uninstaller and the deferred removal of the install folder.
//
// Both remove a folder named by the registry ("InstallLocation" of the
// uninstall entry) through the command interpreter's "rd /s /q". That value
// is outside input, so a folder is removed only after CheckRemovalFolder has
// accepted it: an absolute drive path whose last component is "tavrin", not a
// drive root or system folder, holding the platform's own files, and free of
// every character the command interpreter would act on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/install/install_context.h"
#include "result.h"

namespace zir {

// Why a folder is (not) removed. Every refusal keeps the folder, the rest of
// the disk and the uninstall entry as they are.
enum class RemovalCheck {
  kAccepted,
  kMissing,            // no "InstallLocation", or an empty one
  kUnsafeCharacters,   // a character the command interpreter acts on, or a control character
  kNotAbsolute,        // not "<letter>:\...", or with "." / ".." / empty components
  kDriveRoot,          // "D:\"
  kNotPlatformFolder,  // the last component is not "tavrin"
  kSystemFolder,       // a system or profile folder, one holding such a folder, or inside Windows
  kNoInstallation,     // neither "md5.update" nor "ZIRadazev.exe" in it
  kReparsePoint,       // a link (junction, symbolic link) on the folder's path, the folder itself included
};

// What the check needs to know about the machine, so the check itself stays
// a pure function of its inputs.
struct RemovalFolderFacts {
  // Refused when the folder equals one of these or holds one of them.
  std::vector<std::string> protectedFolders;
  // Refused when the folder lies anywhere inside one of these.
  std::vector<std::string> systemTrees;
  // Whether a file exists (full path).
  std::function<bool(const std::string& path)> fileExists;
};

// The facts of the running system: Windows, its system folders, program
// files, the profile root and the user's own folders, and the file system.
RemovalFolderFacts SystemRemovalFacts();

// The acceptance check. `folder` is the text read from the registry (with or
// without its trailing backslash); folders compare without regard to ASCII
// letter case. Texts are GBK byte strings: a lead byte owns its trail byte.
// When accepted, `canonical` receives the folder as it is to be removed
// ("<drive>:\...\tavrin\", one trailing backslash).
RemovalCheck CheckRemovalFolder(const std::string& folder, const RemovalFolderFacts& facts,
                                std::string* canonical = nullptr);

// Arguments of the command interpreter for an accepted folder: a pause of
// about three seconds, then a quiet removal of the folder tree, the folder
// being one quoted argument without its trailing backslash.
std::string RemovalCommandArguments(const std::string& folder);

// Arguments of the removal at exit after an uninstallation that had to keep
// the uninstall entry (files in use stayed behind): the removal above, then,
// only once the folder is gone, the entry's removal by the system's registry
// tool, so the entry never outlives the installation it names.
std::string RemovalAndEntryArguments(const std::string& folder);

// Full path of the system's command interpreter (never looked up by name, so
// a "cmd.exe" planted beside the installer is never run).
std::string CommandInterpreterPath();

// Runs on the worker thread started by the page bridge in uninstall mode.
// Ok when the removal command ran to its end and the entry was removed.
// `interpreter` is the command interpreter that runs the removal.
Result RunUninstall(const InstallContext& context, const std::string& interpreter = CommandInterpreterPath());

// Called once by the shutdown, in uninstall mode, after everything else was
// released: starts the hidden command that removes the folder RunUninstall
// accepted once the program has ended — only when the user did not stop the
// removal by closing the window. When files in use had kept the entry, the
// same command removes the entry after the folder.
void StartDeferredRemoval();

}  // namespace zir
