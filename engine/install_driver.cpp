// The install driver: one complete installation, phase after phase, each
// reported; ends with a failure (window left open) or a countdown after
// which the run finishes and the window closes.
#include "install_driver.h"

#include <windows.h>

#include <vector>

#include "adapter_query.h"
#include "archive_extract.h"
#include "file_placement.h"
#include "folder_security.h"
#include "files.h"
#include "handles.h"
#include "install_names.h"
#include "package_download.h"
#include "placement_index.h"
#include "placement_run.h"
#include "registration.h"
#include "release_record.h"
#include "text.h"
#include "volume_cache.h"

namespace zir {

constexpr DWORD kCountdownStepMs = names::kCountdownStepMs;
constexpr int kCountdownFrom = names::kCountdownFrom;
// The archiver reports every block of every file; each report would be a
// synchronous page update. A few a second show the same bar.
constexpr DWORD kExtractReportIntervalMs = 100;
constexpr char kConfigSection[] = "server";
// Module folders that are not client modules: the server's own and the web
// service (and every name with "server" in it).
constexpr char kServerFolderUtf8[] = "服务端";
constexpr char kWebServiceFolder[] = "webservice";

static float PassFraction(size_t k, size_t n);
static void ShowPassProgress(Reporter& reporter, float fraction, float& shown);
static Result Fail(const InstallContext& ctx, RunFailure failure, const Result& reason);
static void PointClientModulesAt(const InstallContext& ctx, const std::string& lanAddress);
static void Finish(const InstallContext& ctx, const PackageList& list, const std::string& manifestText);

static float PassFraction(size_t k, size_t n) {
  return static_cast<float>(static_cast<int>(static_cast<double>(k) / static_cast<double>(n) * 100.0)) / 100.0f;
}

static void ShowPassProgress(Reporter& reporter, float fraction, float& shown) {
  if (fraction == shown) return;
  reporter.Progress(fraction);
  shown = fraction;
}

// A failure ends the run: the bar goes back to 0 and the failure stays on
// the page; the window stays open.
static Result Fail(const InstallContext& ctx, RunFailure failure, const Result& reason) {
  ctx.Report().Progress(0);
  ctx.Report().Failed(failure, reason);
  return reason;
}

// Every module folder of the installation learns where the server runs; the
// server's own folders and the web service are not client modules.
static void PointClientModulesAt(const InstallContext& ctx, const std::string& lanAddress) {
  const std::string& installFolder = ctx.installFolder;
  std::vector<std::string> modules;
  {
    WIN32_FIND_DATAA fd{};
    UniqueFind find(FindFirstFileA((installFolder + "*").c_str(), &fd));
    if (!find.valid()) return;
    do {
      if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      const std::string name = LowerAscii(fd.cFileName);
      if (name == "." || name == ".." || name == "temp" || name == Utf8ToLocal(kServerFolderUtf8) ||
          name == kWebServiceFolder || name.find("server") != std::string::npos)
        continue;
      modules.push_back(fd.cFileName);
    } while (FindNextFileA(find.get(), &fd));
  }
  for (const std::string& name : modules)
    WritePrivateProfileStringA(kConfigSection, "ip", lanAddress.c_str(),
                               (installFolder + name + "\\" + names::kConfigFile).c_str());
}

static void Finish(const InstallContext& ctx, const PackageList& list, const std::string& manifestText) {
  CopyFileA((ctx.ownFolder + ctx.exeFileName).c_str(), (ctx.installFolder + ctx.installerFileName).c_str(), FALSE);
  WriteWholeFile(ctx.installFolder + names::kManifest, manifestText);
  EnsureFolderFor(ctx.webUpdateFolder);
  WriteWholeFile(ctx.webUpdateFolder + names::kManifest, manifestText);
  if (ctx.makeShortcuts) {
    ctx.makeShortcuts();
  } else {
    CreateInstallShortcuts(ctx);
  }
  WriteUninstallEntry(ctx);
  std::string lan = QueryLanAddress();
  if (lan.empty()) lan = HostNameAddress();
  PointClientModulesAt(ctx, lan);
  RemoveUsedVolumes(ctx, list);
  WritePrivateProfileStringA(kConfigSection, "v", ctx.channel.c_str(),
                             (ctx.installFolder + names::kConfigFile).c_str());
  if (ctx.openFolderAtEnd) OpenWithShell(StripTrailingBackslash(ctx.installFolder));
  OpenWithShell(ctx.installFolder + names::kStarterProgram);
}

Result RunInstall(const InstallContext& ctx) {
  Reporter& report = ctx.Report();
  if (ctx.installFolder.empty()) return Result::Fail("install: no install folder");
  const std::string tempFolder = StripTrailingBackslash(ctx.tempFolder);
  SetFileAttributesA(tempFolder.c_str(), FILE_ATTRIBUTE_HIDDEN);
  report.Progress(0);
  report.Phase(RunPhase::kFetchingList);

  PackageList list;
  if (Result listed = FetchPackageList(ctx, list); !listed) return Fail(ctx, RunFailure::kList, listed);
  // Before any volume is asked for: an older or expired list is refused.
  RunFailure refusal = RunFailure::kList;
  if (Result current = CheckListIsCurrent(ctx, list, refusal); !current) return Fail(ctx, refusal, current);

  // One bar over all volumes; the message counts the volumes finished.
  report.Progress(0);
  // The verified volumes stay held until the extraction is done.
  HeldVolumes held;
  Result fetched = FetchVolumes(
      ctx, list, [&report](int32_t done, int32_t n) { report.Phase(RunPhase::kDownloading, done, n); }, &held);
  if (!fetched) return Fail(ctx, RunFailure::kDownload, fetched);
  // Only the verified volumes the list names may reach the archiver.
  if (Result unlisted = RemoveUnlistedVolumes(ctx, list); !unlisted) return Fail(ctx, RunFailure::kExtract, unlisted);
  // The installation folder is made only now that there is something to put
  // in it, and closed to other accounts before anything lands there.
  if (Result secured = SecureInstallFolder(ctx.installFolder); !secured)
    return Fail(ctx, RunFailure::kPlacement, secured);

  report.Progress(0);
  report.Phase(RunPhase::kExtracting);
  // The manifest of an earlier run must never stand in for this package's:
  // whatever fails below, no old manifest is read as the new one.
  const std::string manifestPath = ctx.tempFolder + names::kManifest;
  if (PathExists(manifestPath) && !DeleteFileA(manifestPath.c_str()))
    return Fail(ctx, RunFailure::kExtract, Result::FailWithLastError("remove the earlier manifest", manifestPath));
  if (Result deployed = DeployArchiver(ctx); !deployed) return Fail(ctx, RunFailure::kExtract, deployed);
  ExtractProgress bar(ctx);
  DWORD lastReport = 0;
  const ExtractObserver observer = [&bar, &lastReport](UINT state, const ArchiverProgressInfo& info) {
    const DWORD now = GetTickCount();
    if (state == kArchiverStateInProcess && lastReport != 0 && now - lastReport < kExtractReportIntervalMs) return true;
    lastReport = now;
    return bar(state, info);
  };
  const Result extracted = ExtractArchive(ctx.owner, VolumePath(ctx, list, names::kFirstVolume), ctx.tempFolder,
                                          kArchiverSwitches, nullptr, observer);
  // The extracted package stays behind for the next run; keep it out of sight
  // on the first run too (the folder only now exists).
  SetFileAttributesA(tempFolder.c_str(), FILE_ATTRIBUTE_HIDDEN);
  held.Release();
  // A disk that filled up, a file held by a scanner or a refused name: the
  // package is incomplete, and nothing of it is placed. The verified volumes
  // stay in the cache for the next run.
  if (!extracted) return Fail(ctx, RunFailure::kExtract, extracted);

  // What the last complete run placed spares hashing the files it left
  // untouched since; without a usable index every file is hashed.
  PlacementIndex placed(ctx.digests, ctx.installFolder);
  const std::string indexPath = ctx.installFolder + kPlacementIndexFile;
  placed.Load(indexPath);
  InstallContext indexed = ctx;
  if (!indexed.placedIndex) indexed.placedIndex = &placed;
  PlacementIndex& index = *indexed.placedIndex;

  const std::string manifestText = ReadWholeFile(manifestPath);
  std::vector<FileEntry> installQueue, webQueue;
  PlacementCounts installCounts, webCounts;
  if (!ReadManifest(indexed, manifestText, installQueue, webQueue, &installCounts, &webCounts)) {
    // Without a manifest nothing can be placed: say so instead of leaving the
    // page on the extraction message.
    return Fail(ctx, RunFailure::kExtract, Result::Fail("read manifest", manifestPath));
  }

  report.Phase(RunPhase::kPlacing);
  report.Progress(0);
  if (!OrderExecutablesFirst(installQueue, [&ctx] { return !ctx.Closing(); }))
    return Result::Fail("install stopped by closing");
  // The bar moves in hundredths: a page update (a synchronous trip to the UI
  // thread and the engine) is sent only when the shown value changes, not for
  // each of thousands of entries.
  KnownFolders folders;
  indexed.knownFolders = &folders;
  float shown = 0;
  size_t done = 0;
  Result placeFailure;
  const bool placedAll = PlaceQueue(indexed, installQueue, ctx.placementJobs,
                                    [&](const FileEntry& entry, const Result& result) {
                                      // The entries placed so far stay (each is whole); the run
                                      // stops here, before anything registers an installation
                                      // that is not complete.
                                      installCounts.Count(result);
                                      if (!result) {
                                        placeFailure = result;
                                        return false;
                                      }
                                      if (ctx.Closing()) return false;
                                      ShowPassProgress(report, PassFraction(++done, installQueue.size()), shown);
                                      if (entry.type == "f") index.Placed(entry.target, entry.md5);
                                      return true;
                                    });
  NotePlacementCounts(ctx, "placement", installCounts);
  if (!placeFailure) return Fail(ctx, RunFailure::kPlacement, placeFailure);
  if (!placedAll) return Result::Fail("install stopped by closing");

  report.Phase(RunPhase::kPublishing);
  report.Progress(0);
  shown = 0;
  for (size_t k = 1; k <= webQueue.size(); ++k) {
    if (ctx.Closing()) return Result::Fail("install stopped by closing");
    ShowPassProgress(report, PassFraction(k, webQueue.size()), shown);
    const FileEntry& entry = webQueue[k - 1];
    const Result published = PublishEntry(indexed, entry);
    webCounts.Count(published);
    if (!published) {
      NotePlacementCounts(ctx, "web placement", webCounts);
      return Fail(ctx, RunFailure::kPlacement, published);
    }
    if (entry.type == "f") index.Placed(WebPathOf(ctx, entry), entry.md5);
  }
  NotePlacementCounts(ctx, "web placement", webCounts);

  Finish(ctx, list, manifestText);
  // Only a complete run vouches for what it placed.
  if (!index.Save(indexPath)) report.Note("placement index not saved: " + indexPath);
  // What a later list must not be older than.
  if (Result recorded = WriteReleaseRecord(ctx.installFolder, {list.time, ctx.channel}); !recorded)
    report.Note(recorded.Describe());
  report.Note("installed files hashed: " + std::to_string(index.Hashed()) + " (index rows read: " +
              std::to_string(index.KnownRows()) + ")");
  report.Progress(1);
  report.Phase(RunPhase::kInstalled);
  for (int n = kCountdownFrom; n >= 1; --n) {
    if (ctx.Closing()) return Result::Fail("install stopped by closing");
    report.Countdown(n);
    ctx.Pause(kCountdownStepMs);
  }
  report.Finish();
  return Result::Ok();
}

}  // namespace zir
