#include "startup.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>

#include "blobs.h"
#include "curl_api.h"
#include "digest_service.h"
#include "drive_list.h"
#include "engine/download/server_choice.h"
#include "engine/update/self_update.h"
#include "engine_binding.h"
#include "files.h"
#include "handles.h"
#include "installer_state.h"
#include "library_loader.h"
#include "page_bridge.h"
#include "page_reporter.h"
#include "publisher_key.h"
#include "recovery.h"
#include "script_binding.h"
#include "shell_run.h"
#include "single_instance_lock.h"
#include "text.h"
#include "unattended.h"
#include "web_view_host.h"
#include "window_chrome.h"

#ifndef ZIR_BASE_URL_TEXT
#define ZIR_BASE_URL_TEXT "https://download.quorra.example/"
#endif

namespace zir {

static std::string ExeFileName();
static void StartCurl(InstallerState& state);

bool IsUninstallCommandLine(const std::vector<std::u16string>& arguments) {
  return !arguments.empty() && arguments.front() == kUninstallArgument;
}

std::vector<std::u16string> ProcessArguments() {
  std::vector<std::u16string> arguments;
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!list) return arguments;
  for (int i = 1; i < count; ++i) arguments.emplace_back(AsU16(list[i]));
  LocalFree(list);
  return arguments;
}

bool EnableDebugPrivilege() {
  UniqueHandle token;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &raw)) return false;
  token.reset(raw);
  TOKEN_PRIVILEGES privileges = {};
  if (!LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &privileges.Privileges[0].Luid)) return false;
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, sizeof(privileges), nullptr, nullptr)) return false;
  return GetLastError() == ERROR_SUCCESS;
}

std::string DesktopFolder() {
  char path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  return EnsureTrailingBackslash(path);
}

StartupConfig StartServices(InstallerState& state, bool countStart, bool tellUser) {
  StartupSettings& settings = state.settings;
  EnableDebugPrivilege();
  settings.exeFileName = ExeFileName();
  settings.processId = GetCurrentProcessId();
  settings.ownFolder = ProcessFolder();
  if (settings.logPath.empty())
    state.log.Open(TemporaryFolder());
  else
    state.log.OpenFile(settings.logPath);
  state.log.Write(std::string("start: ") + (settings.uninstallMode ? "uninstall" : "install") + ", " +
                  settings.ownFolder + settings.exeFileName);
  state.log.Write(PublisherKeyLogLine());

  // Every request needs it: without a verified copy the program cannot run.
  const Result curl = LoadCompanionLibrary(settings.ownFolder + kCurlFileName, GetBlob(BlobId::Curl).bytes());
  if (!curl) EndDamagedProgram(kCurlFileName, curl.Describe(), tellUser);
  StartCurl(state);

  settings.desktopFolder = DesktopFolder();
  StartupConfig config = ApplyStartupConfig(settings.ownFolder + kConfigFileName,
                                            settings.uninstallMode || !countStart, ZIR_BASE_URL_TEXT);
  settings.debugMode = config.debugMode;
  settings.baseUrl = config.baseUrl;
  // One choice of server for the whole process, shared by the self-update
  // and the install: a server found dead is not asked again.
  state.servers = std::make_unique<ServerChoice>(settings.baseUrl);
  if (settings.baseUrl.find(kServerSeparator) == std::string::npos)
    state.log.Write("server: " + settings.baseUrl + kChannel);
  else
    state.log.Write("servers, in order: " + settings.baseUrl + " (channel " + kChannel + ")");
  return config;
}

bool RunStartup(HWND window) {
  InstallerState& state = State();
  if (!state.instanceLock->Acquire(kInstanceLockName)) ExitProcess(0);

  state.settings.uninstallMode = IsUninstallCommandLine(ProcessArguments());
  SetWindowTextW(window, state.settings.uninstallMode ? L"Velmora-卸载" : L"Velmora-安装");
  StartupConfig config = StartServices(state, /*countStart=*/true);
  RecoverInterruptedInstalls(state);
  if (config.runSelfUpdate) {
    // Nothing is on the page yet: the check reports to the log only.
    ShellRun update(state, nullptr, window);
    const SelfUpdateResult updated = SelfUpdate(update.context());
    state.log.Write(std::string("self-update: ") + SelfUpdateResultText(updated));
    if (RestartFollows(updated)) {
      // The new instance takes the lock at once; this one must have let go.
      state.instanceLock->Release();
      RestartInstaller(update.context().ownFolder + update.context().exeFileName);
    }
  }

  // Never an unverified copy: a node.dll left beside the program (planted in
  // a download folder, or from another build) is replaced like libcurl, and
  // held unchangeable until the engine binding has loaded it.
  const std::string enginePath = state.settings.ownFolder + kEngineLibraryName;
  UniqueHandle engineHeld;
  const Result engine = PlaceCarriedLibrary(enginePath, GetBlob(BlobId::Engine).bytes(),
                                            CarriedPolicy::kReplaceWhenDifferent, nullptr, &engineHeld);
  if (!engine) EndDamagedProgram(kEngineLibraryName, engine.Describe(), /*tellUser=*/true);
  EngineLoadLibrary(std::wstring(AsWide(LocalToWide(enginePath, kPathCodePage))));
  engineHeld.reset();

  state.mainWindow = window;
  state.page = std::make_unique<PageReporter>(window, &state.closing);
  WebViewHost* host = state.webViewHost.get();
  if (!host->Create(window, /*transparent=*/true, /*clickThrough=*/false)) {
    MessageBoxW(nullptr, L"安装界面无法显示（网页引擎未能启动），安装程序将退出。", kMessageBoxCaption, MB_OK | MB_ICONERROR);
    return false;
  }
  host->BindScriptFunction("serverJS", &PageBridgeHandler, 1);
  host->SetMessageCallback(&MessageCallback);
  host->OnLoadingFinished(&OnPageLoaded, nullptr);
  // The page is UTF-8; widening it directly keeps every character, whatever
  // the system's code page.
  host->LoadHtmlW(Utf8ToWide(GetBlob(BlobId::Page).bytes()));
  SetTimer(window, kPageLoadTimerId, kPageLoadTimeoutMs, nullptr);
  return true;
}

static std::string ExeFileName() {
  char path[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string full(path, length);
  size_t slash = full.find_last_of('\\');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

static void StartCurl(InstallerState& state) {
  if (state.curlReady.exchange(false)) CurlGlobalCleanup();
  if (CurlGlobalInit()) state.curlReady = true;
}

}  // namespace zir
