// The install driver: one complete installation, phase after phase, each
// reported in the page; ends with a failure message (window left open) or a
// countdown that closes the main window.
#include "install_driver.h"

#include <windows.h>

#include <vector>

#include "adapter_query.h"
#include "archive_extract.h"
#include "file_placement.h"
#include "handles.h"
#include "installer_state.h"
#include "package_download.h"
#include "process_utils.h"
#include "registration.h"
#include "text.h"

namespace zir {

constexpr DWORD kCountdownStepMs = 1000;
// The archiver reports every block of every file; each report would be a
// synchronous page update. A few a second show the same bar.
constexpr DWORD kExtractReportIntervalMs = 100;
constexpr int kCountdownFrom = 3;
constexpr char kManifestName[] = "md5.update";
constexpr char kStarterProgram[] = "VEDedadeRidezi.exe";
constexpr char kConfigName[] = "config.ini";
constexpr char kConfigSection[] = "server";

// Page scripts (UTF-8 here, shown in the local code page).
constexpr char kMsgListing[] = "$('#msg').html('正在拉取列表...')";
constexpr char kMsgListFailed[] = "$('#msg').html('安装失败,拉取列表失败')";
constexpr char kMsgDownloadFailed[] = "$('#msg').html('安装失败,下载文件失败')";
constexpr char kMsgExtracting[] = "$('#msg').html('正在提取文件...')";
constexpr char kMsgExtractFailed[] = "$('#msg').html('安装失败,提取文件失败')";
constexpr char kMsgInstalling[] = "$('#msg').html('正在安装...')";
constexpr char kMsgConfiguring[] = "$('#msg').html('正在配置...')";
constexpr char kMsgDone[] = "$('#msg').html('安装完成')";

static void Show(const char* utf8Script);
static std::string DownloadMessage(int32_t i, int32_t n);
static std::string CountdownMessage(int n);
static float PassFraction(size_t k, size_t n);
static void ShowPassProgress(float fraction, float& shown);
static BOOL WINAPI PackageExtractProgress(HWND window, UINT message, UINT state, void* info);
static bool Closing();
static void PointClientModulesAt(const std::string& lanAddress);
static void Finish(const std::string& manifestText);

static void Show(const char* utf8Script) { ShowMessage(Utf8ToLocal(utf8Script)); }

static std::string DownloadMessage(int32_t i, int32_t n) {
  return Utf8ToLocal("$('#msg').html('正在下载文件(" + std::to_string(i) + "/" + std::to_string(n) + ")...')");
}

static std::string CountdownMessage(int n) {
  return Utf8ToLocal("$('#msg').html('安装完成(" + std::to_string(n) + ")')");
}

static float PassFraction(size_t k, size_t n) {
  return static_cast<float>(static_cast<int>(static_cast<double>(k) / static_cast<double>(n) * 100.0)) / 100.0f;
}

static void ShowPassProgress(float fraction, float& shown) {
  if (fraction == shown) return;
  SetProgress(fraction);
  shown = fraction;
}

static bool Closing() { return State().closing.load(); }

static BOOL WINAPI PackageExtractProgress(HWND window, UINT message, UINT state, void* info) {
  static DWORD lastReport = 0;
  const DWORD now = GetTickCount();
  if (state == kArchiverStateInProcess && lastReport != 0 && now - lastReport < kExtractReportIntervalMs) return TRUE;
  lastReport = now;
  return ExtractProgress(window, message, state, info);
}

// Every module folder of the installation learns where the server runs; the
// server's own folders and the web service are not client modules.
static void PointClientModulesAt(const std::string& lanAddress) {
  const std::string installFolder = State().installFolder;
  std::vector<std::string> modules;
  {
    WIN32_FIND_DATAA fd{};
    UniqueFind find(FindFirstFileA((installFolder + "*").c_str(), &fd));
    if (!find.valid()) return;
    do {
      if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      const std::string name = LowerAscii(fd.cFileName);
      if (name == "." || name == ".." || name == "temp" || name == Utf8ToLocal("服务端") || name == "webservice" ||
          name.find("server") != std::string::npos)
        continue;
      modules.push_back(fd.cFileName);
    } while (FindNextFileA(find.get(), &fd));
  }
  for (const std::string& name : modules)
    WritePrivateProfileStringA(kConfigSection, "ip", lanAddress.c_str(),
                               (installFolder + name + "\\" + kConfigName).c_str());
}

static void Finish(const std::string& manifestText) {
  InstallerState& s = State();
  CopyFileA((s.ownFolder + s.exeFileName).c_str(), (s.installFolder + s.installerFileName).c_str(), FALSE);
  WriteWholeFile(s.installFolder + kManifestName, manifestText);
  EnsureFolderFor(s.webUpdateFolder);
  WriteWholeFile(s.webUpdateFolder + kManifestName, manifestText);
  RequestShortcutsFromAnyThread();
  WriteUninstallEntry();
  std::string lan = QueryLanAddress();
  if (lan.empty()) lan = HostNameAddress();
  PointClientModulesAt(lan);
  RemoveFolderTree(CacheFolder());
  WritePrivateProfileStringA(kConfigSection, "v", s.channel.c_str(), (s.installFolder + kConfigName).c_str());
  OpenWithShell(StripTrailingBackslash(s.installFolder));
  OpenWithShell(s.installFolder + kStarterProgram);
}

bool RunInstall() {
  InstallerState& s = State();
  if (s.installFolder.empty()) return false;
  s.tempFolder = s.installFolder + "temp\\";
  s.webUpdateFolder = s.installFolder + "WebService\\Html\\update\\";
  const std::string tempFolder = StripTrailingBackslash(s.tempFolder);
  SetFileAttributesA(tempFolder.c_str(), FILE_ATTRIBUTE_HIDDEN);
  SetProgress(0);
  Show(kMsgListing);

  PackageList list;
  if (!FetchPackageList(list)) {
    SetProgress(0);
    Show(kMsgListFailed);
    return false;
  }

  bool volumesOk = FetchVolumes(list, [](int32_t i, int32_t n) {
    SetProgress(0);
    ShowMessage(DownloadMessage(i, n));
  });
  if (!volumesOk) {
    SetProgress(0);
    Show(kMsgDownloadFailed);
    return false;
  }

  SetProgress(0);
  Show(kMsgExtracting);
  DeployArchiver();
  ExtractArchive(s.mainWindow, VolumePath(list, "001"), s.tempFolder, kArchiverSwitches, nullptr, PackageExtractProgress);
  // The extracted package stays behind for the next run; keep it out of sight
  // on the first run too (the folder only now exists).
  SetFileAttributesA(tempFolder.c_str(), FILE_ATTRIBUTE_HIDDEN);

  const std::string manifestText = ReadWholeFile(s.tempFolder + kManifestName);
  std::vector<FileEntry> installQueue, webQueue;
  if (!ReadManifest(manifestText, installQueue, webQueue)) {
    // Without a manifest nothing can be placed: say so instead of leaving the
    // page on the extraction message.
    SetProgress(0);
    Show(kMsgExtractFailed);
    return false;
  }

  Show(kMsgInstalling);
  SetProgress(0);
  if (!OrderExecutablesFirst(installQueue, [] { return !Closing(); })) return false;
  // The bar moves in hundredths: a page update (a synchronous trip to the UI
  // thread and the engine) is sent only when the shown value changes, not for
  // each of thousands of entries.
  float shown = 0;
  for (size_t k = 1; k <= installQueue.size(); ++k) {
    if (Closing()) return false;
    ShowPassProgress(PassFraction(k, installQueue.size()), shown);
    PlaceEntry(installQueue[k - 1]);
  }

  Show(kMsgConfiguring);
  SetProgress(0);
  shown = 0;
  for (size_t k = 1; k <= webQueue.size(); ++k) {
    if (Closing()) return false;
    ShowPassProgress(PassFraction(k, webQueue.size()), shown);
    PublishEntry(webQueue[k - 1]);
  }

  Finish(manifestText);
  SetProgress(1);
  Show(kMsgDone);
  for (int n = kCountdownFrom; n >= 1; --n) {
    if (Closing()) return false;
    ShowMessage(CountdownMessage(n));
    Sleep(kCountdownStepMs);
  }
  // Posted, not sent: the shutdown that WM_CLOSE starts waits for this thread.
  PostMessageA(s.mainWindow, WM_CLOSE, 0, 0);
  return true;
}

}  // namespace zir
