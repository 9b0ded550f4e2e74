#include "shutdown.h"

#include "curl_api.h"
#include "engine/uninstall/uninstaller.h"
#include "installer_state.h"
#include "single_instance_lock.h"
#include "web_view_host.h"

namespace zir {

void ShutDown(InstallerState& state) {
  ShowWindow(state.mainWindow, SW_HIDE);
  state.closing.Set();
  state.worker.WaitAnsweringSends();
  Sleep(kShutdownPauseMs);
  if (state.webViewHost) state.webViewHost->Destroy();
  ReleaseServices(state);
}

void ReleaseServices(InstallerState& state) {
  if (state.curlReady.exchange(false)) CurlGlobalCleanup();
  if (state.instanceLock) state.instanceLock->Release();
  // The installer's own file inside the folder goes once this process has ended.
  if (state.settings.uninstallMode) StartDeferredRemoval();
}

}  // namespace zir
