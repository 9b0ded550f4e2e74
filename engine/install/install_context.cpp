/*
 * Lets the settings work without a reporter, close signal or server list, and derives the
 * installation's subfolders.
 */
#include "engine/install/install_context.h"

#include "engine/download/server_choice.h"

namespace zir {

Reporter& InstallSettings::Report() const {
  static SilentReporter silent;
  return reporter ? *reporter : silent;
}

bool InstallSettings::Pause(DWORD ms) const {
  if (closing) return closing->Pause(ms);
  // With no close signal nothing cuts this wait short, so the answer is true.
  Sleep(ms);
  return true;
}

std::string InstallSettings::ServerBase() const { return CurrentServer(servers, baseUrl); }

bool InstallSettings::ServerFailed(const std::string& base) const { return servers && servers->Failed(base); }

void SetInstallFolder(InstallSettings& settings, const std::string& installFolder) {
  settings.installFolder = installFolder;
  // An empty folder keeps both subfolders empty instead of relative; any other must end in a
  // backslash, as names are appended directly.
  settings.tempFolder = installFolder.empty() ? std::string() : installFolder + names::kTempFolder;
  settings.webUpdateFolder = installFolder.empty() ? std::string() : installFolder + names::kWebUpdateFolder;
}

}  // namespace zir
