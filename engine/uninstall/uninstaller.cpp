// The uninstaller: stops the platform, removes its shortcuts, has the command
// interpreter delete the install folder, then removes the uninstall entry and
// counts down to closing the window. The shutdown repeats the removal once the
// installer has ended, for the files that were in use (the installer itself
// when it ran from inside the folder).
#include "engine/uninstall/uninstaller.h"

#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/register/folder_security.h"
#include "engine/register/registration.h"
#include "engine/register/release_record.h"
#include "engine/system/process_utils.h"
#include "files.h"
#include "gbk.h"
#include "handles.h"
#include "install_names.h"
#include "text.h"

namespace zir {

// The platform's folder is always "<drive>:\tavrin\"; an installation holds
// at least its file manifest or the installer's own copy.
constexpr const char* kPlatformFolderName = names::kPlatformFolder;
constexpr const char* kManifestFileName = names::kManifest;
constexpr const char* kInstallerFileName = names::kInstallerName;
// The programs under the folder need a moment to let go of their files after
// they were ended.
constexpr DWORD kAfterTerminateWaitMs = names::kAfterTerminateWaitMs;
constexpr DWORD kRemovalPollMs = 500;
constexpr DWORD kTerminateWaitMs = 5000;
constexpr float kProgressStep = 0.01f;
constexpr float kProgressTolerance = 1e-7f;
constexpr int kCountdownFrom = names::kCountdownFrom;
constexpr DWORD kCountdownStepMs = names::kCountdownStepMs;
// A ping to the loopback address answers at once, so "-w" never waits; four
// echoes are sent one second apart, which gives the installer about three
// seconds to end before its own file is deleted.
constexpr char kPauseCommand[] = "ping 127.0.0.1 -n 4 -w 1000";
constexpr char kRemoveTreeCommand[] = "rd /s /q";
// The registry tool of the system folder, and the uninstall entry as it
// names it.
constexpr char kRegistryToolName[] = "reg.exe";
constexpr char kCurrentUserRoot[] = "HKCU\\";
// Characters that the command interpreter acts on even inside the quotes
// ('"' ends them, '%' and '!' expand) or that could end the quoting.
constexpr char kInterpreterSpecials[] = "\"%!^&|<>";

// The accepted folder, written by the worker and read by the shutdown after
// the worker has ended.
static std::mutex g_acceptedMutex;
static std::string g_acceptedFolder;
// Whether that run kept the entry for files in use: the removal at exit then
// takes the entry too.
static bool g_entryKept = false;
static std::atomic<bool> g_deferredStarted{false};

static std::vector<std::string> SplitComponents(std::string_view path);
static std::string NormalisedFolder(std::string_view folder);
static bool StartsWithFolder(const std::string& path, const std::string& folder);
static std::string KnownFolder(int csidl);
static std::string SystemDirectory();
static std::string ReadInstallLocation();
static void RemoveUninstallEntry();
static std::string FirstLeftover(const std::string& folder, const std::vector<std::string>& own);
static Result RemovalOutcome(const InstallContext& context, const std::string& folder);
static void CountDownAndClose(const InstallContext& context);
static RunFailure RefusalOf(RemovalCheck check);
static void RememberAccepted(const std::string& folder, bool entryKept = false);
static void CountTree(const std::string& folder, int64_t& files, int64_t& folders);
static std::string RemoveDesktopShortcuts(const InstallContext& context);

// Components between backslashes; the caller has checked that every GBK
// lead byte has its trail, which may be 0x5C and is never a separator.
static std::vector<std::string> SplitComponents(std::string_view path) {
  std::vector<std::string> components;
  std::string current;
  for (size_t i = 0, next = 0; i < path.size(); i = next) {
    next = NextGbkCharacter(path, i);
    if (path[i] == '\\' && next == i + 1) {
      components.push_back(current);
      current.clear();
    } else {
      current.append(path.substr(i, next - i));
    }
  }
  components.push_back(current);
  return components;
}

static std::string NormalisedFolder(std::string_view folder) {
  if (folder.empty()) return std::string();
  return LowerAscii(EnsureTrailingBackslash(StripTrailingBackslash(folder)));
}

// Both lower-cased and ending in a backslash.
static bool StartsWithFolder(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.compare(0, folder.size(), folder) == 0;
}

RemovalCheck CheckRemovalFolder(const std::string& folder, const RemovalFolderFacts& facts,
                                std::string* canonical) {
  if (canonical) canonical->clear();
  if (folder.empty()) return RemovalCheck::kMissing;
  for (size_t i = 0; i < folder.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(folder[i]);
    if (IsGbkLead(c)) {
      // A lead byte without its trail would swallow the next character
      // (the closing quote) once the interpreter decodes the line.
      if (i + 1 >= folder.size() || !IsGbkTrail(static_cast<unsigned char>(folder[i + 1])))
        return RemovalCheck::kUnsafeCharacters;
      ++i;
      continue;
    }
    if (c < 0x20 || c >= 0x7F || std::string_view(kInterpreterSpecials).find(static_cast<char>(c)) != std::string_view::npos)
      return RemovalCheck::kUnsafeCharacters;
  }

  std::vector<std::string> parts = SplitComponents(folder);
  // One trailing backslash is the folder convention.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string& drive = parts.front();
  bool driveForm = drive.size() == 2 && drive[1] == ':' &&
                   ((drive[0] >= 'A' && drive[0] <= 'Z') || (drive[0] >= 'a' && drive[0] <= 'z'));
  if (!driveForm) return RemovalCheck::kNotAbsolute;
  if (parts.size() == 1) return RemovalCheck::kDriveRoot;
  std::string joined = drive;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    // Windows drops trailing dots and spaces, so "..." or ". " would name
    // the folder itself or its parent; ':' would reach a data stream.
    if (part.find_first_not_of(". ") == std::string::npos) return RemovalCheck::kNotAbsolute;
    if (part.find_first_of(":/*?") != std::string::npos) return RemovalCheck::kNotAbsolute;
    joined += "\\" + part;
  }
  joined += "\\";
  if (LowerAscii(parts.back()) != kPlatformFolderName) return RemovalCheck::kNotPlatformFolder;

  const std::string lowered = LowerAscii(joined);
  for (const std::string& p : facts.protectedFolders) {
    // Equal to a protected folder, or holding one.
    if (StartsWithFolder(NormalisedFolder(p), lowered)) return RemovalCheck::kSystemFolder;
  }
  for (const std::string& tree : facts.systemTrees) {
    if (StartsWithFolder(lowered, NormalisedFolder(tree))) return RemovalCheck::kSystemFolder;
  }

  bool holdsInstallation = facts.fileExists && (facts.fileExists(joined + kManifestFileName) ||
                                                facts.fileExists(joined + kInstallerFileName));
  if (!holdsInstallation) return RemovalCheck::kNoInstallation;
  if (canonical) *canonical = joined;
  return RemovalCheck::kAccepted;
}

static std::string KnownFolder(int csidl) {
  char path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathA(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return std::string();
  return path;
}

static std::string SystemDirectory() {
  char path[MAX_PATH] = {};
  UINT n = GetSystemDirectoryA(path, MAX_PATH);
  return (n > 0 && n < MAX_PATH) ? std::string(path, n) : std::string();
}

RemovalFolderFacts SystemRemovalFacts() {
  RemovalFolderFacts facts;
  const int protectedIds[] = {
      CSIDL_WINDOWS,       CSIDL_SYSTEM,        CSIDL_SYSTEMX86,         CSIDL_PROGRAM_FILES,
      CSIDL_PROGRAM_FILESX86, CSIDL_PROGRAM_FILES_COMMON, CSIDL_PROFILE, CSIDL_APPDATA,
      CSIDL_LOCAL_APPDATA, CSIDL_COMMON_APPDATA, CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY,
      CSIDL_PERSONAL,      CSIDL_STARTMENU,     CSIDL_COMMON_STARTMENU,
  };
  for (int id : protectedIds) {
    std::string folder = KnownFolder(id);
    if (!folder.empty()) facts.protectedFolders.push_back(folder);
  }
  // The folder that holds every user's profile.
  std::string profile = KnownFolder(CSIDL_PROFILE);
  if (!profile.empty()) facts.protectedFolders.push_back(ParentFolder(profile));
  std::string windows = KnownFolder(CSIDL_WINDOWS);
  if (!windows.empty()) facts.systemTrees.push_back(windows);
  facts.fileExists = [](const std::string& path) {
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  };
  return facts;
}

std::string RemovalCommandArguments(const std::string& folder) {
  return std::string("/c ") + kPauseCommand + " & " + kRemoveTreeCommand + " \"" + StripTrailingBackslash(folder) +
         "\"";
}

std::string RemovalAndEntryArguments(const std::string& folder) {
  const std::string system = SystemDirectory();
  if (system.empty()) return RemovalCommandArguments(folder);
  return RemovalCommandArguments(folder) + " & if not exist \"" + StripTrailingBackslash(folder) + "\" \"" +
         EnsureTrailingBackslash(system) + kRegistryToolName + "\" delete \"" + kCurrentUserRoot +
         kUninstallKeyPath + "\" /f";
}

std::string CommandInterpreterPath() {
  std::string system = SystemDirectory();
  return system.empty() ? std::string() : EnsureTrailingBackslash(system) + "cmd.exe";
}

static std::string ReadInstallLocation() {
  UniqueRegKey key;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
    return std::string();
  DWORD type = 0, size = 0;
  if (RegQueryValueExA(key.get(), kInstallLocationValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ || size == 0)
    return std::string();
  std::string value(size, '\0');
  if (RegQueryValueExA(key.get(), kInstallLocationValue, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                       &size) != ERROR_SUCCESS)
    return std::string();
  value.resize(size);
  // A stored value need not carry its terminator, or may carry several.
  size_t end = value.find('\0');
  if (end != std::string::npos) value.resize(end);
  return value;
}

static void RemoveUninstallEntry() {
  {
    UniqueRegKey key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kUninstallKeyPath, 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS) {
      for (const char* name : kUninstallValueNames) RegDeleteValueA(key.get(), name);
    }
  }
  RegDeleteKeyA(HKEY_CURRENT_USER, kUninstallKeyPath);
}

// The first file or folder below `folder` that the removal left, other than
// the running installer's own files (its program and the libraries it
// carries and has loaded) and the folders that hold them: the shutdown's
// removal takes those once the installer has ended. Empty when nothing
// else is left. `own` holds lower-cased full paths.
static std::string FirstLeftover(const std::string& folder, const std::vector<std::string>& own) {
  const std::string base = StripTrailingBackslash(folder);
  WIN32_FIND_DATAA fd{};
  UniqueFind find(FindFirstFileA((base + "\\*").c_str(), &fd));
  if (!find.valid()) return std::string();
  do {
    const std::string name = fd.cFileName;
    if (name == "." || name == "..") continue;
    const std::string child = base + "\\" + name;
    const std::string lowered = LowerAscii(child);
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (std::find(own.begin(), own.end(), lowered) == own.end()) return child;
      continue;
    }
    const bool holdsOwn = std::any_of(own.begin(), own.end(), [&lowered](const std::string& path) {
      return path.compare(0, lowered.size() + 1, lowered + "\\") == 0;
    });
    if (!holdsOwn) return child;
    if (std::string left = FirstLeftover(child, own); !left.empty()) return left;
  } while (FindNextFileA(find.get(), &fd));
  return std::string();
}

// Done when the folder is gone, or holds nothing but the running installer.
static Result RemovalOutcome(const InstallContext& context, const std::string& folder) {
  if (!FolderExists(folder)) return Result::Ok();
  std::vector<std::string> own;
  for (const char* name :
       {context.exeFileName.c_str(), names::kCurlLibrary, names::kEngineLibrary, names::kArchiverLibrary})
    own.push_back(LowerAscii(context.ownFolder + name));
  const std::string left = FirstLeftover(folder, own);
  if (left.empty()) return Result::Ok();
  return Result::Fail("remove the installation folder; still there", left);
}

// The outcome just reported stays on the page for the countdown; then the
// window may close.
static void CountDownAndClose(const InstallContext& context) {
  for (int n = kCountdownFrom; n >= 1; --n) {
    if (context.Closing()) return;
    context.Report().Countdown(n);
    context.Pause(kCountdownStepMs);
  }
  context.Report().Finish();
}

static RunFailure RefusalOf(RemovalCheck check) {
  switch (check) {
    case RemovalCheck::kMissing: return RunFailure::kNoInstallLocation;
    case RemovalCheck::kNoInstallation: return RunFailure::kNoPlatformThere;
    default: return RunFailure::kUnsafeLocation;
  }
}

static void RememberAccepted(const std::string& folder, bool entryKept) {
  std::lock_guard<std::mutex> lock(g_acceptedMutex);
  g_acceptedFolder = folder;
  g_entryKept = entryKept;
}

// What the installation holds, for the log's account of the removal; links
// are not followed (the removal does not follow them either).
static void CountTree(const std::string& folder, int64_t& files, int64_t& folders) {
  const std::string below = EnsureTrailingBackslash(folder);
  WIN32_FIND_DATAA found{};
  UniqueFind find(FindFirstFileA((below + "*").c_str(), &found));
  if (!find.valid()) return;
  do {
    const std::string name = found.cFileName;
    if (name == "." || name == "..") continue;
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ++files;
      continue;
    }
    ++folders;
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      CountTree(below + name, files, folders);
  } while (FindNextFileA(find.get(), &found));
}

// The two desktop shortcuts; the names of those that were there and went.
static std::string RemoveDesktopShortcuts(const InstallContext& context) {
  std::string removed;
  // Without a desktop folder the names would be taken relative to the
  // current folder.
  if (context.desktopFolder.empty()) return removed;
  for (const char* link : {kServerShortcutUtf8, kConsoleShortcutUtf8}) {
    const std::string path = context.desktopFolder + Utf8ToLocal(link);
    if (DeleteFileA(path.c_str())) removed += (removed.empty() ? "" : ", ") + path;
  }
  return removed;
}

Result RunUninstall(const InstallContext& context, const std::string& interpreter) {
  RememberAccepted(std::string());
  const std::string entryLocation = ReadInstallLocation();
  // Run from an installation's own copy, that installation is the one to
  // remove, whatever the entry names (an older installer left several).
  ReleaseRecord own;
  const bool fromOwnCopy = !context.ownFolder.empty() && ReadReleaseRecord(context.ownFolder, own).ok();
  const std::string location = fromOwnCopy ? context.ownFolder : entryLocation;
  const bool entryNamesIt = LowerAscii(NormalisedFolder(entryLocation)) == LowerAscii(NormalisedFolder(location));

  // A refused folder is left alone entirely: no process under it is ended,
  // no shortcut deleted, the entry kept, and the page still closes.
  std::string folder;
  RemovalCheck check = CheckRemovalFolder(location, SystemRemovalFacts(), &folder);
  // A link on the way would take the removal to wherever it leads (an
  // installation folder is never one: the installer refuses it).
  Result plain = check == RemovalCheck::kAccepted ? CheckNoReparsePointOnPath(folder) : Result::Ok();
  if (!plain) {
    context.Report().Note("uninstall location refused: " + plain.Describe());
    check = RemovalCheck::kReparsePoint;
  }
  if (check != RemovalCheck::kAccepted) {
    Result refused = Result::Fail("uninstall location refused", location).Code(static_cast<int32_t>(check));
    context.Report().Failed(RefusalOf(check), refused);
    CountDownAndClose(context);
    return refused;
  }
  RememberAccepted(folder);

  int64_t files = 0, folders = 0;
  CountTree(folder, files, folders);
  TerminateProcesses(std::string(), folder, 0, context.processId);
  context.Pause(kAfterTerminateWaitMs);
  const std::string shortcuts = RemoveDesktopShortcuts(context);

  // The interpreter works from the system folder: a current folder inside
  // the folder being removed would keep that folder from going.
  const std::string line = "\"" + interpreter + "\" " + RemovalCommandArguments(folder);
  PROCESS_INFORMATION pi{};
  int32_t id = interpreter.empty() ? -1
                                   : StartProcess(interpreter, line, SW_HIDE, false, SystemDirectory(), nullptr, &pi);
  UniqueHandle process(id > 0 ? pi.hProcess : nullptr);
  UniqueHandle thread(id > 0 ? pi.hThread : nullptr);
  // Without the command there is nothing to wait for: what is left decides.
  const Result started = id > 0 ? Result::Ok() : Result::FailWithLastError("start the removal command", interpreter);
  if (!started) context.Report().Note(started.Describe());

  float progress = 0.0f;
  bool finished = !started;
  while (!finished && !context.Closing()) {
    DWORD code = 0;
    bool asked = process.valid() && GetExitCodeProcess(process.get(), &code);
    if (asked && code != STILL_ACTIVE) {
      finished = true;
      break;
    }
    if (asked) {
      progress += kProgressStep;
      if (progress - 1.0f > kProgressTolerance) progress = 1.0f;
      context.Report().Progress(progress);
    }
    context.Pause(kRemovalPollMs);
  }

  if (!finished) {
    // The user closed the window: the removal stops, the entry stays, and
    // the shutdown does not start the removal again.
    // Ended through the handle held since the start: the id alone could
    // meanwhile name another process.
    if (process.valid()) {
      TerminateProcess(process.get(), 0);
      WaitForSingleObject(process.get(), kTerminateWaitMs);
    }
    RememberAccepted(std::string());
    return Result::Fail("uninstall stopped by closing", folder);
  }

  // The entry goes only with the folder: while files in use stay behind,
  // the entry stays too, so the user can run the uninstaller again (and the
  // shutdown's removal tries once more after exit).
  // The command interpreter may stop at the first file it cannot delete
  // (Wine's does), or may not have started at all: what it left is gone
  // through once more here, past every file in use.
  if (FolderExists(folder)) RemoveFolderTree(folder);
  const Result removed = RemovalOutcome(context, folder);
  if (!removed) {
    RememberAccepted(folder, /*entryKept=*/entryNamesIt);
    context.Report().Failed(RunFailure::kRemovalIncomplete, removed);
    return removed;
  }
  // The entry goes with the installation it names, never with another.
  if (entryNamesIt) RemoveUninstallEntry();
  context.Report().Note("removed: " + std::to_string(files) + " files and " + std::to_string(folders) +
                        " folders of " + folder + (entryNamesIt ? ", the uninstall entry, " : ", ") +
                        (shortcuts.empty() ? std::string("no desktop shortcut") : "the shortcuts " + shortcuts));
  context.Report().Progress(1.0f);
  context.Report().Phase(RunPhase::kUninstalled);
  CountDownAndClose(context);
  return Result::Ok();
}

void StartDeferredRemoval() {
  std::string folder;
  bool entryKept = false;
  {
    std::lock_guard<std::mutex> lock(g_acceptedMutex);
    folder = g_acceptedFolder;
    entryKept = g_entryKept;
  }
  if (folder.empty()) return;
  if (g_deferredStarted.exchange(true)) return;
  const std::string interpreter = CommandInterpreterPath();
  if (interpreter.empty()) return;
  const std::string arguments = entryKept ? RemovalAndEntryArguments(folder) : RemovalCommandArguments(folder);
  OpenWithShell(interpreter, arguments, SW_HIDE, nullptr, "open", SystemDirectory());
}

}  // namespace zir
