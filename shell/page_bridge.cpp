#include "page_bridge.h"

#include <windows.h>

#include <algorithm>

#include "drive_list.h"
#include "install_driver.h"
#include "install_names.h"
#include "installer_state.h"
#include "page_reporter.h"
#include "run_context.h"
#include "script_binding.h"
#include "text.h"
#include "uninstaller.h"
#include "web_view_host.h"
#include "window_chrome.h"

namespace zir {

static DWORD WINAPI WorkerMain(void* routine);
static bool WorkerRunning();
static void StartInstall(jsExecState state, const BridgeMessage& message);
static void StartUninstall();
static bool InstallWorker();
static bool UninstallWorker();

bool DecodeBridgeMessage(std::string text, BridgeMessage* message) {
  if (text.empty()) return false;
  if (text.find(kUtf8Marker) != std::string::npos) text = Utf8ToLocal(text);
  JsonValue root;
  if (!root.Parse(text)) return false;
  message->category = root.GetText("c");
  message->action = root.GetText("a");
  message->uid = root.GetText("uid");
  message->notMe = root.GetBool("notme");
  message->data = root.CopyOf("data");
  return true;
}

BridgeAction BridgeActionOf(const BridgeMessage& message, bool uninstallMode) {
  if (message.category == "window") {
    if (message.action == "mini") return BridgeAction::MinimiseWindow;
    if (message.action == "close") return BridgeAction::CloseWindow;
  } else if (message.category == "sys" && message.action == "install") {
    return uninstallMode ? BridgeAction::Uninstall : BridgeAction::Install;
  }
  return BridgeAction::None;
}

std::string InstallFolderForDrive(const std::string& drive, const std::vector<char>& listedDrives) {
  if (drive.size() != 1 || drive[0] < 'A' || drive[0] > 'Z') return {};
  if (std::find(listedDrives.begin(), listedDrives.end(), drive[0]) == listedDrives.end()) return {};
  return drive + names::kInstallFolderTail;
}

std::string PageText(std::string_view utf8) { return WideToLocal(Utf8ToWide(utf8), kGbkCodePage); }

jsValue __stdcall PageBridgeHandler(jsExecState state) {
  BridgeMessage message;
  if (!DecodeBridgeMessage(ScriptArgumentText(state, 0), &message)) return ScriptFalse();
  InstallerState& installer = State();
  switch (BridgeActionOf(message, installer.uninstallMode)) {
    case BridgeAction::MinimiseWindow:
      ShowWindow(installer.mainWindow, SW_MINIMIZE);
      break;
    case BridgeAction::CloseWindow:
      // This runs inside the page's own script call: the view must outlive
      // it, so the window is destroyed once the call has returned.
      RequestMainWindowClose();
      break;
    case BridgeAction::Install:
      StartInstall(state, message);
      break;
    case BridgeAction::Uninstall:
      StartUninstall();
      break;
    case BridgeAction::None:
      break;
  }
  return ScriptUndefined();
}

bool StartWorker(WorkerRoutine routine) {
  HANDLE& slot = State().workerThreads[0];
  if (slot) {
    if (WaitForSingleObject(slot, 0) == WAIT_TIMEOUT) return false;
    CloseHandle(slot);
    slot = nullptr;
  }
  slot = CreateThread(nullptr, 0, &WorkerMain, reinterpret_cast<void*>(routine), 0, nullptr);
  return slot != nullptr;
}

static bool WorkerRunning() {
  HANDLE worker = State().workerThreads[0];
  return worker && WaitForSingleObject(worker, 0) == WAIT_TIMEOUT;
}

static void StartInstall(jsExecState state, const BridgeMessage& message) {
  InstallerState& installer = State();
  // A second request while the first installation runs changes nothing,
  // not even the recorded choices.
  if (WorkerRunning()) return;
  const std::string drive = message.data.GetText("val");
  std::string folder = InstallFolderForDrive(drive, ListedDriveLetters());
  if (folder.empty()) {
    // The page hid its form when it sent the request: it must hear the
    // outcome, or it would wait for a run that never starts.
    PageReporter page(installer.mainWindow, &installer.closing);
    page.Failed(RunFailure::kDriveNotListed, Result::Fail("install on a drive not offered", drive));
    return;
  }
  jsValue ticked = installer.webViewHost->RunScript("return $('#kuaijie').is(':checked')");
  installer.createShortcuts = ScriptValueAsBool(state, ticked);
  installer.installFolder = folder;
  PrepareRun();
  StartWorker(&InstallWorker);
}

static void StartUninstall() {
  if (WorkerRunning()) return;
  PrepareRun();
  StartWorker(&UninstallWorker);
}

static bool InstallWorker() {
  const Result outcome = RunInstall(CurrentRun());
  EndRunLog("install", outcome, CurrentRun().installFolder);
  return outcome.ok();
}

// The folder the entry names is kept for the shutdown's second removal.
static bool UninstallWorker() {
  const Result outcome = RunUninstall(CurrentRun(), &State().removeFolder);
  EndRunLog("uninstall", outcome, std::string());
  return outcome.ok();
}

static DWORD WINAPI WorkerMain(void* routine) {
  reinterpret_cast<WorkerRoutine>(routine)();
  return 0;
}

}  // namespace zir
