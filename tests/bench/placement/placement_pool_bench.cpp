// placement_pool_bench <folder> <files> <KiB> <jobs>...: builds a package of
// <files> files of <KiB> each in <folder>\tavrin\temp\ (40 folders), then
// for each job count places it into an empty installation and prints
// "jobs seconds folderLookUps", timed inside Wine. A job count "1s" places
// one entry after the other with no folder remembered. Then a run with
// nothing to change, its decisions timed hashing every file and from the
// placement index, and with neither (the decisions' own cost):
// "nochange-hashed|nochange-index|nochange-bare seconds filesHashed".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "digest_service.h"
#include "engine/install/install_context.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/placement_index.h"
#include "engine/placement/placement_run.h"
#include "files.h"
#include "text.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: placement_pool_bench <folder> <files> <KiB> <jobs>...\n");
    return 2;
  }
  const std::string folder = zir::EnsureTrailingBackslash(argv[1]);
  const int files = std::atoi(argv[2]);
  const size_t bytes = static_cast<size_t>(std::atoi(argv[3])) * 1024;
  zir::DigestService digests;
  zir::InstallContext ctx;
  zir::SetInstallFolder(ctx, folder + "tavrin\\");
  ctx.ownFolder = folder + "own\\";
  ctx.digests = &digests;
  zir::EnsureFolderFor(ctx.tempFolder);
  // The extracted package, written anew before each pass as every run
  // extracts it anew (placing moves the files out of it).
  const auto extract = [&] {
    for (int i = 0; i < files; ++i) {
      std::string body(bytes, static_cast<char>('a' + i % 26));
      body.replace(0, std::min<size_t>(16, body.size()), std::to_string(i));
      if (!zir::WriteWholeFile(ctx.tempFolder + zir::LowerAscii(digests.Md5OfBytes(body)) + ".dat", body)) return false;
    }
    return true;
  };
  std::string manifest = "{";
  for (int i = 0; i < files; ++i) {
    std::string body(bytes, static_cast<char>('a' + i % 26));
    body.replace(0, std::min<size_t>(16, body.size()), std::to_string(i));
    const std::string md5 = zir::LowerAscii(digests.Md5OfBytes(body));
    char path[64];
    std::snprintf(path, sizeof path, "module%02d\\\\part%03d\\\\file%05d.dat", i % 40, i / 40 % 25, i);
    manifest += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\":{\"md5\":\"" + md5 + "\",\"path\":\"" +
                path + "\",\"ex\":\".dat\",\"type\":\"f\"}";
  }
  manifest += "}";
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  for (int k = 4; k < argc; ++k) {
    for (int m = 0; m < 40; ++m) zir::RemoveFolderTree(ctx.installFolder + "module" + (m < 10 ? "0" : "") + std::to_string(m));
    if (!extract()) return 1;
    std::vector<zir::FileEntry> installQueue, webQueue;
    zir::KnownFolders known;
    // "1s": one after the other, each placement looking its folder up.
    const bool oldWay = std::string(argv[k]).back() == 's';
    ctx.knownFolders = oldWay ? nullptr : &known;
    LARGE_INTEGER a, b;
    QueryPerformanceCounter(&a);
    if (!zir::ReadManifest(ctx, manifest, installQueue, webQueue)) return 1;
    zir::OrderExecutablesFirst(installQueue, nullptr);
    int failed = 0;
    zir::PlaceQueue(ctx, installQueue, std::atoi(argv[k]), [&failed](const zir::FileEntry&, const zir::Result& r) {
      if (!r) ++failed;
      return true;
    });
    QueryPerformanceCounter(&b);
    if (failed) {
      std::fprintf(stderr, "%d entries failed\n", failed);
      return 1;
    }
    std::printf("%s %.3f %zu\n", argv[k], static_cast<double>(b.QuadPart - a.QuadPart) / frequency.QuadPart,
                known.LookUps());
    std::fflush(stdout);
  }

  // A run with nothing to change, over the last installation: its decisions
  // hashing every installed file (and saving the index as a complete run
  // does), then taking them from the index.
  ctx.knownFolders = nullptr;
  const std::string indexPath = ctx.installFolder + zir::kPlacementIndexFile;
  DeleteFileA(indexPath.c_str());
  for (int pass = 0; pass < 3; ++pass) {
    zir::PlacementIndex index(&digests, ctx.installFolder);
    index.Load(indexPath);
    ctx.placedIndex = pass < 2 ? &index : nullptr;
    if (pass == 2) ctx.digests = nullptr;  // the decisions' own cost: nothing hashed or looked up
    std::vector<zir::FileEntry> installQueue, webQueue;
    LARGE_INTEGER a, b;
    QueryPerformanceCounter(&a);
    if (!zir::ReadManifest(ctx, manifest, installQueue, webQueue) || (pass < 2 && !installQueue.empty())) return 1;
    QueryPerformanceCounter(&b);
    if (pass < 2) index.Save(indexPath);
    static const char* const kPasses[] = {"nochange-hashed", "nochange-index", "nochange-bare"};
    std::printf("%s %.3f %zu\n", kPasses[pass],
                static_cast<double>(b.QuadPart - a.QuadPart) / frequency.QuadPart, index.Hashed());
  }
  return 0;
}
