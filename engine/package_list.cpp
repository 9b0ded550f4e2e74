// The package list: the local override or the server's "setup.update", read
// with the installer's JSON library.
#include <windows.h>

#include "files.h"
#include "http_request.h"
#include "install_log.h"
#include "install_names.h"
#include "json_value.h"
#include "package_download.h"
#include "publisher_key.h"
#include "text.h"

namespace zir {

// The café's uplink drops often: three tries, three seconds apart.
constexpr int kListAttempts = names::kAttempts;
constexpr DWORD kListRetryWaitMs = names::kRetryWaitMs;

static bool IsPlainName(const std::string& text);
static Result CheckListSignature(const InstallContext& context, const std::string& text, const std::string& source,
                                 const std::string& server);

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
    v.sha256 = doc.GetText("7z." + v.suffix + ".sha256");
    v.size = static_cast<uint32_t>(doc.GetInteger("7z." + v.suffix + ".size"));
    list.volumes.push_back(std::move(v));
  }
  // Read as given; the store route checks it before any use (a list
  // without it, or with one that is unusable, is still a list).
  list.files.name = doc.GetText("files.name");
  const int64_t indexSize = doc.GetInteger("files.size");
  list.files.size = indexSize > 0 ? static_cast<uint64_t>(indexSize) : 0;
  list.files.sha256 = LowerAscii(doc.GetText("files.sha256"));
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

// With a carried key the list counts only with the publisher's signature
// over its exact bytes: "setup.update.sig" from where the list came (beside
// the installer for the local override, else the server that served it:
// `server`). Without a key every list is used as it comes.
static Result CheckListSignature(const InstallContext& context, const std::string& text, const std::string& source,
                                 const std::string& server) {
  if (!CarriesPublisherKey()) return Result::Ok();
  const std::string sigName = std::string(names::kPackageList) + names::kSignatureSuffix;
  std::string signature;
  if (server.empty()) {
    signature = ReadWholeFile(context.ownFolder + sigName);
  } else {
    signature = LoggedHttpRequest(context, ServerUrlOn(context, server, "/" + sigName));
  }
  const SignatureResult checked = VerifyPublisherSignature(text, signature);
  if (checked.ok()) return Result::Ok();
  return Result::Fail("package list signature refused (" + checked.reason + ")", source);
}

Result FetchPackageList(const InstallContext& context, PackageList& list) {
  list = PackageList();
  const std::string localList = context.ownFolder + names::kPackageList;
  std::string text;
  bool parsed = false;
  Result failure;
  std::string source = localList;
  std::string server;  // the one that served `text`; empty: the local override
  int attempt = 0;
  while (attempt < kListAttempts && !context.Closing()) {
    int32_t status = 0;
    if (PathExists(localList)) {
      text = ReadWholeFile(localList);
      source = localList;
      server.clear();
    }
    if (text.empty()) {
      server = context.ServerBase();
      source = ServerUrlOn(context, server, std::string("/") + names::kPackageList);
      // Only to end the request when the window closes: the list has no bar.
      DownloadWatch watch{&context, 0};
      text = LoggedHttpRequest(context, source,
                               {.statusCode = &status,
                                .progressHandler = DownloadProgress,
                                .progressData = reinterpret_cast<uintptr_t>(&watch)});
    }
    if (!text.empty() && ParsePackageList(text, list)) {
      // The list and its signature both arrived: a refusal is what the
      // server (or the folder) holds, not a dropped line, and asking again
      // gives the same bytes.
      if (Result signedList = CheckListSignature(context, text, source, server); !signedList) {
        list = PackageList();
        // A mirror's unsigned list is passed over for the next server's.
        if (server.empty() || !context.ServerFailed(server)) return signedList;
        context.Report().Note(signedList.Describe());
        text.clear();
        continue;
      }
      parsed = true;
      break;
    }
    failure = Result::Fail(text.empty() ? "package list request" : "package list parse", source).Http(status);
    context.Report().Note(failure.Describe());
    // Another server is asked at once; the last one gets the retries.
    if (!server.empty() && context.ServerFailed(server)) {
      text.clear();
      continue;
    }
    ++attempt;
    if (!context.Pause(kListRetryWaitMs)) break;
  }
  if (context.Closing()) return Result::Fail("package list: the window was closed");
  if (!parsed) return failure;
  if (list.volumes.empty()) return Result::Fail("package list names no volume");
  // The stamp and the suffixes become cache file names: a list that names a
  // path instead of a name is refused as a whole.
  if (!IsPlainName(list.time)) return Result::Fail("package list stamp refused", list.time);
  for (const PackageVolume& v : list.volumes)
    if (!IsPlainName(v.suffix) || v.suffix.find_first_of(".[]") != std::string::npos)
      return Result::Fail("package list volume name refused", v.suffix);
  return Result::Ok();
}

}  // namespace zir
