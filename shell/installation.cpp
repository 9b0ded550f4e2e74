#include "installation.h"

#include <vector>

#include "drive_list.h"
#include "engine/register/registration.h"
#include "engine/register/release_record.h"
#include "engine/uninstall/uninstaller.h"
#include "page_bridge.h"

namespace zir {

// The uninstall entry's "InstallLocation" among its values.
constexpr size_t kEntryLocationIndex = 2;

static bool HoldsRelease(const std::string& folder);

static bool HoldsRelease(const std::string& folder) {
  ReleaseRecord record;
  return !folder.empty() && ReadReleaseRecord(folder, record).ok();
}

std::string FindInstallation() {
  // The entry is outside input: only a folder the uninstaller would accept
  // counts.
  std::vector<std::string> entry;
  std::string canonical;
  if (ReadUninstallEntry(entry) && entry.size() > kEntryLocationIndex &&
      CheckRemovalFolder(entry[kEntryLocationIndex], SystemRemovalFacts(), &canonical) == RemovalCheck::kAccepted &&
      HoldsRelease(canonical))
    return canonical;
  const std::vector<char> drives = ListedDriveLetters();
  for (char letter : drives) {
    const std::string folder = InstallFolderForDrive(std::string(1, letter), drives);
    if (HoldsRelease(folder)) return folder;
  }
  return std::string();
}

}  // namespace zir
