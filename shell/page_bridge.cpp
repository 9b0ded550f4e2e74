#include "page_bridge.h"

#include <windows.h>

#include <algorithm>
#include <memory>

#include "drive_list.h"
#include "engine/install/install_driver.h"
#include "engine/uninstall/uninstaller.h"
#include "install_names.h"
#include "installer_state.h"
#include "page_reporter.h"
#include "script_binding.h"
#include "shell_run.h"
#include "text.h"
#include "web_view_host.h"
#include "window_chrome.h"

namespace zir {

static void StartInstall(jsExecState state, const BridgeMessage& message);
static void StartUninstall();
static bool InstallWorker();
static bool UninstallWorker();

bool DecodeBridgeMessage(std::string text, BridgeMessage* message) {
  if (text.empty()) return false;
  // The marker is looked for in the raw text, before parsing, so it must match byte for byte: a
  // space after its colon leaves the text unconverted.
  if (text.find(kUtf8Marker) != std::string::npos) text = Utf8ToLocal(text);
  JsonValue root;
  if (!root.Parse(text)) return false;
  // Reached only once the parse has succeeded; on a false return the caller's message is
  // untouched.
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
    // The page sends the same request in both modes; the mode the installer was started in decides
    // which run it means.
    return uninstallMode ? BridgeAction::Uninstall : BridgeAction::Install;
  }
  return BridgeAction::None;
}

std::string PageText(std::string_view utf8) { return WideToLocal(Utf8ToWide(utf8), kGbkCodePage); }

jsValue __stdcall PageBridgeHandler(jsExecState state) {
  BridgeMessage message;
  if (!DecodeBridgeMessage(ScriptArgumentText(state, 0), &message)) return ScriptFalse();
  InstallerState& installer = State();
  switch (BridgeActionOf(message, installer.settings.uninstallMode)) {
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

static void StartInstall(jsExecState state, const BridgeMessage& message) {
  InstallerState& installer = State();
  // A second request while the first installation runs changes nothing,
  // not even the recorded choices.
  if (installer.worker.Running()) return;
  installer.run = std::make_unique<ShellRun>(installer, installer.page.get(), installer.mainWindow);
  if (installer.page) installer.page->SetLogPath(installer.log.path());
  InstallContext& run = installer.run->context();
  // A refused drive is reported to the page: it hid its form when it sent
  // the request and would otherwise wait for a run that never starts.
  if (!ChooseInstallDrive(run, message.data.GetText("val"))) return;
  jsValue ticked = installer.webViewHost->RunScript("return $('#kuaijie').is(':checked')");
  run.createShortcuts = ScriptValueAsBool(state, ticked);
  installer.worker.Start(&InstallWorker);
}

static void StartUninstall() {
  InstallerState& installer = State();
  if (installer.worker.Running()) return;
  installer.run = std::make_unique<ShellRun>(installer, installer.page.get(), installer.mainWindow);
  installer.worker.Start(&UninstallWorker);
}

static bool InstallWorker() {
  ShellRun& run = *State().run;
  const Result outcome = RunInstall(run.context());
  // Failed runs get here too, so their summary is logged as well.
  run.End("install", outcome, run.context().installFolder);
  return outcome.ok();
}

static bool UninstallWorker() {
  ShellRun& run = *State().run;
  const Result outcome = RunUninstall(run.context());
  // With no folder given, End writes the summary but copies no log.
  run.End("uninstall", outcome, std::string());
  return outcome.ok();
}

}  // namespace zir
