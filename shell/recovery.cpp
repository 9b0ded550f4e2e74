#include "recovery.h"

#include <string>
#include <vector>

#include "drive_list.h"
#include "engine/journal/install_journal.h"
#include "engine/register/registration.h"
#include "engine/uninstall/uninstaller.h"
#include "files.h"
#include "installer_state.h"
#include "page_bridge.h"
#include "shell_run.h"
#include "text.h"

namespace zir {

// The uninstall entry's "InstallLocation" among its values.
constexpr size_t kInstallLocationIndex = 2;

static std::vector<std::string> CandidateFolders();

// An interrupted first install has no uninstall entry yet, so the offered
// drives are looked at; the entry adds the folder of an installation on a
// drive that is no longer offered. The entry is outside input: only a folder
// the uninstaller would accept counts.
static std::vector<std::string> CandidateFolders() {
  std::vector<std::string> folders;
  const std::vector<char> drives = ListedDriveLetters();
  for (char letter : drives) folders.push_back(InstallFolderForDrive(std::string(1, letter), drives));
  std::vector<std::string> entry;
  std::string canonical;
  if (ReadUninstallEntry(entry) && entry.size() > kInstallLocationIndex &&
      CheckRemovalFolder(entry[kInstallLocationIndex], SystemRemovalFacts(), &canonical) == RemovalCheck::kAccepted)
    folders.push_back(canonical);
  std::vector<std::string> unique;
  for (const std::string& folder : folders) {
    bool seen = folder.empty();
    for (const std::string& u : unique) seen = seen || LowerAscii(u) == LowerAscii(folder);
    if (!seen) unique.push_back(folder);
  }
  return unique;
}

void RecoverInterruptedInstalls(InstallerState& state) {
  for (const std::string& folder : CandidateFolders()) {
    if (!PathExists(folder + kJournalFile)) continue;
    // Its notes go to the log; nobody else watches.
    ShellRun run(state, nullptr, nullptr);
    InstallContext& context = run.context();
    SetInstallFolder(context, folder);
    state.log.Write("interrupted install found: " + folder);
    const Result recovered = RecoverInstallation(context);
    state.log.Write(recovered ? "interrupted install recovered: " + folder
                              : "interrupted install not recovered: " + recovered.Describe());
  }
}

}  // namespace zir
