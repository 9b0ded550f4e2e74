// Install phase 5: what the run placed becomes the installation: the
// installer's own copy and the manifest beside it, the shortcuts and the
// uninstall entry, the server's address in every client module's
// configuration, the channel, the installed release, the placement index. Each step's result
// counts: an installation that is not registered is not installed.
#include <windows.h>

#include <vector>

#include "adapter_query.h"
#include "files.h"
#include "handles.h"
#include "install_names.h"
#include "install_run.h"
#include "registration.h"
#include "release_record.h"
#include "text.h"
#include "volume_cache.h"

namespace zir {

constexpr char kConfigSection[] = "server";
// Module folders that are not client modules: the server's own and the web
// service (and every name with "server" in it).
constexpr char kServerFolderUtf8[] = "服务端";
constexpr char kWebServiceFolder[] = "webservice";

static Result CopyInstaller(const InstallContext& ctx);
static Result WriteManifests(const InstallRun& run);
static Result Register(const InstallContext& ctx);
static std::vector<std::string> ClientModules(const InstallContext& ctx);
static Result WriteConfigValue(const std::string& file, const char* key, const std::string& value);
static Result PointClientModulesAt(const InstallContext& ctx, const std::string& lanAddress);
static void SaveIndex(InstallRun& run);

// The uninstall entry and the shortcut run the installation's own copy of
// the installer. Run from that copy, there is nothing to copy.
static Result CopyInstaller(const InstallContext& ctx) {
  const std::string from = ctx.ownFolder + ctx.exeFileName;
  const std::string to = ctx.installFolder + ctx.installerFileName;
  if (LowerAscii(from) == LowerAscii(to)) return Result::Ok();
  if (CopyFileA(from.c_str(), to.c_str(), FALSE)) return Result::Ok();
  return Result::FailWithLastError("copy the installer to", to);
}

// The manifest beside the installation (what the next run and the platform
// read) and where the web service publishes it.
static Result WriteManifests(const InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  if (Result written = WriteWholeFile(ctx.installFolder + names::kManifest, run.manifestText); !written)
    return written;
  if (!EnsureFolderFor(ctx.webUpdateFolder))
    return Result::FailWithLastError("create folder", ctx.webUpdateFolder);
  return WriteWholeFile(ctx.webUpdateFolder + names::kManifest, run.manifestText);
}

static Result Register(const InstallContext& ctx) {
  if (ctx.makeShortcuts) {
    ctx.makeShortcuts();
  } else {
    CreateInstallShortcuts(ctx);
  }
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

static Result WriteConfigValue(const std::string& file, const char* key, const std::string& value) {
  if (WritePrivateProfileStringA(kConfigSection, key, value.c_str(), file.c_str())) return Result::Ok();
  return Result::FailWithLastError(std::string("write ") + kConfigSection + "/" + key + " into", file);
}

// Every client module of the installation learns where the server runs.
static Result PointClientModulesAt(const InstallContext& ctx, const std::string& lanAddress) {
  for (const std::string& name : ClientModules(ctx))
    if (Result written = WriteConfigValue(ctx.installFolder + name + "\\" + names::kConfigFile, "ip", lanAddress);
        !written)
      return written;
  return Result::Ok();
}

// Only a complete run vouches for what it placed. The index only spares
// hashing: one that cannot be written leaves the next run hashing, nothing
// worse.
static void SaveIndex(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  PlacementIndex& index = run.Index();
  const std::string indexPath = ctx.installFolder + kPlacementIndexFile;
  if (!index.Save(indexPath)) ctx.Report().Note("placement index not saved: " + indexPath);
  ctx.Report().Note("installed files hashed: " + std::to_string(index.Hashed()) + " (index rows read: " +
                    std::to_string(index.KnownRows()) + ")");
}

Result InstallCommit(InstallRun& run) {
  const InstallContext& ctx = run.ctx;
  Result outcome = CopyInstaller(ctx);
  if (outcome) outcome = WriteManifests(run);
  if (outcome) outcome = Register(ctx);
  if (outcome) {
    std::string lan = QueryLanAddress();
    if (lan.empty()) lan = HostNameAddress();
    outcome = PointClientModulesAt(ctx, lan);
  }
  if (outcome) outcome = WriteConfigValue(ctx.installFolder + names::kConfigFile, "v", ctx.channel);
  // What a later list must not be older than: the last step that can fail,
  // so a run that fails before it keeps the record of the release it had.
  if (outcome) outcome = WriteReleaseRecord(ctx.installFolder, {run.list.time, ctx.channel});
  if (!outcome) return run.Fail(RunFailure::kPlacement, outcome);
  SaveIndex(run);
  // The downloads are spent only once the installation holds them.
  RemoveUsedVolumes(ctx, run.list);
  return Result::Ok();
}

}  // namespace zir
