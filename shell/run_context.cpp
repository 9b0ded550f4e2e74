#include "run_context.h"

#include <memory>

#include "blobs.h"
#include "installer_state.h"
#include "page_reporter.h"
#include "server_choice.h"

namespace zir {

static std::unique_ptr<PageReporter>& MainPage();
static std::unique_ptr<LogReporter>& RunLogger();
static InstallContext& RunSlot();
static InstallContext ContextWatchedBy(Reporter* watcher);
static ServerChoice& ProcessServers();

// The download servers of this process, made from InstallerState's baseUrl
// with the first context (start-up has read config.ini by then) and shared
// by the self-update and the install: a server found dead is not asked again.
static ServerChoice& ProcessServers() {
  static ServerChoice servers(State().baseUrl);
  return servers;
}

static std::unique_ptr<PageReporter>& MainPage() {
  static std::unique_ptr<PageReporter> page;
  return page;
}

static std::unique_ptr<LogReporter>& RunLogger() {
  static std::unique_ptr<LogReporter> logger;
  return logger;
}

InstallLog& RunLog() {
  static InstallLog log;
  return log;
}

static InstallContext& RunSlot() {
  static InstallContext context;
  return context;
}

static InstallContext ContextWatchedBy(Reporter* watcher) {
  InstallerState& s = State();
  std::unique_ptr<LogReporter>& logger = RunLogger();
  logger = std::make_unique<LogReporter>(RunLog(), watcher);
  InstallContext c;
  c.ownFolder = s.ownFolder;
  c.exeFileName = s.exeFileName;
  c.installerFileName = s.installerFileName;
  c.processId = s.processId;
  SetInstallFolder(c, s.installFolder);
  c.desktopFolder = s.desktopFolder;
  c.createShortcuts = s.createShortcuts;
  c.baseUrl = s.baseUrl;
  c.servers = &ProcessServers();
  c.channel = s.channel;
  c.debugMode = s.debugMode;
  c.digests = s.digests;
  c.closing = &s.closing;
  c.owner = s.mainWindow;
  c.reporter = logger.get();
  c.archiverImage = GetBlob(BlobId::Archiver).bytes();
  c.consoleIcon = GetBlob(BlobId::ConsoleIcon).bytes();
  return c;
}

InstallContext ContextFromState() {
  InstallerState& s = State();
  std::unique_ptr<PageReporter>& page = MainPage();
  page = std::make_unique<PageReporter>(s.mainWindow, &s.closing);
  InstallContext c = ContextWatchedBy(page.get());
  // The shortcuts are made by the window's thread (message 9998), as the
  // shell's COM objects live there.
  c.makeShortcuts = &RequestShortcutsFromAnyThread;
  return c;
}

InstallContext HeadlessContextFromState(Reporter& watcher) {
  InstallContext c = ContextWatchedBy(&watcher);
  c.owner = nullptr;
  c.openFolderAtEnd = false;
  c.countdownAtEnd = false;
  return c;
}

void EndRunLog(const char* run, const Result& outcome, const std::string& installFolder) {
  if (RunLogger()) RunLogger()->Summary(run, outcome);
  if (!installFolder.empty()) RunLog().CopyInto(installFolder);
}

void PrepareRun() {
  InstallContext& run = RunSlot();
  run = ContextFromState();
  State().tempFolder = run.tempFolder;
  State().webUpdateFolder = run.webUpdateFolder;
}

const InstallContext& CurrentRun() { return RunSlot(); }

}  // namespace zir
