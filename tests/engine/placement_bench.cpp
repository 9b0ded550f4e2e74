// engine_placement_bench <installFolder>: reads installFolder\md5.update and
// takes every placement decision against the installed tree, as a re-install
// with nothing changed does: once hashing every file, once as the installer
// takes them (folders listed once each, the placement index), and once as a
// repair or a damaged index takes them (folders listed, nothing vouched for:
// every file hashed); prints "seconds queued seconds queued seconds queued"
// (queued is 0 when the tree matches its manifest).
#include <windows.h>

#include <cstdio>
#include <vector>

#include "digest_service.h"
#include "engine/install/install_context.h"
#include "engine/placement/file_placement.h"
#include "engine/placement/folder_listing.h"
#include "engine/placement/placement_index.h"
#include "engine/system/process_utils.h"
#include "text.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine_placement_bench <installFolder>\n");
    return 2;
  }
  zir::DigestService digests;
  zir::InstallContext s;
  zir::SetInstallFolder(s, zir::EnsureTrailingBackslash(argv[1]));
  s.ownFolder = "C:\\nowhere\\";
  s.digests = &digests;
  const std::string manifest = zir::ReadWholeFile(s.installFolder + "md5.update");
  std::vector<zir::FileEntry> installQueue, webQueue;
  LARGE_INTEGER f, a, b;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  bool ok = zir::ReadManifest(s, manifest, installQueue, webQueue);
  QueryPerformanceCounter(&b);
  if (!ok) return 1;
  const double hashed = static_cast<double>(b.QuadPart - a.QuadPart) / f.QuadPart;
  const size_t queued = installQueue.size() + webQueue.size();
  // As a re-install takes them: the installation's folders listed once each,
  // the files the last run placed vouched for by its index.
  zir::PlacementIndex index(&digests, s.installFolder);
  zir::FolderListings listings;
  QueryPerformanceCounter(&a);
  index.Load(s.installFolder + zir::kPlacementIndexFile);
  s.placedIndex = &index;
  s.listings = &listings;
  ok = zir::ReadManifest(s, manifest, installQueue, webQueue);
  QueryPerformanceCounter(&b);
  if (!ok) return 1;
  const double indexed = static_cast<double>(b.QuadPart - a.QuadPart) / f.QuadPart;
  const size_t queuedIndexed = installQueue.size() + webQueue.size();
  // As a repair takes them: the listings, an index with no rows.
  zir::PlacementIndex empty(&digests, s.installFolder);
  empty.HashEverything();
  zir::FolderListings fresh;
  s.placedIndex = &empty;
  s.listings = &fresh;
  QueryPerformanceCounter(&a);
  ok = zir::ReadManifest(s, manifest, installQueue, webQueue);
  QueryPerformanceCounter(&b);
  if (!ok) return 1;
  std::printf("%.3f %zu %.3f %zu %.3f %zu\n", hashed, queued, indexed, queuedIndexed,
              static_cast<double>(b.QuadPart - a.QuadPart) / f.QuadPart, installQueue.size() + webQueue.size());
  return 0;
}
