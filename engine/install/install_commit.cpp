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
static std::vector<std::string> ClientModules(const InstallContext& ctx);
static Result WriteConfigValue(InstallRun& run, const std::string& file, const char* key, const std::string& value);
static Result PointClientModulesAt(InstallRun& run, const std::string& lanAddress);
static Result SaveIndex(InstallRun& run);
static Result CommitJournal(InstallRun& run);
static void ReleasePlacementState(InstallRun& run);

// A file about to be written anew steps aside (journal_records.h).
static Result MakeWay(InstallRun& run, const std::string& path) {
  return run.journal ? run.journal->MakeWay(path) : Result::Ok();
}

// Flushed before the commit (install_journal.h).
static void Wrote(InstallRun& run, const std::string& path) {
  if (run.journal) run.journal->Wrote(path);
}

// A file about to be changed in place (or rewritten by someone else, who
// may not write it at all) is copied first.
static Result KeepCopy(InstallRun& run, const std::string& path) {
  return run.journal ? run.journal->KeepCopy(path) : Result::Ok();
}

// The uninstall entry and the shortcut run the installation's own copy of
// the installer. Run from that copy, there is nothing to copy.
static Result CopyInstaller(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  const std::string from = ctx.ownFolder + ctx.exeFileName;
  const std::string to = ctx.installFolder + ctx.installerFileName;
  if (LowerAscii(from) == LowerAscii(to)) return Result::Ok();
  if (Result way = MakeWay(run, to); !way) return way;
  Wrote(run, to);
  if (CopyFileA(from.c_str(), to.c_str(), FALSE)) return Result::Ok();
  return Result::FailWithLastError("copy the installer to", to);
}

// The manifest beside the installation (what the next run and the platform
// read) and where the web service publishes it.
static Result WriteManifests(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  const std::string installed = ctx.installFolder + names::kManifest;
  const std::string published = ctx.webUpdateFolder + names::kManifest;
  if (Result way = MakeWay(run, installed); !way) return way;
  Wrote(run, installed);
  Wrote(run, published);
  if (Result written = WriteWholeFile(installed, run.manifestText); !written) return written;
  if (run.journal) {
    if (Result folder = run.journal->EnsureFolder(ctx.webUpdateFolder); !folder) return folder;
  } else if (!EnsureFolderFor(ctx.webUpdateFolder)) {
    return Result::FailWithLastError("create folder", ctx.webUpdateFolder);
  }
  if (Result way = MakeWay(run, published); !way) return way;
  return WriteWholeFile(published, run.manifestText);
}

// What the shortcuts and the uninstall entry are before they are written.
static Result KeepRegistration(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  if (!run.journal) return Result::Ok();
  if (ctx.createShortcuts)
    for (const char* link : {names::kServerShortcutUtf8, names::kConsoleShortcutUtf8})
      if (Result kept = run.journal->KeepShortcut(ctx.desktopFolder + Utf8ToLocal(link)); !kept) return kept;
  for (const std::string& path : {ctx.installFolder + names::kUninstallShortcut,
                                  ctx.installFolder + Utf8ToLocal(names::kConsoleIconUtf8)})
    if (Result kept = KeepCopy(run, path); !kept) return kept;
  return run.journal->KeepUninstallEntry(UninstallEntryValues(ctx));
}

static Result Register(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  if (Result kept = KeepRegistration(run); !kept) return kept;
  if (ctx.makeShortcuts) {
    ctx.makeShortcuts();
  } else {
    CreateInstallShortcuts(ctx);
  }
  if (run.journal)
    if (Result noted = run.journal->ShortcutsWritten(); !noted) return noted;
  for (const std::string& path : {ctx.installFolder + names::kUninstallShortcut,
                                  ctx.installFolder + Utf8ToLocal(names::kConsoleIconUtf8)})
    Wrote(run, path);
  return WriteUninstallEntry(ctx);
}

// Every module folder of the installation but the server's own folders and
// the web service.
static std::vector<std::string> ClientModules(const InstallContext& ctx) {
  std::vector<std::string> modules;
  WIN32_FIND_DATAA fd{};
  UniqueFind find(FindFirstFileA((ctx.installFolder + "*").c_str(), &fd));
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
  Wrote(run, file);
  if (WritePrivateProfileStringA(kConfigSection, key, value.c_str(), file.c_str())) return Result::Ok();
  return Result::FailWithLastError(std::string("write ") + kConfigSection + "/" + key + " into", file);
}

// Every client module of the installation learns where the server runs.
static Result PointClientModulesAt(InstallRun& run, const std::string& lanAddress) {
  const InstallContext& ctx = run.ctx;
  for (const std::string& name : ClientModules(ctx))
    if (Result written = WriteConfigValue(run, ctx.installFolder + name + "\\" + names::kConfigFile, "ip", lanAddress);
        !written)
      return written;
  return Result::Ok();
}

// Only a complete run vouches for what it placed. The index only spares
// hashing: one that cannot be written leaves the next run hashing, nothing
// worse.
static Result SaveIndex(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  PlacementIndex& index = run.Index();
  const std::string indexPath = ctx.installFolder + kPlacementIndexFile;
  if (Result kept = KeepCopy(run, indexPath); !kept) return kept;
  if (!index.Save(indexPath)) ctx.Report().Note("placement index not saved: " + indexPath);
  ctx.Report().Note("installed files hashed: " + std::to_string(index.Hashed()) + " (index rows read: " +
                    std::to_string(index.KnownRows()) + ")");
  return Result::Ok();
}

// The commit written, the run's changes stand: the backups go, then the
// journal. Nothing after this is undone.
static Result CommitJournal(InstallRun& run) {
  if (!run.journal) return Result::Ok();
  if (Result committed = run.journal->Commit(); !committed) return committed;
  run.journal = nullptr;
  run.placement.journal = nullptr;
  return Result::Ok();
}

// What only the passes needed (the queues, the extraction's record, the
// folders as listed and made) goes before the registration asks the system
// for memory of its own (the WMI query, the shortcuts' COM objects): the
// run's peak is then the larger of the two, not their sum.
static void ReleasePlacementState(InstallRun& run) {
  std::vector<FileEntry>().swap(run.installQueue);
  std::vector<FileEntry>().swap(run.webQueue);
  run.written.Forget();
  run.folders.Forget();
  run.listings.Forget();
  run.sourceListings.Forget();
}

Result InstallCommit(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  ReleasePlacementState(run);
  Result outcome = CopyInstaller(run);
  if (outcome) outcome = WriteManifests(run);
  if (outcome) outcome = Register(run);
  if (outcome) {
    std::string lan = QueryLanAddress();
    if (lan.empty()) lan = HostNameAddress();
    outcome = PointClientModulesAt(run, lan);
  }
  if (outcome) outcome = WriteConfigValue(run, ctx.installFolder + names::kConfigFile, "v", ctx.channel);
  // What a later list must not be older than. A run that fails after it
  // gets the record of the release it had back from the journal.
  if (outcome) outcome = KeepCopy(run, ctx.installFolder + kReleaseRecordFile);
  if (outcome) outcome = WriteReleaseRecord(ctx.installFolder, {run.list.time, ctx.channel});
  if (outcome) outcome = SaveIndex(run);
  if (outcome) outcome = CommitJournal(run);
  if (!outcome) return run.Fail(RunFailure::kPlacement, outcome);
  // The downloads are spent only once the installation holds them.
  RemoveUsedVolumes(ctx, run.list);
  return Result::Ok();
}

}  // namespace zir
