#include "shell_run.h"

#include "blobs.h"
#include "digest_service.h"
#include "engine/download/server_choice.h"
#include "engine/register/release_record.h"
#include "installation.h"
#include "installer_state.h"
#include "shell_messages.h"
#include "text.h"

namespace zir {

static void SendUnlessClosing(HWND window, const CancelSignal& closing, UINT message);

// The release stamp of the installation there is, "none" without one.
static std::string InstalledStamp() {
  ReleaseRecord record;
  const std::string folder = FindInstallation();
  return !folder.empty() && ReadReleaseRecord(folder, record) ? record.time : std::string("none");
}

ShellRun::ShellRun(InstallerState& state, Reporter* watcher, HWND owner)
    : log_(state.log), logger_(state.log, watcher), installedBefore_(InstalledStamp()) {
  const StartupSettings& settings = state.settings;
  InstallContext& c = context_;
  c.ownFolder = settings.ownFolder;
  c.exeFileName = settings.exeFileName;
  c.processId = settings.processId;
  c.desktopFolder = settings.desktopFolder;
  c.baseUrl = settings.baseUrl;
  c.servers = state.servers.get();
  c.debugMode = settings.debugMode;
  c.digests = state.digests.get();
  c.closing = &state.closing;
  c.owner = owner;
  c.reporter = &logger_;
  c.archiverImage = GetBlob(BlobId::Archiver).bytes();
  c.consoleIcon = GetBlob(BlobId::ConsoleIcon).bytes();
  // A run without a window shows nothing: no folder, no countdown.
  c.openFolderAtEnd = owner != nullptr;
  c.countdownAtEnd = owner != nullptr;
  if (owner) {
    const CancelSignal* closing = &state.closing;
    c.makeShortcuts = [owner, closing] { SendUnlessClosing(owner, *closing, kMsgCreateShortcuts); };
  }
}

void ShellRun::End(const char* run, const Result& outcome, const std::string& installFolder) {
  logger_.Summary(run, outcome,
                  std::string("command line: ") + GetCommandLineA() + "; installed: " + installedBefore_ + " -> " +
                      InstalledStamp());
  if (!installFolder.empty()) log_.CopyInto(installFolder);
}

// A worker's request to the window's thread. Once the shutdown has begun the
// window's thread waits for the worker and could never answer, so nothing
// is sent; a send that slipped in just before still returns, as the
// shutdown's wait answers sent messages.
static void SendUnlessClosing(HWND window, const CancelSignal& closing, UINT message) {
  if (closing.IsSet()) return;
  SendMessageA(window, message, 0, 0);
}

}  // namespace zir
