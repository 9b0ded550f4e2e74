// Time stamps, server URLs and volume paths (the list is read in
// package_list.cpp, the volumes fetched in volume_download.cpp).
#include "engine/download/package_download.h"

#include <windows.h>

#include <cstdio>

#include "files.h"
#include "install_names.h"
#include "text.h"

namespace zir {

std::string TimeStampText(bool secondsOnly) {
  SYSTEMTIME epoch{};
  epoch.wYear = 1970;
  epoch.wMonth = 1;
  epoch.wDay = 1;
  epoch.wHour = 8;
  SYSTEMTIME now{};
  GetLocalTime(&now);
  FILETIME epochFt, nowFt;
  SystemTimeToFileTime(&epoch, &epochFt);
  SystemTimeToFileTime(&now, &nowFt);
  ULARGE_INTEGER a, b;
  a.LowPart = epochFt.dwLowDateTime;
  a.HighPart = epochFt.dwHighDateTime;
  b.LowPart = nowFt.dwLowDateTime;
  b.HighPart = nowFt.dwHighDateTime;
  long long seconds = static_cast<long long>((b.QuadPart - a.QuadPart) / 10000000ULL);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld%03u", seconds, static_cast<unsigned>(now.wMilliseconds));
  std::string text = buf;
  if (secondsOnly && text.size() > 10) text.resize(10);
  return text;
}

std::string ServerUrl(const InstallContext& context, const std::string& path) {
  return ServerUrlOn(context, context.ServerBase(), path);
}

std::string ServerUrlOn(const InstallContext& context, const std::string& base, const std::string& path) {
  std::string url = base + context.channel + path;
  if (context.debugMode) url += "?t=" + TimeStampText(false);
  return url;
}

std::string VolumePath(const InstallContext& context, const PackageList& list, const std::string& suffix) {
  return context.CacheFolder() + list.time + names::kVolumeInfix + suffix;
}

}  // namespace zir
