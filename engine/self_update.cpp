// The self-update of the running installer: the core of self_update_check.cpp
// on the running program's settings, and the restart.
#include "self_update.h"

#include "process_utils.h"

namespace zir {

// Builds update settings from the running program's context, runs the check and swap on them,
// words the outcome for the log and starts the program again. SelfUpdate returns before the
// restart, so the caller can release the instance lock in between.
constexpr UINT kRestartExitCode = 0;

void RestartInstaller(const std::string& programPath) {
  Sleep(kRestartWaitMs);
  // The quotes keep a path with spaces together as the first argument.
  StartProcess(programPath, "\"" + programPath + "\"", SW_SHOWNORMAL);
  // Stack objects are not destroyed here, so callers must finish their cleanup first.
  ExitProcess(kRestartExitCode);
}

const char* SelfUpdateResultText(SelfUpdateResult result) {
  switch (result) {
    case SelfUpdateResult::kNoAnswer: return "no answer from the server";
    case SelfUpdateResult::kUpToDate: return "up to date";
    case SelfUpdateResult::kNotAnMd5: return "the server's answer is not an MD5";
    case SelfUpdateResult::kSignatureRefused: return "the digest file is refused (no valid publisher signature)";
    case SelfUpdateResult::kVerifyFailed: return "the download does not match its MD5";
    case SelfUpdateResult::kSwapFailed: return "the new installer could not be put in place";
    case SelfUpdateResult::kSwapped: return "a new installer is in place, restarting";
    case SelfUpdateResult::kDownloadFailed: return "the download failed";
  }
  return "unknown result";
}

SelfUpdateResult SelfUpdate(const InstallContext& context) {
  return UpdateInstallerFile(InstallerUpdateSettings(context));
}

}  // namespace zir
