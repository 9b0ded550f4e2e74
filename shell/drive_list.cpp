#include "drive_list.h"

#include <windows.h>

#include <algorithm>

#include "install_names.h"
#include "installation.h"
#include "installer_state.h"
#include "json_value.h"
#include "text.h"
#include "page_bridge.h"
#include "page_reporter.h"
#include "web_view_host.h"

namespace zir {

static constexpr uint64_t kKiB = 1024;
static constexpr uint64_t kKiBPerGiB = 1048576;
static constexpr uint64_t kKiBPerMiB = 1024;

std::vector<FixedDrive> ListFixedDrives() {
  std::vector<FixedDrive> drives;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    char root[] = {letter, ':', '\\', '\0'};
    if (GetDriveTypeA(root) == DRIVE_FIXED) drives.push_back({letter, DriveFreeBytes(letter)});
  }
  return drives;
}

uint64_t DriveFreeBytes(char letter) {
  char root[] = {letter, ':', '\\', '\0'};
  ULARGE_INTEGER totalFree = {};
  // The volume's whole free space, not this user's quota-limited share.
  if (!GetDiskFreeSpaceExA(root, nullptr, nullptr, &totalFree)) return 0;
  return totalFree.QuadPart;
}

// Each step divides whole numbers, so the remainder is dropped: 1073741823 bytes are 1048575 KB,
// which is 0 GB and therefore shown as 1023MB.
std::string FreeSpaceText(uint64_t freeBytes) {
  uint64_t k = freeBytes / kKiB;
  if (uint64_t g = k / kKiBPerGiB; g > 0) return std::to_string(g) + "GB";
  if (uint64_t m = k / kKiBPerMiB; m > 0) return std::to_string(m) + "MB";
  return std::to_string(k) + "KB";
}

std::string DriveEntryText(char letter, uint64_t freeBytes) {
  return std::string(1, letter) + PageText("盘-tavrin&nbsp;&nbsp;(剩余:") + FreeSpaceText(freeBytes) + ")";
}

std::string DriveListJsonOf(const std::vector<FixedDrive>& fixedDrives, uint64_t cFreeBytes, char first) {
  std::vector<FixedDrive> order;
  for (const FixedDrive& drive : fixedDrives)
    if (drive.letter != 'C') order.push_back(drive);
  order.push_back({'C', cFreeBytes});
  // The installation's drive leads: the page preselects the first entry.
  const auto lead = std::find_if(order.begin(), order.end(), [first](const FixedDrive& d) { return d.letter == first; });
  if (lead != order.end()) std::rotate(order.begin(), lead, lead + 1);
  JsonValue list;
  list.NewDocument();
  for (size_t j = 0; j < order.size(); ++j)
    list.SetString("[" + std::to_string(j) + "].list", DriveEntryText(order[j].letter, order[j].freeBytes));
  return list.ToJson();
}

std::string DriveListJson() {
  const std::string installed = FindInstallation();
  return DriveListJsonOf(ListFixedDrives(), DriveFreeBytes('C'), installed.empty() ? 0 : installed[0]);
}

std::vector<char> ListedDriveLetters() {
  std::vector<char> letters;
  for (const FixedDrive& drive : ListFixedDrives()) letters.push_back(drive.letter);
  if (std::find(letters.begin(), letters.end(), 'C') == letters.end()) letters.push_back('C');
  return letters;
}

std::string InstallFormScript(const std::string& driveListJson) {
  // The JSON is inserted unquoted as a JavaScript expression, and panData must be set before
  // refresh() is called.
  return PageText("$('#msg').html('正在下载文件...');panData=") + driveListJson + ";refresh();";
}

std::string UninstallFormScript() { return PageText("$('#msg').html('正在删除文件...');uninstall();"); }

void __stdcall OnPageLoaded(wkeWebView, void*, wkeString, int, wkeString) {
  InstallerState& state = State();
  // The engine may report a finished load more than once (frames, reloads):
  // the page is set up only the first time.
  if (state.pageInitialised) return;
  // Set before the scripts run, so a further load report arriving meanwhile returns at once. The
  // page load timeout in the main window tests the same flag.
  state.pageInitialised = true;
  WebViewHost* host = state.webViewHost.get();
  host->RunScript(ProgressScript(0.0f));
  host->RunScript(state.settings.uninstallMode ? UninstallFormScript() : InstallFormScript(DriveListJson()));
  ShowWindow(state.mainWindow, SW_SHOW);
}

std::string InstallFolderForDrive(const std::string& drive, const std::vector<char>& listedDrives) {
  if (drive.size() != 1 || drive[0] < 'A' || drive[0] > 'Z') return {};
  if (std::find(listedDrives.begin(), listedDrives.end(), drive[0]) == listedDrives.end()) return {};
  return drive + names::kInstallFolderTail;
}

Result ChooseInstallDrive(InstallContext& context, const std::string& drive) {
  const std::string folder = InstallFolderForDrive(drive, ListedDriveLetters());
  if (folder.empty()) {
    const Result refused = Result::Fail("drive not offered for the installation", drive + ":");
    context.Report().Failed(RunFailure::kDriveNotListed, refused);
    return refused;
  }
  // One installation: a drive other than the installation's is refused
  // before anything is asked of the server.
  const std::string installed = FindInstallation();
  if (!installed.empty() && LowerAscii(installed) != LowerAscii(folder)) {
    const Result refused = Result::Fail("the platform is installed elsewhere; a second installation refused", installed);
    context.Report().Failed(RunFailure::kOtherInstallation, refused);
    return refused;
  }
  SetInstallFolder(context, folder);
  return Result::Ok();
}

}  // namespace zir
