// Install phase 5: what the run placed becomes the installation: the
// installer's own copy and the manifest beside it, the shortcuts and the
// uninstall entry, the server's address in every client module's
// configuration, the channel, the installed release, the placement index.
// Each step's result counts: an installation that is not registered is not
// installed. Under the journal each of these is kept before it changes (a
// failure here undoes them with the placed files), and the journal's commit
// ends the phase.
#include <windows.h>

#include <vector>

#include "engine/download/volume_cache.h"
#include "engine/install/install_run.h"
#include "engine/journal/install_journal.h"
#include "engine/register/adapter_query.h"
#include "engine/register/registration.h"
#include "engine/register/release_record.h"
#include "files.h"
#include "handles.h"
#include "install_names.h"
#include "text.h"

namespace zir {

constexpr char kConfigSection[] = "server";
// Module folders that are not client modules: the server's own and the web
// service (and every name with "server" in it).
constexpr char kServerFolderUtf8[] = "服务端";
constexpr char kWebServiceFolder[] = "webservice";

static Result MakeWay(InstallRun& run, const std::string& path);
static void Wrote(InstallRun& run, const std::string& path);
static Result KeepCopy(InstallRun& run, const std::string& path);
static Result CopyInstaller(InstallRun& run);
static Result WriteManifests(InstallRun& run);
static Result KeepRegistration(InstallRun& run);
static Result Register(InstallRun& run);
static std::vector<std::string> ClientModules(const InstallContext& context);
static Result WriteConfigValue(InstallRun& run, const std::string& file, const char* key, const std::string& value);
static Result PointClientModulesAt(InstallRun& run, const std::string& lanAddress);
static Result SaveIndex(InstallRun& run);
static void ReleasePlacementState(InstallRun& run);

// A file about to be written anew steps aside (journal_records.h).
static Result MakeWay(InstallRun& run, const std::string& path) {
  return run.Journal() ? run.Journal()->MakeWay(path) : Result::Ok();
}

// Written, and not written again: flushed before the commit
// (install_journal.h).
static void Wrote(InstallRun& run, const std::string& path) {
  if (run.Journal()) run.Journal()->Wrote(path);
}

// A file about to be changed in place (or rewritten by someone else, who
// may not write it at all) is copied first.
static Result KeepCopy(InstallRun& run, const std::string& path) {
  return run.Journal() ? run.Journal()->KeepCopy(path) : Result::Ok();
}

// The uninstall entry and the shortcut run the installation's own copy of
// the installer. Run from that copy, there is nothing to copy.
static Result CopyInstaller(InstallRun& run) {
  const InstallContext context = run.Context();
  const std::string from = context.ownFolder + context.exeFileName;
  const std::string to = context.installFolder + context.installerFileName;
  if (LowerAscii(from) == LowerAscii(to)) return Result::Ok();
  if (Result way = MakeWay(run, to); !way) return way;
  if (!CopyFileA(from.c_str(), to.c_str(), FALSE)) return Result::FailWithLastError("copy the installer to", to);
  Wrote(run, to);
  return Result::Ok();
}

// The manifest beside the installation (what the next run and the platform
// read) and where the web service publishes it.
static Result WriteManifests(InstallRun& run) {
  const InstallContext context = run.Context();
  const std::string installed = context.installFolder + names::kManifest;
  const std::string published = context.webUpdateFolder + names::kManifest;
  if (Result way = MakeWay(run, installed); !way) return way;
  if (Result written = WriteWholeFile(installed, run.plan.manifestText); !written) return written;
  Wrote(run, installed);
  if (run.Journal()) {
    if (Result folder = run.Journal()->EnsureFolder(context.webUpdateFolder); !folder) return folder;
  } else if (!EnsureFolderFor(context.webUpdateFolder)) {
    return Result::FailWithLastError("create folder", context.webUpdateFolder);
  }
  if (Result way = MakeWay(run, published); !way) return way;
  if (Result written = WriteWholeFile(published, run.plan.manifestText); !written) return written;
  Wrote(run, published);
  return Result::Ok();
}

// What the shortcuts and the uninstall entry are before they are written.
static Result KeepRegistration(InstallRun& run) {
  const InstallContext context = run.Context();
  if (!run.Journal()) return Result::Ok();
  if (context.createShortcuts)
    for (const char* link : {names::kServerShortcutUtf8, names::kConsoleShortcutUtf8})
      if (Result kept = run.Journal()->KeepShortcut(context.desktopFolder + Utf8ToLocal(link)); !kept) return kept;
  for (const std::string& path : {context.installFolder + names::kUninstallShortcut,
                                  context.installFolder + Utf8ToLocal(names::kConsoleIconUtf8)})
    if (Result kept = KeepCopy(run, path); !kept) return kept;
  return run.Journal()->KeepUninstallEntry(UninstallEntryValues(context));
}

static Result Register(InstallRun& run) {
  const InstallContext context = run.Context();
  if (Result kept = KeepRegistration(run); !kept) return kept;
  if (context.makeShortcuts) {
    context.makeShortcuts();
  } else {
    CreateInstallShortcuts(context);
  }
  if (run.Journal())
    if (Result noted = run.Journal()->ShortcutsWritten(); !noted) return noted;
  for (const std::string& path : {context.installFolder + names::kUninstallShortcut,
                                  context.installFolder + Utf8ToLocal(names::kConsoleIconUtf8)})
    Wrote(run, path);
  return WriteUninstallEntry(context);
}

// Every module folder of the installation but the server's own folders and
// the web service.
static std::vector<std::string> ClientModules(const InstallContext& context) {
  std::vector<std::string> modules;
  WIN32_FIND_DATAA fd{};
  UniqueFind find(FindFirstFileA((context.installFolder + "*").c_str(), &fd));
  if (!find.valid()) return modules;
  do {
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    const std::string name = LowerAscii(fd.cFileName);
    if (name == "." || name == ".." || name == "temp" || name == Utf8ToLocal(kServerFolderUtf8) ||
        name == kWebServiceFolder || name.find("server") != std::string::npos)
      continue;
    modules.push_back(fd.cFileName);
  } while (FindNextFileA(find.get(), &fd));
  return modules;
}

static Result WriteConfigValue(InstallRun& run, const std::string& file, const char* key, const std::string& value) {
  if (Result kept = KeepCopy(run, file); !kept) return kept;
  if (!WritePrivateProfileStringA(kConfigSection, key, value.c_str(), file.c_str()))
    return Result::FailWithLastError(std::string("write ") + kConfigSection + "/" + key + " into", file);
  Wrote(run, file);
  return Result::Ok();
}

// Every client module of the installation learns where the server runs.
static Result PointClientModulesAt(InstallRun& run, const std::string& lanAddress) {
  const InstallContext context = run.Context();
  for (const std::string& name : ClientModules(context)) {
    const std::string file = context.installFolder + name + "\\" + names::kConfigFile;
    if (Result written = WriteConfigValue(run, file, "ip", lanAddress); !written) return written;
  }
  return Result::Ok();
}

// Only a complete run vouches for what it placed. The index only spares
// hashing: one that cannot be written leaves the next run hashing, nothing
// worse.
static Result SaveIndex(InstallRun& run) {
  const InstallContext context = run.Context();
  PlacementIndex& index = run.Index();
  const std::string indexPath = context.installFolder + kPlacementIndexFile;
  if (Result kept = KeepCopy(run, indexPath); !kept) return kept;
  if (!index.Save(indexPath)) context.Report().Note("placement index not saved: " + indexPath);
  context.Report().Note("installed files hashed: " + std::to_string(index.Hashed()) + " (index rows read: " +
                    std::to_string(index.KnownRows()) + ")");
  return Result::Ok();
}

// What only the passes needed (the queues, the extraction's record, the
// folders as listed and made) goes before the registration asks the system
// for memory of its own (the WMI query, the shortcuts' COM objects): the
// run's peak is then the larger of the two, not their sum.
static void ReleasePlacementState(InstallRun& run) {
  std::vector<FileEntry>().swap(run.plan.installQueue);
  std::vector<FileEntry>().swap(run.plan.webQueue);
  run.written.Forget();
  run.folders.Forget();
  run.listings.Forget();
  run.sourceListings.Forget();
}

Result InstallCommit(InstallRun& run) {
  const InstallContext context = run.Context();
  ReleasePlacementState(run);
  Result outcome = CopyInstaller(run);
  if (outcome) outcome = WriteManifests(run);
  if (outcome) outcome = Register(run);
  if (outcome) {
    std::string lan = QueryLanAddress();
    if (lan.empty()) lan = HostNameAddress();
    outcome = PointClientModulesAt(run, lan);
  }
  if (outcome) outcome = WriteConfigValue(run, context.installFolder + names::kConfigFile, "v", context.channel);
  // What a later list must not be older than. A run that fails after it
  // gets the record of the release it had back from the journal.
  if (outcome) outcome = KeepCopy(run, context.installFolder + kReleaseRecordFile);
  if (outcome) outcome = WriteReleaseRecord(context.installFolder, {run.list.time, context.channel});
  if (outcome) outcome = SaveIndex(run);
  if (outcome) outcome = run.CommitJournal();
  if (!outcome) return run.Fail(RunFailure::kPlacement, outcome);
  // The downloads are spent only once the installation holds them.
  RemoveUsedVolumes(context, run.list);
  return Result::Ok();
}

}  // namespace zir
