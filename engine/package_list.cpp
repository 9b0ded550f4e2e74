// The package list: the local override or the server's "setup.update", read
// with the installer's JSON library.
#include <windows.h>

#include "http_request.h"
#include "installer_state.h"
#include "json_value.h"
#include "package_download.h"
#include "process_utils.h"

namespace zir {

// The café's uplink drops often: three tries, three seconds apart.
constexpr int kListAttempts = 3;
constexpr DWORD kListRetryWaitMs = 3000;
constexpr char kListName[] = "setup.update";

static bool IsPlainName(const std::string& text);

bool ParsePackageList(const std::string& text, PackageList& list) {
  JsonValue doc;
  if (!doc.Parse(std::string_view(text))) return false;
  list.text = text;
  list.time = doc.GetText("time");
  list.volumes.clear();
  const int32_t n = doc.Count("7z");
  for (int32_t j = 0; j < n; ++j) {
    PackageVolume v;
    v.suffix = doc.KeyOf("7z.[" + std::to_string(j) + "]");
    v.md5 = doc.GetText("7z." + v.suffix + ".md5");
    v.size = static_cast<uint32_t>(doc.GetInteger("7z." + v.suffix + ".size"));
    list.volumes.push_back(std::move(v));
  }
  return true;
}

// A list value that becomes part of a file name: no separators, no drive,
// no dot steps, nothing a path could climb out with.
static bool IsPlainName(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  if (text.find_first_of("\\/:*?\"<>|") != std::string::npos) return false;
  for (unsigned char c : text)
    if (c < 0x20) return false;
  return IsContainedRelativePath(text);
}

bool FetchPackageList(PackageList& list) {
  list = PackageList();
  const std::string localList = State().ownFolder + kListName;
  std::string text;
  bool parsed = false;
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    if (PathExists(localList)) text = ReadWholeFile(localList);
    if (text.empty()) text = HttpRequest(ServerUrl(std::string("/") + kListName));
    if (!text.empty() && ParsePackageList(text, list)) {
      parsed = true;
      break;
    }
    Sleep(kListRetryWaitMs);
  }
  if (!parsed || list.volumes.empty()) return false;
  // The stamp and the suffixes become cache file names: a list that names a
  // path instead of a name is refused as a whole.
  if (!IsPlainName(list.time)) return false;
  for (const PackageVolume& v : list.volumes)
    if (!IsPlainName(v.suffix) || v.suffix.find_first_of(".[]") != std::string::npos) return false;
  return true;
}

}  // namespace zir
