#include "engine/install/install_context.h"

#include "engine/download/server_choice.h"

namespace zir {

Reporter& InstallContext::Report() const {
  static SilentReporter silent;
  return reporter ? *reporter : silent;
}

bool InstallContext::Pause(DWORD ms) const {
  if (closing) return closing->Pause(ms);
  Sleep(ms);
  return true;
}

std::string InstallContext::ServerBase() const { return CurrentServer(servers, baseUrl); }

bool InstallContext::ServerFailed(const std::string& base) const { return servers && servers->Failed(base); }

void SetInstallFolder(InstallContext& context, const std::string& installFolder) {
  context.installFolder = installFolder;
  context.tempFolder = installFolder.empty() ? std::string() : installFolder + names::kTempFolder;
  context.webUpdateFolder = installFolder.empty() ? std::string() : installFolder + names::kWebUpdateFolder;
}

}  // namespace zir
