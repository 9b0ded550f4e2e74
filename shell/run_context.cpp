#include "run_context.h"

#include <memory>

#include "blobs.h"
#include "installer_state.h"
#include "page_reporter.h"

namespace zir {

static std::unique_ptr<PageReporter>& MainPage();
static InstallContext& RunSlot();

static std::unique_ptr<PageReporter>& MainPage() {
  static std::unique_ptr<PageReporter> page;
  return page;
}

static InstallContext& RunSlot() {
  static InstallContext context;
  return context;
}

InstallContext ContextFromState() {
  InstallerState& s = State();
  std::unique_ptr<PageReporter>& page = MainPage();
  page = std::make_unique<PageReporter>(s.mainWindow, &s.closing);
  InstallContext c;
  c.ownFolder = s.ownFolder;
  c.exeFileName = s.exeFileName;
  c.installerFileName = s.installerFileName;
  c.processId = s.processId;
  SetInstallFolder(c, s.installFolder);
  c.desktopFolder = s.desktopFolder;
  c.createShortcuts = s.createShortcuts;
  c.baseUrl = s.baseUrl;
  c.channel = s.channel;
  c.debugMode = s.debugMode;
  c.digests = s.digests;
  c.closing = &s.closing;
  c.owner = s.mainWindow;
  c.reporter = page.get();
  c.archiverImage = GetBlob(BlobId::Archiver).bytes();
  c.consoleIcon = GetBlob(BlobId::ConsoleIcon).bytes();
  // The shortcuts are made by the window's thread (message 9998), as the
  // shell's COM objects live there.
  c.makeShortcuts = &RequestShortcutsFromAnyThread;
  return c;
}

void PrepareRun() {
  InstallContext& run = RunSlot();
  run = ContextFromState();
  State().tempFolder = run.tempFolder;
  State().webUpdateFolder = run.webUpdateFolder;
}

const InstallContext& CurrentRun() { return RunSlot(); }

}  // namespace zir
