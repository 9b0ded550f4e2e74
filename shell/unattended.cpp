#include "unattended.h"

#include <windows.h>

#include "drive_list.h"
#include "engine/install/install_driver.h"
#include "engine/uninstall/uninstaller.h"
#include "handles.h"
#include "installation.h"
#include "installer_state.h"
#include "recovery.h"
#include "shell_run.h"
#include "shutdown.h"
#include "single_instance_lock.h"
#include "startup.h"
#include "text.h"

namespace zir {

constexpr char16_t kDrivePrefix[] = u"/drive=";
constexpr char16_t kNoShortcutsSwitch[] = u"/noshortcuts";
constexpr char16_t kRepairSwitch[] = u"/repair";
constexpr char16_t kLogPrefix[] = u"/log=";

const char kUsageText[] =
    "Usage:\r\n"
    "  ZIRadazev.exe                  install or update the platform (the page)\r\n"
    "  ZIRadazev.exe -un              uninstall it (the page)\r\n"
    "  ZIRadazev.exe /S [/drive=D] [/noshortcuts] [/repair] [/log=PATH]\r\n"
    "                                 install or update with no window; without /drive the\r\n"
    "                                 installation there is is updated\r\n"
    "  ZIRadazev.exe -un /S [/log=PATH]\r\n"
    "                                 uninstall with no window\r\n"
    "The exit code tells the outcome (0: done; 1: command line not understood).\r\n";

static std::u16string LowerAscii16(std::u16string text);
static Result RunUnattendedInstall(const UnattendedOptions& options, InstallContext& context);

static std::u16string LowerAscii16(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

bool IsUnattendedCommandLine(const std::vector<std::u16string>& arguments) {
  const std::u16string silent = LowerAscii16(kSilentSwitch);
  for (const std::u16string& argument : arguments)
    if (LowerAscii16(argument) == silent) return true;
  return false;
}

bool ParseUnattendedCommandLine(const std::vector<std::u16string>& arguments, UnattendedOptions* options) {
  UnattendedOptions parsed;
  const std::u16string silent = LowerAscii16(kSilentSwitch);
  const std::u16string drivePrefix = kDrivePrefix;
  bool sawSilent = false, sawShortcuts = false, sawRepair = false;
  for (size_t k = 0; k < arguments.size(); ++k) {
    const std::u16string& argument = arguments[k];
    const std::u16string lower = LowerAscii16(argument);
    // "-un" keeps its place and exact case, as in the windowed mode.
    if (k == 0 && argument == kUninstallArgument) {
      parsed.uninstall = true;
    } else if (lower == silent && !sawSilent) {
      sawSilent = true;
    } else if (lower == kNoShortcutsSwitch && !sawShortcuts) {
      sawShortcuts = true;
      parsed.createShortcuts = false;
    } else if (lower == kRepairSwitch && !sawRepair) {
      sawRepair = true;
      parsed.repair = true;
    } else if (lower.compare(0, std::char_traits<char16_t>::length(kLogPrefix), kLogPrefix) == 0 &&
               parsed.logPath.empty()) {
      parsed.logPath = argument.substr(std::char_traits<char16_t>::length(kLogPrefix));
      if (parsed.logPath.empty()) return false;
    } else if (lower.compare(0, drivePrefix.size(), drivePrefix) == 0 && parsed.drive == 0) {
      // "D" or "D:".
      std::u16string letter = argument.substr(drivePrefix.size());
      if (letter.size() == 2 && letter[1] == u':') letter.resize(1);
      if (letter.size() != 1) return false;
      char16_t c = letter[0];
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
      if (c < u'A' || c > u'Z') return false;
      parsed.drive = static_cast<char>(c);
    } else {
      return false;
    }
  }
  if (!sawSilent) return false;
  // The uninstaller finds its folder in the uninstall entry; a drive or a
  // shortcut choice given to it is a mistake in the script that calls it.
  if (parsed.uninstall && (parsed.drive != 0 || sawShortcuts || sawRepair)) return false;
  *options = parsed;
  return true;
}

// A switch is what starts with '/' or '-'. The windowed program takes "-un"
// first and ignores further words that are no switches (a shortcut or a
// launcher may pass a path after it); any switch it does not know, "/?" and
// "/help" among them, gets the usage rather than a run the operator did not ask for.
static bool IsSwitch(const std::u16string& argument) {
  return !argument.empty() && (argument[0] == u'/' || argument[0] == u'-');
}

bool IsWindowedCommandLine(const std::vector<std::u16string>& arguments) {
  for (size_t k = 0; k < arguments.size(); ++k)
    if (IsSwitch(arguments[k]) && !(k == 0 && arguments[k] == kUninstallArgument)) return false;
  return true;
}

// To the console of whoever started us (a deployment script's), when there
// is one: the handle it gave us, or else its console window.
static void TellParentConsole(const std::string& text) {
  DWORD written = 0;
  HANDLE given = GetStdHandle(STD_ERROR_HANDLE);
  if (given && given != INVALID_HANDLE_VALUE &&
      WriteFile(given, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  UniqueHandle console(CreateFileA("CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (console.valid()) WriteFile(console.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  FreeConsole();
}

int RefuseCommandLine(InstallerState& state, const std::vector<std::u16string>& arguments, bool unattended) {
  if (!unattended) {
    MessageBoxA(nullptr, kUsageText, "Velmora", MB_OK | MB_ICONINFORMATION);
    return kExitBadCommandLine;
  }
  std::string shown;
  for (const std::u16string& argument : arguments) shown += (shown.empty() ? "" : " ") + WideToLocal(argument);
  const std::string reason = "command line not understood: " + shown;
  TellParentConsole(reason + "\r\n" + kUsageText);
  // The log of a run that is going on is left alone.
  if (!state.instanceLock->Acquire(kInstanceLockName)) return kExitBadCommandLine;
  state.log.Open(TemporaryFolder());
  state.log.Write(reason);
  std::string line;
  for (const char* c = kUsageText; *c; ++c) {
    if (*c == '\r') continue;
    if (*c != '\n') {
      line += *c;
      continue;
    }
    state.log.Write(line);
    line.clear();
  }
  state.log.Write("exit code " + std::to_string(kExitBadCommandLine));
  state.instanceLock->Release();
  return kExitBadCommandLine;
}

int ExitCodeOf(RunFailure failure) {
  switch (failure) {
    case RunFailure::kList: return kExitListFailed;
    case RunFailure::kOlderRelease: return kExitOlderRelease;
    case RunFailure::kExpired: return kExitListExpired;
    case RunFailure::kDownload: return kExitDownloadFailed;
    case RunFailure::kExtract: return kExitExtractFailed;
    case RunFailure::kPlacement: return kExitPlacementFailed;
    case RunFailure::kDiskSpace: return kExitDiskSpace;
    case RunFailure::kDriveNotListed: return kExitDriveRefused;
    case RunFailure::kOtherInstallation: return kExitOtherInstallation;
    case RunFailure::kNoInstallLocation: return kExitNothingInstalled;
    case RunFailure::kUnsafeLocation: return kExitLocationRefused;
    case RunFailure::kNoPlatformThere: return kExitLocationRefused;
    case RunFailure::kRemovalIncomplete: return kExitRemovalIncomplete;
  }
  return kExitStopped;
}

int ExitCodeReporter::ExitCode(const Result& outcome) const {
  if (outcome_.failed) return ExitCodeOf(outcome_.firstFailure);
  return outcome_.completed && outcome ? kExitDone : kExitStopped;
}

static Result RunUnattendedInstall(const UnattendedOptions& options, InstallContext& context) {
  // Without /drive the run updates the installation there is.
  std::string drive(1, options.drive);
  if (options.drive == 0) {
    const std::string installed = FindInstallation();
    if (installed.empty()) {
      const Result none = Result::Fail("no /drive given and no installation to update");
      context.Report().Failed(RunFailure::kDriveNotListed, none);
      return none;
    }
    drive = installed.substr(0, 1);
  }
  const Result chosen = ChooseInstallDrive(context, drive);
  if (!chosen) return chosen;
  context.createShortcuts = options.createShortcuts;
  context.repair = options.repair;
  return RunInstall(context);
}

int RunUnattended(InstallerState& state, const std::vector<std::u16string>& arguments) {
  UnattendedOptions options;
  // Nothing is touched for a command line that cannot be what was meant:
  // the reason and the usage go to the console and the log (unless another
  // installer is running).
  if (!ParseUnattendedCommandLine(arguments, &options)) return RefuseCommandLine(state, arguments, true);
  if (!state.instanceLock->Acquire(kInstanceLockName)) return kExitAlreadyRunning;
  state.settings.uninstallMode = options.uninstall;
  state.settings.logPath = WideToLocal(options.logPath);
  StartServices(state, /*countStart=*/false, /*tellUser=*/false);
  RecoverInterruptedInstalls(state);
  // A restart after an update would end this process, and whoever waits for
  // its exit code would see the restart's, not the run's: an unattended run
  // keeps the installer it was started with.
  state.log.Write("unattended run: the self-update check is skipped");

  // No COM apartment for the run: under Wine the first one starts the
  // display driver (X11, fonts: ~5 MiB held for the whole download). The
  // shortcuts and the version query open their own at the end, as in the
  // windowed run.
  ExitCodeReporter watcher;
  ShellRun run(state, &watcher, nullptr);
  InstallContext& context = run.context();
  const Result outcome = options.uninstall ? RunUninstall(context) : RunUnattendedInstall(options, context);
  const int code = watcher.ExitCode(outcome);
  run.End(options.uninstall ? "uninstall" : "install", outcome, std::string());
  state.log.Write("exit code " + std::to_string(code));
  if (!options.uninstall) state.log.CopyInto(context.installFolder);
  ReleaseServices(state);
  return code;
}

}  // namespace zir
