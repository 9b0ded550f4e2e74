// The volume cache over the ANSI file calls.
#include "engine/download/volume_cache.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "files.h"
#include "handles.h"
#include "install_names.h"
#include "text.h"

namespace zir {

static bool IsListed(const PackageList& list, const std::string& suffix);
// The suffixes of the cache's files named "<time>_setup.7z.<suffix>".
static std::vector<std::string> CachedSuffixes(const InstallContext& context, const PackageList& list);

static bool IsListed(const PackageList& list, const std::string& suffix) {
  return std::any_of(list.volumes.begin(), list.volumes.end(),
                     [&](const PackageVolume& v) { return LowerAscii(v.suffix) == LowerAscii(suffix); });
}

static std::vector<std::string> CachedSuffixes(const InstallContext& context, const PackageList& list) {
  const std::string prefix = list.time + names::kVolumeInfix;
  std::vector<std::string> suffixes;
  WIN32_FIND_DATAA fd{};
  UniqueFind find(FindFirstFileA((context.CacheFolder() + prefix + "*").c_str(), &fd));
  if (!find.valid()) return suffixes;
  do {
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string name = fd.cFileName;
    // The pattern also matches short (8.3) names: take the long name's tail.
    if (name.size() > prefix.size() && LowerAscii(name.substr(0, prefix.size())) == LowerAscii(prefix))
      suffixes.push_back(name.substr(prefix.size()));
  } while (FindNextFileA(find.get(), &fd));
  return suffixes;
}

Result RemoveUnlistedVolumes(const InstallContext& context, const PackageList& list) {
  for (const std::string& suffix : CachedSuffixes(context, list)) {
    if (IsListed(list, suffix)) continue;
    const std::string path = VolumePath(context, list, suffix);
    if (!DeleteFileA(path.c_str())) return Result::FailWithLastError("remove unlisted volume", path);
    context.Report().Note("removed unlisted volume " + path);
  }
  return Result::Ok();
}

void RemoveUsedVolumes(const InstallContext& context, const PackageList& list) {
  for (const PackageVolume& v : list.volumes) DeleteFileA(VolumePath(context, list, v.suffix).c_str());
  // Fails, as it should, while anything else is left in the folder.
  RemoveDirectoryA(StripTrailingBackslash(context.CacheFolder()).c_str());
}

}  // namespace zir
