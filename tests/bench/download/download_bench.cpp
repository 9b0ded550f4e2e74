// download_bench <baseUrl> <channel> <cacheOwner> <jobs>...: fetches the
// package list's volumes once per given job count (the cache emptied before
// each) and prints "jobs seconds" per line, timed inside Wine.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "curl_api.h"
#include "digest_service.h"
#include "engine/download/package_download.h"
#include "engine/install/install_context.h"
#include "files.h"
#include "text.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: download_bench <baseUrl> <channel> <ownFolder> <jobs>...\n");
    return 2;
  }
  if (!zir::CurlGlobalInit()) return 1;
  zir::DigestService digests;
  zir::InstallContext ctx;
  ctx.baseUrl = argv[1];
  ctx.channel = argv[2];
  ctx.ownFolder = zir::EnsureTrailingBackslash(argv[3]);
  ctx.digests = &digests;
  zir::PackageList list;
  if (zir::Result listed = zir::FetchPackageList(ctx, list); !listed) {
    std::fprintf(stderr, "%s\n", listed.Describe().c_str());
    return 1;
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  for (int k = 4; k < argc; ++k) {
    zir::RemoveFolderTree(ctx.CacheFolder());
    ctx.volumeJobs = std::atoi(argv[k]);
    LARGE_INTEGER a, b;
    QueryPerformanceCounter(&a);
    zir::Result fetched = zir::FetchVolumes(ctx, list, nullptr);
    QueryPerformanceCounter(&b);
    if (!fetched) {
      std::fprintf(stderr, "%s\n", fetched.Describe().c_str());
      return 1;
    }
    std::printf("%d %.3f\n", ctx.volumeJobs, static_cast<double>(b.QuadPart - a.QuadPart) / frequency.QuadPart);
    std::fflush(stdout);
  }
  zir::RemoveFolderTree(ctx.CacheFolder());
  return 0;
}
