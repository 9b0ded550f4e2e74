#include "installer_state.h"

namespace zir {

InstallerState& State() {
  static InstallerState state;
  return state;
}

// A worker's send to the UI thread. The UI thread may be between setting
// `closing` and pumping its wait (the shutdown services sent messages while it
// waits for workers), so a send that slipped in before `closing` still returns.
static void SendToMainWindow(UINT msg, WPARAM wp, LPARAM lp) {
  InstallerState& s = State();
  if (s.closing.IsSet() || !s.mainWindow) return;
  SendMessageA(s.mainWindow, msg, wp, lp);
}

void RunScriptFromAnyThread(const std::string& script) {
  SendToMainWindow(kMsgRunScript, 1, reinterpret_cast<LPARAM>(script.c_str()));
}

void RequestShortcutsFromAnyThread() { SendToMainWindow(kMsgCreateShortcuts, 0, 0); }

}  // namespace zir
