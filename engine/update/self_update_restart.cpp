// The self-update of the running installer: the core of self_update.cpp
// on the running program's settings, and the restart.
#include "engine/update/self_update.h"

#include "engine/system/process_utils.h"

namespace zir {

constexpr UINT kRestartExitCode = 0;

void RestartInstaller(const std::string& programPath) {
  Sleep(kRestartWaitMs);
  StartProcess(programPath, "\"" + programPath + "\"", SW_SHOWNORMAL);
  ExitProcess(kRestartExitCode);
}

const char* SelfUpdateResultText(SelfUpdateResult result) {
  switch (result) {
    case SelfUpdateResult::kNoAnswer: return "no answer from the server";
    case SelfUpdateResult::kUpToDate: return "up to date";
    case SelfUpdateResult::kNotARelease: return "the server's answer is not a release record";
    case SelfUpdateResult::kSignatureRefused: return "the release record is refused (no valid publisher signature)";
    case SelfUpdateResult::kOlderBuild: return "the published installer is older than this one: refused";
    case SelfUpdateResult::kFolderRefused: return "the download folder is refused";
    case SelfUpdateResult::kVerifyFailed: return "the download does not match the release record";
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
